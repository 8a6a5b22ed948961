"""The processors and memory that a run of sessions may use, and each
session's share of them (pellwick_tools/run_sessions.py).

A run may use the processors of its affinity (``os.sched_getaffinity``:
what taskset, a container or a CI runner gives it), never the machine's
count, and the memory that it has: the smaller of what the kernel calls
available and what the run's control group still allows.  Each session's
pytest runs some workers, and every worker runs the scenario processes of
its tests one after the other (a differential test two at a time), so a
session's cost is its workers' and its own (nox, pytest's controller, a
build's compiler and pip), by what the session runs where
(``COSTS``): a worker of a sanitizer build holds the sanitizer's shadow
memory, one under valgrind memcheck's, an emulated one qemu's translation
cache and the interpreter it emulates.

The run holds ``WORKERS_PER_CORE`` workers per processor in all: a worker
waits on each process that it starts, and a session's build, pip and
virtual environment leave the processors to another lane's tests (two
lanes of two workers on two cores, as CI has run since its first timing).
A lane that takes a session is given a fair share of what is free: the
workers per processor divided among the lanes that are busy or will be,
at most one worker per processor for one session, and no more than the
free memory holds.  Where the memory cannot hold one more worker, the lane
waits for a session to end, unless none is running (a machine too small
for one session runs it alone, with one worker, and says so).

``PELLWICK_LANES`` fixes the number of lanes and ``PELLWICK_WORKERS`` every
session's workers (the budget still counts their memory); a session run
outside a lane (``./dev SESSION``) takes a worker per processor of its
affinity.
"""

from __future__ import annotations

import dataclasses
import enum
import os
import pathlib
import re
import threading
from typing import Callable

# The variables that a lane's nox gets (pellwick_tools/suite.py reads them) and that
# a user may set.
WORKERS_ENVIRONMENT = "PELLWICK_WORKERS"
LANES_ENVIRONMENT = "PELLWICK_LANES"
# pytest workers per processor over the whole run.
WORKERS_PER_CORE = 2
# Memory left to what the budget does not count: the environments' makers
# (mmdebstrap, pip's downloads), the Wine server, the page cache that
# builds and roots read from, and the rest of the machine.
RESERVE_MIB = 2048
MIB = 1024 * 1024


class Kind(str, enum.Enum):
    """How a session's processes run, for what they cost."""

    NATIVE = "native"
    EMULATED = "emulated"
    WINE = "wine"
    SANITIZED = "sanitized"
    MEMCHECK = "memcheck"

    def __str__(self) -> str:
        return self.value


@dataclasses.dataclass(frozen=True)
class Cost:
    """What a session of a kind holds at its peak, in MiB: each pytest
    worker with the scenario processes it runs at once, and the session
    beside its workers."""

    kind: Kind
    worker_mib: int
    session_mib: int
    note: str


# Measured here with benchmarks/session_memory.py (the summed proportional
# set size of a session's processes, Wine's among them, at their peak with
# fifteen workers; benchmarks/README.md, "What a session holds"), with half
# as much again for a larger catalogue and a slower machine's longer-lived
# processes.
COSTS = (
    Cost(
        Kind.NATIVE,
        100,
        800,
        "a worker and its scenario process (40 MiB measured); pytest's controller, the "
        "build's compiler, and PyPy's pip where the PyPy part runs (540 MiB)",
    ),
    Cost(Kind.EMULATED, 150, 700, "qemu-user's translation cache and an emulated interpreter (100 MiB a worker)"),
    Cost(Kind.WINE, 150, 900, "Windows processes under Wine (95 MiB a worker); the MSVC build under Wine"),
    Cost(
        Kind.SANITIZED,
        650,
        900,
        "the address sanitizer's shadow memory in a worker and its scenario process (440 MiB a worker)",
    ),
    Cost(
        Kind.MEMCHECK,
        200,
        700,
        "a worker and its scenario process under memcheck, with the system allocator (125 MiB a worker)",
    ),
)


def cost_of(kind: Kind) -> Cost:
    return next(cost for cost in COSTS if cost.kind is kind)


@dataclasses.dataclass(frozen=True)
class Machine:
    """What the run may use: processors and MiB of memory."""

    cores: int
    memory_mib: int

    @classmethod
    def here(cls) -> Machine:
        return cls(affinity(), available_mib())

    @classmethod
    def parse(cls, cores: str, memory: str) -> Machine:
        """A machine of a dry run: "15" cores and "24G" (or "24576M")."""
        found = re.fullmatch(r"(\d+)([GgMm])?", memory.strip())
        if not found or int(cores) < 1:
            raise ValueError(
                f"a dry run takes a number of cores and memory as 24G or 24576M, not {cores!r} and {memory!r}"
            )
        unit = (found.group(2) or "M").upper()
        return cls(int(cores), int(found.group(1)) * (1024 if unit == "G" else 1))

    @property
    def slots(self) -> int:
        """The pytest workers of the whole run."""
        return self.cores * WORKERS_PER_CORE

    @property
    def budget_mib(self) -> int:
        """What the sessions may hold in all."""
        return max(0, self.memory_mib - RESERVE_MIB)


