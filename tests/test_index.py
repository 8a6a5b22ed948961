"""Installing by name from a package index, as users do: the session's
wheels (the target's compiled wheel and the pure wheel) on a PEP 503 index
served on 127.0.0.1, and pip in --require-hashes mode, which takes the
compiled wheel where its tags match the interpreter and the pure wheel
where nothing else does."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from catalogue_checks import comparable
from conftest import CATALOGUE, CONFIG, SUPPORT
from identity import CATALOGUE_FILE, project_version
from parts import Part
from test_fallback import DEFINED

PROJECT = "tulvane-genai-pellwick"
pytestmark = [pytest.mark.part(Part.INDEX_INSTALL),
              pytest.mark.skipif(not (CONFIG.wheel and CONFIG.pure_wheel),
                                 reason="the session names no compiled and pure wheel")]


def sha256(path) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def index(tmp_path):
    """index(files) -> the URL of a PEP 503 index that serves files under
    the project's name, on 127.0.0.1, for the test's length."""
    servers = []

    def serve(files):
        root = tmp_path / f"index-{len(servers)}"
        project = root / "simple" / PROJECT
        project.mkdir(parents=True)
        links = []
        for path in files:
            shutil.copy(path, project)
            name = os.path.basename(path)
            links.append(f'<a href="{name}#sha256={sha256(path)}">{name}</a><br>')
        (root / "simple" / "index.html").write_text(f'<a href="{PROJECT}/">{PROJECT}</a>\n')
        (project / "index.html").write_text("<!DOCTYPE html><html><body>\n" + "\n".join(links) + "\n</body></html>\n")
        server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                   "--directory", str(root)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        servers.append(server)
        # "Serving HTTP on 127.0.0.1 port 43211 (http://127.0.0.1:43211/) ..."
        port = re.search(r" port (\d+)", server.stdout.readline()).group(1)
        return f"http://127.0.0.1:{port}/simple/"

    yield serve
    for server in servers:
        server.terminate()
        server.wait()


def install_by_name(tmp_path, url, hashes):
    """pip install tulvane-genai-pellwick==VERSION from url alone, with
    the given digests required, into a folder of its own; what a fresh
    interpreter then imports from it."""
    requirements = tmp_path / "requirements.txt"
    requirements.write_text(f"{PROJECT}=={project_version()} " + " ".join(f"--hash=sha256:{h}" for h in hashes)
                            + "\n")
    target = tmp_path / "site"
    shutil.rmtree(target, ignore_errors=True)
    # Only this index: no configuration, cache or proxy of the machine's.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and "proxy" not in k.lower()}
    env.update(PIP_CONFIG_FILE=os.devnull, NO_PROXY="127.0.0.1")
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                           "--no-cache-dir", "--index-url", url, "--require-hashes", "--target", str(target),
                           "-r", str(requirements)], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    out = subprocess.run([sys.executable, "-c", "from scenario_lib import *\n" + DEFINED], capture_output=True,
                         text=True, cwd=tmp_path, env={**os.environ, "PYTHONPATH": os.pathsep.join(
                             [str(target), str(SUPPORT)])})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.split("@@RESULT@@")[-1])


def test_pip_takes_the_compiled_wheel_by_name(index, tmp_path):
    wheel, pure = CONFIG.path("wheel"), CONFIG.path("pure_wheel")
    url = index([wheel, pure])
    result = install_by_name(tmp_path, url, [sha256(wheel), sha256(pure)])
    assert result["file"].startswith("pellwick.") and result["file"] != CATALOGUE_FILE
    # The compiled module's catalogue, as the fallback test compares it (a
    # docstring kept as written where 3.13 dedents the source's).
    assert comparable(result["catalogue"]) == comparable(CATALOGUE.defined)


def test_pip_takes_the_pure_wheel_where_no_compiled_one_matches(index, tmp_path):
    pure = CONFIG.path("pure_wheel")
    result = install_by_name(tmp_path, index([pure]), [sha256(pure)])
    assert result["file"] == CATALOGUE_FILE
    assert result["catalogue"] == CATALOGUE.defined


def test_a_file_whose_digest_is_not_required_is_refused(index, tmp_path):
    wheel = CONFIG.path("wheel")
    with pytest.raises(AssertionError, match="(?i)hash"):
        install_by_name(tmp_path, index([wheel]), ["0" * 64])
