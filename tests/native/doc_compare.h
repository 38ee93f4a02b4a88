// Comparing documents field by field, and rendering their nodes as lines.
#ifndef QELML_TESTS_DOC_COMPARE_H
#define QELML_TESTS_DOC_COMPARE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace doccmp {

// Copies exactly len bytes, so NUL bytes inside the slice are kept and the slice needs no
// terminator.
inline std::string text_of(const qel_slice &s) {
  return std::string(s.data, static_cast<size_t>(s.len));
}

// Every field of the document record and of every record in use, one line
// each, so that a difference shows where it is.  The pool, the index and the
// capacities are included: two builds from the same events must agree on
// all of them, byte for byte.
inline std::vector<std::string> dump(const qel_document *d) {
  // A null document dumps as the single line "null", so comparing null with a built document fails
  // on the line count instead of dereferencing it.
  std::vector<std::string> out;
  if (!d) return {"null"};
  auto add = [&](std::string line) { out.push_back(std::move(line)); };
  auto u = [](uint64_t v) { return std::to_string(v); };
  add("counts nodes " + u(d->node_count) + "/" + u(d->node_cap) + " attrs " +
      u(d->attr_total) + "/" + u(d->attr_cap) + " names " + u(d->name_count) +
      "/" + u(d->name_cap) + " pool " + u(d->pool_used) + "/" + u(d->pool_cap) +
      " index " + u(d->index_size) + " mem " + u(d->mem_used) + "/" +
      u(d->max_memory) + " status " + u(d->status));
  add("decl version " + u(d->version_off) + "+" + u(d->version_len) +
      " encoding " + u(d->encoding_off) + "+" + u(d->encoding_len) +
      " standalone " + std::to_string(d->standalone));
  for (uint32_t i = 0; i < d->node_count; ++i) {
    const qel_node_rec &r = d->nodes[i];
    add("node " + u(i) + " kind " + u(r.kind) + " parent " + u(r.parent) +
        " first " + u(r.first_child) + " last " + u(r.last_child) + " next " +
        u(r.next_sibling) + " name " + u(r.name) + " text " + u(r.text_off) +
        "+" + u(r.text_len) + " attrs " + u(r.attr_first) + "+" +
        u(r.attr_count));
  }
  for (uint32_t i = 0; i < d->attr_total; ++i) {
    const qel_attr_rec &a = d->attrs[i];
    add("attr " + u(i) + " name " + u(a.name) + " value " + u(a.value_off) +
        "+" + u(a.value_len));
  }
  for (uint32_t i = 0; i < d->name_count; ++i) {
    const qel_name_rec &n = d->names[i];
    add("name " + u(i) + " " + u(n.uri_off) + "+" + u(n.uri_len) + " " +
        u(n.local_off) + "+" + u(n.local_len) + " " + u(n.prefix_off) + "+" +
        u(n.prefix_len));
  }
  add("ns decls " + u(d->decl_count) + "/" + u(d->decl_cap));
  for (uint32_t i = 0; i < d->decl_count; ++i) {
    const qel_ns_decl_rec &r = d->decls[i];
    add("ns decl " + u(i) + " node " + u(r.node) + " " + u(r.prefix_off) + "+" +
        u(r.prefix_len) + " " + u(r.uri_off) + "+" + u(r.uri_len));
  }
  // Slots holding 0 are skipped and the others print as slot:value, so two documents agree only if
  // the same names sit in the same slots.
  std::string index = "index";
  for (uint32_t i = 0; i < d->index_size; ++i)
    if (d->index[i]) index += " " + u(i) + ":" + u(d->index[i]);
  add(index);
  // The pool is copied up to pool_used with its length, so the NULs between strings are kept and
  // compared too.
  add("pool " + (d->pool
                     ? std::string(d->pool, static_cast<size_t>(d->pool_used))
                     : std::string()));
  return out;
}

