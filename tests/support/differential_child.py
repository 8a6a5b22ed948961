"""The child process of the differential tester: builds one environment
from its recipe, imports the module in it once, and writes the
normalisable outcome.

    python -m differential_child JOB OUT

JOB and OUT are marshal data of the values that JSON holds (the parent
passes them through JSON on its side): marshal is built in, where json and
the re module it imports are a third of a second of every child's start
under emulation (3.14 on arm64).

JOB holds the environment's recipe ("spec": differential_recipe.Recipe's
data, made by differential.py from a seed and an index alone), the
catalogue's class names, the mode ("candidate": the compiled module as
installed, or an interpreted candidate source; "reference": pellwick.py run
by the interpreter with the module's departures emulated,
differential_reference.py), and where the test probe is.

One Run holds what the import under test shares with the hooks: the log,
the actions, whether the hooks are armed.  Every hook of an environment is
a function of this file: it logs what it sees into the run's one ordered log
while the import runs, and may perform the environment's actions at the
n-th time it is reached.  Each part of an environment and each action is a
small named unit, found by its kind through one registry per section (what
"enum" is, what Enum is, a metaclass's namespace, what __mro_entries__
gives, a change to the builtins, an action).  A hook never calls repr() or
== on what it is given: values are described by their type and, for plain
data, their value.
"""

from __future__ import annotations

import builtins  # the real modules, taken before any environment stands in for them
import enum as REAL_ENUM
import functools
import gc
import importlib
import importlib.machinery
import importlib.util
import marshal
import os
import sys
import threading
import types
import warnings

import differential_reference
import watch
from differential_recipe import Do, EnumKind, Lookup, New, ObjectKind, ObjectSpec, Patch, Prepare, Recipe, Returns, Site
from pellwick_tools.identity import MODULE as NAME

# Read by mypy only: every import counts in the child's start (above).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, TypeVar

    from differential_recipe import Action, BuiltinsPatch, EnumSpec

    Key = TypeVar("Key")
    Unit = TypeVar("Unit", bound=Callable[..., object])

THIS_FILE = os.path.abspath(__file__)
FORM_39 = sys.version_info[:2] == (3, 9)


def registry(table: dict[Key, Unit]) -> Callable[..., Callable[[Unit], Unit]]:
    """A decorator that files a function in table under each kind it names."""

    def files(*kinds: Key) -> Callable[[Unit], Unit]:
        def register(function: Unit) -> Unit:
            for kind in kinds:
                table[kind] = function
            return function

        return register

    return files


# ---------------------------------------------------------------------------
# Describing values without running their code.

PLAIN = (type(None), bool, int, float, str)


def describe(value, depth=0):
    kind = type(value)
    if kind in PLAIN:
        return value if kind is not str or len(value) < 400 else value[:400] + "..."
    if issubclass(kind, BaseException):
        return f"exception {type_name(kind)}"
    if kind is tuple or kind is list:
        if depth > 2:
            return f"{kind.__name__} of {len(value)}"
        return {kind.__name__: [describe(v, depth + 1) for v in value]}
    if kind is dict:
        if depth > 1:
            return f"dict of {len(value)}"
        return {"dict": [[describe(k, depth + 1), describe(v, depth + 1)] for k, v in list(value.items())[:40]]}
    if issubclass(kind, type):
        return f"class {class_name(value)}"
    if kind is types.ModuleType:
        return f"module {value.__dict__.get('__name__')!s}"
    if kind is types.FunctionType:
        return f"function {value.__qualname__}"
    if issubclass(kind, REAL_ENUM.Enum):
        return f"member {class_name(kind)}.{value.__dict__.get('_name_')}"
    return f"instance of {type_name(kind)}"


def type_name(kind):
    module = type.__dict__["__module__"].__get__(kind)
    qualname = type.__dict__["__qualname__"].__get__(kind)
    return qualname if module in ("builtins", "__main__", __name__) else f"{module}.{qualname}"


def class_name(cls):
    try:
        return type_name(cls)
    except Exception:  # a class whose __module__ is not text
        return type.__dict__["__qualname__"].__get__(cls)


# ---------------------------------------------------------------------------
# The run: what one import under test shares with the environment's hooks.


class Run:
    def __init__(self, reference, catalogue_classes, probe=None, source=None):
        self.reference = reference  # the reference run: hooks emulate the departures that are theirs to emulate
        self.catalogue_classes = list(catalogue_classes)
        self.probe = probe  # the test probe's module, where it loads
        self.source_files = {source} if source else set()  # the interpreted source, whatever its file's name
        self.armed = False  # hooks log and act only while the import runs
        self.log = []
        self.counts = {}
        self.actions = []
        self.thread = None  # a thread that a hook started, and what its import gave
        self.thread_result = None
        self.last_entries = {}  # what __mro_entries__ gave last, for the next namespace
        self.poison_last = None  # the last lookup that compared the poison (3.9's reference)

    def in_source(self, filename):
        """Whether code of filename is the module's: pellwick.py, the compiled
        module's entry (named after it), or the interpreted source."""
        return filename.replace("\\", "/").endswith("pellwick.py") or filename in self.source_files

    def note(self, *entry):
        self.log.append(list(entry))

    def event(self, site, selector, *details):
        """One hook reached by the import under test: logged, and the actions
        for its n-th time done.  A thread's own import reaches hooks when the
        scheduler lets it, so its hooks neither log nor act; what the thread
        got is compared as its result."""
        if not self.armed or threading.current_thread() is not threading.main_thread():
            return
        self.log.append([site.value, selector, *details])
        count = self.counts[site, selector] = self.counts.get((site, selector), 0) + 1
        for action in self.actions:
            if action.site is site and (action.selector or "*") in ("*", selector) and action.nth == count:
                PERFORMERS[action.do](self, action)


