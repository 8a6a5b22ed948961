// _pellwick_floor: the smallest multi-phase extension.  Its import costs the
// dynamic loading, the module definition and the module object, and nothing
// else: the benchmark adds this to the cost of executing the compiled body of
// pellwick.py to obtain the floor that the deliverable is compared against.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int floor_exec(PyObject*) { return 0; }

PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(floor_exec)},
    {0, nullptr},
};

PyModuleDef floor_def = {
    PyModuleDef_HEAD_INIT, "_pellwick_floor", nullptr, 0, nullptr, floor_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// The 3.8 headers' PyMODINIT_FUNC does not make the symbol visible when
// everything else is compiled hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__pellwick_floor(void) {
    return PyModuleDef_Init(&floor_def);
}
