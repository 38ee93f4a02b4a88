// Serialization of nodes into XML text for R.
//
// Each text the serializer returns is owned by a holder, an external pointer
// reachable from R's protection stack, until it has been copied into an R
// string.  Should the copy raise an R error, the holder's finalizer frees the
// text when R collects the holder, so nothing leaks.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "rbind.h"

namespace {

void holder_finalizer(SEXP holder) {
  void *text = R_ExternalPtrAddr(holder);
  if (text == nullptr) return;
  std::free(text);
  R_ClearExternalPtr(holder);
}

void holder_release(SEXP holder) {
  std::free(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

// The failure list: the status name (or "R_STRING_LIMIT") and the 1-based
// position of the node that failed.
SEXP failure(const char *name, R_xlen_t position) {
  static const char *const names[] = {"name", "index"};
  SEXP out = PROTECT(rbind_named_list(names, 2));
  SET_VECTOR_ELT(out, 0, Rf_mkString(name));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(position)));
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" SEXP C_qel_serialize(SEXP doc, SEXP nodes) {
  const qel_document *d = rbind_document(doc);
  const R_xlen_t n = XLENGTH(nodes);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, holder_finalizer, TRUE);

  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (in[i] == NA_INTEGER) {
      SET_STRING_ELT(out, i, NA_STRING);
      continue;
    }
    const uint32_t node = rbind_node(d, in[i]);
    char *text = nullptr;
    size_t len = 0;
    const qel_status status = qel_serialize(d, node, &text, &len);
    R_SetExternalPtrAddr(holder, text);
    const char *failed = nullptr;
    if (status != QEL_OK) {
      failed = qel_status_name(status);
    } else if (len > rbind_string_max) {
      failed = "R_STRING_LIMIT";
    }
    if (failed != nullptr) {
      holder_release(holder);
      UNPROTECT(2);
      return failure(failed, i + 1);
    }
    SET_STRING_ELT(out, i,
                   Rf_mkCharLenCE(text, static_cast<int>(len), CE_UTF8));
    holder_release(holder);
  }
  UNPROTECT(2);
  return out;
}

// ---------------------------------------------------------------------------
// Previews: the first bytes of each node's XML, for printing.  The
// serializer stops as soon as the head is full, so a preview costs the same
// for a node of a few bytes and one of gigabytes.
// ---------------------------------------------------------------------------

