"""The distribution beside the framework that owns the tulvane_genai package.

A stand-in framework distribution, built here, has content in its
__init__.py files, its own py.typed and a sibling module beside pellwick.
Installing and uninstalling the two in either order, in a fresh virtual
environment per case, must leave the other's files byte for byte as they
were, both must import (the compiled module being the one loaded), type
checkers must read the module's types beside the framework and alone, and
nothing of either may remain once both are gone."""

import base64
import csv
import hashlib
import importlib.util
import io
import json
import os
import pathlib
import re
import shutil
import sys
import zipfile

import pytest

from conftest import CATALOGUE, CONFIG, EXT_SUFFIX, MODULE, run_process
from pellwick_tools.identity import PACKAGE_PARTS, PACKAGE_PATH
from pellwick_tools.parts import Part

WHEEL = CONFIG.wheel
pytestmark = [
    pytest.mark.skipif(not WHEEL, reason="the session names no wheel under test"),
    pytest.mark.part(Part.COEXISTENCE),
]

# The framework's package: the module's parents, a sibling module beside it.
TOP = PACKAGE_PARTS[0]
PACKAGE = PACKAGE_PATH
FRAMEWORK = {
    f"{TOP}/__init__.py": b'"""The framework."""\nFRAMEWORK_VERSION = "2.0.0"\n',
    f"{TOP}/py.typed": b"",
    **{
        "/".join(PACKAGE_PARTS[:i]) + "/__init__.py": f"PARTS = {PACKAGE_PARTS[i:]!r}\n".encode()
        for i in range(2, len(PACKAGE_PARTS))
    },
    f"{PACKAGE}/__init__.py": b"DEFAULT_DIMENSION = 768\n",
    f"{PACKAGE}/base.py": b"class EmbeddingModel:\n    dimension: int = 768\n",
}
SIBLING = MODULE.rpartition(".")[0] + ".base"

# One fresh interpreter per state: what imports, and from where.
STATE = f"""
import enum, importlib, json, sys
found = {{}}
try:
    top, base = importlib.import_module({TOP!r}), importlib.import_module({SIBLING!r})
    found["framework"] = [top.FRAMEWORK_VERSION, base.EmbeddingModel.dimension]
except ImportError as exc:
    found["framework"] = type(exc).__name__
try:
    pellwick = importlib.import_module({MODULE!r})
    found["module"] = [pellwick.__file__, {{name: [m.value for m in value] for name, value in vars(pellwick).items()
                                           if isinstance(value, type) and issubclass(value, enum.Enum)
                                           and value is not enum.Enum}}]
except ImportError as exc:
    found["module"] = type(exc).__name__
print(json.dumps(found))
"""
# What the module's values must be: the catalogue's.
VALUES = {name: [m[2] for m in cls["members"] if m[0] == m[1]] for name, cls in CATALOGUE.defined["classes"].items()}


def usage():
    """A usage file: a member's value revealed as a string, a misspelt member
    reported; None where the catalogue has no public member."""
    found = CATALOGUE.first_public_member()
    if found is None:
        return None
    cls, member = found
    return (
        f"from {MODULE} import {cls.name}\nreveal_type({cls.name}.{member.name}.value)\n"
        f"{cls.name}.{member.name}_MISSPELT\n",
        f"{member.name}_MISSPELT",
    )


