"""Allocation-failure sweep: the n-th allocation of the import fails, for
every n from the first allocation of the import to past its last.

Each n runs in a process forked from one that has imported everything the
module needs, so every run starts from a fresh module state: this sweep
fails the allocations of the first import of a process (loading the
deliverable, its first creation and execution, the caches they fill), which
tests/test_allocation_balance.py, whose points follow one another in a warm
process, does not reach.  The allocations are failed by the probe's hook
(through PyMem_SetAllocator on the three domains).  Every run must
end in a Python exception (or a success where the interpreter tolerated the
failure): never a crash, never the interpreter's complaint about a result
without an exception; and once the hooks are removed, a second import in the
same process must give the whole catalogue."""

import inspect
import re
import shutil
import sys

import pytest

from conftest import CATALOGUE, GOLDEN, IMPL_LINES, IMPL_PATH, SOURCE_FILE, Scenario
from interpreter_crashes import interpreters_crash_site
from pellwick_tools.identity import FUNCTION, PACKAGE_PARTS

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the sweep forks")

SWEEP = r"""
import os, json
import _pellwick_probe as probe
if SOURCE_ROOT:
    sys.path.insert(0, SOURCE_ROOT)
switch_on(True)
prepare()
assert find_spec().origin.endswith(".py") == bool(SOURCE_ROOT)


def warm_warnings():
    # The warnings machinery makes two texts of its own at the first warning
    # with a stack level that a process issues, to tell the import system's
    # frames.  When the second fails, 3.9's keeps the first released and
    # reads the second as missing at the next frame it looks at, which
    # crashes it if that frame is the import system's: the caller of a
    # warning that a class body of the compiled module raises (3.9's enum
    # warns of a private member name), which has no frame of its own.  Made
    # here for either module: they are the interpreter's, not the module's.
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.warn("the sweep's own", DeprecationWarning, stacklevel=2)


warm_warnings()
import sysconfig
DELIVERABLE = "/pellwick" + sysconfig.get_config_var("EXT_SUFFIX")
# Where the failed request of a run that crashed came from: the probe's hook
# logs its C stack before a crash can follow, read by this process's ranges
# (the deliverable's frames, mapped in the child only, read as unknown).
from stack_sites import read_failed_stack, cut_site
import tempfile
ranges = module_ranges()
site_log = os.path.join(tempfile.mkdtemp(), "site.log")
probe_file = os.path.basename(probe.__file__)

def deliverable_loaded():
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(DELIVERABLE) for line in maps)

def child(n, out):
    if n < 0:
        probe.arm_allocations(-1, -1)
        importlib.import_module(NAME)
        os.write(out, json.dumps({"count": probe.disarm_allocations()[0]}).encode())
        return
    try:
        probe.log_failed_stacks(site_log)
        probe.arm_allocations(n, n + 1)
        try:
            importlib.import_module(NAME)
        finally:
            probe.disarm_allocations()
        outcome = {"type": None}
    except BaseException as exc:
        # Whether the compiled module's file was ever mapped into this
        # process: a crash after this mark, without it, cannot be its doing.
        os.write(out, b"L" if deliverable_loaded() else b"N")
        outcome = {"type": type(exc).__name__, "message": str(exc)[:200], "entries": module_entries(exc)}
    else:
        os.write(out, b"L" if deliverable_loaded() else b"N")
    sys.modules.pop(NAME, None)
    try:
        outcome["second"] = enum_members(importlib.import_module(NAME)) == EXPECTED
    except BaseException as exc:
        outcome["second"] = type(exc).__name__ + ": " + str(exc)
    os.write(out, json.dumps(outcome).encode())

import tempfile
crash_log = tempfile.TemporaryFile()

def run(n):
    r, w = os.pipe()
    if os.path.exists(site_log):
        os.remove(site_log)
    crash_log.seek(0)
    crash_log.truncate()
    # Each child watches itself, its verdict and stack in the crash log;
    # this process waits for it unwatched.
    with watch.forked() as pid:
        if pid == 0:
            os.close(r)
            watch.start(crash_log.fileno(), asleep=watch.ASLEEP)
            try:
                child(n, w)
            finally:
                os._exit(0)
        os.close(w)
        chunks = []
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        os.close(r)
        _, status = os.waitpid(pid, 0)
    watch.beat()
    data = b"".join(chunks)
    if n < 0:
        return json.loads(data)
    mark, data = data[:1], data[1:]
    if os.WIFSIGNALED(status) or not data:
        # Name the crash by the innermost Python frame that faulthandler saw,
        # and say whether the import had returned (a mark) with or without
        # the compiled module's file in the process.
        crash_log.seek(0)
        log = crash_log.read().decode(errors="replace")
        frames = [l.strip() for l in log.splitlines() if l.strip().startswith("File ")]
        site, module_frame = cut_site(read_failed_stack(site_log, ranges), probe_file, DELIVERABLE[1:], 20)
        hung = "hang in " if watch.hang_reported(log) else ""
        return {"crash": hung + (frames[0] if frames else "no Python frame"),
                "after_import": {b"L": "loaded", b"N": "not loaded"}.get(mark, ""),
                "site": site, "module_frame": module_frame}
    return json.loads(data)

# The counted allocations tell roughly how far the import reaches; the sweep
# goes on until 30 points in a row past that count leave the import intact.
# A sweep that looks for given crashes and lost exceptions (WANTED: their
# names, as the test names them) ends once it has met them all.
count = run(-1)["count"]
results = {}
n = clean = 0
found = set()
while (n < count or clean < 30) and n < 2 * count + 100:
    results[n] = run(n)
    clean = clean + 1 if results[n].get("type", "crash") is None else 0
    found.update(x for x in (results[n].get("crash"), blamed(results[n])) if x)
    n += 1
    if WANTED is not None and WANTED <= found:
        break
emit({"count": count, "results": results})
"""


