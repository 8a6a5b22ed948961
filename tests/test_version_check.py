"""The interpreter version check, on a real interpreter made to report
another version to the deliverable by a shim (Py_GetVersion text, Py_Version
number): preloaded on Linux, written into the deliverable's import table on
Windows."""

import pytest

from conftest import CATALOGUE, MODULE, VERSION, tools_dir
from shim_env import shim_env as support_shim_env

MINOR = VERSION[1]
READS_PY_VERSION = VERSION >= (3, 11)
PARSED_ONCE = VERSION == (3, 9)
WARNING = f"compile time Python version 3.{MINOR} of module '{MODULE}' does not match runtime version 3.80"
# The import went on: the module defines its whole catalogue, and issues
# the warnings that its execution issues (3.9's enum warns of a private
# member name), after the version warning.
MEMBERS = CATALOGUE.iterated()
OWN_WARNINGS = [list(w) for w in CATALOGUE.warnings]

VERSION_TEXTS = {
    "release with build text": (b"3.8.10 (default, Jun  2 2021, 10:49:15) \n[GCC 9.4.0]", 0x03080A00),
    "release candidate": (b"3.8.0rc1", 0x03080000),
    "two components": (b"3.8", 0x03080000),
    "minor 80": (b"3.80.1", 0x03500100),
    "component above 255 carries": (b"3.300.1", 0x03000000 + (300 << 16) + (1 << 8)),
    "more than four components": (b"1.2.3.4.5", 0x01020304),
    "no digits": (b"", 0),
    "stops at the first non-dot": (b"3.11+.7", 0x030B0000),
}


@pytest.mark.parametrize("text, number", VERSION_TEXTS.values(), ids=VERSION_TEXTS.keys())
def test_runtime_version_number(scenario, text, number):
    result = scenario.run(f"import _pellwick_probe as probe\nemit(probe.runtime_version_number({text!r}))", probe=True)
    assert result == number


def shim_env(text=None, number=None):
    return support_shim_env(tools_dir(), text, number)


def mismatched():
    """A shim environment that makes this deliverable see runtime version 3.80."""
    if READS_PY_VERSION:
        return shim_env(number=0x035001F0)
    return shim_env(text="3.80.1 (fake build)")


IMPORT_WITH_WARNINGS = """
import warnings
prepare()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    m = importlib.import_module(NAME)
emit({"warnings": [[w.category.__name__, str(w.message)] for w in caught],
      "members": enum_members(m)})
"""


def test_mismatch_warns_once_and_the_import_goes_on(scenario):
    result = scenario.run(IMPORT_WITH_WARNINGS, env=mismatched())
    assert result == {"warnings": [["RuntimeWarning", WARNING], *OWN_WARNINGS], "members": MEMBERS}


def test_mismatch_as_error_fails_without_entry_and_a_later_import_starts_again(scenario):
    result = scenario.run(
        """
import warnings
prepare()
warnings.simplefilter("error", RuntimeWarning)
exc = failing_import()
first = [type(exc).__name__, str(exc), module_entries(exc)]
warnings.resetwarnings()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    m = importlib.import_module(NAME)
emit({"first": first, "second": [str(w.message) for w in caught], "members": enum_members(m)})
""",
        env=mismatched(),
    )
    assert result == {
        "first": ["RuntimeWarning", WARNING, []],
        "second": [WARNING, *(m for _, m in OWN_WARNINGS)],
        "members": MEMBERS,
    }


def matching_texts():
    texts = [f"3.{MINOR}.4 (custom build)", f"3.{MINOR}.0rc1", f"3.{MINOR}"]
    if READS_PY_VERSION:
        texts.append("2.7.18+unusual (text is never read)")
    return texts


@pytest.mark.parametrize("text", matching_texts())
def test_matching_or_unread_version_text_gives_no_warning(scenario, text):
    result = scenario.run(
        """
calls = shim_variable("pellwick_shim_version_text_calls")
before = calls.value
"""
        + IMPORT_WITH_WARNINGS.replace("emit({", "emit({'read': calls.value - before, "),
        env=shim_env(text=text),
    )
    # The shim's text was the one read, where the form reads one at all.
    assert result == {"warnings": OWN_WARNINGS, "members": MEMBERS, "read": 0 if READS_PY_VERSION else 1}


def test_how_often_the_version_text_is_read(scenario):
    result = scenario.run(
        """
import warnings
calls = shim_variable("pellwick_shim_version_text_calls")
prepare()
warnings.simplefilter("error", RuntimeWarning)
counts = []
for _ in range(2):
    before = calls.value
    exc = failing_import()
    counts.append(calls.value - before)
emit({"counts": counts, "type": type(exc).__name__})
""",
        env=mismatched() if not READS_PY_VERSION else shim_env(number=0x035001F0),
    )
    assert result["type"] == "RuntimeWarning"
    if READS_PY_VERSION:
        assert result["counts"] == [0, 0]
    elif PARSED_ONCE:
        assert result["counts"] == [1, 0]
    else:
        assert result["counts"] == [1, 1]
