// Preloaded (LD_PRELOAD) into a test interpreter.  The extension resolves
// Py_GetVersion and Py_Version through the global symbol scope, so these
// definitions take the place of the interpreter's for it, while the
// interpreter itself keeps its own.
//
//   PELLWICK_FAKE_VERSION_TEXT    text returned by Py_GetVersion
//   PELLWICK_FAKE_VERSION_NUMBER  value of Py_Version (hex or decimal)
//
// It can also make the interpreter-id query fail: while the variable
// pellwick_shim_fail_interpreter_id is nonzero (set it through ctypes),
// PyInterpreterState_GetID raises SystemError and returns -1.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

extern "C" {

__attribute__((visibility("default"))) unsigned long Py_Version = 0;
__attribute__((visibility("default"))) int pellwick_shim_version_text_calls = 0;

__attribute__((visibility("default"))) const char* Py_GetVersion(void) {
    ++pellwick_shim_version_text_calls;
    if (const char* text = getenv("PELLWICK_FAKE_VERSION_TEXT")) return text;
    auto real = (const char* (*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
    return real ? real() : "";
}

__attribute__((visibility("default"))) int pellwick_shim_fail_interpreter_id = 0;

__attribute__((visibility("default"))) int64_t PyInterpreterState_GetID(void* interp) {
    if (pellwick_shim_fail_interpreter_id) {
        auto set_string = (void (*)(void*, const char*))dlsym(RTLD_NEXT, "PyErr_SetString");
        auto* system_error = (void**)dlsym(RTLD_NEXT, "PyExc_SystemError");
        set_string(*system_error, "interpreter id query failed");
        return -1;
    }
    auto real = (int64_t(*)(void*))dlsym(RTLD_NEXT, "PyInterpreterState_GetID");
    return real(interp);
}

__attribute__((constructor)) static void pellwick_shim_init(void) {
    if (const char* number = getenv("PELLWICK_FAKE_VERSION_NUMBER")) {
        Py_Version = strtoul(number, nullptr, 0);
    } else if (auto* real = (const unsigned long*)dlsym(RTLD_NEXT, "Py_Version")) {
        Py_Version = *real;
    }
}
}
