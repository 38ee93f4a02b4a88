// The function table published to other packages.  Its layout is a binary
// interface: members are only ever appended.
#include "internal.h"

namespace {

// One entry per line, in the order of qel_api: the order is the interface.
// clang-format off
const qel_api api_table = {
    sizeof(qel_api),
    qel_options_init,
    qel_status_string,
    qel_parser_new,
    qel_parser_feed,
    qel_parser_finish,
    qel_parser_free,
    qel_parser_error,
    qel_tree_parse,
    qel_tree_begin,
    qel_tree_feed,
    qel_tree_end,
    qel_tree_error,
    qel_tree_abort,
    qel_document_free,
    qel_root,
    qel_node_count,
    qel_node_kind,
    qel_parent,
    qel_first_child,
    qel_next_sibling,
    qel_node_name,
    qel_node_text,
    qel_attr_count,
    qel_attr_at,
    qel_serialize,
    qel_set_message,
};
// clang-format on

static_assert(sizeof(void *) != 8 || sizeof(qel_api) == 216,
              "the function table is 216 bytes with 8-byte pointers");

// clang-format off
const qel_api_v3 api_table_v3 = {
    sizeof(qel_api_v3),
    api_table,
    qel_xpath_compile,
    qel_xpath_free,
    qel_xpath_type,
    qel_xpath_eval_new,
    qel_xpath_eval_free,
    qel_xpath_set_budget,
    qel_xpath_nodes,
    qel_xpath_string,
    qel_xpath_number,
    qel_xpath_boolean,
    qel_xpath_work,
    qel_xpath_set_cancel,
};
// clang-format on

}  // namespace

extern "C" const qel_api *qelml_api_v2(void) { return &api_table; }

extern "C" const qel_api_v3 *qelml_api_v3(void) { return &api_table_v3; }