def blamed(result):
    """The function that the interpreter's own check blames for a result
    without an exception (a SystemError), or None."""
    if result.get("type") != "SystemError" or not (
        "without setting an e" in result["message"] or "NULL result without error" in result["message"]
    ):
        return None
    named = re.match(r"<function (\S+) at ", result["message"])
    return named.group(1) if named else result["message"]


def sweep(scenario, source_root=None, wanted=None):
    """The sweep's allocation count and {point: outcome}; with wanted (crash
    and blamed-function names), only until all of them have shown."""
    result = scenario.run(
        f"SOURCE_ROOT = {source_root!r}\nWANTED = {wanted!r}\nEXPECTED = {CATALOGUE.iterated()!r}\n"
        "import re\n" + inspect.getsource(blamed) + SWEEP,
        probe=True,
    )
    return result["count"], {int(n): r for n, r in result["results"].items()}


def lost(results):
    """Points where an exception was lost: the interpreter's SystemError for a
    result without an exception, with the name of the function it blames."""
    return {n: name for n, r in results.items() if (name := blamed(r))}


@pytest.fixture
def source_sweep(deliverable, tmp_path_factory):
    """The same sweep over the plain source module, for what the interpreter
    itself does under allocation failures: a function that runs it until
    the given crashes and lost exceptions have all shown (or to its end)."""

    def run(wanted):
        root = tmp_path_factory.mktemp("source")
        shutil.copytree(
            deliverable.parents[len(PACKAGE_PARTS) - 1],
            root / PACKAGE_PARTS[0],
            ignore=shutil.ignore_patterns("*.so", "*.pyd", "__pycache__"),
        )
        return sweep(Scenario(tmp_path_factory.mktemp("run")), str(root), wanted)

    return run


