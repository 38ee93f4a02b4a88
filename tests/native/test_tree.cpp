// The tree builder: documents built from XML, their exact sizes, the
// one-shot and incremental forms, failures, and independence from chunking.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "doc_compare.h"
#include "internal.h"

namespace {

// Deleter that lets doc_ptr release a document through qel_document_free, so TearDown's count of
// live blocks sees it released when a Built goes out of scope.
struct DocFree {
  void operator()(qel_document *doc) const { qel_document_free(doc); }
};
using doc_ptr = std::unique_ptr<qel_document, DocFree>;

// Starts from the values qel_options_init writes, so each test changes only the fields it names.
qel_options defaults() {
  qel_options o;
  qel_options_init(&o);
  return o;
}

// Every byte of the record becomes 0xA5, so a test can tell a record the library never touched
// (its first message byte is still 0xA5) from one it wrote.
void junk(qel_error *e) { std::memset(e, 0xA5, sizeof *e); }

// Outcome of one build: status stays QEL_ERR_INTERNAL until a call stores a real one, doc owns the
// handed-out document or holds null, and error was junked before the build began.
struct Built {
  qel_status status = QEL_ERR_INTERNAL;
  doc_ptr doc;
  qel_error error;
};

// One-shot build: the whole string goes to qel_tree_parse, and doc_ptr takes whatever pointer it
// wrote, null included.
Built parse(const std::string &xml, const qel_options *options = nullptr) {
  Built b;
  junk(&b.error);
  qel_document *doc = nullptr;
  b.status = qel_tree_parse(&doc, xml.data(), xml.size(), options, &b.error);
  b.doc.reset(doc);
  return b;
}

// Feeds the input in pieces ending at the given cut positions.
Built build_in_pieces(const std::string &xml, const std::vector<size_t> &cuts,
                      const qel_options *options = nullptr) {
  // Incremental build: begin, one feed per piece, then end; cuts must ascend and stay within
  // xml.size(), or end - from wraps around.
  Built b;
  junk(&b.error);
  qel_tree *tree = nullptr;
  b.status = qel_tree_begin(&tree, options);
  // When begin fails, no tree exists, the error record keeps its junk and no document is made.
  if (b.status != QEL_OK) return b;
  size_t from = 0;
  // The input size is added as the last end, so the final piece always runs to the end of the
  // input.
  std::vector<size_t> ends = cuts;
  ends.push_back(xml.size());
  for (size_t end : ends) {
    qel_status s = qel_tree_feed(tree, xml.data() + from, end - from);
    from = end;
    // Feeding stops at the first failure; qel_tree_end then reports it, and since no abort
    // follows, end must release the tree on failure too or TearDown's live count would differ.
    if (s != QEL_OK) break;
  }
  qel_document *doc = nullptr;
  b.status = qel_tree_end(tree, &doc, &b.error);
  b.doc.reset(doc);
  return b;
}

// Places cuts by cycling through sizes and stops once a cut would reach length; for example,
// length 10 with sizes {2, 3} gives cuts 2, 5, 7 and a last piece of 3 bytes, while length 0 gives
// no cuts. sizes must be non-empty with a positive entry, or the loop never ends.
std::vector<size_t> cuts_every(size_t length,
                               const std::vector<size_t> &sizes) {
  std::vector<size_t> cuts;
  size_t at = 0;
  for (size_t k = 0;; ++k) {
    at += sizes[k % sizes.size()];
    if (at >= length) return cuts;
    cuts.push_back(at);
  }
}

// A call that succeeds writes a cleared record: status OK, all positions and the expat code zero,
// and the message "ok".
void expect_ok_record(const qel_error &e) {
  EXPECT_EQ(e.status, QEL_OK);
  EXPECT_EQ(e.line, 0u);
  EXPECT_EQ(e.column, 0u);
  EXPECT_EQ(e.byte_offset, 0u);
  EXPECT_EQ(e.expat_code, 0);
  EXPECT_STREQ(e.message, "ok");
}

// Each test must free every tree and document it gets, because TearDown compares the library's
// count of live blocks with the count taken in SetUp.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = qel_mem_live(); }
  void TearDown() override {
    EXPECT_EQ(qel_mem_live(), live_) << "blocks left allocated";
  }
  int64_t live_ = 0;
};

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------

