// Records and helpers shared inside the engine.  Nothing here is part of the
// public interface; qelml.h is.
#ifndef QELML_ENGINE_INTERNAL_H
#define QELML_ENGINE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "name_chars.h"
#include "qelml.h"
// Also defines QEL_INTERNAL, which keeps internal symbols out of the shared
// library's export table.
#include "status_names.h"

extern "C" {

// ---------------------------------------------------------------------------
// Allocation layer.  Every byte the engine (and Expat, through its memory
// suite) takes comes from here, so that a test build can make the n-th
// allocation fail and can check that nothing is left allocated.
//
// Blocks of 1 MiB or more (large_block in alloc.cpp) are mapped directly and
// advised for transparent huge pages where the platform has them: the
// document tables of a large input are touched once, front to back, and 4 KiB
// page faults would otherwise dominate the build.  A few such mappings of
// freed blocks are kept and reused, so that repeated builds do not pay the
// kernel to zero fresh pages each time.
// ---------------------------------------------------------------------------

QEL_INTERNAL void *qel_mem_alloc(size_t size);
QEL_INTERNAL void *qel_mem_calloc(size_t count, size_t size);
QEL_INTERNAL void *qel_mem_realloc(void *block, size_t size);
QEL_INTERNAL void qel_mem_free(void *block);
// Frees a block whose memory is not asked for again soon: a large block's
// mapping goes back to the system at once instead of into the cache of
// freed mappings.
QEL_INTERNAL void qel_mem_free_returned(void *block);
// The payload size a block was last allocated or resized to; 0 for null.
QEL_INTERNAL size_t qel_mem_size(const void *block);

// Fault injection and accounting, for tests.  qel_mem_fail_at(n) makes the
// n-th allocation request from now on (alloc, calloc, or realloc, on any
// thread) fail; 0 switches injection off.  qel_mem_requests() counts
// requests made since the last qel_mem_fail_at call; qel_mem_live() is the
// number of blocks currently allocated.  The counters are atomic, so all
// three may be called from any thread, and allocation may happen on any.
QEL_INTERNAL void qel_mem_fail_at(uint64_t n);
QEL_INTERNAL uint64_t qel_mem_requests(void);
QEL_INTERNAL int64_t qel_mem_live(void);

// Mappings of freed large blocks kept for reuse (see alloc.cpp): the bytes
// held now, and a call that returns them all to the system.
QEL_INTERNAL uint64_t qel_mem_cached(void);
QEL_INTERNAL void qel_mem_release_cache(void);

#ifdef QEL_TEST_HOOKS
// Whether freed mappings are kept for reuse (on by default); switching it off
// also empties the cache.  For tests and benchmarks, like the next.
QEL_INTERNAL void qel_mem_use_cache(int on);
// Whether new large blocks are advised for huge pages (on by default); a
// block keeps the advice it was mapped with.  For benchmarks; only in builds
// with QEL_TEST_HOOKS (the CMake build), never in the package.
QEL_INTERNAL void qel_mem_use_huge_pages(int on);
#endif

// Growth of a block from the plain allocator (std::realloc), for memory that
// leaves the engine to be released with free(): the serializer's output.  It
// counts as a request for fault injection but not in qel_mem_live().
QEL_INTERNAL void *qel_mem_plain_realloc(void *block, size_t size);

// ---------------------------------------------------------------------------
// Event parser, internal switches.
// ---------------------------------------------------------------------------

// For a client whose on_end handler ignores the name: end names are no longer
// split, and on_end receives a name whose three parts are empty with null
// data.  Every other event is unchanged.
QEL_INTERNAL void qel_parser_ignore_end_names(qel_parser *parser);

// ---------------------------------------------------------------------------
// Operating-system randomness (the name index's hash key).
// ---------------------------------------------------------------------------

// Fills out with len random bytes from the operating system's source and
// sets *source to its name ("getrandom", "/dev/urandom", "arc4random_buf",
// "BCryptGenRandom").  Returns false, with *source null, when no source
// delivered; the hash key then falls back to process-specific values.
QEL_INTERNAL bool qel_os_random(void *out, size_t len, const char **source);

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

// Sets the count of nodes that max_nodes bounds.  The record extractor counts
// each record from its own start, so that max_nodes bounds one record and not
// the whole stream.
QEL_INTERNAL void qel_parser_set_node_count(qel_parser *parser, uint32_t n);

// Start tags as Expat reports them, for a client that resolves names itself
// (the tree builder): the joined name (namespace URI, local name and prefix
// separated by form feeds, as qel_split_name reads it) and n attributes as
// name/value string pairs, NUL-terminated, a null value read as empty.
// Every check on_start would have seen is made first; the handler replaces
// on_start.  Set before the first feed.
typedef int32_t (*qel_raw_start_handler)(void *user_data, const char *name,
                                         const char **attrs, uint64_t n);
QEL_INTERNAL void qel_parser_raw_starts(qel_parser *parser,
                                        qel_raw_start_handler handler);
// A name as Expat joins it, split into its parts; absent parts have null
// data.  The slices point into s.
QEL_INTERNAL qel_qname qel_split_name(const char *s);

// Text runs written straight into a client's memory (the tree builder's
// pool) instead of the parser's buffer, saving a copy of long runs.  The
// parser asks room(user_data, need, &room, &status) for a place holding the
// run's bytes so far at its start with space for need bytes in all; the
// client answers with that place and the bytes it has there (at least need),
// or null when it cannot.  With a null answer and status QEL_OK the run
// continues in the parser's buffer; another status fails the parse (an
// allocation the client was refused).  Between the first request of a run
// and its on_text the client must not write there; on_text receives a slice
// at that place, which the client may keep where it is.  A namespace
// declaration reported meanwhile leaves it where it is.
// The parser's charges do not change.
typedef char *(*qel_text_room_fn)(void *user_data, uint64_t need,
                                  uint64_t *room, int32_t *status);
QEL_INTERNAL void qel_parser_gather_text(qel_parser *parser,
                                         qel_text_room_fn room);
// The same client's memory described for the parser to read directly, so
// that short runs start there too without a call: *base + *used is where
// free memory starts and *cap - *used how much there is; a run is placed
// there only if *used + its length + 1 stays within limit.  Only with
// qel_parser_gather_text, whose room function must describe the same place;
// qel_parser_gather_text(parser, nullptr) takes the window away too.
QEL_INTERNAL void qel_parser_gather_window(qel_parser *parser,
                                           char *const *base,
                                           const uint64_t *used,
                                           const uint64_t *cap, uint64_t limit);

// Hands every later event to other handlers: on_start is replaced by
// raw_start (never null), text runs are gathered through room (never null,
// describing the window set before) and user_data goes to all of them.  May
// be called from inside a handler, for the events after it: the record
// extractor gives each record's events to the tree builder directly.
QEL_INTERNAL void qel_parser_set_client(qel_parser *parser,
                                        const qel_handlers *handlers,
                                        qel_raw_start_handler raw_start,
                                        qel_text_room_fn room, void *user_data);

// Namespace declarations as the source wrote them, for a client that keeps
// them (the tree builder).  The handler is called for each declaration of a
// start tag, in source order, before that element's on_start (and before
// the text run pending before the start tag is delivered); an empty prefix
// is the default namespace and an empty URI its undeclaration.  The
// slices live for the call.  A non-zero result stops the parse like any
// handler's.  Declarations do not count as attributes or nodes.
typedef int32_t (*qel_ns_decl_handler)(void *user_data, const qel_slice *prefix,
                                       const qel_slice *uri);
QEL_INTERNAL void qel_parser_keep_ns_decls(qel_parser *parser,
                                           qel_ns_decl_handler handler);
// Charges a client's scratch memory (the tree builder's) to the parser's
// account: QEL_OK, or QEL_ERR_MEMORY_LIMIT with nothing charged.  The
// client returns the status from its handler.
QEL_INTERNAL qel_status qel_parser_charge_client(qel_parser *parser,
                                                 uint64_t bytes);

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

// A kept namespace declaration: xmlns:prefix="uri" as the source made it on
// an element, kept because a QName in content (an attribute value or a text
// run in its scope) uses the prefix.  The serializer writes every other
// declaration from the names themselves; these it cannot see there.  The
// table is sorted by node when the build ends.
struct qel_ns_decl_rec {
  uint32_t node;  // the element that made it
  uint32_t prefix_off, prefix_len;
  uint32_t uri_off, uri_len;
};

// The per-slot charges below are the sizes of the records; the memory budget
// depends on them, so they are pinned.
static_assert(sizeof(qel_node_rec) == 40, "node record is 40 bytes");
static_assert(sizeof(qel_attr_rec) == 12, "attribute record is 12 bytes");
static_assert(sizeof(qel_name_rec) == 24, "name record is 24 bytes");
static_assert(sizeof(qel_ns_decl_rec) == 20, "declaration record is 20 bytes");

enum : uint64_t {
  QEL_NODE_CHARGE = 40,
  QEL_ATTR_CHARGE = 12,
  QEL_NAME_CHARGE = 24,
  QEL_INDEX_CHARGE = 4,
  QEL_NS_DECL_CHARGE = 20,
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
  // Kept namespace declarations, a sixth array: nothing is allocated or
  // charged until the first is kept, so documents without any cost exactly
  // what the five arrays do.  16 slots at first, then doubling, 20 bytes
  // charged per slot.
  qel_ns_decl_rec *decls;
  uint32_t decl_count;
  uint32_t decl_cap;
};

// Store operations, used by the tree builder.  On failure each sets
// doc->status to QEL_ERR_MEMORY_LIMIT or QEL_ERR_MEMORY (or the status chosen
// for a value that does not fit the 32-bit fields) and leaves what it had
// already done in place.
QEL_INTERNAL qel_document *doc_create(uint64_t budget);
QEL_INTERNAL bool doc_charge(qel_document *doc, uint64_t bytes);
// Appending nodes and strings is the builder's inner loop, so the common
// case (room left) is inline here; growth is out of line in the store.
// Makes node n the last child of parent.
inline void doc_link_last_child(qel_node_rec *nodes, uint32_t parent,
                                uint32_t n) {
  qel_node_rec &p = nodes[parent];
  if (p.last_child == QEL_NONE)
    p.first_child = n;
  else
    nodes[p.last_child].next_sibling = n;
  p.last_child = n;
}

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

// Names as Expat joins them, remembered with the name each was interned as:
// a builder's cache, so that a name seen before is found by comparing its
// bytes, without splitting, hashing or probing.  Two-way sets; names of
// QEL_RAW_NAME_BYTES or more are not kept.  All zero is empty.
enum : uint32_t { QEL_RAW_NAME_SLOTS = 64, QEL_RAW_NAME_BYTES = 56 };
struct qel_raw_name {
  uint32_t name;
  uint32_t len;  // 0: empty slot
  char raw[QEL_RAW_NAME_BYTES];
};
struct qel_raw_names {
  qel_raw_name slots[QEL_RAW_NAME_SLOTS];
};
// doc_intern_name of qel_split_name(raw), through the cache: the same
// result and the same failures.
QEL_INTERNAL uint32_t doc_intern_raw_name(qel_document *doc,
                                          qel_raw_names *cache,
                                          const char *raw);
// Room at the end of the pool for need bytes, growing it (and charging the
// growth) as appending them would: the place, with *room set to the bytes
// there; null when the pool cannot hold them.  A refusal by the budget or
// the pool's limit leaves the document as it was (appending finds the same
// refusal later); a refusal by the allocator sets its status.  The
// builder gathers text runs there (qel_parser_gather_text).
inline char *doc_pool_room(qel_document *doc, uint64_t need, uint64_t *room);
QEL_INTERNAL char *doc_pool_room_grow(qel_document *doc, uint64_t need,
                                      uint64_t *room);
// Keeps the length bytes already written at the end of the pool as a string
// (adding its NUL), as doc_append_string would have; room for them and the
// NUL must have been made.
inline bool doc_keep_pool_tail(qel_document *doc, uint64_t length,
                               uint32_t *offset);
QEL_INTERNAL bool doc_reserve_attrs(qel_document *doc, uint32_t n);
QEL_INTERNAL bool doc_rebuild_index(qel_document *doc, uint32_t size);
// Empties a document for reuse: no nodes, names, attributes or strings, and
// no XML declaration, while every array keeps its memory and its charge.
QEL_INTERNAL void doc_clear(qel_document *doc);
// The same, except that the interned names stay (their strings move to the
// front of the pool): documents built one after another from the same
// vocabulary then find their names already there.
QEL_INTERNAL void doc_clear_keeping_names(qel_document *doc);

// What a document holds at one moment, for doc_truncate_keeping_names.
struct qel_doc_mark {
  uint32_t node_count;
  uint32_t attr_total;
  uint32_t name_count;
  uint64_t pool_used;
};
QEL_INTERNAL void doc_mark(const qel_document *doc, qel_doc_mark *mark);
// Takes a document back to what it held at the mark (nodes, attributes,
// strings), except that the names interned since stay: their strings move
// down to where the mark's pool ended, and *mark is updated to the result.
// The kept nodes lose their links to the nodes dropped.  No XML declaration
// or kept namespace declaration stays.  A record stream reuses its records'
// ancestors this way instead of rebuilding them for every record.
QEL_INTERNAL void doc_truncate_keeping_names(qel_document *doc,
                                             qel_doc_mark *mark);

// Keeps a declaration that node made: its prefix and URI are copied into the
// pool, and the record appended.  The table is allocated at the first.
QEL_INTERNAL bool doc_keep_ns_decl(qel_document *doc, uint32_t node,
                                   const qel_slice *prefix,
                                   const qel_slice *uri);
// Sorts the kept declarations by node, as a finished document has them.
QEL_INTERNAL void doc_sort_ns_decls(qel_document *doc);

// Reading the kept declarations back (the serializer).  Records are
// numbered from 0 to doc_ns_decl_count - 1 in node order; doc_ns_decl_first
// gives the number of the first record whose node is at least the given one
// (the count when there is none).  doc_ns_decl_at gives a record's node and
// its two strings (QEL_NONE and empty slices past the end).
QEL_INTERNAL uint32_t doc_ns_decl_count(const qel_document *doc);
QEL_INTERNAL uint32_t doc_ns_decl_first(const qel_document *doc, uint32_t node);
QEL_INTERNAL uint32_t doc_ns_decl_at(const qel_document *doc, uint32_t k,
                                     qel_slice *prefix, qel_slice *uri);

// Fills *error (when not null) with status and message, every other field
// zero.
QEL_INTERNAL void qel_fill_error(qel_error *error, qel_status status,
                                 const char *message);

// The start the record verbs' constructors share: *options becomes the
// defaults (kept in *defaults) when null, and the object is allocated
// zeroed; null, with error filled, when that fails.
template <class T>
T *qel_new_zeroed(const qel_options **options, qel_options *defaults,
                  qel_error *error) {
  if (!*options) {
    qel_options_init(defaults);
    *options = defaults;
  }
  T *obj = static_cast<T *>(qel_mem_calloc(1, sizeof(T)));
  if (!obj) qel_fill_error(error, QEL_ERR_MEMORY, "out of memory");
  return obj;
}

// Keeps the first failure of a verb's object (one with fault_status and a
// fault message of 256 bytes); returns st.
template <class T>
qel_status qel_keep_fault(T *x, qel_status st, const char *message) {
  if (x->fault_status == QEL_OK) {
    x->fault_status = st;
    std::snprintf(x->fault, sizeof x->fault, "%s", message);
  }
  return st;
}

// Names byte by byte, for the lexers that find names in expressions and
// content: an ASCII byte as the generated table of name characters
// (name_chars.h) has it, and every byte from 0x80 on as a start character,
// being part of a UTF-8 sequence whose character the tokenizer (or the
// document verifier, character by character) checks.  2: a name may start
// with the byte; 1: it may follow; 0: neither.  No colon.
struct qel_name_byte_classes {
  uint8_t of[256];
};
constexpr qel_name_byte_classes qel_make_name_byte_classes() {
  qel_name_byte_classes t{};
  for (uint32_t c = 0; c < 256; ++c) {
    uint8_t k = c >= 0x80 ? 2 : 0;
    for (const qel_name_range &r : qel_name_ranges) {
      if (c >= 0x80 || r.first > c) break;
      if (c <= r.last) k = r.start ? 2 : 1;
    }
    t.of[c] = k;
  }
  return t;
}
inline constexpr qel_name_byte_classes qel_name_bytes =
    qel_make_name_byte_classes();
static_assert(qel_name_bytes.of[0x61] == 2 &&      // a
                  qel_name_bytes.of[0x5F] == 2 &&  // _
                  qel_name_bytes.of[0x39] == 1 &&  // 9
                  qel_name_bytes.of[0x2E] == 1 &&  // .
                  qel_name_bytes.of[0x3A] == 0 &&  // :
                  qel_name_bytes.of[0x2F] == 0 &&  // /
                  qel_name_bytes.of[0x80] == 2,
              "name bytes as the table has them");

inline bool qel_name_start_byte(unsigned char c) {
  return qel_name_bytes.of[c] == 2;
}
inline bool qel_ncname_byte(unsigned char c) {
  return qel_name_bytes.of[c] != 0;
}

// QName-like tokens in content: a name start character, name characters up
// to a colon, and a name start character after it.  A token starts at the
// beginning of the text or after a byte that cannot occur in a name, so
// "a:b:c" holds one token (prefix a) and "see: here" none.
inline bool qel_name_byte(unsigned char c) {
  return qel_ncname_byte(c) || c == ':';
}

// Finds the next token's prefix in text from *pos on; false when there is
// none.  *pos moves past the token's colon.
inline bool qel_next_qname_token(const char *text, uint64_t len, uint64_t *pos,
                                 qel_slice *prefix) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  uint64_t i = *pos;
  while (i < len) {
    const void *hit = std::memchr(p + i, ':', static_cast<size_t>(len - i));
    if (!hit) break;
    const uint64_t colon = static_cast<const unsigned char *>(hit) - p;
    i = colon + 1;
    if (i >= len || !qel_name_start_byte(p[i])) continue;
    uint64_t start = colon;
    while (start > 0 && p[start - 1] != ':' && qel_name_byte(p[start - 1]))
      --start;
    if (start == colon || !qel_name_start_byte(p[start])) continue;
    if (start > 0 && qel_name_byte(p[start - 1])) continue;  // after "x:"
    *pos = i;
    *prefix = qel_slice{text + start, colon - start};
    return true;
  }
  *pos = len;
  return false;
}

