// _pellwick_bench_marker.measured(callable): calls callable() and returns its
// result.  The call runs inside the C function pellwick_bench_measured, which
// callgrind is told to collect in (--collect-atstart=no
// --toggle-collect=pellwick_bench_measured): the instruction counts then
// cover what the callable does and nothing of the process around it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern "C" __attribute__((noinline)) PyObject* pellwick_bench_measured(PyObject*, PyObject* callable) {
    PyObject* result = PyObject_CallObject(callable, nullptr);
    // Keeps the call a real call, not a jump: the collection toggles on the
    // entry and the return of this function.
    __asm__ volatile("" ::: "memory");
    return result;
}

namespace {

PyMethodDef marker_methods[] = {
    {"measured", pellwick_bench_measured, METH_O, "Call the argument with no arguments; return its result."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef marker_def = {
    PyModuleDef_HEAD_INIT, "_pellwick_bench_marker", nullptr, 0, marker_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__pellwick_bench_marker(void) {
    return PyModuleDef_Init(&marker_def);
}
