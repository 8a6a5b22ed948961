"""The allocation-failure balance scan, as run inside one scenario process.

The driver (tests/test_allocation_balance.py) starts a process with
SCAN_START set; the process weighs the points from there on, one after the
other, in itself: a failed import leaves the module importable again, so the
same process goes on to the next point.  It stops after the first point at
which the import succeeded (the module then stays executed for the rest of
the process) and the driver starts a new process at the next point; a crash
ends the process too, and the driver does the same.

At a point n the n-th allocation request of the import (numbered by the
probe's hook from 0) fails.  After WARM_UP such failures the process is
warm at that point: the interpreter's free lists and caches have settled on
that path.  Then three windows of ROUNDS failures each are weighed: live
objects that the collector tracks, allocated memory blocks, the interpreter's
total reference count (debug builds), and the reference counts of the
long-lived objects a failure could keep a reference to.  The growth of a
point is the minimum over the windows, each quantity on its own: a one-time
step of the interpreter's bookkeeping misses at least one window, a leak of
one per failure shows in all three.

Each point's record is printed at once (a crash loses only the point that
crashed), as one line "@@POINT@@{json}".
"""

import collections
import gc
import importlib
import json
import os
import sys

import _pellwick_probe as probe
from scenario_lib import NAME, PARENT, find_spec, patch_got, patch_imports, prepare, resolve_addresses, switch_on

