"""A target's run of the suite, for the sessions (noxfile.py): its builds
made and installed, what the suite is told written into one settings file
(pellwick_tools/suite_config.py's SuiteConfig, named by PELLWICK_SUITE), and
pytest run in the target's environment.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import time
from typing import TYPE_CHECKING, Iterable, Sequence, TypedDict

import nox

from pellwick_tools import budget, builder, package_index, plan
from pellwick_tools.environments import debian
from pellwick_tools.environments.base import Unavailable, under_ci
from pellwick_tools.environments.registry import environment_of
from pellwick_tools.parts import BUILD_PARTS, Part
from pellwick_tools.suite_config import ENVIRONMENT as SUITE_ENVIRONMENT
from pellwick_tools.suite_config import SuiteConfig
from pellwick_tools.targets import Target

if TYPE_CHECKING:
    from typing_extensions import Unpack

# Environments of the differential tester per target where every process is
# slow (each environment is two processes): under emulation a process takes
# one to two seconds, under Wine about one.  The changed-catalogue sessions
# run half a native target's own.
SLOW_DIFFERENTIAL_BUDGET = 16
CHANGED_DIFFERENTIAL_BUDGET = 75
# The failure points' rounds where every process is slow (emulation, Wine):
# 200 to warm up, windows of 40 (a leak of one per failure is 40 a window,
# four times what the rule allows).
SLOW_FAILURE_ROUNDS = (200, 40)
# Under memcheck each failure point fails once, not weighed: memcheck looks
# for invalid reads, writes and frees on the point's path, which one failure
# walks; every other session weighs the same code's balance, this one's
# (3.13's release build) among them.
MEMCHECK_FAILURE_ROUNDS = (0, 0)


def part_elsewhere(part: Part, target: Target) -> str | None:
    """Where a part of the suite that does not run on target runs, and why
    (pellwick_tools/plan.py), in CI's run (./dev ci) or any other; None where it
    runs here."""
    return plan.part_elsewhere(part, target.identifier, ci=os.environ.get(plan.CI_ENVIRONMENT) == "ci")


class Builds(TypedDict, total=False):
    """What a session built and made for the suite beside the deliverable:
    SuiteConfig's settings of them, as the target's interpreter sees them."""

    sdist: str
    second_sdist: str
    second_wheel: str
    changed_wheel: str
    refused_build: str
    scaled_wheel: str
    test_tools: str
    pure_wheel: str
    pypy: dict[str, tuple[str, ...]]
    pypy_folder: str


class Settings(TypedDict, total=False):
    """How hard the suite's checks work, and under what: SuiteConfig's
    settings that a session chooses."""

    failure_rounds: tuple[int, int]
    balance_rounds: tuple[int, int]
    differential_budget: int | None
    emulated: bool
    sanitized: bool
    test_wrapper: tuple[str, ...]
    parent_layouts: tuple[str, ...]


def slow_settings(target: Target) -> Settings:
    """What the suite scales down where every process is slow (under
    emulation and under Wine)."""
    environment = environment_of(target)
    if not environment.slow(target):
        return {}
    return {
        "failure_rounds": SLOW_FAILURE_ROUNDS,
        "differential_budget": SLOW_DIFFERENTIAL_BUDGET,
        "emulated": environment.name == "architectures",
    }


@dataclasses.dataclass(frozen=True)
class Prepared:
    """A target's suite, ready to run: its interpreter, its settings and the
    tree whose tests run."""

    python: pathlib.Path
    config: SuiteConfig
    tree: pathlib.Path

    def with_settings(self, **settings: Unpack[Settings]) -> Prepared:
        return dataclasses.replace(self, config=dataclasses.replace(self.config, **settings))


def prepare(
    session: nox.Session,
    target: Target,
    flavour: str,
    *settings: str,
    parts: bool = True,
    tools: bool = True,
    catalogue: pathlib.Path | None = None,
    name: str | None = None,
    leave: Iterable[Part] = (),
    why_left: str = "whatever the catalogue",
) -> Prepared:
    """The target's deliverable (release: from a source distribution of the
    tree, repaired as it ships; otherwise from the tree with the flavour's
    settings) installed into its virtual environment with (tools) the test
    tools built, and (parts) what the suite's parts for this target need
    built.  The tree's pellwick.py is catalogue (by default
    PELLWICK_CATALOGUE's, else this tree's own).  A session that runs beside
    the target's tests-TARGET (changed, golden) has a name of its own for
    its folders and virtual environment; the suite's parts it leaves to
    tests-TARGET are skipped, saying so (and why_left)."""
    name = name or flavour
    environment = environment_of(target)
    path = environment.path
    python = builder.virtualenv(session, target, name)
    work = builder.work(target) / ("" if name in (flavour, "release") else name)
    tree = builder.source_tree(work / f"tree-{name}", catalogue or builder.catalogue_under_test())
    found: Builds = {}
    if flavour == "release":
        source = builder.sdist(session, work / "sdist", tree)
        wheel = builder.build_wheel(session, target, python, source, work / "wheel")
        found["sdist"] = path(source)
    else:
        wheel = builder.build_wheel(session, target, python, tree, work / f"wheel-{flavour}", *settings, repair=False)
    if flavour == "release" and parts:
        # A second build of the same source in another folder: the suite
        # checks that the two are the same bytes.
        if not part_elsewhere(Part.SECOND_BUILD, target):
            again = builder.build_wheel(
                session, target, python, builder.sdist(session, work / "sdist-again", tree), work / "wheel-again"
            )
            found["second_sdist"] = path(next((work / "sdist-again").glob("*.tar.gz")))
            found["second_wheel"] = path(again)
        if not part_elsewhere(Part.CHANGED_CATALOGUE, target):
            changed, refused = builder.changed_catalogue_builds(session, target, python, source, work)
            found["changed_wheel"] = path(changed)
            found["refused_build"] = path(refused)
        if not part_elsewhere(Part.CATALOGUE_AT_SCALE, target):
            found["scaled_wheel"] = path(builder.scaled_catalogue_build(session, target, python, source, work))
    pure = builder.pure_wheel(session, work / f"pure-{flavour}", tree)
    if flavour == "release":
        builder.twine_check(session, [source, wheel, pure])
    builder.install(session, target, python, wheel, pure, work / f"index-{flavour}")
    if tools:
        found["test_tools"] = path(builder.build_test_tools(session, target, python, flavour, tree, work))
    if parts or name != flavour:
        found["pure_wheel"] = path(pure)
    elsewhere = {str(part): why for part in Part if (why := part_elsewhere(part, target))}
    if parts and str(Part.PYPY_INSTALL) not in elsewhere and Part.PYPY_INSTALL not in leave:
        try:
            found.update(pypy_interpreters(session, work / "pypy"))
        except Unavailable as exc:
            if under_ci():
                session.error(f"the PyPy roots cannot be made: {exc}")
            session.warn(f"the PyPy roots cannot be made: {exc}")
            elsewhere[str(Part.PYPY_INSTALL)] = f"cannot run here: the PyPy roots cannot be made: {exc}"
    elsewhere.update({str(part): f"runs in tests-{target}, {why_left} (noxfile.py)" for part in leave})
    elsewhere.update(
        {
            str(part): f"runs in tests-{target}, whatever the catalogue (noxfile.py)"
            for part in (() if parts else BUILD_PARTS)
        }
    )
    config = SuiteConfig(
        wheel=path(wheel),
        commit_time=int(os.environ["SOURCE_DATE_EPOCH"]),
        parts_elsewhere=elsewhere,
        **found,
        **slow_settings(target),
    )
    return Prepared(python, config, tree)


def pypy_interpreters(session: nox.Session, folder: pathlib.Path) -> Builds:
    """The suite's settings for Debian's PyPy interpreters (their roots made
    where missing): for each, the command line that runs what follows it
    in its root, with pip's environment for the index on 127.0.0.1, and the
    folder (in the project, which every root sees) for their virtual
    environments."""
    folder.mkdir(parents=True, exist_ok=True)
    commands = {
        root.suite: tuple(debian.entering(root, [], cwd=folder, env=package_index.pip_environment()))
        for root in debian.pypy_roots(log=session.log)
    }
    return {"pypy": commands, "pypy_folder": str(folder)}


# pytest options whose value is the next argument (a value is never a test).
PYTEST_VALUE_OPTIONS = {
    "-k",
    "-m",
    "-p",
    "-o",
    "-c",
    "--deselect",
    "--ignore",
    "--ignore-glob",
    "--basetemp",
    "--rootdir",
    "--confcutdir",
    "--durations",
    "--maxfail",
    "--tb",
    "-W",
}


def pytest_arguments(posargs: Sequence[str], suite: Sequence[object]) -> list[object]:
    """The session's arguments for pytest, after the suite unless they name
    tests themselves (tests/..., a .py file, or a test id with ::)."""
    args = list(posargs)
    names_tests = any(
        (a == "tests" or a.startswith(("tests/", "tests\\")) or ".py" in a or "::" in a)
        and not a.startswith("-")
        and (i == 0 or args[i - 1] not in PYTEST_VALUE_OPTIONS)
        for i, a in enumerate(args)
    )
    return [*(() if names_tests else suite), *args]


def core_files(tree: pathlib.Path) -> list[pathlib.Path]:
    """The test modules that mark tests core: collecting only these spares
    the core's sessions the import of every other test module, which takes
    seconds under emulation."""
    return sorted(path for path in (tree / "tests").glob("test_*.py") if "pytest.mark.core" in path.read_text())


def names_workers(posargs: Sequence[str]) -> bool:
    """Whether pytest's arguments fix its number of workers themselves."""
    return any(
        a in ("-n", "--numprocesses") or a.startswith(("--numprocesses=", "-n")) and a[2:3].isalnum() for a in posargs
    )


