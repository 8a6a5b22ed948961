"""The differential tester's recipe of an environment: typed records that
the generator (differential.py) makes from a seed and an index alone, and
that the child (differential_child.py) installs, each part by the installer
that its kind names.  Generator and child meet by these names only.

The records are frozen dataclasses: values, which the generator makes
whole and nothing changes afterwards.  They travel as plain data
(``to_data``, ``from_data``: the values that JSON and marshal hold), with
the keys that the regression cases in tests/test_differential.py spell: a
field's key where it differs from its name, and how its data becomes its
value (a Kind, a record, or a tuple of either), are its metadata
(``spelt``).

The child imports this module in every process, where every import
counts: dataclasses' import (inspect with it, where the child has not
loaded that already: before 3.13) and the records' classes cost a child's
start some 8 ms natively on 3.8 and 3.9, 3 on 3.13, and under emulation
(armhf) 0.07 s of processor time on 3.9 and 0.15 s on 3.14, measured
against the hand-made records that these replaced.
"""

from __future__ import annotations

import dataclasses
import enum
from dataclasses import dataclass, field

# Read by mypy only: the child imports nothing that it does not need at run
# time (typing is not loaded in its processes on 3.8).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from dataclasses import Field
    from typing import Any, Callable, ClassVar, Mapping, TypeVar

    # A record's plain data: what JSON and marshal hold.
    Data = dict[str, Any]
    R = TypeVar("R", bound="Record")


class Kind(str, enum.Enum):
    """A closed set of names, spelt in the data as their values."""

    def __str__(self) -> str:
        return str(self.value)


class EnumKind(Kind):
    """What the environment puts where the import looks for "enum"."""

    REAL = "real"  # the real module (the data's empty enum)
    PATCHED = "patched"  # the real module, its metaclass and namespace wrapped to log
    NONE = "none"  # None in sys.modules: the import fails
    OBJECT = "object"  # an object that is not a module, with an attribute hook
    MODULE = "module"  # a substitute module


class ObjectKind(Kind):
    """What the environment puts where Enum is looked for."""

    REAL = "real"
    PLAIN = "plain"
    INT = "int"
    STR = "str"
    FUNCTION = "function"
    META = "meta"  # a class with a metaclass of the recipe's own
    ENTRIES = "entries"  # an object with __mro_entries__


class Prepare(Kind):
    """A metaclass's __prepare__."""

    INHERIT = "inherit"
    DICT = "dict"
    LOGGING_DICT = "logging dict"
    MAPPING = "mapping"
    NONE = "none"
    INT = "int"
    SET_ONLY = "set only"
    NOT_CALLABLE = "not callable"
    STATICMETHOD = "staticmethod"
    SUPER = "super"


class New(Kind):
    """A metaclass's __new__."""

    DELEGATE = "delegate"
    RETURNS_INT = "returns int"
    RETURNS_NAMESPACE = "returns namespace"


class Returns(Kind):
    """What __mro_entries__ gives."""

    REAL = "real"
    META = "meta"
    PLAIN = "plain"
    EMPTY = "empty"
    LIST = "list"
    CONFLICT = "conflict"
    TWO = "two"


class Lookup(Kind):
    """How __mro_entries__ is found."""

    METHOD = "method"
    GETATTR = "getattr"
    GETATTR_RAISES = "getattr raises"
    NOT_CALLABLE = "not callable"


class Do(Kind):
    """An action that a hook performs at its n-th call."""

    RAISE = "raise"
    DELETE_ENUM = "delete Enum"
    REPLACE_ENUM = "replace Enum"
    POISON = "poison"
    INSERT_TEST = "insert __test__"
    ADD_A_NAME = "add a name"
    CLEAR_GLOBALS = "clear globals"
    REPLACE_ENTRY = "replace the module's entry"
    DELETE_ENTRY = "delete the module's entry"
    RELOAD = "reload"
    SECOND_MODULE = "second module object"
    THREAD = "import from a thread"
    RECURSE = "recurse"
    FAIL_ALLOCATIONS = "fail allocations"
    WARN = "warn"


