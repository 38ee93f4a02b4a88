// Pieces shared by the record extractor and its other clients: the linked
// tables and the structure survey take each completed record from it
// instead of a row of field values.
#ifndef QELML_ENGINE_TABLES_H
#define QELML_ENGINE_TABLES_H

#include "record_query.h"

// Called with each record that passed its predicates, on the record
// document; a status other than QEL_OK stops the parse with that status.
typedef qel_status (*stream_record_fn)(void *user, const qel_document *doc,
                                       uint32_t record);

// Hands completed records to fn instead of evaluating fields; the stream
// then keeps no rows.  Set before the first feed.
QEL_INTERNAL void stream_set_sink(qel_stream *stream, stream_record_fn fn,
                                  void *user);

// The record stream of tables made with a record expression (null
// otherwise), still owned by the tables: the record pipe runs it on a
// worker thread.
QEL_INTERNAL qel_stream *tables_stream(qel_tables *t);

// The node after the last descendant of node: its next sibling, or that of
// its nearest ancestor that has one; the node count when there is none.
inline uint32_t subtree_end(const qel_document *doc, uint32_t node) {
  while (node != QEL_NONE && node < doc->node_count) {
    const uint32_t next = doc->nodes[node].next_sibling;
    if (next != QEL_NONE) return next;
    node = doc->nodes[node].parent;
  }
  return doc->node_count;
}

// Whether text has a character other than XML white space.
inline bool has_non_space(const char *p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

// Whether an element has a non-white-space text child.
inline bool has_own_text(const qel_document *doc, uint32_t node) {
  for (uint32_t k = doc->nodes[node].first_child; k != QEL_NONE;
       k = doc->nodes[k].next_sibling) {
    const qel_node_rec &r = doc->nodes[k];
    if (r.kind == QEL_NODE_TEXT &&
        has_non_space(doc->pool + r.text_off, r.text_len))
      return true;
  }
  return false;
}

#endif  // QELML_ENGINE_TABLES_H
