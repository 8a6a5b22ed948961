"""The reference run of the differential tester: the interpreter executes
pellwick.py, with the departures that the compiled module makes on purpose
emulated where they can be (pellwick_tools/departures.py
names each).

What the compiled module does in its creation and execution slots around
the module body is emulated by the loader here, the rest is the
interpreter's own: its import statement, class statements, lookups and
calls.  Frames of this file never count as the environment's.
"""

import importlib.abc
import importlib.machinery
import sys
import types
import warnings

from pellwick_tools.identity import MODULE as NAME

RE_EXECUTION = "Module 'pellwick' has already been imported. Re-initialisation is not supported."
SEEDS = ("__module__", "__qualname__", "__doc__", "__firstlineno__")


class PinnedBuiltins(dict):
    """The builtins of the reference module's frames.  The interpreter's own
    __build_class__ and __import__ whatever the environment put into
    builtins (the compiled module calls neither: "builtins"); the module's
    name where a class body looks __name__ up and the globals lack it (the
    compiled module stores its name constant: "__module__"); and every other
    name read as an attribute of the builtins module that execution found in
    sys.modules, as the compiled module reads a name missing from its
    globals ("builtins module")."""

    def __init__(self, module, originals):
        super().__init__(originals)
        self.module = module

    def __missing__(self, key):
        if key == "__name__":
            return NAME
        try:
            return getattr(self.module, key)
        except AttributeError:
            raise KeyError(key) from None


def add_module(name):
    """PyImport_AddModule: the module in sys.modules under name, or a new
    empty one put there in place of anything else."""
    module = sys.modules.get(name)
    if not isinstance(module, types.ModuleType):
        module = types.ModuleType(name)
        sys.modules[name] = module
    return module


class ReferenceState:
    """What the reference's loaders share for the process, as the compiled
    module's process-wide state."""

    def __init__(self, code, originals, version_warning):
        self.executed = None  # the module object taken on, as the compiled module's module_object
        self.kept = None  # the last execution's module dictionary, as its module state keeps it
        self.originals = dict(originals)  # the interpreter's own __build_class__ and __import__
        self.version_warning = version_warning  # the version check's message, where the candidate sees another
        self.code = code  # pellwick.py compiled before the environment is installed


class ReferenceLoader(importlib.machinery.SourceFileLoader):
    """Creates and executes the module as the compiled module's slots do
    ("creation", "one module object", "kept dictionary", "__test__",
    "extension_runtime", "version check", "registration"), the body by the
    interpreter."""

    def __init__(self, fullname, path, state):
        super().__init__(fullname, path)
        self.state = state

    def get_code(self, fullname):
        # Read and compiled up front: an environment without __import__ in
        # builtins would stop the source loader's own machinery.
        return self.state.code

    def create_module(self, spec):
        state = self.state
        if state.executed is not None:
            return state.executed
        module = types.ModuleType(spec.name)
        for attribute, key, store_none in (
            ("loader", "__loader__", True),
            ("origin", "__file__", True),
            ("parent", "__package__", True),
            ("submodule_search_locations", "__path__", False),
        ):
            try:
                value = getattr(spec, attribute)
            except AttributeError:
                continue
            if value is not None or store_none:
                module.__dict__[key] = value
        return module

    def exec_module(self, module):
        state = self.state
        if state.executed is not None:
            if state.executed is module:
                return
            raise RuntimeError(RE_EXECUTION)
        state.executed = module
        registered = False
        try:
            namespace = module.__dict__
            state.kept = namespace
            builtins_module = add_module("builtins")
            add_module("extension_runtime")
            namespace["__builtins__"] = PinnedBuiltins(builtins_module, state.originals)
            if state.version_warning:
                warnings.warn(state.version_warning, RuntimeWarning, stacklevel=2)
            if NAME not in sys.modules:
                sys.modules[NAME] = module
                registered = True
            super().exec_module(module)
            namespace["__test__"] = {}
        except BaseException:
            state.executed = None
            # "registration": the entry made here goes while it holds the module.
            if registered and sys.modules.get(NAME) is module:
                del sys.modules[NAME]
            raise


class ReferenceFinder(importlib.abc.MetaPathFinder):
    """Finds the module as the given pellwick.py, loaded by ReferenceLoader."""

    def __init__(self, path, state):
        self.path = path
        self.state = state

    def find_spec(self, fullname, path=None, target=None):
        if fullname != NAME:
            return None
        return importlib.machinery.ModuleSpec(NAME, ReferenceLoader(NAME, self.path, self.state), origin=self.path)


class NonMappingNamespace:
    """What the reference's class statement receives where __prepare__
    returned an object that is not a mapping, which the compiled module takes
    as it is ("__prepare__ result"): every store goes to the object as the
    compiled module's PyObject_SetItem does; the metaclass gets the object
    itself back (the environment's metaclasses unwrap it).  on_store may
    take a store over (the environment's emulation of "__orig_bases__")."""

    _pending_orig_bases = None
    _orig_bases_done = False

    def __init__(self, target, on_store=None):
        self.target = target
        self.on_store = on_store

    def __getitem__(self, key):
        raise KeyError(key)

    def __setitem__(self, key, value):
        if self.on_store is not None and self.on_store(self, key, value):
            return
        self.target[key] = value


def prepared(namespace, on_store=None):
    """The namespace for the reference's class statement."""
    if hasattr(type(namespace), "__getitem__"):
        return namespace
    return NonMappingNamespace(namespace, on_store)


def unwrapped(namespace):
    return namespace.target if isinstance(namespace, NonMappingNamespace) else namespace


def install(path, originals, version_warning=None):
    """The reference's finder first on the meta path, for pellwick.py at path."""
    with open(path, "rb") as source:
        code = compile(source.read(), path, "exec", dont_inherit=True)
    sys.meta_path.insert(0, ReferenceFinder(path, ReferenceState(code, originals, version_warning)))
