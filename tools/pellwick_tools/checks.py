"""The sessions' checks: a session is CHECK-TARGET (noxfile.py), and
tools/pellwick_tools/plan.py says where CI runs each."""

from __future__ import annotations

import enum


class Check(str, enum.Enum):
    BUILD = "build"
    TESTS = "tests"
    CORE = "core"
    CHANGED = "changed"
    GOLDEN = "golden"
    SANITIZE = "sanitize"
    VALGRIND = "valgrind"
    FUZZ = "fuzz"

    def __str__(self) -> str:
        return self.value
