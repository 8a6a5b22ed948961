"""The shipped catalogue's exact tables (tests/golden/shipped.json), which stay
as released whatever pellwick.py holds: the implementation line of
every failure point, the constant table in creation order, the docstring as
stored, and what a failure at each statement reports.

The derivation's tables for the shipped catalogue are checked here on every
target.  The build's: against this build wherever pellwick.py is the shipped
catalogue (every target, in every run), and otherwise against a build of
tests/golden/shipped.py in the golden-TARGET sessions (pellwick_tools/plan.py), where
it is this tree's pellwick.py."""

import pytest

from catalogue_checks import failures, run_plan
from conftest import GOLDEN, IMPL_LINES, IMPL_PATH, SHIPPED, SOURCE_FILE, VERSION
from pellwick_tools import oracle
from pellwick_tools.identity import FUNCTION

needs_shipped_build = pytest.mark.skipif(
    not SHIPPED,
    reason="pellwick.py is not the shipped catalogue: the golden-TARGET sessions check these tables "
    "against a build of tests/golden/shipped.py (pellwick_tools/plan.py)",
)


@pytest.mark.core
def test_the_derivation_of_the_shipped_catalogue_gives_the_golden_tables():
    """What the build derives from the shipped catalogue, in this form: its
    constants in creation order, and the lines of every failure point."""
    derive = oracle.derivation()
    shipped = oracle.read(GOLDEN.source)
    table = derive.ConstantTable(derive.read_catalogue(GOLDEN.source))
    in_form = {"": True, "PELLWICK_SWITCH_CONSTANT": IMPL_LINES, "PELLWICK_CLASS_METADATA_CONSTANT": VERSION >= (3, 13)}
    assert [(c.text, c.kind, bool(c.interned)) for c in table.constants if in_form[c.condition]] == [
        (c.text, c.kind, c.interned) for c in GOLDEN.constants
    ]
    assert [(p.label, p.source_line, p.impl_line) for p in shipped.failure_points()] == [
        (p.label, p.source_line, p.impl_line) for p in GOLDEN.body_points
    ]
    assert {c.name: c.doc for c in shipped.classes} == GOLDEN.docstrings
    [doc] = [d for d in GOLDEN.docstrings.values() if d is not None]
    assert len(doc) == 274 and doc.startswith("\n") and doc.endswith("\n    ")


@pytest.mark.core
@needs_shipped_build
def test_docstrings_are_stored_exactly(scenario):
    result = scenario.run(f"""
        m = importlib.import_module(NAME)
        emit({{name: getattr(m, name).__doc__ for name in {sorted(GOLDEN.docstrings)!r}}})
    """)
    for name, doc in GOLDEN.docstrings.items():
        if doc is None:
            assert result[name] in (None, "An enumeration."), name  # the enumeration's own (3.8 to 3.10)
        else:
            assert result[name] == doc, name


@needs_shipped_build
def test_constant_table_in_creation_order(scenario):
    """Through the probe, which the core's sessions do not build: every
    whole suite checks it (every form, natively, in every CI run)."""
    result = scenario.run(
        """
        import _pellwick_probe as probe
        probe.setup(globals())
        fresh = lambda text: "".join(list(text))  # an equal text object that is not interned
        emit([[value, value is sys.intern(fresh(value))] for value in probe.constants()])
    """,
        probe=True,
    )
    assert [text for text, _ in result] == [c.text for c in GOLDEN.constants]
    for (text, interned), constant in zip(result, GOLDEN.constants):
        # One-character texts are the interpreter's shared objects anyway.
        assert interned == constant.interned or len(text) == 1, text


@pytest.mark.core
@needs_shipped_build
def test_each_statements_failure_reports_the_golden_lines(scenario):
    """A failure at every point that Python code reaches: the entry names the
    point's source line and, with the switch on, its implementation line."""
    plan = failures(oracle.read(GOLDEN.source))
    outcome = run_plan(scenario, plan)["failures"]
    golden = {p.label: p for p in GOLDEN.body_points}
    for failure in plan:
        point = golden[failure.point.label]
        function = FUNCTION + (f" ({IMPL_PATH}:{point.impl_line})" if IMPL_LINES else "")
        assert outcome[failure.point.label][0] == failure.exception, failure.point.label
        assert outcome[failure.point.label][3] == [[SOURCE_FILE, point.source_line, function]], failure.point.label
