"""CPython 3.14 and 3.15 on Linux: the interpreters of Debian's testing suite
(``forky``), in a root of their own.

Their executables need a newer C library than the build machine's (Debian 12
has glibc 2.36; they need 2.38 or later), so they run in a Debian testing
root made here with ``debootstrap`` and entered with ``chroot``:

- the root is made once into a cache outside the source tree
  (``~/.cache/tulvane-genai-pellwick/forky-root``) and reused; it is made
  again only when its package list changes;
- its packages come from the Debian mirror that this machine's apt already
  uses (the ``URIs:`` of ``/etc/apt/sources.list.d/*.sources``, or the first
  ``deb`` line of ``/etc/apt/sources.list``), never from a host named here;
- making it and entering it needs root (``debootstrap``, ``mount``,
  ``chroot``); otherwise ``Unavailable`` says what is missing;
- every command runs in a mount namespace of its own (``unshare``), with the
  project, ``/tmp``, ``/dev``, ``/proc``, the name resolver's configuration
  and pip's configuration with the files it and the ``PIP_*`` variables name
  bound in at the same paths, so nothing stays mounted once it ends.  ``chroot`` starts in ``/``: the
  command runs in the caller's working directory.

Inside the root the noxfile runs natively (``PELLWICK_IN_FORKY_ROOT=1``):
the build, the tests, the sanitizer and the valgrind runs use the root's own
interpreters, compiler, valgrind and C library.

    python3 tools/forky.py ensure        # make the root (root only)
    python3 tools/forky.py run CMD...    # run CMD in it, in the current directory
"""

from __future__ import annotations

import fcntl
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import time

VERSIONS = ("3.14", "3.15")
SUITE = "forky"
# Bookworm's debootstrap has no script named after the testing suite; the
# one for sid (unstable) makes a testing root as well.
SCRIPT = "sid"
PACKAGES = (
    *(f"python{v}{part}" for v in VERSIONS for part in ("", "-dev", "-venv")),
    "g++",              # the build of the deliverables and the test tools, with the root's headers
    "valgrind",         # ./dev valgrind
    "ca-certificates",  # pip inside the root (PIP_CERT, when set, is bound over it)
)
# Set inside the root, where the noxfile uses the root's interpreters.
INSIDE_VARIABLE = "PELLWICK_IN_FORKY_ROOT"
# Marks a complete root; holds the package list it was made with.
MARKER = ".pellwick-forky-root"
PATH_INSIDE = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
HERE = pathlib.Path(__file__).resolve().parent


class Unavailable(Exception):
    """The Debian testing root cannot be made or entered here; the message
    says why and what is missing."""


def inside() -> bool:
    return os.environ.get(INSIDE_VARIABLE) == "1"


def cache_dir() -> pathlib.Path:
    base = os.environ.get("XDG_CACHE_HOME") or str(pathlib.Path.home() / ".cache")
    return pathlib.Path(base) / "tulvane-genai-pellwick"


def root_dir() -> pathlib.Path:
    return cache_dir() / f"{SUITE}-root"


def _marker_text() -> str:
    return f"{SUITE} {SCRIPT} " + " ".join(PACKAGES) + "\n"


def ready() -> bool:
    marker = root_dir() / MARKER
    return marker.exists() and marker.read_text() == _marker_text()


def mirror() -> str:
    """The Debian mirror of this machine's apt configuration."""
    sources = sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*.sources"))
    for path in sources:
        for stanza in path.read_text().split("\n\n"):
            fields = {}
            for line in stanza.splitlines():
                if line and not line.startswith((" ", "\t", "#")) and ":" in line:
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
            suites = fields.get("suites", [])
            if "deb" in fields.get("types", []) and fields.get("uris") and \
                    not any(s.endswith("-security") for s in suites):
                return fields["uris"][0]
    legacy = pathlib.Path("/etc/apt/sources.list")
    if legacy.exists():
        for line in legacy.read_text().splitlines():
            words = [w for w in line.split() if not w.startswith("[")]
            if len(words) >= 3 and words[0] == "deb" and not words[2].endswith("-security"):
                return words[1]
    raise Unavailable("no Debian mirror in this machine's apt configuration "
                      "(/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list)")


def _missing_programs() -> list:
    return [p for p in ("unshare", "chroot", "mount") if not shutil.which(p)]


def check_enterable() -> None:
    """Raises Unavailable unless the root can be made (or is there) and entered."""
    if sys.platform != "linux":
        raise Unavailable("the Debian testing root is for Linux build machines")
    if os.geteuid() != 0:
        raise Unavailable("making and entering the Debian testing root (debootstrap, mount, chroot) "
                          "needs root; run as root")
    missing = _missing_programs()
    if missing:
        raise Unavailable(f"missing programs {', '.join(missing)} (util-linux, coreutils)")