// Expects two documents to be identical in every field and byte.
inline void expect_same_document(const qel_document *a, const qel_document *b,
                                 const std::string &what) {
  // Sizes are asserted first, so the line loop never indexes past the shorter dump; dump always
  // returns at least one line, so [0] exists.
  std::vector<std::string> da = dump(a), db = dump(b);
  ASSERT_EQ(da.size(), db.size()) << what << ": " << da[0] << " vs " << db[0];
  // ASSERT_EQ stops at the first differing line, so only the earliest difference is reported.
  for (size_t i = 0; i < da.size(); ++i)
    ASSERT_EQ(da[i], db[i]) << what << ": line " << i;
}

// The nodes as a reader sees them through the accessors, one line each:
//   N kind parent P {uri}local[prefix] "text" a={uri}n[p]="v" ...
// Name parts are shown only when not empty.
inline std::string show_name(const qel_qname &q) {
  // For uri "urn:u", local "a" and prefix "p" this gives "{urn:u}a[p]"; with empty uri and prefix
  // it is just "a".
  std::string out;
  if (q.uri.len) out += "{" + text_of(q.uri) + "}";
  out += text_of(q.local);
  if (q.prefix.len) out += "[" + text_of(q.prefix) + "]";
  return out;
}

inline std::vector<std::string> render(const qel_document *d) {
  // Indexed by the kind number; any kind outside 0..4 prints "?" rather than reading past the
  // table.
  static const char *const kinds[] = {"document", "element", "text", "comment",
                                      "pi"};
  std::vector<std::string> out;
  // Goes through the public accessors rather than the records, so it shows what a reader gets,
  // while dump shows the storage.
  for (uint32_t n = 0; n < qel_node_count(d); ++n) {
    int32_t k = qel_node_kind(d, n);
    std::string line =
        std::to_string(n) + " " + (k >= 0 && k <= 4 ? kinds[k] : "?") +
        " parent " +
        (qel_parent(d, n) == QEL_NONE ? std::string("-")
                                      : std::to_string(qel_parent(d, n)));
    std::string name = show_name(qel_node_name(d, n));
    if (!name.empty()) line += " " + name;
    if (k == QEL_NODE_TEXT || k == QEL_NODE_COMMENT || k == QEL_NODE_PI)
      line += " \"" + text_of(qel_node_text(d, n)) + "\"";
    for (uint32_t i = 0; i < qel_attr_count(d, n); ++i) {
      qel_attr a = qel_attr_at(d, n, i);
      line += " " + show_name(a.name) + "=\"" + text_of(a.value) + "\"";
    }
    out.push_back(line);
  }
  return out;
}

