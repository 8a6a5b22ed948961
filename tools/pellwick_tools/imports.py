"""The imports of the tree's own Python, read from the files themselves
(every import statement, at the top of a module or inside a function), and
what ./dev lint holds them to:

- no circle: no module reaches itself through the imports of others;
- the tooling's layers import downwards only: its data (the targets, the
  checks, the parts, the pins, the plan, the catalogue's oracle: the
  standard library alone, for the suite reads them in every target's
  interpreter), the environments, the build and the suite, the commands;
- nothing outside tests/ imports from it;
- no code edits sys.path, but a process that sets up what it measures or
  tests (a scenario's child, the benchmark's isolated child), which says
  so on the line: ``# path: REASON``.

    python -m pellwick_tools.imports [ROOT]

prints the graph's size and every finding; the exit status is 1 where there
is one.  A module is found under the tree's import roots (ROOTS) as the
interpreter would find it; an import of anything else is the standard
library's or a package's and is not followed.
"""

from __future__ import annotations

import ast
import dataclasses
import pathlib
import sys
from typing import Iterator, Sequence

# Where the tree's modules are imported from, in the order of a search.
ROOTS = ("tools", "tests/support", "tests", "benchmarks", ".")
# Files that are not the tree's code: catalogues (read as data by the build
# and the suite), build outputs and environments.
EXCLUDED = ("tests/catalogues", "tests/golden", "build", "dist", ".venv", ".nox", "tulvane_genai")
PACKAGE = "pellwick_tools"
# The tooling's layers, lowest first: a module imports from its own layer
# and those below it only.
LAYERS: tuple[tuple[str, tuple[str, ...]], ...] = (
    (
        "data",
        (
            "identity",
            "paths",
            "targets",
            "checks",
            "parts",
            "describe",
            "binaries",
            "suite_config",
            "oracle",
            "retry",
            "budget",
            "release",
            "pins",
            "plan",
            "scaled",
            "departures",
        ),
    ),
    ("environments", ("environments",)),
    ("build and suite", ("package_index", "builder", "suite", "provenance")),
    ("commands", ("run_sessions", "lock", "verify", "lint", "imports", "show_catalogue", "mutate")),
)
PATH_MARK = "# path:"


@dataclasses.dataclass(frozen=True)
class Module:
    name: str
    path: pathlib.Path
    root: str

    @property
    def in_tests(self) -> bool:
        return self.root.startswith("tests")


@dataclasses.dataclass(frozen=True)
class Finding:
    where: str
    what: str

    def __str__(self) -> str:
        return f"{self.where}: {self.what}"


def modules(tree: pathlib.Path) -> dict[str, Module]:
    """The tree's modules by the name that imports them (the first root
    that holds a name wins, as on the interpreter's path)."""
    found: dict[str, Module] = {}
    for root in ROOTS:
        base = tree / root
        others = [r for r in ROOTS if r != root and r != "." and (root == "." or r.startswith(root + "/"))]
        for path in sorted(base.rglob("*.py") if root != "." else base.glob("*.py")):
            relative = path.relative_to(tree).as_posix()
            if (
                any(relative == e or relative.startswith(e + "/") for e in (*EXCLUDED, *others))
                or "__pycache__" in relative
            ):
                continue
            parts = path.relative_to(base).with_suffix("").parts
            if root == "tools" and parts[0] == "locks":
                continue
            name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
            found.setdefault(name, Module(name, path, root))
    return found


def imported(node: ast.AST, module: Module, known: dict[str, Module]) -> Iterator[tuple[int, str]]:
    """(line, module name) of each of the tree's modules that an import
    statement names."""
    package = module.name if module.path.name == "__init__.py" else module.name.rpartition(".")[0]
    if isinstance(node, ast.Import):
        for alias in node.names:
            name = alias.name
            while name and name not in known:
                name = name.rpartition(".")[0]
            if name:
                yield node.lineno, name
    elif isinstance(node, ast.ImportFrom):
        base = node.module or ""
        if node.level:
            parent = package.split(".")[: len(package.split(".")) - node.level + 1] if package else []
            base = ".".join([*parent, *([node.module] if node.module else [])])
        for alias in node.names:
            name = f"{base}.{alias.name}" if base else alias.name
            if name in known:
                yield node.lineno, name
            elif base in known:
                yield node.lineno, base


def path_edits(source: str, tree: ast.AST) -> Iterator[int]:
    """The lines that change sys.path without saying why."""
    lines = source.splitlines()
    for node in ast.walk(tree):
        # The object whose attribute the call or the assignment reaches, and
        # the statement's or the call's line.
        target: ast.AST | None = None
        line = 0
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
            target, line = node.func.value, node.lineno
        elif isinstance(node, (ast.Assign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            target = next((t.value if isinstance(t, ast.Subscript) else t for t in targets), None)
            line = node.lineno
        if (
            isinstance(target, ast.Attribute)
            and target.attr == "path"
            and isinstance(target.value, ast.Name)
            and target.value.id == "sys"
            and PATH_MARK not in lines[line - 1]
        ):
            yield line


def layer_of(name: str) -> int | None:
    if not name.startswith(PACKAGE + "."):
        return None
    first = name.split(".")[1]
    return next((number for number, (_, names) in enumerate(LAYERS) if first in names), None)


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one module, or of one
    that imports itself (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(edges.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            component = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                component.append(other)
                if other == node:
                    break
            if len(component) > 1 or node in edges.get(node, ()):
                found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def check(tree: pathlib.Path) -> tuple[list[Finding], int, int]:
    """The findings, and the numbers of modules and of edges between them."""
    known = modules(tree)
    edges: dict[str, set[str]] = {}
    findings: list[Finding] = []
    for module in known.values():
        source = module.path.read_text(encoding="utf-8")
        parsed = ast.parse(source, filename=str(module.path))
        where = module.path.relative_to(tree).as_posix()
        for node in ast.walk(parsed):
            for line, name in imported(node, module, known):
                if name == module.name:
                    continue
                edges.setdefault(module.name, set()).add(name)
                target = known[name]
                if target.in_tests and not module.in_tests:
                    findings.append(Finding(f"{where}:{line}", f"imports {name} from tests/"))
                mine, theirs = layer_of(module.name), layer_of(name)
                if mine is not None and theirs is not None and theirs > mine:
                    findings.append(
                        Finding(
                            f"{where}:{line}",
                            f"the {LAYERS[mine][0]} layer imports {name} of the {LAYERS[theirs][0]} layer above it",
                        )
                    )
        findings += [
            Finding(f"{where}:{line}", f"edits sys.path without '{PATH_MARK} REASON'")
            for line in path_edits(source, parsed)
        ]
    for component in cycles(edges):
        findings.append(Finding("imports", f"a circle of {len(component)}: {', '.join(component)}"))
    return list(dict.fromkeys(findings)), len(known), sum(len(e) for e in edges.values())


def main(argv: Sequence[str]) -> int:
    tree = pathlib.Path(argv[0]) if argv else pathlib.Path(__file__).resolve().parents[2]
    findings, count, edges = check(tree)
    for finding in findings:
        print(finding)
    print(
        f"imports: {count} modules, {edges} imports between them; "
        + (
            f"{len(findings)} finding(s)"
            if findings
            else "no circle, the layers downwards only, nothing from tests/ outside it, no unexplained sys.path edit"
        )
    )
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
