// The tree builder's fast paths (start tags resolved through its raw-name
// cache, long text runs gathered straight into the pool) against the plain
// path through qualified names and the parser's own text buffer: the same
// document in every byte, the same charges, and the same refusal at the same
// place under every budget.  And the allocation layer's cache of freed
// mappings: a reused block never shows one document's bytes in another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "doc_compare.h"
#include "internal.h"

namespace {

struct DocFree {
  void operator()(qel_document *doc) const { qel_document_free(doc); }
};
using doc_ptr = std::unique_ptr<qel_document, DocFree>;

struct Built {
  qel_status status = QEL_ERR_INTERNAL;
  doc_ptr doc;
  qel_error error;
  uint64_t parser_charged = 0;
};

// Builds the document in pieces of `piece` bytes (0: one feed).  With plain
// set, the builder's fast paths are switched off before the first feed.
Built build(const std::string &xml, const qel_options &options, bool plain,
            size_t piece = 0) {
  Built b;
  std::memset(&b.error, 0, sizeof b.error);
  qel_tree *tree = nullptr;
  b.status = qel_tree_begin(&tree, &options);
  if (b.status != QEL_OK) return b;
  if (plain) {
    qel_parser_raw_starts(qel_tree_parser(tree), nullptr);
    qel_parser_gather_text(qel_tree_parser(tree), nullptr);
  }
  const size_t step = piece ? piece : (xml.empty() ? 1 : xml.size());
  for (size_t at = 0; at < xml.size(); at += step) {
    const size_t n = std::min(step, xml.size() - at);
    if (qel_tree_feed(tree, xml.data() + at, n) != QEL_OK) break;
  }
  b.parser_charged = qel_parser_charged(qel_tree_parser(tree));
  qel_document *doc = nullptr;
  b.status = qel_tree_end(tree, &doc, &b.error);
  b.doc.reset(doc);
  return b;
}

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Inputs that take each fast path to its edges: names around the cache's
// length limit, more distinct names than the cache holds, namespaced and
// prefixed names, text runs around the length at which they are gathered,
// runs that outgrow the pool, runs cut by comments that are not delivered,
// and runs followed by a namespace declaration (which moves a gathered run
// back to the parser's buffer).
std::vector<std::string> inputs() {
  std::vector<std::string> in;
  const std::string n55(55, 'n'), n56(56, 'n'), n57(57, 'n');
  in.push_back("<r><" + n55 + "/><" + n56 + "/><" + n57 + "/><" + n55 + " " +
               n56 + "='1' " + n57 + "='2' " + n55 + "='3'/><" + n56 +
               "/></r>");
  {
    std::string s = "<r>";
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < 150; ++i)
        s += "<e" + std::to_string(i) + " a" + std::to_string(i % 7) + "='v'/>";
    in.push_back(s + "</r>");
  }
  in.push_back(
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:a p:x='1' x='2'/><a/><p:a/>"
      "<b xmlns=''><a/></b><p:a xmlns:p='urn:q' p:x='3'/></r>");
  for (size_t len : {511, 512, 513, 514, 4095, 4096, 70000}) {
    const std::string run(len, 't');
    in.push_back("<r>" + run + "<a/>" + run + "</r>");
    in.push_back("<r>" + run + "<a xmlns:p='urn:p' p:x='1'>" + run +
                 "</a></r>");
    in.push_back("<r>" + run.substr(0, len / 2) + "<!--c-->" +
                 run.substr(len / 2) + "&amp;&#x41;<?pi x?>" + run + "</r>");
  }
  in.push_back("<r>" + repeat("line of text\n", 2000) + "<x>" +
               repeat("more\r\n", 300) + "</x></r>");
  return in;
}

qel_options options_for(uint64_t max_memory, bool quiet) {
  qel_options o;
  qel_options_init(&o);
  o.max_memory = max_memory;
  if (quiet) {
    o.comments = 0;
    o.pis = 0;
  }
  return o;
}

class BuildPaths : public ::testing::Test {
 protected:
  void SetUp() override { live_ = qel_mem_live(); }
  void TearDown() override {
    EXPECT_EQ(qel_mem_live(), live_) << "blocks left allocated";
  }
  int64_t live_ = 0;
};

