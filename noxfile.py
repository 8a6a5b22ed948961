"""The same build and test sessions for every target, wherever it runs.

A target is one interpreter that a deliverable is built for, named as its
wheel names its platform: ``cp311-manylinux_x86_64``, ``cp311d-manylinux_x86_64``
(a debug interpreter), ``cp311-manylinux_s390x``, ``cp311-win_amd64``.  Its
interpreter lives in one of the environments of pellwick_tools/environments/.  Every
target has the same sessions, CHECK-TARGET:

    build      its wheel, built from the source distribution, into dist/
    tests      the whole suite against that wheel
    core       the suite's core (tests marked core) against that wheel
    sanitize   the suite against an AddressSanitizer/UBSan build
    valgrind   the failure tests, every process under memcheck
    fuzz       a long run of the differential tester

and a few targets two more: ``changed`` (the whole suite on a changed
catalogue) and ``golden`` (the shipped catalogue's golden tables).  Where a
check cannot run, and which sessions CI runs, is pellwick_tools/plan.py's; the
machinery is pellwick_tools/builder.py's (builds) and pellwick_tools/suite.py's (the suite's
runs).  Beside them: ``sdist``, ``pure`` (the wheel of the source alone),
``environments`` (make every environment), ``bench`` and ``scale``.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys
from typing import Callable

import nox

from pellwick_tools import budget, builder, plan, provenance, suite, suite_config
from pellwick_tools.checks import Check
from pellwick_tools.environments import registry
from pellwick_tools.environments.base import Unavailable, under_ci
from pellwick_tools.environments.registry import environment_of
from pellwick_tools.parts import Part
from pellwick_tools.paths import BUILD, DIST, ROOT, TOOLS
from pellwick_tools.targets import Target

nox.options.default_venv_backend = "none"
os.environ["SOURCE_DATE_EPOCH"] = builder.source_date_epoch()

# What the changed-catalogue sessions leave to tests-TARGET beside the builds
# next to the deliverable: the planted faults that show the checks' own
# power, the installs beside the framework's package and the tester's
# self-check, whatever the catalogue.
LEFT_TO_TESTS = (
    Part.PLANTED_LEAK,
    Part.PLANTED_LEAK_NOT_PLACED,
    Part.PLANTED_HANDLED_EXCEPTION,
    Part.COEXISTENCE,
    Part.PYPY_INSTALL,
    Part.DIFFERENTIAL_SELF_CHECK,
    Part.DOCUMENTATION,
)
# What the sanitizer sessions leave to tests-TARGET: the parts that check
# files, pip's installs, the stubs, the documentation and the Python tools,
# and run none of the module's code that the import tests do not run under
# the sanitizers too.
LEFT_BY_SANITIZERS = (
    Part.COEXISTENCE,
    Part.INDEX_INSTALL,
    Part.PYPY_INSTALL,
    Part.TYPE_CHECKING,
    Part.STUBTEST,
    Part.DIFFERENTIAL_SELF_CHECK,
    Part.DOCUMENTATION,
    Part.TOOLING,
)


# What the build's record says of a target's interpreter, asked of it.
INTERPRETER_FACTS = (
    "import json, platform, sys; print(json.dumps({'implementation': platform.python_implementation(), "
    "'version': platform.python_version(), 'build': ' '.join(platform.python_build()), "
    "'compiler': platform.python_compiler(), 'debug': hasattr(sys, 'gettotalrefcount')}))"
)


def build(session: nox.Session, target: Target) -> None:
    """The wheel, from the source distribution in dist/, into dist/; its catalogue.

    The source distribution is made when dist/ holds none."""
    builder.ready(session, target)
    python = builder.virtualenv(session, target)
    sdists = sorted(DIST.glob("*.tar.gz"))
    source = sdists[-1] if sdists else builder.sdist(session, DIST)
    work = builder.work(target)
    wheel = builder.build_wheel(session, target, python, source, work / "dist")
    python_tag = "cp" + target.minor.replace(".", "")
    for old in DIST.glob(f"*-{python_tag}-{target.abi}-*{target.platform.split('_', 1)[1]}.whl"):
        old.unlink()
    shipped = pathlib.Path(shutil.copy2(wheel, DIST))
    builder.install(session, target, python, shipped, builder.pure_wheel(session, work / "pure"), work / "index")
    builder.run(session, target, python, TOOLS / "pellwick_tools" / "show_catalogue.py", shipped, cwd=BUILD)
    if target.platform.startswith("manylinux"):
        show = builder.run(
            session,
            target,
            python,
            "-m",
            "auditwheel",
            "show",
            shipped,
            capture=True,
            env=environment_of(target).tool_env(target, python),
        )
        print("  " + " ".join(show.stdout.split()))
    # The target's part of the build's record (pellwick_tools/provenance.py).
    facts = builder.run(session, target, python, "-c", INTERPRETER_FACTS, capture=True).stdout
    provenance.record_target(
        target, environment_of(target), json.loads(facts.strip().splitlines()[-1]), shipped, builder.locked(target)
    )


def tests(session: nox.Session, target: Target) -> None:
    """The whole suite against the deliverable, built as it ships."""
    builder.ready(session, target)
    prepared = suite.prepare(session, target, "release")
    suite.run_pytest(session, target, prepared, [prepared.tree / "tests"])


def changed(session: nox.Session, target: Target) -> None:
    """The whole suite with pellwick.py replaced by tests/catalogues/changed.py, in a copy of the tree.

    So that an expectation written for today's catalogue fails the day it
    is written: the suite takes every expectation from the catalogue as it
    stands.  What does not depend on the catalogue is left to tests-TARGET."""
    builder.ready(session, target)
    prepared = suite.prepare(
        session,
        target,
        "release",
        parts=False,
        catalogue=builder.CHANGED_CATALOGUE,
        name="changed",
        leave=LEFT_TO_TESTS,
    )
    prepared = prepared.with_settings(differential_budget=suite.CHANGED_DIFFERENTIAL_BUDGET)
    suite.run_pytest(session, target, prepared, [prepared.tree / "tests"], name="changed")


def golden(session: nox.Session, target: Target) -> None:
    """The shipped catalogue's golden tables against a build of it, where pellwick.py is another catalogue.

    tests/golden/shipped.py in a copy of the tree, its deliverable and test
    tools built, and tests/test_golden.py run.  Where the catalogue under
    test is the shipped one, every target's own suite checks them."""
    if builder.catalogue_under_test().read_bytes() == builder.SHIPPED_CATALOGUE.read_bytes():
        session.skip(
            "pellwick.py is the shipped catalogue: every target's suite checks its golden tables (tests/test_golden.py)"
        )
    builder.ready(session, target)
    prepared = suite.prepare(
        session, target, "release", parts=False, catalogue=builder.SHIPPED_CATALOGUE, name="golden"
    )
    suite.run_pytest(session, target, prepared, [prepared.tree / "tests" / "test_golden.py"], name="golden")


