// Fuzz target for the tree builder, the document accessors and the
// serializer.
//
// The input is the document itself (seeds are plain XML files).  A document
// that parses is walked through every accessor, node by node and with node
// numbers just outside the document, checking the structural invariants of a
// finished document.  Then node 0 and one more node picked from the input are
// serialized; each text that is a document is parsed again and serialized
// again, and the second text must be byte-identical to the first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "internal.h"
#include "qelml.h"

namespace {

volatile unsigned g_sink;

// Every accessor slice points at readable bytes (never null), and reading
// them all lets the sanitizer catch a slice that runs past its storage.
void touch(const qel_slice &s) {
  CHECK(s.data != nullptr);
  unsigned sum = 0;
  for (uint64_t i = 0; i < s.len; ++i) sum += (unsigned char)s.data[i];
  g_sink += sum;
}

bool empty(const qel_slice &s) { return s.data != nullptr && s.len == 0; }

void check_absent(const qel_document *doc, uint32_t n) {
  CHECK(qel_node_kind(doc, n) == -1);
  CHECK(qel_parent(doc, n) == QEL_NONE);
  CHECK(qel_first_child(doc, n) == QEL_NONE);
  CHECK(qel_next_sibling(doc, n) == QEL_NONE);
  qel_qname q = qel_node_name(doc, n);
  CHECK(empty(q.uri) && empty(q.local) && empty(q.prefix));
  CHECK(empty(qel_node_text(doc, n)));
  CHECK(qel_attr_count(doc, n) == 0);
  qel_attr a = qel_attr_at(doc, n, 0);
  CHECK(empty(a.name.uri) && empty(a.name.local) && empty(a.name.prefix) &&
        empty(a.value));
}

void walk(const qel_document *doc) {
  const uint32_t count = qel_node_count(doc);
  CHECK(count >= 2);
  CHECK(qel_node_kind(doc, 0) == QEL_NODE_DOCUMENT);
  CHECK(qel_parent(doc, 0) == QEL_NONE);
  CHECK(qel_next_sibling(doc, 0) == QEL_NONE);

  uint64_t attrs = 0;
  uint32_t first_element = QEL_NONE;
  for (uint32_t n = 0; n < count; ++n) {
    int32_t kind = qel_node_kind(doc, n);
    CHECK(kind >= QEL_NODE_DOCUMENT && kind <= QEL_NODE_PI);
    CHECK((kind == QEL_NODE_DOCUMENT) == (n == 0));
    uint32_t parent = qel_parent(doc, n);
    if (n > 0) {
      CHECK(parent < n);
      int32_t pk = qel_node_kind(doc, parent);
      CHECK(pk == QEL_NODE_DOCUMENT || pk == QEL_NODE_ELEMENT);
    }
    if (kind == QEL_NODE_ELEMENT && parent == 0 && first_element == QEL_NONE)
      first_element = n;

    // Children: increasing numbers, each naming n as its parent.
    uint32_t prev = n;
    for (uint32_t c = qel_first_child(doc, n); c != QEL_NONE;
         c = qel_next_sibling(doc, c)) {
      CHECK(kind == QEL_NODE_DOCUMENT || kind == QEL_NODE_ELEMENT);
      CHECK(c > prev && c < count);
      CHECK(qel_parent(doc, c) == n);
      // Coalescing: two text nodes are never siblings side by side.
      if (prev != n && qel_node_kind(doc, prev) == QEL_NODE_TEXT)
        CHECK(qel_node_kind(doc, c) != QEL_NODE_TEXT);
      prev = c;
    }

    qel_qname name = qel_node_name(doc, n);
    touch(name.uri);
    touch(name.local);
    touch(name.prefix);
    qel_slice text = qel_node_text(doc, n);
    CHECK(text.data != nullptr);
    switch (kind) {
      case QEL_NODE_ELEMENT:
        CHECK(name.local.len > 0);
        CHECK(text.len == 0);
        break;
      case QEL_NODE_PI:
        CHECK(name.local.len > 0 && name.uri.len == 0 && name.prefix.len == 0);
        touch(text);
        break;
      case QEL_NODE_TEXT:
        CHECK(text.len > 0);
        CHECK(parent != 0);
        touch(text);
        CHECK(empty(name.local));
        break;
      case QEL_NODE_COMMENT:
        touch(text);
        CHECK(empty(name.local));
        break;
      default:
        CHECK(text.len == 0 && empty(name.local));
    }

    uint32_t na = qel_attr_count(doc, n);
    if (kind != QEL_NODE_ELEMENT) CHECK(na == 0);
    attrs += na;
    for (uint32_t k = 0; k <= na; ++k) {
      qel_attr a = qel_attr_at(doc, n, k);
      touch(a.name.uri);
      touch(a.name.local);
      touch(a.name.prefix);
      touch(a.value);
      if (k < na)
        CHECK(a.name.local.len > 0);
      else
        CHECK(empty(a.name.local) && empty(a.value));
    }
    qel_attr far = qel_attr_at(doc, n, UINT32_MAX);
    CHECK(empty(far.name.local) && empty(far.value));
  }
  CHECK(attrs == qel_attr_total(doc));
  CHECK(first_element != QEL_NONE);
  CHECK(qel_root(doc) == first_element);

  check_absent(doc, count);
  check_absent(doc, count + 1);
  check_absent(doc, QEL_NONE - 1);
  check_absent(doc, QEL_NONE);

  touch(qel_doc_version(doc));
  touch(qel_doc_encoding(doc));
  int32_t sa = qel_doc_standalone(doc);
  CHECK(sa >= -1 && sa <= 1);
}

// Serializes node n; the result must succeed for any parsed document.
char *serialize(const qel_document *doc, uint32_t n, size_t *len) {
  char *text = nullptr;
  *len = 12345;
  qel_status s = qel_serialize(doc, n, &text, len);
  CHECK(s == QEL_OK);
  CHECK(text != nullptr && text[*len] == '\0');
  return text;
}

// The text of a document or an element subtree is itself a document: parse
// it, serialize its node 0, and require the same bytes back.
void check_round_trip(const char *text, size_t len, const qel_options *opt,
                      uint32_t expect_nodes) {
  qel_document *again = nullptr;
  qel_error err;
  qel_status s = qel_tree_parse(&again, text, len, opt, &err);
  if (s != QEL_OK) {
    fprintf(stderr, "reparse failed (%s): %.*s\n", err.message, (int)len, text);
  }
  CHECK(s == QEL_OK);
  CHECK(qel_node_count(again) == expect_nodes);
  size_t len2 = 0;
  char *text2 = serialize(again, 0, &len2);
  if (len2 != len || memcmp(text, text2, len) != 0) {
    fprintf(stderr, "round trip differs:\n1: %.*s\n2: %.*s\n", (int)len, text,
            (int)len2, text2);
    abort();
  }
  free(text2);
  qel_document_free(again);
}

// Nodes in the subtree of n, n included.
uint32_t subtree_size(const qel_document *doc, uint32_t n) {
  uint32_t end = n + 1, count = qel_node_count(doc);
  while (end < count) {
    uint32_t a = qel_parent(doc, end);
    while (a != QEL_NONE && a > n) a = qel_parent(doc, a);
    if (a != n) break;
    ++end;
  }
  return end - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int64_t live = qel_mem_live();
  qel_options opt;
  qel_options_init(&opt);
  opt.allow_doctype = 1;
  opt.max_memory = 64u << 20;

  qel_document *doc = nullptr;
  qel_error err;
  memset(&err, 0x5A, sizeof err);
  qel_status s = qel_tree_parse(&doc, reinterpret_cast<const char *>(data),
                                size, &opt, &err);
  CHECK(err.status == s);
  if (s != QEL_OK) {
    CHECK(doc == nullptr);
    CHECK(s > QEL_DONE && s <= QEL_ERR_INTERNAL && s != QEL_ERR_INTERNAL);
    CHECK(memchr(err.message, 0, sizeof err.message) != nullptr);
    CHECK(qel_mem_live() == live);
    return 0;
  }
  CHECK(doc != nullptr);
  CHECK(strcmp(err.message, "ok") == 0);
  CHECK(qel_document_bytes(doc) <= opt.max_memory);
  walk(doc);

  const uint32_t count = qel_node_count(doc);
  size_t len = 0;
  char *text = serialize(doc, 0, &len);
  // Node 0 is the document: everything but itself comes back.
  check_round_trip(text, len, &opt, count);
  free(text);

  // One more node, picked by the input; count itself is outside.
  uint32_t pick = 0;
  for (size_t i = 0; i < size; ++i) pick = pick * 31 + data[i];
  pick %= count + 1;
  text = serialize(doc, pick, &len);
  if (pick == count) CHECK(len == 0);
  if (qel_node_kind(doc, pick) == QEL_NODE_ELEMENT)
    check_round_trip(text, len, &opt, 1 + subtree_size(doc, pick));
  free(text);

  qel_document_free(doc);
  CHECK(qel_mem_live() == live);
  return 0;
}
