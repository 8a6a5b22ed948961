"""The build's reading of pellwick.py (derive_catalogue.py, run here with
the interpreter under test as the build runs it): what it refuses, and how
a change to the catalogue moves the implementation lines."""

import sys

import pytest

from conftest import CATALOGUE, SOURCE, run_process
from pellwick_tools import oracle

DERIVE = oracle.DERIVE

CLASS = "from enum import Enum\n\n\nclass Model(Enum):\n"  # the class statement on line 4

# source, the line named, what the message says is not supported
REFUSED = {
    "int value": (
        CLASS + '    A = "a/b"\n    DIMENSIONS = 768\n',
        6,
        "a value of type int for DIMENSIONS; a member's value is a string literal",
    ),
    "bytes value": (CLASS + '    A = b"a/b"\n', 5, "a value of type bytes for A"),
    "f-string value": (CLASS + '    A = f"a/{Enum}"\n', 5, "an f-string as the value of A"),
    "expression value": (CLASS + '    A = "a/" + "b"\n', 5, "an expression as the value of A"),
    "f-string docstring": (CLASS + '    f"""{Enum}"""\n    A = "a/b"\n', 5, "an f-string as the docstring of Model"),
    "second base": (
        CLASS.replace("(Enum)", "(Enum, str)") + '    A = "a/b"\n',
        4,
        "a second base of class Model; its one base is Enum",
    ),
    "another base": (CLASS.replace("(Enum)", "(str)") + '    A = "a/b"\n', 4, "a base of class Model other than Enum"),
    "no base": (CLASS.replace("(Enum)", "") + '    A = "a/b"\n', 4, "class Model has no base"),
    "decorator": (CLASS.replace("class", "@Enum\nclass") + '    A = "a/b"\n', 4, "a decorator on class Model"),
    "keyword in the class header": (
        CLASS.replace("(Enum)", "(Enum, metaclass=type)") + '    A = "a/b"\n',
        4,
        "a keyword in the class header of Model (metaclass=...)",
    ),
    "another statement": (CLASS + '    A = "a/b"\nVERSION = "2"\n', 6, "an assignment; the catalogue holds"),
    "a function": ("from enum import Enum\n\ndef models():\n    return []\n", 3, "a function definition;"),
    "another import": ("from enum import Enum\nfrom typing import Any\n", 2, "an import from a module other than enum"),
    "a plain import": ("import enum\n", 1, "an import statement;"),
    "an imported alias": ("from enum import Enum as Base\n", 1, "an import under another name (as)"),
    "another imported name": ("from enum import Enum, unique\n", 1, "an import of a name other than Enum"),
    "a module docstring": ('"""The models."""\nfrom enum import Enum\n', 1, "a module docstring"),
    "a method": (
        CLASS + "    def describe(self):\n        return self.value\n",
        5,
        "a function definition in class Model",
    ),
    "an annotated member": (CLASS + '    A: str = "a/b"\n', 5, "an annotated assignment in class Model"),
    "a chained assignment": (CLASS + '    A = B = "a/b"\n', 5, "a chained assignment in class Model"),
    "a lone surrogate": (CLASS + '    A = "a/\\ud800"\n', 5, "the value of A holds a lone surrogate"),
    "a syntax error": (CLASS + "    A = \n", 5, "a syntax error"),
    # The 3.9 form keeps a text's size with its NUL in 16 bits; UTF-8 bytes count.
    "a value one byte too long": (
        CLASS + f'    A = "{"a" * 65535}"\n',
        5,
        "the value of A is 65535 bytes long; the longest text is 65534 bytes",
    ),
    "a docstring too long in UTF-8": (
        CLASS + f'    """{"é" * 32768}"""\n    A = "a/b"\n',
        5,
        "the docstring of Model is 65536 bytes long; the longest text is 65534",
    ),
}


@pytest.fixture(scope="module")
def derive():
    """The build's script, run in this interpreter as the build runs it in
    its own (a process of its own per case costs seconds under emulation)."""
    return oracle.derivation()


@pytest.mark.parametrize("source, line, what", REFUSED.values(), ids=REFUSED.keys())
def test_refused_catalogue_names_the_line_and_what(derive, tmp_path, capsys, source, line, what):
    catalogue = tmp_path / "pellwick.py"
    catalogue.write_text(source, encoding="utf-8")
    assert derive.main([str(catalogue), "--stub", str(tmp_path / "pellwick.pyi")]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"pellwick.py:{line}: {what}"), err
    assert not (tmp_path / "pellwick.pyi").exists()


