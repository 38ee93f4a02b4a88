// The structure survey: one record per distinct element path and attribute
// path of a document, with counts, the largest number of repeats under one
// parent (and within one record), how many had text of their own, the
// value types every value reads as, and the first value.
//
// Paths live in one table keyed by the keyed name hash mixed with the
// parent path, so input cannot choose colliding paths; max_paths bounds it.
// Text is kept only per open element, at most text_keep bytes of each, so
// memory depends on the nesting depth and the number of paths, not on the
// input's size.
#include <cstdio>

#include "lexical.h"
#include "tables.h"

namespace {

constexpr uint64_t text_keep = 256;  // bytes of an element's text examined
constexpr uint32_t example_chars = 60;

struct path_rec {
  uint32_t parent;
  uint32_t kind;  // 1 element, 2 attribute
  uint32_t hash;
  uint32_t types;
  uint64_t uri_off, local_off, prefix_off, example_off;
  uint32_t uri_len, local_len, prefix_len, example_len;
  uint64_t count, max_per_parent, max_per_record, with_text;
  uint64_t last_parent, per_parent;  // serial of the parent last seen under
  uint64_t last_record, per_record;
  uint32_t has_value;
};

// One element still open. Each closing child cuts text back to its own text_off, so the bytes
// after this element's text_off are only its own text, never a descendant's.
struct open_rec {
  uint32_t path;
  uint32_t text_off;  // where its own text starts in text
  // This element's serial, passed to seen as the parent serial for its attributes and children.
  uint64_t serial;
  uint8_t non_space;  // some text of its own is not white space
  uint8_t long_text;  // more than text_keep bytes of it
};

// Bytes of the first n characters of UTF-8 text.
uint64_t utf8_prefix(const char *p, uint64_t len, uint32_t n) {
  uint64_t i = 0;
  for (uint32_t c = 0; i < len; ++i) {
    // Counts start bytes, those not of the form 10xxxxxx, and stops at the start of character n +
    // 1, so a multi-byte character is never cut. For "aéb" with n 2 it stops at 'b', giving 3, the
    // bytes of "aé". Text of n or fewer characters returns len.
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80 && c++ == n) break;
  }
  return i;
}

}  // namespace

// Works in one of three modes fixed at creation: a stream delivering records, a parser delivering
// a whole document's events, or neither, when only qel_survey_add feeds it. Every mode ends in
// open_element, element_text and close_element, which keep the open stack and the path table.
struct qel_survey {
  qel_stream *stream;  // record mode on a stream
  qel_parser *parser;  // whole-document mode on a stream
  bool records;        // paths below records rather than the document
  uint64_t max_paths;
  uint64_t max_records;
  // mem_used is the sum of the capacities charged so far. max_memory caps it.
  uint64_t max_memory;
  uint64_t mem_used;

  path_rec *paths;
  uint64_t n_paths;
  uint64_t path_cap;
  uint32_t *index;  // path number + 1; 0 empty
  // Either zero or a power of two, so masking with index_size - 1 picks a slot. It is kept at most
  // half full, so probing always reaches an empty slot.
  uint64_t index_size;
  qel_bytes names;  // names and examples

  open_rec *open;
  uint32_t depth;
  uint32_t open_cap;
  qel_bytes text;  // own text of the open elements, innermost last

  // Serials let seen tell one parent occurrence from another with the same path.
  uint64_t serial;  // elements seen
  uint64_t n_records;
  const qel_document *last_doc;  // as in the linked tables: a record inside
  uint32_t last_start;           // the last one added is skipped
  uint32_t last_end;
  qel_status fault_status;
  char fault[256];
};

