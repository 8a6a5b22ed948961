"""./dev lock [SELECTION...] [dev]: makes the lock files anew.

SELECTION as for ./dev (a target, a pattern, a version, an environment's
name), and dev for ./dev's own; none makes every lock.  A lock is made by
the host's pip for the target's platform, version and ABI, as the target's
wheels are downloaded, with the pins (pins.PINS) as constraints.
"""

from __future__ import annotations

import hashlib
import pathlib
import subprocess
import sys
import tempfile
from typing import Sequence

from pellwick_tools.environments import pyenv, registry
from pellwick_tools.environments.venv import downloader, pip_target_options
from pellwick_tools.paths import ROOT
from pellwick_tools.pins import (
    DEV_LOCK,
    DEV_PYTHONS,
    DEV_REQUIREMENTS,
    PINS,
    Locked,
    constraints,
    header,
    lock_file,
    marker,
    requirements,
)
from pellwick_tools.targets import Target, selected


def wheel_name_version(path: pathlib.Path) -> tuple[str, str]:
    name, version = path.name.split("-")[:2]
    return name.lower().replace("_", "-").replace(".", "-"), version


class Unresolvable(Exception):
    """No set of files satisfies the requirements under the pins."""


def resolve(
    argv_prefix: Sequence[str], minor: str, requirements_: Sequence[str], same_as: Sequence[Locked] = ()
) -> list[Locked]:
    """The wheels that pip (argv_prefix: an interpreter and its download
    options) chooses for requirements under the pins (and the versions of
    same_as), as Locked."""
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        (folder / "constraints.txt").write_text(
            constraints(minor) + "".join(f"{e.spec}\n" for e in same_as), encoding="utf-8"
        )
        done = subprocess.run(
            [*argv_prefix, "-c", str(folder / "constraints.txt"), "-d", str(folder / "wheels"), "pip", *requirements_],
            capture_output=True,
            text=True,
        )
        if done.returncode:
            # pip's own last words: which pin no file of the target satisfies.
            errors = [line for line in done.stderr.splitlines() if line.startswith("ERROR")]
            raise Unresolvable(
                f"pip cannot resolve the requirements for {minor} under the pins:\n" + "\n".join(errors[-3:])
            )
        return sorted(
            (
                Locked(*wheel_name_version(w), hashlib.sha256(w.read_bytes()).hexdigest())
                for w in (folder / "wheels").iterdir()
            ),
            key=lambda locked: locked.name,
        )


def write(
    path: pathlib.Path,
    what: str,
    requirements_: Sequence[str],
    locked: Sequence[Locked],
    minor: str,
    lines: Sequence[str] | None = None,
    preface: str = "",
) -> None:
    """A lock file of locked (or of lines as written), with the reasons of
    the pins that minor's interpreter takes."""
    reasons = "".join(
        f"# {p.name} {p.version}: {p.why}\n"
        for p in PINS
        if p.applies(minor) and p.why and p.name in {entry.name for entry in locked}
    )
    if lines is None:
        lines = [f"{entry.spec} --hash=sha256:{entry.sha256}" for entry in locked]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        f"# The lock of {what}: made by ./dev lock (tools/pellwick_tools/lock.py); install with "
        "--require-hashes.\n" + preface + header(requirements_) + reasons + "".join(f"{line}\n" for line in lines),
        encoding="utf-8",
        newline="\n",
    )


def lock_target(target: Target) -> pathlib.Path:
    environment = registry.environment_of(target)
    needed = requirements(environment, target)
    prefix = [
        downloader(target),
        "-m",
        "pip",
        "download",
        "--quiet",
        "--disable-pip-version-check",
        *pip_target_options(target, environment.platform_tags(target)),
    ]
    path = lock_file(target)
    write(path, str(target), needed, resolve(prefix, target.minor, needed), target.minor)
    return path


def lock_dev() -> pathlib.Path:
    """./dev's own environment, for each interpreter that ./dev may make it
    with (DEV_PYTHONS, pyenv's here): the first one's packages as the pins
    resolve them; for each other the same versions where they run on it
    (else the newest that do, which the lock names), with the files of its
    own version and what it needs besides.  A line whose file serves only
    some of them carries a marker that names those."""
    found = pyenv.find_interpreters()
    missing = [minor for minor in DEV_PYTHONS if minor not in found]
    if missing:
        sys.exit(
            f"./dev lock dev needs pyenv's Python {', '.join(missing)}: the lock holds the files of each of "
            f"{', '.join(DEV_PYTHONS)}"
        )
    # {file: the interpreters it serves}, the first interpreter's files,
    # and the reasons of the others' older versions.
    serves: dict[Locked, list[str]] = {}
    first: list[Locked] = []
    others = ""
    for minor in DEV_PYTHONS:
        prefix = [
            str(found[minor]),
            "-m",
            "pip",
            "download",
            "--quiet",
            "--disable-pip-version-check",
            "--only-binary=:all:",
        ]
        try:
            locked = resolve(prefix, minor, DEV_REQUIREMENTS, same_as=first)
        except Unresolvable:
            locked = resolve(prefix, minor, DEV_REQUIREMENTS)
            versions = {entry.name: entry.version for entry in first}
            older = [f"{e.name} {e.version}" for e in locked if e.name in versions and versions[e.name] != e.version]
            others += f"# {minor}: {', '.join(older)}: the newest that run on it\n"
        first = first or locked
        for entry in locked:
            serves.setdefault(entry, []).append(minor)
    # By name, and a name's lines in the order of the first interpreter each serves.
    order = sorted(serves.items(), key=lambda item: (item[0].name, DEV_PYTHONS.index(item[1][0])))
    lines = [
        f"{entry.spec}{'' if len(minors) == len(DEV_PYTHONS) else ' ; ' + marker(minors)} --hash=sha256:{entry.sha256}"
        for entry, minors in order
    ]
    write(
        DEV_LOCK,
        "./dev's environment (Linux x86-64)",
        DEV_REQUIREMENTS,
        first,
        DEV_PYTHONS[0],
        lines,
        f"# interpreters: {' '.join(DEV_PYTHONS)}\n" + others,
    )
    return DEV_LOCK


def main(argv: Sequence[str]) -> int:
    try:
        return lock(argv)
    except Unresolvable as exc:
        sys.exit(str(exc))


def lock(argv: Sequence[str]) -> int:
    words = [w for w in argv if w != "dev"]
    if words or not argv:
        for target in registry.targets():
            if selected(target, words):
                print(f"locked: {lock_target(target).relative_to(ROOT)}", flush=True)
    if not argv or "dev" in argv:
        print(f"locked: {lock_dev().relative_to(ROOT)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
