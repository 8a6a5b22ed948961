"""Runs the sessions of one or more checks for the selected targets, over
several lanes at once, within the run's budget of processors and memory.

    python pellwick_tools/run_sessions.py CHECK[,CHECK...] [SELECTION...] [OPTIONS] [-- ARGS...]

CHECK is build, tests, changed, golden, core, sanitize, valgrind or fuzz, or
ci: the sessions that CI runs (pellwick_tools/plan.py: the whole suite or its core on
every target, and the changed-catalogue, golden-table, sanitizer and
valgrind sessions it names).  A selection word is a target identifier or a
pattern of them (``cp31?-manylinux_*``), a version (``3.12``), an
architecture (``s390x``, ``armv7l``) or an environment's name (``pyenv``,
``debian``, ``architectures``, ``wine``); none selects every target.  ARGS
go to every session.  OPTIONS:

    --verbose                 every session's output as it comes, each line
                              marked with its lane's number
    --dry-run [--cores N] [--memory 24G]
                              the plan of the run on a machine of N cores and
                              that memory (by default this one's): the
                              lanes, each session's workers and memory, in
                              the order the lanes would take them

The sessions are shared out over PELLWICK_LANES lanes (default: one per
processor of the run's affinity).  A lane takes the heaviest group of
sessions still waiting whose environment is made and which the budget
holds (pellwick_tools/budget.py: each session's pytest workers and their memory),
runs it, and takes the next when it is done.  A session's work is weighed
by its check and environment (minutes as measured on two cores: emulation
and Wine are slow).  Every session is a group of its own, except that the
sessions under Wine run one after the other in one lane, on the one Wine
server that they keep alive.

Every session writes its output to a log of its own (build/logs/); the
terminal shows a line of progress and a line for each session that ends
(its result, its tests passed, failed and skipped, its time), and the run
ends with the failed sessions, each with its failing tests' summary lines
and its log's path (under CI, their logs whole).

The environments that the sessions need are made beside the lanes, one
thread each, from the start; a lane takes only groups whose environment
has been made, so the host's interpreters' sessions run first while the
others are made (their log: build/logs/environments.log).  The run fails
if any session fails.
"""

from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time
from typing import IO, Sequence

# The runner runs on a Linux build machine; the suite, which reads its
# rules on any target, Windows' among them, runs none.
if sys.platform != "win32":
    import fcntl

from pellwick_tools import budget, plan, provenance, release
from pellwick_tools.budget import Budget, Cost, Grant, Kind, Machine
from pellwick_tools.checks import Check
from pellwick_tools.environments import registry
from pellwick_tools.environments.base import Environment, under_ci
from pellwick_tools.paths import BUILD, DIST, LOGS, ROOT
from pellwick_tools.targets import Target, selected

NOX = [sys.executable, "-m", "nox", "--noxfile", str(ROOT / "noxfile.py")]
# Rough minutes of one session, by check and environment.
WEIGHTS: dict[Check, dict[str, float]] = {
    Check.TESTS: {"pyenv": 1.5, "debian": 2, "architectures": 9, "wine": 5},
    Check.CHANGED: {"pyenv": 1.5},
    Check.GOLDEN: {"pyenv": 0.2},
    Check.CORE: {"pyenv": 0.5, "debian": 0.5, "architectures": 3, "wine": 2},
    Check.BUILD: {"pyenv": 0.3, "debian": 0.3, "architectures": 1, "wine": 1},
    Check.SANITIZE: {"pyenv": 1.5, "debian": 1.5},
    Check.VALGRIND: {"pyenv": 4.5, "debian": 4.5},
    Check.FUZZ: {"pyenv": 10, "debian": 10, "architectures": 10, "wine": 10},
}
# What CI runs: these checks' sessions where pellwick_tools/plan.py says so.
CI_CHECKS = (Check.TESTS, Check.CORE, Check.CHANGED, Check.GOLDEN, Check.SANITIZE, Check.VALGRIND)
# Environments whose sessions run together, one after the other in a lane,
# on the one server that they keep alive (Wine's): in one lane for every
# LANES_A_GROUP lanes of the run, so that two cores keep one of their lanes
# for everything else, and many cores do not wait on one long Wine lane.
TOGETHER = ("wine",)
LANES_A_GROUP = 4
# Chooses CI's turn of the whole suites (pellwick_tools/plan.py) instead of the commit.
TURN_ENVIRONMENT = "PELLWICK_CI_TURN"
# How often a run whose output is not a terminal says how far it is.
HEARTBEAT_SECONDS = 300


