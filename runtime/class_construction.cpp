// The class-creation protocol in the interpreter's order: bases through
// __mro_entries__, the metaclass of the bases, the namespace from
// __prepare__ seeded with __module__, __qualname__ (and from 3.13
// __firstlineno__) and __doc__, the body's stores, and the metaclass call.
#include "runtime.h"
#include "thread_state.h"

namespace pellwick {

namespace {

// Appends base to the replacement list once one exists.
int keep_base(PyObject* new_list, PyObject* base) { return new_list ? PyList_Append(new_list, base) : 0; }

}  // namespace

PyObject* update_bases(PyObject* declared_bases) {
    Py_ssize_t count = PyTuple_GET_SIZE(declared_bases);
    ref new_list;  // made only when the first base is replaced
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* base = PyTuple_GET_ITEM(declared_bases, i);
        if (PyType_Check(base)) {
            if (keep_base(new_list.get(), base) < 0) return nullptr;
            continue;
        }
        ref mro_entries = ref::steal(get_attr_no_error(base, constant(c___mro_entries__)));
        if (!mro_entries) {
            if (PyErr_Occurred() || keep_base(new_list.get(), base) < 0) return nullptr;
            continue;
        }
        PyObject* argv[2] = {nullptr, declared_bases};
        ref entries = ref::steal(fast_call(mro_entries.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
        mro_entries.reset();
        if (!entries) return nullptr;
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return nullptr;
        }
        if (!new_list) {
            new_list.reset(PyList_New(i));
            if (!new_list) return nullptr;
            for (Py_ssize_t j = 0; j < i; ++j)
                PyList_SET_ITEM(new_list.get(), j, new_ref(PyTuple_GET_ITEM(declared_bases, j)));
        }
        Py_ssize_t end = PyList_GET_SIZE(new_list.get());
        if (PyList_SetSlice(new_list.get(), end, end, entries.get()) < 0) return nullptr;
    }
    if (!new_list) return new_ref(declared_bases);
    return PyList_AsTuple(new_list.get());
}

// Keeps the most derived metaclass seen so far. Metaclasses type, M, type give M: M replaces type,
// and the last type is passed over because M is its subtype. Without bases the result is type
// itself.
PyObject* calculate_metaclass(PyObject* bases) {
    PyTypeObject* winner = nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject* metaclass = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (!winner) {
            winner = metaclass;
        } else if (PyType_IsSubtype(winner, metaclass)) {
            continue;
        } else if (PyType_IsSubtype(metaclass, winner)) {
            winner = metaclass;
        } else {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a "
                            "(non-strict) subclass of the metaclasses of all its bases");
            return nullptr;
        }
    }
    return new_ref(winner ? (PyObject*)winner : (PyObject*)&PyType_Type);
}

PyObject* prepare_class_namespace(PyObject* metaclass, PyObject* bases, PyObject* name, PyObject* qualname,
                                  PyObject* module_name, PyObject* doc, int firstlineno) {
    ref ns;
    if (ref prepare = ref::steal(get_attr_no_error(metaclass, constant(c___prepare__)))) {
        PyObject* argv[3] = {nullptr, name, bases};
        ns.reset(fast_call(prepare.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    } else if (!PyErr_Occurred()) {
        ns.reset(PyDict_New());
    }
    if (!ns) return nullptr;
    if (PyObject_SetItem(ns.get(), constant(c___module__), module_name) < 0) return nullptr;
    if (PyObject_SetItem(ns.get(), constant(c___qualname__), qualname) < 0) return nullptr;
#if PELLWICK_CLASS_METADATA
    if (firstlineno) {
        ref line = ref::steal(PyLong_FromLong(firstlineno));
        if (!line || PyObject_SetItem(ns.get(), constant(c___firstlineno__), line.get()) < 0) return nullptr;
    }
#else
    (void)firstlineno;
#endif
    if (doc && PyObject_SetItem(ns.get(), constant(c___doc__), doc) < 0) return nullptr;
    return ns.release();
}

int set_name_in_class(PyObject* ns, PyObject* name, PyObject* value) {
    if (PyDict_CheckExact(ns)) {
#if PELLWICK_PRIVATE_LOOKUP_HELPERS
        // This helper takes the hash on trust, so it must be the name's own; init_constants hashes
        // every constant up front.
        return _PyDict_SetItem_KnownHash(ns, name, value, cached_hash(name));
#else
        return PyDict_SetItem(ns, name, value);  // the key carries its cached hash
#endif
    }
    // A namespace type with its own item assignment sees every store.
    return PyObject_SetItem(ns, name, value);
}

PyObject* create_class(PyObject* metaclass, PyObject* name, PyObject* bases, PyObject* ns) {
    PyObject* argv[4] = {nullptr, name, bases, ns};
    return fast_call(metaclass, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

}  // namespace pellwick
