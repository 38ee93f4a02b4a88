// The public header compiled as C++17, included twice, with its record
// layouts pinned; also runs the checks compiled from the C99 copy.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "qelml.h"

// Declared with C linkage so that the function compiled from the C99 copy of the header links here
// under its unmangled name.
extern "C" int qel_header_c_check(void);

namespace {

// Statuses are exactly 32-bit unsigned. A negative handler result therefore reaches callers as its
// bit pattern.
static_assert(std::is_same<qel_status, uint32_t>::value, "32-bit status");
// Standard layout is what makes the offsetof checks below well-defined in C++ and gives C the same
// record layout.
static_assert(std::is_standard_layout<qel_options>::value, "C record");
static_assert(std::is_standard_layout<qel_error>::value, "C record");
static_assert(std::is_standard_layout<qel_api>::value, "C record");

// This holds on every pointer width, so the fields before max_text hold no pointers.
static_assert(offsetof(qel_options, max_text) == 16, "options layout");
// The error record's size and offsets are the same on every pointer width, so message is held
// inside the record: a pointer could not sit at offset 36 with 8-byte alignment. expat_code takes
// the four bytes from 32 to 36.
static_assert(sizeof(qel_error) == 296, "error size");
static_assert(offsetof(qel_error, expat_code) == 32, "error layout");
static_assert(offsetof(qel_error, message) == 36, "error layout");
// A slice is one data pointer plus an 8-byte length, with no padding on the widths checked here.
static_assert(sizeof(qel_slice) == 8 + sizeof(void *), "slice size");
// An attribute is the three slices of its qel_qname name plus one more slice.
static_assert(sizeof(qel_attr) == 4 * sizeof(qel_slice), "attribute size");

// Figures for 8-byte pointers, the platforms the package is built on.
constexpr bool wide = sizeof(void *) == 8;
// On 8-byte pointers the encoding pointer sits at 32, pis at 48, and the record is 56 bytes.
// Adding, moving or resizing any field breaks these figures.
static_assert(!wide || offsetof(qel_options, encoding) == 32, "options layout");
static_assert(!wide || offsetof(qel_options, pis) == 48, "options layout");
static_assert(!wide || sizeof(qel_options) == 56, "options size");
static_assert(!wide || sizeof(qel_qname) == 48, "qname size");
static_assert(!wide || sizeof(qel_attr) == 64, "attribute size");
// 48 bytes is six 8-byte function pointers, one per handler slot.
static_assert(!wide || sizeof(qel_handlers) == 48, "six handler slots");
// 216 bytes is 27 slots of 8: the size word and 26 function pointers. With set_message at 208
// nothing follows it, so both figures change whenever the table grows.
static_assert(!wide || offsetof(qel_api, set_message) == 208,
              "set_message is the last slot");
static_assert(!wide || sizeof(qel_api) == 216, "table size");

TEST(Header, CompilesAsC99WithTheSameLayout) {
  // Non-zero names the line of the failing check in test_header.c.
  EXPECT_EQ(qel_header_c_check(), 0);
}

// The table is one shared object. Each call returns the same address, its size field equals the
// compiled sizeof(qel_api), and every slot holds the address of the exported function of the same
// name.
TEST(Header, FunctionTableHoldsTheExportedFunctions) {
  const qel_api *api = qelml_api_v2();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api, qelml_api_v2());
  EXPECT_EQ(api->size, sizeof(qel_api));
  EXPECT_EQ(api->options_init, &qel_options_init);
  EXPECT_EQ(api->status_string, &qel_status_string);
  EXPECT_EQ(api->parser_new, &qel_parser_new);
  EXPECT_EQ(api->parser_feed, &qel_parser_feed);
  EXPECT_EQ(api->parser_finish, &qel_parser_finish);
  EXPECT_EQ(api->parser_free, &qel_parser_free);
  EXPECT_EQ(api->parser_error, &qel_parser_error);
  EXPECT_EQ(api->tree_parse, &qel_tree_parse);
  EXPECT_EQ(api->tree_begin, &qel_tree_begin);
  EXPECT_EQ(api->tree_feed, &qel_tree_feed);
  EXPECT_EQ(api->tree_end, &qel_tree_end);
  EXPECT_EQ(api->tree_error, &qel_tree_error);
  EXPECT_EQ(api->tree_abort, &qel_tree_abort);
  EXPECT_EQ(api->document_free, &qel_document_free);
  EXPECT_EQ(api->root, &qel_root);
  EXPECT_EQ(api->node_count, &qel_node_count);
  EXPECT_EQ(api->node_kind, &qel_node_kind);
  EXPECT_EQ(api->parent, &qel_parent);
  EXPECT_EQ(api->first_child, &qel_first_child);
  EXPECT_EQ(api->next_sibling, &qel_next_sibling);
  EXPECT_EQ(api->node_name, &qel_node_name);
  EXPECT_EQ(api->node_text, &qel_node_text);
  EXPECT_EQ(api->attr_count, &qel_attr_count);
  EXPECT_EQ(api->attr_at, &qel_attr_at);
  EXPECT_EQ(api->serialize, &qel_serialize);
  EXPECT_EQ(api->set_message, &qel_set_message);
}

}  // namespace