@dataclasses.dataclass(frozen=True)
class Session:
    """One session of the run: CHECK-TARGET."""

    name: str
    check: Check
    target: Target
    weight: float
    kind: Kind
    in_process: bool

    @property
    def log(self) -> pathlib.Path:
        return LOGS / f"{self.name}.log"


@dataclasses.dataclass(frozen=True)
class Group:
    """Sessions that one lane runs one after the other."""

    sessions: tuple[Session, ...]
    environment: str

    @property
    def weight(self) -> float:
        return sum(s.weight for s in self.sessions)

    @property
    def cost(self) -> Cost:
        costs = [budget.cost_of(s.kind) for s in self.sessions]
        return max(costs, key=lambda c: c.session_mib + c.worker_mib)

    @property
    def in_process(self) -> bool:
        return all(s.in_process for s in self.sessions)

    @property
    def names(self) -> str:
        return " ".join(s.name for s in self.sessions)


@dataclasses.dataclass(frozen=True)
class Outcome:
    """How a session ended: passed, failed or skipped, the counts of its
    tests, and what its log says of a failure."""

    session: Session
    status: str
    minutes: float
    processor_minutes: float
    workers: int
    counts: dict[str, int]
    failures: tuple[str, ...]

    @property
    def failed(self) -> bool:
        return self.status == "failed"

    def line(self) -> str:
        if self.status == "skipped":
            return f"skipped {self.session.name}  {self.failures[0]}"
        tests = ", ".join(f"{self.counts.get(k, 0)} {k}" for k in ("passed", "failed", "skipped"))
        errors = f", {self.counts['errors']} errors" if self.counts.get("errors") else ""
        workers = "in pytest's process" if self.workers == 0 else f"{self.workers} worker(s)"
        detail = f"{tests}{errors}" if self.counts else (self.failures[0] if self.failures else "no tests")
        return (
            f"{self.status.upper() if self.failed else self.status:<7} {self.session.name}  {detail}  "
            f"{self.minutes:.1f} min (processor {self.processor_minutes:.1f}, {workers})"
        )


def kind_of(check: Check, target: Target) -> Kind:
    """How the session's processes run, for its cost."""
    if check is Check.SANITIZE:
        return Kind.SANITIZED
    if check is Check.VALGRIND:
        return Kind.MEMCHECK
    if target.environment == "wine":
        return Kind.WINE
    return Kind.EMULATED if registry.environment_of(target).slow(target) else Kind.NATIVE


def plural(count: int, noun: str) -> str:
    """'1 session', '2 sessions'."""
    return f"{count} {noun}{'' if count == 1 else 's'}"


def ci_turn() -> tuple[int, int | None, tuple[str, ...]]:
    """CI's turn for this commit (pellwick_tools/plan.py): its number, the commit's
    number in its history (None where unknown) and the targets whose whole
    suite it runs in place of their core."""
    ordinal = release.commit_ordinal(ROOT)
    fixed = os.environ.get(TURN_ENVIRONMENT, "").strip()
    turn = int(fixed) % plan.ROTATION if fixed.isdigit() else plan.turn_of(ordinal)
    return turn, ordinal, plan.turns(plan.others([t.identifier for t in registry.targets()]))[turn]