def framework_wheel(folder: pathlib.Path) -> pathlib.Path:
    """The stand-in framework as a wheel of its own, with its RECORD."""
    dist_info = f"{TOP}-2.0.0.dist-info"
    files = {
        **FRAMEWORK,
        f"{dist_info}/METADATA": f"Metadata-Version: 2.1\nName: {TOP}\nVersion: 2.0.0\n".encode(),
        f"{dist_info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        writer.writerow([name, f"sha256={digest}", len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    path = folder / f"{TOP}-2.0.0-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in {**files, f"{dist_info}/RECORD": record.getvalue().encode()}.items():
            archive.writestr(name, data)
    return path


def module_files() -> set:
    """The files that the wheel under test installs into the package."""
    assert WHEEL, "the session names no wheel"
    with zipfile.ZipFile(WHEEL) as archive:
        return {n for n in archive.namelist() if n.startswith(f"{TOP}/") and not n.endswith("/")}


class Environment:
    """A fresh virtual environment, driven by this interpreter's pip."""

    def __init__(self, folder: pathlib.Path):
        run_process([sys.executable, "-m", "venv", "--without-pip", str(folder)], check=True)
        scripts = folder / ("Scripts" if sys.platform == "win32" else "bin")
        self.python = str(scripts / ("python.exe" if sys.platform == "win32" else "python"))
        self.cwd = folder
        self.site = pathlib.Path(self.run("-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"))
        # The interpreter's start-up customisation goes with it: under Wine it
        # gives pip the standard library's fallbacks for two Windows functions
        # that Wine lacks (pellwick_tools/environments/wine.py).
        custom = importlib.util.find_spec("sitecustomize")
        if custom and custom.origin and os.path.isfile(custom.origin):
            shutil.copy(custom.origin, self.site)

    def run(self, *args: str) -> str:
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        out = run_process([self.python, *args], capture_output=True, text=True, cwd=self.cwd, env=env)
        assert out.returncode == 0, out.stdout + out.stderr
        return out.stdout.strip()

    def pip(self, *args: str) -> None:
        out = run_process(
            [sys.executable, "-m", "pip", "--python", self.python, "--disable-pip-version-check", *args],
            capture_output=True,
            text=True,
        )
        assert out.returncode == 0, out.stdout + out.stderr

    def files(self) -> dict:
        """Every file of the tulvane_genai tree and its bytes, without caches."""
        root = self.site / TOP
        return (
            {
                p.relative_to(self.site).as_posix(): p.read_bytes()
                for p in root.rglob("*")
                if p.is_file() and "__pycache__" not in p.parts
            }
            if root.exists()
            else {}
        )

    def leftovers(self) -> list:
        """Files of either distribution still installed, metadata included.
        pip removes the folders that the recorded files were in, not their
        parents: after the module alone, tulvane_genai/components stays as
        empty folders, which hold nothing to import or to read."""
        return sorted(p.relative_to(self.site).as_posix() for p in self.site.glob(f"{TOP}*/**/*") if not p.is_dir())

    def mypy(self, text: str) -> str:
        (self.cwd / "usage.py").write_text(text, encoding="utf-8")
        out = run_process(
            [
                sys.executable,
                "-m",
                "mypy",
                "--no-incremental",
                "--python-executable",
                self.python,
                "--cache-dir",
                str(self.cwd / ".mypy_cache"),
                "usage.py",
            ],
            capture_output=True,
            text=True,
            cwd=self.cwd,
        )
        return out.stdout


def pip_knows_python_option() -> bool:
    import pip

    return tuple(int(p) for p in re.findall(r"\d+", pip.__version__)[:2]) >= (22, 3)


# Each case installs both in one order, then uninstalls one while the other
# stays, then the other; the marked step also asks mypy for the module's types.
CASES = {
    "module first, framework uninstalled first": [
        "install module",
        "install framework",
        "uninstall framework",
        "mypy",
        "uninstall module",
    ],
    "framework first, module uninstalled first": [
        "install framework",
        "install module",
        "mypy",
        "uninstall module",
        "uninstall framework",
    ],
}


@pytest.mark.skipif(not pip_knows_python_option(), reason="drives the environment with pip --python (pip 22.3)")
@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_install_and_uninstall_leave_the_other_untouched(tmp_path, steps):
    wheels = {"module": WHEEL, "framework": str(framework_wheel(tmp_path))}
    own = module_files()
    env = Environment(tmp_path / "venv")
    installed = set()
    for step in steps:
        if step == "mypy":
            if usage() is None:
                continue  # no public member to type-check
            text, misspelt = usage()
            report = env.mypy(text)
            assert re.search(r'Revealed type is "(builtins\.)?str"', report), report
            assert f'has no attribute "{misspelt}"' in report, report
            assert "py.typed" not in report and "import-not-found" not in report, report
            continue
        action, which = step.split()
        env.pip(
            *(["install", "--no-deps", "--no-index"] if action == "install" else ["uninstall", "--yes"]),
            wheels[which] if action == "install" else {"module": "tulvane-genai-pellwick", "framework": TOP}[which],
        )
        (installed.add if action == "install" else installed.discard)(which)

        # Exactly the files of what is installed, the framework's unchanged.
        files = env.files()
        expected = {**(FRAMEWORK if "framework" in installed else {})}
        assert set(files) == set(expected) | (own if "module" in installed else set()), step
        assert {name: files[name] for name in expected} == expected, step
        if not installed:
            assert env.leftovers() == [], step
            continue

        state = json.loads(env.run("-c", STATE))
        assert state["framework"] == (["2.0.0", 768] if "framework" in installed else "ModuleNotFoundError"), step
        if "module" in installed:
            path, values = state["module"]
            assert path.endswith(EXT_SUFFIX) and values == VALUES, step
        else:
            assert state["module"] in ("ImportError", "ModuleNotFoundError"), step
