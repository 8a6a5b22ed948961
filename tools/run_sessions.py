"""Runs the sessions of one or more checks for the selected targets, over
several lanes at once.

    python tools/run_sessions.py CHECK[,CHECK...] [SELECTION...] [-- ARGS...]

CHECK is build, tests, changed, golden, core, sanitize, valgrind or fuzz, or
ci: the sessions that CI runs (tools/plan.py: the whole suite or its core on
every target, and the changed-catalogue, golden-table, sanitizer and
valgrind sessions it names).  A selection word is a
target identifier or a pattern of them (``cp31?-manylinux_*``), a version
(``3.12``), an architecture (``s390x``, ``armv7l``) or an environment's name
(``pyenv``, ``debian``, ``architectures``, ``wine``); none selects every
target.  ARGS go to every session.

The sessions are shared out over PELLWICK_LANES lanes (default: one per
core).  A lane takes the heaviest group of sessions still waiting, runs it
in a nox of its own, and takes the next when it is done, so that a lane
that drew short sessions takes more of them; the slow parts of one lane (a
build's configure step, a virtual environment, pip) leave a core to the
other.  A session's work is weighed by its check and environment (minutes
as measured on two cores: emulation and Wine are slow).  Every session is
a group of its own, except that the sessions under Wine run together, one
after the other, on the one Wine server that they keep alive.

The environments that the sessions need are made beside the lanes, one
thread each, from the start; a lane takes only groups whose environment has
been made, so the host's interpreters' sessions run first while the others
are made. That is not free time: making the 20 Debian roots unpacks about 12
GB and shares the processors with the lanes (in a cold run here the roots
were ready after 9.6 minutes, against about 4 with the lanes idle, and the
valgrind session beside them took 10.5 minutes, against 5.8 in a run with
the environments made). What two makers could make at once (a root, a
download) is made under a lock. Every line a lane prints carries its number.
The run fails if any session fails.
"""

from __future__ import annotations

import fnmatch
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import environments  # noqa: E402
import plan  # noqa: E402
import provenance  # noqa: E402
import release  # noqa: E402
from plan import Check  # noqa: E402

NOX = [sys.executable, "-m", "nox", "--noxfile", str(ROOT / "noxfile.py")]
# Rough minutes of one session, by check and environment.
WEIGHTS = {Check.TESTS: {"pyenv": 1.5, "debian": 2, "architectures": 9, "wine": 5},
           Check.CHANGED: {"pyenv": 1.5},
           Check.GOLDEN: {"pyenv": 0.2},
           Check.CORE: {"pyenv": 0.5, "debian": 0.5, "architectures": 3, "wine": 2},
           Check.BUILD: {"pyenv": 0.3, "debian": 0.3, "architectures": 1, "wine": 1},
           Check.SANITIZE: {"pyenv": 1.5, "debian": 1.5},
           Check.VALGRIND: {"pyenv": 4.5, "debian": 4.5},
           Check.FUZZ: {"pyenv": 10, "debian": 10, "architectures": 10, "wine": 10}}
# What CI runs: these checks' sessions where tools/plan.py says so.
CI_CHECKS = (Check.TESTS, Check.CORE, Check.CHANGED, Check.GOLDEN, Check.SANITIZE, Check.VALGRIND)
# The sessions' environment (./dev ci marks its sessions as CI's: tools/plan.py).
SESSION_ENV = dict(os.environ)
# Environments whose sessions of one check run together in one nox.
TOGETHER = ("wine",)


def selected(target, words) -> bool:
    return not words or any(fnmatch.fnmatchcase(target.identifier, w)
                            or w in (target.minor, target.environment, target.platform.split("_", 1)[1])
                            for w in words)


def sessions(words_of_checks: list, words: list) -> list:
    """[(session name, environment name, weight)] in the noxfile's order, of
    the checks named (or "ci") for the selected targets."""
    listing = subprocess.run([*NOX, "--list", "--json"], capture_output=True, text=True)
    if listing.returncode:
        # The noxfile did not load: its last word says why (no commit date, say).
        sys.exit(f"noxfile.py does not load: {listing.stderr.strip().splitlines()[-1]}")
    names = {s["session"] for s in json.loads(listing.stdout)}
    found = []
    ci = "ci" in words_of_checks
    checks = [Check(c) for c in words_of_checks if c != "ci"]
    if ci:
        checks = [c for c in CI_CHECKS if c not in checks] + checks
    for check in checks:
        for target in environments.targets():
            name = f"{check}-{target}"
            if name in names and selected(target, words) and (not ci or plan.in_ci(check, target.identifier)):
                found.append((name, target.environment, WEIGHTS[check].get(target.environment, 1)))
    return found