# ---------------------------------------------------------------------------
# Actions: what a hook does at its n-th call, one unit per kind.

PERFORMERS: dict[Do, Callable[[Run, Action], None]] = {}
performs = registry(PERFORMERS)


class Boom(Exception):
    pass


class Halt(BaseException):
    pass


class MissingAttribute(AttributeError):
    pass


EXCEPTIONS = {
    "ValueError": ValueError,
    "KeyError": KeyError,
    "TypeError": TypeError,
    "LookupError": LookupError,
    "AttributeError": AttributeError,
    "MissingAttribute": MissingAttribute,
    "Boom": Boom,
    "Halt": Halt,
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": SystemExit,
    "MemoryError": MemoryError,
    "RecursionError": RecursionError,
    "ImportError": ImportError,
    "GeneratorExit": GeneratorExit,
}


def exception(name, detail="raised by the environment"):
    return EXCEPTIONS[name](detail)


@performs(Do.RAISE)
def raise_exception(run, action):
    raise exception(action.exception)


def module_globals():
    module = sys.modules.get(NAME)
    return module.__dict__ if isinstance(module, types.ModuleType) else None


def tampering(tamper):
    """An action on the module's globals, which notes where there is no
    module to tamper with."""

    def perform(run, action):
        namespace = module_globals()
        if namespace is None:
            run.note("no module to tamper with")
            return
        tamper(run, namespace, action)

    perform.__name__ = tamper.__name__
    return perform


@performs(Do.DELETE_ENUM)
@tampering
def delete_enum(run, namespace, action):
    namespace.pop("Enum", None)


@performs(Do.REPLACE_ENUM)
@tampering
def replace_enum(run, namespace, action):
    namespace["Enum"] = make_object(run, action.value)


class Poison:
    """A key that claims the hash of "Enum" and refuses every comparison.  In
    the reference on 3.9 it compares unequal to pellwick.py's own lookups
    instead: that form clears an error of its module-dictionary lookup and
    asks the builtins ("3.9 global lookup")."""

    def __init__(self, run):
        self.run = run

    def __hash__(self):
        return hash("Enum")

    def __eq__(self, other):
        run = self.run
        caller = sys._getframe(1)
        if run.reference and FORM_39 and run.in_source(caller.f_code.co_filename):
            # One lookup of the name: at module level the interpreter looks
            # the module's dictionary up as its locals and again as its
            # globals, the compiled module once.
            if run.poison_last == (id(caller), caller.f_lasti):
                return False
            run.poison_last = (id(caller), caller.f_lasti)
            run.event(Site.POISON_COMPARED, describe(other))
            return False
        run.event(Site.POISON_COMPARED, describe(other))
        raise LookupError("poisoned key")


@performs(Do.POISON)
@tampering
def poison(run, namespace, action):
    namespace.pop("Enum", None)
    namespace[Poison(run)] = "poison"


@performs(Do.INSERT_TEST)
@tampering
def insert_test(run, namespace, action):
    namespace["__test__"] = "inserted"


@performs(Do.ADD_A_NAME)
@tampering
def add_a_name(run, namespace, action):
    namespace["ADDED_BY_A_HOOK"] = 1


@performs(Do.CLEAR_GLOBALS)
@tampering
def clear_globals(run, namespace, action):
    namespace.clear()


@performs(Do.REPLACE_ENTRY)
def replace_entry(run, action):
    sys.modules[NAME] = types.ModuleType("impostor")


@performs(Do.DELETE_ENTRY)
def delete_entry(run, action):
    sys.modules.pop(NAME, None)


def attempt(run, label, propagate, make):
    """Logs the module that make() gives, and whether it is the one in
    sys.modules; or its failure, which goes on where asked."""
    try:
        module = make()
        run.note(label, describe(module), module is sys.modules.get(NAME))
    except BaseException as exc:
        run.note(f"{label}: failed", *exception_summary(exc)[:2])
        if propagate:
            raise


@performs(Do.RELOAD)
def reload(run, action):
    attempt(run, "reloaded", action.propagate, lambda: importlib.reload(sys.modules[NAME]))


@performs(Do.SECOND_MODULE)
def second_module(run, action):
    def second():
        spec = importlib.util.find_spec(NAME)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    attempt(run, "second module object", action.propagate, second)