def core(session: nox.Session, target: Target) -> None:
    """The suite's core against the deliverable, built as it ships: its catalogue, file, failure lines, regressions.

    What CI proves on every target that does not run the whole suite
    (pellwick_tools/plan.py): the tests marked core, with neither the test tools nor
    the builds of the suite's other parts."""
    builder.ready(session, target)
    prepared = suite.prepare(session, target, "release", parts=False, tools=False)
    in_process = plan.in_pytest_process(Check.CORE, environment_of(target).slow(target))
    suite.run_pytest(
        session, target, prepared, [*suite.core_files(prepared.tree), "-m", "core"], workers=0 if in_process else None
    )


def fuzz(session: nox.Session, target: Target) -> None:
    """A long run of the differential tester (--minutes N, --seed S; a new seed by default)."""
    builder.ready(session, target)
    prepared = suite.prepare(session, target, "release", parts=False)
    args = list(session.posargs) or ["--minutes", "10"]
    if "--jobs" not in args:
        # Two processes a job (the compiled module's and the source's), over
        # the lane's share of the run's workers.
        args += ["--jobs", str(budget.session_workers()[0])]
    environment = environment_of(target)
    settings = builder.work(target) / "suite-fuzz.json"
    settings.write_text(prepared.config.to_json(), encoding="utf-8")
    session.log(f"differential run on {target}: {' '.join(args)}")
    builder.run(
        session,
        target,
        prepared.python,
        prepared.tree / "tests" / "support" / "differential.py",
        "run",
        *args,
        cwd=prepared.tree,
        env={suite_config.ENVIRONMENT: environment.path(settings)},
    )


