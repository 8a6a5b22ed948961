"""Properties of the deliverable file and of the wheel that carries it.

A Linux deliverable (ELF) is read with readelf.  A Windows one (PE) is read
by the small reader below, in the interpreter under test itself: its
headers, export and import tables are compared with what MSVC gives the
interpreter's own extension modules.
"""

import base64
import csv
import email.parser
import hashlib
import io
import json
import os
import pathlib
import re
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import CONFIG, DEBUG_INTERPRETER, EXT_SUFFIX, SANITIZED, VERSION
from pellwick_tools.binaries import Elf, PortableExecutable
from pellwick_tools.identity import PACKAGE_PATH, ROOT, project_version

# The file as it ships: the core of the suite, which every CI run proves on
# every target.
pytestmark = pytest.mark.core

release_build = pytest.mark.skipif(SANITIZED, reason="a sanitizer build links its runtime and keeps symbols")
TAG = f"cp{VERSION[0]}{VERSION[1]}"
# A debug interpreter (Py_DEBUG) has an ABI of its own: cp311d.
ABI = TAG + ("d" if DEBUG_INTERPRETER else "")
WINDOWS_SUFFIX = f".{TAG}-win_amd64.pyd"
PACKAGE = PACKAGE_PATH


class Binary:
    """The deliverable as the platform sees it: readelf's view of an ELF
    file, the reader's of a PE file."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.format = "pe" if path.read_bytes()[:2] == b"MZ" else "elf"
        self.pe = PortableExecutable(path) if self.format == "pe" else None
        self.elf = Elf(path) if self.format == "elf" else None

    def exports(self):
        return self.pe.exports() if self.format == "pe" else self.elf.exports()

    def needed(self):
        if self.format == "pe":
            return sorted(name.lower() for name in self.pe.imported_dlls())
        return self.elf.needed()


def version_of(name):
    """(2, 17) of "GLIBC_2.17"."""
    return tuple(int(part) for part in name[len("GLIBC_") :].split("."))


def policy_glibc():
    """The glibc release that the wheel under test's manylinux tag promises
    (manylinux_2_5_i686: 2.5), or None without one."""
    found = re.findall(r"manylinux_(\d+)_(\d+)_", CONFIG.wheel or "")
    return min((int(a), int(b)) for a, b in found) if found else None


def oldest_c_library_version(binary):
    """The oldest symbol version that this process's C library defines: the
    architecture's first glibc (GLIBC_2.2.5 on x86-64, 2.0 on i386, 2.4 on
    32-bit ARM, 2.17 on AArch64, ...), all that a deliverable which runs on
    any of its releases may need."""
    maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
    libc = next(line.split()[-1] for line in maps if re.search(r"/libc(\.so\.6|-[0-9.]+\.so)$", line))
    return min(Elf(pathlib.Path(libc), binary.elf.tool).c_library_versions(), key=version_of)


@pytest.fixture(scope="module")
def binary(deliverable):
    found = Binary(deliverable)
    if found.format == "elf" and not found.elf.tool:
        pytest.skip("reading an ELF file needs binutils (readelf)")
    return found


windows_only = pytest.mark.skipif(sys.platform != "win32", reason="compared with the Windows interpreter's own modules")


@windows_only
def test_pe_reader_reads_the_interpreters_own_module():
    # What the checks below rely on, seen in a file whose contents are known:
    # _socket, which the interpreter's own build ships.
    own = PortableExecutable(pathlib.Path(sys.base_prefix) / "DLLs" / "_socket.pyd")
    assert own.exports() == ["PyInit__socket"]
    dlls = [name.lower() for name in own.imported_dlls()]
    assert {"ws2_32.dll", "kernel32.dll", f"python{VERSION[0]}{VERSION[1]}.dll"} <= set(dlls)
    assert own.machine == 0x8664


def test_file_name_carries_the_interpreters_suffix(deliverable):
    pe = deliverable.read_bytes()[:2] == b"MZ"
    assert deliverable.name == "pellwick" + (WINDOWS_SUFFIX if pe else EXT_SUFFIX)


def test_is_built_for_the_interpreters_machine(binary):
    # The word size, byte order and machine of the interpreter that loads
    # it: a build for another architecture, or the host's under a cross
    # build, would not load, and its tag would name the wrong platform.
    if binary.format == "pe":
        assert binary.pe.machine == PortableExecutable(pathlib.Path(sys.executable)).machine
        return
    interpreter = Elf(pathlib.Path(os.path.realpath(sys.executable)))
    assert binary.elf.identity() == interpreter.identity()
    assert binary.elf.identity()[:2] == (sys.maxsize > 2**32, sys.byteorder == "little")


def test_exports_only_the_entry_point(binary):
    assert binary.exports() == ["PyInit_pellwick"]


def test_counts_references_as_the_interpreter_does(binary):
    # A debug interpreter's Py_INCREF and Py_DECREF keep its reference total
    # and check for negative counts; an extension built with the release
    # configuration would run, and the total would drift with every
    # reference it takes or releases.
    if binary.format == "pe":
        pytest.skip("no debug interpreter on Windows here")
    names = binary.elf.imported_names()
    assert ("_Py_NegativeRefcount" in names) == DEBUG_INTERPRETER, sorted(names)


@release_build
def test_depends_on_the_interpreter_and_the_c_library_only(binary):
    if binary.format == "pe":
        # The interpreter's DLL and MSVC's runtime as the interpreter itself
        # links it: VCRUNTIME140.dll and the Universal CRT's api-ms-win-crt-*
        # sets; not the system's legacy msvcrt.dll, and no C++ runtime
        # (msvcp140.dll).
        needed = binary.needed()
        universal_crt = [name for name in needed if name.startswith("api-ms-win-crt-")]
        assert universal_crt
        assert sorted(set(needed) - set(universal_crt)) == [
            "kernel32.dll",
            f"python{VERSION[0]}{VERSION[1]}.dll",
            "vcruntime140.dll",
        ]
    else:
        # The C library at most: GCC 12 calls memmove, a newer GCC (the one of
        # the Debian testing root that builds 3.14 and 3.15) inlines it and
        # the module needs no shared library at all.  Of the C library no
        # symbol version newer than the glibc that the wheel's oldest policy
        # names (the architecture's first glibc where no wheel is named):
        # on i386 the C runtime's start files take __cxa_finalize at
        # GLIBC_2.1.3, past its first release (2.0) and short of the
        # policy's 2.5.
        assert set(binary.needed()) <= {"libc.so.6"}
        newest = policy_glibc() or version_of(oldest_c_library_version(binary))
        versions = binary.elf.c_library_versions()
        assert all(version_of(v) <= newest for v in versions), versions


@release_build
def test_is_stripped_of_symbols_and_debug_information(binary):
    if binary.format == "pe":
        assert (binary.pe.symbol_table, binary.pe.symbol_count) == (0, 0)
        assert [name for name, *_ in binary.pe.sections if name.startswith(".debug")] == []
        # No program database is named (nor the build machine's path to it).
        assert PortableExecutable.CODEVIEW not in binary.pe.debug_entry_types()
    else:
        sections = binary.elf.section_names()
        assert [name for name in sections if name.startswith(".debug_")] == []
        assert ".symtab" not in sections


@windows_only
def test_is_linked_by_the_interpreters_toolset(binary):
    # MSVC 14.x's linker: the toolset whose C runtime the interpreter uses.
    assert (binary.pe.machine, binary.pe.linker_major) == (0x8664, 14)


def test_is_hardened_as_the_platform_builds_its_libraries(binary):
    if binary.format == "pe":
        # The DllCharacteristics of the interpreter's own modules: address
        # space layout randomisation with high entropy, a non-executable
        # stack and heap (HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT).
        own = PortableExecutable(pathlib.Path(sys.base_prefix) / "DLLs" / "_socket.pyd")
        assert binary.pe.dll_characteristics == own.dll_characteristics
        assert binary.pe.dll_characteristics & 0x0160 == 0x0160
        return
    segments = binary.elf.program_headers()
    assert "GNU_RELRO" in segments
    stack = [line for line in segments.splitlines() if "GNU_STACK" in line]
    assert stack and "RWE" not in stack[0]
    flags = binary.elf.dynamic_flags()
    assert any("BIND_NOW" in f or "NOW" in f for f in flags)


@release_build
def test_carries_the_control_flow_protection_of_the_interpreters_own_modules(binary):
    # Whatever the platform's build of the interpreter's own extension
    # modules marks (trixie and later mark theirs on 64-bit ARM): a loader
    # that enforces a feature enforces it only for objects that carry it.
    if binary.format == "pe":
        pytest.skip("the Windows build's protections are its DllCharacteristics, compared above")
    own = sorted(pathlib.Path(sysconfig.get_config_var("DESTSHARED") or "").glob("*.so"))
    if not own:
        pytest.skip("this interpreter has no extension modules of its own to compare with")
    assert Elf(own[0]).gnu_properties() <= binary.elf.gnu_properties()


def test_test_tools_are_not_installed(deliverable):
    package = deliverable.parent
    installed = sorted(p.name for p in package.iterdir())
    assert [n for n in installed if "probe" in n or "shim" in n] == []


@pytest.mark.skipif(not CONFIG.wheel, reason="the session names no wheel under test")
def test_wheel_holds_the_package_with_its_record():
    wheel = CONFIG.path("wheel")
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, version, python_tag, abi_tag) == ("tulvane_genai_pellwick", project_version(), TAG, ABI)
    # Each compressed tag set in its sorted order, as installers and indexes
    # expect one file name for one set of tags.
    for tags in (python_tag, abi_tag, platform_tag):
        assert tags.split(".") == sorted(tags.split(".")), wheel.name
    dist_info = f"{name}-{version}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        # One layout for every wheel: files only, no entries for folders.
        assert [n for n in archive.namelist() if n.endswith("/")] == []
        files = {n: archive.read(n) for n in archive.namelist()}
    suffix = WINDOWS_SUFFIX if platform_tag == "win_amd64" else EXT_SUFFIX
    package_files = sorted(n for n in files if not n.startswith(dist_info + "/"))
    # The module's own files only: the parent packages belong to the
    # framework (or are namespace portions), so no __init__.py of theirs.
    assert package_files == sorted(
        [
            f"{PACKAGE}/pellwick.py",
            f"{PACKAGE}/pellwick.pyi",
            f"{PACKAGE}/pellwick{suffix}",
            f"{PACKAGE}/py.typed",
        ]
    )

    wheel_file = files[f"{dist_info}/WHEEL"].decode()
    assert "Root-Is-Purelib: false" in wheel_file
    # One Tag line for each platform of the file name's compressed tag set
    # (auditwheel names a manylinux wheel by every policy it meets).
    assert sorted(line.split(": ", 1)[1] for line in wheel_file.splitlines() if line.startswith("Tag:")) == sorted(
        f"{TAG}-{ABI}-{tag}" for tag in platform_tag.split(".")
    )
    metadata = email.parser.HeaderParser().parsestr(files[f"{dist_info}/METADATA"].decode())
    assert (metadata["Name"], metadata["Version"]) == ("tulvane-genai-pellwick", project_version())
    # The license as an SPDX expression with its file beside the metadata,
    # and the classifiers that an index filters on.
    assert metadata["License-Expression"] and metadata["License-File"] == "LICENSE"
    assert files[f"{dist_info}/licenses/LICENSE"] == pathlib.Path(ROOT, "LICENSE").read_bytes()
    classifiers = metadata.get_all("Classifier")
    assert "Typing :: Typed" in classifiers
    assert f"Programming Language :: Python :: {VERSION[0]}.{VERSION[1]}" in classifiers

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


# What each wheel's bill of materials names beside the package and its
# sources: the tools of a compiled module's build, and of pellwick.py's alone.
SBOM_TOOLS = {
    "wheel": {"cmake", "scikit-build-core", "cpython-headers"},
    "pure_wheel": {"cmake", "scikit-build-core", "cpython"},
}


@pytest.mark.parametrize("which", sorted(SBOM_TOOLS))
def test_wheel_carries_its_bill_of_materials(which):
    """One CycloneDX 1.6 document in .dist-info/sboms/ (PEP 770): the
    package, each source of the build with the digest of that file in the
    source distribution (or the tree, which the suite's sessions build
    from), and the build's tools with their versions."""
    if not CONFIG.path(which):
        pytest.skip(f"the session names no {which.replace('_', ' ')}")
    with zipfile.ZipFile(CONFIG.path(which)) as archive:
        boms = [n for n in archive.namelist() if re.fullmatch(r"[^/]+\.dist-info/sboms/[^/]+\.cdx\.json", n)]
        assert len(boms) == 1, archive.namelist()
        bom = json.loads(archive.read(boms[0]))
    assert (bom["bomFormat"], bom["specVersion"]) == ("CycloneDX", "1.6")
    component = bom["metadata"]["component"]
    assert (component["name"], component["version"]) == ("tulvane-genai-pellwick", project_version())
    assert component["purl"] == f"pkg:pypi/tulvane-genai-pellwick@{project_version()}"

    named = {c["name"]: c["hashes"][0]["content"] for c in bom["components"]}
    if CONFIG.sdist:
        with tarfile.open(CONFIG.sdist) as sdist:
            shipped = {m.name.split("/", 1)[1]: sdist.extractfile(m).read() for m in sdist.getmembers() if m.isfile()}
    else:
        shipped = {name: pathlib.Path(ROOT, name).read_bytes() for name in named if pathlib.Path(ROOT, name).is_file()}
    assert {name: hashlib.sha256(shipped[name]).hexdigest() for name in named if name in shipped} == named
    expected = {"CMakeLists.txt", "pyproject.toml", f"{PACKAGE}/pellwick.py", f"{PACKAGE}/derive_catalogue.py"}
    if which == "wheel":
        expected |= {f"{PACKAGE}/pellwick.cpp", "runtime/runtime.h", "runtime/interpreter_forms.h"}
    assert expected <= set(named)

    tools = {t["name"]: t for t in bom["metadata"]["tools"]["components"]}
    assert SBOM_TOOLS[which] <= set(tools) and all(t["version"] for t in tools.values())
    if which == "wheel":
        # Built by this interpreter's pip, against its headers, by GCC or MSVC.
        assert tools["cpython-headers"]["version"] == "{}.{}.{}".format(*sys.version_info[:3])
        assert {"GNU", "MSVC"} & set(tools)


@pytest.mark.skipif(not CONFIG.sdist, reason="the session names no source distribution")
def test_source_distribution_holds_the_sources_only():
    # What a build needs, and nothing that a run leaves in the tree (byte
    # code, built modules) nor the developer's tooling.
    tree = pathlib.Path(__file__).resolve().parents[1]
    sources = [
        p
        for folder in ("runtime", PACKAGE)
        for p in (tree / folder).iterdir()
        if p.is_file() and (p.suffix in (".cpp", ".h", ".py", ".pyi") or p.name == "py.typed")
    ]
    with tarfile.open(CONFIG.sdist) as archive:
        shipped = sorted(m.name.split("/", 1)[1] for m in archive.getmembers() if m.isfile())
    assert shipped == sorted(
        [
            "PKG-INFO",
            "pyproject.toml",
            "CMakeLists.txt",
            "README.md",
            "LICENSE",
            *(p.relative_to(tree).as_posix() for p in sources),
        ]
    )
