"""The suite's watch on its processes (tests/support/watch.py): a hang is a
lack of progress, not slowness.

A hang planted in the import through the probe (the deliverable's
PyObject_SetItem replaced by one that never returns from seeding a class
namespace) ends the scenario as hung, with the import's stack, whether it
waits without using the processor or spins.  A process that works slowly
(as on a loaded machine: pauses that use no processor time, each shorter
than the idle stretch, for longer in all than the stretch and the budget),
or that waits for a forked child that does, is not hung.  The stretch and
the budget are set small here, as the scenarios' parent may set them."""

import os
import textwrap

import pytest

import watch
from conftest import CONFIG

IDLE, BUDGET = 2.0, 2.0
SETTINGS = {watch.ENVIRONMENT: watch.settings(IDLE, BUDGET)}

pytestmark = pytest.mark.skipif(not CONFIG.test_tools, reason="the watch is a module of the test tools")


@pytest.mark.parametrize(
    "kind, verdict",
    [("blocked", "no processor time used"), ("spinning", "processor time since the last sign of progress")],
)
def test_a_hang_planted_in_the_import_ends_it_with_its_stack(scenario, kind, verdict):
    proc = scenario.run(
        f"""
        prepare()
        plant({kind!r})
        watch.beat()
        importlib.import_module(NAME)
        emit("imported")
        """,
        probe=True,
        env=SETTINGS,
        expect_crash=True,
    )
    assert proc.hang and verdict in proc.hang, proc.stderr
    stack = [line.strip() for line in proc.stderr.splitlines() if line.strip().startswith("File ")]
    # Innermost first: the import system's call of the module's execution,
    # then the scenario's own line that imported it.
    assert stack and "_call_with_frames_removed" in stack[0], proc.stderr
    assert any(frame.startswith('File "<string>"') for frame in stack), proc.stderr


SLOW_WORK = """
import time

def slow_work():
    # Slices of processor time, each after a pause that uses none and is
    # shorter than the idle stretch, for three times the stretch and the
    # budget in all; in processor time less than the budget.
    start = time.monotonic()
    while time.monotonic() - start < 3 * max(IDLE, BUDGET):
        time.sleep(IDLE / 4)
        slice_start = time.process_time()
        while time.process_time() - slice_start < 0.05:
            pass
"""


@pytest.mark.parametrize(
    "where",
    [
        "in the process",
        pytest.param(
            "in a forked child",
            marks=pytest.mark.skipif(not hasattr(os, "fork"), reason="processes fork on Linux only"),
        ),
    ],
)
def test_slow_work_is_not_a_hang(scenario, where):
    result = scenario.run(
        f"IDLE, BUDGET = {IDLE}, {BUDGET}\n"
        + SLOW_WORK
        + textwrap.dedent("""
        if WHERE == "in the process":
            slow_work()
        else:
            with watch.forked() as pid:
                if pid == 0:
                    slow_work()
                    os._exit(0)
                _, status = os.waitpid(pid, 0)
            assert status == 0, status
        emit("done")
        """).replace("WHERE", repr(where)),
        env=SETTINGS,
    )
    assert result == "done"
