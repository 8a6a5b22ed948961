// Every place where executing the module can fail, with the line of
// pellwick.py the failing statement stands on and the implementation line
// reported for it.  Traceback entries show the source line; the
// implementation line appears when "impl_line_in_traceback" is switched on.
#pragma once

namespace pellwick {

struct failure_point {
    int source_line;
    int impl_line;
};

namespace fp {

// The execution sequence.  Before the constants exist a failure adds no
// traceback entry.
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

// from enum import Enum
constexpr failure_point make_from_list{1, 2568};
constexpr failure_point import_enum{1, 2573};
constexpr failure_point import_Enum_from_enum{1, 2576};
constexpr failure_point store_Enum{1, 2578};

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
};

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

}  // namespace fp
}  // namespace pellwick