def run_pytest(
    session: nox.Session,
    target: Target,
    prepared: Prepared,
    suite: Sequence[object],
    name: str = "release",
    workers: int | None = None,
    env: dict[str, str] | None = None,
) -> None:
    """pytest in the target's environment, in the prepared tree, over the
    session's workers (every scenario is a process of its own, and no test
    measures time): workers where given (0: in pytest's own process), else
    the lane's share (pellwick_tools/budget.py), else a worker per processor; a -n
    among the session's arguments wins.  env: the interpreter's process
    environment beyond the suite's settings.  A Windows process that Wine
    ends exits with status 0, so only the report that pytest writes at its
    very end proves a complete run, everywhere."""
    if workers is None:
        workers, source = budget.session_workers()
        session.log(f"pytest over {workers} worker(s): {source}")
    environment = environment_of(target)
    folder = builder.work(target)
    folder.mkdir(parents=True, exist_ok=True)
    settings = folder / f"suite-{name}.json"
    settings.write_text(prepared.config.to_json(), encoding="utf-8")
    report = folder / f"report-{name}.xml"
    report.unlink(missing_ok=True)
    started = time.monotonic()
    parallel = () if names_workers(session.posargs) else ("-n", str(workers))
    builder.run(
        session,
        target,
        prepared.python,
        "-m",
        "pytest",
        *pytest_arguments(session.posargs, suite),
        "-p",
        "no:cacheprovider",
        *parallel,
        f"--junitxml={environment.path(report)}",
        cwd=prepared.tree,
        env={SUITE_ENVIRONMENT: environment.path(settings), **(env or {})},
    )
    if not report.exists():
        session.error("pytest ended without its report")
    session.log(f"the suite ran in {time.monotonic() - started:.0f} s")
