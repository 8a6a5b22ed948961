"""A changed catalogue: the module built from an edited pellwick.py
(tests/catalogues/changed.py: members added and removed, a value changed, a
docstring added, a third class whose docstring holds non-ASCII text, a
class header over three lines, a private member name) defines what that
source defines, and fails where it fails; a catalogue the module cannot
execute (tests/catalogues/refused.py) stops the build.

The session builds both for one target of each platform and form
(noxfile.py's NOT_RUN says which) and names the results in
PELLWICK_CHANGED_WHEEL and PELLWICK_REFUSED_BUILD."""

import ast
import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import HERE, MODULE, Scenario, not_run

CHANGED = HERE / "catalogues" / "changed.py"
PACKAGE = pathlib.Path(*MODULE.split(".")[:-1])

pytestmark = not_run("changed catalogue")
needs_build = pytest.mark.skipif(not os.environ.get("PELLWICK_CHANGED_WHEEL"),
                                 reason="PELLWICK_CHANGED_WHEEL names the wheel of the changed catalogue")


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """{"compiled": a folder holding the changed wheel's files, "source": one
    holding the changed pellwick.py alone}, each to go first on the path."""
    compiled = tmp_path_factory.mktemp("changed-compiled")
    with zipfile.ZipFile(os.environ["PELLWICK_CHANGED_WHEEL"]) as wheel:
        wheel.extractall(compiled, [n for n in wheel.namelist() if n.startswith("tulvane_genai/")])
    source = tmp_path_factory.mktemp("changed-source")
    (source / PACKAGE).mkdir(parents=True)
    shutil.copy(CHANGED, source / PACKAGE / "pellwick.py")
    return {"compiled": compiled, "source": source}


def mangled(name, class_name):
    if name.startswith("__") and not name.endswith("__"):
        return "_" + class_name.lstrip("_") + name
    return name


def failure_plan():
    """[(label, how, argument, the line the failure must name)], read from
    the changed source: the import, then for every class the lookup of its
    base (made to fail by the class before it) and the metaclass call, and
    every member's store."""
    tree = ast.parse(CHANGED.read_text(encoding="utf-8"))
    plan, previous = [], None
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            plan.append(("import of enum", "no enum", None, node.lineno))
            continue
        if previous:
            plan.append((f"{node.name}: lookup of its base", "forget Enum after", previous, node.bases[0].lineno))
        plan.append((f"{node.name}: metaclass call", "refuse class", node.name, node.lineno))
        for statement in node.body:
            if isinstance(statement, ast.Assign):
                name = mangled(statement.targets[0].id, node.name)
                plan.append((f"{node.name}.{name}", "refuse store", name, statement.lineno))
        previous = node.name
    return plan


# Each failure comes from a substitute "enum" whose Enum has a metaclass of
# the scenario's own; a failed import leaves the module importable again,
# so one process runs every failure, then the import that succeeds.
SCENARIO = """
import types
real_enum = sys.modules.get("enum") or __import__("enum")
plan = {plan!r}
results = {{}}

class Refusing(dict):
    refused = None
    def __setitem__(self, key, value):
        if key == self.refused:
            raise KeyError("refused " + key)
        super().__setitem__(key, value)

def substitute(how, argument):
    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kw):
            ns = Refusing()
            if how == "refuse store":
                ns.refused = argument
            return ns
        def __new__(mcls, name, bases, ns):
            if how == "refuse class" and name == argument:
                raise ArithmeticError("refused " + name)
            if how == "forget Enum after" and name == argument:
                del sys.modules[NAME].__dict__["Enum"]
            return super().__new__(mcls, name, bases, dict(ns))
    module = types.ModuleType("enum")
    module.Enum = type.__new__(Meta, "Enum", (), {{}})
    return module

for label, how, argument, _ in plan:
    sys.modules["enum"] = None if how == "no enum" else substitute(how, argument)
    try:
        importlib.import_module(NAME)
        results[label] = "imported"
    except Exception as exc:
        results[label] = [type(exc).__name__, str(exc), innermost_source_line(exc)]
    finally:
        sys.modules["enum"] = real_enum
        sys.modules.pop(NAME, None)

import tulvane_genai.components.embedding_model.pellwick as m
emit({{"file": os.path.basename(m.__file__), "failures": results, "catalogue": module_catalogue(m)}})
"""


