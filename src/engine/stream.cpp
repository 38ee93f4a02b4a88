// The record extractor: an event parser whose handlers build each record
// into a small reusable document and turn it into a row of field values.
//
// Outside records the handlers keep only what a record may refer to: the
// open ancestors' names and attributes (copied into one stack-shaped arena)
// and, per open element, which prefixes of the record path match the chain
// of elements down to it (two bit masks, so matching never looks back up the
// stack).  When an element completes the path, the record document is
// cleared and the ancestors are replayed into it (or, when the record before
// had the same ancestors, the document goes back to just them), and the
// record's own events go to the tree builder's handlers until its end tag:
// without predicates the parser calls them directly.
#include <cstdio>
#include <utility>

#include "rows.h"
#include "tables.h"

namespace {

// One step of the record path.
struct path_step {
  uint8_t descendant;  // reached from the previous step by "//"
  uint8_t prefixed;
  uint8_t any_local;
  uint32_t uri_off, uri_len;  // in qel_stream::names
  uint32_t local_off, local_len;
};

// An element inside the record document that matches the record path: it
// is a record when it passes the predicates and no enclosing match does.
// rows and values_len are where the rows of the matches inside it start.
struct candidate {
  uint32_t depth;
  uint32_t node;
  uint64_t rows;
  uint64_t values_len;
};

using cell = qel_row_cell;

constexpr uint32_t max_path_steps = 63;
constexpr uint32_t max_kept_names = 1024;

}  // namespace

struct qel_stream {
  qel_parser *parser;
  qel_document *doc;  // the record document, cleared for every record
  qel_tree_cursor cursor;
  // The tree builder's handlers, which build each record, looked up once.
  qel_handlers tree;
  qel_raw_start_handler tree_raw_start;
  qel_text_room_fn tree_text_room;
  // Inside a record without predicates every event but the end tags goes
  // to the builder straight from the parser, with the cursor as user data:
  // record_handlers is the builder's set with on_end its own (record_on_end).
  qel_handlers record_handlers;
  qel_record_query *query;
  uint32_t n_fields;

  path_step steps[max_path_steps];
  uint32_t n_steps;
  qel_bytes names;  // bytes of the path's name tests

  // Per depth d (0 = the document): masks[2d] has bit i + 1 set when steps
  // 0..i match the chain ending at the element open at depth d (bit 0 for
  // the document itself); masks[2d + 1] is the union of those over d and its
  // ancestors, which descendant steps consult.  frames[d] is where the copy
  // of the element at depth d starts in the arena.
  uint64_t *masks;
  uint64_t *frames;
  uint32_t depth_cap;
  qel_bytes arena;
  qel_attr *replay;  // attribute records for replaying an ancestor
  uint32_t replay_cap;
  // Start tags arrive as Expat gives them (qel_parser_raw_starts) and reach
  // the builder that way, which finds their names through this cache
  // without splitting them.  Outside records (and inside records with
  // predicates) the name is split here for the path; the attributes of an
  // ancestor to keep are split into split_attrs, the mirror of the parser's
  // own attribute array (charged there).
  qel_raw_names raw_names;
  qel_attr *split_attrs;
  uint64_t split_cap;
  uint64_t names_epoch;  // times the record document's names were cleared
  uint64_t mem_used;     // charged for masks, frames, arena, replay and rows
  uint64_t max_memory;

  uint32_t depth;         // elements open
  uint32_t record_depth;  // depth of the outermost open match; 0 when none

  // The record document as it stood after the last record's ancestors were
  // replayed into it; valid while none of them has ended and no other
  // element has started outside records, so that the next record can go
  // back to it instead of replaying them again.
  qel_doc_mark ancestors;
  bool ancestors_kept;

  // Open matches, outermost first.  With predicates every match inside the
  // record document is followed; without, the outermost one is the record
  // and everything inside it belongs to it.
  candidate *cands;
  uint32_t n_cands;
  uint32_t cand_cap;
  bool has_preds;

  qel_bytes values;
  cell *cells;
  uint64_t cell_cap;
  // The row buffers are charged by the largest capacity each has had: they
  // change hands with a consumer's batch (stream_take_rows), so they shrink
  // and grow again while the account only grows.
  uint64_t cells_charged, values_charged;  // bytes
  uint64_t first_row;                      // rows before it have been dropped
  uint64_t n_rows;  // rows in cells, dropped ones included
  // Rows before it are final; the ones after it belong to matches inside
  // an open match, and go when that one turns out to be a record.
  uint64_t committed;
  uint64_t total;

  // Where completed records go instead of rows, when set: the nodes of the
  // records inside the open outermost match wait in pending (counted by
  // n_rows, as rows are) until it completes and they are final.
  stream_record_fn sink;
  void *sink_user;
  uint32_t *pending;
  uint64_t pending_cap;

  // A failure of a field or predicate, reported in place of the status's
  // own message.
  qel_status fault_status;
  char fault[256];
  qel_fault_site site;
};

