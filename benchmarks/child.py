"""One measured import in a fresh process; run by the interpreter under study.

    python -I -S -B child.py VARIANT TREE [MARKER_DIR]

TREE holds a copy of the tulvane_genai package laid out for VARIANT (see
bench.py).  What every variant needs (enum, the parent packages, the code
object of the floor) is imported or loaded first; then only the measured
step runs between two perf_counter_ns readings, and the elapsed nanoseconds
are printed (with PELLWICK_BENCH_PEAK set, followed by the process's peak
resident set in KiB, read right after the step).  With MARKER_DIR the measured step runs inside
_pellwick_bench_marker.measured instead, for callgrind to count.

Variants:
    compiled      import of the compiled module
    interpreted   import of pellwick.py from its cached bytecode
    floor         import of the do-nothing extension, then exec of the cached
                  code object of pellwick.py in a fresh namespace
    repeat        the compiled module imported once, removed from
                  sys.modules, and imported again (only the second counts)
    enum          nothing: what every other variant does before its step
                  (the scale benchmark subtracts this process's cost)

Each run checks afterwards that what it imported is what the variant names
and that every enumeration of the catalogue is complete, and fails
otherwise.  The catalogue is the one in TREE: PELLWICK_BENCH_MEMBERS names
its classes' member counts ("3,1"), or else the interpreter's execution of
its pellwick.py (pellwick_tools/oracle.py) says what each class holds.
"""

import os
import sys
import time

# The measured process runs isolated (-I -S): neither its script's folder,
# PYTHONPATH nor a site is on its path, which is what the measurement sets
# up, here the tooling's package (the module's identity and the oracle of
# its catalogue), last.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))  # path: isolated
from pellwick_tools.identity import CATALOGUE_FILE, PACKAGE_PARTS, PARENT  # noqa: E402
from pellwick_tools.identity import MODULE as NAME

FLOOR = PARENT + "._pellwick_floor"


def main():
    variant, tree = sys.argv[1], sys.argv[2]
    marker_dir = sys.argv[3] if len(sys.argv) > 3 else None
    sys.path.insert(0, tree)  # path: the measured tree, first

    import builtins
    import enum
    import importlib
    import importlib.util
    import marshal
    import sysconfig

    importlib.import_module(PARENT)
    ext_suffix = sysconfig.get_config_var("EXT_SUFFIX")

    namespace = None
    if variant == "floor":
        parent = importlib.import_module(PARENT)
        source = os.path.join(parent.__path__[0], CATALOGUE_FILE)
        with open(importlib.util.cache_from_source(source), "rb") as f:
            code = marshal.loads(f.read()[16:])
        namespace = {"__name__": NAME, "__builtins__": builtins}

        def step():
            __import__(FLOOR)
            exec(code, namespace)
    elif variant in ("compiled", "interpreted"):

        def step():
            __import__(NAME)
    elif variant == "repeat":
        __import__(NAME)
        del sys.modules[NAME]

        def step():
            __import__(NAME)
    elif variant == "enum":

        def step():
            pass
    else:
        raise SystemExit(f"unknown variant {variant!r}")

    if marker_dir:
        sys.path.insert(0, marker_dir)  # path: the collection marker's build folder
        import _pellwick_bench_marker

        _pellwick_bench_marker.measured(step)
        elapsed = 0
    else:
        start = time.perf_counter_ns()
        step()
        elapsed = time.perf_counter_ns() - start
    if os.environ.get("PELLWICK_BENCH_PEAK"):
        elapsed = f"{elapsed} {peak_kb()}"

    # What was measured must be what the variant names.
    if variant == "enum":
        print(elapsed)
        return
    if variant == "floor":
        floor = sys.modules[FLOOR]
        if not floor.__file__.endswith(ext_suffix):
            raise SystemExit(f"floor extension not loaded: {floor.__file__}")
        defined = namespace
    else:
        module = sys.modules[NAME]
        compiled = module.__file__.endswith(ext_suffix)
        if compiled != (variant != "interpreted"):
            raise SystemExit(f"{variant}: imported {module.__file__}")
        defined = vars(module)
    members = {
        name: [m.name for m in value]
        for name, value in defined.items()
        if isinstance(value, enum.EnumMeta) and value is not enum.Enum
    }
    expected = expected_members(tree)
    if (list(map(len, members.values())) if isinstance(expected, list) else members) != expected:
        raise SystemExit(f"{variant}: enumerations {members}, not {expected}")
    print(elapsed)


def peak_kb():
    """The process's peak resident set so far, in KiB: the kernel's
    high-water mark of its memory since the interpreter started (Linux)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def expected_members(tree):
    """The member counts of the catalogue's classes where the caller gives
    them (a generated catalogue's), else {class: its members' names} as the
    interpreter's execution of the catalogue in tree defines them."""
    if os.environ.get("PELLWICK_BENCH_MEMBERS"):
        return [int(n) for n in os.environ["PELLWICK_BENCH_MEMBERS"].split(",")]
    from pellwick_tools import oracle

    return oracle.read(oracle.pathlib.Path(tree, *PACKAGE_PARTS, CATALOGUE_FILE)).iterated()


main()
