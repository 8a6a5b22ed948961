"""Link-layout steps for the deliverable, each measured against the one before.

    python benchmarks/link_layout.py [--python 3.12 ...] [--rounds N]

Starting from the options that pellwick_compile_options and
pellwick_link_options give today, each step adds compiler or linker flags
(through CMake cache entries, so the sources stay untouched) on top of the
previous step, and builds the deliverable and the floor extension again
(build/bench/layout-N/X.Y).  Probes are measured on top of the step before
them but not carried on.  Per step it reports the stripped size, loadable
segments, relocations, imported symbols, the callgrind instructions of one
compiled import (with the dynamic loader's part and the ratio to the floor),
and the wall time of one compiled import, measured with every step's build
in the same interleaved rounds (median, and the median of the paired
per-round ratios to the step it was built on, "vs").
"""

from __future__ import annotations

import argparse
import shutil
import sys
from typing import Any

import bench

RELEASE_DEFAULT = "-O3 -DNDEBUG"  # CMake's own Release flags for GCC

# (name, flags added, kept for the following steps).  The steps that
# measurably helped are now part of pellwick_compile_options and
# pellwick_link_options (see README.md for their numbers); what remains here
# are the probes that were measured and not taken, on top of today's options.
STEPS = [
    ("options today", {}, True),
    ("--build-id=none (probe)", {"link": "-Wl,--build-id=none"}, False),
    ("-z noseparate-code (probe)", {"link": "-Wl,-z,noseparate-code"}, False),
    ("-z pack-relative-relocs (probe)", {"link": "-Wl,-z,pack-relative-relocs"}, False),
    ("-nostartfiles (probe)", {"link": "-nostartfiles"}, False),
    ("-Wl,-O1 (probe)", {"link": "-Wl,-O1"}, False),
]


def defines_for(flags: dict) -> list:
    # All three always, so that a reused build tree never keeps an old value.
    return [
        f"CMAKE_CXX_FLAGS={flags.get('cxx', '')}",
        f"CMAKE_CXX_FLAGS_RELEASE={flags.get('release', RELEASE_DEFAULT)}",
        f"CMAKE_MODULE_LINKER_FLAGS={flags.get('link', '')}",
    ]


def combine(base: dict, added: dict) -> dict:
    out = dict(base)
    for key, value in added.items():
        if key == "release":
            out[key] = value
        else:
            out[key] = " ".join(filter(None, [out.get(key, ""), value]))
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--python",
        action="append",
        choices=bench.SUPPORTED,
        help="minor versions to measure (default: the newest installed)",
    )
    parser.add_argument("--rounds", type=int, default=150, help="interleaved wall-time rounds (150)")
    args = parser.parse_args(argv)

    interpreters = bench.find_interpreters()
    minors = args.python or list(interpreters)[-1:]
    valgrind = shutil.which("valgrind") is not None
    for minor in minors:
        if minor not in interpreters:
            bench.log(f"link_layout: CPython {minor} is not installed (pyenv); skipped")
            continue
        kept: dict[str, str] = {}
        kept_index = 0
        builds: list[tuple[bench.Build, dict[str, Any]]] = []
        for index, (name, added, keep) in enumerate(STEPS):
            flags = combine(kept, added)
            bench.log(f"CPython {minor}, step {index}: {name}")
            build = bench.Build(minor, interpreters[minor], f"layout-{index}", defines_for(flags))
            build.prepare()
            row: dict[str, Any] = {
                "name": name,
                "flags": flags,
                "elf": bench.elf_layout(build.deliverable),
                "against": kept_index,
            }
            if keep:
                kept, kept_index = flags, index
            if valgrind:
                ir = bench.measure_instructions(build, ("compiled", "floor"))
                row["ir"] = ir["compiled"]["total"]
                row["ir_loader"] = bench.object_share(ir["compiled"], bench.LOADER)
                row["ir_floor"] = ir["floor"]["total"]
            builds.append((build, row))

        bench.log(f"CPython {minor}: wall time, {args.rounds} rounds over {len(builds)} builds")
        commands = {str(i): build.command("compiled") for i, (build, _) in enumerate(builds)}
        samples = bench.measure_wall(commands, args.rounds)

        print(f"== CPython {builds[0][0].version}: link-layout steps (each on top of the last kept one)")
        print(
            f"  {'step':<34}{'bytes':>7}{'LOAD':>5}{'relocs':>7}{'imports':>8}"
            f"{'Ir':>11}{'Ir ld.so':>10}{'Ir c/floor':>11}{'wall us':>9}{'vs':>9}"
        )
        for i, (_build, row) in enumerate(builds):
            elf = row["elf"]
            relocs = sum(n for sec, n in elf["relocations"].items() if sec != ".relr.dyn")
            relr = elf["relocations"].get(".relr.dyn")
            relocs_text = f"{relocs}" + (f"+{relr}r" if relr else "")
            against = str(row["against"])
            ratio = bench.quantile([s / b for s, b in zip(samples[str(i)], samples[against])], 0.5)
            ir_text = (
                f"{row['ir']:>11,}{row['ir_loader']:>10,}{row['ir'] / row['ir_floor']:>11.3f}"
                if "ir" in row
                else f"{'-':>11}{'-':>10}{'-':>11}"
            )
            print(
                f"  {i} {row['name']:<32}{elf['size']:>7}{elf['pt_load']:>5}{relocs_text:>7}{elf['imported']:>8}"
                f"{ir_text}{bench.quantile(samples[str(i)], 0.5) / 1000:>9.1f}{ratio:>6.3f}/{against}"
            )
        print(
            "  flags added by the last kept step:",
            " | ".join(f"{k}: {v}" for k, v in kept.items()) or "none (today's options)",
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