def sanitize(session: nox.Session, target: Target) -> None:
    """The whole suite against an AddressSanitizer/UndefinedBehaviorSanitizer build."""
    builder.ready(session, target)
    prepared = suite.prepare(
        session,
        target,
        "sanitize",
        "-C",
        "cmake.define.PELLWICK_SANITIZE=ON",
        "-C",
        "install.strip=false",
        leave=LEFT_BY_SANITIZERS,
        why_left="where the build is the deliverable: it runs no code of the module that the "
        "sanitizers would watch beyond the import tests'",
    ).with_settings(sanitized=True)
    # g++ by its own name: a Debian root made without maintainer scripts has
    # no "c++" alternative.
    runtime = builder.run(session, target, "g++", "-print-file-name=libasan.so", capture=True).stdout.strip()
    suite.run_pytest(
        session,
        target,
        prepared,
        [prepared.tree / "tests"],
        name="sanitize",
        env={
            # The interpreter is not instrumented: its runtime comes first, and
            # the interpreter's own leaks at exit are not ours.
            "LD_PRELOAD": runtime,
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
        },
    )


def valgrind(session: nox.Session, target: Target) -> None:
    """The happy path and the failure tests, every scenario process under valgrind memcheck."""
    builder.ready(session, target)
    prepared = suite.prepare(
        session,
        target,
        "valgrind",
        "-C",
        "install.strip=false",
        leave=(Part.PYPY_INSTALL,),
        why_left="where the whole suite runs",
    ).with_settings(
        # Invalid reads, writes and frees fail a run; the interpreter's own
        # uninitialised-value reports (pyc hashing and the like) are not ours.
        test_wrapper=(
            "valgrind",
            "--quiet",
            "--error-exitcode=99",
            "--errors-for-leak-kinds=none",
            "--undef-value-errors=no",
        ),
        failure_rounds=suite.MEMCHECK_FAILURE_ROUNDS,
        # The module as users install it: the other layout runs the same
        # code of the module, and memcheck makes this CI's longest session.
        parent_layouts=("namespace",),
    )
    suite.run_pytest(
        session,
        target,
        prepared,
        [
            prepared.tree / "tests" / t
            for t in ("test_catalogue.py", "test_lifecycle.py", "test_failure_points.py", "test_traceback.py")
        ],
        name="valgrind",
        # The system allocator instead of pymalloc, so that memcheck sees
        # every block.
        env={"PYTHONMALLOC": "malloc"},
    )


CHECKS = {
    Check.BUILD: build,
    Check.TESTS: tests,
    Check.CHANGED: changed,
    Check.GOLDEN: golden,
    Check.CORE: core,
    Check.SANITIZE: sanitize,
    Check.VALGRIND: valgrind,
    Check.FUZZ: fuzz,
}


