"""Installing by name from a package index, as users do: the session's
wheels (the target's compiled wheel and the pure wheel) on a PEP 503 index
served on 127.0.0.1, and pip in --require-hashes mode, which takes the
compiled wheel where its tags match the interpreter and the pure wheel
where nothing else does."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from catalogue_checks import comparable
from conftest import CATALOGUE, CONFIG, SUITE_PATH
from pellwick_tools import package_index
from pellwick_tools.identity import CATALOGUE_FILE, project_version
from pellwick_tools.parts import Part
from test_fallback import DEFINED

pytestmark = [
    pytest.mark.part(Part.INDEX_INSTALL),
    pytest.mark.skipif(not (CONFIG.wheel and CONFIG.pure_wheel), reason="the session names no compiled and pure wheel"),
]


def install_by_name(tmp_path, files, sums_edit=None):
    """pip install tulvane-genai-pellwick==VERSION, with the digests of
    SHA256SUMS required, from an index on 127.0.0.1 of files alone, into a
    folder of its own; what a fresh interpreter then imports from it.
    sums_edit(text) -> text: SHA256SUMS as the requirement reads it."""
    root = tmp_path / "index"
    sums = package_index.write(root, files)
    if sums_edit:
        sums.write_text(sums_edit(sums.read_text(encoding="ascii")), encoding="ascii")
    requirements = tmp_path / "requirements.txt"
    requirements.write_text(package_index.requirement(sums, project_version()), encoding="utf-8")
    target = tmp_path / "site"
    with package_index.served(root) as url:
        done = subprocess.run(
            [sys.executable, "-m", "pip", *package_index.pip_install(url, str(requirements)), "--target", str(target)],
            capture_output=True,
            text=True,
            env={**os.environ, **package_index.pip_environment(os.name == "nt")},
        )
    assert done.returncode == 0, done.stdout + done.stderr
    out = subprocess.run(
        [sys.executable, "-c", "from scenario_lib import *\n" + DEFINED],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(target), *SUITE_PATH])},
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.split("@@RESULT@@")[-1])


def test_pip_takes_the_compiled_wheel_by_name(tmp_path):
    result = install_by_name(tmp_path, [CONFIG.path("wheel"), CONFIG.path("pure_wheel")])
    assert result["file"].startswith("pellwick.") and result["file"] != CATALOGUE_FILE
    # The compiled module's catalogue, as the fallback test compares it (a
    # docstring kept as written where 3.13 dedents the source's).
    assert comparable(result["catalogue"]) == comparable(CATALOGUE.defined)


def test_pip_takes_the_pure_wheel_where_no_compiled_one_matches(tmp_path):
    result = install_by_name(tmp_path, [CONFIG.path("pure_wheel")])
    assert result["file"] == CATALOGUE_FILE
    assert result["catalogue"] == CATALOGUE.defined


def test_a_file_whose_digest_is_not_required_is_refused(tmp_path):
    # The index's links carry the file's true digest; the checksums that
    # the requirement is made from say another.
    with pytest.raises(AssertionError, match="(?i)do not match the hashes"):
        install_by_name(tmp_path, [CONFIG.path("wheel")], lambda text: "0" * 64 + text[64:])


@pytest.mark.part(Part.PYPY_INSTALL)
@pytest.mark.parametrize("name", sorted(CONFIG.pypy) or ["none"])
def test_pypy_takes_the_pure_wheel(name):
    """Debian's PyPy installs by name from an index of every kind of file
    the build writes (a compiled wheel, the pure wheel, the source
    distribution) and takes the pure wheel: its tags match no compiled one,
    and a wheel comes before building the source."""
    if name not in CONFIG.pypy:
        pytest.fail("the session names no PyPy interpreter (pellwick_tools/suite.py)")
    enter = list(CONFIG.pypy[name])
    folder = CONFIG.path("pypy_folder") / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)

    def pypy(*argv):
        done = subprocess.run([*enter, *map(str, argv)], capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    pypy("/usr/bin/pypy3", "-m", "venv", folder / "venv")
    python = folder / "venv" / "bin" / "python"
    assert "PyPy" in pypy(python, "-c", "import sys; print(sys.version)")
    sums = package_index.write(folder / "index", [CONFIG.path(f) for f in ("wheel", "pure_wheel", "sdist")])
    (folder / "requirements.txt").write_text(package_index.requirement(sums, project_version()), encoding="utf-8")
    with package_index.served(folder / "index") as url:
        pypy(
            python,
            "-m",
            "pip",
            *package_index.pip_install(url, str(folder / "requirements.txt")),
            "--target",
            folder / "site",
        )
    out = pypy(
        "/usr/bin/env",
        f"PYTHONPATH={os.pathsep.join([str(folder / 'site'), *SUITE_PATH])}",
        python,
        "-c",
        "from scenario_lib import *\n" + DEFINED,
    )
    result = json.loads(out.split("@@RESULT@@")[-1])
    assert result["file"] == CATALOGUE_FILE
    assert across_versions(result["catalogue"]) == across_versions(CATALOGUE.defined)


def across_versions(catalogue):
    """The catalogue as every language version defines it: enum's own
    machinery (the dunder and sunder names of each class's dictionary) is
    the version's, and PyPy's language is not the oracle's."""
    catalogue = comparable(catalogue)
    for cls in catalogue["classes"].values():
        cls["own"] = [name for name in cls["own"] if not (name.startswith("_") and name.endswith("_"))]
    return catalogue