namespace {

qel_stream *self(void *user_data) {
  return static_cast<qel_stream *>(user_data);
}

// Which handlers the parser calls: the stream's, or (inside a record without
// predicates) the builder's.
void stream_mode(qel_stream *s);
void record_mode(qel_stream *s);

// Charges bytes against the stream's own account.
bool charge(qel_stream *s, uint64_t bytes) {
  if (s->max_memory - s->mem_used < bytes) return false;
  s->mem_used += bytes;
  return true;
}

qel_status grow_bytes(qel_stream *s, qel_bytes *b, uint64_t extra) {
  if (b->cap - b->len >= extra) return QEL_OK;
  const uint64_t before = b->cap;
  if (!bytes_reserve(b, extra)) return QEL_ERR_MEMORY;
  if (!charge(s, b->cap - before)) return QEL_ERR_MEMORY_LIMIT;
  return QEL_OK;
}

qel_status ensure_depth(qel_stream *s, uint32_t depth) {
  if (depth < s->depth_cap) return QEL_OK;
  uint32_t cap = s->depth_cap ? s->depth_cap : 32;
  while (cap <= depth) cap *= 2;
  if (!charge(s,
              static_cast<uint64_t>(cap - s->depth_cap) * 3 * sizeof(uint64_t)))
    return QEL_ERR_MEMORY_LIMIT;
  uint64_t *m = static_cast<uint64_t *>(
      qel_mem_realloc(s->masks, sizeof(uint64_t) * 2 * cap));
  if (!m) return QEL_ERR_MEMORY;
  s->masks = m;
  uint64_t *f = static_cast<uint64_t *>(
      qel_mem_realloc(s->frames, sizeof(uint64_t) * cap));
  if (!f) return QEL_ERR_MEMORY;
  s->frames = f;
  s->depth_cap = cap;
  return QEL_OK;
}

bool name_matches(const qel_stream *s, const path_step &st,
                  const qel_qname *name) {
  if (st.prefixed && (name->uri.len != st.uri_len ||
                      std::memcmp(name->uri.data, s->names.data + st.uri_off,
                                  st.uri_len) != 0))
    return false;
  if (st.any_local) return true;
  return name->local.len == st.local_len &&
         std::memcmp(name->local.data, s->names.data + st.local_off,
                     st.local_len) == 0;
}

// The copy of an element in the arena: attribute count, then the three name
// parts and each attribute's three name parts and value, each as a 64-bit
// length followed by the bytes.
qel_status push_slice(qel_stream *s, const qel_slice &v) {
  qel_status st = grow_bytes(s, &s->arena, 8 + v.len);
  if (st != QEL_OK) return st;
  const uint64_t len = v.len;
  bytes_append(&s->arena, reinterpret_cast<const char *>(&len), 8);
  bytes_append(&s->arena, v.data, v.len);
  return QEL_OK;
}

qel_status push_frame(qel_stream *s, const qel_qname *name,
                      const qel_attr *attrs, uint64_t n) {
  qel_status st = grow_bytes(s, &s->arena, 8);
  if (st != QEL_OK) return st;
  bytes_append(&s->arena, reinterpret_cast<const char *>(&n), 8);
  const qel_slice *parts[3] = {&name->uri, &name->local, &name->prefix};
  for (const qel_slice *p : parts)
    if ((st = push_slice(s, *p)) != QEL_OK) return st;
  for (uint64_t i = 0; i < n; ++i) {
    const qel_slice *a[4] = {&attrs[i].name.uri, &attrs[i].name.local,
                             &attrs[i].name.prefix, &attrs[i].value};
    for (const qel_slice *p : a)
      if ((st = push_slice(s, *p)) != QEL_OK) return st;
  }
  return QEL_OK;
}

qel_slice read_slice(const char **at) {
  uint64_t len;
  std::memcpy(&len, *at, 8);
  qel_slice v{*at + 8, len};
  *at += 8 + len;
  return v;
}

// Replays the copy of an ancestor into the record document.
int32_t replay_frame(qel_stream *s, uint32_t depth) {
  const char *at = s->arena.data + s->frames[depth];
  uint64_t n;
  std::memcpy(&n, at, 8);
  at += 8;
  qel_qname name;
  name.uri = read_slice(&at);
  name.local = read_slice(&at);
  name.prefix = read_slice(&at);
  if (n > s->replay_cap) {
    if (n > UINT32_MAX || !charge(s, (n - s->replay_cap) * sizeof(qel_attr)))
      return QEL_ERR_MEMORY_LIMIT;
    qel_attr *r = static_cast<qel_attr *>(
        qel_mem_realloc(s->replay, sizeof(qel_attr) * n));
    if (!r) return QEL_ERR_MEMORY;
    s->replay = r;
    s->replay_cap = static_cast<uint32_t>(n);
  }
  for (uint64_t i = 0; i < n; ++i) {
    s->replay[i].name.uri = read_slice(&at);
    s->replay[i].name.local = read_slice(&at);
    s->replay[i].name.prefix = read_slice(&at);
    s->replay[i].value = read_slice(&at);
  }
  return s->tree.on_start(&s->cursor, &name, s->replay, n);
}

// The record document emptied and holding the ancestors of a record that
// starts at depth.
int32_t begin_ancestors(qel_stream *s, uint32_t depth) {
  qel_document *doc = s->doc;
  // Records share their vocabulary; a document whose names keep growing
  // (every record naming new elements) starts afresh instead.
  if (doc->name_count <= max_kept_names && s->ancestors_kept) {
    doc_truncate_keeping_names(doc, &s->ancestors);
    s->cursor.current = doc->node_count - 1;
    return QEL_OK;
  }
  s->ancestors_kept = false;
  if (doc->name_count <= max_kept_names) {
    doc_clear_keeping_names(doc);
  } else {
    doc_clear(doc);
    // The caches map to name numbers that are gone.
    for (qel_raw_name &slot : s->raw_names.slots) slot.len = 0;
    rq_forget_names(s->query);
    ++s->names_epoch;
  }
  s->cursor.current = QEL_NONE;
  if (doc_append_node(doc, QEL_NONE, QEL_NODE_DOCUMENT) == QEL_NONE)
    return static_cast<int32_t>(doc->status);
  s->cursor.current = 0;
  for (uint32_t d = 1; d < depth; ++d) {
    int32_t r = replay_frame(s, d);
    if (r != QEL_OK) return r;
  }
  doc_mark(doc, &s->ancestors);
  s->ancestors_kept = true;
  return QEL_OK;
}

int32_t begin_record(qel_stream *s, uint32_t depth, const char *name,
                     const char **atts, uint64_t n) {
  int32_t r = begin_ancestors(s, depth);
  if (r != QEL_OK) return r;
  r = s->tree_raw_start(&s->cursor, name, atts, n);
  if (r != QEL_OK) return r;
  s->record_depth = depth;
  // max_nodes counts the record's own nodes, from its element on.
  qel_parser_set_node_count(s->parser, 1);
  return QEL_OK;
}

qel_status push_candidate(qel_stream *s, uint32_t depth, uint32_t node) {
  if (s->n_cands == s->cand_cap) {
    const uint32_t cap = s->cand_cap ? s->cand_cap * 2 : 8;
    if (!charge(s,
                static_cast<uint64_t>(cap - s->cand_cap) * sizeof(candidate)))
      return QEL_ERR_MEMORY_LIMIT;
    candidate *c = static_cast<candidate *>(
        qel_mem_realloc(s->cands, sizeof(candidate) * cap));
    if (!c) return QEL_ERR_MEMORY;
    s->cands = c;
    s->cand_cap = cap;
  }
  s->cands[s->n_cands++] = {depth, node, s->n_rows, s->values.len};
  return QEL_OK;
}

qel_status add_row(qel_stream *s, uint32_t node) {
  const uint64_t nf = s->n_fields;
  if (nf != 0) {
    const uint64_t need = (s->n_rows + 1) * nf;
    if (need > s->cell_cap) {
      uint64_t cap = s->cell_cap ? s->cell_cap * 2 : 64 * nf;
      while (cap < need) cap *= 2;
      if (cap * sizeof(cell) > s->cells_charged) {
        if (!charge(s, cap * sizeof(cell) - s->cells_charged))
          return QEL_ERR_MEMORY_LIMIT;
        s->cells_charged = cap * sizeof(cell);
      }
      cell *c =
          static_cast<cell *>(qel_mem_realloc(s->cells, sizeof(cell) * cap));
      if (!c) return QEL_ERR_MEMORY;
      s->cells = c;
      s->cell_cap = cap;
    }
    cell *row = s->cells + s->n_rows * nf;
    rq_next_row(s->query);
    for (uint32_t i = 0; i < nf; ++i) {
      const uint64_t start = s->values.len;
      bool present = false;
      qel_status st = rq_field(s->query, i, s->doc, node, &s->values, &present);
      if (st != QEL_OK) {
        s->values.len = start;
        return st;
      }
      const uint64_t len = s->values.len - start;
      if (len >= absent_len) {
        s->values.len = start;
        return QEL_ERR_MEMORY_LIMIT;
      }
      // The hash is filled in when the row is handed over (stream_take_rows):
      // a consumer reading values one by one never looks at it.
      row[i] = present ? cell{start, static_cast<uint32_t>(len), 0}
                       : cell{start, absent_len, 0};
    }
    if (s->values.cap > s->values_charged) {
      if (!charge(s, s->values.cap - s->values_charged)) {
        s->values.len = row[0].off;
        return QEL_ERR_MEMORY_LIMIT;
      }
      s->values_charged = s->values.cap;
    }
  }
  ++s->n_rows;
  return QEL_OK;
}

qel_status add_pending(qel_stream *s, uint32_t node) {
  if (s->n_rows == s->pending_cap) {
    const uint64_t cap = s->pending_cap ? s->pending_cap * 2 : 8;
    if (!charge(s, (cap - s->pending_cap) * sizeof(uint32_t)))
      return QEL_ERR_MEMORY_LIMIT;
    uint32_t *p = static_cast<uint32_t *>(
        qel_mem_realloc(s->pending, static_cast<size_t>(cap) * 4));
    if (!p) return QEL_ERR_MEMORY;
    s->pending = p;
    s->pending_cap = cap;
  }
  s->pending[s->n_rows++] = node;
  return QEL_OK;
}

// The records of the completed outermost match go to the sink in document
// order; the stream keeps none of them.
int32_t send_pending(qel_stream *s) {
  const uint64_t n = s->n_rows;
  s->n_rows = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const qel_status st = s->sink(s->sink_user, s->doc, s->pending[i]);
    if (st != QEL_OK) return static_cast<int32_t>(st);
    ++s->total;
  }
  return QEL_OK;
}

