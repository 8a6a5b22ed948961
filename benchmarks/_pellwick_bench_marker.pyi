"""The collection marker of the instruction counts (native/marker.cpp), a
module that bench.py builds and child.py imports from its build folder:
its interface, for the type checker."""

from typing import Callable, TypeVar

_T = TypeVar("_T")

def measured(step: Callable[[], _T], /) -> _T:
    """Calls step with no arguments inside the function that callgrind
    collects; returns its result."""