// Every field, record, capacity, charge and pool byte agrees, whole and fed
// in odd pieces, with comments and instructions delivered or not.
TEST_F(BuildPaths, FastAndPlainPathsBuildTheSameDocument) {
  for (const std::string &xml : inputs()) {
    for (bool quiet : {false, true}) {
      const qel_options o = options_for(UINT64_C(1) << 32, quiet);
      for (size_t piece : {size_t(0), size_t(7), size_t(300)}) {
        SCOPED_TRACE(xml.substr(0, 50) + " piece " + std::to_string(piece) +
                     (quiet ? " quiet" : ""));
        Built fast = build(xml, o, false, piece);
        Built plain = build(xml, o, true, piece);
        ASSERT_EQ(fast.status, QEL_OK) << fast.error.message;
        ASSERT_EQ(plain.status, QEL_OK) << plain.error.message;
        doccmp::expect_same_document(plain.doc.get(), fast.doc.get(), "fast");
        EXPECT_EQ(fast.parser_charged, plain.parser_charged);
      }
    }
  }
}

// Under every budget from too small for anything to enough, both paths
// refuse with the same status, at the same line, column and byte, with the
// same message; where both succeed, the documents agree.
TEST_F(BuildPaths, EveryBudgetRefusesAtTheSamePlace) {
  for (const std::string &xml : inputs()) {
    const qel_options roomy = options_for(UINT64_C(1) << 32, false);
    Built full = build(xml, roomy, true);
    ASSERT_EQ(full.status, QEL_OK);
    const uint64_t enough =
        qel_document_bytes(full.doc.get()) + full.parser_charged;
    const uint64_t step = enough / 97 + 1;
    for (uint64_t budget = 1024; budget <= enough + step; budget += step) {
      SCOPED_TRACE(xml.substr(0, 50) + " budget " + std::to_string(budget));
      const qel_options o = options_for(budget, false);
      Built fast = build(xml, o, false, 4096);
      Built plain = build(xml, o, true, 4096);
      ASSERT_EQ(fast.status, plain.status);
      EXPECT_EQ(fast.error.line, plain.error.line);
      EXPECT_EQ(fast.error.column, plain.error.column);
      EXPECT_EQ(fast.error.byte_offset, plain.error.byte_offset);
      EXPECT_STREQ(fast.error.message, plain.error.message);
      if (fast.status == QEL_OK)
        doccmp::expect_same_document(plain.doc.get(), fast.doc.get(), "fast");
    }
  }
}

// A text limit met inside a gathered run is reported where the plain path
// reports it.
TEST_F(BuildPaths, TextLimitInsideAGatheredRun) {
  // Comments are not delivered, so the run goes on past the comment.
  qel_options o = options_for(UINT64_C(1) << 32, true);
  o.max_text = 3000;
  const std::string xml = "<r>" + std::string(2999, 'a') + "<!--c-->bb</r>";
  Built fast = build(xml, o, false, 100);
  Built plain = build(xml, o, true, 100);
  EXPECT_EQ(fast.status, QEL_ERR_TEXT_LIMIT);
  EXPECT_EQ(fast.status, plain.status);
  EXPECT_EQ(fast.error.byte_offset, plain.error.byte_offset);
  EXPECT_EQ(fast.error.column, plain.error.column);
}

// ---------------------------------------------------------------------------
// The cache of freed mappings (only where large blocks are mapped directly)
// ---------------------------------------------------------------------------

#if defined(__linux__) && !defined(QEL_PORTABLE)

// A document large enough for every table to be mapped: distinct element
// names (names and index), attributes, and text, with `fill` in every value.
std::string large_doc(size_t records, char fill) {
  std::string s = "<?xml version='1.0'?><root>";
  const std::string value(40, fill);
  for (size_t i = 0; i < records; ++i) {
    s += "<e" + std::to_string(i) + " a='" + value + "' b='" + value + "'>" +
         value + "</e" + std::to_string(i) + ">\n";
  }
  return s + "</root>";
}

std::vector<unsigned char> saved(const qel_document *doc) {
  std::vector<unsigned char> out(qel_document_saved_size(doc));
  EXPECT_EQ(qel_document_save(doc, out.data(), out.size()), QEL_OK);
  return out;
}