// The innermost open match is complete.  When it passes the predicates, the
// rows of the matches inside it go (they belong to it) and it adds its own;
// when the outermost one completes, the rows left are final.
int32_t end_candidate(qel_stream *s) {
  const candidate c = s->cands[--s->n_cands];
  const bool outermost = s->n_cands == 0;
  if (outermost) {
    s->record_depth = 0;
    qel_parser_set_node_count(s->parser, 0);
  }
  bool pass = true;
  qel_status st = rq_passes(s->query, s->doc, c.node, &pass);
  if (st == QEL_OK && pass) {
    s->n_rows = c.rows;
    s->values.len = c.values_len;
    st = s->sink ? add_pending(s, c.node) : add_row(s, c.node);
  }
  if (st == QEL_OK && outermost && s->sink) return send_pending(s);
  if (st == QEL_OK && outermost) {
    s->total += s->n_rows - s->committed;
    s->committed = s->n_rows;
  }
  if (st != QEL_OK && st != QEL_ERR_MEMORY && st != QEL_ERR_MEMORY_LIMIT) {
    s->fault_status = st;
    const unsigned long long number = static_cast<unsigned long long>(
        s->total + (s->n_rows - s->committed) + 1);
    std::snprintf(s->fault, sizeof s->fault, "%.200s, on record %llu",
                  rq_fault(s->query), number);
    rq_fault_site(s->query, &s->site);
    s->site.record = number;
    s->site.table = 1;
  }
  return static_cast<int32_t>(st);
}

