"""Type stubs (PEP 561): stubtest against the compiled module, a usage file
that type-checks, and a misspelt member that is reported."""

import re
import subprocess
import sys

import pytest

from conftest import not_run

pytest.importorskip("mypy")


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *args],
                          capture_output=True, text=True, cwd=cwd)


@not_run("stubtest")
def test_stubs_match_the_compiled_module(tmp_path, deliverable):
    allow = tmp_path / "allow.txt"
    # The module's own bookkeeping global is not part of its typed interface,
    # and the re-exported enum.Enum is the standard library's (typeshed's
    # stub and an old interpreter's enum module may disagree on it).
    allow.write_text("tulvane_genai.components.embedding_model.pellwick.__test__\n"
                     "tulvane_genai\\.components\\.embedding_model\\.pellwick\\.Enum\\..*\n")
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tulvane_genai.components.embedding_model.pellwick",
         "--allowlist", str(allow), "--ignore-unused-allowlist"],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert out.returncode == 0, out.stdout + out.stderr


USAGE = """
from tulvane_genai.components.embedding_model.pellwick import PellwickEmbeddingModel, PellwickEmbeddingProcessor

def repository(model: PellwickEmbeddingModel) -> str:
    return model.value

names: list[str] = [m.name for m in PellwickEmbeddingModel]
repo: str = repository(PellwickEmbeddingModel.CLIP_VIT_BASE_PATCH32)
processor: PellwickEmbeddingProcessor = PellwickEmbeddingProcessor("openai/clip-vit-base-patch32")
reveal_type(PellwickEmbeddingProcessor.CLIP_VIT_BASE_PATCH32.value)
"""


@pytest.mark.parametrize("body, ok, expected", [
    (USAGE, True, r'Revealed type is "(builtins\.)?str"'),
    ("from tulvane_genai.components.embedding_model.pellwick import PellwickEmbeddingModel\n"
     "PellwickEmbeddingModel.ALL_MPNET_BASE_V3\n",
     False, r'"type\[PellwickEmbeddingModel\]" has no attribute "ALL_MPNET_BASE_V3"'),
], ids=["usage type-checks", "misspelt member"])
@not_run("type checking")
def test_type_checking(tmp_path, body, ok, expected):
    (tmp_path / "usage.py").write_text("from __future__ import annotations\n" + body)
    out = mypy("usage.py", cwd=tmp_path)
    assert (out.returncode == 0) == ok, out.stdout
    assert re.search(expected, out.stdout, re.IGNORECASE), out.stdout
