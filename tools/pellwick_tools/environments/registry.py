"""Where the supported interpreters run: one registry of the environments.

Every interpreter that the product is built for and tested on lives in one
environment (the targets' table, pellwick_tools/targets.py, names which),
and every environment is one module here that implements the same protocol
(base.Environment):

    ensure(log)      make the environment once (roots, downloads, Wine), or
                     raise Unavailable saying what is missing
    interpreters()   {target identifier: interpreter} of what it has
    run(argv, ...)   run a command in it; argv's Paths are named as the
                     environment sees them

and a target's virtual environment is made the same way in each
(venv.py).  Adding an environment is one module with a class of that shape
and one line in ENVIRONMENTS below.
"""

from __future__ import annotations

from pellwick_tools.environments import architectures, debian, pyenv, windows
from pellwick_tools.environments.base import Environment
from pellwick_tools.targets import Target

ENVIRONMENTS: tuple[Environment, ...] = (
    pyenv.Environment(),
    debian.Environment(),
    architectures.Environment(),
    windows.Environment(),
)


def targets() -> list[Target]:
    """Every target, in the environments' order."""
    return [t for e in ENVIRONMENTS for t in e.targets]


def environment_of(target: Target) -> Environment:
    return next(e for e in ENVIRONMENTS if e.name == target.environment)
