// The tree builder: an event parser whose handlers append to a document.
// The node table's parent links are the stack of open elements, so ending
// an element reads one link and the builder keeps no state of its own beyond
// the current node.
#include <cstring>

#include "internal.h"

namespace {

qel_tree_cursor *cursor_of(void *user_data) {
  return static_cast<qel_tree_cursor *>(user_data);
}

// Stores a copy of the bytes; false when the store refused.  A text run the
// parser gathered at the end of the pool stays where it is.
inline bool store_text(qel_document *doc, const qel_slice &s, uint32_t *off,
                       uint32_t *len) {
  if (s.data == doc->pool + doc->pool_used && doc->pool) {
    if (!doc_keep_pool_tail(doc, s.len, off)) return false;
  } else if (!doc_append_string(doc, s.data, s.len, off)) {
    return false;
  }
  // The pool never passes UINT32_MAX bytes, so a stored length fits.
  *len = static_cast<uint32_t>(s.len);
  return true;
}

// ---------------------------------------------------------------------------
// Declarations in scope.  A prefixed declaration waits in the scope until
// its element starts, is in force until that element ends, and is kept in
// the document the first time a QName-like token in an attribute value or
// a text run in its scope uses its prefix.  The default namespace is never
// kept: an unprefixed name in content cannot be told from other text.
// ---------------------------------------------------------------------------

constexpr uint32_t no_entry = UINT32_MAX;

// Grows a scratch array to hold need elements of size bytes each: 16 at
// first, then doubling, each growth charged to the parser first.
int32_t scope_grow(qel_ns_scope *scope, void **block, uint64_t *cap,
                   uint64_t need, uint64_t size) {
  if (need <= *cap) return QEL_OK;
  uint64_t grown = *cap == 0 ? 16 : 2 * *cap;
  while (grown < need) grown *= 2;
  if (grown > SIZE_MAX / size) return QEL_ERR_MEMORY_LIMIT;
  if (scope->parser) {
    const qel_status charged =
        qel_parser_charge_client(scope->parser, (grown - *cap) * size);
    if (charged != QEL_OK) return charged;
  }
  void *p = qel_mem_realloc(*block, static_cast<size_t>(grown * size));
  if (!p) return QEL_ERR_MEMORY;
  *block = p;
  *cap = grown;
  return QEL_OK;
}

qel_slice scope_prefix(const qel_ns_scope *scope, uint32_t slot) {
  const qel_ns_scope::slot &s = scope->slots[slot];
  return qel_slice{scope->names + s.off, s.len};
}

size_t prefix_hash(const qel_slice &prefix) {
  static const char empty[] = "";
  const qel_qname name = {{empty, 0}, prefix, {empty, 0}};
  return qname_hash(&name);
}

// The slot of a prefix, or the free slot where it would go.
uint32_t scope_probe(const qel_ns_scope *scope, const qel_slice &prefix) {
  const uint32_t mask = scope->slot_count - 1;
  uint32_t h = static_cast<uint32_t>(prefix_hash(prefix)) & mask;
  for (;;) {
    const qel_ns_scope::slot &s = scope->slots[h];
    if (s.len == 0) return h;
    if (s.len == prefix.len &&
        std::memcmp(scope->names + s.off, prefix.data, prefix.len) == 0)
      return h;
    h = (h + 1) & mask;
  }
}

int32_t scope_rehash(qel_ns_scope *scope) {
  const uint32_t count = scope->slot_count == 0 ? 16 : 2 * scope->slot_count;
  const uint64_t bytes = uint64_t(count) * sizeof(qel_ns_scope::slot);
  const uint64_t old_bytes =
      uint64_t(scope->slot_count) * sizeof(qel_ns_scope::slot);
  if (scope->parser) {
    const qel_status charged =
        qel_parser_charge_client(scope->parser, bytes - old_bytes);
    if (charged != QEL_OK) return charged;
  }
  auto *slots = static_cast<qel_ns_scope::slot *>(
      qel_mem_calloc(count, sizeof(qel_ns_scope::slot)));
  if (!slots) return QEL_ERR_MEMORY;
  qel_ns_scope::slot *old = scope->slots;
  const uint32_t old_count = scope->slot_count;
  scope->slots = slots;
  scope->slot_count = count;
  std::memset(scope->recent, 0, sizeof scope->recent);
  // Entries refer to their prefix by slot, so they move along.
  uint32_t *moved = nullptr;
  if (old_count != 0) {
    moved =
        static_cast<uint32_t *>(qel_mem_alloc(old_count * sizeof(uint32_t)));
    if (!moved) {
      qel_mem_free(slots);
      scope->slots = old;
      scope->slot_count = old_count;
      return QEL_ERR_MEMORY;
    }
  }
  for (uint32_t i = 0; i < old_count; ++i) {
    if (old[i].len == 0) continue;
    const qel_slice prefix{scope->names + old[i].off, old[i].len};
    moved[i] = scope_probe(scope, prefix);
    slots[moved[i]] = old[i];
  }
  for (uint32_t k = 0; k < scope->count; ++k)
    scope->items[k].prefix = moved[scope->items[k].prefix];
  qel_mem_free(moved);
  qel_mem_free(old);
  return QEL_OK;
}

// The slot of a prefix, made when missing.
int32_t scope_slot(qel_ns_scope *scope, const qel_slice &prefix,
                   uint32_t *out) {
  if (scope->slot_count == 0 ||
      2 * (scope->slots_used + 1) > scope->slot_count) {
    const int32_t status = scope_rehash(scope);
    if (status != QEL_OK) return status;
  }
  const uint32_t h = scope_probe(scope, prefix);
  qel_ns_scope::slot &s = scope->slots[h];
  if (s.len == 0) {
    int32_t status =
        scope_grow(scope, reinterpret_cast<void **>(&scope->names),
                   &scope->names_cap, scope->names_used + prefix.len, 1);
    if (status != QEL_OK) return status;
    std::memcpy(scope->names + scope->names_used, prefix.data, prefix.len);
    s.off = scope->names_used;
    s.len = prefix.len;
    s.top = no_entry;
    scope->names_used += prefix.len;
    ++scope->slots_used;
  }
  *out = h;
  return QEL_OK;
}

}  // namespace

