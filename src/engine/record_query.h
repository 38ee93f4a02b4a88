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
