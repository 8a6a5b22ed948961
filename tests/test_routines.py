"""The runtime's lookup, call, import and class-construction routines,
exercised directly through the probe extension on real objects."""

import re
import textwrap

import pytest

from conftest import CATALOGUE, DEBUG_INTERPRETER, GOLDEN, VERSION
from pellwick_tools.identity import PACKAGE_PARTS
from pellwick_tools.oracle import expected_constants

FORM_39 = VERSION == (3, 9)
OWN_NULL_RESULT = "NULL result without error in PyObject_Call"
# The interpreter's own check after a vector call (wording changed in 3.10).
INTERPRETER_NULL_RESULT = re.compile(r"returned NULL without setting an (error|exception)$")
# A debug interpreter's check ends the process instead.
INTERPRETER_NULL_RESULT_FATAL = (
    "Fatal Python error: _Py_CheckFunctionResult: a function returned NULL without setting an exception"
)
PROBE = """
import _pellwick_probe as probe
probe.setup(globals())
"""


def run_probe(scenario, code, expect_crash=False):
    return scenario.run(PROBE + textwrap.dedent(code), probe=True, expect_crash=expect_crash)


# ---------------------------------------------------------------------------
# get_attr_no_error


def test_get_attr_no_error_cases(scenario):
    result = run_probe(
        scenario,
        """
        import types
        class Plain: pass
        class SubAttributeError(AttributeError): pass
        class RaisesSub:
            def __getattr__(self, name): raise SubAttributeError(name)
        class RaisesKeyError:
            def __getattr__(self, name): raise KeyError(name)
        class Found:
            present = 5
        out = {}
        for label, obj in [("instance", Plain()), ("class", Plain), ("module", types.ModuleType("m")),
                           ("getattr raising an AttributeError subclass", RaisesSub()),
                           ("found", Found())]:
            found, value = probe.get_attr_no_error(obj, "present" if label == "found" else "missing")
            out[label] = [found, value, sys.exc_info()[0] is None]
        try:
            probe.get_attr_no_error(RaisesKeyError(), "missing")
            out["KeyError"] = "no error"
        except KeyError as exc:
            out["KeyError"] = "KeyError " + str(exc)
        emit(out)
    """,
    )
    assert result.pop("found") == [True, 5, True]
    assert result.pop("KeyError") == "KeyError 'missing'"
    assert all(v == [False, None, True] for v in result.values()), result


# ---------------------------------------------------------------------------
# Global and builtin lookup


def test_builtin_and_global_lookup(scenario):
    result = run_probe(
        scenario,
        """
        out = {"builtin": probe.get_builtin_name("len") is len}
        try:
            probe.get_builtin_name("no_such_builtin")
        except NameError as exc:
            out["missing builtin"] = str(exc)
        g = {}
        probe.setup(g)
        g["Enum"] = marker = object()
        out["global"] = probe.get_module_global("Enum") is marker
        del g["Enum"]
        try:
            probe.get_module_global("Enum")
        except NameError as exc:
            out["deleted global"] = str(exc)
        g["len"] = "shadow"
        out["shadowed"] = probe.get_module_global("len")
        emit(out)
    """,
    )
    assert result == {
        "builtin": True,
        "missing builtin": "name 'no_such_builtin' is not defined",
        "global": True,
        "deleted global": "name 'Enum' is not defined",
        "shadowed": "shadow",
    }


def test_global_lookup_whose_key_comparison_raises(scenario):
    result = run_probe(
        scenario,
        """
        class Collides:
            def __hash__(self): return hash("Enum")
            def __eq__(self, other): raise ZeroDivisionError("compare")
        g = {Collides(): 1}
        probe.setup(g)
        try:
            probe.get_module_global("Enum")
            outcome = "found"
        except Exception as exc:
            outcome = f"{type(exc).__name__}: {exc}"
        emit(outcome)
    """,
    )
    # The 3.9 form clears the dictionary's error and asks the builtins.
    expected = "NameError: name 'Enum' is not defined" if FORM_39 else "ZeroDivisionError: compare"
    assert result == expected


# ---------------------------------------------------------------------------
# Calls