@performs(Do.THREAD)
def import_from_a_thread(run, action):
    def import_in_thread():
        try:
            module = importlib.import_module(NAME)
            run.thread_result = ["imported", describe(module)]
        except BaseException as exc:
            run.thread_result = exception_summary(exc)[:2]

    run.thread = threading.Thread(target=import_in_thread, daemon=True)
    run.thread.start()
    settle(run.thread)


def settle(thread):
    """Holds the hook until the thread has finished or waits on a module
    lock that this thread holds, so that what the thread sees does not
    depend on when the scheduler switches.  Left to run on its own, a
    thread may read the module's sys.modules entry while the import is
    under way and its spec's _initializing flag after a failure has
    removed the entry and cleared the flag: the interpreter's check is
    not atomic, and the thread then takes the half-made module without
    waiting (seen under emulation, from the compiled module and from the
    source alike).  Once blocked on the lock, the thread goes on only
    when the import under test has ended."""
    me = threading.get_ident()
    module_lock = importlib._bootstrap._ModuleLock

    def settled():
        if not thread.is_alive():
            return True
        frame = sys._current_frames().get(thread.ident)
        if frame is None or frame.f_code.co_name != "acquire":
            return False
        lock = frame.f_locals.get("self")
        return isinstance(lock, module_lock) and lock.owner == me and bool(lock.count)

    # Waits for as long as the thread makes progress (a thread blocked
    # elsewhere is let be, as it would be by the import under test).
    watch.wait_for(settled)


def frame_depth():
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


@performs(Do.RECURSE)
def recurse(run, action):
    """Recurses to delta frames past (or short of) the recursion limit:
    never near it, where the two runs' frames differ by design."""
    target = sys.getrecursionlimit() - frame_depth() + action.delta

    def down(n):
        return 0 if n <= 0 else 1 + down(n - 1)

    down(target)
    run.note("recursed")


@performs(Do.FAIL_ALLOCATIONS)
def fail_allocations(run, action):
    propagate = True if action.propagate is None else action.propagate
    if run.probe is None:
        run.note("no probe")
        return
    caught = None
    enabled = gc.isenabled()
    gc.disable()
    run.probe.arm_allocations(0, action.count)
    try:
        work = [str(i) * 3 for i in range(64)]
        del work
    except MemoryError as exc:
        caught = exc
    finally:
        run.probe.disarm_allocations()
        if enabled:
            gc.enable()
    run.note("allocation failed" if caught else "allocation passed")
    if caught is not None and propagate:
        raise caught


@performs(Do.WARN)
def warn(run, action):
    warnings.warn("warned by a hook", UserWarning, stacklevel=2)


# ---------------------------------------------------------------------------
# Namespaces: what a metaclass's __prepare__ gives, one unit per kind.

SEEDS = ("__module__", "__qualname__", "__doc__", "__firstlineno__")
NAMESPACES: dict[Prepare, Callable[[Run], object]] = {}
namespace_of = registry(NAMESPACES)


def orig_bases_stored(run, namespace, key, value):
    """In the reference run: the compiled module stores "__orig_bases__"
    through the dictionary API right after seeding the namespace, so before
    the body's first store, and never through the namespace's own item
    assignment; a namespace that is not a dictionary fails there
    ("__orig_bases__").  True when the store of key is done."""
    if not run.reference:
        return False
    pending = namespace._pending_orig_bases
    if pending is not None and key not in SEEDS:
        namespace._pending_orig_bases = None
        if not isinstance(namespace, dict):
            raise SystemError("bad argument to internal function")
        dict.__setitem__(namespace, "__orig_bases__", pending)
        namespace._orig_bases_done = True
    if key == "__orig_bases__":
        if not namespace._orig_bases_done and isinstance(namespace, dict):
            dict.__setitem__(namespace, key, value)
        return True
    return False


class LoggingNamespace(dict):
    """A dictionary namespace that logs every item assignment and lookup."""

    _pending_orig_bases = None
    _orig_bases_done = False

    def __init__(self, run):
        super().__init__()
        self._run = run

    def __setitem__(self, key, value):
        if orig_bases_stored(self._run, self, key, value):
            return
        self._run.event(Site.STORE, key, describe(value))
        super().__setitem__(key, value)

    def __getitem__(self, key):
        if self._run.reference and key == "__name__":
            raise KeyError(key)  # the compiled module never asks ("__module__")
        self._run.event(Site.LOOKUP, key)
        return super().__getitem__(key)


class MappingNamespace:
    """A namespace that is a mapping but not a dictionary."""

    _pending_orig_bases = None
    _orig_bases_done = False

    def __init__(self, run):
        self._run = run
        self.items = {}

    def __setitem__(self, key, value):
        if orig_bases_stored(self._run, self, key, value):
            return
        self._run.event(Site.STORE, key, describe(value))
        self.items[key] = value

    def __getitem__(self, key):
        if self._run.reference and key == "__name__":
            raise KeyError(key)
        self._run.event(Site.LOOKUP, key)
        return self.items[key]

    def keys(self):
        return self.items.keys()


