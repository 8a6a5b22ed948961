"""The allocation-failure balance scan, as run inside one scenario process.

The driver (tests/test_allocation_balance.py) starts a process with a job
(SCAN_JOB: the ScanJob below, as JSON) that says where to start; the
process weighs the points from there on, one after the
other, in itself: a failed import leaves the module importable again, so the
same process goes on to the next point.  At a point where the import
succeeded (the module then stays executed for the rest of the process) the
run of points ends; a crash ends the process, and the driver starts a new
process at the next point.  Where processes fork, each run of points goes on
in a child forked from the prepared process, and after a success the next
run starts in a new child at the next point: the child starts where a new
process would, prepared and warm, at the cost of a fork instead of an
interpreter's start (a second and more under emulation, where most of an
import's points are failures that the interpreter tolerates).  A child that
crashes or hangs ends the process in the same way.

At a point n the n-th allocation request of the import (numbered by the
probe's hook from 0) fails.  After the job's warm_up such failures the
process is warm at that point: the interpreter's free lists and caches have
settled on that path.  Then three windows of its rounds failures each are
weighed: live
objects that the collector tracks, allocated memory blocks, the interpreter's
total reference count (debug builds), and the reference counts of the
long-lived objects a failure could keep a reference to.  The growth of a
point is the minimum over the windows, each quantity on its own: a one-time
step of the interpreter's bookkeeping misses at least one window, a leak of
one per failure shows in all three.  Growth that no stack places (where the
interpreter carries no unwind tables) is weighed in a fourth window too.

Each point's record is printed at once (a crash loses only the point that
crashed), as one line "@@POINT@@{json}".

After each failed import the scan handles no exception.  One that the import
left current as the one being handled is noted, the first time in a process
as a line "@@HANDLED@@{json}" (its type and where it was raised), and
dropped: otherwise every later exception of the process would chain to it.

The scan is one object, Scan, of named units: the hang watch, the runs in
forked children, the weighing of a point (its windows, the debug total's
holders, the evidence of what stays), the reading of sites, and the two
walks (over points, over given sites).
"""

from __future__ import annotations

import collections
import faulthandler
import gc
import importlib
import json
import ntpath
import os
import sys
import time

import _pellwick_probe as probe

import watch
from scenario_lib import (
    NAME,
    PARENT,
    enum_members,
    find_spec,
    module_ranges,
    plant,
    prepare,
    resolve_addresses,
    switch_on,
)
from stack_sites import cut_site

# Read by mypy only (the child imports typing anyway, through scenario_lib,
# but it needs nothing of it at run time).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

    # A site, as the driver names it: its frames' [file name, offset] pairs.
    SiteKey = Sequence[Sequence[str | int]]

# The failures of one point's weighing with the default rounds.
POINT_FAILURES = 3 + 3 * 4
# Growth that no stack places is weighed again after this many times the
# warm-up more failures at the point (Scan.weigh_settled).
SETTLING = 20
# The least processor time (seconds) that a point's weighing may take
# before it counts as a hang (HangWatch).
POINT_BUDGET_FLOOR = 2.0
# A site is named by this many frames at most, innermost first.
SITE_FRAMES = 20


