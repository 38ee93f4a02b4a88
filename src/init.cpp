// The package's entry point: registration of the R-callable routines and
// publication of the engine's function table to other packages.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "internal.h"
#include "rbind/rbind.h"

namespace {

// Casts through void (*)(void), the generic function pointer type, so that
// the compiler does not take the cast to DL_FUNC for a mistake.
template <typename F>
DL_FUNC routine(F *f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

const R_CallMethodDef call_routines[] = {
    {"C_qelml_info", routine(C_qelml_info), 0},
    {"C_qel_event_log", routine(C_qel_event_log), 4},
    {"C_qel_tree_info", routine(C_qel_tree_info), 2},
    {"C_qel_parse", routine(C_qel_parse), 2},
    {"C_qel_status_names", routine(C_qel_status_names), 0},
    {"C_qel_live_arenas", routine(C_qel_live_arenas), 0},
    {"C_qel_parse_connection", routine(C_qel_parse_connection), 2},
    {"C_qel_root", routine(C_qel_root), 1},
    {"C_qel_node_info", routine(C_qel_node_info), 3},
    {"C_qel_parent", routine(C_qel_parent), 2},
    {"C_qel_select", routine(C_qel_select), 5},
    {"C_qel_text", routine(C_qel_text), 3},
    {"C_qel_attrs", routine(C_qel_attrs), 2},
    {"C_qel_attr", routine(C_qel_attr), 4},
    {"C_qel_doc_meta", routine(C_qel_doc_meta), 1},
    {"C_qel_serialize", routine(C_qel_serialize), 2},
    {"C_qel_guess_type", routine(C_qel_guess_type), 1},
    {"C_qel_convert_column", routine(C_qel_convert_column), 2},
    {"C_qel_xpath_compile", routine(C_qel_xpath_compile), 3},
    {"C_qel_xpath_eval", routine(C_qel_xpath_eval), 5},
    {"C_qel_preview", routine(C_qel_preview), 4},
    {"C_qel_write_pieces", routine(C_qel_write_pieces), 3},
    {"C_qel_parse_file", routine(C_qel_parse_file), 2},
    {"C_qel_build_features", routine(C_qel_build_features), 0},
    {"C_qel_stream_input", routine(C_qel_stream_input), 2},
    {"C_qel_stream_input_bytes", routine(C_qel_stream_input_bytes), 1},
    {"C_qel_stream_input_close", routine(C_qel_stream_input_close), 1},
    // linked tables and structure surveys
    {"C_qel_tables_new", routine(C_qel_tables_new), 7},
    {"C_qel_tables_feed", routine(C_qel_tables_feed), 3},
    {"C_qel_tables_add", routine(C_qel_tables_add), 3},
    {"C_qel_tables_count", routine(C_qel_tables_count), 1},
    {"C_qel_tables_take", routine(C_qel_tables_take), 5},
    {"C_qel_tables_free", routine(C_qel_tables_free), 1},
    {"C_qel_survey_new", routine(C_qel_survey_new), 7},
    {"C_qel_survey_feed", routine(C_qel_survey_feed), 3},
    {"C_qel_survey_add", routine(C_qel_survey_add), 3},
    {"C_qel_survey_result", routine(C_qel_survey_result), 1},
    {"C_qel_survey_free", routine(C_qel_survey_free), 1},
    {"C_qel_tables_input_next", routine(C_qel_tables_input_next), 2},
    {"C_qel_tables_pump", routine(C_qel_tables_pump), 2},
    {"C_qel_tables_drain", routine(C_qel_tables_drain), 1},
    {"C_qel_pipe_new", routine(C_qel_pipe_new), 6},
    {"C_qel_pipe_next", routine(C_qel_pipe_next), 3},
    {"C_qel_pipe_drain", routine(C_qel_pipe_drain), 2},
    {"C_qel_pipe_count", routine(C_qel_pipe_count), 1},
    {"C_qel_pipe_free", routine(C_qel_pipe_free), 1},
    {"C_qel_survey_pump", routine(C_qel_survey_pump), 2},
    {"C_qel_tables_start", routine(C_qel_tables_start), 3},
    {"C_qel_survey_start", routine(C_qel_survey_start), 3},
    // the work budget of a survey's record predicates
    {"C_qel_survey_budget", routine(C_qel_survey_budget), 2},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" {

attribute_visible void R_init_qelml(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  rbind_encoding_thread_init();
  rbind_init_saver(dll);
  qelml_register_api();
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

// The engine keeps the memory of a few freed documents for the next build;
// it goes back to the system with the library.
attribute_visible void R_unload_qelml(DllInfo *) { qel_mem_release_cache(); }

void qelml_register_api(void) {
  R_RegisterCCallable("qelml", "qelml_api_v2", routine(qelml_api_v2));
  R_RegisterCCallable("qelml", "qelml_api_v3", routine(qelml_api_v3));
}

}  // extern "C"