class SetOnly:
    """Not a mapping: item assignment only."""

    def __init__(self, run):
        self._run = run

    def __setitem__(self, key, value):
        self._run.event(Site.STORE, key, describe(value))


namespace_of(Prepare.DICT)(lambda run: {})
namespace_of(Prepare.LOGGING_DICT)(LoggingNamespace)
namespace_of(Prepare.MAPPING)(MappingNamespace)
namespace_of(Prepare.NONE)(lambda run: None)
namespace_of(Prepare.INT)(lambda run: 42)
namespace_of(Prepare.SET_ONLY)(SetOnly)


def as_dict(namespace):
    """What a metaclass hands type.__new__."""
    namespace = differential_reference.unwrapped(namespace)
    if isinstance(namespace, MappingNamespace):
        return dict(namespace.items)
    return namespace


# ---------------------------------------------------------------------------
# Metaclasses, and the objects that stand where Enum is looked for, one unit
# per kind.

OBJECTS: dict[ObjectKind, Callable[[Run, ObjectSpec], object]] = {}
makes = registry(OBJECTS)


def make_object(run, spec):
    """The object an environment puts where Enum is looked for."""
    return OBJECTS[spec.kind](run, spec)


def static_prepare(prepared):
    """A metaclass's __prepare__ as a static method: prepared(name, bases, kwds)."""

    def __prepare__(name, bases, **kwds):
        return prepared(name, bases, kwds)

    return staticmethod(__prepare__)


def class_prepare(prepared):
    """A metaclass's __prepare__ as a class method: prepared(name, bases, kwds)."""

    def __prepare__(mcls, name, bases, **kwds):
        return prepared(name, bases, kwds)

    return classmethod(__prepare__)


def make_metaclass(run, spec):
    """A metaclass after spec: its base ("type" or the real EnumMeta), its
    __prepare__, __new__ and __init__, and a metaclass of its own whose
    __call__ logs."""
    base = REAL_ENUM.EnumMeta if spec.base == "EnumMeta" else type
    body = {}
    prepare = spec.prepare or Prepare.INHERIT

    def prepared(name, bases, kwds, mcls=None):
        run.event(Site.PREPARE, name, describe(bases))
        if prepare is Prepare.SUPER:
            namespace = base.__prepare__(name, bases, **kwds)
        elif prepare is Prepare.STATICMETHOD:
            namespace = LoggingNamespace(run)
        else:
            namespace = NAMESPACES[prepare](run)
        entries = dict(run.last_entries)
        run.last_entries.clear()
        if run.reference:
            namespace = differential_reference.prepared(namespace, functools.partial(orig_bases_stored, run))
        if entries.get("replaced") and hasattr(namespace, "_pending_orig_bases"):
            namespace._pending_orig_bases = entries["declared"]
        return namespace

    if prepare is Prepare.NOT_CALLABLE:
        body["__prepare__"] = 3
    elif prepare is Prepare.STATICMETHOD:
        body["__prepare__"] = static_prepare(prepared)
    elif prepare is not Prepare.INHERIT:
        body["__prepare__"] = class_prepare(prepared)

    new = spec.new or New.DELEGATE

    def __new__(mcls, name, bases, namespace, **kwds):
        run.event(Site.NEW, name, describe(bases))
        if new is New.RETURNS_INT:
            return 7
        if new is New.RETURNS_NAMESPACE:
            return as_dict(namespace)
        if base is type:
            return super(metaclass, mcls).__new__(mcls, name, bases, as_dict(namespace))
        return super(metaclass, mcls).__new__(mcls, name, bases, differential_reference.unwrapped(namespace), **kwds)

    body["__new__"] = __new__
    if spec.init:

        def __init__(cls, name, bases, namespace, **kwds):
            run.event(Site.INIT, name)
            if base is type:
                type.__init__(cls, name, bases, {})

        body["__init__"] = __init__

    class CallLogging(type):
        def __call__(cls, *args, **kwds):
            run.event(Site.METACLASS_CALLED, args[0] if args and type(args[0]) is str else "?")
            return super().__call__(*args, **kwds)

    metaclass = (CallLogging if spec.call else type)("Meta", (base,), body)
    return metaclass


@makes(ObjectKind.META)
def make_class_with_metaclass(run, spec):
    """A class whose metaclass is made after spec, built without running the
    metaclass's hooks; with an __init_subclass__ that logs where asked."""
    metaclass = make_metaclass(run, spec)
    namespace = {}
    if spec.init_subclass:

        def __init_subclass__(cls, **kwds):
            run.event(Site.INIT_SUBCLASS, type.__dict__["__qualname__"].__get__(cls))

        namespace["__init_subclass__"] = classmethod(__init_subclass__)
    if spec.base == "EnumMeta":
        bases = (REAL_ENUM.Enum,)
        classdict = REAL_ENUM.EnumMeta.__prepare__("Enum", bases)
        for key, value in namespace.items():
            classdict[key] = value
        return REAL_ENUM.EnumMeta.__new__(metaclass, "Enum", bases, classdict)
    return type.__new__(metaclass, "Enum", (), namespace)


