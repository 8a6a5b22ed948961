"""The tooling's own rules, which decide what a run proves and whether its
verdict can be trusted: the run's budget of processors and memory
(pellwick_tools/budget.py), CI's turns of the whole suites
(pellwick_tools/plan.py), what a session's log says
(pellwick_tools/run_sessions.py) and the retries of the machine's hiccups
(pellwick_tools/retry.py)."""

import os
import subprocess
import sys
import time

import pytest

from conftest import SUITE_PATH
from pellwick_tools import budget, plan, retry, run_sessions, targets
from pellwick_tools.budget import Budget, Kind, Machine
from pellwick_tools.checks import Check
from pellwick_tools.environments import debian, wine
from pellwick_tools.parts import Part

pytestmark = pytest.mark.part(Part.TOOLING)

GIB = 1024


# ---------------------------------------------------------------------------
# The budget.


@pytest.mark.parametrize(
    "kind, free_mib, active, workers, expected",
    [
        # Two cores, two lanes: two workers each, as CI has always run.
        (Kind.NATIVE, 20 * GIB, 2, None, 2),
        # The memory caps the workers: 900 MiB beside the session's own holds one sanitized worker.
        (Kind.SANITIZED, 900 + 650 + 100, 2, None, 1),
        # Nothing fits: the lane waits.
        (Kind.SANITIZED, 1000, 2, None, None),
        # A fixed number waits until the memory holds all of it.
        (Kind.NATIVE, 800 + 3 * 100, 2, 4, None),
        (Kind.NATIVE, 800 + 4 * 100, 2, 4, 4),
    ],
)
def test_a_share_keeps_within_the_free_memory(kind, free_mib, active, workers, expected):
    machine = Machine(2, 64 * GIB)
    granted = budget.share(machine, budget.cost_of(kind), machine.slots, free_mib, active, workers)
    assert (granted.workers if granted else None) == expected
    if granted:
        assert granted.memory_mib <= free_mib


def test_a_session_alone_runs_though_the_memory_does_not_hold_it():
    # A machine too small for one session runs it with one worker, and says so.
    machine = Machine(4, 3 * GIB)
    plenty = Budget(machine, free_now=lambda: machine.memory_mib)
    granted = plenty.grant(budget.cost_of(Kind.SANITIZED), active=1)
    assert granted is not None and granted.alone and granted.workers == 1
    assert plenty.grant(budget.cost_of(Kind.NATIVE), active=2) is None
    plenty.release(granted)
    assert plenty.grant(budget.cost_of(Kind.NATIVE), active=1) is not None


def sessions_of(kinds):
    """Sessions of the real targets, of the kinds given, as the runner weighs them."""
    found = []
    for target in targets.every():
        kind = Kind.EMULATED if target.environment == "architectures" else Kind.NATIVE
        kind = Kind.WINE if target.environment == "wine" else kind
        for check in (Check.TESTS, Check.SANITIZE) if target.environment == "pyenv" else (Check.TESTS,):
            chosen = Kind.SANITIZED if check is Check.SANITIZE else kind
            if chosen in kinds:
                weight = run_sessions.WEIGHTS[check].get(target.environment, 1)
                found.append(run_sessions.Session(f"{check}-{target}", check, target, weight, chosen, False))
    return found


@pytest.mark.parametrize("cores", [2, 15, 64])
@pytest.mark.parametrize("memory_gib", [24, 8])
def test_a_run_keeps_within_its_processors_and_memory(cores, memory_gib, monkeypatch):
    # Every session of a run of many kinds is taken once, and at no time do
    # the lanes hold more workers than two a processor, or more memory than
    # the run may use: the plan of a dry run on machines of 2 to 64 cores.
    monkeypatch.delenv(budget.LANES_ENVIRONMENT, raising=False)
    machine = Machine(cores, memory_gib * GIB)
    found = sessions_of(set(Kind))
    starts = run_sessions.planned(found, machine, None)
    assert sorted(name for start in starts for name in start.names) == sorted(s.name for s in found)
    lanes = min(len(run_sessions.groups(found, cores)), cores)
    assert max(start.lane for start in starts) <= lanes
    for start in starts:
        running = [s for s in starts if s.begins <= start.begins < s.ends]
        assert sum(s.granted.slots for s in running) <= max(machine.slots, lanes)
        assert sum(s.granted.memory_mib for s in running) <= machine.budget_mib or start.granted.alone


def test_the_budget_takes_the_processors_of_the_affinity():
    # A process confined to one processor (taskset, a container's quota) is
    # given a budget of one, whatever the machine has.
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no processor affinity on this platform")
    first = min(os.sched_getaffinity(0))
    code = (
        f"import os; os.sched_setaffinity(0, {{{first}}}); from pellwick_tools import budget; print(budget.affinity())"
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(SUITE_PATH)},
    )
    assert out.stdout.strip() == "1"


@pytest.mark.parametrize("cores, memory", [("0", "24G"), ("4", "lots"), ("4", "24T")])
def test_a_dry_run_refuses_a_machine_it_cannot_read(cores, memory):
    with pytest.raises(ValueError):
        Machine.parse(cores, memory)


# ---------------------------------------------------------------------------
# CI's turns.