@pytest.fixture(scope="module")
def outcomes(sites, tmp_path_factory):
    code = SCENARIO.format(plan=failure_plan())
    return {kind: Scenario(tmp_path_factory.mktemp(kind), site).run(code) for kind, site in sites.items()}


def comparable(catalogue):
    """The catalogue as both modules must define it: the docstrings as 3.13
    and later compile them (the compiled module keeps the text as stored)."""
    for cls in catalogue["classes"].values():
        if sys.version_info >= (3, 13) and cls["doc"] is not None:
            cls["doc"] = inspect.cleandoc(cls["doc"])
    return catalogue


@needs_build
def test_compiled_module_defines_the_changed_catalogue(outcomes, deliverable):
    compiled, source = outcomes["compiled"], outcomes["source"]
    assert compiled["file"] == deliverable.name and source["file"] == "pellwick.py"
    assert comparable(compiled["catalogue"]) == comparable(source["catalogue"])
    classes = compiled["catalogue"]["classes"]
    assert list(classes) == ["PellwickEmbeddingModel", "PellwickEmbeddingProcessor", "PellwickRerankerModel"]
    assert [m[0] for m in classes["PellwickEmbeddingModel"]["members"]] == [
        "ALL_MPNET_BASE_V2", "ALL_MINILM_L6_V2", "BGE_SMALL_EN_V1_5"]
    assert "« retrieved »" in classes["PellwickRerankerModel"]["doc"]


@needs_build
def test_failures_name_the_statements_line_as_the_source_does(outcomes):
    plan = failure_plan()
    compiled, source = outcomes["compiled"]["failures"], outcomes["source"]["failures"]
    assert compiled == source
    assert {label: outcome[2] for label, outcome in compiled.items()} == {label: line for label, *_, line in plan}


@needs_build
@not_run("type checking")
def test_stub_follows_the_changed_source(sites, tmp_path):
    pytest.importorskip("mypy")
    stub = (sites["compiled"] / PACKAGE / "pellwick.pyi").read_text(encoding="utf-8")
    assert "class PellwickRerankerModel(Enum):" in stub and "BGE_SMALL_EN_V1_5 = " in stub
    allow = tmp_path / "allow.txt"
    allow.write_text("tulvane_genai.components.embedding_model.pellwick.__test__\n"
                     "tulvane_genai\\.components\\.embedding_model\\.pellwick\\.Enum\\..*\n")
    env = {**os.environ, "PYTHONPATH": str(sites["compiled"]), "MYPYPATH": str(sites["compiled"])}
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", MODULE, "--allowlist", str(allow),
                          "--ignore-unused-allowlist"], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stdout + out.stderr


@needs_build
def test_differential_run_on_the_changed_catalogue(sites):
    """The differential tester takes the changed source as its reference and
    the module built from it as its candidate."""
    import differential

    config = differential.config_from_environment(CHANGED, site=sites["compiled"])
    budget = int(os.environ.get("PELLWICK_DIFFERENTIAL_BUDGET") or 100) // 2
    summary = differential.run(config, 2026, count=budget, jobs=2, start=900000)
    assert summary["checked"] == budget
    assert not summary["findings"], json.dumps(summary["findings"])[:4000]


@pytest.mark.skipif(not os.environ.get("PELLWICK_REFUSED_BUILD"),
                    reason="PELLWICK_REFUSED_BUILD names the outcome of building the refused catalogue")
def test_refused_catalogue_stops_the_build():
    outcome = json.loads(pathlib.Path(os.environ["PELLWICK_REFUSED_BUILD"]).read_text())
    assert outcome["status"] != 0
    assert "pellwick.py:15: a value of type int for DIMENSIONS" in outcome["output"]
    assert outcome["wheels"] == []
