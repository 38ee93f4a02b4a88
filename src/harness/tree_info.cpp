// C_qel_tree_info: parses a raw vector into a document and returns an
// indented dump of it, one line per node, with its counts and declaration.

#include <stdlib.h>
#include <string.h>

#include "harness.h"

namespace {

const uint32_t kInlineChildren = 64;
const uint32_t kMaxIndentDepth = 40;

// The children of the node being expanded.  Most nodes have few children, so
// the first 64 need no allocation; the heap block, once made, is kept for
// later nodes and only grows.
struct child_list {
  uint32_t inline_slots[kInlineChildren];
  uint32_t *heap;
  uint64_t heap_cap;
  uint32_t *slots;
  uint64_t cap;
  uint64_t count;
};

void children_reset(child_list *list) {
  list->slots = list->inline_slots;
  list->cap = kInlineChildren;
  list->count = 0;
}

bool children_grow(child_list *list) {
  if (list->slots == list->inline_slots) {
    if (list->heap == nullptr) {
      list->heap = static_cast<uint32_t *>(
          malloc(2 * kInlineChildren * sizeof(uint32_t)));
      if (list->heap == nullptr) return false;
      list->heap_cap = 2 * kInlineChildren;
    }
    memcpy(list->heap, list->inline_slots, sizeof list->inline_slots);
    list->slots = list->heap;
    list->cap = list->heap_cap;
    return true;
  }
  uint64_t cap = list->cap * 2;
  if (cap > SIZE_MAX / sizeof(uint32_t)) return false;
  void *grown = realloc(list->heap, (size_t)cap * sizeof(uint32_t));
  if (grown == nullptr) return false;
  list->heap = static_cast<uint32_t *>(grown);
  list->heap_cap = cap;
  list->slots = list->heap;
  list->cap = cap;
  return true;
}

// Two parallel stacks sharing one capacity and height.
struct walk_stack {
  uint32_t *node;
  uint32_t *depth;
  uint64_t cap;
  uint64_t height;
};

bool stack_reserve(walk_stack *stack, uint64_t need) {
  while (stack->cap < need) {
    uint64_t cap = stack->cap * 2;
    if (cap > SIZE_MAX / sizeof(uint32_t)) return false;
    // Either block may move on its own; a failure leaves both valid.
    void *node = realloc(stack->node, (size_t)cap * sizeof(uint32_t));
    if (node == nullptr) return false;
    stack->node = static_cast<uint32_t *>(node);
    void *depth = realloc(stack->depth, (size_t)cap * sizeof(uint32_t));
    if (depth == nullptr) return false;
    stack->depth = static_cast<uint32_t *>(depth);
    stack->cap = cap;
  }
  return true;
}

bool all_fit(const qel_slice *a, const qel_slice *b, const qel_slice *c) {
  return harness_slice_fits(*a) && harness_slice_fits(*b) &&
         harness_slice_fits(*c);
}

// One dump line; null when it cannot be made.
char *node_line(const qel_document *doc, uint32_t node, uint32_t depth) {
  int indent = 2 * (int)(depth < kMaxIndentDepth ? depth : kMaxIndentDepth);
  qel_slice empty = {"", 0};
  switch (qel_node_kind(doc, node)) {
    case QEL_NODE_DOCUMENT:
      return harness_format("%*s%s", indent, "", "document");
    case QEL_NODE_ELEMENT: {
      qel_qname name = qel_node_name(doc, node);
      if (!all_fit(&name.uri, &name.local, &name.prefix)) return nullptr;
      return harness_format("%*s%s|{%.*s}%.*s^%.*s|n=%u", indent, "", "element",
                            harness_len(name.uri), harness_bytes(name.uri),
                            harness_len(name.local), harness_bytes(name.local),
                            harness_len(name.prefix),
                            harness_bytes(name.prefix),
                            (unsigned)qel_attr_count(doc, node));
    }
    case QEL_NODE_TEXT:
    case QEL_NODE_COMMENT: {
      qel_slice text = qel_node_text(doc, node);
      if (!all_fit(&text, &empty, &empty)) return nullptr;
      return harness_format(
          "%*s%s|%.*s", indent, "",
          qel_node_kind(doc, node) == QEL_NODE_TEXT ? "text" : "comment",
          harness_len(text), harness_bytes(text));
    }
    case QEL_NODE_PI: {
      qel_slice target = qel_node_name(doc, node).local;
      qel_slice data = qel_node_text(doc, node);
      if (!all_fit(&target, &data, &empty)) return nullptr;
      return harness_format("%*s%s|%.*s|%.*s", indent, "", "pi",
                            harness_len(target), harness_bytes(target),
                            harness_len(data), harness_bytes(data));
    }
    default:
      return nullptr;
  }
}

// Depth-first, document order, with explicit stacks so that no depth of
// nesting can exhaust the machine stack.  Any allocation failure ends the
// dump quietly with the lines made so far.
void dump_document(const qel_document *doc, harness_log *log) {
  walk_stack stack = {nullptr, nullptr, kInlineChildren, 0};
  stack.node =
      static_cast<uint32_t *>(malloc(kInlineChildren * sizeof(uint32_t)));
  stack.depth =
      static_cast<uint32_t *>(malloc(kInlineChildren * sizeof(uint32_t)));
  child_list kids;
  kids.heap = nullptr;
  kids.heap_cap = 0;
  if (stack.node != nullptr && stack.depth != nullptr) {
    uint32_t node = 0;
    uint32_t depth = 0;
    for (;;) {
      if (!harness_push(log, node_line(doc, node, depth))) break;
      children_reset(&kids);
      bool gathered = true;
      for (uint32_t c = qel_first_child(doc, node); c != QEL_NONE;
           c = qel_next_sibling(doc, c)) {
        if (kids.count == kids.cap && !children_grow(&kids)) {
          gathered = false;
          break;
        }
        kids.slots[kids.count++] = c;
      }
      if (!gathered || !stack_reserve(&stack, stack.height + kids.count)) break;
      for (uint64_t i = kids.count; i > 0; i--) {
        stack.node[stack.height] = kids.slots[i - 1];
        stack.depth[stack.height] = depth + 1;
        stack.height++;
      }
      if (stack.height == 0) break;
      stack.height--;
      node = stack.node[stack.height];
      depth = stack.depth[stack.height];
    }
  }
  free(kids.heap);
  free(stack.node);
  free(stack.depth);
}

struct tree_result {
  qel_status status;
  const qel_document *doc;
  const harness_log *log;
};

struct tree_state {
  qel_document *doc;
  harness_log *log;
};

SEXP build_result(void *data) {
  const tree_result *r = static_cast<const tree_result *>(data);
  const char *const keys[8] = {"status",  "dump",  "n_nodes",  "n_names",
                               "n_attrs", "bytes", "encoding", "standalone"};
  SEXP out = PROTECT(rbind_named_list(keys, 8));
  SEXP dump = PROTECT(harness_lines_to_strsxp(r->log));
  SET_VECTOR_ELT(out, 0, Rf_mkString(qel_status_string(r->status)));
  SET_VECTOR_ELT(out, 1, dump);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)qel_node_count(r->doc)));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)qel_name_count(r->doc)));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal((double)qel_attr_total(r->doc)));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal((double)qel_document_bytes(r->doc)));
  qel_slice enc = qel_doc_encoding(r->doc);
  SEXP encoding = PROTECT(Rf_allocVector(STRSXP, 1));
  if (enc.len > 0 && enc.len <= (uint64_t)INT32_MAX)
    SET_STRING_ELT(encoding, 0,
                   Rf_mkCharLenCE(enc.data, (int)enc.len, CE_UTF8));
  else
    SET_STRING_ELT(encoding, 0, Rf_mkChar(""));
  SET_VECTOR_ELT(out, 6, encoding);
  SET_VECTOR_ELT(
      out, 7,
      Rf_ScalarInteger(r->doc != nullptr ? qel_doc_standalone(r->doc) : -1));
  UNPROTECT(3);
  return out;
}

