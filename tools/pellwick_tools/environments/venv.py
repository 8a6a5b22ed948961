"""A target's virtual environment, the same in every environment: its
interpreter's own venv, with the requirements installed offline by its own
pip from the wheels that the host's pip downloads for that target's
platform (so from the index that pip is configured with, and with no
network inside a root or under Wine).  An environment may install them
otherwise (install_requirements): under emulation the host's pip unpacks
the same wheels."""

from __future__ import annotations

import hashlib
import os
import pathlib
import subprocess
import sys
import time
from typing import Sequence

from pellwick_tools import pins, retry
from pellwick_tools.environments.base import Environment, Log, Unavailable, lock
from pellwick_tools.environments.pyenv import find_interpreters
from pellwick_tools.paths import BUILD
from pellwick_tools.targets import Target


def downloader(target: Target) -> str:
    """The host interpreter whose pip downloads the target's wheels: one of
    the target's version where pyenv has it, else the newest.  pip evaluates
    the requirements' markers (python_version < "3.11": tomli) for the
    interpreter that runs it, whatever --python-version says."""
    found = find_interpreters()
    if target.minor in found:
        return str(found[target.minor])
    return str(found[max(found, key=lambda m: tuple(map(int, m.split("."))))]) if found else sys.executable


def pip_target_options(target: Target, platform_tags: Sequence[str]) -> list[str]:
    """pip's options that choose wheels for the target's platform, version
    and ABI instead of the running interpreter's."""
    return [
        *(arg for tag in platform_tags for arg in ("--platform", tag)),
        "--only-binary=:all:",
        "--python-version",
        target.minor,
        "--implementation",
        "cp",
        *(arg for abi in (target.abi, "abi3", "none") for arg in ("--abi", abi)),
    ]


def wheelhouse(
    target: Target,
    platform_tags: Sequence[str],
    requirements: Sequence[str],
    folder: pathlib.Path,
    log: Log = print,
) -> pathlib.Path:
    """The wheels of requirements (pip's arguments: names, or a lock file's
    with its options) for the target's interpreter and platform, downloaded
    by the host's pip."""
    folder.mkdir(parents=True, exist_ok=True)
    args = [
        downloader(target),
        "-m",
        "pip",
        "download",
        "--quiet",
        "--disable-pip-version-check",
        *pip_target_options(target, platform_tags),
        "-d",
        str(folder),
        *requirements,
    ]
    # An index's hiccup is tried again.
    done = retry.completed(
        f"pip download for {target}",
        lambda: subprocess.run(args, capture_output=True, text=True),
        tries=3,
        pause=5,
        log=log,
    )
    if done.returncode != 0:
        raise Unavailable(f"pip download for {target} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return folder


def virtualenv(
    environment: Environment,
    target: Target,
    folder: pathlib.Path,
    requirements: Sequence[str],
    log: Log = print,
    pinned: pathlib.Path | None = None,
    wheels: pathlib.Path | None = None,
) -> pathlib.Path:
    """The target's virtual environment at folder with requirements
    installed, made once and reused while the requirements are the same;
    returns its interpreter (a host path).  With pinned, a lock file
    (pellwick_tools/pins.py): the exact packages it names, each file checked against
    its SHA-256.  wheels: the folder of the downloaded wheels (by default
    build/wheelhouses/TARGET).  Where the environment has a path limit, the
    longest path in the made environment must keep to it."""
    if pinned is not None:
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
        wheels = wheelhouse(
            target,
            environment.platform_tags(target),
            download,
            wheels or BUILD / "wheelhouses" / target.identifier,
            log,
        )
    environment.make_venv(target, folder)
    environment.install_requirements(target, python, wheels, install)
    if environment.path_limit:
        longest = max((environment.path(p) for p in folder.rglob("*")), key=len)
        if len(longest) > environment.path_limit:
            raise Unavailable(
                f"{target}: {longest} is {len(longest)} characters long, more than its programs "
                f"take ({environment.path_limit})"
            )
    stamp.write_text(stamp_text)
    log(f"{target}: virtual environment {folder.name} made in {time.monotonic() - started:.0f} s")
    return python
