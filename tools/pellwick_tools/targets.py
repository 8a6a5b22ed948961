"""The targets: every interpreter that a deliverable is built for, in one
table (INTERPRETERS) from which the environments make their roots and
downloads, the pins their versions' ranges, the plan its patterns' checks,
and the manual and the suite what they say of the supported versions.

A target is named as its wheel names its platform: ``cp311-manylinux_x86_64``,
``cp311d-manylinux_x86_64`` (a debug interpreter), ``cp311-manylinux_s390x``,
``cp311-win_amd64``.  Adding an interpreter version is a line here (or a
version in a line) and what docs/new-version.md lists besides.

This module imports nothing but the standard library: the suite reads it
in every target's interpreter.
"""

from __future__ import annotations

import fnmatch
from dataclasses import dataclass
from typing import Sequence


@dataclass(frozen=True)
class Target:
    """One interpreter that a deliverable is built for."""

    minor: str  # "3.11"
    platform: str  # "manylinux_x86_64", "manylinux_aarch64", ..., "win_amd64"
    environment: str  # the name of the environment that has it
    debug: bool = False

    @property
    def abi(self) -> str:
        """The interpreter's ABI tag: "cp311", or "cp311d" for a debug build."""
        return "cp" + self.minor.replace(".", "") + ("d" if self.debug else "")

    @property
    def identifier(self) -> str:
        return f"{self.abi}-{self.platform}"

    @property
    def version(self) -> tuple[int, ...]:
        return version(self.minor)

    @property
    def architecture(self) -> str:
        """The machine of the platform: "x86_64", "aarch64", "amd64"."""
        return self.platform.split("_", 1)[1]

    def __str__(self) -> str:
        return self.identifier


@dataclass(frozen=True)
class Interpreters:
    """One row of the table: the interpreters of an environment on one
    platform, of one Debian suite where they are Debian's, release or debug
    builds."""

    environment: str
    platform: str
    minors: tuple[str, ...]
    suite: str = ""
    debug: bool = False

    def targets(self) -> tuple[Target, ...]:
        return tuple(Target(minor, self.platform, self.environment, self.debug) for minor in self.minors)


def _debian(platform: str, *suites: tuple[str, tuple[str, ...]]) -> tuple[Interpreters, ...]:
    return tuple(Interpreters("architectures", platform, minors, suite) for suite, minors in suites)


# Debian's suites, each with the interpreters of it that are targets.  The
# mirror has no 3.8, 3.10 or 3.12 for any architecture; trixie's base for
# ppc64el and s390x is missing there, so their 3.13 is forky's; riscv64
# starts with trixie.
BULLSEYE, BOOKWORM, TRIXIE = ("bullseye", ("3.9",)), ("bookworm", ("3.11",)), ("trixie", ("3.13",))
FORKY, FORKY_313 = ("forky", ("3.14", "3.15")), ("forky", ("3.13", "3.14", "3.15"))

INTERPRETERS = (
    # The host's pyenv: CPython 3.8 to 3.13, built from source by pyenv.
    Interpreters("pyenv", "manylinux_x86_64", ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13")),
    # Debian's x86-64 interpreters that pyenv does not give: 3.14 and 3.15
    # of the testing suite, and the debug builds (Debian's -dbg packages).
    Interpreters("debian", "manylinux_x86_64", ("3.11",), "bookworm", debug=True),
    Interpreters("debian", "manylinux_x86_64", ("3.14", "3.15"), "forky"),
    Interpreters("debian", "manylinux_x86_64", ("3.14", "3.15"), "forky", debug=True),
    # Debian's interpreters of the other architectures, in roots of their suites.
    *_debian("manylinux_aarch64", BULLSEYE, BOOKWORM, TRIXIE, FORKY),
    *_debian("manylinux_armv7l", BULLSEYE, BOOKWORM, TRIXIE, FORKY),
    *_debian("manylinux_i686", BULLSEYE, BOOKWORM, TRIXIE, FORKY),
    *_debian("manylinux_ppc64le", BOOKWORM, FORKY_313),
    *_debian("manylinux_s390x", BOOKWORM, FORKY_313),
    *_debian("manylinux_riscv64", TRIXIE, FORKY),
    # The official Windows interpreters under Wine (none of 3.14 or 3.15 here).
    Interpreters("wine", "win_amd64", ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13")),
)


def version(minor: str) -> tuple[int, ...]:
    return tuple(int(part) for part in minor.split("."))


def rows(environment: str) -> tuple[Interpreters, ...]:
    return tuple(row for row in INTERPRETERS if row.environment == environment)


def of(environment: str) -> tuple[Target, ...]:
    """The targets of an environment, in the table's order."""
    return tuple(target for row in rows(environment) for target in row.targets())


def every() -> list[Target]:
    """Every target, in the table's order."""
    return [target for row in INTERPRETERS for target in row.targets()]


def supported() -> tuple[str, ...]:
    """The interpreter versions that some target has, oldest first: those
    that the distribution's metadata names."""
    return tuple(sorted({target.minor for target in every()}, key=version))


def since(minor: str) -> tuple[str, ...]:
    """The supported versions from minor on."""
    return tuple(m for m in supported() if version(m) >= version(minor))


def selected(target: Target, words: Sequence[str]) -> bool:
    """Whether a selection (./dev's words) takes the target: none takes
    every target; a word is an identifier or a pattern of them, a version,
    an architecture or an environment's name."""
    return not words or any(
        fnmatch.fnmatchcase(target.identifier, word) or word in (target.minor, target.environment, target.architecture)
        for word in words
    )