namespace {

qel_status fail(qel_survey *s, qel_status st, const char *message) {
  return qel_keep_fault(s, st, message);
}

// Accounts for growth of a buffer from before to after bytes.
qel_status charge(qel_survey *s, uint64_t before, uint64_t after) {
  // Only growth is charged. The limit test subtracts rather than adds, so large sizes cannot wrap.
  // With max_memory 1000 and mem_used 900, growing from 64 to 256 needs 192 and fails.
  if (after <= before) return QEL_OK;
  if (s->max_memory - s->mem_used < after - before)
    return fail(s, QEL_ERR_MEMORY_LIMIT, "memory limit exceeded");
  s->mem_used += after - before;
  return QEL_OK;
}

qel_status append(qel_survey *s, qel_bytes *b, const char *p, uint64_t n) {
  // Charges the change in capacity rather than in length, since capacity is what is held.
  const uint64_t before = b->cap;
  if (!bytes_append(b, p, n)) return fail(s, QEL_ERR_MEMORY, "out of memory");
  return charge(s, before, b->cap);
}

uint32_t mix(uint32_t h, uint32_t parent, uint32_t kind) {
  // Folds the parent path number and the kind into the name hash, so the same name under another
  // parent, or as element rather than attribute, gets a different hash.
  uint64_t x =
      (static_cast<uint64_t>(parent) << 2 | kind) * 0x9E3779B97F4A7C15u;
  return h ^ static_cast<uint32_t>(x >> 32);
}

bool same(const qel_survey *s, uint64_t off, uint32_t len, qel_slice v) {
  // A zero length matches without reading memory, so empty name parts need no stored bytes.
  return v.len == len &&
         (len == 0 || std::memcmp(s->names.data + off, v.data, len) == 0);
}

qel_status grow_index(qel_survey *s) {
  // Starts at 64 slots and doubles, keeping the size a power of two. The new table is filled by
  // reinserting every path from its stored hash, since slots depend on the size.
  const uint64_t size = s->index_size ? s->index_size * 2 : 64;
  qel_status st = charge(s, s->index_size * 4, size * 4);
  if (st != QEL_OK) return st;
  uint32_t *idx =
      static_cast<uint32_t *>(qel_mem_calloc(static_cast<size_t>(size), 4));
  if (!idx) return fail(s, QEL_ERR_MEMORY, "out of memory");
  for (uint64_t i = 0; i < s->n_paths; ++i) {
    uint64_t h = s->paths[i].hash & (size - 1);
    while (idx[h] != 0) h = (h + 1) & (size - 1);
    idx[h] = static_cast<uint32_t>(i + 1);
  }
  qel_mem_free(s->index);
  s->index = idx;
  s->index_size = size;
  return QEL_OK;
}

// The number of the path of name (kind 1 element, 2 attribute) under
// parent, made when new.
qel_status find_path(qel_survey *s, uint32_t parent, uint32_t kind,
                     const qel_qname &name, uint32_t *out) {
  const uint32_t h = mix(qname_hash(&name), parent, kind);
  if (s->index_size != 0) {
    // Linear probing from the hash's slot, where an empty slot ends the search. A hash match alone
    // is not enough: parent, kind and all three name parts must match too.
    for (uint64_t at = h & (s->index_size - 1);;
         at = (at + 1) & (s->index_size - 1)) {
      const uint32_t k = s->index[at];
      if (k == 0) break;
      const path_rec &p = s->paths[k - 1];
      if (p.hash == h && p.parent == parent && p.kind == kind &&
          same(s, p.local_off, p.local_len, name.local) &&
          same(s, p.uri_off, p.uri_len, name.uri) &&
          same(s, p.prefix_off, p.prefix_len, name.prefix)) {
        *out = k - 1;
        return QEL_OK;
      }
    }
  }
  // Checked before any allocation, so reaching the limit leaves the tables unchanged. It is
  // reported as cancelled rather than as a memory error.
  if (s->n_paths >= s->max_paths) {
    char message[96];
    std::snprintf(message, sizeof message, "more than %llu distinct paths",
                  static_cast<unsigned long long>(s->max_paths));
    return fail(s, QEL_ERR_CANCELLED, message);
  }
  // Keeps the index at most half full once the new path is in. With 64 slots, the 33rd path
  // doubles it to 128.
  if ((s->n_paths + 1) * 2 > s->index_size) {
    qel_status st = grow_index(s);
    if (st != QEL_OK) return st;
  }
  if (s->n_paths == s->path_cap) {
    const uint64_t cap = s->path_cap ? s->path_cap * 2 : 32;
    qel_status st =
        charge(s, s->path_cap * sizeof(path_rec), cap * sizeof(path_rec));
    if (st != QEL_OK) return st;
    path_rec *grown = static_cast<path_rec *>(
        qel_mem_realloc(s->paths, static_cast<size_t>(cap) * sizeof(path_rec)));
    if (!grown) return fail(s, QEL_ERR_MEMORY, "out of memory");
    s->paths = grown;
    s->path_cap = cap;
  }
  path_rec p{};
  p.parent = parent;
  p.kind = kind;
  p.hash = h;
  // types starts as every type, so the first value's guess becomes the set. With per_parent and
  // per_record zero, the first occurrence always counts 1.
  p.types = qel_lexical::type_all;
  p.last_parent = p.last_record = UINT64_MAX;
  // Name bytes are appended as uri, local, prefix, each offset taken just before its append. The
  // record is stored only if all three appends succeed.
  p.uri_off = s->names.len;
  p.uri_len = static_cast<uint32_t>(name.uri.len);
  qel_status st = append(s, &s->names, name.uri.data, name.uri.len);
  p.local_off = s->names.len;
  p.local_len = static_cast<uint32_t>(name.local.len);
  if (st == QEL_OK) st = append(s, &s->names, name.local.data, name.local.len);
  p.prefix_off = s->names.len;
  p.prefix_len = static_cast<uint32_t>(name.prefix.len);
  if (st == QEL_OK)
    st = append(s, &s->names, name.prefix.data, name.prefix.len);
  if (st != QEL_OK) return st;
  s->paths[s->n_paths] = p;
  // Inserts by the same probing as the lookup. A free slot exists because growth ran first.
  uint64_t at = h & (s->index_size - 1);
  while (s->index[at] != 0) at = (at + 1) & (s->index_size - 1);
  s->index[at] = static_cast<uint32_t>(s->n_paths + 1);
  *out = static_cast<uint32_t>(s->n_paths++);
  return QEL_OK;
}

// One occurrence of path k under the parent with serial parent_serial.
void seen(qel_survey *s, uint32_t k, uint64_t parent_serial) {
  path_rec &p = s->paths[k];
  // per_parent counts occurrences under one parent serial and restarts when the serial changes. A
  // path's occurrences under one parent come together, since no path can sit inside another
  // occurrence of itself. Three item children of one list give max_per_parent 3.
  ++p.count;
  if (p.last_parent != parent_serial) {
    p.last_parent = parent_serial;
    p.per_parent = 0;
  }
  if (++p.per_parent > p.max_per_parent) p.max_per_parent = p.per_parent;
  if (s->records) {
    // n_records is constant within a record and advances only after it, so this restarts
    // per_record once per record.
    if (p.last_record != s->n_records) {
      p.last_record = s->n_records;
      p.per_record = 0;
    }
    if (++p.per_record > p.max_per_record) p.max_per_record = p.per_record;
  }
}

qel_status value(qel_survey *s, uint32_t k, const char *data, uint64_t len,
                 bool non_space, bool long_text) {
  path_rec &p = s->paths[k];
  // Attributes reach here for every value, even empty or all white space, and those narrow types
  // too. Elements reach here only with text that is not all white space.
  if (non_space) ++p.with_text;
  // Past text_keep bytes not all the text was kept, so no type can be vouched for and the set
  // drops to zero for good.
  p.types &= long_text ? 0 : qel_lexical::guess_types(data, len);
  if (p.has_value) return QEL_OK;
  // The example is the first value's first example_chars characters, cut on a character boundary.
  const uint64_t n = utf8_prefix(data, len, example_chars);
  const uint64_t off = s->names.len;
  // The example counts only once its bytes are kept: a survey that failed
  // here is still read.
  const qel_status st = append(s, &s->names, data, n);
  if (st != QEL_OK) return st;
  p.has_value = 1;
  p.example_off = off;
  p.example_len = static_cast<uint32_t>(n);
  return QEL_OK;
}

qel_status open_element(qel_survey *s, const qel_qname *name,
                        const qel_attr *attrs, uint64_t n, bool is_record) {
  if (s->depth == s->open_cap) {
    const uint32_t cap = s->open_cap ? s->open_cap * 2 : 32;
    qel_status st =
        charge(s, s->open_cap * sizeof(open_rec), cap * sizeof(open_rec));
    if (st != QEL_OK) return st;
    open_rec *grown = static_cast<open_rec *>(
        qel_mem_realloc(s->open, cap * sizeof(open_rec)));
    if (!grown) return fail(s, QEL_ERR_MEMORY, "out of memory");
    s->open = grown;
    s->open_cap = cap;
  }
  uint32_t k = 0;
  uint64_t parent_serial = UINT64_MAX;
  if (is_record) {
    // Path 0 is the record itself, whatever its name; each record counts
    // as under a parent of its own.
    parent_serial = UINT64_MAX - 1 - s->n_records;
    // In record mode the record is always the first element opened, so only the first record makes
    // path 0, with an empty name. Every later record reuses it with k 0.
    if (s->n_paths == 0) {
      const qel_qname none = {{"", 0}, {"", 0}, {"", 0}};
      qel_status st = find_path(s, QEL_NONE, 1, none, &k);
      if (st != QEL_OK) return st;
    }
  } else {
    const uint32_t parent = s->depth ? s->open[s->depth - 1].path : QEL_NONE;
    if (s->depth) parent_serial = s->open[s->depth - 1].serial;
    qel_status st = find_path(s, parent, 1, *name, &k);
    if (st != QEL_OK) return st;
  }
  seen(s, k, parent_serial);
  // Taken after the element's own path is counted. It is the parent serial for its attributes and
  // children.
  const uint64_t serial = s->serial++;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t a = 0;
    qel_status st = find_path(s, k, 2, attrs[i].name, &a);
    if (st != QEL_OK) return st;
    seen(s, a, serial);
    const qel_slice &v = attrs[i].value;
    st = value(s, a, v.data, v.len, has_non_space(v.data, v.len),
               v.len > text_keep);
    if (st != QEL_OK) return st;
  }
  s->open[s->depth++] =
      open_rec{k, static_cast<uint32_t>(s->text.len), serial, 0, 0};
  return QEL_OK;
}

