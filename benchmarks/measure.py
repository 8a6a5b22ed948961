"""What both benchmarks (bench.py, and scale.py's driver) do the same way:
running a command, the environment of a measured process (child.py), the
three package trees that the variants import, the callgrind run that counts
a measured step's instructions, and an ELF file's layout.

It runs in any interpreter the benchmarks measure (3.8 on, in a Debian root
too), so it imports nothing beyond the standard library and the suite's
support modules.
"""

from __future__ import annotations

import collections
import os
import pathlib
import re
import shutil
import subprocess

from pellwick_tools.binaries import Elf
from pellwick_tools.identity import CATALOGUE_FILE, PACKAGE_PARTS

HERE = pathlib.Path(__file__).resolve().parent

CHILD = HERE / "child.py"
# The function of the benchmark's marker extension inside which callgrind
# counts (benchmarks/native/marker.cpp).
MARKER_FUNCTION = "pellwick_bench_measured"
# The variants whose packages are laid out: the compiled module, pellwick.py
# alone, and pellwick.py beside the do-nothing extension.
TREE_VARIANTS = ("compiled", "interpreted", "floor")


def run(argv, **kwargs) -> str:
    """argv's output; a failure raises with its output."""
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(
            f"command failed ({done.returncode}): {' '.join(map(str, argv))}\n{done.stdout}\n{done.stderr}"
        )
    return done.stdout


def child_env(**extra: str) -> dict:
    """The environment of a measured process: none of the caller's PYTHON*
    variables, one hash seed, and extra."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PYTHONHASHSEED="0", **extra)
    return env


def child_command(python, variant: str, tree, marker_dir=None) -> list:
    """The command of one measured import (child.py), isolated from the
    user's site and environment; with marker_dir, the step runs inside the
    marker's function for callgrind."""
    return [python, "-I", "-S", "-B", CHILD, variant, tree, *([marker_dir] if marker_dir else [])]


def lay_out(folder: pathlib.Path, python, package: pathlib.Path, module: pathlib.Path, floor: pathlib.Path) -> dict:
    """{variant: tree} of the three package trees in folder (made anew), each
    with the catalogue of the package folder and a warm byte-code cache:
    with the compiled module, without it, and with the floor extension
    beside it; "enum" and "repeat" use two of them."""
    trees = {}
    for name in TREE_VARIANTS:
        tree = folder / name
        shutil.rmtree(tree, ignore_errors=True)
        target = tree.joinpath(*PACKAGE_PARTS)
        target.mkdir(parents=True)
        shutil.copy2(package / CATALOGUE_FILE, target / CATALOGUE_FILE)
        if name == "compiled":
            shutil.copy2(module, target / module.name)
        if name == "floor":
            shutil.copy2(floor, target / floor.name)
        run([python, "-m", "compileall", "-q", tree])
        trees[name] = tree
    trees["enum"] = trees["interpreted"]
    trees["repeat"] = trees["compiled"]
    return trees


def callgrind_objects(out_file: pathlib.Path) -> dict:
    """Exclusive instructions per object file, read from a callgrind output file.

    Every cost line counts for the object named by the last ob= line, except
    the line after a calls= line, which is the inclusive cost of that call
    (counted where it was spent).  These are the per-function figures that
    callgrind_annotate --inclusive=no shows, summed per object file.
    """
    names = {}
    # Instructions by object file (None: before the file names any).
    per_object: collections.Counter[str | None] = collections.Counter()
    current: str | None = None
    call_cost_follows = False

    def resolve(value: str) -> str:
        m = re.match(r"\((\d+)\)\s*(.*)", value)
        if not m:
            return value
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names[m.group(1)]

    with open(out_file) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            if line[0].isdigit() or line[0] in "+-*":
                if call_cost_follows:
                    call_cost_follows = False
                elif len(line.split()) > 1:
                    per_object[current] += int(line.split()[1])
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key == "ob":
                current = resolve(value)
            elif key == "cob":
                resolve(value)
            elif key == "calls":
                call_cost_follows = True
    return dict(per_object)


def callgrind(command: list, out_file: pathlib.Path, env: dict) -> dict:
    """The instructions of one measured step (callgrind, counting inside the
    marker's function only): in total, and per object file.  The same count
    every run, where the times scatter by a tenth or more."""
    run(
        [
            "valgrind",
            "--tool=callgrind",
            "-q",
            "--collect-atstart=no",
            f"--toggle-collect={MARKER_FUNCTION}",
            f"--callgrind-out-file={out_file}",
            *command,
        ],
        env=env,
    )
    total = next(
        int(line.split()[1])
        for line in pathlib.Path(out_file).read_text().splitlines()
        if line.startswith(("summary:", "totals:"))
    )
    objects = callgrind_objects(out_file)
    if sum(objects.values()) != total:
        raise RuntimeError(f"{out_file}: per-object costs do not add up to the total {total}")
    return {"total": total, "objects": objects}


def elf_layout(path: pathlib.Path) -> dict:
    """An ELF file's size, whether it is stripped, its loadable segments,
    relocations (per section and per type), NEEDED entries, and how many
    symbols it imports and which it exports."""
    elf = Elf(path)
    relocations = elf.relocations()
    symbols = elf.dynamic_symbols()
    return {
        "size": path.stat().st_size,
        "stripped": ".symtab" not in elf.section_names(),
        "pt_load": elf.load_segments(),
        "relocations": dict(collections.Counter(section for section, _ in relocations)),
        "relocation_kinds": dict(collections.Counter(kind for _, kind in relocations)),
        "needed": elf.needed(),
        "imported": sum(1 for f in symbols if f[6] == "UND"),
        "exported": elf.exports(),
    }
