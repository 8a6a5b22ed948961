"""./dev verify DIR [TARGET...]: proves that the files of a build follow
from their source, by building them again and comparing the bytes.

1. DIR's record (provenance.intoto.json, pellwick_tools/provenance.py) names every
   file with its SHA-256: each file must be there with that digest, and so
   must every line of SHA256SUMS.
2. The commit that the record names is cloned from this repository into
   build/verify/COMMIT (made anew) and built there by its own ./dev build,
   for the targets given (a subset: the same selection as ./dev build) or
   every target of the record.
3. Every file of DIR that the rebuild made is compared byte for byte, and
   the inputs that the two records name for it.  For each file that
   differs: whether an input differs (drift: which package or tool, which
   versions) or none does (a fault of reproducibility), and what differs
   inside the files (diffoscope where Debian's package is installed, else
   the comparison below: the archives' members, their metadata and their
   contents).  The same bytes from inputs other than the record names are
   a difference too: the record does not describe the build.

The exit status is 0 only when every file of the selection is there, has
its recorded digest and is rebuilt to the same bytes.
"""

from __future__ import annotations

import difflib
import gzip
import hashlib
import io
import json
import pathlib
import shutil
import subprocess
import sys
import tarfile
import zipfile
import zlib
from typing import Any, NamedTuple

from pellwick_tools import provenance, release
from pellwick_tools.paths import BUILD, ROOT

WORK = BUILD / "verify"
# What a target's part of the record names as its inputs, and the host's.
TARGET_INPUTS = ("interpreter", "origin", "buildTools", "pythonPackages", "platformTags")
TEXT_SUFFIXES = (
    ".py",
    ".pyi",
    ".txt",
    ".json",
    ".toml",
    ".md",
    ".h",
    ".cpp",
    "METADATA",
    "WHEEL",
    "RECORD",
    "PKG-INFO",
    "LICENSE",
    "typed",
)
DIFF_LINES = 60


class Member(NamedTuple):
    """A member of an archive: what its entry records of it (its date, mode
    and the like) and its bytes."""

    metadata: dict[str, object]
    data: bytes


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def check_files(folder: pathlib.Path, record: dict[str, Any]) -> list[str]:
    """What is wrong with folder's files against its record and its
    SHA256SUMS: missing files, and digests that do not match."""
    problems: list[str] = []
    for subject in record["subject"]:
        path = folder / subject["name"]
        if not path.is_file():
            problems.append(f"{subject['name']}: missing")
        elif digest(path.read_bytes()) != subject["digest"]["sha256"]:
            problems.append(f"{subject['name']}: its SHA-256 is not the one the record names")
    sums = folder / release.SUMS
    if sums.is_file():
        for line in sums.read_text(encoding="ascii").splitlines():
            expected, _, name = line.partition("  ")
            path = folder / name
            if not path.is_file():
                problems.append(f"{name}: named by {release.SUMS}, missing")
            elif digest(path.read_bytes()) != expected:
                problems.append(f"{name}: its SHA-256 is not the one {release.SUMS} names")
    else:
        problems.append(f"{release.SUMS}: missing")
    return problems


def flatten(value: object, prefix: str = "") -> dict[str, str]:
    """{"pythonPackages cmake": "4.5.1 sha256:...", "origin suite": "forky"}:
    a record's inputs as named values, to say which of them changed."""
    if isinstance(value, dict):
        out: dict[str, str] = {}
        for key, item in value.items():
            out.update(flatten(item, f"{prefix} {key}".strip()))
        return out
    if isinstance(value, list) and all(isinstance(i, dict) and "name" in i for i in value):
        return {
            f"{prefix} {i['name']}": " ".join(
                [str(i.get("version", ""))] + [f"{k}:{v}" for k, v in sorted(i.items()) if k not in ("name", "version")]
            )
            for i in value
        }
    return {prefix: json.dumps(value, sort_keys=True) if isinstance(value, (list, dict)) else str(value)}