WARM_UP = int(os.environ.get("SCAN_WARM_UP", "3"))
ROUNDS = int(os.environ.get("SCAN_ROUNDS", "4"))
# A quantity has grown at a point when it grew in every window by at least
# half a unit per failure: the interpreter's steps, which the minimum passes
# over, and its steady state (no growth) are far below that, and a leak of
# one object, block or reference per failure is twice that.
THRESHOLD = max(1, ROUNDS // 2)
EXPECTED = [["ALL_MPNET_BASE_V2", "ALL_MINILM_L6_V2", "CLIP_VIT_BASE_PATCH32"], ["CLIP_VIT_BASE_PATCH32"]]


def emit_point(record):
    sys.stdout.write("\n@@POINT@@" + json.dumps(record) + "\n")
    sys.stdout.flush()


def plant_leak():
    """Writes the probe's leaking PyObject_SetItem over the deliverable's
    import of it (the global offset table on Linux, the import address table
    on Windows)."""
    patch = patch_imports if sys.platform == "win32" else patch_got
    patch(find_spec().origin, {"PyObject_SetItem": probe.leaking_set_item_address()})


class Spent(Exception):
    """The import succeeded: the module is executed for good in this process."""


def attempt(n):
    """Imports the module with the n-th allocation failing; returns the
    exception (None: the import succeeded) and whether an allocation failed."""
    probe.arm_allocations(n, n + 1)
    try:
        importlib.import_module(NAME)
    except BaseException as exc:  # noqa: B902 - every failure is an outcome
        _, failed = probe.disarm_allocations()
        sys.modules.pop(NAME, None)
        return exc, failed
    _, failed = probe.disarm_allocations()
    return None, failed


def failing(n):
    exc, failed = attempt(n)
    if exc is None:
        raise Spent(failed)


def main():
    start = int(os.environ["SCAN_START"])
    if os.environ.get("SCAN_CRASH_LOG"):
        import faulthandler

        faulthandler.enable(open(os.environ["SCAN_CRASH_LOG"], "w"))
    source_root = os.environ.get("SCAN_SOURCE_ROOT")
    if source_root:
        sys.path.insert(0, source_root)
    prepare()
    switch_on(True)
    assert find_spec().origin.endswith(".py") == bool(source_root)
    if os.environ.get("SCAN_PLANT"):
        plant_leak()

    import enum

    builtins = sys.modules["builtins"]
    names = [sys.intern(n) for n in ("Enum", "PellwickEmbeddingModel", "ALL_MPNET_BASE_V2", "__module__")]
    # Long-lived objects that a failure path could keep a reference to.
    involved = [enum, enum.Enum, type(enum.Enum), builtins, sys.modules["extension_runtime"],
                sys.modules[PARENT], sys.modules, MemoryError, *names]
    # The attribute cache holds references to names that a lookup made (see
    # tests/test_failure_points.py): emptied before every reading.
    clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    total_refcount = getattr(sys, "gettotalrefcount", None)
    quantities = ["objects", "blocks", "total references", *(
        f"references to {getattr(o, '__name__', o) if not isinstance(o, dict) else 'sys.modules'}" for o in involved)]

    def measure():
        clear_caches()
        gc.collect()
        return [len(gc.get_objects()), sys.getallocatedblocks(), total_refcount() if total_refcount else 0,
                *(sys.getrefcount(o) for o in involved)]

    def evidence(n):
        """What stays after ROUNDS more failures at n: the new live objects by
        type, and for one of each of the commonest types the chain of
        referrers up to an object that existed before (its anchor)."""
        clear_caches()
        gc.collect()
        before = gc.get_objects()
        before_ids = set(map(id, before))
        for _ in range(ROUNDS):
            failing(n)
        clear_caches()
        gc.collect()
        new = [o for o in gc.get_objects() if id(o) not in before_ids]
        new_ids = set(map(id, new))
        by_type = collections.Counter(type(o).__qualname__ for o in new)
        chains = {}
        for type_name, _ in by_type.most_common(4):
            obj = next(o for o in new if type(o).__qualname__ == type_name)
            chains[type_name] = anchor_chain(obj, new_ids, {id(before), id(new), id(sys._getframe())})
        del before, new
        return {"types": dict(by_type.most_common(12)), "chains": chains}

    def anchor_chain(obj, new_ids, skip):
        chain = []
        seen = set()
        for _ in range(12):
            referrers = [r for r in gc.get_referrers(obj) if id(r) not in skip and id(r) not in seen
                         and not (type(r).__name__ == "frame" and r.f_code.co_filename == __file__)]
            if not referrers:
                chain.append("(no tracked referrer)")
                break
            outside = [r for r in referrers if id(r) not in new_ids]
            r = outside[0] if outside else referrers[0]
            seen.add(id(obj))
            chain.append(describe(r))
            if outside:
                break
            obj = r
        return chain

    def describe(o):
        kind = type(o).__qualname__
        if isinstance(o, dict):
            for m in list(sys.modules.values()):
                if getattr(m, "__dict__", None) is o:
                    return f"dict of module {m.__name__}"
            return f"dict of {len(o)} keys {sorted(map(str, o))[:6]}"
        if kind == "frame":
            return f"frame {o.f_code.co_name} ({os.path.basename(o.f_code.co_filename)}:{o.f_lineno})"
        if isinstance(o, type(sys)):
            return f"module {o.__name__}"
        if isinstance(o, (list, tuple, set)):
            return f"{kind} of {len(o)}"
        return kind

    def site():
        stacks = probe.failed_allocation_stacks()
        if not stacks:
            return []
        probe_file = os.path.basename(probe.__file__)
        return [list(f) for f in resolve_addresses(stacks[-1]) if f[0] != probe_file]

    n = start
    while True:
        record = {"n": n}
        try:
            exc, failed = attempt(n)
            if exc is None:
                raise Spent(failed)
            record["type"] = type(exc).__name__
            record["message"] = str(exc)[:200]
            del exc
            for _ in range(WARM_UP - 1):
                failing(n)
            # The windows' storage exists before the first reading: a list
            # made between two readings would count as growth.
            windows = [[0] * len(quantities) for _ in range(3)]
            before = measure()
            for window in windows:
                for _ in range(ROUNDS):
                    failing(n)
                after = measure()
                for i, (a, b) in enumerate(zip(after, before)):
                    window[i] = a - b
                before = after
            growth = {q: min(w[i] for w in windows) for i, q in enumerate(quantities)}
            record["grown"] = {q: g for q, g in growth.items() if g >= THRESHOLD}
            record["site"] = site()
            if record["grown"]:
                record["windows"] = windows
                record["evidence"] = evidence(n)
        except Spent as spent:
            # Past the last allocation nothing failed; otherwise the
            # interpreter tolerated the failure.  The module must be whole.
            m = sys.modules[NAME]
            record["type"] = None
            record["failed"] = spent.args[0]
            record["whole"] = [[x.name for x in m.PellwickEmbeddingModel],
                               [x.name for x in m.PellwickEmbeddingProcessor]] == EXPECTED
            emit_point(record)
            return
        emit_point(record)
        n += 1


if __name__ == "__main__":
    main()
