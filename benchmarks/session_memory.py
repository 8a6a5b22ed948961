"""What a command's processes hold at their peak: the numbers behind
pellwick_tools/budget.py's COSTS.

    python benchmarks/session_memory.py [--every SECONDS] -- COMMAND...

Runs COMMAND (``./dev test cp313-manylinux_x86_64``, say) and, every
--every seconds (0.25) until it ends, sums the proportional set size (PSS:
a page shared by n processes counts 1/n in each) of its processes: those
below it, and those that carry the variable that this script sets in its
environment (a Windows program under Wine is started by the Wine server and
is no child of its parent, but it inherits the environment).  Prints the
peak, the processes at the peak by program, and the time the command took.
The sampling misses a peak shorter than its interval: read the figure as
a floor.
"""

from __future__ import annotations

import argparse
import collections
import os
import pathlib
import subprocess
import sys
import time
from typing import Sequence

TAG = "PELLWICK_MEASURED_BY"


def _parents() -> dict[int, int]:
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            parents[int(entry.name)] = int(stat.rsplit(")", 1)[1].split()[1])
    return parents


def _tagged(pid: int, tag: bytes) -> bool:
    try:
        return tag in pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False


def _pss_mib(pid: int) -> float:
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def _program(pid: int) -> str:
    try:
        first = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return "?"
    return first.replace("\\", "/").rsplit("/", 1)[-1] or "?"


def processes(root: int, tag: bytes) -> list[int]:
    """root, the processes below it and those that carry tag."""
    parents = _parents()
    children: dict[int, list[int]] = collections.defaultdict(list)
    for pid, parent in parents.items():
        children[parent].append(pid)
    found, stack = set(), [root]
    while stack:
        pid = stack.pop()
        if pid not in found:
            found.add(pid)
            stack += children.get(pid, [])
    found |= {pid for pid in parents if pid not in found and _tagged(pid, tag)}
    return sorted(found)


def measure(command: Sequence[str], every: float) -> tuple[float, dict[str, tuple[int, float]], float, int]:
    """(peak MiB, {program: (processes, MiB)} at the peak, seconds, exit status)."""
    tag = f"{TAG}={os.getpid()}"
    started = time.monotonic()
    proc = subprocess.Popen(list(command), env={**os.environ, TAG: str(os.getpid())})
    peak, at_peak = 0.0, {}
    while proc.poll() is None:
        sizes = [(pid, _pss_mib(pid)) for pid in processes(proc.pid, tag.encode())]
        total = sum(size for _, size in sizes)
        if total > peak:
            by_program: dict[str, tuple[int, float]] = {}
            for pid, size in sizes:
                count, mib = by_program.get(_program(pid), (0, 0.0))
                by_program[_program(pid)] = (count + 1, mib + size)
            peak, at_peak = total, by_program
        time.sleep(every)
    return peak, at_peak, time.monotonic() - started, proc.returncode


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--every", type=float, default=0.25)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command to measure")
    peak, at_peak, seconds, status = measure(command, args.every)
    print(
        f"peak {peak:.0f} MiB (PSS) over {sum(n for n, _ in at_peak.values())} processes; "
        f"{seconds / 60:.1f} min; exit status {status}"
    )
    for program, (count, mib) in sorted(at_peak.items(), key=lambda item: -item[1][1]):
        print(f"  {mib:7.0f} MiB  {count:3} x {program}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
