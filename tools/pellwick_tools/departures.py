"""Every observable way in which the compiled module departs from
pellwick.py on purpose, each with its reason, in one table: the
differential tester (tests/support/differential.py) says of each how it
compares the two despite it, and the user's page lists them
(docs/departures.md, generated from this table: ./dev departures).

Standard library only: the tester reads it in every target's interpreter.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass


@dataclass(frozen=True)
class Departure:
    """What the compiled module does otherwise than pellwick.py executed by
    the interpreter, why, and how the differential tester compares the two
    (emulated in the reference, normalised, or not compared)."""

    name: str
    what: str
    why: str
    tested: str


@dataclass(frozen=True)
class NotCompared:
    """What the tester does not compare at all, and why."""

    what: str
    why: str


DEPARTURES = (
    Departure(
        "builtins",
        "A replaced or deleted builtins.__build_class__ or builtins.__import__ is not used: the module runs the "
        "class-creation protocol and the import itself, as its runtime's routines.",
        "The body is compiled: its class statements and its import run through the runtime's own routines, which "
        "follow the interpreter's protocol step by step, not through the hooks that the evaluation loop looks up for "
        "source code.",
        "emulated: the reference's frames see the interpreter's own two (PinnedBuiltins)",
    ),
    Departure(
        "builtins module",
        "A name missing from the module's globals is read as an attribute of the builtins module that execution found "
        "in sys.modules (added there if missing), so a module __getattr__ there answers: the global lookup's fallback.",
        "The runtime keeps the builtins module that execution found and reads every name the globals lack from it, the"
        " one global lookup of every form.",
        "emulated: the reference's builtins read every other name from that module",
    ),
    Departure(
        "import message",
        'The ImportError of a name the imported module lacks says "cannot import name Enum" (the name\'s text), '
        "without the interpreter's quotes and \"from 'enum' (...)\" tail, and sets no name or path; its fallback reads"
        " the module's name from its dictionary.",
        "The runtime's import routine raises the interpreter's message for that routine (\"cannot import name %S\"), "
        "the same on every version, rather than the wording of each version's import statement.",
        "normalised: the message up to the name, without quotes; the reference's reads of the imported object's "
        "__name__ are not compared",
    ),
    Departure(
        "attribute hook",
        "An Exception that the imported module's attribute hook raises for the name becomes that ImportError (what is "
        "not an Exception propagates unchanged).",
        "So that a program that falls back when the import fails (except ImportError) catches it, while an interrupt, "
        'SystemExit or GeneratorExit still propagates (README, "When an import fails").',
        "emulated: the environment's hook raises the ImportError itself in the reference",
    ),
    Departure(
        "__module__",
        "__module__ is stored from the module's name constant; the namespace is never asked for __name__.",
        "The classes belong to the module's fixed name, whatever the module's globals hold when the class statement "
        "runs.",
        "emulated: the environment's namespaces do not answer __name__ in the reference, and its builtins answer the "
        "module's name where the globals lack it",
    ),
    Departure(
        "__orig_bases__",
        "__orig_bases__ goes into a dictionary namespace through PyDict_SetItemString right after the namespace is "
        "seeded, before the body; a namespace that is not a dictionary gets SystemError there, at the class "
        "statement's line.",
        "The runtime seeds a class's namespace in one step before its body; a namespace that is no dictionary is an "
        "error of that step.",
        "emulated in the environment's namespaces; its place in a dictionary of the outcome is not compared, its value"
        " is; the SystemError's line is compared as its class statement's",
    ),
    Departure(
        "__prepare__ result",
        "A __prepare__ result is taken whatever its type.",
        "The runtime stores into the namespace through the mapping protocol and leaves it to a store to fail, with "
        "that store's own error.",
        "emulated: the reference's class statement gets a mapping that stores into the object",
    ),
    Departure(
        "__doc__ line",
        "A failure while seeding __doc__ reports the class statement's line, not the docstring's: the seeding is the "
        "namespace preparation's step.",
        "Seeding the namespace is one step of the class construction, whose failure point is the class statement's.",
        "normalised: a failure on a docstring's line is compared at its class statement's",
    ),
    Departure(
        "__test__",
        "__test__ = {} is always stored.",
        "An empty __test__ gives doctest nothing to collect from the compiled module.",
        "emulated by the reference loader",
    ),
    Departure(
        "re-execution",
        "A second execution of the module object being (or having been) executed returns at once; one executed module "
        "object per process, which every later creation returns; another object's execution is refused.",
        "The module's state is process-wide: one interpreter, one executed module object per process.",
        "emulated by the reference loader",
    ),
    Departure(
        "creation",
        "The module is created by its creation slot from the spec's name, loader, origin, parent and search locations.",
        "An extension module makes its module object in its creation slot (multi-phase initialisation), where a source"
        " module's loader makes it.",
        "emulated by the reference loader",
    ),
    Departure(
        "kept state",
        "The module state keeps the last execution's module dictionary, and the executed module object, for the rest "
        "of the process.",
        "The module's state is process-wide and released only when the process ends.",
        "emulated by the reference loader",
    ),
    Departure(
        "extension_runtime",
        'Execution adds the module "extension_runtime" to sys.modules.',
        "The switch that adds the implementation line to traceback entries (impl_line_in_traceback) lives there, "
        "shared with any code of the process.",
        "emulated by the reference loader",
    ),
    Departure(
        "registration",
        "Execution enters the module in sys.modules under its own name when no entry is there, whatever name its "
        "spec gave it; when execution then fails, the entry that it made is removed while it still holds the failed "
        "module object, so that a later import starts again from creation instead of returning the empty module.",
        "The module's classes are the catalogue's under its one fixed name, however a loader named it; an entry "
        "that a failed execution left would answer a later import with a module that has none of them.",
        "emulated by the reference loader",
    ),
    Departure(
        "version check",
        "A deliverable run by another interpreter version issues the RuntimeWarning of its version check.",
        "A deliverable is built against one interpreter version's C API and tells when another runs it.",
        "emulated: the reference warns the same where the candidate is shown another version",
    ),
    Departure(
        "__builtins__",
        "The module's __builtins__ is the builtins module, not its dictionary.",
        "The execution sequence stores the builtins module that it keeps in its state.",
        'not compared: its value is named "builtins" on both sides',
    ),
    Departure(
        "attribute message",
        "From 3.12 the import statement's attribute read of the name, which is not the suppressing one, words the "
        "module's AttributeError and so reads the module's __spec__ (_initializing; from 3.13 also has_location and "
        "_uninitialized_submodules) where the interpreter's suppressing read does not.",
        "The runtime's import routine reads the name with the plain attribute read, whose AttributeError on a module "
        "words itself from the module's spec.",
        "normalised from 3.12: the reads of an imported module's __spec__ are not compared",
    ),
    Departure(
        "3.9 global lookup",
        "The 3.9 form clears an error raised by a key comparison during the module-dictionary lookup and asks the "
        "builtins instead.",
        "The 3.9 form's dictionary lookup with a known hash is the one that 3.9's C API offers, and it reports no "
        "errors.",
        "emulated on 3.9: the environment's poisoned key compares unequal to the reference's own lookups instead of "
        "raising",
    ),
    Departure(
        "3.13 docstrings",
        "From 3.13 the interpreter strips the common indentation of docstrings; the module keeps the catalogue's text "
        "as stored (README).",
        "The compiled module stores the catalogue's text exactly as written; 3.13's compiler strips source docstrings.",
        "normalised from 3.13: every docstring of the catalogue in the outcome is compared through inspect.cleandoc",
    ),
    Departure(
        "frames",
        "The module runs the body without interpreter frames (none for the module, the class bodies and the source "
        "loader), so a hook runs up to four frames shallower.",
        "The body is compiled code and runs in no interpreter frame.",
        "the recursion environments stay at least 25 frames from the limit, where the difference cannot change the "
        "outcome; a RecursionError's wording is compared up to \" while\"; runs of one function's frames on a "
        "traceback are compared as one",
    ),
    Departure(
        "traceback",
        "A failure adds one traceback entry at the failing statement's line; the interpreter adds one per frame.",
        "The module has no frames: a failure gets one traceback entry, synthesised at the failing statement's line of "
        "pellwick.py.",
        "compared: the innermost line in pellwick.py and the environment's hooks after it",
    ),
)

# What is not compared at all, and why.
IGNORED_GLOBALS = ("__file__", "__cached__", "__loader__", "__spec__", "__warningregistry__")
IGNORED = (
    NotCompared(
        "__file__, __cached__, __loader__, __spec__",
        "the loader and the file differ by construction: an extension module and a source file",
    ),
    NotCompared(
        "__warningregistry__",
        "a warning that code called by the body raises is the module frame's in the interpreter and the import "
        "system's with the compiled module, which has no frames; the warnings themselves are compared",
    ),
    NotCompared(
        "ImportError.name and .path",
        "the interpreter's ImportError names the module; the module's does not (\"import message\")",
    ),
    NotCompared(
        "SystemError's location prefix", "PyErr_BadInternalCall names a file and line of the interpreter's own"
    ),
)


def named(name: str) -> Departure:
    """The departure of that name (a KeyError for a name the table lacks)."""
    for departure in DEPARTURES:
        if departure.name == name:
            return departure
    raise KeyError(f"no departure {name!r}")


def markdown() -> str:
    """docs/departures.md: the table as the user's page shows it."""

    def cell(text: str) -> str:
        # Underscores stay underscores (__module__, not bold), bars stay in their cell.
        return text.replace("|", "\\|").replace("_", "\\_")

    out = [
        "# Where the compiled module departs from pellwick.py",
        "",
        "Generated from `tools/pellwick_tools/departures.py` by `./dev departures > docs/departures.md`; the "
        "suite checks that it is current. The compiled module defines what `pellwick.py` defines and fails where "
        "it fails, with the interpreter's messages; these are the ways, all on purpose, in which a program can "
        "tell the two apart. Each row says what differs, why, and how the differential tester compares the two "
        "despite it ([the test suite](testing.md)).",
        "",
        "| departure | what the compiled module does | why | how the tester compares |",
        "|---|---|---|---|",
    ]
    out += [f"| {cell(d.name)} | {cell(d.what)} | {cell(d.why)} | {cell(d.tested)} |" for d in DEPARTURES]
    out += ["", "## Not compared", "", "| what | why |", "|---|---|"]
    out += [f"| {cell(n.what)} | {cell(n.why)} |" for n in IGNORED]
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.stdout.write(markdown())
