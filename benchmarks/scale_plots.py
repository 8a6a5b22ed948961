"""The scale benchmark's two pictures (run by benchmarks/scale.py with
matplotlib from build/venvs/cp312-manylinux_x86_64-plots).

    python scale_plots.py PLOT_DATA.json OUT_DIR

scale-import-time.png: the import statement's time against the catalogue's size,
log-log, compiled (solid) against pellwick.py (dashed), one colour per
interpreter.  scale-bytes-per-member.png: the stripped module's bytes per
member against the catalogue's size, one line per interpreter, with the
bytes per member of pellwick.py itself and of the wheel.
"""

import json
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def label(target: str) -> str:
    tag = target.split("-")[0]
    return f"{tag[2]}.{tag[3:]}" + (" (3.9 form)" if tag == "cp39" else "")


def main(data_path: str, out_dir: str) -> None:
    data = {t: rows for t, rows in json.loads(pathlib.Path(data_path).read_text()).items() if rows}
    colours = plt.get_cmap("tab10")

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    for i, (target, rows) in enumerate(data.items()):
        sizes = [r["members"] for r in rows]
        ax.plot(
            sizes,
            [r["compiled_step_ms"] for r in rows],
            "-o",
            color=colours(i),
            markersize=3,
            label=f"{label(target)} compiled",
        )
        ax.plot(
            sizes,
            [r["interpreted_step_ms"] for r in rows],
            "--",
            color=colours(i),
            linewidth=1,
            label=f"{label(target)} .py",
        )
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("members in the catalogue")
    ax.set_ylabel("import time, ms (the import statement, enum already imported)")
    ax.set_title("Import time: compiled module (solid) against pellwick.py (dashed)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(pathlib.Path(out_dir) / "scale-import-time.png")

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    for i, (target, rows) in enumerate(data.items()):
        ax.plot(
            [r["members"] for r in rows],
            [r["stripped_bytes"] / r["members"] for r in rows],
            "-o",
            color=colours(i),
            markersize=3,
            label=f"{label(target)} module, stripped",
        )
    any_rows = next(iter(data.values()))
    sizes = [r["members"] for r in any_rows]
    ax.plot(sizes, [r["source_bytes"] / r["members"] for r in any_rows], "k--", label="pellwick.py")
    ax.plot(
        sizes, [r["wheel_bytes"] / r["members"] for r in any_rows], "k:", label=f"wheel ({label(next(iter(data)))})"
    )
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("members in the catalogue")
    ax.set_ylabel("bytes per member")
    ax.set_title("Bytes per member")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(pathlib.Path(out_dir) / "scale-bytes-per-member.png")


if __name__ == "__main__":
    main(*sys.argv[1:])
