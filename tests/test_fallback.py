"""The source fallback: pellwick.py gives the same catalogue wherever no
compiled module matches the interpreter."""

import json
import os
import shutil
import sys
import zipfile

import pytest

from catalogue_checks import comparable
from conftest import CATALOGUE, CONFIG, SUITE_PATH, run_process
from pellwick_tools.identity import CATALOGUE_FILE, PACKAGE_PARTS, PACKAGE_PATH

DEFINED = """
import os
m = importlib.import_module(NAME)
emit({"file": os.path.basename(m.__file__), "catalogue": module_catalogue(m)})
"""


def test_hidden_compiled_module_falls_back_to_the_source(scenario, deliverable, tmp_path):
    copy = tmp_path / "copy"
    installed = deliverable.parents[len(PACKAGE_PARTS) - 1]
    shutil.copytree(installed, copy / PACKAGE_PARTS[0], ignore=shutil.ignore_patterns("*.so", "*.pyd", "__pycache__"))
    compiled = scenario.run(DEFINED)
    source = scenario.run(f"sys.path.insert(0, {str(copy)!r})\n" + DEFINED)
    assert compiled["file"] == deliverable.name
    assert source["file"] == CATALOGUE_FILE
    assert comparable(source["catalogue"]) == comparable(compiled["catalogue"]) == comparable(CATALOGUE.defined)


@pytest.mark.skipif(not CONFIG.pure_wheel, reason="the session built no pure wheel")
def test_pure_wheel_installs_and_imports(tmp_path):
    wheel = CONFIG.pure_wheel
    assert wheel.endswith("-py3-none-any.whl")
    # The module's own files only, as in the compiled wheels.
    with zipfile.ZipFile(wheel) as archive:
        shipped = sorted(n for n in archive.namelist() if not n.split("/")[0].endswith(".dist-info"))
    assert shipped == [f"{PACKAGE_PATH}/pellwick.py", f"{PACKAGE_PATH}/pellwick.pyi", f"{PACKAGE_PATH}/py.typed"]
    venv = tmp_path / "venv"
    run_process([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "Scripts" / "python.exe") if sys.platform == "win32" else str(venv / "bin" / "python")
    site = run_process(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    run_process([sys.executable, "-m", "pip", "install", "--no-deps", "--quiet", "--target", site, wheel], check=True)
    out = run_process(
        [python, "-c", "from scenario_lib import *\n" + DEFINED],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(SUITE_PATH)},
    )
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.split("@@RESULT@@")[-1])
    assert result["file"] == CATALOGUE_FILE
    assert result["catalogue"] == CATALOGUE.defined
