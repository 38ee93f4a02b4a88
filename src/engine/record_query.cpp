// Fields and predicates of streamed records: location paths evaluated on the
// record's small document.
//
// A field is a relative (or absolute) location path of steps on the axes
// child, descendant, descendant-or-self, self, parent, ancestor,
// ancestor-or-self and attribute, with the abbreviations ".", "..", "@" and
// "//", and the node tests name, prefix:name, *, prefix:*, text() and
// node().  Its value is the string value of the first selected node in
// document order, absent when nothing is selected.  A predicate is a test of
// such paths: "path", "path = 'literal'", "path != 'literal'", "not(...)" of
// one of those, joined by "and" and "or" ("and" binding tighter).  A path
// compared with a literal is true when any selected node's string value
// compares so.
//
// Names follow the package's convention: an unprefixed element name matches
// the local name in any namespace, a prefixed one local name and URI; an
// unprefixed attribute name matches attributes in no namespace only.
#include <algorithm>
#include <cstdio>

#include "record_query.h"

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

enum axis_kind : uint8_t {
  AX_CHILD,
  AX_DESC,
  AX_DESC_SELF,
  AX_SELF,
  AX_PARENT,
  AX_ANC,
  AX_ANC_SELF,
  AX_ATTR
};
enum test_kind : uint8_t { T_NAME, T_NODE, T_TEXT };

struct step {
  uint8_t axis;
  uint8_t test;
  uint8_t prefixed;   // the name test had a prefix: match the URI
  uint8_t any_local;  // "*" or "prefix:*"
  const char *uri;    // borrowed from the query's string store
  uint32_t uri_len;
  const char *local;
  uint32_t local_len;
};

struct path {
  uint32_t first;  // index into the query's steps
  uint32_t count;
  uint8_t absolute;
};

enum op_kind : uint8_t { OP_EXISTS, OP_EQ, OP_NE };

// One comparison of a predicate.  Conditions are kept in order; group
// starts a new "and" group (the groups are joined by "or").
struct condition {
  path p;
  uint8_t op;
  uint8_t negate;
  uint8_t group_start;
  const char *lit;
  uint32_t lit_len;
};

// One record predicate: conditions [first, first + count).
struct predicate {
  uint32_t first;
  uint32_t count;
};

template <typename T>
bool grow(T **array, uint32_t *cap, uint32_t need) {
  if (need <= *cap) return true;
  uint32_t cap2 = *cap ? *cap : 8;
  while (cap2 < need) cap2 *= 2;
  T *grown = static_cast<T *>(qel_mem_realloc(*array, sizeof(T) * cap2));
  if (!grown) return false;
  *array = grown;
  *cap = cap2;
  return true;
}

}  // namespace

struct qel_record_query {
  step *steps;
  uint32_t n_steps, cap_steps;
  path *fields;
  uint32_t n_fields;
  condition *conds;
  uint32_t n_conds, cap_conds;
  predicate *preds;
  uint32_t n_preds;
  char **strings;  // copies of names and literals
  uint32_t n_strings, cap_strings;
  // Scratch node sets, reused by every evaluation.  An entry is
  // node << 32 | k, where k is 0 for the node itself and i + 1 for its
  // attribute i, which sorts into document order.
  uint64_t *set_a, *set_b;
  uint32_t cap_a, cap_b;
};

