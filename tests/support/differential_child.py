"""The child process of the differential tester: builds one environment
from its recipe, imports the module in it once, and writes the
normalisable outcome.

    python -m differential_child JOB OUT

JOB and OUT are marshal data of the values that JSON holds (the parent
passes them through JSON on its side): marshal is built in, where json and
the re module it imports are a third of a second of every child's start
under emulation (3.14 on arm64).

JOB holds the environment's recipe ("spec", made by
differential.py from a seed and an index alone), the catalogue's shape, the
mode ("candidate": the compiled module as installed, or an interpreted
candidate source; "reference": pellwick.py run by the interpreter with the
module's departures emulated, differential_reference.py), and where the
test probe is.

Every hook of an environment is a function of this file: it logs what it
sees into one ordered log while the import runs, and may perform the
environment's actions (raise, tamper with the module's globals, reload,
import from a thread, ...) at the n-th time it is reached.  A hook never
calls repr() or == on what it is given: values are described by their type
and, for plain data, their value.
"""

import gc
import importlib
import importlib.machinery
import importlib.util
import marshal
import os
import sys
import threading
import time
import types
import warnings

import differential_reference

from identity import MODULE as NAME
HERE = os.path.dirname(os.path.abspath(__file__))
THIS_FILE = os.path.abspath(__file__)

REFERENCE = False      # the reference run: hooks emulate the departures that are theirs to emulate
ARMED = False          # hooks log and act only while the import runs
LOG = []
COUNTS = {}
ACTIONS = []
THREAD = {}
THREAD_WAIT = 60       # seconds: the longest a hook or the end of the run waits for the thread
CATALOGUE_CLASSES = []
REAL_ENUM = None
PROBE = {}
SOURCE_FILES = set()  # the interpreted source, whatever its file's name


def in_source(filename):
    """Whether code of filename is the module's: pellwick.py, the compiled
    module's entry (named after it), or the interpreted source."""
    return filename.replace("\\", "/").endswith("pellwick.py") or filename in SOURCE_FILES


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
    if REAL_ENUM is not None and issubclass(kind, REAL_ENUM.Enum):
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
# The log, and the actions it triggers.


def event(site, selector, *details):
    """One hook reached by the import under test: logged, and the actions
    for its n-th time done.  A thread's own import reaches hooks when the
    scheduler lets it, so its hooks neither log nor act; what the thread
    got is compared as its result."""
    if not ARMED or threading.current_thread() is not threading.main_thread():
        return
    LOG.append([site, selector, *details])
    count = COUNTS[site, selector] = COUNTS.get((site, selector), 0) + 1
    for action in ACTIONS:
        if action["site"] == site and action.get("selector", "*") in ("*", selector) and action["nth"] == count:
            perform(action)


class Boom(Exception):
    pass


class Halt(BaseException):
    pass


class MissingAttribute(AttributeError):
    pass


EXCEPTIONS = {
    "ValueError": ValueError, "KeyError": KeyError, "TypeError": TypeError, "LookupError": LookupError,
    "AttributeError": AttributeError, "MissingAttribute": MissingAttribute, "Boom": Boom, "Halt": Halt,
    "KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit, "MemoryError": MemoryError,
    "RecursionError": RecursionError, "ImportError": ImportError, "GeneratorExit": GeneratorExit,
}


def exception(name, detail="raised by the environment"):
    return EXCEPTIONS[name](detail)


def module_globals():
    module = sys.modules.get(NAME)
    return module.__dict__ if isinstance(module, types.ModuleType) else None


FORM_39 = sys.version_info[:2] == (3, 9)


class Poison:
    """A key that claims the hash of "Enum" and refuses every comparison.  In
    the reference on 3.9 it compares unequal to pellwick.py's own lookups
    instead: that form clears an error of its module-dictionary lookup and
    asks the builtins ("3.9 global lookup")."""

    def __hash__(self):
        return hash("Enum")

    last = None

    def __eq__(self, other):
        caller = sys._getframe(1)
        if REFERENCE and FORM_39 and in_source(caller.f_code.co_filename):
            # One lookup of the name: at module level the interpreter looks
            # the module's dictionary up as its locals and again as its
            # globals, the compiled module once.
            if Poison.last == (id(caller), caller.f_lasti):
                return False
            Poison.last = (id(caller), caller.f_lasti)
            event("poison compared", describe(other))
            return False
        event("poison compared", describe(other))
        raise LookupError("poisoned key")


