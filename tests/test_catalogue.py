"""The catalogue the compiled module defines, against the interpreter's own
execution of pellwick.py, and the line that a failure at each of its
statements names: the core of the suite, which every CI run proves on
every target."""

import inspect
import shutil
import sys

import pytest

from catalogue_checks import SCENARIO, failure_plan
from conftest import MODULE, PARENT_LAYOUTS, SOURCE, Scenario

# Every scenario here holds with the module's parents as namespace portions
# and inside the framework's regular packages.
pytestmark = [pytest.mark.parametrize("parents", PARENT_LAYOUTS, indirect=True, scope="module"), pytest.mark.core]

DOC = (
    "\n"
    "    Enumerates the supported Pellwick Sentence Transformer models.\n"
    "\n"
    "    Members:\n"
    "        **ALL_MPNET_BASE_V2**: Represents the 'sentence-transformers/all-mpnet-base-v2' model.\n"
    "        **ALL_MINILM_L6_V2**: Represents the 'sentence-transformers/all-MiniLM-L6-v2' model.\n"
    "    "
)


@pytest.fixture(scope="module")
def compiled(tmp_path_factory, parents):
    from conftest import Scenario

    return Scenario(tmp_path_factory.mktemp("compiled"), parents).run(
        """
        import tulvane_genai.components.embedding_model.pellwick as m
        emit(catalogue(m))
        """
    )


def test_docstring_is_stored_exactly(compiled):
    doc = compiled["PellwickEmbeddingModel"]["doc"]
    assert doc == DOC
    assert len(doc) == 274 and doc.startswith("\n") and doc.endswith("\n    ")
    assert compiled["PellwickEmbeddingProcessor"]["doc"] in (None, "An enumeration.")


def test_matches_the_interpreted_source(compiled, scenario):
    interpreted = scenario.run(
        f"""
        import importlib.util
        sys.dont_write_bytecode = True  # the source tree stays as it is
        spec = importlib.util.spec_from_file_location(NAME, {str(SOURCE)!r})
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        emit(catalogue(m))
        """
    )
    compiled = {name: dict(cls) for name, cls in compiled.items()}
    source_doc = interpreted["PellwickEmbeddingModel"].pop("doc")
    compiled_doc = compiled["PellwickEmbeddingModel"].pop("doc")
    assert compiled == interpreted
    # 3.13 strips the common indentation of docstrings when it compiles
    # source; the compiled module keeps the text exactly as stored.
    if sys.version_info >= (3, 13):
        assert len(source_doc) == 254
        assert inspect.cleandoc(source_doc) == inspect.cleandoc(compiled_doc)
    else:
        assert source_doc == compiled_doc


def test_catalogue_contents(compiled):
    model, processor = compiled["PellwickEmbeddingModel"], compiled["PellwickEmbeddingProcessor"]
    assert model["members"] == [
        ["ALL_MPNET_BASE_V2", "sentence-transformers/all-mpnet-base-v2"],
        ["ALL_MINILM_L6_V2", "sentence-transformers/all-MiniLM-L6-v2"],
        ["CLIP_VIT_BASE_PATCH32", "openai/clip-vit-base-patch32"],
    ]
    assert processor["members"] == [["CLIP_VIT_BASE_PATCH32", "openai/clip-vit-base-patch32"]]
    for name, cls in compiled.items():
        assert cls["module"] == "tulvane_genai.components.embedding_model.pellwick"
        assert cls["qualname"] == name
        assert cls["orig_bases"] is False
        assert cls["bases"] == ["enum.Enum"]


def test_enumeration_behaviour_and_module_namespace(scenario):
    result = scenario.run(
        """
        import enum, pickle
        import tulvane_genai.components.embedding_model.pellwick as m
        Model, Processor = m.PellwickEmbeddingModel, m.PellwickEmbeddingProcessor
        clip = Model("openai/clip-vit-base-patch32")
        emit({
            "by_value": clip is Model.CLIP_VIT_BASE_PATCH32,
            "distinct_members": Model.CLIP_VIT_BASE_PATCH32 is not Processor.CLIP_VIT_BASE_PATCH32,
            "different_classes": type(Processor.CLIP_VIT_BASE_PATCH32) is Processor,
            "same_value_object": Model.CLIP_VIT_BASE_PATCH32.value is Processor.CLIP_VIT_BASE_PATCH32.value,
            "enum": m.Enum is enum.Enum,
            "test": m.__test__ == {} and type(m.__test__) is dict,
            "pickle": all(pickle.loads(pickle.dumps(x, p)) is x
                          for x in [*Model, *Processor] for p in range(pickle.HIGHEST_PROTOCOL + 1)),
            "keys": sorted(m.__dict__),
        })
        """
    )
    keys = result.pop("keys")
    assert all(result.values()), result
    # Only what creation, execution and the body put there, plus __spec__
    # from the import system: no functions of its own.
    assert keys == sorted([
        "Enum", "PellwickEmbeddingModel", "PellwickEmbeddingProcessor", "__test__", "__builtins__",
        "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__",
    ])


def test_unknown_value_is_refused_by_the_enumeration(scenario):
    result = scenario.run(
        """
        import tulvane_genai.components.embedding_model.pellwick as m
        try:
            m.PellwickEmbeddingModel("openai/unknown")
            outcome = "found"
        except ValueError as exc:
            outcome = str(exc)
        emit(outcome)
        """
    )
    assert "'openai/unknown' is not a valid PellwickEmbeddingModel" in result


def test_a_failure_at_each_statement_names_its_line(scenario, tmp_path):
    """Every statement of pellwick.py made to fail in turn (the import, each
    class's base lookup and metaclass call, each member's store), one
    process for all: the compiled module's traceback names the line that
    the source's own names, the one the plan read from the source."""
    plan = failure_plan(SOURCE)
    source = tmp_path / "source"
    package = source.joinpath(*MODULE.split(".")[:-1])
    package.mkdir(parents=True)
    shutil.copy(SOURCE, package / "pellwick.py")
    compiled = scenario.run(SCENARIO.format(plan=plan))
    interpreted = Scenario(tmp_path, source).run(SCENARIO.format(plan=plan))
    assert compiled["file"] != "pellwick.py" and interpreted["file"] == "pellwick.py"
    assert compiled["failures"] == interpreted["failures"]
    assert {label: outcome[2] for label, outcome in compiled["failures"].items()} == \
        {label: line for label, *_, line in plan}