namespace {

// ---------------------------------------------------------------------------
// Compiling
// ---------------------------------------------------------------------------

struct compiler {
  qel_record_query *q;
  const qel_bindings *ns;
  const char *src;
  size_t pos;
  const char *what;  // "field 2" or "record predicate 1", for messages
  char *message;
  qel_status status;
};

bool fail(compiler *c, const char *expected) {
  if (c->status == QEL_OK) {
    c->status = QEL_ERR_INVALID_ARGUMENT;
    std::snprintf(c->message, 256, "%s \"%.120s\": %s at %zu", c->what, c->src,
                  expected, c->pos);
  }
  return false;
}

bool out_of_memory(compiler *c) {
  c->status = QEL_ERR_MEMORY;
  std::snprintf(c->message, 256, "out of memory");
  return false;
}

const char *keep(compiler *c, const char *s, size_t len) {
  qel_record_query *q = c->q;
  if (!grow(&q->strings, &q->cap_strings, q->n_strings + 1)) {
    out_of_memory(c);
    return nullptr;
  }
  char *copy = static_cast<char *>(qel_mem_alloc(len + 1));
  if (!copy) {
    out_of_memory(c);
    return nullptr;
  }
  if (len) std::memcpy(copy, s, len);
  copy[len] = '\0';
  q->strings[q->n_strings++] = copy;
  return copy;
}

void skip_space(compiler *c) {
  while (c->src[c->pos] == ' ' || c->src[c->pos] == '\t' ||
         c->src[c->pos] == '\n' || c->src[c->pos] == '\r')
    ++c->pos;
}

bool name_start(unsigned char ch) {
  return ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
         ch >= 0x80;
}

bool name_char(unsigned char ch) {
  return name_start(ch) || ch == '-' || ch == '.' || (ch >= '0' && ch <= '9');
}

// An NCName at the current position; its length, 0 when there is none.
size_t ncname(compiler *c) {
  size_t i = c->pos;
  if (!name_start(static_cast<unsigned char>(c->src[i]))) return 0;
  while (name_char(static_cast<unsigned char>(c->src[i]))) ++i;
  return i - c->pos;
}

bool starts(compiler *c, const char *word) {
  return std::strncmp(c->src + c->pos, word, std::strlen(word)) == 0;
}

bool add_step(compiler *c, const step &s) {
  qel_record_query *q = c->q;
  if (!grow(&q->steps, &q->cap_steps, q->n_steps + 1)) return out_of_memory(c);
  q->steps[q->n_steps++] = s;
  return true;
}

// A node test after an axis: text(), node(), *, prefix:*, name, prefix:name.
bool node_test(compiler *c, step *s) {
  if (starts(c, "text()")) {
    s->test = T_TEXT;
    c->pos += 6;
    return true;
  }
  if (starts(c, "node()")) {
    s->test = T_NODE;
    c->pos += 6;
    return true;
  }
  s->test = T_NAME;
  if (c->src[c->pos] == '*') {
    s->any_local = 1;
    ++c->pos;
    return true;
  }
  size_t len = ncname(c);
  if (len == 0) return fail(c, "expected a name or a node test");
  const char *start = c->src + c->pos;
  c->pos += len;
  if (c->src[c->pos] == ':' && c->src[c->pos + 1] != ':') {
    const char *uri = bindings_lookup(c->ns, start, len);
    if (!uri) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "unbound prefix \"%.*s\"",
                    static_cast<int>(len < 40 ? len : 40), start);
      c->pos -= len;
      return fail(c, msg);
    }
    s->prefixed = 1;
    s->uri = keep(c, uri, std::strlen(uri));
    if (!s->uri) return false;
    s->uri_len = static_cast<uint32_t>(std::strlen(uri));
    ++c->pos;
    if (c->src[c->pos] == '*') {
      s->any_local = 1;
      ++c->pos;
      return true;
    }
    len = ncname(c);
    if (len == 0) return fail(c, "expected a local name after the prefix");
    start = c->src + c->pos;
    c->pos += len;
  }
  s->local = keep(c, start, len);
  if (!s->local) return false;
  s->local_len = static_cast<uint32_t>(len);
  return true;
}

struct axis_name {
  const char *name;
  uint8_t axis;
};
const axis_name axes[] = {
    {"child::", AX_CHILD},         {"descendant::", AX_DESC},
    {"descendant-or-self::", AX_DESC_SELF}, {"self::", AX_SELF},
    {"parent::", AX_PARENT},       {"ancestor::", AX_ANC},
    {"ancestor-or-self::", AX_ANC_SELF},    {"attribute::", AX_ATTR}};

