"""The official Windows interpreters, CPython 3.8 to 3.13, under Wine, with
MSVC: the environment that builds each win_amd64 deliverable and tests it.

Wine and the interpreters are wine.py's, the toolchain msvc.py's; this
module joins them (neither imports the other's environment).
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
from typing import TYPE_CHECKING, Sequence

from pellwick_tools import targets as table
from pellwick_tools.environments import msvc
from pellwick_tools.environments.base import Base, Log, Unavailable, cache_dir, lock
from pellwick_tools.environments.wine import (
    WINDOWS_INTERPRETERS,
    ensure_packages,
    interpreter,
    private_interpreter,
    quiet_crashes,
    run,
    tag,
    windows_path,
)
from pellwick_tools.targets import Target

if TYPE_CHECKING:
    import nox


class Environment(Base):
    """The official Windows interpreters under Wine, with MSVC."""

    name = "wine"
    platform = "win_amd64"
    description = "the official Windows CPython under Wine"
    targets = table.of("wine")
    # pytest's dependency on Windows only, which a download on Linux does not see.
    extra_requirements = ("colorama",)
    # MAX_PATH: Ninja and the CMake of the virtual environments take no
    # longer path under Wine.
    path_limit = 260

    @property
    def cmake_definitions(self) -> tuple[str, ...]:
        return tuple(f"-D{name}={value}" for name, value in msvc.WINE_CMAKE_DEFINITIONS.items())

    def ensure(self, log: Log = print) -> None:
        if sys.platform != "linux":
            raise Unavailable("the Windows part runs under Wine on a Linux build machine")
        ensure_packages(log)
        with lock("windows"):  # one download of each at a time
            for minor in WINDOWS_INTERPRETERS:
                interpreter(minor, log)
            msvc.toolchain(log)
            quiet_crashes(log)

    def slow(self, target: Target) -> bool:
        return True

    def origin(self, target: Target) -> dict[str, object]:
        """The official interpreter's package (pinned by digest), MSVC and
        the Windows SDK, and Wine, which runs them."""
        file_name, sha256 = WINDOWS_INTERPRETERS[target.minor]
        wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
        return {
            "source": "the package index",
            "file": file_name,
            "sha256": sha256,
            "compiler": f"MSVC {msvc.MSVC_VERSION}, Windows SDK {msvc.SDK_VERSION}",
            "wine": wine,
        }

    def interpreters(self) -> dict[str, str]:
        return {
            t.identifier: str(cache_dir() / "windows" / tag(t.minor) / "python.exe")
            for t in self.targets
            if (cache_dir() / "windows" / tag(t.minor) / ".unpacked-from").exists()
        }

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
        program, *args = argv
        return run(
            program,
            *(self.path(a) for a in args),
            env=env,
            cwd=cwd,
            capture=capture,
            check=check,
            timeout=timeout,
        )

    def path(self, value: object) -> str:
        return windows_path(value) if isinstance(value, os.PathLike) else str(value)

    def platform_tags(self, target: Target) -> list[str]:
        return ["win_amd64"]

    def make_venv(self, target: Target, folder: pathlib.Path) -> None:
        private_interpreter(pathlib.Path(self.interpreters()[target.identifier]).parent, folder)

    def pip(self, python: pathlib.Path, wheels: pathlib.Path) -> list[object]:
        return [python, "-m", "pip"]  # the interpreter's own pip

    @staticmethod
    def venv_python(folder: pathlib.Path) -> pathlib.Path:
        return folder / "python.exe"

    def tool_env(self, target: Target, python: pathlib.Path) -> dict[str, str]:
        """The toolchain's environment (what devcmd.bat sets), the copy's
        Scripts (cmake, ninja) on the path, Ninja as CMake's generator, and
        what MSVC needs under Wine as scikit-build-core's settings, which
        every pip passes on."""
        return {
            **msvc.environment(msvc.toolchain(), python.parent / "Scripts"),
            "CMAKE_GENERATOR": "Ninja",
            "SKBUILD_CMAKE_DEFINE": ";".join(f"{k}={v}" for k, v in msvc.WINE_CMAKE_DEFINITIONS.items()),
        }

    def check_build_output(self, session: nox.Session, output: str) -> None:
        # /WX makes the compiler's warnings errors, but not its command-line
        # warnings (D9025 for an option overridden by its opposite).
        warnings = re.findall(r".*\bwarning [A-Z]+\d+.*", output)
        if warnings:
            session.error("the MSVC build is not free of warnings:\n" + "\n".join(warnings))
