// A multibyte encoding described completely as tables, so that the
// conversion Expat calls for each multibyte character (the `convert` of a
// qel_encoding_map) reads memory only.  The tables are built once, when the
// encoding is met, by whoever knows the encoding (the package asks R's
// iconv, on R's thread); the record pipe's worker then converts without
// calling back.
//
// A table is 256 entries, one per byte: a code point (the bytes so far are a
// whole character), -1 (never valid), or -(2 + k) (a character goes on; its
// next byte is looked up in table k).  Table 0 is looked up with a
// character's first byte; a lead byte of an n-byte character leads through
// n - 1 tables: one for a double-byte encoding's trail bytes (Shift_JIS,
// GBK, Big5), two for EUC-JP's three-byte characters.  Header only: the
// package's encoding hook and the native tests build it.
#ifndef QELML_ENGINE_ENCODING_TABLE_H
#define QELML_ENGINE_ENCODING_TABLE_H

#include <cstdint>
#include <cstdlib>

#include "qelml.h"

struct qel_encoding_table {
  int32_t *entries;  // n_tables * 256
  uint32_t n_tables;
  uint32_t cap;
};

// What n bytes are, from the encoding's initial state: a code point (one
// whole character), encoding_probe_invalid, or encoding_probe_incomplete
// (the start of a longer character).
typedef int32_t (*encoding_probe)(void *data, const unsigned char *bytes,
                                  size_t n);
constexpr int32_t encoding_probe_invalid = -1;
constexpr int32_t encoding_probe_incomplete = -2;

namespace encoding_table_detail {

inline int32_t add_table(qel_encoding_table *t) {
  if (t->n_tables == t->cap) {
    const uint32_t cap = t->cap ? t->cap * 2 : 16;
    void *grown = std::realloc(t->entries, size_t(cap) * 256 * sizeof(int32_t));
    if (!grown) return -1;
    t->entries = static_cast<int32_t *>(grown);
    t->cap = cap;
  }
  int32_t *e = t->entries + size_t(t->n_tables) * 256;
  for (int i = 0; i < 256; ++i) e[i] = -1;
  return static_cast<int32_t>(t->n_tables++);
}

// Fills table k for characters of n bytes whose first `have` bytes are
// bytes[0..have).  False when memory ran out.
inline bool fill(qel_encoding_table *t, int32_t k, unsigned char *bytes,
                 size_t have, size_t n, encoding_probe probe, void *data) {
  for (int next = 0; next < 256; ++next) {
    bytes[have] = static_cast<unsigned char>(next);
    const int32_t r = probe(data, bytes, have + 1);
    int32_t value = -1;
    if (have + 1 == n) {
      if (r >= 0 && r <= 0x10FFFF) value = r;
    } else if (r == encoding_probe_incomplete) {
      const int32_t child = add_table(t);
      if (child < 0) return false;
      if (!fill(t, child, bytes, have + 1, n, probe, data)) return false;
      value = -(2 + child);
    }
    t->entries[size_t(k) * 256 + size_t(next)] = value;
  }
  return true;
}

}  // namespace encoding_table_detail

// Builds the tables of every multibyte character that map announces (a byte
// b with map->map[b] = -n starts characters of n bytes, 2 <= n <= 4), asking
// probe.  QEL_OK, or QEL_ERR_MEMORY (*t then holds nothing).
inline qel_status encoding_table_build(qel_encoding_table *t,
                                       const qel_encoding_map *map,
                                       encoding_probe probe, void *data) {
  using namespace encoding_table_detail;
  *t = qel_encoding_table{};
  bool ok = add_table(t) == 0;
  for (int b = 0; ok && b < 256; ++b) {
    const int32_t m = map->map[b];
    if (m > -2 || m < -4) continue;
    unsigned char bytes[4] = {static_cast<unsigned char>(b), 0, 0, 0};
    const int32_t k = add_table(t);
    ok = k >= 0 && fill(t, k, bytes, 1, static_cast<size_t>(-m), probe, data);
    if (ok) t->entries[b] = -(2 + k);
  }
  if (!ok) {
    std::free(t->entries);
    *t = qel_encoding_table{};
    return QEL_ERR_MEMORY;
  }
  return QEL_OK;
}

// The code point of the multibyte character at s (as long as its first byte
// says), or -1: the `convert` of a qel_encoding_map whose data is the table.
inline int32_t encoding_table_convert(void *data, const char *s) {
  const qel_encoding_table *t = static_cast<const qel_encoding_table *>(data);
  const int32_t *table = t->entries;
  for (int i = 0; i < 4; ++i) {
    const int32_t v = table[static_cast<unsigned char>(s[i])];
    if (v >= 0) return i == 0 ? -1 : v;
    if (v == -1) return -1;
    table = t->entries + size_t(-(v + 2)) * 256;
  }
  return -1;
}

// The `release` of such a map, whose data is a qel_encoding_table that
// std::malloc made: frees its tables and the struct.
inline void encoding_table_free(void *data) {
  qel_encoding_table *t = static_cast<qel_encoding_table *>(data);
  if (!t) return;
  std::free(t->entries);
  std::free(t);
}

#endif  // QELML_ENGINE_ENCODING_TABLE_H
