// The runtime that executes the module body: module state, constant table,
// lookup and call routines, import routines, class construction, traceback
// synthesis and the version check.  This is the one header the module
// includes.
//
// Conventions are the interpreter's: arguments are borrowed, returned
// objects are new references, a null result or a negative int means an
// exception is pending (get_attr_no_error is the one exception: null with
// nothing pending means "missing").
#pragma once

#include "interpreter_forms.h"
#include "constants.h"

#include <stdint.h>

namespace pellwick {

// ---------------------------------------------------------------------------
// An owning reference that releases on scope exit, so that every failure
// releases exactly what the failing statement holds.  Ownership is spelt
// where it is taken: ref::steal takes over a new reference (what a call
// returns), ref::borrowed takes a reference of its own to a borrowed one;
// reset() lets go of what it holds (and takes over another), release()
// hands it over.
class ref {
public:
    ref() = default;
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) : p_(other.release()) {}
    ref& operator=(ref&& other) {
        reset(other.release());
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    static ref steal(PyObject* owned) { return ref(owned); }
    static ref borrowed(PyObject* p) {
        Py_XINCREF(p);
        return ref(p);
    }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject* owned = nullptr) {
        PyObject* old = p_;
        p_ = owned;
        Py_XDECREF(old);
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit ref(PyObject* owned) : p_(owned) {}
    PyObject* p_ = nullptr;
};

// A borrowed-or-null pointer turned into a new reference.
inline PyObject* new_ref(PyObject* p) {
    Py_XINCREF(p);
    return p;
}

// The hash that init_constants cached in a text constant.
inline Py_hash_t cached_hash(PyObject* text) { return ((PyASCIIObject*)text)->hash; }

// ---------------------------------------------------------------------------
// Module state: process-wide, never released while the process lives.  Each
// member is an owned reference, replaced (set_state_member) by a later
// execution after a failed one.
struct module_state {
    // The executed module's dictionary: the body's globals, which the
    // global lookup reads and the statements store into.
    PyObject* module_dict;
    // The builtins module that execution found in sys.modules: where a name
    // that the globals lack is looked up, and the module's __builtins__.
    PyObject* builtins_module;
    // The shared module "extension_runtime", whose "impl_line_in_traceback"
    // the traceback synthesis reads.
    PyObject* runtime_module;
    // The empty tuple: a call's arguments where there are none, and each
    // class's "__static_attributes__" (3.13 and later).
    PyObject* empty_tuple;
    // The empty bytes and text, made by every execution at the steps that
    // have always made them: their failure points are numbers that released
    // deliverables report (statements.h).  No routine of today's forms reads
    // them.
    PyObject* empty_bytes;
    PyObject* empty_unicode;
    // Every name and text that the module passes to the interpreter, in
    // constant-table order (init_constants).
    PyObject* constants[constant_count];
};

extern module_state state;
// The one module object that execution took on, kept for the rest of the
// process once executed (creation returns it); null after a failed execution.
extern PyObject* module_object;
// The interpreter that first created the module: the only one admitted.
extern int64_t main_interpreter_id;

inline PyObject* constant(constant_id id) { return state.constants[id]; }

// Replaces an owned state member, releasing what an earlier (failed)
// execution left there.
inline void set_state_member(PyObject*& member, PyObject* owned) {
    PyObject* old = member;
    member = owned;
    Py_XDECREF(old);
}

// ---------------------------------------------------------------------------
// Constant table.
int init_constants();

// ---------------------------------------------------------------------------
// Lookup and call routines.
PyObject* get_attr_no_error(PyObject* obj, PyObject* name);
int current_exception_matches(PyThreadState* tstate, PyObject* exc_class);
int given_exception_matches(PyObject* exc_type, PyObject* exc_class);
int type_is_subtype(PyTypeObject* type, PyTypeObject* base);
void clear_current_exception(PyThreadState* tstate);
PyObject* get_builtin_name(PyObject* name);
PyObject* get_module_global(PyObject* name);
PyObject* call_object(PyObject* callable, PyObject* args);
PyObject* call_builtin_direct(PyObject* func, PyObject* arg);
// args[-1] must be a writable slot; nargsf carries PY_VECTORCALL_ARGUMENTS_OFFSET.
PyObject* fast_call(PyObject* callable, PyObject* const* args, size_t nargsf);

// ---------------------------------------------------------------------------
// Import routines.
PyObject* import_module(PyObject* name, PyObject* from_list, int level);
PyObject* import_from(PyObject* module, PyObject* name);
#if PELLWICK_PACKED_BUILDERS
PyObject* pack_list(Py_ssize_t n, ...);
#endif

// ---------------------------------------------------------------------------
// Class construction.
PyObject* update_bases(PyObject* declared_bases);
PyObject* calculate_metaclass(PyObject* bases);
// firstlineno: the class statement's line, stored as "__firstlineno__" where
// class statements store it (3.13 and later); 0 stores nothing.
PyObject* prepare_class_namespace(PyObject* metaclass, PyObject* bases, PyObject* name, PyObject* qualname,
                                  PyObject* module_name, PyObject* doc, int firstlineno);
int set_name_in_class(PyObject* ns, PyObject* name, PyObject* value);
PyObject* create_class(PyObject* metaclass, PyObject* name, PyObject* bases, PyObject* ns);

// ---------------------------------------------------------------------------
// Traceback synthesis.  Adds one entry "init <module>" at the source line in
// front of the pending exception's traceback.
#if PELLWICK_IMPL_LINES
void record_failure_traceback(int impl_line, int source_line, const char* file_name);
#else
void record_failure_traceback(int source_line, const char* file_name);
#endif

// ---------------------------------------------------------------------------
// Interpreter version check.
uint32_t runtime_version_number(const char* version_text);
int check_interpreter_version();

}  // namespace pellwick