// A prefixed declaration of the next element start.
int32_t qel_ns_scope_declare(qel_ns_scope *scope, const qel_slice &prefix,
                             const qel_slice &uri) {
  uint32_t slot;
  int32_t status = scope_slot(scope, prefix, &slot);
  if (status != QEL_OK) return status;
  uint64_t cap = scope->cap;
  status = scope_grow(scope, reinterpret_cast<void **>(&scope->items), &cap,
                      uint64_t(scope->count) + 1, sizeof(qel_ns_scope::entry));
  if (status != QEL_OK) return status;
  if (cap > no_entry) return QEL_ERR_MEMORY_LIMIT;
  scope->cap = static_cast<uint32_t>(cap);
  status = scope_grow(scope, reinterpret_cast<void **>(&scope->uris),
                      &scope->uris_cap, scope->uris_used + uri.len, 1);
  if (status != QEL_OK) return status;
  if (uri.len != 0)
    std::memcpy(scope->uris + scope->uris_used, uri.data, uri.len);
  qel_ns_scope::entry &e = scope->items[scope->count++];
  e.node = QEL_NONE;
  e.prefix = slot;
  e.uri_off = scope->uris_used;
  e.uri_len = uri.len;
  e.hidden = no_entry;
  e.kept = 0;
  scope->uris_used += uri.len;
  return QEL_OK;
}

// The declarations waiting for node's start come into force.
void qel_ns_scope_enter(qel_ns_scope *scope, uint32_t node) {
  for (uint32_t k = scope->active; k < scope->count; ++k) {
    qel_ns_scope::entry &e = scope->items[k];
    e.node = node;
    e.hidden = scope->slots[e.prefix].top;
    scope->slots[e.prefix].top = k;
  }
  scope->active = scope->count;
}

// node ends: its declarations go out of force.
void qel_ns_scope_leave(qel_ns_scope *scope, uint32_t node) {
  while (scope->active != 0 && scope->items[scope->active - 1].node == node) {
    const qel_ns_scope::entry &e = scope->items[--scope->active];
    scope->slots[e.prefix].top = e.hidden;
    scope->uris_used = e.uri_off;
  }
  scope->count = scope->active;
}

