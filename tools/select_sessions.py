"""The sessions of one check (build, tests, sanitize, valgrind) for the
targets that the selection names, in the noxfile's order.

    python tools/select_sessions.py CHECK [SELECTION...]

A selection word is a target identifier or a pattern of them
(``cp31?-manylinux_*``), a version (``3.12``) or an environment's name
(``pyenv``, ``debian``, ``emulated``, ``wine``); none selects every target.
"""

import fnmatch
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import environments  # noqa: E402


def selected(target, words) -> bool:
    return not words or any(fnmatch.fnmatchcase(target.identifier, w) or w in (target.minor, target.environment)
                            for w in words)


def main(check: str, words: list) -> int:
    listing = subprocess.run([sys.executable, "-m", "nox", "--noxfile", str(ROOT / "noxfile.py"), "--list",
                              "--json"], capture_output=True, text=True, check=True)
    names = {s["session"] for s in json.loads(listing.stdout)}
    for target in environments.targets():
        name = f"{check}-{target}"
        if name in names and selected(target, words):
            print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