def test_call_object_errors(scenario):
    result = run_probe(
        scenario,
        """
        out = {}
        for label, call in [("not callable", lambda: probe.call_object(42, ())),
                            ("null result", lambda: probe.call_object(probe.null_callable(), ())),
                            ("result", lambda: probe.call_object(max, (3, 9)))]:
            try:
                out[label] = ["ok", call()]
            except Exception as exc:
                out[label] = [type(exc).__name__, str(exc)]
        emit(out)
    """,
    )
    assert result == {
        "not callable": ["TypeError", "'int' object is not callable"],
        "null result": ["SystemError", OWN_NULL_RESULT],
        "result": ["ok", 9],
    }


@pytest.mark.parametrize(
    "callee",
    ["probe.recursor()", "probe.recursive_builtin()"],
    ids=["call_object through a call slot", "call_builtin_direct"],
)
def test_recursion_guard(scenario, callee):
    """The callee calls itself through the runtime and has no guard of its
    own: without the runtime's guard the process would overflow its stack."""
    result = run_probe(
        scenario,
        f"""
        sys.setrecursionlimit(200)
        callee = {callee}
        try:
            probe.fast_call(callee, None) if "builtin" in {callee!r} else probe.call_object(callee, ())
            outcome = "no error"
        except RecursionError as exc:
            outcome = str(exc)
        emit(outcome)
    """,
    )
    if VERSION >= (3, 14):
        # 3.14 guards C recursion by the room left on the thread's stack, no
        # longer by the recursion limit, and its message says how much is used.
        assert re.fullmatch(r"Stack overflow \(used \d+ kB\) while calling a Python object", result)
    else:
        assert result.startswith("maximum recursion depth exceeded")
        assert result.endswith(" while calling a Python object")


BUILTIN_CALLS = {
    # kind, subtype, arguments -> expected (bound object received, argument received)
    "METH_O": ("o", False, ["arg"], ["self", "arg"]),
    "METH_NOARGS": ("noargs", False, [], ["self", None]),
    "METH_STATIC gets no bound object": ("o_static", False, ["arg"], [None, "arg"]),
}


@pytest.mark.parametrize("kind, subtype, args, expected", BUILTIN_CALLS.values(), ids=BUILTIN_CALLS.keys())
def test_builtins_are_entered_directly(scenario, kind, subtype, args, expected):
    result = run_probe(
        scenario,
        f"""
        func = probe.make_builtin({kind!r}, "self", {subtype!r})
        direct = list(probe.call_builtin_direct(func, *{args!r}))
        fast = list(probe.fast_call(func, *{args!r}))
        null = probe.make_builtin({kind!r}.replace("_static", "") + "_null", "self", {subtype!r})
        try:
            probe.fast_call(null, *{args!r})
        except SystemError as exc:
            null_message = str(exc)
        emit({{"direct": direct, "fast": fast, "null": null_message}})
    """,
    )
    assert result["direct"] == expected
    assert result["fast"] == expected
    # Entered directly: the runtime's own null-result check, not the
    # interpreter's vector-call check.
    assert result["null"] == OWN_NULL_RESULT


def test_builtin_subtype_is_entered_directly_from_3_9(scenario):
    result = run_probe(
        scenario,
        """
        func = probe.make_builtin("o_null", None, True)
        try:
            probe.fast_call(func, "arg")
        except SystemError as exc:
            emit(str(exc))
    """,
    )
    if VERSION >= (3, 9):
        assert result == OWN_NULL_RESULT
    else:
        assert INTERPRETER_NULL_RESULT.search(result)


