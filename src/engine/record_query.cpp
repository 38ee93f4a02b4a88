// Fields and predicates of streamed records, compiled once as XPath
// expressions and evaluated on each record's small document: a predicate as
// boolean(), a field as string(), absent when it is a node set that selects
// nothing.
#include "record_query.h"

#include <cstdio>

#include "xpath.h"

bool bytes_reserve(qel_bytes *b, uint64_t extra) {
  uint64_t need = b->len + extra;
  if (need < b->len) return false;
  uint64_t cap = b->cap ? b->cap : 256;
  while (cap < need) cap *= 2;
  char *grown = static_cast<char *>(qel_mem_realloc(b->data, cap));
  if (!grown) return false;
  b->data = grown;
  b->cap = cap;
  return true;
}

void bytes_free(qel_bytes *b) {
  qel_mem_free(b->data);
  b->data = nullptr;
  b->len = b->cap = 0;
}

const char *bindings_lookup(const qel_bindings *ns, const char *prefix,
                            size_t len) {
  if (len == 3 && std::memcmp(prefix, "xml", 3) == 0)
    return "http://www.w3.org/XML/1998/namespace";
  for (uint32_t i = 0; ns && i < ns->count; ++i) {
    if (std::strlen(ns->prefix[i]) == len &&
        std::memcmp(ns->prefix[i], prefix, len) == 0)
      return ns->uri[i];
  }
  return nullptr;
}

