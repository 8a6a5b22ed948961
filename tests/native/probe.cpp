// _pellwick_probe: exposes the runtime's internal routines to the tests, so
// that their edge cases are exercised on real objects.  It links the same
// runtime objects as the deliverable and has its own copy of the
// process-wide state, which setup() fills.
#include "line_code_cache.h"
#include "runtime.h"

#include <limits.h>
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>  // RtlCaptureStackBackTrace
#else
#include <execinfo.h>  // backtrace
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace pellwick;

namespace {

// ---------------------------------------------------------------------------
// Builtins with known calling conventions, and callables without a
// vector-call entry.

PyObject* report_call(PyObject* self, PyObject* arg) {
    return Py_BuildValue("(OO)", self ? self : Py_None, arg ? arg : Py_None);
}
PyObject* null_without_error(PyObject*, PyObject*) { return nullptr; }

PyMethodDef builtin_defs[] = {
    {"noargs", report_call, METH_NOARGS, nullptr},
    {"o", report_call, METH_O, nullptr},
    {"o_static", report_call, METH_O | METH_STATIC, nullptr},
    {"noargs_null", null_without_error, METH_NOARGS, nullptr},
    {"o_null", null_without_error, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A subtype of the builtin-function type; instances are builtin functions
// whose type is not exactly PyCFunction_Type.
PyTypeObject builtin_subtype = {PyVarObject_HEAD_INIT(nullptr, 0) "_pellwick_probe.builtin_subtype"};

// A callable whose call slot returns null without an exception and that has
// no vector-call entry.
PyObject* null_call(PyObject*, PyObject*, PyObject*) { return nullptr; }
PyTypeObject null_callable_type = {PyVarObject_HEAD_INIT(nullptr, 0) "_pellwick_probe.null_callable"};

// A callable with a vector-call entry that answers whether the count it
// received still carries PY_VECTORCALL_ARGUMENTS_OFFSET.
struct offset_reporter {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};
PyObject* report_offset(PyObject*, PyObject* const*, size_t nargsf, PyObject*) {
    return PyBool_FromLong((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0);
}
PyTypeObject offset_reporter_type = {PyVarObject_HEAD_INIT(nullptr, 0) "_pellwick_probe.offset_reporter"};

PyObject* probe_offset_reporter(PyObject*, PyObject*) {
    auto* obj = PyObject_New(offset_reporter, &offset_reporter_type);
    if (obj) obj->vectorcall = report_offset;
    return (PyObject*)obj;
}

// Callables that call themselves through the runtime with no recursion
// guard of their own: only the runtime's guard stops them.
PyObject* recurse_call(PyObject* self, PyObject* args, PyObject*) { return call_object(self, args); }
PyTypeObject recursor_type = {PyVarObject_HEAD_INIT(nullptr, 0) "_pellwick_probe.recursor"};
PyObject* probe_recursor(PyObject*, PyObject*) { return PyType_GenericAlloc(&recursor_type, 0); }

PyObject* recurse_builtin(PyObject* self, PyObject* arg) {
    // self is this builtin function object (bound to itself below)
    PyObject* argv[2] = {nullptr, arg};
    return fast_call(self, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
}
PyMethodDef recurse_builtin_def = {"recurse_builtin", recurse_builtin, METH_O, nullptr};

PyObject* probe_recursive_builtin(PyObject*, PyObject*) {
    // A METH_O builtin bound to itself; the cycle lives for the rest of the
    // process, which is fine for a test tool.
    PyObject* func = PyCFunction_NewEx(&recurse_builtin_def, Py_None, nullptr);
    if (!func) return nullptr;
    PyObject* old_self = ((PyCFunctionObject*)func)->m_self;
    ((PyCFunctionObject*)func)->m_self = new_ref(func);
    Py_DECREF(old_self);
    return func;
}

PyObject* probe_make_builtin(PyObject*, PyObject* args) {
    const char* kind;
    PyObject* self = nullptr;
    int subtype = 0;
    if (!PyArg_ParseTuple(args, "s|Op", &kind, &self, &subtype)) return nullptr;
    for (PyMethodDef* def = builtin_defs; def->ml_name; ++def) {
        if (strcmp(def->ml_name, kind) != 0) continue;
        PyObject* func = PyCFunction_NewEx(def, self, nullptr);
        if (func && subtype) {
            Py_INCREF(&builtin_subtype);
            func->ob_type = &builtin_subtype;
        }
        return func;
    }
    PyErr_SetString(PyExc_ValueError, kind);
    return nullptr;
}

PyObject* probe_null_callable(PyObject*, PyObject*) { return PyType_GenericAlloc(&null_callable_type, 0); }

// ---------------------------------------------------------------------------
// State.

PyObject* probe_setup(PyObject*, PyObject* globals) {
    if (!PyDict_Check(globals)) return PyErr_Format(PyExc_TypeError, "globals must be a dict");
    set_state_member(state.module_dict, new_ref(globals));
    set_state_member(state.builtins_module, new_ref(PyImport_AddModule("builtins")));
    set_state_member(state.runtime_module, new_ref(PyImport_AddModule("extension_runtime")));
    set_state_member(state.empty_tuple, PyTuple_New(0));
    if (!state.builtins_module || !state.runtime_module || !state.empty_tuple) return nullptr;
    if (init_constants() < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* probe_constants(PyObject*, PyObject*) {
    PyObject* list = PyList_New(constant_count);
    if (!list) return nullptr;
    for (int i = 0; i < constant_count; ++i) PyList_SET_ITEM(list, i, new_ref(state.constants[i]));
    return list;
}

PyObject* probe_form(PyObject*, PyObject*) {
    // clang-format off: each key beside its value
    return Py_BuildValue("{s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:s}",
                         "impl_lines", PELLWICK_IMPL_LINES,
                         "form_39", PELLWICK_FORM_39,
                         "builtin_subtypes", PELLWICK_BUILTIN_SUBTYPES,
                         "vectorcall_dict", PELLWICK_CALL_VECTORCALL_DICT,
                         "vectorcall_keeps_offset", PELLWICK_VECTORCALL_KEEPS_OFFSET,
                         "global_lookup_falls_back", PELLWICK_GLOBAL_LOOKUP_FALLS_BACK,
                         "switch_version_cache", PELLWICK_SWITCH_VERSION_CACHE,
                         "version_from_py_version", PELLWICK_VERSION_FROM_PY_VERSION,
                         "source_file_name", PELLWICK_SOURCE_FILE_NAME);
    // clang-format on
}

// ---------------------------------------------------------------------------
// Lookup and call routines.

// (found, value); raises what the lookup left pending.
PyObject* probe_get_attr_no_error(PyObject*, PyObject* args) {
    PyObject *obj, *name;
    if (!PyArg_ParseTuple(args, "OU", &obj, &name)) return nullptr;
    ref value = ref::steal(get_attr_no_error(obj, name));
    if (!value) {
        if (PyErr_Occurred()) return nullptr;
        return Py_BuildValue("(OO)", Py_False, Py_None);
    }
    return Py_BuildValue("(OO)", Py_True, value.get());
}

PyObject* probe_get_builtin_name(PyObject*, PyObject* name) { return get_builtin_name(name); }

PyObject* probe_get_module_global(PyObject*, PyObject* name) {
    if (!PyUnicode_Check(name) || PyObject_Hash(name) == -1) return PyErr_Format(PyExc_TypeError, "name");
    return get_module_global(name);
}

PyObject* probe_call_object(PyObject*, PyObject* args) {
    PyObject *callable, *call_args;
    if (!PyArg_ParseTuple(args, "OO!", &callable, &PyTuple_Type, &call_args)) return nullptr;
    return call_object(callable, call_args);
}

PyObject* probe_call_builtin_direct(PyObject*, PyObject* args) {
    PyObject *func, *arg = nullptr;
    if (!PyArg_ParseTuple(args, "O!|O", &PyCFunction_Type, &func, &arg)) return nullptr;
    return call_builtin_direct(func, arg);
}

// fast_call(callable, *args) with the writable slot before the arguments.
PyObject* probe_fast_call(PyObject*, PyObject* args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || n > 9) return PyErr_Format(PyExc_TypeError, "fast_call takes 1 to 9 arguments");
    PyObject* argv[10] = {nullptr};
    for (Py_ssize_t i = 1; i < n; ++i) argv[i] = PyTuple_GET_ITEM(args, i);
    return fast_call(PyTuple_GET_ITEM(args, 0), argv + 1, (size_t)(n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// ---------------------------------------------------------------------------
// Import and class construction.

PyObject* probe_import_module(PyObject*, PyObject* args) {
    PyObject *name, *from_list;
    int level;
    if (!PyArg_ParseTuple(args, "UOi", &name, &from_list, &level)) return nullptr;
    return import_module(name, from_list, level);
}

PyObject* probe_import_from(PyObject*, PyObject* args) {
    PyObject *module, *name;
    if (!PyArg_ParseTuple(args, "OU", &module, &name)) return nullptr;
    return import_from(module, name);
}

PyObject* probe_update_bases(PyObject*, PyObject* bases) {
    if (!PyTuple_Check(bases)) return PyErr_Format(PyExc_TypeError, "bases must be a tuple");
    return update_bases(bases);
}

PyObject* probe_calculate_metaclass(PyObject*, PyObject* bases) {
    if (!PyTuple_Check(bases)) return PyErr_Format(PyExc_TypeError, "bases must be a tuple");
    return calculate_metaclass(bases);
}

PyObject* probe_prepare_class_namespace(PyObject*, PyObject* args) {
    PyObject *metaclass, *bases, *name, *qualname, *module_name, *doc = Py_None;
    int firstlineno = 0;
    if (!PyArg_ParseTuple(args, "OO!UUU|Oi", &metaclass, &PyTuple_Type, &bases, &name, &qualname, &module_name, &doc,
                          &firstlineno))
        return nullptr;
    return prepare_class_namespace(metaclass, bases, name, qualname, module_name, doc == Py_None ? nullptr : doc,
                                   firstlineno);
}

PyObject* probe_set_name_in_class(PyObject*, PyObject* args) {
    PyObject *ns, *name, *value;
    if (!PyArg_ParseTuple(args, "OUO", &ns, &name, &value)) return nullptr;
    if (PyObject_Hash(name) == -1) return nullptr;
    if (set_name_in_class(ns, name, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* probe_create_class(PyObject*, PyObject* args) {
    PyObject *metaclass, *name, *bases, *ns;
    if (!PyArg_ParseTuple(args, "OUO!O", &metaclass, &name, &PyTuple_Type, &bases, &ns)) return nullptr;
    return create_class(metaclass, name, bases, ns);
}

// ---------------------------------------------------------------------------
// Traceback synthesis and its cache.

// While alive, every PyMem (and with objects, PyObject) allocation fails.
class failing_allocations {
public:
    failing_allocations(const failing_allocations&) = delete;
    failing_allocations& operator=(const failing_allocations&) = delete;
    failing_allocations(failing_allocations&&) = delete;
    failing_allocations& operator=(failing_allocations&&) = delete;
    explicit failing_allocations(bool enabled, bool objects) : enabled_(enabled), objects_(objects) {
        if (!enabled_) return;
        PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &saved_mem_);
        PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &saved_obj_);
        PyMemAllocatorEx mem = {nullptr, fail_malloc, fail_calloc, fail_realloc, saved_mem_.free};
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mem);
        if (objects_) {
            obj_free_ = saved_obj_;
            PyMemAllocatorEx obj = {&obj_free_, fail_malloc, fail_calloc, fail_realloc, forward_free};
            PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &obj);
        }
    }
    ~failing_allocations() {
        if (!enabled_) return;
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved_mem_);
        if (objects_) PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &saved_obj_);
    }

private:
    static void* fail_malloc(void*, size_t) { return nullptr; }
    static void* fail_calloc(void*, size_t, size_t) { return nullptr; }
    static void* fail_realloc(void*, void*, size_t) { return nullptr; }
    static void forward_free(void* ctx, void* p) {
        auto* saved = (PyMemAllocatorEx*)ctx;
        saved->free(saved->ctx, p);
    }
    bool enabled_, objects_;
    PyMemAllocatorEx saved_mem_{}, saved_obj_{};
    static PyMemAllocatorEx obj_free_;
};
PyMemAllocatorEx failing_allocations::obj_free_{};

// ---------------------------------------------------------------------------
// Allocation-failure hook.
//
// Wraps the allocator of all three domains (raw, mem, object) through the
// public PyMem_GetAllocator/PyMem_SetAllocator.  While armed it numbers every
// allocation request (malloc, calloc and realloc; a request that the object
// allocator hands on to the raw domain is numbered in both, as the
// interpreter's own test hook does) from 0 at the moment of arming, and fails
// those whose number lies in [fail_first, fail_end).  For each failed request
// it keeps the return addresses of the C stack, which the test resolves to
// modules and symbols once the hook is gone.
//
// The hook runs inside the allocator, for the raw domain possibly without the
// global lock: it never calls into the interpreter, and what it records goes
// into fixed storage.
constexpr int recorded_failures = 8;
constexpr int recorded_frames = 32;

struct allocation_hook_state {
    PyMemAllocatorEx saved[3];
    bool installed;
    long count;
    long fail_first, fail_end;
    long failed;
    int depth[recorded_failures];
    void* frames[recorded_failures][recorded_frames];
} allocation_hook;

constexpr PyMemAllocatorDomain hooked_domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

int capture_stack(void** frames, int size) {
#if defined(_WIN32)
    return (int)RtlCaptureStackBackTrace(0, (DWORD)size, frames, nullptr);
#else
    return backtrace(frames, size);
#endif
}

// The site mode: instead of a number, the request to fail is the first one
// of the armed period whose C stack holds the target frames (return
// addresses, innermost first) right after the hook's own frames.
constexpr int max_site_frames = 24;
struct site_target {
    bool active;
    int size;
    void* frames[max_site_frames];
} target_site;

bool at_target_site() {
    void* frames[max_site_frames + 6];
    int depth = capture_stack(frames, target_site.size + 6);
    // The hook's own frames (this function, fail_this_request, the domain
    // function) come first; how many depends on inlining.
    for (int skip = 0; skip + target_site.size <= depth && skip <= 6; ++skip) {
        bool same = true;
        for (int i = 0; i < target_site.size && same; ++i) same = frames[skip + i] == target_site.frames[i];
        if (same) return true;
    }
    return false;
}

// The stack of the last failed request also goes to a file, when one is
// given, so that it outlives a crash that the failure may lead to: one
// record at the file's start, the frame count then the return addresses,
// each as 8 bytes in the machine's order.  Written with the C library's
// unbuffered I/O only.
int site_log_fd = -1;

void log_failed_stack(void* const* frames, int depth) {
    if (site_log_fd < 0) return;
    unsigned long long record[1 + recorded_frames] = {(unsigned long long)depth};
    for (int i = 0; i < depth; ++i) record[1 + i] = (unsigned long long)(uintptr_t)frames[i];
#if defined(_WIN32)
    _lseek(site_log_fd, 0, SEEK_SET);
    (void)_write(site_log_fd, record, (unsigned)sizeof record);
#else
    (void)pwrite(site_log_fd, record, sizeof record, 0);
#endif
}

// Whether this request fails; numbers it and records the stack if so.
bool fail_this_request() {
    long number = allocation_hook.count++;
    if (target_site.active) {
        if (allocation_hook.failed > 0 || !at_target_site()) return false;
    } else if (number < allocation_hook.fail_first || number >= allocation_hook.fail_end) {
        return false;
    }
    long k = allocation_hook.failed++;
    if (k < recorded_failures) {
        allocation_hook.depth[k] = capture_stack(allocation_hook.frames[k], recorded_frames);
        log_failed_stack(allocation_hook.frames[k], allocation_hook.depth[k]);
    }
    return true;
}

// A planted cache, for the tests of the judgement of growth that cannot be
// placed: each of the next cache_failures failed requests numbered
// cache_point (of the object domain) keeps two blocks of that domain's
// allocator (not numbered), as a
// bounded cache of the interpreter's own fills over a point's first
// failures and then stops growing: no leak.
constexpr int cache_capacity = 64;
int cache_failures = 0;
long cache_point = -1;
int cached_blocks = 0;
void* cache_blocks[2 * cache_capacity];

void fill_cache(void* ctx) {
    // Only a request of the object domain is made with the global lock held,
    // which that domain's allocator needs.
    if (cache_failures <= 0 || target_site.active || allocation_hook.fail_first != cache_point ||
        ctx != &allocation_hook.saved[2])
        return;
    --cache_failures;
    for (int i = 0; i < 2 && cached_blocks < 2 * cache_capacity; ++i)
        cache_blocks[cached_blocks++] = allocation_hook.saved[2].malloc(allocation_hook.saved[2].ctx, 24);
}

void* hooked_malloc(void* ctx, size_t size) {
    if (fail_this_request()) {
        fill_cache(ctx);
        return nullptr;
    }
    auto* saved = (PyMemAllocatorEx*)ctx;
    return saved->malloc(saved->ctx, size);
}
void* hooked_calloc(void* ctx, size_t n, size_t size) {
    if (fail_this_request()) {
        fill_cache(ctx);
        return nullptr;
    }
    auto* saved = (PyMemAllocatorEx*)ctx;
    return saved->calloc(saved->ctx, n, size);
}
void* hooked_realloc(void* ctx, void* p, size_t size) {
    if (fail_this_request()) {
        fill_cache(ctx);
        return nullptr;
    }
    auto* saved = (PyMemAllocatorEx*)ctx;
    return saved->realloc(saved->ctx, p, size);
}
void hooked_free(void* ctx, void* p) {
    auto* saved = (PyMemAllocatorEx*)ctx;
    saved->free(saved->ctx, p);
}

void remove_allocation_hook() {
    if (!allocation_hook.installed) return;
    for (int i = 0; i < 3; ++i) PyMem_SetAllocator(hooked_domains[i], &allocation_hook.saved[i]);
    allocation_hook.installed = false;
}

// arm_allocations(fail_first, fail_end): numbering starts at 0; the requests
// numbered fail_first to fail_end - 1 fail (fail_first < 0: none fails).
void arm_allocation_hook(long first, long end) {
    if (!allocation_hook.installed) {
#if !defined(_WIN32)
        // The first backtrace() loads the unwinder (with the C library's
        // malloc); done here, outside any allocator.
        void* warm[2];
        (void)backtrace(warm, 2);
#endif
        for (int i = 0; i < 3; ++i) {
            PyMem_GetAllocator(hooked_domains[i], &allocation_hook.saved[i]);
            PyMemAllocatorEx hook = {&allocation_hook.saved[i], hooked_malloc, hooked_calloc, hooked_realloc,
                                     hooked_free};
            PyMem_SetAllocator(hooked_domains[i], &hook);
        }
        allocation_hook.installed = true;
    }
    target_site.active = false;
    allocation_hook.failed = 0;
    allocation_hook.fail_first = first < 0 ? LONG_MAX : first;
    allocation_hook.fail_end = first < 0 ? LONG_MAX : end;
    allocation_hook.count = 0;  // last: this call's own requests are not numbered
}

PyObject* probe_arm_allocations(PyObject*, PyObject* args) {
    long first, end;
    if (!PyArg_ParseTuple(args, "ll", &first, &end)) return nullptr;
    arm_allocation_hook(first, end);
    Py_RETURN_NONE;
}

// arm_allocations_at_site(frames): as arm_allocations, but the request that
// fails is the first whose stack holds these return addresses (a tuple of
// ints, innermost first) right after the hook's frames.
PyObject* probe_arm_allocations_at_site(PyObject*, PyObject* frames) {
    if (!PyTuple_Check(frames) || PyTuple_GET_SIZE(frames) < 1 || PyTuple_GET_SIZE(frames) > max_site_frames)
        return PyErr_Format(PyExc_ValueError, "frames: a tuple of 1 to %d addresses", max_site_frames);
    void* addresses[max_site_frames];
    int size = (int)PyTuple_GET_SIZE(frames);
    for (int i = 0; i < size; ++i) {
        addresses[i] = PyLong_AsVoidPtr(PyTuple_GET_ITEM(frames, i));
        if (PyErr_Occurred()) return nullptr;
    }
    arm_allocation_hook(-1, -1);
    target_site.size = size;
    for (int i = 0; i < size; ++i) target_site.frames[i] = addresses[i];
    target_site.active = true;
    Py_RETURN_NONE;
}

// plant_cache(point, failures): the planted cache above keeps blocks at the
// next failures (at most cache_capacity) failed requests numbered point.
PyObject* probe_plant_cache(PyObject*, PyObject* args) {
    long point;
    int failures;
    if (!PyArg_ParseTuple(args, "li", &point, &failures)) return nullptr;
    cache_point = point;
    cache_failures = failures < cache_capacity ? failures : cache_capacity;
    Py_RETURN_NONE;
}

// log_failed_stacks(path): from now on the stack of each failed request
// also goes to the file at path (created or emptied).
PyObject* probe_log_failed_stacks(PyObject*, PyObject* args) {
    const char* path;
    if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
#if defined(_WIN32)
    int fd = -1;
    _sopen_s(&fd, path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
#else
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
#endif
    if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    site_log_fd = fd;
    Py_RETURN_NONE;
}

// Removes the hook; returns (requests numbered, requests failed).
PyObject* probe_disarm_allocations(PyObject*, PyObject*) {
    long count = allocation_hook.count, failed = allocation_hook.failed;
    remove_allocation_hook();
    return Py_BuildValue("(ll)", count, failed);
}

// Drops the exception that the thread is handling.  At the top level of a
// scan, outside every handler, there is none; an interpreter that skips a
// handler's restore on a failure path inside it leaves the handled exception
// current there, and every later exception chains to it.
PyObject* probe_clear_handled_exception(PyObject*, PyObject*) {
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    Py_RETURN_NONE;
}

// The recorded stacks of the failed requests of the last armed period: one
// tuple of return addresses (innermost first) per failed request.
PyObject* probe_failed_allocation_stacks(PyObject*, PyObject*) {
    if (allocation_hook.installed) return PyErr_Format(PyExc_RuntimeError, "disarm the allocation hook first");
    long kept = allocation_hook.failed < recorded_failures ? allocation_hook.failed : recorded_failures;
    ref stacks = ref::steal(PyList_New(0));
    if (!stacks) return nullptr;
    for (long k = 0; k < kept; ++k) {
        ref stack = ref::steal(PyTuple_New(allocation_hook.depth[k]));
        if (!stack) return nullptr;
        for (int i = 0; i < allocation_hook.depth[k]; ++i) {
            PyObject* address = PyLong_FromVoidPtr(allocation_hook.frames[k][i]);
            if (!address) return nullptr;
            PyTuple_SET_ITEM(stack.get(), i, address);
        }
        if (PyList_Append(stacks.get(), stack.get()) < 0) return nullptr;
    }
    return stacks.release();
}

// Whether a PyObject_SetItem that returned result failed to seed
// "__module__" into a class namespace with MemoryError: where the planted
// faults below act.
bool seeding_module_failed(int result, PyObject* key) {
    return result < 0 && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "__module__") == 0 &&
           PyErr_ExceptionMatches(PyExc_MemoryError);
}

// A planted leak on an allocation-failure path, for the tests of the
// balance check: written over the deliverable's import of PyObject_SetItem,
// it keeps one reference to the class namespace whenever seeding
// "__module__" into it fails with MemoryError, as a failure path that
// forgot to release the namespace would.
int leaking_set_item(PyObject* target, PyObject* key, PyObject* value) {
    int result = PyObject_SetItem(target, key, value);
    if (seeding_module_failed(result, key)) Py_INCREF(target);
    return result;
}

// The same failure, leaving the MemoryError current as the exception being
// handled as well as raised: what a failure path that swapped the handled
// exception and failed before restoring it would leave.
int handling_set_item(PyObject* target, PyObject* key, PyObject* value) {
    int result = PyObject_SetItem(target, key, value);
    if (seeding_module_failed(result, key)) {
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* error = PyErr_GetRaisedException();
        PyErr_SetHandledException(error);
        PyErr_SetRaisedException(error);
#else
        PyObject *type, *error, *traceback;
        PyErr_Fetch(&type, &error, &traceback);
        PyErr_NormalizeException(&type, &error, &traceback);
        Py_XINCREF(type);
        Py_XINCREF(error);
        Py_XINCREF(traceback);
        PyErr_SetExcInfo(type, error, traceback);
        PyErr_Restore(type, error, traceback);
#endif
    }
    return result;
}

// Planted hangs, for the tests of the watch (tests/support/watch.py): the
// seeding of "__module__" into a class namespace never returns.  Blocked,
// it waits without end, the global lock held and no processor time used,
// as an import waits on a module lock that a failure left held; spinning,
// it runs without end.
bool seeding_module(PyObject* key) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "__module__") == 0;
}

int blocked_set_item(PyObject* target, PyObject* key, PyObject* value) {
    if (seeding_module(key)) {
        for (;;) {
#if defined(_WIN32)
            Sleep(INFINITE);
#else
            pause();
#endif
        }
    }
    return PyObject_SetItem(target, key, value);
}

volatile unsigned long spun = 0;

int spinning_set_item(PyObject* target, PyObject* key, PyObject* value) {
    if (seeding_module(key)) {
        for (;;) spun = spun + 1;
    }
    return PyObject_SetItem(target, key, value);
}

// planted_set_item_address(kind): the address of the planted
// PyObject_SetItem of that kind ("leak", "handled", "blocked", "spinning"),
// to write over the deliverable's import of it.
PyObject* probe_planted_set_item_address(PyObject*, PyObject* args) {
    const char* kind;
    if (!PyArg_ParseTuple(args, "s", &kind)) return nullptr;
    struct {
        const char* kind;
        int (*function)(PyObject*, PyObject*, PyObject*);
    } const planted[] = {{"leak", leaking_set_item},
                         {"handled", handling_set_item},
                         {"blocked", blocked_set_item},
                         {"spinning", spinning_set_item}};
    for (const auto& p : planted)
        if (strcmp(p.kind, kind) == 0) return PyLong_FromVoidPtr(reinterpret_cast<void*>(p.function));
    return PyErr_Format(PyExc_ValueError, "no planted fault %s", kind);
}

PyObject* probe_cache_state(PyObject*, PyObject*) {
    ref keys = ref::steal(PyList_New(line_code_cache.entry_count));
    if (!keys) return nullptr;
    for (int32_t i = 0; i < line_code_cache.entry_count; ++i)
        PyList_SET_ITEM(keys.get(), i, PyLong_FromLong(line_code_cache.entries[i].line_key));
    return Py_BuildValue("(iiO)", line_code_cache.entry_count, line_code_cache.entry_capacity, keys.get());
}

PyObject* probe_cache_put(PyObject*, PyObject* args) {
    int key, fail_allocation = 0;
    PyObject* code;
    if (!PyArg_ParseTuple(args, "iO!|p", &key, &PyCode_Type, &code, &fail_allocation)) return nullptr;
    {
        failing_allocations failing(fail_allocation, false);
        line_code_cache_put(key, (PyCodeObject*)code);
    }
    Py_RETURN_NONE;
}

PyObject* probe_cache_get(PyObject*, PyObject* args) {
    int key;
    if (!PyArg_ParseTuple(args, "i", &key)) return nullptr;
    PyObject* code = (PyObject*)line_code_cache_get(key);
    return code ? code : new_ref(Py_None);
}

// Raises exc with a failure entry added, as the failure path would; with exc
// None, returns what is pending afterwards (None when nothing is).
PyObject* probe_record_failure(PyObject*, PyObject* args) {
    PyObject* exc;
    // fail: 0 nothing, 1 PyMem allocations, 2 PyMem and PyObject allocations.
    int impl_line, source_line, fail = 0;
    const char* file_name = PELLWICK_SOURCE_FILE_NAME;
    if (!PyArg_ParseTuple(args, "Oii|si", &exc, &impl_line, &source_line, &file_name, &fail)) return nullptr;
    if (exc != Py_None) PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);  // None: nothing pending
    failing_allocations failing(fail > 0, fail > 1);
#if PELLWICK_IMPL_LINES
    record_failure_traceback(impl_line, source_line, file_name);
#else
    (void)impl_line;
    record_failure_traceback(source_line, file_name);
#endif
    // Nothing pending (exc None, and the synthesis raised nothing): None,
    // never a null result without an exception.
    return PyErr_Occurred() ? nullptr : new_ref(Py_None);
}

PyObject* probe_make_failure_code_object(PyObject*, PyObject* args) {
    int impl_line, source_line;
    const char* file_name;
    if (!PyArg_ParseTuple(args, "iis", &impl_line, &source_line, &file_name)) return nullptr;
#if PELLWICK_IMPL_LINES
    return (PyObject*)make_failure_code_object(impl_line, source_line, file_name);
#else
    (void)impl_line;
    return (PyObject*)make_failure_code_object(source_line, file_name);
#endif
}

PyObject* probe_filter_implementation_line(PyObject*, PyObject* args) {
    int impl_line;
    if (!PyArg_ParseTuple(args, "i", &impl_line)) return nullptr;
#if PELLWICK_IMPL_LINES
    return PyLong_FromLong(filter_implementation_line(PyThreadState_Get(), impl_line));
#else
    PyErr_SetString(PyExc_NotImplementedError, "this form shows no implementation lines");
    return nullptr;
#endif
}

PyObject* probe_runtime_version_number(PyObject*, PyObject* args) {
    const char* text;
    if (!PyArg_ParseTuple(args, "y", &text)) return nullptr;
    return PyLong_FromUnsignedLong(runtime_version_number(text));
}

PyMethodDef probe_methods[] = {
    {"make_builtin", probe_make_builtin, METH_VARARGS, nullptr},
    {"null_callable", probe_null_callable, METH_NOARGS, nullptr},
    {"offset_reporter", probe_offset_reporter, METH_NOARGS, nullptr},
    {"recursor", probe_recursor, METH_NOARGS, nullptr},
    {"recursive_builtin", probe_recursive_builtin, METH_NOARGS, nullptr},
    {"setup", probe_setup, METH_O, nullptr},
    {"constants", probe_constants, METH_NOARGS, nullptr},
    {"form", probe_form, METH_NOARGS, nullptr},
    {"get_attr_no_error", probe_get_attr_no_error, METH_VARARGS, nullptr},
    {"get_builtin_name", probe_get_builtin_name, METH_O, nullptr},
    {"get_module_global", probe_get_module_global, METH_O, nullptr},
    {"call_object", probe_call_object, METH_VARARGS, nullptr},
    {"call_builtin_direct", probe_call_builtin_direct, METH_VARARGS, nullptr},
    {"fast_call", probe_fast_call, METH_VARARGS, nullptr},
    {"import_module", probe_import_module, METH_VARARGS, nullptr},
    {"import_from", probe_import_from, METH_VARARGS, nullptr},
    {"update_bases", probe_update_bases, METH_O, nullptr},
    {"calculate_metaclass", probe_calculate_metaclass, METH_O, nullptr},
    {"prepare_class_namespace", probe_prepare_class_namespace, METH_VARARGS, nullptr},
    {"set_name_in_class", probe_set_name_in_class, METH_VARARGS, nullptr},
    {"create_class", probe_create_class, METH_VARARGS, nullptr},
    {"arm_allocations", probe_arm_allocations, METH_VARARGS, nullptr},
    {"arm_allocations_at_site", probe_arm_allocations_at_site, METH_O, nullptr},
    {"log_failed_stacks", probe_log_failed_stacks, METH_VARARGS, nullptr},
    {"disarm_allocations", probe_disarm_allocations, METH_NOARGS, nullptr},
    {"failed_allocation_stacks", probe_failed_allocation_stacks, METH_NOARGS, nullptr},
    {"clear_handled_exception", probe_clear_handled_exception, METH_NOARGS, nullptr},
    {"planted_set_item_address", probe_planted_set_item_address, METH_VARARGS, nullptr},
    {"plant_cache", probe_plant_cache, METH_VARARGS, nullptr},
    {"cache_state", probe_cache_state, METH_NOARGS, nullptr},
    {"cache_put", probe_cache_put, METH_VARARGS, nullptr},
    {"cache_get", probe_cache_get, METH_VARARGS, nullptr},
    {"record_failure", probe_record_failure, METH_VARARGS, nullptr},
    {"make_failure_code_object", probe_make_failure_code_object, METH_VARARGS, nullptr},
    {"filter_implementation_line", probe_filter_implementation_line, METH_VARARGS, nullptr},
    {"runtime_version_number", probe_runtime_version_number, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_pellwick_probe", nullptr, -1, probe_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" PELLWICK_EXPORT PyObject* PyInit__pellwick_probe(void) {
    builtin_subtype.tp_basicsize = sizeof(PyCFunctionObject);
    builtin_subtype.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    builtin_subtype.tp_base = &PyCFunction_Type;
    builtin_subtype.tp_dealloc = PyCFunction_Type.tp_dealloc;
    builtin_subtype.tp_traverse = PyCFunction_Type.tp_traverse;
    null_callable_type.tp_basicsize = sizeof(PyObject);
    null_callable_type.tp_flags = Py_TPFLAGS_DEFAULT;
    null_callable_type.tp_call = null_call;
    offset_reporter_type.tp_basicsize = sizeof(offset_reporter);
    offset_reporter_type.tp_vectorcall_offset = offsetof(offset_reporter, vectorcall);
    offset_reporter_type.tp_call = PyVectorcall_Call;
#if PY_VERSION_HEX < 0x03090000
    offset_reporter_type.tp_flags = Py_TPFLAGS_DEFAULT | _Py_TPFLAGS_HAVE_VECTORCALL;
#else
    offset_reporter_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    recursor_type.tp_basicsize = sizeof(PyObject);
    recursor_type.tp_flags = Py_TPFLAGS_DEFAULT;
    recursor_type.tp_call = recurse_call;
    if (PyType_Ready(&builtin_subtype) < 0 || PyType_Ready(&null_callable_type) < 0 ||
        PyType_Ready(&offset_reporter_type) < 0 || PyType_Ready(&recursor_type) < 0)
        return nullptr;
    return PyModule_Create(&probe_module);
}