def test_call_without_vectorcall_entry(scenario):
    """Three arguments: an argument tuple of the runtime's own on 3.8, the
    interpreter's PyObject_VectorcallDict from 3.9 on; no argument reference leaks."""
    result = run_probe(
        scenario,
        """
        class Recorder:
            def __call__(self, *args): return args
        a, b, c = object(), object(), object()
        before = [sys.getrefcount(x) for x in (a, b, c)]
        got = probe.fast_call(Recorder(), a, b, c)
        ok = got == (a, b, c)
        del got
        after = [sys.getrefcount(x) for x in (a, b, c)]
        try:
            probe.fast_call(probe.null_callable())
        except SystemError as exc:
            none = str(exc)
        three = None
        if INTERPRETER_CHECKS:
            try:
                probe.fast_call(probe.null_callable(), a, b, c)
            except SystemError as exc:
                three = str(exc)
        emit({"ok": ok, "balanced": before == after, "three": three, "none": none})
    """.replace("INTERPRETER_CHECKS", str(not (VERSION >= (3, 9) and DEBUG_INTERPRETER))),
    )
    assert result["ok"] and result["balanced"]
    assert result["none"] == OWN_NULL_RESULT  # no arguments: the shared empty tuple, own call
    if VERSION >= (3, 9) and DEBUG_INTERPRETER:
        # The interpreter checks the result of PyObject_VectorcallDict, and a
        # debug interpreter's check ends the process.
        crash = run_probe(scenario, "probe.fast_call(probe.null_callable(), 1, 2, 3)", expect_crash=True)
        assert crash.returncode != 0 and INTERPRETER_NULL_RESULT_FATAL in crash.stderr, crash.stderr
    elif VERSION >= (3, 9):
        assert INTERPRETER_NULL_RESULT.search(result["three"])
    else:
        assert result["three"] == OWN_NULL_RESULT


def test_vectorcall_entry_receives_the_arguments(scenario):
    result = run_probe(
        scenario,
        """
        emit([probe.fast_call(max, 3, 7, 5), probe.fast_call(dict), probe.fast_call(str, 12)])
    """,
    )
    assert result == [7, {}, "12"]


# ---------------------------------------------------------------------------
# Import routines


def test_import_is_absolute_even_beside_a_package_module_named_enum(scenario, tmp_path):
    pkg = tmp_path.joinpath("pkgroot", *PACKAGE_PARTS)
    pkg.mkdir(parents=True)
    for d in (pkg, *(pkg.parents[i] for i in range(len(PACKAGE_PARTS) - 1))):
        (d / "__init__.py").write_text("")
    (pkg / "enum.py").write_text("Enum = 'the package enum'\n")
    result = run_probe(
        scenario,
        f"""
        sys.path.insert(0, {str(tmp_path / "pkgroot")!r})
        g = {{"__name__": NAME, "__package__": PARENT}}
        probe.setup(g)
        module = probe.import_module("enum", ["Enum"], 0)
        import enum
        emit({{"standard": module is enum, "Enum": probe.import_from(module, "Enum") is enum.Enum,
               "package module loaded": PARENT + ".enum" in sys.modules}})
    """,
    )
    assert result == {"standard": True, "Enum": True, "package module loaded": False}


def test_import_from(scenario):
    result = run_probe(
        scenario,
        """
        import types
        parent = types.ModuleType("parentmod")
        child = types.ModuleType("parentmod.child")
        sys.modules["parentmod.child"] = child
        out = {"fallback": probe.import_from(parent, "child") is child, "pending": sys.exc_info()[0] is None}
        hooked = types.ModuleType("hooked")
        def __getattr__(name):
            raise ValueError("hook")
        hooked.__getattr__ = __getattr__
        for label, module, name in [("missing", parent, "absent"), ("hook raising ValueError", hooked, "x")]:
            try:
                probe.import_from(module, name)
            except Exception as exc:
                out[label] = [type(exc).__name__, str(exc), exc.__context__ is None]
        emit(out)
    """,
    )
    assert result == {
        "fallback": True,
        "pending": True,
        "missing": ["ImportError", "cannot import name absent", True],
        "hook raising ValueError": ["ImportError", "cannot import name x", True],
    }


# What a hook of the imported module raises for the name: an Exception
# becomes the ImportError, anything else (a request to stop) propagates as
# the very object raised, with the module's entry at the import's line.
HOOK_RAISES = {
    "KeyboardInterrupt": ("KeyboardInterrupt()", "KeyboardInterrupt", True),
    "SystemExit": ("SystemExit(3)", "SystemExit", True),
    "GeneratorExit": ("GeneratorExit()", "GeneratorExit", True),
    "ValueError": ("ValueError('hook')", "ImportError", False),
    "an Exception subclass of another base": ("type('Stop', (LookupError,), {})()", "ImportError", False),
}


