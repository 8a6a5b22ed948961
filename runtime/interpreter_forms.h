// Every difference between the deliverables, in one place.
//
// One source tree builds one deliverable per interpreter version.  The
// interpreter's own version macros (PY_VERSION_HEX from the headers the
// deliverable is compiled against) select each difference here, at build
// time; the rest of the code tests only the PELLWICK_* switches below.
//
//   deliverable   form
//   3.8           the reference form
//   3.9           its own runtime form (static constant table, no
//                 implementation lines, forward slashes, ...)
//   3.10, 3.11    the reference form with the newer call paths
//   3.12, 3.13    the 3.11 form on the public replacements of interpreter
//                 internals that these versions changed
//   3.14, 3.15    the 3.13 form: every routine, structure field and slot
//                 used below is unchanged in their headers and none is
//                 deprecated (warnings are errors), so no switch differs.
//                 What changed is the interpreter's own behaviour: from 3.14
//                 Py_EnterRecursiveCall guards by the room left on the C
//                 stack instead of the recursion limit, with its own message.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x03100000
#error "pellwick is built for CPython 3.8 to 3.15; other versions use pellwick.py"
#endif

// ---------------------------------------------------------------------------
// Build version (version check).  Fixed from the headers' own macros.
#define PELLWICK_BUILD_MAJOR PY_MAJOR_VERSION
#define PELLWICK_BUILD_MINOR PY_MINOR_VERSION
#define PELLWICK_BUILD_VERSION ((unsigned long)PY_MAJOR_VERSION << 24 | (unsigned long)PY_MINOR_VERSION << 16)

// 3.11 and later read the interpreter's exported Py_Version instead of
// parsing the version text.
#define PELLWICK_VERSION_FROM_PY_VERSION (PY_VERSION_HEX >= 0x030B0000)
// 3.9 parses the version text once per process and keeps the number.
#define PELLWICK_VERSION_PARSED_ONCE (PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030A0000)

// ---------------------------------------------------------------------------
// The 3.9 runtime form.
#define PELLWICK_FORM_39 (PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030A0000)
// Constant table: static, read-only records with a flag word (3.9), or
// records from which init_constants makes each entry in its frame (all
// others).  Either names its text by offset, not by address.
#define PELLWICK_STATIC_CONSTANT_TABLE PELLWICK_FORM_39
// Traceback entries with the implementation-line switch (all but 3.9).
#define PELLWICK_IMPL_LINES (!PELLWICK_FORM_39)
// Creation reports a failed interpreter-id query before looking at the
// recorded id (3.9).
#define PELLWICK_ID_QUERY_FIRST PELLWICK_FORM_39
// A dictionary error during a module-global lookup is cleared and the
// builtins are consulted (3.9).
#define PELLWICK_GLOBAL_LOOKUP_FALLS_BACK PELLWICK_FORM_39
// The import from-list and the declared bases are made by pack_list and
// PyTuple_Pack (3.9).
#define PELLWICK_PACKED_BUILDERS PELLWICK_FORM_39

// ---------------------------------------------------------------------------
// Call routines.
// Builtin shortcut for PyCFunction_Type subtypes too (3.9 and later; 3.8
// takes only the exact type).
#define PELLWICK_BUILTIN_SUBTYPES (PY_VERSION_HEX >= 0x03090000)
// Calls with arguments and no vector-call entry go through
// PyObject_VectorcallDict (3.9 and later) instead of an argument tuple.
#define PELLWICK_CALL_VECTORCALL_DICT (PY_VERSION_HEX >= 0x03090000)
// The vector-call entry receives the count with PY_VECTORCALL_ARGUMENTS_OFFSET
// still set (3.9), or the bare count (all others).
#define PELLWICK_VECTORCALL_KEEPS_OFFSET PELLWICK_FORM_39

#if PY_VERSION_HEX < 0x03090000
// 3.8 names the vector-call reader with a leading underscore.
#define pellwick_vectorcall_function _PyVectorcall_Function
#else
#define pellwick_vectorcall_function PyVectorcall_Function
#endif