def perform(action):
    do = action["do"]
    if do == "raise":
        raise exception(action["exception"])
    if do in ("delete Enum", "replace Enum", "poison", "insert __test__", "add a name", "clear globals"):
        namespace = module_globals()
        if namespace is None:
            LOG.append(["no module to tamper with"])
            return
        if do == "delete Enum":
            namespace.pop("Enum", None)
        elif do == "replace Enum":
            namespace["Enum"] = make_object(action["value"])
        elif do == "poison":
            namespace.pop("Enum", None)
            namespace[Poison()] = "poison"
        elif do == "insert __test__":
            namespace["__test__"] = "inserted"
        elif do == "add a name":
            namespace["ADDED_BY_A_HOOK"] = 1
        else:
            namespace.clear()
        return
    if do == "replace the module's entry":
        sys.modules[NAME] = types.ModuleType("impostor")
        return
    if do == "delete the module's entry":
        sys.modules.pop(NAME, None)
        return
    if do == "reload":
        attempt("reloaded", action.get("propagate"), lambda: importlib.reload(sys.modules[NAME]))
        return
    if do == "second module object":
        def second():
            spec = importlib.util.find_spec(NAME)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
        attempt("second module object", action.get("propagate"), second)
        return
    if do == "import from a thread":
        thread = threading.Thread(target=import_in_thread, daemon=True)
        THREAD["thread"] = thread
        thread.start()
        settle(thread)
        return
    if do == "recurse":
        recurse(action["delta"])
        return
    if do == "fail allocations":
        fail_allocations(action["count"], action.get("propagate", True))
        return
    if do == "warn":
        warnings.warn("warned by a hook", UserWarning, stacklevel=2)
        return
    raise AssertionError(f"unknown action {do}")


def attempt(label, propagate, make):
    """Logs the module that make() gives, and whether it is the one in
    sys.modules; or its failure, which goes on where asked."""
    try:
        module = make()
        LOG.append([label, describe(module), module is sys.modules.get(NAME)])
    except BaseException as exc:
        LOG.append([f"{label}: failed", *exception_summary(exc)[:2]])
        if propagate:
            raise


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
    deadline = time.monotonic() + THREAD_WAIT
    while thread.is_alive() and time.monotonic() < deadline:
        frame = sys._current_frames().get(thread.ident)
        if frame is not None and frame.f_code.co_name == "acquire":
            lock = frame.f_locals.get("self")
            if isinstance(lock, module_lock) and lock.owner == me and lock.count:
                return
        frame = None
        time.sleep(0.001)


def import_in_thread():
    try:
        module = importlib.import_module(NAME)
        THREAD["result"] = ["imported", describe(module)]
    except BaseException as exc:
        THREAD["result"] = exception_summary(exc)[:2]


def frame_depth():
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


def recurse(delta):
    """Recurses to delta frames past (or short of) the recursion limit:
    never near it, where the two runs' frames differ by design."""
    target = sys.getrecursionlimit() - frame_depth() + delta

    def down(n):
        return 0 if n <= 0 else 1 + down(n - 1)

    down(target)
    LOG.append(["recursed"])


def fail_allocations(count, propagate):
    probe = PROBE.get("module")
    if probe is None:
        LOG.append(["no probe"])
        return
    caught = None
    enabled = gc.isenabled()
    gc.disable()
    probe.arm_allocations(0, count)
    try:
        work = [str(i) * 3 for i in range(64)]
        del work
    except MemoryError as exc:
        caught = exc
    finally:
        probe.disarm_allocations()
        if enabled:
            gc.enable()
    LOG.append(["allocation failed" if caught else "allocation passed"])
    if caught is not None and propagate:
        raise caught


# ---------------------------------------------------------------------------
# Namespaces, metaclasses, bases: what a class statement meets.

SEEDS = ("__module__", "__qualname__", "__doc__", "__firstlineno__")


def orig_bases_stored(namespace, key, value):
    """In the reference run: the compiled module stores "__orig_bases__"
    through the dictionary API right after seeding the namespace, so before
    the body's first store, and never through the namespace's own item
    assignment; a namespace that is not a dictionary fails there
    ("__orig_bases__").  True when the store of key is done."""
    if not REFERENCE:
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

    def __setitem__(self, key, value):
        if orig_bases_stored(self, key, value):
            return
        event("store", key, describe(value))
        super().__setitem__(key, value)

    def __getitem__(self, key):
        if REFERENCE and key == "__name__":
            raise KeyError(key)  # the compiled module never asks ("__module__")
        event("lookup", key)
        return super().__getitem__(key)


