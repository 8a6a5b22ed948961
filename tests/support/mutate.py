"""./dev mutate [TARGET...] [--fault NAME...] [--whole] [--jobs N] [--workers N] [--keep]:
how strong the suite is, measured on planted faults.

Each fault of tests/support/mutations.py is planted, one at a time, in a
copy of the tree (build/mutate/NAME/tree), and ./dev test runs there for
the targets (by default one native target of each form: cp312, the
reference form, and cp39, the 3.9 form) with the fault's test modules (or
the whole suite, --whole): each target's tests session, and its
changed-catalogue session where the plan has one.  The unchanged tree runs
the same first, in build/mutate/base/tree, and must pass.  A fault is
caught when a test fails; the table printed at the end gives, for each
fault, whether it was caught and by which tests (or why it is equivalent),
and is written to build/mutate/results.md and results.json.  A fault that
the targets' deliverables do not compile (a branch of another form) is
not run there.

The copies share the base copy's virtual environments and wheelhouses
(hard links: pip replaces the files it installs, never writes into them)
and ./dev's own environment (a link), so that a fault's run builds its
wheels and runs the tests, nothing else.  Faults run in parallel within the
processor affinity: each run takes about its targets' lanes times the test
workers of one session (--workers, 2 by default) of processors.

Run on demand and before a release (docs/building.md); CI only checks that
every fault still applies to the sources (tests/test_mutations.py).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import fnmatch
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from typing import Sequence

from mutations import FAULTS, Fault, not_planted
from pellwick_tools import builder, plan, release
from pellwick_tools.checks import Check
from pellwick_tools.paths import BUILD, ROOT

WORK = BUILD / "mutate"
DEFAULT_TARGETS = ("cp312-manylinux_x86_64", "cp39-manylinux_x86_64")
# What the copies share with the base copy: made once, read by every run.
SHARED_BUILD = ("venvs", "wheelhouses")
DEV_VENV = ".venv-dev"
# A run whose output stands still this long has hung: ./dev test says how
# far it is at least every five minutes (a line per session that ends, and
# a line of progress), and the suite's own watch ends a hung test with its
# stack long before.
RUN_STALL = 1200
POLL = 10


@dataclasses.dataclass
class Outcome:
    fault: str
    status: str  # "caught", "missed", "equivalent", "not run", "broken", "equivalent but caught"
    caught_by: list[str]  # "SESSION: test id" of each failed test
    seconds: float
    log: str = ""


def plant(fault: Fault, tree: pathlib.Path) -> None:
    path = tree / fault.file
    text = path.read_text(encoding="utf-8")
    path.write_text(text.replace(fault.original, fault.faulty, 1), encoding="utf-8", newline="")


def minor(target: str) -> str:
    digits = target.split("-", 1)[0][2:].rstrip("d")
    return f"{digits[0]}.{digits[1:]}"


def targets_for(fault: Fault, targets: Sequence[str]) -> list[str]:
    """The targets whose deliverable compiles the fault's change."""
    return [t for t in targets if not fault.only or minor(t) in fault.only]


def sessions_of(targets: Sequence[str]) -> int:
    """How many sessions ./dev test runs at once for targets: each target's
    tests session and its changed-catalogue session where the plan has one
    (the golden sessions skip where pellwick.py is the shipped catalogue)."""
    return sum(1 + plan.defined(Check.CHANGED, t) for t in targets)


def copy_tree(source: pathlib.Path, folder: pathlib.Path, shared_from: pathlib.Path | None) -> pathlib.Path:
    """A copy of the tree at source into folder, with ./dev's environment
    linked and (shared_from) the base copy's virtual environments and
    wheelhouses hard-linked in."""
    tree = builder.copy_tree(folder, source)
    dev_venv = ROOT / DEV_VENV
    if dev_venv.is_dir():
        (tree / DEV_VENV).symlink_to(dev_venv.resolve(), target_is_directory=True)
    if shared_from is not None:
        for name in SHARED_BUILD:
            found = shared_from / "build" / name
            if found.is_dir():
                (tree / "build").mkdir(exist_ok=True)
                subprocess.run(["cp", "-al", str(found), str(tree / "build" / name)], check=True)
    return tree


