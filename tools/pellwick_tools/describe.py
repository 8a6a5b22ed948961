"""What a module defines as a catalogue, described as data: the oracle
(oracle.py) describes pellwick.py's execution this way, and every scenario
process the compiled module's (tests/support/scenario_lib.py), so that the
two compare as equal data.  Standard library only, and nothing imported
until it is called: every scenario process imports it."""

from __future__ import annotations

import types
from typing import Any


def module_catalogue(module: types.ModuleType) -> dict[str, Any]:
    """Whatever catalogue a module defines: every enumeration class in the
    module's dictionary, in its order, with its members (aliases included),
    its own dictionary's keys and its documentation, and the module's names."""
    import enum

    classes = {}
    for name, value in vars(module).items():
        if isinstance(value, type) and issubclass(value, enum.Enum) and value is not enum.Enum:
            classes[name] = {
                "members": [[key, member.name, member.value] for key, member in value.__members__.items()],
                "module": value.__module__,
                "qualname": value.__qualname__,
                "doc": value.__doc__,
                "own": list(vars(value)),
                "bases": [b.__module__ + "." + b.__qualname__ for b in value.__bases__],
            }
    return {"names": [k for k in vars(module) if not k.startswith("__")], "classes": classes}