namespace {

// A compiled expression, or the fault that stopped its compilation.
bool compile_one(const char *what, const char *expr,
                 const qel_xpath_binding *bindings, uint32_t n_bindings,
                 qel_xpath **out, char *message, qel_status *status) {
  qel_xpath_error e;
  *status =
      qel_xpath_compile(out, expr, std::strlen(expr), bindings, n_bindings, &e);
  if (*status == QEL_OK) return true;
  std::snprintf(message, 256, "%.20s \"%.100s\": %.120s", what, expr,
                *status == QEL_ERR_MEMORY ? "out of memory" : e.message);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain child paths
// ---------------------------------------------------------------------------

// Most fields are plain child paths ("name", "tags/tag", "a/@b", "@id"):
// their value is the string-value of the first node in document order that
// the path reaches.  Those are read straight off the document, without the
// evaluator's set building; nested iteration over children in order visits
// candidates in document order, so the first found is the first in document
// order.  Unprefixed names only: an element step matches the local name in
// any namespace, an attribute step attributes in no namespace, as the
// evaluator's name tests do.
//
// Each distinct step name is a key.  What a document name number stands for
// (a key or none) is learnt once, by one keyed hash of its local name, so
// that a record of N distinct names costs N lookups whatever the number of
// fields.  With many fields, the children (and attributes) of a node that a
// step searches are grouped by key once per row, and each field then reads
// its first match directly: a wide record costs time linear in its width,
// not in its width times the number of fields.
namespace {

constexpr uint32_t max_plain_steps = 8;
// Fewer fields than this scan a node's children per field; more group them.
constexpr uint32_t index_from_fields = 16;
constexpr uint32_t cached_indexes = 4;

struct plain_step {
  uint32_t key;
  bool attribute;
};

struct plain_path {
  uint32_t n_steps;  // 0: not a plain path, evaluate in full
  plain_step steps[max_plain_steps];
};

// The children of one node grouped by key: per key the first entry (+1),
// entries chained in document order; per key the first attribute in no
// namespace (+1).
struct child_index {
  const qel_document *doc;
  uint32_t node;
  uint64_t row;  // 0: empty
  uint32_t *head, *tail, *attr;
  uint32_t *touched;  // keys set, to clear on the next build
  uint32_t n_touched;
  struct entry {
    uint32_t node, next;
  } * entries;
  uint32_t n_entries, entry_cap;
};

}  // namespace

struct qel_plain_fields {
  plain_path *paths;
  uint32_t n_paths;
  // The distinct step names and an open-addressed table of them.
  qel_bytes names;
  uint32_t *name_off, *name_len;
  uint32_t n_keys;
  uint32_t *slots;  // key + 1; 0 empty
  uint32_t slot_mask;
  // Per document name number: 0 not learnt, 1 no key, key + 2.
  uint32_t *name_key;
  uint32_t name_cap;
  uint32_t learnt;  // name numbers below it may be learnt
  uint64_t row;
  child_index index[cached_indexes];
  uint32_t victim;
};

namespace {

uint32_t key_hash(const char *p, uint64_t n) {
  qel_qname q{};
  q.uri = {"", 0};
  q.prefix = {"", 0};
  q.local = {p, n};
  return qname_hash(&q);
}

// The key of a step name, made when missing; QEL_NONE when out of memory.
uint32_t intern_key(qel_plain_fields *p, const char *s, uint32_t len) {
  uint32_t h = key_hash(s, len) & p->slot_mask;
  for (;; h = (h + 1) & p->slot_mask) {
    const uint32_t k = p->slots[h];
    if (k == 0) break;
    if (p->name_len[k - 1] == len &&
        std::memcmp(p->names.data + p->name_off[k - 1], s, len) == 0)
      return k - 1;
  }
  const uint32_t key = p->n_keys++;
  p->name_off[key] = static_cast<uint32_t>(p->names.len);
  p->name_len[key] = len;
  if (!bytes_append(&p->names, s, len)) return QEL_NONE;
  p->slots[h] = key + 1;
  return key;
}

// The key of a name, or QEL_NONE when no step has that name.
uint32_t find_key(const qel_plain_fields *p, const char *s, uint64_t len) {
  if (p->n_keys == 0) return QEL_NONE;
  for (uint32_t h = key_hash(s, len) & p->slot_mask;;
       h = (h + 1) & p->slot_mask) {
    const uint32_t k = p->slots[h];
    if (k == 0) return QEL_NONE;
    if (p->name_len[k - 1] == len &&
        std::memcmp(p->names.data + p->name_off[k - 1], s, len) == 0)
      return k - 1;
  }
}

// Recognises NCName ("/" NCName)* with an optional last "@" NCName, or
// "@" NCName alone; anything else leaves n_steps 0.  False: out of memory.
bool compile_plain(qel_plain_fields *p, const char *expr, plain_path *out) {
  out->n_steps = 0;
  uint32_t n = 0;
  const char *at = expr;
  plain_step steps[max_plain_steps];
  const char *starts[max_plain_steps];
  uint32_t lens[max_plain_steps];
  for (;;) {
    if (n == max_plain_steps) return true;
    steps[n].attribute = *at == '@';
    if (steps[n].attribute) ++at;
    const char *start = at;
    if (!qel_name_start_byte(static_cast<unsigned char>(*at))) return true;
    while (qel_ncname_byte(static_cast<unsigned char>(*at))) ++at;
    starts[n] = start;
    lens[n] = static_cast<uint32_t>(at - start);
    ++n;
    if (*at == '\0') break;
    if (*at != '/' || steps[n - 1].attribute) return true;
    ++at;
  }
  for (uint32_t i = 0; i < n; ++i) {
    steps[i].key = intern_key(p, starts[i], lens[i]);
    if (steps[i].key == QEL_NONE) return false;
    out->steps[i] = steps[i];
  }
  out->n_steps = n;
  return true;
}

#if defined(__GNUC__) || defined(__clang__)
#define QEL_RQ_NOINLINE __attribute__((noinline))
#else
#define QEL_RQ_NOINLINE
#endif

// name_key for a name number not learnt yet, kept out of its fast path.
QEL_RQ_NOINLINE bool learn_key(qel_plain_fields *p, const qel_document *d,
                               uint32_t name, uint32_t *key) {
  if (name >= p->name_cap) {
    uint32_t cap = p->name_cap ? p->name_cap : 256;
    while (cap <= name) cap *= 2;
    uint32_t *grown = static_cast<uint32_t *>(
        qel_mem_realloc(p->name_key, sizeof(uint32_t) * cap));
    if (!grown) return false;
    std::memset(grown + p->name_cap, 0, sizeof(uint32_t) * (cap - p->name_cap));
    p->name_key = grown;
    p->name_cap = cap;
  }
  const qel_name_rec &n = d->names[name];
  const uint32_t found = find_key(p, d->pool + n.local_off, n.local_len);
  p->name_key[name] = found == QEL_NONE ? 1 : found + 2;
  if (name >= p->learnt) p->learnt = name + 1;
  *key = found;
  return true;
}

// The key document name number `name` stands for (QEL_NONE: none), learnt
// on first sight.  False: out of memory.
inline bool name_key(qel_plain_fields *p, const qel_document *d, uint32_t name,
                     uint32_t *key) {
  const uint32_t k = name < p->name_cap ? p->name_key[name] : 0;
  if (k == 0) return learn_key(p, d, name, key);
  *key = k == 1 ? QEL_NONE : k - 2;
  return true;
}

// Whether a name passes a step's test; -1 out of memory.
inline int step_matches(qel_plain_fields *p, const qel_document *d,
                        const plain_step &st, uint32_t name) {
  uint32_t key;
  if (!name_key(p, d, name, &key)) return -1;
  if (key != st.key) return 0;
  return !st.attribute || d->names[name].uri_len == 0;
}

void index_free(child_index &ix) {
  qel_mem_free(ix.head);
  qel_mem_free(ix.tail);
  qel_mem_free(ix.attr);
  qel_mem_free(ix.touched);
  qel_mem_free(ix.entries);
  ix = child_index{};
}

// The children of node grouped by key, built for this row when missing;
// null when out of memory.
child_index *index_of(qel_plain_fields *p, const qel_document *d,
                      uint32_t node) {
  for (child_index &ix : p->index)
    if (ix.row == p->row && ix.doc == d && ix.node == node) return &ix;
  child_index &ix = p->index[p->victim];
  p->victim = (p->victim + 1) % cached_indexes;
  ix.row = 0;
  if (!ix.head) {
    const size_t n = p->n_keys ? p->n_keys : 1;
    ix.head = static_cast<uint32_t *>(qel_mem_calloc(n, sizeof(uint32_t)));
    ix.tail = static_cast<uint32_t *>(qel_mem_calloc(n, sizeof(uint32_t)));
    ix.attr = static_cast<uint32_t *>(qel_mem_calloc(n, sizeof(uint32_t)));
    ix.touched =
        static_cast<uint32_t *>(qel_mem_calloc(2 * n, sizeof(uint32_t)));
    if (!ix.head || !ix.tail || !ix.attr || !ix.touched) {
      index_free(ix);
      return nullptr;
    }
  }
  for (uint32_t i = 0; i < ix.n_touched; ++i) {
    ix.head[ix.touched[i]] = 0;
    ix.attr[ix.touched[i]] = 0;
  }
  ix.n_touched = 0;
  ix.n_entries = 0;
  const qel_node_rec &r = d->nodes[node];
  for (uint32_t a = 0; a < r.attr_count; ++a) {
    const uint32_t name = d->attrs[r.attr_first + a].name;
    uint32_t key;
    if (!name_key(p, d, name, &key)) return nullptr;
    if (key == QEL_NONE || ix.attr[key] != 0 || d->names[name].uri_len != 0)
      continue;
    if (ix.head[key] == 0) ix.touched[ix.n_touched++] = key;
    ix.attr[key] = a + 1;
  }
  for (uint32_t k = r.first_child; k != QEL_NONE;
       k = d->nodes[k].next_sibling) {
    const qel_node_rec &kr = d->nodes[k];
    if (kr.kind != QEL_NODE_ELEMENT) continue;
    uint32_t key;
    if (!name_key(p, d, kr.name, &key)) return nullptr;
    if (key == QEL_NONE) continue;
    if (ix.n_entries == ix.entry_cap) {
      const uint32_t cap = ix.entry_cap ? ix.entry_cap * 2 : 64;
      auto *grown = static_cast<child_index::entry *>(
          qel_mem_realloc(ix.entries, sizeof(child_index::entry) * cap));
      if (!grown) return nullptr;
      ix.entries = grown;
      ix.entry_cap = cap;
    }
    const uint32_t e = ix.n_entries++;
    ix.entries[e] = {k, 0};
    if (ix.head[key] == 0) {
      if (ix.attr[key] == 0) ix.touched[ix.n_touched++] = key;
      ix.head[key] = e + 1;
    } else {
      ix.entries[ix.tail[key] - 1].next = e + 1;
    }
    ix.tail[key] = e + 1;
  }
  ix.doc = d;
  ix.node = node;
  ix.row = p->row;
  return &ix;
}

int find_plain(qel_plain_fields *p, const plain_path &path, uint32_t i,
               const qel_document *d, uint32_t node, qel_bytes *out);

// find_plain below one child that passed step i.
int below(qel_plain_fields *p, const plain_path &path, uint32_t i,
          const qel_document *d, uint32_t child, qel_bytes *out) {
  if (i + 1 == path.n_steps) return append_string_value(d, child, out) ? 1 : -1;
  return find_plain(p, path, i + 1, d, child, out);
}

// Finds steps[i..] below node; 1 found (value appended), 0 not found, -1
// out of memory.
int find_plain(qel_plain_fields *p, const plain_path &path, uint32_t i,
               const qel_document *d, uint32_t node, qel_bytes *out) {
  const plain_step &st = path.steps[i];
  const qel_node_rec &r = d->nodes[node];
  if (p->n_paths >= index_from_fields &&
      (r.attr_count > 1 || r.first_child != r.last_child)) {
    const child_index *ix = index_of(p, d, node);
    if (!ix) return -1;
    if (st.attribute) {
      if (ix->attr[st.key] == 0) return 0;
      const qel_attr_rec &ar = d->attrs[r.attr_first + ix->attr[st.key] - 1];
      return bytes_append(out, d->pool + ar.value_off, ar.value_len) ? 1 : -1;
    }
    // Each entry is read before going below it: a deeper step may build
    // its own index in this one's slot.
    for (uint32_t e = ix->head[st.key]; e != 0;) {
      const uint32_t child = ix->entries[e - 1].node;
      e = ix->entries[e - 1].next;
      const int found = below(p, path, i, d, child, out);
      if (found != 0) return found;
    }
    return 0;
  }
  if (st.attribute) {
    for (uint32_t a = 0; a < r.attr_count; ++a) {
      const qel_attr_rec &ar = d->attrs[r.attr_first + a];
      const int m = step_matches(p, d, st, ar.name);
      if (m < 0) return -1;
      if (m == 0) continue;
      return bytes_append(out, d->pool + ar.value_off, ar.value_len) ? 1 : -1;
    }
    return 0;
  }
  for (uint32_t k = r.first_child; k != QEL_NONE;
       k = d->nodes[k].next_sibling) {
    const qel_node_rec &kr = d->nodes[k];
    if (kr.kind != QEL_NODE_ELEMENT) continue;
    const int m = step_matches(p, d, st, kr.name);
    if (m < 0) return -1;
    if (m == 0) continue;
    const int found = below(p, path, i, d, k, out);
    if (found != 0) return found;
  }
  return 0;
}

}  // namespace

uint32_t subtree_end(const qel_document *doc, uint32_t node) {
  while (node != QEL_NONE && node < doc->node_count) {
    const uint32_t next = doc->nodes[node].next_sibling;
    if (next != QEL_NONE) return next;
    node = doc->nodes[node].parent;
  }
  return doc->node_count;
}

bool append_string_value(const qel_document *doc, uint32_t node,
                         qel_bytes *out) {
  const qel_node_rec &r = doc->nodes[node];
  if (r.kind != QEL_NODE_ELEMENT && r.kind != QEL_NODE_DOCUMENT)
    return bytes_append(out, doc->pool + r.text_off, r.text_len);
  if (r.first_child == QEL_NONE) return true;
  // Most elements that fields read hold one text node.
  if (r.first_child == r.last_child) {
    const qel_node_rec &k = doc->nodes[r.first_child];
    if (k.kind == QEL_NODE_TEXT)
      return bytes_append(out, doc->pool + k.text_off, k.text_len);
  }
  const uint32_t end = subtree_end(doc, node);
  for (uint32_t m = node + 1; m < end; ++m) {
    const qel_node_rec &k = doc->nodes[m];
    if (k.kind == QEL_NODE_TEXT &&
        !bytes_append(out, doc->pool + k.text_off, k.text_len))
      return false;
  }
  return true;
}

bool string_value(const qel_document *doc, uint32_t node, qel_bytes *scratch,
                  qel_slice *out) {
  const qel_node_rec &r = doc->nodes[node];
  const qel_node_rec *text = &r;
  if (r.kind == QEL_NODE_ELEMENT || r.kind == QEL_NODE_DOCUMENT) {
    text = r.first_child != QEL_NONE && r.first_child == r.last_child
               ? &doc->nodes[r.first_child]
               : nullptr;
    if (text && text->kind != QEL_NODE_TEXT) text = nullptr;
  }
  if (text) {
    *out = {doc->pool + text->text_off, text->text_len};
    return true;
  }
  scratch->len = 0;
  if (!append_string_value(doc, node, scratch)) return false;
  *out = {scratch->len ? scratch->data : "", scratch->len};
  return true;
}

qel_status plain_fields_new(qel_plain_fields **out, const char *const *fields,
                            uint32_t n) {
  *out = nullptr;
  auto *p = static_cast<qel_plain_fields *>(qel_mem_calloc(1, sizeof **out));
  if (!p) return QEL_ERR_MEMORY;
  // At most a key per step; the table at most half full.
  uint64_t most = 1;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t steps = 1;
    for (const char *c = fields[i]; *c && steps < max_plain_steps; ++c)
      steps += *c == '/';
    most += steps;
  }
  uint64_t size = 16;
  while (size < 2 * most) size *= 2;
  p->paths =
      static_cast<plain_path *>(qel_mem_calloc(n ? n : 1, sizeof(plain_path)));
  p->name_off = static_cast<uint32_t *>(qel_mem_calloc(most, sizeof(uint32_t)));
  p->name_len = static_cast<uint32_t *>(qel_mem_calloc(most, sizeof(uint32_t)));
  p->slots = static_cast<uint32_t *>(qel_mem_calloc(size, sizeof(uint32_t)));
  p->slot_mask = static_cast<uint32_t>(size - 1);
  p->row = 1;
  if (!p->paths || !p->name_off || !p->name_len || !p->slots) {
    plain_fields_free(p);
    return QEL_ERR_MEMORY;
  }
  p->n_paths = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (!compile_plain(p, fields[i], &p->paths[i])) {
      plain_fields_free(p);
      return QEL_ERR_MEMORY;
    }
  }
  *out = p;
  return QEL_OK;
}