class MappingNamespace:
    """A namespace that is a mapping but not a dictionary."""

    _pending_orig_bases = None
    _orig_bases_done = False

    def __init__(self):
        self.items = {}

    def __setitem__(self, key, value):
        if orig_bases_stored(self, key, value):
            return
        event("store", key, describe(value))
        self.items[key] = value

    def __getitem__(self, key):
        if REFERENCE and key == "__name__":
            raise KeyError(key)
        event("lookup", key)
        return self.items[key]

    def keys(self):
        return self.items.keys()


class SetOnly:
    """Not a mapping: item assignment only."""

    def __setitem__(self, key, value):
        event("store", key, describe(value))


def namespace_for(kind):
    if kind == "dict":
        return {}
    if kind == "logging dict":
        return LoggingNamespace()
    if kind == "mapping":
        return MappingNamespace()
    if kind == "none":
        return None
    if kind == "int":
        return 42
    if kind == "set only":
        return SetOnly()
    raise AssertionError(kind)


def as_dict(namespace):
    """What a metaclass hands type.__new__."""
    namespace = differential_reference.unwrapped(namespace)
    if isinstance(namespace, MappingNamespace):
        return dict(namespace.items)
    return namespace


def make_metaclass(spec):
    """A metaclass after spec: its base ("type" or the real EnumMeta), its
    __prepare__, __new__ and __init__, and a metaclass of its own whose
    __call__ logs."""
    base = REAL_ENUM.EnumMeta if spec.get("base") == "EnumMeta" else type
    body = {}
    prepare = spec.get("prepare", "inherit")

    def prepared(name, bases, kwds, mcls=None):
        event("prepare", name, describe(bases))
        if prepare == "super":
            namespace = base.__prepare__(name, bases, **kwds)
        elif prepare == "staticmethod":
            namespace = LoggingNamespace()
        else:
            namespace = namespace_for(prepare)
        entries = dict(LAST_ENTRIES)
        LAST_ENTRIES.clear()
        if REFERENCE:
            namespace = differential_reference.prepared(namespace, orig_bases_stored)
        if entries.get("replaced") and hasattr(namespace, "_pending_orig_bases"):
            namespace._pending_orig_bases = entries["declared"]
        return namespace

    if prepare == "not callable":
        body["__prepare__"] = 3
    elif prepare == "staticmethod":
        def __prepare__(name, bases, **kwds):
            return prepared(name, bases, kwds)
        body["__prepare__"] = staticmethod(__prepare__)
    elif prepare != "inherit":
        def __prepare__(mcls, name, bases, **kwds):
            return prepared(name, bases, kwds)
        body["__prepare__"] = classmethod(__prepare__)

    new = spec.get("new", "delegate")

    def __new__(mcls, name, bases, namespace, **kwds):
        event("new", name, describe(bases))
        if new == "returns int":
            return 7
        if new == "returns namespace":
            return as_dict(namespace)
        if base is type:
            return super(metaclass, mcls).__new__(mcls, name, bases, as_dict(namespace))
        return super(metaclass, mcls).__new__(mcls, name, bases, differential_reference.unwrapped(namespace), **kwds)

    body["__new__"] = __new__
    if spec.get("init"):
        def __init__(cls, name, bases, namespace, **kwds):
            event("init", name)
            if base is type:
                type.__init__(cls, name, bases, {})
        body["__init__"] = __init__

    class CallLogging(type):
        def __call__(cls, *args, **kwds):
            event("metaclass called", args[0] if args and type(args[0]) is str else "?")
            return super().__call__(*args, **kwds)

    metaclass = (CallLogging if spec.get("call") else type)("Meta", (base,), body)
    return metaclass


LAST_ENTRIES = {}


def make_class_with_metaclass(spec):
    """A class whose metaclass is made after spec, built without running the
    metaclass's hooks; with an __init_subclass__ that logs where asked."""
    metaclass = make_metaclass(spec)
    namespace = {}
    if spec.get("init_subclass"):
        def __init_subclass__(cls, **kwds):
            event("init_subclass", type.__dict__["__qualname__"].__get__(cls))
        namespace["__init_subclass__"] = classmethod(__init_subclass__)
    if spec.get("base") == "EnumMeta":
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


