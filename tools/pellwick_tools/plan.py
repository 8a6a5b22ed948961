"""What each check proves where: the one table of the design of CI's run.

``./dev test`` runs the whole suite on every target.  CI (``./dev ci``,
which .ci/run runs) has an hour on two cores for 43 targets, most of them
emulated or under Wine, so it proves some things on every target in every
run and others once for each architecture, operating system or compiler,
where the proof is the same code on every interpreter of it.  Three tables
say which, each of typed rows:

- CANNOT_RUN: where a check cannot run at all (the sanitizers under
  qemu-user, say): no session of it exists there.  A limit, not a choice;
- CHECKS: which targets' sessions of each check CI runs (the ``changed``
  and ``golden`` sessions exist for their rows' targets only);
- PARTS: on which targets each part of the suite (pellwick_tools/parts.py)
  runs, in ``./dev test`` and, where a row narrows it, in CI; the suite
  skips it elsewhere, saying where it runs and why.

check_plan() checks every target pattern against the targets' table: a
pattern that matches none is an error, as is a part without its row (./dev
list, ./dev's runner and the suite call it).  ``./dev list`` prints the
tables; docs/ci.md is generated from them (``python -m pellwick_tools.plan
--markdown``); ``--rebuilt`` prints the targets that CI builds and
verifies after its sessions (.ci/run).
"""

from __future__ import annotations

import fnmatch
import sys
from dataclasses import dataclass
from typing import Sequence

from pellwick_tools.checks import Check
from pellwick_tools.parts import Part
from pellwick_tools.targets import Target, every


@dataclass(frozen=True)
class Targets:
    """Targets by identifier or pattern (``cp31?-manylinux_*``); with others,
    every target that no row of the whole suite names."""

    patterns: tuple[str, ...] = ()
    others: bool = False

    def __str__(self) -> str:
        return "every other target" if self.others else ", ".join(self.patterns)

    def matches(self, identifier: str) -> bool:
        if self.others:
            return not any(row.targets.matches(identifier) for row in CHECKS if row.check is Check.TESTS)
        return any(fnmatch.fnmatchcase(identifier, p) for p in self.patterns)


def targets(*patterns: str) -> Targets:
    return Targets(tuple(patterns))


EVERY_OTHER_TARGET = Targets(others=True)


@dataclass(frozen=True)
class CheckRow:
    check: Check
    targets: Targets
    why: str


@dataclass(frozen=True)
class PartRow:
    part: Part
    targets: Targets  # where it runs in ./dev test
    why: str
    in_ci: Targets | None = None  # where it runs in CI, where that is fewer
    why_in_ci: str = ""


@dataclass(frozen=True)
class CannotRun:
    """Where check cannot run: on targets of an environment, a platform, or
    on every debug interpreter."""

    check: Check
    environment: str = ""
    platform: str = ""
    debug: bool = False
    why: str = ""

    def applies(self, target: Target) -> bool:
        return (
            self.environment == target.environment or self.platform == target.platform or (self.debug and target.debug)
        )

    @property
    def where(self) -> str:
        return self.environment or self.platform or "debug interpreters"


# The sanitizers and valgrind find faults of the code, not of the platform:
# they run on x86-64 Linux, on every release interpreter there.
CANNOT_RUN = (
    CannotRun(
        Check.SANITIZE,
        platform="win_amd64",
        why="GCC's sanitizer runtime is for Linux; under Wine the suite's own checks run",
    ),
    CannotRun(Check.VALGRIND, platform="win_amd64", why="valgrind runs Linux programs"),
    CannotRun(
        Check.SANITIZE,
        environment="architectures",
        why="the sanitizer's shadow memory does not map under qemu-user, and the same code is sanitized on x86-64",
    ),
    CannotRun(
        Check.VALGRIND,
        environment="architectures",
        why="valgrind does not run under qemu-user, and the same code runs under memcheck on x86-64",
    ),
    CannotRun(
        Check.SANITIZE,
        debug=True,
        why="the debug interpreter's own checks (assertions, its debug allocator) serve there",
    ),
    CannotRun(
        Check.VALGRIND,
        debug=True,
        why="the debug interpreter's own checks (assertions, its debug allocator) serve there",
    ),
)

