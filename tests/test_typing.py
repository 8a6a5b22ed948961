"""Type stubs (PEP 561): what the installed stub names, stubtest against the
compiled module, a usage file that type-checks, and a misspelt member that
is reported."""

import ast
import re
import subprocess
import sys

import pytest

from conftest import CATALOGUE, MODULE, STUBTEST_ALLOWLIST
from pellwick_tools.parts import Part

pytest.importorskip("mypy")


def mypy(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", *args], capture_output=True, text=True, cwd=cwd
    )


def test_stub_names_each_class_with_its_public_members(deliverable):
    """The installed pellwick.pyi: each class of the catalogue with its
    members as written and their values, private names left out (stubtest
    passes over private names, so only the stub's text shows them)."""
    stub = ast.parse(deliverable.with_name("pellwick.pyi").read_text(encoding="utf-8"))
    named = {
        node.name: [(s.targets[0].id, s.value.value) for s in node.body if isinstance(s, ast.Assign)]
        for node in stub.body
        if isinstance(node, ast.ClassDef)
    }
    assert named == {c.name: [(m.name, m.value) for m in c.members if m.public] for c in CATALOGUE.classes}


@pytest.mark.part(Part.STUBTEST)
def test_stubs_match_the_compiled_module(tmp_path, deliverable):
    allow = tmp_path / "allow.txt"
    allow.write_text(STUBTEST_ALLOWLIST)
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", MODULE, "--allowlist", str(allow), "--ignore-unused-allowlist"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def usage_cases():
    """A usage file that type-checks, and one with a misspelt member, written
    for the catalogue's first class with a public member (the stub leaves
    private names out)."""
    found = CATALOGUE.first_public_member()
    if found is None:
        return []
    cls, member = found
    usage = (
        f"from {MODULE} import {cls.name}\n\n"
        f"def repository(model: {cls.name}) -> str:\n    return model.value\n\n"
        f"names: list[str] = [m.name for m in {cls.name}]\n"
        f"repo: str = repository({cls.name}.{member.name})\n"
        f"found: {cls.name} = {cls.name}({member.value!r})\n"
        f"reveal_type({cls.name}.{member.name}.value)\n"
    )
    misspelt = member.name + "_MISSPELT"
    return [
        pytest.param(usage, True, r'Revealed type is "(builtins\.)?str"', id="usage type-checks"),
        pytest.param(
            f"from {MODULE} import {cls.name}\n{cls.name}.{misspelt}\n",
            False,
            rf'"type\[{re.escape(cls.name)}\]" has no attribute "{misspelt}"',
            id="misspelt member",
        ),
    ]


@pytest.mark.parametrize("body, ok, expected", usage_cases())
@pytest.mark.part(Part.TYPE_CHECKING)
def test_type_checking(tmp_path, body, ok, expected):
    (tmp_path / "usage.py").write_text("from __future__ import annotations\n" + body, encoding="utf-8")
    out = mypy("usage.py", cwd=tmp_path)
    assert (out.returncode == 0) == ok, out.stdout
    assert re.search(expected, out.stdout, re.IGNORECASE), out.stdout