def test_every_allocation_of_the_import_may_fail(scenario, source_sweep, capsys):
    count, results = sweep(scenario)
    crashes = {n: r["crash"] for n, r in results.items() if "crash" in r}

    # A crash inside interpreter code that crashes the same way with the plain
    # source module is the interpreter's; only those points are excluded.
    # A crash under the import system's frame-removal helper could be the
    # module's own creation or execution, so such a crash is never excused.
    # Nor is a crash in the sweep's own code after the import returned (any
    # object the import left behind can be its cause) unless the compiled
    # module's file had never been loaded into that process.  The source
    # module's sweep runs when there is something to compare, until it has
    # shown every crash and lost exception that it could excuse (a crash in
    # a process that never loaded the module's file is excused below anyway).
    def comparable(crash, n):
        return "_call_with_frames_removed" not in crash and not (
            crash.startswith('File "<string>"') and results[n]["after_import"] != "not loaded"
        )

    wanted = {c for n, c in crashes.items() if comparable(c, n) and results[n]["after_import"] != "not loaded"}
    wanted |= set(lost(results).values())
    source_results = source_sweep(wanted)[1] if wanted else {}
    interpreter_crashes = {
        r["crash"] for r in source_results.values() if "crash" in r and "_call_with_frames_removed" not in r["crash"]
    }
    excluded_crashes = {n: c for n, c in crashes.items() if c in interpreter_crashes and comparable(c, n)}
    why = {n: "also with the source module" for n in excluded_crashes}
    # A crash that followed a failed request the module's code was not on
    # the stack of, at a site where a one-line module's import crashes too.
    # And a crash in a process that never loaded the compiled module's file:
    # none of its code ran there.
    for n, c in crashes.items():
        if n in excluded_crashes:
            continue
        if results[n]["after_import"] == "not loaded":
            excluded_crashes[n], why[n] = c, "the module's file was never loaded in that process"
        elif interpreters_crash_site(results[n]["site"], results[n]["module_frame"]):
            excluded_crashes[n] = c
            why[n] = "also importing a one-line module, after a failure at the same site"
    assert crashes == excluded_crashes, f"the module crashed or hung: {crashes}"
    crash_moments = {n: results[n]["after_import"] for n in excluded_crashes}
    results = {n: r for n, r in results.items() if n not in excluded_crashes}
    not_recovered = {n: r for n, r in results.items() if r["second"] is not True}
    assert not not_recovered, f"a second import failed: {not_recovered}"

    # An exception lost inside interpreter code (a Python function of the
    # standard library blamed by the interpreter's own check) happens with the
    # plain source module too; only those points are excluded, by name.
    interpreter_losses = set(lost(source_results).values())
    losses = lost(results)
    excluded = {n: f for n, f in losses.items() if f in interpreter_losses}
    assert losses == excluded, f"an exception was lost by the module: {losses}"
    with capsys.disabled():
        print(
            f"\n  allocation sweep: {len(results)} points swept ({count} allocations counted in one import);"
            + (
                f" plain source module: {len(source_results)} points, until it showed {sorted(wanted)}"
                if wanted
                else " no crash or lost exception for the plain source module to excuse"
            )
        )
        for n, c in sorted(excluded_crashes.items()):
            when = {
                "loaded": "after the first import returned, the module loaded",
                "not loaded": "after the first import returned, the module never loaded",
            }.get(crash_moments[n], "")
            print(f"  excluded point {n}: the interpreter crashes in {c}{', ' + when if when else ''} ({why[n]})")
        for n, f in sorted(excluded.items()):
            print(f"  excluded point {n}: the interpreter loses the exception in {f} (also with the source module)")

    failures = [r for n, r in results.items() if r["type"] and n not in excluded]
    assert failures, "no allocation failure reached the import"
    assert any(r["type"] == "MemoryError" and r["entries"] for r in failures), "no failure inside the module"
    # Past the last allocation the import simply succeeds.
    last = max(results)
    assert all(results[n].get("type") is None for n in range(last - 29, last + 1))

    # Every entry names a failure point of the table; with the switch on,
    # the implementation line is the one of its row.
    seen = {tuple(e) for r in failures for e in r["entries"]}
    if IMPL_LINES:
        reached = {(line, int(function.rsplit(":", 1)[1].rstrip(")"))) for _, line, function in seen}
        with capsys.disabled():
            print(
                f"  failure points reached by the sweep: {len(reached)} of {len(FAILURE_POINTS_AFTER_CONSTANTS)};"
                f" not reached: {sorted(FAILURE_POINTS_AFTER_CONSTANTS - reached)}"
            )
    for file_name, line, function in seen:
        assert file_name == SOURCE_FILE
        if IMPL_LINES:
            impl = int(function.rsplit(":", 1)[1].rstrip(")"))
            assert function == f"{FUNCTION} ({IMPL_PATH}:{impl})"
            assert (line, impl) in FAILURE_POINTS_AFTER_CONSTANTS
        else:
            assert function == FUNCTION
            assert line in {src for src, _ in FAILURE_POINTS_AFTER_CONSTANTS}


# The failure points at which a traceback entry is made (after the constant
# table exists): (source line, implementation line).  The execution
# sequence's own are the same for every catalogue; the body's are the
# catalogue's.
FAILURE_POINTS_AFTER_CONSTANTS = {(p.source_line, p.impl_line) for p in GOLDEN.sequence_points if p.traceback_entry} | {
    (p.source_line, p.impl_line) for p in CATALOGUE.failure_points()
}


def test_a_logged_stack_reads_back_as_the_hook_recorded_it(scenario):
    """The hook writes a failed request's stack to its log in the machine's
    own words (to outlive a crash); read back, it is the stack that the hook
    kept in memory, on machines of either byte order and word size (a reader
    of one byte order misread every word on big-endian s390x)."""
    result = scenario.run(
        """
        import os, tempfile
        import _pellwick_probe as probe
        from stack_sites import read_failed_stack
        log = os.path.join(tempfile.mkdtemp(), "site.log")
        probe.log_failed_stacks(log)
        probe.arm_allocations(0, 1)
        try:
            bytearray(1 << 20)
        except MemoryError:
            pass
        probe.disarm_allocations()
        ranges = module_ranges()
        kept = [list(f) for f in read_failed_stack(log, ranges)]
        recorded = [[name, offset] for name, offset, _ in resolve_addresses(probe.failed_allocation_stacks()[-1])]
        emit({"logged": kept, "recorded": recorded})
        """,
        probe=True,
    )
    assert result["logged"], "the hook logged no stack"
    assert result["logged"] == result["recorded"]
