"""The planted faults of ./dev mutate (tests/support/mutations.py) still
apply to the sources: each one's text is found exactly once in its file,
so that the table cannot rot silently when the code it plants into
changes.  ./dev mutate itself runs on demand (tests/support/mutate.py)."""

import pathlib

import pytest

from mutations import FAULTS, VERSIONS, not_planted
from pellwick_tools.parts import Part

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = pathlib.Path(__file__).resolve().parent

pytestmark = pytest.mark.part(Part.TOOLING)


def test_every_fault_applies_to_the_sources():
    stale = [f"{fault.name}: {why}" for fault in FAULTS if (why := not_planted(fault, ROOT))]
    assert stale == [], "faults of tests/support/mutations.py that no longer apply:\n" + "\n".join(stale)


def test_every_fault_is_a_change_with_a_name_tests_and_forms():
    names = [fault.name for fault in FAULTS]
    assert len(set(names)) == len(names)
    for fault in FAULTS:
        assert fault.faulty != fault.original, fault.name
        assert fault.tests and all((TESTS / module).is_file() for module in fault.tests), fault.name
        assert set(fault.only) <= set(VERSIONS), fault.name


def test_a_fault_whose_text_moved_is_found(tmp_path):
    """What the first check reports: a file without the text, one with it
    twice, one with it once, and no file."""
    fault = FAULTS[0]
    source = (ROOT / fault.file).read_text(encoding="utf-8")
    target = tmp_path / fault.file
    target.parent.mkdir(parents=True)
    found = {}
    for label, text in (
        ("gone", source.replace(fault.original, "")),
        ("twice", source + fault.original),
        ("once", source),
    ):
        target.write_text(text, encoding="utf-8")
        found[label] = not_planted(fault, tmp_path)
    target.unlink()
    found["no file"] = not_planted(fault, tmp_path)
    assert found == {
        "gone": f"{fault.file}: its text is found 0 times, not once",
        "twice": f"{fault.file}: its text is found 2 times, not once",
        "once": None,
        "no file": f"{fault.file}: no such file",
    }
