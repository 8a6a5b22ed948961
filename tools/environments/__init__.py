"""Where the supported interpreters run.

Every interpreter that the product is built for and tested on lives in one
environment, and every environment is one module here with the same three
operations:

    ensure(log)      make the environment once (roots, downloads, Wine), or
                     raise Unavailable saying what is missing
    interpreters()   {target identifier: interpreter} of what it has
    run(argv, ...)   run a command in it; argv's Paths are named as the
                     environment sees them

Targets are named in one scheme, as their wheels name their platforms:
``cp311-manylinux_x86_64``, ``cp311d-manylinux_x86_64`` (a debug
interpreter), ``cp311-manylinux_aarch64``, ``cp311-win_amd64``.  Adding an
environment is one module with a class of this shape and one line in
ENVIRONMENTS below.

Beyond the three operations every environment gets the same virtual
environment for a target (``virtualenv``): its interpreter's own venv, with
the requirements installed offline by its own pip from the wheels that the
host's pip downloads for that target's platform (so from the index that
pip is configured with, and with no network inside a root or under Wine).
An environment may install them otherwise (``install_requirements``):
under emulation the host's pip unpacks the same wheels.
"""

from __future__ import annotations

import dataclasses
import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Callable, Sequence

import retry

HERE = pathlib.Path(__file__).resolve().parent
PROJECT = HERE.parent.parent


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


def short_root(tree: pathlib.Path = PROJECT) -> pathlib.Path:
    """The tree's short work root: CACHE/w/DIGEST where the cache's path is
    short enough, else in the temporary folder.  It names its tree in a
    file, and the short roots of trees that are gone are removed when one
    is made (./dev verify's clones come and go)."""
    name = hashlib.sha256(str(tree.resolve()).encode()).hexdigest()[:10]
    bases = [cache_dir() / "w", pathlib.Path(tempfile.gettempdir()) / f"pellwick-w-{os.getuid()}"]
    base = next((b for b in bases if len(str(b / name)) <= SHORT_ROOT_LONGEST), None)
    if base is None:
        raise Unavailable(f"no folder for short paths: {', '.join(map(str, bases))} are longer than "
                          f"{SHORT_ROOT_LONGEST} characters (set XDG_CACHE_HOME or TMPDIR to a shorter one)")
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


@dataclasses.dataclass(frozen=True)
class Target:
    """One interpreter that a deliverable is built for: ``cp311-manylinux_x86_64``."""

    minor: str          # "3.11"
    platform: str       # "manylinux_x86_64", "manylinux_aarch64", ..., "win_amd64"
    environment: str    # the name of the environment that has it
    debug: bool = False

    @property
    def abi(self) -> str:
        """The interpreter's ABI tag: "cp311", or "cp311d" for a debug build."""
        return "cp" + self.minor.replace(".", "") + ("d" if self.debug else "")

    @property
    def identifier(self) -> str:
        return f"{self.abi}-{self.platform}"

    @property
    def version(self) -> tuple:
        return tuple(int(p) for p in self.minor.split("."))

    def __str__(self) -> str:
        return self.identifier