bool one_step(compiler *c) {
  step s{};
  if (starts(c, "..")) {
    s.axis = AX_PARENT;
    s.test = T_NODE;
    c->pos += 2;
    return add_step(c, s);
  }
  if (c->src[c->pos] == '.') {
    s.axis = AX_SELF;
    s.test = T_NODE;
    ++c->pos;
    return add_step(c, s);
  }
  s.axis = AX_CHILD;
  if (c->src[c->pos] == '@') {
    s.axis = AX_ATTR;
    ++c->pos;
  } else {
    bool named = false;
    for (const axis_name &a : axes) {
      if (starts(c, a.name)) {
        s.axis = a.axis;
        c->pos += std::strlen(a.name);
        named = true;
        break;
      }
    }
    if (!named) {
      size_t len = ncname(c);
      if (len && c->src[c->pos + len] == ':' && c->src[c->pos + len + 1] == ':') {
        return fail(c, "unsupported axis");
      }
    }
  }
  if (!node_test(c, &s)) return false;
  if (c->src[c->pos] == '[') return fail(c, "predicates inside a path are not supported");
  if (c->src[c->pos] == '(') return fail(c, "unsupported function");
  return add_step(c, s);
}

bool location_path(compiler *c, path *p) {
  p->first = c->q->n_steps;
  p->absolute = 0;
  const step desc_self = {AX_DESC_SELF, T_NODE, 0, 0, nullptr, 0, nullptr, 0};
  if (c->src[c->pos] == '/') {
    p->absolute = 1;
    ++c->pos;
    if (c->src[c->pos] == '/') {
      ++c->pos;
      if (!add_step(c, desc_self)) return false;
    } else {
      // "/" alone selects the document node.
      skip_space(c);
      char ch = c->src[c->pos];
      if (ch == '\0' || ch == ']' || ch == '=' || ch == '!' || ch == ')' ||
          ch == ' ') {
        p->count = c->q->n_steps - p->first;
        return true;
      }
    }
  }
  for (;;) {
    if (!one_step(c)) return false;
    if (c->src[c->pos] != '/') break;
    ++c->pos;
    if (c->src[c->pos] == '/') {
      ++c->pos;
      if (!add_step(c, desc_self)) return false;
    }
  }
  p->count = c->q->n_steps - p->first;
  return true;
}

bool literal(compiler *c, condition *cond) {
  char quote = c->src[c->pos];
  if (quote != '\'' && quote != '"') return fail(c, "expected a string literal");
  size_t start = ++c->pos;
  while (c->src[c->pos] != '\0' && c->src[c->pos] != quote) ++c->pos;
  if (c->src[c->pos] != quote) return fail(c, "unterminated string literal");
  cond->lit = keep(c, c->src + start, c->pos - start);
  if (!cond->lit) return false;
  cond->lit_len = static_cast<uint32_t>(c->pos - start);
  ++c->pos;
  return true;
}

bool add_condition(compiler *c, const condition &cond) {
  qel_record_query *q = c->q;
  if (!grow(&q->conds, &q->cap_conds, q->n_conds + 1)) return out_of_memory(c);
  q->conds[q->n_conds++] = cond;
  return true;
}

// comparison := path [('=' | '!=') literal] | 'not(' comparison ')'
bool comparison(compiler *c, condition *cond) {
  skip_space(c);
  if (starts(c, "not(")) {
    c->pos += 4;
    if (!comparison(c, cond)) return false;  // not() nests one level per "not("
    skip_space(c);
    if (c->src[c->pos] != ')') return fail(c, "expected ')'");
    ++c->pos;
    cond->negate = !cond->negate;
    return true;
  }
  if (!location_path(c, &cond->p)) return false;
  skip_space(c);
  cond->op = OP_EXISTS;
  if (c->src[c->pos] == '=') {
    cond->op = OP_EQ;
    ++c->pos;
  } else if (c->src[c->pos] == '!' && c->src[c->pos + 1] == '=') {
    cond->op = OP_NE;
    c->pos += 2;
  } else {
    return true;
  }
  skip_space(c);
  return literal(c, cond);
}

bool word(compiler *c, const char *w) {
  size_t n = std::strlen(w);
  if (std::strncmp(c->src + c->pos, w, n) != 0) return false;
  if (name_char(static_cast<unsigned char>(c->src[c->pos + n]))) return false;
  c->pos += n;
  return true;
}

