"""Reading the deliverable's file and others like it, for the suite, the
benchmarks and the build's checks alike: what a file is built for (its
header), a 64-bit PE file's parts (a small reader of our own: Windows has no
binutils), an ELF file as binutils' readelf shows it, and the slots of an ELF
file's global offset table that the version shim rewrites.

It imports nothing beyond the standard library, so that any target's
interpreter (3.8 on, under Wine and under emulation too) can use it.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import struct
import subprocess
from typing import Callable, Literal, NamedTuple


def binary_identity(data: bytes) -> tuple[str, bool, bool, int] | tuple[str, int] | tuple[str]:
    """What a program or library file is built for, from its first bytes:
    ("elf", 64-bit, little-endian, machine) or ("pe", machine)."""
    if data[:4] == b"\x7fELF":
        order: Literal["little", "big"] = "little" if data[5] == 1 else "big"
        return "elf", data[4] == 2, order == "little", int.from_bytes(data[0x12:0x14], order)
    if data[:2] == b"MZ":
        header = int.from_bytes(data[0x3C:0x40], "little")
        return "pe", int.from_bytes(data[header + 4 : header + 6], "little")
    return ("unknown",)


class Section(NamedTuple):
    """A section of a PE file, as its section table gives it."""

    name: str
    virtual_address: int
    virtual_size: int
    file_offset: int
    file_size: int


class PortableExecutable:
    """The parts of a 64-bit PE file (PE32+) that the checks read."""

    EXPORT, IMPORT, DEBUG = 0, 1, 6  # data directory indexes
    CODEVIEW = 2  # debug directory entry type: a reference to a PDB file

    def __init__(self, path: pathlib.Path):
        self.data = data = pathlib.Path(path).read_bytes()
        header = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[header : header + 4] != b"PE\0\0":
            raise ValueError(f"{path} is not a PE file")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size, _) = struct.unpack_from(
            "<HHIIIHH", data, header + 4
        )
        optional = header + 24
        magic, self.linker_major, self.linker_minor = struct.unpack_from("<HBB", data, optional)
        if magic != 0x20B:
            raise ValueError(f"{path} is not a 64-bit PE file")
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        count = struct.unpack_from("<I", data, optional + 108)[0]
        # (virtual address, size) of each data directory.
        self.directories: list[tuple[int, int]] = [
            struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)
        ]
        self.sections: list[Section] = []
        for i in range(sections):
            name, vsize, vaddr, rsize, roffset = struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i)
            self.sections.append(Section(name.rstrip(b"\0").decode(), vaddr, vsize, roffset, rsize))

    def offset(self, rva: int) -> int:
        for _, vaddr, vsize, roffset, rsize in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return roffset + rva - vaddr
        raise ValueError(f"address {rva:#x} lies in no section")

    def string(self, rva: int) -> str:
        start = self.offset(rva)
        return self.data[start : self.data.index(b"\0", start)].decode("ascii")

    def exports(self) -> list[str]:
        rva, size = self.directories[self.EXPORT]
        if not size:
            return []
        # NumberOfNames, AddressOfFunctions, AddressOfNames
        count, _, names = struct.unpack_from("<III", self.data, self.offset(rva) + 24)
        return [self.string(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0]) for i in range(count)]

    def imported_dlls(self) -> list[str]:
        rva, size = self.directories[self.IMPORT]
        dlls: list[str] = []
        entry = self.offset(rva) if size else None
        while entry is not None:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, entry)
            if not (lookup or name or thunks):
                break
            dlls.append(self.string(name))
            entry += 20
        return dlls

    def debug_entry_types(self) -> list[int]:
        rva, size = self.directories[self.DEBUG] if len(self.directories) > self.DEBUG else (0, 0)
        start = self.offset(rva) if size else 0
        return [struct.unpack_from("<I", self.data, start + 28 * i + 12)[0] for i in range(size // 28)]


class Elf:
    """An ELF file as binutils' readelf shows it (the one on the search path,
    or the one given)."""

    def __init__(self, path: pathlib.Path, readelf: str | None = None):
        self.path = pathlib.Path(path)
        self.tool = readelf or shutil.which("readelf")

    def run(self, *args: str) -> str:
        if self.tool is None:
            raise FileNotFoundError("readelf, which reads an ELF file, is not on the search path (binutils)")
        return subprocess.run([self.tool, *args, str(self.path)], capture_output=True, text=True, check=True).stdout

    def identity(self) -> tuple[bool, bool, int] | tuple[int] | tuple[()]:
        """(64-bit, little-endian, machine), from its header."""
        return binary_identity(self.path.read_bytes()[:64])[1:]

    def dynamic_symbols(self) -> list[list[str]]:
        """readelf's rows of the dynamic symbols: Num: Value Size Type Bind
        Vis Ndx Name.  A bracketed note after Vis (64-bit POWER's
        "[<localentry>: 8]") is left out."""
        rows: list[list[str]] = []
        for line in self.run("--wide", "--dyn-syms").splitlines():
            fields = re.sub(r"\[[^]]*\]", " ", line).split()
            if len(fields) >= 8 and fields[0].endswith(":"):
                rows.append(fields)
        return rows

    def exports(self) -> list[str]:
        return [f[7] for f in self.dynamic_symbols() if f[6] != "UND" and f[4] in ("GLOBAL", "WEAK")]

    def imported_names(self) -> set[str]:
        """The names it takes from others (undefined dynamic symbols)."""
        return {f[7].split("@")[0] for f in self.dynamic_symbols() if f[6] == "UND"}

    def needed(self) -> list[str]:
        return [
            line.split("[", 1)[1].rstrip("]")
            for line in self.run("--wide", "--dynamic").splitlines()
            if "(NEEDED)" in line
        ]

    def c_library_versions(self) -> set[str]:
        """The symbol versions that it needs (readelf -V)."""
        return set(re.findall(r"Name: (GLIBC_[0-9.]+)", self.run("-V")))

    def section_names(self) -> list[str]:
        return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", self.run("--wide", "--section-headers"), re.M)

    def program_headers(self) -> str:
        return self.run("--wide", "--program-headers")

    def load_segments(self) -> int:
        return sum(1 for line in self.program_headers().splitlines() if line.split()[:1] == ["LOAD"])

    def dynamic_flags(self) -> list[list[str]]:
        return [line.split() for line in self.run("--wide", "--dynamic").splitlines() if "(FLAGS" in line]

    def relocations(self) -> list[tuple[str, str]]:
        """[(section, relocation type)] of every relocation it carries."""
        found: list[tuple[str, str]] = []
        section: str | None = None
        for line in self.run("--wide", "--relocs").splitlines():
            named = re.match(r"Relocation section '([^']+)'", line)
            if named:
                section = named.group(1)
                continue
            fields = line.split()
            if section and len(fields) >= 3 and fields[2].startswith("R_"):
                found.append((section, fields[2]))
        return found

    def gnu_properties(self) -> set[str]:
        """The features its GNU property note marks (BTI and PAC on 64-bit
        ARM, IBT and SHSTK on x86), as readelf names them."""
        found = re.search(r"Properties: .*?feature: (.*)", self.run("--wide", "--notes"))
        return set(found.group(1).replace(" ", "").split(",")) if found else set()


# The relocation types, per ELF machine, that fill a slot with a symbol's
# address: the absolute one of the pointer's width, GLOB_DAT and JUMP_SLOT
# (RISC-V fills its GOT with the absolute one and has no GLOB_DAT).
SLOT_RELOCATIONS = {
    62: (1, 6, 7),  # x86-64: R_X86_64_64, GLOB_DAT, JUMP_SLOT
    183: (257, 1025, 1026),  # AArch64: R_AARCH64_ABS64, GLOB_DAT, JUMP_SLOT
    3: (1, 6, 7),  # i386: R_386_32, GLOB_DAT, JMP_SLOT
    40: (2, 21, 22),  # ARM: R_ARM_ABS32, GLOB_DAT, JUMP_SLOT
    21: (38, 20, 21),  # PowerPC 64: R_PPC64_ADDR64, GLOB_DAT, JMP_SLOT
    22: (22, 10, 11),  # s390x: R_390_64, GLOB_DAT, JMP_SLOT
    243: (2, 5),  # RISC-V 64: R_RISCV_64, JUMP_SLOT
}


def elf_slots(path: str | os.PathLike[str]) -> dict[str, int]:
    """{name: offset of its global-offset-table slot} of the ELF shared
    object at path: the targets of its GLOB_DAT, JUMP_SLOT and absolute
    relocations against named symbols, read in the file's own class (32 or
    64 bits) and byte order, from REL or RELA sections."""
    data = pathlib.Path(path).read_bytes()
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    (machine,) = struct.unpack_from(order + "H", data, 0x12)
    kinds = SLOT_RELOCATIONS[machine]
    # (symbol index, relocation type) of a relocation's info field.
    symbol_and_type: Callable[[int], tuple[int, int]]
    if wide:
        (shoff,) = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        header, relocation = order + "IIQQQQIIQQ", order + "QQ"
        symbol_and_type = lambda info: (info >> 32, info & 0xFFFFFFFF)  # noqa: E731
    else:
        (shoff,) = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        header, relocation = order + "IIIIIIIIII", order + "II"
        symbol_and_type = lambda info: (info >> 8, info & 0xFF)  # noqa: E731
    sections = [struct.unpack_from(header, data, shoff + i * shentsize) for i in range(shnum)]
    slots: dict[str, int] = {}
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind not in (4, 9):  # SHT_RELA, SHT_REL
            continue
        symtab = sections[link]
        strtab = sections[symtab[6]]
        for at in range(offset, offset + size, entsize):
            r_offset, r_info = struct.unpack_from(relocation, data, at)
            symbol, kind = symbol_and_type(r_info)
            if kind not in kinds or not symbol:
                continue
            (st_name,) = struct.unpack_from(order + "I", data, symtab[4] + symbol * symtab[9])
            end = data.index(b"\0", strtab[4] + st_name)
            slots[data[strtab[4] + st_name : end].decode()] = r_offset
    return slots
