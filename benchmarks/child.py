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
its classes' member counts ("3,1"), or else its pellwick.py is read.
"""

import os
import sys
import time

NAME = "tulvane_genai.components.embedding_model.pellwick"
FLOOR = "tulvane_genai.components.embedding_model._pellwick_floor"


def main():
    variant, tree = sys.argv[1], sys.argv[2]
    marker_dir = sys.argv[3] if len(sys.argv) > 3 else None
    sys.path.insert(0, tree)

    import builtins
    import enum
    import importlib
    import importlib.util
    import marshal
    import sysconfig

    importlib.import_module("tulvane_genai.components.embedding_model")
    ext_suffix = sysconfig.get_config_var("EXT_SUFFIX")

    namespace = None
    if variant == "floor":
        import tulvane_genai.components.embedding_model as parent

        source = parent.__path__[0] + "/pellwick.py"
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
        sys.path.insert(0, marker_dir)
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
    expected = expected_members(tree)
    members = [len(value) for value in defined.values() if isinstance(value, enum.EnumMeta) and value is not enum.Enum]
    if members != expected:
        raise SystemExit(f"{variant}: enumerations of {members} members, not {expected}")
    print(elapsed)


def peak_kb():
    """The process's peak resident set so far, in KiB: the kernel's
    high-water mark of its memory since the interpreter started (Linux)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def expected_members(tree):
    """The member count of each class of the catalogue in tree."""
    if os.environ.get("PELLWICK_BENCH_MEMBERS"):
        return [int(n) for n in os.environ["PELLWICK_BENCH_MEMBERS"].split(",")]
    import ast

    source = os.path.join(tree, "tulvane_genai", "components", "embedding_model", "pellwick.py")
    with open(source, encoding="utf-8") as f:
        module = ast.parse(f.read())
    return [sum(isinstance(s, ast.Assign) for s in node.body) for node in module.body if isinstance(node, ast.ClassDef)]


main()
