"""What every environment shares: the protocol that each implements and a
base with the defaults, the cache outside the tree, the locks between its
makers, Debian packages of this machine, and commands run here."""

from __future__ import annotations

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from typing import IO, TYPE_CHECKING, Callable, Mapping, Protocol, Sequence

if TYPE_CHECKING:
    import nox
# The environments run on a Linux build machine; the suite, which reads
# their tables on any target, Windows' among them, makes none.
if sys.platform != "win32":
    import fcntl

from pellwick_tools import retry
from pellwick_tools.paths import ROOT
from pellwick_tools.targets import Target

Log = Callable[[str], None]


class Unavailable(Exception):
    """An environment cannot be made or entered here; the message says why
    and what is missing."""


def cache_dir() -> pathlib.Path:
    """The cache outside the source tree for roots, interpreters and tools."""
    base = os.environ.get("XDG_CACHE_HOME") or str(pathlib.Path.home() / ".cache")
    return pathlib.Path(base) / "tulvane-genai-pellwick"


# Where a tree's work for programs that see paths within Windows' limit
# (MAX_PATH, 260 characters, which Ninja and CMake's modules under Wine keep
# to) is done: a short folder for each tree, outside it.
SHORT_ROOT_LONGEST = 64
SHORT_ROOT_TREE = ".pellwick-tree"


def short_root(tree: pathlib.Path = ROOT) -> pathlib.Path:
    """The tree's short work root: CACHE/w/DIGEST where the cache's path is
    short enough, else in the temporary folder.  It names its tree in a
    file, and the short roots of trees that are gone are removed when one
    is made (./dev verify's clones come and go)."""
    name = hashlib.sha256(str(tree.resolve()).encode()).hexdigest()[:10]
    bases = [cache_dir() / "w", pathlib.Path(tempfile.gettempdir()) / f"pellwick-w-{os.getuid()}"]
    base = next((b for b in bases if len(str(b / name)) <= SHORT_ROOT_LONGEST), None)
    if base is None:
        raise Unavailable(
            f"no folder for short paths: {', '.join(map(str, bases))} are longer than "
            f"{SHORT_ROOT_LONGEST} characters (set XDG_CACHE_HOME or TMPDIR to a shorter one)"
        )
    folder = base / name
    if not (folder / SHORT_ROOT_TREE).exists():
        with lock("short-roots"):
            for old in base.glob("*/" + SHORT_ROOT_TREE) if base.exists() else ():
                if not pathlib.Path(old.read_text(encoding="utf-8")).exists():
                    shutil.rmtree(old.parent, ignore_errors=True)
            folder.mkdir(parents=True, exist_ok=True)
            (folder / SHORT_ROOT_TREE).write_text(str(tree.resolve()), encoding="utf-8")
    return folder


def under_ci() -> bool:
    return os.environ.get("CI", "").lower() not in ("", "0", "false")