class Patch(Kind):
    """A change to the builtins."""

    BUILD_CLASS = "__build_class__"
    IMPORT = "__import__"
    ENUM = "Enum"
    GETATTR = "__getattr__"
    REPLACE_MODULE = "replace the module"


class Site(Kind):
    """A hook of the environment: where it logs, and where actions act."""

    ENUM_GETATTR = "enum getattr"
    ENUM_PREPARE = "enum prepare"
    ENUM_NEW = "enum new"
    ENUM_STORE = "enum store"
    ENUM_SPEC = "enum spec"
    MRO_ENTRIES = "mro_entries"
    ENTRIES_GETATTR = "entries getattr"
    PREPARE = "prepare"
    STORE = "store"
    LOOKUP = "lookup"
    NEW = "new"
    INIT = "init"
    METACLASS_CALLED = "metaclass called"
    INIT_SUBCLASS = "init_subclass"
    BUILTINS_GETATTR = "builtins getattr"
    BUILTINS_BUILD_CLASS = "builtins.__build_class__"
    BUILTINS_IMPORT = "builtins.__import__"
    ENUM_CALLED = "Enum called"
    POISON_COMPARED = "poison compared"
    SPEC = "spec"


def spelt(kind: Callable[[Any], object] | None = None, key: str | None = None, many: bool = False) -> dict[str, Any]:
    """A field's metadata: its key in the data where that is not its name;
    kind, what makes its value of its data (a Kind, a record's from_data),
    each item's where the field holds many (a tuple, spelt as a list)."""
    return {"key": key, "kind": kind, "many": many}


class Record:
    """The plain data of a dataclass record: the fields that differ from
    their defaults, by their keys.  Shown as that data, as a regression case
    spells it."""

    if TYPE_CHECKING:
        # Every record is a dataclass: its subclasses are made by @dataclass.
        __dataclass_fields__: ClassVar[dict[str, Field[Any]]]

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.to_data()!r})"

    def to_data(self) -> Data:
        """The fields that differ from their defaults, as plain data (a field
        of many that is empty counts as its empty default)."""
        data = {}
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if value != f.default and not (f.metadata.get("many") and not value and not f.default):
                data[f.metadata.get("key") or f.name] = _to_data(value)
        return data

    @classmethod
    def from_data(cls: type[R], data: Mapping[str, Any]) -> R:
        return cls(**cls.values_of(data))

    @classmethod
    def values_of(cls, data: Mapping[str, Any]) -> dict[str, object]:
        """The record's field values of its plain data (unknown keys refused)."""
        fields = {f.metadata.get("key") or f.name: f for f in dataclasses.fields(cls)}
        unknown = set(data) - set(fields)
        if unknown:
            raise ValueError(f"{cls.__name__}: unknown keys {sorted(unknown)}")
        values: dict[str, object] = {}
        for key, value in data.items():
            f = fields[key]
            kind = f.metadata.get("kind")
            if f.metadata.get("many") and value is not None:
                values[f.name] = tuple(_from_data(v, kind) for v in value)
            else:
                values[f.name] = _from_data(value, kind)
        return values


def _to_data(value: object) -> object:
    if isinstance(value, Record):
        return value.to_data()
    if isinstance(value, (list, tuple)):
        return [_to_data(v) for v in value]
    if isinstance(value, Kind):
        return value.value
    return value


def _from_data(value: object, kind: Callable[[Any], object] | None) -> object:
    if kind is None or value is None:
        return value
    return kind(value)


@dataclass(frozen=True, repr=False)
class ObjectSpec(Record):
    """An object of the environment: its kind and, for a class with a
    metaclass of its own (meta) or an object with __mro_entries__
    (entries), how they behave."""

    kind: ObjectKind | None = field(default=None, metadata=spelt(ObjectKind))
    # a metaclass's
    base: str | None = None  # "type" or "EnumMeta"
    prepare: Prepare | None = field(default=None, metadata=spelt(Prepare))
    new: New | None = field(default=None, metadata=spelt(New))
    init: bool = False
    call: bool = False
    init_subclass: bool = False
    # __mro_entries__'s
    returns: Returns | None = field(default=None, metadata=spelt(Returns))
    lookup: Lookup | None = field(default=None, metadata=spelt(Lookup))
    # A class made by an entries object's __mro_entries__ carries a metaclass
    # recipe of its own.
    meta: ObjectSpec | None = field(default=None, metadata=spelt(lambda data: ObjectSpec.from_data(data)))