TEST_F(TreeTest, SmallDocumentsHaveExactSizes) {
  // Node counts include node 0, the document. Any attribute brings 32 slots and raises bytes from
  // 4608 to 4992, so 384 / 32 = 12 bytes per slot. In pool_used, a one-letter name takes 4 bytes
  // and a value takes its bytes plus a terminator: the declaration case is 4 + 4 for "1.0" + 6 for
  // "UTF-8" = 14. standalone is -1 when absent, 1 for yes and 0 for no.
  struct Case {
    std::string xml;
    uint32_t nodes, names, attrs, attr_cap;
    uint64_t pool_used, bytes;
    std::string version, encoding;
    int32_t standalone;
  } cases[] = {
      {"<a/>", 2, 1, 0, 0, 4, 4608, "", "", -1},
      {"<a></a>", 2, 1, 0, 0, 4, 4608, "", "", -1},
      {"<a x=\"1\" y=\"2\"/>", 2, 3, 2, 32, 16, 4992, "", "", -1},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a/>", 2,
       1, 0, 0, 14, 4608, "1.0", "UTF-8", 1},
      {"<?xml version=\"1.0\"?><a/>", 2, 1, 0, 0, 9, 4608, "1.0", "", -1},
      {"<?xml version=\"1.0\" standalone=\"no\"?>\n<a/>", 2, 1, 0, 0, 9, 4608,
       "1.0", "", 0},
      // the same name for element, attribute and target: one name record
      {"<a a=\"\"><?a?></a>", 3, 1, 1, 32, 6, 4992, "", "", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    Built b = parse(c.xml);
    ASSERT_EQ(b.status, QEL_OK);
    expect_ok_record(b.error);
    const qel_document *d = b.doc.get();
    doccmp::expect_invariants(d);
    EXPECT_EQ(qel_node_count(d), c.nodes);
    EXPECT_EQ(qel_name_count(d), c.names);
    EXPECT_EQ(qel_attr_total(d), c.attrs);
    EXPECT_EQ(d->attr_cap, c.attr_cap);
    // Node 0 is the document and the element follows it, so the root is node 1 in every case here.
    EXPECT_EQ(qel_root(d), 1u);
    EXPECT_EQ(d->pool_used, c.pool_used);
    EXPECT_EQ(qel_document_bytes(d), c.bytes);
    EXPECT_EQ(doccmp::text_of(qel_doc_version(d)), c.version);
    EXPECT_EQ(doccmp::text_of(qel_doc_encoding(d)), c.encoding);
    EXPECT_EQ(qel_doc_standalone(d), c.standalone);
  }
}