bool plain_field_fits(const qel_plain_fields *p, uint32_t i,
                      const qel_document *doc, uint32_t node, uint64_t budget) {
  const uint32_t steps = p->paths[i].n_steps;
  if (steps == 0) return false;
  // The evaluator spends at least one unit per node it looks at, and a
  // plain path looks at each node below the context at most once per step;
  // where the budget could run out the evaluator runs instead, so that the
  // budget stops the run exactly where it would.
  const uint64_t per_node = 4 * (uint64_t(steps) + 2);
  if (uint64_t(doc->node_count - node) * per_node <= budget) return true;
  return uint64_t(subtree_end(doc, node) - node) * per_node <= budget;
}

int plain_field(qel_plain_fields *p, uint32_t i, const qel_document *doc,
                uint32_t node, qel_bytes *out) {
  const uint64_t start = out->len;
  const int found = find_plain(p, p->paths[i], 0, doc, node, out);
  if (found < 0) out->len = start;
  return found;
}

void plain_fields_next_row(qel_plain_fields *p) { ++p->row; }

void plain_fields_forget_names(qel_plain_fields *p) {
  if (p->learnt != 0) std::memset(p->name_key, 0, sizeof(uint32_t) * p->learnt);
  p->learnt = 0;
  ++p->row;
}

