"""Properties of the deliverable file and of the wheel that carries it.

A Linux deliverable (ELF) is read with readelf.  A Windows one (PE) is read
by the small reader below, in the interpreter under test itself: its
headers, export and import tables are compared with what MSVC gives the
interpreter's own extension modules.
"""

import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import DEBUG_INTERPRETER, EXT_SUFFIX, SANITIZED, VERSION
from identity import PACKAGE_PATH

# The file as it ships: the core of the suite, which every CI run proves on
# every target.
pytestmark = pytest.mark.core

release_build = pytest.mark.skipif(SANITIZED, reason="a sanitizer build links its runtime and keeps symbols")
TAG = f"cp{VERSION[0]}{VERSION[1]}"
# A debug interpreter (Py_DEBUG) has an ABI of its own: cp311d.
ABI = TAG + ("d" if DEBUG_INTERPRETER else "")
WINDOWS_SUFFIX = f".{TAG}-win_amd64.pyd"
PACKAGE = PACKAGE_PATH


class PortableExecutable:
    """The parts of a 64-bit PE file (PE32+) that the checks read."""

    EXPORT, IMPORT, DEBUG = 0, 1, 6  # data directory indexes
    CODEVIEW = 2  # debug directory entry type: a reference to a PDB file

    def __init__(self, path: pathlib.Path):
        self.data = data = path.read_bytes()
        header = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[header:header + 4] != b"PE\0\0":
            raise ValueError(f"{path} is not a PE file")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, header + 4)
        optional = header + 24
        magic, self.linker_major, self.linker_minor = struct.unpack_from("<HBB", data, optional)
        if magic != 0x20B:
            raise ValueError(f"{path} is not a 64-bit PE file")
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)]
        self.sections = []  # (name, virtual address, virtual size, file offset, file size)
        for i in range(sections):
            name, vsize, vaddr, rsize, roffset = struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, vsize, roffset, rsize))

    def offset(self, rva: int) -> int:
        for _, vaddr, vsize, roffset, rsize in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return roffset + rva - vaddr
        raise ValueError(f"address {rva:#x} lies in no section")

    def string(self, rva: int) -> str:
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def exports(self) -> list:
        rva, size = self.directories[self.EXPORT]
        if not size:
            return []
        # NumberOfNames, AddressOfFunctions, AddressOfNames
        count, _, names = struct.unpack_from("<III", self.data, self.offset(rva) + 24)
        return [self.string(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0])
                for i in range(count)]

    def imported_dlls(self) -> list:
        rva, size = self.directories[self.IMPORT]
        dlls, entry = [], self.offset(rva) if size else None
        while entry is not None:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, entry)
            if not (lookup or name or thunks):
                break
            dlls.append(self.string(name))
            entry += 20
        return dlls

    def debug_entry_types(self) -> list:
        rva, size = self.directories[self.DEBUG] if len(self.directories) > self.DEBUG else (0, 0)
        start = self.offset(rva) if size else 0
        return [struct.unpack_from("<I", self.data, start + 28 * i + 12)[0] for i in range(size // 28)]


class Binary:
    """The deliverable as the platform sees it: readelf's view of an ELF
    file, the reader's of a PE file."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.format = "pe" if path.read_bytes()[:2] == b"MZ" else "elf"
        self.pe = PortableExecutable(path) if self.format == "pe" else None
        self.tool = shutil.which("readelf") if self.format == "elf" else None

    def run(self, *args):
        return subprocess.run([self.tool, *args, str(self.path)], capture_output=True, text=True,
                              check=True).stdout

    def exports(self):
        if self.format == "pe":
            return self.pe.exports()
        return [fields[7] for fields in self.dynamic_symbols() if fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK")]

    def imported_names(self):
        """The names an ELF file takes from others (undefined dynamic symbols)."""
        return {fields[7].split("@")[0] for fields in self.dynamic_symbols() if fields[6] == "UND"}

    def dynamic_symbols(self):
        """readelf's rows of the dynamic symbols: Num: Value Size Type Bind
        Vis Ndx Name.  A bracketed note after Vis (64-bit POWER's
        "[<localentry>: 8]") is left out."""
        rows = []
        for line in self.run("--wide", "--dyn-syms").splitlines():
            fields = re.sub(r"\[[^]]*\]", " ", line).split()
            if len(fields) >= 8 and fields[0].endswith(":"):
                rows.append(fields)
        return rows

    def c_library_versions(self):
        """The symbol versions that an ELF file needs (readelf -V)."""
        return set(re.findall(r"Name: (GLIBC_[0-9.]+)", self.run("-V")))

    def identity(self):
        """(64-bit, little-endian, machine) of an ELF file, from its header."""
        ident = self.path.read_bytes()[:20]
        order = "<" if ident[5] == 1 else ">"
        return ident[4] == 2, ident[5] == 1, struct.unpack_from(order + "H", ident, 0x12)[0]

    def needed(self):
        if self.format == "pe":
            return sorted(name.lower() for name in self.pe.imported_dlls())
        return [line.split("[", 1)[1].rstrip("]") for line in self.run("--wide", "--dynamic").splitlines()
                if "(NEEDED)" in line]


def version_of(name):
    """(2, 17) of "GLIBC_2.17"."""
    return tuple(int(part) for part in name[len("GLIBC_"):].split("."))


def policy_glibc():
    """The glibc release that the wheel under test's manylinux tag promises
    (manylinux_2_5_i686: 2.5), or None without one."""
    found = re.findall(r"manylinux_(\d+)_(\d+)_", os.environ.get("PELLWICK_WHEEL", ""))
    return min((int(a), int(b)) for a, b in found) if found else None


def oldest_c_library_version(binary):
    """The oldest symbol version that this process's C library defines: the
    architecture's first glibc (GLIBC_2.2.5 on x86-64, 2.0 on i386, 2.4 on
    32-bit ARM, 2.17 on AArch64, ...), all that a deliverable which runs on
    any of its releases may need."""
    maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
    libc = next(line.split()[-1] for line in maps if re.search(r"/libc(\.so\.6|-[0-9.]+\.so)$", line))
    names = re.findall(r"Name: (GLIBC_[0-9.]+)", subprocess.run([binary.tool, "-V", libc], capture_output=True,
                                                                 text=True, check=True).stdout)
    return min(names, key=version_of)


@pytest.fixture(scope="module")
def binary(deliverable):
    found = Binary(deliverable)
    if found.format == "elf" and not found.tool:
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
    interpreter = Binary(pathlib.Path(os.path.realpath(sys.executable)))
    assert binary.identity() == interpreter.identity()
    assert binary.identity()[:2] == (sys.maxsize > 2**32, sys.byteorder == "little")


def test_exports_only_the_entry_point(binary):
    assert binary.exports() == ["PyInit_pellwick"]


def test_counts_references_as_the_interpreter_does(binary):
    # A debug interpreter's Py_INCREF and Py_DECREF keep its reference total
    # and check for negative counts; an extension built with the release
    # configuration would run, and the total would drift with every
    # reference it takes or releases.
    if binary.format == "pe":
        pytest.skip("no debug interpreter on Windows here")
    names = binary.imported_names()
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
        assert sorted(set(needed) - set(universal_crt)) == \
            ["kernel32.dll", f"python{VERSION[0]}{VERSION[1]}.dll", "vcruntime140.dll"]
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
        assert all(version_of(v) <= newest for v in binary.c_library_versions()), binary.c_library_versions()


@release_build
def test_is_stripped_of_symbols_and_debug_information(binary):
    if binary.format == "pe":
        assert (binary.pe.symbol_table, binary.pe.symbol_count) == (0, 0)
        assert [name for name, *_ in binary.pe.sections if name.startswith(".debug")] == []
        # No program database is named (nor the build machine's path to it).
        assert PortableExecutable.CODEVIEW not in binary.pe.debug_entry_types()
    else:
        sections = binary.run("--wide", "--section-headers")
        assert ".debug_" not in sections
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
    segments = binary.run("--wide", "--program-headers")
    assert "GNU_RELRO" in segments
    stack = [line for line in segments.splitlines() if "GNU_STACK" in line]
    assert stack and "RWE" not in stack[0]
    flags = [line.split() for line in binary.run("--wide", "--dynamic").splitlines() if "(FLAGS" in line]
    assert any("BIND_NOW" in f or "NOW" in f for f in flags)


def gnu_properties(binary):
    """The features an ELF file's GNU property note marks (BTI and PAC on
    64-bit ARM, IBT and SHSTK on x86), as readelf names them."""
    found = re.search(r"Properties: .*?feature: (.*)", binary.run("--wide", "--notes"))
    return set(found.group(1).replace(" ", "").split(",")) if found else set()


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
    assert gnu_properties(Binary(own[0])) <= gnu_properties(binary)


def test_test_tools_are_not_installed(deliverable):
    package = deliverable.parent
    installed = sorted(p.name for p in package.iterdir())
    assert [n for n in installed if "probe" in n or "shim" in n] == []


@pytest.mark.skipif(not os.environ.get("PELLWICK_WHEEL"), reason="PELLWICK_WHEEL names the wheel under test")
def test_wheel_holds_the_package_with_its_record():
    wheel = pathlib.Path(os.environ["PELLWICK_WHEEL"])
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, version, python_tag, abi_tag) == ("tulvane_genai_pellwick", "1.0.0", TAG, ABI)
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
    # One Tag line for each platform of the file name's compressed tag set
    # (auditwheel names a manylinux wheel by every policy it meets).
    assert sorted(line.split(": ", 1)[1] for line in wheel_file.splitlines() if line.startswith("Tag:")) == \
        sorted(f"{TAG}-{ABI}-{tag}" for tag in platform_tag.split("."))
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


@pytest.mark.skipif(not os.environ.get("PELLWICK_SDIST"), reason="PELLWICK_SDIST names the source distribution")
def test_source_distribution_holds_the_sources_only():
    # What a build needs, and nothing that a run leaves in the tree (byte
    # code, built modules) nor the developer's tooling.
    tree = pathlib.Path(__file__).resolve().parents[1]
    sources = [p for folder in ("runtime", PACKAGE) for p in (tree / folder).iterdir()
               if p.is_file() and (p.suffix in (".cpp", ".h", ".py", ".pyi") or p.name == "py.typed")]
    with tarfile.open(os.environ["PELLWICK_SDIST"]) as archive:
        shipped = sorted(m.name.split("/", 1)[1] for m in archive.getmembers() if m.isfile())
    assert shipped == sorted(["PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md",
                              *(p.relative_to(tree).as_posix() for p in sources)])
