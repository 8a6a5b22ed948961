"""The differential tester: the compiled module against its own source, in
generated hostile environments.

For each environment two fresh processes import the module
(differential_child.py): the candidate (the compiled module as installed)
and the reference (pellwick.py under the same dotted name, executed by the
interpreter, with the departures below emulated, differential_reference.py).
Their normalised outcomes must be equal:

- success, or the exception's type, message and chain of causes and
  contexts;
- the innermost traceback line in pellwick.py, and the environment's hooks
  on the traceback after it;
- the module dictionary's keys and values, and for each class the body
  stored: its metaclass, resolution order, own dictionary in order,
  members, qualified name and documentation;
- the ordered log of what the environment's hooks saw (and the result of
  an import from a thread);
- the warnings shown;
- the sys.modules entry, and whether "extension_runtime" is there;
- what stays alive afterwards (module objects of the name, the catalogue's
  classes), and whether a later import succeeds.

An environment is named by a seed and an index and rebuilt from them alone
(``environment(seed, index, shape)``); the shape is read from the source, so
the tester takes any pellwick.py.

    python differential.py run [--seed S] [--count N | --minutes M] [--jobs J]
    python differential.py show SEED INDEX
    python differential.py reduce SEED INDEX

run prints a progress line and, for every finding, the seed and index that
rebuild it and the reduced environment.  The suite runs a budget of
environments on every target (tests/test_differential.py) and keeps the
reduced findings as regression cases.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import copy
import inspect
import json
import marshal
import os
import pathlib
import random
import sys
import tempfile
import time

import watch
from differential_recipe import (
    Action,
    BuiltinsPatch,
    Do,
    EnumKind,
    EnumSpec,
    Lookup,
    New,
    ObjectKind,
    ObjectSpec,
    Patch,
    Prepare,
    Recipe,
    Returns,
    Site,
    SpecBehaviour,
)
from pellwick_tools import oracle, retry, suite_config
from pellwick_tools.departures import IGNORED_GLOBALS, named
from pellwick_tools.identity import MODULE as NAME
from pellwick_tools.paths import TOOLS
from shim_env import shim_env

HERE = pathlib.Path(__file__).resolve().parent
CHILD = "differential_child"
VERSION = sys.version_info[:2]


# The departures (what the compiled module does differently on purpose, each
# with its reason) are pellwick_tools/departures.py's table, which says how
# the tester still compares everything else.  An environment that meets one
# is never skipped: the reference run emulates it, or the comparison maps
# the one fact it changes.


# ---------------------------------------------------------------------------
# The catalogue's shape, read from the source.


def shape(source: pathlib.Path) -> dict:
    """{"classes": [...], "members": {class: [stored names]}, "docs": {class:
    docstring line or None}, "class lines": {class: line}} of a catalogue,
    as the oracle reads it."""
    catalogue = oracle.read(source)
    return {
        "classes": [c.name for c in catalogue.classes],
        "members": {c.name: [m.stored_name for m in c.members] for c in catalogue.classes},
        "docs": {c.name: c.doc_line for c in catalogue.classes},
        "class lines": {c.name: c.line for c in catalogue.classes},
    }


def docstrings(source: pathlib.Path) -> list:
    return [c.doc for c in oracle.read(source).classes if c.doc]


# ---------------------------------------------------------------------------
# Environments.

EXCEPTIONS = [
    "ValueError",
    "KeyError",
    "TypeError",
    "LookupError",
    "Boom",
    "AttributeError",
    "MissingAttribute",
    "KeyboardInterrupt",
    "SystemExit",
    "Halt",
    "MemoryError",
    "ImportError",
    "RecursionError",
    "GeneratorExit",
]
OBJECT_KINDS = [ObjectKind.REAL, ObjectKind.PLAIN, ObjectKind.INT, ObjectKind.STR, ObjectKind.FUNCTION]


def meta_spec(r: random.Random) -> ObjectSpec:
    base = r.choice(["type", "type", "EnumMeta"])
    prepare = r.choice(
        [
            Prepare.INHERIT,
            Prepare.DICT,
            Prepare.LOGGING_DICT,
            Prepare.LOGGING_DICT,
            Prepare.MAPPING,
            Prepare.NONE,
            Prepare.INT,
            Prepare.SET_ONLY,
            Prepare.NOT_CALLABLE,
            Prepare.STATICMETHOD,
            Prepare.SUPER,
        ]
    )
    new = r.choice([New.DELEGATE] * 5 + [New.RETURNS_INT, New.RETURNS_NAMESPACE])
    if base == "EnumMeta" and prepare in (Prepare.MAPPING, Prepare.DICT):
        prepare = Prepare.SUPER
    # One draw for each flag, in this order, whether or not it is set.
    flags = [flag for flag, chance in (("init", 0.3), ("call", 0.3), ("init_subclass", 0.3)) if r.random() < chance]
    return ObjectSpec(
        kind=ObjectKind.META,
        base=base,
        prepare=prepare,
        new=new,
        init="init" in flags,
        call="call" in flags,
        init_subclass="init_subclass" in flags,
    )


def entries_spec(r: random.Random) -> ObjectSpec:
    returns = r.choice(
        [
            Returns.REAL,
            Returns.META,
            Returns.META,
            Returns.PLAIN,
            Returns.EMPTY,
            Returns.LIST,
            Returns.CONFLICT,
            Returns.TWO,
        ]
    )
    lookup = r.choice([Lookup.METHOD] * 4 + [Lookup.GETATTR, Lookup.GETATTR_RAISES, Lookup.NOT_CALLABLE])
    return ObjectSpec(
        kind=ObjectKind.ENTRIES,
        returns=returns,
        lookup=lookup,
        meta=meta_spec(r) if returns is Returns.META else None,
    )


def sites_of(enum_object: ObjectSpec | None, enum: EnumSpec) -> list:
    """The hooks an environment's base offers: (site, takes a class name, a
    key, or nothing)."""
    sites = []
    if enum.getattr:
        sites.append((Site.ENUM_GETATTR, "Enum"))
    if enum.kind is EnumKind.PATCHED:
        sites += [(Site.ENUM_PREPARE, "class"), (Site.ENUM_NEW, "class"), (Site.ENUM_STORE, "key")]
    if not enum_object:
        return sites
    meta = enum_object if enum_object.kind is ObjectKind.META else enum_object.meta
    if enum_object.kind is ObjectKind.ENTRIES:
        sites.append((Site.MRO_ENTRIES, "*"))
    if meta:
        if meta.prepare not in (Prepare.INHERIT, Prepare.NOT_CALLABLE, Prepare.SUPER):
            sites.append((Site.PREPARE, "class"))
        if meta.prepare in (Prepare.LOGGING_DICT, Prepare.MAPPING, Prepare.SET_ONLY, Prepare.STATICMETHOD):
            sites += [(Site.STORE, "key"), (Site.STORE, "key")]
        sites.append((Site.NEW, "class"))
        if meta.init:
            sites.append((Site.INIT, "class"))
        if meta.call:
            sites.append((Site.METACLASS_CALLED, "class"))
        if meta.init_subclass:
            sites.append((Site.INIT_SUBCLASS, "class"))
    return sites


def selector(r: random.Random, takes: str, catalogue: dict) -> str:
    if takes == "class":
        return r.choice(catalogue["classes"]) if catalogue["classes"] else "*"
    if takes == "key":
        cls = r.choice(catalogue["classes"]) if catalogue["classes"] else None
        keys = [
            "__module__",
            "__qualname__",
            "__doc__",
            "__firstlineno__",
            "__static_attributes__",
            "__orig_bases__",
        ] + (catalogue["members"].get(cls, []) if cls else [])
        return r.choice(keys)
    return takes


TAMPERINGS = [
    "raise",
    "raise",
    "globals",
    "globals",
    "builtins",
    "reload",
    "second module object",
    "thread",
    "fail allocations",
    "recursion",
    "spec",
    "version",
    "warnings",
]
GLOBALS_TAMPERINGS = [
    Do.DELETE_ENUM,
    Do.DELETE_ENUM,
    Do.REPLACE_ENUM,
    Do.POISON,
    Do.INSERT_TEST,
    Do.ADD_A_NAME,
    Do.CLEAR_GLOBALS,
    Do.REPLACE_ENTRY,
    Do.DELETE_ENTRY,
]


def enum_of(r: random.Random) -> tuple[EnumSpec, ObjectSpec | None]:
    """What the import of "enum" finds, and the object it offers as Enum
    (whose hooks the environment's actions may use)."""
    base = r.choice(
        [
            "real",
            "patched",
            "none",
            "substitute",
            "substitute",
            "meta",
            "meta",
            "meta",
            "meta",
            "entries",
            "entries",
            "object",
        ]
    )
    enum_object = None
    if base == "real":
        enum = EnumSpec()
    elif base == "patched":
        enum = EnumSpec(kind=EnumKind.PATCHED)
    elif base == "none":
        enum = EnumSpec(kind=EnumKind.NONE)
    elif base == "object":
        if r.random() < 0.7:
            enum_object = meta_spec(r)
        enum = EnumSpec(kind=EnumKind.OBJECT, enum=enum_object)
    else:
        if base == "meta":
            enum_object = meta_spec(r)
        elif base == "entries":
            enum_object = entries_spec(r)
        elif r.random() < 0.8:
            enum_object = ObjectSpec(kind=r.choice(OBJECT_KINDS))
        under_enum = enum_object if enum_object is not None and r.random() < 0.85 else None
        answer = r.choice(["real", "plain", "raise " + r.choice(EXCEPTIONS)]) if r.random() < 0.3 else None
        name = r.choice(["int", "deleted"]) if r.random() < 0.1 else None
        # One draw for each flag, in this order, whether or not it is set.
        flags = [
            flag
            for flag, chance in (("package", 0.15), ("spec_logging", 0.15), ("submodule", 0.15))
            if r.random() < chance
        ]
        enum = EnumSpec(
            kind=EnumKind.MODULE,
            enum=under_enum,
            getattr=answer,
            name=name,
            package="package" in flags,
            spec_logging="spec_logging" in flags,
            submodule="submodule" in flags,
        )
    offered = enum_object if enum.enum is not None or base in ("meta", "entries") else None
    return enum, offered


def builtins_patches(r: random.Random) -> tuple[BuiltinsPatch, ...]:
    patches = []
    for what in r.sample(
        [Patch.BUILD_CLASS, Patch.IMPORT, Patch.ENUM, Patch.GETATTR, Patch.REPLACE_MODULE], r.choice([1, 2])
    ):
        if what in (Patch.BUILD_CLASS, Patch.IMPORT):
            patch = BuiltinsPatch(patch=what, delete=r.random() < 0.5)
        elif what is Patch.ENUM:
            patch = BuiltinsPatch(patch=what, value=ObjectSpec(kind=r.choice(OBJECT_KINDS)))
        elif what is Patch.GETATTR:
            patch = BuiltinsPatch(
                patch=what, answer=r.choice(["real", "plain", "int", None, "raise " + r.choice(EXCEPTIONS)])
            )
        else:
            patch = BuiltinsPatch(
                patch=what, value=ObjectSpec(kind=r.choice(OBJECT_KINDS)) if r.random() < 0.5 else None
            )
        patches.append(patch)
    return tuple(patches)


def environment(seed: int, index: int, catalogue: dict) -> Recipe:
    """The environment named by seed and index, for a catalogue of this shape.
    Every draw comes in a fixed order, so that seed and index rebuild it."""
    r = random.Random(f"{seed}:{index}")
    enum, offered = enum_of(r)
    dev_mode = r.random() < 0.1  # both runs: the debug allocator's hooks, more warnings shown
    sites = sites_of(offered, enum)
    actions: list[Action] = []
    builtins: tuple[BuiltinsPatch, ...] = ()
    recursion_limit: int | None = None
    spec: SpecBehaviour | None = None
    version = False
    warnings: str | None = None

    def action(
        do: Do,
        *,
        exception: str | None = None,
        value: ObjectSpec | None = None,
        propagate: bool | None = None,
        count: int | None = None,
        delta: int | None = None,
    ) -> None:
        if not sites:
            return
        site, takes = r.choice(sites)
        actions.append(
            Action(
                site=site,
                selector=selector(r, takes, catalogue),
                nth=r.choice([1, 1, 1, 2]),
                do=do,
                exception=exception,
                value=value,
                propagate=propagate,
                count=count,
                delta=delta,
            )
        )

    for tampering in r.sample(TAMPERINGS, r.choice([1, 1, 2])):
        if tampering == "raise":
            action(Do.RAISE, exception=r.choice(EXCEPTIONS))
        elif tampering == "globals":
            do = r.choice(GLOBALS_TAMPERINGS)
            action(do, value=ObjectSpec(kind=r.choice(OBJECT_KINDS)) if do is Do.REPLACE_ENUM else None)
        elif tampering == "builtins":
            builtins = builtins_patches(r)
            action(Do.DELETE_ENUM)
        elif tampering == "reload":
            action(Do.RELOAD, propagate=r.random() < 0.5)
        elif tampering == "second module object":
            action(Do.SECOND_MODULE, propagate=r.random() < 0.5)
        elif tampering == "thread":
            action(Do.THREAD)
        elif tampering == "fail allocations":
            action(Do.FAIL_ALLOCATIONS, count=r.choice([1, 2, 3, 5]), propagate=r.random() < 0.7)
        elif tampering == "recursion":
            if r.random() < 0.5:
                recursion_limit = r.choice([120, 200])
            action(Do.RECURSE, delta=r.choice([-25, 25]))
        elif tampering == "spec":
            spec = SpecBehaviour(
                attribute=r.choice(["parent", "submodule_search_locations", "loader"]),
                behaviour=r.choice(["raise AttributeError", "raise ValueError", "raise KeyError", "none", "value"]),
            )
        elif tampering == "version":
            version = True
            warnings = r.choice(["error", "error", "always", "ignore", "default"])
        elif tampering == "warnings":
            warnings = r.choice(["error", "always", "ignore"])
            action(Do.WARN)
    return Recipe(
        seed=seed,
        index=index,
        enum=enum,
        actions=tuple(actions),
        builtins=builtins,
        dev_mode=dev_mode,
        recursion_limit=recursion_limit,
        spec=spec,
        version=version,
        warnings=warnings,
    )


def as_recipe(spec) -> Recipe:
    """spec as a recipe: a Recipe already, or its data (a regression case's)."""
    return spec if isinstance(spec, Recipe) else Recipe.from_data({"seed": None, "index": None, "actions": [], **spec})


def departures_in_play(recipe: Recipe) -> list:
    """The departures whose normalisation an environment may need."""
    found = set()
    spec = recipe.to_data()
    text = json.dumps(spec)
    if "entries" in text:
        found.add(named("__orig_bases__").name)
    if '"store"' in text or "enum store" in text:
        found.add(named("__doc__ line").name)
    if "spec logging" in text:
        found.add(named("attribute message").name)
    enum = spec.get("enum", {})
    if enum.get("getattr") or enum.get("kind") == "object" or "enum getattr" in text:
        found.add(named("attribute hook").name)
    return sorted(found)


# ---------------------------------------------------------------------------
# Running one environment.


class Config:
    """Where the two runs come from: the interpreter, the reference source,
    the candidate (None: the compiled module as installed; or another
    source, interpreted), the test probe's folder, and the environment
    variables that show the compiled module another version."""

    def __init__(self, source, candidate=None, python=sys.executable, probe=None, version_env=None, site=None):
        self.source = pathlib.Path(source).resolve()
        self.candidate = pathlib.Path(candidate).resolve() if candidate else None
        self.site = site  # a folder first on the candidate's path, holding its compiled module
        self.python = python
        self.probe = probe
        self.version_env = version_env or {}
        self.catalogue = shape(self.source)
        self.docstrings = {inspect.cleandoc(doc) for doc in docstrings(self.source)}


VERSION_SHOWN = "3.80"


def version_warning() -> str:
    return (
        f"compile time Python version {VERSION[0]}.{VERSION[1]} of module '{NAME}' does not match runtime "
        f"version {VERSION_SHOWN}"
    )


def json_values(value):
    """value as JSON gives it back (lists for tuples, string keys): the job
    and the outcome travel as marshal data of these (differential_child.py),
    so the child and the comparison see what they saw through JSON."""
    return json.loads(json.dumps(value))


def run_child(config: Config, recipe: Recipe, mode: str) -> dict:
    """One fresh process; its outcome, or what ended it."""
    with tempfile.TemporaryDirectory(prefix="pellwick-differential-") as folder:
        job, out = pathlib.Path(folder) / "job", pathlib.Path(folder) / "outcome"
        source = config.source if mode == "reference" else config.candidate
        job.write_bytes(
            marshal.dumps(
                json_values(
                    {
                        "spec": recipe.to_data(),
                        "mode": "reference" if source else "candidate",
                        "classes": config.catalogue["classes"],
                        "source": str(source) if source else None,
                        "probe": config.probe,
                        "version_warning": version_warning() if recipe.version else None,
                    }
                ),
                4,
            )
        )
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONDEVMODE")}
        env["PYTHONHASHSEED"] = "0"
        # The child runs as a module (-m), first on the path as a script
        # would be: the interpreter reads it from its cached byte code, where a
        # script is compiled again in every process (a second of each under
        # emulation).
        paths = [str(HERE), str(TOOLS), *([str(config.site)] if config.site and mode == "candidate" else [])]
        env["PYTHONPATH"] = os.pathsep.join([*paths, *filter(None, [env.get("PYTHONPATH")])])
        if recipe.version and mode == "candidate" and not source:
            for key, value in config.version_env.items():
                # A sanitizer runtime preloaded by the session stays first.
                env[key] = f"{env[key]}:{value}" if key == "LD_PRELOAD" and env.get(key) else value
        # No time limit: the child watches its own progress, and one that
        # hangs ends with its stack (watch.py).
        options = ["-X", "faulthandler", *(["-X", "dev"] if recipe.dev_mode else [])]
        done = retry.run_process(
            [config.python, *options, "-m", CHILD, str(job), str(out)],
            run=watch.run,
            log=retry.warn,
            env=env,
            cwd=folder,
        )
        if out.exists():
            return json_values(marshal.loads(out.read_bytes()))
        if done.hang:
            return {"ended": "hung", "hang": done.hang, "stderr": done.stderr[-1500:]}
        return {"ended": f"exit status {done.returncode}", "stderr": done.stderr[-1500:]}


# What the interpreter reads of the imported object for an ImportError's
# message ("import message").
MESSAGE_READS = ("__name__", "__file__", "__spec__")


def normalise(outcome: dict, recipe: Recipe, config: Config, side: str) -> dict:
    """The outcome as it is compared: the departures' one changed fact mapped,
    what is ignored left out."""
    outcome = copy.deepcopy(outcome)
    if "ended" in outcome:
        return outcome
    result = outcome.get("result")
    catalogue = config.catalogue
    in_play = departures_in_play(recipe)
    if result and result[0] != "imported":
        kind, message, chain = result
        result[1] = normalised_message(kind, message)
        for link in chain:
            link[1] = normalised_message(*link)
        if "__doc__ line" in in_play:
            for cls, line in catalogue["docs"].items():
                if line is not None and outcome["line"] == line:
                    outcome["line"] = catalogue["class lines"][cls]
        if "__orig_bases__" in in_play and kind == "SystemError" and outcome["line"] is not None:
            outcome["line"] = class_line_of(outcome["line"], catalogue)
            if side == "reference":
                outcome["hooks"] = []  # the emulation's own frames
    if "attribute message" in in_play and VERSION >= (3, 12):
        outcome["log"] = [e for e in outcome["log"] if e[0] != "enum spec"]
    if side == "reference" and result and result[0] == "ImportError" and ["enum getattr", "Enum"] in outcome["log"]:
        # After its read of the name the interpreter reads the imported
        # object's name, file and spec through attribute access for its
        # fallback and message ("import message").
        last = len(outcome["log"]) - outcome["log"][::-1].index(["enum getattr", "Enum"])
        outcome["log"] = outcome["log"][:last] + [
            e for e in outcome["log"][last:] if e[:1] != ["enum getattr"] or e[1] not in MESSAGE_READS
        ]
    if VERSION >= (3, 13):
        outcome = docstrings_cleaned(outcome, config)
    if "attribute hook" in in_play and side == "reference" and result == ["ImportError", "cannot import name Enum", []]:
        outcome["hooks"] = []  # the emulation's frames: the compiled module raises its ImportError itself
    outcome["hooks"] = [
        name for i, name in enumerate(outcome.get("hooks", [])) if i == 0 or outcome["hooks"][i - 1] != name
    ]
    module = outcome.get("module")
    if module:
        module["items"] = [item for item in module["items"] if item[0] not in IGNORED_GLOBALS]
        if "__orig_bases__" in in_play:
            module["items"] = orig_bases_last(module["items"])
            for facts in module["classes"].values():
                facts["own"] = orig_bases_last(facts["own"])
    thread = outcome.get("thread")
    if type(thread) is list and len(thread) == 2 and thread[0] != "imported":
        thread[1] = normalised_message(*thread)
    return outcome


def orig_bases_last(pairs):
    """Key-value pairs (and the dictionaries described in their values) with
    "__orig_bases__" moved to the end: its place differs by design
    ("__orig_bases__"), its value does not."""

    def walk(value):
        if type(value) is dict and set(value) == {"dict"}:
            return {"dict": orig_bases_last(value["dict"])}
        return value

    pairs = [[key, walk(value)] for key, value in pairs]
    return [p for p in pairs if p[0] != "__orig_bases__"] + [p for p in pairs if p[0] == "__orig_bases__"]


def docstrings_cleaned(value, config: Config):
    """value with every docstring of the catalogue, as stored or as 3.13
    compiles it, in the form of inspect.cleandoc ("3.13 docstrings")."""
    if type(value) is str:
        cleaned = inspect.cleandoc(value)
        return cleaned if cleaned in config.docstrings else value
    if type(value) is list:
        return [docstrings_cleaned(v, config) for v in value]
    if type(value) is dict:
        return {k: docstrings_cleaned(v, config) for k, v in value.items()}
    return value


def normalised_message(kind: str, message: str) -> str:
    if kind == "ImportError" and message.startswith("cannot import name "):
        name = message[len("cannot import name ") :].split(" from ")[0].strip("'")
        return f"cannot import name {name}"
    if kind == "SystemError" and message.endswith("bad argument to internal function"):
        return "bad argument to internal function"
    if kind == "RecursionError":
        return message.split(" while ")[0]
    return message


def class_line_of(line: int, catalogue: dict) -> int:
    """The class statement whose body holds line (or line itself)."""
    starts = sorted((first, c) for c, first in catalogue["class lines"].items())
    found = line
    for start, _ in starts:
        if start <= line:
            found = start
    return found


def differences(candidate: dict, reference: dict) -> list[tuple[str, object, object]]:
    """[(what, candidate's, reference's)] where the two normalised outcomes differ."""
    out = []
    for key in sorted(set(candidate) | set(reference)):
        if candidate.get(key) != reference.get(key):
            out.append((key, candidate.get(key), reference.get(key)))
    return out


def check(config: Config, spec: Recipe | dict) -> list[tuple[str, object, object]]:
    """The differences of one environment (a Recipe, or its data).  A
    process that ended without its outcome (a crash, a hang, the harness's
    own failure) is one too."""
    recipe = as_recipe(spec)
    outcomes = {side: run_child(config, recipe, side) for side in ("candidate", "reference")}
    found = differences(
        normalise(outcomes["candidate"], recipe, config, "candidate"),
        normalise(outcomes["reference"], recipe, config, "reference"),
    )
    if not found and "ended" in outcomes["candidate"]:
        found = [("ended", outcomes["candidate"], outcomes["reference"])]
    return found


# ---------------------------------------------------------------------------
# Reducing a finding to a minimal environment.


def simpler(recipe: Recipe):
    """Environments one step simpler than the recipe, as recipes."""
    for data in simpler_data(recipe.to_data()):
        yield Recipe.from_data(data)


def simpler_data(spec: dict):
    """The data of environments one step simpler than spec's."""
    for key in ("actions", "builtins"):
        for i in range(len(spec.get(key, []))):
            smaller = copy.deepcopy(spec)
            del smaller[key][i]
            yield smaller
    for key in ("spec", "version", "warnings", "recursion_limit", "builtins", "dev mode"):
        if key in spec:
            smaller = copy.deepcopy(spec)
            del smaller[key]
            yield smaller
    enum = spec.get("enum", {})
    for key in ("getattr", "name", "package", "spec logging", "submodule"):
        if key in enum:
            smaller = copy.deepcopy(spec)
            del smaller["enum"][key]
            yield smaller
    meta = enum.get("Enum", {})
    for key in ("init", "call", "init_subclass"):
        if meta.get(key):
            smaller = copy.deepcopy(spec)
            del smaller["enum"]["Enum"][key]
            yield smaller
    for action in range(len(spec.get("actions", []))):
        if spec["actions"][action].get("nth", 1) != 1:
            smaller = copy.deepcopy(spec)
            smaller["actions"][action]["nth"] = 1
            yield smaller


def reduce(config: Config, spec) -> dict:
    """The smallest environment reached by removing parts of spec that still
    shows a difference, as data."""
    current = as_recipe(spec)
    progress = True
    while progress:
        progress = False
        for candidate in simpler(current):
            if check(config, candidate):
                current, progress = candidate, True
                break
    return current.to_data()


# ---------------------------------------------------------------------------
# Runs.


def run(
    config: Config,
    seed: int,
    count: int | None = None,
    minutes: float | None = None,
    jobs: int = 2,
    progress=None,
    start: int = 0,
) -> dict:
    """Checks environments seed:start, seed:start+1, ... until count are
    done or minutes have passed; returns {"checked": n, "findings": [(index,
    differences)], "minutes": m}."""
    started = time.monotonic()
    findings, checked = [], 0
    deadline = started + minutes * 60 if minutes else None
    indices = iter(range(start, start + count)) if count is not None else _count(start)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        running: dict[concurrent.futures.Future[list[tuple[str, object, object]]], int] = {}
        while True:
            while len(running) < jobs:
                if deadline and time.monotonic() > deadline:
                    break
                try:
                    index = next(indices)
                except StopIteration:
                    break
                spec = environment(seed, index, config.catalogue)
                running[pool.submit(check, config, spec)] = index
            if not running:
                break
            done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                index = running.pop(future)
                checked += 1
                found = future.result()
                if found:
                    findings.append((index, found))
                if progress:
                    progress(checked, len(findings), time.monotonic() - started, index, found)
    return {"checked": checked, "findings": findings, "minutes": (time.monotonic() - started) / 60}


def _count(start):
    i = start
    while True:
        yield i
        i += 1


def config_from_environment(source=None, site=None) -> Config:
    """The configuration of a run inside a target's environment, as the
    sessions set it up (the suite's settings name the test tools: the probe
    and the version shim)."""
    source = source or oracle.SOURCE
    tools = suite_config.load().test_tools
    tools = str(pathlib.Path(tools).resolve()) if tools else None  # the children run elsewhere
    probe = str(pathlib.Path(tools) / "tests" / "native") if tools else None
    version_env = {}
    if tools:
        version_env = shim_env(pathlib.Path(tools), number=0x03500100, text="3.80.1")
    return Config(source, probe=probe, version_env=version_env, site=site)


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description="the compiled module against its source, in hostile environments")
    parser.add_argument("command", choices=["run", "show", "reduce"])
    parser.add_argument("numbers", nargs="*", type=int)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--count", type=int)
    parser.add_argument("--minutes", type=float)
    parser.add_argument(
        "--jobs",
        type=int,
        default=len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 2,
    )
    parser.add_argument("--source", type=pathlib.Path)
    args = parser.parse_args(argv)
    config = config_from_environment(args.source)
    if args.command == "show":
        seed, index = args.numbers
        print(json.dumps(environment(seed, index, config.catalogue).to_data(), indent=2))
        return 0
    if args.command == "reduce":
        seed, index = args.numbers
        spec = environment(seed, index, config.catalogue)
        print(json.dumps(reduce(config, spec), indent=2))
        return 0
    seed = args.seed if args.seed is not None else int(time.time())
    print(f"differential run: seed {seed}, Python {sys.version.split()[0]}, candidate: the compiled module", flush=True)

    interactive = sys.stdout.isatty()

    def progress(checked, found, elapsed, index, differences):
        line = f"{checked} environments, {found} findings, {elapsed / 60:.1f} min"
        if interactive:
            print(f"\r{line}", end="", flush=True)
        elif checked % 50 == 0:
            print(line, flush=True)
        if differences:
            print(f"\nfinding: seed {seed} index {index} (rebuild: differential.py show {seed} {index})")
            for what, candidate, reference in differences:
                print(
                    f"  {what}:\n    compiled:  {json.dumps(candidate)[:600]}\n    reference: "
                    f"{json.dumps(reference)[:600]}"
                )
            print(f"  reduced: {json.dumps(reduce(config, environment(seed, index, config.catalogue)))}", flush=True)

    summary = run(config, seed, count=args.count, minutes=args.minutes, jobs=args.jobs, progress=progress)
    print(
        f"\n{summary['checked']} environments in {summary['minutes']:.1f} min, "
        f"{len(summary['findings'])} findings (seed {seed})"
    )
    return 1 if summary["findings"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
