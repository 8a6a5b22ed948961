"""The build machinery that the sessions (noxfile.py) run: a target's
virtual environment and its commands, copies of the source tree, the source
distribution, a target's wheel built from it by its interpreter's own pip
and repaired by auditwheel, the checks of the wheel's file, the builds of
the suite's test catalogues, the test tools and the pure wheel.

Every function takes the nox session that runs it, for its log and its
verdict (an error fails the session; where an environment cannot be made,
the session is skipped with the reason, under CI failed).
"""

from __future__ import annotations

import fnmatch
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile
from typing import Iterable

import nox

from pellwick_tools import package_index, pins, release, retry, scaled
from pellwick_tools.binaries import binary_identity
from pellwick_tools.environments import architectures, venv
from pellwick_tools.environments.base import Environment, Unavailable, lock, short_root, under_ci
from pellwick_tools.environments.registry import environment_of
from pellwick_tools.identity import CATALOGUE_FILE, PACKAGE_PATH, project_version
from pellwick_tools.paths import BUILD, CATALOGUES, ROOT, TESTS
from pellwick_tools.targets import Target

# The oldest manylinux policy of each Linux platform that auditwheel accepts.
OLDEST_POLICY = {
    "manylinux_x86_64": "manylinux_2_5_x86_64",
    **{a.platform: a.policy for a in architectures.ARCHITECTURES},
}

CATALOGUE_SOURCE = pathlib.PurePosixPath(PACKAGE_PATH, CATALOGUE_FILE)
# The catalogue that the changed-TARGET sessions run the whole suite on, and
# the shipped catalogue whose golden tables the golden-TARGET sessions check
# where pellwick.py is another.
CHANGED_CATALOGUE = CATALOGUES / "changed.py"
SHIPPED_CATALOGUE = TESTS / "golden" / "shipped.py"
# Set by ./dev test --catalogue FILE: the catalogue that the sessions build
# and test in place of pellwick.py, in a copy of the tree.
CATALOGUE_ENVIRONMENT = "PELLWICK_CATALOGUE"


def source_date_epoch() -> str:
    """The commit's time, which fixes every date that a build writes into its
    archives (the sdist, the wheels, auditwheel's rewrite): from git, or from
    the .git_archival.txt of a tree that git archive wrote.  Where neither
    knows it, the build stops and says so (release.NoSourceDate)."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    return str(release.commit_time(ROOT))


# ---------------------------------------------------------------------------
# A target's environment, virtual environment and commands.


def ready(session: nox.Session, target: Target) -> Environment:
    """The target's environment, made if need be.  Where it cannot be, the
    session is skipped with the reason (under CI: fails)."""
    environment = environment_of(target)
    try:
        environment.ensure(log=session.log)
        if target.identifier not in environment.interpreters():
            raise Unavailable(
                f"{environment.description} has no CPython {target.minor}{' (debug)' if target.debug else ''}"
            )
    except Unavailable as exc:
        if under_ci():
            session.error(f"{target} cannot run: {exc}")
        session.skip(f"{target} cannot run: {exc}")
    # What the interpreter and the compiler are, in every session's log (a
    # Debian root's packages change with the mirror, not with a commit): a
    # failure on a new day can be set beside a green day's.
    origin = environment.origin(target)
    packages = origin.pop("packages", None)
    session.log(f"{target}: " + ", ".join(f"{key} {value}" for key, value in origin.items()))
    if isinstance(packages, dict):
        session.log(
            f"{target}: the root's packages: "
            + ", ".join(f"{name} {version}" for name, version in sorted(packages.items()))
        )
    elif packages:
        session.log(f"{target}: the root's packages: {packages}")
    return environment


def work_root(target: Target) -> pathlib.Path:
    """Where the target's builds, virtual environments and downloaded wheels
    are: build/, or the tree's short root (environments.short_root) where
    the target's programs take short paths only (Windows' 260 characters,
    whatever the checkout's path)."""
    return short_root(ROOT) if environment_of(target).path_limit else BUILD


def work(target: Target) -> pathlib.Path:
    """The folder of the target's builds, settings and reports."""
    return work_root(target) / str(target)


