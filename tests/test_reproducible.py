"""Two builds of one commit give the same bytes.

The session builds the source distribution twice and the wheel twice, each
time in another folder (the second wheel from the second source
distribution), with SOURCE_DATE_EPOCH set from the commit; the wheel under
test is the first.  Every date that the builds write comes from the
commit, none from the clock."""

import pathlib
import tarfile
import time
import zipfile

import pytest

from conftest import CONFIG
from pellwick_tools.parts import Part

# The suite's settings that name each build and its second.
PAIRS = {
    "source distribution": ("sdist", "second_sdist"),
    "wheel": ("wheel", "second_wheel"),
}


def members(path: pathlib.Path) -> dict:
    """{name: (date, bytes)} of a wheel's or a source distribution's members."""
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as archive:
            return {i.filename: (i.date_time, archive.read(i)) for i in archive.infolist()}
    with tarfile.open(path) as archive:
        return {m.name: (m.mtime, _read(archive, m)) for m in archive.getmembers()}


def _read(archive: tarfile.TarFile, member: tarfile.TarInfo) -> bytes:
    """A member's bytes: a file's contents, nothing for a folder or a link."""
    data = archive.extractfile(member) if member.isfile() else None
    return data.read() if data is not None else b""


@pytest.mark.part(Part.SECOND_BUILD)
@pytest.mark.parametrize("first, second", PAIRS.values(), ids=PAIRS.keys())
def test_two_builds_give_the_same_bytes(first, second):
    if not (CONFIG.path(first) and CONFIG.path(second)):
        pytest.skip(f"the session made no second build ({second})")
    one, two = CONFIG.path(first), CONFIG.path(second)
    assert one.parent != two.parent and one.name == two.name
    a, b = members(one), members(two)
    differing = sorted(n for n in a.keys() | b.keys() if a.get(n) != b.get(n))
    assert differing == [], f"{one.name}: members that differ between the two builds"
    assert one.read_bytes() == two.read_bytes()


def test_archive_dates_are_the_commits():
    if not (CONFIG.wheel and CONFIG.commit_time):
        pytest.skip("the session names no wheel under test and no commit time")
    epoch = CONFIG.commit_time
    # A zip archive's dates have a resolution of two seconds and no zone.
    expected = time.gmtime(max(epoch, 315532800))[:6]
    dates = {date for date, _ in members(CONFIG.path("wheel")).values()}
    assert {(d[:5], d[5] // 2) for d in dates} == {(expected[:5], expected[5] // 2)}
    sdist = CONFIG.path("sdist")
    if sdist:
        # The members' dates, and the date in the gzip header (or none).
        assert {date for date, _ in members(pathlib.Path(sdist)).values()} == {epoch}
        assert int.from_bytes(pathlib.Path(sdist).read_bytes()[4:8], "little") in (0, epoch)
