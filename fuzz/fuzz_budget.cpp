// Fuzz target for incremental tree builds under small memory budgets.
//
// Input layout: six control bytes, then the document.
//   bytes 0-1: memory budget, mapped onto 2,000 .. 200,000 bytes
//   byte 2:    bit 0 comments, bit 1 processing instructions, bit 2
//              allow_doctype, bit 3 small structural limits, bits 4-5
//              encoding override, bit 6 abort instead of ending the build,
//              bit 7 first call qel_tree_end without a place for the document
//   byte 3:    structural limit seed
//   bytes 4-5: two chunk sizes, used alternately (0 feeds the rest at once)
//
// Each document is built twice, chunked (qel_tree_begin/feed/end) and in one
// call (qel_tree_parse).  A success must hold qel_document_bytes() <=
// max_memory, and when either build succeeds both must, with the same node
// count, byte count and serialized text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "internal.h"
#include "qelml.h"

namespace {

const char *const kEncodings[4] = {nullptr, "UTF-8", "ISO-8859-1", "UTF-16"};

void check_record(const qel_error &e, qel_status s) {
  CHECK(e.status == s);
  CHECK(memchr(e.message, 0, sizeof e.message) != nullptr);
  if (s == QEL_OK)
    CHECK(strcmp(e.message, "ok") == 0);
  else
    CHECK(e.message[0] != 0);
}

// Builds in chunks; returns the status and, on success, the document.
qel_status build_chunked(const qel_options *opt, const char *doc, size_t len,
                         size_t a, size_t b, bool abort_build, bool null_end,
                         qel_document **out) {
  *out = nullptr;
  qel_tree *tree = nullptr;
  qel_status s = qel_tree_begin(&tree, opt);
  if (s != QEL_OK) {
    CHECK(tree == nullptr);
    CHECK(s == QEL_ERR_MEMORY_LIMIT);  // the budget cannot hold node 0
    return s;
  }
  size_t pos = 0;
  bool use_a = true;
  while (pos < len) {
    size_t want = use_a ? a : b;
    use_a = !use_a;
    size_t n = (want == 0 || want > len - pos) ? len - pos : want;
    s = qel_tree_feed(tree, doc + pos, n);
    pos += n;
    qel_error mid;
    memset(&mid, 0x33, sizeof mid);
    qel_tree_error(tree, &mid);
    check_record(mid, s);
    if (s != QEL_OK) {
      // A failed build repeats its failure.
      CHECK(qel_tree_feed(tree, "<a/>", 4) == s);
      break;
    }
  }
  if (abort_build) {
    qel_tree_abort(tree);
    return QEL_ERR_CANCELLED;
  }
  if (null_end) {
    // Refused for want of a place: the build stays usable.
    CHECK(qel_tree_end(tree, nullptr, nullptr) == QEL_ERR_INVALID_ARGUMENT);
  }
  qel_error err;
  memset(&err, 0x44, sizeof err);
  qel_status fed = s;
  s = qel_tree_end(tree, out, &err);
  if (fed != QEL_OK) CHECK(s == fed);
  check_record(err, s);
  CHECK((s == QEL_OK) == (*out != nullptr));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  const int64_t live = qel_mem_live();
  const uint8_t flags = data[2], seed = data[3];

  qel_options opt;
  qel_options_init(&opt);
  opt.max_memory = 2000 + (uint64_t)(data[0] | data[1] << 8) * 198000 / 65535;
  opt.comments = flags & 1;
  opt.pis = (flags >> 1) & 1;
  opt.allow_doctype = (flags >> 2) & 1;
  if (flags & 8) {
    opt.max_depth = 1 + seed % 32;
    opt.max_nodes = 1 + seed;
    opt.max_attrs = seed % 9;
    opt.max_text = 1 + (uint64_t)seed * 97;
  }
  opt.encoding = kEncodings[(flags >> 4) & 3];
  const bool abort_build = (flags & 0x40) != 0;
  const bool null_end = (flags & 0x80) != 0;

  const char *doc = reinterpret_cast<const char *>(data + 6);
  const size_t len = size - 6;

  qel_document *chunked = nullptr;
  qel_status s1 = build_chunked(&opt, doc, len, data[4] % 61, data[5] % 7,
                                abort_build, null_end, &chunked);
  if (!chunked) CHECK(qel_mem_live() == live);

  qel_document *whole = nullptr;
  qel_error err;
  memset(&err, 0x55, sizeof err);
  qel_status s2 = qel_tree_parse(&whole, doc, len, &opt, &err);
  if (s2 == QEL_ERR_MEMORY_LIMIT && whole == nullptr && opt.max_memory < 2560) {
    // qel_tree_begin refused: nothing was written to the record.
  } else {
    check_record(err, s2);
  }
  CHECK((s2 == QEL_OK) == (whole != nullptr));

  if (s2 == QEL_OK) {
    CHECK(qel_document_bytes(whole) <= opt.max_memory);
    CHECK(qel_node_count(whole) >= 2);
  }
  if (!abort_build && (s1 == QEL_OK || s2 == QEL_OK)) {
    // Only successes must agree.  Between two failures the first one
    // recorded may differ: Expat refuses a "]]>" inside character data
    // before it delivers the text in front of it, which a chunked feed has
    // already delivered piece by piece, so there a text or memory limit can
    // trip first.
    CHECK(s1 == s2);
    CHECK(qel_document_bytes(chunked) <= opt.max_memory);
    CHECK(qel_document_bytes(chunked) == qel_document_bytes(whole));
    CHECK(qel_node_count(chunked) == qel_node_count(whole));
    CHECK(qel_name_count(chunked) == qel_name_count(whole));
    CHECK(qel_attr_total(chunked) == qel_attr_total(whole));
    char *t1 = nullptr, *t2 = nullptr;
    size_t l1 = 0, l2 = 0;
    CHECK(qel_serialize(chunked, 0, &t1, &l1) == QEL_OK);
    CHECK(qel_serialize(whole, 0, &t2, &l2) == QEL_OK);
    CHECK(l1 == l2 && memcmp(t1, t2, l1) == 0);
    free(t1);
    free(t2);
  }
  qel_document_free(chunked);
  qel_document_free(whole);
  CHECK(qel_mem_live() == live);
  return 0;
}
