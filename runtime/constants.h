// The constant table: every name and text the module passes to the
// interpreter, in creation order.  Each is created once per execution,
// interned where it is a name, and hashed up front so that dictionary
// operations can reuse the cached hash.
//
// The table itself, PELLWICK_CONSTANTS, is derived from pellwick.py when the
// module is built (pellwick_constants.h, written by derive_catalogue.py into
// the build directory): the runtime's own names and the catalogue's names,
// docstrings and values.  X(id, text, kind, interned): kind is text (a
// string value or a joined text) or native (a name or a docstring).
#pragma once

#include "interpreter_forms.h"

// The 3.9 form has no implementation-line switch and so no
// "impl_line_in_traceback".
#if PELLWICK_IMPL_LINES
#define PELLWICK_SWITCH_CONSTANT(entry) entry
#else
#define PELLWICK_SWITCH_CONSTANT(entry)
#endif

// "__firstlineno__" and "__static_attributes__" only where class statements
// store them (3.13 and later).
#if PELLWICK_CLASS_METADATA
#define PELLWICK_CLASS_METADATA_CONSTANT(entry) entry
#else
#define PELLWICK_CLASS_METADATA_CONSTANT(entry)
#endif

#include "pellwick_constants.h"

namespace pellwick {

enum constant_id : int {
    no_constant = -1,  // a record's optional constant that is absent
#define PELLWICK_CONSTANT_ID(id, text, kind, interned) c_##id,
    PELLWICK_CONSTANTS(PELLWICK_CONSTANT_ID)
#undef PELLWICK_CONSTANT_ID
        constant_count
};

}  // namespace pellwick
