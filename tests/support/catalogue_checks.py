"""What the suite's builds of changed catalogues are compared by: the
failures to provoke in a catalogue, and the scenario that provokes them in
either module, the compiled one or its source."""

import ast
import inspect
import pathlib
import sys


def mangled(name, class_name):
    if name.startswith("__") and not name.endswith("__"):
        return "_" + class_name.lstrip("_") + name
    return name


def failure_plan(source, chosen=None):
    """[(label, how, argument, the line the failure must name)], read from
    a catalogue's source: the import, then for every class the lookup of its
    base (made to fail by the class before it) and the metaclass call, and
    every member's store; of these only the labels chosen keeps, where it
    is given."""
    tree = ast.parse(pathlib.Path(source).read_text(encoding="utf-8"))
    plan, previous = [], None
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            plan.append(("import of enum", "no enum", None, node.lineno))
            continue
        if previous:
            plan.append((f"{node.name}: lookup of its base", "forget Enum after", previous, node.bases[0].lineno))
        plan.append((f"{node.name}: metaclass call", "refuse class", node.name, node.lineno))
        for statement in node.body:
            if isinstance(statement, ast.Assign):
                name = mangled(statement.targets[0].id, node.name)
                plan.append((f"{node.name}.{name}", "refuse store", (node.name, name), statement.lineno))
        previous = node.name
    return [step for step in plan if chosen is None or step[0] in chosen]


# Each failure comes from a substitute "enum" whose Enum has a metaclass of
# the scenario's own; a failed import leaves the module importable again,
# so one process runs every failure, then the import that succeeds.
SCENARIO = """
import types
real_enum = sys.modules.get("enum") or __import__("enum")
plan = {plan!r}
results = {{}}

class Refusing(dict):
    refused = None
    def __setitem__(self, key, value):
        if key == self.refused:
            raise KeyError("refused " + key)
        super().__setitem__(key, value)

def substitute(how, argument):
    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kw):
            ns = Refusing()
            if how == "refuse store" and name == argument[0]:
                ns.refused = argument[1]
            return ns
        def __new__(mcls, name, bases, ns):
            if how == "refuse class" and name == argument:
                raise ArithmeticError("refused " + name)
            if how == "forget Enum after" and name == argument:
                del sys.modules[NAME].__dict__["Enum"]
            return super().__new__(mcls, name, bases, dict(ns))
    module = types.ModuleType("enum")
    module.Enum = type.__new__(Meta, "Enum", (), {{}})
    return module

for label, how, argument, _ in plan:
    sys.modules["enum"] = None if how == "no enum" else substitute(how, argument)
    try:
        importlib.import_module(NAME)
        results[label] = "imported"
    except Exception as exc:
        results[label] = [type(exc).__name__, str(exc), innermost_source_line(exc)]
    finally:
        sys.modules["enum"] = real_enum
        sys.modules.pop(NAME, None)

import tulvane_genai.components.embedding_model.pellwick as m
emit({{"file": os.path.basename(m.__file__), "failures": results, "catalogue": module_catalogue(m)}})
"""


def comparable(catalogue):
    """The catalogue as both modules must define it: the docstrings as 3.13
    and later compile them (the compiled module keeps the text as stored)."""
    for cls in catalogue["classes"].values():
        if sys.version_info >= (3, 13) and cls["doc"] is not None:
            cls["doc"] = inspect.cleandoc(cls["doc"])
    return catalogue