def affinity() -> int:
    """The processors that this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


def _meminfo(field: str) -> int | None:
    try:
        for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    except OSError:
        pass
    return None


def _cgroup_room() -> int | None:
    """What the run's control group (v2) still allows, in MiB, where it
    sets a limit."""
    try:
        relative = next(
            line.split(":", 2)[2]
            for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines()
            if line.startswith("0::")
        )
        folder = pathlib.Path("/sys/fs/cgroup") / relative.strip().lstrip("/")
        limit = (folder / "memory.max").read_text().strip()
        if limit == "max":
            return None
        return max(0, int(limit) - int((folder / "memory.current").read_text())) // MIB
    except (OSError, StopIteration, ValueError):
        return None


def available_mib() -> int:
    """The memory that the run has now: the kernel's estimate of what can be
    had without swapping, within the control group's limit."""
    known = [m for m in (_meminfo("MemAvailable"), _cgroup_room()) if m is not None]
    return min(known) if known else 4096


@dataclasses.dataclass(frozen=True)
class Grant:
    """A session's share: its pytest workers (0: in pytest's own process),
    the worker slots and the memory it holds."""

    workers: int
    slots: int
    memory_mib: int
    alone: bool = False  # run although the memory does not hold it: nothing else was running


def share(
    machine: Machine,
    cost: Cost,
    free_slots: int,
    free_mib: int,
    active: int,
    workers: int | None = None,
    in_process: bool = False,
    alone: bool = False,
) -> Grant | None:
    """The share of a session that a lane takes, or None where the free
    memory cannot hold it with one worker (unless alone: nothing else is
    running, and it runs with one).  active: the lanes that are busy or
    will be, this one among them; workers: a fixed number (PELLWICK_WORKERS);
    in_process: the session runs its tests in pytest's own process."""
    fair = max(1, machine.slots // max(1, active))
    wanted = workers if workers is not None else min(machine.cores, fair, max(1, free_slots))
    wanted = 1 if in_process else max(1, wanted)
    fits = (free_mib - cost.session_mib) // cost.worker_mib
    # A fixed number waits until the memory holds it; a share takes what
    # the memory holds, one worker at least.
    needed = wanted if workers is not None else 1
    if fits < needed and not alone:
        return None
    held = wanted if workers is not None else max(1, min(wanted, fits))
    return Grant(0 if in_process else held, held, cost.session_mib + held * cost.worker_mib, alone=fits < needed)


class Budget:
    """The run's budget, shared by its lanes (one thread each): grant() a
    share to a lane's session, release() it when the session ends."""

    def __init__(
        self, machine: Machine, workers: int | None = None, free_now: Callable[[], int] = available_mib
    ) -> None:
        self.machine = machine
        self.workers = workers
        self.free_now = free_now
        self.slots = machine.slots
        self.memory = machine.budget_mib
        self.running = 0
        self.peak_mib = 0
        self._lock = threading.Lock()

    def grant(self, cost: Cost, active: int, in_process: bool = False) -> Grant | None:
        """A share for a session of cost, or None: wait for one to end.  The
        memory free for it is what the budget has not granted, and no more
        than the machine has free now (another program's use counts too)."""
        with self._lock:
            free_mib = min(self.memory, self.free_now() - RESERVE_MIB)
            granted = share(
                self.machine, cost, self.slots, free_mib, active, self.workers, in_process, alone=self.running == 0
            )
            if granted is None:
                return None
            self.slots -= granted.slots
            self.memory -= granted.memory_mib
            self.running += 1
            self.peak_mib = max(self.peak_mib, self.machine.budget_mib - self.memory)
            return granted

    def release(self, granted: Grant) -> None:
        with self._lock:
            self.slots += granted.slots
            self.memory += granted.memory_mib
            self.running -= 1


def fixed_workers() -> int | None:
    """PELLWICK_WORKERS, where set: every session's workers."""
    value = os.environ.get(WORKERS_ENVIRONMENT, "").strip()
    if not value:
        return None
    if not value.isdigit():
        raise ValueError(f"{WORKERS_ENVIRONMENT} is a number of pytest workers, not {value!r}")
    return int(value)


def session_workers() -> tuple[int, str]:
    """The pytest workers of a session and where the number comes from: its
    lane's share (PELLWICK_WORKERS, which the lane sets), else a worker per
    processor of this process's affinity."""
    fixed = fixed_workers()
    if fixed is not None:
        return fixed, WORKERS_ENVIRONMENT
    return affinity(), "the processors of this process's affinity"
