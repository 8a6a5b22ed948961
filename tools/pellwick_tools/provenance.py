"""The record of what a build was made from, written by ./dev build beside
its files: dist/provenance.intoto.json, an in-toto Statement v1 whose
subjects are the files (name and SHA-256) and whose predicate is an SLSA
provenance v1.

- buildDefinition holds what a rebuild must repeat: the source commit (and
  whether the tree had changes beyond it), the catalogue's digest, the
  commit's date that fixes every date in the files, the targets built, and
  in internalParameters for each target its interpreter (version, and where
  it came from: the pyenv installation, the Debian root's packages with
  their versions, the Windows package with its digest), its compiler, the C
  library baseline that its wheel names, and the Python build tools with
  versions and digests (its lock); the host's tools that made the source
  distribution and the pure wheel; and each Debian root's manifest (every
  package with its version);
- runDetails holds what may differ from run to run: the builder and the
  times.

Each build-TARGET session writes its target's part (record_target) into
build/records/; ./dev's runner joins them when the builds have run (write).
./dev verify reads the record back (pellwick_tools/verify.py).
"""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import zipfile
from typing import Any, Iterable, TypedDict

from pellwick_tools import pins, release
from pellwick_tools.environments import debian, registry
from pellwick_tools.environments.base import Environment
from pellwick_tools.identity import CATALOGUE_FILE, PACKAGE_PATH
from pellwick_tools.paths import BUILD, ROOT
from pellwick_tools.targets import Target

RECORDS = BUILD / "records"
FILE = "provenance.intoto.json"
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
BUILD_TYPE = "urn:tulvane-genai-pellwick:dev-build:v1"
BUILDER = "urn:tulvane-genai-pellwick:dev"

CATALOGUE = pathlib.PurePosixPath(PACKAGE_PATH, CATALOGUE_FILE)
# The files of dist/ that the record does not name: the checksums, written
# after it over every file, and itself.
NOT_SUBJECTS = (release.SUMS, FILE)


