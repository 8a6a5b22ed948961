"""A catalogue of 10,000 members (tests/catalogues/scaled.py: twenty classes
of 500), built as a maintainer's edit of pellwick.py would be: the compiled
module defines what the interpreter's execution of the same source defines,
and a failure late in it names its line as the source does.

The session builds it for one x86-64 target of each form (noxfile.py's
NOT_RUN says which) and names the wheel in PELLWICK_SCALED_WHEEL; the wheel
carries the source it was built from beside the compiled module."""

import os
import zipfile

import pytest

from catalogue_checks import SCENARIO, comparable, failure_plan
from conftest import MODULE, Scenario, not_run

MEMBERS = 10000
PACKAGE = "/".join(MODULE.split(".")[:-1])

pytestmark = [not_run("catalogue at scale"),
              pytest.mark.skipif(not os.environ.get("PELLWICK_SCALED_WHEEL"),
                                 reason="PELLWICK_SCALED_WHEEL names the wheel of the scaled catalogue")]


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """{"compiled": the wheel's files, "source": its pellwick.py alone}."""
    compiled = tmp_path_factory.mktemp("scaled-compiled")
    with zipfile.ZipFile(os.environ["PELLWICK_SCALED_WHEEL"]) as wheel:
        wheel.extractall(compiled, [n for n in wheel.namelist() if n.startswith("tulvane_genai/")])
    source = tmp_path_factory.mktemp("scaled-source")
    (source / PACKAGE).mkdir(parents=True)
    (source / PACKAGE / "pellwick.py").write_bytes((compiled / PACKAGE / "pellwick.py").read_bytes())
    return {"compiled": compiled, "source": source}


@pytest.fixture(scope="module")
def plan(sites):
    """Failures at the first and last statements and in the middle: the
    import, the first member, a member and the base lookup of a class in
    the middle, and the last class's last member and metaclass call."""
    source = sites["source"] / PACKAGE / "pellwick.py"
    steps = failure_plan(source)
    members = [label for label, how, *_ in steps if how == "refuse store"]
    bases = [label for label, how, *_ in steps if how == "forget Enum after"]
    chosen = {"import of enum", members[0], members[len(members) // 2], bases[len(bases) // 2], members[-1],
              next(label for label, how, *_ in reversed(steps) if how == "refuse class")}
    return failure_plan(source, chosen)


@pytest.fixture(scope="module")
def outcomes(sites, plan, tmp_path_factory):
    code = SCENARIO.format(plan=plan)
    return {kind: Scenario(tmp_path_factory.mktemp(kind), site).run(code, timeout=600)
            for kind, site in sites.items()}


def test_compiled_module_defines_what_its_source_defines(outcomes):
    compiled, source = outcomes["compiled"], outcomes["source"]
    assert compiled["file"] != "pellwick.py" and source["file"] == "pellwick.py"
    classes = compiled["catalogue"]["classes"]
    assert (len(classes), sum(len(c["members"]) for c in classes.values())) == (20, MEMBERS)
    assert comparable(compiled["catalogue"]) == comparable(source["catalogue"])


def test_failures_late_in_it_name_their_lines_as_the_source_does(outcomes, plan):
    compiled, source = outcomes["compiled"]["failures"], outcomes["source"]["failures"]
    assert compiled == source
    assert {label: outcome[2] for label, outcome in compiled.items()} == {label: line for label, *_, line in plan}
