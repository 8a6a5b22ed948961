// import_module and import_from: an absolute from-import as the
// interpreter's import statement performs it.
#include "runtime.h"

#include <stdarg.h>

namespace pellwick {

PyObject* import_module(PyObject* name, PyObject* from_list, int level) {
    ref locals = ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(name, state.module_dict, locals.get(), from_list, level);
}

namespace {

// The submodule registered as "<module name>.<name>", or null.
PyObject* registered_submodule(PyObject* module, PyObject* name) {
    const char* module_name = PyModule_GetName(module);
    if (!module_name) return nullptr;
    ref text = ref::steal(PyUnicode_FromString(module_name));
    if (!text) return nullptr;
    ref with_dot = ref::steal(PyUnicode_Concat(text.get(), constant(c_dot)));
    if (!with_dot) return nullptr;
    ref dotted = ref::steal(PyUnicode_Concat(with_dot.get(), name));
    if (!dotted) return nullptr;
    return PyImport_GetModule(dotted.get());
}

}  // namespace

PyObject* import_from(PyObject* module, PyObject* name) {
    getattrofunc getattro = Py_TYPE(module)->tp_getattro;
    PyObject* value = getattro ? getattro(module, name) : PyObject_GetAttr(module, name);
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        if (PyObject* submodule = registered_submodule(module, name)) return submodule;
    }
    // What is not an Exception (KeyboardInterrupt, SystemExit,
    // GeneratorExit) is the user's or the interpreter's request to stop, not
    // a fault of the import: it propagates unchanged, so that a program that
    // falls back when an import fails does not swallow an interrupt.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // Any other error of the attribute read, or one of the fallback, is
    // replaced.
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return nullptr;
}

#if PELLWICK_PACKED_BUILDERS
PyObject* pack_list(Py_ssize_t n, ...) {
    PyObject* list = PyList_New(n);
    if (!list) return nullptr;
    va_list items;
    va_start(items, n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = va_arg(items, PyObject*);
        Py_INCREF(item);
        PyList_SET_ITEM(list, i, item);
    }
    va_end(items);
    return list;
}
#endif

}  // namespace pellwick