// Keeps the declarations that the QName-like tokens of the pool string at
// off use.  A kept declaration's strings go to the pool, which may move, so
// the text is found again from its offset after each.
int32_t qel_ns_scope_scan(qel_ns_scope *scope, qel_document *doc, uint32_t off,
                          uint32_t len) {
  uint64_t pos = 0;
  qel_slice prefix;
  while (qel_next_qname_token(doc->pool + off, len, &pos, &prefix)) {
    uint32_t &recent = scope->recent[qel_prefix_fingerprint(prefix)];
    uint32_t h = recent - 1;
    if (recent == 0 || scope->slots[h].len != prefix.len ||
        std::memcmp(scope->names + scope->slots[h].off, prefix.data,
                    prefix.len) != 0) {
      h = scope_probe(scope, prefix);
      if (scope->slots[h].len != 0) recent = h + 1;
    }
    const uint32_t top = scope->slots[h].top;
    if (scope->slots[h].len == 0 || top == no_entry) continue;
    qel_ns_scope::entry &e = scope->items[top];
    if (e.kept || e.uri_len == 0) continue;
    const qel_slice p = scope_prefix(scope, h);
    const qel_slice uri{scope->uris + e.uri_off, e.uri_len};
    if (!doc_keep_ns_decl(doc, e.node, &p, &uri))
      return static_cast<int32_t>(doc->status);
    e.kept = 1;
  }
  return QEL_OK;
}

void qel_ns_scope_release(qel_ns_scope *scope) {
  qel_mem_free(scope->items);
  qel_mem_free(scope->slots);
  qel_mem_free(scope->uris);
  qel_mem_free(scope->names);
}