def groups(found: list) -> list:
    """The sessions in groups that run in one nox each, heaviest first:
    [(names, weight, environment)]."""
    grouped = {}
    for name, environment, weight in found:
        key = environment if environment in TOGETHER else name
        names, total, _ = grouped.get(key, ([], 0.0, environment))
        grouped[key] = (names + [name], total + weight, environment)
    return sorted(grouped.values(), key=lambda group: -group[1])


def make_environments(needed: set) -> dict:
    """Starts making each environment that the sessions need, one thread
    each beside the lanes; returns an event per environment, set once its
    making has ended (made or not: a session that cannot run says why).
    The lanes meanwhile run the sessions whose environments are there."""
    made = {}
    for environment in environments.ENVIRONMENTS:
        if environment.name not in needed:
            continue
        made[environment.name] = threading.Event()

        def make(environment=environment, done=made[environment.name]) -> None:
            started = time.monotonic()
            try:
                environment.ensure(log=lambda message: print(f"[env] {message}", flush=True))
                print(f"[env] {environment.description}: ready after {(time.monotonic() - started) / 60:.1f} min",
                      flush=True)
            except Exception as exc:  # noqa: BLE001 - its sessions report it, each with its own
                print(f"[env] {environment.description} cannot be made: {exc}", flush=True)
            finally:
                done.set()

        threading.Thread(target=make, daemon=True).start()
    return made


def run_nox(number: int, names: list, posargs: list, prefixed: bool) -> tuple:
    """Runs the sessions in a nox of their own; returns its exit status and
    the processor time that it and the processes it waited for took (a Wine
    server, which outlives them, is not counted)."""
    command = [*NOX, "--sessions", *names, "--", *posargs]
    proc = subprocess.Popen(command, env=SESSION_ENV, **(dict(stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                             encoding="utf-8", errors="replace") if prefixed else {}))
    if prefixed:
        assert proc.stdout is not None
        for line in proc.stdout:
            sys.stdout.write(f"[{number}] {line}")
            sys.stdout.flush()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def run_lanes(waiting: list, count: int, posargs: list, made: dict) -> list:
    """Runs the groups over count lanes, each lane taking, when it is free,
    the first group still waiting whose environment has been made (made:
    its event), and waiting while none has; returns the groups that
    failed."""
    taking = threading.Condition()
    failed = []
    prefixed = count > 1

    def take():
        with taking:
            while waiting:
                ready = [g for g in waiting if made[g[2]].is_set()]
                if ready:
                    waiting.remove(ready[0])
                    return ready[0][0]
                taking.wait(timeout=2)
            return None

    def lane(number: int) -> None:
        while True:
            names = take()
            if names is None:
                return
            if prefixed:
                print(f"[{number}] lane {number} takes {' '.join(names)}", flush=True)
            started = time.monotonic()
            code, processor = run_nox(number, names, posargs, prefixed)
            print(f"[{number}] {' '.join(names)}: {'failed' if code else 'done'} in "
                  f"{(time.monotonic() - started) / 60:.1f} min, processor time {processor / 60:.1f} min", flush=True)
            if code:
                failed.append(names)

    threads = [threading.Thread(target=lane, args=(i + 1,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failed


def main(argv: list) -> int:
    began = time.time()
    posargs = []
    if "--" in argv:
        argv, posargs = argv[:argv.index("--")], argv[argv.index("--") + 1:]
    checks, words = argv[0].split(","), argv[1:]
    if "ci" in checks:
        SESSION_ENV[plan.CI_ENVIRONMENT] = "ci"
    found = sessions(checks, words)
    if not found:
        print(f"no {' or '.join(checks)} session matches {' '.join(words)}", file=sys.stderr)
        return 2
    before, after = (["sdist"], ["pure"]) if "build" in checks else ([], [])
    if before and subprocess.run([*NOX, "--sessions", *before]).returncode:
        return 1
    waiting = groups(found)
    count = min(len(waiting), max(1, int(os.environ.get("PELLWICK_LANES") or os.cpu_count() or 1)))
    started = time.monotonic()
    made = make_environments({environment for _, environment, _ in found})
    failed = run_lanes(waiting, count, posargs, made)
    if after and subprocess.run([*NOX, "--sessions", *after]).returncode:
        return 1
    if after and not failed:
        # The record of what the files were made from (tools/provenance.py),
        # then the checksums of whatever dist/ holds now, the record among
        # them: sha256sum -c SHA256SUMS.
        print(f"record: {provenance.write(ROOT / 'dist', began)}", flush=True)
        print(f"checksums: {release.write_sums(ROOT / 'dist')}", flush=True)
    minutes = (time.monotonic() - started) / 60
    print(f"{len(found)} sessions over {count} lane(s), {minutes:.1f} min; "
          + (f"failed: {' '.join(n for names in failed for n in names)}" if failed else "all succeeded"),
          flush=True)
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
