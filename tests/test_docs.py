"""The README (the package's page) and the maintainers' manual: every relative
link resolves, to a file and, where it names one, to a heading or anchor of
it; and docs/ci.md is the table that tools/plan.py generates."""

import re

import pytest

from conftest import HERE
from pellwick_tools import plan, targets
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


def test_the_ci_page_is_the_plans():
    known = [target.identifier for target in targets.every()]
    plan.check_plan(known)
    assert (ROOT / "docs" / "ci.md").read_text(encoding="utf-8") == plan.markdown(known), (
        "docs/ci.md is out of date: ./dev plan --markdown > docs/ci.md"
    )