def test_every_other_target_runs_its_whole_suite_once_in_every_rotation():
    known = [t.identifier for t in targets.every()]
    plan.check_plan(known)
    others = plan.others(known)
    dealt = plan.turns(others)
    assert len(dealt) == plan.ROTATION
    assert sorted(t for turn in dealt for t in turn) == sorted(others)
    assert max(map(len, dealt)) - min(map(len, dealt)) <= 1
    # Each turn holds about as many of a platform's targets as another.
    for platform in {t.split("-", 1)[1] for t in others}:
        counts = [sum(t.endswith(platform) for t in turn) for turn in dealt]
        assert max(counts) - min(counts) <= 1, platform
    # Five consecutive commits run every target's whole suite, in place of its core.
    for target in others:
        turns = [n for n in range(100, 100 + plan.ROTATION) if target in dealt[plan.turn_of(n)]]
        assert len(turns) == 1, target
        turn = dealt[plan.turn_of(turns[0])]
        assert plan.in_ci(Check.TESTS, target, turn) and not plan.in_ci(Check.CORE, target, turn)
        assert plan.in_ci(Check.CORE, target, ()) and not plan.in_ci(Check.TESTS, target, ())


# ---------------------------------------------------------------------------
# A session's log.

LOG = """nox > Running session tests-cp312-manylinux_x86_64
........F.s
=========================== short test summary info ============================
FAILED tests/test_catalogue.py::test_matches[namespace] - AssertionError: class missing
ERROR tests/test_lifecycle.py::test_spec - OSError: [WinError 1359] Internal error
============= 1 failed, 224 passed, 41 skipped, 1 error in 76.73s (0:01:16) =============
nox > Session tests-cp312-manylinux_x86_64 failed.
"""


@pytest.mark.parametrize(
    "text, counts, failures, skipped",
    [
        (
            LOG,
            {"failed": 1, "passed": 224, "skipped": 41, "errors": 1},
            (
                "FAILED tests/test_catalogue.py::test_matches[namespace] - AssertionError: class missing",
                "ERROR tests/test_lifecycle.py::test_spec - OSError: [WinError 1359] Internal error",
            ),
            None,
        ),
        # A session that fails before pytest ends: nox's own lines say why.
        (
            "nox > Running session build-cp39-win_amd64\nnox > Session build-cp39-win_amd64 failed.\n",
            {},
            ("nox > Session build-cp39-win_amd64 failed.",),
            None,
        ),
        (
            "nox > Session tests-cp314-manylinux_x86_64 skipped: the Debian forky amd64 root is not made yet\n",
            {},
            (),
            "the Debian forky amd64 root is not made yet",
        ),
    ],
)
def test_the_log_says_how_a_session_ended(text, counts, failures, skipped):
    assert run_sessions.read_log(text) == (counts, failures, skipped)


# ---------------------------------------------------------------------------
# Retries.


def test_a_transient_failure_is_tried_again_and_named():
    said, calls = [], []

    def flaky():
        calls.append(1)
        if len(calls) < 3:
            raise retry.Transient("the mirror answered 503")
        return "made"

    assert retry.attempt("making a root", flaky, tries=3, pause=0, log=said.append) == "made"
    assert len(said) == 2 and all("making a root failed" in line and "503" in line for line in said)


@pytest.mark.parametrize(
    "exc, tries, calls",
    [
        # Not the machine's: raised at once, never tried again.
        (AssertionError("the module's catalogue differs"), 3, 1),
        # The machine's, every time: raised after the last attempt.
        (retry.Transient("Wine's CreateProcess failed"), 3, 3),
    ],
)
def test_a_failure_is_raised_when_it_is_not_the_machines_or_persists(exc, tries, calls):
    made = []

    def failing():
        made.append(1)
        raise exc

    with pytest.raises(type(exc)):
        retry.attempt("a start", failing, tries=tries, pause=0, log=lambda line: None)
    assert len(made) == calls


# ---------------------------------------------------------------------------
# What the environments tell from a hang or a failed start.


@pytest.mark.skipif(os.name != "posix" or not os.path.isdir("/proc"), reason="reads /proc")
def test_the_processor_time_of_a_tagged_process_tree_is_read():
    # Wine's watch reads it to tell a slow program from a hung one: a busy
    # process carrying the run's mark counts, an idle one adds nothing.
    tag = f"{wine.RUN_TAG}=test.{os.getpid()}"
    env = {**os.environ, wine.RUN_TAG: tag.split("=", 1)[1]}
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"], env=env)
    idle = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], env=env)
    try:
        first = wine.processor_seconds(tag)
        grown = False
        for _ in range(400):
            time.sleep(0.05)
            if wine.processor_seconds(tag) > first + 0.05:
                grown = True
                break
        assert grown
    finally:
        busy.kill()
        idle.kill()
        busy.wait()
        idle.wait()
    assert wine.processor_seconds(tag) == 0.0


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="entering a root needs root")
def test_a_root_whose_folders_cannot_be_mounted_runs_nothing(tmp_path, monkeypatch):
    # Its own status, apart from any the command could have, so that the
    # environment tries it again rather than report the command failed.
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    root = debian.Root("nowhere", "amd64", ())
    marker = tmp_path / "ran"
    done = subprocess.run(debian.entering(root, ["/bin/touch", str(marker)]), capture_output=True, text=True)
    assert done.returncode == debian.MOUNT_FAILED and "cannot be mounted" in done.stderr
    assert not marker.exists()