void free_state(void *data, Rboolean jump) {
  (void)jump;
  tree_state *state = static_cast<tree_state *>(data);
  harness_log_clear(state->log);
  qel_document_free(state->doc);
  state->doc = nullptr;
}

}  // namespace

extern "C" SEXP C_qel_tree_info(SEXP input, SEXP options) {
  if (TYPEOF(input) != RAWSXP) Rf_error("qelml: expected a raw vector");

  // Everything that can raise an R error comes before any native allocation.
  qel_options opts;
  harness_read_options(options, &opts, false);
  bool want_dump = harness_read_flag(options, "dump", true);
  SEXP cont = PROTECT(R_MakeUnwindCont());

  qel_error error;
  memset(&error, 0, sizeof error);
  qel_document *doc = nullptr;
  qel_status s =
      qel_tree_parse(&doc, reinterpret_cast<const char *>(RAW(input)),
                     (uint64_t)XLENGTH(input), &opts, &error);
  harness_log log;
  memset(&log, 0, sizeof log);
  if (doc != nullptr && want_dump) dump_document(doc, &log);

  tree_result result = {s, doc, &log};
  tree_state state = {doc, &log};
  SEXP out = R_UnwindProtect(build_result, &result, free_state, &state, cont);
  UNPROTECT(1);
  return out;
}