def sessions(words_of_checks: Sequence[str], words: Sequence[str], in_turn: tuple[str, ...] = ()) -> list[Session]:
    """The sessions of the checks named (or "ci", with in_turn the targets
    of CI's turn) for the selected targets, in the noxfile's order."""
    listing = subprocess.run([*NOX, "--list", "--json"], capture_output=True, text=True)
    if listing.returncode:
        # The noxfile did not load: its last word says why (no commit date, say).
        sys.exit(f"noxfile.py does not load: {listing.stderr.strip().splitlines()[-1]}")
    names = {s["session"] for s in json.loads(listing.stdout)}
    found = []
    ci = "ci" in words_of_checks
    checks = [Check(c) for c in words_of_checks if c != "ci"]
    if ci:
        checks = [c for c in CI_CHECKS if c not in checks] + checks
    for check in checks:
        for target in registry.targets():
            name = f"{check}-{target}"
            if name in names and selected(target, words) and (not ci or plan.in_ci(check, target.identifier, in_turn)):
                slow = registry.environment_of(target).slow(target)
                found.append(
                    Session(
                        name,
                        check,
                        target,
                        WEIGHTS[check].get(target.environment, 1),
                        kind_of(check, target),
                        plan.in_pytest_process(check, slow),
                    )
                )
    return found


