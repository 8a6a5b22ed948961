"""The host's own interpreters: CPython 3.8 to 3.13 installed with pyenv.

Located through pyenv (``pyenv root``), never through shims (they serve
only the versions that ``pyenv global`` names): for each version, the
newest installed patch release.  Nothing is made: a version that is not
installed is missing.
"""

from __future__ import annotations

import glob
import os
import pathlib
import shutil
import subprocess
from typing import Sequence

from pellwick_tools import targets as table
from pellwick_tools.environments.base import Base, Log, run_here
from pellwick_tools.targets import Target

# The versions that the targets' table gives pyenv.
VERSIONS = tuple(target.minor for target in table.of("pyenv"))


def pyenv_root() -> pathlib.Path:
    if os.environ.get("PYENV_ROOT"):
        return pathlib.Path(os.environ["PYENV_ROOT"])
    pyenv = shutil.which("pyenv")
    if pyenv:
        out = subprocess.run([pyenv, "root"], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout.strip():
            return pathlib.Path(out.stdout.strip())
    return pathlib.Path.home() / ".pyenv"


def _release(path: str) -> tuple[int, ...]:
    return tuple(int(p) if p.isdigit() else -1 for p in os.path.basename(path).split("."))


def find_interpreters() -> dict[str, pathlib.Path]:
    """Minor version -> path of that installation's ``pythonX.Y``."""
    versions = pyenv_root() / "versions"
    found: dict[str, pathlib.Path] = {}
    for minor in VERSIONS:
        wanted = tuple(int(p) for p in minor.split("."))
        candidates = [
            d
            for d in glob.glob(str(versions / f"{minor}.*"))
            if _release(d)[:2] == wanted and os.path.exists(os.path.join(d, "bin", f"python{minor}"))
        ]
        if candidates:
            found[minor] = pathlib.Path(max(candidates, key=_release)) / "bin" / f"python{minor}"
    return found


class Environment(Base):
    """The pyenv interpreters of this machine."""

    name = "pyenv"
    platform = "manylinux_x86_64"
    description = "this machine's pyenv interpreters"
    targets = table.of("pyenv")

    def ensure(self, log: Log = print) -> None:
        pass  # installed or not: nothing to make

    def origin(self, target: Target) -> dict[str, object]:
        """The pyenv installation (built from source by pyenv on this
        machine) and the host's compiler."""
        interpreter = find_interpreters()[target.minor]
        compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()
        return {
            "source": "pyenv",
            "installation": interpreter.parent.parent.name,
            "compiler": compiler[0] if compiler else "g++ not found",
        }

    def interpreters(self) -> dict[str, str]:
        found = find_interpreters()
        return {t.identifier: str(found[t.minor]) for t in self.targets if t.minor in found}

    def run(
        self,
        target: Target,
        argv: Sequence[object],
        *,
        cwd: os.PathLike[str] | None = None,
        env: dict[str, str] | None = None,
        capture: bool = False,
        check: bool = True,
        timeout: float | None = None,
    ) -> subprocess.CompletedProcess[str]:
        return run_here(argv, cwd=cwd, env={**os.environ, **(env or {})}, capture=capture, check=check, timeout=timeout)
