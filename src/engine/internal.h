// Records and helpers shared inside the engine.  Nothing here is part of the
// public interface; qelml.h is.
#ifndef QELML_ENGINE_INTERNAL_H
#define QELML_ENGINE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qelml.h"

// Internal symbols stay out of the shared library's export table.
#if defined(__GNUC__) || defined(__clang__)
#define QEL_INTERNAL __attribute__((visibility("hidden")))
#else
#define QEL_INTERNAL
#endif

extern "C" {

// ---------------------------------------------------------------------------
// Allocation layer.  Every byte the engine (and Expat, through its memory
// suite) takes comes from here, so that a test build can make the n-th
// allocation fail and can check that nothing is left allocated.
//
// Blocks of QEL_LARGE_BLOCK bytes or more are mapped directly and advised for
// transparent huge pages where the platform has them: the document tables of
// a large input are touched once, front to back, and 4 KiB page faults would
// otherwise dominate the build.
// ---------------------------------------------------------------------------

QEL_INTERNAL void *qel_mem_alloc(size_t size);
QEL_INTERNAL void *qel_mem_calloc(size_t count, size_t size);
QEL_INTERNAL void *qel_mem_realloc(void *block, size_t size);
QEL_INTERNAL void qel_mem_free(void *block);
// The payload size a block was last allocated or resized to; 0 for null.
QEL_INTERNAL size_t qel_mem_size(const void *block);

// Fault injection and accounting, for tests.  qel_mem_fail_at(n) makes the
// n-th allocation request from now on (alloc, calloc, or realloc) fail; 0
// switches injection off.  qel_mem_requests() counts requests made since the
// last qel_mem_fail_at call; qel_mem_live() is the number of blocks
// currently allocated.
QEL_INTERNAL void qel_mem_fail_at(uint64_t n);
QEL_INTERNAL uint64_t qel_mem_requests(void);
QEL_INTERNAL int64_t qel_mem_live(void);

// Whether new large blocks are advised for huge pages (on by default); a
// block keeps the advice it was mapped with.  For benchmarks.
QEL_INTERNAL void qel_mem_use_huge_pages(int on);

// Growth of a block from the plain allocator (std::realloc), for memory that
// leaves the engine to be released with free(): the serializer's output.  It
// counts as a request for fault injection but not in qel_mem_live().
QEL_INTERNAL void *qel_mem_plain_realloc(void *block, size_t size);

// ---------------------------------------------------------------------------
// Status names (not exported; the R binding reads them).
// ---------------------------------------------------------------------------

QEL_INTERNAL const char *qel_status_name(qel_status status);

// ---------------------------------------------------------------------------
// Event parser, internal switches.
// ---------------------------------------------------------------------------

// For a client whose on_end handler ignores the name: end names are no longer
// split, and on_end receives a name whose three parts are empty with null
// data.  Every other event is unchanged.
QEL_INTERNAL void qel_parser_ignore_end_names(qel_parser *parser);

// Whether the parser holds input back while Expat has a long token pending,
// so that an Expat without reparse deferral does not rescan that token from
// its start on every chunk.  On by default only when the Expat the engine is
// built against lacks reparse deferral; tests and benchmarks switch it to
// compare both ways.  Must be called before the first feed.
QEL_INTERNAL void qel_parser_set_hold_back(qel_parser *parser, int on);

// The memory the parser has charged against max_memory so far: its own
// buffers plus Expat's growth beyond the working allowance.
QEL_INTERNAL uint64_t qel_parser_charged(const qel_parser *parser);

// The parser of a tree build, for the internal switches above.
QEL_INTERNAL qel_parser *qel_tree_parser(qel_tree *tree);

}  // extern "C"

// ---------------------------------------------------------------------------
// Document store.  Five flat arrays that refer to each other by 32-bit
// numbers and pool offsets; every growth is charged against max_memory before
// it is requested.
// ---------------------------------------------------------------------------

struct qel_node_rec {
  uint32_t parent;
  uint32_t first_child;
  uint32_t last_child;
  uint32_t next_sibling;
  uint32_t name;
  uint32_t text_off;
  uint32_t text_len;
  uint32_t attr_first;
  uint32_t attr_count;
  uint8_t kind;
};

struct qel_attr_rec {
  uint32_t name;
  uint32_t value_off;
  uint32_t value_len;
};

struct qel_name_rec {
  uint32_t uri_off, uri_len;
  uint32_t local_off, local_len;
  uint32_t prefix_off, prefix_len;
};

// The per-slot charges below are the sizes of the records; the memory budget
// depends on them, so they are pinned.
static_assert(sizeof(qel_node_rec) == 40, "node record is 40 bytes");
static_assert(sizeof(qel_attr_rec) == 12, "attribute record is 12 bytes");
static_assert(sizeof(qel_name_rec) == 24, "name record is 24 bytes");

enum : uint64_t {
  QEL_NODE_CHARGE = 40,
  QEL_ATTR_CHARGE = 12,
  QEL_NAME_CHARGE = 24,
  QEL_INDEX_CHARGE = 4,
};

