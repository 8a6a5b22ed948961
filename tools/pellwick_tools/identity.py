"""The module's identity, written here once for the suite, its scans and the
benchmarks: its fully qualified name, its package, the file of its catalogue
and the function name that its traceback entries carry.

The catalogue's own names (its classes and members) are written nowhere:
they come from pellwick.py as it stands (oracle.py).  This module imports
nothing heavy, since every scenario process imports it through
scenario_lib."""

import os
import re

MODULE = "tulvane_genai.components.embedding_model.pellwick"
PARENT, _, SHORT_NAME = MODULE.rpartition(".")
# The package's folders, as a wheel and a source tree hold them.
PACKAGE_PARTS = tuple(PARENT.split("."))
PACKAGE_PATH = "/".join(PACKAGE_PARTS)
CATALOGUE_FILE = SHORT_NAME + ".py"
# The module's source in the tree that holds this file (a copy of the tree
# whose pellwick.py is another catalogue holds that one).
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, *PACKAGE_PARTS, CATALOGUE_FILE)
# The function of every traceback entry that a failed execution adds.
FUNCTION = "init " + MODULE


def project_version() -> str:
    """The distribution's version, written once, in pyproject.toml."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        found = re.search(r'^version = "([^"]+)"$', f.read(), re.MULTILINE)
    assert found, "pyproject.toml names no version"
    return found.group(1)