// Which steps of the record path match the chain down to the element
// starting at depth d; whether it completes the path.
bool match_path(qel_stream *s, uint32_t d, const qel_qname *name) {
  const uint64_t parent_here = s->masks[2 * (d - 1)];
  const uint64_t parent_above = s->masks[2 * (d - 1) + 1];
  uint64_t here = 0;
  for (uint32_t i = 0; i < s->n_steps; ++i) {
    const path_step &ps = s->steps[i];
    const uint64_t from = ps.descendant ? parent_above : parent_here;
    if (((from >> i) & 1) && name_matches(s, ps, name))
      here |= uint64_t(1) << (i + 1);
  }
  s->masks[2 * d] = here;
  s->masks[2 * d + 1] = parent_above | here;
  return (here >> s->n_steps) & 1;
}

// Start tags arrive as Expat gives them.  Inside a record without
// predicates they go to the builder as they are; elsewhere only the name is
// split, for the path, and the attributes too when the element is an
// ancestor to keep.
int32_t on_raw_start(void *user_data, const char *raw_name, const char **atts,
                     uint64_t n) {
  qel_stream *s = self(user_data);
  const uint32_t d = s->depth + 1;
  if (s->record_depth != 0 && !s->has_preds) {
    s->depth = d;
    return s->tree_raw_start(&s->cursor, raw_name, atts, n);
  }
  qel_status st = ensure_depth(s, d);
  if (st != QEL_OK) return static_cast<int32_t>(st);
  const qel_qname name = qel_split_name(raw_name);
  const bool match = match_path(s, d, &name);
  s->depth = d;
  if (s->record_depth != 0) {
    int32_t r = s->tree_raw_start(&s->cursor, raw_name, atts, n);
    if (r != QEL_OK || !match) return r;
    return static_cast<int32_t>(push_candidate(s, d, s->cursor.current));
  }
  if (match) {
    int32_t r = begin_record(s, d, raw_name, atts, n);
    if (r != QEL_OK) return r;
    r = static_cast<int32_t>(push_candidate(s, d, s->cursor.current));
    if (r == QEL_OK && !s->has_preds) record_mode(s);
    return r;
  }
  if (n > s->split_cap) {
    qel_attr *a = static_cast<qel_attr *>(
        qel_mem_realloc(s->split_attrs, sizeof(qel_attr) * n));
    if (!a) return QEL_ERR_MEMORY;
    s->split_attrs = a;
    s->split_cap = n;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const char *v = atts[2 * i + 1];
    s->split_attrs[i].name = qel_split_name(atts[2 * i]);
    s->split_attrs[i].value = qel_slice{v ? v : "", v ? std::strlen(v) : 0};
  }
  s->ancestors_kept = false;
  s->frames[d] = s->arena.len;
  qel_parser_set_node_count(s->parser, 0);
  return static_cast<int32_t>(push_frame(s, &name, s->split_attrs, n));
}