void plain_fields_free(qel_plain_fields *p) {
  if (!p) return;
  for (child_index &ix : p->index) index_free(ix);
  qel_mem_free(p->paths);
  qel_mem_free(p->name_off);
  qel_mem_free(p->name_len);
  qel_mem_free(p->slots);
  qel_mem_free(p->name_key);
  bytes_free(&p->names);
  qel_mem_free(p);
}

struct qel_record_query {
  qel_xpath **preds;
  uint32_t n_preds;
  qel_xpath **fields;
  qel_plain_fields *plain;
  uint32_t n_fields;
  qel_xpath_eval *eval;
  uint64_t budget;
  char fault[256];      // why the last evaluation failed
  qel_fault_site site;  // and which expression
};

qel_status rq_compile(qel_record_query **out, const char *const *preds,
                      uint32_t n_preds, const char *const *fields,
                      uint32_t n_fields, const qel_bindings *ns,
                      char *message) {
  *out = nullptr;
  message[0] = '\0';
  qel_record_query *q =
      static_cast<qel_record_query *>(qel_mem_calloc(1, sizeof *q));
  qel_xpath_binding *bindings = nullptr;
  const uint32_t n_bindings = ns ? ns->count : 0;
  qel_status status = QEL_OK;
  if (q) {
    q->preds = static_cast<qel_xpath **>(
        qel_mem_calloc(n_preds ? n_preds : 1, sizeof(qel_xpath *)));
    q->fields = static_cast<qel_xpath **>(
        qel_mem_calloc(n_fields ? n_fields : 1, sizeof(qel_xpath *)));
    q->budget = QEL_XPATH_DEFAULT_BUDGET;
    bindings = static_cast<qel_xpath_binding *>(
        qel_mem_calloc(n_bindings ? n_bindings : 1, sizeof *bindings));
  }
  if (!q || !q->preds || !q->fields || !bindings ||
      qel_xpath_eval_new(&q->eval) != QEL_OK ||
      plain_fields_new(&q->plain, fields, n_fields) != QEL_OK) {
    qel_mem_free(bindings);
    rq_free(q);
    std::snprintf(message, 256, "out of memory");
    return QEL_ERR_MEMORY;
  }
  for (uint32_t i = 0; i < n_bindings; ++i) {
    bindings[i].prefix = {ns->prefix[i], std::strlen(ns->prefix[i])};
    bindings[i].uri = {ns->uri[i], std::strlen(ns->uri[i])};
  }
  for (uint32_t i = 0; status == QEL_OK && i < n_preds; ++i) {
    if (!compile_one("record predicate", preds[i], bindings, n_bindings,
                     &q->preds[i], message, &status))
      break;
    q->n_preds = i + 1;
    // A number would test the record's position among records, and
    // position() or last() ask about it: a stream does not know either
    // when the record completes.
    const int32_t uses = qel_xpath_uses_position(q->preds[i]);
    if (uses < 0) {
      std::snprintf(message, 256, "out of memory");
      status = QEL_ERR_MEMORY;
    } else if (qel_xpath_type(q->preds[i]) == QEL_XPATH_NUMBER || uses) {
      std::snprintf(message, 256,
                    "record predicate \"%.100s\": %s; a streamed record's "
                    "position is not known",
                    preds[i],
                    uses ? "it depends on position() or last()"
                         : "a number tests the position");
      status = QEL_ERR_INVALID_ARGUMENT;
    }
  }
  char what[32];
  for (uint32_t i = 0; status == QEL_OK && i < n_fields; ++i) {
    std::snprintf(what, sizeof what, "field %u", i + 1);
    if (!compile_one(what, fields[i], bindings, n_bindings, &q->fields[i],
                     message, &status))
      break;
    q->n_fields = i + 1;
  }
  qel_mem_free(bindings);
  if (status != QEL_OK) {
    rq_free(q);
    return status;
  }
  *out = q;
  return QEL_OK;
}

