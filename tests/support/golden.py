"""The shipped catalogue's exact tables, which stay as released
whatever pellwick.py holds now: tests/golden/shipped.py is that catalogue,
tests/golden/shipped.json its tables (the implementation line of every
failure point, the constant table in creation order, the docstrings).

The suite checks them against a build of the shipped catalogue: the main
build wherever pellwick.py is the shipped catalogue, else the golden-TARGET
sessions' build of tests/golden/shipped.py (pellwick_tools/plan.py).  The execution
sequence's own failure points and the runtime's own constants come before
the catalogue and do not change with it: every catalogue's checks read them
here.
"""

from __future__ import annotations

import json
import pathlib
import sys
from dataclasses import dataclass

FOLDER = pathlib.Path(__file__).resolve().parents[1] / "golden"
TABLES = FOLDER / "shipped.json"


@dataclass(frozen=True)
class Constant:
    text: str
    kind: str  # "native": a name or a docstring; "text": a text value
    interned: bool
    runtime: bool  # the runtime's own, in every catalogue's table


@dataclass(frozen=True)
class Point:
    label: str
    source_line: int
    impl_line: int
    traceback_entry: bool = True


def _in_form(forms: str, version: tuple[int, ...]) -> bool:
    """Whether a row marked forms holds for the deliverable of version."""
    return {"every form": True, "not 3.9": version != (3, 9), "3.13 on": version >= (3, 13)}[forms]


@dataclass(frozen=True)
class Golden:
    source: pathlib.Path
    docstrings: dict[str, str | None]
    constants: tuple[Constant, ...]  # in creation order, this form's
    sequence_points: tuple[Point, ...]
    body_points: tuple[Point, ...]  # in the order the body reaches them, this form's

    def is_shipped(self, catalogue: pathlib.Path) -> bool:
        """Whether the catalogue at that path is the shipped one."""
        return pathlib.Path(catalogue).read_bytes() == self.source.read_bytes()

    def runtime_constants(self) -> list[dict]:
        return [{"text": c.text, "kind": c.kind, "interned": c.interned} for c in self.constants if c.runtime]

    def points_after_constants(self) -> list[Point]:
        """The failure points whose failures carry a traceback entry: the
        sequence's after the constant table exists, then the body's."""
        return [p for p in self.sequence_points if p.traceback_entry] + list(self.body_points)


def load(version: tuple[int, ...] = tuple(sys.version_info[:2])) -> Golden:
    """The tables as the deliverable of version has them."""
    data = json.loads(TABLES.read_text(encoding="utf-8"))
    return Golden(
        source=FOLDER / data["catalogue"],
        docstrings=data["docstrings"],
        constants=tuple(
            Constant(c["text"], c["kind"], c["interned"], c["runtime"])
            for c in data["constants"]
            if _in_form(c["forms"], version)
        ),
        sequence_points=tuple(
            Point(p["step"], p["source line"], p["impl line"], p["traceback entry"]) for p in data["sequence points"]
        ),
        body_points=tuple(
            Point(p["label"], p["source line"], p["impl line"])
            for p in data["body points"]
            if _in_form(p["forms"], version)
        ),
    )
