"""Traceback entries of failed imports: the implementation-line switch, the
line-keyed code-object cache, and failures of the synthesis itself."""

import pytest

from conftest import CATALOGUE, FORM_39, IMPL_LINES, IMPL_PATH, NAMES_THE_SHIPPED_SOURCE, SOURCE, SOURCE_FILE
from pellwick_tools.identity import FUNCTION

# The failure of every import here: Enum missing from enum, at the import
# statement's from-import.
IMPORT_FROM = next(p for p in CATALOGUE.failure_points() if p.step == "import_from")
LINE = IMPORT_FROM.source_line
WITH_IMPL = f"{FUNCTION} ({IMPL_PATH}:{IMPORT_FROM.impl_line})"

FAIL_IMPORT = """
prepare()
real_enum = sys.modules["enum"]
def fail():
    install_enum()
    exc = failing_import()
    sys.modules["enum"] = real_enum
    return exc
"""


def test_first_failure_without_switch_sets_it_false(scenario):
    result = scenario.run(
        FAIL_IMPORT
        + """
exc = fail()
runtime = sys.modules.get("extension_runtime")
emit({"entries": entries(exc)[-1:], "type": type(exc).__name__,
      "switch": repr(getattr(runtime, SWITCH, "absent")), "runtime": runtime is not None})
"""
    )
    assert result["type"] == "ImportError"
    assert result["entries"] == [[SOURCE_FILE, LINE, FUNCTION]]
    # execution registers the shared module; only forms with implementation
    # lines read and set the switch
    assert result["runtime"]
    assert result["switch"] == ("'absent'" if FORM_39 else "False")


def test_entry_names_the_shipped_source_where_the_platform_reads_it(scenario, deliverable):
    """Seen from the directory that holds the package, the entry's file name
    is the installed pellwick.py, and the traceback shows the failing line
    (on Windows, and with the 3.9 form's forward slashes everywhere)."""
    site = deliverable.parents[3]
    result = scenario.run(
        FAIL_IMPORT
        + """
import os
exc = fail()
emit({"file": os.path.isfile(module_entries(exc)[0][0]), "texts": source_texts(exc)})
""",
        cwd=site,
    )
    shown = NAMES_THE_SHIPPED_SOURCE
    text = SOURCE.read_text(encoding="utf-8").splitlines()[LINE - 1].strip()
    assert result == {"file": shown, "texts": [text if shown else ""]}


SWITCH_VALUES = {
    "True": ("True", True),
    "truthy object": ("[1]", True),
    "falsy object": ("0", False),
    "truth test raises": ("Exploding()", False),
}


@pytest.mark.parametrize("value, shows", SWITCH_VALUES.values(), ids=SWITCH_VALUES.keys())
def test_switch_values(scenario, value, shows):
    result = scenario.run(
        FAIL_IMPORT
        + f"""
class Exploding:
    def __bool__(self): raise ZeroDivisionError("truth")
switch_on({value})
exc = fail()
emit({{"entries": module_entries(exc), "type": type(exc).__name__}})
"""
    )
    assert result["type"] == "ImportError"  # the import's own exception survives
    function = WITH_IMPL if shows and IMPL_LINES else FUNCTION
    assert result["entries"] == [[SOURCE_FILE, LINE, function]]


def test_switch_turned_on_between_failures_at_the_same_point(scenario):
    result = scenario.run(
        FAIL_IMPORT
        + """
switch_on(False)
first = module_entries(fail())
switch_on(True)
second = module_entries(fail())
switch_on(False)
third = module_entries(fail())
emit([first, second, third])
"""
    )
    plain = [[SOURCE_FILE, LINE, FUNCTION]]
    shown = [[SOURCE_FILE, LINE, WITH_IMPL]] if IMPL_LINES else plain
    assert result == [plain, shown, plain]


def test_repeated_failures_share_one_code_object(scenario):
    result = scenario.run(
        FAIL_IMPORT
        + """
import traceback
def code_of(exc):
    return [f.f_code for f, _ in traceback.walk_tb(exc.__traceback__) if f.f_code.co_name == FUNCTION][0]
a, b = code_of(fail()), code_of(fail())
emit({"same": a is b, "first_line": a.co_firstlineno, "file": a.co_filename})
"""
    )
    assert result == {"same": True, "first_line": LINE, "file": SOURCE_FILE}


def probe_run(scenario, code):
    # Module dictionaries always hold "__builtins__" by the time an entry is made.
    return scenario.run(
        'import _pellwick_probe as probe\nprobe.setup({"__builtins__": __builtins__})\n' + code, probe=True
    )


