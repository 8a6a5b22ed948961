// The process-wide cache of failure code objects, keyed by line: a sorted
// array grown 64 entries at a time.  A key is the source line, or the
// negated implementation line when implementation lines are shown; 0 is
// never stored.
#pragma once

#include "interpreter_forms.h"

#include <stdint.h>

namespace pellwick {

struct line_code_entry {
    PyCodeObject* code_object;  // owned
    int32_t line_key;
};

struct line_code_cache_record {
    int32_t entry_count;
    int32_t entry_capacity;    // 0, then a multiple of 64
    line_code_entry* entries;  // PyMem_Malloc'd; null until the first insertion
};

extern line_code_cache_record line_code_cache;

// Lower bound of key among the count (at least one) entries.
int32_t line_code_cache_search(const line_code_entry* entries, int32_t count, int32_t key);
PyCodeObject* line_code_cache_get(int32_t key);
void line_code_cache_put(int32_t key, PyCodeObject* code_object);

#if PELLWICK_IMPL_LINES
PyCodeObject* make_failure_code_object(int impl_line, int source_line, const char* file_name);
int filter_implementation_line(PyThreadState* tstate, int impl_line);
#else
PyCodeObject* make_failure_code_object(int source_line, const char* file_name);
#endif

}  // namespace pellwick
