"""The suite's watch on its processes: a hang is a lack of progress, not
slowness.

Each process that the suite starts watches itself (tests/native/watch.cpp,
the module _pellwick_watch of the test tools): it is hung when it has used
no processor time for IDLE seconds of wall time (it waits for something
that never comes: a module lock that a failed import left held), ASLEEP
seconds where its threads all sleep and it never waits for anything but
its own work (the scans, the sweeps' children: Linux), or when it has used
more processor time than its budget since its last sign of progress (it
spins).  The budget is a multiple of the processor time that the process
took to start, which scales with the platform (emulation, Wine and
memcheck multiply both alike), with a floor; a process that does its work
in steps (the balance scan's points, the sweeps') sets a budget for each
step and marks each one done with beat().  A loaded machine gives a
process less processor time per second, never none, and the processor
time of a piece of work does not grow with the load: so load alone never
makes a hang (and a thread that waits for a processor is not asleep), and
a real one is reported within IDLE (or ASLEEP) seconds or the budget.  The
verdict is one line, "Hang: ...", then faulthandler's stack of every Python
thread, on the file the process names (its standard error by default), and
the process ends on SIGABRT.

The parent (run()) waits for its child without a time limit of its own.
On Linux it also reads the processor time of the child and of its
descendants from /proc, and ends a tree that used none for BACKSTOP_IDLE
seconds (three times the child's own stretch: a child that watches itself
reports first, with its stack): the child that never came to watch itself
(it hung in the interpreter's start, or runs without the test tools).
Windows gives no such backstop: Wine answers GetProcessTimes for another
process with the figures of its start, so there the child's own watch is
the judge.

A process that forks suspends its watch around the fork (forked()): 3.12
warns of a fork in a process with a second thread, and the child has none
but the forking one.  The child watches itself from then on, the parent
again once its child has ended.

The child's side imports nothing beyond what every interpreter has loaded
at its start (time and faulthandler are built in), and __future__ for the
annotations, which the scenarios' library and the differential tester's
recipes import anyway: the differential tester's children count the cost
of every import under emulation.
"""

from __future__ import annotations

import faulthandler
import os
import sys
import time

# Read by mypy only: typing is no module of the child's start.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Mapping, Sequence

# Seconds of wall time without processor time that make a process hung.
IDLE = 10.0
# The same, with every thread of the process asleep at each look (Linux,
# from /proc), for a process that never waits for anything but its own
# work (the scans, the sweeps' children): a thread that could run is never
# asleep, however long a loaded machine keeps it from a processor.  Where
# thread states cannot be read (Windows: Wine reports none), three times
# as long, by processor time alone.
ASLEEP = 1.0
# A process's budget of processor time: this many times what its start
# took, and at least BUDGET_FLOOR seconds.
BUDGET_STARTS = 1000
BUDGET_FLOOR = 60.0
# The settings that the parent passes to the child: "IDLE BUDGET" in
# seconds (an empty budget: the default).
ENVIRONMENT = "PELLWICK_WATCH"
HANG = "Hang: "
# Less processor time than this (seconds) over IDLE is none (as the
# watch's: clocks that advance in ticks of 10 ms, an emulator's helpers).
NO_PROGRESS = 0.02
# The parent's backstop, on Linux: how long a child's process tree may use
# no processor time, and how often the parent looks.
BACKSTOP_IDLE = 3 * IDLE
BACKSTOP_POLL = 1.0

_native = None


def _module():
    """The watch's native module, or None where the test tools are not on
    the path."""
    global _native
    if _native is None:
        try:
            import _pellwick_watch
        except ImportError:
            _native = False
        else:
            _native = _pellwick_watch
    return _native or None


def settings(idle: float = IDLE, budget: float | None = None) -> str:
    """The value of ENVIRONMENT for a child with these settings."""
    return f"{idle:g} {'' if budget is None else f'{budget:g}'}"


def start(fd: int = 2, idle: float | None = None, budget: float | None = None, asleep: float = 0.0) -> bool:
    """Watches this process from now on (again, with other settings, if it
    watches already), the verdict and faulthandler's stacks written to fd.
    Without a setting, the parent's (ENVIRONMENT), else the defaults;
    asleep: the stretch with every thread asleep that makes it hung (0: not
    judged; ASLEEP where it waits for nothing but its own work).  Whether
    the process is watched (the native module is importable)."""
    given = os.environ.get(ENVIRONMENT, "").split(" ")
    if idle is None:
        idle = float(given[0]) if given[0] else IDLE
    if budget is None:
        budget = (
            float(given[1]) if len(given) > 1 and given[1] else max(BUDGET_FLOOR, BUDGET_STARTS * time.process_time())
        )
    faulthandler.enable(fd, all_threads=True)
    native = _module()
    if native is None:
        return False
    native.start(fd, idle, budget, asleep)
    return True


def start_if_asked() -> bool:
    """start() with the parent's settings, where the parent gave some (a
    process that the suite started)."""
    return ENVIRONMENT in os.environ and start()


def beat(budget: float | None = None) -> None:
    """A sign of progress: the budget counts from here (and is budget
    seconds of processor time from now on, when given)."""
    native = _module()
    if native is not None:
        native.beat(-1.0 if budget is None else budget)


