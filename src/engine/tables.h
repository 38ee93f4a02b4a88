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

// Charges bytes that a sink holds to the stream's memory account (the
// stream's max_memory): false when that would exceed it.
QEL_INTERNAL bool stream_charge(qel_stream *stream, uint64_t bytes);

// How many times the stream's record document dropped its names: a sink
// that keeps what name numbers stand for forgets it when this changes.
QEL_INTERNAL uint64_t stream_names_epoch(const qel_stream *stream);

// The record stream of tables made with a record expression (null
// otherwise), still owned by the tables: the record pipe runs it on a
// worker thread.
QEL_INTERNAL qel_stream *tables_stream(qel_tables *t);

// Where the tables' record failed: the field or path of a table, or the
// record predicate (see qel_fault_site); all 0 when no evaluation failed.
QEL_INTERNAL void tables_fault_site(const qel_tables *t, qel_fault_site *site);

// Tables that hold rows only, shaped as t: the batch a consumer reads while
// t's stream goes on filling t on another thread.  Freed by qel_tables_free;
// the accessors (qel_tables_records to qel_tables_drop) read it as they read
// t.  QEL_ERR_MEMORY.
QEL_INTERNAL qel_status tables_batch_new(const qel_tables *t, qel_tables **out);

// Moves the oldest `records` held records of t (all of them when it holds
// fewer) into batch, which must hold none: t's buffers become the batch's
// and the batch's emptied ones t's, and the rows of later records are copied
// back into t.  Ids, parents, record numbers and whatever the next record
// needs stay with t, so rows continue as if nothing had moved.
// QEL_ERR_MEMORY leaves both as they were; QEL_ERR_INVALID_ARGUMENT when
// batch is not t's shape or still holds records.
QEL_INTERNAL qel_status tables_hand_over(qel_tables *t, qel_tables *batch,
                                         uint64_t records);

// Frees the buffers of a batch that holds no records, so that the next
// hand-over gives t empty buffers to grow rather than a full batch's worth;
// a batch that holds records is left as it is.
QEL_INTERNAL void tables_batch_trim(qel_tables *batch);

// The record stream of a survey made with a record expression (null
// otherwise), still owned by the survey.
QEL_INTERNAL qel_stream *survey_stream(qel_survey *survey);

// Sets the survey's encoding hook, as qel_stream_set_encoding_hook does;
// before the first feed only.
QEL_INTERNAL qel_status survey_set_encoding_hook(qel_survey *survey,
                                                 qel_encoding_hook hook,
                                                 void *hook_data);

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
