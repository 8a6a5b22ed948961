"""Two builds of one commit give the same bytes.

The session builds the source distribution twice and the wheel twice, each
time in another folder (the second wheel from the second source
distribution), with SOURCE_DATE_EPOCH set from the commit; the wheel under
test is the first.  Every date that the builds write comes from the
commit, none from the clock."""

import os
import pathlib
import tarfile
import zipfile

import pytest
from conftest import NOT_RUN

PAIRS = {
    "source distribution": ("PELLWICK_SDIST", "PELLWICK_SDIST_AGAIN"),
    "wheel": ("PELLWICK_WHEEL", "PELLWICK_WHEEL_AGAIN"),
}


def members(path: pathlib.Path) -> dict:
    """{name: (date, bytes)} of a wheel's or a source distribution's members."""
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as archive:
            return {i.filename: (i.date_time, archive.read(i)) for i in archive.infolist()}
    with tarfile.open(path) as archive:
        return {m.name: (m.mtime, archive.extractfile(m).read() if m.isfile() else b"") for m in archive.getmembers()}


@pytest.mark.parametrize("first, second", PAIRS.values(), ids=PAIRS.keys())
def test_two_builds_give_the_same_bytes(first, second):
    if not (os.environ.get(first) and os.environ.get(second)):
        pytest.skip(NOT_RUN.get("second build") or f"{first} and {second} name two builds of one commit")
    one, two = pathlib.Path(os.environ[first]), pathlib.Path(os.environ[second])
    assert one.parent != two.parent and one.name == two.name
    a, b = members(one), members(two)
    differing = sorted(n for n in a.keys() | b.keys() if a.get(n) != b.get(n))
    assert differing == [], f"{one.name}: members that differ between the two builds"
    assert one.read_bytes() == two.read_bytes()


def test_archive_dates_are_the_commits():
    if not (os.environ.get("PELLWICK_WHEEL") and os.environ.get("SOURCE_DATE_EPOCH")):
        pytest.skip("PELLWICK_WHEEL and SOURCE_DATE_EPOCH name the wheel under test and its commit's time")
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    import time

    # A zip archive's dates have a resolution of two seconds and no zone.
    expected = time.gmtime(max(epoch, 315532800))[:6]
    dates = {date for date, _ in members(pathlib.Path(os.environ["PELLWICK_WHEEL"])).values()}
    assert {(d[:5], d[5] // 2) for d in dates} == {(expected[:5], expected[5] // 2)}
    sdist = os.environ.get("PELLWICK_SDIST")
    if sdist:
        # The members' dates, and the date in the gzip header (or none).
        assert {date for date, _ in members(pathlib.Path(sdist)).values()} == {epoch}
        assert int.from_bytes(pathlib.Path(sdist).read_bytes()[4:8], "little") in (0, epoch)
