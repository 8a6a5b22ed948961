"""Derives the compiled module's tables from its source, pellwick.py.

    python derive_catalogue.py pellwick.py [--constants FILE] [--statements FILE] [--stub FILE]

The build runs this script with the interpreter it builds for (its own
3.8 to 3.15, wherever that runs), before it compiles anything.  It reads
pellwick.py with ``ast`` and writes, for the module's hand-written C++:

- the constant table (``--constants``): the X-macro ``PELLWICK_CONSTANTS``
  of every name and text that the body and the runtime pass to the
  interpreter, in creation order;
- the body's statements (``--statements``): one record per statement of
  pellwick.py and per member with its constants and its failure points
  (the source line that a traceback entry shows, and the implementation
  line), in arrays that name constants and one another by index, never by
  address, so that the module needs no relocation per member;
- the type stub ``pellwick.pyi`` (``--stub``).

With no output named it only checks the catalogue.  What it writes is data:
the body that executes it is pellwick.cpp.  A catalogue that the compiled
module cannot execute as the interpreter would stops the build: the script
exits with status 1 and one line ``pellwick.py:LINE: what is not supported``
(or the limit of the compiled module's tables that it passes).

What pellwick.py may hold: ``from enum import Enum``; class statements whose
one base is ``Enum``, without decorators or keywords; in a class, an
optional docstring (any text) and members assigned string literals.
"""

from __future__ import annotations

import argparse
import ast
import inspect
import json
import pathlib
import re
import sys
from typing import List, Optional

MODULE_NAME = "tulvane_genai.components.embedding_model.pellwick"
# The limits of the compiled module's tables.  The 3.9 form keeps a text's
# size, with its terminating NUL, in 16 bits (and MSVC takes string
# literals of at most 64 KiB).  Every form names a text by its 32-bit
# offset in the one block that holds them all, each with its NUL.  Counts
# (of constants, statements, members) are ints, which no source that an
# interpreter can compile reaches.
LONGEST_TEXT = 0xFFFF - 1
LARGEST_TEXT_BLOCK = 0xFFFFFFFF


class Refused(Exception):
    """A construct of the catalogue that the compiled module does not execute."""

    def __init__(self, line: int, what: str):
        super().__init__(what)
        self.line = line
        self.what = what


# ---------------------------------------------------------------------------
# The catalogue: the statements of pellwick.py.


class Member:
    def __init__(self, name: str, stored_name: str, value: str, line: int):
        self.name = name                # as written
        self.stored_name = stored_name  # as the class body stores it (private names mangled)
        self.value = value
        self.line = line


class EnumClass:
    def __init__(self, name: str, line: int, base: str, base_line: int, doc: Optional[str], members: List[Member],
                 last_line: int):
        self.name = name
        self.line = line
        self.base = base
        self.base_line = base_line  # the line of the base expression, where its lookup fails
        self.doc = doc
        self.members = members
        self.last_line = last_line  # the line of the body's last statement


class ImportFrom:
    def __init__(self, module: str, name: str, line: int):
        self.module = module
        self.name = name
        self.line = line


STATEMENT_WORDS = {
    ast.Import: "an import statement", ast.Assign: "an assignment", ast.AugAssign: "an assignment",
    ast.AnnAssign: "an annotated assignment", ast.FunctionDef: "a function definition",
    ast.AsyncFunctionDef: "a function definition", ast.Expr: "an expression statement", ast.If: "an if statement",
    ast.For: "a for statement", ast.While: "a while statement", ast.With: "a with statement",
    ast.Try: "a try statement", ast.Pass: "a pass statement", ast.Delete: "a del statement",
    ast.Global: "a global statement", ast.Raise: "a raise statement", ast.Assert: "an assert statement",
}


def statement_word(node: ast.stmt) -> str:
    return STATEMENT_WORDS.get(type(node), f"a {type(node).__name__} statement")


def is_text(node: ast.AST) -> bool:
    return isinstance(node, ast.Constant) and isinstance(node.value, str)


def mangled(name: str, class_name: str) -> str:
    """The name that a class body stores for name: a private name (two
    leading underscores, not two trailing ones) gets the class's name in
    front, as the compiler writes it."""
    if not name.startswith("__") or name.endswith("__") or "." in name:
        return name
    stripped = class_name.lstrip("_")
    return f"_{stripped}{name}" if stripped else name