qel_status element_text(qel_survey *s, const qel_slice *text) {
  // Text outside any element is ignored.
  if (s->depth == 0) return QEL_OK;
  open_rec &o = s->open[s->depth - 1];
  if (!o.non_space && has_non_space(text->data, text->len)) o.non_space = 1;
  const uint64_t kept = s->text.len - o.text_off;
  uint64_t n = text->len;
  // Keeps at most text_keep bytes per element across all its pieces. With 200 kept and a 100-byte
  // piece, only 56 are appended and long_text is set. Once 256 are kept, later pieces append
  // nothing.
  if (kept + n > text_keep) {
    o.long_text = 1;
    n = text_keep - kept;
  }
  return append(s, &s->text, text->data, n);
}

qel_status close_element(qel_survey *s) {
  if (s->depth == 0) return QEL_OK;
  const open_rec o = s->open[--s->depth];
  qel_status st = QEL_OK;
  // Elements whose text is absent or all white space give no value, leaving types and example as
  // they were.
  if (o.non_space)
    st = value(s, o.path, s->text.data + o.text_off, s->text.len - o.text_off,
               true, o.long_text);
  // Reads the text before cutting back, so the parent's own text resumes right after its earlier
  // bytes.
  s->text.len = o.text_off;
  return st;
}

