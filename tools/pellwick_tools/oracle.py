"""The catalogue as the interpreter defines it: what the suite, the scans and
the benchmarks expect of the compiled module's catalogue comes from here.

pellwick.py is read as it stands, never from a copy of today's:

- executed by this interpreter (``defined``): the classes, their members
  with aliases, values, documentation and own dictionaries, and the
  module's names, as the interpreted module defines them;
- read as source (``classes``): each statement's lines, and each docstring
  as it is written (the text the compiled module stores; from 3.13 the
  interpreter strips its indentation when it compiles the source);
- its failure points: for every step of the body that can fail, the source
  line that a traceback entry names (read here) and the implementation line
  that the build's derivation gave it (derive_catalogue.py, the layout that
  the shipped catalogue's golden tables fix).

The shipped catalogue's exact tables, which stay as released, are in
tests/golden/ (golden.py reads them).
"""

from __future__ import annotations

import ast
import enum
import functools
import importlib.util
import pathlib
import sys
import types
import warnings
from dataclasses import dataclass
from typing import Any

from pellwick_tools.describe import module_catalogue
from pellwick_tools.identity import CATALOGUE_FILE, MODULE, PACKAGE_PARTS
from pellwick_tools.identity import SOURCE as _SOURCE

SOURCE = pathlib.Path(_SOURCE)
DERIVE = SOURCE.with_name("derive_catalogue.py")
# The interpreter whose deliverable runs here: its form has no implementation
# lines (3.9), or stores each class's "__static_attributes__" (3.13 on).
IMPL_LINES = sys.version_info[:2] != (3, 9)
STATIC_ATTRIBUTES = sys.version_info >= (3, 13)


@dataclass(frozen=True)
class Member:
    name: str  # as written
    stored_name: str  # as the class body stores it (a private name mangled)
    value: str
    line: int

    @property
    def public(self) -> bool:
        """Whether the typed interface (the stub) names it."""
        return self.stored_name == self.name


@dataclass(frozen=True)
class EnumClass:
    name: str
    index: int  # among the class statements, from 0
    line: int  # of the class statement
    base_line: int  # of its base expression, where the base's lookup fails
    last_line: int  # of the body's last statement
    doc: str | None  # as written: what the compiled module stores
    doc_line: int | None
    members: tuple[Member, ...]


@dataclass(frozen=True)
class FailurePoint:
    """A step of the body that can fail, as a traceback entry reports it."""

    label: str
    step: str  # the derivation's name of the step ("member" for a member's store)
    class_index: int | None  # the class statement it belongs to
    member: Member | None
    source_line: int
    impl_line: int  # in the forms that show implementation lines


@dataclass(frozen=True)
class Catalogue:
    source: pathlib.Path
    import_line: int
    classes: tuple[EnumClass, ...]
    # What the interpreter's execution of the source defines, described as
    # scenario_lib.module_catalogue describes a module, and the warnings
    # that it issues ([category, message]).
    defined: dict[str, Any]
    warnings: tuple[tuple[str, str], ...]

    @property
    def names(self) -> list[str]:
        """The module's own names, in the order the body stores them."""
        names: list[str] = self.defined["names"]
        return names

    def iterated(self) -> dict[str, list[str]]:
        """{class name: its members' names as iterating the class gives them}."""
        return {name: [m[1] for m in cls["members"] if m[0] == m[1]] for name, cls in self.defined["classes"].items()}

    def first_public_member(self) -> tuple[EnumClass, Member] | None:
        return next(((c, m) for c in self.classes for m in c.members if m.public), None)

    def stored_names(self) -> list[str]:
        """The names that the body passes to the interpreter: the imported
        name, the classes' and the members' (as stored)."""
        return ["Enum", *(n for c in self.classes for n in (c.name, *(m.stored_name for m in c.members)))]

    def failure_points(self) -> list[FailurePoint]:
        return _failure_points(self)


def _mangled(name: str, class_name: str) -> str:
    if not name.startswith("__") or name.endswith("__"):
        return name
    stripped = class_name.lstrip("_")
    return f"_{stripped}{name}" if stripped else name


def _docstring(node: ast.ClassDef) -> str | None:
    first = node.body[0]
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
        return first.value.value
    return None


def _member(statement: ast.stmt, class_name: str) -> Member:
    """The member of a class body's statement NAME = "text" (the build
    refuses a catalogue with any other statement there)."""
    assert (
        isinstance(statement, ast.Assign)
        and isinstance(statement.targets[0], ast.Name)
        and isinstance(statement.value, ast.Constant)
        and isinstance(statement.value.value, str)
    ), f'line {statement.lineno}: a member is NAME = "text"'
    name = statement.targets[0].id
    return Member(name, _mangled(name, class_name), statement.value.value, statement.lineno)