def lock(name: str) -> IO[str]:
    """An exclusive lock in the cache, held while one process makes a thing
    that another may be waiting for."""
    cache_dir().mkdir(parents=True, exist_ok=True)
    handle = open(cache_dir() / f"{name}.lock", "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def apt_install(packages: Sequence[str], log: Log = print, missing: Callable[[], Sequence[str]] | None = None) -> None:
    """Installs Debian packages on this machine with apt-get (root only);
    missing() tells which of them are still missing."""
    if os.geteuid() != 0:
        raise Unavailable(
            f"missing Debian packages {', '.join(packages)}; install them as root with: "
            f"apt-get update && apt-get install -y {' '.join(packages)}"
        )
    log(f"installing {', '.join(packages)} with apt-get")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    with lock("apt"):
        for args in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq", *packages]):

            def apt_get(args: list[str] = args) -> subprocess.CompletedProcess[str]:
                return subprocess.run(args, env=env, capture_output=True, text=True)

            # A mirror's hiccup is tried again.
            done = retry.completed(
                " ".join(args),
                apt_get,
                tries=2,
                pause=10,
                log=log,
            )
            if done.returncode != 0:
                raise Unavailable(f"{' '.join(args)} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    still = missing() if missing else []
    if still:
        raise Unavailable(f"apt-get installed {', '.join(packages)}, but {', '.join(still)} still cannot be found")


def manylinux_tags(arch: str, glibc: tuple[int, int] = (2, 31)) -> list[str]:
    """The platform tags of the wheels that a Linux on arch with the given
    glibc runs (every root and the host have 2.31 or later)."""
    return [
        *(f"manylinux_2_{m}_{arch}" for m in range(glibc[1], 4, -1)),
        f"manylinux2014_{arch}",
        f"manylinux2010_{arch}",
        f"manylinux1_{arch}",
        f"linux_{arch}",
    ]


class Environment(Protocol):
    """What the build, the suite and the runner ask of an environment: where
    a target's interpreter lives and how a command runs with it.  (Base's
    own hooks, interpreter(), pip() and search_path(), which its defaults
    call and an environment overrides, are not asked of it.)"""

    # What it is, read only: an environment names it in its class or
    # computes it (debian.py's targets from its roots, windows.py's CMake
    # definitions from the toolchain's settings).
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def targets(self) -> tuple[Target, ...]: ...
    @property
    def extra_requirements(self) -> tuple[str, ...]: ...
    @property
    def cmake_definitions(self) -> tuple[str, ...]: ...
    @property
    def path_limit(self) -> int | None: ...

    def ensure(self, log: Log = print) -> None:
        """Makes the environment once, or raises Unavailable saying what is missing."""

    def interpreters(self) -> dict[str, str]:
        """{target identifier: interpreter} of what it has."""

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
        """Runs a command with the target's interpreter; argv's paths are named as the environment sees them."""

    def path(self, value: object) -> str:
        """A path (or any argument) as the environment's programs see it."""

    def own_tools(self, target: Target) -> tuple[str, ...]: ...
    def cmake(self, target: Target, python: pathlib.Path) -> list[object]: ...
    def origin(self, target: Target) -> dict[str, object]: ...
    def slow(self, target: Target) -> bool: ...
    def interpreter_file(self, target: Target) -> pathlib.Path: ...
    def platform_tags(self, target: Target) -> list[str]: ...
    def make_venv(self, target: Target, folder: pathlib.Path) -> None: ...
    def install_requirements(
        self, target: Target, python: pathlib.Path, wheels: pathlib.Path, requirements: Sequence[str]
    ) -> None: ...
    def venv_python(self, folder: pathlib.Path) -> pathlib.Path: ...
    def tool_env(self, target: Target, python: pathlib.Path) -> dict[str, str]: ...
    def check_build_output(self, session: nox.Session, output: str) -> None: ...


class Base:
    """What every environment shares unless it says otherwise: host paths
    name themselves, and a target's virtual environment is its
    interpreter's own venv, without pip (pip then comes from its wheel)."""

    name = ""
    platform = ""
    description = ""
    # Requirements of its virtual environments beyond the build and test tools.
    extra_requirements: tuple[str, ...] = ()
    # The longest path that its programs take (Windows' MAX_PATH), where
    # there is one: its work is then done in the tree's short root.
    path_limit: int | None = None

    @property
    def targets(self) -> tuple[Target, ...]:
        """The targets of its interpreters (each environment names its own)."""
        return ()

    @property
    def cmake_definitions(self) -> tuple[str, ...]:
        """CMake definitions that every build in it needs."""
        return ()

    def own_tools(self, target: Target) -> tuple[str, ...]:
        """The build requirements (of the wheels' names) that the target's
        environment has as programs of its own on its search path, and
        which its virtual environments therefore leave out."""
        return ()

    def cmake(self, target: Target, python: pathlib.Path) -> list[object]:
        """The command that runs the target's CMake."""
        return ["cmake"] if "cmake" in self.own_tools(target) else [python, "-m", "cmake"]

    def ensure(self, log: Log = print) -> None:
        pass

    def origin(self, target: Target) -> dict[str, object]:
        """Where the target's interpreter and compiler come from, for the
        build's record (pellwick_tools/provenance.py): what must be the same for a
        rebuild to give the same bytes."""
        return {}

    def slow(self, target: Target) -> bool:
        """Whether every process of the target is slow (emulated, or a
        Windows program under Wine): the suite then scales its rounds down."""
        return False

    def interpreters(self) -> dict[str, str]:
        raise NotImplementedError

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
        raise NotImplementedError

    def path(self, value: object) -> str:
        return str(value)

    def interpreter(self, target: Target) -> str:
        return self.interpreters()[target.identifier]

    def interpreter_file(self, target: Target) -> pathlib.Path:
        """The target's interpreter's executable, as a path on this machine."""
        return pathlib.Path(os.path.realpath(self.interpreter(target)))

    def platform_tags(self, target: Target) -> list[str]:
        """The platform tags of the wheels that the target's interpreter
        runs (here: the host's C library)."""
        libc = os.confstr("CS_GNU_LIBC_VERSION")
        if libc is None:
            raise Unavailable("this machine's C library is not glibc: no manylinux wheels run here")
        version = libc.split()[-1].split(".")
        return manylinux_tags(target.platform.split("_", 1)[1], (int(version[0]), int(version[1])))

    def make_venv(self, target: Target, folder: pathlib.Path) -> None:
        shutil.rmtree(folder, ignore_errors=True)
        self.run(target, [self.interpreter(target), "-m", "venv", "--without-pip", folder])

    def pip(self, python: pathlib.Path, wheels: pathlib.Path) -> list[object]:
        """The command that runs pip for the venv interpreter python: pip from
        its wheel in wheels."""
        return [python, sorted(wheels.glob("pip-*.whl"))[-1] / "pip"]

    def install_requirements(
        self, target: Target, python: pathlib.Path, wheels: pathlib.Path, requirements: Sequence[str]
    ) -> None:
        """Installs requirements (pip among them) into the virtual
        environment of python, offline from wheels: by its own pip.  --no-compile:
        byte-compiling every module of these packages (slow under emulation
        and Wine) costs more than compiling the few that a run imports."""
        self.run(
            target,
            [
                *self.pip(python, wheels),
                "install",
                "--quiet",
                "--disable-pip-version-check",
                "--no-warn-script-location",
                "--no-compile",
                "--no-index",
                "--find-links",
                wheels,
                *requirements,
            ],
            env={"PIP_NO_CACHE_DIR": "1"},
        )

    @staticmethod
    def venv_python(folder: pathlib.Path) -> pathlib.Path:
        return folder / "bin" / "python"

    def search_path(self) -> str:
        return os.environ.get("PATH", "")

    def tool_env(self, target: Target, python: pathlib.Path) -> dict[str, str]:
        """The environment variables under which the build tools of the
        virtual environment of python (CMake, Ninja) and the compiler are found."""
        return {"PATH": f"{python.parent}{os.pathsep}{self.search_path()}"}

    def check_build_output(self, session: nox.Session, output: str) -> None:
        """Fails session on what a build's output shows that its exit status does not."""


def run_here(
    argv: Sequence[object],
    *,
    cwd: str | os.PathLike[str] | None = None,
    env: Mapping[str, str] | None = None,
    capture: bool = False,
    check: bool = True,
    timeout: float | None = None,
) -> subprocess.CompletedProcess[str]:
    """Runs a command on this machine, its output relayed or captured."""
    done = subprocess.run(
        [str(a) for a in argv],
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE if capture else None,
        stderr=subprocess.STDOUT if capture else None,
        text=True,
        timeout=timeout,
    )
    if check and done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, [str(a) for a in argv], done.stdout)
    return done
