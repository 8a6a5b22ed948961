"""What a release's files carry about themselves: the commit's date that
fixes every date in them, the checksums beside them, file names whose
compressed tag sets are sorted, and one zip layout for every wheel.  Standard library only: the build (through
pellwick_tools/builder.py), ./dev's runner and the suite import it.
"""

from __future__ import annotations

import hashlib
import pathlib
import re
import subprocess
import zipfile

# Written into archives by git archive (.gitattributes: export-subst); in a
# clone it holds its placeholders, and git itself knows the date.
ARCHIVAL = ".git_archival.txt"
ARCHIVAL_TIME = re.compile(r"^commit-time: *(\d+)\s*$", re.MULTILINE)
SUMS = "SHA256SUMS"


class NoSourceDate(Exception):
    """Neither git nor a filled-in .git_archival.txt gives the commit's date."""


def commit_time(tree: pathlib.Path) -> int:
    """The time of the commit that tree is a copy of: from git where tree is
    a clone, else from the .git_archival.txt that git archive filled in."""
    if (tree / ".git").exists():
        done = subprocess.run(["git", "-C", str(tree), "log", "-1", "--format=%ct"], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout.strip():
            return int(done.stdout.strip())
    archival = tree / ARCHIVAL
    found: re.Match[str] | None = None
    if archival.is_file():
        found = ARCHIVAL_TIME.search(archival.read_text(encoding="utf-8"))
    if found is None:
        raise NoSourceDate(
            f"{tree} is neither a git clone nor an archive that git archive wrote (its {ARCHIVAL} holds no commit "
            "time): the date that the build writes into its files cannot be known; set SOURCE_DATE_EPOCH to the "
            "commit's time (git log -1 --format=%ct)"
        )
    return int(found.group(1))


def commit_ordinal(tree: pathlib.Path) -> int | None:
    """The number of the commit in its first-parent history (1 for the
    first), where tree is a git clone; None elsewhere."""
    if not (tree / ".git").exists():
        return None
    done = subprocess.run(
        ["git", "-C", str(tree), "rev-list", "--count", "--first-parent", "HEAD"], capture_output=True, text=True
    )
    return int(done.stdout.strip()) if done.returncode == 0 and done.stdout.strip().isdigit() else None


def sorted_tags(name: str) -> str:
    """The wheel file name with each compressed tag set sorted (PEP 425's
    order: auditwheel 6.1.0, the last for 3.8, writes manylinux_2_5 before
    manylinux1)."""
    stem, suffix = name[: -len(".whl")], ".whl"
    parts = stem.split("-")
    tags = [".".join(sorted(tag.split("."))) for tag in parts[-3:]]
    return "-".join(parts[:-3] + tags) + suffix


def without_folder_entries(wheel: pathlib.Path) -> None:
    """Rewrites wheel without the zip's entries for folders, which
    auditwheel's repair writes and scikit-build-core does not: one layout
    for every wheel.  Every file entry keeps its name, order, date, mode,
    compression and bytes (RECORD names no folder)."""
    with zipfile.ZipFile(wheel) as archive:
        entries = archive.infolist()
        if not any(e.filename.endswith("/") for e in entries):
            return
        files = [(e, archive.read(e)) for e in entries if not e.filename.endswith("/")]
    rewritten = wheel.with_name(wheel.name + ".part")
    with zipfile.ZipFile(rewritten, "w") as archive:
        for entry, data in files:
            archive.writestr(entry, data)
    rewritten.replace(wheel)


def sums(folder: pathlib.Path) -> str:
    """SHA256SUMS over the files of folder (but itself), in sha256sum's
    form, by name."""
    lines = []
    for path in sorted(folder.iterdir()):
        if path.is_file() and path.name != SUMS:
            lines.append(f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {path.name}\n")
    return "".join(lines)


def write_sums(folder: pathlib.Path) -> pathlib.Path:
    out = folder / SUMS
    # open(), not write_text(newline=): the suite writes checksums in every
    # target's interpreter, and write_text takes newline from 3.10.
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write(sums(folder))
    return out