class Plain:
    pass


class Plain2:
    pass


ENTRY_RESULTS: dict[Returns, Callable[[Run, ObjectSpec], object]] = {}
entries_give = registry(ENTRY_RESULTS)
entries_give(Returns.REAL)(lambda run, spec: (REAL_ENUM.Enum,))
entries_give(Returns.META)(
    lambda run, spec: (make_class_with_metaclass(run, spec.meta or ObjectSpec(kind=ObjectKind.META)),)
)
entries_give(Returns.EMPTY)(lambda run, spec: ())
entries_give(Returns.LIST)(lambda run, spec: [Plain])
entries_give(Returns.CONFLICT)(
    lambda run, spec: (type("MA", (type,), {})("A", (), {}), type("MB", (type,), {})("B", (), {}))
)
entries_give(Returns.TWO)(lambda run, spec: (Plain, Plain2))
entries_give(Returns.PLAIN)(lambda run, spec: (Plain,))


@makes(ObjectKind.ENTRIES)
def make_entries(run, spec):
    """A base object that is not a class, with __mro_entries__."""
    returns = spec.returns or Returns.PLAIN

    def entries(self, bases):
        run.event(Site.MRO_ENTRIES, "*", describe(bases))
        result = ENTRY_RESULTS[returns](run, spec)
        run.last_entries.update(replaced=type(result) is tuple, declared=bases)
        return result

    lookup = spec.lookup or Lookup.METHOD
    if lookup is Lookup.METHOD:
        kind = type("Entries", (), {"__mro_entries__": entries})
    elif lookup is Lookup.NOT_CALLABLE:
        kind = type("Entries", (), {"__mro_entries__": 3})
    else:

        def __getattr__(self, name):
            run.event(Site.ENTRIES_GETATTR, name)
            if name != "__mro_entries__":
                raise AttributeError(name)
            if lookup is Lookup.GETATTR_RAISES:
                raise LookupError("no entries today")
            return types.MethodType(entries, self)

        kind = type("Entries", (), {"__getattr__": __getattr__})
    return kind()


@makes(ObjectKind.FUNCTION)
def make_function(run, spec):
    def Enum(*args):
        run.event(Site.ENUM_CALLED, len(args))
        return "made by a function"

    return Enum


makes(ObjectKind.REAL)(lambda run, spec: REAL_ENUM.Enum)
makes(ObjectKind.PLAIN)(lambda run, spec: type("Enum", (), {}))
makes(ObjectKind.INT)(lambda run, spec: 3)
makes(ObjectKind.STR)(lambda run, spec: "Enum")


# ---------------------------------------------------------------------------
# What the import of "enum" finds, one unit per kind.

ENUM_INSTALLERS: dict[EnumKind, Callable[[Environment, EnumSpec], None]] = {}
installs_enum = registry(ENUM_INSTALLERS)


def raise_(error):
    raise error


def attribute_hook(run, name, answer):
    """The imported module's attribute hook: logs, and answers "Enum" by
    answer(); anything else is missing.  In the reference an Exception
    raised for "Enum" (other than AttributeError) becomes the ImportError
    that the compiled module raises in its place ("attribute hook")."""
    try:
        run.event(Site.ENUM_GETATTR, name)
        if name != "Enum":
            raise AttributeError(name)
        return answer()
    except Exception as error:
        # Only the import statement's own read (not the import system's
        # look at a package's from-list): its frame is pellwick.py's.
        statement = run.in_source(sys._getframe(2).f_code.co_filename)
        if run.reference and statement and name == "Enum" and not isinstance(error, AttributeError):
            raise ImportError("cannot import name 'Enum'") from None
        raise


class LoggingSpecOfModule:
    """A module's __spec__ whose reads of _initializing are logged."""

    def __init__(self, run):
        self._run = run

    def __getattr__(self, name):
        self._run.event(Site.ENUM_SPEC, name)
        raise AttributeError(name)


@installs_enum(EnumKind.REAL)
def real_enum(environment, spec):
    pass


@installs_enum(EnumKind.NONE)
def no_enum(environment, spec):
    environment.set_module("enum", None)


@installs_enum(EnumKind.PATCHED)
def patched_enum(environment, spec):
    """The real module, its metaclass's __prepare__ and __new__ and its
    namespace's item assignment wrapped to log."""
    run = environment.run
    meta = REAL_ENUM.EnumMeta
    prepare, new = meta.__dict__["__prepare__"], meta.__dict__["__new__"]
    dict_type = getattr(REAL_ENUM, "_EnumDict", None) or REAL_ENUM.EnumDict
    setitem = dict_type.__dict__["__setitem__"]

    def logged_prepare(mcls, cls, bases, **kwds):
        run.event(Site.ENUM_PREPARE, cls, describe(bases))
        return prepare.__func__(mcls, cls, bases, **kwds)

    def logged_new(metacls, cls, bases, classdict, **kwds):
        run.event(Site.ENUM_NEW, cls, describe(bases))
        return new(metacls, cls, bases, classdict, **kwds)

    def logged_setitem(self, key, value):
        run.event(Site.ENUM_STORE, key, describe(value))
        return setitem(self, key, value)

    environment.set_attribute(meta, "__prepare__", classmethod(logged_prepare))
    environment.set_attribute(meta, "__new__", logged_new)
    environment.set_attribute(dict_type, "__setitem__", logged_setitem)


