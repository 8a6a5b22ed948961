"""The supported CPython interpreters installed on this machine.

Located through pyenv (``pyenv root``), never through shims: for each
supported minor version, the newest installed patch release.
"""

from __future__ import annotations

import glob
import os
import pathlib
import shutil
import subprocess

SUPPORTED = ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13")


def pyenv_root() -> pathlib.Path:
    if os.environ.get("PYENV_ROOT"):
        return pathlib.Path(os.environ["PYENV_ROOT"])
    pyenv = shutil.which("pyenv")
    if pyenv:
        out = subprocess.run([pyenv, "root"], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout.strip():
            return pathlib.Path(out.stdout.strip())
    return pathlib.Path.home() / ".pyenv"


def _release(path: str) -> tuple:
    return tuple(int(p) if p.isdigit() else -1 for p in os.path.basename(path).split("."))


def find_interpreters() -> dict:
    """Minor version -> path of that installation's ``pythonX.Y``."""
    versions = pyenv_root() / "versions"
    found = {}
    for minor in SUPPORTED:
        wanted = tuple(int(p) for p in minor.split("."))
        candidates = [
            d for d in glob.glob(str(versions / f"{minor}.*"))
            if _release(d)[:2] == wanted and os.path.exists(os.path.join(d, "bin", f"python{minor}"))
        ]
        if candidates:
            found[minor] = pathlib.Path(max(candidates, key=_release)) / "bin" / f"python{minor}"
    return found
