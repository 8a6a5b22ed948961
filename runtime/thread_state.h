// The pending exception of the thread state, moved in and out directly.
//
// Up to 3.11 it is three fields (type, value, traceback) of the thread
// state; from 3.12 it is one raised exception object, moved with the public
// PyErr_GetRaisedException/PyErr_SetRaisedException.
#pragma once

#include "interpreter_forms.h"

namespace pellwick {

struct saved_exception {
#if PELLWICK_EXCEPTION_TRIPLE
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
#else
    PyObject* raised;
#endif
};

// Takes the pending exception out of the thread state, leaving none pending.
inline saved_exception take_pending_exception(PyThreadState* tstate) {
#if PELLWICK_EXCEPTION_TRIPLE
    saved_exception saved{tstate->curexc_type, tstate->curexc_value, tstate->curexc_traceback};
    tstate->curexc_type = nullptr;
    tstate->curexc_value = nullptr;
    tstate->curexc_traceback = nullptr;
    return saved;
#else
    (void)tstate;
    return saved_exception{PyErr_GetRaisedException()};
#endif
}

// Puts a saved exception back, releasing whatever is pending at that moment.
inline void restore_pending_exception(PyThreadState* tstate, saved_exception saved) {
#if PELLWICK_EXCEPTION_TRIPLE
    PyObject* type = tstate->curexc_type;
    PyObject* value = tstate->curexc_value;
    PyObject* traceback = tstate->curexc_traceback;
    tstate->curexc_type = saved.type;
    tstate->curexc_value = saved.value;
    tstate->curexc_traceback = saved.traceback;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
#else
    (void)tstate;
    PyErr_SetRaisedException(saved.raised);
#endif
}

inline void release_saved_exception(saved_exception saved) {
#if PELLWICK_EXCEPTION_TRIPLE
    Py_XDECREF(saved.type);
    Py_XDECREF(saved.value);
    Py_XDECREF(saved.traceback);
#else
    Py_XDECREF(saved.raised);
#endif
}

}  // namespace pellwick