int32_t on_end(void *user_data, const qel_qname *name) {
  qel_stream *s = self(user_data);
  const uint32_t d = s->depth;
  if (d != 0) s->depth = d - 1;
  if (s->record_depth != 0) {
    int32_t r = s->tree.on_end(&s->cursor, name);
    if (r != QEL_OK || s->n_cands == 0 || s->cands[s->n_cands - 1].depth != d)
      return r;
    return end_candidate(s);
  }
  if (d != 0) {
    s->arena.len = s->frames[d];
    s->ancestors_kept = false;
  }
  qel_parser_set_node_count(s->parser, 0);
  return QEL_OK;
}

// End tags inside a record without predicates, whose user data is the
// cursor.  Records keep no namespace declarations, so an element that ends
// moves the cursor to its parent, as the builder's on_end would; the
// record's own end goes back to the stream's handlers.
int32_t record_on_end(void *user_data, const qel_qname *) {
  qel_stream *s = reinterpret_cast<qel_stream *>(
      static_cast<char *>(user_data) - offsetof(qel_stream, cursor));
  const uint32_t node = s->cursor.current;
  s->cursor.current = s->doc->nodes[node].parent;
  if (node != s->cands[0].node) return QEL_OK;
  s->depth = s->record_depth - 1;
  stream_mode(s);
  return end_candidate(s);
}

int32_t on_text(void *user_data, const qel_slice *text) {
  qel_stream *s = self(user_data);
  if (s->record_depth != 0) return s->tree.on_text(&s->cursor, text);
  qel_parser_set_node_count(s->parser, 0);
  return QEL_OK;
}

int32_t on_comment(void *user_data, const qel_slice *text) {
  qel_stream *s = self(user_data);
  if (s->record_depth != 0) return s->tree.on_comment(&s->cursor, text);
  qel_parser_set_node_count(s->parser, 0);
  return QEL_OK;
}

int32_t on_pi(void *user_data, const qel_slice *target, const qel_slice *data) {
  qel_stream *s = self(user_data);
  if (s->record_depth != 0) return s->tree.on_pi(&s->cursor, target, data);
  qel_parser_set_node_count(s->parser, 0);
  return QEL_OK;
}

// Room for a text run at the end of the record document's pool: inside a
// record as the tree builder gives it; outside, only what the pool has.
char *text_room(void *user_data, uint64_t need, uint64_t *room,
                int32_t *status) {
  qel_stream *s = self(user_data);
  if (s->record_depth == 0) return nullptr;
  return s->tree_text_room(&s->cursor, need, room, status);
}

// Start tags come raw (on_raw_start).
const qel_handlers stream_handlers = {nullptr,    on_end, on_text,
                                      on_comment, on_pi,  nullptr};

void stream_mode(qel_stream *s) {
  qel_parser_set_client(s->parser, &stream_handlers, on_raw_start, text_room,
                        s);
}

void record_mode(qel_stream *s) {
  qel_parser_set_client(s->parser, &s->record_handlers, s->tree_raw_start,
                        s->tree_text_room, &s->cursor);
}

// ---------------------------------------------------------------------------
// The record path
// ---------------------------------------------------------------------------

struct path_parser {
  qel_stream *s;
  const qel_bindings *ns;
  const char *src;
  size_t pos;
  char *message;
  // Predicates of the last step: offsets and lengths of their texts.
  size_t pred_off[16];
  size_t pred_len[16];
  uint32_t n_preds;
};

qel_status path_fail(path_parser *p, const char *what) {
  std::snprintf(p->message, 256, "record \"%.120s\": %s at %zu", p->src, what,
                p->pos);
  return QEL_ERR_INVALID_ARGUMENT;
}

size_t ncname_at(const char *src, size_t pos) {
  size_t i = pos;
  if (!qel_name_start_byte(static_cast<unsigned char>(src[i]))) return 0;
  while (qel_ncname_byte(static_cast<unsigned char>(src[i]))) ++i;
  return i - pos;
}

qel_status keep_name(path_parser *p, const char *bytes, size_t len,
                     uint32_t *off, uint32_t *out_len) {
  if (!bytes_reserve(&p->s->names, len + 1)) return QEL_ERR_MEMORY;
  *off = static_cast<uint32_t>(p->s->names.len);
  *out_len = static_cast<uint32_t>(len);
  bytes_append(&p->s->names, bytes, len);
  bytes_append(&p->s->names, "", 1);
  return QEL_OK;
}

// A predicate "[...]": its text without the brackets.  Brackets inside
// string literals do not count.
qel_status bracket(path_parser *p) {
  const size_t open = p->pos++;
  int depth = 1;
  char quote = 0;
  for (; p->src[p->pos] != '\0'; ++p->pos) {
    const char ch = p->src[p->pos];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '[') {
      ++depth;
    } else if (ch == ']' && --depth == 0) {
      break;
    }
  }
  if (p->src[p->pos] != ']') return path_fail(p, "expected ']'");
  if (p->n_preds == 16) return path_fail(p, "too many predicates");
  p->pred_off[p->n_preds] = open + 1;
  p->pred_len[p->n_preds] = p->pos - open - 1;
  ++p->n_preds;
  ++p->pos;
  return QEL_OK;
}