def drift(before: dict[str, Any] | None, after: dict[str, Any] | None) -> list[str]:
    """The named inputs that differ between two parts of records."""
    old, new = flatten(before or {}), flatten(after or {})
    return [
        f"{name}: {old.get(name, '(none)')} -> {new.get(name, '(none)')}"
        for name in sorted(set(old) | set(new))
        if old.get(name) != new.get(name)
    ]


def inputs_of(record: dict[str, Any], file_name: str) -> dict[str, Any]:
    """The inputs that the record names for one of its files: the target's
    for a wheel of a target, else the host's and the commit's date."""
    definition = record["predicate"]["buildDefinition"]
    for part in definition["internalParameters"]["targets"].values():
        if part["wheel"] == file_name:
            return {key: part.get(key) for key in TARGET_INPUTS}
    return {
        "host": definition["internalParameters"]["host"],
        "sourceDateEpoch": definition["externalParameters"]["sourceDateEpoch"],
    }


def text_diff(name: str, a: bytes, b: bytes) -> list[str]:
    if name.endswith(TEXT_SUFFIXES):
        lines = list(
            difflib.unified_diff(
                a.decode("utf-8", "replace").splitlines(),
                b.decode("utf-8", "replace").splitlines(),
                "recorded/" + name,
                "rebuilt/" + name,
                lineterm="",
                n=1,
            )
        )
        return lines[:DIFF_LINES] + (["  ..."] if len(lines) > DIFF_LINES else [])
    offset = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return [f"  {name}: {len(a)} and {len(b)} bytes, first difference at byte {offset}"]


def members_diff(old: dict[str, Member], new: dict[str, Member]) -> list[str]:
    """old, new: the members of two archives by name."""
    out: list[str] = []
    for name in sorted(set(old) | set(new)):
        if name not in new:
            out.append(f"  only in the recorded file: {name}")
        elif name not in old:
            out.append(f"  only in the rebuilt file: {name}")
        else:
            (meta_a, data_a), (meta_b, data_b) = old[name], new[name]
            if meta_a != meta_b:
                out.append(f"  {name}: metadata {meta_a} -> {meta_b}")
            if data_a != data_b:
                out += text_diff(name, data_a, data_b)
    return out


def zip_members(data: bytes) -> dict[str, Member]:
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {
            i.filename: Member(
                {"date": i.date_time, "mode": oct(i.external_attr >> 16), "compression": i.compress_type},
                archive.read(i),
            )
            for i in archive.infolist()
        }


def tar_members(data: bytes) -> dict[str, Member]:
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return {
            m.name: Member(
                {"mtime": m.mtime, "mode": oct(m.mode), "owner": (m.uid, m.gid, m.uname, m.gname), "type": m.type},
                _file_bytes(archive, m),
            )
            for m in archive.getmembers()
        }


def _file_bytes(archive: tarfile.TarFile, member: tarfile.TarInfo) -> bytes:
    """A member's bytes: a regular file's, nothing of any other."""
    data = archive.extractfile(member) if member.isfile() else None
    return data.read() if data is not None else b""


def compare(name: str, a: bytes, b: bytes) -> list[str]:
    """What differs between two versions of one file, in its own terms."""
    if shutil.which("diffoscope"):
        work = WORK / "diffoscope"
        shutil.rmtree(work, ignore_errors=True)
        (work / "recorded").mkdir(parents=True)
        (work / "rebuilt").mkdir()
        (work / "recorded" / name).write_bytes(a)
        (work / "rebuilt" / name).write_bytes(b)
        done = subprocess.run(
            ["diffoscope", "--text", "-", str(work / "recorded" / name), str(work / "rebuilt" / name)],
            capture_output=True,
            text=True,
        )
        lines = done.stdout.splitlines()
        return lines[: DIFF_LINES * 3] + (["  ..."] if len(lines) > DIFF_LINES * 3 else [])
    try:
        if name.endswith(".whl"):
            return members_diff(zip_members(a), zip_members(b))
        if name.endswith(".tar.gz"):
            out = []
            if a[4:8] != b[4:8]:
                out.append(
                    f"  the gzip header's time: {int.from_bytes(a[4:8], 'little')} -> "
                    f"{int.from_bytes(b[4:8], 'little')}"
                )
            return out + members_diff(tar_members(gzip.decompress(a)), tar_members(gzip.decompress(b)))
    except (zipfile.BadZipFile, tarfile.TarError, OSError, EOFError, zlib.error) as exc:
        # A damaged archive (one flipped byte fails a member's CRC): its bytes.
        return [f"  {name} is not a readable archive ({exc})"] + text_diff(name, a, b)
    return text_diff(name, a, b)