@installs_enum(EnumKind.OBJECT)
def object_for_enum(environment, spec):
    """An object that is not a module, whose attribute hook answers."""
    run = environment.run

    def __getattr__(self, name):
        return attribute_hook(
            run, name, lambda: make_object(run, spec.enum) if spec.enum is not None else raise_(AttributeError(name))
        )

    environment.set_module("enum", type("NotAModule", (), {"__getattr__": __getattr__})())


@installs_enum(EnumKind.MODULE)
def substitute_enum(environment, spec):
    """A substitute module: its Enum, attribute hook, name, package's path,
    logging spec, and a submodule "enum.Enum" where the recipe says."""
    run = environment.run
    module = types.ModuleType("enum")
    if spec.enum is not None:
        module.Enum = make_object(run, spec.enum)
    answer = spec.getattr
    if answer:

        def __getattr__(name):
            return attribute_hook(
                run,
                name,
                lambda: (
                    make_object(run, ObjectSpecOf(answer))
                    if not answer.startswith("raise ")
                    else raise_(exception(answer[6:], "raised by the module's __getattr__"))
                ),
            )

        module.__getattr__ = __getattr__
    if spec.name == "int":
        module.__name__ = 3
    elif spec.name == "deleted":
        del module.__name__
    if spec.package:
        module.__path__ = []
    if spec.spec_logging:
        module.__spec__ = LoggingSpecOfModule(run)
    if spec.submodule:
        environment.set_module("enum.Enum", types.ModuleType("enum.Enum"))
    environment.set_module("enum", module)


def ObjectSpecOf(kind):
    """The recipe of an object of kind alone."""
    return ObjectSpec(kind=ObjectKind(kind))


# ---------------------------------------------------------------------------
# Changes to the builtins, one unit per kind.

PATCHERS: dict[Patch, Callable[[Environment, BuiltinsPatch], None]] = {}
patches = registry(PATCHERS)


@patches(Patch.BUILD_CLASS, Patch.IMPORT)
def wrapped_or_deleted(environment, patch):
    """builtins.__build_class__ or __import__ deleted, or wrapped to log the
    calls of pellwick.py's own frames (the two runs' loading machinery
    differs by construction)."""
    run, what = environment.run, patch.patch.value
    site = Site.BUILTINS_BUILD_CLASS if patch.patch is Patch.BUILD_CLASS else Site.BUILTINS_IMPORT
    original = getattr(builtins, what)
    if patch.delete:
        environment.set_attribute(builtins, what, delete=True)
        return

    def wrapper(*args, __original=original, **kwds):
        if run.in_source(sys._getframe(1).f_code.co_filename):
            run.event(site, "*")
        return __original(*args, **kwds)

    environment.set_attribute(builtins, what, wrapper)


@patches(Patch.ENUM)
def enum_in_builtins(environment, patch):
    environment.set_attribute(builtins, "Enum", make_object(environment.run, patch.value))


@patches(Patch.GETATTR)
def builtins_attribute_hook(environment, patch):
    run, answer = environment.run, patch.answer

    def __getattr__(name):
        run.event(Site.BUILTINS_GETATTR, name)
        if name == "Enum" and answer:
            if answer.startswith("raise "):
                raise exception(answer[6:])
            return make_object(run, ObjectSpecOf(answer))
        raise AttributeError(name)

    environment.set_attribute(builtins, "__getattr__", __getattr__)


@patches(Patch.REPLACE_MODULE)
def another_builtins_module(environment, patch):
    replacement = types.ModuleType("builtins")
    if patch.value is not None:
        replacement.Enum = make_object(environment.run, patch.value)
    environment.set_module("builtins", replacement)


# ---------------------------------------------------------------------------
# A hostile spec at the module's creation.


class HostileSpec(importlib.machinery.ModuleSpec):
    """A module spec one of whose attributes behaves as the recipe says
    while the import under test runs."""

    def __getattribute__(self, attribute):
        run, config = object.__getattribute__(self, "_hostile")
        if run.armed and attribute == config.attribute:
            run.event(Site.SPEC, attribute)
            behaviour = config.behaviour
            if behaviour.startswith("raise "):
                raise exception(behaviour[6:], f"spec {attribute}")
            if behaviour == "none":
                return None
            if behaviour == "value":
                return {"parent": "elsewhere", "submodule_search_locations": [], "loader": None}[attribute]
        return super().__getattribute__(attribute)


