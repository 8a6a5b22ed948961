"""The release's own tooling: the commit's date, which fixes every date in
the files, from a clone and from what git archive writes; the checksums in
sha256sum's form; the wheels' names with sorted tag sets (pellwick_tools/release.py);
the build's record of its inputs (pellwick_tools/provenance.py) and what ./dev verify
says of a folder and of files that differ (pellwick_tools/verify.py)."""

import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import zipfile

import pytest

from conftest import HERE
from pellwick_tools import pins, provenance, release, targets, verify
from pellwick_tools.environments import registry
from pellwick_tools.parts import Part

ROOT = HERE.parent

pytestmark = pytest.mark.part(Part.TOOLING)
COMMIT_TIME = 981173106  # 2001-02-03 04:05:06 UTC


def git(repo, *argv, **kwargs):
    env = {
        **os.environ,
        "GIT_CONFIG_GLOBAL": os.devnull,
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_AUTHOR_NAME": "a",
        "GIT_AUTHOR_EMAIL": "a@example.invalid",
        "GIT_COMMITTER_NAME": "a",
        "GIT_COMMITTER_EMAIL": "a@example.invalid",
        "GIT_AUTHOR_DATE": f"@{COMMIT_TIME} +0000",
        "GIT_COMMITTER_DATE": f"@{COMMIT_TIME} +0000",
    }
    return subprocess.run(["git", "-C", str(repo), *argv], check=True, capture_output=True, env=env, **kwargs)


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    """A repository of one commit with the tree's own archival file and
    attributes."""
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    repo = tmp_path_factory.mktemp("repo")
    for name in (release.ARCHIVAL, ".gitattributes"):
        shutil.copy(ROOT / name, repo / name)
    git(repo, "init", "--quiet")
    git(repo, "add", "-A")
    git(repo, "commit", "--quiet", "-m", "one")
    return repo