def virtualenv(session: nox.Session, target: Target, flavour: str = "release") -> pathlib.Path:
    """The target's virtual environment for a flavour of build (the release
    deliverable, or a sanitizer or valgrind build)."""
    environment = environment_of(target)
    root = work_root(target)
    return venv.virtualenv(
        environment,
        target,
        root / "venvs" / f"{target}-{flavour}",
        pins.requirements(environment, target),
        log=session.log,
        pinned=pins.lock_file(target),
        wheels=root / "wheelhouses" / str(target),
    )


def locked(target: Target) -> list[pins.Locked]:
    """The packages of the target's virtual environments, as its lock
    names them (pins.Locked)."""
    return pins.read(pins.lock_file(target), pins.requirements(environment_of(target), target))


def run(
    session: nox.Session,
    target: Target,
    *argv: object,
    attempts: int = 1,
    cwd: os.PathLike[str] | None = None,
    env: dict[str, str] | None = None,
    capture: bool = False,
    check: bool = True,
    timeout: float | None = None,
) -> subprocess.CompletedProcess[str]:
    """argv in the target's environment (Environment.run, with its
    keywords), logged like session.run; where attempts is more than one, a
    failure (the machine's: a build under Wine) is tried again until
    attempts have failed, each retry in the log."""
    command = " ".join(str(a) for a in argv)

    def once() -> subprocess.CompletedProcess[str]:
        session.log(command)
        return environment_of(target).run(target, argv, cwd=cwd, env=env, capture=capture, check=check, timeout=timeout)

    try:
        return retry.attempt(
            command, once, tries=attempts, pause=1, transient=(subprocess.CalledProcessError,), log=session.warn
        )
    except subprocess.CalledProcessError as exc:
        session.error(f"{command} failed with status {exc.returncode}" + (f":\n{exc.output}" if exc.output else ""))


# What a run writes into the tree at its top (build outputs, virtual
# environments) and git's own folder: never in a source distribution, and
# hundreds of thousands of files by the end of a run, which the sdist
# backend walks one by one before it filters them (half a minute a build).
RUN_FOLDERS = ("build", "dist", "wheelhouse", ".nox", ".git", ".venv*")


