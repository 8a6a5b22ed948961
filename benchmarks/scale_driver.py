"""One catalogue size on one interpreter, for benchmarks/scale.py; run by
that interpreter, in its environment (a pyenv interpreter, or one in a
Debian root).

    python scale_driver.py TREE WORK ROUNDS

TREE is a source tree whose pellwick.py is the catalogue to measure; WORK a
folder of its own.  The driver

1. derives the catalogue's tables (derive_catalogue.py, timed), then builds
   the module with CMake and Ninja from the environment (the build, timed,
   is the compilation and the link; the derivation runs again inside it and
   is subtracted) and the benchmark's floor extension, and builds the wheel
   with pip and scikit-build-core (for its size);
2. lays out the package three times (compiled; pellwick.py alone; pellwick.py
   with the floor extension beside it), each with a warm bytecode cache;
3. runs ROUNDS rounds of one process per variant of child.py (enum alone,
   compiled, interpreted, floor), the order rotated from round to round:
   each process's CPU time (from the kernel's accounting of the child)
   and its wall time, and as the child reports them, the measured step's
   wall time and the process's peak resident set.  (The kernel's
   accounting of a child's peak counts the parent's resident set too: a
   child started by vfork takes it over at exec.)
4. where valgrind is installed, counts the instructions of each variant's
   measured step once under callgrind.

It prints one JSON object.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

from measure import callgrind, child_command, child_env, lay_out, run
from pellwick_tools import oracle
from pellwick_tools.binaries import Elf
from pellwick_tools.identity import PACKAGE_PARTS as PACKAGE

VARIANTS = ("enum", "compiled", "interpreted", "floor")


def timed(argv, **kwargs) -> float:
    started = time.perf_counter()
    run(argv, **kwargs)
    return time.perf_counter() - started


def build(tree: pathlib.Path, work: pathlib.Path) -> dict:
    ext_suffix = __import__("sysconfig").get_config_var("EXT_SUFFIX")
    package = tree.joinpath(*PACKAGE)
    generated = work / "derived"
    derivation = timed(
        [
            sys.executable,
            package / "derive_catalogue.py",
            package / "pellwick.py",
            "--constants",
            generated / "pellwick_constants.h",
            "--statements",
            generated / "pellwick_statements.h",
            "--stub",
            generated / "pellwick.pyi",
        ]
    )
    cmake_dir = work / "cmake"
    shutil.rmtree(cmake_dir, ignore_errors=True)
    env = {**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": "1"}
    run(
        [
            "cmake",
            "-S",
            tree,
            "-B",
            cmake_dir,
            "-G",
            "Ninja",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPELLWICK_BENCHMARK_TOOLS=ON",
        ],
        env=env,
    )
    built = timed(["cmake", "--build", cmake_dir, "--target", "pellwick", "-j", "1"], env=env)
    run(["cmake", "--build", cmake_dir, "--target", "_pellwick_floor", "_pellwick_bench_marker", "-j", "1"], env=env)
    module = cmake_dir / f"pellwick{ext_suffix}"
    stripped = work / module.name
    run(["strip", "-o", stripped, module])
    kinds = [kind for _, kind in Elf(stripped).relocations()]
    relocations, relative = len(kinds), sum("_RELATIVE" in kind for kind in kinds)
    floor = work / f"_pellwick_floor{ext_suffix}"
    run(["strip", "-o", floor, cmake_dir / "benchmarks" / "native" / floor.name])

    wheel_dir = work / "wheel"
    shutil.rmtree(wheel_dir, ignore_errors=True)
    run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "-q",
            "--disable-pip-version-check",
            "--no-build-isolation",
            "--no-deps",
            "-w",
            wheel_dir,
            f"--config-settings=build-dir={work / 'skbuild'}",
            tree,
        ],
        env=env,
    )
    wheel = next(wheel_dir.glob("*.whl"))
    return {
        "derivation_s": derivation,
        "compile_s": built,
        "stripped_bytes": stripped.stat().st_size,
        "relocations": relocations,
        "relative_relocations": relative,
        "wheel_bytes": wheel.stat().st_size,
        "source_bytes": (package / "pellwick.py").stat().st_size,
        "module": str(stripped),
        "floor": str(floor),
        "marker_dir": str(cmake_dir / "benchmarks" / "native"),
        "ext_suffix": ext_suffix,
    }


def measure(trees: dict, rounds: int, members: str) -> dict:
    env = child_env(PELLWICK_BENCH_MEMBERS=members, PELLWICK_BENCH_PEAK="1")
    samples: dict[str, list[dict[str, float]]] = {v: [] for v in VARIANTS}
    for r in range(rounds):
        order = VARIANTS[r % len(VARIANTS) :] + VARIANTS[: r % len(VARIANTS)]
        for variant in order:
            started = time.perf_counter()
            proc = subprocess.Popen(
                [str(a) for a in child_command(sys.executable, variant, trees[variant])],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - started
            assert proc.stdout is not None and proc.stderr is not None  # both are pipes
            out, err = proc.stdout.read().decode(), proc.stderr.read().decode()
            proc.stdout.close()
            proc.stderr.close()
            if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
                raise SystemExit(f"{variant}: {err or out}")
            step_ns, peak_kb = map(int, out.split()[-2:])
            samples[variant].append(
                {"cpu_s": usage.ru_utime + usage.ru_stime, "wall_s": wall, "step_ns": step_ns, "peak_kb": peak_kb}
            )
    return samples


def instructions(trees: dict, marker_dir: str, work: pathlib.Path, members: str) -> dict:
    """The instructions of each variant's measured step (callgrind, counting
    inside the marker's function only), where valgrind is installed: the
    same count every run, where the times scatter by a tenth or more."""
    if not shutil.which("valgrind"):
        return {}
    env = child_env(PELLWICK_BENCH_MEMBERS=members)
    return {
        variant: callgrind(
            child_command(sys.executable, variant, trees[variant], marker_dir), work / f"callgrind-{variant}.out", env
        )["total"]
        for variant in ("compiled", "interpreted", "floor")
    }


def main(argv):
    tree, work, rounds = pathlib.Path(argv[0]), pathlib.Path(argv[1]), int(argv[2])
    work.mkdir(parents=True, exist_ok=True)
    # The member count of each class, as the interpreter's execution of the
    # catalogue defines it: the children check theirs against it.
    members = [len(names) for names in oracle.read(tree.joinpath(*PACKAGE, "pellwick.py")).iterated().values()]
    built = build(tree, work)
    trees = lay_out(
        work / "trees",
        sys.executable,
        tree.joinpath(*PACKAGE),
        pathlib.Path(built["module"]),
        pathlib.Path(built["floor"]),
    )
    samples = measure(trees, rounds, ",".join(map(str, members)))
    counted = instructions(trees, built["marker_dir"], work, ",".join(map(str, members)))
    print(json.dumps({"build": built, "samples": samples, "instructions": counted, "version": sys.version.split()[0]}))


if __name__ == "__main__":
    main(sys.argv[1:])