def test_the_commit_time_travels_with_git_archive(clone, tmp_path):
    archive = tmp_path / "archive.tar"
    git(clone, "archive", "--format=tar", "-o", str(archive), "HEAD")
    with tarfile.open(archive) as tar:
        tar.extractall(tmp_path / "tree", **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    assert release.commit_time(clone) == release.commit_time(tmp_path / "tree") == COMMIT_TIME


def test_a_copy_without_history_or_filled_in_archival_says_so(clone, tmp_path):
    # A plain copy of the clone: its archival file holds git's placeholders.
    copy = tmp_path / "copy"
    shutil.copytree(clone, copy, ignore=shutil.ignore_patterns(".git"))
    with pytest.raises(release.NoSourceDate, match="SOURCE_DATE_EPOCH"):
        release.commit_time(copy)


def test_checksums_pass_sha256sum(tmp_path):
    if shutil.which("sha256sum") is None:
        pytest.skip("sha256sum is not installed")
    (tmp_path / "b.whl").write_bytes(b"\0\1wheel")
    (tmp_path / "a b.tar.gz").write_bytes(b"sdist")
    release.write_sums(tmp_path)
    release.write_sums(tmp_path)  # the sums never list themselves
    assert [line.split("  ", 1)[1] for line in (tmp_path / release.SUMS).read_text().splitlines()] == [
        "a b.tar.gz",
        "b.whl",
    ]
    subprocess.run(["sha256sum", "--check", "--strict", "--quiet", release.SUMS], cwd=tmp_path, check=True)
    (tmp_path / "b.whl").write_bytes(b"\0\2wheel")
    assert (
        subprocess.run(["sha256sum", "--check", "--quiet", release.SUMS], cwd=tmp_path, capture_output=True).returncode
        != 0
    )


@pytest.mark.parametrize(
    "name, expected",
    [
        (
            "p-1.0-cp38-cp38-manylinux_2_5_x86_64.manylinux1_x86_64.whl",
            "p-1.0-cp38-cp38-manylinux1_x86_64.manylinux_2_5_x86_64.whl",
        ),
        (
            "p-1.0-cp313-cp313-manylinux2014_s390x.manylinux_2_17_s390x.whl",
            "p-1.0-cp313-cp313-manylinux2014_s390x.manylinux_2_17_s390x.whl",
        ),
        ("p-1.0-py3.py2-none-any.whl", "p-1.0-py2.py3-none-any.whl"),
        ("p-1.0-1-cp39-cp39-win_amd64.whl", "p-1.0-1-cp39-cp39-win_amd64.whl"),
    ],
)
def test_wheel_names_sort_their_tag_sets(name, expected):
    assert release.sorted_tags(name) == expected


def test_the_classifiers_name_every_supported_version():
    # The distribution's metadata names the versions of the targets' table:
    # a version added there without its classifier fails here.
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    named = re.findall(r'"Programming Language :: Python :: (3\.\d+)"', text)
    assert named == list(targets.supported())
    assert f'requires-python = ">={targets.supported()[0]}"' in text


def test_every_target_has_a_lock_of_its_pinned_tools():
    # A pin changed without ./dev lock, or a target without a lock, fails
    # here at once rather than when its environment is made.
    for target in registry.targets():
        needed = pins.requirements(registry.environment_of(target), target)
        locked = {entry.name: entry for entry in pins.read(pins.lock_file(target), needed)}
        assert set(needed) <= set(locked) and "pip" in locked, target
        for pin in pins.PINS:
            if pin.applies(target.minor) and pin.name in locked:
                assert locked[pin.name].version == pin.version, (target, pin)
        assert all(len(entry.sha256) == 64 for entry in locked.values()), target
    # ./dev's lock, as each interpreter that ./dev may make its environment
    # with reads it: one line of each package, the pinned versions.
    for minor in pins.DEV_PYTHONS:
        entries = pins.read(pins.DEV_LOCK, pins.DEV_REQUIREMENTS, minor)
        dev = {entry.name: entry.version for entry in entries}
        assert len(dev) == len(entries) and set(pins.DEV_REQUIREMENTS) <= set(dev), minor
        assert all(dev[pin.name] == pin.version for pin in pins.PINS if pin.name in dev and pin.applies(minor)), minor


# ---------------------------------------------------------------------------
# The build's record (pellwick_tools/provenance.py) and ./dev verify (pellwick_tools/verify.py).


def test_the_record_names_every_file_and_keeps_times_apart(tmp_path, monkeypatch):
    dist, records = tmp_path / "dist", tmp_path / "records"
    dist.mkdir()
    records.mkdir()
    (dist / "p-1.0.tar.gz").write_bytes(b"sdist")
    (dist / "p-1.0-cp313-cp313-win_amd64.whl").write_bytes(b"wheel")
    (dist / release.SUMS).write_text("stale\n")
    part = {"wheel": "p-1.0-cp313-cp313-win_amd64.whl", "origin": {}, "interpreter": {"version": "3.13.1"}}
    (records / "cp313-win_amd64.json").write_text(
        json.dumps({**part, "target": "cp313-win_amd64", "wheelSha256": hashlib.sha256(b"wheel").hexdigest()})
    )
    # A part that an earlier build left, of a wheel that is no longer there
    # or no longer the same.
    (records / "cp312-win_amd64.json").write_text(
        json.dumps({**part, "target": "cp312-win_amd64", "wheelSha256": "0" * 64})
    )
    monkeypatch.setattr(provenance, "RECORDS", records)
    # The tree under test may be a copy without git (the changed-catalogue sessions').
    commit = {"commit": "c" * 40, "changedFromCommit": [], "catalogueSha256": "d" * 64}
    monkeypatch.setattr(provenance, "source", lambda: commit)
    provenance.write(dist, started=COMMIT_TIME)
    record = provenance.read(dist)
    assert record["_type"] == "https://in-toto.io/Statement/v1"
    assert record["predicateType"] == "https://slsa.dev/provenance/v1"
    assert record["subject"] == [
        {"name": n, "digest": {"sha256": hashlib.sha256(data).hexdigest()}}
        for n, data in (("p-1.0-cp313-cp313-win_amd64.whl", b"wheel"), ("p-1.0.tar.gz", b"sdist"))
    ]
    definition = record["predicate"]["buildDefinition"]
    assert definition["externalParameters"]["targets"] == ["cp313-win_amd64"]
    assert definition["resolvedDependencies"][0]["digest"]["gitCommit"] == "c" * 40
    assert definition["resolvedDependencies"][1]["digest"]["sha256"] == "d" * 64
    # What must repeat holds no time; the run's times are in runDetails.
    assert "2001-02-03" not in json.dumps(definition)
    assert record["predicate"]["runDetails"]["metadata"]["startedOn"] == "2001-02-03T04:05:06Z"


@pytest.fixture
def built(tmp_path):
    """A folder of two files with its record and checksums."""
    folder = tmp_path / "dist"
    folder.mkdir()
    for name, data in (("p.whl", b"wheel"), ("p.tar.gz", b"sdist")):
        (folder / name).write_bytes(data)
    record = {
        "subject": [
            {"name": p.name, "digest": {"sha256": hashlib.sha256(p.read_bytes()).hexdigest()}}
            for p in sorted(folder.iterdir())
        ]
    }
    (folder / provenance.FILE).write_text(json.dumps(record))
    release.write_sums(folder)
    return folder, record


@pytest.mark.parametrize(
    "damage, found",
    [
        (lambda f: None, []),
        (
            lambda f: (f / "p.whl").write_bytes(b"other"),
            [
                "p.whl: its SHA-256 is not the one the record names",
                "p.whl: its SHA-256 is not the one SHA256SUMS names",
            ],
        ),
        (lambda f: (f / "p.tar.gz").unlink(), ["p.tar.gz: missing", "p.tar.gz: named by SHA256SUMS, missing"]),
        (lambda f: (f / release.SUMS).unlink(), ["SHA256SUMS: missing"]),
    ],
)
def test_verify_finds_missing_and_altered_files(built, damage, found):
    folder, record = built
    damage(folder)
    assert verify.check_files(folder, record) == found


def test_verify_tells_drift_from_a_fault():
    before = {
        "pythonPackages": [{"name": "cmake", "version": "4.5.1", "sha256": "a"}],
        "origin": {"packages": {"python3.13:arm64": "3.13.5-2"}},
        "platformTags": ["manylinux_2_17_aarch64"],
    }
    after = json.loads(json.dumps(before))
    assert verify.drift(before, after) == []
    after["pythonPackages"][0].update(version="4.6.0", sha256="b")
    after["origin"]["packages"]["python3.13:arm64"] = "3.13.6-1"
    assert verify.drift(before, after) == [
        "origin packages python3.13:arm64: 3.13.5-2 -> 3.13.6-1",
        "pythonPackages cmake: 4.5.1 sha256:a -> 4.6.0 sha256:b",
    ]


def zipped(date):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr(zipfile.ZipInfo("pkg/m.py", date), b"x = 1\n")
        archive.writestr(zipfile.ZipInfo("pkg/METADATA", (2001, 2, 3, 4, 5, 6)), b"Version: 1\n")
    return out.getvalue()


def tarred(mtime, member_mtime, text):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as archive:
        info = tarfile.TarInfo("p-1/PKG-INFO")
        info.size, info.mtime = len(text), member_mtime
        archive.addfile(info, io.BytesIO(text))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=mtime) as compressed:
        compressed.write(raw.getvalue())
    return out.getvalue()


