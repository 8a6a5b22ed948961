"""Properties of the deliverable file and of the wheel that carries it.

A Linux deliverable (ELF) is read with readelf, a Windows one (PE, cross-built)
with the MinGW-w64 objdump.  The suite checks the installed file; the Windows
session also runs this module on the build machine against the cross-built
file (PELLWICK_DELIVERABLE), since Linux binutils do not run under Wine.
"""

import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

from conftest import EXT_SUFFIX, SANITIZED, VERSION

release_build = pytest.mark.skipif(SANITIZED, reason="a sanitizer build links its runtime and keeps symbols")
TAG = f"cp{VERSION[0]}{VERSION[1]}"
WINDOWS_SUFFIX = f".{TAG}-win_amd64.pyd"
PACKAGE = "tulvane_genai/components/embedding_model"


class Binary:
    """The deliverable as the platform's binutils see it."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.format = "pe" if path.read_bytes()[:2] == b"MZ" else "elf"
        if self.format == "pe":
            self.tool = shutil.which("x86_64-w64-mingw32-objdump")
        else:
            self.tool = shutil.which("readelf")

    def run(self, *args):
        return subprocess.run([self.tool, *args, str(self.path)], capture_output=True, text=True,
                              check=True).stdout

    def exports(self):
        if self.format == "pe":
            # The export name table: "\t[   0] PyInit_pellwick" lines up to
            # the next blank line.
            parts = self.run("-p").split("[Ordinal/Name Pointer] Table\n", 1)
            table = parts[1].split("\n\n", 1)[0] if len(parts) == 2 else ""
            return [line.split("]", 1)[1].strip() for line in table.splitlines()]
        exported = []
        for line in self.run("--wide", "--dyn-syms").splitlines():
            fields = line.split()
            # Num: Value Size Type Bind Vis Ndx Name
            if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK"):
                exported.append(fields[7])
        return exported

    def c_library_versions(self):
        """The symbol versions that an ELF file needs (readelf -V)."""
        return set(re.findall(r"Name: (GLIBC_[0-9.]+)", self.run("-V")))

    def needed(self):
        if self.format == "pe":
            return sorted(line.split(":", 1)[1].strip().lower() for line in self.run("-p").splitlines()
                          if "DLL Name:" in line)
        return [line.split("[", 1)[1].rstrip("]") for line in self.run("--wide", "--dynamic").splitlines()
                if "(NEEDED)" in line]

    def section_names(self):
        flag = "-h" if self.format == "pe" else "--section-headers"
        return self.run(*(["--wide"] if self.format == "elf" else []), flag)


@pytest.fixture(scope="module")
def binary(deliverable):
    found = Binary(deliverable)
    if not found.tool:
        message = f"reading a {found.format.upper()} file needs binutils"
        if os.environ.get("PELLWICK_DELIVERABLE"):
            pytest.fail(message)  # the build machine's check of a cross-built file must run
        pytest.skip(message + " (the Windows session checks the cross-built file on the build machine)")
    return found


def test_file_name_carries_the_interpreters_suffix(deliverable):
    pe = deliverable.read_bytes()[:2] == b"MZ"
    assert deliverable.name == "pellwick" + (WINDOWS_SUFFIX if pe else EXT_SUFFIX)


def test_exports_only_the_entry_point(binary):
    assert binary.exports() == ["PyInit_pellwick"]


@release_build
def test_depends_on_the_interpreter_and_the_c_library_only(binary):
    if binary.format == "pe":
        # No libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll.
        assert binary.needed() == sorted(["kernel32.dll", "msvcrt.dll", f"python{VERSION[0]}{VERSION[1]}.dll"])
    else:
        # The C library at most: GCC 12 calls memmove, a newer GCC (the one of
        # the Debian testing root that builds 3.14 and 3.15) inlines it and
        # the module needs no shared library at all.  Of the C library only
        # the x86-64 baseline's symbol versions.
        assert set(binary.needed()) <= {"libc.so.6"}
        assert binary.c_library_versions() <= {"GLIBC_2.2.5"}


@release_build
def test_is_stripped_of_symbols_and_debug_information(binary):
    sections = binary.section_names()
    assert ".debug_" not in sections
    if binary.format == "pe":
        assert binary.run("-t").rstrip().endswith("SYMBOL TABLE:\nno symbols")
    else:
        assert ".symtab" not in sections


def test_is_hardened_as_the_platform_builds_its_libraries(binary):
    if binary.format == "pe":
        characteristics = binary.run("-p").split("DllCharacteristics", 1)[1].split("SizeOfStackReserve", 1)[0]
        assert {"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"} <= set(characteristics.split())
    else:
        segments = binary.run("--wide", "--program-headers")
        assert "GNU_RELRO" in segments
        stack = [line for line in segments.splitlines() if "GNU_STACK" in line]
        assert stack and "RWE" not in stack[0]
        flags = [line.split() for line in binary.run("--wide", "--dynamic").splitlines() if "(FLAGS" in line]
        assert any("BIND_NOW" in f or "NOW" in f for f in flags)


def test_test_tools_are_not_installed(deliverable):
    package = deliverable.parent
    installed = sorted(p.name for p in package.iterdir())
    assert [n for n in installed if "probe" in n or "shim" in n] == []


@pytest.mark.skipif(not os.environ.get("PELLWICK_WHEEL"), reason="PELLWICK_WHEEL names the wheel under test")
def test_wheel_holds_the_package_with_its_record():
    wheel = pathlib.Path(os.environ["PELLWICK_WHEEL"])
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, version, python_tag, abi_tag) == ("tulvane_genai_pellwick", "1.0.0", TAG, TAG)
    dist_info = f"{name}-{version}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        files = {n: archive.read(n) for n in archive.namelist() if not n.endswith("/")}
    suffix = WINDOWS_SUFFIX if platform_tag == "win_amd64" else EXT_SUFFIX
    package_files = sorted(n for n in files if not n.startswith(dist_info + "/"))
    # The module's own files only: the parent packages belong to the
    # framework (or are namespace portions), so no __init__.py of theirs.
    assert package_files == sorted([
        f"{PACKAGE}/pellwick.py", f"{PACKAGE}/pellwick.pyi", f"{PACKAGE}/pellwick{suffix}", f"{PACKAGE}/py.typed",
    ])

    wheel_file = files[f"{dist_info}/WHEEL"].decode()
    assert "Root-Is-Purelib: false" in wheel_file
    assert [line.split(": ", 1)[1] for line in wheel_file.splitlines() if line.startswith("Tag:")] == \
        [f"{TAG}-{TAG}-{platform_tag}"]
    metadata = files[f"{dist_info}/METADATA"].decode()
    assert "Name: tulvane-genai-pellwick" in metadata and "Version: 1.0.0" in metadata

    # Every file is recorded with its digest and size; RECORD itself without.
    record = list(csv.reader(io.StringIO(files[f"{dist_info}/RECORD"].decode())))
    recorded = {path: (digest, size) for path, digest, size in record}
    assert sorted(recorded) == sorted(files)
    for path, (digest, size) in recorded.items():
        if path == f"{dist_info}/RECORD":
            assert (digest, size) == ("", "")
            continue
        expected = base64.urlsafe_b64encode(hashlib.sha256(files[path]).digest()).rstrip(b"=").decode()
        assert (digest, int(size)) == (f"sha256={expected}", len(files[path])), path