def rebuild(commit: str, selection: list[str]) -> pathlib.Path:
    """A clean clone of this repository at commit, built by its own ./dev
    build for selection; returns its dist/."""
    clone = WORK / commit
    if clone.exists():
        subprocess.run(["rm", "-rf", "--one-file-system", str(clone)], check=True)
    clone.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(ROOT), str(clone)], check=True)
    subprocess.run(["git", "-C", str(clone), "checkout", "--quiet", commit], check=True)
    print(f"verify: building {commit} in {clone}", flush=True)
    done = subprocess.run([str(clone / "dev"), "build", *selection], cwd=clone)
    if done.returncode != 0:
        raise SystemExit(f"verify: the rebuild of {commit} failed")
    return clone / "dist"


def main(argv: list[str]) -> int:
    if not argv or argv[0].startswith("-"):
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        print("usage: ./dev verify DIR [TARGET...]", file=sys.stderr)
        return 2
    folder, selection = pathlib.Path(argv[0]).resolve(), argv[1:]
    if not (folder / provenance.FILE).is_file():
        print(f"verify: {folder} holds no {provenance.FILE}", file=sys.stderr)
        return 1
    record = provenance.read(folder)
    failures = check_files(folder, record)
    for problem in failures:
        print(f"FAIL {problem}")
    definition = record["predicate"]["buildDefinition"]
    source = definition["resolvedDependencies"][0]
    commit = source["digest"]["gitCommit"]
    if not commit:
        print("FAIL the record names no commit")
        return 1
    changed = source.get("annotations", {}).get("changedFromCommit")
    if changed:
        print(
            f"note: the recorded build's tree differed from {commit} in {', '.join(changed)}: "
            "those changes are not in the rebuild"
        )
    # Without a selection, the record's own targets.
    rebuilt_dist = rebuild(commit, selection or definition["externalParameters"]["targets"])
    rebuilt = provenance.read(rebuilt_dist)
    recorded_names = {s["name"] for s in record["subject"]}
    rebuilt_names = {s["name"] for s in rebuilt["subject"]}
    if not selection:
        for name in sorted(recorded_names - rebuilt_names):
            failures.append(f"{name}: not made by the rebuild")
            print(f"FAIL {name}: not made by the rebuild")
    for name in sorted(recorded_names & rebuilt_names):
        a, b = (folder / name).read_bytes() if (folder / name).is_file() else b"", (rebuilt_dist / name).read_bytes()
        changes = drift(inputs_of(record, name), inputs_of(rebuilt, name))
        if a == b and not changes:
            print(f"same {name}")
            continue
        failures.append(name)
        if a == b:
            # The same bytes from other inputs than the record names: the
            # record does not describe the build that made the file.
            print(f"DIFFERS {name}: the same bytes, but the recorded inputs differ from the rebuild's:")
            print("\n".join(f"  {c}" for c in changes))
            continue
        if changes:
            print(f"DIFFERS {name}: drift, the recorded inputs differ:")
            print("\n".join(f"  {c}" for c in changes))
        else:
            print(f"DIFFERS {name}: a fault of reproducibility, every recorded input is the same")
        print("\n".join(compare(name, a, b)))
    print(f"verify: {len(failures)} problem(s)" if failures else "verify: every file rebuilt to the same bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