def groups(found: Sequence[Session], lanes: int = 1) -> list[Group]:
    """The sessions in the groups that one lane runs each, heaviest first:
    one each, but those of a TOGETHER environment, which share
    max(1, lanes // LANES_A_GROUP) groups (the heaviest session to the
    lightest group)."""
    grouped: dict[str, list[Session]] = {}
    together: dict[str, list[list[Session]]] = {}
    for session in sorted(found, key=lambda s: -s.weight):
        environment = session.target.environment
        if environment in TOGETHER:
            shares = together.setdefault(environment, [[] for _ in range(max(1, lanes // LANES_A_GROUP))])
            min(shares, key=lambda share: sum(s.weight for s in share)).append(session)
        else:
            grouped[session.name] = [session]
    for environment, shares in together.items():
        for number, share in enumerate(shares):
            if share:
                # In the noxfile's order within the group.
                grouped[f"{environment} {number}"] = sorted(share, key=found.index)
    return sorted((Group(tuple(s), s[0].target.environment) for s in grouped.values()), key=lambda g: -g.weight)


def choose(
    waiting: list[Group], ready: Sequence[str], plenty: Budget, lanes: int, running: int
) -> tuple[Group, Grant] | None:
    """The group that a free lane takes, with its share, or None: the
    heaviest waiting group whose environment is ready and which the budget
    holds.  Removes it from waiting."""
    active = min(lanes, running + len(waiting))
    for group in waiting:
        if group.environment not in ready:
            continue
        granted = plenty.grant(group.cost, active, group.in_process)
        if granted is not None:
            waiting.remove(group)
            return group, granted
    return None


# ---------------------------------------------------------------------------
# What a session's log says.

SUMMARY = re.compile(r"^=+ (?P<counts>.*?\d+ \w+.*?) in [\d.]+s.*=+\s*$")
COUNT = re.compile(r"(\d+) (passed|failed|skipped|errors?|xfailed|xpassed|deselected)\b")
NOX_SKIPPED = re.compile(r"nox > Session \S+ skipped: (?P<why>.*)")
NOX_FAILED = re.compile(r"nox > (?:Session \S+ (?:failed|raised exception).*|.*error.*)", re.IGNORECASE)


def read_log(text: str) -> tuple[dict[str, int], tuple[str, ...], str | None]:
    """From a session's log: pytest's counts (of its last run), the summary
    lines of its failed tests (or, where pytest did not end, the lines that
    say why the session failed), and the reason of a skip."""
    counts: dict[str, int] = {}
    failures: list[str] = []
    lines = text.splitlines()
    in_summary = False
    for line in lines:
        if "short test summary info" in line:
            in_summary, failures = True, []
            continue
        found = SUMMARY.match(line)
        if found:
            in_summary = False
            counts = {}
            for number, word in COUNT.findall(found.group("counts")):
                counts["errors" if word.startswith("error") else word] = int(number)
            continue
        if in_summary and line.startswith(("FAILED ", "ERROR ")):
            failures.append(line)
    skipped = next((m.group("why") for m in map(NOX_SKIPPED.search, lines) if m), None)
    if not failures:
        failures = [line.strip() for line in lines if NOX_FAILED.search(line)][-3:]
    return counts, tuple(failures), skipped


# ---------------------------------------------------------------------------
# The terminal.


class Console:
    """What the run shows: a line for each session that ends, and a line of
    progress (redrawn in place on a terminal, every few minutes
    elsewhere); verbose: every session's output as it comes."""

    def __init__(self, total: int, verbose: bool, stream: IO[str] = sys.stdout) -> None:
        self.total = total
        self.verbose = verbose
        self.stream = stream
        self.live = stream.isatty() and not verbose
        self.done: list[Outcome] = []
        self.running: dict[str, float] = {}
        self.started = time.monotonic()
        self.heard = time.monotonic()
        self._lock = threading.Lock()

    def _status(self) -> str:
        failed = sum(o.failed for o in self.done)
        now = time.monotonic()
        running = ", ".join(f"{name} {(now - since) / 60:.0f}m" for name, since in self.running.items())
        return (
            f"[{(now - self.started) / 60:4.1f} min] {len(self.done)}/{self.total} done"
            + (f", {failed} failed" if failed else "")
            + (f"; running {running}" if running else "")
        )

    def _write(self, text: str) -> None:
        if self.live:
            width = shutil.get_terminal_size((100, 20)).columns
            self.stream.write("\r\x1b[K" + text + "\n" + self._status()[: width - 1])
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def say(self, text: str) -> None:
        with self._lock:
            self._write(text)

    def lane_line(self, lane: int, line: str) -> None:
        with self._lock:
            self.stream.write(f"[{lane}] {line}")
            self.stream.flush()

    def begin(self, session: Session) -> None:
        with self._lock:
            self.running[session.name] = time.monotonic()
            if self.verbose:
                self._write(f"starts {session.name}")

    def end(self, outcome: Outcome) -> None:
        with self._lock:
            self.running.pop(outcome.session.name, None)
            self.done.append(outcome)
            self._write(f"[{len(self.done):3}/{self.total}] {outcome.line()}")

    def tick(self) -> None:
        """Redraws the line of progress; elsewhere says it every few minutes."""
        with self._lock:
            if self.live:
                width = shutil.get_terminal_size((100, 20)).columns
                self.stream.write("\r\x1b[K" + self._status()[: width - 1])
                self.stream.flush()
            elif not self.verbose and time.monotonic() - self.heard > HEARTBEAT_SECONDS:
                self.heard = time.monotonic()
                self.stream.write(self._status() + "\n")
                self.stream.flush()

    def close(self) -> None:
        with self._lock:
            if self.live:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            self.live = False


# ---------------------------------------------------------------------------
# The run.


def make_environments(needed: set[str], console: Console) -> dict[str, threading.Event]:
    """Starts making each environment that the sessions need, one thread
    each beside the lanes; returns an event per environment, set once its
    making has ended (made or not: a session that cannot run says why).
    What the makers say goes to build/logs/environments.log."""
    made: dict[str, threading.Event] = {}
    log_path = LOGS / "environments.log"
    log_file = log_path.open("w", encoding="utf-8")
    writing = threading.Lock()

    def log(message: str) -> None:
        with writing:
            log_file.write(message + "\n")
            log_file.flush()
        if console.verbose:
            console.say(f"[env] {message}")

    for environment in registry.ENVIRONMENTS:
        if environment.name not in needed:
            continue
        made[environment.name] = threading.Event()

        def make(environment: Environment = environment, done: threading.Event = made[environment.name]) -> None:
            started = time.monotonic()
            try:
                environment.ensure(log=log)
                log(f"{environment.description}: ready after {(time.monotonic() - started) / 60:.1f} min")
                console.say(
                    f"environment ready: {environment.description} ({(time.monotonic() - started) / 60:.1f} min)"
                )
            except Exception as exc:  # noqa: BLE001 - its sessions report it, each with its own
                log(f"{environment.description} cannot be made: {exc}")
                console.say(
                    f"environment cannot be made: {environment.description}: "
                    f"{str(exc).splitlines()[0] if str(exc) else type(exc).__name__} ({log_path})"
                )
            finally:
                done.set()

        threading.Thread(target=make, daemon=True).start()
    return made


def run_session(
    session: Session, lane: int, granted: Grant, posargs: Sequence[str], env: dict[str, str], console: Console
) -> Outcome:
    """Runs one session in a nox of its own, its output into its log (and,
    verbose, onto the terminal); returns how it ended."""
    command = [*NOX, "--sessions", session.name, "--", *posargs]
    session_env = {**env, budget.WORKERS_ENVIRONMENT: str(granted.workers if granted.workers else granted.slots)}
    started = time.monotonic()
    console.begin(session)
    with session.log.open("w", encoding="utf-8", errors="replace") as log:
        if granted.alone:
            log.write(
                f"runs alone with {granted.slots} worker(s): the run's memory ({granted.memory_mib} MiB "
                "counted) does not hold it beside another session\n"
            )
        log.flush()
        proc: subprocess.Popen[str] | subprocess.Popen[bytes]
        if console.verbose:
            proc = subprocess.Popen(
                command,
                env=session_env,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                encoding="utf-8",
                errors="replace",
            )
            assert proc.stdout is not None
            for line in proc.stdout:
                log.write(line)
                console.lane_line(lane, line)
        else:
            proc = subprocess.Popen(command, env=session_env, stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    counts, failures, skipped = read_log(session.log.read_text(encoding="utf-8", errors="replace"))
    state = "failed" if code else "skipped" if skipped is not None else "passed"
    if state == "skipped":
        failures = (str(skipped),)
    if state == "failed" and not failures:
        failures = (f"nox ended with status {code}",)
    return Outcome(
        session,
        state,
        (time.monotonic() - started) / 60,
        (usage.ru_utime + usage.ru_stime) / 60,
        granted.workers,
        counts,
        failures,
    )


def run_lanes(
    waiting: list[Group],
    lanes: int,
    plenty: Budget,
    posargs: Sequence[str],
    env: dict[str, str],
    made: dict[str, threading.Event],
    console: Console,
) -> list[Outcome]:
    """Runs the groups over the lanes, each lane taking, when it is free,
    what choose() gives it, and waiting while nothing fits."""
    taking = threading.Condition()
    outcomes: list[Outcome] = []
    running = [0]

    def take() -> tuple[Group, Grant] | None:
        with taking:
            while waiting:
                ready = [name for name, event in made.items() if event.is_set()]
                chosen = choose(waiting, ready, plenty, lanes, running[0])
                if chosen is not None:
                    running[0] += 1
                    return chosen
                taking.wait(timeout=2)
            return None

    def lane(number: int) -> None:
        while True:
            chosen = take()
            if chosen is None:
                return
            group, granted = chosen
            try:
                for session in group.sessions:
                    outcome = run_session(session, number, granted, posargs, env, console)
                    outcomes.append(outcome)
                    console.end(outcome)
            finally:
                plenty.release(granted)
                with taking:
                    running[0] -= 1
                    taking.notify_all()

    threads = [threading.Thread(target=lane, args=(i + 1,)) for i in range(lanes)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        console.tick()
        for thread in threads:
            thread.join(timeout=1 / len(threads))
    return outcomes


def report(outcomes: Sequence[Outcome], console: Console, whole_logs: bool) -> None:
    """The failed sessions, each with its failing tests' summary lines and
    its log (whole_logs: the logs themselves, after the table)."""
    failed = [o for o in outcomes if o.failed]
    if not failed:
        return
    lines = [f"{len(failed)} of {len(outcomes)} sessions failed:"]
    for outcome in failed:
        lines.append(f"  {outcome.session.name}  (log: {os.path.relpath(outcome.session.log)})")
        lines += [f"      {line}" for line in outcome.failures]
    console.say("\n".join(lines))
    if whole_logs:
        for outcome in failed:
            console.say(
                f"----- {outcome.session.log} -----\n"
                + outcome.session.log.read_text(encoding="utf-8", errors="replace")
                + f"----- end of {outcome.session.log} -----"
            )


def lanes_of(machine: Machine) -> int:
    """The lanes that the run may have: PELLWICK_LANES, else one per processor."""
    fixed = os.environ.get(budget.LANES_ENVIRONMENT, "").strip()
    return max(1, int(fixed) if fixed else machine.cores)


def lane_count(waiting: Sequence[Group], machine: Machine) -> int:
    return min(len(waiting), lanes_of(machine))


@dataclasses.dataclass(frozen=True)
class Start:
    """When a lane of a dry run takes a group, and its share."""

    begins: float
    ends: float
    lane: int
    group: Group
    granted: Grant

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(s.name for s in self.group.sessions)


def planned(found: Sequence[Session], machine: Machine, workers: int | None) -> list[Start]:
    """The run's plan on machine, as the lanes would take the groups: each
    group's lane, start and end (in the weights' minutes, every environment
    made at once) and share."""
    waiting = groups(found, lanes_of(machine))
    lanes = lane_count(waiting, machine)
    plenty = Budget(machine, workers, free_now=lambda: machine.memory_mib)
    ready = [g.environment for g in waiting]
    now, free_lanes = 0.0, list(range(1, lanes + 1))
    starts: list[Start] = []
    ends: list[Start] = []
    while waiting or ends:
        while free_lanes and waiting:
            chosen = choose(waiting, ready, plenty, lanes, len(ends))
            if chosen is None:
                break
            group, granted = chosen
            start = Start(now, now + group.weight, free_lanes.pop(0), group, granted)
            starts.append(start)
            ends.append(start)
        ends.sort(key=lambda start: (start.ends, start.lane))
        ended = ends.pop(0)
        now = ended.ends
        plenty.release(ended.granted)
        free_lanes.append(ended.lane)
    return starts


def dry_run(found: Sequence[Session], machine: Machine, workers: int | None) -> None:
    """Prints the plan of a run on machine: every session's lane, start,
    workers and memory, and the budget's peak."""
    starts = planned(found, machine, workers)
    lanes = max(start.lane for start in starts)
    print(
        f"machine: {machine.cores} core(s), {machine.memory_mib} MiB; the sessions may hold "
        f"{machine.budget_mib} MiB ({budget.RESERVE_MIB} left to the rest), {machine.slots} pytest workers "
        f"in all; {lanes} lane(s) for {len(starts)} group(s) of {len(found)} sessions"
    )
    print(f"{'start':>6}  {'lane':>4}  {'workers':>7}  {'MiB':>6}  {'kind':<9}  sessions")
    for start in starts:
        granted = start.granted
        shown = "in-proc" if granted.workers == 0 else str(granted.workers)
        print(
            f"{start.begins:6.1f}  {start.lane:4}  {shown:>7}  {granted.memory_mib:6}  "
            f"{start.group.sessions[0].kind!s:<9}  {start.group.names}"
            + ("  (alone: the memory holds no other)" if granted.alone else "")
        )
    peak = max(sum(s.granted.memory_mib for s in starts if s.begins <= start.begins < s.ends) for start in starts)
    print(
        f"the memory it counts on at its peak: {peak} MiB of {machine.budget_mib}; about "
        f"{max(start.ends for start in starts):.0f} min by the weights (minutes on two cores)"
    )


def parse_options(words: list[str]) -> tuple[list[str], dict[str, str]]:
    """The selection words and the options among them."""
    options: dict[str, str] = {}
    rest: list[str] = []
    taking = iter(words)
    for word in taking:
        if word in ("--verbose", "--dry-run"):
            options[word] = "yes"
        elif word in ("--cores", "--memory"):
            options[word] = next(taking, "")
        else:
            rest.append(word)
    return rest, options


def one_run_at_a_time() -> IO[str] | None:
    """A lock on the tree's build folder for the run, or None where another
    run of ./dev holds it: two runs in one tree would share its builds,
    virtual environments and logs."""
    BUILD.mkdir(parents=True, exist_ok=True)
    handle = (BUILD / ".run.lock").open("a+")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.seek(0)
        print(
            f"another ./dev run uses this tree's build/ ({handle.read().strip() or 'its process'}): wait for it "
            "to end, or run in another clone",
            file=sys.stderr,
        )
        handle.close()
        return None
    handle.truncate(0)
    handle.write(f"process {os.getpid()}, started {time.strftime('%H:%M:%S')}\n")
    handle.flush()
    return handle


def main(argv: list[str]) -> int:
    began = time.time()
    posargs: list[str] = []
    if "--" in argv:
        argv, posargs = argv[: argv.index("--")], argv[argv.index("--") + 1 :]
    checks = argv[0].split(",")
    words, options = parse_options(argv[1:])
    env = dict(os.environ)
    in_turn: tuple[str, ...] = ()
    if "ci" in checks:
        env[plan.CI_ENVIRONMENT] = "ci"
        turn, ordinal, in_turn = ci_turn()
        number = ordinal if ordinal is not None else "unknown: not a git clone"
        chosen = f"set by {TURN_ENVIRONMENT}; " if os.environ.get(TURN_ENVIRONMENT, "").strip().isdigit() else ""
        print(
            f"CI's turn {turn} of {plan.ROTATION} ({chosen}commit number {number}): the whole suite of "
            f"{', '.join(in_turn)} in place of their core",
            flush=True,
        )
    found = sessions(checks, words, in_turn)
    if not found:
        print(f"no {' or '.join(checks)} session matches {' '.join(words)}", file=sys.stderr)
        return 2
    here = Machine.here()
    machine = Machine.parse(options.get("--cores", str(here.cores)), options.get("--memory", f"{here.memory_mib}M"))
    workers = budget.fixed_workers()
    if "--dry-run" in options:
        dry_run(found, machine, workers)
        return 0
    held = one_run_at_a_time()
    if held is None:
        return 2
    before, after = (["sdist"], ["pure"]) if "build" in checks else ([], [])
    if before and subprocess.run([*NOX, "--sessions", *before]).returncode:
        return 1
    LOGS.mkdir(parents=True, exist_ok=True)
    waiting = groups(found, lanes_of(machine))
    lanes = lane_count(waiting, machine)
    console = Console(len(found), "--verbose" in options)
    console.say(
        f"{plural(len(found), 'session')} over {lanes} lane(s): {machine.cores} core(s), {machine.memory_mib} MiB "
        f"({machine.budget_mib} for the sessions); logs in {os.path.relpath(LOGS)}/"
    )
    started = time.monotonic()
    plenty = Budget(machine, workers)
    made = make_environments({group.environment for group in waiting}, console)
    outcomes = run_lanes(waiting, lanes, plenty, posargs, env, made, console)
    console.close()
    failed = [o for o in outcomes if o.failed]
    if after and subprocess.run([*NOX, "--sessions", *after]).returncode:
        return 1
    if after and not failed:
        # The record of what the files were made from (pellwick_tools/provenance.py),
        # then the checksums of whatever dist/ holds now, the record among
        # them: sha256sum -c SHA256SUMS.
        print(f"record: {provenance.write(DIST, began)}", flush=True)
        print(f"checksums: {release.write_sums(DIST)}", flush=True)
    report(outcomes, console, whole_logs=under_ci())
    skipped = sum(o.status == "skipped" for o in outcomes)
    minutes = (time.monotonic() - started) / 60
    print(
        f"{plural(len(outcomes), 'session')} over {lanes} lane(s), {minutes:.1f} min, "
        f"the budget's peak {plenty.peak_mib} MiB; "
        + (f"{len(failed)} failed" if failed else "all succeeded")
        + (f", {skipped} skipped" if skipped else ""),
        flush=True,
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