def failed_tests(tree: pathlib.Path) -> list[str]:
    """ "SESSION: test id" of every test that failed or erred in the reports
    that the sessions in tree wrote (build/TARGET/report-NAME.xml)."""
    failed = []
    for report in sorted((tree / "build").glob("*/report-*.xml")):
        session = f"{report.stem.replace('report-', '').replace('release', 'tests')}-{report.parent.name}"
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                module = case.get("classname", "").replace(".", "/")
                failed.append(f"{session}: {module}.py::{case.get('name')}")
    return failed


def run_suite(
    tree: pathlib.Path, targets: Sequence[str], tests: Sequence[str], workers: int, log: pathlib.Path, epoch: str
) -> int:
    """./dev test in tree for targets with the given test modules (none: the
    whole suite); its output into log; its exit status."""
    env = {
        **os.environ,
        "SOURCE_DATE_EPOCH": epoch,
        "PELLWICK_LANES": str(sessions_of(targets)),
        "PELLWICK_WORKERS": str(workers),
    }
    env.pop("PELLWICK_CATALOGUE", None)
    argv = ["./dev", "test", *targets, "--", *(f"tests/{t}" for t in tests)]
    with log.open("w", encoding="utf-8") as out:
        out.write(" ".join(argv) + "\n")
        out.flush()
        # A session of its own, so that a run that hangs is stopped with
        # everything it started (nox, the interpreters, pytest's workers).
        run = subprocess.Popen(
            argv,
            cwd=tree,
            env=env,
            stdout=out,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            start_new_session=True,
        )
        size, since = -1, time.monotonic()
        while run.poll() is None:
            time.sleep(POLL)
            now = log.stat().st_size
            if now != size:
                size, since = now, time.monotonic()
            elif time.monotonic() - since > RUN_STALL:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
                out.write(f"\nmutate: the run wrote nothing for {RUN_STALL} s (hung) and was stopped\n")
                return -1
        return run.returncode


def run_fault(
    fault: Fault, base: pathlib.Path, targets: Sequence[str], whole: bool, workers: int, epoch: str, keep: bool
) -> Outcome:
    started = time.monotonic()
    where = targets_for(fault, targets)
    if not where:
        return Outcome(fault.name, "not run", [], 0.0)
    folder = WORK / fault.name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    tree = copy_tree(base, folder / "tree", base)
    plant(fault, tree)
    log = folder / "run.log"
    status = run_suite(tree, where, () if whole else fault.tests, workers, log, epoch)
    caught = failed_tests(tree)
    if caught:
        verdict = "equivalent but caught" if fault.equivalent else "caught"
    elif status != 0:
        verdict = "broken"  # the sessions failed with no test failing: the build or the set-up
    else:
        verdict = "equivalent" if fault.equivalent else "missed"
    if not keep and verdict not in ("broken", "missed"):
        shutil.rmtree(folder / "tree", ignore_errors=True)
    return Outcome(fault.name, verdict, caught, time.monotonic() - started, str(log.relative_to(ROOT)))


