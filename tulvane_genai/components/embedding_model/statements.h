// What executing the module does and where it can fail.
//
// A failure point pairs the line of pellwick.py that the failing statement
// stands on with the implementation line reported for it.  Traceback
// entries show the source line; the implementation line appears when
// "impl_line_in_traceback" is switched on.  The implementation lines are
// fixed numbers, not lines of pellwick.cpp: docs/runtime.md, "Implementation
// lines", says who reads them and why they do not move.
//
// The execution sequence's own points are fixed here.  The module body's
// statements, with their constants and failure points, are derived from
// pellwick.py when the module is built (pellwick_statements.h, written by
// derive_catalogue.py into the build directory).
#pragma once

#include "runtime.h"

namespace pellwick {

struct failure_point {
    int source_line;
    int impl_line;
};

namespace fp {

// The execution sequence's points, with their implementation lines.
//
// The contract of these numbers: every released deliverable reports them in
// its traceback entries (with "impl_line_in_traceback" on), and whoever
// reads them (logs, reports, tools that tell the steps of a statement apart)
// relies on them.  So a point keeps its number for good: a step that
// changes keeps its point; a new step takes a number that no point has had;
// a removed step's number is not given to another.  tests/golden/shipped.json
// holds every number that the shipped catalogue reports, and every build of
// it is checked against them.  The body's points are laid out from
// BODY_FIRST_LINE in derive_catalogue.py under the same contract.
//
// Before the constants exist a failure adds no traceback entry.
constexpr failure_point get_module_dict{1, 2483};
constexpr failure_point add_builtins_module{1, 2485};
constexpr failure_point add_runtime_module{1, 2486};
constexpr failure_point set_builtins_attribute{1, 2487};
constexpr failure_point version_warning{1, 2498};
constexpr failure_point make_empty_tuple{1, 2502};
constexpr failure_point make_empty_bytes{1, 2503};
constexpr failure_point make_empty_unicode{1, 2504};
constexpr failure_point init_constants{1, 2529};
constexpr failure_point get_module_table{1, 2540};
constexpr failure_point register_module{1, 2542};

}  // namespace fp

// The records below name constants by their identifiers and one another by
// index, never by address: they are read-only data that needs no relocation
// at load, however many statements and members the catalogue has.

// from <module> import <name>
struct import_statement {
    constant_id module;
    constant_id name;
    failure_point make_from_list;
    failure_point import_module;
    failure_point import_from;
    failure_point store;
};

// <name> = <value>, in a class body.
struct member_assignment {
    constant_id name;
    constant_id value;
    failure_point at;
};

// The steps of one class statement.
struct class_statement_points {
    failure_point lookup_base;
    failure_point make_declared_bases;
    failure_point update_bases;
    failure_point calculate_metaclass;
    failure_point prepare_namespace;
    failure_point store_orig_bases;
    failure_point create_class;
    failure_point store_class;
    failure_point store_static_attributes;  // 3.13 and later
};

// class <name>(<base>): [docstring] <members>
struct enum_class_statement {
    int line;  // the class statement's, stored as "__firstlineno__" from 3.13
    constant_id name;
    constant_id base;  // looked up as a module global
    constant_id doc;   // no_constant: no docstring
    int first_member;  // its members are body::members[first_member] onwards
    int member_count;
    class_statement_points at;
};

// One statement of the module body: an import or a class statement, by its
// index in body::imports or body::classes.
struct statement {
    enum kind_t : int { from_import, enum_class } kind;
    int index;
};

}  // namespace pellwick

// body::statements with body::imports, body::classes and body::members,
// body::statement_count and the points of "__test__ = {}".
#include "pellwick_statements.h"
