"""Import cost of the compiled pellwick module, per installed interpreter.

    python benchmarks/bench.py [--rounds N] [--python 3.12 ...] [--label NAME]
                               [--define VAR=VALUE ...] [--no-wall] [--no-callgrind]

For every supported interpreter found through pyenv (3.8 to 3.13; a missing
one is reported by name and skipped) it

1. builds the deliverable's wheel with scikit-build-core in the target's
   virtual environment (build/venvs/cp3XY-manylinux_x86_64-bench, made as
   the suite's are; build tree build/bench/LABEL/X.Y/skbuild) and installs
   it there, and builds the benchmark's do-nothing extension
   (_pellwick_floor) and collection marker with CMake in
   build/bench/LABEL/X.Y/native, through the same pellwick_compile_options and
   pellwick_link_options as the deliverable (PELLWICK_BENCHMARK_TOOLS=ON).
   Every --define is passed to both CMake configurations, so that a build
   variant (another LABEL) can be measured without touching the sources;
2. lays out three copies of the installed package: "compiled" as installed,
   "interpreted" without the extension (pellwick.py and its cached bytecode),
   "floor" without the extension but with _pellwick_floor beside pellwick.py;
3. wall time: N rounds, each running every variant once in a fresh process
   (child.py), the order rotated from round to round so that drift on the
   machine reaches every variant alike.  Medians, quartiles, and the medians
   of the per-round ratios compiled/interpreted and compiled/floor;
4. instructions: each variant once under callgrind with PYTHONHASHSEED=0,
   collecting only inside the marker function that runs the measured step
   (--collect-atstart=no --toggle-collect=pellwick_bench_measured), and the
   part of the compiled import spent in the deliverable's own object
   (exclusive cost per object file, read from the callgrind output: the
   per-function figures of callgrind_annotate --inclusive=no, summed);
5. the deliverable's ELF layout with binutils: file size (the wheel installs
   it stripped), loadable segments, relocations, imported dynamic symbols,
   NEEDED entries, exported symbols;

then prints a table per interpreter, the targets with PASS or MISS, and a
summary.  The report also goes to build/bench/LABEL/report.txt and .json.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import sys
import time
from typing import Any

from measure import callgrind, child_command, child_env, elf_layout, lay_out, run
from pellwick_tools.environments import venv
from pellwick_tools.environments.pyenv import VERSIONS as SUPPORTED
from pellwick_tools.environments.pyenv import find_interpreters
from pellwick_tools.environments.registry import environment_of
from pellwick_tools.identity import MODULE
from pellwick_tools.identity import PACKAGE_PARTS as PACKAGE_DIR
from pellwick_tools.paths import ROOT
from pellwick_tools.targets import Target

HERE = ROOT / "benchmarks"

VARIANTS = ("compiled", "interpreted", "floor", "repeat")
WARMUP_ROUNDS = 5
REQUIREMENTS = ("scikit-build-core", "cmake", "ninja")
LOADER = "ld-linux-x86-64.so.2"

# Targets.  Ratios are compiled over the named variant.
TARGET_WALL_VS_INTERPRETED = 0.85
TARGET_IR_VS_INTERPRETED = 0.60
TARGET_IR_VS_FLOOR = 1.05
TARGET_OWN_CODE_SHARE = 0.03
TARGET_STRIPPED_BYTES = 16 * 1024
TARGET_NEEDED = ["libc.so.6"]
TARGET_EXPORTS = 1


# ---------------------------------------------------------------------------
# Interpreters


# ---------------------------------------------------------------------------
# Processes


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Builds


class Build:
    """One interpreter's deliverable, benchmark tools and package copies."""

    def __init__(self, minor: str, python: pathlib.Path, label: str, defines: list):
        self.minor = minor
        self.python = python
        self.defines = defines
        self.target = Target(minor, "manylinux_x86_64", "pyenv")
        self.venv = ROOT / "build" / "venvs" / f"{self.target}-bench"
        self.venv_python = self.venv / "bin" / "python"
        self.work = ROOT / "build" / "bench" / label / minor
        self.ext_suffix = run([python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"]).strip()
        self.version = run([python, "-c", "import platform; print(platform.python_version())"]).strip()

    def tool_env(self) -> dict:
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join([str(self.venv / "bin"), env.get("PATH", "")])
        # One compile at a time: the machine is shared.
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = "1"
        env.pop("PYTHONPATH", None)
        return env

    def prepare_venv(self) -> None:
        environment = environment_of(self.target)
        self.venv_python = venv.virtualenv(environment, self.target, self.venv, REQUIREMENTS, log=log)

    def build_deliverable(self) -> None:
        wheel_dir = self.work / "wheel"
        shutil.rmtree(wheel_dir, ignore_errors=True)
        settings = [f"--config-settings=build-dir={self.work / 'skbuild'}"]
        settings += [f"--config-settings=cmake.define.{d}" for d in self.defines]
        log(f"  wheel ({' '.join(self.defines) or 'no extra defines'})")
        run(
            [
                self.venv_python,
                "-m",
                "pip",
                "wheel",
                "-q",
                "--disable-pip-version-check",
                "--no-build-isolation",
                "--no-deps",
                "-w",
                wheel_dir,
                *settings,
                ROOT,
            ],
            env=self.tool_env(),
        )
        wheels = sorted(wheel_dir.glob("*.whl"))
        if len(wheels) != 1:
            raise RuntimeError(f"expected one wheel in {wheel_dir}, found {wheels}")
        run(
            [
                self.venv_python,
                "-m",
                "pip",
                "install",
                "-q",
                "--disable-pip-version-check",
                "--force-reinstall",
                "--no-deps",
                wheels[0],
            ],
            env=self.tool_env(),
        )
        platlib = run([self.venv_python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"]).strip()
        self.installed = pathlib.Path(platlib) / PACKAGE_DIR[0]
        self.deliverable = self.installed.joinpath(*PACKAGE_DIR[1:], "pellwick" + self.ext_suffix)
        if not self.deliverable.exists():
            raise RuntimeError(f"the wheel installed no {self.deliverable}")
        # The installed wheel imports, from anywhere, as the compiled module.
        origin = run(
            [self.venv_python, "-c", f"import importlib; print(importlib.import_module({MODULE!r}).__file__)"],
            cwd="/",
            env=self.tool_env(),
        ).strip()
        if pathlib.Path(origin) != self.deliverable:
            raise RuntimeError(f"the installed wheel imported {origin}, not {self.deliverable}")
        self.wheel = wheels[0]

    def build_tools(self) -> None:
        native = self.work / "native"
        log("  floor extension and marker")
        run(
            [
                "cmake",
                "-S",
                ROOT,
                "-B",
                native,
                "-G",
                "Ninja",
                f"-DPython_EXECUTABLE={self.venv_python}",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DPELLWICK_BENCHMARK_TOOLS=ON",
                *[f"-D{d}" for d in self.defines],
            ],
            env=self.tool_env(),
        )
        run(
            ["cmake", "--build", native, "--target", "_pellwick_floor", "_pellwick_bench_marker", "-j", "1"],
            env=self.tool_env(),
        )
        self.floor = native / "benchmarks" / "native" / f"_pellwick_floor{self.ext_suffix}"
        self.marker_dir = native / "benchmarks" / "native"

    def lay_out_trees(self) -> None:
        # The deliverable is installed stripped; so is its floor.
        floor = self.work / self.floor.name
        run(["strip", "-o", floor, self.floor])
        self.trees = lay_out(self.work / "trees", self.python, self.deliverable.parent, self.deliverable, floor)

    def prepare(self) -> None:
        # A CMake cache keeps entries that a later configuration no longer
        # names: builds with other defines start from empty build trees.
        stamp = self.work / "defines.json"
        wanted = json.dumps(self.defines)
        if not stamp.exists() or stamp.read_text() != wanted:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work.mkdir(parents=True)
            stamp.write_text(wanted)
        self.prepare_venv()
        self.build_deliverable()
        self.build_tools()
        self.lay_out_trees()

    def command(self, variant: str, marker: bool = False) -> list:
        return child_command(self.python, variant, self.trees[variant], self.marker_dir if marker else None)


# ---------------------------------------------------------------------------
# Measurements


def measure_wall(commands: dict, rounds: int) -> dict:
    """Elapsed ns per command name: every command once per round, in fresh processes."""
    names = list(commands)
    samples: dict[str, list[int]] = {name: [] for name in names}
    env = child_env()
    for r in range(-WARMUP_ROUNDS, rounds):
        # Rotated order: each command runs first, second, ... equally often.
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            elapsed = int(run(commands[name], env=env).strip())
            if r >= 0:
                samples[name].append(elapsed)
    return samples


def quantile(values, q: float) -> float:
    ordered = sorted(values)
    pos = (len(ordered) - 1) * q
    low = int(pos)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (pos - low)


def summarise_wall(samples: dict) -> dict:
    variants: dict[str, dict[str, float]] = {}
    ratios_to: dict[str, dict[str, float]] = {}
    for variant, values in samples.items():
        variants[variant] = {
            "median": quantile(values, 0.5),
            "q1": quantile(values, 0.25),
            "q3": quantile(values, 0.75),
        }
    for other in ("interpreted", "floor"):
        ratios = [c / o for c, o in zip(samples["compiled"], samples[other])]
        ratios_to[other] = {
            "median": quantile(ratios, 0.5),
            "q1": quantile(ratios, 0.25),
            "q3": quantile(ratios, 0.75),
        }
    return {"rounds": len(samples["compiled"]), "variants": variants, "ratios": ratios_to}


def callgrind_run(build: Build, variant: str, out_file: pathlib.Path) -> dict:
    """Instructions of one measured step, in total and per object file."""
    return callgrind(build.command(variant, marker=True), out_file, child_env())


def object_share(measurement: dict, file_name: str) -> int:
    return sum(n for obj, n in measurement["objects"].items() if os.path.basename(obj) == file_name)


def measure_instructions(build: Build, variants=VARIANTS) -> dict:
    out_dir = build.work / "callgrind"
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    # Each variant's counts, and the deliverable's own share of the compiled one's.
    results: dict[str, Any] = {
        variant: callgrind_run(build, variant, out_dir / f"{variant}.out") for variant in variants
    }
    results["own_code"] = object_share(results["compiled"], build.deliverable.name)
    return results


# ---------------------------------------------------------------------------
# Report


def us(ns: float) -> str:
    return f"{ns / 1000:.1f}"


def verdict(ok) -> str:
    return "n/a " if ok is None else ("PASS" if ok else "MISS")


def targets(result: dict) -> list:
    """(short name, name, value text, True/False/None for PASS/MISS/not measured) per target."""
    rows = []
    wall = result.get("wall")
    ratio = wall["ratios"]["interpreted"]["median"] if wall else None
    rows.append(
        (
            "wall c/i",
            f"wall compiled/interpreted <= {TARGET_WALL_VS_INTERPRETED}",
            f"{ratio:.3f}" if ratio is not None else "-",
            None if ratio is None else ratio <= TARGET_WALL_VS_INTERPRETED,
        )
    )
    ir = result.get("instructions")
    names = [
        ("Ir c/i", f"instructions compiled/interpreted <= {TARGET_IR_VS_INTERPRETED}"),
        ("Ir c/floor", f"instructions compiled/floor <= {TARGET_IR_VS_FLOOR}"),
        ("own code", f"own code <= {TARGET_OWN_CODE_SHARE:.0%} of a compiled import"),
    ]
    if ir:
        c, i, f = (ir[v]["total"] for v in ("compiled", "interpreted", "floor"))
        own = ir["own_code"] / c
        values = [
            (f"{c / i:.3f}", c / i <= TARGET_IR_VS_INTERPRETED),
            (f"{c / f:.3f}", c / f <= TARGET_IR_VS_FLOOR),
            (f"{own:.2%}", own <= TARGET_OWN_CODE_SHARE),
        ]
    else:
        values = [("-", None)] * 3
    rows += [(short, name, value, ok) for (short, name), (value, ok) in zip(names, values)]
    elf = result["elf"]
    rows.append(
        (
            "size",
            f"stripped size <= {TARGET_STRIPPED_BYTES // 1024} KiB",
            f"{elf['size']} B",
            elf["size"] <= TARGET_STRIPPED_BYTES and elf["stripped"],
        )
    )
    rows.append(
        (
            "NEEDED",
            "dependencies: the C library only",
            ", ".join(elf["needed"]) or "none",
            elf["needed"] == TARGET_NEEDED,
        )
    )
    rows.append(
        ("exports", "one exported symbol", ", ".join(elf["exported"]) or "none", len(elf["exported"]) == TARGET_EXPORTS)
    )
    return rows


def report(result: dict) -> str:
    lines = [f"== CPython {result['version']}  ({result['deliverable']})"]
    wall = result.get("wall")
    if wall:
        lines.append(f"wall time of one import, {wall['rounds']} interleaved rounds, fresh process each (us)")
        lines.append(f"  {'variant':<12}{'median':>10}{'q1':>10}{'q3':>10}{'IQR':>10}")
        for variant in VARIANTS:
            v = wall["variants"][variant]
            lines.append(
                f"  {variant:<12}{us(v['median']):>10}{us(v['q1']):>10}{us(v['q3']):>10}{us(v['q3'] - v['q1']):>10}"
            )
        for other in ("interpreted", "floor"):
            r = wall["ratios"][other]
            lines.append(
                f"  compiled/{other:<12} median of paired ratios {r['median']:.3f}"
                f"  (IQR {r['q1']:.3f} to {r['q3']:.3f})"
            )
    ir = result.get("instructions")
    if ir:
        lines.append("instructions of one import (callgrind, PYTHONHASHSEED=0, collected inside the marker call)")
        for variant in VARIANTS:
            lines.append(f"  {variant:<12}{ir[variant]['total']:>12,}")
        c = ir["compiled"]["total"]
        lines.append(
            f"  compiled/interpreted {c / ir['interpreted']['total']:.3f}"
            f"   compiled/floor {c / ir['floor']['total']:.3f}"
        )
        top = sorted(ir["compiled"]["objects"].items(), key=lambda kv: -kv[1])[:5]
        lines.append(
            "  compiled import by object: " + ", ".join(f"{os.path.basename(obj)} {n / c:.1%}" for obj, n in top)
        )
        lines.append(f"  deliverable's own code: {ir['own_code']:,} ({ir['own_code'] / c:.2%})")
        loader = {v: object_share(ir[v], LOADER) for v in ("compiled", "floor", "interpreted")}
        lines.append("  dynamic loader (" + LOADER + "): " + ", ".join(f"{v} {n:,}" for v, n in loader.items()))
    elif result.get("instructions_skipped"):
        lines.append(f"instructions: {result['instructions_skipped']}")
    elf = result["elf"]
    relocs = ", ".join(f"{k} {n}" for k, n in elf["relocations"].items())
    kinds = ", ".join(f"{k.replace('R_X86_64_', '')} {n}" for k, n in sorted(elf["relocation_kinds"].items()))
    lines.append(
        f"ELF: {elf['size']} bytes{' (stripped)' if elf['stripped'] else ' (NOT stripped)'},"
        f" PT_LOAD {elf['pt_load']}, relocations {relocs or 'none'} ({kinds}),"
        f" imported symbols {elf['imported']}"
    )
    lines.append(f"     NEEDED {', '.join(elf['needed']) or 'none'}; exported {', '.join(elf['exported'])}")
    lines.append("targets:")
    for _, name, value, ok in targets(result):
        lines.append(f"  {verdict(ok)}  {name:<46} {value}")
    return "\n".join(lines)


def summary(results: list) -> str:
    lines = ["== summary (value and PASS/MISS per target)"]
    header = None
    for result in results:
        rows = targets(result)
        if header is None:
            header = "  " + f"{'python':<9}" + "".join(f"{short:>19}" for short, _, _, _ in rows)
            lines.append(header)
        cells = []
        for short, _, value, ok in rows:
            if short == "NEEDED":
                value = ",".join(n.split(".so")[0] for n in result["elf"]["needed"]) or "none"
            elif short == "exports":
                value = str(len(result["elf"]["exported"]))
            cells.append(f"{value[:13]} {verdict(ok)}")
        lines.append("  " + f"{result['version']:<9}" + "".join(f"{c:>19}" for c in cells))
    return "\n".join(lines)


# ---------------------------------------------------------------------------


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=200, help="interleaved rounds per interpreter (200)")
    parser.add_argument("--python", action="append", choices=SUPPORTED, help="only these minor versions")
    parser.add_argument("--label", default="default", help="build variant name (build/bench/LABEL)")
    parser.add_argument(
        "--define",
        action="append",
        default=[],
        metavar="VAR=VALUE",
        help="CMake cache entry for both builds, e.g. CMAKE_MODULE_LINKER_FLAGS=-Wl,-O1",
    )
    parser.add_argument("--no-wall", action="store_true", help="skip the wall-time rounds")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    args = parser.parse_args(argv)

    interpreters = find_interpreters()
    for minor in SUPPORTED:
        if minor not in interpreters:
            log(f"bench: CPython {minor} is not installed (pyenv); skipped")
    if args.python:
        interpreters = {m: p for m, p in interpreters.items() if m in args.python}
    if not interpreters:
        log("bench: no supported CPython interpreter (3.8 to 3.13) to measure")
        return 2

    valgrind = shutil.which("valgrind") and shutil.which("callgrind_annotate")
    if not valgrind and not args.no_callgrind:
        log("bench: valgrind (callgrind) is not installed: instruction counts are skipped")
    for tool in ("readelf", "nm", "strip"):
        if not shutil.which(tool):
            log(f"bench: {tool} (binutils) is required")
            return 2

    started = time.monotonic()
    results = []
    texts = []
    for minor, python in interpreters.items():
        log(f"CPython {minor}: {python}")
        build = Build(minor, python, args.label, args.define)
        build.prepare()
        result = {
            "minor": minor,
            "version": build.version,
            "deliverable": build.deliverable.name,
            "defines": args.define,
            "elf": elf_layout(build.deliverable),
        }
        if not args.no_wall:
            log(f"  wall time, {args.rounds} rounds")
            commands = {variant: build.command(variant) for variant in VARIANTS}
            result["wall"] = summarise_wall(measure_wall(commands, args.rounds))
        if args.no_callgrind:
            result["instructions_skipped"] = "not measured (--no-callgrind)"
        elif not valgrind:
            result["instructions_skipped"] = "valgrind is not installed: not measured"
        else:
            log("  callgrind")
            result["instructions"] = measure_instructions(build)
        results.append(result)
        text = report(result)
        texts.append(text)
        print(text + "\n", flush=True)

    text = summary(results)
    print(text)
    elapsed = time.monotonic() - started
    print(f"\nlabel {args.label}, defines: {' '.join(args.define) or 'none'}; {elapsed:.0f} s")
    out = ROOT / "build" / "bench" / args.label
    out.mkdir(parents=True, exist_ok=True)
    (out / "report.txt").write_text("\n\n".join(texts + [text]) + "\n")
    (out / "report.json").write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
