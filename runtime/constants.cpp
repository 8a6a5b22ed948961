// init_constants: creates, interns and hashes every constant of the table.
#include "runtime.h"

#include <stddef.h>

namespace pellwick {

namespace {

// Every constant's characters, NUL-terminated, one after the other in one
// read-only object.  The table's records name a text by its offset in it,
// never by its address: the records are plain numbers that need no
// relocation when the module is loaded, however many constants the
// catalogue has.  (One array member per text rather than one string literal
// for them all: MSVC takes string literals of at most 64 KiB.)
struct constant_texts {
#define PELLWICK_CONSTANT_TEXT(id, text, kind, interned) char t_##id[sizeof(text)];
    PELLWICK_CONSTANTS(PELLWICK_CONSTANT_TEXT)
#undef PELLWICK_CONSTANT_TEXT
};

constexpr constant_texts texts = {
#define PELLWICK_CONSTANT_CHARS(id, text, kind, interned) text,
    PELLWICK_CONSTANTS(PELLWICK_CONSTANT_CHARS)
#undef PELLWICK_CONSTANT_CHARS
};

inline const char* text_at(uint32_t offset) { return reinterpret_cast<const char*>(&texts) + offset; }

}  // namespace

#if !PELLWICK_STATIC_CONSTANT_TABLE

namespace {

// One constant as init_constants creates it: where it goes, its characters,
// how it is made.
struct constant_entry {
    PyObject** slot;        // module-state field
    const char* chars;      // NUL-terminated UTF-8
    Py_ssize_t size;        // byte length plus the NUL
    const char* encoding;   // null: UTF-8
    int8_t is_text;         // a string value, or a text joined with others
    int8_t is_native_text;  // a name or a docstring
    int8_t interned;
};

// The table: what an entry holds besides its field (the n-th record's) and
// its characters' address.  A size of 0 ends it.
struct constant_record {
    uint32_t offset;  // of the characters in texts
    uint32_t size;    // byte length plus the NUL
    int8_t is_text;
    int8_t is_native_text;
    int8_t interned;
};

constexpr int8_t text_is_text = 1, text_is_native = 0;
constexpr int8_t native_is_text = 0, native_is_native = 1;

constexpr constant_record constant_records[] = {
#define PELLWICK_CONSTANT_RECORD(id, text, kind, interned) \
    {offsetof(constant_texts, t_##id), sizeof(text), kind##_is_text, kind##_is_native, interned},
    PELLWICK_CONSTANTS(PELLWICK_CONSTANT_RECORD)
#undef PELLWICK_CONSTANT_RECORD
        {0, 0, 0, 0, 0},
};

static_assert(sizeof(constant_records) / sizeof(constant_records[0]) == constant_count + 1,
              "one record per constant field");

}  // namespace

int init_constants() {
    // Each entry is made in this frame from its record as its turn comes;
    // building it allocates nothing, and the frame does not grow with the
    // catalogue.
    PyObject** field = state.constants;
    for (const constant_record* r = constant_records; r->size; ++r, ++field) {
        const constant_entry e = {field,      text_at(r->offset), (Py_ssize_t)r->size, nullptr,
                                  r->is_text, r->is_native_text,  r->interned};
        PyObject* obj;
        if (e.is_text || e.is_native_text) {
            if (e.interned)
                obj = PyUnicode_InternFromString(e.chars);
            else if (e.encoding)
                obj = PyUnicode_Decode(e.chars, e.size - 1, e.encoding, nullptr);
            else
                obj = PyUnicode_FromStringAndSize(e.chars, e.size - 1);
        } else {
            obj = PyBytes_FromStringAndSize(e.chars, e.size - 1);
        }
        if (!obj) return -1;
        set_state_member(*e.slot, obj);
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
    uint32_t offset;  // of the characters in texts
    uint16_t size;    // byte length plus the NUL; 0 ends the table
    uint32_t flags;
};

constexpr uint32_t kind_flag_text = flag_is_text;
constexpr uint32_t kind_flag_native = flag_is_text;

// The n-th record fills the n-th constant field of the module state.  The
// offsets and sizes are list-initialised: a text too long for the 16-bit
// size is a narrowing error of the build, not a truncated text.
constexpr static_constant_record constant_records[] = {
#define PELLWICK_CONSTANT_RECORD(id, text, kind, interned) \
    {offsetof(constant_texts, t_##id), sizeof(text), kind_flag_##kind | ((interned) ? flag_interned : 0u)},
    PELLWICK_CONSTANTS(PELLWICK_CONSTANT_RECORD)
#undef PELLWICK_CONSTANT_RECORD
        {0, 0, 0},
};

static_assert(sizeof(constant_records) / sizeof(constant_records[0]) == constant_count + 1,
              "one record per constant field");

// No record's flags reach the encoding index: every record decodes as UTF-8.
static_assert(((kind_flag_text | kind_flag_native | flag_interned) & encoding_index_mask) == 0,
              "every record decodes as UTF-8");

}  // namespace

int init_constants() {
    PyObject** field = state.constants;
    for (const static_constant_record* r = constant_records; r->size; ++r, ++field) {
        const char* chars = text_at(r->offset);
        PyObject* obj;
        if (r->flags & flag_is_text) {
            obj = (r->flags & flag_interned) ? PyUnicode_InternFromString(chars)
                                             : PyUnicode_FromStringAndSize(chars, r->size - 1);
        } else {
            obj = PyBytes_FromStringAndSize(chars, r->size - 1);
        }
        if (!obj) return -1;
        set_state_member(*field, obj);
        if (PyObject_Hash(obj) == -1) return -1;
    }
    return 0;
}

#endif

}  // namespace pellwick