// <a/> needs 2,560 bytes for node 0's table and 4,608 in all.
TEST_F(TreeTest, BudgetBoundaries) {
  // The rows with max_depth 0 show the order of checks: a budget under 2,560 fails with the memory
  // limit even though the options are invalid, and only at 2,560 and above does the invalid depth
  // get reported.
  struct Case {
    uint64_t budget;
    uint32_t max_depth;  // 0 makes the options invalid
    qel_status begin;    // of qel_tree_begin
    qel_status parse;    // of the whole parse, when begin succeeds
  } cases[] = {
      {0, 256, QEL_ERR_MEMORY_LIMIT, 0},
      {0, 0, QEL_ERR_MEMORY_LIMIT, 0},
      {2559, 256, QEL_ERR_MEMORY_LIMIT, 0},
      {2559, 0, QEL_ERR_MEMORY_LIMIT, 0},
      {2560, 0, QEL_ERR_INVALID_ARGUMENT, 0},
      {2560, 256, QEL_OK, QEL_ERR_MEMORY_LIMIT},
      {4607, 256, QEL_OK, QEL_ERR_MEMORY_LIMIT},
      {4608, 256, QEL_OK, QEL_OK},
      {4608, 0, QEL_ERR_INVALID_ARGUMENT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.budget << " depth " << c.max_depth);
    qel_options o = defaults();
    o.max_memory = c.budget;
    o.max_depth = c.max_depth;
    // Preset to a non-null address, so the test can see that a failed begin writes null.
    qel_tree *tree = reinterpret_cast<qel_tree *>(&o);  // must be cleared
    EXPECT_EQ(qel_tree_begin(&tree, &o), c.begin);
    if (c.begin != QEL_OK) {
      EXPECT_EQ(tree, nullptr);
      // The one-shot form writes neither output when it cannot begin.
      qel_document *doc = reinterpret_cast<qel_document *>(&o);
      qel_error e;
      junk(&e);
      EXPECT_EQ(qel_tree_parse(&doc, "<a/>", 4, &o, &e), c.begin);
      EXPECT_EQ(doc, reinterpret_cast<qel_document *>(&o));
      EXPECT_EQ(static_cast<unsigned char>(e.message[0]), 0xA5);
      continue;
    }
    // Begin is checked only for its status; abort frees the tree before the one-shot parse runs
    // with the same options.
    qel_tree_abort(tree);
    Built b = parse("<a/>", &o);
    EXPECT_EQ(b.status, c.parse);
    EXPECT_EQ(b.error.status, c.parse);
    // A document is handed out exactly when the parse succeeds, and the message always matches the
    // status string.
    EXPECT_EQ(b.doc == nullptr, c.parse != QEL_OK);
    EXPECT_STREQ(b.error.message, qel_status_string(c.parse));
    if (c.parse == QEL_ERR_MEMORY_LIMIT) {
      // Reported where the start tag that needed the memory begins.
      EXPECT_EQ(b.error.line, 1u);
      EXPECT_EQ(b.error.column, 0u);
      EXPECT_EQ(b.error.byte_offset, 0u);
      EXPECT_EQ(b.error.expat_code, 0);
    }
  }
}

// Each table's growth reached through real input.
TEST_F(TreeTest, TablesGrowWithTheInput) {
  // The document node, r and n children make n + 2 nodes: 62 children fill the 64 starting slots,
  // and 63 need a 65th slot, which doubles the table to 128.
  auto children = [](int n, const std::string &child) {
    std::string s = "<r>";
    for (int i = 0; i < n; ++i) s += child;
    return s + "</r>";
  };
  // 33 attributes overflow 32 slots, which doubles them to 64; r plus a0..a32 make 34 names, more
  // than 32, so the name table also doubles to 64.
  std::string attrs33 = "<r";
  for (int i = 0; i < 33; ++i) attrs33 += " a" + std::to_string(i) + "=\"\"";
  attrs33 += "/>";
  // r and n0..n42 are 44 names; one more interning call, even of a name
  // already present, doubles the index.
  auto names = [](bool again) {
    std::string s = "<r>";
    for (int i = 0; i < 43; ++i) s += "<n" + std::to_string(i) + "/>";
    return s + (again ? "<r/></r>" : "</r>");
  };
  struct Case {
    std::string xml;
    uint32_t node_cap, attr_cap, name_cap, index_size;
  } cases[] = {
      {children(62, "<e/>"), 64, 0, 32, 64},   // 64 nodes
      {children(63, "<e/>"), 128, 0, 32, 64},  // 65 nodes
      {attrs33, 64, 64, 64, 64},
      {names(false), 64, 0, 64, 64},
      {names(true), 64, 0, 64, 128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml.substr(0, 40));
    Built b = parse(c.xml);
    ASSERT_EQ(b.status, QEL_OK);
    doccmp::expect_invariants(b.doc.get());
    EXPECT_EQ(b.doc->node_cap, c.node_cap);
    EXPECT_EQ(b.doc->attr_cap, c.attr_cap);
    EXPECT_EQ(b.doc->name_cap, c.name_cap);
    EXPECT_EQ(b.doc->index_size, c.index_size);
  }
}

