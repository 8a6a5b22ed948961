"""Balance under allocation failure at every point of the import: repeated
failures at one point, once warm, leave no live object, no memory block and
no reference behind (tests/support/balance_scan.py weighs them).

Many points run in one process (a failed import leaves the module importable
again); a new process starts only after a point whose import succeeded or
after a crash.  So the scan runs where processes are slow to start and
cannot fork (the Windows interpreters under Wine) as well as on Linux.

Where a point grows, the growth is the module's unless the interpreter
alone leaves the same behind at the same place.  The place is the C stack of
the failed request (the probe's hook records it): its interpreter frames, up
to the module's frame that called into the interpreter.  The module and the
plain pellwick.py are each weighed again at exactly those sites (the hook
fails the first request whose stack holds them, whatever its number, so the
same allocation fails every time), and the module's growth there may not
exceed the source module's in any quantity, nor its leaked references (the
roots of what stays) outnumber the source module's of any type.  A leak of
the module's own at such a site shows as one more root or more growth.

The suite's setting balance_rounds (warm-up, rounds; default 3, 4) sets the
failures per point; the Windows run under Wine keeps the default.
"""

import json
import re
import shutil

import pytest

import watch
from conftest import CATALOGUE, CONFIG, SANITIZED, SUPPORT
from interpreter_crashes import interpreter_corrupts_itself, interpreters_crash_site
from pellwick_tools.identity import PACKAGE_PARTS
from pellwick_tools.parts import Part
from stack_sites import cut_site, read_failed_stack

pytestmark = [
    pytest.mark.skipif(
        bool(CONFIG.test_wrapper), reason="thousands of imports per process; memcheck adds nothing to the counts"
    ),
    # The sanitizer's allocator sits under the interpreter's and intercepts
    # backtrace(): the sites it records are its own, and it keeps freed
    # blocks in quarantine.  The balance is the release build's; the
    # sanitizer build runs the sweep, where its checks find memory errors.
    pytest.mark.skipif(
        SANITIZED, reason="the balance is weighed on the release build; the sanitizer build runs the sweep"
    ),
]

WARM_UP, ROUNDS = CONFIG.balance_rounds
# Every process runs under emulation (the session says so).
EMULATED = CONFIG.emulated
SCAN = str(SUPPORT / "balance_scan.py")
SCAN_FILE = "balance_scan.py"
# What the scan weighs beside the objects a failure could keep: the names of
# the imported base, of the first class and of its first member; and what
# the module defines once an import succeeds.
MEMBERS = [m.stored_name for c in CATALOGUE.classes for m in c.members]
SCAN_CATALOGUE = {
    "names": ["Enum", *(c.name for c in CATALOGUE.classes[:1]), *MEMBERS[:1]],
    "whole": CATALOGUE.iterated(),
}


def run_process(scenario, job, start, key):
    """One process of balance_scan.py from start on: its records, and the
    crash (or hang) that ended it, if any, at the point after the last one
    reported, named by the innermost Python frame that faulthandler saw and
    by the site of the failed request that it followed; and whether it came
    in the scan's own code, after the import returned."""
    crash_log = scenario.cwd / "crash.log"
    site_log = scenario.cwd / "site.log"
    # One hash seed for every process: 3.13.0 corrupts its heap on some
    # failure paths of the import system and crashes at a later collection,
    # whose moment moves with the order of sets and dictionaries.
    job = {
        "warm_up": WARM_UP,
        "rounds": ROUNDS,
        **SCAN_CATALOGUE,
        **job,
        "start": start,
        "crash_log": str(crash_log),
        "site_log": str(site_log),
    }
    proc = scenario.run(
        "", args=(SCAN,), probe=True, expect_crash=True, env={"PYTHONHASHSEED": "0", "SCAN_JOB": json.dumps(job)}
    )
    lines, modules, handled = [], None, set()
    for line in proc.stdout.splitlines():
        if line.startswith("@@POINT@@"):
            lines.append(json.loads(line[len("@@POINT@@") :]))
        elif line.startswith("@@MODULES@@"):
            modules = json.loads(line[len("@@MODULES@@") :])
        elif line.startswith("@@HANDLED@@"):
            handled.add(json.loads(line[len("@@HANDLED@@") :]))
    if handled and lines:
        # The process's notes go with one of its records (handled_left reads
        # them over all records); without one, with its crash below.
        lines[-1]["handled exceptions left"] = sorted(handled)
    if proc.returncode == 0:
        return lines, None
    log = crash_log.read_text(errors="replace") if crash_log.exists() else ""
    hung = watch.hang_reported(log) or proc.hang
    # Status 1 with a traceback on the standard error is the scan's own
    # failure (a hang or a crash ends the process on a signal).
    if proc.returncode == 1 and "Traceback (most recent call last)" in proc.stderr and not hung:
        raise AssertionError(f"the scan failed at {start}:\n{proc.stderr}")
    at = lines[-1][key] + 1 if lines else start
    # The interpreter's own fatal errors (a debug interpreter's checks)
    # write to the standard error, with the stack.
    fatal = [line for line in proc.stderr.splitlines() if line.startswith("Fatal Python error: ")]
    stack = [
        line.strip()
        for line in (log if "File " in log else proc.stderr).splitlines()
        if line.strip().startswith("File ")
    ]
    what = "hang in " if hung else (fatal[0] + " in " if fatal else "")
    site, module_frame = (
        cut_site(
            read_failed_stack(site_log, modules["ranges"]), modules["probe"], modules["deliverable"], modules["limit"]
        )
        if modules
        else (None, None)
    )
    # The innermost frame is the scan's own: the crash came after the
    # import returned (or before the next began).
    after_import = bool(stack) and f'{SCAN_FILE}"' in stack[0]
    return lines, {
        key: at,
        "crash": what + (stack[0] if stack else proc.stderr[-500:]),
        "site": site,
        "module_frame": module_frame,
        "process_start": start,
        "after import": after_import,
        **({"hang": hung} if hung else {}),
        **({"handled exceptions left": sorted(handled)} if handled and not lines else {}),
    }