bool compile_predicate(compiler *c) {
  qel_record_query *q = c->q;
  predicate p{q->n_conds, 0};
  bool group_start = true;
  int depth_guard = 0;
  for (;;) {
    condition cond{};
    cond.group_start = group_start ? 1 : 0;
    skip_space(c);
    // Bounds the nesting of not(...), the only recursion here.
    const char *scan = c->src + c->pos;
    while (std::strncmp(scan, "not(", 4) == 0) {
      scan += 4;
      while (*scan == ' ') ++scan;
      if (++depth_guard > 64) return fail(c, "expression nested too deeply");
    }
    if (!comparison(c, &cond) || !add_condition(c, cond)) return false;
    skip_space(c);
    if (c->src[c->pos] == '\0') break;
    if (word(c, "and")) {
      group_start = false;
    } else if (word(c, "or")) {
      group_start = true;
    } else {
      return fail(c, "expected 'and', 'or' or the end of the expression");
    }
  }
  p.count = q->n_conds - p.first;
  q->preds[q->n_preds++] = p;
  return true;
}

bool compile_field(compiler *c, path *p) {
  skip_space(c);
  if (c->src[c->pos] == '\0') return fail(c, "expected a location path");
  if (!location_path(c, p)) return false;
  skip_space(c);
  if (c->src[c->pos] != '\0') return fail(c, "unexpected text after the path");
  return true;
}

// ---------------------------------------------------------------------------
// Evaluating
// ---------------------------------------------------------------------------

inline uint64_t entry(uint32_t node, uint32_t k) {
  return (static_cast<uint64_t>(node) << 32) | k;
}