def checked_text(text: str, line: int, what: str) -> str:
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise Refused(line, f"{what} holds a lone surrogate, which UTF-8 cannot encode") from None
    if size > LONGEST_TEXT:
        raise Refused(line, f"{what} is {size} bytes long; the longest text is {LONGEST_TEXT} bytes")
    return text


def read_import(node: ast.ImportFrom) -> ImportFrom:
    if node.level or node.module != "enum":
        raise Refused(node.lineno, "an import from a module other than enum; only 'from enum import Enum' is supported")
    if len(node.names) != 1 or node.names[0].name != "Enum":
        raise Refused(node.lineno, "an import of a name other than Enum; only 'from enum import Enum' is supported")
    if node.names[0].asname:
        raise Refused(node.lineno, "an import under another name (as); only 'from enum import Enum' is supported")
    return ImportFrom("enum", "Enum", node.lineno)


def read_member(node: ast.stmt, class_name: str) -> Member:
    if isinstance(node, ast.AnnAssign):
        raise Refused(node.lineno, f"an annotated assignment in class {class_name}; a member is NAME = \"text\"")
    if not isinstance(node, ast.Assign):
        raise Refused(node.lineno, f"{statement_word(node)} in class {class_name}; "
                                   "a class holds a docstring and members NAME = \"text\"")
    if len(node.targets) != 1:
        raise Refused(node.lineno, f"a chained assignment in class {class_name}; a member is NAME = \"text\"")
    target = node.targets[0]
    if not isinstance(target, ast.Name):
        raise Refused(node.lineno, f"an assignment to something other than a name in class {class_name}")
    value = node.value
    if isinstance(value, ast.JoinedStr):
        raise Refused(node.lineno, f"an f-string as the value of {target.id}; a member's value is a string literal")
    if isinstance(value, ast.Constant):
        if not isinstance(value.value, str):
            raise Refused(node.lineno, f"a value of type {type(value.value).__name__} for {target.id}; "
                                       "a member's value is a string literal")
    else:
        raise Refused(node.lineno, f"an expression as the value of {target.id}; a member's value is a string literal")
    text = checked_text(value.value, node.lineno, f"the value of {target.id}")
    return Member(target.id, mangled(target.id, class_name), text, node.lineno)


def read_class(node: ast.ClassDef) -> EnumClass:
    name = node.name
    if node.decorator_list:
        raise Refused(node.decorator_list[0].lineno, f"a decorator on class {name}")
    if node.keywords:
        keyword = node.keywords[0].arg
        raise Refused(node.lineno, f"a keyword in the class header of {name} "
                                   f"({keyword + '=' if keyword else '**'}...)")
    if getattr(node, "type_params", None):
        raise Refused(node.lineno, f"type parameters on class {name}")
    if not node.bases:
        raise Refused(node.lineno, f"class {name} has no base; its one base is Enum")
    if len(node.bases) > 1:
        raise Refused(node.bases[1].lineno, f"a second base of class {name}; its one base is Enum")
    base = node.bases[0]
    if not (isinstance(base, ast.Name) and base.id == "Enum"):
        raise Refused(base.lineno, f"a base of class {name} other than Enum")

    body = list(node.body)
    doc = None
    if isinstance(body[0], ast.Expr) and is_text(body[0].value):
        doc = checked_text(body.pop(0).value.value, node.body[0].lineno, f"the docstring of {name}")
    elif isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.JoinedStr):
        raise Refused(body[0].lineno, f"an f-string as the docstring of {name}")
    members = [read_member(statement, name) for statement in body]
    return EnumClass(name, node.lineno, base.id, base.lineno, doc, members, node.body[-1].lineno)


def read_catalogue(path: pathlib.Path) -> list:
    """The statements of the catalogue at path, in source order; raises
    Refused for anything else."""
    source = path.read_bytes()
    try:
        tree = ast.parse(source, filename=str(path))
    except SyntaxError as exc:
        raise Refused(exc.lineno or 1, f"a syntax error: {exc.msg}") from None
    statements = []
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            statements.append(read_import(node))
        elif isinstance(node, ast.ClassDef):
            statements.append(read_class(node))
        elif isinstance(node, ast.Expr) and is_text(node.value) and node is tree.body[0]:
            raise Refused(node.lineno, "a module docstring; the catalogue holds the import and the classes only")
        elif isinstance(node, ast.Expr) and isinstance(node.value, ast.JoinedStr):
            raise Refused(node.lineno, "an f-string statement")
        else:
            raise Refused(node.lineno, f"{statement_word(node)}; the catalogue holds "
                                       "'from enum import Enum' and class statements only")
    return statements


