// Makes the deliverable in a test interpreter see another version text
// (Py_GetVersion) or number (Py_Version), counts its reads of the text, and
// can make its interpreter-id query fail:
//
//   PELLWICK_FAKE_VERSION_TEXT    text returned by Py_GetVersion
//   PELLWICK_FAKE_VERSION_NUMBER  value of Py_Version (hex or decimal)
//   pellwick_shim_version_text_calls   reads of the text so far
//   pellwick_shim_fail_interpreter_id  while nonzero (set it through ctypes),
//                                      PyInterpreterState_GetID raises
//                                      SystemError and returns -1
//
// Linux: the shim is preloaded (LD_PRELOAD).  The extension resolves these
// names through the global symbol scope, so the definitions below take the
// place of the interpreter's for it, while the interpreter keeps its own.
// An interpreter linked statically (no libpython, as Debian builds them)
// defines these names in its executable, which comes first in that scope:
// there the shim is loaded by the test process, which writes the shim's
// definitions into the deliverable's global offset table (scenario_lib), as
// on Windows.
//
// Windows has no such interposition: each DLL binds its imports in its own
// import address table.  There the shim is a DLL whose replacements the test
// process writes into the deliverable's table (scenario_lib), after handing
// it the interpreter's DLL through pellwick_shim_attach.
#include <stdint.h>
#include <stdlib.h>

#if defined(_WIN32)
#include <windows.h>
#define SHIM_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define SHIM_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// real<T>(name): the interpreter's own definition of a name.
#if defined(_WIN32)
HMODULE python_dll = nullptr;  // set by pellwick_shim_attach
template <class T>
T real(const char* name) {
    // Through the generic function type, which any function type converts to.
    auto generic = reinterpret_cast<void (*)(void)>(GetProcAddress(python_dll, name));
    return reinterpret_cast<T>(generic);
}
#else
template <class T>
T real(const char* name) {
    // Preloaded, the interpreter's definition comes after the shim; loaded
    // by the process of a statically linked interpreter, it is the first of
    // the global scope (the executable's).
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) found = dlsym(RTLD_DEFAULT, name);
    return reinterpret_cast<T>(found);
}
#endif

unsigned long fake_or_real_version_number() {
    if (const char* number = getenv("PELLWICK_FAKE_VERSION_NUMBER")) return strtoul(number, nullptr, 0);
    // Py_Version exists from 3.11 on.
    auto* own = real<const unsigned long*>("Py_Version");
    return own ? *own : 0;
}

}  // namespace

extern "C" {

SHIM_EXPORT int pellwick_shim_version_text_calls = 0;
SHIM_EXPORT int pellwick_shim_fail_interpreter_id = 0;

#if defined(_WIN32)
#define SHIM_NAME(name) pellwick_shim_##name
#else
#define SHIM_NAME(name) name
#endif

SHIM_EXPORT unsigned long SHIM_NAME(Py_Version) = 0;

SHIM_EXPORT const char* SHIM_NAME(Py_GetVersion)(void) {
    ++pellwick_shim_version_text_calls;
    if (const char* text = getenv("PELLWICK_FAKE_VERSION_TEXT")) return text;
    auto own = real<const char* (*)()>("Py_GetVersion");
    return own ? own() : "";
}

SHIM_EXPORT int64_t SHIM_NAME(PyInterpreterState_GetID)(void* interp) {
    if (pellwick_shim_fail_interpreter_id) {
        auto set_string = real<void (*)(void*, const char*)>("PyErr_SetString");
        auto* system_error = real<void**>("PyExc_SystemError");
        if (set_string && system_error) set_string(*system_error, "interpreter id query failed");
        return -1;
    }
    auto own = real<int64_t (*)(void*)>("PyInterpreterState_GetID");
    return own ? own(interp) : -1;
}

#if defined(_WIN32)
SHIM_EXPORT void pellwick_shim_attach(HMODULE python) {
    python_dll = python;
    pellwick_shim_Py_Version = fake_or_real_version_number();
}
#else
// Written through a name bound to the shim's own definition: the exported
// name may resolve to the executable's read-only Py_Version.
extern unsigned long pellwick_shim_own_py_version __attribute__((alias("Py_Version"), visibility("hidden")));
__attribute__((constructor)) static void pellwick_shim_init() {
    pellwick_shim_own_py_version = fake_or_real_version_number();
}
#endif

}  // extern "C"
