// A batch of rows: the column buffers a record stream fills and hands over
// whole.  A batch belongs to one thread at a time -- the stream's while it
// fills it, the consumer's once handed over -- and moves between them
// without copying (stream_take_rows swaps buffers).
#ifndef QELML_ENGINE_ROWS_H
#define QELML_ENGINE_ROWS_H

#include "record_query.h"

// One value: len bytes at off in the batch's values, and a hash of them
// that the worker computes as it hands the batch over (stream_take_rows), so
// that the consumer can reuse what it made of an equal value without hashing
// it again.  len absent_len: no value.
struct qel_row_cell {
  uint64_t off;
  uint32_t len;
  uint32_t hash;
};
static_assert(sizeof(qel_row_cell) == 16, "a cell is 16 bytes");

constexpr uint32_t absent_len = UINT32_MAX;

struct qel_rows {
  qel_row_cell *cells;  // n_rows * n_fields, row by row
  uint64_t cell_cap;
  qel_bytes values;
  uint64_t n_rows;
  uint32_t n_fields;
};

inline const qel_row_cell *rows_cell(const qel_rows *r, uint64_t row,
                                     uint32_t field) {
  return r->cells + row * r->n_fields + field;
}

// The hash stored with each value.
inline uint32_t rows_hash(const char *p, uint64_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, static_cast<size_t>(n));
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 29;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Moves the n oldest held rows of the stream into `into` (whose rows are
// discarded first; its buffers are reused), keeping the rest held.  When n
// is every held row the buffers are swapped, not copied.  QEL_OK, or
// QEL_ERR_MEMORY when a buffer could not grow (nothing moved).
QEL_INTERNAL qel_status stream_take_rows(qel_stream *s, uint64_t n,
                                         qel_rows *into);

QEL_INTERNAL void rows_free(qel_rows *r);

// Sets the cancel check of the stream's later evaluations of fields and
// record predicates (null: none).  A cancelled one fails the stream with
// QEL_ERR_CANCELLED and a fault "field K: evaluation cancelled, on record
// N" (or "record predicate K: ...").
QEL_INTERNAL void stream_set_cancel(qel_stream *s, qel_cancel_check check,
                                    void *data);

// Where the stream's record failed (all 0 when no field or predicate of a
// record failed); table is 1, the stream's one table of rows.
QEL_INTERNAL void stream_fault_site(const qel_stream *s, qel_fault_site *site);

#endif  // QELML_ENGINE_ROWS_H
