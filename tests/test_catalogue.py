"""The catalogue the compiled module defines, against the interpreter's own
execution of pellwick.py, and the line that a failure at each of its
statements names: the core of the suite, which every CI run proves on
every target.  Whatever pellwick.py holds, it is the expectation."""

import pytest

from catalogue_checks import as_the_source_does, comparable, failures, lines, run_plan
from conftest import CATALOGUE, MODULE, PARENT_LAYOUTS, SOURCE, Scenario
from pellwick_tools.oracle import source_tree

# Every scenario here holds with the module's parents as namespace portions
# and inside the framework's regular packages.
pytestmark = [pytest.mark.parametrize("parents", PARENT_LAYOUTS, indirect=True, scope="module"), pytest.mark.core]

# What creation, execution and the body put into the module's dictionary,
# beside the catalogue's own names, and __spec__ from the import system:
# the module has no functions of its own.
DUNDERS = ["__test__", "__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"]


@pytest.fixture(scope="module")
def compiled(tmp_path_factory, parents):
    return Scenario(tmp_path_factory.mktemp("compiled"), parents).run(
        """
        import os
        m = importlib.import_module(NAME)
        emit({"file": os.path.basename(m.__file__), "catalogue": module_catalogue(m), "keys": sorted(m.__dict__)})
        """
    )


def test_matches_the_interpreted_source(compiled, deliverable):
    assert compiled["file"] == deliverable.name
    assert comparable(compiled["catalogue"]) == comparable(CATALOGUE.defined)
    assert compiled["keys"] == sorted([*CATALOGUE.names, *DUNDERS])


def test_each_class_as_its_statement_makes_it(compiled):
    """The docstring exactly as written (3.13 strips indentation only when it
    compiles source), the module's name, the qualified name, the one base,
    no "__orig_bases__"."""
    classes = compiled["catalogue"]["classes"]
    for cls in CATALOGUE.classes:
        made = classes[cls.name]
        if cls.doc is not None:
            assert made["doc"] == cls.doc, cls.name
        assert (made["module"], made["qualname"], made["bases"]) == (MODULE, cls.name, ["enum.Enum"]), cls.name
        assert "__orig_bases__" not in made["own"], cls.name


def test_enumeration_behaviour(scenario):
    """Each member found by its value and its name and pickled back to
    itself; members of different classes are distinct, and those with the
    same value share one value object (one constant)."""
    result = scenario.run(
        """
        import enum, pickle
        m = importlib.import_module(NAME)
        classes = [v for v in vars(m).values() if isinstance(v, type) and issubclass(v, enum.Enum) and v is not m.Enum]
        members = [x for cls in classes for x in cls]
        by_value = {}
        for x in members:
            by_value.setdefault(x.value, []).append(x)
        emit({
            "by_value": all(type(x)(x.value) is x and type(x)[x.name] is x for x in members),
            "pickle": all(pickle.loads(pickle.dumps(x, p)) is x
                          for x in members for p in range(pickle.HIGHEST_PROTOCOL + 1)),
            "distinct": len({id(x) for x in members}) == len(members),
            "one value object": all(x.value is same[0].value for same in by_value.values() for x in same),
            "enum": m.Enum is enum.Enum,
            "test": m.__test__ == {} and type(m.__test__) is dict,
        })
        """
    )
    assert all(result.values()), result


def test_unknown_value_is_refused_by_the_enumeration(scenario):
    if not CATALOGUE.classes:
        pytest.skip("the catalogue has no class")
    cls = CATALOGUE.classes[-1]
    unknown = "unknown/" + "x" * (1 + max((len(m.value) for m in cls.members), default=0))
    result = scenario.run(
        f"""
        m = importlib.import_module(NAME)
        try:
            getattr(m, {cls.name!r})({unknown!r})
            outcome = "found"
        except ValueError as exc:
            outcome = str(exc)
        emit(outcome)
        """
    )
    assert f"{unknown!r} is not a valid {cls.name}" in result


def test_a_failure_at_each_statement_names_its_line(scenario, tmp_path):
    """Every statement of pellwick.py made to fail in turn (the import, each
    class's base lookup, bases, metaclass, namespace and metaclass call,
    each member's store), one process for all: the compiled module's
    traceback names the line that the source's own names, the one the
    oracle read from the source."""
    plan = failures(CATALOGUE)
    compiled = run_plan(scenario, plan)
    interpreted = run_plan(Scenario(tmp_path, source_tree(tmp_path / "source", SOURCE)), plan)
    assert compiled["file"] != "pellwick.py" and interpreted["file"] == "pellwick.py"
    assert as_the_source_does(plan, compiled, interpreted) == {}
    assert lines(compiled) == {f.point.label: f.point.source_line for f in plan}
    assert {label: outcome[0] for label, outcome in compiled["failures"].items()} == {
        f.point.label: f.exception for f in plan
    }