def table(
    outcomes: Sequence[Outcome], faults: dict[str, Fault], targets: Sequence[str], whole: bool, seconds: float
) -> str:
    counted = [o for o in outcomes if o.status not in ("not run",)]
    must = [o for o in counted if not faults[o.fault].equivalent]
    caught = sum(o.status == "caught" for o in must)
    lines = [
        f"# ./dev mutate: {len(faults)} faults on {', '.join(targets)}"
        f" ({'the whole suite' if whole else 'each fault with its test modules'})",
        "",
        f"{caught} of {len(must)} faults caught; {len(counted) - len(must)} equivalent; "
        f"{len(outcomes) - len(counted)} not run here; {seconds / 60:.1f} min",
        "",
        "| fault | file | what | outcome | by |",
        "|---|---|---|---|---|",
    ]
    for outcome in outcomes:
        fault = faults[outcome.fault]
        if fault.equivalent and outcome.status == "equivalent":
            by = fault.equivalent
        elif outcome.status in ("broken", "missed"):
            by = outcome.log
        else:
            by = "<br>".join(outcome.caught_by[:6]) + (
                f"<br>and {len(outcome.caught_by) - 6} more" if len(outcome.caught_by) > 6 else ""
            )
        lines.append(f"| {fault.name} | {fault.file.rpartition('/')[2]} | {fault.what} | {outcome.status} | {by} |")
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="./dev mutate", description=__doc__.splitlines()[0])
    parser.add_argument("targets", nargs="*", default=list(DEFAULT_TARGETS))
    parser.add_argument("--fault", action="append", default=[], help="a fault's name or a pattern of names")
    parser.add_argument("--whole", action="store_true", help="the whole suite for every fault")
    parser.add_argument("--jobs", type=int, help="faults at once (default: as the processor affinity allows)")
    parser.add_argument("--workers", type=int, default=2, help="test workers of one session (2)")
    parser.add_argument("--keep", action="store_true", help="keep every fault's copy of the tree")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    args = parser.parse_args(argv)
    faults = [f for f in FAULTS if not args.fault or any(fnmatch.fnmatchcase(f.name, p) for p in args.fault)]
    if not faults:
        parser.error(f"no fault is named {args.fault}")
    if args.list:
        for fault in faults:
            print(f"{fault.name:34} {fault.file.rpartition('/')[2]:24} {fault.what}")
        return 0
    stale = [f"{f.name}: {why}" for f in faults if (why := not_planted(f, ROOT))]
    if stale:
        print("mutate: faults that no longer apply to the sources:\n  " + "\n  ".join(stale), file=sys.stderr)
        return 2

    started = time.monotonic()
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or str(release.commit_time(ROOT))
    processors = len(os.sched_getaffinity(0))
    per_run = max(1, sessions_of(args.targets) * args.workers)
    jobs = args.jobs or max(1, processors // per_run)
    tests = sorted({t for f in faults for t in f.tests})
    print(
        f"mutate: {len(faults)} faults on {', '.join(args.targets)}, {jobs} at once "
        f"({processors} processors, {per_run} a run)",
        flush=True,
    )

    # The unchanged tree first: its suite must pass, or every fault would
    # look caught.  Its virtual environments serve every copy after it.
    WORK.mkdir(parents=True, exist_ok=True)
    base = copy_tree(ROOT, WORK / "base" / "tree", ROOT)
    log = WORK / "base" / "run.log"
    base_workers = max(args.workers, processors // sessions_of(args.targets))
    if run_suite(base, args.targets, () if args.whole else tests, base_workers, log, epoch) != 0 or failed_tests(base):
        print(f"mutate: the suite fails on the unchanged tree ({log.relative_to(ROOT)})", file=sys.stderr)
        return 1
    print(f"mutate: the unchanged tree passes ({(time.monotonic() - started) / 60:.1f} min)", flush=True)

    outcomes: dict[str, Outcome] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        running = {
            pool.submit(run_fault, f, base, args.targets, args.whole, args.workers, epoch, args.keep): f for f in faults
        }
        for done in concurrent.futures.as_completed(running):
            outcome = done.result()
            outcomes[outcome.fault] = outcome
            tests_failed = f", {len(outcome.caught_by)} tests failed" if outcome.caught_by else ""
            print(
                f"mutate: {len(outcomes)}/{len(faults)} {outcome.fault}: {outcome.status} "
                f"({outcome.seconds:.0f} s{tests_failed})",
                flush=True,
            )
    ordered = [outcomes[f.name] for f in faults]
    report = table(ordered, {f.name: f for f in faults}, args.targets, args.whole, time.monotonic() - started)
    (WORK / "results.md").write_text(report, encoding="utf-8")
    (WORK / "results.json").write_text(json.dumps([dataclasses.asdict(o) for o in ordered], indent=1), encoding="utf-8")
    print(report)
    return 0 if all(o.status in ("caught", "equivalent", "not run") for o in ordered) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
