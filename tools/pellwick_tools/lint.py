"""./dev lint [--fix] [CHECK...]: the one gate that every change passes, the
first step of CI (.ci/run) and the pre-commit hook (.pre-commit-config.yaml).

Each check is a row of CHECKS, run by a tool that ./dev's lock pins:

    imports        the tree's imports: no circle, the tooling's layers
                   downwards only, nothing from tests/ outside it, no
                   unexplained sys.path edit (imports.py)
    ruff           ruff check: pycodestyle, pyflakes, bugbear, import order,
                   pyupgrade for 3.8 (pyproject.toml)
    format         ruff format --check
    mypy-strict    mypy --strict on the tooling and the noxfile
    mypy           mypy on the suite and the benchmarks
    shellcheck     dev and .ci/run
    clang-format   the C++ (.clang-format)
    clang-tidy     the module, the runtime and the test tools (.clang-tidy),
                   compiled for the reference form (3.13) and the 3.9 form,
                   each against its interpreter's headers

--fix lets ruff, its formatter and clang-format rewrite what they can.
Every suppression in the code says why on its own line.  The exit status is
1 when any check finds anything.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import subprocess
import sys
import time
from typing import Callable, Sequence

from pellwick_tools import imports
from pellwick_tools.environments import pyenv
from pellwick_tools.paths import BUILD, ROOT

BIN = pathlib.Path(sys.executable).parent
PYTHON_CODE = ("tools", "tests", "benchmarks", "noxfile.py")
SHELL = ("dev", ".ci/run")
# The C++ of the module, the runtime, the test tools and the benchmarks'.
CPP = ("tulvane_genai/components/embedding_model", "runtime", "tests/native", "benchmarks/native")
CPP_SUFFIXES = (".cpp", ".h")
# The forms whose code clang-tidy reads: the reference form and 3.9's own
# (runtime/interpreter_forms.h switches on the version).
TIDY_FORMS = ("3.13", "3.9")
TIDY_SOURCES = ("tulvane_genai/components/embedding_model/pellwick.cpp", "runtime", "tests/native")


@dataclasses.dataclass(frozen=True)
class Check:
    name: str
    run: Callable[[bool], int]
    what: str


def tool(name: str) -> str:
    """A tool of ./dev's environment."""
    return str(BIN / name)


def call(argv: Sequence[object], cwd: pathlib.Path = ROOT) -> int:
    return subprocess.run([str(a) for a in argv], cwd=cwd).returncode


def cpp_files(folders: Sequence[str] = CPP) -> list[pathlib.Path]:
    found: list[pathlib.Path] = []
    for folder in folders:
        path = ROOT / folder
        found += [path] if path.is_file() else sorted(p for p in path.rglob("*") if p.suffix in CPP_SUFFIXES)
    return found


def check_imports(fix: bool) -> int:
    return imports.main([str(ROOT)])


def ruff(fix: bool) -> int:
    return call([tool("ruff"), "check", *(["--fix"] if fix else []), *PYTHON_CODE])


def ruff_format(fix: bool) -> int:
    return call([tool("ruff"), "format", *([] if fix else ["--check"]), *PYTHON_CODE])


def mypy_strict(fix: bool) -> int:
    return call([tool("mypy"), "--strict", "tools/pellwick_tools", "noxfile.py"])


def mypy(fix: bool) -> int:
    return call([tool("mypy"), "tests", "benchmarks"])


def shellcheck(fix: bool) -> int:
    return call([tool("shellcheck"), *SHELL])


def clang_format(fix: bool) -> int:
    return call([tool("clang-format"), *(["-i"] if fix else ["--dry-run", "--Werror"]), *cpp_files()])


def clang_tidy(fix: bool) -> int:
    """clang-tidy over the compilation database of a configured build of
    each form, the catalogue's generated tables made first."""
    found = pyenv.find_interpreters()
    missing = [minor for minor in TIDY_FORMS if minor not in found]
    if missing:
        print(f"clang-tidy: no pyenv Python {', '.join(missing)} to build the forms against", file=sys.stderr)
        return 1
    status = 0
    for minor in TIDY_FORMS:
        folder = BUILD / "lint" / f"cp{minor.replace('.', '')}"
        env = {**os.environ, "PATH": f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}"}
        for args in (
            [
                "-S",
                ROOT,
                "-B",
                folder,
                "-G",
                "Ninja",
                f"-DPython_EXECUTABLE={found[minor]}",
                "-DPELLWICK_TEST_TOOLS=ON",
                "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                "--no-warn-unused-cli",
            ],
            ["--build", folder, "--target", "pellwick_catalogue"],
        ):
            done = subprocess.run([tool("cmake"), *map(str, args)], env=env, capture_output=True, text=True)
            if done.returncode:
                print(done.stdout + done.stderr, file=sys.stderr)
                return done.returncode
        sources = [p for p in cpp_files(TIDY_SOURCES) if p.suffix == ".cpp"]
        print(f"clang-tidy: {len(sources)} files, the form of {minor}", flush=True)
        status |= call([tool("clang-tidy"), "--quiet", "-p", folder, *sources])
    return status


CHECKS = (
    Check("imports", check_imports, "the imports' graph and layers"),
    Check("ruff", ruff, "ruff check"),
    Check("format", ruff_format, "ruff format"),
    Check("mypy-strict", mypy_strict, "mypy --strict on the tooling"),
    Check("mypy", mypy, "mypy on the suite and the benchmarks"),
    Check("shellcheck", shellcheck, "shellcheck on dev and .ci/run"),
    Check("clang-format", clang_format, "clang-format on the C++"),
    Check("clang-tidy", clang_tidy, "clang-tidy on the module, the runtime and the test tools"),
)


def main(argv: Sequence[str]) -> int:
    fix = "--fix" in argv
    chosen = [word for word in argv if word != "--fix"]
    unknown = set(chosen) - {check.name for check in CHECKS}
    if unknown:
        print(
            f"lint: no check {', '.join(sorted(unknown))} (checks: {', '.join(c.name for c in CHECKS)})",
            file=sys.stderr,
        )
        return 2
    failed = []
    for check in CHECKS:
        if chosen and check.name not in chosen:
            continue
        started = time.monotonic()
        print(f"lint: {check.what}", flush=True)
        if check.run(fix):
            failed.append(check.name)
        print(
            f"lint: {check.name} {'FAILED' if check.name in failed else 'passed'} in "
            f"{time.monotonic() - started:.0f} s",
            flush=True,
        )
    print("lint: " + (f"failed: {', '.join(failed)}" if failed else "every check passed"), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
