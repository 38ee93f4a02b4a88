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
  // The declarations reported just before this start are its own.
  for (uint32_t k = c->decls_unowned; k < doc->decl_count; ++k)
    doc->decls[k].node = node;
  c->decls_unowned = doc->decl_count;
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
  if (c->current != QEL_NONE) c->current = c->doc->nodes[c->current].parent;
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
  return append_leaf(cursor_of(user_data), QEL_NODE_TEXT, text);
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
  qel_document *doc = cursor_of(user_data)->doc;
  if (!doc_append_ns_decl(doc, prefix, uri))
    return static_cast<int32_t>(doc->status);
  return QEL_OK;
}

const qel_handlers tree_handlers = {tree_on_start, tree_on_end,
                                    tree_on_text,  tree_on_comment,
                                    tree_on_pi,    tree_on_xml_decl};

}  // namespace

const qel_handlers *qel_tree_handler_table(void) { return &tree_handlers; }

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
  tree->cursor.decls_unowned = 0;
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
  *out = tree->doc;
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
