"""Runs the sessions of one or more checks for the selected targets, over
several lanes at once.

    python tools/run_sessions.py CHECK[,CHECK...] [SELECTION...] [-- ARGS...]

CHECK is build, tests, sanitize or valgrind.  A selection word is a target
identifier or a pattern of them (``cp31?-manylinux_*``), a version
(``3.12``) or an environment's name (``pyenv``, ``debian``, ``emulated``,
``wine``); none selects every target.  ARGS go to every session.

The sessions are shared out over PELLWICK_LANES lanes (default: one per
core), each a nox of its own that runs its sessions one after the other;
the slow parts of one lane (a build's configure step, a virtual
environment, pip) leave a core to the other.  A session's work is weighed
by its check and environment (emulation and Wine are slow); the sessions of
one check in one environment run together in one lane.  What two lanes
could make at once (a root, a download) is made under a lock.  Every line a
lane prints carries its number.  The run fails if any session fails.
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

NOX = [sys.executable, "-m", "nox", "--noxfile", str(ROOT / "noxfile.py")]
# Rough minutes of one session, by check and environment.
WEIGHTS = {"tests": {"pyenv": 1, "debian": 1.5, "emulated": 5, "wine": 4},
           "build": {"pyenv": 0.3, "debian": 0.3, "emulated": 1, "wine": 1},
           "sanitize": {"pyenv": 1.5, "debian": 1.5},
           "valgrind": {"pyenv": 3, "debian": 3}}


def selected(target, words) -> bool:
    return not words or any(fnmatch.fnmatchcase(target.identifier, w) or w in (target.minor, target.environment)
                            for w in words)


def sessions(checks: list, words: list) -> list:
    """[(session name, environment name, weight)] in the noxfile's order."""
    listing = subprocess.run([*NOX, "--list", "--json"], capture_output=True, text=True, check=True)
    names = {s["session"] for s in json.loads(listing.stdout)}
    found = []
    for check in checks:
        for target in environments.targets():
            name = f"{check}-{target}"
            if name in names and selected(target, words):
                found.append((name, target.environment, WEIGHTS[check].get(target.environment, 1)))
    return found


def lanes(found: list, count: int) -> list:
    """The sessions shared out over count lanes: the sessions of one check in
    one environment go together (one Wine server, one emulator's roots),
    heaviest first, each group to the lane with the least work so far."""
    groups = {}
    for name, environment, weight in found:
        groups.setdefault((name.split("-", 1)[0], environment), []).append((name, weight))
    work = [[] for _ in range(max(1, count))]
    load = [0.0] * len(work)
    for environment, members in sorted(groups.items(), key=lambda g: -sum(w for _, w in g[1])):
        lane = load.index(min(load))
        work[lane] += [name for name, _ in members]
        load[lane] += sum(w for _, w in members)
    return [w for w in work if w]


def run_lane(number: int, names: list, posargs: list, results: dict, prefixed: bool) -> None:
    command = [*NOX, "--sessions", *names, "--", *posargs]
    if not prefixed:
        results[number] = subprocess.run(command).returncode
        return
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            encoding="utf-8", errors="replace")
    assert proc.stdout is not None
    for line in proc.stdout:
        sys.stdout.write(f"[{number}] {line}")
        sys.stdout.flush()
    results[number] = proc.wait()


def main(argv: list) -> int:
    posargs = []
    if "--" in argv:
        argv, posargs = argv[:argv.index("--")], argv[argv.index("--") + 1:]
    checks, words = argv[0].split(","), argv[1:]
    found = sessions(checks, words)
    if not found:
        print(f"no {' or '.join(checks)} session matches {' '.join(words)}", file=sys.stderr)
        return 2
    before, after = (["sdist"], ["pure"]) if "build" in checks else ([], [])
    if before and subprocess.run([*NOX, "--sessions", *before]).returncode:
        return 1
    count = int(os.environ.get("PELLWICK_LANES") or os.cpu_count() or 1)
    shares = lanes(found, count)
    started = time.monotonic()
    results = {}
    threads = [threading.Thread(target=run_lane, args=(i + 1, names, posargs, results, len(shares) > 1))
               for i, names in enumerate(shares)]
    for i, names in enumerate(shares):
        if len(shares) > 1:
            print(f"[{i + 1}] lane {i + 1}: {' '.join(names)}", flush=True)
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if after and subprocess.run([*NOX, "--sessions", *after]).returncode:
        return 1
    failed = [n for n, code in sorted(results.items()) if code]
    minutes = (time.monotonic() - started) / 60
    print(f"{len(found)} sessions in {len(shares)} lane(s), {minutes:.1f} min; "
          + (f"lanes {failed} failed" if failed else "all succeeded"), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
