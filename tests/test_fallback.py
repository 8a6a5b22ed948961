"""The source fallback: pellwick.py gives the same catalogue wherever no
compiled module matches the interpreter."""

import inspect
import json
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import SUPPORT

CATALOGUE = """
import os
import tulvane_genai.components.embedding_model.pellwick as m
emit({"file": os.path.basename(m.__file__), "catalogue": catalogue(m)})
"""


def normalised(result):
    """The catalogue with the model docstring compared through
    inspect.cleandoc: 3.13 strips common indentation when it compiles source."""
    catalogue = result["catalogue"]
    model = catalogue["PellwickEmbeddingModel"]
    model["doc"] = inspect.cleandoc(model["doc"])
    return catalogue


def test_hidden_compiled_module_falls_back_to_the_source(scenario, deliverable, tmp_path):
    copy = tmp_path / "copy"
    shutil.copytree(deliverable.parents[2], copy / "tulvane_genai",
                    ignore=shutil.ignore_patterns("*.so", "*.pyd", "__pycache__"))
    compiled = scenario.run(CATALOGUE)
    source = scenario.run(f"sys.path.insert(0, {str(copy)!r})\n" + CATALOGUE)
    assert compiled["file"] == deliverable.name
    assert source["file"] == "pellwick.py"
    assert normalised(source) == normalised(compiled)


@pytest.mark.skipif(not os.environ.get("PELLWICK_PURE_WHEEL"), reason="PELLWICK_PURE_WHEEL names the pure wheel")
def test_pure_wheel_installs_and_imports(tmp_path):
    wheel = os.environ["PELLWICK_PURE_WHEEL"]
    assert wheel.endswith("-py3-none-any.whl")
    # The module's own files only, as in the compiled wheels.
    with zipfile.ZipFile(wheel) as archive:
        shipped = sorted(n for n in archive.namelist() if not n.startswith("tulvane_genai_pellwick-1.0.0.dist-info/"))
    package = "tulvane_genai/components/embedding_model"
    assert shipped == [f"{package}/pellwick.py", f"{package}/pellwick.pyi", f"{package}/py.typed"]
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "Scripts" / "python.exe") if sys.platform == "win32" else str(venv / "bin" / "python")
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--quiet", "--target", site, wheel],
                   check=True)
    out = subprocess.run([python, "-c", "from scenario_lib import *\n" + CATALOGUE], capture_output=True,
                         text=True, cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(SUPPORT)})
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.split("@@RESULT@@")[-1])
    assert result["file"] == "pellwick.py"
    assert [m[0] for m in result["catalogue"]["PellwickEmbeddingModel"]["members"]] == [
        "ALL_MPNET_BASE_V2", "ALL_MINILM_L6_V2", "CLIP_VIT_BASE_PATCH32"]
    assert result["catalogue"]["PellwickEmbeddingProcessor"]["members"] == [
        ["CLIP_VIT_BASE_PATCH32", "openai/clip-vit-base-patch32"]]