def make_entries(spec):
    """A base object that is not a class, with __mro_entries__."""
    returns = spec.get("returns", "plain")

    def entries(self, bases):
        event("mro_entries", "*", describe(bases))
        if returns == "real":
            result = (REAL_ENUM.Enum,)
        elif returns == "meta":
            result = (make_class_with_metaclass(spec.get("meta", {})),)
        elif returns == "empty":
            result = ()
        elif returns == "list":
            result = [Plain]
        elif returns == "conflict":
            result = (type("MA", (type,), {})("A", (), {}), type("MB", (type,), {})("B", (), {}))
        elif returns == "two":
            result = (Plain, Plain2)
        else:
            result = (Plain,)
        LAST_ENTRIES.update(replaced=type(result) is tuple, declared=bases)
        return result

    lookup = spec.get("lookup", "method")
    if lookup == "method":
        kind = type("Entries", (), {"__mro_entries__": entries})
    elif lookup == "not callable":
        kind = type("Entries", (), {"__mro_entries__": 3})
    else:
        def __getattr__(self, name):
            event("entries getattr", name)
            if name != "__mro_entries__":
                raise AttributeError(name)
            if lookup == "getattr raises":
                raise LookupError("no entries today")
            return types.MethodType(entries, self)
        kind = type("Entries", (), {"__getattr__": __getattr__})
    return kind()


def make_object(spec):
    """The object an environment puts where Enum is looked for."""
    kind = spec["kind"]
    if kind == "real":
        return REAL_ENUM.Enum
    if kind == "plain":
        return type("Enum", (), {})
    if kind == "meta":
        return make_class_with_metaclass(spec)
    if kind == "entries":
        return make_entries(spec)
    if kind == "int":
        return 3
    if kind == "str":
        return "Enum"
    if kind == "function":
        def Enum(*args):
            event("Enum called", len(args))
            return "made by a function"
        return Enum
    raise AssertionError(kind)


# ---------------------------------------------------------------------------
# The environment: its parts installed, and undone before the outcome is read.


def raise_(error):
    raise error


def attribute_hook(name, answer):
    """The imported module's attribute hook: logs, and answers "Enum" by
    answer(); anything else is missing.  In the reference an Exception
    raised for "Enum" (other than AttributeError) becomes the ImportError
    that the compiled module raises in its place ("attribute hook")."""
    try:
        event("enum getattr", name)
        if name != "Enum":
            raise AttributeError(name)
        return answer()
    except Exception as error:
        # Only the import statement's own read (not the import system's
        # look at a package's from-list): its frame is pellwick.py's.
        statement = in_source(sys._getframe(2).f_code.co_filename)
        if REFERENCE and statement and name == "Enum" and not isinstance(error, AttributeError):
            raise ImportError("cannot import name 'Enum'") from None
        raise


class LoggingSpecOfModule:
    """A module's __spec__ whose reads of _initializing are logged."""

    def __getattr__(self, name):
        event("enum spec", name)
        raise AttributeError(name)


class HostileSpec(importlib.machinery.ModuleSpec):
    hostile = None

    def __getattribute__(self, attribute):
        config = type(self).hostile
        if ARMED and attribute == config["attribute"]:
            event("spec", attribute)
            behaviour = config["behaviour"]
            if behaviour.startswith("raise "):
                raise exception(behaviour[6:], f"spec {attribute}")
            if behaviour == "none":
                return None
            if behaviour == "value":
                return {"parent": "elsewhere", "submodule_search_locations": [], "loader": None}[attribute]
        return super().__getattribute__(attribute)


