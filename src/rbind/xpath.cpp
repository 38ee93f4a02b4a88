// XPath routines: compile an expression into a handle (an external pointer
// that frees the program when R collects it), and evaluate a program over a
// vector of context nodes.
//
// Failures of the expression or of an evaluation (syntax, work budget,
// memory) are returned to R as a list that the R code turns into a classed
// condition; only handle and node-reference errors raise here.  The
// evaluator lives in an external pointer too, so an interrupt or an R error
// between context nodes leaves nothing that R cannot collect.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "rbind.h"

namespace {

SEXP program_tag() {
  static SEXP tag = nullptr;
  if (!tag) tag = Rf_install("qelml_xpath");
  return tag;
}

SEXP evaluator_tag() {
  static SEXP tag = nullptr;
  if (!tag) tag = Rf_install("qelml_xpath_eval");
  return tag;
}

void finalize_program(SEXP handle) {
  qel_xpath_free(static_cast<qel_xpath *>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

void finalize_evaluator(SEXP handle) {
  qel_xpath_eval_free(static_cast<qel_xpath_eval *>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

const qel_xpath *program(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != program_tag())
    Rf_error("qelml: not a compiled XPath expression");
  const qel_xpath *xp =
      static_cast<const qel_xpath *>(R_ExternalPtrAddr(handle));
  if (!xp) Rf_error("qelml: this compiled XPath expression was released");
  return xp;
}

// list(code, status, position, message) describing a failure.
SEXP failure(const qel_xpath_error &err) {
  const char *names[] = {"code", "status", "position", "message", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(static_cast<int>(err.code)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(static_cast<int>(err.status)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(err.position)));
  SET_VECTOR_ELT(out, 3, Rf_mkString(err.message));
  UNPROTECT(1);
  return out;
}

// The evaluator's cancel check: whether the user pressed Ctrl-C.
// R_CheckUserInterrupt() would jump out of the evaluator to R's top level;
// under R_ToplevelExec the jump ends there instead, and the evaluator stops
// and returns.  The interrupt is then consumed, so the R code raises R's
// interrupt condition again once the routine has returned.
void check_interrupt(void *) { R_CheckUserInterrupt(); }

int32_t interrupt_pending(void *) {
  return R_ToplevelExec(check_interrupt, nullptr) ? 0 : 1;
}

// A failure code beside the engine's: a node-set result holds attributes,
// which R node sets cannot hold.
constexpr uint32_t code_attributes = 100;

}  // namespace

extern "C" SEXP C_qel_xpath_compile(SEXP expr, SEXP prefixes, SEXP uris) {
  if (TYPEOF(expr) != STRSXP || XLENGTH(expr) != 1 ||
      STRING_ELT(expr, 0) == NA_STRING)
    Rf_error("qelml: the expression must be one string");
  const R_xlen_t n = Rf_xlength(prefixes);
  if (TYPEOF(prefixes) != STRSXP || TYPEOF(uris) != STRSXP ||
      Rf_xlength(uris) != n)
    Rf_error("qelml: namespace bindings must be two character vectors");
  const char *text = Rf_translateCharUTF8(STRING_ELT(expr, 0));
  qel_xpath_binding *b = reinterpret_cast<qel_xpath_binding *>(
      R_alloc(static_cast<size_t>(n) + 1, sizeof(qel_xpath_binding)));
  for (R_xlen_t i = 0; i < n; ++i) {
    const char *p = Rf_translateCharUTF8(STRING_ELT(prefixes, i));
    const char *u = Rf_translateCharUTF8(STRING_ELT(uris, i));
    b[i].prefix = qel_slice{p, std::strlen(p)};
    b[i].uri = qel_slice{u, std::strlen(u)};
  }
  // The handle exists before the program, so nothing can leak between them.
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, program_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, finalize_program, TRUE);
  qel_xpath *xp = nullptr;
  qel_xpath_error err;
  if (qel_xpath_compile(&xp, text, std::strlen(text), b,
                        static_cast<uint64_t>(n), &err) != QEL_OK) {
    UNPROTECT(1);
    return failure(err);
  }
  R_SetExternalPtrAddr(handle, xp);
  Rf_setAttrib(handle, Rf_install("type"),
               Rf_ScalarInteger(qel_xpath_type(xp)));
  UNPROTECT(1);
  return handle;
}

// mode: 0 the union of the node sets, 1 the first node per context, 2
// string(), 3 number(), 4 boolean(), one per context.  budget: work units
// per context node, 0 for the engine's default.
extern "C" SEXP C_qel_xpath_eval(SEXP doc_handle, SEXP nodes, SEXP prog,
                                 SEXP mode_arg, SEXP budget_arg) {
  const qel_document *doc = rbind_document(doc_handle);
  const qel_xpath *xp = program(prog);
  const int mode = Rf_asInteger(mode_arg);
  const double budget = Rf_asReal(budget_arg);
  if (mode < 0 || mode > 4) Rf_error("qelml: invalid XPath mode");
  if (TYPEOF(nodes) != INTSXP) Rf_error("qelml: nodes must be integers");
  const R_xlen_t n = XLENGTH(nodes);
  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i)
    if (in[i] != NA_INTEGER) rbind_node(doc, in[i]);

  SEXP eval_handle =
      PROTECT(R_MakeExternalPtr(nullptr, evaluator_tag(), R_NilValue));
  R_RegisterCFinalizerEx(eval_handle, finalize_evaluator, TRUE);
  qel_xpath_eval *ev = nullptr;
  if (qel_xpath_eval_new(&ev) != QEL_OK) {
    qel_xpath_error err{QEL_ERR_MEMORY, QEL_XPATH_E_MEMORY, 0, "out of memory"};
    UNPROTECT(1);
    return failure(err);
  }
  R_SetExternalPtrAddr(eval_handle, ev);
  qel_xpath_set_cancel(ev, interrupt_pending, nullptr);
  if (std::isfinite(budget) && budget >= 1)
    qel_xpath_set_budget(
        ev, budget >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(budget));

  SEXP out = R_NilValue;
  switch (mode) {
    case 1:
      out = Rf_allocVector(INTSXP, n);
      break;
    case 2:
      out = Rf_allocVector(STRSXP, n);
      break;
    case 3:
      out = Rf_allocVector(REALSXP, n);
      break;
    case 4:
      out = Rf_allocVector(LGLSXP, n);
      break;
    default:
      break;
  }
  PROTECT(out);
  // The union (mode 0) gathers here, in transient memory.
  uint32_t *all = nullptr;
  size_t count = 0, cap = 0;

  qel_xpath_error err;
  for (R_xlen_t i = 0; i < n; ++i) {
    if ((i & 255) == 0) R_CheckUserInterrupt();
    const int node = in[i];
    if (node == NA_INTEGER) {
      switch (mode) {
        case 1:
          INTEGER(out)[i] = NA_INTEGER;
          break;
        case 2:
          SET_STRING_ELT(out, i, NA_STRING);
          break;
        case 3:
          REAL(out)[i] = NA_REAL;
          break;
        case 4:
          LOGICAL(out)[i] = NA_LOGICAL;
          break;
        default:
          break;
      }
      continue;
    }
    const uint32_t context = static_cast<uint32_t>(node);
    qel_status st = QEL_OK;
    int32_t empty = 0;
    if (mode <= 1) {
      const qel_xpath_item *items = nullptr;
      uint64_t k = 0;
      st = qel_xpath_nodes(ev, xp, doc, context, &items, &k, &err);
      if (st == QEL_OK) {
        for (uint64_t j = 0; j < k; ++j) {
          if (QEL_XPATH_ITEM_ATTR(items[j]) != 0) {
            err.status = QEL_ERR_INVALID_ARGUMENT;
            err.code = code_attributes;
            err.position = 0;
            std::strcpy(err.message, "the expression selects attributes");
            st = QEL_ERR_INVALID_ARGUMENT;
            break;
          }
        }
      }
      if (st == QEL_OK && mode == 1) {
        INTEGER(out)
        [i] = k ? static_cast<int>(QEL_XPATH_ITEM_NODE(items[0])) : NA_INTEGER;
      } else if (st == QEL_OK) {
        if (count + k > cap) {
          size_t ncap = cap ? cap : 64;
          while (ncap < count + k) ncap *= 2;
          uint32_t *grown =
              reinterpret_cast<uint32_t *>(R_alloc(ncap, sizeof(uint32_t)));
          if (count) std::memcpy(grown, all, count * sizeof(uint32_t));
          all = grown;
          cap = ncap;
        }
        for (uint64_t j = 0; j < k; ++j)
          all[count++] = QEL_XPATH_ITEM_NODE(items[j]);
      }
    } else if (mode == 2) {
      qel_slice s;
      st = qel_xpath_string(ev, xp, doc, context, &s, &empty, &err);
      if (st == QEL_OK)
        SET_STRING_ELT(out, i, empty ? NA_STRING : rbind_utf8(s.data, s.len));
    } else if (mode == 3) {
      double v;
      st = qel_xpath_number(ev, xp, doc, context, &v, &empty, &err);
      if (st == QEL_OK)
        REAL(out)[i] = empty ? NA_REAL : (std::isnan(v) ? R_NaN : v);
    } else {
      int32_t v;
      st = qel_xpath_boolean(ev, xp, doc, context, &v, &err);
      if (st == QEL_OK) LOGICAL(out)[i] = v ? TRUE : FALSE;
    }
    if (st != QEL_OK) {
      finalize_evaluator(eval_handle);
      UNPROTECT(2);
      return failure(err);
    }
  }
  finalize_evaluator(eval_handle);
  if (mode == 0) {
    if (n > 1) {
      std::sort(all, all + count);
      count = static_cast<size_t>(std::unique(all, all + count) - all);
    }
    out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(count)));
    for (size_t j = 0; j < count; ++j)
      INTEGER(out)[j] = static_cast<int>(all[j]);
    UNPROTECT(3);
    return out;
  }
  UNPROTECT(2);
  return out;
}
