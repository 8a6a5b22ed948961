import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import golden
import watch
from pellwick_tools import oracle, retry, suite_config
from pellwick_tools.identity import CATALOGUE_FILE, MODULE, PACKAGE_PARTS
from pellwick_tools.parts import Part
from pellwick_tools.paths import TOOLS

HERE = pathlib.Path(__file__).resolve().parent
# The suite's own modules (tests/support, on pytest's path by pyproject.toml's
# pythonpath) and the tooling's that it shares (the identity, the oracle, the
# binary readers): what a scenario process needs on its path besides the
# module under test.
SUPPORT = HERE / "support"
SUITE_PATH = (str(SUPPORT), str(TOOLS))

# What the session tells the suite (pellwick_tools/suite.py): the builds under test,
# where the suite's parts run, how hard the checks work.
CONFIG = suite_config.load()

SOURCE = oracle.SOURCE
# What the catalogue under test defines, as the interpreter's execution of
# pellwick.py gives it: every expectation about the catalogue comes from it.
CATALOGUE = oracle.read()
# The shipped catalogue's exact tables (tests/golden/), checked against this
# build where pellwick.py is that catalogue.
GOLDEN = golden.load()
SHIPPED = GOLDEN.is_shipped(SOURCE)
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
VERSION = sys.version_info[:2]
# A debug interpreter (Py_DEBUG): its own checks end the process where a
# release build raises SystemError (a result without an exception).
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
# Set when the suite runs against a sanitizer build, whose file links the
# sanitizer runtimes and keeps its symbols.
SANITIZED = CONFIG.sanitized
# What stubtest passes over: the module's own bookkeeping global is not part
# of its typed interface, and the re-exported enum.Enum is the standard
# library's (typeshed's stub and an old interpreter's enum module may
# disagree on it).
STUBTEST_ALLOWLIST = f"{MODULE}.__test__\n{re.escape(MODULE)}\\.Enum\\..*\n"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "core: what every CI run proves on every target (the deliverable's file, its exact catalogue, "
        "each failing statement's line, the differential regression cases); pellwick_tools/plan.py",
    )
    config.addinivalue_line(
        "markers",
        "part(part): the test belongs to a part of the suite (pellwick_tools/parts.py), which runs on "
        "the targets that pellwick_tools/plan.py names and is skipped elsewhere",
    )


def pytest_collection_modifyitems(config, items):
    """Skips the tests of the parts that run elsewhere, with the plan's
    reason; a part marker that names no part fails the run at once."""
    for item in items:
        for marker in list(item.iter_markers("part")):
            if len(marker.args) != 1 or not isinstance(marker.args[0], Part):
                raise pytest.UsageError(f"{item.nodeid}: @pytest.mark.part takes one Part, not {marker.args!r}")
            reason = CONFIG.parts_elsewhere.get(str(marker.args[0]))
            if reason:
                # First of the test's conditions: where its part runs is the
                # reason it does not run here.
                item.add_marker(pytest.mark.skipif(True, reason=reason), append=False)


# The runtime form of this interpreter's deliverable.
FORM_39 = VERSION == (3, 9)
IMPL_LINES = not FORM_39
SOURCE_FILE = "/".join((*PACKAGE_PARTS, CATALOGUE_FILE)) if FORM_39 else "\\\\".join((*PACKAGE_PARTS, CATALOGUE_FILE))
IMPL_PATH = "\\".join(("build", *PACKAGE_PARTS, "pellwick.cpp"))
# The entry's file name is relative to the directory that holds the package.
# Windows reads the reference form's backslashes as separators; elsewhere
# only the 3.9 form's forward slashes name that file.
NAMES_THE_SHIPPED_SOURCE = sys.platform == "win32" or FORM_39


def run_process(argv, run=subprocess.run, **kwargs):
    """run(argv, **kwargs) (subprocess.run, or the watch's run), a start that
    the machine failed tried again and named (pellwick_tools.retry.run_process)."""
    return retry.run_process(argv, run=run, log=retry.warn, **kwargs)


def tools_dir() -> pathlib.Path:
    if not CONFIG.test_tools:
        pytest.fail("the suite's settings name no build of the test tools (./dev test builds them)")
    return pathlib.Path(CONFIG.test_tools)