@dataclass(frozen=True, repr=False)
class EnumSpec(Record):
    """What the import of "enum" finds."""

    kind: EnumKind = field(default=EnumKind.REAL, metadata=spelt(EnumKind))
    # the object under "Enum", where there is one
    enum: ObjectSpec | None = field(default=None, metadata=spelt(ObjectSpec.from_data, key="Enum"))
    getattr: str | None = None  # its attribute hook's answer: an object kind, or "raise X"
    name: str | None = None  # its __name__: "int", or "deleted"
    package: bool = False
    spec_logging: bool = field(default=False, metadata=spelt(key="spec logging"))
    submodule: bool = False  # a module "enum.Enum" in sys.modules


@dataclass(frozen=True, repr=False)
class Action(Record):
    """What a hook does when it is reached the nth time for selector (a class
    name, a key, or "*" for any)."""

    site: Site | None = field(default=None, metadata=spelt(Site))
    selector: str | None = None  # None: any, as "*"
    nth: int | None = None
    do: Do | None = field(default=None, metadata=spelt(Do))
    exception: str | None = None  # raise: its name
    value: ObjectSpec | None = field(default=None, metadata=spelt(ObjectSpec.from_data))  # replace Enum: with what
    propagate: bool | None = None  # a failed reload, second module or allocation: raised on
    count: int | None = None  # fail allocations: how many
    delta: int | None = None  # recurse: frames past (or short of) the limit


@dataclass(frozen=True, repr=False)
class BuiltinsPatch(Record):
    patch: Patch | None = field(default=None, metadata=spelt(Patch))
    delete: bool | None = None  # __build_class__, __import__: deleted, or wrapped to log
    # Enum, replace the module: the Enum put there
    value: ObjectSpec | None = field(default=None, metadata=spelt(ObjectSpec.from_data))
    answer: str | None = None  # __getattr__: its answer for Enum (an object kind, "raise X")


@dataclass(frozen=True, repr=False)
class SpecBehaviour(Record):
    """A hostile module spec at creation: one attribute's read behaves so."""

    attribute: str | None = None  # parent, submodule_search_locations, loader
    behaviour: str | None = None  # "raise X", "none", "value"


@dataclass(frozen=True, repr=False)
class Recipe(Record):
    """One environment."""

    seed: int | None = None
    index: int | None = None
    enum: EnumSpec = field(default_factory=EnumSpec, metadata=spelt(EnumSpec.from_data))
    actions: tuple[Action, ...] = field(default=(), metadata=spelt(Action.from_data, many=True))
    builtins: tuple[BuiltinsPatch, ...] = field(default=(), metadata=spelt(BuiltinsPatch.from_data, many=True))
    # both runs in the interpreter's development mode
    dev_mode: bool = field(default=False, metadata=spelt(key="dev mode"))
    recursion_limit: int | None = None  # frames above the current depth
    spec: SpecBehaviour | None = field(default=None, metadata=spelt(SpecBehaviour.from_data))
    version: bool = False  # the compiled module shown another version
    warnings: str | None = None  # the warning filter's action

    def to_data(self) -> Data:
        # The seed, the index, the enum and the actions are always spelt.
        return {
            "seed": self.seed,
            "index": self.index,
            "enum": self.enum.to_data(),
            "actions": [a.to_data() for a in self.actions],
            **super().to_data(),
        }

    @classmethod
    def values_of(cls, data: Mapping[str, Any]) -> dict[str, object]:
        # An empty or absent enum is the real module.
        values = super().values_of(data)
        values["enum"] = values.get("enum") or EnumSpec()
        return values