// The invariants of a finished document.
inline void expect_invariants(const qel_document *d) {
  ASSERT_NE(d, nullptr);
  ASSERT_GE(d->node_count, 2u);
  const qel_node_rec *nodes = d->nodes;
  EXPECT_EQ(nodes[0].kind, QEL_NODE_DOCUMENT);
  EXPECT_EQ(nodes[0].parent, QEL_NONE);
  EXPECT_EQ(nodes[0].next_sibling, QEL_NONE);
  bool element = false;
  uint32_t reached = 0;
  uint32_t next_attr = 0;
  // The string must end inside the used pool on a NUL at off+len; the sum is taken in 64 bits so
  // it cannot wrap. With off 4 and len 3, pool_used must exceed 7 and pool[7] must be '\0'.
  auto string_ok = [&](uint32_t off, uint32_t len) {
    return uint64_t(off) + len < d->pool_used && d->pool[off + len] == '\0';
  };
  for (uint32_t n = 0; n < d->node_count; ++n) {
    SCOPED_TRACE(n);
    const qel_node_rec &r = nodes[n];
    if (n > 0) {
      // A parent's index is always below its child's, which rules out cycles through parent links.
      EXPECT_LT(r.parent, n);
      EXPECT_NE(r.kind, QEL_NODE_DOCUMENT);
      EXPECT_LE(r.kind, QEL_NODE_PI);
    }
    element = element || r.kind == QEL_NODE_ELEMENT;
    EXPECT_EQ(r.first_child == QEL_NONE, r.last_child == QEL_NONE);
    if (r.kind != QEL_NODE_DOCUMENT && r.kind != QEL_NODE_ELEMENT) {
      EXPECT_EQ(r.first_child, QEL_NONE);
    }
    uint32_t prev = n, last = QEL_NONE;
    // ASSERT_LT stops before reading outside the array, and strictly rising indices guarantee the
    // chain ends.
    for (uint32_t c = r.first_child; c != QEL_NONE; c = nodes[c].next_sibling) {
      ASSERT_LT(c, d->node_count);
      EXPECT_GT(c, prev);
      EXPECT_EQ(nodes[c].parent, n);
      prev = last = c;
      // A node can only sit in its parent's chain and never twice in it, so reached equals
      // node_count - 1 only if every non-document node is linked exactly once.
      ++reached;
    }
    EXPECT_EQ(last, r.last_child);
    bool named = r.kind == QEL_NODE_ELEMENT || r.kind == QEL_NODE_PI;
    if (named) {
      EXPECT_LT(r.name, d->name_count);
    } else {
      EXPECT_EQ(r.name, QEL_NONE);
    }
    // The attributes of elements are stored contiguously in node order: elements with 2 and then 3
    // attributes must have attr_first 0 and 2, and next_attr ends at 5 = attr_total.
    if (r.kind == QEL_NODE_ELEMENT && r.attr_count) {
      EXPECT_EQ(r.attr_first, next_attr);
      next_attr += r.attr_count;
    } else {
      EXPECT_EQ(r.attr_first, 0u);
      EXPECT_EQ(r.attr_count, 0u);
    }
    // Kinds from QEL_NODE_TEXT on (text, comment, PI) carry a pool string; document and element
    // nodes must have zero offset plus length.
    if (r.kind >= QEL_NODE_TEXT) {
      EXPECT_TRUE(string_ok(r.text_off, r.text_len));
    } else {
      EXPECT_EQ(r.text_off + r.text_len, 0u);
    }
  }
  EXPECT_TRUE(element);
  EXPECT_EQ(reached, d->node_count - 1);
  EXPECT_EQ(next_attr, d->attr_total);
  for (uint32_t i = 0; i < d->attr_total; ++i) {
    EXPECT_LT(d->attrs[i].name, d->name_count);
    EXPECT_TRUE(string_ok(d->attrs[i].value_off, d->attrs[i].value_len));
  }
  // A nonzero slot holds a name number plus one; every name must sit in exactly one slot, with no
  // slot pointing past name_count.
  std::vector<int> seen(d->name_count, 0);
  for (uint32_t s = 0; s < d->index_size; ++s) {
    uint32_t v = d->index[s];
    if (v == 0) continue;
    ASSERT_LE(v, d->name_count);
    ++seen[v - 1];
  }
  for (uint32_t i = 0; i < d->name_count; ++i) {
    const qel_name_rec &nm = d->names[i];
    EXPECT_EQ(seen[i], 1) << "name " << i;
    EXPECT_TRUE(string_ok(nm.uri_off, nm.uri_len));
    EXPECT_TRUE(string_ok(nm.local_off, nm.local_len));
    EXPECT_TRUE(string_ok(nm.prefix_off, nm.prefix_len));
  }
  // Memory is exactly the capacities weighted 40, 12, 24, 4, 1 and 20. For example, caps 4 nodes,
  // 2 attrs, 2 names, 8 slots, 64 pool bytes and no decls give 160+24+48+32+64 = 328.
  EXPECT_EQ(d->mem_used,
            40 * uint64_t(d->node_cap) + 12 * uint64_t(d->attr_cap) +
                24 * uint64_t(d->name_cap) + 4 * uint64_t(d->index_size) +
                d->pool_cap + 20 * uint64_t(d->decl_cap));
  EXPECT_LE(d->mem_used, d->max_memory);
  EXPECT_EQ(d->status, QEL_OK);
}

}  // namespace doccmp

#endif  // QELML_TESTS_DOC_COMPARE_H