def sha256(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


class Source(TypedDict):
    """The commit that a tree is a copy of (None where neither git nor the
    archive knows it), the paths that differ from it (None outside a
    clone), and the catalogue's digest, named as the record names them."""

    commit: str | None
    changedFromCommit: list[str] | None
    catalogueSha256: str


def source(tree: pathlib.Path = ROOT) -> Source:
    """The commit that tree is a copy of (from git, or from the
    .git_archival.txt that git archive filled in), the paths that differ
    from it, and the catalogue's digest."""
    commit: str | None = None
    changed: list[str] | None = None
    if (tree / ".git").exists():
        done = subprocess.run(["git", "-C", str(tree), "rev-parse", "HEAD"], capture_output=True, text=True)
        commit = done.stdout.strip() or None
        status = subprocess.run(
            ["git", "-C", str(tree), "status", "--porcelain", "--untracked-files=no"], capture_output=True, text=True
        )
        changed = sorted(line[3:] for line in status.stdout.splitlines())
    else:
        archival = tree / release.ARCHIVAL
        found = (
            re.search(r"^node: *([0-9a-f]{40})\s*$", archival.read_text(), re.MULTILINE) if archival.is_file() else None
        )
        commit = found.group(1) if found else None
    return {"commit": commit, "changedFromCommit": changed, "catalogueSha256": sha256(tree / CATALOGUE)}


def lock_entries(entries: Iterable[pins.Locked]) -> list[dict[str, str]]:
    return [{"name": e.name, "version": e.version, "sha256": e.sha256} for e in entries]


def wheel_facts(wheel: pathlib.Path) -> dict[str, Any]:
    """The compiler and the C library baseline that the wheel says it was
    built with: its bill of materials' tools, its platform tags."""
    with zipfile.ZipFile(wheel) as archive:
        boms = [n for n in archive.namelist() if "/sboms/" in n and n.endswith(".json")]
        tools = json.loads(archive.read(boms[0]))["metadata"]["tools"]["components"] if boms else []
    platforms = wheel.stem.split("-")[-1].split(".")
    return {
        "buildTools": {
            t["name"]: {
                "version": t["version"],
                **{h["alg"].lower().replace("-", ""): h["content"] for h in t.get("hashes", ())},
            }
            for t in tools
        },
        "platformTags": platforms,
    }


def record_target(
    target: Target,
    environment: Environment,
    interpreter: dict[str, Any],
    wheel: pathlib.Path,
    locked: Iterable[pins.Locked],
) -> pathlib.Path:
    """Writes build-TARGET's part of the record: build/records/TARGET.json."""
    RECORDS.mkdir(parents=True, exist_ok=True)
    part = {
        "target": target.identifier,
        "wheel": wheel.name,
        "wheelSha256": sha256(wheel),
        "interpreter": interpreter,
        "origin": environment.origin(target),
        **wheel_facts(wheel),
        "pythonPackages": lock_entries(locked),
    }
    path = RECORDS / f"{target.identifier}.json"
    path.write_text(json.dumps(part, indent=1, sort_keys=True) + "\n", encoding="utf-8")
    return path


def roots_used(parts: list[dict[str, Any]]) -> dict[str, list[str] | str]:
    """Each Debian root that a target came from: its manifest."""
    roots: dict[str, list[str] | str] = {}
    for environment in registry.ENVIRONMENTS:
        for root in environment.roots if isinstance(environment, debian.RootsEnvironment) else ():
            if any(p["origin"].get("root") == root.path.name for p in parts):
                roots[root.path.name] = [
                    " ".join(line) for line in root.manifest()
                ] or "not recorded: the root was made before roots kept a manifest"
    return roots


def host() -> dict[str, object]:
    """The host's tools, which make the source distribution and the pure
    wheel: the interpreter running ./dev and its lock."""
    entries = lock_entries(pins.read(pins.DEV_LOCK, pins.DEV_REQUIREMENTS, "{}.{}".format(*sys.version_info[:2])))
    return {
        "interpreter": {"implementation": platform.python_implementation(), "version": platform.python_version()},
        "pythonPackages": entries,
    }


def statement(dist: pathlib.Path, started: float | None = None) -> dict[str, Any]:
    """The record of dist/'s files, from the targets' parts in RECORDS."""
    files = sorted(p for p in dist.iterdir() if p.is_file() and p.name not in NOT_SUBJECTS)
    names = {p.name for p in files}
    parts = [json.loads(p.read_text(encoding="utf-8")) for p in sorted(RECORDS.glob("*.json"))]
    # Only the targets whose wheel is among the files (a part left by an
    # earlier build of another set of targets names a file no longer there).
    parts = [p for p in parts if p["wheel"] in names and sha256(dist / p["wheel"]) == p["wheelSha256"]]
    finished = datetime.datetime.now(datetime.timezone.utc)
    metadata = {"finishedOn": finished.strftime("%Y-%m-%dT%H:%M:%SZ")}
    if started is not None:
        metadata["startedOn"] = datetime.datetime.fromtimestamp(started, datetime.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%SZ"
        )
    src = source()
    return {
        "_type": STATEMENT_TYPE,
        "subject": [{"name": p.name, "digest": {"sha256": sha256(p)}} for p in files],
        "predicateType": PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": BUILD_TYPE,
                "externalParameters": {
                    "command": "./dev build",
                    "targets": [p["target"] for p in parts],
                    "sourceDateEpoch": int(os.environ.get("SOURCE_DATE_EPOCH") or release.commit_time(ROOT)),
                },
                "internalParameters": {
                    "targets": {p["target"]: p for p in parts},
                    "host": host(),
                    "debianRoots": roots_used(parts),
                },
                "resolvedDependencies": [
                    {
                        "uri": f"git+commit:{src['commit']}",
                        "digest": {"gitCommit": src["commit"] or ""},
                        "annotations": {"changedFromCommit": src["changedFromCommit"]},
                    },
                    {"name": CATALOGUE.as_posix(), "digest": {"sha256": src["catalogueSha256"]}},
                ],
            },
            "runDetails": {
                "builder": {"id": BUILDER, "version": {"python": sys.version.split()[0]}},
                "metadata": metadata,
            },
        },
    }


def write(dist: pathlib.Path, started: float | None = None) -> pathlib.Path:
    out = dist / FILE
    out.write_text(json.dumps(statement(dist, started), indent=1, sort_keys=True) + "\n", encoding="utf-8")
    return out


def read(dist: pathlib.Path) -> dict[str, Any]:
    record: dict[str, Any] = json.loads((dist / FILE).read_text(encoding="utf-8"))
    return record