class ScanJob:
    """What the driver asks of one scan process (SCAN_JOB, as JSON, its keys
    the keywords).  Nothing changes a job once made.

    A class with slots and an explicit __init__, neither a dataclass nor a
    NamedTuple: the driver starts hundreds of scan processes, many under
    emulation, and each makes this class at its start.  Measured natively
    in this process (what it imports anyway loaded), dataclasses' import
    (inspect and what that brings) adds 3 to 4 ms to a start on 3.9 and 5
    on 3.13; typing is loaded here already, but a NamedTuple's class is made
    by compiling its generated __new__, 130 us on 3.9 and 180 on 3.13.  This
    class costs what a plain one does (7 us), as the table of defaults
    filled in by setattr that it replaces did."""

    __slots__ = (
        "names",
        "whole",
        "start",
        "stop",
        "warm_up",
        "rounds",
        "hang_factor",
        "idle",
        "budget",
        "source_root",
        "sites",
        "warm_point",
        "plant",
        "plant_at",
        "no_stacks",
        "crash_log",
        "site_log",
    )

    def __init__(
        self,
        *,
        # The catalogue as the driver read it from pellwick.py (oracle.py):
        # the names whose reference counts are weighed, and {class: its
        # members} that a successful import must define.
        names: Sequence[str] = (),
        whole: dict[str, list[str]] | None = None,
        start: int = 0,  # the first point (or site index)
        stop: int | None = None,  # the last point to weigh (a point weighed again alone)
        warm_up: int = 3,  # failures before the windows
        rounds: int = 4,  # failures per window
        # How much more processor time than a point's weighing a weighing
        # may take before it counts as a hang (raised for the weighings at
        # sites under emulation).
        hang_factor: float = 1.0,
        idle: float | None = None,  # the watch's idle stretch (seconds; None: watch.IDLE or the parent's)
        budget: float | None = None,  # processor time (seconds) of each weighing, instead of HangWatch's own
        source_root: str | None = None,  # a folder with pellwick.py alone: the source module is scanned
        sites: Sequence[SiteKey] | None = None,  # weigh at these sites (keys), not at points
        warm_point: int = -1,  # a point known to fail, to warm the module up before sites
        plant: str | None = None,  # a fault planted in the deliverable (scenario_lib.plant)
        plant_at: int | None = None,  # the point of a planted cache
        no_stacks: bool = False,  # read no stacks, as where the hook's backtrace cannot
        crash_log: str | None = None,
        site_log: str | None = None,
    ):
        self.names = names
        self.whole = {} if whole is None else whole
        self.start = start
        self.stop = stop
        self.warm_up = warm_up
        self.rounds = rounds
        self.hang_factor = hang_factor
        self.idle = idle
        self.budget = budget
        self.source_root = source_root
        self.sites = sites
        self.warm_point = warm_point
        self.plant = plant
        self.plant_at = plant_at
        self.no_stacks = no_stacks
        self.crash_log = crash_log
        self.site_log = site_log

    @property
    def threshold(self) -> int:
        """A quantity has grown at a point when it grew in every window by at
        least half a unit per failure: the interpreter's steps, which the
        minimum passes over, and its steady state (no growth) are far below
        that, and a leak of one object, block or reference per failure is
        twice that."""
        return max(1, self.rounds // 2)


def emit_point(record):
    sys.stdout.write("\n@@POINT@@" + json.dumps(record) + "\n")
    sys.stdout.flush()


class Spent(Exception):
    """The import succeeded: the module is executed for good in this process."""


def module_bases():
    """{file name: load address} of the process's shared objects."""
    if sys.platform == "win32":
        return None  # looked up by name on demand (GetModuleHandleW)
    bases = {}
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and int(fields[2], 16) == 0:
                bases.setdefault(os.path.basename(fields[5]), int(fields[0].split("-")[0], 16))
    return bases


def site_addresses(key, bases):
    """The return addresses in this process of a site key ((file name,
    offset) pairs), up to the first frame whose file is not loaded here."""
    if sys.platform == "win32":
        import ctypes

        get = ctypes.WinDLL("kernel32").GetModuleHandleW
        get.restype = ctypes.c_void_p
        found = [(get(name), offset) for name, offset in key]
    else:
        found = [(bases.get(name), offset) for name, offset in key]
    addresses = []
    for base, offset in found:
        if not base:
            break
        addresses.append(base + offset)
    return tuple(addresses)


def describe_holder(o):
    """A tracked object that holds something new, in a few words."""
    kind = type(o).__qualname__
    if isinstance(o, dict):
        for m in list(sys.modules.values()):
            if getattr(m, "__dict__", None) is o:
                return f"dict of module {m.__name__}"
        if all(isinstance(k, str) for k in o):
            return f"dict with keys {sorted(o)[:6]}"
        return "dict with other keys"
    if kind == "frame":
        return f"frame {o.f_code.co_name} ({os.path.basename(o.f_code.co_filename)}:{o.f_lineno})"
    if isinstance(o, type(sys)):
        return f"module {o.__name__}"
    if isinstance(o, (list, tuple, set)):
        return f"{kind} of {len(o)}"
    return kind


# ---------------------------------------------------------------------------
# The hang watch.


class HangWatch:
    """The process watches its own progress (tests/support/watch.py): it
    hangs when it uses no processor time for watch.IDLE seconds, or
    watch.ASLEEP with its threads asleep (a failure can leave one of the
    import system's module locks held, and the next import waits on it for
    ever: the scan waits for nothing else), or when a point's weighing uses
    far more processor time than the slowest one before it in this process
    (the first: than the setup), a hundred times and POINT_BUDGET_FLOOR
    seconds at least.  Processor time, not wall time: a loaded machine slows a
    point, never stretches what it takes of the processor.  The verdict
    and the stack go to the crash log and the process ends, as after a
    crash."""

    def __init__(self, job: ScanJob, crash_log):
        self.job = job
        self.crash_log = crash_log
        self.slowest = 0.0
        self.last = time.process_time()

    def start(self) -> None:
        """The process watched from its setup on: until the first weighing,
        with a process's default budget (watch.py)."""
        watch.start(self.crash_log.fileno(), idle=self.job.idle, asleep=watch.ASLEEP)

    def restart(self, setup: float) -> None:
        """As in a new process whose setup took that long (processor time)."""
        self.slowest, self.last = 0.0, time.process_time() - setup

    def begin(self) -> None:
        """A weighing begins: the processor time that it may take, after the
        last one's (or the setup's, the first time)."""
        now = time.process_time()
        if self.slowest:
            self.slowest = max(self.slowest, now - self.last)
            budget = max(POINT_BUDGET_FLOOR, 100 * self.slowest) * self.job.hang_factor
        else:
            # First point: scaled from the setup, and from the failures that
            # one weighing makes beyond a point's own (a site's weighing
            # makes several times as many).
            self.slowest = 1e-9
            failures = (self.job.warm_up + 3 * self.job.rounds) / POINT_FAILURES
            budget = max(POINT_BUDGET_FLOOR, 20 * (now - self.last) * max(1.0, failures)) * self.job.hang_factor
        self.last = now
        watch.beat(budget if self.job.budget is None else self.job.budget)


# ---------------------------------------------------------------------------
# The scan.


class Scan:
    def __init__(self, job: ScanJob):
        self.job = job
        # The exceptions that failed imports left as the one being handled,
        # where the scan handles none, by the place that raised them
        # ("KeyError at enum.py:300"), as noted in this process.
        self.left_handled: set[str] = set()
        # failed requests' stacks (their return addresses), unresolved, of the point being weighed
        self.stacks: list[tuple[int, ...]] = []
        self.sites: list[dict[str, object]] = []  # the distinct sites read from them: key, module_frame
        self.deliverable = None  # the file name of what the import loads
        self.probe_file = os.path.basename(probe.__file__)
        self.crash_log = open(job.crash_log, "w") if job.crash_log else sys.stderr
        self.hang = HangWatch(job, self.crash_log)

    # -- importing ----------------------------------------------------------

    def attempt(self, arm):
        """Imports the module with the hook armed by arm(); returns the
        exception (None: the import succeeded) and whether an allocation
        failed.  An exception that the import left as the one being handled
        is noted and dropped."""
        arm()
        try:
            importlib.import_module(NAME)
        except BaseException as exc:  # noqa: B902 - every failure is an outcome
            _, failed = probe.disarm_allocations()
            sys.modules.pop(NAME, None)
            outcome = exc, failed
        else:
            _, failed = probe.disarm_allocations()
            outcome = None, failed
        self.drop_left_handled()
        return outcome

    def drop_left_handled(self):
        """Notes and drops an exception that the import left as the one being
        handled.  The scan calls the import outside every handler, so after
        it the interpreter handles none; Debian's 3.13.15 leaves one behind
        on a failure inside a handler (enum's "except KeyError" where it adds
        a member), with pellwick.py too, and every later exception chains to
        it: each failure then keeps the one before, and the scan slows down
        with every point.  Dropped, each point is weighed on its own; the
        test compares what the module leaves this way with what the source
        module leaves."""
        kind, _, tb = sys.exc_info()
        if kind is None:
            return
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        # The compiled module's frames name its source with backslashes.
        where = f"{ntpath.basename(tb.tb_frame.f_code.co_filename)}:{tb.tb_lineno}" if tb is not None else "?"
        label = f"{kind.__name__} at {where}"
        del kind, tb
        probe.clear_handled_exception()
        if label not in self.left_handled:
            # At once: a crash later in the point would lose a note kept for its record.
            self.left_handled.add(label)
            sys.stdout.write("\n@@HANDLED@@" + json.dumps(label) + "\n")
            sys.stdout.flush()

    def failing(self, arm):
        exc, failed = self.attempt(arm)
        if exc is None:
            raise Spent(failed)

    # -- setting up ---------------------------------------------------------

    def prepare(self):
        """The process made ready: the module importable from where the job
        says, a planted fault written in, the site log opened, and the
        quantities to weigh."""
        job = self.job
        if job.source_root:
            sys.path.insert(0, job.source_root)  # path: the scanned import is pellwick.py's, from its tree
        prepare()
        switch_on(True)
        origin = find_spec().origin
        assert origin.endswith(".py") == bool(job.source_root)
        self.deliverable = os.path.basename(origin)
        if job.plant:
            plant(job.plant, job.plant_at)
        if job.site_log:
            # The last failed request's stack, for a crash that it leads to;
            # the modules' ranges to read it by, once everything is loaded
            # (the deliverable too: loaded here, the import then finds it
            # loaded).
            if not job.source_root:
                import ctypes

                ctypes.PyDLL(origin)
            probe.log_failed_stacks(job.site_log)
            sys.stdout.write(
                "\n@@MODULES@@"
                + json.dumps(
                    {
                        "ranges": module_ranges(),
                        "probe": self.probe_file,
                        "deliverable": self.deliverable,
                        "limit": SITE_FRAMES,
                    }
                )
                + "\n"
            )
            sys.stdout.flush()
        self.prepare_quantities()

    def prepare_quantities(self):
        import enum

        builtins = sys.modules["builtins"]
        names = [sys.intern(n) for n in (*self.job.names, "__module__")]
        # Long-lived objects that a failure path could keep a reference to.
        self.involved = [
            enum,
            enum.Enum,
            type(enum.Enum),
            builtins,
            sys.modules["extension_runtime"],
            sys.modules[PARENT],
            sys.modules,
            MemoryError,
            *names,
        ]
        # The attribute cache holds references to names that a lookup made
        # (see tests/test_failure_points.py): emptied before every reading.
        self.clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
        self.total_refcount = getattr(sys, "gettotalrefcount", None)

        def label(o):
            if isinstance(o, str):
                return f"the name {o!r}"
            return "sys.modules" if isinstance(o, dict) else o.__name__

        self.referenced = {f"references to {label(o)}": o for o in self.involved}
        self.quantities = ["objects", "blocks", "total references", *self.referenced]
        # An immortal object's count never moves, so references to it cannot
        # be weighed in this process: from 3.12, the names of compiled source
        # (once pellwick.py is compiled, its names are; 3.12.1 also makes
        # every name interned at run time immortal, a later 3.12 does not).
        self.is_immortal = getattr(sys, "_is_immortal", lambda o: sys.getrefcount(o) >= 1 << 30)

    # -- weighing a point ---------------------------------------------------

    def measure(self):
        self.clear_caches()
        gc.collect()
        return [
            len(gc.get_objects()),
            sys.getallocatedblocks(),
            self.total_refcount() if self.total_refcount else 0,
            *(sys.getrefcount(o) for o in self.involved),
        ]

    def weigh(self, arm, record):
        """The growth over three windows of failures (after the warm-up;
        four where no stack places the point), into record; with the
        evidence where something grew."""
        exc, failed = self.attempt(arm)
        if exc is None:
            raise Spent(failed)
        record["type"] = type(exc).__name__
        record["message"] = str(exc)[:200]
        del exc
        # The first failure's stack, unresolved (cheap): its site stands for
        # the point if a later import there succeeds before its sites are
        # gathered.
        self.stacks[:] = probe.failed_allocation_stacks()[-1:]
        for _ in range(self.job.warm_up - 1):
            self.failing(arm)
        # The fourth window's storage exists before the first reading too.
        fourth = [0] * len(self.quantities)
        growth = self.three_windows(arm)
        record["grown"] = {q: g for q, g in growth.items() if g >= self.job.threshold}
        unplaced = record["grown"] and not (self.stacks and self.site_of(self.stacks[0])[0])
        if unplaced:
            self.weigh_fourth_window(arm, record, growth, fourth)
        unweighable = [q for q, o in self.referenced.items() if self.is_immortal(o)]
        if unweighable:
            record["unweighable"] = unweighable
        if "total references" in record["grown"] and (len(record["grown"]) > 1 or not self.total_held_by_objects(arm)):
            # A debug interpreter's total is weighed where nothing else grew
            # (a leaked reference to an object that lives on shows nowhere
            # else), and only as far as an object holds the references: the
            # count also moves by the interpreter's own bookkeeping on some
            # failure paths, with nothing left behind (3.11 moves it by -1
            # on a failed resize of a plain dict store, by some thirty on a
            # failed type allocation under the debug allocator).  Where
            # something else grew, that carries the verdict.
            record["total references, not weighed"] = record["grown"].pop("total references")
        if record["grown"]:
            record["evidence"] = self.evidence(arm)
        if unplaced and record["grown"]:
            self.weigh_settled(arm, record)

    def three_windows(self, arm):
        """Each quantity's least growth over three windows of the job's
        rounds of failures, each window from the reading that ended the
        last (one reading's list alive at each).  The windows' storage
        exists before the first reading: a list made between two readings
        would count as growth."""
        windows = [[0] * len(self.quantities) for _ in range(3)]
        before = self.measure()
        for window in windows:
            for _ in range(self.job.rounds):
                self.failing(arm)
            after = self.measure()
            for i, (a, b) in enumerate(zip(after, before)):
                window[i] = a - b
            before = after
        return {q: min(w[i] for w in windows) for i, q in enumerate(self.quantities)}

    def weigh_fourth_window(self, arm, record, growth, fourth):
        """Growth that no stack places is judged by the growth alone, and the
        interpreter's own leaks on 3.11 (the class namespace, a class
        through its MRO) come at some failures of a point and not at others,
        as its free lists have it: in each of three windows now and then.  A
        fourth window weighs the point again (from a reading of its own:
        reading the stack may fill a cache; with one reading's list alive at
        each, as in the three); a leak of one per failure shows there too.
        (An import that succeeds in it leaves the three windows' growth
        recorded.)"""
        before = self.measure()
        for _ in range(self.job.rounds):
            self.failing(arm)
        after = self.measure()
        for i, (a, b) in enumerate(zip(after, before)):
            fourth[i] = a - b
        growth = {q: min(growth[q], fourth[i]) for i, q in enumerate(self.quantities)}
        record["windows"] = 4
        record["grown"] = {q: g for q, g in growth.items() if g >= self.job.threshold}

    def weigh_settled(self, arm, record):
        """Growth that no stack places is weighed again at the same point,
        in this process, once settled: after SETTLING times the warm-up
        more failures there, three windows more, with the evidence where
        something still grows (record["settled"]; without "grown" where an
        import succeeded on the way).  Which request a point's number fails
        moves with the interpreter's free lists, which fill over a point's
        first failures (on 3.11 the first failures of a point in the class
        body hit a request whose failure leaks the new class through its
        MRO tuple, and after a dozen the number falls on another): such
        growth stops, where a leak at the point's request shows in every
        window however many failures came before.  A new process started
        at the point would weigh another request: a cold import numbers
        its requests otherwise."""
        settled = record["settled"] = {"after": SETTLING * self.job.warm_up}
        for _ in range(SETTLING * self.job.warm_up):
            self.failing(arm)
        growth = self.three_windows(arm)
        settled["grown"] = {q: g for q, g in growth.items() if g >= self.job.threshold and q != "total references"}
        if settled["grown"]:
            settled["evidence"] = self.evidence(arm)

    def total_held_by_objects(self, arm):
        """Whether the rounds' failures raise the reference count of some
        object that a tracked object is or refers to, by one reference per
        failure: where a grown total of a debug interpreter is held.  (No
        closure here: a cell would hold the counts.)"""
        import array

        self.clear_caches()
        gc.collect()
        seen, objects = set(), []
        for o in gc.get_objects():
            for r in (o, *gc.get_referents(o)):
                if id(r) not in seen:
                    seen.add(id(r))
                    objects.append(r)
        del seen
        counts = array.array("q", bytes(8 * len(objects)))
        for i in range(len(objects)):
            counts[i] = sys.getrefcount(objects[i])
        rounds = self.job.rounds
        for _ in range(rounds):
            self.failing(arm)
        self.clear_caches()
        gc.collect()
        # The singletons' counts move with whatever the last failure left
        # alive; they tell nothing.
        singletons = (None, True, False, Ellipsis, NotImplemented)
        for i in range(len(objects)):
            if sys.getrefcount(objects[i]) - counts[i] >= rounds and not any(objects[i] is x for x in singletons):
                return True
        return False

    def evidence(self, arm):
        """What stays after the rounds' failures, among the objects the
        collector tracks: the new live objects by type; the roots, new
        objects held by a reference that no tracked object accounts for (a
        leaked reference: everything else that stays may hang from them);
        and the anchors, objects that existed before and refer to new ones."""
        self.clear_caches()
        gc.collect()
        before = gc.get_objects()
        before_ids = set(map(id, before))
        for _ in range(self.job.rounds):
            self.failing(arm)
        # What the last failure left in the interpreter's hands (its
        # exception's traceback, the failed module) goes with the next one.
        self.clear_caches()
        gc.collect()
        during = gc.get_objects()
        self.failing(arm)
        self.clear_caches()
        gc.collect()
        still = set(map(id, gc.get_objects()))
        new = [o for o in during if id(o) not in before_ids and id(o) in still and o is not before_ids]
        del before, during, still
        new_ids = set(map(id, new))
        # This frame (made an object here, so that it can be told apart)
        # and the list new refer to every new object.
        this_frame = sys._getframe()
        skip = {id(new), id(this_frame), id(before_ids), id(new_ids)}
        by_type = collections.Counter(type(o).__qualname__ for o in new)
        roots = collections.Counter()
        anchors = collections.Counter()
        # What this loop itself holds of each o: the list's reference, the
        # loop variable's and the call's argument (one that 3.14 borrows),
        # measured on an object that only a list holds.  No closure may
        # refer to o here (its cell would be one more).
        for o in [object()]:
            own = sys.getrefcount(o)
        held = {}
        for o in new:
            held[id(o)] = sys.getrefcount(o) - own
        # Each tracked object's references to new ones, in one pass over the
        # collector's objects: a search for the referrers of each new object
        # would walk them all every time, which grows with the square of
        # what a point leaves behind.
        tracked = gc.get_objects()
        skip.add(id(tracked))
        for r in tracked:
            if id(r) in skip:
                continue
            found = [id(x) for x in gc.get_referents(r) if id(x) in new_ids]
            for i in found:
                held[i] -= 1
            if found and id(r) not in new_ids:
                anchors[describe_holder(r)] += len(set(found))
        del tracked, r
        for o in new:
            if held[id(o)] > 0:
                roots[type(o).__qualname__] += 1
        del new, o, this_frame
        return {"types": dict(by_type.most_common(12)), "roots": dict(roots), "anchors": dict(anchors)}

    # -- sites --------------------------------------------------------------

    def site_of(self, stack):
        """The interpreter's part of a failed request's stack: its frames up
        to the deliverable's (when the module's code asked for it, the frame
        that called into the interpreter ends the part; without unwind tables
        the stack ends there anyway), at most SITE_FRAMES; and the
        deliverable's frame, if any.  The job's no_stacks reads none, as
        where the interpreter has no unwind tables for the hook's backtrace
        (32-bit ARM): the test of the judgement of growth that cannot be
        placed."""
        if self.job.no_stacks:
            return [], None
        return cut_site(
            [(f[0], f[1]) for f in resolve_addresses(stack)], self.probe_file, self.deliverable, SITE_FRAMES
        )

    def read_sites(self, arm):
        """The distinct sites at which the rounds' failures failed (and the
        first failure at the point), as far as they got."""
        try:
            for _ in range(self.job.rounds):
                self.failing(arm)
                self.stacks.extend(probe.failed_allocation_stacks()[-1:])
        finally:
            found = {}
            for stack in self.stacks:
                key, module_frame = self.site_of(stack)
                found[json.dumps(key)] = module_frame
            self.sites[:] = [{"key": json.loads(k), "module_frame": m} for k, m in found.items()]

    # -- the runs -----------------------------------------------------------

    def in_children(self, run_from, start):
        """Runs run_from(start), and where a run ends at a success, the next
        run from where it says, each in a child forked from this process
        (see above); without fork, one run in this process."""
        # Not on a debug interpreter: there a forked child of 3.11d met its
        # own check ("returned NULL without setting an exception") at a site
        # that a new process weighs cleanly; a native debug run is quick.
        if not hasattr(os, "fork") or hasattr(sys, "gettotalrefcount"):
            run_from(start)
            return
        setup = time.process_time() - self.hang.last
        while start is not None:
            start = self.run_in_child(run_from, start, setup)

    def run_in_child(self, run_from, start, setup):
        """run_from(start) in a forked child; where the next run starts.  The
        child's crash or failure is this process's."""
        import signal

        sys.stdout.flush()
        sys.stderr.flush()
        reading, writing = os.pipe()
        # The child watches itself; this process waits for it unwatched.
        with watch.forked() as child:
            if child == 0:
                os.close(reading)
                code = 1
                try:
                    # The budgets as in a new process: the first point's
                    # scales with the setup, later ones with the slowest point
                    # of this run (the first of a run may take far longer: the
                    # source module's warm-up imports at a site).
                    self.hang.restart(setup)
                    following = run_from(start)
                    os.write(writing, json.dumps(following).encode())
                    code = 0
                except BaseException:  # noqa: B902 - reported as the process's own failure would be
                    import traceback

                    traceback.print_exc()
                finally:
                    sys.stdout.flush()
                    sys.stderr.flush()
                    os._exit(code)
            os.close(writing)
            with os.fdopen(reading, "rb") as pipe:
                said = pipe.read()
            _, status = os.waitpid(child, 0)
            if os.WIFSIGNALED(status):
                # The child's crash (or hang) is this process's: the child
                # has written its stack to the crash log.
                faulthandler.disable()
                signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
                os.kill(os.getpid(), os.WTERMSIG(status))
            if os.WEXITSTATUS(status) != 0:
                os._exit(os.WEXITSTATUS(status))
        return json.loads(said)

    def scan_sites(self):
        """Weighing at the job's sites: the failed request is the first whose
        stack holds the site's frames, whatever its number.  A site may lie
        on a path that the interpreter takes only once warm (a specialised
        instruction of its adaptive eval loop), so the import is warmed up
        first: the module by failures at a point known to fail (the job's
        warm_point), the source module by imports that succeed (it can be
        imported again and again) until the site fails."""
        job = self.job
        bases = module_bases()
        if job.warm_point >= 0 and not job.source_root:
            try:
                for _ in range(job.warm_up * 2):
                    self.failing(lambda: probe.arm_allocations(job.warm_point, job.warm_point + 1))
            except Spent:
                emit_point({"index": job.start, "warm_up_spent": True})
                return

        def sites_from(index):
            """Weighs the sites from index on; the next site after one at
            which an import succeeded, or None after the last."""
            for site in range(index, len(job.sites)):
                if self.weigh_site(site, bases):
                    return site + 1 if site + 1 < len(job.sites) else None
            return None

        self.in_children(sites_from, job.start)

    def weigh_site(self, index, bases):
        """Weighs the job's site at index into a record, printed; whether an
        import there succeeded."""
        record = {"index": index}
        self.hang.begin()
        addresses = site_addresses(self.job.sites[index], bases)
        arm = lambda: probe.arm_allocations_at_site(addresses)  # noqa: E731
        if self.job.source_root:
            for _ in range(200):
                exc, failed = self.attempt(arm)
                if exc is not None:
                    break
                sys.modules.pop(NAME, None)
            del exc
        try:
            self.weigh(arm, record)
            record["reached"] = True
        except Spent:
            # Weighed only if the windows were complete before an import
            # there succeeded (a tolerated failure).
            record["reached"] = "grown" in record
            emit_point(record)
            return True
        emit_point(record)
        return False

    def scan_points(self):
        """Weighing the points from the job's start on."""
        self.in_children(self.points_from, self.job.start)

    def points_from(self, n):
        """Weighs the points from n on (up to the job's stop); the next
        point after one at which the import succeeded with a failure
        tolerated, or None past the import's last allocation or the stop."""
        stop = sys.maxsize if self.job.stop is None else self.job.stop
        while n <= stop:
            record = {"n": n}
            self.hang.begin()
            arm = lambda n=n: probe.arm_allocations(n, n + 1)  # noqa: E731 - read where it is weighed
            try:
                self.weigh(arm, record)
                if record["grown"]:
                    try:
                        self.read_sites(arm)
                    finally:
                        record["sites"] = list(self.sites)
            except Spent as spent:
                if record.get("grown") and "sites" not in record:
                    record["sites"] = [dict(zip(("key", "module_frame"), self.site_of(s))) for s in self.stacks[:1]]
                # Past the last allocation nothing failed; otherwise the
                # interpreter tolerated the failure.  The module must be whole.
                record["type"] = None
                record["failed"] = spent.args[0]
                record["whole"] = enum_members(sys.modules[NAME]) == self.job.whole
                emit_point(record)
                return n + 1 if spent.args[0] and n < stop else None
            emit_point(record)
            n += 1
        return None

    def run(self):
        self.hang.start()
        self.prepare()
        if self.job.sites is not None:
            self.scan_sites()
        else:
            self.scan_points()


def main():
    Scan(ScanJob(**json.loads(os.environ["SCAN_JOB"]))).run()


if __name__ == "__main__":
    main()
