"""Every failure point that Python code can reach: the traceback entry names
its source line (and, with the switch on, its implementation line), the
failure releases exactly what it holds, and a later import succeeds."""

import os

import pytest

from conftest import DEBUG_INTERPRETER, IMPL_LINES, IMPL_PATH, PARENT_LAYOUTS, SOURCE_FILE

# Every scenario here holds with the module's parents as namespace portions
# and inside the framework's regular packages.
pytestmark = pytest.mark.parametrize("parents", PARENT_LAYOUTS, indirect=True, scope="module")

FUNCTION = "init tulvane_genai.components.embedding_model.pellwick"

# Under valgrind, Wine and emulation every import is slow: fewer rounds, the
# same balance rule.
WARM_UP, ROUNDS = (200, 40) if os.environ.get("PELLWICK_FAILURE_ROUNDS") == "small" else (1000, 200)

# Each case prepares a substitute "enum" whose Enum makes one step fail.
# "calls" counts metaclass/namespace activity so that a case can let the
# first class through and fail the second.
PRELUDE = """
import types
calls = {"n": 0}
module_key = NAME

class Base: pass
class RecordingNamespace(dict):
    fail_on = None
    def __setitem__(self, key, value):
        if key == self.fail_on:
            raise KeyError("refused " + key)
        super().__setitem__(key, value)
"""

CASES = {
    "import of enum": ("sys.modules['enum'] = None", "ModuleNotFoundError", 1, 2573),
    "Enum missing from enum": ("install_enum()", "ImportError", 1, 2576),
    "update_bases": ("""
class Entries:
    def __mro_entries__(self, bases): raise ValueError("entries")
install_enum(Enum=Entries())""", "ValueError", 4, 2596),
    "calculate_metaclass": ("""
class MA(type): pass
class MB(type): pass
conflicting = (MA("A", (), {}), MB("B", (), {}))
class Entries:
    def __mro_entries__(self, bases): return conflicting
install_enum(Enum=Entries())""", "TypeError", 4, 2598),
    "prepare_class_namespace": ("""
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases): raise LookupError("prepare")
install_enum(Enum=Meta("E", (), {}))""", "LookupError", 4, 2600),
    "__orig_bases__ store": ("""
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases): return NotADict()
class NotADict:
    def __setitem__(self, key, value): pass
class Entries:
    def __mro_entries__(self, bases): return (Meta("E", (), {}),)
install_enum(Enum=Entries())""", "SystemError", 4, 2603),
    "member ALL_MPNET_BASE_V2": ("member_failure('ALL_MPNET_BASE_V2')", "KeyError", 12, 2614),
    "member ALL_MINILM_L6_V2": ("member_failure('ALL_MINILM_L6_V2')", "KeyError", 13, 2623),
    "member CLIP_VIT_BASE_PATCH32 of the model": ("member_failure('CLIP_VIT_BASE_PATCH32')", "KeyError", 14, 2632),
    "create_class": ("""
class Meta(type):
    def __new__(mcls, name, bases, ns): raise ArithmeticError("create")
install_enum(Enum=type.__new__(Meta, "E", (), {}))""", "ArithmeticError", 4, 2641),
    "second class: lookup of Enum": ("""
class Meta(type):
    def __new__(mcls, name, bases, ns):
        del sys.modules[module_key].__dict__["Enum"]
        return super().__new__(mcls, name, bases, dict(ns))
install_enum(Enum=type.__new__(Meta, "E", (), {}))""", "NameError", 17, 2656),
    "second class: update_bases": ("""
class Entries:
    def __mro_entries__(self, bases):
        calls["n"] += 1
        if calls["n"] == 2: raise ValueError("entries")
        return (Base,)
install_enum(Enum=Entries())""", "ValueError", 17, 2663),
    "second class: calculate_metaclass": ("""
class MA(type): pass
class MB(type): pass
conflicting = (MA("A", (), {}), MB("B", (), {}))
class Entries:
    def __mro_entries__(self, bases):
        calls["n"] += 1
        return (Base,) if calls["n"] == 1 else conflicting
install_enum(Enum=Entries())""", "TypeError", 17, 2665),
    "second class: __orig_bases__ store": ("""
class NotADict:
    def __setitem__(self, key, value): pass
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        calls["n"] += 1
        return {} if calls["n"] == 1 else NotADict()
class Entries:
    def __mro_entries__(self, bases): return (Meta("E", (), {}),)
install_enum(Enum=Entries())""", "SystemError", 17, 2670),
    "second class: prepare_class_namespace": ("""
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        calls["n"] += 1
        if calls["n"] == 2: raise LookupError("prepare")
        return {}
install_enum(Enum=Meta("E", (), {}))""", "LookupError", 17, 2667),
    "second class: member CLIP_VIT_BASE_PATCH32": ("""
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        ns = RecordingNamespace()
        if name == "PellwickEmbeddingProcessor": ns.fail_on = "CLIP_VIT_BASE_PATCH32"
        return ns
install_enum(Enum=Meta("E", (), {}))""", "KeyError", 18, 2680),
    "second class: create_class": ("""
class Meta(type):
    def __new__(mcls, name, bases, ns):
        if name == "PellwickEmbeddingProcessor": raise ArithmeticError("create")
        return super().__new__(mcls, name, bases, dict(ns))
install_enum(Enum=type.__new__(Meta, "E", (), {}))""", "ArithmeticError", 17, 2689),
}

