"""Trying again what failed for a reason of the machine, not of the code.

A mirror's or an index's hiccup, Wine's process creation that fails a
start (``ERROR_INTERNAL_ERROR``, once in thousands on a loaded machine), a
root's mount that the kernel refuses for a moment: each is tried again a
bounded number of times, after a pause that grows, and each retry is named
in the log with what failed.  Only what a caller names as transient is
tried again: a failure of the module, or of a test, never is.

This module imports nothing but the standard library: the suite uses it in
every target's interpreter (3.8 and later).
"""

from __future__ import annotations

import subprocess
import time
from typing import Callable, TypeVar

T = TypeVar("T")


class Transient(Exception):
    """A failure that a caller marks as the machine's: tried again."""


def attempt(
    what: str,
    action: Callable[[], T],
    *,
    tries: int = 3,
    pause: float = 5.0,
    transient: tuple[type[BaseException], ...] = (Transient,),
    is_transient: Callable[[BaseException], bool] | None = None,
    log: Callable[[str], None] = print,
) -> T:
    """action's result, action run again after a failure that transient (the
    exception types) and is_transient (where given) call the machine's, up
    to tries times in all, pause seconds after the first, twice that after
    the second, and so on; the last failure is raised."""
    for number in range(1, tries + 1):
        try:
            return action()
        except transient as exc:
            if number == tries or (is_transient is not None and not is_transient(exc)):
                raise
            wait = pause * 2 ** (number - 1)
            log(
                f"{what} failed ({describe(exc)}); the machine's, not the code's: attempt {number + 1} of {tries} "
                f"in {wait:g} s"
            )
            time.sleep(wait)
    raise AssertionError("unreachable: the last attempt returns or raises")


def describe(exc: BaseException) -> str:
    """The first line of what an exception says."""
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text.splitlines()[0]}" if text else type(exc).__name__


class CommandFailed(Transient):
    """A command that ended with a status other than 0."""

    def __init__(self, done: subprocess.CompletedProcess[str]) -> None:
        output = ((done.stderr or "") + (done.stdout or "")).strip()
        super().__init__(f"exit status {done.returncode}" + (f": {output.splitlines()[-1]}" if output else ""))
        self.done = done


def completed(
    what: str,
    run: Callable[[], subprocess.CompletedProcess[str]],
    *,
    tries: int = 3,
    pause: float = 5.0,
    log: Callable[[str], None] = print,
    between: Callable[[], None] | None = None,
) -> subprocess.CompletedProcess[str]:
    """The command that run() runs, run again while it fails, as attempt()
    does; returns its last CompletedProcess, successful or not (the caller
    says what a failure means).  between: what to clear away after a
    failure (a partial root, say)."""

    def once() -> subprocess.CompletedProcess[str]:
        done = run()
        if done.returncode != 0:
            if between is not None:
                between()
            raise CommandFailed(done)
        return done

    try:
        return attempt(what, once, tries=tries, pause=pause, transient=(CommandFailed,), log=log)
    except CommandFailed as exc:
        return exc.done