qel_status parse_path(path_parser *p) {
  qel_stream *s = p->s;
  const char *src = p->src;
  bool descendant = true;  // a relative path matches at any depth
  if (src[0] == '/') {
    descendant = src[1] == '/';
    p->pos = descendant ? 2 : 1;
  }
  for (;;) {
    if (s->n_steps == max_path_steps) return path_fail(p, "too many steps");
    if (p->n_preds != 0) {
      return path_fail(p, "predicates are supported on the last step only");
    }
    path_step st{};
    st.descendant = descendant ? 1 : 0;
    if (std::strncmp(src + p->pos, "child::", 7) == 0) p->pos += 7;
    if (src[p->pos] == '*') {
      st.any_local = 1;
      ++p->pos;
    } else {
      size_t len = ncname_at(src, p->pos);
      if (len == 0) return path_fail(p, "expected an element name");
      size_t start = p->pos;
      p->pos += len;
      if (src[p->pos] == ':' && src[p->pos + 1] == ':')
        return path_fail(p, "only child and descendant steps select records");
      if (src[p->pos] == ':') {
        const char *uri = bindings_lookup(p->ns, src + start, len);
        if (!uri) {
          p->pos = start;
          char what[96];
          std::snprintf(what, sizeof what, "unbound prefix \"%.*s\"",
                        static_cast<int>(len < 40 ? len : 40), src + start);
          return path_fail(p, what);
        }
        st.prefixed = 1;
        qel_status k =
            keep_name(p, uri, std::strlen(uri), &st.uri_off, &st.uri_len);
        if (k != QEL_OK) return k;
        ++p->pos;
        if (src[p->pos] == '*') {
          st.any_local = 1;
          ++p->pos;
        } else {
          len = ncname_at(src, p->pos);
          if (len == 0)
            return path_fail(p, "expected a local name after the prefix");
          start = p->pos;
          p->pos += len;
        }
      }
      if (!st.any_local) {
        qel_status k =
            keep_name(p, src + start, len, &st.local_off, &st.local_len);
        if (k != QEL_OK) return k;
      }
    }
    while (src[p->pos] == '[') {
      qel_status b = bracket(p);
      if (b != QEL_OK) return b;
    }
    s->steps[s->n_steps++] = st;
    if (src[p->pos] == '\0') return QEL_OK;
    if (src[p->pos] != '/')
      return path_fail(p, "expected '/', '[' or the end of the path");
    ++p->pos;
    descendant = src[p->pos] == '/';
    if (descendant) ++p->pos;
  }
}

}  // namespace

bool stream_charge(qel_stream *stream, uint64_t bytes) {
  return charge(stream, bytes);
}

uint64_t stream_names_epoch(const qel_stream *stream) {
  return stream->names_epoch;
}

void stream_set_sink(qel_stream *stream, stream_record_fn fn, void *user) {
  stream->sink = fn;
  stream->sink_user = user;
}

extern "C" {

qel_status qel_stream_new(qel_stream **out, const char *record,
                          const char *const *fields, uint32_t n_fields,
                          const char *const *ns_prefix,
                          const char *const *ns_uri, uint32_t n_ns,
                          const qel_options *options, qel_error *error) {
  if (!out) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!record || (n_fields && !fields) || (n_ns && (!ns_prefix || !ns_uri))) {
    qel_fill_error(error, QEL_ERR_INVALID_ARGUMENT, "invalid argument");
    return QEL_ERR_INVALID_ARGUMENT;
  }
  qel_options defaults;
  qel_stream *s = qel_new_zeroed<qel_stream>(&options, &defaults, error);
  if (!s) return QEL_ERR_MEMORY;
  s->n_fields = n_fields;
  s->max_memory = options->max_memory;
  char message[256] = "";
  const qel_bindings ns = {ns_prefix, ns_uri, n_ns};
  path_parser pp{s, &ns, record, 0, message, {}, {}, 0};
  qel_status st = parse_path(&pp);
  s->has_preds = pp.n_preds != 0;
  // The predicates' texts, NUL-terminated, for the query compiler.
  char *pred_text[16] = {};
  for (uint32_t i = 0; st == QEL_OK && i < pp.n_preds; ++i) {
    pred_text[i] = static_cast<char *>(qel_mem_alloc(pp.pred_len[i] + 1));
    if (!pred_text[i]) {
      st = QEL_ERR_MEMORY;
      std::snprintf(message, sizeof message, "out of memory");
      break;
    }
    std::memcpy(pred_text[i], record + pp.pred_off[i], pp.pred_len[i]);
    pred_text[i][pp.pred_len[i]] = '\0';
  }
  if (st == QEL_OK) {
    st = rq_compile(&s->query, pred_text, pp.n_preds, fields, n_fields, &ns,
                    message);
  }
  for (char *t : pred_text) qel_mem_free(t);
  if (st == QEL_OK) {
    s->doc = doc_create(options->max_memory);
    if (!s->doc) st = QEL_ERR_MEMORY;
  }
  if (st == QEL_OK) {
    s->cursor.doc = s->doc;
    s->cursor.current = QEL_NONE;
    s->cursor.scope = nullptr;  // records keep no declarations
    s->cursor.raw_names = &s->raw_names;
    s->tree = *qel_tree_handler_table();
    s->tree_raw_start = qel_tree_raw_start_handler();
    s->tree_text_room = qel_tree_text_room();
    s->record_handlers = s->tree;
    s->record_handlers.on_end = record_on_end;
    st = ensure_depth(s, 0);
  }
  if (st == QEL_OK) {
    s->masks[0] = 1;
    s->masks[1] = 1;
    s->frames[0] = 0;
    st = qel_parser_new(&s->parser, options, &stream_handlers, s);
  }
  if (st != QEL_OK) {
    if (message[0] == '\0')
      std::snprintf(message, sizeof message, "%s", qel_status_string(st));
    qel_fill_error(error, st, message);
    qel_stream_free(s);
    return st;
  }
  qel_parser_ignore_end_names(s->parser);
  qel_parser_raw_starts(s->parser, on_raw_start);
  // Text runs are written into the record document's free pool, where the
  // builder keeps them without a copy; between records nothing is kept and
  // the pool only lends what it has.
  qel_parser_gather_text(s->parser, text_room);
  qel_parser_gather_window(s->parser, &s->doc->pool, &s->doc->pool_used,
                           &s->doc->pool_cap, UINT32_MAX);
  qel_fill_error(error, QEL_OK, "ok");
  *out = s;
  return QEL_OK;
}