# ---------------------------------------------------------------------------
# The constant table.
#
# Creation order, the one rule for every catalogue (the order has no other
# effect):
#   1. ".";
#   2. the catalogue's names (imported names, class names, member names) in
#      code-point order, each docstring right before its class's name;
#   3. the runtime's "impl_line_in_traceback" (forms with implementation
#      lines only), "__doc__" and the module's name;
#   4. the imported modules' names, the runtime's other names and the
#      members' values, ordered by their text without its leading
#      underscores ("__module__" as "module");
#   5. "__firstlineno__" and "__static_attributes__" (3.13 and later, whose
#      class statements store them).
# A text used in two roles of one kind (a name, or a text value) is one
# constant, at its first place.


class Constant:
    def __init__(self, ident: str, text: str, kind: str, interned: bool, condition: str = ""):
        self.ident = ident          # c_<ident> in the module
        self.text = text
        self.kind = kind            # "native": a name or a docstring; "text": a text value
        self.interned = interned
        self.condition = condition  # a macro that includes the entry only in some forms


# The runtime's own constants: (id, text, kind, interned, condition, group).
RUNTIME_CONSTANTS = (
    ("dot", ".", "text", False, "", 1),
    ("impl_line_in_traceback", "impl_line_in_traceback", "native", True, "PELLWICK_SWITCH_CONSTANT", 3),
    ("__doc__", "__doc__", "native", True, "", 3),
    ("module_name", MODULE_NAME, "native", True, "", 3),
    ("__module__", "__module__", "native", True, "", 4),
    ("__mro_entries__", "__mro_entries__", "native", True, "", 4),
    ("__prepare__", "__prepare__", "native", True, "", 4),
    ("__qualname__", "__qualname__", "native", True, "", 4),
    ("__test__", "__test__", "native", True, "", 4),
    ("__firstlineno__", "__firstlineno__", "native", True, "PELLWICK_CLASS_METADATA_CONSTANT", 5),
    ("__static_attributes__", "__static_attributes__", "native", True, "PELLWICK_CLASS_METADATA_CONSTANT", 5),
)


def ascii_identifier(text: str) -> bool:
    return re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", text) is not None


class ConstantTable:
    def __init__(self, statements: list):
        entries = []  # (sort key, id, text, kind, interned, condition, the runtime's own)
        position = {3: 0}
        for ident, text, kind, interned, condition, group in RUNTIME_CONSTANTS:
            if group == 3:
                key = (3, position[3])
                position[3] += 1
            elif group == 4:
                key = (4, text.lstrip("_"), text)
            else:
                key = (group, text)
            entries.append((key, ident, text, kind, interned, condition, True))

        def name(text: str, wish: str) -> None:
            entries.append(((2, text, 1), wish, text, "native", True, "", False))

        for statement in statements:
            if isinstance(statement, ImportFrom):
                entries.append(((4, statement.module.lstrip("_"), statement.module), f"module_{statement.module}",
                                statement.module, "native", True, "", False))
                name(statement.name, f"name_{statement.name}")
                continue
            name(statement.base, f"name_{statement.base}")
            name(statement.name, f"name_{statement.name}")
            if statement.doc is not None:
                entries.append(((2, statement.name, 0), f"doc_{statement.name}", statement.doc, "native", False, "",
                                False))
            for member in statement.members:
                name(member.stored_name, f"name_{member.stored_name}")
                entries.append(((4, member.value.lstrip("_"), member.value), "value", member.value, "text", False,
                                "", False))

        # One constant per text of one kind: at its first place, under the
        # runtime's identifier where the runtime uses it, and in every form
        # where any of its users is.
        merged = {}
        for key, ident, text, kind, interned, condition, runtime in entries:
            found = merged.setdefault((kind, interned, text), {"key": key, "ident": ident, "runtime": runtime,
                                                               "conditions": set()})
            found["key"] = min(found["key"], key)
            if runtime and not found["runtime"]:
                found.update(ident=ident, runtime=True)
            found["conditions"].add(condition)
        self._idents = {entry[1] for entry in entries if entry[6]}
        self.constants: List[Constant] = []
        self._by_text = {}
        for (kind, interned, text), found in sorted(merged.items(), key=lambda item: item[1]["key"]):
            ident = found["ident"] if found["runtime"] else self._ident(found["ident"], text)
            condition = found["conditions"].pop() if len(found["conditions"]) == 1 else ""
            constant = Constant(ident, text, kind, interned, condition)
            self._by_text[kind, interned, text] = constant
            self.constants.append(constant)

    def _ident(self, wish: str, text: str) -> str:
        """A C identifier for a constant of the catalogue: a prefix and the
        text where that is a short ASCII identifier, else a number."""
        if wish == "value":
            wish = "value_" + re.sub(r"[^A-Za-z0-9]+", "_", text.rpartition("/")[2]).strip("_")[:40]
        if not ascii_identifier(wish) or len(wish) > 60:
            wish = wish.partition("_")[0] + "_" + str(len(self.constants) + 1)
        ident, n = wish, 1
        while ident in self._idents:
            n += 1
            ident = f"{wish}_{n}"
        self._idents.add(ident)
        return ident

    def name(self, text: str) -> Constant:
        return self._by_text["native", True, text]

    def doc(self, text: str) -> Constant:
        return self._by_text["native", False, text]

    def value(self, text: str) -> Constant:
        return self._by_text["text", False, text]