def others_cpu() -> float:
    """The processor time (seconds) of this process's threads but the
    calling one and the watch's own."""
    native = _module()
    return time.process_time() - time.thread_time() - (native.own_cpu() if native is not None else 0.0)


def wait_for(done, poll: float = 0.001) -> bool:
    """Polls done() until it is true, for as long as the process's other
    threads make progress: whether it came true, False once they have used
    no processor time for IDLE seconds (they wait for something that the
    caller holds, or that never comes).  A thread that spins without end
    is the watch's to report (its budget)."""
    seen, since = others_cpu(), time.monotonic()
    while not done():
        time.sleep(poll)
        now, cpu = time.monotonic(), others_cpu()
        if cpu - seen >= NO_PROGRESS:
            seen, since = cpu, now
        elif now - since >= IDLE:
            return False
    return True


class forked:
    """os.fork() with the watch suspended:

        with watch.forked() as pid:
            if pid == 0:
                ...               # the child, watched; ends with os._exit()
            ...wait for it...     # the parent, not watched while it waits

    The parent watches itself again once the block ends."""

    def __enter__(self) -> int:
        native = _module()
        self.watched = native is not None and native.running()
        if self.watched:
            native.suspend()
        self.pid = os.fork()
        if self.pid == 0 and self.watched:
            native.resume()
        return self.pid

    def __exit__(self, *exc) -> None:
        if self.pid and self.watched:
            _module().resume()


def hang_reported(text: str) -> str | None:
    """The reason of the hang that a process reported in text (its crash
    log or standard error), or None."""
    for line in text.splitlines():
        if line.startswith(HANG):
            return line[len(HANG) :].strip()
    return None


# ---------------------------------------------------------------------------
# The parent's side.


class Finished:
    """A child's end: its status and output, as subprocess.CompletedProcess
    has them, and hang: why it was found hung, or None."""

    def __init__(self, args, returncode, stdout, stderr, hang=None):
        self.args, self.returncode, self.stdout, self.stderr = args, returncode, stdout, stderr
        self.hang = hang or hang_reported(stderr or "")


def run(
    argv: Sequence[str | os.PathLike[str]],
    *,
    env: Mapping[str, str] | None = None,
    cwd: str | os.PathLike[str] | None = None,
    text: bool = True,
    capture_output: bool = True,
    **popen: Any,
) -> Finished:
    """Runs argv to its end, its output captured, with the watch's settings
    in its environment; see above for how it is watched."""
    import subprocess

    env = dict(os.environ if env is None else env)
    env.setdefault(ENVIRONMENT, settings())
    if capture_output:
        popen.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc = subprocess.Popen(argv, env=env, cwd=cwd, text=text, **popen)
    clock = TreeClock(proc.pid) if sys.platform.startswith("linux") else None
    hang = None
    while True:
        try:
            out, err = proc.communicate(timeout=BACKSTOP_POLL if clock else None)
            break
        except subprocess.TimeoutExpired:
            assert clock is not None  # the wait has a timeout only where the clock reads the tree
            if clock.idle_for() >= BACKSTOP_IDLE:
                hang = (
                    f"the process and its children used no processor time for {BACKSTOP_IDLE:g} s, and it"
                    " did not report itself (no stack: it never came to watch itself)"
                )
                clock.kill()
    return Finished(argv, proc.returncode, out, err, hang)


class TreeClock:
    """The processor time of a process and of its descendants, from /proc:
    how long it has not moved.  The process's own is read at every look;
    its descendants' (a walk over every process of the machine) only while
    its own stands (it waits, perhaps for a child), once every IDLE
    seconds."""

    def __init__(self, pid: int):
        self.pid = pid
        self.own: int | None = None  # the process's own ticks at the last look
        self.tree: int | None = None  # the tree's, at the last walk while its own stood
        self.since = self.read_tree = time.monotonic()

    @staticmethod
    def _stat(pid: int) -> tuple[int, int] | None:
        """(parent, processor time in ticks of it and its reaped children) of
        pid, or None."""
        try:
            with open(f"/proc/{pid}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            return None
        # After the name: state, ppid, ..., utime, stime, cutime, cstime (fields 14 to 17).
        return int(fields[1]), sum(int(f) for f in fields[11:15])

    def descendants(self) -> list[int]:
        """The pids of the process and of its live descendants."""
        children: dict[int, list[int]] = {}
        for name in os.listdir("/proc"):
            if name.isdigit():
                found = self._stat(int(name))
                if found:
                    children.setdefault(found[0], []).append(int(name))
        tree, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            tree.append(pid)
            todo.extend(children.get(pid, ()))
        return tree

    def idle_for(self) -> float:
        """Seconds since the tree last used processor time, as far as seen."""
        now = time.monotonic()
        own = self._stat(self.pid)
        if own is None:
            return 0.0  # it has ended
        if own[1] != self.own:
            self.own, self.tree, self.since = own[1], None, now
        elif now - self.read_tree >= IDLE:
            self.read_tree = now
            tree = sum((self._stat(p) or (0, 0))[1] for p in self.descendants())
            if self.tree is not None and tree != self.tree:
                self.since = now
            self.tree = tree
        return now - self.since

    def kill(self) -> None:
        import signal

        for pid in reversed(self.descendants()):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