def _debootstrap(log) -> str:
    found = shutil.which("debootstrap")
    if found:
        return found
    log("installing debootstrap with apt-get")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    for args in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq", "debootstrap"]):
        done = subprocess.run(args, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise Unavailable(f"{' '.join(args)} failed:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    found = shutil.which("debootstrap")
    if not found:
        raise Unavailable("apt-get installed debootstrap, but it is not on PATH")
    return found


def ensure(log=print) -> pathlib.Path:
    """The Debian testing root, made if it is missing or was made with
    another package list.  Raises Unavailable where it cannot be."""
    check_enterable()
    root = root_dir()
    if ready():
        return root
    root.parent.mkdir(parents=True, exist_ok=True)
    with open(root.parent / f"{SUITE}-root.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one maker at a time
        if ready():
            return root
        script = pathlib.Path("/usr/share/debootstrap/scripts") / SCRIPT
        debootstrap = _debootstrap(log)
        if not script.exists():
            raise Unavailable(f"debootstrap has no script {script}")
        source = mirror()
        partial = root.parent / f"{SUITE}-root.partial"
        for old in (partial, root):
            if old.exists():
                _remove_tree(old)
        log(f"making the Debian {SUITE} root in {root} from {source} (once; about 45 s and 170 MB)")
        started = time.monotonic()
        args = [debootstrap, "--variant=minbase", "--include=" + ",".join(PACKAGES),
                SUITE, str(partial), source, str(script)]
        for attempt in (1, 2):  # a mirror's hiccup is tried once more
            done = subprocess.run(args, capture_output=True, text=True)
            if done.returncode == 0:
                break
            if attempt == 2:
                tail = (done.stdout + done.stderr)[-3000:]
                debootstrap_log = partial / "debootstrap" / "debootstrap.log"
                if debootstrap_log.exists():
                    tail += "\n" + debootstrap_log.read_text(errors="replace")[-3000:]
                raise Unavailable(f"{' '.join(args)} failed:\n{tail}")
            _remove_tree(partial)
            time.sleep(10)
        # The downloaded packages are not needed once they are installed.
        subprocess.run(["chroot", str(partial), "apt-get", "clean"], check=True)
        (partial / MARKER).write_text(_marker_text())
        partial.rename(root)
        log(f"made the Debian {SUITE} root in {time.monotonic() - started:.0f} s")
    return root


def _remove_tree(path: pathlib.Path) -> None:
    # A root that an interrupted run left behind holds nothing mounted (every
    # mount lives in a namespace that ended with its command), so it is
    # removed as a plain tree, without crossing into another file system.
    subprocess.run(["rm", "-rf", "--one-file-system", str(path)], check=True)


def _pip_paths() -> list:
    """pip's configuration on this machine (its files, and the certificate,
    find-links, index and constraint files or folders they and the PIP_*
    variables name), so that pip inside the root works as it does here."""
    import configparser

    home = pathlib.Path.home()
    files = [pathlib.Path("/etc/pip.conf"),
             *(pathlib.Path(d) / "pip" / "pip.conf" for d in os.environ.get("XDG_CONFIG_DIRS", "/etc/xdg").split(":")),
             home / ".config" / "pip" / "pip.conf", home / ".pip" / "pip.conf"]
    if os.environ.get("PIP_CONFIG_FILE"):
        files.append(pathlib.Path(os.environ["PIP_CONFIG_FILE"]))
    values = [v for k, v in os.environ.items() if k.startswith("PIP_")]
    found = []
    for path in files:
        if path.is_file():
            found.append(path.parent if path.parent.name == "pip" else path)
            config = configparser.ConfigParser(interpolation=None)
            try:
                config.read(path)
            except configparser.Error:
                continue
            values += [v for section in config.sections() for v in config[section].values()]
    for value in values:
        for word in value.split():
            if word.startswith("file://"):
                word = word[len("file://"):]
            if word.startswith("/") and os.path.exists(word):
                path = pathlib.Path(word.rstrip("/"))
                # A local index's pages link to files beside its simple/.
                found.append(path.parent if path.name == "simple" else path)
    return found


def binds(project: pathlib.Path) -> list:
    """The host folders and files bound into the root, at the same paths."""
    unique = []
    for path in [project, pathlib.Path("/tmp"), *_pip_paths()]:
        if path not in unique and not any(parent in unique for parent in path.parents):
            unique.append(path)
    return unique


def command(argv: list, project: pathlib.Path, cwd: str | None = None) -> list:
    """The command line that runs argv inside the root, in cwd (the current
    directory by default), with the project and the files pip needs bound in."""
    root = root_dir()
    mounts = [
        f"mount --rbind /dev {shlex.quote(str(root / 'dev'))}",
        f"mount -t proc proc {shlex.quote(str(root / 'proc'))}",
        # Name resolution for pip inside the root.
        f"mount --bind /etc/resolv.conf {shlex.quote(str(root / 'etc/resolv.conf'))}",
    ]
    for path in binds(project):
        target = shlex.quote(str(root) + str(path))
        source = shlex.quote(str(path))
        if path.is_dir():
            mounts.append(f"mkdir -p {target} && mount --bind {source} {target}")
        else:
            mounts.append(f"mkdir -p $(dirname {target}) && touch {target} && mount --bind {source} {target}")
    script = " && ".join([
        "set -e",
        *mounts,
        # chroot starts in /: back to the caller's directory, with the
        # root's own search path.
        f'exec chroot {shlex.quote(str(root))} /usr/bin/env PATH={PATH_INSIDE} {INSIDE_VARIABLE}=1 '
        f'/bin/sh -c \'cd "$1" && shift && exec "$@"\' sh "$0" "$@"',
    ])
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
            cwd or os.getcwd(), *argv]


def main(argv: list) -> int:
    if argv[:1] == ["ensure"]:
        try:
            ensure(log=lambda m: print(f"forky: {m}", file=sys.stderr))
        except Unavailable as exc:
            print(f"forky: {exc}", file=sys.stderr)
            return 2
        return 0
    if argv[:1] == ["run"]:
        args = argv[1:]
        project = HERE.parent
        if args[:1] == ["--project"]:
            project, args = pathlib.Path(args[1]), args[2:]
        try:
            check_enterable()
            if not ready():
                raise Unavailable(f"the root is not made yet ({sys.argv[0]} ensure)")
        except Unavailable as exc:
            print(f"forky: {exc}", file=sys.stderr)
            return 2
        cmd = command(args, project)
        os.execvp(cmd[0], cmd)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
