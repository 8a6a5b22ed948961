"""Properties of the installed deliverable file itself."""

import shutil
import subprocess
import sys

import pytest

from conftest import EXT_SUFFIX, SANITIZED

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or not shutil.which("readelf"), reason="reads ELF with binutils"
)
release_build = pytest.mark.skipif(SANITIZED, reason="a sanitizer build links its runtime and keeps symbols")


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args], capture_output=True, text=True, check=True).stdout


def test_file_name_carries_the_interpreters_suffix(deliverable):
    assert deliverable.name == "pellwick" + EXT_SUFFIX


def test_exports_only_the_entry_point(deliverable):
    exported = []
    for line in readelf("--dyn-syms", str(deliverable)).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK"):
            exported.append(fields[7])
    assert exported == ["PyInit_pellwick"]


@release_build
def test_depends_on_the_c_library_only(deliverable):
    needed = [line.split("[", 1)[1].rstrip("]") for line in readelf("--dynamic", str(deliverable)).splitlines()
              if "(NEEDED)" in line]
    assert needed == ["libc.so.6"]


@release_build
def test_is_stripped_of_symbols_and_debug_information(deliverable):
    sections = readelf("--section-headers", str(deliverable))
    assert ".symtab" not in sections
    assert ".debug_" not in sections


def test_test_tools_are_not_installed(deliverable):
    package = deliverable.parent
    installed = sorted(p.name for p in package.iterdir())
    assert [n for n in installed if "probe" in n or "shim" in n] == []