@pytest.mark.parametrize(
    "name, a, b, shown",
    [
        ("p.whl", zipped((2001, 2, 3, 4, 5, 6)), zipped((1980, 1, 1, 0, 0, 0)), ["pkg/m.py: metadata", "1980"]),
        (
            "p.tar.gz",
            tarred(1, 5, b"Version: 1\n"),
            tarred(2, 5, b"Version: 2\n"),
            ["the gzip header's time: 1 -> 2", "-Version: 1", "+Version: 2"],
        ),
        ("p.tar.gz", tarred(1, 5, b"a"), tarred(1, 6, b"a"), ["p-1/PKG-INFO: metadata", "'mtime': 6"]),
        # One flipped byte in a member's data: its CRC fails, and the bytes are compared.
        (
            "p.whl",
            zipped((2001, 2, 3, 4, 5, 6)),
            zipped((2001, 2, 3, 4, 5, 6)).replace(b"x = 1", b"x = 2"),
            ["is not a readable archive", "first difference at byte"],
        ),
    ],
)
def test_verify_shows_what_differs_inside(monkeypatch, name, a, b, shown):
    monkeypatch.setattr(verify.shutil, "which", lambda program: None)  # the comparison of its own
    report = "\n".join(verify.compare(name, a, b))
    assert all(s in report for s in shown), report
    assert verify.compare(name, a, a) == []