class HostileSpecFinder:
    """Finds the module as the finders after it do, behind a hostile spec."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != NAME:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                hostile = HostileSpec(spec.name, spec.loader, origin=spec.origin, loader_state=spec.loader_state,
                                      is_package=spec.submodule_search_locations is not None)
                hostile.submodule_search_locations = spec.submodule_search_locations
                hostile.has_location = spec.has_location
                return hostile
        return None


class Environment:
    def __init__(self, spec):
        self.spec = spec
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
        import builtins

        spec = self.spec
        enum_spec = spec.get("enum")
        if enum_spec:
            self.install_enum(enum_spec)
        for patch in spec.get("builtins", []):
            what = patch["patch"]
            if what in ("__build_class__", "__import__"):
                original = getattr(builtins, what)
                if patch.get("delete"):
                    self.set_attribute(builtins, what, delete=True)
                else:
                    def wrapper(*args, __original=original, __what=what, **kwds):
                        # Only what pellwick.py's own frames call: the two
                        # runs' loading machinery differs by construction.
                        if in_source(sys._getframe(1).f_code.co_filename):
                            event(f"builtins.{__what}", "*")
                        return __original(*args, **kwds)
                    self.set_attribute(builtins, what, wrapper)
            elif what == "Enum":
                self.set_attribute(builtins, "Enum", make_object(patch["value"]))
            elif what == "__getattr__":
                answer = patch.get("answer")

                def __getattr__(name):
                    event("builtins getattr", name)
                    if name == "Enum" and answer:
                        if answer.startswith("raise "):
                            raise exception(answer[6:])
                        return make_object({"kind": answer})
                    raise AttributeError(name)
                self.set_attribute(builtins, "__getattr__", __getattr__)
            elif what == "replace the module":
                replacement = types.ModuleType("builtins")
                if patch.get("value"):
                    replacement.Enum = make_object(patch["value"])
                self.set_module("builtins", replacement)
        hostile = spec.get("spec")
        if hostile:
            HostileSpec.hostile = hostile
            finder = HostileSpecFinder()
            sys.meta_path.insert(0, finder)
            self.undo.append(lambda: sys.meta_path.remove(finder))
        if spec.get("recursion_limit"):
            limit = sys.getrecursionlimit()
            sys.setrecursionlimit(frame_depth() + spec["recursion_limit"])
            self.undo.append(lambda: sys.setrecursionlimit(limit))
        ACTIONS[:] = spec.get("actions", [])

    def install_enum(self, enum_spec):
        kind = enum_spec["kind"]
        if kind == "none":
            self.set_module("enum", None)
            return
        if kind == "patched":
            self.patch_real_enum(enum_spec)
            return
        if kind == "object":
            def __getattr__(self, name):
                return attribute_hook(name, lambda: make_object(enum_spec["Enum"]) if "Enum" in enum_spec else
                                      raise_(AttributeError(name)))
            self.set_module("enum", type("NotAModule", (), {"__getattr__": __getattr__})())
            return
        module = types.ModuleType("enum")
        if "Enum" in enum_spec:
            module.Enum = make_object(enum_spec["Enum"])
        answer = enum_spec.get("getattr")
        if answer:
            def __getattr__(name):
                return attribute_hook(name, lambda: make_object({"kind": answer}) if not answer.startswith(
                    "raise ") else raise_(exception(answer[6:], "raised by the module's __getattr__")))
            module.__getattr__ = __getattr__
        if enum_spec.get("name") == "int":
            module.__name__ = 3
        elif enum_spec.get("name") == "deleted":
            del module.__name__
        if enum_spec.get("package"):
            module.__path__ = []
        if enum_spec.get("spec logging"):
            module.__spec__ = LoggingSpecOfModule()
        if enum_spec.get("submodule"):
            self.set_module("enum.Enum", types.ModuleType("enum.Enum"))
        self.set_module("enum", module)

    def patch_real_enum(self, enum_spec):
        meta = REAL_ENUM.EnumMeta
        prepare, new = meta.__dict__["__prepare__"], meta.__dict__["__new__"]
        dict_type = getattr(REAL_ENUM, "_EnumDict", None) or getattr(REAL_ENUM, "EnumDict")
        setitem = dict_type.__dict__["__setitem__"]

        def logged_prepare(mcls, cls, bases, **kwds):
            event("enum prepare", cls, describe(bases))
            return prepare.__func__(mcls, cls, bases, **kwds)

        def logged_new(metacls, cls, bases, classdict, **kwds):
            event("enum new", cls, describe(bases))
            return new(metacls, cls, bases, classdict, **kwds)

        def logged_setitem(self, key, value):
            event("enum store", key, describe(value))
            return setitem(self, key, value)

        self.set_attribute(meta, "__prepare__", classmethod(logged_prepare))
        self.set_attribute(meta, "__new__", logged_new)
        self.set_attribute(dict_type, "__setitem__", logged_setitem)

    def uninstall(self):
        ACTIONS[:] = []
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


def is_module_entry(frame):
    return frame.f_code.co_name.startswith("init " + NAME) or (
        frame.f_code.co_name == "<module>" and in_source(frame.f_code.co_filename))


def traceback_facts(exc):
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
        if in_source(frame.f_code.co_filename):
            line, after = lineno, i + 1
        if is_module_entry(frame):
            namespace = frame.f_globals
    hooks = [frame.f_code.co_name for frame, _ in entries[after:] if os.path.abspath(frame.f_code.co_filename)
             == THIS_FILE]
    return line, hooks, namespace


def class_facts(cls):
    """A class that the body stored: its metaclass, bases in resolution
    order, its own dictionary in order, its members and documentation."""
    own = type.__dict__["__dict__"].__get__(cls)
    facts = {"metaclass": class_name(type(cls)),
             "mro": [class_name(c) for c in type.__dict__["__mro__"].__get__(cls)],
             "qualname": type.__dict__["__qualname__"].__get__(cls),
             "own": [[key, describe(value)] for key, value in own.items() if key != "__doc__"],
             "doc": own.get("__doc__") if type(own.get("__doc__")) is str else describe(own.get("__doc__"))}
    members = own.get("_member_map_")
    if type(members) is dict:
        facts["members"] = [[key, describe(m.__dict__.get("_value_")) if hasattr(m, "__dict__") else describe(m)]
                            for key, m in members.items()]
    return facts


def module_facts(namespace):
    """The module dictionary: its keys in order with described values, and
    the facts of every class in it."""
    if namespace is None:
        return None
    items, classes = [], {}
    for key, value in list(namespace.items()):
        builtins_entry = type(key) is str and key == "__builtins__"
        items.append([describe(key), "builtins" if builtins_entry else describe(value)])
        if type(key) is str and issubclass(type(value), type) and key in CATALOGUE_CLASSES:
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


def main(job_path, out_path):
    global REFERENCE, ARMED, REAL_ENUM
    with open(job_path, "rb") as handle:
        job = marshal.load(handle)
    spec = job["spec"]
    REFERENCE = job["mode"] == "reference"
    CATALOGUE_CLASSES[:] = job["classes"]
    sys.dont_write_bytecode = True
    if os.environ.get("PELLWICK_VERSION_SHIM"):
        import scenario_lib  # noqa: F401 - writes the version shim into the deliverable's imports
    if job.get("probe"):
        sys.path.append(job["probe"])
        try:
            import _pellwick_probe

            PROBE["module"] = _pellwick_probe
        except ImportError:
            pass
    import builtins
    import enum

    REAL_ENUM = enum
    importlib.import_module(NAME.rpartition(".")[0])
    if job.get("source"):
        SOURCE_FILES.add(job["source"])
        differential_reference.install(
            job["source"], {"__build_class__": builtins.__build_class__, "__import__": builtins.__import__},
            job.get("version_warning") if REFERENCE else None)

    shown = []
    warnings.showwarning = lambda message, category, *rest: shown.append([category.__name__, str(message)])
    filters = warnings.filters[:]
    if spec.get("warnings"):
        warnings.simplefilter(spec["warnings"])
    environment = Environment(spec)
    environment.install()

    result, module, exc = None, None, None
    ARMED = True
    try:
        module = importlib.import_module(NAME)
        result = ["imported"]
    except BaseException as error:  # noqa: B902 - any failure is the outcome
        exc = error
    finally:
        ARMED = False
    thread = THREAD.get("thread")
    if thread is not None:
        # Its result is taken before the environment goes: a thread that
        # went on afterwards would import into another environment.
        thread.join(THREAD_WAIT)
        thread_result = THREAD.get("result", "still running")
    environment.uninstall()
    warnings.filters[:] = filters

    outcome = {"log": LOG, "warnings": shown}
    if exc is not None:
        line, hooks, namespace = traceback_facts(exc)
        outcome.update(result=exception_summary(exc), line=line, hooks=hooks, module=module_facts(namespace))
        exc = namespace = None
    else:
        outcome.update(result=result, line=None, hooks=[], module=module_facts(
            module.__dict__ if isinstance(module, types.ModuleType) else None), imported=describe(module))
    module = None
    if thread is not None:
        outcome["thread"] = thread_result
    entry = sys.modules.get(NAME)
    outcome["sys.modules"] = describe(entry) if entry is None or type(entry) is not types.ModuleType else (
        "the module" if entry.__dict__.get("__name__") == NAME else describe(entry))
    outcome["extension_runtime"] = "extension_runtime" in sys.modules
    outcome["alive"] = alive()
    entry = None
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