namespace {

struct head_sink {
  char *data;
  size_t length;
  size_t cap;
  bool cut;
};

qel_status head_write(void *user, const char *data, size_t len) {
  head_sink *head = static_cast<head_sink *>(user);
  const size_t room = head->cap - head->length;
  const size_t take = len < room ? len : room;
  std::memcpy(head->data + head->length, data, take);
  head->length += take;
  if (take < len) {
    head->cut = true;
    return QEL_DONE;
  }
  return QEL_OK;
}

// A head cut inside a UTF-8 sequence ends before that sequence.
size_t utf8_boundary(const char *data, size_t length) {
  size_t start = length;
  while (start > 0 && start + 4 > length &&
         (static_cast<unsigned char>(data[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start == 0) return length;
  const unsigned char lead = static_cast<unsigned char>(data[start - 1]);
  size_t need = 1;
  if (lead >= 0xF0) {
    need = 4;
  } else if (lead >= 0xE0) {
    need = 3;
  } else if (lead >= 0xC0) {
    need = 2;
  }
  return need > 1 && start - 1 + need > length ? start - 1 : length;
}

// More than limit element descendants?  Walks in document order through the
// parent links, so it needs no stack and stops after limit + 1 elements.
bool has_more_elements(const qel_document *doc, uint32_t node, uint32_t limit) {
  uint32_t seen = 0;
  uint32_t v = qel_first_child(doc, node);
  while (v != QEL_NONE) {
    if (qel_node_kind(doc, v) == QEL_NODE_ELEMENT && ++seen > limit) {
      return true;
    }
    uint32_t next = qel_first_child(doc, v);
    while (next == QEL_NONE && v != node) {
      next = qel_next_sibling(doc, v);
      if (next != QEL_NONE) break;
      v = qel_parent(doc, v);
      if (v == node || v == QEL_NONE) return false;
    }
    v = next;
  }
  return false;
}

}  // namespace

extern "C" SEXP C_qel_preview(SEXP doc, SEXP nodes, SEXP cap, SEXP limit) {
  const qel_document *d = rbind_document(doc);
  const R_xlen_t n = XLENGTH(nodes);
  const double cap_value = Rf_asReal(cap);
  const int limit_value = Rf_asInteger(limit);
  if (!(cap_value >= 16 && cap_value <= 1048576) || limit_value < 0) {
    Rf_error("qelml: a preview needs a head of 16 to 1048576 bytes");
  }
  const size_t head_cap = static_cast<size_t>(cap_value);
  SEXP text = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP cut = PROTECT(Rf_allocVector(LGLSXP, n));
  SEXP big = PROTECT(Rf_allocVector(LGLSXP, n));
  char *buffer = R_alloc(head_cap, 1);
  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_STRING_ELT(text, i, NA_STRING);
    LOGICAL(cut)[i] = FALSE;
    LOGICAL(big)[i] = FALSE;
    if (in[i] == NA_INTEGER) continue;
    const uint32_t node = rbind_node(d, in[i]);
    const int32_t kind = qel_node_kind(d, node);
    if ((kind == QEL_NODE_ELEMENT || kind == QEL_NODE_DOCUMENT) &&
        has_more_elements(d, node, static_cast<uint32_t>(limit_value))) {
      LOGICAL(big)[i] = TRUE;
      continue;
    }
    head_sink head{buffer, 0, head_cap, false};
    const qel_status status =
        qel_serialize_to(d, node, head_cap, head_write, &head);
    if (status != QEL_OK && status != QEL_DONE) head.cut = true;
    size_t length = head.length;
    if (head.cut) length = utf8_boundary(buffer, length);
    SET_STRING_ELT(text, i,
                   Rf_mkCharLenCE(buffer, static_cast<int>(length), CE_UTF8));
    LOGICAL(cut)[i] = head.cut ? TRUE : FALSE;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_VECTOR_ELT(out, 0, text);
  SET_VECTOR_ELT(out, 1, cut);
  SET_VECTOR_ELT(out, 2, big);
  SET_STRING_ELT(names, 0, Rf_mkChar("text"));
  SET_STRING_ELT(names, 1, Rf_mkChar("cut"));
  SET_STRING_ELT(names, 2, Rf_mkChar("big"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(5);
  return out;
}

// ---------------------------------------------------------------------------
// Writing out in pieces.  The serializer hands its text over in pieces of
// 64 KiB (long text runs in place); each piece is copied into a raw vector
// and passed to an R function (the package's writer, which writes it to a
// connection), so the whole text is never held.  That function can raise an
// R error (a full disk, a user interrupt): it is caught by R_UnwindProtect
// inside the sink, the serializer is told to stop and cleans up after
// itself, and only then does R's condition go on.
// ---------------------------------------------------------------------------

namespace {

// Pieces handed to the writer at most this long, with an interrupt check
// before each.
constexpr size_t write_piece = 1u << 20;

struct write_job {
  SEXP writer;
  SEXP token;
  const char *data;
  size_t len;
  bool jumped;
  std::jmp_buf resume;
};

SEXP write_body(void *data) {
  write_job *job = static_cast<write_job *>(data);
  R_CheckUserInterrupt();
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(job->len)));
  std::memcpy(RAW(bytes), job->data, job->len);
  SEXP call = PROTECT(Rf_lang2(job->writer, bytes));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

// Called by R before an R error leaves write_body: back to the sink instead,
// which stops the serializer; R_ContinueUnwind later carries the error on.
void write_cleanup(void *data, Rboolean jump) {
  if (!jump) return;
  std::longjmp(static_cast<write_job *>(data)->resume, 1);
}

// One piece to the writer; false when R raised an error meanwhile.
bool protected_write(write_job *job) {
  if (setjmp(job->resume)) return false;
  R_UnwindProtect(write_body, job, write_cleanup, job, job->token);
  return true;
}

qel_status piece_write(void *user, const char *data, size_t len) {
  write_job *job = static_cast<write_job *>(user);
  while (len > 0) {
    job->data = data;
    job->len = len < write_piece ? len : write_piece;
    if (!protected_write(job)) {
      job->jumped = true;
      return QEL_ERR_CANCELLED;
    }
    data += job->len;
    len -= job->len;
  }
  return QEL_OK;
}

}  // namespace

extern "C" SEXP C_qel_write_pieces(SEXP doc, SEXP nodes, SEXP writer) {
  const qel_document *d = rbind_document(doc);
  if (!Rf_isFunction(writer)) Rf_error("qelml: expected a writer function");
  write_job job{};
  job.writer = writer;
  job.token = PROTECT(R_MakeUnwindCont());
  const R_xlen_t n = XLENGTH(nodes);
  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (in[i] == NA_INTEGER) continue;
    const uint32_t node = rbind_node(d, in[i]);
    qel_status status = qel_serialize_to(d, node, 0, piece_write, &job);
    if (status == QEL_OK) status = piece_write(&job, "\n", 1);
    if (job.jumped) R_ContinueUnwind(job.token);
    if (status != QEL_OK) {
      UNPROTECT(1);
      return failure(qel_status_name(status), i + 1);
    }
  }
  UNPROTECT(1);
  return R_NilValue;
}
