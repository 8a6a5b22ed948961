"""How the suite makes a catalogue's statements fail, in either module (the
compiled one or its source): the failure that Python code can provoke at
each failure point of the body, and the scenario that provokes a list of
them in one process.

Each failure comes from a substitute "enum" whose Enum acts at one class
statement, counted from the first: its metaclass's __prepare__ raises, or
gives a namespace that refuses a name or is no dictionary; its __new__
raises, or deletes Enum from the module's globals (so that the next class
statement's lookup of its base fails); the base's __mro_entries__ raises or
gives bases whose metaclasses conflict.  The other failure points (the
allocations, the stores into the module's own dictionary) only an
allocation failure reaches: tests/test_fault_injection.py and the balance
scan."""

from __future__ import annotations

import copy
import inspect
import sys
from dataclasses import dataclass
from typing import Collection

from pellwick_tools.oracle import Catalogue, FailurePoint

# How each step is made to fail, and the exception that the failure raises.
# Two of them the module reports otherwise than the interpreter, on purpose:
# the import's "cannot import name" message, and the SystemError of a
# namespace that is no dictionary when the bases were replaced (DEPARTURES
# in pellwick_tools/departures.py).
DEPARTING = ("no Enum", "namespace not a dict")
TRIGGERS = {
    "import_module": ("no enum", "ModuleNotFoundError"),
    "import_from": ("no Enum", "ImportError"),
    "lookup_base": ("forget Enum after", "NameError"),
    "update_bases": ("raise in __mro_entries__", "ValueError"),
    "calculate_metaclass": ("conflicting metaclasses", "TypeError"),
    "prepare_namespace": ("raise in __prepare__", "LookupError"),
    "store_orig_bases": ("namespace not a dict", "SystemError"),
    "member": ("refuse store", "KeyError"),
    "store_static_attributes": ("refuse store", "KeyError"),
    "create_class": ("raise in __new__", "ArithmeticError"),
}


@dataclass(frozen=True)
class Failure:
    point: FailurePoint
    how: str
    index: int | None  # the class statement at which the substitute acts
    name: str | None  # the name that a refusing namespace refuses
    exception: str

    @property
    def as_the_source_does(self) -> bool:
        """Whether the source module raises the same exception with the same
        message (the line is the same for every failure)."""
        return self.how not in DEPARTING

    @property
    def plan_entry(self) -> tuple:
        """What the scenario needs of it, as plain data."""
        return (self.point.label, self.how, self.index, self.name)


def failures(catalogue: Catalogue, chosen: Collection[str] | None = None) -> list[Failure]:
    """The failures that Python code can provoke in the catalogue's body, in
    the order the body reaches their points; of these only the labels
    chosen, where it is given.  A first class statement's lookup of its
    base follows the import's store at once: nothing can fail it."""
    out = []
    for point in catalogue.failure_points():
        if point.step not in TRIGGERS or (point.step == "lookup_base" and point.class_index == 0):
            continue
        if chosen is not None and point.label not in chosen:
            continue
        how, exception = TRIGGERS[point.step]
        if point.step == "lookup_base":
            # A base's lookup is a class statement's step, and the first
            # class's is passed over above.
            assert point.class_index is not None
            index: int | None = point.class_index - 1
        else:
            index = point.class_index
        name = {
            "member": point.member.stored_name if point.member else None,
            "store_static_attributes": "__static_attributes__",
        }.get(point.step)
        out.append(Failure(point, how, index, name, exception))
    return out


