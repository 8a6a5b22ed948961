"""The compiled module against its own source, in generated hostile
environments (tests/support/differential.py): every environment is
imported in two fresh processes, once from the compiled module and once
from pellwick.py, and the normalised outcomes must be equal except where
the departures table says why.

Each target runs a budget of environments from a fixed seed (an offset per
target, so that the targets cover different ones); ``./dev fuzz`` runs long
runs from any seed.  Findings, reduced to minimal environments, stay below
as regression cases; the tester shows that it reports a mutated source."""

import copy
import json
import re

import pytest

import differential
from conftest import CATALOGUE, CONFIG, DEBUG_INTERPRETER, EXT_SUFFIX, HERE, SANITIZED, SOURCE, VERSION, tools_dir
from pellwick_tools import oracle
from pellwick_tools.parts import Part

SEED = 2026
CHUNK = 25


def budget() -> int:
    """Environments per target: the session's differential_budget, which it
    sets per platform (every process is slow under emulation and Wine)."""
    if CONFIG.differential_budget:
        return CONFIG.differential_budget
    return 50 if SANITIZED else 100 if DEBUG_INTERPRETER else 150


# Each platform's place in the offsets, by the interpreter's extension
# suffix (which names its build's platform, as the kernel's machine name
# does not for i386 programs on x86-64).
PLACES = (
    "x86_64-linux",
    "win_amd64",
    "aarch64-linux",
    "i386-linux",
    "arm-linux",
    "powerpc64le-linux",
    "s390x-linux",
    "riscv64-linux",
)


def offset() -> int:
    """Where this target's environments start: apart for every interpreter,
    build and platform."""
    place = next((i for i, name in enumerate(PLACES) if name in EXT_SUFFIX), len(PLACES))
    return (VERSION[1] * 10 + place) * 10000 + (5000 if DEBUG_INTERPRETER else 0)


@pytest.fixture(scope="module")
def config():
    tools_dir()  # the probe and the version shim are needed
    return differential.config_from_environment(SOURCE)


def report(found) -> str:
    return "\n".join(
        f"{what}:\n  compiled:  {json.dumps(c)[:800]}\n  reference: {json.dumps(r)[:800]}" for what, c, r in found
    )


