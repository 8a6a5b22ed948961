"""Module creation and the execution sequence, each scenario in a fresh process."""

import sys

import pytest

from conftest import CATALOGUE, EXT_SUFFIX, MODULE, PARENT_LAYOUTS, VERSION

# Every scenario here holds with the module's parents as namespace portions
# and inside the framework's regular packages.
pytestmark = pytest.mark.parametrize("parents", PARENT_LAYOUTS, indirect=True, scope="module")

INTERPRETER_CHANGE = (
    "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REEXECUTION = "Module 'pellwick' has already been imported. Re-initialisation is not supported."


def test_first_import_copies_the_spec(scenario, parents):
    result = scenario.run(
        """
        prepare()
        m = importlib.import_module(NAME)
        spec = m.__spec__
        emit({
            "parent_file": getattr(sys.modules[PARENT], "__file__", None),
            "name": m.__name__ == spec.name == NAME,
            "file": m.__file__ == spec.origin,
            "file_name": m.__file__,
            "package": m.__package__,
            "loader": m.__loader__ is spec.loader,
            "has_path": hasattr(m, "__path__"),
            "builtins": m.__builtins__ is __import__("builtins"),
            "registered": sys.modules[NAME] is m,
        })
        """
    )
    assert result["file_name"].endswith(EXT_SUFFIX)
    # The parent is the framework's regular package, or a namespace portion.
    if parents:
        assert result["parent_file"].startswith(str(parents)) and result["file_name"].startswith(str(parents))
    else:
        assert result["parent_file"] is None
    assert result == {
        **result,
        "name": True,
        "file": True,
        "loader": True,
        "has_path": False,
        "builtins": True,
        "registered": True,
        "package": MODULE.rpartition(".")[0],
    }


SPECS = {
    "origin None": (
        {"origin": None, "parent": "pkg", "loader": "L", "submodule_search_locations": ["p"]},
        {"__file__": None, "__package__": "pkg", "__loader__": "L", "__path__": ["p"]},
    ),
    "only a name": ({}, {}),
    "search locations None": ({"submodule_search_locations": None, "origin": "o"}, {"__file__": "o"}),
}


@pytest.mark.parametrize("attributes, expected", SPECS.values(), ids=SPECS.keys())
def test_creation_copies_what_the_spec_has(scenario, attributes, expected):
    result = scenario.run(
        f"""
        Spec = type("Spec", (), {{"name": "some.module", **{attributes!r}}})
        m = create(Spec())
        keys = ("__file__", "__package__", "__loader__", "__path__")
        emit({{"name": m.__name__, "dict": {{k: m.__dict__[k] for k in keys if k in m.__dict__}}}})
        """
    )
    assert result["name"] == "some.module"
    # Keys the spec lacks stay as the new module object made them.
    made_by_module = {"__package__": None, "__loader__": None}
    assert result["dict"] == {**made_by_module, **expected}


def test_failing_origin_fails_creation_and_leaves_no_module(scenario):
    result = scenario.run(
        """
        class Spec:
            name = "probe.failing_origin"
            loader = None
            @property
            def origin(self):
                raise ValueError("no origin")
        try:
            create(Spec())
            outcome = "created"
        except ValueError as exc:
            outcome = "ValueError: " + str(exc)
        emit({"outcome": outcome, "alive": len(live_modules_named("probe.failing_origin"))})
        """
    )
    assert result == {"outcome": "ValueError: no origin", "alive": 0}


def test_reimport_reuses_the_executed_module_without_reading_the_spec(scenario):
    result = scenario.run(
        """
        first = importlib.import_module(NAME)
        first.marker = 42
        del sys.modules[NAME]
        read = []
        class Spec:
            name = "another.name"
            def __getattr__(self, attr):
                read.append(attr)
                raise AttributeError(attr)
        second = create(Spec())
        status = execute(second)
        third = importlib.import_module(NAME)
        emit({"same": second is first, "third": third is first, "marker": second.marker,
              "read": read, "status": status})
        """
    )
    assert result == {"same": True, "third": True, "marker": 42, "read": [], "status": 0}


def test_module_definition_is_returned_unchanged(scenario):
    result = scenario.run(
        """
        first, second = module_def(), module_def()
        emit({"same": first == second, "modules": len(live_modules_named(NAME))})
        """
    )
    assert result == {"same": True, "modules": 0}


def test_reexecution_of_the_same_object_changes_nothing(scenario):
    result = scenario.run(
        """
        m = importlib.import_module(NAME)
        before = dict(m.__dict__)
        status = execute(m)
        emit({"status": status, "unchanged": all(m.__dict__[k] is v for k, v in before.items())
              and len(before) == len(m.__dict__)})
        """
    )
    assert result == {"status": 0, "unchanged": True}


def test_executing_a_second_module_object_is_refused(scenario):
    result = scenario.run(
        """
        m = importlib.import_module(NAME)
        before = dict(m.__dict__)
        other = type(m)("other")
        try:
            execute(other)
            outcome = "executed"
        except RuntimeError as exc:
            outcome = str(exc)
        emit({"outcome": outcome, "other": sorted(other.__dict__),
              "first_untouched": m.__dict__ == before and sys.modules[NAME] is m})
        """
    )
    assert result["outcome"] == REEXECUTION
    assert result["first_untouched"]
    assert not set(CATALOGUE.names) & set(result["other"]) and "__builtins__" not in result["other"]


def test_module_executed_under_another_name_is_registered_under_its_own(scenario):
    result = scenario.run(
        """
        prepare()
        import importlib.util
        real = find_spec()
        spec = importlib.util.spec_from_file_location("elsewhere.pellwick", real.origin)
        spec.loader = type(real.loader)("elsewhere.pellwick", real.origin)
        m = load(spec, register=False)
        emit({"name": m.__name__, "registered": sys.modules.get(NAME) is m,
              "under_spec_name": "elsewhere.pellwick" in sys.modules})
        """
    )
    assert result == {"name": "elsewhere.pellwick", "registered": True, "under_spec_name": False}


def test_foreign_entry_under_the_fixed_name_stays(scenario):
    result = scenario.run(
        """
        prepare()
        import importlib.util
        real = find_spec()
        sentinel = object()
        sys.modules[NAME] = sentinel
        spec = importlib.util.spec_from_file_location("elsewhere.pellwick", real.origin)
        spec.loader = type(real.loader)("elsewhere.pellwick", real.origin)
        m = load(spec, register=False)
        emit({"kept": sys.modules[NAME] is sentinel, "executed": "__test__" in vars(m) and "Enum" in vars(m)})
        """
    )
    assert result == {"kept": True, "executed": True}


def test_failed_execution_gives_the_object_up_and_a_later_import_starts_again(scenario):
    result = scenario.run(
        """
        prepare()
        import types
        sys.modules["enum"] = types.ModuleType("enum")  # no Enum in it
        try:
            importlib.import_module(NAME)
            first = "imported"
        except ImportError as exc:
            first = str(exc)
        failed = [m for m in live_modules_named(NAME)]
        del sys.modules["enum"]
        m = importlib.import_module(NAME)
        emit({"first": first, "new_object": all(m is not f for f in failed),
              "members": enum_members(m)})
        """
    )
    assert result["first"] == "cannot import name Enum"
    assert result["new_object"]
    assert result["members"] == CATALOGUE.iterated()


# A module loaded under another name (a loader made for the same file, as a
# plugin system or a test makes one) whose body fails: enum.Enum is gone
# while it executes, and the entry that execution made under the fixed name
# goes with the failure, unless something else has taken that entry over
# meanwhile (here an attribute hook of enum's, which the failing lookup
# calls).
FAILED_UNDER_ANOTHER_NAME = {
    "entry made by execution": ("", False),
    "entry replaced during the body": (
        """
        def hook(name):
            sys.modules[NAME] = sentinel
            raise AttributeError(name)
        enum.__getattr__ = hook
        """,
        True,
    ),
}


@pytest.mark.parametrize("meanwhile, kept", FAILED_UNDER_ANOTHER_NAME.values(), ids=FAILED_UNDER_ANOTHER_NAME.keys())
def test_failed_execution_under_another_name_leaves_no_entry_that_a_later_import_returns(scenario, meanwhile, kept):
    first_class = CATALOGUE.classes[0].name if CATALOGUE.classes else None
    result = scenario.run(
        """
        prepare()
        import enum
        import importlib.machinery
        real = find_spec()
        sentinel = object()
        saved = enum.Enum
        del enum.Enum
        """
        + meanwhile
        + f"""
        loader = importlib.machinery.ExtensionFileLoader("elsewhere.pellwick", real.origin)
        spec = importlib.util.spec_from_file_location("elsewhere.pellwick", real.origin, loader=loader)
        try:
            load(spec, register=False)
            first = "loaded"
        except ImportError as exc:
            first = str(exc)
        entry = sys.modules.pop(NAME, None)
        entry = "absent" if entry is None else "sentinel" if entry is sentinel else "failed module"
        enum.Enum = saved
        vars(enum).pop("__getattr__", None)
        m = importlib.import_module(NAME)
        if {first_class!r} is not None:
            exec("from " + NAME + " import " + {first_class!r})
        emit({{"first": first, "entry": entry, "name": m.__name__, "members": enum_members(m)}})
        """
    )
    assert result["first"] == "cannot import name Enum"
    assert result["entry"] == ("sentinel" if kept else "absent")
    # The later import starts again from creation: the whole catalogue.
    assert result["name"] == MODULE
    assert result["members"] == CATALOGUE.iterated()


def test_constants_are_the_interpreters_interned_names(scenario):
    """The module's names, every class's name, module and member names are
    the interpreter's interned texts; the values are equal texts."""
    result = scenario.run(
        f"""
        import enum
        m = importlib.import_module(NAME)
        keys = {{k: k for k in m.__dict__}}
        classes = [v for v in vars(m).values() if isinstance(v, type) and issubclass(v, enum.Enum) and v is not m.Enum]
        emit({{
            "keys": all(keys[n] is sys.intern(n) for n in {[*CATALOGUE.names, "__test__"]!r}),
            "members": all(k is sys.intern(k) for cls in classes for k in cls.__members__),
            "class_names": all(cls.__name__ is sys.intern(cls.__name__) for cls in classes),
            "module_name": all(cls.__module__ is sys.intern(NAME) for cls in classes),
            "values": [[x.value for x in cls.__members__.values()] for cls in classes],
        }})
        """
    )
    assert result.pop("values") == [[m[2] for m in cls["members"]] for cls in CATALOGUE.defined["classes"].values()]
    assert all(result.values()), result


def _subinterpreters_available():
    try:
        import _xxsubinterpreters  # noqa: F401
    except ImportError:
        try:
            import _interpreters  # noqa: F401
        except ImportError:
            return False
    return True


needs_subinterpreters = pytest.mark.skipif(not _subinterpreters_available(), reason="no sub-interpreter module")


@needs_subinterpreters
def test_subinterpreter_after_main_is_refused(scenario, tmp_path):
    result = scenario.run(
        f"""
        importlib.import_module(NAME)
        finish(subinterpreter_import({str(tmp_path / "r")!r}))
        """
    )
    assert result == INTERPRETER_CHANGE


@needs_subinterpreters
def test_main_after_subinterpreter_is_refused(scenario, tmp_path):
    result = scenario.run(
        f"""
        sub = subinterpreter_import({str(tmp_path / "r")!r})
        try:
            importlib.import_module(NAME)
            main = "ok"
        except ImportError as exc:
            main = "ImportError: " + str(exc)
        finish([sub, main])
        """
    )
    assert result == ["ok", INTERPRETER_CHANGE]


@needs_subinterpreters
def test_interpreter_is_recorded_when_creation_fails_later(scenario, tmp_path):
    result = scenario.run(
        f"""
        class Spec:
            name = "probe.failing_origin"
            @property
            def origin(self):
                raise ValueError("no origin")
        try:
            create(Spec())
        except ValueError:
            pass
        finish(subinterpreter_import({str(tmp_path / "r")!r}))
        """
    )
    assert result == INTERPRETER_CHANGE


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the slot exists from 3.12")
@needs_subinterpreters
def test_isolated_subinterpreter_is_refused_by_the_declared_slot(scenario, tmp_path):
    result = scenario.run(f"finish(subinterpreter_import({str(tmp_path / 'r')!r}, legacy=False))")
    assert result.startswith("ImportError:") and "subinterpreters" in result


FAIL_ID_QUERY = """
fail_id = shim_variable("pellwick_shim_fail_interpreter_id")
def attempt():
    fail_id.value = 1
    try:
        create(type("Spec", (), {"name": "some.module"})())
        return "created"
    except BaseException as exc:
        return type(exc).__name__ + ": " + str(exc)
    finally:
        fail_id.value = 0
"""


def test_failed_interpreter_id_query(scenario):
    from test_version_check import shim_env

    result = scenario.run(
        FAIL_ID_QUERY
        + """
before_recording = attempt()
importlib.import_module(NAME)   # records the id
del sys.modules[NAME]
after_recording = attempt()
emit([before_recording, after_recording])
""",
        env=shim_env(),
    )
    # Nothing recorded: the query's own error, and nothing is recorded.
    assert result[0] == "SystemError: interpreter id query failed"
    # Once an id is recorded, the 3.9 form still reports the query's error;
    # the others report an interpreter change in its place.
    if VERSION == (3, 9):
        assert result[1] == "SystemError: interpreter id query failed"
    else:
        assert result[1] == INTERPRETER_CHANGE