def run_scan(scenario, job):
    """Runs balance_scan.py in fresh processes until it is done; returns its
    records (points or sites) by number, crashes included.  job: the scan's
    settings beyond the defaults (balance_scan.ScanJob's fields)."""
    records = {}
    start = 0
    key = "index" if "sites" in job else "n"
    total = len(job["sites"]) if key == "index" else None
    for _ in range(5000):
        lines, crash = run_process(scenario, job, start, key)
        records.update((r[key], r) for r in lines)
        if lines and lines[-1].get("warm_up_spent"):
            raise WarmUpSpent(f"the warm-up import at point {job.get('warm_point')} succeeded")
        if crash:
            records[crash[key]] = crash
            start = crash[key] + 1
        elif key == "index":
            start = lines[-1]["index"] + 1 if lines else total
        elif lines and lines[-1]["type"] is None and not lines[-1]["failed"]:
            return records  # past the last allocation of the import
        else:
            start = lines[-1]["n"] + 1
        if key == "index" and start >= total:
            return records
    raise AssertionError("the scan did not end")


def source_root(deliverable, tmp_path_factory):
    """The installed package without the compiled module: pellwick.py, with
    its byte code compiled up front, so that the source module's imports,
    like the compiled module's, do not compile anything (the compiler's
    requests would be points of their own, thousands of them)."""
    import compileall

    root = tmp_path_factory.mktemp("source")
    shutil.copytree(
        deliverable.parents[len(PACKAGE_PARTS) - 1],
        root / PACKAGE_PARTS[0],
        ignore=shutil.ignore_patterns("*.so", "*.pyd", "__pycache__"),
    )
    compileall.compile_dir(str(root), quiet=1)
    return root