def check_text_block(statements: list, table: ConstantTable) -> None:
    """Refuses a catalogue whose texts, each with its NUL, pass the text
    block's 32-bit offsets, naming the first statement whose texts pass it."""
    def size(texts) -> int:
        return sum(len(text.encode("utf-8")) + 1 for text in texts)

    if size(c.text for c in table.constants) <= LARGEST_TEXT_BLOCK:
        return
    seen = {text for _, text, *_ in RUNTIME_CONSTANTS} | {MODULE_NAME}
    total = size(seen)
    for statement in statements:
        texts = [statement.module, statement.name] if isinstance(statement, ImportFrom) else [
            statement.name, *([statement.doc] if statement.doc is not None else []),
            *(text for m in statement.members for text in (m.stored_name, m.value))]
        new = set(texts) - seen
        total += size(new)
        seen |= new
        if total > LARGEST_TEXT_BLOCK:
            break
    raise Refused(statement.line, f"the catalogue's texts come to {size(c.text for c in table.constants)} bytes "
                                  f"with their NULs; the largest text block is {LARGEST_TEXT_BLOCK} bytes")


# ---------------------------------------------------------------------------
# Implementation lines (docs/runtime.md, "Implementation lines": who reads
# them, and why they are fixed).
#
# Each statement's failure points lie at fixed distances from its first
# point, in the layout the module has always reported: the body's first
# point is line 2568; an import's points lie 0, 5, 8 and 10 lines after its
# first; a class statement's at 0, 2, 7, 9, 11 and 14 (the base's lookup
# to the "__orig_bases__" store), its members from 24 (25 with a
# docstring) one every 9 lines, the metaclass call 9 after the last member
# and the class's store 2 after that (the "__static_attributes__" store of
# 3.13 and later 2 before the metaclass call); "__test__ = {}" at 0 and 2.  A
# statement's first point lies 11 lines after the last point of the one
# before it, 13 between two class statements.  A change to the catalogue
# moves only the numbers after it.  The numbers are a contract with whoever
# reads the traceback entries (statements.h says it in full): the layout
# below never changes, and tests/golden/shipped.json holds the shipped
# catalogue's numbers.

BODY_FIRST_LINE = 2568
GAP, GAP_BETWEEN_CLASSES = 11, 13
IMPORT_OFFSETS = {"make_from_list": 0, "import_module": 5, "import_from": 8, "store": 10}
CLASS_OFFSETS = {"lookup_base": 0, "make_declared_bases": 2, "update_bases": 7, "calculate_metaclass": 9,
                 "prepare_namespace": 11, "store_orig_bases": 14}
FIRST_MEMBER, MEMBER_STEP, STORE_AFTER_CREATE, STATIC_ATTRIBUTES_BEFORE_CREATE = 24, 9, 2, 2
TEST_OFFSETS = {"make_test_dict": 0, "store_test_dict": 2}


