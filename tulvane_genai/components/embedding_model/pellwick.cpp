// tulvane_genai.components.embedding_model.pellwick: the compiled form of
// pellwick.py.  Importing it defines the enum.Enum classes of the catalogue,
// which name embedding models by their hub repository ids.
//
// This file holds the module itself: its definition and entry point, the
// creation and execution slots, and the module body, which carries out the
// statements of pellwick.py through the runtime (runtime/runtime.h).  The
// statements themselves, with their constants and failure points, are
// derived from pellwick.py when the module is built (statements.h).
#include "runtime.h"
#include "statements.h"
#include "thread_state.h"

namespace pellwick {
namespace {

PyObject* module_create(PyObject* spec, PyModuleDef* def);
int module_exec(PyObject* module);

// ---------------------------------------------------------------------------
// Module definition.

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PELLWICK_SLOT_MULTIPLE_INTERPRETERS
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PELLWICK_SLOT_GIL
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "pellwick",      // m_name: the last component only
    nullptr,         // m_doc
    0,               // m_size: all state is process-wide
    module_methods,  // m_methods
    module_slots,    // m_slots
    nullptr,         // m_traverse
    nullptr,         // m_clear
    nullptr,         // m_free
};

constexpr const char module_key[] = "tulvane_genai.components.embedding_model.pellwick";

// ---------------------------------------------------------------------------
// Creation.

constexpr const char interpreter_change_message[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

int64_t current_interpreter_id() { return PyInterpreterState_GetID(PyThreadState_Get()->interp); }

// Copies one spec attribute into the module dictionary.  A missing attribute
// leaves the key as it is; None is stored only where store_none says so.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* attribute, const char* key, bool store_none) {
    ref value = ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !store_none) return 0;
    return PyDict_SetItemString(dict, key, value.get()) < 0 ? -1 : 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    // One interpreter per process: the first one to create the module.
    int64_t current = current_interpreter_id();
#if PELLWICK_ID_QUERY_FIRST
    if (current == -1) return nullptr;
    if (main_interpreter_id == -1) {
        main_interpreter_id = current;
    } else if (current != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError, interpreter_change_message);
        return nullptr;
    }
#else
    if (main_interpreter_id == -1) {
        main_interpreter_id = current;
        if (current == -1) return nullptr;
    } else if (current != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError, interpreter_change_message);
        return nullptr;
    }
#endif

    // One executed module object per process.
    if (module_object) return new_ref(module_object);

    ref module;
    {
        ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) return nullptr;
        module.reset(PyModule_NewObject(name.get()));
    }
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!dict) return nullptr;
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

// ---------------------------------------------------------------------------
// The module body: the statements of pellwick.py.

int fail(failure_point& at, const failure_point& here) {
    at = here;
    return -1;
}

// from <module> import <name>
int import_name(const import_statement& statement, failure_point& at) {
    PyObject* name = constant(statement.name);
#if PELLWICK_PACKED_BUILDERS
    ref from_list = ref::steal(pack_list(1, name));
#else
    ref from_list = ref::steal(PyList_New(1));
    if (from_list) PyList_SET_ITEM(from_list.get(), 0, new_ref(name));
#endif
    if (!from_list) return fail(at, statement.make_from_list);
    ref module = ref::steal(import_module(constant(statement.module), from_list.get(), 0));
    from_list.reset();
    if (!module) return fail(at, statement.import_module);
    ref value = ref::steal(import_from(module.get(), name));
    if (!value) return fail(at, statement.import_from);
    if (PyDict_SetItem(state.module_dict, name, value.get()) < 0) return fail(at, statement.store);
    return 0;
}

// class <name>(<base>): [docstring] <members>
int define_enum_class(const enum_class_statement& statement, failure_point& at) {
    const class_statement_points& points = statement.at;
    PyObject* name = constant(statement.name);

    ref declared_bases;
    {
        ref base = ref::steal(get_module_global(constant(statement.base)));
        if (!base) return fail(at, points.lookup_base);
#if PELLWICK_PACKED_BUILDERS
        declared_bases.reset(PyTuple_Pack(1, base.get()));
#else
        declared_bases.reset(PyTuple_New(1));
        if (declared_bases) PyTuple_SET_ITEM(declared_bases.get(), 0, base.release());
#endif
        if (!declared_bases) return fail(at, points.make_declared_bases);
    }
    ref bases = ref::steal(update_bases(declared_bases.get()));
    if (!bases) return fail(at, points.update_bases);
    ref metaclass = ref::steal(calculate_metaclass(bases.get()));
    if (!metaclass) return fail(at, points.calculate_metaclass);
    ref ns = ref::steal(prepare_class_namespace(metaclass.get(), bases.get(), name, name, constant(c_module_name),
                                                statement.doc == no_constant ? nullptr : constant(statement.doc),
                                                statement.line));
    if (!ns) return fail(at, points.prepare_namespace);
    if (bases.get() != declared_bases.get() &&
        PyDict_SetItemString(ns.get(), "__orig_bases__", declared_bases.get()) < 0)
        return fail(at, points.store_orig_bases);
    declared_bases.reset();

    for (int i = 0; i < statement.member_count; ++i) {
        const member_assignment& member = body::members[statement.first_member + i];
        if (set_name_in_class(ns.get(), constant(member.name), constant(member.value)) < 0) return fail(at, member.at);
    }
#if PELLWICK_CLASS_METADATA
    // The class has no methods, so no attributes of its instances.
    if (set_name_in_class(ns.get(), constant(c___static_attributes__), state.empty_tuple) < 0)
        return fail(at, points.store_static_attributes);
#endif

    ref cls = ref::steal(create_class(metaclass.get(), name, bases.get(), ns.get()));
    if (!cls) return fail(at, points.create_class);
    if (PyDict_SetItem(state.module_dict, name, cls.get()) < 0) return fail(at, points.store_class);
    return 0;
}

