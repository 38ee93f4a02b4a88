// What the record extractor asks of a query language: does a completed
// record pass its predicates, and what is the value of field i on it.  The
// record sits in a small document of its own, under copies of its
// ancestors (names and attributes only).
#ifndef QELML_ENGINE_RECORD_QUERY_H
#define QELML_ENGINE_RECORD_QUERY_H

#include "internal.h"

// A growable byte buffer on the allocation layer.
struct qel_bytes {
  char *data;
  uint64_t len;
  uint64_t cap;
};

QEL_INTERNAL bool bytes_reserve(qel_bytes *b, uint64_t extra);
inline bool bytes_append(qel_bytes *b, const char *data, uint64_t len) {
  if (b->cap - b->len < len && !bytes_reserve(b, len)) return false;
  if (len != 0) std::memcpy(b->data + b->len, data, static_cast<size_t>(len));
  b->len += len;
  return true;
}
QEL_INTERNAL void bytes_free(qel_bytes *b);

// Prefix bindings for name tests: prefix[i] stands for uri[i].  Both arrays
// hold NUL-terminated strings and are only read during compilation.
struct qel_bindings {
  const char *const *prefix;
  const char *const *uri;
  uint32_t count;
};

// The namespace URI bound to a prefix of len bytes, or null when it is
// unbound.  "xml" is always bound.
QEL_INTERNAL const char *bindings_lookup(const qel_bindings *ns,
                                         const char *prefix, size_t len);

// The node after the last descendant of node: its next sibling, or that of
// its nearest ancestor that has one; the node count when there is none.
QEL_INTERNAL uint32_t subtree_end(const qel_document *doc, uint32_t node);

// Appends the string-value of a node: the text of an element (or the
// document) and of its descendants, in document order; a text node's own
// text.  False: out of memory.
QEL_INTERNAL bool append_string_value(const qel_document *doc, uint32_t node,
                                      qel_bytes *out);

// The string-value of a node as one slice: in place when it is one text
// (a text node, or an element holding one text node), otherwise gathered
// into scratch, which is emptied first.  False: out of memory.
QEL_INTERNAL bool string_value(const qel_document *doc, uint32_t node,
                               qel_bytes *scratch, qel_slice *out);

// Plain child paths ("a", "a/b", "a/@x", "@x"; unprefixed names) read off a
// document without the XPath evaluator, in time linear in the width of the
// nodes they pass whatever their number.  Fields that are not plain paths
// are left to the evaluator (plain_field_fits is false for them).
struct qel_plain_fields;

// Compiles n field expressions.  QEL_ERR_MEMORY.
QEL_INTERNAL qel_status plain_fields_new(qel_plain_fields **out,
                                         const char *const *fields, uint32_t n);

// Whether field i is a plain path whose reading from node cannot spend
// more than budget evaluator units.
QEL_INTERNAL bool plain_field_fits(const qel_plain_fields *p, uint32_t i,
                                   const qel_document *doc, uint32_t node,
                                   uint64_t budget);

// Appends the value of plain field i from node to out: 1 found, 0 the path
// selects nothing (nothing appended), -1 out of memory (nothing appended).
QEL_INTERNAL int plain_field(qel_plain_fields *p, uint32_t i,
                             const qel_document *doc, uint32_t node,
                             qel_bytes *out);

// Later calls are about another row: what was gathered of the last row's
// nodes goes.
QEL_INTERNAL void plain_fields_next_row(qel_plain_fields *p);

// What was learnt of the document's name numbers goes (the names were
// cleared, or the next row is of another document).
QEL_INTERNAL void plain_fields_forget_names(qel_plain_fields *p);

QEL_INTERNAL void plain_fields_free(qel_plain_fields *p);

struct qel_record_query;

// Compiles the record's predicates (n_preds expressions, each a boolean
// test of the record; a number, which would test a position, is refused) and
// its fields (n_fields expressions, each evaluated as a string from the
// record).  On a bad expression returns QEL_ERR_INVALID_ARGUMENT with a message
// naming the expression and the position of the fault in message (256 bytes);
// QEL_ERR_MEMORY when allocation fails.  *out is null on failure.
QEL_INTERNAL qel_status rq_compile(qel_record_query **out,
                                   const char *const *preds, uint32_t n_preds,
                                   const char *const *fields, uint32_t n_fields,
                                   const qel_bindings *ns, char *message);

// Whether the record passes every predicate.
QEL_INTERNAL qel_status rq_passes(qel_record_query *q, const qel_document *doc,
                                  uint32_t record, bool *pass);

// Appends the value of field i to out; *present is false (and nothing is
// appended) when the field selects nothing.
QEL_INTERNAL qel_status rq_field(qel_record_query *q, uint32_t i,
                                 const qel_document *doc, uint32_t record,
                                 qel_bytes *out, bool *present);

// Fields read what they learn of the document's names from record to record,
// as long as each name number keeps standing for the same name; the caller
// says when that stops (the document's names were cleared).
QEL_INTERNAL void rq_forget_names(qel_record_query *q);

// The next rq_field calls are about another row (or the record document
// changed): what the fields learnt of the last row's nodes goes.
QEL_INTERNAL void rq_next_row(qel_record_query *q);

// Sets the work budget of each later evaluation (0: the default).
QEL_INTERNAL void rq_set_budget(qel_record_query *q, uint64_t units);

// Sets the cancel check of later evaluations (null: none); a cancelled
// evaluation fails with QEL_ERR_CANCELLED and a fault ending in "evaluation
// cancelled".
QEL_INTERNAL void rq_set_cancel(qel_record_query *q, qel_cancel_check check,
                                void *data);

// Why the last failed rq_passes or rq_field call failed.
QEL_INTERNAL const char *rq_fault(const qel_record_query *q);

// Where a record's evaluation failed, for a caller that names what failed
// rather than reading it back out of a message.  Numbers count from 1; 0
// where they do not apply (a predicate, not a field; a table's path).
// xpath_code is the evaluator's code (qel_xpath_error's; 7 the work
// budget, 10 a cancelled evaluation), 0 when no evaluation failed.
struct qel_fault_site {
  uint64_t record;
  uint32_t table;
  uint32_t field;
  uint32_t predicate;
  uint32_t xpath_code;
};

// The field or predicate of the last failed rq_passes or rq_field call
// (record and table are left 0 for the caller to fill).
QEL_INTERNAL void rq_fault_site(const qel_record_query *q,
                                qel_fault_site *site);

QEL_INTERNAL void rq_free(qel_record_query *q);

#endif  // QELML_ENGINE_RECORD_QUERY_H
