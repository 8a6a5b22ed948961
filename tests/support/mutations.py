"""The planted faults of ./dev mutate (tests/support/mutate.py): small changes that a
developer could make to the runtime, the module, each form's differences
and the derivation, each of which the suite must catch.

A fault replaces one text of one source file, found there exactly once,
by another (the suite checks that every fault still applies to the sources:
tests/test_mutations.py).  ./dev mutate plants each in a copy of the tree
and runs the suite's test modules that the fault names (``tests``: by
default those of the module's behaviour, MODULE_BEHAVIOUR; with those of
the allocation-failure runs for a fault of a failure path's references;
with the stub's and the builds' for the derivation), or the whole suite
(./dev mutate --whole), on one native target of each form.
A fault that no test can tell apart from the sources as they are, whatever
the environment, is ``equivalent``, with the reason; every other one must
be caught.  ``only`` names the interpreter versions whose deliverable
compiles the changed code (a form's own branch); elsewhere the fault
changes nothing and does not run.

This module imports nothing but the standard library: the suite imports it
in every target's interpreter.
"""

from __future__ import annotations

import pathlib
from dataclasses import dataclass

RUNTIME = "runtime/"
MODULE = "tulvane_genai/components/embedding_model/"

# The test modules that exercise the module's behaviour: its catalogue and
# golden tables, its lifecycle, every failure point and traceback entry, the
# routines, the version check and the differential tester.  What they leave
# out checks files and installs (the wheel, pip beside the framework, the
# index, the fallback, two builds, the release tools, the documentation),
# which no fault of the runtime changes, and weighs allocation failures.
MODULE_BEHAVIOUR = (
    "test_catalogue.py",
    "test_golden.py",
    "test_lifecycle.py",
    "test_failure_points.py",
    "test_traceback.py",
    "test_routines.py",
    "test_version_check.py",
    "test_differential.py",
    "test_catalogue_source.py",
)
# A fault of reference counting on a failure path: the allocation-failure
# sweep and the balance scan as well.
FAILURE_PATHS = (*MODULE_BEHAVIOUR, "test_fault_injection.py", "test_allocation_balance.py")
# A fault of the derivation can also change the stub and the large
# catalogue's build.
DERIVATION = (*MODULE_BEHAVIOUR, "test_typing.py", "test_scaled_catalogue.py", "test_deliverable.py")

# The versions whose deliverables build a branch of the runtime's forms
# (runtime/interpreter_forms.h).
VERSIONS = ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
OTHER_THAN_3_9 = tuple(v for v in VERSIONS if v != "3.9")
UP_TO_3_11 = VERSIONS[:4]
UP_TO_3_12 = VERSIONS[:5]


@dataclass(frozen=True)
class Fault:
    name: str  # short, unique: the copy's folder and the table's row
    file: str  # relative to the tree, with forward slashes
    original: str  # found exactly once in the file
    faulty: str  # what replaces it
    what: str  # the mistake, as a developer would make it
    tests: tuple[str, ...] = MODULE_BEHAVIOUR
    only: tuple[str, ...] = ()  # the versions ("3.9") whose deliverable compiles the change; () every one
    equivalent: str = ""  # why no behaviour tells it apart, where none can