def copy_tree(folder: pathlib.Path, source: pathlib.Path = ROOT) -> pathlib.Path:
    """A copy of the source tree at source into folder (emptied first),
    without RUN_FOLDERS, with the modes that git checks files out with
    (0644, or 0755 where executable) whatever umask wrote the tree: a tree
    that git archive's tar unpacked has 0664, which a wheel built from it
    would carry."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(
        source,
        folder,
        symlinks=True,
        ignore=lambda at, names: [
            n for n in names if pathlib.Path(at) == source and any(fnmatch.fnmatch(n, p) for p in RUN_FOLDERS)
        ],
    )
    for path in [folder, *folder.rglob("*")]:
        if not path.is_symlink():
            path.chmod(0o755 if path.is_dir() or path.stat().st_mode & 0o100 else 0o644)
    return folder


def sdist(session: nox.Session, out_dir: pathlib.Path, source: pathlib.Path = ROOT) -> pathlib.Path:
    """A source distribution of the tree at source into out_dir (emptied
    first), built from a copy of it without RUN_FOLDERS: the same archive
    (the backend leaves those out anyway), whatever the run has written."""
    shutil.rmtree(out_dir, ignore_errors=True)
    tree = copy_tree(out_dir.with_name(out_dir.name + "-tree"), source)
    with session.chdir(tree):
        session.run(
            sys.executable,
            "-c",
            "import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])",
            str(out_dir),
            silent=True,
            external=True,
        )
    shutil.rmtree(tree)
    return next(out_dir.glob("*.tar.gz"))


def build_wheel(
    session: nox.Session,
    target: Target,
    python: pathlib.Path,
    source: pathlib.Path,
    out_dir: pathlib.Path,
    *settings: str,
    repair: bool = True,
) -> pathlib.Path:
    """The target's wheel from source (a source distribution, or the tree
    with config settings), built by its interpreter's own pip with its own
    compiler, and on Linux checked and tagged by auditwheel; into out_dir
    (emptied first)."""
    environment = environment_of(target)
    raw = out_dir.with_name(out_dir.name + "-raw")
    for folder in (raw, out_dir):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    env = {
        **environment.tool_env(target, python),
        "SOURCE_DATE_EPOCH": os.environ["SOURCE_DATE_EPOCH"],
        "PIP_NO_CACHE_DIR": "1",
    }
    started = time.monotonic()
    # A build that fails under Wine runs once more (docs/environments.md,
    # "A build that fails under Wine").
    run(
        session,
        target,
        python,
        "-m",
        "pip",
        "wheel",
        "--quiet",
        "--disable-pip-version-check",
        "--no-deps",
        "--no-build-isolation",
        *settings,
        "-w",
        raw,
        source,
        env=env,
        attempts=build_attempts(target),
    )
    wheels = sorted(raw.glob(f"*-{target.abi}-*.whl"))
    if len(wheels) != 1:
        session.error(f"the build wrote {[w.name for w in raw.iterdir()]}, not one {target.abi} wheel")
    if repair and target.platform.startswith("manylinux"):
        # The oldest policy of the architecture, which auditwheel checks the
        # file against: the deliverable needs nothing newer of the C library
        # (and with no C library at all, which a newer GCC's build needs,
        # auditwheel's own choice has nothing to go by).
        run(
            session,
            target,
            python,
            "-m",
            "auditwheel",
            "repair",
            "--plat",
            OLDEST_POLICY[target.platform],
            "--wheel-dir",
            out_dir,
            wheels[0],
            capture=True,
            env=env,
        )
        wheels = [
            w.rename(w.with_name(release.sorted_tags(w.name)))
            for w in sorted(out_dir.glob(f"*-{target.abi}-*manylinux*.whl"))
        ]
        for wheel in wheels:
            release.without_folder_entries(wheel)
    else:
        wheels = [pathlib.Path(shutil.copy2(wheels[0], out_dir))]
    check_machine(session, target, wheels[0])
    session.log(f"{wheels[0].name} built in {time.monotonic() - started:.0f} s")
    return wheels[0]


def check_machine(session: nox.Session, target: Target, wheel: pathlib.Path) -> None:
    """Fails the session unless the wheel's tag names the target's platform
    and its compiled module is built for the machine, word size and byte
    order of the target's interpreter (which the environment's table ties
    to that platform)."""
    if f"-{target.abi}-" not in wheel.name:
        session.error(f"{wheel.name} is not a wheel of {target.abi}")
    tags = wheel.stem.split("-")[-1].split(".")
    if not all(tag.endswith(target.platform.split("_", 1)[1]) for tag in tags):
        session.error(f"{wheel.name} is tagged {'.'.join(tags)}, not for {target.platform}")
    with zipfile.ZipFile(wheel) as archive:
        modules = [
            n
            for n in archive.namelist()
            if n.rpartition("/")[2].startswith("pellwick.") and n.endswith((".so", ".pyd"))
        ]
        if len(modules) != 1:
            session.error(f"{wheel.name} holds {modules or 'no compiled module'}, not one compiled module")
        built = binary_identity(archive.read(modules[0])[:4096])
    interpreter = environment_of(target).interpreter_file(target)
    expected = binary_identity(interpreter.read_bytes()[:4096])
    if built != expected:
        session.error(
            f"{modules[0]} in {wheel.name} is built for {built}, but {target}'s interpreter "
            f"{interpreter} for {expected}"
        )


def catalogue_under_test() -> pathlib.Path:
    """The catalogue that the sessions build and test: PELLWICK_CATALOGUE's,
    or this tree's pellwick.py."""
    given = os.environ.get(CATALOGUE_ENVIRONMENT)
    return pathlib.Path(given).resolve() if given else ROOT / CATALOGUE_SOURCE


def source_tree(folder: pathlib.Path, catalogue: pathlib.Path) -> pathlib.Path:
    """The tree that a session builds and tests: this one where catalogue is
    its pellwick.py, else a copy of it in folder (made anew) with catalogue
    as its pellwick.py, as a maintainer's edit leaves it (its suite then
    expects what catalogue defines)."""
    if catalogue.read_bytes() == (ROOT / CATALOGUE_SOURCE).read_bytes():
        return ROOT
    tree = copy_tree(folder)
    shutil.copyfile(catalogue, tree / CATALOGUE_SOURCE)
    return tree