def test_the_script_runs_as_the_build_runs_it(tmp_path):
    """As a program of the interpreter: its exit status and its one line."""
    catalogue = tmp_path / "pellwick.py"
    catalogue.write_text(REFUSED["int value"][0], encoding="utf-8")
    out = run_process([sys.executable, str(DERIVE), str(catalogue)], capture_output=True, text=True)
    assert (out.returncode, out.stderr.strip()) == (1, f"pellwick.py:6: {REFUSED['int value'][2]}")


@pytest.mark.parametrize("text", ["a" * 65534, "é" * 32767], ids=["ASCII", "two-byte UTF-8"])
def test_the_longest_text_is_accepted(derive, tmp_path, text):
    catalogue = tmp_path / "pellwick.py"
    catalogue.write_text(CLASS + f'    """{text}"""\n    A = "{text}"\n', encoding="utf-8")
    assert derive.main([str(catalogue)]) == 0


def test_texts_past_the_text_block_name_the_statement_that_passes_it(derive, tmp_path, monkeypatch, capsys):
    """Every text is named by its offset in one block; a catalogue whose
    texts pass the offsets' range is refused at the class statement whose
    texts pass it (the range made small here: 32 bits need a source of
    gigabytes)."""
    catalogue = tmp_path / "pellwick.py"
    catalogue.write_text(
        CLASS + '    A = "a/b"\n\n\nclass Other(Enum):\n    B = "' + "b" * 400 + '"\n', encoding="utf-8"
    )
    assert derive.main([str(catalogue)]) == 0
    capsys.readouterr()
    monkeypatch.setattr(derive, "LARGEST_TEXT_BLOCK", 500)
    assert derive.main([str(catalogue)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("pellwick.py:8: the catalogue's texts come to "), err
    assert "; the largest text block is 500 bytes" in err


def test_what_the_interpreter_refuses_is_left_to_it(derive, tmp_path):
    """A member name used twice is the enumeration's error at import, which
    the compiled module raises as the source does: the build accepts it."""
    catalogue = tmp_path / "pellwick.py"
    catalogue.write_text(CLASS + '    A = "a/b"\n    A = "c/d"\n', encoding="utf-8")
    assert derive.main([str(catalogue)]) == 0


def flat_points(derive, path):
    """[(label, source line, implementation line)] of every failure point of
    the body, in order."""
    statements = derive.read_catalogue(path)
    points, test = derive.failure_points(statements)
    out = []
    for statement, at in zip(statements, points):
        name = getattr(statement, "name", "import")
        for point, value in at.items():
            if point == "members":
                out += [(f"{name}.{m.name}", *v) for m, v in zip(statement.members, value)]
            else:
                out.append((f"{name} {point}", *value))
    return out + [(f"__test__ {point}", *value) for point, value in test.items()]


def test_a_change_moves_only_the_lines_after_it(derive, tmp_path):
    """A member inserted before the first member of the catalogue: one source
    line and one member's nine implementation lines more for everything
    after it, nothing changed before it."""
    first = CATALOGUE.first_public_member()
    if first is None:
        pytest.skip("the catalogue has no member")
    member = first[1]
    lines = SOURCE.read_text(encoding="utf-8").splitlines(keepends=True)
    indent = lines[member.line - 1][: len(lines[member.line - 1]) - len(lines[member.line - 1].lstrip())]
    changed = tmp_path / "pellwick.py"
    changed.write_text(
        "".join(lines[: member.line - 1] + [f'{indent}ADDED_MEMBER_ = "owner/added"\n'] + lines[member.line - 1 :]),
        encoding="utf-8",
    )
    before, after = flat_points(derive, SOURCE), flat_points(derive, changed)
    new = next(i for i, p in enumerate(after) if p[0].endswith(".ADDED_MEMBER_"))
    assert after[:new] == before[:new]
    assert after[new][1:] == (member.line, before[new][2])
    assert [(label, line, impl) for label, line, impl in after[new + 1 :]] == [
        (label, line + (line >= member.line), impl + 9) for label, line, impl in before[new:]
    ]