class HostileSpecFinder:
    """Finds the module as the finders after it do, behind a hostile spec."""

    def __init__(self, run, config):
        self.run = run
        self.config = config

    def find_spec(self, fullname, path=None, target=None):
        if fullname != NAME:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                hostile = HostileSpec(
                    spec.name,
                    spec.loader,
                    origin=spec.origin,
                    loader_state=spec.loader_state,
                    is_package=spec.submodule_search_locations is not None,
                )
                object.__setattr__(hostile, "_hostile", (self.run, self.config))
                hostile.submodule_search_locations = spec.submodule_search_locations
                hostile.has_location = spec.has_location
                return hostile
        return None


# ---------------------------------------------------------------------------
# The environment: its parts installed, and undone before the outcome is read.


class Environment:
    def __init__(self, run, recipe):
        self.run = run
        self.recipe = recipe
        self.undo = []

    def set_module(self, name, value):
        had, old = name in sys.modules, sys.modules.get(name)
        self.undo.append(lambda: sys.modules.__setitem__(name, old) if had else sys.modules.pop(name, None))
        sys.modules[name] = value

    def set_attribute(self, owner, name, value=None, delete=False):
        had, old = name in owner.__dict__, owner.__dict__.get(name)

        def restore():
            if had:
                setattr(owner, name, old)
            elif name in owner.__dict__:
                delattr(owner, name)

        self.undo.append(restore)
        if delete:
            if had:
                delattr(owner, name)
        else:
            setattr(owner, name, value)

    def install(self):
        recipe = self.recipe
        ENUM_INSTALLERS[recipe.enum.kind](self, recipe.enum)
        for patch in recipe.builtins:
            PATCHERS[patch.patch](self, patch)
        if recipe.spec is not None:
            finder = HostileSpecFinder(self.run, recipe.spec)
            sys.meta_path.insert(0, finder)
            self.undo.append(lambda: sys.meta_path.remove(finder))
        if recipe.recursion_limit:
            limit = sys.getrecursionlimit()
            sys.setrecursionlimit(frame_depth() + recipe.recursion_limit)
            self.undo.append(lambda: sys.setrecursionlimit(limit))
        self.run.actions = list(recipe.actions)

    def uninstall(self):
        self.run.actions = []
        for undo in reversed(self.undo):
            undo()
        self.undo = []


# ---------------------------------------------------------------------------
# The outcome.


def exception_summary(exc):
    """[type, message, chain of (type, message) through causes and contexts]."""

    def shown(error):  # the link a traceback shows
        if error.__cause__ is not None:
            return error.__cause__
        return None if error.__suppress_context__ else error.__context__

    chain, seen, link = [], {id(exc)}, shown(exc)
    while link is not None and id(link) not in seen and len(chain) < 5:
        seen.add(id(link))
        chain.append([type_name(type(link)), safe_str(link)])
        link = shown(link)
    return [type_name(type(exc)), safe_str(exc), chain]


def safe_str(exc):
    try:
        return str(exc)
    except BaseException as error:  # noqa: B902 - a hostile __str__
        return f"<str() raised {type(error).__name__}>"


def is_module_entry(run, frame):
    return frame.f_code.co_name.startswith("init " + NAME) or (
        frame.f_code.co_name == "<module>" and run.in_source(frame.f_code.co_filename)
    )


def traceback_facts(run, exc):
    """The innermost line in pellwick.py, the environment's frames after it
    (or all of them where there is none), and the module dictionary of the
    failed execution."""
    # The traceback's (frame, line) pairs, as traceback.walk_tb gives them:
    # that module is not imported here (with what it imports, a second of a
    # process's start under emulation on 3.13 and later).
    entries, tb = [], exc.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame, tb.tb_lineno))
        tb = tb.tb_next
    line, after, namespace = None, 0, None
    for i, (frame, lineno) in enumerate(entries):
        if run.in_source(frame.f_code.co_filename):
            line, after = lineno, i + 1
        if is_module_entry(run, frame):
            namespace = frame.f_globals
    hooks = [
        frame.f_code.co_name for frame, _ in entries[after:] if os.path.abspath(frame.f_code.co_filename) == THIS_FILE
    ]
    return line, hooks, namespace


def class_facts(cls):
    """A class that the body stored: its metaclass, bases in resolution
    order, its own dictionary in order, its members and documentation."""
    own = type.__dict__["__dict__"].__get__(cls)
    facts = {
        "metaclass": class_name(type(cls)),
        "mro": [class_name(c) for c in type.__dict__["__mro__"].__get__(cls)],
        "qualname": type.__dict__["__qualname__"].__get__(cls),
        "own": [[key, describe(value)] for key, value in own.items() if key != "__doc__"],
        "doc": own.get("__doc__") if type(own.get("__doc__")) is str else describe(own.get("__doc__")),
    }
    members = own.get("_member_map_")
    if type(members) is dict:
        facts["members"] = [
            [key, describe(m.__dict__.get("_value_")) if hasattr(m, "__dict__") else describe(m)]
            for key, m in members.items()
        ]
    return facts