qel_status qel_stream_set_encoding_hook(qel_stream *stream,
                                        qel_encoding_hook hook,
                                        void *hook_data) {
  if (!stream) return QEL_ERR_INVALID_ARGUMENT;
  return qel_parser_set_encoding_hook(stream->parser, hook, hook_data);
}

qel_status qel_stream_feed(qel_stream *stream, const char *data, uint64_t len) {
  if (!stream) return QEL_ERR_INVALID_ARGUMENT;
  return qel_parser_feed(stream->parser, data, len);
}

qel_status qel_stream_finish(qel_stream *stream) {
  if (!stream) return QEL_ERR_INVALID_ARGUMENT;
  return qel_parser_finish(stream->parser);
}

void qel_stream_error(const qel_stream *stream, qel_error *out) {
  if (!stream || !out) return;
  qel_parser_error(stream->parser, out);
  if (stream->fault_status != QEL_OK && out->status == stream->fault_status)
    qel_set_message(out, stream->fault);
}

int32_t qel_stream_complete(const qel_stream *stream) {
  return stream ? qel_parser_complete(stream->parser) : 0;
}

uint64_t qel_stream_rows(const qel_stream *stream) {
  return stream ? stream->committed - stream->first_row : 0;
}

uint64_t qel_stream_total(const qel_stream *stream) {
  return stream ? stream->total : 0;
}

int32_t qel_stream_value(const qel_stream *stream, uint64_t row, uint32_t field,
                         qel_slice *out) {
  static const char empty[] = "";
  if (!out) return 0;
  *out = {empty, 0};
  if (!stream || field >= stream->n_fields ||
      row >= stream->committed - stream->first_row)
    return 0;
  const cell &c =
      stream->cells[(stream->first_row + row) * stream->n_fields + field];
  if (c.len == absent_len) return 0;
  if (c.len != 0) *out = {stream->values.data + c.off, c.len};
  return 1;
}

void qel_stream_set_budget(qel_stream *stream, uint64_t units) {
  if (stream) rq_set_budget(stream->query, units);
}

void qel_stream_drop(qel_stream *stream, uint64_t n) {
  if (!stream) return;
  const uint64_t held = stream->committed - stream->first_row;
  if (n > held) n = held;
  stream->first_row += n;
  // Move the rows left (held ones, and those of open matches) to the front
  // once the dropped ones are the majority, so buffers stay within twice
  // what is held; the open matches then find their rows that much earlier.
  const uint64_t kept = stream->n_rows - stream->first_row;
  if (stream->first_row < kept) return;
  const uint64_t nf = stream->n_fields;
  uint64_t base = stream->values.len;
  if (nf != 0 && kept != 0) {
    cell *from = stream->cells + stream->first_row * nf;
    base = from[0].off;
    std::memmove(stream->cells, from, sizeof(cell) * kept * nf);
    for (uint64_t i = 0; i < kept * nf; ++i) stream->cells[i].off -= base;
  }
  if (stream->values.len > base)
    std::memmove(stream->values.data, stream->values.data + base,
                 stream->values.len - base);
  stream->values.len -= base;
  for (uint32_t i = 0; i < stream->n_cands; ++i) {
    stream->cands[i].rows -= stream->first_row;
    stream->cands[i].values_len -= base;
  }
  stream->committed -= stream->first_row;
  stream->n_rows = kept;
  stream->first_row = 0;
}

}  // extern "C"

void stream_set_cancel(qel_stream *s, qel_cancel_check check, void *data) {
  if (s) rq_set_cancel(s->query, check, data);
}

