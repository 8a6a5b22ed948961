"""The README (the package's page) and the maintainers' manual: every relative
link resolves, to a file and, where it names one, to a heading or anchor of
it; and docs/ci.md is the table that pellwick_tools/plan.py generates."""

import re

import pytest

from conftest import HERE
from pellwick_tools import departures, plan, targets
from pellwick_tools.parts import Part

ROOT = HERE.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")), ROOT / "benchmarks" / "README.md"]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")

pytestmark = pytest.mark.part(Part.DOCUMENTATION)


def anchors(page) -> set:
    """The anchors of a Markdown page: its headings as GitHub names them (lower
    case, punctuation dropped, blanks as hyphens), and explicit ids."""
    text = page.read_text(encoding="utf-8")
    found = set(re.findall(r'<a id="([^"]+)"', text))
    in_code = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def broken_links(page) -> list:
    broken = []
    for target in LINK.findall(page.read_text(encoding="utf-8")):
        if re.match(r"[a-z]+:", target):
            continue  # another site's
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
            broken.append(f"{target}: no such heading")
    return broken


@pytest.mark.parametrize("page", PAGES, ids=[p.relative_to(ROOT).as_posix() for p in PAGES])
def test_every_relative_link_resolves(page):
    assert broken_links(page) == []


def test_a_broken_link_is_found(tmp_path):
    (tmp_path / "there.md").write_text("# A heading\n", encoding="utf-8")
    page = tmp_path / "page.md"
    page.write_text(
        "[ok](there.md#a-heading) [gone](gone.md) [wrong](there.md#elsewhere) [away](https://example.org/x)\n",
        encoding="utf-8",
    )
    assert broken_links(page) == ["gone.md: no such file", "there.md#elsewhere: no such heading"]


# The README's names of the compiled module's platforms, as the targets'
# table names them.
PLATFORM_NAMES = {
    "x86-64": "manylinux_x86_64",
    "Windows x64": "win_amd64",
    **{name: f"manylinux_{name}" for name in ("i686", "aarch64", "armv7l", "ppc64le", "s390x", "riscv64")},
}


def versions(text: str) -> list:
    """The versions that "3.8 to 3.15" or "3.9, 3.11, 3.13" names."""
    found = re.fullmatch(r"(3\.\d+) to (3\.\d+)", text)
    if found:
        first, last = (targets.version(v) for v in found.groups())
        return [v for v in targets.supported() if first <= targets.version(v) <= last]
    return [v.strip() for v in text.split(",")]


def test_the_platform_table_names_the_supported_versions():
    # Each row of the README's table of the compiled module's platforms
    # names the release (and debug) interpreters that the targets' table
    # gives its platforms.
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| (Linux [^|]*|Windows x64) \| CPython ([^|]*?) \| the compiled module", text, re.MULTILINE)
    seen = set()
    for where, interpreters in rows:
        release, _, debug = interpreters.partition(", and the debug builds of ")
        names = re.sub(r", glibc .*$", "", where[len("Linux ") :]).split(",") if where.startswith("Linux") else [where]
        for name in names:
            platform = PLATFORM_NAMES[name.strip()]
            every = [t for t in targets.every() if t.platform == platform]
            assert versions(release) == [t.minor for t in every if not t.debug], where
            assert (versions(debug) if debug else []) == [t.minor for t in every if t.debug], where
            seen.add(platform)
    assert seen == {t.platform for t in targets.every()}


def test_the_departures_page_is_the_tables():
    assert (ROOT / "docs" / "departures.md").read_text(encoding="utf-8") == departures.markdown(), (
        "docs/departures.md is out of date: ./dev departures > docs/departures.md"
    )


def test_the_ci_page_is_the_plans():
    known = [target.identifier for target in targets.every()]
    plan.check_plan(known)
    assert (ROOT / "docs" / "ci.md").read_text(encoding="utf-8") == plan.markdown(known), (
        "docs/ci.md is out of date: ./dev plan --markdown > docs/ci.md"
    )
