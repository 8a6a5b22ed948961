"""The differential tester's recipe of an environment: typed records that
the generator (differential.py) makes from a seed and an index alone, and
that the child (differential_child.py) installs, each part by the installer
that its kind names.  Generator and child meet by these names only.

The records travel as plain data (``to_data``, ``from_data``: the values
that JSON and marshal hold), with the keys that the regression cases in
tests/test_differential.py spell.  The child imports this module in every
process, where every import counts (a second of a process's start under
emulation went to json, re and traceback): so the records are small classes
of the Record base below, with nothing beyond enum, which the child
imports anyway, rather than dataclasses, whose import brings inspect and re.
"""

import enum


class Kind(str, enum.Enum):
    """A closed set of names, spelt in the data as their values."""

    def __str__(self):
        return self.value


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


class Record:
    """Named fields with defaults, compared by value, and their plain data:
    FIELDS maps each field to (its key in the data, its default, its kind:
    a Kind or a Record class to convert, a one-item list of one for a list,
    or None)."""

    FIELDS = {}

    def __init__(self, **values):
        unknown = set(values) - set(self.FIELDS)
        if unknown:
            raise TypeError(f"{type(self).__name__} has no fields {sorted(unknown)}")
        for name, (_, default, _) in self.FIELDS.items():
            setattr(self, name, values.get(name, default))

    def __eq__(self, other):
        return type(other) is type(self) and self.to_data() == other.to_data()

    def __repr__(self):
        return f"{type(self).__name__}({self.to_data()!r})"

    def replace(self, **values):
        return type(self)(**{**{name: getattr(self, name) for name in self.FIELDS}, **values})

    def to_data(self) -> dict:
        """The fields that differ from their defaults, as plain data."""
        data = {}
        for name, (key, default, kind) in self.FIELDS.items():
            value = getattr(self, name)
            if value != default and not (isinstance(kind, list) and not value and not default):
                data[key] = _to_data(value)
        return data

    @classmethod
    def from_data(cls, data: dict):
        keys = {key: name for name, (key, _, _) in cls.FIELDS.items()}
        unknown = set(data) - set(keys)
        if unknown:
            raise ValueError(f"{cls.__name__}: unknown keys {sorted(unknown)}")
        return cls(**{keys[key]: _from_data(value, cls.FIELDS[keys[key]][2]) for key, value in data.items()})


def _to_data(value):
    if isinstance(value, Record):
        return value.to_data()
    if isinstance(value, list):
        return [_to_data(v) for v in value]
    if isinstance(value, Kind):
        return value.value
    return value


def _from_data(value, kind):
    if kind is None or value is None:
        return value
    if isinstance(kind, list):
        return [_from_data(v, kind[0]) for v in value]
    if isinstance(kind, type) and issubclass(kind, Record):
        return kind.from_data(value)
    return kind(value)


def field(key, default=None, kind=None):
    return key, default, kind


class ObjectSpec(Record):
    """An object of the environment: its kind and, for a class with a
    metaclass of its own (meta) or an object with __mro_entries__
    (entries), how they behave."""

    FIELDS = {
        "kind": field("kind", None, ObjectKind),
        # a metaclass's
        "base": field("base", None),  # "type" or "EnumMeta"
        "prepare": field("prepare", None, Prepare),
        "new": field("new", None, New),
        "init": field("init", False),
        "call": field("call", False),
        "init_subclass": field("init_subclass", False),
        # __mro_entries__'s
        "returns": field("returns", None, Returns),
        "lookup": field("lookup", None, Lookup),
    }


# A class made by an entries object's __mro_entries__ carries a metaclass
# recipe of its own.
ObjectSpec.FIELDS["meta"] = field("meta", None, ObjectSpec)


class EnumSpec(Record):
    """What the import of "enum" finds."""

    FIELDS = {
        "kind": field("kind", EnumKind.REAL, EnumKind),
        "enum": field("Enum", None, ObjectSpec),  # the object under "Enum", where there is one
        "getattr": field("getattr", None),  # its attribute hook's answer: an object kind, or "raise X"
        "name": field("name", None),  # its __name__: "int", or "deleted"
        "package": field("package", False),
        "spec_logging": field("spec logging", False),
        "submodule": field("submodule", False),  # a module "enum.Enum" in sys.modules
    }


class Action(Record):
    """What a hook does when it is reached the nth time for selector (a class
    name, a key, or "*" for any)."""

    FIELDS = {
        "site": field("site", None, Site),
        "selector": field("selector", None),  # None: any, as "*"
        "nth": field("nth", None),
        "do": field("do", None, Do),
        "exception": field("exception", None),  # raise: its name
        "value": field("value", None, ObjectSpec),  # replace Enum: with what
        "propagate": field("propagate", None),  # a failed reload, second module or allocation: raised on
        "count": field("count", None),  # fail allocations: how many
        "delta": field("delta", None),  # recurse: frames past (or short of) the limit
    }


class BuiltinsPatch(Record):
    FIELDS = {
        "patch": field("patch", None, Patch),
        "delete": field("delete", None),  # __build_class__, __import__: deleted, or wrapped to log
        "value": field("value", None, ObjectSpec),  # Enum, replace the module: the Enum put there
        "answer": field("answer", None),  # __getattr__: its answer for Enum (an object kind, "raise X")
    }


class SpecBehaviour(Record):
    """A hostile module spec at creation: one attribute's read behaves so."""

    FIELDS = {
        "attribute": field("attribute", None),  # parent, submodule_search_locations, loader
        "behaviour": field("behaviour", None),  # "raise X", "none", "value"
    }


class Recipe(Record):
    """One environment."""

    FIELDS = {
        "seed": field("seed", None),
        "index": field("index", None),
        "enum": field("enum", None, EnumSpec),
        "actions": field("actions", (), [Action]),
        "builtins": field("builtins", (), [BuiltinsPatch]),
        "dev_mode": field("dev mode", False),  # both runs in the interpreter's development mode
        "recursion_limit": field("recursion_limit", None),  # frames above the current depth
        "spec": field("spec", None, SpecBehaviour),
        "version": field("version", False),  # the compiled module shown another version
        "warnings": field("warnings", None),  # the warning filter's action
    }

    def to_data(self) -> dict:
        # The seed, the index, the enum and the actions are always spelt.
        return {
            "seed": self.seed,
            "index": self.index,
            "enum": self.enum.to_data() if self.enum else {},
            "actions": [a.to_data() for a in self.actions],
            **super().to_data(),
        }

    @classmethod
    def from_data(cls, data: dict):
        recipe = super().from_data(data)
        recipe.enum = recipe.enum or EnumSpec()
        recipe.actions, recipe.builtins = list(recipe.actions), list(recipe.builtins)
        return recipe