int execute_module_body(failure_point& at) {
    // The statements of pellwick.py, in source order.
    for (int i = 0; i < body::statement_count; ++i) {
        const statement& next = body::statements[i];
        if ((next.kind == statement::from_import ? import_name(body::imports[next.index], at)
                                                 : define_enum_class(body::classes[next.index], at)) < 0)
            return -1;
    }

    // __test__ = {}
    ref test_dict = ref::steal(PyDict_New());
    if (!test_dict) return fail(at, body::make_test_dict);
    if (PyDict_SetItem(state.module_dict, constant(c___test__), test_dict.get()) < 0)
        return fail(at, body::store_test_dict);
    return 0;
}

// ---------------------------------------------------------------------------
// Execution.

// registered: set once this execution has entered the module in the
// module table itself (no entry was there).
int execute_sequence(failure_point& at, bool& constants_ready, bool& registered) {
    PyObject* dict = PyModule_GetDict(module_object);
    set_state_member(state.module_dict, new_ref(dict));
    if (!dict) return fail(at, fp::get_module_dict);

    PyObject* builtins = PyImport_AddModule("builtins");
    set_state_member(state.builtins_module, new_ref(builtins));
    if (!builtins) return fail(at, fp::add_builtins_module);

    PyObject* runtime = PyImport_AddModule("extension_runtime");
    set_state_member(state.runtime_module, new_ref(runtime));
    if (!runtime) return fail(at, fp::add_runtime_module);

    // The builtins module object itself, not its dictionary.
    if (PyObject_SetAttrString(module_object, "__builtins__", state.builtins_module) < 0)
        return fail(at, fp::set_builtins_attribute);

    if (check_interpreter_version() < 0) return fail(at, fp::version_warning);

    set_state_member(state.empty_tuple, PyTuple_New(0));
    if (!state.empty_tuple) return fail(at, fp::make_empty_tuple);
    set_state_member(state.empty_bytes, PyBytes_FromStringAndSize("", 0));
    if (!state.empty_bytes) return fail(at, fp::make_empty_bytes);
    set_state_member(state.empty_unicode, PyUnicode_FromStringAndSize("", 0));
    if (!state.empty_unicode) return fail(at, fp::make_empty_unicode);

    if (init_constants() < 0) return fail(at, fp::init_constants);
    constants_ready = true;

    // Registered under the fixed name, whatever name the spec gave; an
    // existing entry stays untouched.
    PyObject* modules = PyImport_GetModuleDict();
    if (!modules) return fail(at, fp::get_module_table);
    if (!PyDict_GetItemString(modules, module_key)) {
        if (PyDict_SetItemString(modules, module_key, module_object) < 0) return fail(at, fp::register_module);
        registered = true;
    }

    return execute_module_body(at);
}

// The module table's entry that a failed execution made goes with the
// failure, while it still holds the failed module object: otherwise a later
// import under the fixed name would find the empty module and return it as
// if it had been imported.  An entry that the import system made (it
// removes its own) or that something else put there meanwhile stays.  The
// pending exception is kept aside; an error of the removal itself is
// dropped.
void forget_failed_registration() {
    PyThreadState* tstate = pellwick_thread_state_unchecked();
    saved_exception pending = take_pending_exception(tstate);
    PyObject* modules = PyImport_GetModuleDict();
    if (modules && PyDict_GetItemString(modules, module_key) == module_object)
        (void)PyDict_DelItemString(modules, module_key);
    restore_pending_exception(tstate, pending);
}

int module_exec(PyObject* module) {
    if (module_object) {
        // Another execution request for the executed object (possibly while
        // its execution is still under way) succeeds at once.
        if (module_object == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pellwick' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    module_object = new_ref(module);

    failure_point at{1, 0};
    bool constants_ready = false, registered = false;
    if (execute_sequence(at, constants_ready, registered) == 0) return 0;

    // The failure path.  What the failing statement held is released by now.
    if (state.module_dict && constants_ready) {
#if PELLWICK_IMPL_LINES
        record_failure_traceback(at.impl_line, at.source_line, PELLWICK_SOURCE_FILE_NAME);
#else
        record_failure_traceback(at.source_line, PELLWICK_SOURCE_FILE_NAME);
#endif
    }
    if (registered) forget_failed_registration();
    Py_CLEAR(module_object);
    return -1;
}

}  // namespace
}  // namespace pellwick

extern "C" PELLWICK_EXPORT PyObject* PyInit_pellwick(void) { return PyModuleDef_Init(&pellwick::module_def); }