FAULTS = (
    # -- lookup.cpp ---------------------------------------------------------
    Fault(
        "attr-clears-any-error",
        RUNTIME + "lookup.cpp",
        "    if (current_exception_matches(tstate, PyExc_AttributeError)) clear_current_exception(tstate);\n",
        "    clear_current_exception(tstate);\n",
        "get_attr_no_error clears whatever a custom getter raised, not only AttributeError",
    ),
    Fault(
        "subtype-skips-last-base",
        RUNTIME + "lookup.cpp",
        "        for (Py_ssize_t i = 0; i < n; ++i)\n",
        "        for (Py_ssize_t i = 0; i < n - 1; ++i)\n",
        "type_is_subtype's walk over the resolution order stops one entry short",
        equivalent="the last entry of a resolution order is object, and the one caller asks about "
        "AttributeError, which is never the last entry of a class's resolution order",
    ),
    Fault(
        "name-error-wording",
        RUNTIME + "lookup.cpp",
        "\"name '%U' is not defined\"",
        "\"global name '%U' is not defined\"",
        "get_builtin_name's NameError words the message as Python 2 did",
    ),
    Fault(
        "global-error-falls-through",
        RUNTIME + "lookup.cpp",
        "    if (PyErr_Occurred()) return nullptr;  // a key comparison raised\n",
        "    PyErr_Clear();  // a key comparison raised\n",
        "get_module_global of the reference form clears a key comparison's error and asks the builtins, "
        "as only the 3.9 form does",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "global-3.9-propagates",
        RUNTIME + "lookup.cpp",
        "#if PELLWICK_GLOBAL_LOOKUP_FALLS_BACK\n    PyErr_Clear();\n",
        "#if PELLWICK_GLOBAL_LOOKUP_FALLS_BACK\n    if (PyErr_Occurred()) return nullptr;\n",
        "the 3.9 form's global lookup lets a key comparison's error fail the lookup",
        only=("3.9",),
    ),
    Fault(
        "clear-keeps-value",
        RUNTIME + "lookup.cpp",
        "    Py_XDECREF(type);\n    Py_XDECREF(value);\n    Py_XDECREF(traceback);\n",
        "    Py_XDECREF(type);\n    (void)value;\n    Py_XDECREF(traceback);\n",
        "clear_current_exception (the three-field thread state) forgets to release the exception's value",
        only=UP_TO_3_11,
        tests=FAILURE_PATHS,
    ),
    # -- call.cpp -----------------------------------------------------------
    Fault(
        "null-result-message",
        RUNTIME + "call.cpp",
        '"NULL result without error in PyObject_Call"',
        '"NULL result without error in PyObject_Vectorcall"',
        "the SystemError of a result without an exception names another call",
    ),
    Fault(
        "recursion-message",
        RUNTIME + "call.cpp",
        '" while calling a Python object"',
        '" while calling a Python function"',
        "the recursion guard's text differs from the interpreter's",
    ),
    Fault(
        "builtin-no-subtypes",
        RUNTIME + "call.cpp",
        "    return PyType_IsSubtype(type, &PyCFunction_Type) != 0;\n",
        "    return false;\n",
        "the builtin shortcut takes only the exact builtin type from 3.9 on, as 3.8 does",
    ),
    Fault(
        "static-builtin-gets-self",
        RUNTIME + "call.cpp",
        "(f->m_ml->ml_flags & METH_STATIC) ? nullptr : f->m_self",
        "f->m_self",
        "call_builtin_direct passes the bound object to a METH_STATIC builtin",
    ),
    Fault(
        "vectorcall-offset-everywhere",
        RUNTIME + "call.cpp",
        "        return entry(callable, args, (size_t)nargs, nullptr);\n",
        "        return entry(callable, args, nargsf, nullptr);\n",
        "the reference form passes PY_VECTORCALL_ARGUMENTS_OFFSET on to the vector-call entry",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "vectorcall-offset-dropped-3.9",
        RUNTIME + "call.cpp",
        "        return entry(callable, args, nargsf, nullptr);\n",
        "        return entry(callable, args, (size_t)nargs, nullptr);\n",
        "the 3.9 form drops PY_VECTORCALL_ARGUMENTS_OFFSET before the vector-call entry",
        only=("3.9",),
    ),
    # -- import.cpp ---------------------------------------------------------
    Fault(
        "import-without-from-list",
        RUNTIME + "import.cpp",
        "    return PyImport_ImportModuleLevelObject(name, state.module_dict, locals.get(), from_list, level);\n",
        "    (void)from_list;\n"
        "    return PyImport_ImportModuleLevelObject(name, state.module_dict, locals.get(), nullptr, level);\n",
        "import_module imports without the from-list, so a package's submodule is not imported",
    ),
    Fault(
        "submodule-without-dot",
        RUNTIME + "import.cpp",
        "PyUnicode_Concat(text.get(), constant(c_dot))",
        "PyUnicode_Concat(text.get(), state.empty_unicode)",
        "import_from's fallback looks the submodule up without the dot",
    ),
    Fault(
        "interrupt-becomes-import-error",
        RUNTIME + "import.cpp",
        "!PyErr_ExceptionMatches(PyExc_Exception)",
        "!PyErr_ExceptionMatches(PyExc_BaseException)",
        "import_from turns KeyboardInterrupt and SystemExit into ImportError",
    ),
    Fault(
        "import-message-repr",
        RUNTIME + "import.cpp",
        '"cannot import name %S"',
        '"cannot import name %R"',
        "the ImportError quotes the name",
    ),
    Fault(
        "pack-list-borrows",
        RUNTIME + "import.cpp",
        "        Py_INCREF(item);\n        PyList_SET_ITEM(list, i, item);\n",
        "        PyList_SET_ITEM(list, i, item);\n",
        "pack_list (3.9) puts borrowed references into the list",
        only=("3.9",),
        tests=FAILURE_PATHS,
    ),
    # -- class_construction.cpp ---------------------------------------------
    Fault(
        "bases-after-replaced-dropped",
        RUNTIME + "class_construction.cpp",
        "        if (PyType_Check(base)) {\n            if (keep_base(new_list.get(), base) < 0) return nullptr;\n",
        "        if (PyType_Check(base)) {\n",
        "update_bases drops the class bases that follow a replaced one",
    ),
    Fault(
        "entries-replace-earlier-bases",
        RUNTIME + "class_construction.cpp",
        "PyList_SetSlice(new_list.get(), end, end, entries.get())",
        "PyList_SetSlice(new_list.get(), 0, end, entries.get())",
        "update_bases puts __mro_entries__'s result in place of the bases before it",
    ),
    Fault(
        "mro-entries-tuple-message",
        RUNTIME + "class_construction.cpp",
        '"__mro_entries__ must return a tuple"',
        '"__mro_entries__ must return a tuple or list"',
        "the TypeError of a result that is not a tuple differs from the interpreter's",
    ),
    Fault(
        "metaclass-subclass-ignored",
        RUNTIME + "class_construction.cpp",
        "        } else if (PyType_IsSubtype(metaclass, winner)) {\n            winner = metaclass;\n",
        "        } else if (PyType_IsSubtype(metaclass, winner)) {\n            continue;\n",
        "calculate_metaclass keeps the first metaclass where a later base's is more derived",
    ),
    Fault(
        "namespace-despite-error",
        RUNTIME + "class_construction.cpp",
        "    } else if (!PyErr_Occurred()) {\n        ns.reset(PyDict_New());\n",
        "    } else {\n        ns.reset(PyDict_New());\n",
        "prepare_class_namespace makes a dict namespace although looking __prepare__ up raised",
    ),
    Fault(
        "qualname-only-with-doc",
        RUNTIME + "class_construction.cpp",
        "    if (PyObject_SetItem(ns.get(), constant(c___qualname__), qualname) < 0) return nullptr;\n",
        "    if (doc && PyObject_SetItem(ns.get(), constant(c___qualname__), qualname) < 0) return nullptr;\n",
        "the namespace is seeded with __qualname__ only for a class with a docstring",
    ),
    Fault(
        "doc-before-qualname",
        RUNTIME + "class_construction.cpp",
        "    if (doc && PyObject_SetItem(ns.get(), constant(c___doc__), doc) < 0) return nullptr;\n",
        "    if (doc && PyObject_SetItem(ns.get(), constant(c___qualname__), doc) < 0) return nullptr;\n",
        "the docstring is stored under __qualname__",
    ),
    Fault(
        "exact-dict-other-hash",
        RUNTIME + "class_construction.cpp",
        "_PyDict_SetItem_KnownHash(ns, name, value, cached_hash(name))",
        "_PyDict_SetItem_KnownHash(ns, name, value, cached_hash(value))",
        "set_name_in_class stores into an exact dict with the value's cached hash",
        only=UP_TO_3_12,
    ),
    Fault(
        "dict-subclass-bypassed",
        RUNTIME + "class_construction.cpp",
        "    if (PyDict_CheckExact(ns)) {\n",
        "    if (PyDict_Check(ns)) {\n",
        "set_name_in_class stores into a dict subclass without its own item assignment",
    ),
    Fault(
        "metaclass-call-without-namespace",
        RUNTIME + "class_construction.cpp",
        "    return fast_call(metaclass, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET);\n",
        "    return fast_call(metaclass, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);\n",
        "create_class calls the metaclass without the namespace",
    ),
    # -- traceback.cpp and the code-object cache -----------------------------
    Fault(
        "search-lands-before",
        RUNTIME + "traceback.cpp",
        "    return key <= entries[middle].line_key ? middle : middle + 1;\n",
        "    return middle;\n",
        "line_code_cache_search's lower bound is one short when the key is above the last middle",
    ),
    Fault(
        "cache-get-any-key",
        RUNTIME + "traceback.cpp",
        "if (pos >= line_code_cache.entry_count || line_code_cache.entries[pos].line_key != key) return nullptr;",
        "if (pos >= line_code_cache.entry_count) return nullptr;",
        "line_code_cache_get returns the entry at the lower bound without checking its key",
    ),
    Fault(
        "cache-doubles",
        RUNTIME + "traceback.cpp",
        "int32_t capacity = cache.entry_capacity + cache_growth;",
        "int32_t capacity = cache.entry_capacity * 2;",
        "the cache doubles when it is full instead of growing by 64 entries",
    ),
    Fault(
        "cache-keeps-replaced",
        RUNTIME + "traceback.cpp",
        "        cache.entries[pos].code_object = code_object;\n        Py_DECREF(old);\n",
        "        cache.entries[pos].code_object = code_object;\n        (void)old;\n",
        "line_code_cache_put does not release the code object it replaces",
        tests=FAILURE_PATHS,
    ),
    Fault(
        "switch-truth-inverted",
        RUNTIME + "traceback.cpp",
        "result = PyObject_Not(value.get()) == 0 ? impl_line : 0;",
        "result = PyObject_Not(value.get()) != 0 ? impl_line : 0;",
        "a switch value other than True or False is read the wrong way round",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "switch-default-true",
        RUNTIME + "traceback.cpp",
        "constant(c_impl_line_in_traceback), Py_False);",
        "constant(c_impl_line_in_traceback), Py_True);",
        "the first failure sets the absent switch to True",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "switch-lookup-error-kept",
        RUNTIME + "traceback.cpp",
        "    PyObject* value = _PyDict_GetItem_KnownHash(dict, name, cached_hash(name));\n"
        "    if (!value) PyErr_Clear();\n",
        "    PyObject* value = _PyDict_GetItem_KnownHash(dict, name, cached_hash(name));\n",
        "the switch's lookup (3.12) leaves an error of the dictionary lookup pending",
        equivalent="restore_pending_exception puts the saved exception back and drops whatever is pending "
        "then, so an error that the lookup left goes with it; and a text key in a module's "
        "dictionary compares without raising",
        only=("3.12",),
    ),
    Fault(
        "impl-name-format",
        RUNTIME + "traceback.cpp",
        '"%s (%s:%d)"',
        '"%s (%s: %d)"',
        "the entry's function name has a blank after the colon",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "leaks-taken-exception",
        RUNTIME + "traceback.cpp",
        "            release_saved_exception(saved);\n            return;\n",
        "            return;\n",
        "when the code object cannot be made, the exception taken out is not released",
        tests=FAILURE_PATHS,
    ),
    Fault(
        "key-ignores-switch",
        RUNTIME + "traceback.cpp",
        "    int32_t key = impl_line ? -impl_line : source_line;\n",
        "    int32_t key = source_line;\n",
        "the cache key is the source line whether or not the implementation line is shown",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "frame-line-unset",
        RUNTIME + "traceback.cpp",
        "        frame->f_lineno = source_line;\n",
        "",
        "the frame's line is not set (3.8 to 3.10)",
        only=("3.8", "3.9", "3.10"),
        equivalent="an entry's line is read from a frame without a trace function through its code object, "
        "whose first line is the source line already (PyCode_NewEmpty)",
    ),
    # -- version_check.cpp ---------------------------------------------------
    Fault(
        "version-shift",
        RUNTIME + "version_check.cpp",
        "        factor >>= 8;\n",
        "        factor >>= 4;\n",
        "runtime_version_number moves four bits per component instead of a byte",
    ),
    Fault(
        "version-compares-micro",
        RUNTIME + "version_check.cpp",
        "(running & 0xFFFF0000u) == PELLWICK_BUILD_VERSION",
        "(running & 0xFFFFFF00u) == PELLWICK_BUILD_VERSION",
        "the version check compares the micro version too",
    ),
    Fault(
        "version-parsed-every-time",
        RUNTIME + "version_check.cpp",
        "    if (!parsed) parsed = runtime_version_number(Py_GetVersion());\n",
        "    parsed = runtime_version_number(Py_GetVersion());\n",
        "the 3.9 form parses the version text on every execution",
        only=("3.9",),
    ),
    Fault(
        "version-warning-category",
        RUNTIME + "version_check.cpp",
        "PyErr_WarnEx(nullptr, message, 1)",
        "PyErr_WarnEx(PyExc_UserWarning, message, 1)",
        "the version warning is a UserWarning",
    ),
    # -- constants.cpp -------------------------------------------------------
    Fault(
        "constant-not-hashed",
        RUNTIME + "constants.cpp",
        "        set_state_member(*e.slot, obj);\n        if (PyObject_Hash(obj) == -1) return -1;\n",
        "        set_state_member(*e.slot, obj);\n",
        "init_constants does not compute the hash that lookups pass on",
        equivalent="the constants whose cached hash the runtime passes on are names, which interning has "
        "hashed already (the interpreter's table of interned texts is a dict); a value's or a "
        "docstring's hash is never read",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "names-not-interned",
        RUNTIME + "constants.cpp",
        "                obj = PyUnicode_InternFromString(e.chars);\n",
        "                obj = PyUnicode_FromString(e.chars);\n",
        "init_constants makes the names without interning them",
        only=OTHER_THAN_3_9,
    ),
    Fault(
        "static-size-with-nul",
        RUNTIME + "constants.cpp",
        ": PyUnicode_FromStringAndSize(chars, r->size - 1);",
        ": PyUnicode_FromStringAndSize(chars, r->size);",
        "the 3.9 form's texts keep their terminating NUL",
        only=("3.9",),
    ),
    # -- the module: creation, execution, body -------------------------------
    Fault(
        "path-stores-none",
        MODULE + "pellwick.cpp",
        '"submodule_search_locations", "__path__", false)',
        '"submodule_search_locations", "__path__", true)',
        "creation stores __path__ = None from a spec without search locations",
    ),
    Fault(
        "no-reuse-of-executed",
        MODULE + "pellwick.cpp",
        "    if (module_object) return new_ref(module_object);\n",
        "",
        "creation makes a new module object although one has been executed",
    ),
    Fault(
        "id-query-as-reference-3.9",
        MODULE + "pellwick.cpp",
        "#if PELLWICK_ID_QUERY_FIRST\n",
        "#if 0\n",
        "the 3.9 form checks the recorded interpreter before the failed id query",
        only=("3.9",),
    ),
    Fault(
        "re-execution-refused",
        MODULE + "pellwick.cpp",
        "        if (module_object == module) return 0;\n",
        "",
        "executing the executed module object again is refused",
    ),
    Fault(
        "registration-replaces",
        MODULE + "pellwick.cpp",
        "    if (!PyDict_GetItemString(modules, module_key)) {\n",
        "    {\n",
        "registration replaces whatever sys.modules holds under the fixed name",
    ),
    Fault(
        "failed-entry-kept",
        MODULE + "pellwick.cpp",
        "    if (registered) forget_failed_registration();\n",
        "    if (!registered) forget_failed_registration();\n",
        "a failed execution leaves the sys.modules entry that it made (the condition inverted)",
        tests=FAILURE_PATHS,
    ),
    Fault(
        "failed-entry-removed-whatever",
        MODULE + "pellwick.cpp",
        "    if (modules && PyDict_GetItemString(modules, module_key) == module_object)\n",
        "    if (modules)\n",
        "a failed execution removes the fixed name's entry whatever it holds by then",
    ),
    Fault(
        "orig-bases-always",
        MODULE + "pellwick.cpp",
        "    if (bases.get() != declared_bases.get() &&\n",
        "    if (\n",
        "__orig_bases__ is stored although no base was replaced",
    ),
    Fault(
        "from-list-kept",
        MODULE + "pellwick.cpp",
        "    from_list.reset();\n",
        "",
        "the from-list is released at the end of the statement, not after the import",
        equivalent="nothing keeps or looks at the from-list after the import returns (the import system "
        "reads it during the call), so when it is released changes no outcome",
    ),
    Fault(
        "declared-base-leaked-3.9",
        MODULE + "pellwick.cpp",
        "reset(PyTuple_Pack(1, base.get()))",
        "reset(PyTuple_Pack(1, base.release()))",
        "the 3.9 form keeps the base's reference that PyTuple_Pack took its own of",
        only=("3.9",),
        tests=FAILURE_PATHS,
    ),
    Fault(
        "entry-before-constants",
        MODULE + "pellwick.cpp",
        "    if (state.module_dict && constants_ready) {\n",
        "    if (state.module_dict) {\n",
        "a failure before the constants exist gets a traceback entry",
    ),
    Fault(
        "test-dict-not-stored",
        MODULE + "pellwick.cpp",
        "    if (PyDict_SetItem(state.module_dict, constant(c___test__), test_dict.get()) < 0)\n"
        "        return fail(at, body::store_test_dict);\n",
        "",
        "__test__ is not stored",
    ),
    # -- the derivation (derive_catalogue.py) --------------------------------
    Fault(
        "value-stripped",
        MODULE + "derive_catalogue.py",
        "text = checked_text(value.value, node.lineno",
        "text = checked_text(value.value.strip(), node.lineno",
        "a member's value is stripped of surrounding blanks",
        tests=DERIVATION,
    ),
    Fault(
        "doc-stripped",
        MODULE + "derive_catalogue.py",
        "doc = checked_text(body.pop(0).value.value, node.body[0].lineno",
        "doc = checked_text(body.pop(0).value.value.strip(), node.body[0].lineno",
        "a docstring is stripped of surrounding blanks",
        tests=DERIVATION,
    ),
    Fault(
        "member-points-ignore-doc",
        MODULE + "derive_catalogue.py",
        "member_line = first + FIRST_MEMBER + (statement.doc is not None)",
        "member_line = first + FIRST_MEMBER",
        "the members' implementation lines do not leave the docstring's line",
        tests=DERIVATION,
    ),
    Fault(
        "base-line-is-class-line",
        MODULE + "derive_catalogue.py",
        'at["lookup_base"] = (statement.base_line, first)',
        'at["lookup_base"] = (statement.line, first)',
        "the base's lookup names the class statement's line, not the base's own",
        tests=DERIVATION,
    ),
    Fault(
        "gap-between-classes",
        MODULE + "derive_catalogue.py",
        "GAP, GAP_BETWEEN_CLASSES = 11, 13",
        "GAP, GAP_BETWEEN_CLASSES = 11, 11",
        "two class statements are laid out 11 lines apart",
        tests=DERIVATION,
    ),
    Fault(
        "constant-order-underscores",
        MODULE + "derive_catalogue.py",
        'key = (4, text.lstrip("_"), text)',
        "key = (4, text, text)",
        "the runtime's names are ordered with their leading underscores",
        tests=DERIVATION,
    ),
    Fault(
        "literal-pieces-at-line-ends",
        MODULE + "derive_catalogue.py",
        '        if char == "\\n" or len(current) >= width:\n',
        "        if len(current) >= width:\n",
        "a long text's literal is not broken after its line feeds",
        tests=DERIVATION,
        equivalent="the pieces are adjacent string literals, which the compiler joins into the same bytes "
        "wherever they are broken",
    ),
    Fault(
        "stub-names-private",
        MODULE + "derive_catalogue.py",
        "                if member.stored_name == member.name]\n",
        "]\n",
        "the stub names private members",
        tests=DERIVATION,
    ),
    Fault(
        "longest-text-refused",
        MODULE + "derive_catalogue.py",
        "    if size > LONGEST_TEXT:\n",
        "    if size >= LONGEST_TEXT:\n",
        "the longest text the tables hold is refused",
        tests=DERIVATION,
    ),
)


def not_planted(fault: Fault, tree: pathlib.Path) -> str | None:
    """Why fault cannot be planted in the tree at tree (its file is not
    there, or its text is not found there exactly once), or None."""
    path = tree / fault.file
    if not path.is_file():
        return f"{fault.file}: no such file"
    found = path.read_text(encoding="utf-8").count(fault.original)
    return None if found == 1 else f"{fault.file}: its text is found {found} times, not once"