def failure_points(statements: list) -> tuple:
    """[{point: (source line, implementation line)}] per statement, with
    "members": [...] for a class, and the points of "__test__ = {}"."""
    points = []
    last, previous = BODY_FIRST_LINE - GAP, None
    for statement in statements:
        first = last + (GAP_BETWEEN_CLASSES if isinstance(statement, EnumClass) and
                        isinstance(previous, EnumClass) else GAP)
        if isinstance(statement, ImportFrom):
            at = {point: (statement.line, first + offset) for point, offset in IMPORT_OFFSETS.items()}
            last = first + IMPORT_OFFSETS["store"]
        else:
            at = {point: (statement.line, first + offset) for point, offset in CLASS_OFFSETS.items()}
            at["lookup_base"] = (statement.base_line, first)
            member_line = first + FIRST_MEMBER + (statement.doc is not None)
            at["members"] = []
            for member in statement.members:
                at["members"].append((member.line, member_line))
                member_line += MEMBER_STEP
            at["create_class"] = (statement.line, member_line)
            at["store_class"] = (statement.line, member_line + STORE_AFTER_CREATE)
            # The interpreter stores "__static_attributes__" after the body,
            # on the line of the body's last statement.
            at["store_static_attributes"] = (statement.last_line, member_line - STATIC_ATTRIBUTES_BEFORE_CREATE)
            last = member_line + STORE_AFTER_CREATE
        points.append(at)
        previous = statement
    first = last + GAP
    test = {point: (1, first + offset) for point, offset in TEST_OFFSETS.items()}
    return points, test


# ---------------------------------------------------------------------------
# Writing C++ and the stub.


def c_literal(text: str, width: int = 100) -> List[str]:
    """text as adjacent C string literals of ASCII characters (the build
    reads its sources in any code page), broken after each line feed."""
    pieces, current = [], ""
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\?':
            current += "\\" + char
        elif char == "\n":
            current += "\\n"
        elif 0x20 <= byte < 0x7F:
            current += char
        else:
            current += f"\\{byte:03o}"
        if char == "\n" or len(current) >= width:
            pieces.append(current)
            current = ""
    if current or not pieces:
        pieces.append(current)
    return [f'"{piece}"' for piece in pieces]


def comment_text(text: str) -> str:
    """Text for a // comment: ASCII, and never ending in a backslash."""
    shown = text.encode("ascii", "backslashreplace").decode()
    return shown + " " if shown.endswith("\\") else shown


def constants_header(table: ConstantTable) -> str:
    out = ["// Derived from pellwick.py by derive_catalogue.py when the module is built:",
           "// the constant table, in creation order.  X(id, text, kind, interned).",
           "#pragma once", ""]
    entries = []
    for constant in table.constants:
        text = constant.text
        pieces = c_literal(text)
        if len(pieces) > 1:
            macro = f"PELLWICK_TEXT_{constant.ident}"
            out.append(f"// {len(text)} characters")
            out.append(f"#define {macro} \\")
            out.extend(f"    {piece} \\" for piece in pieces[:-1])
            out.append(f"    {pieces[-1]}")
            out.append("")
            literal = macro
        else:
            literal = pieces[0]
        entry = f"X({constant.ident}, {literal}, {constant.kind}, {int(constant.interned)})"
        entries.append(f"{constant.condition}({entry})" if constant.condition else entry)
    out.append("#define PELLWICK_CONSTANTS(X) \\")
    out.extend(f"    {entry} \\" for entry in entries[:-1])
    out.append(f"    {entries[-1]}")
    return "\n".join(out) + "\n"


def point(at: tuple) -> str:
    return "{%d, %d}" % at


def records(out: List[str], kind: str, name: str, rows: List[str]) -> None:
    """A constexpr array of records, or a null pointer of the record's type
    where there are none (an array has at least one element); an empty one
    is never indexed."""
    if rows:
        out.append(f"constexpr {kind} {name}[] = {{")
        out.extend(f"    {row}" for row in rows)
        out.append("};")
    else:
        out.append(f"constexpr const {kind}* {name} = nullptr;")


