"""Every failure point that Python code can reach: the traceback entry names
its source line (and, with the switch on, its implementation line), the
failure releases exactly what it holds, and a later import succeeds."""

import pytest

from catalogue_checks import SUBSTITUTE, failures
from conftest import CATALOGUE, CONFIG, DEBUG_INTERPRETER, IMPL_LINES, IMPL_PATH, PARENT_LAYOUTS, SOURCE_FILE
from pellwick_tools.identity import FUNCTION

# Every scenario here holds with the module's parents as namespace portions
# and inside the framework's regular packages.
pytestmark = pytest.mark.parametrize("parents", PARENT_LAYOUTS, indirect=True, scope="module")

# Under Wine and emulation every import is slow: fewer rounds, the same
# balance rule.  Under memcheck (windows of no rounds) each point fails
# once and is not weighed: memcheck checks the accesses on its path, and
# the sessions without it weigh the same build's balance.
WARM_UP, ROUNDS = CONFIG.failure_rounds


def weighed(catalogue):
    """The failures weighed here, each in a process of its own: every step
    of the first and of the last class statement (a later class's base
    lookup among them) with the first and last member of each, and the
    import's.  The other classes and members run the same code of the
    module; test_catalogue.py fails every point of every class once."""
    ends = {c.index for c in catalogue.classes[:1] + catalogue.classes[-1:]}
    chosen = []
    for failure in failures(catalogue):
        point = failure.point
        if point.class_index is None:
            chosen.append(failure)
        elif point.class_index in ends and point.step != "member":
            chosen.append(failure)
        elif point.class_index in ends:
            members = catalogue.classes[point.class_index].members
            if point.member in (members[0], members[-1]):
                chosen.append(failure)
    return {f.point.label: f for f in chosen}


CASES = weighed(CATALOGUE)
# The names whose reference counts are weighed beside the objects a case
# involves: the imported name, the first and the last member's, a key of
# every namespace.
MEMBERS = [m.stored_name for c in CATALOGUE.classes for m in c.members]
WEIGHED_NAMES = ["Enum", *MEMBERS[:1], *MEMBERS[-1:], "__module__"]


def run_case(scenario, failure, plant="def plant(exc): pass"):
    """Fails the import at one point repeatedly; returns the first failure,
    what the failed module's dictionary kept, and the balance over three
    windows of failures.  plant runs after every failure (a test of the
    balance check plants a leak there)."""
    return scenario.run(
        SUBSTITUTE
        + f"WARM_UP, ROUNDS = {WARM_UP}, {ROUNDS}\n"
        + plant
        + "\n"
        + f"""
import gc
prepare()
real_enum = sys.modules["enum"]
switch_on(True)

how, index, name = {failure.how!r}, {failure.index!r}, {failure.name!r}
substitute = Substitute(how, index, name)
involved = [*substitute.types, real_enum.Enum]
if hasattr(substitute.module, "Enum"):
    involved.append(substitute.module.Enum)

def attempt():
    substitute.restart()
    sys.modules["enum"] = None if how == "no enum" else substitute.module
    try:
        exc = failing_import()
    finally:
        sys.modules["enum"] = real_enum
    plant(exc)
    return exc

exc = attempt()
first = failure(exc)
# The entry's frame has the failed module's dictionary as its globals.
import traceback
frames = [f for f, _ in traceback.walk_tb(exc.__traceback__) if f.f_code.co_name.startswith(FUNCTION)]
left_in_failed_module = sorted(k for f in frames for k in f.f_globals if not k.startswith("__"))
del exc, frames

# Reference balance: once warm, repeated failures at this point keep the
# allocated blocks and the involved objects' reference counts level.
#
# The interpreter's attribute cache is emptied before each reading.  It
# holds a strong reference to the name of every attribute looked up through
# it, and (from 3.10) picks the slot from the name's address: the text that
# PyObject_GetAttrString makes for each spec attribute that creation reads
# lands in a new slot whenever its address is new, so the cache keeps up to
# one such text per slot, a number that depends on the address layout of
# the process.  Those blocks are the interpreter's, released when the slot
# is reused; emptying the cache releases them all.
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

# A debug interpreter (Py_DEBUG) also counts every reference it holds.
total_refcount = getattr(sys, "gettotalrefcount", lambda: 0)

def measure():
    clear_type_cache()
    gc.collect()
    names = [sys.intern(n) for n in {WEIGHED_NAMES!r}]
    return sys.getallocatedblocks(), [*(sys.getrefcount(o) for o in (*involved, *names)), total_refcount()]

# With the attribute cache out of the way, the interpreter's free lists and
# caches settle within a few hundred failures; its own bookkeeping still
# steps once in a while (3.8 to 3.10 grow once by about 70 blocks near the
# thousandth failure of some cases), which the minimum over three windows
# passes over.  A leak of even one block or reference per failure shows in
# every window.
for _ in range(WARM_UP):
    attempt()
rounds = ROUNDS
windows = []
before = measure()
for _ in range(3):
    for _ in range(rounds):
        attempt()
    after = measure()
    windows.append([after[0] - before[0], [a - b for a, b in zip(after[1], before[1])]])
    before = after
block_growth = min(w[0] for w in windows)
ref_growth = [min(w[1][i] for w in windows) for i in range(len(windows[0][1]))]

m = importlib.import_module(NAME)
emit({{"failure": first, "left": left_in_failed_module,
       "block_growth": block_growth, "ref_growth": ref_growth, "rounds": rounds,
       "counts_blocks": sys.getallocatedblocks() > 0, "recovered": enum_members(m)}})
"""
    )


