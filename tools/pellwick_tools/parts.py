"""The suite's parts: groups of tests that run on some targets only, where
running them on every target would prove nothing more (pellwick_tools/plan.py says
where each runs, and why).

A test joins a part with ``@pytest.mark.part(Part.NAME)``; the suite skips
it wherever its part does not run, with the plan's reason, and refuses a
marker that names no part (conftest.py).  This module is the one list of the
parts, for the plan and for the suite; it imports nothing but the standard
library, since the suite imports it in every target's interpreter.
"""

import enum


class Part(str, enum.Enum):
    SECOND_BUILD = "second build"
    CHANGED_CATALOGUE = "changed catalogue"
    CATALOGUE_AT_SCALE = "catalogue at scale"
    PLANTED_LEAK = "planted leak"
    PLANTED_LEAK_NOT_PLACED = "planted leak, not placed"
    PLANTED_HANDLED_EXCEPTION = "planted handled exception"
    COEXISTENCE = "coexistence"
    INDEX_INSTALL = "install from an index"
    PYPY_INSTALL = "install on PyPy"
    TYPE_CHECKING = "type checking"
    STUBTEST = "stubtest"
    DIFFERENTIAL_SELF_CHECK = "differential self-check"
    REGRESSION_CASES = "regression cases"
    DOCUMENTATION = "documentation"
    TOOLING = "tooling"

    def __str__(self) -> str:
        return self.value


# The parts that build beside the deliverable: they test the build, whatever
# the catalogue, and the sessions that run the suite on another catalogue
# or without the builds leave them to tests-TARGET.
BUILD_PARTS = (Part.SECOND_BUILD, Part.CHANGED_CATALOGUE, Part.CATALOGUE_AT_SCALE)
