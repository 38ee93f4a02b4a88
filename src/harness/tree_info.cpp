// C_qel_tree_info: parses a raw vector into a document and returns an
// indented dump of it, one line per node, with its counts and declaration.

#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "walk.h"

namespace {

// Indentation stops growing at depth 40, so nodes nested deeper all get 80 spaces while the depth
// counter itself keeps counting.
const uint32_t kMaxIndentDepth = 40;

// True only when every slice's length can be passed as a "%.*s" precision; callers with fewer
// slices fill the rest with an empty one.
bool all_fit(const qel_slice *a, const qel_slice *b, const qel_slice *c) {
  return harness_slice_fits(*a) && harness_slice_fits(*b) &&
         harness_slice_fits(*c);
}

// One dump line; null when it cannot be made.
char *node_line(const qel_document *doc, uint32_t node, uint32_t depth) {
  // Example: depth 3 gives "%*s" a width of 6 and so six spaces before the kind; depth 100 gives
  // 80.
  int indent = 2 * (int)(depth < kMaxIndentDepth ? depth : kMaxIndentDepth);
  qel_slice empty = {"", 0};
  switch (qel_node_kind(doc, node)) {
    case QEL_NODE_DOCUMENT:
      return harness_format("%*s%s", indent, "", "document");
    case QEL_NODE_ELEMENT: {
      qel_qname name = qel_node_name(doc, node);
      // One slice too long to print makes the whole line null, which ends the dump at this
      // element.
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
    // A processing instruction keeps its target in the local part of the node's name and its data
    // as the node's text.
    case QEL_NODE_PI: {
      qel_slice target = qel_node_name(doc, node).local;
      qel_slice data = qel_node_text(doc, node);
      if (!all_fit(&target, &data, &empty)) return nullptr;
      return harness_format("%*s%s|%.*s|%.*s", indent, "", "pi",
                            harness_len(target), harness_bytes(target),
                            harness_len(data), harness_bytes(data));
    }
    // Any other kind gives null, which harness_push records as out_of_memory, so the dump stops
    // before that node.
    default:
      return nullptr;
  }
}

// Document order, following the document's own links, so that no depth of
// nesting can exhaust the machine stack.  A failure to make a line ends the
// dump quietly with the lines made so far.
void dump_document(const qel_document *doc, harness_log *log) {
  qel_walker w = qel_walk_begin(doc, 0);
  uint32_t depth = 0;
  while (qel_walk_next(&w)) {
    if (!w.entering) {
      // Leaving a node that has a first child steps back out one level, pairing with the increment
      // made when that node was entered.
      if (qel_first_child(doc, w.node) != QEL_NONE) depth--;
      continue;
    }
    // The log takes ownership of the line; a false return, for a null line or a failed growth,
    // ends the walk with the lines already stored.
    if (!harness_push(log, node_line(doc, w.node, depth))) break;
    if (qel_walk_has_children(&w)) depth++;
  }
}

// Read-only inputs of build_result; tree_state below holds what free_state releases.
struct tree_result {
  qel_status status;
  const qel_document *doc;
  const harness_log *log;
};

struct tree_state {
  qel_document *doc;
  harness_log *log;
};

// Runs inside R_UnwindProtect, so any allocation here may jump out; the native lines stay owned by
// the log until free_state frees them.
SEXP build_result(void *data) {
  const tree_result *r = static_cast<const tree_result *>(data);
  const char *const keys[8] = {"status",  "dump",  "n_nodes",  "n_names",
                               "n_attrs", "bytes", "encoding", "standalone"};
  SEXP out = PROTECT(rbind_named_list(keys, 8));
  SEXP dump = PROTECT(harness_lines_to_strsxp(r->log));
  SET_VECTOR_ELT(out, 0, Rf_mkString(qel_status_string(r->status)));
  SET_VECTOR_ELT(out, 1, dump);
  // Counts go out as doubles so values above R's integer range survive.
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)qel_node_count(r->doc)));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)qel_name_count(r->doc)));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal((double)qel_attr_total(r->doc)));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal((double)qel_document_bytes(r->doc)));
  qel_slice enc = qel_doc_encoding(r->doc);
  SEXP encoding = PROTECT(Rf_allocVector(STRSXP, 1));
  // An absent encoding, or one longer than R's string length allows, is reported as "".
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

// Called whether build_result returned or an R error is unwinding, so the lines and the document
// are released on both paths.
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
  // On failure doc may stay null; the status is still returned to R.
  qel_status s =
      qel_tree_parse(&doc, reinterpret_cast<const char *>(RAW(input)),
                     (uint64_t)XLENGTH(input), &opts, &error);
  harness_log log;
  memset(&log, 0, sizeof log);
  if (doc != nullptr && want_dump) dump_document(doc, &log);

  tree_result result = {s, doc, &log};
  tree_state state = {doc, &log};
  // After free_state runs on an error, R_UnwindProtect resumes the jump through cont.
  SEXP out = R_UnwindProtect(build_result, &result, free_state, &state, cont);
  UNPROTECT(1);
  return out;
}
