"""Where the interpreter itself crashes under allocation failure.

Some interpreters crash on failure paths of their own: 3.15.0's
list.append (and its specialised instruction, CALL_LIST_APPEND), when
growing the list fails, releases the appended object once too often (its
debug build reports a negative reference count), and the import system
appends the child's name to its parent's list of submodules being imported.  The
import of any submodule can hit it, and the crash comes at a later
collection, wherever that falls.  A point of the module's scans whose crash
follows such a failure is the interpreter's; to tell, this sweep fails each
allocation in turn of the import of a one-line module of the same name, a
few times over (forked processes, as the module's sweep does) and collects
the sites of the failed requests that a crash followed: the innermost
frames of the C stack, where the request came from."""

import functools
import os
import pathlib
import tempfile

from conftest import MODULE, Scenario

# The failures of each point, as the balance scan repeats them: 3.13.15
# (Debian's, on ppc64el) corrupts its heap at two of the import system's
# own requests and crashes only at the second to fifth failure there.
FAILURES = 5
# Enough frames to name the request: the allocator, the function that grew
# something, and the interpreter's function that asked it to (whichever of
# its callers came first: 3.15.0's list.append and its specialised
# instruction both crash there).
INNER_FRAMES = 3

PLAIN_SWEEP = r"""
import gc, os
import _pellwick_probe as probe
from stack_sites import read_failed_stack, cut_site
sys.path.insert(0, PLAIN_ROOT)
prepare()
assert find_spec().origin.endswith(".py")
ranges = module_ranges()
site_log = os.path.join(PLAIN_ROOT, "site.log")
probe_file = os.path.basename(probe.__file__)

def child(n):
    probe.log_failed_stacks(site_log)
    for _ in range(FAILURES):
        probe.arm_allocations(n, n + 1)
        try:
            importlib.import_module(NAME)
        except BaseException:
            pass
        finally:
            _, failed = probe.disarm_allocations()
        sys.modules.pop(NAME, None)
        gc.collect()
        if not failed:
            return 3
    return 0

hang_log = os.path.join(PLAIN_ROOT, "hang.log")
sites = []
n = clean = crashes = hangs = 0
while clean < 30 and n < 20000:
    if os.path.exists(site_log):
        os.remove(site_log)
    with open(hang_log, "w"):
        pass
    # Each child watches itself (a failure can leave a module lock held,
    # and the next import waits on it for ever), its verdict in the hang
    # log; this process waits for it unwatched.
    with watch.forked() as pid:
        if pid == 0:
            code = 1
            try:
                watch.start(os.open(hang_log, os.O_WRONLY), asleep=watch.ASLEEP)
                code = child(n)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
    watch.beat()
    clean = clean + 1 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 3 else 0
    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) in (0, 3)):
        with open(hang_log) as log:
            hung = watch.hang_reported(log.read())
        if hung:
            hangs += 1
        else:
            crashes += 1
            frames, _ = cut_site(read_failed_stack(site_log, ranges), probe_file, None, INNER_FRAMES)
            if frames and frames not in sites:
                sites.append(frames)
    n += 1
emit({"sites": sites, "crashes": crashes, "hangs": hangs})
"""


@functools.lru_cache(maxsize=None)
def plain_import_crashes():
    """The crashes of the import of a one-line module of the module's name,
    one failed request after another: how many, and the sites (innermost
    frames, as lists of [file, offset]) of the failed requests that they
    followed, where the stack can be read (not on 32-bit ARM, whose
    interpreters carry no unwind tables); and how many of its processes
    hung instead (a module lock left held: not a crash).  None of either where processes
    cannot fork (Windows): the checks' other rules serve there."""
    if not hasattr(os, "fork"):
        return {"sites": [], "crashes": 0, "hangs": 0}

    with tempfile.TemporaryDirectory() as work:
        root = pathlib.Path(work)
        package = root.joinpath("plain", *MODULE.split(".")[:-1])
        package.mkdir(parents=True)
        (package / (MODULE.rpartition(".")[2] + ".py")).write_text("VALUE = 1\n")
        (root / "run").mkdir()
        result = Scenario(root / "run").run(
            f"PLAIN_ROOT = {str(root / 'plain')!r}\nINNER_FRAMES = {INNER_FRAMES}\nFAILURES = {FAILURES}\n"
            + PLAIN_SWEEP,
            probe=True,
        )
    return result


def interpreters_crash_site(site, module_frame):
    """Whether a crash that followed a failure at site (the frames after the
    probe's hook) is the interpreter's: the module's code was not on the
    stack (no frame of the deliverable, no frame outside the known modules)
    and a one-line module's import crashes after a failure of the same
    request."""
    if not site or module_frame is not None or any(name == "?" for name, _ in site):
        return False
    sites = plain_import_crashes()["sites"]
    # The allocator's own frames vary with the route a request takes (a small
    # block grown, a large one); from the function that grew something
    # outwards the frames name the request.
    site = [list(f) for f in site]
    return any(site[i : i + INNER_FRAMES - 1] == plain[1:] for plain in sites for i in range(len(site)))


def interpreter_corrupts_itself():
    """Whether the interpreter crashes importing a one-line module when an
    allocation fails."""
    return plain_import_crashes()["crashes"] > 0