struct qel_document {
  qel_node_rec *nodes;
  uint32_t node_count;
  uint32_t node_cap;
  qel_attr_rec *attrs;
  uint32_t attr_total;
  uint32_t attr_cap;
  qel_name_rec *names;
  uint32_t name_count;
  uint32_t name_cap;
  char *pool;
  uint64_t pool_used;
  uint64_t pool_cap;
  uint32_t *index;
  uint32_t index_size;
  uint64_t mem_used;
  uint64_t max_memory;
  uint32_t version_off;
  uint32_t version_len;
  uint32_t encoding_off;
  uint32_t encoding_len;
  int32_t standalone;
  qel_status status;
  // Names interned lately, by a cheap unkeyed fingerprint (slot value: name
  // index + 1; 0 empty).  Documents repeat a few names over and over, and a
  // hit, checked byte for byte, saves the keyed hash and the probe.  Input
  // can only make it miss.  Part of the record, so not charged.
  uint32_t recent[256];
};

// Store operations, used by the tree builder.  On failure each sets
// doc->status to QEL_ERR_MEMORY_LIMIT or QEL_ERR_MEMORY (or the status chosen
// for a value that does not fit the 32-bit fields) and leaves what it had
// already done in place.
QEL_INTERNAL qel_document *doc_create(uint64_t budget);
QEL_INTERNAL bool doc_charge(qel_document *doc, uint64_t bytes);
// Appending nodes and strings is the builder's inner loop, so the common
// case (room left) is inline here; growth is out of line in the store.
inline uint32_t doc_append_node(qel_document *doc, uint32_t parent,
                                uint8_t kind);
// Returns false on failure; *offset receives the pool offset of the copy
// (0 on failure).
inline bool doc_append_string(qel_document *doc, const char *bytes,
                              uint64_t length, uint32_t *offset);
QEL_INTERNAL bool doc_grow_nodes(qel_document *doc);
QEL_INTERNAL bool doc_append_string_grow(qel_document *doc, const char *bytes,
                                         uint64_t length, uint32_t *offset);
QEL_INTERNAL uint32_t doc_intern_name(qel_document *doc, const qel_qname *name);
QEL_INTERNAL bool doc_reserve_attrs(qel_document *doc, uint32_t n);
QEL_INTERNAL bool doc_rebuild_index(qel_document *doc, uint32_t size);

inline uint32_t doc_append_node(qel_document *doc, uint32_t parent,
                                uint8_t kind) {
  if (__builtin_expect(doc->node_count == doc->node_cap, 0) &&
      !doc_grow_nodes(doc))
    return QEL_NONE;
  const uint32_t n = doc->node_count++;
  qel_node_rec *nodes = doc->nodes;
  qel_node_rec &r = nodes[n];
  r.first_child = QEL_NONE;
  r.last_child = QEL_NONE;
  r.next_sibling = QEL_NONE;
  r.name = QEL_NONE;
  r.text_off = 0;
  r.text_len = 0;
  r.attr_first = 0;
  r.attr_count = 0;
  r.kind = kind;
  r.parent = parent;
  if (parent != QEL_NONE) {
    qel_node_rec &p = nodes[parent];
    if (p.last_child == QEL_NONE)
      p.first_child = n;
    else
      nodes[p.last_child].next_sibling = n;
    p.last_child = n;
  }
  return n;
}

inline bool doc_append_string(qel_document *doc, const char *bytes,
                              uint64_t length, uint32_t *offset) {
  const uint64_t used = doc->pool_used;
  // Room for the bytes and their NUL, and the pool stays within UINT32_MAX
  // bytes (used + length cannot wrap: length < pool_cap - used <= 2^32).
  if (__builtin_expect(
          length < doc->pool_cap - used && used + length < UINT32_MAX, 1)) {
    char *dst = doc->pool + used;
    if (length != 0) std::memcpy(dst, bytes, static_cast<size_t>(length));
    dst[length] = '\0';
    doc->pool_used = used + length + 1;
    *offset = static_cast<uint32_t>(used);
    return true;
  }
  return doc_append_string_grow(doc, bytes, length, offset);
}

// The unkeyed FNV-1a hash of URI, 0x01, local name, 0x01, prefix.
QEL_INTERNAL uint32_t qname_hash_fnv(const qel_qname *name);
// The hash the name index uses: SipHash-1-3 under a key drawn once per
// process, so that input cannot choose names that collide.  It reads each
// component padded to 8-byte words, then the three lengths.
QEL_INTERNAL uint32_t qname_hash(const qel_qname *name);

// ---------------------------------------------------------------------------
// Tree builder.  The cursor is the user data of the builder's handlers; the
// node table's parent links serve as the stack of open elements.
// ---------------------------------------------------------------------------

struct qel_tree_cursor {
  qel_document *doc;
  uint32_t current;  // where the next node is appended; QEL_NONE before node 0
};

struct qel_tree {
  qel_document *doc;  // owned until qel_tree_end hands it over
  qel_tree_cursor cursor;
  qel_parser *parser;
};

#endif  // QELML_ENGINE_INTERNAL_H