def module_facts(run, namespace):
    """The module dictionary: its keys in order with described values, and
    the facts of every class of the catalogue in it."""
    if namespace is None:
        return None
    items, classes = [], {}
    for key, value in list(namespace.items()):
        builtins_entry = type(key) is str and key == "__builtins__"
        items.append([describe(key), "builtins" if builtins_entry else describe(value)])
        if type(key) is str and issubclass(type(value), type) and key in run.catalogue_classes:
            classes[key] = class_facts(value)
    return {"items": items, "classes": classes}


def alive():
    """What the process still holds after the import and the collector: module
    objects of the module's name, and classes of the catalogue's names made
    for the module."""
    gc.collect()
    modules = sum(1 for o in gc.get_objects() if type(o) is types.ModuleType and o.__dict__.get("__name__") == NAME)
    classes = {}
    for o in gc.get_objects():
        # The real type, not isinstance(): a weak proxy passes for its referent.
        if issubclass(type(o), type) and type.__dict__["__dict__"].__get__(o).get("__module__") == NAME:
            name = type.__dict__["__qualname__"].__get__(o)
            classes[name] = classes.get(name, 0) + 1
    return {"modules": modules, "classes": dict(sorted(classes.items()))}


def load_probe(folder):
    """The test probe (allocation failures), where the job names its folder."""
    if not folder:
        return None
    sys.path.append(folder)  # path: the probe, in the test tools' build folder
    try:
        import _pellwick_probe
    except ImportError:
        return None
    return _pellwick_probe


def import_under_test(run, environment):
    """The import in the environment: (result, module, exception), and the
    thread's result where a hook started one."""
    result, module, exc = None, None, None
    environment.install()
    run.armed = True
    try:
        module = importlib.import_module(NAME)
        result = ["imported"]
    except BaseException as error:  # noqa: B902 - any failure is the outcome
        exc = error
    finally:
        run.armed = False
    if run.thread is not None:
        # Its result is taken before the environment goes: a thread that
        # went on afterwards would import into another environment.
        watch.wait_for(lambda: not run.thread.is_alive(), poll=0.01)
        if run.thread_result is None:
            run.thread_result = "still running"
    environment.uninstall()
    return result, module, exc


def outcome_of(run, result, module, exc, shown):
    """The outcome that the parent compares."""
    outcome = {"log": run.log, "warnings": shown}
    if exc is not None:
        line, hooks, namespace = traceback_facts(run, exc)
        outcome.update(result=exception_summary(exc), line=line, hooks=hooks, module=module_facts(run, namespace))
    else:
        outcome.update(
            result=result,
            line=None,
            hooks=[],
            module=module_facts(run, module.__dict__ if isinstance(module, types.ModuleType) else None),
            imported=describe(module),
        )
    if run.thread is not None:
        outcome["thread"] = run.thread_result
    entry = sys.modules.get(NAME)
    outcome["sys.modules"] = (
        describe(entry)
        if entry is None or type(entry) is not types.ModuleType
        else ("the module" if entry.__dict__.get("__name__") == NAME else describe(entry))
    )
    outcome["extension_runtime"] = "extension_runtime" in sys.modules
    return outcome


def main(job_path, out_path):
    with open(job_path, "rb") as handle:
        job = marshal.load(handle)
    recipe = Recipe.from_data(job["spec"])
    sys.dont_write_bytecode = True
    if os.environ.get("PELLWICK_VERSION_SHIM"):
        import scenario_lib  # noqa: F401 - writes the version shim into the deliverable's imports
    run = Run(job["mode"] == "reference", job["classes"], load_probe(job.get("probe")), job.get("source"))
    # The process watches its own progress, on the probe's path
    # (tests/support/watch.py): a hang ends it with its stack.
    watch.start_if_asked()
    importlib.import_module(NAME.rpartition(".")[0])
    if job.get("source"):
        differential_reference.install(
            job["source"],
            {"__build_class__": builtins.__build_class__, "__import__": builtins.__import__},
            job.get("version_warning") if run.reference else None,
        )

    shown = []
    warnings.showwarning = lambda message, category, *rest: shown.append([category.__name__, str(message)])
    filters = warnings.filters[:]
    if recipe.warnings:
        warnings.simplefilter(recipe.warnings)
    result, module, exc = import_under_test(run, Environment(run, recipe))
    warnings.filters[:] = filters

    outcome = outcome_of(run, result, module, exc, shown)
    module = exc = None
    outcome["alive"] = alive()
    # A failed import leaves the module importable again.
    if outcome["result"][0] != "imported":
        sys.modules.pop(NAME, None)
        try:
            again = importlib.import_module(NAME)
            outcome["again"] = sorted(k for k in again.__dict__ if not k.startswith("__"))
        except BaseException as error:  # noqa: B902
            outcome["again"] = exception_summary(error)[:2]
    with open(out_path, "wb") as handle:
        marshal.dump(outcome, handle, 4)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