def catalogue_tree(source: pathlib.Path, folder: pathlib.Path, catalogue: pathlib.Path) -> pathlib.Path:
    """The source distribution unpacked into folder (emptied first), with
    catalogue as its pellwick.py: a tree as a maintainer's edit leaves it."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    with tarfile.open(source) as archive:
        top = archive.getmembers()[0].name.split("/")[0]
        # The "data" filter where the host's tarfile has it (3.12, and
        # security releases of older versions).
        if hasattr(tarfile, "data_filter"):
            archive.extractall(folder, filter="data")
        else:
            archive.extractall(folder)
    tree = folder / top
    shutil.copyfile(catalogue, tree / CATALOGUE_SOURCE)
    return tree


def changed_catalogue_builds(
    session: nox.Session, target: Target, python: pathlib.Path, source: pathlib.Path, work: pathlib.Path
) -> tuple[pathlib.Path, pathlib.Path]:
    """The target's wheel of a changed catalogue, and a file with the outcome
    of building a refused one (status, output and the wheels it wrote), for
    the suite."""
    changed = build_wheel(
        session,
        target,
        python,
        catalogue_tree(source, work / "changed-tree", CATALOGUES / "changed.py"),
        work / "changed-wheel",
        repair=False,
    )
    refused_tree = catalogue_tree(source, work / "refused-tree", CATALOGUES / "refused.py")
    out_dir = work / "refused-wheel"
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    environment = environment_of(target)
    env = {**environment.tool_env(target, python), "PIP_NO_CACHE_DIR": "1"}
    session.log(f"building the refused catalogue {CATALOGUES / 'refused.py'} (the build must stop)")
    done = environment.run(
        target,
        [
            python,
            "-m",
            "pip",
            "wheel",
            "--disable-pip-version-check",
            "--no-deps",
            "--no-build-isolation",
            "-w",
            out_dir,
            refused_tree,
        ],
        env=env,
        capture=True,
        check=False,
    )
    outcome = work / "refused-build.json"
    outcome.write_text(
        json.dumps(
            {"status": done.returncode, "output": done.stdout, "wheels": sorted(p.name for p in out_dir.iterdir())}
        )
    )
    return changed, outcome


SCALED_MEMBERS = 10000


def scaled_catalogue_build(
    session: nox.Session, target: Target, python: pathlib.Path, source: pathlib.Path, work: pathlib.Path
) -> pathlib.Path:
    """The target's wheel of a catalogue of SCALED_MEMBERS members
    (pellwick_tools/scaled.py), built from the source distribution."""
    catalogue = work / "scaled.py"
    catalogue.write_text(scaled.source(SCALED_MEMBERS), encoding="utf-8")
    return build_wheel(
        session,
        target,
        python,
        catalogue_tree(source, work / "scaled-tree", catalogue),
        work / "scaled-wheel",
        repair=False,
    )


def install(
    session: nox.Session,
    target: Target,
    python: pathlib.Path,
    wheel: pathlib.Path,
    pure: pathlib.Path,
    root: pathlib.Path,
) -> None:
    """The target's wheel installed by name, as users install it: by pip in
    its --require-hashes mode, the digests from the SHA256SUMS of an index
    at root, served on 127.0.0.1 (pellwick_tools/package_index.py), that holds the
    wheel beside the pure wheel.  pip must take the compiled wheel, whose
    tags match the interpreter; the session stops where it takes the other."""
    environment = environment_of(target)
    sums = package_index.write(root, [wheel, pure])
    requirements = root / "requirements.txt"
    requirements.write_text(package_index.requirement(sums, project_version()), encoding="utf-8")
    with package_index.served(root) as url:
        run(
            session,
            target,
            python,
            "-m",
            "pip",
            *package_index.pip_install(url, environment.path(requirements)),
            "--force-reinstall",
            "--no-compile",
            env=package_index.pip_environment(target.platform == "win_amd64"),
        )
    taken = [(info / "WHEEL").read_text(encoding="utf-8") for info in package_index.installed(python)]
    if len(taken) != 1 or "Root-Is-Purelib: false" not in taken[0]:
        session.error(f"pip installed {taken} from the index of {wheel.name} and {pure.name}, not the compiled wheel")


def build_attempts(target: Target) -> int:
    """How many times a build of the target runs before its failure stands:
    twice under Wine, where one of the few hundred Windows processes that a
    build starts now and then fails for no reason of its own (a linker that
    cannot start rc.exe, CMake's ninja -t restat with "unknown error"); a
    fault of the sources fails both (docs/environments.md)."""
    return 2 if target.platform == "win_amd64" else 1


def build_test_tools(
    session: nox.Session,
    target: Target,
    python: pathlib.Path,
    flavour: str,
    tree: pathlib.Path = ROOT,
    folder: pathlib.Path | None = None,
) -> pathlib.Path:
    """The probe extension and the version shim (tests/native) of the tree,
    built by the target's CMake and compiler for its interpreter."""
    environment = environment_of(target)
    build_dir = (folder or work(target)) / f"test-tools-{flavour}"
    shutil.rmtree(build_dir, ignore_errors=True)
    env = environment.tool_env(target, python)
    for args in (
        (
            "-S",
            tree,
            "-B",
            build_dir,
            "-G",
            "Ninja",
            "--no-warn-unused-cli",
            f"-DPython_EXECUTABLE={environment.path(python)}",
            "-DPELLWICK_TEST_TOOLS=ON",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPELLWICK_SANITIZE={'ON' if flavour == 'sanitize' else 'OFF'}",
            *environment.cmake_definitions,
        ),
        ("--build", build_dir),
    ):
        # A build that fails under Wine runs once more, as the wheel's does.
        done = run(
            session,
            target,
            *environment.cmake(target, python),
            *args,
            env=env,
            capture=True,
            attempts=build_attempts(target),
        )
    environment.check_build_output(session, done.stdout)
    return build_dir


def twine_check(session: nox.Session, files: Iterable[pathlib.Path]) -> None:
    """twine check --strict over distribution files (their metadata and
    the README that is their description, as an index renders it), by ./dev's
    own environment, whose lock fixes twine's version."""
    session.run(sys.executable, "-m", "twine", "check", "--strict", *map(str, files), external=True, silent=True)


PURE_WHEEL_INPUTS = ("pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", PACKAGE_PATH)


def pure_wheel_digest(tree: pathlib.Path = ROOT) -> str:
    """What the pure wheel is made of: its inputs' paths and bytes, and the
    date it carries."""
    digest = hashlib.sha256(os.environ["SOURCE_DATE_EPOCH"].encode())
    for name in PURE_WHEEL_INPUTS:
        path = tree / name
        for f in sorted([path] if path.is_file() else path.rglob("*")):
            if f.is_file() and "__pycache__" not in f.parts:
                digest.update(f.relative_to(tree).as_posix().encode() + b"\0" + f.read_bytes())
    return digest.hexdigest()[:16]


def pure_wheel(session: nox.Session, out_dir: pathlib.Path, tree: pathlib.Path = ROOT) -> pathlib.Path:
    """The wheel of the tree's pellwick.py alone, with the stub derived from
    it, built by the host (CMake with no compiler: PELLWICK_STUB_ONLY) into
    out_dir.  Built once for the tree as it is, whichever session asks first
    (the same bytes for every session: the commit's date), and copied."""
    built = BUILD / "pure-wheel" / pure_wheel_digest(tree)
    with lock("pure-wheel"):
        if not any(built.glob("*-py3-none-any.whl")):
            shutil.rmtree(built, ignore_errors=True)
            source = copy_tree(BUILD / "pure-wheel-tree", tree)
            session.run(
                sys.executable,
                "-m",
                "pip",
                "wheel",
                "--quiet",
                "--disable-pip-version-check",
                "--no-deps",
                "--no-build-isolation",
                "-C",
                "cmake.define.PELLWICK_STUB_ONLY=ON",
                "-C",
                "wheel.platlib=false",
                "-w",
                str(built),
                str(source),
                silent=True,
                external=True,
            )
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    return pathlib.Path(shutil.copy2(next(built.glob("*-py3-none-any.whl")), out_dir))
