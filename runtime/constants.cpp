// init_constants: creates, interns and hashes every constant of the table.
#include "runtime.h"

namespace pellwick {

#if !PELLWICK_STATIC_CONSTANT_TABLE

namespace {

struct constant_entry {
    PyObject** slot;       // module-state field; null ends the table
    const char* chars;     // NUL-terminated UTF-8
    Py_ssize_t size;       // byte length plus the NUL
    const char* encoding;  // null: UTF-8
    int8_t is_text;        // a string value, or a text joined with others
    int8_t is_native_text; // a name or a docstring
    int8_t interned;
};

constexpr int8_t text_is_text = 1, text_is_native = 0;
constexpr int8_t native_is_text = 0, native_is_native = 1;

}  // namespace

int init_constants() {
    // The table is filled in this frame; building it allocates nothing.
    const constant_entry table[] = {
#define PELLWICK_CONSTANT_ENTRY(id, text, kind, interned)                                 \
    {&state.constants[c_##id], text, (Py_ssize_t)sizeof(text), nullptr, kind##_is_text, \
     kind##_is_native, interned},
        PELLWICK_CONSTANTS(PELLWICK_CONSTANT_ENTRY)
#undef PELLWICK_CONSTANT_ENTRY
        {nullptr, nullptr, 0, nullptr, 0, 0, 0},
    };
    for (const constant_entry* e = table; e->slot; ++e) {
        PyObject* obj;
        if (e->is_text || e->is_native_text) {
            if (e->interned)
                obj = PyUnicode_InternFromString(e->chars);
            else if (e->encoding)
                obj = PyUnicode_Decode(e->chars, e->size - 1, e->encoding, nullptr);
            else
                obj = PyUnicode_FromStringAndSize(e->chars, e->size - 1);
        } else {
            obj = PyBytes_FromStringAndSize(e->chars, e->size - 1);
        }
        if (!obj) return -1;
        set_state_member(*e->slot, obj);
        if (PyObject_Hash(obj) == -1) return -1;
    }
    return 0;
}

#else  // the 3.9 form: static, read-only records with a flag word

namespace {

constexpr uint32_t encoding_index_mask = 0x1f;  // bits 0-4; 0 means none
constexpr uint32_t flag_is_text = 1u << 5;
constexpr uint32_t flag_interned = 1u << 6;

struct static_constant_record {
    const char* chars;  // null ends the table
    uint16_t size;      // byte length plus the NUL
    uint32_t flags;
};

constexpr uint32_t kind_flag_text = flag_is_text;
constexpr uint32_t kind_flag_native = flag_is_text;

// The n-th record fills the n-th constant field of the module state.
constexpr static_constant_record constant_records[] = {
#define PELLWICK_CONSTANT_RECORD(id, text, kind, interned) \
    {text, (uint16_t)sizeof(text), kind_flag_##kind | (interned ? flag_interned : 0u)},
    PELLWICK_CONSTANTS(PELLWICK_CONSTANT_RECORD)
#undef PELLWICK_CONSTANT_RECORD
    {nullptr, 0, 0},
};

static_assert(sizeof(constant_records) / sizeof(constant_records[0]) == constant_count + 1,
              "one record per constant field");

constexpr bool no_record_names_an_encoding() {
    for (const static_constant_record& r : constant_records)
        if (r.flags & encoding_index_mask) return false;
    return true;
}
static_assert(no_record_names_an_encoding(), "every record decodes as UTF-8");

}  // namespace

int init_constants() {
    PyObject** field = state.constants;
    for (const static_constant_record* r = constant_records; r->chars; ++r, ++field) {
        PyObject* obj;
        if (r->flags & flag_is_text) {
            obj = (r->flags & flag_interned) ? PyUnicode_InternFromString(r->chars)
                                             : PyUnicode_FromStringAndSize(r->chars, r->size - 1);
        } else {
            obj = PyBytes_FromStringAndSize(r->chars, r->size - 1);
        }
        if (!obj) return -1;
        set_state_member(*field, obj);
        if (PyObject_Hash(obj) == -1) return -1;
    }
    return 0;
}

#endif

}  // namespace pellwick