def lock(name: str):
    """An exclusive lock in the cache, held while one process makes a thing
    that another may be waiting for."""
    cache_dir().mkdir(parents=True, exist_ok=True)
    handle = open(cache_dir() / f"{name}.lock", "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def apt_install(packages: Sequence[str], log: Callable = print, missing: Callable = None) -> None:
    """Installs Debian packages on this machine with apt-get (root only);
    missing() tells which of them are still missing."""
    if os.geteuid() != 0:
        raise Unavailable(f"missing Debian packages {', '.join(packages)}; install them as root with: "
                          f"apt-get update && apt-get install -y {' '.join(packages)}")
    log(f"installing {', '.join(packages)} with apt-get")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    with lock("apt"):
        for args in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq", *packages]):
            # A mirror's hiccup is tried again.
            done = retry.completed(" ".join(args), lambda args=args: subprocess.run(args, env=env, capture_output=True,
                                                                                     text=True),
                                   tries=2, pause=10, log=log)
            if done.returncode != 0:
                raise Unavailable(f"{' '.join(args)} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    still = missing() if missing else []
    if still:
        raise Unavailable(f"apt-get installed {', '.join(packages)}, but {', '.join(still)} still cannot be found")


def manylinux_tags(arch: str, glibc: tuple = (2, 31)) -> list:
    """The platform tags of the wheels that a Linux on arch with the given
    glibc runs (every root and the host have 2.31 or later)."""
    return [*(f"manylinux_2_{m}_{arch}" for m in range(glibc[1], 4, -1)), f"manylinux2014_{arch}",
            f"manylinux2010_{arch}", f"manylinux1_{arch}", f"linux_{arch}"]


class Base:
    """What every environment shares unless it says otherwise: host paths
    name themselves, and a target's virtual environment is its
    interpreter's own venv, without pip (pip then comes from its wheel)."""

    name = ""
    platform = ""
    description = ""
    targets: tuple = ()
    # Requirements of its virtual environments beyond the build and test tools.
    extra_requirements: tuple = ()
    # CMake definitions that every build in it needs.
    cmake_definitions: tuple = ()
    # The longest path that its programs take (Windows' MAX_PATH), where
    # there is one: its work is then done in the tree's short root.
    path_limit: int | None = None

    def own_tools(self, target: Target) -> tuple:
        """The build requirements (of the wheels' names) that the target's
        environment has as programs of its own on its search path, and
        which its virtual environments therefore leave out."""
        return ()

    def cmake(self, target: Target, python: pathlib.Path) -> list:
        """The command that runs the target's CMake."""
        return ["cmake"] if "cmake" in self.own_tools(target) else [python, "-m", "cmake"]

    def ensure(self, log: Callable = print) -> None:
        pass

    def origin(self, target: Target) -> dict:
        """Where the target's interpreter and compiler come from, for the
        build's record (tools/provenance.py): what must be the same for a
        rebuild to give the same bytes."""
        return {}

    def slow(self, target: Target) -> bool:
        """Whether every process of the target is slow (emulated, or a
        Windows program under Wine): the suite then scales its rounds down."""
        return False

    def interpreters(self) -> dict:
        raise NotImplementedError

    def run(self, target: Target, argv: Sequence, *, cwd=None, env: dict | None = None, capture: bool = False,
            check: bool = True, timeout: float | None = None) -> subprocess.CompletedProcess:
        raise NotImplementedError

    def path(self, value) -> str:
        return str(value)

    def interpreter(self, target: Target) -> str:
        return self.interpreters()[target.identifier]

    def interpreter_file(self, target: Target) -> pathlib.Path:
        """The target's interpreter's executable, as a path on this machine."""
        return pathlib.Path(os.path.realpath(self.interpreter(target)))

    def platform_tags(self, target: Target) -> list:
        """The platform tags of the wheels that the target's interpreter
        runs (here: the host's C library)."""
        version = os.confstr("CS_GNU_LIBC_VERSION").split()[-1].split(".")
        return manylinux_tags(target.platform.split("_", 1)[1], (int(version[0]), int(version[1])))

    def make_venv(self, target: Target, folder: pathlib.Path) -> None:
        shutil.rmtree(folder, ignore_errors=True)
        self.run(target, [self.interpreter(target), "-m", "venv", "--without-pip", folder])

    def pip(self, python: pathlib.Path, wheels: pathlib.Path) -> list:
        """The command that runs pip for the venv interpreter python: pip from
        its wheel in wheels."""
        return [python, sorted(wheels.glob("pip-*.whl"))[-1] / "pip"]

    def install_requirements(self, target: Target, python: pathlib.Path, wheels: pathlib.Path,
                             requirements: Sequence[str]) -> None:
        """Installs requirements (pip among them) into the virtual
        environment of python, offline from wheels: by its own pip.  --no-compile:
        byte-compiling every module of these packages (slow under emulation
        and Wine) costs more than compiling the few that a run imports."""
        self.run(target, [*self.pip(python, wheels), "install", "--quiet", "--disable-pip-version-check",
                          "--no-warn-script-location", "--no-compile", "--no-index", "--find-links", wheels,
                          *requirements], env={"PIP_NO_CACHE_DIR": "1"})

    @staticmethod
    def venv_python(folder: pathlib.Path) -> pathlib.Path:
        return folder / "bin" / "python"

    def search_path(self) -> str:
        return os.environ.get("PATH", "")

    def tool_env(self, target: Target, python: pathlib.Path) -> dict:
        """The environment variables under which the build tools of the
        virtual environment of python (CMake, Ninja) and the compiler are found."""
        return {"PATH": f"{python.parent}{os.pathsep}{self.search_path()}"}

    def check_build_output(self, session, output: str) -> None:
        """Fails session on what a build's output shows that its exit status does not."""


def run_here(argv: Sequence, *, cwd=None, env: dict | None = None, capture: bool = False, check: bool = True,
             timeout: float | None = None) -> subprocess.CompletedProcess:
    """Runs a command on this machine, its output relayed or captured."""
    done = subprocess.run([str(a) for a in argv], cwd=cwd, env=env, stdout=subprocess.PIPE if capture else None,
                          stderr=subprocess.STDOUT if capture else None, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, [str(a) for a in argv], done.stdout)
    return done


# ---------------------------------------------------------------------------
# The virtual environment of a target.


def downloader(target: Target) -> str:
    """The host interpreter whose pip downloads the target's wheels: one of
    the target's version where pyenv has it, else the newest.  pip evaluates
    the requirements' markers (python_version < "3.11": tomli) for the
    interpreter that runs it, whatever --python-version says."""
    from .pyenv import find_interpreters

    found = find_interpreters()
    if target.minor in found:
        return str(found[target.minor])
    return str(found[max(found, key=lambda m: tuple(map(int, m.split("."))))]) if found else sys.executable


def pip_target_options(target: Target, platform_tags: Sequence[str]) -> list:
    """pip's options that choose wheels for the target's platform, version
    and ABI instead of the running interpreter's."""
    return [*(arg for tag in platform_tags for arg in ("--platform", tag)), "--only-binary=:all:",
            "--python-version", target.minor, "--implementation", "cp",
            *(arg for abi in (target.abi, "abi3", "none") for arg in ("--abi", abi))]


def wheelhouse(target: Target, platform_tags: Sequence[str], requirements: Sequence[str],
               folder: pathlib.Path, log: Callable = print) -> pathlib.Path:
    """The wheels of requirements (pip's arguments: names, or a lock file's
    with its options) for the target's interpreter and platform, downloaded
    by the host's pip."""
    folder.mkdir(parents=True, exist_ok=True)
    args = [downloader(target), "-m", "pip", "download", "--quiet", "--disable-pip-version-check",
            *pip_target_options(target, platform_tags), "-d", str(folder), *requirements]
    # An index's hiccup is tried again.
    done = retry.completed(f"pip download for {target}", lambda: subprocess.run(args, capture_output=True, text=True),
                           tries=3, pause=5, log=log)
    if done.returncode != 0:
        raise Unavailable(f"pip download for {target} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return folder


def virtualenv(environment, target: Target, folder: pathlib.Path, requirements: Sequence[str],
               log: Callable = print, pinned: pathlib.Path | None = None,
               wheels: pathlib.Path | None = None) -> pathlib.Path:
    """The target's virtual environment at folder with requirements
    installed, made once and reused while the requirements are the same;
    returns its interpreter (a host path).  With pinned, a lock file
    (tools/pins.py): the exact packages it names, each file checked against
    its SHA-256.  wheels: the folder of the downloaded wheels (by default
    build/wheelhouses/TARGET).  Where the environment has a path limit, the
    longest path in the made environment must keep to it."""
    if pinned is not None:
        import pins

        try:
            locked = pins.read(pinned, requirements)
        except LookupError as exc:
            raise Unavailable(f"{target}: {exc}") from None
        download = ["--no-deps", "--require-hashes", "-r", str(pinned)]
        install = [entry.spec for entry in locked]
        stamp_text = " ".join([target.identifier, hashlib.sha256(pinned.read_bytes()).hexdigest()])
    else:
        download = install = ["pip", *requirements]
        stamp_text = " ".join([target.identifier, *requirements])
    stamp = folder / ".pellwick-requirements"
    python = environment.venv_python(folder)
    # The interpreter's link, not what it names: in a Debian root it names
    # the root's interpreter by its path inside the root.
    if stamp.exists() and stamp.read_text() == stamp_text and os.path.lexists(python):
        return python
    started = time.monotonic()
    with lock(f"wheelhouse-{target}"):
        wheels = wheelhouse(target, environment.platform_tags(target), download,
                            wheels or PROJECT / "build" / "wheelhouses" / target.identifier, log)
    environment.make_venv(target, folder)
    environment.install_requirements(target, python, wheels, install)
    if environment.path_limit:
        longest = max((environment.path(p) for p in folder.rglob("*")), key=len)
        if len(longest) > environment.path_limit:
            raise Unavailable(f"{target}: {longest} is {len(longest)} characters long, more than its programs "
                              f"take ({environment.path_limit})")
    stamp.write_text(stamp_text)
    log(f"{target}: virtual environment {folder.name} made in {time.monotonic() - started:.0f} s")
    return python


# ---------------------------------------------------------------------------
# The environments.  One line each.

from . import pyenv, debian, architectures, windows  # noqa: E402

ENVIRONMENTS = (
    pyenv.Environment(),
    debian.Environment(),
    architectures.Environment(),
    windows.Environment(),
)


def targets() -> list:
    return [t for e in ENVIRONMENTS for t in e.targets]


def environment_of(target: Target):
    return next(e for e in ENVIRONMENTS if e.name == target.environment)


def digest(*parts: str) -> str:
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()[:16]
