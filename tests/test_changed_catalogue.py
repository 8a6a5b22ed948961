"""A changed catalogue: the module built from an edited pellwick.py
(tests/catalogues/changed.py: members added and removed, a value changed, a
docstring added, a third class whose docstring holds non-ASCII text, a
class header over three lines, a private member name) defines what that
source defines, and fails where it fails; a catalogue the module cannot
execute (tests/catalogues/refused.py) stops the build.

The session builds both for the targets that pellwick_tools/plan.py names and
tells the suite where they are (changed_wheel, refused_build)."""

import ast
import json
import os
import pathlib
import sys
import zipfile

import pytest

from catalogue_checks import as_the_source_does, comparable, failures, lines, run_plan
from conftest import CONFIG, HERE, MODULE, STUBTEST_ALLOWLIST, Scenario, run_process
from pellwick_tools import oracle
from pellwick_tools.identity import PACKAGE_PARTS
from pellwick_tools.parts import Part

CHANGED = HERE / "catalogues" / "changed.py"
PACKAGE = pathlib.Path(*PACKAGE_PARTS)

pytestmark = pytest.mark.part(Part.CHANGED_CATALOGUE)
needs_build = pytest.mark.skipif(not CONFIG.changed_wheel, reason="the session built no changed catalogue")


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """{"compiled": a folder holding the changed wheel's files, "source": one
    holding the changed pellwick.py alone}, each to go first on the path."""
    compiled = tmp_path_factory.mktemp("changed-compiled")
    with zipfile.ZipFile(CONFIG.changed_wheel) as wheel:
        wheel.extractall(compiled, [n for n in wheel.namelist() if n.startswith(f"{PACKAGE_PARTS[0]}/")])
    return {"compiled": compiled, "source": oracle.source_tree(tmp_path_factory.mktemp("changed-source"), CHANGED)}


@pytest.fixture(scope="module")
def outcomes(sites, tmp_path_factory):
    plan = failures(oracle.read(CHANGED))
    return {kind: run_plan(Scenario(tmp_path_factory.mktemp(kind), site), plan) for kind, site in sites.items()}


@needs_build
def test_compiled_module_defines_the_changed_catalogue(outcomes, deliverable):
    compiled, source = outcomes["compiled"], outcomes["source"]
    assert compiled["file"] == deliverable.name and source["file"] == "pellwick.py"
    assert comparable(compiled["catalogue"]) == comparable(source["catalogue"])
    # The classes and members as changed.py spells them, read apart from the
    # oracle: the build took the edit, not the shipped catalogue.
    # (Its private name is a member or not by the interpreter's version.)
    declared = {
        node.name: [
            t.id for stmt in node.body if isinstance(stmt, ast.Assign) for t in stmt.targets if not t.id.startswith("_")
        ]
        for node in ast.parse(CHANGED.read_text(encoding="utf-8")).body
        if isinstance(node, ast.ClassDef)
    }
    classes = compiled["catalogue"]["classes"]
    assert list(classes) == list(declared)
    for name, members in declared.items():
        assert [m[0] for m in classes[name]["members"] if not m[0].startswith("_")] == members, name
    assert any("« retrieved »" in (c["doc"] or "") for c in classes.values())


@needs_build
def test_failures_name_the_statements_line_as_the_source_does(outcomes):
    plan = failures(oracle.read(CHANGED))
    assert as_the_source_does(plan, outcomes["compiled"], outcomes["source"]) == {}
    assert lines(outcomes["compiled"]) == {f.point.label: f.point.source_line for f in plan}


@needs_build
@pytest.mark.part(Part.TYPE_CHECKING)
def test_stub_follows_the_changed_source(sites, tmp_path):
    pytest.importorskip("mypy")
    stub = (sites["compiled"] / PACKAGE / "pellwick.pyi").read_text(encoding="utf-8")
    assert "class PellwickRerankerModel(Enum):" in stub and "BGE_SMALL_EN_V1_5 = " in stub
    allow = tmp_path / "allow.txt"
    allow.write_text(STUBTEST_ALLOWLIST)
    env = {**os.environ, "PYTHONPATH": str(sites["compiled"]), "MYPYPATH": str(sites["compiled"])}
    out = run_process(
        [sys.executable, "-m", "mypy.stubtest", MODULE, "--allowlist", str(allow), "--ignore-unused-allowlist"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
    )
    assert out.returncode == 0, out.stdout + out.stderr


@needs_build
def test_differential_run_on_the_changed_catalogue(sites):
    """The differential tester takes the changed source as its reference and
    the module built from it as its candidate."""
    import differential

    config = differential.config_from_environment(CHANGED, site=sites["compiled"])
    budget = (CONFIG.differential_budget or 100) // 2
    summary = differential.run(config, 2026, count=budget, jobs=2, start=900000)
    assert summary["checked"] == budget
    assert not summary["findings"], json.dumps(summary["findings"])[:4000]


@pytest.mark.skipif(not CONFIG.refused_build, reason="the session built no refused catalogue")
def test_refused_catalogue_stops_the_build():
    outcome = json.loads(pathlib.Path(CONFIG.refused_build).read_text())
    assert outcome["status"] != 0
    assert "pellwick.py:15: a value of type int for DIMENSIONS" in outcome["output"]
    assert outcome["wheels"] == []
