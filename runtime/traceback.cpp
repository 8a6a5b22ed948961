// Traceback synthesis: a failed execution gains one traceback entry that
// points at the failing statement's line in the module's Python source, as
// if the body had been interpreted.
#include "line_code_cache.h"
#include "runtime.h"
#include "thread_state.h"

namespace pellwick {

namespace {
constexpr const char failure_function_name[] = "init tulvane_genai.components.embedding_model.pellwick";
constexpr int32_t cache_growth = 64;
}  // namespace

line_code_cache_record line_code_cache = {0, 0, nullptr};

int32_t line_code_cache_search(const line_code_entry* entries, int32_t count, int32_t key) {
    int32_t upper = count - 1;
    if (key > entries[upper].line_key) return count;
    int32_t lower = 0, middle = 0;
    while (lower < upper) {
        middle = lower + (upper - lower) / 2;
        if (key < entries[middle].line_key)
            upper = middle;
        else if (key > entries[middle].line_key)
            lower = middle + 1;
        else
            return middle;
    }
    return key <= entries[middle].line_key ? middle : middle + 1;
}

PyCodeObject* line_code_cache_get(int32_t key) {
    if (!key || !line_code_cache.entries) return nullptr;
    int32_t pos = line_code_cache_search(line_code_cache.entries, line_code_cache.entry_count, key);
    if (pos >= line_code_cache.entry_count || line_code_cache.entries[pos].line_key != key) return nullptr;
    PyCodeObject* code = line_code_cache.entries[pos].code_object;
    Py_INCREF(code);
    return code;
}

void line_code_cache_put(int32_t key, PyCodeObject* code_object) {
    if (!key) return;
    line_code_cache_record& cache = line_code_cache;
    if (!cache.entries) {
        auto* entries = (line_code_entry*)PyMem_Malloc(cache_growth * sizeof(line_code_entry));
        if (!entries) return;
        Py_INCREF(code_object);
        entries[0] = {code_object, key};
        cache.entries = entries;
        cache.entry_capacity = cache_growth;
        cache.entry_count = 1;
        return;
    }
    int32_t pos = line_code_cache_search(cache.entries, cache.entry_count, key);
    if (pos < cache.entry_count && cache.entries[pos].line_key == key) {
        PyCodeObject* old = cache.entries[pos].code_object;
        Py_INCREF(code_object);
        cache.entries[pos].code_object = code_object;
        Py_DECREF(old);
        return;
    }
    if (cache.entry_count == cache.entry_capacity) {
        int32_t capacity = cache.entry_capacity + cache_growth;
        auto* entries = (line_code_entry*)PyMem_Realloc(cache.entries, (size_t)capacity * sizeof(line_code_entry));
        if (!entries) return;
        cache.entries = entries;
        cache.entry_capacity = capacity;
    }
    for (int32_t i = cache.entry_count; i > pos; --i) cache.entries[i] = cache.entries[i - 1];
    Py_INCREF(code_object);
    cache.entries[pos] = {code_object, key};
    ++cache.entry_count;
}

#if PELLWICK_IMPL_LINES

namespace {
#if PELLWICK_SWITCH_VERSION_CACHE
// The switch's one-entry cache: the runtime module dictionary's last seen
// version tag and the value (borrowed, possibly null) found for it.  A
// dictionary's version tag is never 0, so the first call looks up.
uint64_t switch_version_tag = 0;
PyObject* switch_value = nullptr;
#endif

// The switch "impl_line_in_traceback" as found in the runtime module's
// dictionary: a new reference, or null when absent.
PyObject* lookup_switch(PyObject* dict) {
    PyObject* name = constant(c_impl_line_in_traceback);
#if PELLWICK_SWITCH_VERSION_CACHE
    uint64_t version = ((PyDictObject*)dict)->ma_version_tag;
    if (version != switch_version_tag) {
        switch_value = _PyDict_GetItem_KnownHash(dict, name, cached_hash(name));
        if (!switch_value) PyErr_Clear();
        switch_version_tag = version;
    }
    return new_ref(switch_value);
#elif PELLWICK_PRIVATE_LOOKUP_HELPERS
    PyObject* value = _PyDict_GetItem_KnownHash(dict, name, cached_hash(name));
    if (!value) PyErr_Clear();
    return new_ref(value);
#else
    PyObject* value;
    if (PyDict_GetItemRef(dict, name, &value) < 0) PyErr_Clear();
    return value;
#endif
}
}  // namespace

int filter_implementation_line(PyThreadState* tstate, int impl_line) {
    PyObject* runtime = state.runtime_module;
    if (!runtime) return impl_line;
    saved_exception saved = take_pending_exception(tstate);

    ref value;  // held while deciding: a truth test may run code that drops it
#if PELLWICK_PRIVATE_LOOKUP_HELPERS
    PyObject** dict_ptr = _PyObject_GetDictPtr(runtime);
    PyObject* dict = dict_ptr ? *dict_ptr : nullptr;
#else
    // The shared runtime module is always a module (PyImport_AddModule
    // replaces anything else): its dictionary, through the public call.
    PyObject* dict = PyModule_Check(runtime) ? PyModule_GetDict(runtime) : nullptr;
#endif
    if (dict) {
        value.reset(lookup_switch(dict));
    } else if (ref attribute = ref::steal(get_attr_no_error(runtime, constant(c_impl_line_in_traceback)))) {
        value = ref::borrowed(PyObject_Not(attribute.get()) ? Py_False : Py_True);
    } else {
        PyErr_Clear();
    }

    int result;
    if (!value) {
        (void)PyObject_SetAttr(runtime, constant(c_impl_line_in_traceback), Py_False);
        result = 0;
    } else if (value.get() == Py_False) {
        result = 0;
    } else if (value.get() == Py_True) {
        result = impl_line;
    } else {
        result = PyObject_Not(value.get()) == 0 ? impl_line : 0;
    }
    value.reset();
    restore_pending_exception(tstate, saved);  // drops any error raised above
    return result;
}

PyCodeObject* make_failure_code_object(int impl_line, int source_line, const char* file_name) {
    if (!impl_line) return PyCode_NewEmpty(file_name, failure_function_name, source_line);
    ref name =
        ref::steal(PyUnicode_FromFormat("%s (%s:%d)", failure_function_name, PELLWICK_IMPL_SOURCE_PATH, impl_line));
    if (!name) return nullptr;
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (!utf8) return nullptr;
    return PyCode_NewEmpty(file_name, utf8, source_line);
}

#else  // the 3.9 form: no implementation lines

PyCodeObject* make_failure_code_object(int source_line, const char* file_name) {
    return PyCode_NewEmpty(file_name, failure_function_name, source_line);
}

#endif

#if PELLWICK_IMPL_LINES
void record_failure_traceback(int impl_line, int source_line, const char* file_name) {
    // A callee may have failed without setting an exception (a vector-call
    // result is passed on unchanged); the interpreter reports that itself.
    if (!PyErr_Occurred()) return;
    PyThreadState* tstate = pellwick_thread_state_unchecked();
    if (impl_line) impl_line = filter_implementation_line(tstate, impl_line);
    int32_t key = impl_line ? -impl_line : source_line;
#else
void record_failure_traceback(int source_line, const char* file_name) {
    if (!PyErr_Occurred()) return;  // see above
    PyThreadState* tstate = pellwick_thread_state_unchecked();
    int32_t key = source_line;
#endif
    PyCodeObject* code = line_code_cache_get(key);
    if (!code) {
        saved_exception saved = take_pending_exception(tstate);
#if PELLWICK_IMPL_LINES
        code = make_failure_code_object(impl_line, source_line, file_name);
#else
        code = make_failure_code_object(source_line, file_name);
#endif
        if (!code) {
            // The creation's error replaces the exception that was pending.
            release_saved_exception(saved);
            return;
        }
        restore_pending_exception(tstate, saved);
        line_code_cache_put(key, code);
    }
    // The frame is made with nothing pending: PyFrame_New reads the globals'
    // "__builtins__" and "__name__" and would take a pending exception for
    // an error of its own.  If it fails, its error is dropped and the
    // import's exception stands without the entry.
    saved_exception pending = take_pending_exception(tstate);
    PyFrameObject* frame = PyFrame_New(tstate, code, state.module_dict, nullptr);
    restore_pending_exception(tstate, pending);
    if (frame) {
#if PELLWICK_FRAME_LINENO_FIELD
        frame->f_lineno = source_line;
#endif
        (void)PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    Py_DECREF(code);
}

}  // namespace pellwick