// A record (or, from node 0, a whole document) held in a document: the
// same events as the parser gives for it.
qel_status survey_tree(qel_survey *s, const qel_document *doc, uint32_t top) {
  // Walks without recursion. A closing step is pushed beneath each element's children, so its
  // close comes after all its descendants, as with the parser's events.
  struct step {
    uint32_t node;
    bool closing;
  };
  // The first 64 steps live in this frame. Deeper or wider trees move to heap memory.
  step small[64];
  step *stack = small;
  uint64_t cap = 64, n = 0;
  qel_status st = QEL_OK;
  auto push = [&](step v) {
    if (n == cap) {
      const uint64_t grown_cap = cap * 2;
      step *grown = static_cast<step *>(
          qel_mem_alloc(static_cast<size_t>(grown_cap) * sizeof(step)));
      if (!grown) return false;
      std::memcpy(grown, stack, static_cast<size_t>(n) * sizeof(step));
      if (stack != small) qel_mem_free(stack);
      stack = grown;
      cap = grown_cap;
    }
    stack[n++] = v;
    return true;
  };
  if (top == 0) {
    // The whole document: its children, last first.
    for (uint32_t k = doc->nodes[0].first_child; st == QEL_OK && k != QEL_NONE;
         k = doc->nodes[k].next_sibling)
      if (!push(step{k, false})) st = fail(s, QEL_ERR_MEMORY, "out of memory");
    // Reverses the pushed children in place so the first child is on top.
    for (uint64_t i = 0, j = n; j > i + 1; ++i, --j) {
      const step tmp = stack[i];
      stack[i] = stack[j - 1];
      stack[j - 1] = tmp;
    }
  } else if (!push(step{top, false})) {
    st = fail(s, QEL_ERR_MEMORY, "out of memory");
  }
  while (st == QEL_OK && n != 0) {
    const step v = stack[--n];
    if (v.closing) {
      st = close_element(s);
      continue;
    }
    const qel_node_rec &r = doc->nodes[v.node];
    if (r.kind == QEL_NODE_TEXT) {
      const qel_slice t{doc->pool + r.text_off, r.text_len};
      st = element_text(s, &t);
      continue;
    }
    if (r.kind != QEL_NODE_ELEMENT) continue;
    const uint32_t na = r.attr_count;
    // Up to 8 attributes use the local array. More are allocated for this one call and freed right
    // after open_element.
    qel_attr one[8];
    qel_attr *attrs = one;
    if (na > 8) {
      attrs = static_cast<qel_attr *>(qel_mem_alloc(na * sizeof(qel_attr)));
      if (!attrs) {
        st = fail(s, QEL_ERR_MEMORY, "out of memory");
        break;
      }
    }
    for (uint32_t i = 0; i < na; ++i) attrs[i] = qel_attr_at(doc, v.node, i);
    const qel_qname name = qel_node_name(doc, v.node);
    // Only the node the walk began from counts as the record, and only in record mode.
    st = open_element(s, &name, attrs, na, s->records && v.node == top);
    if (attrs != one) qel_mem_free(attrs);
    if (st != QEL_OK) break;
    if (!push(step{v.node, true})) {
      st = fail(s, QEL_ERR_MEMORY, "out of memory");
      break;
    }
    // Children last first, so that they come off in document order.
    const uint32_t mark = static_cast<uint32_t>(n);
    for (uint32_t k = r.first_child; k != QEL_NONE;
         k = doc->nodes[k].next_sibling) {
      if (!push(step{k, false})) {
        st = fail(s, QEL_ERR_MEMORY, "out of memory");
        break;
      }
    }
    // Reverses only the children just pushed above mark, leaving the closing step beneath them.
    for (uint64_t i = mark, j = n; j > i + 1; ++i, --j) {
      const step tmp = stack[i];
      stack[i] = stack[j - 1];
      stack[j - 1] = tmp;
    }
  }
  if (stack != small) qel_mem_free(stack);
  return st;
}