def register(check: Check, function: Callable[[nox.Session, Target], None], target: Target) -> None:
    """The session check-TARGET, where it exists (pellwick_tools/plan.py)."""
    if plan.cannot_run(check, target) or not plan.defined(check, target.identifier):
        return
    # Every check's function says what its session does on its first line.
    assert function.__doc__ is not None

    def session(session: nox.Session) -> None:
        function(session, target)

    session.__doc__ = f"{function.__doc__.splitlines()[0].rstrip('.')}: {environment_of(target).description}"
    nox.session(name=f"{check}-{target}", python=False)(session)


for _check, _function in CHECKS.items():
    for _target in registry.targets():
        register(_check, _function, _target)


# ---------------------------------------------------------------------------
# Sessions beside the targets'.


@nox.session(name="sdist", python=False)
def sdist_session(session: nox.Session) -> None:
    """The source distribution, into dist/; the wheels are built from it.

    The catalogue is checked first: one that the module cannot execute stops
    the build before anything is written into dist/."""
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / builder.CATALOGUE_SOURCE.parent / "derive_catalogue.py"),
            str(ROOT / builder.CATALOGUE_SOURCE),
        ],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        session.error(f"the catalogue cannot be built: {done.stderr.strip()}")
    for old in DIST.glob("*.tar.gz"):
        old.unlink()
    DIST.mkdir(exist_ok=True)
    built = builder.sdist(session, BUILD / "sdist")
    shutil.copy2(built, DIST)
    print(f"source distribution: {built.name}")


@nox.session(python=False)
def pure(session: nox.Session) -> None:
    """The pure wheel: pellwick.py alone, for interpreters without a compiled deliverable; twine checks dist/."""
    for old in DIST.glob("*-py3-none-any.whl"):
        old.unlink()
    wheel = builder.pure_wheel(session, BUILD / "pure")
    DIST.mkdir(exist_ok=True)
    shutil.copy2(wheel, DIST)
    print(f"pure wheel: {wheel.name}")
    files = sorted([*DIST.glob("*.whl"), *DIST.glob("*.tar.gz")])
    builder.twine_check(session, files)
    print(f"twine check --strict: {len(files)} files pass")


@nox.session(name="environments", python=False)
def environments_session(session: nox.Session) -> None:
    """Makes every environment that is missing; lists the interpreters of each.

    Roots, Wine, the Windows interpreters and the MSVC toolchain."""
    for environment in registry.ENVIRONMENTS:
        try:
            environment.ensure(log=session.log)
        except Unavailable as exc:
            if under_ci():
                session.error(f"{environment.description} cannot be made: {exc}")
            session.warn(f"{environment.description} cannot be made: {exc}")
            continue
        found = environment.interpreters()
        print(
            f"{environment.description}: "
            + ", ".join(f"{t}" + ("" if t.identifier in found else " (missing)") for t in environment.targets)
        )
    for row in plan.CANNOT_RUN:
        print(f"  no {row.check} on {row.where}: {row.why}")


@nox.session(python=False)
def bench(session: nox.Session) -> None:
    """Import cost of the compiled module on every pyenv interpreter (benchmarks/bench.py).

    Builds each interpreter's wheel into build/bench/, then reports wall
    time, callgrind instruction counts and the ELF layout of the deliverable
    against its targets.  Arguments after -- go to bench.py (--rounds N,
    --python X.Y, --label NAME --define VAR=VALUE, ...).
    """
    session.run(sys.executable, str(ROOT / "benchmarks" / "bench.py"), *session.posargs, external=True)


@nox.session(python=False)
def scale(session: nox.Session) -> None:
    """What a member of the catalogue costs on every x86-64 interpreter (benchmarks/scale.py).

    Builds catalogues of 4 to 10,000 members for 3.8 to 3.15 and measures
    import time, memory, size, relocations and build time against
    pellwick.py; writes the report and the plots.  Arguments after -- go to
    scale.py (--sizes, --python X.Y, --rounds N, --fresh, --report)."""
    session.run(sys.executable, str(ROOT / "benchmarks" / "scale.py"), *session.posargs, external=True)