namespace {

// Appends an element: its node, its name, the namespace declarations
// reported just before it, and n_attrs attributes.  intern_name() gives
// the element's name number; attr(i, &value) the number of attribute i's
// name and its value.  Both forms of start tag go through here, so their
// steps and failures come in the same order.
template <typename Name, typename Attr>
int32_t start_element(qel_tree_cursor *c, Name intern_name, uint64_t n_attrs,
                      Attr attr) {
  qel_document *doc = c->doc;
  uint32_t node = doc_append_node(doc, c->current, QEL_NODE_ELEMENT);
  if (node == QEL_NONE) return static_cast<int32_t>(doc->status);
  uint32_t name_index = intern_name();
  if (name_index == QEL_NONE) return static_cast<int32_t>(doc->status);
  doc->nodes[node].name = name_index;
  qel_ns_scope *scope = c->scope;
  if (scope && scope->count != scope->active) qel_ns_scope_enter(scope, node);
  if (n_attrs != 0) {
    if (n_attrs > UINT32_MAX) {
      doc->status = QEL_ERR_MEMORY_LIMIT;
      return static_cast<int32_t>(doc->status);
    }
    const uint32_t n = static_cast<uint32_t>(n_attrs);
    if (!doc_reserve_attrs(doc, n)) return static_cast<int32_t>(doc->status);
    const uint32_t first = doc->attr_total;
    doc->nodes[node].attr_first = first;
    doc->nodes[node].attr_count = n;
    for (uint32_t i = 0; i < n; ++i) {
      qel_slice value;
      uint32_t attr_name = attr(i, &value);
      if (attr_name == QEL_NONE) return static_cast<int32_t>(doc->status);
      qel_attr_rec &rec = doc->attrs[first + i];
      rec.name = attr_name;
      if (!store_text(doc, value, &rec.value_off, &rec.value_len))
        return static_cast<int32_t>(doc->status);
    }
    doc->attr_total = first + n;
    if (scope && scope->active != 0) {
      for (uint32_t i = 0; i < n; ++i) {
        const qel_attr_rec &rec = doc->attrs[first + i];
        const int32_t status =
            qel_ns_scope_scan(scope, doc, rec.value_off, rec.value_len);
        if (status != QEL_OK) return status;
      }
    }
  }
  c->current = node;
  return QEL_OK;
}

int32_t tree_on_start(void *user_data, const qel_qname *name,
                      const qel_attr *attrs, uint64_t n_attrs) {
  qel_tree_cursor *c = cursor_of(user_data);
  qel_document *doc = c->doc;
  return start_element(
      c, [&] { return doc_intern_name(doc, name); }, n_attrs,
      [&](uint32_t i, qel_slice *value) {
        *value = attrs[i].value;
        return doc_intern_name(doc, &attrs[i].name);
      });
}

char *tree_text_room(void *user_data, uint64_t need, uint64_t *room,
                     int32_t *status) {
  qel_document *doc = cursor_of(user_data)->doc;
  char *at = doc_pool_room(doc, need, room);
  if (!at && doc->status == QEL_ERR_MEMORY) *status = QEL_ERR_MEMORY;
  return at;
}

// tree_on_start for the start tags the parser passes as Expat gives them,
// names found through the builder's cache.
int32_t tree_on_raw_start(void *user_data, const char *name, const char **atts,
                          uint64_t n_attrs) {
  qel_tree_cursor *c = cursor_of(user_data);
  qel_document *doc = c->doc;
  return start_element(
      c, [&] { return doc_intern_raw_name(doc, c->raw_names, name); }, n_attrs,
      [&](uint32_t i, qel_slice *value) {
        const char *v = atts[2 * i + 1];
        *value = qel_slice{v ? v : "", v ? std::strlen(v) : 0};
        return doc_intern_raw_name(doc, c->raw_names, atts[2 * i]);
      });
}

int32_t tree_on_end(void *user_data, const qel_qname *) {
  qel_tree_cursor *c = cursor_of(user_data);
  if (c->current == QEL_NONE) return QEL_OK;
  if (c->scope && c->scope->active != 0)
    qel_ns_scope_leave(c->scope, c->current);
  c->current = c->doc->nodes[c->current].parent;
  return QEL_OK;
}

int32_t append_leaf(qel_tree_cursor *c, uint8_t kind, const qel_slice *text) {
  qel_document *doc = c->doc;
  uint32_t node = doc_append_node(doc, c->current, kind);
  if (node == QEL_NONE) return static_cast<int32_t>(doc->status);
  uint32_t off, len;
  if (!store_text(doc, *text, &off, &len))
    return static_cast<int32_t>(doc->status);
  doc->nodes[node].text_off = off;
  doc->nodes[node].text_len = len;
  return QEL_OK;
}

int32_t tree_on_text(void *user_data, const qel_slice *text) {
  qel_tree_cursor *c = cursor_of(user_data);
  const int32_t status = append_leaf(c, QEL_NODE_TEXT, text);
  if (status != QEL_OK || !c->scope || c->scope->active == 0) return status;
  const qel_node_rec &n = c->doc->nodes[c->doc->node_count - 1];
  return qel_ns_scope_scan(c->scope, c->doc, n.text_off, n.text_len);
}

int32_t tree_on_comment(void *user_data, const qel_slice *text) {
  return append_leaf(cursor_of(user_data), QEL_NODE_COMMENT, text);
}

int32_t tree_on_pi(void *user_data, const qel_slice *target,
                   const qel_slice *data) {
  qel_tree_cursor *c = cursor_of(user_data);
  qel_document *doc = c->doc;
  uint32_t node = doc_append_node(doc, c->current, QEL_NODE_PI);
  if (node == QEL_NONE) return static_cast<int32_t>(doc->status);
  const qel_qname name = {{nullptr, 0}, *target, {nullptr, 0}};
  uint32_t name_index = doc_intern_name(doc, &name);
  if (name_index == QEL_NONE) return static_cast<int32_t>(doc->status);
  doc->nodes[node].name = name_index;
  uint32_t off, len;
  if (!store_text(doc, *data, &off, &len))
    return static_cast<int32_t>(doc->status);
  doc->nodes[node].text_off = off;
  doc->nodes[node].text_len = len;
  return QEL_OK;
}

int32_t tree_on_xml_decl(void *user_data, const qel_slice *version,
                         const qel_slice *encoding, int32_t standalone) {
  qel_document *doc = cursor_of(user_data)->doc;
  if (!store_text(doc, *version, &doc->version_off, &doc->version_len) ||
      !store_text(doc, *encoding, &doc->encoding_off, &doc->encoding_len))
    return static_cast<int32_t>(doc->status);
  doc->standalone = standalone;
  return QEL_OK;
}

int32_t tree_on_ns_decl(void *user_data, const qel_slice *prefix,
                        const qel_slice *uri) {
  qel_ns_scope *scope = cursor_of(user_data)->scope;
  if (!scope || prefix->len == 0) return QEL_OK;
  return qel_ns_scope_declare(scope, *prefix, *uri);
}

const qel_handlers tree_handlers = {tree_on_start, tree_on_end,
                                    tree_on_text,  tree_on_comment,
                                    tree_on_pi,    tree_on_xml_decl};

}  // namespace

const qel_handlers *qel_tree_handler_table(void) { return &tree_handlers; }

qel_raw_start_handler qel_tree_raw_start_handler(void) {
  return tree_on_raw_start;
}

qel_text_room_fn qel_tree_text_room(void) { return tree_text_room; }