def statements_header(statements: list, table: ConstantTable) -> str:
    """The body's records: its imports, its class statements and all their
    members, each in one array, and the statements in source order naming
    them by index.  Nothing holds an address, so the module needs no
    relocation per statement or member."""
    points, test = failure_points(statements)
    out = ["// Derived from pellwick.py by derive_catalogue.py when the module is built:",
           "// the module body's statements, each with its constants and its failure",
           "// points {source line, implementation line}.",
           "#pragma once", "", "namespace pellwick {", "namespace body {", ""]
    imports, classes, members, order = [], [], [], []  # rows of C++, comments included
    import_count = class_count = member_count = 0
    for statement, at in zip(statements, points):
        if isinstance(statement, ImportFrom):
            order.append(f"{{statement::from_import, {import_count}}},")
            import_count += 1
            imports.append(f"// line {statement.line}: from {statement.module} import {statement.name}")
            imports.append(f"{{c_{table.name(statement.module).ident}, c_{table.name(statement.name).ident}, "
                           + ", ".join(point(at[p]) for p in IMPORT_OFFSETS) + "},")
            continue
        order.append(f"{{statement::enum_class, {class_count}}},")
        class_count += 1
        doc = "no_constant" if statement.doc is None else f"c_{table.doc(statement.doc).ident}"
        classes.append(f"// line {statement.line}: class {comment_text(statement.name)}({statement.base}):")
        classes.append(f"{{{statement.line}, c_{table.name(statement.name).ident}, "
                       f"c_{table.name(statement.base).ident}, {doc}, {member_count}, {len(statement.members)},")
        classes.append(" {" + ", ".join(point(at[p]) for p in (*CLASS_OFFSETS, "create_class", "store_class",
                                                                "store_static_attributes")) + "}},")
        for member, member_at in zip(statement.members, at["members"]):
            members.append(f"{{c_{table.name(member.stored_name).ident}, c_{table.value(member.value).ident}, "
                           f"{point(member_at)}}},  // {comment_text(statement.name)}.{comment_text(member.name)}")
            member_count += 1
    records(out, "import_statement", "imports", imports)
    out.append("")
    records(out, "enum_class_statement", "classes", classes)
    out.append("")
    out.append("// The members of every class statement, in source order.")
    records(out, "member_assignment", "members", members)
    out.append("")
    out.append("// The statements in source order.")
    records(out, "statement", "statements", order)
    out.append(f"constexpr int statement_count = {len(order)};")
    out.append("")
    out.append("// __test__ = {}")
    for name, at in test.items():
        out.append(f"constexpr failure_point {name}{point(at)};")
    out += ["", "}  // namespace body", "}  // namespace pellwick"]
    return "\n".join(out) + "\n"


def quoted(text: str) -> str:
    """A Python string literal of text (JSON's double-quoted form is one)."""
    return json.dumps(text, ensure_ascii=False)


def stub(statements: list) -> str:
    """pellwick.pyi: each class with the first line of its docstring, its
    members with their values, and a value typed as str.  Private names
    (``__NAME``, which the class stores mangled) are not part of the typed
    interface."""
    out = []
    if any(isinstance(s, ImportFrom) for s in statements):
        out.append("from enum import Enum as Enum")
    for statement in statements:
        if isinstance(statement, ImportFrom):
            continue
        if out:
            out.append("")
        out.append(f"class {statement.name}({statement.base}):")
        summary = inspect.cleandoc(statement.doc).partition("\n")[0] if statement.doc else ""
        if summary:
            plain = '"' not in summary and "\\" not in summary
            out.append(f'    """{summary}"""' if plain else f"    {quoted(summary)}")
            out.append("")
        out += ["    _value_: str", "    @property", "    def value(self) -> str: ..."]
        out += [f"    {member.name} = {quoted(member.value)}" for member in statement.members
                if member.stored_name == member.name]
    return "\n".join(out) + "\n"


def write(path: pathlib.Path, text: str) -> None:
    """Writes text with line feeds (the same bytes on every platform),
    leaving an unchanged file untouched so that nothing rebuilds."""
    data = text.encode("utf-8")
    if path.exists() and path.read_bytes() == data:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=pathlib.Path)
    parser.add_argument("--constants", type=pathlib.Path)
    parser.add_argument("--statements", type=pathlib.Path)
    parser.add_argument("--stub", type=pathlib.Path)
    args = parser.parse_args(argv)
    try:
        statements = read_catalogue(args.source)
    except Refused as refused:
        print(f"{args.source.name}:{refused.line}: {refused.what}", file=sys.stderr)
        return 1
    table = ConstantTable(statements)
    try:
        check_text_block(statements, table)
    except Refused as refused:
        print(f"{args.source.name}:{refused.line}: {refused.what}", file=sys.stderr)
        return 1
    if args.constants:
        write(args.constants, constants_header(table))
    if args.statements:
        write(args.statements, statements_header(statements, table))
    if args.stub:
        write(args.stub, stub(statements))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
