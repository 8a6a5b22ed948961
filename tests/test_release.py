"""The release's own tooling (tools/release.py): the commit's date, which
fixes every date in the files, from a clone and from what git archive
writes; the checksums in sha256sum's form; the wheels' names with sorted
tag sets."""

import os
import shutil
import subprocess
import sys
import tarfile

import pytest

from conftest import HERE
from parts import Part

ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tools"))
import release  # noqa: E402

pytestmark = pytest.mark.part(Part.RELEASE_TOOLS)
COMMIT_TIME = 981173106  # 2001-02-03 04:05:06 UTC


def git(repo, *argv, **kwargs):
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "a", "GIT_AUTHOR_EMAIL": "a@example.invalid",
           "GIT_COMMITTER_NAME": "a", "GIT_COMMITTER_EMAIL": "a@example.invalid",
           "GIT_AUTHOR_DATE": f"@{COMMIT_TIME} +0000", "GIT_COMMITTER_DATE": f"@{COMMIT_TIME} +0000"}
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
    assert [line.split("  ", 1)[1] for line in (tmp_path / release.SUMS).read_text().splitlines()] == \
        ["a b.tar.gz", "b.whl"]
    subprocess.run(["sha256sum", "--check", "--strict", "--quiet", release.SUMS], cwd=tmp_path, check=True)
    (tmp_path / "b.whl").write_bytes(b"\0\2wheel")
    assert subprocess.run(["sha256sum", "--check", "--quiet", release.SUMS], cwd=tmp_path,
                          capture_output=True).returncode != 0


@pytest.mark.parametrize("name, expected", [
    ("p-1.0-cp38-cp38-manylinux_2_5_x86_64.manylinux1_x86_64.whl",
     "p-1.0-cp38-cp38-manylinux1_x86_64.manylinux_2_5_x86_64.whl"),
    ("p-1.0-cp313-cp313-manylinux2014_s390x.manylinux_2_17_s390x.whl",
     "p-1.0-cp313-cp313-manylinux2014_s390x.manylinux_2_17_s390x.whl"),
    ("p-1.0-py3.py2-none-any.whl", "p-1.0-py2.py3-none-any.whl"),
    ("p-1.0-1-cp39-cp39-win_amd64.whl", "p-1.0-1-cp39-cp39-win_amd64.whl"),
])
def test_wheel_names_sort_their_tag_sets(name, expected):
    assert release.sorted_tags(name) == expected


def test_every_target_has_a_lock_of_its_pinned_tools():
    # A pin changed without ./dev lock, or a target without a lock, fails
    # here at once rather than when its environment is made.
    import environments
    import pins

    for target in environments.targets():
        needed = pins.requirements(environments.environment_of(target), target)
        locked = {entry.name: entry for entry in pins.read(pins.lock_file(target), needed)}
        assert set(needed) <= set(locked) and "pip" in locked, target
        for pin in pins.PINS:
            if pin.applies(target.minor) and pin.name in locked:
                assert locked[pin.name].version == pin.version, (target, pin)
        assert all(len(entry.sha256) == 64 for entry in locked.values()), target
    dev = {entry.name: entry.version for entry in pins.read(pins.DEV_LOCK, pins.DEV_REQUIREMENTS)}
    assert all(dev[pin.name] == pin.version for pin in pins.PINS if pin.name in dev)