inline uint32_t doc_append_node(qel_document *doc, uint32_t parent,
                                uint8_t kind) {
  if (__builtin_expect(doc->node_count == doc->node_cap, 0) &&
      !doc_grow_nodes(doc))
    return QEL_NONE;
  const uint32_t n = doc->node_count++;
  qel_node_rec *nodes = doc->nodes;
  // The table is written front to back, one record per node; asking for
  // the lines a few records ahead hides the wait for memory not yet in the
  // cache.  A prefetch past the end of the table is harmless.
  __builtin_prefetch(nodes + n + 8, 1, 0);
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
  if (parent != QEL_NONE) doc_link_last_child(nodes, parent, n);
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

inline char *doc_pool_room(qel_document *doc, uint64_t need, uint64_t *room) {
  const uint64_t used = doc->pool_used;
  const uint64_t free_bytes = doc->pool_cap - used;
  // The room a later append would find, within the same 32-bit bound.
  if (__builtin_expect(need <= free_bytes && used + need <= UINT32_MAX, 1)) {
    *room = free_bytes;
    return doc->pool + used;
  }
  return doc_pool_room_grow(doc, need, room);
}

inline bool doc_keep_pool_tail(qel_document *doc, uint64_t length,
                               uint32_t *offset) {
  const uint64_t used = doc->pool_used;
  if (__builtin_expect(length >= doc->pool_cap - used, 0)) {
    *offset = 0;
    doc->status = QEL_ERR_INTERNAL;
    return false;
  }
  doc->pool[used + length] = '\0';
  doc->pool_used = used + length + 1;
  *offset = static_cast<uint32_t>(used);
  return true;
}

#ifdef QEL_TEST_HOOKS
// The unkeyed FNV-1a hash of URI, 0x01, local name, 0x01, prefix: what an
// unkeyed index would use, so tests and benchmarks can build names that all
// collide under it.  Only in builds with QEL_TEST_HOOKS.
QEL_INTERNAL uint32_t qname_hash_fnv(const qel_qname *name);
#endif
// The hash the name index uses: SipHash-1-3 under a key drawn once per
// process, so that input cannot choose names that collide.  It reads each
// component padded to 8-byte words, then the three lengths.
QEL_INTERNAL uint32_t qname_hash(const qel_qname *name);

// Whether the document is one the tree builder can make from well-formed
// input (verify.cpp lists what that takes): QEL_OK; QEL_ERR_INVALID_ARGUMENT
// with *why set to a static text naming the first fault found; or
// QEL_ERR_MEMORY when its scratch memory (only for elements with many
// attributes and for namespace declarations) cannot be had.  Restoring a
// saved image runs it before handing the document out.
QEL_INTERNAL qel_status doc_verify(const qel_document *doc, const char **why);
#if defined(QEL_VERIFY_BUILDS)
// The same check on a document a build hands out, where a fault is the
// builder's: it prints the reason and aborts.  Test builds run it after
// every successful build; its scratch memory bypasses fault injection.
QEL_INTERNAL void doc_assert_valid(const qel_document *doc);
#endif

// ---------------------------------------------------------------------------
// Saved document images.
// ---------------------------------------------------------------------------

// Writes the checksum of an image's first size - 8 bytes into its last 8.
// The writer seals every image so; tests and the fuzz target seal images
// they changed on purpose, so that the checks after the checksum see them.
QEL_INTERNAL void qel_image_seal(unsigned char *image, uint64_t size);

// ---------------------------------------------------------------------------
// Tree builder.  The cursor is the user data of the builder's handlers; the
// node table's parent links serve as the stack of open elements.
// ---------------------------------------------------------------------------

// The builder's scratch while building: the prefixed namespace declarations
// in scope, so that a QName in content finds the declaration it uses.  Not
// part of the document; its growth is charged to the parser's account.
struct qel_ns_scope {
  struct entry {
    uint32_t node;    // the element that made it; QEL_NONE until its start
    uint32_t prefix;  // its prefix's slot
    uint64_t uri_off;
    uint64_t uri_len;
    uint32_t hidden;  // the entry of the same prefix it hides, or none
    uint32_t kept;    // 1 once the document keeps it
  };
  struct slot {
    uint64_t off;  // the prefix's bytes in names; len 0: a free slot
    uint64_t len;
    uint32_t top;  // the prefix's entry in force, or none
  };
  qel_parser *parser;
  entry *items;
  uint32_t count;   // entries, in force or waiting for their element
  uint32_t active;  // entries below are in force
  uint32_t cap;
  slot *slots;  // a power of two, at most half used; null until needed
  uint32_t slot_count;
  uint32_t slots_used;
  // Slots found lately, by a cheap unkeyed fingerprint of the prefix (slot
  // + 1; 0 none), checked byte for byte: documents use a few prefixes over
  // and over, and a hit saves the keyed hash.
  uint32_t recent[16];
  char *uris;  // the URIs of the entries, a stack like them
  uint64_t uris_used, uris_cap;
  char *names;  // every prefix met, once
  uint64_t names_used, names_cap;
};

// The scope's operations (tree.cpp).  A declaration waits until its
// element's start (enter), is in force until its end (leave); scan keeps in
// doc the declarations that the QName-like tokens of the pool string at off
// use.  Growth is charged to parser when there is one.  Failures are
// statuses, the document's own for a refused keep.
QEL_INTERNAL int32_t qel_ns_scope_declare(qel_ns_scope *scope,
                                          const qel_slice &prefix,
                                          const qel_slice &uri);
QEL_INTERNAL void qel_ns_scope_enter(qel_ns_scope *scope, uint32_t node);
QEL_INTERNAL void qel_ns_scope_leave(qel_ns_scope *scope, uint32_t node);
QEL_INTERNAL int32_t qel_ns_scope_scan(qel_ns_scope *scope, qel_document *doc,
                                       uint32_t off, uint32_t len);
QEL_INTERNAL void qel_ns_scope_release(qel_ns_scope *scope);

inline uint32_t qel_prefix_fingerprint(const qel_slice &prefix) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(prefix.data);
  return (static_cast<uint32_t>(prefix.len) + 7u * p[0] + p[prefix.len - 1]) &
         15u;
}

struct qel_tree_cursor {
  qel_document *doc;
  uint32_t current;  // where the next node is appended; QEL_NONE before node 0
  // The namespace declarations in scope, for keeping those that QNames in
  // content use; null for clients that report no declarations.
  qel_ns_scope *scope;
  // The name cache of raw start tags; null for clients that pass qnames.
  qel_raw_names *raw_names;
};

struct qel_tree {
  qel_document *doc;  // owned until qel_tree_end hands it over
  qel_tree_cursor cursor;
  qel_parser *parser;
  qel_raw_names names;
  qel_ns_scope scope;
};

// The builder's handlers, for clients that build documents from events of
// their own choosing (the record extractor); the user data is a cursor.
QEL_INTERNAL const qel_handlers *qel_tree_handler_table(void);
// The builder's handler for raw start tags (qel_parser_raw_starts); its
// cursor must have a name cache (raw_names).
QEL_INTERNAL qel_raw_start_handler qel_tree_raw_start_handler(void);
// The builder's room function for text runs (qel_parser_gather_text): room
// at the end of the cursor's document pool, which its on_text keeps in
// place.
QEL_INTERNAL qel_text_room_fn qel_tree_text_room(void);

#endif  // QELML_ENGINE_INTERNAL_H
