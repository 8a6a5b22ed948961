"""The environment variables that make the deliverable see another
interpreter version through the version shim (tests/native/version_shim.cpp):
preloaded where the interpreter runs from a shared libpython (pyenv's
builds), else written into the deliverable's own import table
(scenario_lib.py does it when PELLWICK_VERSION_SHIM names the shim)."""

import pathlib
import sys

# Whether the interpreter runs from a shared libpython (pyenv's builds) or is
# linked into its executable (Debian's, which still report Py_ENABLE_SHARED
# for the libpython they ship beside it).
INTERPRETER_IN_LIBPYTHON = sys.platform == "linux" and any(
    "/libpython3" in line for line in pathlib.Path("/proc/self/maps").read_text().splitlines()
)


def shim_env(tools: pathlib.Path, text=None, number=None) -> dict:
    """For the test tools' build folder: the shim, and the version text
    (Py_GetVersion) or number (Py_Version) it reports."""
    native = tools / "tests" / "native"
    if sys.platform == "win32":
        env = {"PELLWICK_VERSION_SHIM": str(native / "pellwick_version_shim.dll")}
    elif not INTERPRETER_IN_LIBPYTHON:
        # A statically linked interpreter's own definitions come first in the
        # global scope: the shim is written into the deliverable's table.
        env = {"PELLWICK_VERSION_SHIM": str(native / "libpellwick_version_shim.so")}
    else:
        env = {"LD_PRELOAD": str(native / "libpellwick_version_shim.so")}
    if text is not None:
        env["PELLWICK_FAKE_VERSION_TEXT"] = text
    if number is not None:
        env["PELLWICK_FAKE_VERSION_NUMBER"] = hex(number)
    return env