namespace {

// what names the expression ("field 2", "record predicate 1").
qel_status eval_fault(qel_record_query *q, const char *what, uint32_t i,
                      qel_status status, const qel_xpath_error &e) {
  std::snprintf(q->fault, sizeof q->fault, "%s %u: %.200s", what, i + 1,
                status == QEL_ERR_MEMORY ? "out of memory" : e.message);
  q->site = qel_fault_site{};
  if (what[0] == 'f')
    q->site.field = i + 1;
  else
    q->site.predicate = i + 1;
  q->site.xpath_code = status == QEL_ERR_MEMORY ? 0 : e.code;
  return status;
}

// An evaluation stopped on the cancel check is not run again for its error
// record: the check may have consumed what it saw (see qel_xpath_cancelled).
qel_status fail_cancelled(qel_record_query *q, const char *what, uint32_t i) {
  std::snprintf(q->fault, sizeof q->fault, "%s %u: evaluation cancelled", what,
                i + 1);
  q->site = qel_fault_site{};
  if (what[0] == 'f')
    q->site.field = i + 1;
  else
    q->site.predicate = i + 1;
  q->site.xpath_code = QEL_XPATH_E_CANCELLED;
  return QEL_ERR_CANCELLED;
}

qel_status fail_memory(qel_record_query *q) {
  std::snprintf(q->fault, sizeof q->fault, "out of memory");
  q->site = qel_fault_site{};
  return QEL_ERR_MEMORY;
}

}  // namespace