qel_status survey_record(void *user, const qel_document *doc, uint32_t record) {
  qel_survey *s = static_cast<qel_survey *>(user);
  // Records past max_records are dropped without error, so all counts cover only the first
  // max_records.
  if (s->n_records >= s->max_records) return QEL_OK;
  // Each record starts with an empty open stack and text buffer, discarding whatever a record that
  // failed midway left behind.
  s->depth = 0;
  s->text.len = 0;
  qel_status st = survey_tree(s, doc, record);
  // n_records advances only on success. seen uses it to tell records apart.
  if (st == QEL_OK) ++s->n_records;
  return st;
}

qel_survey *self(void *user_data) {
  return static_cast<qel_survey *>(user_data);
}

int32_t on_start(void *user_data, const qel_qname *name, const qel_attr *attrs,
                 uint64_t n) {
  qel_survey *s = self(user_data);
  qel_parser_set_node_count(s->parser, 0);
  return static_cast<int32_t>(open_element(s, name, attrs, n, false));
}

int32_t on_end(void *user_data, const qel_qname *) {
  return static_cast<int32_t>(close_element(self(user_data)));
}

int32_t on_text(void *user_data, const qel_slice *text) {
  qel_survey *s = self(user_data);
  qel_parser_set_node_count(s->parser, 0);
  return static_cast<int32_t>(element_text(s, text));
}

int32_t on_other(void *user_data, const qel_slice *) {
  qel_parser_set_node_count(self(user_data)->parser, 0);
  return QEL_OK;
}