bool slice_eq(const char *a, uint64_t alen, const char *b, uint64_t blen) {
  return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

bool element_matches(const qel_document *doc, uint32_t node, const step &s) {
  const qel_node_rec &r = doc->nodes[node];
  switch (s.test) {
    case T_NODE:
      return true;
    case T_TEXT:
      return r.kind == QEL_NODE_TEXT;
    default:
      break;
  }
  if (r.kind != QEL_NODE_ELEMENT) return false;
  const qel_name_rec &n = doc->names[r.name];
  if (s.prefixed &&
      !slice_eq(doc->pool + n.uri_off, n.uri_len, s.uri, s.uri_len))
    return false;
  return s.any_local ||
         slice_eq(doc->pool + n.local_off, n.local_len, s.local, s.local_len);
}

bool attr_matches(const qel_document *doc, const qel_attr_rec &a,
                  const step &s) {
  if (s.test == T_TEXT) return false;
  if (s.test == T_NODE) return true;
  const qel_name_rec &n = doc->names[a.name];
  if (s.prefixed) {
    if (!slice_eq(doc->pool + n.uri_off, n.uri_len, s.uri, s.uri_len))
      return false;
  } else if (n.uri_len != 0) {
    return false;
  }
  return s.any_local ||
         slice_eq(doc->pool + n.local_off, n.local_len, s.local, s.local_len);
}

// The first node after node's subtree (node_count when there is none).
uint32_t subtree_end(const qel_document *doc, uint32_t node) {
  for (uint32_t x = node; x != QEL_NONE; x = doc->nodes[x].parent) {
    if (doc->nodes[x].next_sibling != QEL_NONE) return doc->nodes[x].next_sibling;
  }
  return doc->node_count;
}

struct node_set {
  uint64_t **data;
  uint32_t *cap;
  uint32_t n;
};

bool push(node_set *s, uint64_t e) {
  if (s->n == *s->cap && !grow(s->data, s->cap, s->n + 1)) return false;
  (*s->data)[s->n++] = e;
  return true;
}

// Applies one step to every entry of in, writing out (sorted, unique).
bool apply_step(const qel_document *doc, const step &s, const node_set &in,
                node_set *out) {
  out->n = 0;
  for (uint32_t i = 0; i < in.n; ++i) {
    const uint64_t e = (*in.data)[i];
    const uint32_t node = static_cast<uint32_t>(e >> 32);
    const bool is_attr = (e & 0xFFFFFFFFu) != 0;
    const qel_node_rec &r = doc->nodes[node];
    switch (s.axis) {
      case AX_CHILD:
        if (is_attr) break;
        for (uint32_t k = r.first_child; k != QEL_NONE;
             k = doc->nodes[k].next_sibling)
          if (element_matches(doc, k, s) && !push(out, entry(k, 0))) return false;
        break;
      case AX_DESC_SELF:
        if (is_attr) {
          if (s.test == T_NODE && !push(out, e)) return false;
          break;
        }
        if (element_matches(doc, node, s) && !push(out, e)) return false;
        // fall through to the descendants
        [[fallthrough]];
      case AX_DESC: {
        if (is_attr) break;
        const uint32_t end = subtree_end(doc, node);
        for (uint32_t k = node + 1; k < end; ++k)
          if (element_matches(doc, k, s) && !push(out, entry(k, 0))) return false;
        break;
      }
      case AX_SELF:
        if (is_attr) {
          if (s.test == T_NODE && !push(out, e)) return false;
        } else if (element_matches(doc, node, s) && !push(out, e)) {
          return false;
        }
        break;
      case AX_PARENT: {
        const uint32_t p = is_attr ? node : r.parent;
        if (p != QEL_NONE && element_matches(doc, p, s) && !push(out, entry(p, 0)))
          return false;
        break;
      }
      case AX_ANC_SELF:
        if (is_attr) {
          if (s.test == T_NODE && !push(out, e)) return false;
        } else if (element_matches(doc, node, s) && !push(out, e)) {
          return false;
        }
        [[fallthrough]];
      case AX_ANC:
        for (uint32_t p = is_attr ? node : r.parent; p != QEL_NONE;
             p = doc->nodes[p].parent)
          if (element_matches(doc, p, s) && !push(out, entry(p, 0))) return false;
        break;
      case AX_ATTR:
        if (is_attr || r.kind != QEL_NODE_ELEMENT) break;
        for (uint32_t k = 0; k < r.attr_count; ++k)
          if (attr_matches(doc, doc->attrs[r.attr_first + k], s) &&
              !push(out, entry(node, k + 1)))
            return false;
        break;
    }
  }
  std::sort(*out->data, *out->data + out->n);
  out->n = static_cast<uint32_t>(std::unique(*out->data, *out->data + out->n) -
                                 *out->data);
  return true;
}

// Evaluates p from the context node; the result is left in *result, which
// points at one of the query's scratch sets.
bool eval_path(qel_record_query *q, const qel_document *doc, uint32_t context,
               const path &p, node_set *result) {
  node_set a{&q->set_a, &q->cap_a, 0};
  node_set b{&q->set_b, &q->cap_b, 0};
  if (!push(&a, entry(p.absolute ? 0 : context, 0))) return false;
  node_set *cur = &a, *next = &b;
  for (uint32_t i = 0; i < p.count && cur->n != 0; ++i) {
    if (!apply_step(doc, q->steps[p.first + i], *cur, next)) return false;
    std::swap(cur, next);
  }
  *result = *cur;
  return true;
}

// Appends the string value of an entry.
bool string_value(const qel_document *doc, uint64_t e, qel_bytes *out) {
  const uint32_t node = static_cast<uint32_t>(e >> 32);
  const uint32_t k = static_cast<uint32_t>(e & 0xFFFFFFFFu);
  const qel_node_rec &r = doc->nodes[node];
  if (k != 0) {
    const qel_attr_rec &a = doc->attrs[r.attr_first + k - 1];
    return bytes_append(out, doc->pool + a.value_off, a.value_len);
  }
  if (r.kind != QEL_NODE_ELEMENT && r.kind != QEL_NODE_DOCUMENT)
    return bytes_append(out, doc->pool + r.text_off, r.text_len);
  const uint32_t end = subtree_end(doc, node);
  for (uint32_t i = node + 1; i < end; ++i) {
    const qel_node_rec &t = doc->nodes[i];
    if (t.kind == QEL_NODE_TEXT &&
        !bytes_append(out, doc->pool + t.text_off, t.text_len))
      return false;
  }
  return true;
}

// Whether any entry's string value compares with the literal as op asks.
bool compare_any(const qel_document *doc, const node_set &s, const condition &c,
                 qel_bytes *scratch, bool *result, bool *ok) {
  *ok = true;
  for (uint32_t i = 0; i < s.n; ++i) {
    scratch->len = 0;
    if (!string_value(doc, (*s.data)[i], scratch)) {
      *ok = false;
      return false;
    }
    bool eq = slice_eq(scratch->data, scratch->len, c.lit, c.lit_len);
    if ((c.op == OP_EQ) == eq) {
      *result = true;
      return true;
    }
  }
  *result = false;
  return true;
}

}  // namespace

