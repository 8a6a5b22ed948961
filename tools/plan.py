"""What each check proves where: the one table of the design of CI's run.

``./dev test`` runs the whole suite on every target.  CI (``./dev ci``,
which .ci/run runs) has an hour on two cores for 43 targets, most of them
emulated or under Wine, so it proves some things on every target in every
run and others once for each architecture, operating system or compiler,
where the proof is the same code on every interpreter of it.  PLAN says
which, and why:

- a check row (``tests``, ``core``, ``changed``, ``golden``, ``sanitize``,
  ``valgrind``) names the targets whose session of that check CI runs; a
  target that no ``tests`` row names runs ``core`` instead; the ``changed``
  and ``golden`` sessions exist for the targets their rows name only;
- a part row (``part: NAME``) names the targets on which that part of the
  suite runs, in ``./dev test`` and, unless a ``ci part: NAME`` row narrows
  it, in CI; the suite skips it elsewhere, saying where it runs and why
  (PELLWICK_NOT_RUN).

Where a check cannot run at all (the sanitizers under qemu-user, say), the
noxfile's NOT_RUN says so; that is not a choice of this table.
"""

from __future__ import annotations

import fnmatch

# The targets that run the whole suite in CI besides every x86-64 one: one
# interpreter of each other architecture and of Windows.
# Their interpreters are chosen for what they add and for their cost: the
# 3.9 form on 32-bit x86, which runs natively; elsewhere 3.13 of trixie and
# 3.14, whose balance scans weigh few sites (3.10 to 3.12 leak a class per
# failure at some of theirs, 3.9 has many tolerated failures, 3.15.0 crashes
# under allocation failure of its own: under emulation or Wine those scans
# took three to eight times as long).  Not forky's 3.13.15 (s390x's and
# ppc64el's 3.13): it corrupts its own heap under allocation failure (a
# one-line module's import crashes), so its scan's crashes are replayed in
# new processes, and its whole suite takes longer than 3.14's there.
WHOLE_SUITE_ELSEWHERE = ("cp39-manylinux_i686", "cp313-manylinux_aarch64", "cp314-manylinux_armv7l",
                         "cp314-manylinux_ppc64le", "cp314-manylinux_s390x", "cp313-manylinux_riscv64",
                         "cp313-win_amd64")
ONE_PER_ARCHITECTURE = ("cp313-manylinux_x86_64", "cp315d-manylinux_x86_64", *WHOLE_SUITE_ELSEWHERE)
# What runs the whole suite in CI natively or on Windows, of those.
NATIVE_AND_WINDOWS = tuple(t for t in ("cp313-manylinux_x86_64", *WHOLE_SUITE_ELSEWHERE)
                           if t.endswith(("x86_64", "i686", "win_amd64")))