def imbalance(result):
    """What the failures left behind: a quarter of a block or reference per
    failure is far above the interpreter's noise and far below one leak per
    failure."""
    found = []
    if max(result["ref_growth"]) >= result["rounds"] // 4:
        found.append("references")
    # Without pymalloc (valgrind's PYTHONMALLOC=malloc) no blocks are
    # counted, and only the references are weighed.
    if result["counts_blocks"] and result["block_growth"] >= result["rounds"] // 4:
        found.append("memory")
    return found


@pytest.mark.parametrize("failure", CASES.values(), ids=CASES.keys())
def test_failure_point(scenario, failure):
    point = failure.point
    result = run_case(scenario, failure)
    function = FUNCTION + (f" ({IMPL_PATH}:{point.impl_line})" if IMPL_LINES else "")
    assert result["failure"]["type"] == failure.exception
    assert result["failure"]["entries"] == [[SOURCE_FILE, point.source_line, function]]
    if ROUNDS:
        assert imbalance(result) == [], f"failing imports leak {imbalance(result)}: {result}"
    assert result["recovered"] == CATALOGUE.iterated()
    if point.class_index:
        # A failure in a later class leaves what the body stored before it
        # (unless the failure is that Enum was taken away).
        stored = {"Enum", *(c.name for c in CATALOGUE.classes[: point.class_index])}
        assert stored <= set(result["left"]) or failure.exception == "NameError"
    if failure.exception == "ImportError":
        assert "Enum" not in result["left"]


# Leaks of one block or one reference per failure, planted after each
# failure of the case whose balance is the noisiest (a new class per
# failure, and the creation's attribute texts in the interpreter's cache).
PLANTED = {
    "one block: each failure's message kept": ("kept = []\ndef plant(exc): kept.append(str(exc))", ["memory"]),
    "one reference: the metaclass kept": (
        "kept = []\ndef plant(exc): kept.append(substitute.types[0])",
        ["references"],
    ),
}
NOISIEST = next((f for f in CASES.values() if f.point.step == "store_orig_bases"), None)


@pytest.mark.skipif(bool(CONFIG.test_wrapper), reason="checks the balance check itself; memcheck adds nothing to it")
@pytest.mark.parametrize("plant, found", PLANTED.values(), ids=PLANTED.keys())
def test_balance_check_sees_a_planted_leak(scenario, plant, found):
    if NOISIEST is None:
        pytest.skip("the catalogue has no class statement")
    result = run_case(scenario, NOISIEST, plant)
    if "memory" in found and not result["counts_blocks"]:
        pytest.skip("the allocator in use (PYTHONMALLOC=malloc) counts no blocks")
    if DEBUG_INTERPRETER and "memory" in found:
        # A debug interpreter's reference total also counts the reference
        # that holds each kept block.
        found = ["references", *found]
    assert imbalance(result) == found, result
