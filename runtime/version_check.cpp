// The interpreter version check: warns when the running interpreter's major
// and minor version differ from those the deliverable was built for.
#include "runtime.h"

namespace pellwick {

uint32_t runtime_version_number(const char* version_text) {
    // One component per byte, most significant first; components are not
    // masked, so one above 255 carries into the byte above it.
    uint32_t version = 0;
    uint32_t factor = 0x01000000u;
    const char* p = version_text;
    for (;;) {
        uint32_t component = 0;
        while (*p >= '0' && *p <= '9') component = component * 10 + (uint32_t)(*p++ - '0');
        version += component * factor;
        if (*p != '.') break;
        ++p;
        factor >>= 8;
        if (!factor) break;
    }
    return version;
}

namespace {

uint32_t running_version() {
#if PELLWICK_VERSION_FROM_PY_VERSION
    return (uint32_t)Py_Version;
#elif PELLWICK_VERSION_PARSED_ONCE
    static uint32_t parsed = 0;  // process-wide; parsed by the first execution
    if (!parsed) parsed = runtime_version_number(Py_GetVersion());
    return parsed;
#else
    return runtime_version_number(Py_GetVersion());
#endif
}

}  // namespace

int check_interpreter_version() {
    uint32_t running = running_version();
    if ((running & 0xFFFF0000u) == PELLWICK_BUILD_VERSION) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PELLWICK_BUILD_MAJOR,
                  PELLWICK_BUILD_MINOR, "tulvane_genai.components.embedding_model.pellwick", "does not match",
                  (int)(running >> 24), (int)((running >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1) < 0 ? -1 : 0;
}

}  // namespace pellwick
