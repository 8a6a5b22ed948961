// Calls under the recursion guard, with the builtin and vector-call
// shortcuts, the shared empty tuple and the interpreter's messages.
#include "runtime.h"

namespace pellwick {

namespace {

// Routes each call to the most direct entry its callable offers. fast_call tries a builtin's C
// function first, then the vector-call entry, and last a general call with a tuple or through the
// interpreter's dictionary call. The routes through call_object and call_builtin_direct enter the
// recursion guard, leave it once the callee returns, and only then check that a null result comes
// with an exception.
constexpr const char recursion_text[] = " while calling a Python object";

PyObject* check_null_result(PyObject* result) {
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return result;
}

bool is_builtin_function(PyObject* callable) {
    PyTypeObject* type = Py_TYPE(callable);
    if (type == &PyCFunction_Type) return true;
#if PELLWICK_BUILTIN_SUBTYPES
    return PyType_IsSubtype(type, &PyCFunction_Type) != 0;
#else
    return false;
#endif
}

}  // namespace

PyObject* call_object(PyObject* callable, PyObject* args) {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) return PyObject_Call(callable, args, nullptr);  // the not-callable TypeError
    if (Py_EnterRecursiveCall(recursion_text)) return nullptr;
    PyObject* result = call(callable, args, nullptr);
    Py_LeaveRecursiveCall();
    return check_null_result(result);
}

PyObject* call_builtin_direct(PyObject* func, PyObject* arg) {
    PyCFunctionObject* f = (PyCFunctionObject*)func;
    PyCFunction meth = f->m_ml->ml_meth;
    // A METH_STATIC function is called without a self, so whatever m_self holds is withheld.
    PyObject* self = (f->m_ml->ml_flags & METH_STATIC) ? nullptr : f->m_self;
    if (Py_EnterRecursiveCall(recursion_text)) return nullptr;
    PyObject* result = meth(self, arg);
    Py_LeaveRecursiveCall();
    return check_null_result(result);
}

PyObject* fast_call(PyObject* callable, PyObject* const* args, size_t nargsf) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The type check must come first, because the cast below reads m_ml. A builtin with another
    // convention, such as METH_VARARGS, falls through to the general routes.
    if (nargs <= 1 && is_builtin_function(callable)) {
        int flags = ((PyCFunctionObject*)callable)->m_ml->ml_flags;
        if (nargs == 0 && (flags & METH_NOARGS)) return call_builtin_direct(callable, nullptr);
        if (nargs == 1 && (flags & METH_O)) return call_builtin_direct(callable, args[0]);
    }
    if (vectorcallfunc entry = pellwick_vectorcall_function(callable)) {
#if PELLWICK_VECTORCALL_KEEPS_OFFSET
        // Every caller keeps a writable slot before args[0].
        return entry(callable, args, nargsf, nullptr);
#else
        // The bare count drops the offset flag, so the callee may not borrow the slot before
        // args[0].
        return entry(callable, args, (size_t)nargs, nullptr);
#endif
    }
    if (nargs == 0) return call_object(callable, state.empty_tuple);
#if PELLWICK_CALL_VECTORCALL_DICT
    return PyObject_VectorcallDict(callable, args, (size_t)nargs, nullptr);
#else
    PyObject* tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        // PyTuple_SET_ITEM steals a reference while args only lends them, so each item is increfed
        // first.
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* result = call_object(callable, tuple);
    Py_DECREF(tuple);
    return result;
#endif
}

}  // namespace pellwick