qel_status rq_compile(qel_record_query **out, const char *const *preds,
                      uint32_t n_preds, const char *const *fields,
                      uint32_t n_fields, const qel_bindings *ns,
                      char *message) {
  *out = nullptr;
  message[0] = '\0';
  qel_record_query *q =
      static_cast<qel_record_query *>(qel_mem_calloc(1, sizeof *q));
  if (!q) {
    std::snprintf(message, 256, "out of memory");
    return QEL_ERR_MEMORY;
  }
  compiler c{q, ns, "", 0, "", message, QEL_OK};
  char what[48];
  q->fields = static_cast<path *>(qel_mem_calloc(n_fields ? n_fields : 1, sizeof(path)));
  q->preds = static_cast<predicate *>(qel_mem_calloc(n_preds ? n_preds : 1, sizeof(predicate)));
  if (!q->fields || !q->preds) out_of_memory(&c);
  for (uint32_t i = 0; c.status == QEL_OK && i < n_preds; ++i) {
    std::snprintf(what, sizeof what, "record predicate");
    c.what = what;
    c.src = preds[i];
    c.pos = 0;
    compile_predicate(&c);
  }
  for (uint32_t i = 0; c.status == QEL_OK && i < n_fields; ++i) {
    std::snprintf(what, sizeof what, "field %u", i + 1);
    c.what = what;
    c.src = fields[i];
    c.pos = 0;
    if (compile_field(&c, &q->fields[i])) q->n_fields = i + 1;
  }
  if (c.status != QEL_OK) {
    rq_free(q);
    return c.status;
  }
  *out = q;
  return QEL_OK;
}

qel_status rq_passes(qel_record_query *q, const qel_document *doc,
                     uint32_t record, bool *pass) {
  *pass = true;
  qel_bytes scratch{nullptr, 0, 0};
  for (uint32_t pi = 0; pi < q->n_preds; ++pi) {
    const predicate &p = q->preds[pi];
    // Groups of "and" joined by "or".
    bool any_group = false, group = true;
    for (uint32_t i = 0; i < p.count; ++i) {
      const condition &c = q->conds[p.first + i];
      if (c.group_start && i != 0) {
        any_group = any_group || group;
        group = true;
      }
      if (!group) continue;
      node_set s{};
      if (!eval_path(q, doc, record, c.p, &s)) {
        bytes_free(&scratch);
        return QEL_ERR_MEMORY;
      }
      bool value = s.n != 0;
      if (value && c.op != OP_EXISTS) {
        bool ok;
        compare_any(doc, s, c, &scratch, &value, &ok);
        if (!ok) {
          bytes_free(&scratch);
          return QEL_ERR_MEMORY;
        }
      }
      if (c.negate) value = !value;
      group = group && value;
    }
    any_group = any_group || group;
    if (!any_group) {
      *pass = false;
      break;
    }
  }
  bytes_free(&scratch);
  return QEL_OK;
}

qel_status rq_field(qel_record_query *q, uint32_t i, const qel_document *doc,
                    uint32_t record, qel_bytes *out, bool *present) {
  *present = false;
  node_set s{};
  if (!eval_path(q, doc, record, q->fields[i], &s)) return QEL_ERR_MEMORY;
  if (s.n == 0) return QEL_OK;
  *present = true;
  return string_value(doc, (*s.data)[0], out) ? QEL_OK : QEL_ERR_MEMORY;
}

void rq_free(qel_record_query *q) {
  if (!q) return;
  for (uint32_t i = 0; i < q->n_strings; ++i) qel_mem_free(q->strings[i]);
  qel_mem_free(q->strings);
  qel_mem_free(q->steps);
  qel_mem_free(q->fields);
  qel_mem_free(q->conds);
  qel_mem_free(q->preds);
  qel_mem_free(q->set_a);
  qel_mem_free(q->set_b);
  qel_mem_free(q);
}