// ---------------------------------------------------------------------------
// Thread state and pending exception.
// Up to 3.11 the thread state holds the pending exception as three fields
// (curexc_type, curexc_value, curexc_traceback) that the runtime reads and
// writes directly.  3.12 replaced them by one raised exception object; the
// public PyErr_GetRaisedException/PyErr_SetRaisedException move it in and
// out of the thread state, and PyErr_Occurred gives its type.
#define PELLWICK_EXCEPTION_TRIPLE (PY_VERSION_HEX < 0x030C0000)

// 3.13 made the unchecked thread-state getter public under a new name.
#if PY_VERSION_HEX >= 0x030D0000
#define pellwick_thread_state_unchecked PyThreadState_GetUnchecked
#else
#define pellwick_thread_state_unchecked _PyThreadState_UncheckedGet
#endif

// ---------------------------------------------------------------------------
// Dictionaries and attributes.
// Up to 3.12 the known-hash dictionary helpers, the suppressing generic
// getter and the instance-dictionary pointer are used directly.  3.13 moved
// the known-hash store out of the public headers; it uses
// PyDict_GetItemRef/PyDict_SetItem (a text key carries its cached hash, so
// nothing is hashed again), the public PyObject_GetOptionalAttr, which
// suppresses AttributeError the same way, and PyModule_GetDict.
#define PELLWICK_PRIVATE_LOOKUP_HELPERS (PY_VERSION_HEX < 0x030D0000)

// The one-entry cache of the implementation-line switch is keyed by the
// dictionary's ma_version_tag, which 3.12 deprecated.  Deprecation warnings
// stay errors, so 3.12 and later look the switch up every time.
#define PELLWICK_SWITCH_VERSION_CACHE (PELLWICK_IMPL_LINES && PY_VERSION_HEX < 0x030C0000)

// ---------------------------------------------------------------------------
// Frames.  Up to 3.10 the frame structure is public and its f_lineno is set
// to the source line.  3.11 made frames opaque (the structure lives in the
// interpreter's internal headers only); there the entry's line comes from
// the code object alone: PyCode_NewEmpty's line table maps every
// instruction to the first line, which is the source line.
#define PELLWICK_FRAME_LINENO_FIELD (PY_VERSION_HEX < 0x030B0000)

// ---------------------------------------------------------------------------
// Class statements.  From 3.13 the interpreter's class statement also stores
// "__firstlineno__" (the statement's line, after "__qualname__") and
// "__static_attributes__" (after the body; () for a class without methods)
// in the namespace; the deliverables for 3.13 and later store them the same
// way, so that a class has the same dictionary as from pellwick.py.
#define PELLWICK_CLASS_METADATA (PY_VERSION_HEX >= 0x030D0000)

// ---------------------------------------------------------------------------
// Module definition slots added by newer interpreters: one interpreter per
// process (3.12) and the need for the global lock (3.13).
#define PELLWICK_SLOT_MULTIPLE_INTERPRETERS (PY_VERSION_HEX >= 0x030C0000)
#define PELLWICK_SLOT_GIL (PY_VERSION_HEX >= 0x030D0000)

// ---------------------------------------------------------------------------
// Source file name of traceback entries: two backslash characters between
// components, or forward slashes in the 3.9 form.
#if PELLWICK_FORM_39
#define PELLWICK_SOURCE_FILE_NAME "tulvane_genai/components/embedding_model/pellwick.py"
#else
#define PELLWICK_SOURCE_FILE_NAME "tulvane_genai\\\\components\\\\embedding_model\\\\pellwick.py"
#endif
// The implementation source named in entries that show implementation lines
// (docs/runtime.md, "Implementation lines"): a fixed text, never the build
// machine's path.
#define PELLWICK_IMPL_SOURCE_PATH "build\\tulvane_genai\\components\\embedding_model\\pellwick.cpp"

// Exported entry point.  The 3.8 headers' PyMODINIT_FUNC does not make the
// symbol visible when everything else is compiled hidden, so the module
// marks it itself.
#if defined(_WIN32)
#define PELLWICK_EXPORT __declspec(dllexport)
#else
#define PELLWICK_EXPORT __attribute__((visibility("default")))
#endif