def execute(path: pathlib.Path) -> tuple[types.ModuleType, list[list[str]]]:
    """The catalogue at path executed by this interpreter under the module's
    name, as its import would (nothing is registered or written), and the
    warnings that its execution issues, each [category, message] (3.9's
    enum warns of a private member name)."""
    module = types.ModuleType(MODULE)
    module.__file__ = str(path)
    code = compile(path.read_bytes(), str(path), "exec", dont_inherit=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exec(code, module.__dict__)
    return module, [[w.category.__name__, str(w.message)] for w in caught]


def describe(module: types.ModuleType) -> dict[str, Any]:
    """Whatever catalogue a module defines: every enumeration class in the
    module's dictionary, in its order, with its members (aliases included),
    its own dictionary's keys and its documentation, and the module's names.
    The scenario processes describe the compiled module the same way."""
    return module_catalogue(module)


@functools.lru_cache(maxsize=None)
def read(path: pathlib.Path = SOURCE) -> Catalogue:
    """The catalogue at path (pellwick.py of this tree by default)."""
    path = pathlib.Path(path)
    tree = ast.parse(path.read_bytes(), filename=str(path))
    import_line = 0
    classes: list[EnumClass] = []
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            import_line = node.lineno
        elif isinstance(node, ast.ClassDef):
            doc = _docstring(node)
            body = node.body[1:] if doc is not None else node.body
            members = tuple(_member(s, node.name) for s in body)
            classes.append(
                EnumClass(
                    node.name,
                    len(classes),
                    node.lineno,
                    node.bases[0].lineno,
                    node.body[-1].lineno,
                    doc,
                    node.body[0].lineno if doc is not None else None,
                    members,
                )
            )
    module, issued = execute(path)
    return Catalogue(
        path, import_line, tuple(classes), describe(module), tuple((category, message) for category, message in issued)
    )


@functools.lru_cache(maxsize=None)
def derivation(path: pathlib.Path = DERIVE) -> types.ModuleType:
    """The build's derive_catalogue.py, loaded as a module (nothing written)."""
    spec = importlib.util.spec_from_file_location("derive_catalogue", path)
    if spec is None or spec.loader is None:
        raise ImportError(f"{path} is not a Python source file")
    module = importlib.util.module_from_spec(spec)
    writes, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = writes
    return module


# The steps of a class statement that can fail, in the order they run, with
# the line each names: the class statement's, its base expression's, or its
# body's last statement's.
CLASS_STEPS = (
    "lookup_base",
    "make_declared_bases",
    "update_bases",
    "calculate_metaclass",
    "prepare_namespace",
    "store_orig_bases",
    "member",
    "store_static_attributes",
    "create_class",
    "store_class",
)
IMPORT_STEPS = ("make_from_list", "import_module", "import_from", "store")
TEST_STEPS = ("make_test_dict", "store_test_dict")


def _failure_points(catalogue: Catalogue) -> list[FailurePoint]:
    """Every failure point of the body in the order the body reaches them,
    for this interpreter's form: source lines as read here, implementation
    lines as the derivation laid them out."""
    derive = derivation()
    statements = derive.read_catalogue(catalogue.source)
    laid_out, test = derive.failure_points(statements)
    points = []
    classes = iter(catalogue.classes)
    for statement, at in zip(statements, laid_out):
        if not hasattr(statement, "members"):
            points += [
                FailurePoint(f"import: {step}", step, None, None, catalogue.import_line, at[step][1])
                for step in IMPORT_STEPS
            ]
            continue
        cls = next(classes)
        for step in CLASS_STEPS:
            if step == "member":
                points += [
                    FailurePoint(f"{cls.name}.{member.stored_name}", "member", cls.index, member, member.line, impl)
                    for member, (_, impl) in zip(cls.members, at["members"])
                ]
                continue
            if step == "store_static_attributes" and not STATIC_ATTRIBUTES:
                continue
            line = {"lookup_base": cls.base_line, "store_static_attributes": cls.last_line}.get(step, cls.line)
            points.append(FailurePoint(f"{cls.name}: {step}", step, cls.index, None, line, at[step][1]))
    # "__test__ = {}" is not a statement of the source: its entries name the
    # module's first line, as the execution sequence's own do.
    return points + [FailurePoint(f"__test__: {step}", step, None, None, 1, test[step][1]) for step in TEST_STEPS]


def expected_constants(catalogue: Catalogue, runtime: list[dict[str, Any]]) -> list[tuple[str, bool]]:
    """[(text, interned)] of every constant the module creates for this
    catalogue, sorted: the runtime's own (this form's, as runtime lists
    them) and the catalogue's names (interned), docstrings and values (not
    interned); a text is one constant per kind."""
    kinds = {("native", True, text) for text in ("enum", *catalogue.stored_names())}
    kinds |= {("native", False, c.doc) for c in catalogue.classes if c.doc is not None}
    kinds |= {("text", False, m.value) for c in catalogue.classes for m in c.members}
    kinds |= {(r["kind"], r["interned"], r["text"]) for r in runtime}
    return sorted((text, interned) for _, interned, text in kinds)


def source_tree(folder: pathlib.Path, catalogue: pathlib.Path = SOURCE) -> pathlib.Path:
    """folder holding the package with catalogue as its source alone, to go
    first on a path: the interpreted module of the same name."""
    package = folder.joinpath(*PACKAGE_PARTS)
    package.mkdir(parents=True, exist_ok=True)
    (package / CATALOGUE_FILE).write_bytes(pathlib.Path(catalogue).read_bytes())
    return folder


def is_enum_class(value: object) -> bool:
    return isinstance(value, type) and issubclass(value, enum.Enum) and value is not enum.Enum