def weigh_sites(scenario, keys, job, points=None, warm_up=5 * WARM_UP):
    """Weighs the module (or with a source_root in job, the source module)
    at the given sites; points (the module's scan) give the point at which a
    process of the module warms up: one whose import failed, late in the
    import but short of its end by a tenth (where the first import of a
    process may already be over)."""
    if not keys:
        return {}
    # Few sites are weighed, each with a longer warm-up than a point: the
    # interpreter's caches on the path of one site fill over several
    # failures (a block or two in all), which a point's short warm-up may
    # leave in its windows.
    job = {**job, "warm_up": warm_up, "rounds": 2 * ROUNDS}
    if EMULATED:
        # A weighing at a site where the source module leaks a class per
        # failure (3.11's MRO tuple) slows every collection after it; under
        # emulation (s390x) that passed the time limits of a hang.
        job["hang_factor"] = 10.0
    if not points:
        return run_scan(scenario, {**job, "sites": keys})
    failing = [n for n, r in points.items() if r.get("type") and "crash" not in r and not r.get("grown")]
    reach = max(failing)
    for _ in range(3):
        warm = max(n for n in failing if n <= reach * 9 // 10)
        try:
            return run_scan(scenario, {**job, "sites": keys, "warm_point": warm})
        except WarmUpSpent:
            reach = warm  # the first imports of a process end earlier: warm up earlier
    # Last, with no warm-up: a site that a cold process does not reach
    # counts as not reached.
    return run_scan(scenario, {**job, "sites": keys})


class WarmUpSpent(AssertionError):
    pass


_source_scans = {}


def source_scan(scenario, source):
    """The source module's own scan of every point (made once per source)."""
    if str(source) not in _source_scans:
        _source_scans[str(source)] = run_scan(scenario, {"source_root": str(source)})
    return _source_scans[str(source)]


def placeable(record):
    """Whether a growing point's failed requests were placed: their C stacks
    read past the probe's own frames.  Debian's interpreters for 32-bit ARM
    carry no unwind tables, so there the stack ends in the probe's hook."""
    return any(site["key"] for site in record["sites"])


def weigh_point_alone(scenario, job, n):
    """Point n weighed alone, in a new process started there, after twenty
    times the warm-up: its record, or None where the process crashed or the
    import did not fail there."""
    lines, crash = run_process(scenario, {**job, "warm_up": 20 * WARM_UP, "stop": n}, n, "n")
    record = lines[0] if lines and lines[0]["n"] == n else {}
    return record if not crash and record.get("type") else None


def judge_unplaced(scenario, unplaced, source, planted=None):
    """Growth that cannot be placed, judged against the interpreter's own:
    at such a point the module may grow in no quantity, nor leave leaked
    references (roots) of any type, by as much as one per failure of a
    window (ROUNDS) beyond the most that the source module's import leaves
    at any point of its own scan on the same interpreter.  A leak of the
    module's own references shows as roots, one per failure; its own
    blocks, as growth beyond what the interpreter leaves anywhere.

    Where the interpreter leaks on a failure path of its own, how many
    failures of a window take that path varies with its free lists (3.11 on
    armhf leaves the class namespace and a tuple behind at some failures of
    a point, a class through its MRO at others, for either module), and
    with whatever the scan does between imports; so the scan weighs such a
    point over a fourth window too.  Where the point's roots are all of
    types that the source module leaves too, the source module's growth is
    scaled by the ratio of the point's roots, plus one, to the source
    module's most: the roots are counted over the evidence's own failures,
    not over the windows', and what hangs from each varies between
    processes by more than the margin (the source module's namespace and
    tuple on armhf's 3.11 held 15 blocks in one scan and 21 in another,
    the module's 20 and 25 at the same stage of the class body).  Where the
    source module leaves none of the point's root types, the growth is
    compared unscaled.  A point beyond that is judged by its weighing once
    settled, in the same process after twenty times the warm-up more
    failures there (Scan.weigh_settled: the request that a point's number
    fails moves as the interpreter's free lists fill, which ends growth
    that is not a leak of the point's request), against the source module's
    growing points weighed the same way too.  Where an import succeeded
    before the point was settled, the point is weighed alone instead, in a
    new process started at it and after twenty times the warm-up (it may
    fail another request there, or none).  Only a weighing within the
    source module's replaces the first."""
    theirs = [r for r in source_scan(scenario, source).items() if r[1].get("grown")]
    most, most_roots = {}, {}

    def include(records):
        for r in records:
            for q, g in (r.get("grown") or {}).items():
                most[q] = max(most.get(q, 0), g)
            for t, count in r.get("evidence", {}).get("roots", {}).items():
                most_roots[t] = max(most_roots.get(t, 0), count)

    def beyond(r):
        roots = r.get("evidence", {}).get("roots", {})
        # What hangs from references that the interpreter leaks grows with
        # their number: where every root is of a type that the source module
        # leaves too, its growth counts for as many of them as the point
        # leaves, and one more (see above).
        scale = 1
        if roots and all(most_roots.get(t) for t in roots):
            scale = max(1, *((count + 1) / most_roots[t] for t, count in roots.items()))
        return [
            f"{q} +{g} (the source module grows by {most.get(q, 0)} at most, at any point"
            + (f"; by {most.get(q, 0) * scale:g} for the point's roots and one more)" if scale > 1 else ")")
            for q, g in (r.get("grown") or {}).items()
            if g >= most.get(q, 0) * scale + ROUNDS
        ] + [
            f"{count} leaked {t} (the source module leaves {most_roots.get(t, 0)} at most, at any point)"
            for t, count in roots.items()
            if count >= most_roots.get(t, 0) + ROUNDS
        ]

    include(r for _, r in theirs)
    settled_too = False
    leaks, interpreters = {}, {}
    for n, r in sorted(unplaced.items()):
        found = beyond(r)
        if found:
            settled = r.get("settled", {})
            if "grown" not in settled:
                again = weigh_point_alone(scenario, planted or {}, n)
                if again is not None and not beyond(again):
                    r, found = {**again, "weighed again alone": True}, []
                else:
                    found.append(
                        "an import succeeded before the point settled; weighed again alone: "
                        + ("; ".join(beyond(again)) if again is not None else "crashed or did not fail")
                    )
            else:
                if beyond(settled) and not settled_too:
                    settled_too = True
                    include(t["settled"] for _, t in theirs if "grown" in t.get("settled", {}))
                if not beyond(settled):
                    r, found = {**settled, "settled": True}, []
                else:
                    found.append(f"weighed again after {settled['after']} more failures: " + "; ".join(beyond(settled)))
        weighed = {"grown": r.get("grown", {}), "roots": r.get("evidence", {}).get("roots", {})}
        for how in ("settled", "weighed again alone"):
            if r.get(how) is True:
                weighed[how] = True
        entry = {
            "grown": r.get("grown", {}),
            "evidence": r.get("evidence", {}),
            "sites": [
                {
                    "site": None,
                    "module": weighed,
                    "source": {
                        "grown at most": dict(most),
                        "roots at most": dict(most_roots),
                        **({"settled too": True} if settled_too else {}),
                    },
                    "excess": found,
                }
            ],
        }
        (leaks if found else interpreters)[n] = entry
    return leaks, interpreters


def judge(scenario, points, source, planted=None):
    """The points whose growth the interpreter does not account for, and the
    growing points it does (with the comparison), as (leaks, interpreters)."""
    grown = {n: r for n, r in points.items() if r.get("grown") and placeable(r)}
    unplaced = {n: r for n, r in points.items() if r.get("grown") and not placeable(r)}
    leaks, interpreters = judge_unplaced(scenario, unplaced, source, planted) if unplaced else ({}, {})
    keys, entered = [], set()
    for r in grown.values():
        for site in r["sites"]:
            if site["key"] not in keys:
                keys.append(site["key"])
            if site.get("module_frame") is not None:
                entered.add(keys.index(site["key"]))
    compiled_at = weigh_sites(scenario, keys, planted or {}, points)
    source_at = weigh_sites(scenario, keys, {"source_root": str(source)})
    # A site's outermost frame is the interpreter function that the module
    # called.  pellwick.py reaches the same code through the interpreter's
    # own callers, into which a build with link-time optimization may have
    # inlined that function (Debian's 3.11 on i386 calls the metaclass from
    # __build_class__ with PyObject_VectorcallDict inlined), so there the
    # source module never has that frame on its stack.  A site that it does
    # not reach is weighed again for it without the entry frame; the inner
    # frames still pin the request down to one place of the interpreter.
    unreached = [
        i
        for i in sorted(entered)
        if len(keys[i]) > 2 and not source_at.get(i, {}).get("reached") and "crash" not in source_at.get(i, {})
    ]
    inner = weigh_sites(scenario, [keys[i][:-1] for i in unreached], {"source_root": str(source)})
    for j, i in enumerate(unreached):
        if inner.get(j, {}).get("reached"):
            source_at[i] = {**inner[j], "at the site without its entry frame": True}
    # A site where the source module crashed or hung, or where the module
    # crashed, hung or left more than the source module, is weighed again,
    # alone in a new process and after four times the warm-up.  The sites
    # before it in the same process, or a cache of the interpreter's that
    # fills over a few more failures, can leave growth of less than one per
    # failure on a path that leaks nothing (seen on 3.10 under Wine); on a
    # loaded machine a slow collection under emulation can outlast the time
    # limit that the sites before it set (the first site of a process has the
    # setup's).  Only a clean weighing there replaces the first: a leak, a
    # crash or a hang that shows again, or a site not reached alone, leaves
    # the first weighing's verdict standing.
    for i in range(len(keys)):
        if "crash" in source_at.get(i, {}):
            alone = weigh_sites(scenario, [keys[i]], {"source_root": str(source)}, warm_up=20 * WARM_UP).get(0, {})
            if alone.get("reached") and "crash" not in alone:
                source_at[i] = alone
        if excess(compiled_at.get(i, {}), source_at.get(i, {})):
            alone = weigh_sites(scenario, [keys[i]], planted or {}, points, warm_up=20 * WARM_UP).get(0, {})
            if alone.get("reached") and "crash" not in alone:
                compiled_at[i] = alone
    for n, r in sorted(grown.items()):
        verdicts = []
        for site in r["sites"]:
            i = keys.index(site["key"])
            mine, theirs = compiled_at.get(i, {}), source_at.get(i, {})
            verdicts.append(
                {"site": i, "module": summary(mine), "source": summary(theirs), "excess": excess(mine, theirs)}
            )
        entry = {"grown": r["grown"], "evidence": r.get("evidence", {}), "sites": verdicts}
        # Excused only with a weighing behind it: at least one of the
        # point's sites reached again in a process of the module.
        reached = any(
            compiled_at.get(v["site"], {}).get("reached") or "crash" in compiled_at.get(v["site"], {}) for v in verdicts
        )
        if not reached:
            verdicts[0]["excess"] = ["none of the point's sites is reached again in a process of the module"]
        (leaks if any(v["excess"] for v in verdicts) else interpreters)[n] = entry
    return leaks, interpreters, keys


def summary(record):
    if "crash" in record:
        return {"crash": record["crash"]}
    if not record.get("reached"):
        return {"reached": False}
    weighed = {"grown": record["grown"], "roots": record.get("evidence", {}).get("roots", {})}
    if record.get("at the site without its entry frame"):
        weighed["at the site without its entry frame"] = True
    return weighed


def excess(mine, theirs):
    """What the module leaves at a site beyond what the source module leaves
    there: growth in a quantity, or leaked references (roots) of a type."""
    if "crash" in mine:
        return [f"crashed: {mine['crash']}"]
    if not mine.get("reached") or not mine["grown"]:
        return []
    if not theirs.get("reached") or "crash" in theirs:
        return [f"{q} +{g} (the source module does not reach this site)" for q, g in mine["grown"].items()]
    # Beyond the source module by half a unit per failure of the site's
    # windows (2 x ROUNDS failures): a block or a root more than the source
    # module in a window is the interpreter's noise, a leak is one per failure.
    margin = ROUNDS
    # References to an object that is immortal in the source module's
    # process (a name its compiled code holds, from 3.12) are not weighed
    # there, and so not compared.
    found = [
        f"{q} +{g} (source module +{theirs['grown'].get(q, 0)})"
        for q, g in mine["grown"].items()
        if g >= theirs["grown"].get(q, 0) + margin and q not in theirs.get("unweighable", ())
    ]
    their_roots = theirs.get("evidence", {}).get("roots", {})
    found += [
        f"{count} leaked {t} (source module {their_roots.get(t, 0)})"
        for t, count in mine.get("evidence", {}).get("roots", {}).items()
        if count >= their_roots.get(t, 0) + margin
    ]
    return found


def handled_left(records):
    """The exceptions that failed imports left as the one being handled, by
    the place that raised them, over a scan's records."""
    return {left for r in records.values() for left in r.get("handled exceptions left", ())}


def format_leaks(leaks):
    lines = []
    for n, entry in leaks.items():
        lines.append(
            f"  point {n}: grown {entry['grown']}; new objects {entry['evidence'].get('types')};"
            f" leaked references (roots) {entry['evidence'].get('roots')};"
            f" held new objects from {entry['evidence'].get('anchors')}"
        )
        lines += [
            f"    site {v['site'] if v['site'] is not None else '(not placed)'}: module {v['module']}, "
            f"source module {v['source']}: {'; '.join(v['excess'])}"
            for v in entry["sites"]
            if v["excess"]
        ]
    return "\n".join(lines)


def describe_sites(keys, indices):
    return "\n".join(
        f"  site {i}: " + " <- ".join(f"{name}+{offset:#x}" for name, offset in keys[i][:8]) for i in indices
    )


def crashes_excused(scenario, points, source):
    """The crashes (and hangs) of the module that are the interpreter's, and
    the others: where the failed request's site is known (the hook logs it
    before a crash can follow), the plain source module failed at the same
    site crashes or hangs too, or crashes in the same way from the same
    point; otherwise the
    source module's own scan crashes in the same innermost frame (not the
    scan's, which any leftover could cause, nor the import system's
    frame-removal helper, which runs the module's own code)."""
    mine = {n: r for n, r in points.items() if "crash" in r}
    keys = [r["site"] for r in mine.values() if r.get("site")]
    at_sites = weigh_sites(scenario, keys, {"source_root": str(source)})
    excused, unexcused = {}, {}
    for n, r in mine.items():
        theirs = {}
        if r.get("site"):
            theirs = at_sites.get(keys.index(r["site"]), {})
            if "crash" in theirs:
                excused[n] = f"{r['crash']}; the source module failed at the same site: {theirs['crash']}"
                continue
            if interpreters_crash_site(r["site"], r.get("module_frame")):
                excused[n] = f"{r['crash']}; a one-line module's import crashes too after a failure at the same site"
                continue
        # A crash may follow from several failures before it, at other sites
        # (the numbers of a process's first points move while it warms up),
        # and come at the collection after a later one.  When the module's
        # code was not on the stack of the last failure (or no stack can be
        # read: 32-bit ARM's interpreters carry no unwind tables) and the
        # source module's process run the same way, from the same point,
        # crashes at the same point, the path is the interpreter's (the first
        # points of a process fail the import system's own requests,
        # numbered alike for both modules).
        _, replay = run_process(scenario, {"source_root": str(source), "stop": n}, r["process_start"], "n")
        if replay and replay["n"] == n and r.get("module_frame") is None:
            excused[n] = (
                f"{r['crash']}; the source module's process from point {r['process_start']} crashes"
                f" at the same point: {replay['crash']}"
            )
        else:
            unexcused[n] = {"crash": r["crash"], "site": r.get("site"), "source module there": theirs}
    # A crash that a new process started at its point does not repeat came
    # from the failures of earlier points in the same process (3.9 and
    # 3.13.0 corrupt their heap on some of their own failure paths, and the
    # crash comes at a later collection); the point itself is weighed in the
    # new process, which ends after it.  Memory errors of the module's own are
    # the sanitizer's and valgrind's to find, and the sweep's, whose every
    # point starts in a clean process.
    for n in list(unexcused):
        if mine[n].get("process_start", n) < n:
            lines, again = run_process(scenario, {"stop": n}, n, "n")
            if not (again and again["n"] == n) and lines and lines[0]["n"] == n:
                excused[n] = (
                    f"{mine[n]['crash']} in a process started at point {mine[n]['process_start']};"
                    " a process started at this point weighs it without a crash"
                )
                points[n] = lines[0]
                del unexcused[n]
    # An interpreter that corrupts its own heap on the import system's
    # failure paths (3.15.0: a one-line module's import crashes too) crashes
    # later, in this scan's own code after the import returned, after
    # whichever failure of a warm process hit such a path, again when a
    # process starts at that point: at the next allocation from the
    # corrupted free list, wherever the scan makes it (armhf's 3.15.0
    # crashed in the call that arms the next failure, in a collection of the
    # weighing, reading the failed requests' stacks, making the record of
    # the failure: the place moves with what the scan does first after an
    # import), with no import running and, where a stack was read, none of
    # the module's code on the last failure's (at a collection, whatever was
    # on it).  There nothing tells a reference that the module released once
    # too often from the interpreter's own; the module's own crashes are the
    # sweep's to find, with every point in a clean process (and the
    # sanitizer's and valgrind's), and stand here on every interpreter that
    # does not corrupt itself.
    for n in list(unexcused):
        crash = mine[n]["crash"]
        at_collection = " in measure" in crash
        if (
            mine[n].get("after import")
            and "hang" not in mine[n]
            and (at_collection or mine[n].get("module_frame") is None)
            and interpreter_corrupts_itself()
        ):
            excused[n] = (
                f"{crash}: the scan's own code after the import returned, in a warm process of an"
                " interpreter whose import of a one-line module crashes under allocation failure"
            )
            del unexcused[n]
    # What no site explains (a hang on a module lock that an earlier
    # failure left held) is weighed by its innermost frame, as the sweep
    # weighs crashes.
    rest = {n: mine[n]["crash"] for n in unexcused}
    if rest:
        source_points = source_scan(scenario, source)
        theirs = {r["crash"] for r in source_points.values() if "crash" in r}
        excused.update(
            {
                n: f"{c} (also with the source module)"
                for n, c in rest.items()
                if c in theirs and "balance_scan.py" not in c and "_call_with_frames_removed" not in c
            }
        )
    unexcused = {n: unexcused.get(n, c) for n, c in rest.items() if n not in excused}
    return excused, unexcused


@pytest.fixture(scope="module")
def source(deliverable, tmp_path_factory):
    return source_root(deliverable, tmp_path_factory)


def check_balance(scenario, source, planted=None, report=print, crashes=True):
    points = run_scan(scenario, planted or {})
    assert points, "no point weighed"
    failed = [r for r in points.values() if r.get("type") not in (None,) and "crash" not in r]
    assert failed, "no allocation failure reached the import"
    not_whole = {n: r for n, r in points.items() if "crash" not in r and r.get("type") is None and not r["whole"]}
    assert not not_whole, f"an import that succeeded after failures gave a partial module: {not_whole}"
    # The interpreter's checks for a failure without an exception name the
    # module whose initialization, creation or execution lost it ("...
    # failed without raising/setting an exception"); on Windows, where the
    # sweep does not run, this is the check that every point fails cleanly.
    lost = {
        n: r["message"]
        for n, r in points.items()
        if r.get("type") == "SystemError"
        and "pellwick" in r["message"]
        and re.search(r"without (setting|raising) an exception", r["message"])
    }
    assert not lost, f"the module lost an exception: {lost}"
    # After a failed import the scan handles no exception; one left as the
    # one being handled (sys.exc_info()) is dropped there and noted.  The
    # module may leave none that pellwick.py's import does not leave on the
    # same interpreter (Debian's 3.13.15 leaves enum's KeyError of a new
    # member's value lookup behind with either).
    left = handled_left(points)
    if left:
        theirs = handled_left(source_scan(scenario, source))
        assert left <= theirs, (
            f"failed imports left an exception current as the one being handled: "
            f"{sorted(left - theirs)} (pellwick.py's imports leave {sorted(theirs) or 'none'})"
        )
        report(
            f"  failed imports leave an exception current as the one being handled, with pellwick.py too:"
            f" {', '.join(sorted(left))}"
        )
    if crashes and any("crash" in r for r in points.values()):
        excused, crashes = crashes_excused(scenario, points, source)
        assert not crashes, f"the module crashed: {json.dumps(crashes, indent=1)}"
        for n, c in sorted(excused.items()):
            report(f"  excluded point {n}: the interpreter crashes: {c}")
    leaks, interpreters, keys = judge(scenario, points, source, planted)
    for n, entry in interpreters.items():
        report(
            f"  point {n}: growth {entry['grown']}; at its sites the module leaves no more than the source module:"
            + "".join(
                f"\n    site {v['site']}: module {v['module']}, source module {v['source']}" for v in entry["sites"]
            )
        )
    if interpreters:
        report(
            describe_sites(
                keys, sorted({v["site"] for e in interpreters.values() for v in e["sites"] if v["site"] is not None})
            )
        )
    return points, leaks, keys


def test_every_point_of_the_import_balances(scenario, source, capsys):
    with capsys.disabled():
        points, leaks, keys = check_balance(scenario, source, report=lambda line: print("\n" + line, end=""))
        print(f"\n  allocation balance: {len(points)} points weighed, {WARM_UP} + 3 x {ROUNDS} failures each")
    assert not leaks, (
        "failed imports leave behind what the interpreter does not:\n"
        + format_leaks(leaks)
        + "\n"
        + describe_sites(keys, sorted({v["site"] for e in leaks.values() for v in e["sites"] if v["site"] is not None}))
    )


@pytest.mark.part(Part.PLANTED_LEAK)
@pytest.mark.parametrize(
    "placed",
    [True, pytest.param(False, marks=pytest.mark.part(Part.PLANTED_LEAK_NOT_PLACED))],
    ids=["placed by its sites", "not placed (no stacks)"],
)
def test_balance_check_sees_a_leak_on_a_failure_path(scenario, source, placed):
    # The probe's PyObject_SetItem, written over the deliverable's import of
    # it, keeps the class namespace when seeding "__module__" fails with
    # MemoryError: the leak of a failure path that forgot to release it.
    # Crashes are the other test's concern: only the leak is looked for.
    # Not placed, the scan reads no stack, as where the interpreter carries
    # no unwind tables (32-bit ARM), and the leak is judged against the
    # source module's growth at any point.
    planted = {"plant": "leak", **({} if placed else {"no_stacks": True})}
    points, leaks, keys = check_balance(scenario, source, planted=planted, report=lambda line: None, crashes=False)
    assert leaks, "the planted leak went unseen"
    roots = {t for entry in leaks.values() for v in entry["sites"] for t in v["module"].get("roots", {})}
    assert any(t.endswith("EnumDict") or t == "dict" for t in roots), leaks


# How many points of a run the settling test plants its growth at before it
# gives up: a point whose request moves before it settles is passed over.
SETTLING_TRIES = 4


@pytest.mark.part(Part.PLANTED_LEAK_NOT_PLACED)
def test_growth_that_stops_is_not_a_leak_where_it_cannot_be_placed(scenario, source):
    # The probe's hook keeps two blocks at each of the first 32 failures of
    # a point where the import fails (a bounded cache that fills, as the
    # interpreter's free lists do): the point grows in every window of its
    # weighing, by more than the interpreter anywhere, and stops.  With no
    # stack read (as on 32-bit ARM), the judgement weighs it again once
    # settled, in the same process and at the same request, and finds no
    # leak.  (A new process started at the point fails another request, or
    # none: a cold import numbers its requests otherwise.)  The point is one
    # of the longest run of points where the import fails, from its middle
    # outwards: where an import succeeds before the planted point has settled
    # (its request moved as the interpreter warmed up: which one does depends
    # on everything the process loaded), the next is planted, up to
    # SETTLING_TRIES; that one of them settles, and is then judged no leak,
    # is what the test asks.
    points = run_scan(scenario, {})
    failing = sorted(n for n, r in points.items() if r.get("type") and "crash" not in r and not r.get("grown"))
    runs = [[failing[0]]]
    for n in failing[1:]:
        runs[-1].append(n) if n == runs[-1][-1] + 1 else runs.append([n])
    longest = max(runs, key=len)
    middle = len(longest) // 2
    candidates = sorted(longest, key=lambda n: abs(longest.index(n) - middle))[:SETTLING_TRIES]
    tried = {}
    for at in candidates:
        planted = {"plant": "cache", "plant_at": at, "no_stacks": True}
        points, leaks, keys = check_balance(scenario, source, planted=planted, report=lambda line: None, crashes=False)
        if "grown" not in points[at].get("settled", {}):  # an import succeeded before it settled
            tried[at] = points[at]
            continue
        # The planted point's judgement is the test's: without stacks, the
        # interpreter's own growth elsewhere may not settle (3.9's failed
        # extension imports, whose point moves to another request as the
        # interpreter warms up), and the whole scan's judgement of it is the
        # scans' tests' own, with stacks.
        assert at not in leaks, format_leaks({at: leaks[at]})
        assert points[at].get("grown", {}).get("blocks", 0) >= 2 * ROUNDS, points[at]
        return
    pytest.fail(f"no planted point of {candidates} settled: {tried}")


@pytest.mark.part(Part.PLANTED_HANDLED_EXCEPTION)
def test_balance_check_sees_a_handled_exception_left_behind(scenario, source):
    # The probe's PyObject_SetItem, written over the deliverable's import of
    # it, leaves the MemoryError of a failed seeding of "__module__" current
    # as the exception being handled (raised in enum's __setitem__, which
    # the seeding calls): every later exception of the process would chain
    # to it.  The scan drops it, and the check names it.
    with pytest.raises(AssertionError, match="left an exception current as the one being handled") as caught:
        check_balance(scenario, source, planted={"plant": "handled"}, report=lambda line: None, crashes=False)
    assert "'MemoryError at " in str(caught.value)


@pytest.mark.parametrize(
    "kind, verdict",
    [("blocked", "no processor time used"), ("spinning", "processor time since the last sign of progress")],
)
def test_a_hang_in_a_weighing_is_reported_as_a_hang_with_its_stack(scenario, kind, verdict):
    # The probe's PyObject_SetItem, written over the deliverable's import of
    # it, never returns from seeding "__module__" into the first class's
    # namespace: blocked, it waits using no processor time (as an import
    # waits on a module lock that a failure left held); spinning, it runs.
    # Started past the import's last request nothing fails, and the import
    # reaches the class.  The scan's watch ends the process as hung, with the
    # import's stack, after an idle stretch or a weighing's budget (set
    # small here).
    lines, crash = run_process(scenario, {"plant": kind, "idle": 2.0, "budget": 2.0}, 10**6, "n")
    assert not lines and crash, (lines, crash)
    assert verdict in crash.get("hang", ""), crash
    assert crash["crash"].startswith("hang in ") and "_call_with_frames_removed" in crash["crash"], crash