// ---------------------------------------------------------------------------
// Structure
// ---------------------------------------------------------------------------

TEST_F(TreeTest, NodesAndNamesFollowTheEvents) {
  qel_options no_comments = defaults();
  no_comments.comments = 0;
  no_comments.pis = 0;
  // The rows show these rules: the root is the first element, so leading comments and PIs push it
  // to 2 or 3; whitespace outside the root makes no node; an element's default namespace does not
  // apply to its unprefixed attributes; xmlns attributes are not listed; references, CDATA and
  // character references join one text node; and with comments and PIs off, the text around them
  // merges into one node, "xyz".
  struct Case {
    std::string xml;
    const qel_options *options;
    uint32_t root;
    std::vector<std::string> nodes;
  } cases[] = {
      {"<!--c--><a/><?p d?>",
       nullptr,
       2,
       {"0 document parent -", "1 comment parent 0 \"c\"",
        "2 element parent 0 a", "3 pi parent 0 p \"d\""}},
      {"<!--c--><?p x?><a/>",
       nullptr,
       3,
       {"0 document parent -", "1 comment parent 0 \"c\"",
        "2 pi parent 0 p \"x\"", "3 element parent 0 a"}},
      // After the end of a the current node is 0 again.
      {"<a><b/>t</a><!--z-->",
       nullptr,
       1,
       {"0 document parent -", "1 element parent 0 a", "2 element parent 1 b",
        "3 text parent 1 \"t\"", "4 comment parent 0 \"z\""}},
      {" \n<a> <b>\t</b></a>\n ",
       nullptr,
       1,
       {"0 document parent -", "1 element parent 0 a", "2 text parent 1 \" \"",
        "3 element parent 1 b", "4 text parent 3 \"\t\""}},
      {"<a>x<!--c-->y</a>",
       nullptr,
       1,
       {"0 document parent -", "1 element parent 0 a", "2 text parent 1 \"x\"",
        "3 comment parent 1 \"c\"", "4 text parent 1 \"y\""}},
      {"<a>x<!--c-->y<?p q?>z</a>",
       &no_comments,
       1,
       {"0 document parent -", "1 element parent 0 a",
        "2 text parent 1 \"xyz\""}},
      {"<p:a xmlns:p=\"urn:x\" p:id=\"1\" id=\"2\"><b xmlns=\"urn:d\" "
       "c=\"&lt;\"><p:a/></b></p:a>",
       nullptr,
       1,
       {"0 document parent -",
        "1 element parent 0 {urn:x}a[p] {urn:x}id[p]=\"1\" id=\"2\"",
        "2 element parent 1 {urn:d}b c=\"<\"",
        "3 element parent 2 {urn:x}a[p]"}},
      {"<a>1 &amp; <![CDATA[<2>]]>&#51;</a>",
       nullptr,
       1,
       {"0 document parent -", "1 element parent 0 a",
        "2 text parent 1 \"1 & <2>3\""}},
      {"<a><?t?><!----></a>",
       nullptr,
       1,
       {"0 document parent -", "1 element parent 0 a", "2 pi parent 1 t \"\"",
        "3 comment parent 1 \"\""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    Built b = parse(c.xml, c.options);
    ASSERT_EQ(b.status, QEL_OK) << b.error.message;
    doccmp::expect_invariants(b.doc.get());
    EXPECT_EQ(qel_root(b.doc.get()), c.root);
    EXPECT_EQ(doccmp::render(b.doc.get()), c.nodes);
  }
}

// Names are numbered in order of first use: element name, then each
// attribute's name, in document order; the pool takes a new name's parts
// right before the value that follows it.
TEST_F(TreeTest, NamesAndStringsAreStoredInEventOrder) {
  // The second a and its y attribute reuse names 0 and 3, so only four names are made.
  Built b = parse("<a x=\"1\"><b x=\"2\" y=\"3\"/><a y=\"4\"/></a>");
  ASSERT_EQ(b.status, QEL_OK);
  const qel_document *d = b.doc.get();
  ASSERT_EQ(qel_name_count(d), 4u);
  const char *expected_names[] = {"a", "x", "b", "y"};
  for (uint32_t i = 0; i < 4; ++i) {
    const qel_name_rec &r = d->names[i];
    EXPECT_EQ(std::string(d->pool + r.local_off, r.local_len),
              expected_names[i]);
  }
  // Built with an explicit length because the pool holds NUL bytes: four names at 4 bytes and four
  // values at 2 bytes give 16 + 8 = 24.
  const std::string pool(d->pool, d->pool_used);
  EXPECT_EQ(pool, std::string("\0a\0\0"
                              "\0x\0\0"
                              "1\0"
                              "\0b\0\0"
                              "2\0"
                              "\0y\0\0"
                              "3\0"
                              "4\0",
                              24));
  // Node 3 follows the document node, the outer a and b.
  EXPECT_EQ(d->nodes[3].name, 0u);  // the second a
}

// ---------------------------------------------------------------------------
// Failures and the calling protocol
// ---------------------------------------------------------------------------

TEST_F(TreeTest, FailedBuildsHandOutNothing) {
  // With max_nodes 1, "<a>x</a>" needs an element and a text node and fails; the final check shows
  // that a lone element fits. With max_attrs 0, the first attribute fails.
  qel_options one_node = defaults();
  one_node.max_nodes = 1;
  qel_options no_attrs = defaults();
  no_attrs.max_attrs = 0;
  struct Case {
    std::string xml;
    const qel_options *options;
    qel_status status;
    const char *message;
  } cases[] = {
      {"", nullptr, QEL_ERR_INVALID_XML, "no element found"},
      {"<a>", nullptr, QEL_ERR_INVALID_XML, "no element found"},
      {"<a></b>", nullptr, QEL_ERR_INVALID_XML, "mismatched tag"},
      {"<a>x</a>", &one_node, QEL_ERR_NODE_LIMIT,
       "maximum node count exceeded"},
      {"<a x='1'/>", &no_attrs, QEL_ERR_ATTR_LIMIT,
       "maximum attribute count exceeded"},
      {"<a>&e;</a>", nullptr, QEL_ERR_UNDEFINED_ENTITY, "undefined entity"},
      {"<!DOCTYPE a><a/>", nullptr, QEL_ERR_DOCTYPE,
       "document type declaration is not allowed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    Built whole = parse(c.xml, c.options);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.doc, nullptr);
    EXPECT_EQ(whole.error.status, c.status);
    EXPECT_STREQ(whole.error.message, c.message);
    // The same failures must arrive when the input is fed one byte at a time; for the empty input
    // cuts_every gives no cuts, so a single empty feed comes before end.
    Built bytes =
        build_in_pieces(c.xml, cuts_every(c.xml.size(), {1}), c.options);
    EXPECT_EQ(bytes.status, c.status);
    EXPECT_EQ(bytes.doc, nullptr);
    EXPECT_STREQ(bytes.error.message, c.message);
  }
  Built ok = parse("<a/>", &one_node);
  ASSERT_EQ(ok.status, QEL_OK);
  EXPECT_EQ(qel_node_count(ok.doc.get()), 2u);  // node 0 is not counted
}

// An unclosed element passes every feed and fails only at the end.
TEST_F(TreeTest, UnfinishedDocumentFailsAtTheEnd) {
  // Feeds of a well-formed but unfinished prefix succeed, and the record still reads as ok before
  // end.
  qel_tree *tree = nullptr;
  ASSERT_EQ(qel_tree_begin(&tree, nullptr), QEL_OK);
  EXPECT_EQ(qel_tree_feed(tree, "<a>", 3), QEL_OK);
  EXPECT_EQ(qel_tree_feed(tree, "text", 4), QEL_OK);
  qel_error e;
  junk(&e);
  qel_tree_error(tree, &e);
  expect_ok_record(e);
  // Preset to a non-null value, so the test sees that a failed end writes null.
  qel_document *doc = reinterpret_cast<qel_document *>(tree);
  junk(&e);
  EXPECT_EQ(qel_tree_end(tree, &doc, &e), QEL_ERR_INVALID_XML);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(e.status, QEL_ERR_INVALID_XML);
  EXPECT_STREQ(e.message, "no element found");
  // Here the failure comes from the parser's end-of-input check rather than from a limit, so the
  // record carries a non-zero expat code.
  EXPECT_NE(e.expat_code, 0);
}

TEST_F(TreeTest, FeedAfterAFailureRepeatsItAndAppendsNothing) {
  qel_tree *tree = nullptr;
  ASSERT_EQ(qel_tree_begin(&tree, nullptr), QEL_OK);
  // After this feed the nodes are the document, a and b; b is closed, so the current node is a,
  // node 1.
  EXPECT_EQ(qel_tree_feed(tree, "<a><b/>", 7), QEL_OK);
  EXPECT_EQ(tree->doc->node_count, 3u);
  EXPECT_EQ(tree->cursor.current, 1u);
  EXPECT_EQ(qel_tree_feed(tree, "</c>", 4), QEL_ERR_INVALID_XML);
  qel_error first;
  qel_tree_error(tree, &first);
  const uint32_t nodes = tree->doc->node_count;
  const uint64_t pool = tree->doc->pool_used;
  // After the mismatched end tag, each later feed returns the same status and leaves the node
  // count and pool size unchanged; the record keeps the first error.
  for (const char *more : {"<d/>", "text", "</a>"}) {
    EXPECT_EQ(qel_tree_feed(tree, more, std::strlen(more)),
              QEL_ERR_INVALID_XML);
    EXPECT_EQ(tree->doc->node_count, nodes);
    EXPECT_EQ(tree->doc->pool_used, pool);
  }
  qel_error again;
  qel_tree_error(tree, &again);
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.line, first.line);
  EXPECT_EQ(again.column, first.column);
  EXPECT_EQ(again.byte_offset, first.byte_offset);
  EXPECT_EQ(again.expat_code, first.expat_code);
  EXPECT_STREQ(again.message, first.message);
  EXPECT_STREQ(first.message, "mismatched tag");
  qel_document *doc = nullptr;
  // A null error pointer is accepted; end still reports the failure, hands out no document and
  // releases the tree.
  EXPECT_EQ(qel_tree_end(tree, &doc, nullptr), QEL_ERR_INVALID_XML);
  EXPECT_EQ(doc, nullptr);
}

TEST_F(TreeTest, NullArgumentsAreRefused) {
  // Each entry point refuses a null tree: qel_tree_error leaves the record untouched, and abort
  // does nothing.
  EXPECT_EQ(qel_tree_begin(nullptr, nullptr), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_tree_feed(nullptr, "<a/>", 4), QEL_ERR_INVALID_ARGUMENT);
  qel_document *doc = nullptr;
  EXPECT_EQ(qel_tree_end(nullptr, &doc, nullptr), QEL_ERR_INVALID_ARGUMENT);
  qel_error e;
  junk(&e);
  qel_tree_error(nullptr, &e);
  EXPECT_EQ(static_cast<unsigned char>(e.message[0]), 0xA5);
  qel_tree_abort(nullptr);

  // A refused end leaves the build open; a second end with a place works.
  qel_tree *tree = nullptr;
  ASSERT_EQ(qel_tree_begin(&tree, nullptr), QEL_OK);
  EXPECT_EQ(qel_tree_feed(tree, "<a/>", 4), QEL_OK);
  // A null record pointer is simply ignored.
  qel_tree_error(tree, nullptr);
  // An end with nowhere to put the document is refused before anything is written, the record
  // included, and the tree stays open, so the next end can still finish it.
  EXPECT_EQ(qel_tree_end(tree, nullptr, &e), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(static_cast<unsigned char>(e.message[0]), 0xA5);
  EXPECT_EQ(qel_tree_end(tree, &doc, &e), QEL_OK);
  expect_ok_record(e);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(qel_root(doc), 1u);
  qel_document_free(doc);
}

// Without a place for the document the one-shot form still parses: a feed
// that fails reports its error, anything else ends in the refused end, and
// nothing stays allocated either way.
TEST_F(TreeTest, OneShotWithoutAPlaceForTheDocument) {
  struct Case {
    std::string xml;
    qel_status status;
    const char *message;  // null: the record is not written
  } cases[] = {
      {"<a/>", QEL_ERR_INVALID_ARGUMENT, nullptr},
      {"<a>", QEL_ERR_INVALID_ARGUMENT, nullptr},  // only the end would fail
      {"<a></b>", QEL_ERR_INVALID_XML, "mismatched tag"},
      {"<a>&e;</a>", QEL_ERR_UNDEFINED_ENTITY, "undefined entity"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    qel_error e;
    junk(&e);
    EXPECT_EQ(qel_tree_parse(nullptr, c.xml.data(), c.xml.size(), nullptr, &e),
              c.status);
    // When the only refusal is the missing document place, the record keeps its junk, as with a
    // refused incremental end.
    if (c.message) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_STREQ(e.message, c.message);
    } else {
      EXPECT_EQ(static_cast<unsigned char>(e.message[0]), 0xA5);
    }
  }
}

// A chunk above 2,147,483,647 bytes is refused before it is read and not
// recorded: the build goes on.
TEST_F(TreeTest, OversizedChunkIsRefusedWithoutFailingTheBuild) {
  static const char bytes[] = "<a/>";
  // 2^31 = 2,147,483,648, one more than the largest accepted size; bytes holds only five bytes,
  // which is why the chunk must be refused unread.
  const uint64_t too_long = uint64_t(1) << 31;
  qel_tree *tree = nullptr;
  ASSERT_EQ(qel_tree_begin(&tree, nullptr), QEL_OK);
  EXPECT_EQ(qel_tree_feed(tree, "<a>", 3), QEL_OK);
  EXPECT_EQ(qel_tree_feed(tree, bytes, too_long), QEL_ERR_INVALID_ARGUMENT);
  // The refused feed left the build intact, so "</a>" closes the element opened by "<a>".
  EXPECT_EQ(qel_tree_feed(tree, "</a>", 4), QEL_OK);
  qel_document *doc = nullptr;
  qel_error e;
  junk(&e);
  EXPECT_EQ(qel_tree_end(tree, &doc, &e), QEL_OK);
  expect_ok_record(e);
  EXPECT_EQ(qel_node_count(doc), 2u);
  qel_document_free(doc);

  // The one-shot form refuses the same size before building, leaving the document pointer
  // unwritten, yet it writes the record as an ok record.
  doc = reinterpret_cast<qel_document *>(&e);
  junk(&e);
  EXPECT_EQ(qel_tree_parse(&doc, bytes, too_long, nullptr, &e),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(doc, reinterpret_cast<qel_document *>(&e));  // not written
  expect_ok_record(e);
}

// ---------------------------------------------------------------------------
// Chunking
// ---------------------------------------------------------------------------

std::vector<std::string> chunking_inputs() {
  // Each input targets a path that chunking could disturb: the declaration and the comments and
  // PIs outside the root, CRLF line ends, multibyte UTF-8 cut inside characters, references in
  // long text, table growth and deep nesting.
  std::vector<std::string> in;
  in.push_back(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<!-- lead -->\n<?style type=\"a\"?>\n"
      "<root xmlns=\"urn:d\" xmlns:p=\"urn:p\" a=\"1\" p:b=\"two\">"
      "text &amp; more<p:child p:x=\"&lt;\" y=\"\">inner</p:child>"
      "<![CDATA[ cdata <raw> ]]>tail<empty/><!--c--><?t?>"
      "</root>\n<!--after-->\n");
  in.push_back("<a>x<!--c-->y<?p q?>z<b/>\r\nw\r\n</a>");
  // UTF-8 in element and attribute names, an attribute value and text, so byte-sized pieces end
  // inside multibyte characters.
  in.push_back(
      "<\xC3\xA9l\xC3\xA8ve n\xC3\xA2me=\"\xE2\x82\xAC\">"
      "caf\xC3\xA9 \xF0\x9F\x98\x80 na\xC3\xAFve</\xC3\xA9l\xC3\xA8ve>");
  in.push_back("<?xml version=\"1.0\"?><a/>");
  {
    // Long text with references and line ends, across every chunk border.
    std::string s = "<doc><t>";
    for (int i = 0; i < 700; ++i)
      s += "line " + std::to_string(i) + " &amp; &#x41;\r\n";
    s += "</t></doc>";
    in.push_back(s);
  }
  {
    // More than 64 nodes, more than 44 names, 40 attributes on one element,
    // a pool past 1,024 bytes.
    std::string s = "<r xmlns:q=\"urn:q\">";
    // 80 elements, each with a text node, make more than 64 nodes; e0..e49 plus the k0..k79
    // attribute names make more than 44 names.
    for (int i = 0; i < 80; ++i) {
      s += "<e" + std::to_string(i % 50) + " q:k" + std::to_string(i) + "=\"v" +
           std::to_string(i) + "\">t" + std::to_string(i) + "</e" +
           std::to_string(i % 50) + ">";
    }
    s += "<many";
    for (int i = 0; i < 40; ++i)
      s += " a" + std::to_string(i) + "='" + std::string(i, 'x') + "'";
    s += "/></r>";
    in.push_back(s);
  }
  {
    std::string s;
    // 100 nested levels that reuse only three names, d0 to d2.
    for (int i = 0; i < 100; ++i) s += "<d" + std::to_string(i % 3) + ">";
    s += "deep";
    for (int i = 99; i >= 0; --i) s += "</d" + std::to_string(i % 3) + ">";
    in.push_back(s);
  }
  return in;
}

// Any chunking of the input gives the document of the one-shot parse, equal
// in every field, record and pool byte.
TEST_F(TreeTest, ChunkingNeverChangesTheDocument) {
  qel_options quiet = defaults();
  quiet.comments = 0;
  quiet.pis = 0;
  // Each input is also built with comments and PIs off, where text around the dropped nodes merges
  // across chunk borders.
  const qel_options *option_sets[] = {nullptr, &quiet};
  for (const std::string &xml : chunking_inputs()) {
    for (const qel_options *o : option_sets) {
      SCOPED_TRACE(xml.substr(0, 60) + (o ? " (quiet)" : ""));
      Built whole = parse(xml, o);
      ASSERT_EQ(whole.status, QEL_OK) << whole.error.message;
      doccmp::expect_invariants(whole.doc.get());
      // Single bytes, cycling odd sizes, sevens, and 4,096-byte pieces; when an input is shorter
      // than 4,096 bytes, the last plan is a single feed.
      std::vector<std::pair<std::string, std::vector<size_t>>> plans = {
          {"bytes", cuts_every(xml.size(), {1})},
          {"odd sizes", cuts_every(xml.size(), {2, 3, 5, 7, 11, 13})},
          {"sevens", cuts_every(xml.size(), {7})},
          {"4 KiB", cuts_every(xml.size(), {4096})},
      };
      // For inputs of up to 400 bytes, every split point is also tried; cuts at 0 and at the size
      // give an empty first or last feed.
      if (xml.size() <= 400) {
        for (size_t cut = 0; cut <= xml.size(); ++cut)
          plans.push_back({"split at " + std::to_string(cut), {cut}});
      }
      for (const auto &plan : plans) {
        Built pieces = build_in_pieces(xml, plan.second, o);
        ASSERT_EQ(pieces.status, QEL_OK) << plan.first;
        // The chunked document must match the one-shot document in every field, record and pool
        // byte.
        doccmp::expect_same_document(whole.doc.get(), pieces.doc.get(),
                                     plan.first);
      }
    }
  }
}

}  // namespace