int32_t on_pi(void *user_data, const qel_slice *, const qel_slice *) {
  qel_parser_set_node_count(self(user_data)->parser, 0);
  return QEL_OK;
}

const qel_handlers survey_handlers = {on_start, on_end, on_text,
                                      on_other, on_pi,  nullptr};

}  // namespace

qel_stream *survey_stream(qel_survey *survey) {
  return survey ? survey->stream : nullptr;
}

qel_status survey_set_encoding_hook(qel_survey *survey, qel_encoding_hook hook,
                                    void *hook_data) {
  // In record-only mode there is neither stream nor parser, so there is nothing to hook.
  if (!survey) return QEL_ERR_INVALID_ARGUMENT;
  if (survey->stream)
    return qel_stream_set_encoding_hook(survey->stream, hook, hook_data);
  if (survey->parser)
    return qel_parser_set_encoding_hook(survey->parser, hook, hook_data);
  return QEL_ERR_INVALID_ARGUMENT;
}

extern "C" {

qel_status qel_survey_new(qel_survey **out, const char *record, uint32_t flags,
                          const char *const *ns_prefix,
                          const char *const *ns_uri, uint32_t n_ns,
                          uint64_t max_paths, uint64_t max_records,
                          const qel_options *options, qel_error *error) {
  if (!out) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // Refuses max_paths above UINT32_MAX / 4, which keeps path numbers, plus one as the index stores
  // them, within uint32_t.
  if (max_paths == 0 || max_paths > UINT32_MAX / 4 ||
      (n_ns && (!ns_prefix || !ns_uri))) {
    qel_fill_error(error, QEL_ERR_INVALID_ARGUMENT, "invalid argument");
    return QEL_ERR_INVALID_ARGUMENT;
  }
  qel_options defaults;
  qel_survey *s = qel_new_zeroed<qel_survey>(&options, &defaults, error);
  if (!s) return QEL_ERR_MEMORY;
  // Record mode is on with a record name, which also builds a stream, or with QEL_SURVEY_RECORDS
  // alone, which builds nothing and takes records only through qel_survey_add.
  s->records = record != nullptr || (flags & QEL_SURVEY_RECORDS) != 0;
  s->max_paths = max_paths;
  // Zero means no record limit.
  s->max_records = max_records ? max_records : UINT64_MAX;
  s->max_memory = options->max_memory;
  qel_status st = QEL_OK;
  qel_error e;
  std::memset(&e, 0, sizeof e);
  if (record) {
    st = qel_stream_new(&s->stream, record, nullptr, 0, ns_prefix, ns_uri, n_ns,
                        options, &e);
    if (st == QEL_OK) stream_set_sink(s->stream, survey_record, s);
  } else if (!s->records) {
    st = qel_parser_new(&s->parser, options, &survey_handlers, s);
    if (st == QEL_OK) {
      qel_parser_ignore_end_names(s->parser);
    } else {
      qel_fill_error(&e, st, qel_status_string(st));
    }
  }
  if (st != QEL_OK) {
    // Prefers the stream's own message when it set one. qel_survey_free also undoes the half-built
    // survey.
    qel_fill_error(error, st, e.message[0] ? e.message : qel_status_string(st));
    qel_survey_free(s);
    return st;
  }
  qel_fill_error(error, QEL_OK, "ok");
  *out = s;
  return QEL_OK;
}

qel_status qel_survey_feed(qel_survey *survey, const char *data, uint64_t len) {
  if (!survey) return QEL_ERR_INVALID_ARGUMENT;
  if (survey->stream) return qel_stream_feed(survey->stream, data, len);
  if (survey->parser) return qel_parser_feed(survey->parser, data, len);
  return QEL_ERR_INVALID_ARGUMENT;
}

qel_status qel_survey_finish(qel_survey *survey) {
  if (!survey) return QEL_ERR_INVALID_ARGUMENT;
  if (survey->stream) return qel_stream_finish(survey->stream);
  if (survey->parser) return qel_parser_finish(survey->parser);
  return QEL_ERR_INVALID_ARGUMENT;
}

qel_status qel_survey_add(qel_survey *survey, const qel_document *doc,
                          uint32_t node) {
  // Record mode takes element nodes other than 0. Whole-document mode takes only node 0, the
  // document.
  if (!survey || !doc || node >= doc->node_count ||
      (node != 0 && doc->nodes[node].kind != QEL_NODE_ELEMENT) ||
      (node == 0) == survey->records)
    return QEL_ERR_INVALID_ARGUMENT;
  // Once a fault is stored, every later add returns it without reading the document.
  if (survey->fault_status != QEL_OK) return survey->fault_status;
  if (!survey->records) {
    // Each added document is walked from the top with a fresh open stack. n_records is not
    // advanced in this mode.
    survey->depth = 0;
    survey->text.len = 0;
    return survey_tree(survey, doc, 0);
  }
  // A node inside the subtree of the record last added is skipped, so adding a record and then its
  // descendants counts them once.
  if (doc == survey->last_doc && node >= survey->last_start &&
      node < survey->last_end)
    return QEL_OK;
  survey->last_doc = doc;
  survey->last_start = node;
  survey->last_end = subtree_end(doc, node);
  return survey_record(survey, doc, node);
}

int32_t qel_survey_complete(const qel_survey *survey) {
  if (!survey) return 0;
  if (survey->stream) return qel_stream_complete(survey->stream);
  return survey->parser ? qel_parser_complete(survey->parser) : 0;
}

void qel_survey_error(const qel_survey *survey, qel_error *out) {
  if (!survey || !out) return;
  if (survey->stream || survey->parser) {
    if (survey->stream)
      qel_stream_error(survey->stream, out);
    else
      qel_parser_error(survey->parser, out);
    // When the statuses match, the handlers returned the survey's own fault, so its message
    // replaces the parser's.
    if (survey->fault_status != QEL_OK && out->status == survey->fault_status)
      qel_set_message(out, survey->fault);
    // A failure of qel_survey_add, which the parser never saw.
    else if (survey->fault_status != QEL_OK && out->status == QEL_OK)
      qel_fill_error(out, survey->fault_status, survey->fault);
    return;
  }
  // Record-only mode has only the stored fault, or ok.
  qel_fill_error(out, survey->fault_status,
                 survey->fault_status == QEL_OK ? "ok" : survey->fault);
}

uint64_t qel_survey_records(const qel_survey *survey) {
  return survey ? survey->n_records : 0;
}

uint64_t qel_survey_count(const qel_survey *survey) {
  return survey ? survey->n_paths : 0;
}

int32_t qel_survey_path_at(const qel_survey *survey, uint64_t i,
                           qel_survey_path *out) {
  if (!out) return 0;
  // out is cleared and given empty slices first, so a miss still leaves readable, empty names and
  // a parent of QEL_NONE.
  std::memset(out, 0, sizeof *out);
  static const char empty[] = "";
  out->name.uri = out->name.local = out->name.prefix = {empty, 0};
  out->example = {empty, 0};
  out->parent = QEL_NONE;
  if (!survey || i >= survey->n_paths) return 0;
  const path_rec &p = survey->paths[i];
  const char *base = survey->names.data;
  auto slice = [&](uint64_t off, uint32_t len) {
    return len ? qel_slice{base + off, len} : qel_slice{empty, 0};
  };
  out->parent = p.parent;
  out->kind = static_cast<int32_t>(p.kind);
  out->name.uri = slice(p.uri_off, p.uri_len);
  out->name.local = slice(p.local_off, p.local_len);
  out->name.prefix = slice(p.prefix_off, p.prefix_len);
  out->count = p.count;
  out->max_per_parent = p.max_per_parent;
  out->max_per_record = p.max_per_record;
  out->with_text = p.with_text;
  // Until some value is seen the record still holds every type, so 0 is reported instead.
  out->types = p.has_value ? p.types : 0;
  out->has_value = static_cast<int32_t>(p.has_value);
  out->example = slice(p.example_off, p.example_len);
  return 1;
}

void qel_survey_free(qel_survey *survey) {
  if (!survey) return;
  qel_stream_free(survey->stream);
  qel_parser_free(survey->parser);
  qel_mem_free(survey->paths);
  qel_mem_free(survey->index);
  qel_mem_free(survey->open);
  bytes_free(&survey->names);
  bytes_free(&survey->text);
  qel_mem_free(survey);
}

}  // extern "C"