extern "C" {

qel_status qel_tree_begin(qel_tree **out, const qel_options *options) {
  if (!out) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  qel_options defaults;
  if (!options) {
    qel_options_init(&defaults);
    options = &defaults;
  }
  // Not cleared as a whole: the name cache is most of the record, and only
  // its lengths need to start at zero (empty).
  qel_tree *tree = static_cast<qel_tree *>(qel_mem_alloc(sizeof(qel_tree)));
  if (!tree) return QEL_ERR_MEMORY;
  tree->parser = nullptr;
  tree->scope = qel_ns_scope{};
  tree->cursor.scope = &tree->scope;
  for (qel_raw_name &slot : tree->names.slots) slot.len = 0;
  tree->doc = doc_create(options->max_memory);
  if (!tree->doc) {
    qel_mem_free(tree);
    return QEL_ERR_MEMORY;
  }
  tree->cursor.doc = tree->doc;
  tree->cursor.current = QEL_NONE;
  tree->cursor.raw_names = &tree->names;
  // Node 0 takes the first 64 node slots, so a budget that cannot hold them
  // fails here, before the parser has looked at the other options.
  if (doc_append_node(tree->doc, QEL_NONE, QEL_NODE_DOCUMENT) == QEL_NONE) {
    qel_status status = tree->doc->status;
    qel_tree_abort(tree);
    return status;
  }
  tree->cursor.current = 0;
  qel_status status =
      qel_parser_new(&tree->parser, options, &tree_handlers, &tree->cursor);
  if (status != QEL_OK) {
    qel_tree_abort(tree);
    return status;
  }
  // tree_on_end only follows the parent link.
  qel_parser_ignore_end_names(tree->parser);
  tree->scope.parser = tree->parser;
  qel_parser_keep_ns_decls(tree->parser, tree_on_ns_decl);
  qel_parser_gather_text(tree->parser, tree_text_room);
  qel_parser_gather_window(tree->parser, &tree->doc->pool,
                           &tree->doc->pool_used, &tree->doc->pool_cap,
                           UINT32_MAX);
  qel_parser_raw_starts(tree->parser, tree_on_raw_start);
  *out = tree;
  return QEL_OK;
}

qel_status qel_tree_feed(qel_tree *tree, const char *data, uint64_t len) {
  if (!tree) return QEL_ERR_INVALID_ARGUMENT;
  return qel_parser_feed(tree->parser, data, len);
}

qel_status qel_tree_end(qel_tree *tree, qel_document **out, qel_error *error) {
  if (!tree || !out) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  qel_status status = qel_parser_finish(tree->parser);
  if (error) qel_parser_error(tree->parser, error);
  qel_parser_free(tree->parser);
  tree->parser = nullptr;
  if (status != QEL_OK && status != QEL_DONE) {
    qel_tree_abort(tree);
    return status;
  }
  doc_sort_ns_decls(tree->doc);
#if defined(QEL_VERIFY_BUILDS)
  doc_assert_valid(tree->doc);
#endif
  *out = tree->doc;
  qel_ns_scope_release(&tree->scope);
  qel_mem_free(tree);
  return QEL_OK;
}

int32_t qel_tree_complete(const qel_tree *tree) {
  return tree ? qel_parser_complete(tree->parser) : 0;
}

qel_status qel_tree_set_encoding_hook(qel_tree *tree, qel_encoding_hook hook,
                                      void *hook_data) {
  if (!tree) return QEL_ERR_INVALID_ARGUMENT;
  return qel_parser_set_encoding_hook(tree->parser, hook, hook_data);
}

qel_parser *qel_tree_parser(qel_tree *tree) {
  return tree ? tree->parser : nullptr;
}

void qel_tree_error(const qel_tree *tree, qel_error *error) {
  if (tree && error && tree->parser) qel_parser_error(tree->parser, error);
}

void qel_tree_abort(qel_tree *tree) {
  if (!tree) return;
  qel_parser_free(tree->parser);
  qel_document_free(tree->doc);
  qel_ns_scope_release(&tree->scope);
  qel_mem_free(tree);
}

qel_status qel_tree_parse(qel_document **out, const char *data, uint64_t len,
                          const qel_options *options, qel_error *error) {
  qel_tree *tree = nullptr;
  qel_status status = qel_tree_begin(&tree, options);
  if (status != QEL_OK) return status;
  status = qel_tree_feed(tree, data, len);
  if (status != QEL_OK) {
    if (error) qel_parser_error(tree->parser, error);
    qel_tree_abort(tree);
    return status;
  }
  status = qel_tree_end(tree, out, error);
  if (status == QEL_ERR_INVALID_ARGUMENT && !out) {
    // qel_tree_end refused before touching the build.
    qel_tree_abort(tree);
  }
  return status;
}

}  // extern "C"