qel_status rq_passes(qel_record_query *q, const qel_document *doc,
                     uint32_t record, bool *pass) {
  *pass = true;
  for (uint32_t i = 0; i < q->n_preds; ++i) {
    int32_t value = 0;
    // The error record is asked for only after a failure: filling it costs
    // a formatted message on every call.
    qel_status st =
        qel_xpath_boolean(q->eval, q->preds[i], doc, record, &value, nullptr);
    if (st == QEL_ERR_MEMORY) return fail_memory(q);
    if (st != QEL_OK && qel_xpath_cancelled(q->eval))
      return fail_cancelled(q, "record predicate", i);
    if (st != QEL_OK) {
      qel_xpath_error e;
      st = qel_xpath_boolean(q->eval, q->preds[i], doc, record, &value, &e);
      if (st != QEL_OK) return eval_fault(q, "record predicate", i, st, e);
    }
    if (!value) {
      *pass = false;
      break;
    }
  }
  return QEL_OK;
}

qel_status rq_field(qel_record_query *q, uint32_t i, const qel_document *doc,
                    uint32_t record, qel_bytes *out, bool *present) {
  *present = false;
  if (plain_field_fits(q->plain, i, doc, record, q->budget)) {
    const int found = plain_field(q->plain, i, doc, record, out);
    if (found < 0) return fail_memory(q);
    *present = found == 1;
    return QEL_OK;
  }
  qel_slice value;
  int32_t empty = 0;
  qel_status st = qel_xpath_string(q->eval, q->fields[i], doc, record, &value,
                                   &empty, nullptr);
  if (st == QEL_ERR_MEMORY) return fail_memory(q);
  if (st != QEL_OK && qel_xpath_cancelled(q->eval))
    return fail_cancelled(q, "field", i);
  if (st != QEL_OK) {
    qel_xpath_error e;
    st = qel_xpath_string(q->eval, q->fields[i], doc, record, &value, &empty,
                          &e);
    if (st != QEL_OK) return eval_fault(q, "field", i, st, e);
  }
  if (empty) return QEL_OK;
  *present = true;
  return bytes_append(out, value.data, value.len) ? QEL_OK : QEL_ERR_MEMORY;
}

void rq_forget_names(qel_record_query *q) {
  plain_fields_forget_names(q->plain);
}

void rq_next_row(qel_record_query *q) { plain_fields_next_row(q->plain); }

const char *rq_fault(const qel_record_query *q) { return q->fault; }

void rq_set_cancel(qel_record_query *q, qel_cancel_check check, void *data) {
  qel_xpath_set_cancel(q->eval, check, data);
}

void rq_fault_site(const qel_record_query *q, qel_fault_site *site) {
  *site = q->site;
}

void rq_set_budget(qel_record_query *q, uint64_t units) {
  qel_xpath_set_budget(q->eval, units);
  q->budget = units ? units : QEL_XPATH_DEFAULT_BUDGET;
}

void rq_free(qel_record_query *q) {
  if (!q) return;
  for (uint32_t i = 0; i < q->n_preds; ++i) qel_xpath_free(q->preds[i]);
  for (uint32_t i = 0; i < q->n_fields; ++i) qel_xpath_free(q->fields[i]);
  qel_mem_free(q->preds);
  qel_mem_free(q->fields);
  plain_fields_free(q->plain);
  qel_xpath_eval_free(q->eval);
  qel_mem_free(q);
}