# One interpreter of each other architecture and of Windows, chosen for
# what they add and for their cost: the 3.9 form on 32-bit x86, which runs
# natively; elsewhere trixie's 3.13 and forky's 3.14, whose balance scans
# weigh few sites (3.10 to 3.12 leak a class per failure at some of theirs,
# 3.9 has many tolerated failures, 3.15.0 crashes under allocation failure
# of its own).  Not forky's 3.13.15 (s390x's and ppc64el's 3.13): it
# corrupts its own heap under allocation failure, so its scan's crashes are
# replayed in new processes and its whole suite takes longer there.
ONE_ELSEWHERE = (
    "cp39-manylinux_i686",
    "cp313-manylinux_aarch64",
    "cp314-manylinux_armv7l",
    "cp314-manylinux_ppc64le",
    "cp314-manylinux_s390x",
    "cp313-manylinux_riscv64",
    "cp313-win_amd64",
)
# Of those, the ones that run the whole suite in CI: 32-bit x86 and 32-bit
# ARM (the word size, REL relocations, stacks that the balance scan cannot
# place), s390x (64-bit and big-endian, under another instruction set and
# ABI, with Debian's cross compiler as every emulated root has) and Windows
# (MSVC, the PE loader).  aarch64, ppc64le and riscv64 are 64-bit
# little-endian as x86-64 is, built by the same Debian toolchain as s390x
# and 32-bit ARM: CI runs their core, ./dev test their whole suite.
WHOLE_SUITE_ELSEWHERE = tuple(t for t in ONE_ELSEWHERE if not t.endswith(("aarch64", "ppc64le", "riscv64")))
ONE_PER_ARCHITECTURE = ("cp313-manylinux_x86_64", "cp315d-manylinux_x86_64", *ONE_ELSEWHERE)
# What CI builds again from a clean clone of the commit once its sessions
# pass (./dev build, then ./dev verify dist): one target of each toolchain.
REBUILT = ("cp313-manylinux_x86_64", "cp313-manylinux_aarch64", "cp313-win_amd64")
# What runs the whole suite in CI natively or on Windows, of those, but for
# the rebuilt targets, whose two builds the rebuild compares.
SECOND_BUILD_IN_CI = tuple(
    t
    for t in ("cp313-manylinux_x86_64", *WHOLE_SUITE_ELSEWHERE)
    if t.endswith(("x86_64", "i686", "win_amd64")) and t not in REBUILT
)

