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

namespace {

// Most fields are plain child paths ("name", "tags/tag", "a/@b", "@id"):
// their value is the string-value of the first node in document order that
// the path reaches.  Those are read straight off the record document,
// without the evaluator's set building; nested iteration over children in
// order visits candidates in document order, so the first found is the
// first in document order.  Unprefixed names only: an element step matches
// the local name in any namespace, an attribute step attributes in no
// namespace, as the evaluator's name tests do.
constexpr uint32_t max_simple_steps = 8;

struct simple_step {
  const char *local;  // into simple_path::names
  uint32_t len;
  bool attribute;
};

// What the name test of each step makes of the record document's first
// names, learnt as they are met: 0 not known yet, 1 a match, 2 none.
// Records share their names (the stream keeps them from record to record),
// so most tests become one load; rq_forget_names empties it when the names
// go.
constexpr uint32_t known_names = 256;

struct simple_path {
  uint32_t n_steps;  // 0: not a simple path, evaluate in full
  simple_step steps[max_simple_steps];
  char names[128];
  uint8_t known[max_simple_steps][known_names];
};

bool name_start(unsigned char c) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c >= 0x80;
}
bool name_char(unsigned char c) {
  return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

// Recognises NCName ("/" NCName)* with an optional last "@" NCName, or
// "@" NCName alone; anything else leaves n_steps 0.
void compile_simple(const char *expr, simple_path *out) {
  out->n_steps = 0;
  uint32_t n = 0;
  size_t used = 0;
  const char *at = expr;
  for (;;) {
    if (n == max_simple_steps) return;
    simple_step &st = out->steps[n];
    st.attribute = *at == '@';
    if (st.attribute) ++at;
    const char *start = at;
    if (!name_start(static_cast<unsigned char>(*at))) return;
    while (name_char(static_cast<unsigned char>(*at))) ++at;
    const size_t len = static_cast<size_t>(at - start);
    if (used + len > sizeof out->names) return;
    std::memcpy(out->names + used, start, len);
    st.local = out->names + used;
    st.len = static_cast<uint32_t>(len);
    used += len;
    ++n;
    if (*at == '\0') break;
    if (*at != '/' || st.attribute) return;
    ++at;
  }
  out->n_steps = n;
}

bool local_is(const qel_document *d, uint32_t name, const simple_step &st,
              bool no_namespace) {
  const qel_name_rec &n = d->names[name];
  if (no_namespace && n.uri_len != 0) return false;
  return n.local_len == st.len &&
         std::memcmp(d->pool + n.local_off, st.local, st.len) == 0;
}

// The first node after the subtree of node.
uint32_t subtree_end(const qel_document *d, uint32_t node) {
  for (uint32_t n = node; n != QEL_NONE; n = d->nodes[n].parent) {
    if (d->nodes[n].next_sibling != QEL_NONE) return d->nodes[n].next_sibling;
  }
  return d->node_count;
}

// Appends the string-value of element (its descendant text, in order).
bool append_element_value(const qel_document *d, uint32_t element,
                          qel_bytes *out) {
  const qel_node_rec &r = d->nodes[element];
  if (r.first_child == QEL_NONE) return true;
  const uint32_t end = subtree_end(d, element);
  for (uint32_t m = element + 1; m < end; ++m) {
    const qel_node_rec &k = d->nodes[m];
    if (k.kind == QEL_NODE_TEXT &&
        !bytes_append(out, d->pool + k.text_off, k.text_len))
      return false;
  }
  return true;
}

// step_matches for a name not known yet.
bool learn_name(const qel_document *d, simple_path &p, uint32_t i,
                uint32_t name) {
  const simple_step &st = p.steps[i];
  const bool match = local_is(d, name, st, st.attribute);
  if (name < known_names) p.known[i][name] = match ? 1 : 2;
  return match;
}

// Whether name passes the test of step i, through what is known of it.
inline bool step_matches(const qel_document *d, simple_path &p, uint32_t i,
                         uint32_t name) {
  const uint8_t k = name < known_names ? p.known[i][name] : 0;
  return k != 0 ? k == 1 : learn_name(d, p, i, name);
}

// Finds steps[i..] below node; 1 found (value appended), 0 not found, -1
// out of memory.
int find_simple(const qel_document *d, simple_path &p, uint32_t i,
                uint32_t node, qel_bytes *out) {
  const simple_step &st = p.steps[i];
  const qel_node_rec &r = d->nodes[node];
  if (st.attribute) {
    for (uint32_t a = 0; a < r.attr_count; ++a) {
      const qel_attr_rec &ar = d->attrs[r.attr_first + a];
      if (!step_matches(d, p, i, ar.name)) continue;
      return bytes_append(out, d->pool + ar.value_off, ar.value_len) ? 1 : -1;
    }
    return 0;
  }
  for (uint32_t k = r.first_child; k != QEL_NONE;
       k = d->nodes[k].next_sibling) {
    const qel_node_rec &kr = d->nodes[k];
    if (kr.kind != QEL_NODE_ELEMENT || !step_matches(d, p, i, kr.name))
      continue;
    if (i + 1 == p.n_steps) return append_element_value(d, k, out) ? 1 : -1;
    const int found = find_simple(d, p, i + 1, k, out);
    if (found != 0) return found;
  }
  return 0;
}

}  // namespace

struct qel_record_query {
  qel_xpath **preds;
  uint32_t n_preds;
  qel_xpath **fields;
  simple_path *simple;  // per field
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
    q->simple = static_cast<simple_path *>(
        qel_mem_calloc(n_fields ? n_fields : 1, sizeof(simple_path)));
    q->budget = QEL_XPATH_DEFAULT_BUDGET;
    bindings = static_cast<qel_xpath_binding *>(
        qel_mem_calloc(n_bindings ? n_bindings : 1, sizeof *bindings));
  }
  if (!q || !q->preds || !q->fields || !q->simple || !bindings ||
      qel_xpath_eval_new(&q->eval) != QEL_OK) {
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
    compile_simple(fields[i], &q->simple[i]);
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
  simple_path &sp = q->simple[i];
  // The evaluator spends at least one unit per node it looks at, and a
  // simple path looks at each record node at most once per step; where the
  // budget could run out the evaluator runs instead, so that the budget
  // stops the stream exactly where it would.
  if (sp.n_steps != 0 &&
      uint64_t(doc->node_count) * 4 * (sp.n_steps + 2) <= q->budget) {
    const uint64_t start = out->len;
    const int found = find_simple(doc, sp, 0, record, out);
    if (found < 0) {
      out->len = start;
      return fail_memory(q);
    }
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
  for (uint32_t i = 0; i < q->n_fields; ++i)
    std::memset(q->simple[i].known, 0, sizeof q->simple[i].known);
}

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
  qel_mem_free(q->simple);
  qel_xpath_eval_free(q->eval);
  qel_mem_free(q);
}
