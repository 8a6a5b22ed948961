// The tables as they were written by hand before they were derived from
// pellwick.py, for the one check that the derived tables equal them
// (pellwick.cpp).  Removed with that check.
#pragma once

namespace pellwick {
namespace handwritten {

// Spaces and newlines inside the quotes are part of the value, including the leading newline and
// the four spaces after the last one. Adjacent literals join, so each "model.\n" piece finishes
// the text line begun by the piece before it.
#define PELLWICK_MODEL_DOC                                                                   \
    "\n"                                                                                     \
    "    Enumerates the supported Pellwick Sentence Transformer models.\n"                   \
    "\n"                                                                                     \
    "    Members:\n"                                                                         \
    "        **ALL_MPNET_BASE_V2**: Represents the 'sentence-transformers/all-mpnet-base-v2' " \
    "model.\n"                                                                               \
    "        **ALL_MINILM_L6_V2**: Represents the 'sentence-transformers/all-MiniLM-L6-v2' "   \
    "model.\n"                                                                               \
    "    "

// X(id, text, kind, interned): kind is text (a string value or a joined
// text) or native (a name or a docstring).  The 3.9 form has no
// implementation-line switch and so no "impl_line_in_traceback".
#if PELLWICK_IMPL_LINES
#define HANDWRITTEN_SWITCH_CONSTANT(X) X(impl_line_in_traceback, "impl_line_in_traceback", native, 1)
#else
// The empty form lets the row list below name this macro in both builds. Without the row, every
// later constant's id drops by one: h_c___doc__ is 9 with it and 8 without.
#define HANDWRITTEN_SWITCH_CONSTANT(X)
#endif

// Row order is significant, because a row's position becomes its numeric id in the enum below. The
// rows with interned 0 are the text rows and the docstring, which is native but not interned.
#define HANDWRITTEN_CONSTANTS(X)                                                         \
    X(dot, ".", text, 0)                                                              \
    X(ALL_MINILM_L6_V2, "ALL_MINILM_L6_V2", native, 1)                                \
    X(ALL_MPNET_BASE_V2, "ALL_MPNET_BASE_V2", native, 1)                              \
    X(CLIP_VIT_BASE_PATCH32, "CLIP_VIT_BASE_PATCH32", native, 1)                      \
    X(Enum, "Enum", native, 1)                                                        \
    X(model_doc, PELLWICK_MODEL_DOC, native, 0)                                       \
    X(PellwickEmbeddingModel, "PellwickEmbeddingModel", native, 1)                    \
    X(PellwickEmbeddingProcessor, "PellwickEmbeddingProcessor", native, 1)            \
    HANDWRITTEN_SWITCH_CONSTANT(X)                                                       \
    X(__doc__, "__doc__", native, 1)                                                  \
    X(module_name, "tulvane_genai.components.embedding_model.pellwick", native, 1)    \
    X(enum, "enum", native, 1)                                                        \
    X(__module__, "__module__", native, 1)                                            \
    X(__mro_entries__, "__mro_entries__", native, 1)                                  \
    X(clip_vit_base_patch32, "openai/clip-vit-base-patch32", text, 0)                 \
    X(__prepare__, "__prepare__", native, 1)                                          \
    X(__qualname__, "__qualname__", native, 1)                                        \
    X(all_minilm_l6_v2, "sentence-transformers/all-MiniLM-L6-v2", text, 0)            \
    X(all_mpnet_base_v2, "sentence-transformers/all-mpnet-base-v2", text, 0)          \
    X(__test__, "__test__", native, 1)


// Ids count up from 0 in row order, so the closing h_constant_count equals the number of rows: 20
// with the switch row, 19 without it.
enum handwritten_constant_id : int {
// Only the id column is used here: the row for dot becomes "h_c_dot,". The comma ending each
// expansion lets h_constant_count follow the last row.
#define HANDWRITTEN_CONSTANT_ID(id, text, kind, interned) h_c_##id,
    HANDWRITTEN_CONSTANTS(HANDWRITTEN_CONSTANT_ID)
#undef HANDWRITTEN_CONSTANT_ID
    h_constant_count
};

// failure_point comes from the enclosing namespace and this header includes nothing, so its
// definition has to be seen first.
struct handwritten_member {
    // Name and value have the same enum type, so swapping them in a row would still compile. Their
    // ids often differ only in case, as in h_c_ALL_MINILM_L6_V2 and h_c_all_minilm_l6_v2.
    handwritten_constant_id name;
    handwritten_constant_id value;
    failure_point at;
};

// from enum import Enum
constexpr failure_point make_from_list{1, 2568};
constexpr failure_point import_enum{1, 2573};
// A separate point from import_enum: here the module was imported, but taking the name from it
// failed.
constexpr failure_point import_Enum_from_enum{1, 2576};
constexpr failure_point store_Enum{1, 2578};

// The steps of one class statement.

// class PellwickEmbeddingModel(Enum):
constexpr class_statement_points PellwickEmbeddingModel{
    .lookup_base = {4, 2589},
    .make_declared_bases = {4, 2591},
    .update_bases = {4, 2596},
    .calculate_metaclass = {4, 2598},
    .prepare_namespace = {4, 2600},
    .store_orig_bases = {4, 2603},
    .create_class = {4, 2641},
    .store_class = {4, 2643},
};
// Member points lie between store_orig_bases (2603) and create_class (2641), because members are
// put in the class namespace before the class is created from it.
constexpr failure_point PellwickEmbeddingModel_ALL_MPNET_BASE_V2{12, 2614};
constexpr failure_point PellwickEmbeddingModel_ALL_MINILM_L6_V2{13, 2623};
constexpr failure_point PellwickEmbeddingModel_CLIP_VIT_BASE_PATCH32{14, 2632};

// class PellwickEmbeddingProcessor(Enum):
constexpr class_statement_points PellwickEmbeddingProcessor{
    .lookup_base = {17, 2656},
    .make_declared_bases = {17, 2658},
    .update_bases = {17, 2663},
    .calculate_metaclass = {17, 2665},
    .prepare_namespace = {17, 2667},
    .store_orig_bases = {17, 2670},
    .create_class = {17, 2689},
    .store_class = {17, 2691},
};
constexpr failure_point PellwickEmbeddingProcessor_CLIP_VIT_BASE_PATCH32{18, 2680};

// __test__ = {}
constexpr failure_point make_test_dict{1, 2702};
constexpr failure_point store_test_dict{1, 2704};


constexpr handwritten_member PellwickEmbeddingModel_members[] = {
    {h_c_ALL_MPNET_BASE_V2, h_c_all_mpnet_base_v2, handwritten::PellwickEmbeddingModel_ALL_MPNET_BASE_V2},
    {h_c_ALL_MINILM_L6_V2, h_c_all_minilm_l6_v2, handwritten::PellwickEmbeddingModel_ALL_MINILM_L6_V2},
    {h_c_CLIP_VIT_BASE_PATCH32, h_c_clip_vit_base_patch32, handwritten::PellwickEmbeddingModel_CLIP_VIT_BASE_PATCH32},
};

// class PellwickEmbeddingProcessor(Enum):
//     CLIP_VIT_BASE_PATCH32 = "openai/clip-vit-base-patch32"
constexpr handwritten_member PellwickEmbeddingProcessor_members[] = {
    {h_c_CLIP_VIT_BASE_PATCH32, h_c_clip_vit_base_patch32, handwritten::PellwickEmbeddingProcessor_CLIP_VIT_BASE_PATCH32},
};


}  // namespace handwritten
}  // namespace pellwick