@pytest.mark.parametrize("raised, expected, same", HOOK_RAISES.values(), ids=HOOK_RAISES.keys())
def test_import_of_a_name_whose_hook_raises(scenario, raised, expected, same):
    result = scenario.run(f"""
        prepare()
        raised = {raised}
        def __getattr__(name):
            raise raised if name == "Enum" else AttributeError(name)
        install_enum(__getattr__=__getattr__)
        exc = failing_import()
        emit({{"type": type(exc).__name__, "same": exc is raised, "entries": module_entries(exc)}})
    """)
    assert (result["type"], result["same"]) == (expected, same)
    assert [line for _, line, _ in result["entries"]] == [CATALOGUE.import_line]


# ---------------------------------------------------------------------------
# Class construction


def test_update_bases(scenario):
    result = run_probe(
        scenario,
        """
        class A: pass
        class B: pass
        class C: pass
        seen = []
        class Two:
            def __mro_entries__(self, bases):
                seen.append(bases)
                return (B, C)
        class Listy:
            def __mro_entries__(self, bases): return [B]
        class Vanish:
            def __mro_entries__(self, bases): return ()
        two = Two()
        declared = (A, two)
        plain = (A, B)
        out = {
            "replaced": [b.__name__ for b in probe.update_bases(declared)],
            "called with declared": seen == [declared] and seen[0] is declared,
            "classes after a replaced one": [getattr(b, "__name__", b) for b in probe.update_bases((two, A, 1))],
            "classes untouched": probe.update_bases(plain) is plain,
            "empty": probe.update_bases(()) == (),
            "vanish": probe.update_bases((Vanish(),)),
            "vanish metaclass": probe.calculate_metaclass(probe.update_bases((Vanish(),))) is type,
            "non-class without hook stays": probe.update_bases((1, two))[0] == 1,
        }
        try:
            probe.update_bases((Listy(),))
        except TypeError as exc:
            out["list"] = str(exc)
        emit(out)
    """,
    )
    assert result == {
        "replaced": ["A", "B", "C"],
        "called with declared": True,
        "classes after a replaced one": ["B", "C", "A", 1],
        "classes untouched": True,
        "empty": True,
        "vanish": [],
        "vanish metaclass": True,
        "non-class without hook stays": True,
        "list": "__mro_entries__ must return a tuple",
    }


def test_calculate_metaclass(scenario):
    result = run_probe(
        scenario,
        """
        class MA(type): pass
        class MB(type): pass
        class MSub(MA): pass
        A, B, Sub = MA("A", (), {}), MB("B", (), {}), MSub("Sub", (), {})
        out = {"subclass wins": [probe.calculate_metaclass((A, Sub)).__name__,
                                 probe.calculate_metaclass((Sub, A)).__name__],
               "tie keeps first": probe.calculate_metaclass((A, A)).__name__}
        try:
            probe.calculate_metaclass((A, B))
        except TypeError as exc:
            out["conflict"] = str(exc)
        emit(out)
    """,
    )
    assert result == {
        "subclass wins": ["MSub", "MSub"],
        "tie keeps first": "MA",
        "conflict": "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
        "subclass of the metaclasses of all its bases",
    }


