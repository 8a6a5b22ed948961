"""A catalogue of 10,000 members (pellwick_tools/scaled.py: twenty classes
of 500), built as a maintainer's edit of pellwick.py would be: the compiled
module defines what the interpreter's execution of the same source defines,
and a failure late in it names its line as the source does.

The session builds it for one x86-64 target of each form (pellwick_pellwick_tools/plan.py
says which) and tells the suite where it is (scaled_wheel); the wheel
carries the source it was built from beside the compiled module."""

import zipfile

import pytest

from catalogue_checks import as_the_source_does, comparable, failures, lines, run_plan
from conftest import CONFIG, Scenario
from pellwick_tools import oracle
from pellwick_tools.identity import CATALOGUE_FILE, PACKAGE_PARTS, PACKAGE_PATH
from pellwick_tools.parts import Part

MEMBERS = 10000

pytestmark = [
    pytest.mark.part(Part.CATALOGUE_AT_SCALE),
    pytest.mark.skipif(not CONFIG.scaled_wheel, reason="the session built no scaled catalogue"),
]


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """{"compiled": the wheel's files, "source": its pellwick.py alone}."""
    compiled = tmp_path_factory.mktemp("scaled-compiled")
    with zipfile.ZipFile(CONFIG.scaled_wheel) as wheel:
        wheel.extractall(compiled, [n for n in wheel.namelist() if n.startswith(f"{PACKAGE_PARTS[0]}/")])
    return {
        "compiled": compiled,
        "source": oracle.source_tree(
            tmp_path_factory.mktemp("scaled-source"), compiled / PACKAGE_PATH / CATALOGUE_FILE
        ),
    }


@pytest.fixture(scope="module")
def plan(sites):
    """Failures at the first and last statements and in the middle: the
    import, the first member, a member and the base lookup of a class in
    the middle, and the last class's last member and metaclass call."""
    steps = failures(oracle.read(sites["source"] / PACKAGE_PATH / CATALOGUE_FILE))
    members = [f for f in steps if f.point.step == "member"]
    bases = [f for f in steps if f.point.step == "lookup_base"]
    chosen = [
        steps[0],
        members[0],
        members[len(members) // 2],
        bases[len(bases) // 2],
        members[-1],
        next(f for f in reversed(steps) if f.point.step == "create_class"),
    ]
    return [f for f in steps if f in chosen]


@pytest.fixture(scope="module")
def outcomes(sites, plan, tmp_path_factory):
    return {kind: run_plan(Scenario(tmp_path_factory.mktemp(kind), site), plan) for kind, site in sites.items()}


def test_compiled_module_defines_what_its_source_defines(outcomes):
    compiled, source = outcomes["compiled"], outcomes["source"]
    assert compiled["file"] != "pellwick.py" and source["file"] == "pellwick.py"
    classes = compiled["catalogue"]["classes"]
    assert (len(classes), sum(len(c["members"]) for c in classes.values())) == (20, MEMBERS)
    assert comparable(compiled["catalogue"]) == comparable(source["catalogue"])


def test_failures_late_in_it_name_their_lines_as_the_source_does(outcomes, plan):
    assert as_the_source_does(plan, outcomes["compiled"], outcomes["source"]) == {}
    assert lines(outcomes["compiled"]) == {f.point.label: f.point.source_line for f in plan}