CHECKS = (
    CheckRow(
        Check.TESTS,
        targets("cp3?-manylinux_x86_64", "cp3??-manylinux_x86_64"),
        "every interpreter version runs the whole suite natively in every run; the debug interpreters take "
        "the core, which runs the import, a failure at each statement and the regression cases under their "
        "assertions and debug allocator (their whole suite, four minutes on cp315d, runs in ./dev test)",
    ),
    CheckRow(
        Check.TESTS,
        targets(*WHOLE_SUITE_ELSEWHERE),
        "32-bit x86 and ARM, s390x and Windows run the whole suite on one interpreter in every run: what "
        "differs there is the compiler, the word size and byte order, the C library and the ABI, the same for "
        "each of its interpreters, whose version branches the x86-64 runs cover; aarch64, ppc64le and "
        "riscv64, 64-bit little-endian as x86-64 is and built by the same Debian toolchain as s390x and "
        "32-bit ARM, run the core (their whole suite runs in ./dev test)",
    ),
    CheckRow(
        Check.CORE,
        EVERY_OTHER_TARGET,
        "every target proves in every run that it builds, that it imports its exact catalogue, that a failure "
        "at each statement names that statement's line, and (where the part of the regression cases says) "
        "that the differential tester's regression cases pass: the suite's tests marked core, which the "
        "whole suite includes; in its turn (below) a target runs its whole suite instead",
    ),
    CheckRow(
        Check.CHANGED,
        targets("cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
        "the whole suite with pellwick.py replaced by tests/catalogues/changed.py (members added, removed and "
        "changed, a third class with a non-ASCII docstring, a private member), in a copy of the tree, once "
        "for each runtime form natively: every expectation of the suite comes from the catalogue as it "
        "stands, and an expectation written for today's catalogue fails here the day it is written",
    ),
    CheckRow(
        Check.GOLDEN,
        targets("cp38-manylinux_x86_64", "cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
        "where pellwick.py is not the shipped catalogue, its golden tables (tests/golden/) are checked against "
        "a build of it: the reference form, the 3.9 form, and 3.13's class statements with their own failure "
        "points; where it is, every target's suite checks them against its own build and these sessions skip",
    ),
    CheckRow(
        Check.SANITIZE,
        targets("cp38-manylinux_x86_64", "cp39-manylinux_x86_64", "cp311-manylinux_x86_64", "cp313-manylinux_x86_64"),
        "every version branch of runtime/interpreter_forms.h takes each of its values on 3.8, 3.9 (its own "
        "form), 3.11 or 3.13: 3.10 parses the version text and sets the frame's line as 3.8 does and calls as "
        "3.11 does; 3.12 looks up and reads the thread state as 3.11 does and keeps one raised exception, "
        "looks the switch up and declares its interpreter slot as 3.13 does; 3.14 and 3.15 take 3.13's "
        "branches, and their debug interpreters run the core (./dev test: the whole suite) under the debug "
        "allocator's checks",
    ),
    CheckRow(
        Check.VALGRIND,
        targets("cp313-manylinux_x86_64"),
        "memcheck multiplies a run's time by ten or more: it runs the shipped (optimised, stripped) build "
        "once, on 3.13, whose branches 3.14 and 3.15 take; the sanitizer build covers every other branch",
    ),
)

PARTS = (
    PartRow(
        Part.SECOND_BUILD,
        targets(*ONE_PER_ARCHITECTURE),
        "two builds of one commit are compared once for each compiler: GCC 12 and, for a debug build, GCC 16 "
        "on x86-64, each other architecture's own GCC, MSVC",
        targets(*SECOND_BUILD_IN_CI),
        "in CI GCC 12 on 32-bit x86 in its session; GCC 12 on x86-64, Debian's cross GCC on aarch64 and MSVC "
        "by the rebuild after the sessions, which builds their wheels again in a clean clone of the commit and "
        "compares the bytes (a second build in their sessions would prove less, for a minute and a half under "
        "Wine); GCC 16 (a debug interpreter's, which CI runs the core on) and the other emulated "
        "architectures' compilers, whose output does not change from run to run unless the sources do (which "
        "every compiler then shows), are compared in ./dev test",
    ),
    PartRow(
        Part.CHANGED_CATALOGUE,
        targets(*ONE_ELSEWHERE),
        "a changed catalogue and a refused one are built beside the deliverable once for each other "
        "architecture and Windows (natively the changed-TARGET sessions run the whole suite on the changed "
        "catalogue): the build is the same code everywhere",
        targets("cp39-manylinux_i686"),
        "in CI on 32-bit x86, natively; under emulation and Wine (two builds and a differential run of "
        "minutes) in ./dev test",
    ),
    PartRow(
        Part.CATALOGUE_AT_SCALE,
        targets("cp312-manylinux_x86_64", "cp39-manylinux_x86_64"),
        "a catalogue of 10,000 members is built once for each form, natively: its tables have the same layout "
        "on every platform, and a build of it takes minutes under emulation",
    ),
    PartRow(
        Part.PLANTED_LEAK,
        targets("*-manylinux_x86_64", "cp313-win_amd64"),
        "the balance scan is the same code on every architecture: it is shown failing on a planted leak "
        "natively and on Windows",
        targets("cp313-manylinux_x86_64"),
        "in CI on 3.13 natively: the scan that it shows failing is the same Python on every form and "
        "platform but for the reading of stacks, whose Windows form ./dev test shows (the planted leak takes "
        "one to two minutes natively, three under Wine; every target's own scan runs in its whole suite)",
    ),
    PartRow(
        Part.PLANTED_LEAK_NOT_PLACED,
        targets("cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
        "the judgement of growth that a platform's stacks cannot place (32-bit ARM's) is the same Python "
        "everywhere: it is shown failing on the planted leak natively, on the 3.9 form and on 3.13, and it "
        "judges the growth of 32-bit ARM's own interpreters",
        targets("cp313-manylinux_x86_64"),
        "in CI on 3.13 (half a minute to a minute a target)",
    ),
    PartRow(
        Part.PLANTED_HANDLED_EXCEPTION,
        targets("cp39-manylinux_x86_64", "cp313-manylinux_x86_64"),
        "the check for an exception left current as the one being handled is the same Python on every "
        "interpreter: it is shown failing on a planted fault natively, on 3.9 and 3.13, the probe's two ways "
        "of planting it (before and from 3.12); forky's 3.13.15 leaves enum's KeyError with pellwick.py too, "
        "and its whole suite passes in ./dev test",
    ),
    PartRow(
        Part.COEXISTENCE,
        targets("*-manylinux_x86_64", "cp313-win_amd64"),
        "the installs beside the framework's package put the same files in the same places on every Linux "
        "architecture: natively and on Windows",
        targets("cp38-manylinux_x86_64", "cp313-manylinux_x86_64"),
        "in CI with the oldest pip (3.8's) and the newest (3.13's) natively: what installs and uninstalls the "
        "files is pip, whose version the lock fixes for each interpreter (two minutes a target natively, five "
        "under Wine, in ./dev test)",
    ),
    PartRow(
        Part.INDEX_INSTALL,
        targets("*-manylinux_x86_64", "*-manylinux_i686"),
        "pip installs the distribution by name from an index of the build's wheels on 127.0.0.1, with "
        "--require-hashes, and takes the compiled wheel where its tags match and the pure wheel elsewhere: "
        "natively, where pip's choice among the tags is the same Python on every architecture",
        targets("cp38-manylinux_x86_64", "cp313-manylinux_x86_64"),
        "in CI with the oldest pip (3.8's) and the newest (3.13's): the choice is pip's, whose version the "
        "lock fixes for each interpreter",
    ),
    PartRow(
        Part.PYPY_INSTALL,
        targets("cp313-manylinux_x86_64"),
        "Debian's PyPy (trixie's and forky's pypy3, each in an x86-64 root of its own) installs by name from an "
        "index of the session's compiled wheel, pure wheel and source distribution, and takes the pure wheel, "
        "whose catalogue it imports: once, since the choice does not depend on the target that built the "
        "compiled wheel",
    ),
    PartRow(
        Part.TYPE_CHECKING,
        targets("*-manylinux_x86_64", "cp313-win_amd64"),
        "mypy reads the same stubs everywhere (stubtest against each compiled module is a part of its own): "
        "natively and on Windows",
    ),
    PartRow(
        Part.STUBTEST,
        targets("*"),
        "stubtest compares the stub with each compiled module's contents",
        targets("*-manylinux_x86_64", "*-manylinux_i686", "*-win_amd64"),
        "in CI natively and on Windows: the contents are the catalogue, which the core shows exact on every "
        "target, and mypy under emulation takes a minute of the whole suite",
    ),
    PartRow(
        Part.DIFFERENTIAL_SELF_CHECK,
        targets("*-manylinux_x86_64"),
        "the tester is shown reporting a mutated source natively: it is the same Python everywhere",
    ),
    PartRow(
        Part.REGRESSION_CASES,
        targets("*"),
        "the differential tester's regression cases run in every target's core",
        targets("*-manylinux_x86_64", "*-manylinux_i686", *WHOLE_SUITE_ELSEWHERE),
        "in CI on every interpreter natively (x86-64 and i686) and on each architecture's and Windows' target "
        "of the whole suite: the cases drive the same code of the module on every interpreter of an "
        "architecture, and under emulation and Wine each takes seconds (a minute of every core there)",
    ),
    PartRow(
        Part.DOCUMENTATION,
        targets("cp313-manylinux_x86_64"),
        "the README and docs/ are the same files everywhere: their links and the generated table of this plan "
        "are checked once",
    ),
    PartRow(
        Part.TOOLING,
        targets("cp313-manylinux_x86_64"),
        "the tooling's own Python is the host's, which ./dev runs (the commit's date from a clone and from git "
        "archive, the checksums, the wheels' names, the build's record and ./dev verify, the runner's budget "
        "and its report, CI's turns, the retries): checked once natively, with git",
    ),
)

# CI runs the whole suite of every other target (those that run the core
# in every run) in turn: the others are dealt into ROTATION turns, and a
# commit takes the turn of its number in its history (git rev-list
# --count --first-parent), so that every ROTATION consecutive commits run
# every target's whole suite.  The deal goes round one platform after
# another, each in order of version, so that every turn holds about as
# many targets of each platform (emulated, Windows, debug) as another.
ROTATION = 5
ROTATION_WHY = (
    f"every run of CI runs the whole suite of the targets of one turn in place of their core, so that "
    f"every {ROTATION} consecutive commits run every target's whole suite: the balance scan, the "
    f"sweeps and the differential tester meet each interpreter as Debian's mirror has it, whose "
    f"point releases and daily testing suite change what a root holds without a commit"
)


def turns(others: Sequence[str]) -> tuple[tuple[str, ...], ...]:
    """The other targets' identifiers (in the environments' order) dealt into
    ROTATION turns."""

    def key(identifier: str) -> tuple[str, bool, int]:
        abi, platform = identifier.split("-", 1)
        return platform, "d" in abi, int(abi[2:].rstrip("d")[1:] or 0)

    dealt: list[list[str]] = [[] for _ in range(ROTATION)]
    for number, identifier in enumerate(sorted(others, key=key)):
        dealt[number % ROTATION].append(identifier)
    return tuple(tuple(turn) for turn in dealt)


def others(known: Sequence[str]) -> list[str]:
    """The targets whose whole suite runs in CI in turn: those that no row of
    the whole suite names."""
    return [identifier for identifier in known if EVERY_OTHER_TARGET.matches(identifier)]


def turn_of(ordinal: int | None) -> int:
    """The turn of a commit by its number in its history (0 where unknown)."""
    return (ordinal or 0) % ROTATION


@dataclass(frozen=True)
class RebuildRow:
    """The targets whose release files CI writes with ./dev build, once its
    sessions pass, and proves with ./dev verify: rebuilt from a clean clone
    of the commit, the same bytes (.ci/run)."""

    targets: Targets
    why: str


REBUILT_IN_CI = RebuildRow(
    targets(*REBUILT),
    "one target of each toolchain that writes the compiled wheels (GCC natively with auditwheel's repair, "
    "Debian's cross GCC with the repair under emulation, MSVC under Wine), with the source distribution and the "
    "pure wheel: in CI this is their toolchains' second build (the second-build part's, which ./dev test runs "
    "in their sessions), from a clean clone of the commit, with the record and the checksums (three minutes "
    "after the sessions; ./dev build and ./dev verify dist do every target)",
)

# The checks whose sessions exist only for the targets that their rows name.
NAMED_ONLY = (Check.CHANGED, Check.GOLDEN)
# Set by ./dev ci for its sessions: the parts as CI runs them.
CI_ENVIRONMENT = "PELLWICK_PLAN"


class PlanError(Exception):
    """The plan names a target that does not exist, or misses a part."""


def check_plan(known: Sequence[str]) -> None:
    """Raises PlanError where a pattern matches none of the known target
    identifiers, or a part has no row (or two)."""
    patterns = (
        [(str(row.check), row.targets) for row in CHECKS]
        + [(str(row.part), t) for row in PARTS for t in (row.targets, row.in_ci) if t is not None]
        + [("the rebuild", REBUILT_IN_CI.targets)]
    )
    for name, where in patterns:
        for pattern in where.patterns:
            if not any(fnmatch.fnmatchcase(identifier, pattern) for identifier in known):
                raise PlanError(f"pellwick_tools/plan.py: the pattern {pattern!r} of {name} matches no target")
    counted = {part: sum(row.part is part for row in PARTS) for part in Part}
    wrong = {str(part): n for part, n in counted.items() if n != 1}
    if wrong:
        raise PlanError(f"pellwick_tools/plan.py: parts without exactly one row: {wrong}")


def cannot_run(check: Check, target: Target) -> str | None:
    """Why check cannot run on target, or None."""
    return next((row.why for row in CANNOT_RUN if row.check is check and row.applies(target)), None)


def defined(check: Check, identifier: str) -> bool:
    """Whether the session check-identifier exists at all (where it can run)."""
    return check not in NAMED_ONLY or any(r.targets.matches(identifier) for r in CHECKS if r.check is check)


def in_ci(check: Check, identifier: str, in_turn: tuple[str, ...] = ()) -> bool:
    """Whether CI runs the session check-identifier, in_turn: the targets of
    the run's turn, whose whole suite it runs in place of their core."""
    whole = identifier in in_turn or any(r.targets.matches(identifier) for r in CHECKS if r.check is Check.TESTS)
    if check is Check.CORE:
        return not whole
    if check is Check.TESTS:
        return whole
    return any(r.targets.matches(identifier) for r in CHECKS if r.check is check)


def in_pytest_process(check: Check, slow: bool) -> bool:
    """Whether the session runs its tests in pytest's own process: the core
    where every process is slow (emulation, Wine), where a worker's start
    (pytest imported again) costs more than a second worker saves on a
    minute of tests, and the run's other lanes have the processors."""
    return check is Check.CORE and slow


def part_elsewhere(part: Part, identifier: str, ci: bool = False) -> str | None:
    """Where part runs and why, where it does not run on the target; None
    where it does: in CI's run (ci) or in ./dev test."""
    row = next(r for r in PARTS if r.part is part)
    where, why = (row.in_ci, row.why_in_ci) if ci and row.in_ci is not None else (row.targets, row.why)
    return None if where.matches(identifier) else f"runs on {where}: {why}"


def table(known: Sequence[str]) -> str:
    """The tables, as ./dev list shows them."""
    out = [
        "What CI (./dev ci) runs where, and why (pellwick_tools/plan.py; ./dev test runs the whole suite everywhere):"
    ]
    for check_row in CHECKS:
        out += [f"  {check_row.check}: {check_row.targets}", f"      {check_row.why}"]
    for part_row in PARTS:
        out += [f"  part {part_row.part}: {part_row.targets}", f"      {part_row.why}"]
        if part_row.in_ci is not None:
            out += [f"  part {part_row.part} in CI: {part_row.in_ci}", f"      {part_row.why_in_ci}"]
    out += [f"  then ./dev build and ./dev verify dist: {REBUILT_IN_CI.targets}", f"      {REBUILT_IN_CI.why}"]
    for limit in CANNOT_RUN:
        out += [f"  no {limit.check} on {limit.where}: {limit.why}"]
    out += [f"  the whole suite of every other target, in {ROTATION} turns ({ROTATION_WHY}):"]
    out += [f"    turn {number}: {', '.join(turn)}" for number, turn in enumerate(turns(others(known)))]
    return "\n".join(out)


def markdown(known: Sequence[str]) -> str:
    """docs/ci.md: the tables as the maintainers' manual shows them."""

    def cell(text: str) -> str:
        return text.replace("|", "\\|")

    out = [
        "# What CI proves where",
        "",
        "Generated from `tools/pellwick_tools/plan.py` by `./dev plan --markdown > docs/ci.md`; the suite checks "
        "that it is current. `./dev test` runs the whole suite on every target; CI (`./dev ci`, which "
        "`.ci/run` runs) runs what these tables say.",
        "",
        "## Sessions",
        "",
        "| check | targets in CI | why |",
        "|---|---|---|",
    ]
    out += [f"| `{row.check}` | {cell(str(row.targets))} | {cell(row.why)} |" for row in CHECKS]
    out += [
        "",
        "## Parts of the suite",
        "",
        "A test joins a part with `@pytest.mark.part(Part.NAME)` (`tools/pellwick_tools/parts.py`); elsewhere it "
        "is skipped with the reason below.",
        "",
        "| part | targets | in CI | why |",
        "|---|---|---|---|",
    ]
    for row in PARTS:
        ci = cell(str(row.in_ci)) if row.in_ci is not None else "the same"
        why = row.why + (f" In CI: {row.why_in_ci}." if row.in_ci is not None else "")
        out.append(f"| {row.part} | {cell(str(row.targets))} | {ci} | {cell(why)} |")
    out += [
        "",
        "## The release, rebuilt",
        "",
        "Once the sessions pass, `.ci/run` writes the release's files with `./dev build` for "
        f"{cell(str(REBUILT_IN_CI.targets))} and proves them with `./dev verify dist`: {cell(REBUILT_IN_CI.why)}.",
    ]
    out += [
        "",
        "## Every target's whole suite, in turn",
        "",
        f"{ROTATION_WHY[0].upper()}{ROTATION_WHY[1:]}. A commit's turn is its number in its history "
        f"(`git rev-list --count --first-parent HEAD`) modulo {ROTATION}; `./dev ci` names it when it starts.",
        "",
        "| turn | the whole suite in place of the core |",
        "|---|---|",
    ]
    out += [f"| {number} | {', '.join(turn)} |" for number, turn in enumerate(turns(others(known)))]
    out += ["", "## Where a check cannot run", "", "| check | where | why |", "|---|---|---|"]
    out += [f"| `{row.check}` | {row.where} | {cell(row.why)} |" for row in CANNOT_RUN]
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    identifiers = [t.identifier for t in every()]
    check_plan(identifiers)
    if sys.argv[1:] == ["--rebuilt"]:
        print(" ".join(REBUILT_IN_CI.targets.patterns))
    else:
        print(
            markdown(identifiers) if sys.argv[1:] == ["--markdown"] else table(identifiers),
            end="" if sys.argv[1:] else "\n",
        )
