// The document walker: enter and leave events in document order over any
// subtree, skipping children on request, with no stack of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelml.h"
#include "walk.h"

namespace {

struct doc_ptr {
  qel_document *doc = nullptr;
  explicit doc_ptr(const std::string &xml, uint32_t max_depth = 256) {
    qel_options options;
    qel_options_init(&options);
    options.max_depth = max_depth;
    options.max_nodes = 10000000;
    EXPECT_EQ(qel_tree_parse(&doc, xml.data(), xml.size(), &options, nullptr),
              QEL_OK);
  }
  ~doc_ptr() { qel_document_free(doc); }
  doc_ptr(const doc_ptr &) = delete;
  doc_ptr &operator=(const doc_ptr &) = delete;
};

// "+N" on enter, "-N" on leave.
std::string events(const qel_document *doc, uint32_t top,
                   uint32_t skip_below = QEL_NONE) {
  std::string out;
  qel_walker w = qel_walk_begin(doc, top);
  while (qel_walk_next(&w)) {
    if (!out.empty()) out += ' ';
    out += (w.entering ? "+" : "-") + std::to_string(w.node);
    if (w.entering && w.node == skip_below) qel_walk_skip_children(&w);
  }
  EXPECT_FALSE(qel_walk_next(&w)) << "a finished walk stays finished";
  return out;
}

TEST(Walk, EnterAndLeaveInDocumentOrder) {
  struct row {
    const char *source;
    uint32_t top;
    uint32_t skip;
    const char *expected;
  } rows[] = {
      {"<a/>", 0, QEL_NONE, "+0 +1 -1 -0"},
      {"<a/>", 1, QEL_NONE, "+1 -1"},
      // 1 a, 2 b, 3 c, 4 text, 5 d, 6 e
      {"<a><b><c/>t</b><d><e/></d></a>", 0, QEL_NONE,
       "+0 +1 +2 +3 -3 +4 -4 -2 +5 +6 -6 -5 -1 -0"},
      // A subtree ends at its own top, not at its siblings.
      {"<a><b><c/>t</b><d><e/></d></a>", 2, QEL_NONE, "+2 +3 -3 +4 -4 -2"},
      {"<a><b><c/>t</b><d><e/></d></a>", 4, QEL_NONE, "+4 -4"},
      // Skipped children: the node is left at once.
      {"<a><b><c/>t</b><d><e/></d></a>", 0, 2, "+0 +1 +2 -2 +5 +6 -6 -5 -1 -0"},
      {"<a><b><c/>t</b><d><e/></d></a>", 1, 1, "+1 -1"},
      // Nodes before and after the root element are children of node 0.
      {"<!--x--><a>t</a><?p d?>", 0, QEL_NONE, "+0 +1 -1 +2 +3 -3 -2 +4 -4 -0"},
      // A number outside the document is a leaf.
      {"<a/>", 2, QEL_NONE, "+2 -2"},
      {"<a/>", QEL_NONE - 1, QEL_NONE, "+4294967294 -4294967294"},
      {"<a/>", QEL_NONE, QEL_NONE, "+4294967295 -4294967295"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(w.source) + " from " + std::to_string(w.top));
    qel_options options;
    qel_options_init(&options);
    options.comments = 1;
    options.pis = 1;
    qel_document *doc = nullptr;
    ASSERT_EQ(qel_tree_parse(&doc, w.source, std::strlen(w.source), &options,
                             nullptr),
              QEL_OK);
    EXPECT_EQ(events(doc, w.top, w.skip), w.expected);
    qel_document_free(doc);
  }
}

TEST(Walk, HasChildrenAfterEnter) {
  doc_ptr d("<a><b/><c>t</c></a>");
  ASSERT_NE(d.doc, nullptr);
  std::string seen;
  qel_walker w = qel_walk_begin(d.doc, 0);
  while (qel_walk_next(&w)) {
    if (!w.entering) {
      EXPECT_FALSE(qel_walk_has_children(&w));
      continue;
    }
    seen += qel_walk_has_children(&w) ? "P" : "L";
    if (w.node == 3) {
      qel_walk_skip_children(&w);
      EXPECT_FALSE(qel_walk_has_children(&w));
    }
  }
  // 0 document, 1 a, 2 b, 3 c (skipped), its text not visited.
  EXPECT_EQ(seen, "PPLP");
}

// Every node once in and once out, in node order, at any depth.
TEST(Walk, MillionLevels) {
  const int depth = 1000000;
  std::string xml;
  xml.reserve(size_t(depth) * 8);
  for (int i = 0; i < depth; ++i) xml += "<e>";
  for (int i = 0; i < depth; ++i) xml += "</e>";
  doc_ptr d(xml, depth);
  ASSERT_NE(d.doc, nullptr);
  uint64_t enters = 0, leaves = 0;
  uint32_t expected_enter = 0, expected_leave = depth;
  bool in_order = true;
  qel_walker w = qel_walk_begin(d.doc, 0);
  while (qel_walk_next(&w)) {
    if (w.entering) {
      in_order = in_order && w.node == expected_enter++;
      ++enters;
    } else {
      in_order = in_order && w.node == expected_leave--;
      ++leaves;
    }
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(enters, uint64_t(depth) + 1);
  EXPECT_EQ(leaves, uint64_t(depth) + 1);
}

}  // namespace