class Scenario:
    """Runs code in a fresh interpreter process and returns what it emitted.

    parents, when given, is a folder put first on the path in which the
    module sits inside regular packages (see the parents fixture)."""

    def __init__(self, tmp_path, parents=None):
        self.cwd = tmp_path
        self.parents = parents

    def env(self, extra=None, probe=False):
        env = dict(os.environ)
        paths = [*([str(self.parents)] if self.parents else []), *SUITE_PATH]
        if probe:
            paths.append(str(tools_dir() / "tests" / "native"))
        elif CONFIG.test_tools:
            # The watch's module (tests/support/watch.py), beside the probe.
            paths.append(str(pathlib.Path(CONFIG.test_tools) / "tests" / "native"))
        env["PYTHONPATH"] = os.pathsep.join(paths)
        env.pop("PYTHONWARNINGS", None)
        for key, value in (extra or {}).items():
            if key == "LD_PRELOAD" and env.get(key):
                value = env[key] + ":" + value  # a sanitizer runtime stays first
            env[key] = value
        return env

    def run(self, code, *, env=None, probe=False, args=(), expect_crash=False, cwd=None):
        """The scenario's result (emit()); with expect_crash, how the process
        ended (watch.Finished), whatever it was.  No time limit: the process
        watches its own progress (tests/support/watch.py), and one that
        hangs ends with its stack."""
        source = "from scenario_lib import *\n" + textwrap.dedent(code)
        proc = run_process(
            [*CONFIG.test_wrapper, sys.executable, *args, "-c", source],
            run=watch.run,
            cwd=cwd or self.cwd,
            env=self.env(env, probe),
        )
        if expect_crash:
            return proc
        if proc.hang:
            raise AssertionError(f"scenario hung: {proc.hang}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
        marker = "@@RESULT@@"
        results = [line[len(marker) :] for line in proc.stdout.splitlines() if line.startswith(marker)]
        if proc.returncode != 0 or not results:
            raise AssertionError(
                f"scenario failed (exit {proc.returncode})\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
            )
        self.stderr = proc.stderr
        return json.loads(results[-1])


# The distribution ships the module's own files only: installed alone, its
# parent packages are namespace portions; beside the framework that owns
# tulvane_genai they are the framework's regular packages.  Test modules
# whose scenarios must hold in both run under
#     pytestmark = pytest.mark.parametrize("parents", PARENT_LAYOUTS, indirect=True, scope="module")
PARENT_LAYOUTS = CONFIG.parent_layouts
FRAMEWORK_INIT = "# the framework's package\nFRAMEWORK_NAME = {name!r}\n"


@pytest.fixture(scope="module")
def parents(request, tmp_path_factory):
    """None for the installation under test as it is, or a folder that holds
    a copy of the installed module's files inside regular packages, as the
    framework has them (each __init__.py defines a name)."""
    if getattr(request, "param", "namespace") == "namespace":
        return None
    root = tmp_path_factory.mktemp("regular-parents")
    package = root.joinpath(*MODULE.split(".")[:-1])
    installed = request.getfixturevalue("deliverable").parent
    shutil.copytree(installed, package, ignore=shutil.ignore_patterns("__pycache__"))
    name = MODULE.rsplit(".", 1)[0]
    while name:
        (root.joinpath(*name.split(".")) / "__init__.py").write_text(FRAMEWORK_INIT.format(name=name))
        name = name.rpartition(".")[0]
    return root


@pytest.fixture
def scenario(tmp_path, parents):
    return Scenario(tmp_path, parents)


@pytest.fixture(scope="session")
def deliverable() -> pathlib.Path:
    """The installed compiled module."""
    out = run_process(
        [sys.executable, "-c", f"import importlib.util; print(importlib.util.find_spec({MODULE!r}).origin)"],
        capture_output=True,
        text=True,
        cwd="/",
        check=True,
    )
    path = pathlib.Path(out.stdout.strip())
    assert path.name.endswith(EXT_SUFFIX), f"the compiled deliverable is not installed: {path}"
    return path


@pytest.fixture(scope="session")
def form():
    """The runtime form of this interpreter's deliverable, as the probe reports it."""
    out = run_process(
        [sys.executable, "-c", "import json, _pellwick_probe as p; print(json.dumps(p.form()))"],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(tools_dir() / "tests" / "native"), *SUITE_PATH])},
    )
    return json.loads(out.stdout)
