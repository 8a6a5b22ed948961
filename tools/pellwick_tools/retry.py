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

import re
import subprocess
import time
import warnings
from typing import Any, Callable, Sequence, TypeVar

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


class MachineRetry(UserWarning):
    """A process that the machine failed to start was started again: the
    suite warns, so that the retry shows in the warnings' summary of the
    session's log without being a verdict."""


def warn(line: str) -> None:
    """A retry's line, as the suite's warning."""
    warnings.warn(line, MachineRetry, stacklevel=3)


# Wine's CreateProcess now and then fails a start with ERROR_INTERNAL_ERROR
# (once in the thousands of starts of a balance scan, on a loaded machine);
# no program has run then.
WINE_START_FAILURE = 1359
# What qemu-user prints when it cannot map the guest's address space (the
# machine's memory, for a moment), before the program runs.
QEMU_START_FAILURE = re.compile(r"^qemu[-\w]*: (Unable to reserve|.*Cannot allocate memory)")


def run_process(
    argv: Sequence[Any],
    *,
    run: Callable[..., Any] = subprocess.run,
    what: str = "",
    tries: int = 3,
    log: Callable[[str], None] = print,
    **kwargs: Any,
) -> Any:
    """run(argv, **kwargs) (subprocess.run, or what runs a process as it
    does and returns its returncode, stdout and stderr), a process that the
    machine failed to start tried again: Wine's failed start, and (where the
    output is captured) qemu-user's, which prints its failure and nothing
    else.  After the last attempt the failure is raised as Transient, saying
    that the machine failed: never a verdict on the program."""

    def once() -> Any:
        try:
            done = run(argv, **kwargs)
        except OSError as exc:
            if getattr(exc, "winerror", None) == WINE_START_FAILURE:
                raise Transient(f"Wine did not start the process: {exc}") from exc
            raise
        stderr = done.stderr if isinstance(done.stderr, str) else ""
        if done.returncode and not done.stdout and QEMU_START_FAILURE.match(stderr):
            raise Transient(f"qemu-user did not start the process: {stderr.splitlines()[0]}")
        return done

    return attempt(what or f"starting {argv[0]}", once, tries=tries, pause=1.0, log=log)
