// Attribute, builtin and module-global lookup with the interpreter's
// semantics and messages, and the inline AttributeError match and clear.
#include "runtime.h"
#include "thread_state.h"

namespace pellwick {

// Reads attributes, builtins and module globals, and reports a plain miss apart from a failure.
// get_attr_no_error returns null with no exception for a missing attribute, and null with one
// pending when the read itself failed, so callers must test PyErr_Occurred after a null.
// get_module_global looks in the module dictionary first and then in the builtins, where
// get_builtin_name turns a miss into a NameError.
PyObject* get_attr_no_error(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // The generic getter reports a missing attribute without creating
        // an exception object at all.
#if PELLWICK_PRIVATE_LOOKUP_HELPERS
        return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
#else
        PyObject* value;
        (void)PyObject_GetOptionalAttr(obj, name, &value);
        return value;
#endif
    }
    PyObject* value = type->tp_getattro ? type->tp_getattro(obj, name) : PyObject_GetAttr(obj, name);
    if (value) return value;
    PyThreadState* tstate = pellwick_thread_state_unchecked();
    if (current_exception_matches(tstate, PyExc_AttributeError)) clear_current_exception(tstate);
    return nullptr;
}

int current_exception_matches(PyThreadState* tstate, PyObject* exc_class) {
#if PELLWICK_EXCEPTION_TRIPLE
    PyObject* type = tstate->curexc_type;
#else
    (void)tstate;
    PyObject* type = PyErr_Occurred();
#endif
    if (type == exc_class) return 1;
    // With nothing pending there is no match, and the class checks further on would dereference
    // the null type.
    if (!type) return 0;
    return given_exception_matches(type, exc_class);
}

int given_exception_matches(PyObject* exc_type, PyObject* exc_class) {
    if (exc_type == exc_class) return 1;
    // The casts need two classes; a tuple of classes, for instance, goes to the interpreter's
    // general match.
    if (PyExceptionClass_Check(exc_type) && PyExceptionClass_Check(exc_class))
        return type_is_subtype((PyTypeObject*)exc_type, (PyTypeObject*)exc_class);
    return PyErr_GivenExceptionMatches(exc_type, exc_class);
}

int type_is_subtype(PyTypeObject* type, PyTypeObject* base) {
    if (type == base) return 1;
    if (PyObject* mro = type->tp_mro) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(mro, i) == (PyObject*)base) return 1;
        return 0;
    }
    // A type whose MRO is not set yet: follow the base chain.
    for (PyTypeObject* t = type->tp_base; t; t = t->tp_base)
        if (t == base) return 1;
    // Every type derives from object, even one whose base chain is not filled in yet.
    return base == &PyBaseObject_Type;
}

void clear_current_exception(PyThreadState* tstate) {
#if PELLWICK_EXCEPTION_TRIPLE
    PyObject* type = tstate->curexc_type;
    PyObject* value = tstate->curexc_value;
    PyObject* traceback = tstate->curexc_traceback;
    // The fields are emptied before the references are dropped, since a destructor may run Python
    // code that reads or sets the pending exception.
    tstate->curexc_type = nullptr;
    tstate->curexc_value = nullptr;
    tstate->curexc_traceback = nullptr;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
#else
    (void)tstate;
    PyErr_Clear();
#endif
}

PyObject* get_builtin_name(PyObject* name) {
    PyObject* value = get_attr_no_error(state.builtins_module, name);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject* get_module_global(PyObject* name) {
#if PELLWICK_PRIVATE_LOOKUP_HELPERS
    if (PyObject* value = _PyDict_GetItem_KnownHash(state.module_dict, name, cached_hash(name))) return new_ref(value);
#else
    PyObject* value;
    if (PyDict_GetItemRef(state.module_dict, name, &value) > 0) return value;
#endif
#if PELLWICK_GLOBAL_LOOKUP_FALLS_BACK
    PyErr_Clear();
#else
    if (PyErr_Occurred()) return nullptr;  // a key comparison raised
#endif
    return get_builtin_name(name);
}

}  // namespace pellwick