namespace {

// Copies rows [0, n) of src (cells relative to base, bytes bytes of values
// from base) to the end of dst.
bool append_rows(qel_rows *dst, const cell *src, uint64_t n, uint32_t nf,
                 const char *values, uint64_t base, uint64_t bytes) {
  const uint64_t need = (dst->n_rows + n) * nf;
  if (need > dst->cell_cap) {
    uint64_t cap = dst->cell_cap ? dst->cell_cap : 64 * uint64_t(nf);
    while (cap < need) cap *= 2;
    cell *c =
        static_cast<cell *>(qel_mem_realloc(dst->cells, sizeof(cell) * cap));
    if (!c) return false;
    dst->cells = c;
    dst->cell_cap = cap;
  }
  const uint64_t shift = dst->values.len;
  if (!bytes_append(&dst->values, values + base, bytes)) return false;
  cell *out = dst->cells + dst->n_rows * nf;
  for (uint64_t i = 0; i < n * nf; ++i) {
    out[i] = src[i];
    out[i].off = src[i].off - base + shift;
  }
  dst->n_rows += n;
  return true;
}

}  // namespace

namespace {

// The hash of each value of rows [0, n) of r, which the stream leaves
// unset until then.
void hash_rows(qel_rows *r, uint64_t n) {
  cell *c = r->cells;
  const uint64_t count = n * r->n_fields;
  for (uint64_t i = 0; i < count; ++i)
    if (c[i].len != absent_len)
      c[i].hash = rows_hash(r->values.data + c[i].off, c[i].len);
}

}  // namespace

qel_status stream_take_rows(qel_stream *s, uint64_t n, qel_rows *into) {
  if (!s || !into) return QEL_ERR_INVALID_ARGUMENT;
  const uint64_t held = s->committed - s->first_row;
  if (n > held) n = held;
  const uint32_t nf = s->n_fields;
  into->n_fields = nf;
  into->n_rows = 0;
  into->values.len = 0;
  if (n == 0) return QEL_OK;
  if (nf == 0) {
    into->n_rows = n;
    qel_stream_drop(s, n);
    return QEL_OK;
  }
  if (s->first_row != 0) {
    // Rows dropped by hand before: copy the ones asked for.
    const cell *from = s->cells + s->first_row * nf;
    const uint64_t base = from[0].off;
    const uint64_t end = s->first_row + n < s->n_rows
                             ? s->cells[(s->first_row + n) * nf].off
                             : s->values.len;
    if (!append_rows(into, from, n, nf, s->values.data, base, end - base))
      return QEL_ERR_MEMORY;
    qel_stream_drop(s, n);
    hash_rows(into, n);
    return QEL_OK;
  }
  // Swap: the batch takes every row (those of open matches too), the stream
  // takes the batch's old buffers and gets back the rows from n on, which
  // the open matches then find n rows and base bytes earlier.
  const uint64_t all = s->n_rows;
  std::swap(s->cells, into->cells);
  std::swap(s->cell_cap, into->cell_cap);
  std::swap(s->values, into->values);
  s->values.len = 0;
  s->n_rows = 0;
  into->n_rows = all;
  const cell *rest = into->cells + n * nf;
  const uint64_t base = n == all ? into->values.len : rest[0].off;
  qel_rows back{s->cells, s->cell_cap, s->values, 0, nf};
  const bool ok =
      n == all || append_rows(&back, rest, all - n, nf, into->values.data, base,
                              into->values.len - base);
  s->cells = back.cells;
  s->cell_cap = back.cell_cap;
  s->values = back.values;
  if (!ok) {
    // Undo: every row goes back to the stream as it was.
    std::swap(s->cells, into->cells);
    std::swap(s->cell_cap, into->cell_cap);
    std::swap(s->values, into->values);
    s->n_rows = all;
    into->n_rows = 0;
    into->values.len = 0;
    return QEL_ERR_MEMORY;
  }
  s->n_rows = all - n;
  s->committed -= n;
  for (uint32_t i = 0; i < s->n_cands; ++i) {
    s->cands[i].rows -= n;
    s->cands[i].values_len -= base;
  }
  into->n_rows = n;
  into->values.len = base;
  hash_rows(into, n);
  return QEL_OK;
}

void rows_free(qel_rows *r) {
  if (!r) return;
  qel_mem_free(r->cells);
  bytes_free(&r->values);
  r->cells = nullptr;
  r->cell_cap = 0;
  r->n_rows = 0;
}

extern "C" {

void qel_stream_free(qel_stream *stream) {
  if (!stream) return;
  qel_parser_free(stream->parser);
  qel_document_free(stream->doc);
  rq_free(stream->query);
  bytes_free(&stream->names);
  bytes_free(&stream->arena);
  bytes_free(&stream->values);
  qel_mem_free(stream->masks);
  qel_mem_free(stream->frames);
  qel_mem_free(stream->replay);
  qel_mem_free(stream->split_attrs);
  qel_mem_free(stream->cells);
  qel_mem_free(stream->pending);
  qel_mem_free(stream->cands);
  qel_mem_free(stream);
}

}  // extern "C"

void stream_fault_site(const qel_stream *s, qel_fault_site *site) {
  *site = s->fault_status != QEL_OK ? s->site : qel_fault_site{};
}