std::string serialized(const qel_document *doc) {
  char *text = nullptr;
  size_t len = 0;
  EXPECT_EQ(qel_serialize(doc, 0, &text, &len), QEL_OK);
  std::string out(text, len);
  std::free(text);
  return out;
}

class MappingCache : public BuildPaths {
 protected:
  void TearDown() override {
    qel_mem_use_cache(1);
    BuildPaths::TearDown();
  }
};

// A document built on blocks a larger, freed document left behind is the
// document a fresh process builds: the same records, the same saved image
// and the same serialization, none of which shows the earlier bytes.
TEST_F(MappingCache, ReusedBlocksNeverCarryAnotherDocumentsBytes) {
  const qel_options o = options_for(UINT64_C(1) << 34, false);
  const std::string small = large_doc(30000, 's');

  // The reference: the cache off and empty, so every mapping is fresh.
  qel_mem_use_cache(0);
  Built fresh = build(small, o, false);
  ASSERT_EQ(fresh.status, QEL_OK);
  const std::vector<std::string> fresh_dump = doccmp::dump(fresh.doc.get());
  const std::vector<unsigned char> fresh_image = saved(fresh.doc.get());
  const std::string fresh_text = serialized(fresh.doc.get());
  fresh.doc.reset();
  EXPECT_EQ(qel_mem_cached(), 0u);

  qel_mem_use_cache(1);
  {
    Built big = build(large_doc(120000, 'B'), o, false);
    ASSERT_EQ(big.status, QEL_OK);
  }
  const uint64_t cached = qel_mem_cached();
  ASSERT_GT(cached, 0u) << "the freed document left nothing in the cache";

  Built reused = build(small, o, false);
  ASSERT_EQ(reused.status, QEL_OK);
  EXPECT_LT(qel_mem_cached(), cached) << "the build took no cached mapping";
  EXPECT_EQ(doccmp::dump(reused.doc.get()), fresh_dump);
  EXPECT_EQ(saved(reused.doc.get()), fresh_image);
  const std::string text = serialized(reused.doc.get());
  EXPECT_EQ(text, fresh_text);
  EXPECT_EQ(text.find('B'), std::string::npos);
  reused.doc.reset();
  qel_mem_release_cache();
  EXPECT_EQ(qel_mem_cached(), 0u);
}

// Blocks from the cache are handed out as they were left, like malloc's;
// qel_mem_calloc still clears them.  The cache never holds more than its
// bound, and a block is never handed out twice.
TEST_F(MappingCache, CallocClearsAReusedBlockAndLiveBlocksNeverShare) {
  qel_mem_release_cache();
  const size_t mib = size_t(1) << 20;
  void *a = qel_mem_alloc(4 * mib);
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xAB, 4 * mib);
  qel_mem_free(a);
  ASSERT_GT(qel_mem_cached(), 0u);
  unsigned char *b = static_cast<unsigned char *>(qel_mem_calloc(2, mib));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<void *>(b), a) << "the freed mapping was not reused";
  size_t nonzero = 0;
  for (size_t i = 0; i < 2 * mib; ++i) nonzero += b[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  EXPECT_EQ(qel_mem_size(b), 2 * mib);
  // Growing within the reused mapping keeps the contents.
  std::memset(b, 0x5A, 2 * mib);
  unsigned char *c = static_cast<unsigned char *>(qel_mem_realloc(b, 3 * mib));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[0], 0x5A);
  EXPECT_EQ(c[2 * mib - 1], 0x5A);
  // While c is live, another block of its size is a different mapping.
  void *d = qel_mem_alloc(3 * mib);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, static_cast<void *>(c));
  qel_mem_free(c);
  qel_mem_free(d);

  // Freed mappings beyond the cache's slots and bytes go back at once.
  std::vector<void *> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(qel_mem_alloc((i + 1) * mib));
  for (void *p : blocks) qel_mem_free(p);
  EXPECT_LE(qel_mem_cached(), uint64_t(1) << 30);
  EXPECT_GE(qel_mem_cached(), 12 * mib) << "the largest were not kept";
  qel_mem_release_cache();
  EXPECT_EQ(qel_mem_cached(), 0u);
}
#endif

}  // namespace