MEMBER_FAILURE = """
def member_failure(member):
    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases):
            ns = RecordingNamespace()
            ns.fail_on = member
            return ns
    install_enum(Enum=Meta("E", (), {}))
"""


def run_case(scenario, setup, plant="def plant(exc): pass"):
    """Fails the import at one point repeatedly; returns the first failure,
    what the failed module's dictionary kept, and the balance over three
    windows of failures.  plant runs after every failure (a test of the
    balance check plants a leak there)."""
    return scenario.run(
        PRELUDE + MEMBER_FAILURE + f"WARM_UP, ROUNDS = {WARM_UP}, {ROUNDS}\n" + plant + "\n" + f"""
import gc
prepare()
real_enum = sys.modules["enum"]
switch_on(True)

existing = set(globals())
exec({setup!r}, globals())
substitute = sys.modules["enum"]
involved = [v for k, v in list(globals().items()) if k not in existing and isinstance(v, type)]
involved += [getattr(substitute, "Enum", None), real_enum.Enum]
sys.modules["enum"] = real_enum

def attempt():
    calls["n"] = 0
    sys.modules["enum"] = substitute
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
    names = [sys.intern(n) for n in ("Enum", "ALL_MPNET_BASE_V2", "CLIP_VIT_BASE_PATCH32", "__module__")]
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

import tulvane_genai.components.embedding_model.pellwick as m
emit({{"failure": first, "left": left_in_failed_module,
       "block_growth": block_growth, "ref_growth": ref_growth, "rounds": rounds,
       "counts_blocks": sys.getallocatedblocks() > 0,
       "recovered": [x.name for x in m.PellwickEmbeddingProcessor]}})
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


@pytest.mark.parametrize("setup, exc_type, source_line, impl_line", CASES.values(), ids=CASES.keys())
def test_failure_point(scenario, setup, exc_type, source_line, impl_line):
    result = run_case(scenario, setup)
    function = FUNCTION + (f" ({IMPL_PATH}:{impl_line})" if IMPL_LINES else "")
    assert result["failure"]["type"] == exc_type
    assert result["failure"]["entries"] == [[SOURCE_FILE, source_line, function]]
    assert imbalance(result) == [], f"failing imports leak {imbalance(result)}: {result}"
    assert result["recovered"] == ["CLIP_VIT_BASE_PATCH32"]
    if source_line >= 17:
        # A failure in the second class leaves what the body stored before.
        assert {"Enum", "PellwickEmbeddingModel"} <= set(result["left"]) or exc_type == "NameError"
    if exc_type == "ImportError":
        assert "Enum" not in result["left"]


# Leaks of one block or one reference per failure, planted after each
# failure of the case whose balance is the noisiest (a new class per
# failure, and the creation's attribute texts in the interpreter's cache).
PLANTED = {
    "one block: each failure's message kept": ("kept = []\ndef plant(exc): kept.append(str(exc))", ["memory"]),
    "one reference: the metaclass kept": ("kept = []\ndef plant(exc): kept.append(Meta)", ["references"]),
}


@pytest.mark.skipif(bool(os.environ.get("PELLWICK_TEST_WRAPPER")),
                    reason="checks the balance check itself; memcheck adds nothing to it")
@pytest.mark.parametrize("plant, found", PLANTED.values(), ids=PLANTED.keys())
def test_balance_check_sees_a_planted_leak(scenario, plant, found):
    result = run_case(scenario, CASES["__orig_bases__ store"][0], plant)
    if "memory" in found and not result["counts_blocks"]:
        pytest.skip("the allocator in use (PYTHONMALLOC=malloc) counts no blocks")
    if DEBUG_INTERPRETER and "memory" in found:
        # A debug interpreter's reference total also counts the reference
        # that holds each kept block.
        found = ["references", *found]
    assert imbalance(result) == found, result