@pytest.mark.parametrize("chunk", range((budget() + CHUNK - 1) // CHUNK))
def test_generated_environments(config, chunk):
    start = offset() + chunk * CHUNK
    count = min(CHUNK, budget() - chunk * CHUNK)
    summary = differential.run(config, SEED, count=count, jobs=2, start=start)
    assert summary["checked"] == count
    findings = [
        f"seed {SEED} index {index} (differential.py show {SEED} {index}):\n{report(found)}"
        for index, found in summary["findings"]
    ]
    assert not findings, "\n\n".join(findings)


# Findings of earlier runs, each reduced to a minimal environment: what the
# tester first reported there, and what the finding became.  A selector
# "class N" names the catalogue's N-th class (its last, where it has
# fewer), "member M of class N" that class's M-th member, whatever
# pellwick.py holds.
REGRESSIONS = {
    "an imported object that is not a module": (
        {"enum": {"kind": "object"}},
        'the interpreter reads the object\'s __name__ through __getattr__ for its message: "import message"',
    ),
    "the enumeration's own namespace, logged": (
        {"enum": {"kind": "patched"}},
        '3.13\'s stored docstrings in the log: "3.13 docstrings" covers every text of the outcome',
    ),
    "__import__ deleted from builtins": (
        {
            "enum": {
                "kind": "object",
                "Enum": {"kind": "meta", "base": "type", "prepare": "mapping", "new": "delegate"},
            },
            "builtins": [{"patch": "__import__", "delete": True}],
        },
        "the source loader's own machinery needs __import__: the reference compiles pellwick.py up front",
    ),
    "__mro_entries__ giving a class whose __prepare__ is a staticmethod": (
        {
            "enum": {
                "kind": "module",
                "Enum": {
                    "kind": "entries",
                    "returns": "meta",
                    "lookup": "getattr",
                    "meta": {"kind": "meta", "base": "type", "prepare": "staticmethod", "new": "delegate"},
                },
            }
        },
        'the emulation of "__orig_bases__" for every kind of __prepare__',
    ),
    "an imported module whose __spec__ logs": (
        {"enum": {"kind": "module", "spec logging": True}},
        'from 3.12 the attribute read words its message from __spec__: "attribute message" (seen on 3.13 too)',
    ),
    "the attribute hook's own action raising": (
        {
            "enum": {"kind": "module", "getattr": "raise KeyError"},
            "actions": [{"site": "enum getattr", "selector": "Enum", "nth": 1, "do": "raise", "exception": "Boom"}],
        },
        '"attribute hook" applies to whatever the hook raises',
    ),
    "the module's globals cleared before a class statement": (
        {
            "enum": {
                "kind": "module",
                "Enum": {"kind": "meta", "base": "type", "prepare": "logging dict", "new": "delegate"},
            },
            "actions": [{"site": "prepare", "selector": "class 2", "nth": 1, "do": "clear globals"}],
        },
        'the interpreter\'s __module__ fell back to builtins.__name__: "__module__" emulated in the builtins too',
    ),
    "an attribute hook raising MemoryError": (
        {"enum": {"kind": "module", "getattr": "raise MemoryError"}},
        "the chain compared as a traceback shows it (a suppressed context is not shown)",
    ),
    "a package's from-list read raising": (
        {
            "enum": {"kind": "module", "getattr": "real", "package": True},
            "actions": [
                {"site": "enum getattr", "selector": "Enum", "nth": 1, "do": "raise", "exception": "MemoryError"}
            ],
        },
        "the import system's look at a package's from-list is not the statement's read: no ImportError",
    ),
    "a mapping namespace with replaced bases": (
        {
            "enum": {
                "kind": "module",
                "Enum": {
                    "kind": "entries",
                    "returns": "meta",
                    "lookup": "method",
                    "meta": {"kind": "meta", "base": "type", "prepare": "mapping", "new": "delegate"},
                },
            }
        },
        'the SystemError of "__orig_bases__", at the class statement\'s line',
    ),
    "a class replaced by its namespace": (
        {
            "enum": {
                "kind": "module",
                "Enum": {
                    "kind": "entries",
                    "returns": "meta",
                    "lookup": "method",
                    "meta": {"kind": "meta", "base": "type", "prepare": "dict", "new": "returns namespace"},
                },
            }
        },
        "__orig_bases__'s place in any dictionary of the outcome",
    ),
    "a thread importing meanwhile": (
        {
            "enum": {
                "kind": "module",
                "Enum": {
                    "kind": "entries",
                    "returns": "meta",
                    "lookup": "method",
                    "meta": {"kind": "meta", "base": "type", "prepare": "mapping", "new": "returns int"},
                },
            },
            "actions": [{"site": "mro_entries", "selector": "*", "nth": 1, "do": "import from a thread"}],
        },
        "the thread's SystemError compared without the interpreter's source location",
    ),
    "a thread importing while the import fails": (
        {
            "enum": {"kind": "module", "Enum": {"kind": "meta", "base": "type", "prepare": "int", "new": "delegate"}},
            "actions": [{"site": "prepare", "selector": "class 1", "nth": 1, "do": "import from a thread"}],
        },
        "CI under emulation (cp311-manylinux_aarch64, seed 2026 index 1120005), in either run now and then: the "
        "interpreter's check of an entry still initialising is not atomic, so a thread may take the half-made "
        "module; the hook holds until the thread waits on the module lock or has finished",
    ),
    "a namespace that is not a mapping, with replaced bases": (
        {
            "enum": {
                "kind": "module",
                "Enum": {
                    "kind": "entries",
                    "returns": "meta",
                    "lookup": "method",
                    "meta": {"kind": "meta", "base": "type", "prepare": "set only", "new": "returns int"},
                },
            }
        },
        '"__orig_bases__" fails a namespace that is not a dictionary whatever it is',
    ),
    "a poisoned key in the globals": (
        {
            "enum": {
                "kind": "module",
                "Enum": {"kind": "meta", "base": "type", "prepare": "logging dict", "new": "delegate"},
            },
            "actions": [{"site": "new", "selector": "class 1", "nth": 1, "do": "poison"}],
        },
        'the 3.9 form\'s global lookup ("3.9 global lookup"); the harness must not compare keys it describes',
    ),
    "a poisoned key in the globals, Enum in the builtins": (
        {
            "enum": {
                "kind": "module",
                "Enum": {"kind": "meta", "base": "type", "prepare": "mapping", "new": "delegate"},
            },
            "actions": [{"site": "new", "selector": "class 1", "nth": 1, "do": "poison"}],
            "builtins": [{"patch": "Enum", "value": {"kind": "plain"}}],
        },
        "a long run on 3.9 (seed 1797214181, index 1809): the 3.9 form's lookup goes on to the builtins, so its "
        "departure is emulated in the reference's lookup, not mapped onto its outcome",
    ),
    "an interrupt from the attribute hook": (
        {"enum": {"kind": "module", "getattr": "raise KeyboardInterrupt"}},
        "what is not an Exception propagates unchanged from the module, as from the interpreter",
    ),
    "builtins patched twice": (
        {
            "enum": {"kind": "patched"},
            "builtins": [{"patch": "__build_class__", "delete": True}, {"patch": "__import__", "delete": False}],
            "actions": [{"site": "enum new", "selector": "class 1", "nth": 1, "do": "delete Enum"}],
        },
        '"builtins": neither run calls what the environment put there',
    ),
}


def on_catalogue(spec: dict, catalogue=CATALOGUE) -> dict:
    """spec with its selectors "class N" and "member M of class N" naming the
    catalogue's classes and members."""
    spec = copy.deepcopy(spec)
    for action in spec.get("actions", []):
        named = re.fullmatch(r"(?:member (\d+) of )?class (\d+)", action["selector"])
        if not named or not catalogue.classes:
            continue
        cls = catalogue.classes[min(int(named.group(2)), len(catalogue.classes)) - 1]
        if named.group(1) is None:
            action["selector"] = cls.name
        elif cls.members:
            action["selector"] = cls.members[min(int(named.group(1)), len(cls.members)) - 1].stored_name
    return spec


@pytest.fixture(scope="module")
def cases_config():
    """The configuration of the regression cases: none needs the probe or
    the version shim, which the core of the suite runs without."""
    return differential.config_from_environment(SOURCE)


@pytest.mark.core
@pytest.mark.part(Part.REGRESSION_CASES)
@pytest.mark.parametrize("spec, note", REGRESSIONS.values(), ids=REGRESSIONS.keys())
def test_regression_case(cases_config, spec, note):
    found = differential.check(cases_config, {"seed": None, "index": None, "actions": [], **on_catalogue(spec)})
    assert not found, f"{note}\n{report(found)}"


# The tester reports a candidate that is not what the source defines: the
# changed catalogue, mutated.
CHANGED = HERE / "catalogues" / "changed.py"


def swap_two_members(lines):
    """The first two members of a class that has two, swapped (single-line
    assignments, as the changed catalogue's first class has them)."""
    first, second = next(c.members[:2] for c in oracle.read(CHANGED).classes if len(c.members) > 1)
    lines = list(lines)
    lines[first.line - 1], lines[second.line - 1] = lines[second.line - 1], lines[first.line - 1]
    return lines


MUTATIONS = {
    "two members swapped": swap_two_members,
    "an extra statement": lambda lines: lines + ["EXTRA = {}\n"],
    "a statement moved down a line": lambda lines: lines[:2] + ["\n"] + lines[2:],
}
# A success, a failure at the first class statement, and one in a member's store.
PROBES = [
    {"enum": {}},
    {
        "enum": {
            "kind": "module",
            "Enum": {"kind": "meta", "base": "type", "prepare": "logging dict", "new": "delegate"},
        },
        "actions": [{"site": "new", "selector": "class 1", "nth": 1, "do": "raise", "exception": "Boom"}],
    },
    {
        "enum": {
            "kind": "module",
            "Enum": {"kind": "meta", "base": "type", "prepare": "logging dict", "new": "delegate"},
        },
        "actions": [
            {"site": "store", "selector": "member 2 of class 1", "nth": 1, "do": "raise", "exception": "KeyError"}
        ],
    },
]


@pytest.mark.parametrize("mutate", MUTATIONS.values(), ids=MUTATIONS.keys())
@pytest.mark.part(Part.DIFFERENTIAL_SELF_CHECK)
def test_a_mutated_source_is_reported(tmp_path, mutate):
    mutated = tmp_path / "pellwick.py"
    mutated.write_text("".join(mutate(CHANGED.read_text(encoding="utf-8").splitlines(keepends=True))), encoding="utf-8")
    probes = [on_catalogue(spec, oracle.read(CHANGED)) for spec in PROBES]
    config = differential.Config(CHANGED, candidate=mutated)
    found = [differential.check(config, {"seed": None, "index": None, "actions": [], **spec}) for spec in probes]
    assert any(found), "the mutated source was not told from its original"
    # The same source as candidate is no difference: the mutation is what was found.
    same = differential.Config(CHANGED, candidate=CHANGED)
    assert not any(differential.check(same, {"seed": None, "index": None, "actions": [], **spec}) for spec in probes)