# The substitute "enum", for the code that scenario processes run.
SUBSTITUTE = '''
import types


class Refusing(dict):
    """A class namespace that refuses one name."""
    refused = None

    def __setitem__(self, key, value):
        if key == self.refused:
            raise KeyError("refused " + key)
        super().__setitem__(key, value)


class NotADict:
    """A class namespace that is no dictionary."""

    def __setitem__(self, key, value):
        pass


# What an Enum that gives its bases through __mro_entries__ serves.
THROUGH_ENTRIES = ("raise in __mro_entries__", "conflicting metaclasses", "namespace not a dict")


class Substitute:
    """A module "enum" (module) whose Enum makes the class statement at
    index (from 0) fail as how says; restart() starts its counts again for
    the next import.  types: the classes it made, which outlive its imports."""

    def __init__(self, how, index=None, name=None):
        calls = {}

        def at(kind):
            calls[kind] = calls.get(kind, 0) + 1
            return calls[kind] - 1 == index

        class Meta(type):
            @classmethod
            def __prepare__(mcls, cls_name, bases, **kw):
                here = at("prepare")
                if here and how == "raise in __prepare__":
                    raise LookupError("prepare " + cls_name)
                if here and how == "namespace not a dict":
                    return NotADict()
                ns = Refusing()
                if here and how == "refuse store":
                    ns.refused = name
                return ns

            def __new__(mcls, cls_name, bases, ns):
                here = at("new")
                if here and how == "raise in __new__":
                    raise ArithmeticError("create " + cls_name)
                if here and how == "forget Enum after":
                    del sys.modules[NAME].__dict__["Enum"]
                return super().__new__(mcls, cls_name, bases, dict(ns))

        base = type.__new__(Meta, "Enum", (), {})
        conflicting = (type("MA", (type,), {})("A", (), {}), type("MB", (type,), {})("B", (), {}))

        class Entries:
            def __mro_entries__(self, bases):
                here = at("entries")
                if here and how == "raise in __mro_entries__":
                    raise ValueError("entries")
                return conflicting if here and how == "conflicting metaclasses" else (base,)

        self.module = types.ModuleType("enum")
        if how != "no Enum":
            self.module.Enum = Entries() if how in THROUGH_ENTRIES else base
        self.restart = calls.clear
        self.types = [Meta, Entries, type(conflicting[0]), type(conflicting[1]), *conflicting, Refusing, NotADict]
'''

# The failures of a plan, one process for all: a failed import leaves the
# module importable again, so one process runs every failure, then the
# import that succeeds.  Each outcome: the exception's type and message, the
# line of the innermost entry in pellwick.py, and the module's own entries
# (the implementation-line switch on).
SCENARIO = (
    SUBSTITUTE.replace("{", "{{").replace("}", "}}")
    + """
real_enum = sys.modules.get("enum") or __import__("enum")
plan = {plan!r}
results = {{}}
switch_on(True)

for label, how, index, name in plan:
    sys.modules["enum"] = None if how == "no enum" else Substitute(how, index, name).module
    try:
        importlib.import_module(NAME)
        results[label] = "imported"
    except Exception as exc:
        results[label] = [type(exc).__name__, str(exc), innermost_source_line(exc), module_entries(exc)]
    finally:
        sys.modules["enum"] = real_enum
        sys.modules.pop(NAME, None)

m = importlib.import_module(NAME)
emit({{"file": os.path.basename(m.__file__), "failures": results, "catalogue": module_catalogue(m)}})
"""
)


def run_plan(scenario, plan: list[Failure], **kwargs) -> dict:
    """The scenario's outcome for the failures of plan."""
    return scenario.run(SCENARIO.format(plan=[f.plan_entry for f in plan]), **kwargs)


def lines(outcome: dict) -> dict:
    """{label: the line of pellwick.py that the failure named}."""
    return {label: result[2] for label, result in outcome["failures"].items()}


def as_the_source_does(plan: list[Failure], compiled: dict, source: dict) -> dict:
    """{label: what differs} where the compiled module's failure is not the
    source module's: the line everywhere, the exception and its message
    wherever the module does not report it otherwise on purpose."""
    differs = {}
    for failure in plan:
        label = failure.point.label
        mine, theirs = compiled["failures"][label], source["failures"][label]
        shown = slice(0, 3) if failure.as_the_source_does else slice(2, 3)
        if mine[shown] != theirs[shown]:
            differs[label] = [mine[:3], theirs[:3]]
    return differs


def comparable(catalogue: dict) -> dict:
    """A copy of the catalogue as both modules must define it: the
    docstrings as 3.13 and later compile them (the compiled module keeps the
    text as stored)."""
    catalogue = copy.deepcopy(catalogue)
    for cls in catalogue["classes"].values():
        if sys.version_info >= (3, 13) and cls["doc"] is not None:
            cls["doc"] = inspect.cleandoc(cls["doc"])
    return catalogue
