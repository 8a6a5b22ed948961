"""What a session tells the suite: one typed record, written by the session
(pellwick_tools/suite.py) as a JSON file that PELLWICK_SUITE names, read here by the
tests.  Each setting has this one name; run by hand, without the variable,
every setting has its default and the tests that need a build the session
makes skip, saying which.

Paths are as the target's interpreter sees them (under Wine, Windows
paths).  This module imports nothing but the standard library: the suite
reads it in every target's interpreter.
"""

from __future__ import annotations

import json
import os
import pathlib
from dataclasses import asdict, dataclass, field, fields

ENVIRONMENT = "PELLWICK_SUITE"


@dataclass(frozen=True)
class SuiteConfig:
    # The builds under test.
    wheel: str | None = None  # the target's wheel, installed in the interpreter
    sdist: str | None = None  # the source distribution it was built from
    second_sdist: str | None = None  # a second build of both, in other folders
    second_wheel: str | None = None
    changed_wheel: str | None = None  # tests/catalogues/changed.py's wheel
    refused_build: str | None = None  # the outcome of building tests/catalogues/refused.py (JSON)
    scaled_wheel: str | None = None  # the wheel of a catalogue of 10,000 members
    pure_wheel: str | None = None  # the wheel of pellwick.py alone
    test_tools: str | None = None  # the build folder of tests/native (probe, version shim)
    commit_time: int | None = None  # SOURCE_DATE_EPOCH of the builds
    # {name: the command line that runs what follows it with that PyPy} and
    # the folder for its virtual environments, which every PyPy sees at the
    # same path.
    pypy: dict[str, tuple[str, ...]] = field(default_factory=dict)
    pypy_folder: str | None = None
    # {part: where it runs and why} of the suite's parts that do not run here.
    parts_elsewhere: dict[str, str] = field(default_factory=dict)
    # How hard the checks work: where every process is slow (emulation,
    # Wine, valgrind), fewer rounds and environments, the same rules.
    failure_rounds: tuple[int, int] = (1000, 200)  # warm-up, then windows of this many failures
    #                                                 (windows of none: each point fails once, unweighed)
    balance_rounds: tuple[int, int] = (3, 4)  # the balance scan's, per point
    differential_budget: int | None = None  # environments per target (None: by build)
    emulated: bool = False  # every process runs under qemu-user
    sanitized: bool = False  # the deliverable is a sanitizer build
    # A command that every scenario process runs under (valgrind's).
    test_wrapper: tuple[str, ...] = ()
    # The layouts of the module's parent packages that the scenarios run in
    # (conftest.py's parents): installed alone (namespace portions), and
    # inside the framework's regular packages.
    parent_layouts: tuple[str, ...] = ("namespace", "regular")

    def path(self, name: str) -> pathlib.Path | None:
        """The setting name as a path, or None."""
        value = getattr(self, name)
        return pathlib.Path(value) if value else None

    def to_json(self) -> str:
        return json.dumps(asdict(self), indent=1, sort_keys=True)

    @classmethod
    def from_json(cls, text: str) -> SuiteConfig:
        data = json.loads(text)
        unknown = set(data) - {f.name for f in fields(cls)}
        if unknown:
            raise ValueError(f"unknown settings {sorted(unknown)}")
        for name in ("failure_rounds", "balance_rounds", "test_wrapper", "parent_layouts"):
            if name in data:
                data[name] = tuple(data[name])
        data["pypy"] = {name: tuple(argv) for name, argv in data.get("pypy", {}).items()}
        return cls(**data)


def load() -> SuiteConfig:
    """The session's settings, or the defaults where no session named any."""
    path = os.environ.get(ENVIRONMENT)
    return SuiteConfig.from_json(pathlib.Path(path).read_text(encoding="utf-8")) if path else SuiteConfig()
