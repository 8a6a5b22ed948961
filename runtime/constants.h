// The constant table: every name and text the module passes to the
// interpreter, in creation order.  Each is created once per execution,
// interned where it is a name, and hashed up front so that dictionary
// operations can reuse the cached hash.
#pragma once

#include "interpreter_forms.h"

namespace pellwick {

// The docstring of PellwickEmbeddingModel, exactly as the catalogue stores it
// (274 characters: a leading line feed, four trailing blanks).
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
#define PELLWICK_SWITCH_CONSTANT(X) X(impl_line_in_traceback, "impl_line_in_traceback", native, 1)
#else
#define PELLWICK_SWITCH_CONSTANT(X)
#endif

#define PELLWICK_CONSTANTS(X)                                                         \
    X(dot, ".", text, 0)                                                              \
    X(ALL_MINILM_L6_V2, "ALL_MINILM_L6_V2", native, 1)                                \
    X(ALL_MPNET_BASE_V2, "ALL_MPNET_BASE_V2", native, 1)                              \
    X(CLIP_VIT_BASE_PATCH32, "CLIP_VIT_BASE_PATCH32", native, 1)                      \
    X(Enum, "Enum", native, 1)                                                        \
    X(model_doc, PELLWICK_MODEL_DOC, native, 0)                                       \
    X(PellwickEmbeddingModel, "PellwickEmbeddingModel", native, 1)                    \
    X(PellwickEmbeddingProcessor, "PellwickEmbeddingProcessor", native, 1)            \
    PELLWICK_SWITCH_CONSTANT(X)                                                       \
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

enum constant_id : int {
#define PELLWICK_CONSTANT_ID(id, text, kind, interned) c_##id,
    PELLWICK_CONSTANTS(PELLWICK_CONSTANT_ID)
#undef PELLWICK_CONSTANT_ID
    constant_count
};

}  // namespace pellwick
