// Navigation: kinds, names, parents, selection, text and attributes of the
// nodes of a parsed document, vectorised over node numbers.
//
// Walks follow the document's own links (walk.h), never native recursion,
// so any nesting the limits allow is walked safely.  Results and gathered
// text grow in R's transient memory (R_alloc); R releases it when the
// routine returns, or earlier where a mark is restored.
#include <cstring>

#include "rbind.h"
#include "walk.h"

const char *const rbind_node_info_names[RBIND_INFO_COUNT] = {
    "kind", "local", "uri", "prefix", "qname"};

namespace {

// ---------------------------------------------------------------------------
// Growable node list in transient memory
// ---------------------------------------------------------------------------

struct node_list {
  uint32_t *data;
  size_t count;
  size_t cap;
};

void list_push(node_list *list, uint32_t node) {
  if (list->count == list->cap) {
    size_t cap = list->cap == 0 ? 32 : 2 * list->cap;
    uint32_t *data =
        reinterpret_cast<uint32_t *>(R_alloc(cap, sizeof(uint32_t)));
    if (list->count != 0) {
      std::memcpy(data, list->data, list->count * sizeof(uint32_t));
    }
    list->data = data;  // the old block stays with R until the call returns
    list->cap = cap;
  }
  list->data[list->count++] = node;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

const char *kind_name(int32_t kind) {
  switch (kind) {
    case QEL_NODE_DOCUMENT:
      return "document";
    case QEL_NODE_ELEMENT:
      return "element";
    case QEL_NODE_TEXT:
      return "text";
    case QEL_NODE_COMMENT:
      return "comment";
    default:
      return "pi";
  }
}

SEXP utf8_or_na(const qel_slice &s) {
  return s.len == 0 ? NA_STRING : rbind_utf8(s.data, s.len);
}

// prefix:local, or local alone when there is no prefix.
SEXP qualified_name(const qel_qname &name) {
  if (name.prefix.len == 0) return rbind_utf8(name.local.data, name.local.len);
  const uint64_t n = name.prefix.len + 1 + name.local.len;
  if (n > rbind_string_max) {
    Rf_error("qelml: qualified name is too long to represent as a string");
  }
  const void *mark = vmaxget();
  char *buf = R_alloc(static_cast<size_t>(n), 1);
  std::memcpy(buf, name.prefix.data, name.prefix.len);
  buf[name.prefix.len] = ':';
  std::memcpy(buf + name.prefix.len + 1, name.local.data, name.local.len);
  SEXP out = Rf_mkCharLenCE(buf, static_cast<int>(n), CE_UTF8);
  vmaxset(mark);
  return out;
}

// The first string of the character argument arg.  STRING_ELT does not check
// its index, so an empty vector is refused here instead of being read past
// its end; any other type is left to STRING_ELT's own type error.
SEXP first_string(SEXP x, const char *arg) {
  if (TYPEOF(x) == STRSXP && XLENGTH(x) == 0) {
    Rf_error("qelml: `%s` must hold at least one string", arg);
  }
  return STRING_ELT(x, 0);
}

// The axis code of a selection.  Any other value, NA included, selects
// descendants: callers of the routine rely on that reading.
rbind_axis read_axis(SEXP axis) {
  const int ax = Rf_asInteger(axis);
  switch (ax) {
    case RBIND_AXIS_CHILDREN:
    case RBIND_AXIS_CHILD_ELEMENTS:
    case RBIND_AXIS_DESCENDANTS:
    case RBIND_AXIS_FIRST_DESCENDANT:
      return static_cast<rbind_axis>(ax);
    default:
      return RBIND_AXIS_DESCENDANTS;
  }
}

// The node information code of what's first string.  Any other text, the
// empty string included, asks for the qualified name; an empty vector has no
// first string and is refused.
rbind_node_info read_node_info(SEXP what) {
  const char *w = CHAR(first_string(what, "what"));
  for (int i = 0; i < RBIND_INFO_COUNT; ++i) {
    if (std::strcmp(w, rbind_node_info_names[i]) == 0) {
      return static_cast<rbind_node_info>(i);
    }
  }
  return RBIND_INFO_QNAME;
}

// The name and ns arguments of select and attr, read once.
struct name_test {
  bool any_name;
  const char *name;
  size_t name_len;
  enum { ns_any, ns_none, ns_uri } ns_mode;
  const char *ns;
  size_t ns_len;
};

name_test read_name_test(SEXP name, SEXP ns) {
  name_test t{};
  t.any_name = name == R_NilValue;
  if (!t.any_name) {
    SEXP s = first_string(name, "name");
    t.name = CHAR(s);
    t.name_len = static_cast<size_t>(LENGTH(s));
  }
  if (ns == R_NilValue) {
    t.ns_mode = name_test::ns_any;
  } else {
    SEXP s = first_string(ns, "ns");
    if (s == NA_STRING) {
      t.ns_mode = name_test::ns_none;
    } else {
      t.ns_mode = name_test::ns_uri;
      t.ns = CHAR(s);
      t.ns_len = static_cast<size_t>(LENGTH(s));
    }
  }
  return t;
}

bool same_bytes(const qel_slice &s, const char *text, size_t len) {
  return s.len == len && (len == 0 || std::memcmp(s.data, text, len) == 0);
}

bool passes(const name_test &t, const qel_qname &name) {
  if (!t.any_name && !same_bytes(name.local, t.name, t.name_len)) return false;
  switch (t.ns_mode) {
    case name_test::ns_any:
      return true;
    case name_test::ns_none:
      return name.uri.len == 0;
    default:
      return same_bytes(name.uri, t.ns, t.ns_len);
  }
}

bool element_passes(const qel_document *doc, uint32_t node,
                    const name_test &t) {
  return qel_node_kind(doc, node) == QEL_NODE_ELEMENT &&
         passes(t, qel_node_name(doc, node));
}

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

// Pre-order search below start, appending matching elements to out; with
// first_only it stops at the first match and appends QEL_NONE when there is
// none.
void search_descendants(const qel_document *doc, uint32_t start,
                        const name_test &t, bool first_only, node_list *out) {
  qel_walker w = qel_walk_begin(doc, start);
  qel_walk_next(&w);  // start itself is not a candidate
  while (qel_walk_next(&w)) {
    if (!w.entering || !element_passes(doc, w.node, t)) continue;
    list_push(out, w.node);
    if (first_only) return;
  }
  if (first_only) list_push(out, QEL_NONE);
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// A text being gathered, in transient memory that doubles as it fills.
struct text_buffer {
  char *data;
  size_t len;
  size_t cap;
};

void text_append(text_buffer *b, const qel_slice &s) {
  if (s.len > rbind_string_max - b->len) {
    Rf_error("qelml: node text is too long to represent as a string");
  }
  const size_t need = b->len + static_cast<size_t>(s.len);
  if (need > b->cap) {
    size_t cap = b->cap == 0 ? 256 : 2 * b->cap;
    if (cap < need) cap = need;
    char *data = R_alloc(cap, 1);
    if (b->len != 0) std::memcpy(data, b->data, b->len);
    b->data = data;  // the old block stays with R until the mark is restored
    b->cap = cap;
  }
  if (s.len != 0) std::memcpy(b->data + b->len, s.data, s.len);
  b->len = need;
}

// Text of the text nodes among node's children (all descendants when
// recursive), in document order, gathered in one pass.  Transient memory is
// released before returning, so a long node vector does not pile up scratch
// blocks.
SEXP gathered_text(const qel_document *doc, uint32_t node, bool recursive) {
  // Most elements hold a single text node or nothing at all.  Their answer
  // needs neither walk nor scratch memory; a text node has no children, so
  // recursion changes nothing.
  const uint32_t first = qel_first_child(doc, node);
  if (first == QEL_NONE) return Rf_mkCharLenCE("", 0, CE_UTF8);
  if (qel_next_sibling(doc, first) == QEL_NONE &&
      qel_node_kind(doc, first) == QEL_NODE_TEXT) {
    const qel_slice s = qel_node_text(doc, first);
    if (s.len > rbind_string_max) {
      Rf_error("qelml: node text is too long to represent as a string");
    }
    return Rf_mkCharLenCE(s.data, static_cast<int>(s.len), CE_UTF8);
  }

  const void *mark = vmaxget();
  text_buffer buf{};
  if (recursive) {
    qel_walker w = qel_walk_begin(doc, node);
    while (qel_walk_next(&w)) {
      if (w.entering && w.node != node &&
          qel_node_kind(doc, w.node) == QEL_NODE_TEXT) {
        text_append(&buf, qel_node_text(doc, w.node));
      }
    }
  } else {
    for (uint32_t c = first; c != QEL_NONE; c = qel_next_sibling(doc, c)) {
      if (qel_node_kind(doc, c) == QEL_NODE_TEXT) {
        text_append(&buf, qel_node_text(doc, c));
      }
    }
  }
  SEXP out = Rf_mkCharLenCE(buf.len == 0 ? "" : buf.data,
                            static_cast<int>(buf.len), CE_UTF8);
  vmaxset(mark);
  return out;
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

SEXP attribute_vector(const qel_document *doc, int value) {
  const uint32_t node = value == NA_INTEGER ? QEL_NONE : rbind_node(doc, value);
  const uint32_t n = node == QEL_NONE ? 0 : qel_attr_count(doc, node);
  SEXP values = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (uint32_t k = 0; k < n; ++k) {
    const qel_attr a = qel_attr_at(doc, node, k);
    SET_STRING_ELT(values, k, rbind_utf8(a.value.data, a.value.len));
    SET_STRING_ELT(names, k, qualified_name(a.name));
  }
  Rf_setAttrib(values, R_NamesSymbol, names);
  UNPROTECT(2);
  return values;
}

}  // namespace

extern "C" {

SEXP C_qel_root(SEXP doc) {
  const qel_document *d = rbind_document(doc);
  const uint32_t root = qel_root(d);
  return Rf_ScalarInteger(root == QEL_NONE ? NA_INTEGER
                                           : static_cast<int>(root));
}

SEXP C_qel_node_info(SEXP doc, SEXP nodes, SEXP what) {
  const qel_document *d = rbind_document(doc);
  const rbind_node_info want = read_node_info(what);

  const R_xlen_t n = XLENGTH(nodes);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (in[i] == NA_INTEGER) {
      SET_STRING_ELT(out, i, NA_STRING);
      continue;
    }
    const uint32_t node = rbind_node(d, in[i]);
    const int32_t kind = qel_node_kind(d, node);
    if (want == RBIND_INFO_KIND) {
      SET_STRING_ELT(out, i, Rf_mkChar(kind_name(kind)));
      continue;
    }
    if (kind != QEL_NODE_ELEMENT && kind != QEL_NODE_PI) {
      SET_STRING_ELT(out, i, NA_STRING);
      continue;
    }
    const qel_qname name = qel_node_name(d, node);
    SEXP s;
    switch (want) {
      case RBIND_INFO_LOCAL:
        s = rbind_utf8(name.local.data, name.local.len);
        break;
      case RBIND_INFO_URI:
        s = utf8_or_na(name.uri);
        break;
      case RBIND_INFO_PREFIX:
        s = utf8_or_na(name.prefix);
        break;
      default:
        s = qualified_name(name);
        break;
    }
    SET_STRING_ELT(out, i, s);
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_parent(SEXP doc, SEXP nodes) {
  const qel_document *d = rbind_document(doc);
  const R_xlen_t n = XLENGTH(nodes);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  const int *in = INTEGER(nodes);
  int *res = INTEGER(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (in[i] == NA_INTEGER) {
      res[i] = NA_INTEGER;
      continue;
    }
    const uint32_t p = qel_parent(d, rbind_node(d, in[i]));
    res[i] = p == QEL_NONE ? NA_INTEGER : static_cast<int>(p);
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_select(SEXP doc, SEXP nodes, SEXP axis, SEXP name, SEXP ns) {
  const qel_document *d = rbind_document(doc);
  const rbind_axis ax = read_axis(axis);
  const name_test t = read_name_test(name, ns);
  const R_xlen_t n = XLENGTH(nodes);
  const int *in = INTEGER(nodes);

  node_list result{};
  for (R_xlen_t i = 0; i < n; ++i) {
    if (in[i] == NA_INTEGER) {
      if (ax == RBIND_AXIS_FIRST_DESCENDANT) list_push(&result, QEL_NONE);
      continue;
    }
    const uint32_t node = rbind_node(d, in[i]);
    if (ax == RBIND_AXIS_CHILDREN || ax == RBIND_AXIS_CHILD_ELEMENTS) {
      for (uint32_t c = qel_first_child(d, node); c != QEL_NONE;
           c = qel_next_sibling(d, c)) {
        if (ax == RBIND_AXIS_CHILDREN || element_passes(d, c, t)) {
          list_push(&result, c);
        }
      }
    } else {
      search_descendants(d, node, t, ax == RBIND_AXIS_FIRST_DESCENDANT,
                         &result);
    }
  }

  SEXP out =
      PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(result.count)));
  int *res = INTEGER(out);
  for (size_t i = 0; i < result.count; ++i) {
    res[i] = result.data[i] == QEL_NONE ? NA_INTEGER
                                        : static_cast<int>(result.data[i]);
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_text(SEXP doc, SEXP nodes, SEXP recursive) {
  const qel_document *d = rbind_document(doc);
  const bool deep = Rf_asLogical(recursive) == TRUE;
  const R_xlen_t n = XLENGTH(nodes);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (in[i] == NA_INTEGER) {
      SET_STRING_ELT(out, i, NA_STRING);
      continue;
    }
    const uint32_t node = rbind_node(d, in[i]);
    const int32_t kind = qel_node_kind(d, node);
    if (kind == QEL_NODE_TEXT || kind == QEL_NODE_COMMENT) {
      const void *mark = vmaxget();
      const qel_slice s = qel_node_text(d, node);
      SET_STRING_ELT(out, i, rbind_utf8(s.data, s.len));
      vmaxset(mark);
    } else {
      SET_STRING_ELT(out, i, gathered_text(d, node, deep));
    }
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_attrs(SEXP doc, SEXP nodes) {
  const qel_document *d = rbind_document(doc);
  const R_xlen_t n = XLENGTH(nodes);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, attribute_vector(d, in[i]));
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_attr(SEXP doc, SEXP nodes, SEXP name, SEXP ns) {
  const qel_document *d = rbind_document(doc);
  const name_test t = read_name_test(name, ns);
  const R_xlen_t n = XLENGTH(nodes);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_STRING_ELT(out, i, NA_STRING);
    if (in[i] == NA_INTEGER) continue;
    const uint32_t node = rbind_node(d, in[i]);
    const uint32_t count = qel_attr_count(d, node);
    for (uint32_t k = 0; k < count; ++k) {
      const qel_attr a = qel_attr_at(d, node, k);
      if (passes(t, a.name)) {
        SET_STRING_ELT(out, i, rbind_utf8(a.value.data, a.value.len));
        break;
      }
    }
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_doc_meta(SEXP doc) {
  const qel_document *d = rbind_document(doc);
  static const char *const names[] = {"version", "encoding", "standalone",
                                      "n_nodes", "n_attrs",  "bytes"};
  SEXP out = PROTECT(rbind_named_list(names, 6));
  SET_VECTOR_ELT(out, 0, Rf_ScalarString(utf8_or_na(qel_doc_version(d))));
  SET_VECTOR_ELT(out, 1, Rf_ScalarString(utf8_or_na(qel_doc_encoding(d))));
  const int32_t sa = qel_doc_standalone(d);
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(sa < 0 ? NA_LOGICAL : sa != 0));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(qel_node_count(d))));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(qel_attr_total(d))));
  SET_VECTOR_ELT(out, 5,
                 Rf_ScalarReal(static_cast<double>(qel_document_bytes(d))));
  UNPROTECT(1);
  return out;
}

}  // extern "C"
