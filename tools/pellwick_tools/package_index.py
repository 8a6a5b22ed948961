"""A package index of distribution files, as users install from one: the
files with their SHA256SUMS, a PEP 503 tree whose links carry each file's
SHA-256, served over HTTP on 127.0.0.1, and the requirement that pip reads
in its --require-hashes mode, its digests taken from SHA256SUMS.  Standard
library only: the build (pellwick_tools/builder.py) installs every target's wheel
through it and the suite's index tests (tests/test_index.py) use it.
"""

from __future__ import annotations

import contextlib
import functools
import http.server
import os
import pathlib
import shutil
import threading
from typing import Iterable, Iterator

from pellwick_tools import release

PROJECT = "tulvane-genai-pellwick"
# Where the tree keeps the files themselves, beside simple/.
FILES = "files"
# The folder of what pip installed of the project.
DIST_INFO = PROJECT.replace("-", "_") + "-*.dist-info"
# The environment pip runs in: the index on 127.0.0.1 is never reached
# through a proxy, and pip reads no configuration file (with --isolated it
# still reads the system's; PIP_CONFIG_FILE set to pip's own platform's null
# device skips them all).
PIP_ENVIRONMENT = {"NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}


def pip_environment(windows: bool = False) -> dict[str, str]:
    """PIP_ENVIRONMENT with the null device of the platform pip runs on."""
    return {**PIP_ENVIRONMENT, "PIP_CONFIG_FILE": "nul" if windows else os.devnull}


def digests(sums: pathlib.Path) -> dict[str, str]:
    """SHA256SUMS's digests by file name."""
    found: dict[str, str] = {}
    for line in sums.read_text(encoding="ascii").splitlines():
        digest, _, name = line.partition("  ")
        found[name.lstrip("*")] = digest
    return found


def write(root: pathlib.Path, files: Iterable[pathlib.Path]) -> pathlib.Path:
    """A fresh index at root of files: root/files/ holds them and their
    SHA256SUMS, root/simple/ the project's page, each link with the digest
    that SHA256SUMS gives.  Returns SHA256SUMS."""
    shutil.rmtree(root, ignore_errors=True)
    folder = root / FILES
    folder.mkdir(parents=True)
    for path in files:
        shutil.copyfile(path, folder / pathlib.Path(path).name)
    sums = release.write_sums(folder)
    project = root / "simple" / PROJECT
    project.mkdir(parents=True)
    (root / "simple" / "index.html").write_text(f'<a href="{PROJECT}/">{PROJECT}</a>\n', encoding="utf-8")
    links = [
        f'<a href="../../{FILES}/{name}#sha256={digest}">{name}</a><br>'
        for name, digest in sorted(digests(sums).items())
    ]
    (project / "index.html").write_text(
        "<!DOCTYPE html>\n<html><body>\n" + "\n".join(links) + "\n</body></html>\n", encoding="utf-8"
    )
    return sums


def requirement(sums: pathlib.Path, version: str) -> str:
    """A requirements file's line for the project at version, with every
    digest of SHA256SUMS (pip takes the file it chooses when its digest is
    among them, and refuses it otherwise)."""
    hashes = " ".join(
        f"--hash=sha256:{digest}"
        for name, digest in sorted(digests(sums).items())
        if name.endswith((".whl", ".tar.gz"))
    )
    return f"{PROJECT}=={version} {hashes}\n"


def installed(python: pathlib.Path) -> list[pathlib.Path]:
    """The project's .dist-info folders in the environment of the
    interpreter python: a virtual environment's (lib/pythonX.Y/
    site-packages), or an installation's whose folder holds the
    interpreter (Windows': Lib/site-packages)."""
    venv = next(
        (folder for folder in (python.parent, python.parent.parent) if (folder / "pyvenv.cfg").exists()), python.parent
    )
    # A POSIX venv's lib64 is a link to lib.
    return sorted(
        {
            path.resolve()
            for path in [*venv.glob(f"*/site-packages/{DIST_INFO}"), *venv.glob(f"*/*/site-packages/{DIST_INFO}")]
        }
    )


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:  # noqa: A002 (the base class's name)
        pass


@contextlib.contextmanager
def served(root: pathlib.Path) -> Iterator[str]:
    """root served over HTTP on 127.0.0.1 (a port the system picks) for the
    block's length; yields the URL of its simple/ tree."""
    handler = functools.partial(_Quiet, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/simple/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def pip_install(url: str, requirements: str) -> list[str]:
    """pip's arguments (after `python -m pip`) that install what the
    requirements file names from url alone, in --require-hashes mode,
    with no configuration, cache or environment variable of the machine's."""
    return [
        "install",
        "--quiet",
        "--disable-pip-version-check",
        "--isolated",
        "--no-cache-dir",
        "--no-deps",
        "--index-url",
        url,
        "--require-hashes",
        "-r",
        requirements,
    ]