def test_namespace_preparation_and_body_stores(scenario):
    result = run_probe(
        scenario,
        """
        class Recording(dict):
            def __init__(self): super().__init__(); self.order = []
            def __setitem__(self, key, value):
                self.order.append(key); super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases): return Recording()
        class Base(metaclass=Meta): pass
        class Entries:
            def __mro_entries__(self, bases): return (Base,)
        declared = (Entries(),)
        bases = probe.update_bases(declared)
        ns = probe.prepare_class_namespace(Meta, bases, "K", "Q", "mod", "doc")
        import_order = list(ns.order)
        ns2 = probe.prepare_class_namespace(Meta, bases, "K", "K", "mod")
        # the module body's "__orig_bases__" store goes through the dict API
        dict.__setitem__(ns, "__orig_bases__", declared)
        probe.set_name_in_class(ns, "FIRST", 1)
        probe.set_name_in_class(ns, "SECOND", 2)
        cls = probe.create_class(Meta, "K", bases, ns)
        class HidesPrepare(type):
            def __getattribute__(cls, name):
                if name == "__prepare__": raise AttributeError(name)
                return super().__getattribute__(name)
        # A metaclass object whose lookup of "__prepare__" fails: one with the
        # generic getter (a missing attribute raises nothing) and one whose
        # own getter raises AttributeError.
        plain = probe.prepare_class_namespace(object(), (), "P", "P", "mod")
        hidden = probe.prepare_class_namespace(HidesPrepare("M", (), {}), (), "P", "P", "mod")
        # Any other error of the lookup fails the preparation.
        class BreaksPrepare(type):
            def __getattribute__(cls, name):
                if name == "__prepare__": raise KeyError(name)
                return super().__getattribute__(name)
        try:
            broken = type(probe.prepare_class_namespace(BreaksPrepare("M", (), {}), (), "P", "P", "mod")).__name__
        except KeyError as exc:
            broken = "KeyError " + str(exc)
        # An exact dict is stored into with the name's own cached hash (the
        # runtime's names are hashed when they are made): a lookup by each
        # name finds what was stored.  Enough names that some come after the
        # dict's last resize, which places every entry by its key's own hash.
        exact, names = {}, [sys.intern(f"NAME_{i}") for i in range(64)]
        for name in names:
            probe.set_name_in_class(exact, name, name.lower())
        exact = {"stored": len(exact), "missed": [n for n in names if exact.get(n) != n.lower() or n not in exact]}
        emit({"order": ns.order, "seeded": import_order, "no doc": "__doc__" not in ns2,
              "class": [cls.__name__, cls.__qualname__, cls.__module__, cls.__doc__, cls.FIRST, type(cls).__name__],
              "plain": [type(plain).__name__, plain], "hidden": [type(hidden).__name__, hidden], "exact": exact,
              "broken": broken})
    """,
    )
    assert result["seeded"] == ["__module__", "__qualname__", "__doc__"]
    assert result["order"] == ["__module__", "__qualname__", "__doc__", "FIRST", "SECOND"]
    assert result["no doc"]
    assert result["class"] == ["K", "Q", "mod", "doc", 1, "Meta"]
    assert result["plain"] == result["hidden"] == ["dict", {"__module__": "mod", "__qualname__": "P"}]
    assert result["exact"] == {"stored": 64, "missed": []}
    assert result["broken"] == "KeyError '__prepare__'"


def test_members_of_a_class_whose_namespace_is_an_exact_dict(scenario):
    """Enum replaced by a class whose metaclass prepares a plain dict: every
    member that the body stores is found by its name in the class made from
    it, as the interpreter's class statement leaves it."""
    names = {c.name: [m.stored_name for m in c.members] for c in CATALOGUE.classes}
    result = scenario.run(f"""
        prepare()
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **keywords):
                return {{}}
        class Enum(metaclass=Meta):
            pass
        install_enum(Enum=Enum)
        m = importlib.import_module(NAME)
        emit({{cls: {{n: [getattr(getattr(m, cls), n, "missing"), n in vars(getattr(m, cls))] for n in members}}
              for cls, members in {names!r}.items()}})
    """)
    assert result == {c.name: {m.stored_name: [m.value, True] for m in c.members} for c in CATALOGUE.classes}


def test_vectorcall_entry_sees_the_offset_flag_only_in_the_3_9_form(scenario):
    result = run_probe(
        scenario,
        """
        reporter = probe.offset_reporter()
        emit([probe.fast_call(reporter, 1), probe.fast_call(reporter, 1, 2, 3)])
    """,
    )
    assert result == [FORM_39, FORM_39]


# ---------------------------------------------------------------------------
# Constant table


def test_constant_table(scenario):
    """One constant for each text of the catalogue and of the runtime, names
    interned, values and docstrings not; the shipped catalogue's creation
    order is its golden table's (test_golden.py)."""
    result = run_probe(
        scenario,
        """
        fresh = lambda text: "".join(list(text))  # an equal text object that is not interned
        emit([[value, value is sys.intern(fresh(value))] for value in probe.constants()])
    """,
    )
    expected = expected_constants(CATALOGUE, GOLDEN.runtime_constants())
    # One-character texts are the interpreter's shared objects anyway.
    assert sorted((text, interned or len(text) == 1) for text, interned in result) == sorted(
        (text, interned or len(text) == 1) for text, interned in expected
    )
