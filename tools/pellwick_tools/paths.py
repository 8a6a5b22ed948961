"""Where the tree is and what a run writes in it: one name each."""

from __future__ import annotations

import pathlib

from pellwick_tools.identity import ROOT as _ROOT

ROOT = pathlib.Path(_ROOT)
TOOLS = ROOT / "tools"
# What the runs write: build outputs, virtual environments and logs; the
# release's files.
BUILD = ROOT / "build"
DIST = ROOT / "dist"
LOGS = BUILD / "logs"
LOCKS = TOOLS / "locks"
TESTS = ROOT / "tests"
CATALOGUES = TESTS / "catalogues"