def test_cache_grows_by_64_and_stays_sorted(scenario):
    result = probe_run(
        scenario,
        """
import random
keys = list(range(-70, 0)) + list(range(1, 60))   # 129 distinct keys
random.Random(7).shuffle(keys)
code = compile("", "f", "exec")
states = []
for i, key in enumerate(keys):
    probe.cache_put(key, code)
    if i in (0, 63, 64, 127, 128):
        states.append(probe.cache_state()[:2])
count, capacity, stored = probe.cache_state()
replaced, replacement = compile("", "e", "exec"), compile("", "g", "exec")
probe.cache_put(-71, replaced)
held = sys.getrefcount(replaced)
probe.cache_put(-71, replacement)
probe.cache_put(0, code)
emit({"states": states, "stored": stored, "sorted": stored == sorted(keys),
      "replaced": probe.cache_get(-71) is replacement, "released": held - sys.getrefcount(replaced),
      "after": probe.cache_state()[:2], "zero": probe.cache_get(0)})
""",
    )
    assert result["states"] == [[1, 64], [64, 64], [65, 128], [128, 128], [129, 192]]
    assert result["sorted"]
    # The replaced code object's reference goes with it.
    assert result["replaced"] and result["released"] == 1
    assert result["after"] == [130, 192]  # replacing and key 0 add nothing
    assert result["zero"] is None


def test_failed_growth_keeps_the_entries_and_still_adds_the_traceback_entry(scenario):
    result = probe_run(
        scenario,
        """
code = compile("", "f", "exec")
for key in range(1, 65):
    probe.cache_put(key, code)
probe.cache_put(100, code, True)
unchanged = probe.cache_state()
try:
    probe.record_failure(KeyError("k"), 0, 200, "f.py", 1)
except KeyError as exc:
    entry = entries(exc)[-1]
emit({"unchanged": unchanged[:2], "keys": unchanged[2] == list(range(1, 65)),
      "after": probe.cache_state()[:2], "entry": entry})
""",
    )
    assert result["unchanged"] == [64, 64] and result["keys"]
    assert result["after"] == [64, 64]
    assert result["entry"] == ["f.py", 200, FUNCTION]


def test_key_zero_is_used_but_never_stored(scenario):
    result = probe_run(
        scenario,
        """
try:
    probe.record_failure(KeyError("k"), 0, 0, "f.py")
except KeyError as exc:
    entry = entries(exc)[-1]
emit({"entry": entry, "cache": probe.cache_state()})
""",
    )
    assert result["entry"][2] == FUNCTION
    assert result["cache"] == [0, 0, []]


def test_code_object_creation_failure_replaces_the_exception(scenario):
    """Nothing is cached, so every failure tries again; the exception that
    was pending is released each time (its count stays where it was)."""
    result = probe_run(
        scenario,
        """
switch_on(True)
pending = KeyError("k")
outcomes, counts = [], []
for _ in range(4):
    try:
        probe.record_failure(pending, 4321, 1, "f.py", 2)
    except BaseException as exc:
        outcomes.append([type(exc).__name__, module_entries(exc)])
    counts.append(sys.getrefcount(pending))
emit({"outcomes": outcomes, "counts": counts, "cache": probe.cache_state()[0]})
""",
    )
    assert result["outcomes"] == [["MemoryError", []]] * 4
    assert result["cache"] == 0
    assert len(set(result["counts"])) == 1, result["counts"]


@pytest.mark.skipif(not IMPL_LINES, reason="the 3.9 form has no implementation lines")
def test_code_object_names_the_implementation_line(scenario):
    result = probe_run(
        scenario,
        """
code = probe.make_failure_code_object(4321, 12, "f.py")
plain = probe.make_failure_code_object(0, 12, "f.py")
emit([code.co_name, code.co_firstlineno, plain.co_name, code.co_filename])
""",
    )
    assert result == [f"{FUNCTION} ({IMPL_PATH}:4321)", 12, FUNCTION, "f.py"]


def test_entry_is_made_for_sparse_globals(scenario):
    """The frame is built with nothing pending, so globals without
    "__builtins__" or "__name__" (a body that deleted them) still get the entry."""
    result = scenario.run(
        """
import _pellwick_probe as probe
probe.setup({})
try:
    probe.record_failure(KeyError("k"), 0, 9, "f.py")
except KeyError as exc:
    emit(module_entries(exc))
""",
        probe=True,
    )
    assert result == [["f.py", 9, FUNCTION]]


def test_failure_without_an_exception_adds_nothing(scenario):
    """A callee that fails without setting an exception (a vector-call result
    is passed on unchanged) leaves the report to the interpreter: the
    synthesis raises nothing of its own and adds no entry."""
    result = scenario.run(
        """
import _pellwick_probe as probe
probe.setup(globals())
emit(repr(probe.record_failure(None, 0, 9, "f.py")))
""",
        probe=True,
    )
    assert result == "None"  # nothing was pending afterwards