# (what, the targets (identifiers or patterns), why)
PLAN = (
    ("tests", ("cp3?-manylinux_x86_64", "cp3??-manylinux_x86_64"),
     "every interpreter version runs the whole suite natively in every run; the debug interpreters take the "
     "core, which runs the import, a failure at each statement and the regression cases under their assertions "
     "and debug allocator (their whole suite, four minutes on cp315d, runs in ./dev test)"),
    ("tests", WHOLE_SUITE_ELSEWHERE,
     "every other architecture and Windows runs the whole suite on one interpreter in every run: what differs "
     "there is the compiler, the word size and byte order, the C library and the ABI, the same for each of its "
     "interpreters, whose version branches the x86-64 runs cover"),
    ("core", ("every other target",),
     "every target proves in every run that it builds, that it imports its exact catalogue, that a failure at "
     "each statement names that statement's line, and that the differential tester's regression cases pass: "
     "the suite's tests marked core, which the whole suite includes"),
    ("changed", ("cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
     "the whole suite with pellwick.py replaced by tests/catalogues/changed.py (members added, removed and "
     "changed, a third class with a non-ASCII docstring, a private member), in a copy of the tree, once for "
     "each runtime form natively: every expectation of the suite comes from the catalogue as it stands, and an "
     "expectation written for today's catalogue fails here the day it is written"),
    ("golden", ("cp38-manylinux_x86_64", "cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
     "where pellwick.py is not the shipped catalogue, its golden tables (tests/golden/) are checked against a "
     "build of it: the reference form, the 3.9 form, and 3.13's class statements with their own failure "
     "points; where it is, every target's suite checks them against its own build and these sessions skip"),
    ("sanitize", ("cp38-manylinux_x86_64", "cp39-manylinux_x86_64", "cp311-manylinux_x86_64",
                  "cp313-manylinux_x86_64"),
     "every version branch of runtime/interpreter_forms.h takes each of its values on 3.8, 3.9 (its own "
     "form), 3.11 or 3.13: 3.10 parses the version text and sets the frame's line as 3.8 does and calls as 3.11 "
     "does; 3.12 looks up and reads the thread state as 3.11 does and keeps one raised exception, looks the "
     "switch up and declares its interpreter slot as 3.13 does; 3.14 and 3.15 take 3.13's branches, and their "
     "debug interpreters run the core (./dev test: the whole suite) under the debug allocator's checks"),
    ("valgrind", ("cp313-manylinux_x86_64",),
     "memcheck multiplies a run's time by ten or more: it runs the shipped (optimised, stripped) build once, "
     "on 3.13, whose branches 3.14 and 3.15 take; the sanitizer build covers every other branch"),
    ("part: second build", ONE_PER_ARCHITECTURE,
     "two builds of one commit are compared once for each compiler: GCC 12 and, for a debug build, GCC 16 on "
     "x86-64, each other architecture's own GCC, MSVC"),
    ("ci part: second build", NATIVE_AND_WINDOWS,
     "in CI GCC 12 natively (x86-64, i686) and MSVC; GCC 16 (a debug interpreter's, which CI runs the core on) "
     "and an emulated architecture's compiler, whose output does not change from run to run unless the sources "
     "do (which every compiler then shows), are compared in ./dev test"),
    ("part: changed catalogue", WHOLE_SUITE_ELSEWHERE,
     "a changed catalogue and a refused one are built beside the deliverable once for each other architecture "
     "and Windows (natively the changed-TARGET sessions run the whole suite on the changed catalogue): the build "
     "is the same code everywhere"),
    ("ci part: changed catalogue", ("cp39-manylinux_i686",),
     "in CI on 32-bit x86, natively; under emulation and Wine (two builds and a differential run of minutes) "
     "in ./dev test"),
    ("part: catalogue at scale", ("cp312-manylinux_x86_64", "cp39-manylinux_x86_64"),
     "a catalogue of 10,000 members is built once for each form, natively: its tables have the same layout on "
     "every platform, and a build of it takes minutes under emulation"),
    ("part: planted leak", ("*-manylinux_x86_64", "cp313-win_amd64"),
     "the balance scan is the same code on every architecture: it is shown failing on a planted leak natively "
     "and on Windows"),
    ("part: planted leak, not placed", ("cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
     "the judgement of growth that a platform's stacks cannot place (32-bit ARM's) is the same Python "
     "everywhere: it is shown failing on the planted leak natively, on the 3.9 form and on 3.13, and it judges "
     "the growth of 32-bit ARM's own interpreters"),
    ("part: planted handled exception", ("cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
     "the check for an exception left current as the one being handled is the same Python on every "
     "interpreter: it is shown failing on a planted fault natively, on 3.9 and 3.13, the probe's two ways of "
     "planting it (before and from 3.12); forky's 3.13.15 leaves enum's KeyError with pellwick.py too, and its "
     "whole suite passes in ./dev test"),
    ("part: coexistence", ("*-manylinux_x86_64", "cp313-win_amd64"),
     "the installs beside the framework's package put the same files in the same places on every Linux "
     "architecture: natively and on Windows"),
    ("part: type checking", ("*-manylinux_x86_64", "cp313-win_amd64"),
     "mypy reads the same stubs everywhere (stubtest against each compiled module is a part of its own): "
     "natively and on Windows"),
    ("part: stubtest", ("*",),
     "stubtest compares the stub with each compiled module's contents"),
    ("ci part: stubtest", ("*-manylinux_x86_64", "*-manylinux_i686", "*-win_amd64"),
     "in CI natively and on Windows: the contents are the catalogue, which the core shows exact on every target, "
     "and mypy under emulation takes a minute of the whole suite"),
    ("part: differential self-check", ("*-manylinux_x86_64",),
     "the tester is shown reporting a mutated source natively: it is the same Python everywhere"),
)

SUITE_PARTS = tuple(what.split(": ", 1)[1] for what, _, _ in PLAN if what.startswith("part: "))
# Set by ./dev ci for its sessions: the parts as CI runs them.
CI_ENVIRONMENT = "PELLWICK_PLAN"


def _matches(identifier: str, patterns) -> bool:
    return any(fnmatch.fnmatchcase(identifier, p) for p in patterns)


def rows(what: str) -> list:
    return [(targets, why) for row_what, targets, why in PLAN if row_what == what]


# The checks whose sessions exist only for the targets that their rows name.
NAMED_ONLY = ("changed", "golden")


def defined(check: str, identifier: str) -> bool:
    """Whether the session check-identifier exists at all."""
    return check not in NAMED_ONLY or any(_matches(identifier, targets) for targets, _ in rows(check))


def in_ci(check: str, identifier: str) -> bool:
    """Whether CI runs the session check-identifier."""
    whole = any(_matches(identifier, targets) for targets, _ in rows("tests"))
    if check == "core":
        return not whole
    if check == "tests":
        return whole
    return any(_matches(identifier, targets) for targets, _ in rows(check))


def part_skipped(part: str, identifier: str, ci: bool = False) -> str | None:
    """Why a part of the suite does not run on a target (where it runs,
    and why), or None where it runs; in CI's run (ci) or in ./dev test."""
    found = (ci and rows(f"ci part: {part}")) or rows(f"part: {part}")
    if not found:
        raise KeyError(part)
    if any(_matches(identifier, targets) for targets, _ in found):
        return None
    return "; ".join(f"runs on {', '.join(targets)}: {why}" for targets, why in found)


def table() -> str:
    """The table, as ./dev list shows it."""
    out = ["What CI (./dev ci) runs where, and why (tools/plan.py; ./dev test runs the whole suite everywhere):"]
    for what, targets, why in PLAN:
        out.append(f"  {what}: {', '.join(targets)}")
        out.append(f"      {why}")
    return "\n".join(out)


if __name__ == "__main__":
    print(table())
