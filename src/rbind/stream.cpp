// Record streams from R: an external pointer owns the engine's stream, R
// feeds it pieces of input and takes completed rows as data frames.
//
// The stream is consistent between feeds, so an interrupt (checked before
// every 64 KiB piece) or an error raised while building a data frame leaves
// nothing behind that the handle's finalizer, or an explicit free, does not
// release.
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "rbind.h"
#include "rows.h"

namespace {

SEXP stream_tag = nullptr;

SEXP tag(void) {
  if (stream_tag == nullptr) {
    stream_tag = Rf_install("qelml_stream_ptr");
    R_PreserveObject(stream_tag);
  }
  return stream_tag;
}

void release(SEXP handle) {
  qel_stream *s = static_cast<qel_stream *>(R_ExternalPtrAddr(handle));
  if (s == nullptr) return;
  qel_stream_free(s);
  --rbind_live_arenas;
  R_ClearExternalPtr(handle);
}

void finalizer(SEXP handle) { release(handle); }

qel_stream *stream_of(SEXP handle) {
  return static_cast<qel_stream *>(
      rbind_stream_handle(handle, "qelml_stream_ptr", "record stream"));
}

SEXP failure(qel_stream *s, qel_status status) {
  qel_error e;
  std::memset(&e, 0, sizeof e);
  qel_stream_error(s, &e);
  qel_fault_site site;
  stream_fault_site(s, &site);
  return rbind_failure(e, status, &site, false);
}

// Inputs of streams: an external pointer owning an rbind_input and its
// buffer; its protected value keeps the source and the connection reader.
SEXP input_tag = nullptr;

SEXP in_tag(void) {
  if (input_tag == nullptr) {
    input_tag = Rf_install("qelml_input_ptr");
    R_PreserveObject(input_tag);
  }
  return input_tag;
}

void release_input(SEXP handle) {
  rbind_input *in = static_cast<rbind_input *>(R_ExternalPtrAddr(handle));
  if (in == nullptr) return;
  rbind_input_close(in);
  std::free(in->buffer);
  std::free(in);
  R_ClearExternalPtr(handle);
}

void input_finalizer(SEXP handle) { release_input(handle); }

rbind_input *input_of(SEXP handle) {
  return static_cast<rbind_input *>(
      rbind_stream_handle(handle, "qelml_input_ptr", "stream input"));
}

int32_t stream_complete(const void *data) {
  return qel_stream_complete(static_cast<const qel_stream *>(data));
}

}  // namespace

extern "C" {

// A new stream, or a string saying why an expression did not compile.
SEXP C_qel_stream_new(SEXP record, SEXP fields, SEXP ns_prefix, SEXP ns_uri,
                      SEXP options, SEXP budget) {
  if (TYPEOF(record) != STRSXP || XLENGTH(record) != 1 ||
      TYPEOF(fields) != STRSXP || TYPEOF(ns_prefix) != STRSXP ||
      TYPEOF(ns_uri) != STRSXP || XLENGTH(ns_prefix) != XLENGTH(ns_uri) ||
      XLENGTH(fields) > UINT32_MAX || XLENGTH(ns_uri) > UINT32_MAX)
    Rf_error("qelml: invalid stream arguments");
  qel_options opts;
  rbind_read_options(options, &opts);
  const char **rec = rbind_utf8_strings(record);
  const char **f = rbind_utf8_strings(fields);
  const char **p = rbind_utf8_strings(ns_prefix);
  const char **u = rbind_utf8_strings(ns_uri);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, finalizer, TRUE);
  qel_stream *s = nullptr;
  qel_error e;
  const qel_status st =
      qel_stream_new(&s, rec[0], f, static_cast<uint32_t>(XLENGTH(fields)), p,
                     u, static_cast<uint32_t>(XLENGTH(ns_uri)), &opts, &e);
  if (st != QEL_OK) {
    UNPROTECT(1);
    if (st == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
    // A limit too small for the stream's first tables is a refusal of the
    // input, like the same failure of a feed; a bad expression is a string.
    if (st != QEL_ERR_INVALID_ARGUMENT)
      return rbind_failure(e, st, nullptr, false);
    return Rf_mkString(e.message);
  }
  R_SetExternalPtrAddr(handle, s);
  ++rbind_live_arenas;
  // Cannot fail on a stream that has not been fed.
  qel_stream_set_encoding_hook(s, rbind_encoding_hook, nullptr);
  const double units = Rf_asReal(budget);
  if (!ISNAN(units) && units >= 1 && units < 18446744073709551616.0)
    qel_stream_set_budget(s, static_cast<uint64_t>(units));
  UNPROTECT(1);
  return handle;
}

// Feeds bytes (a raw vector) in pieces of 64 KiB, checking for an interrupt
// before each; with last TRUE the input then ends.  NULL on success, else
// the failure as a list.
SEXP C_qel_stream_feed(SEXP stream, SEXP bytes, SEXP last) {
  qel_stream *s = stream_of(stream);
  if (TYPEOF(bytes) != RAWSXP) Rf_error("qelml: expected a raw vector");
  const char *data = reinterpret_cast<const char *>(RAW(bytes));
  const uint64_t len = static_cast<uint64_t>(XLENGTH(bytes));
  for (uint64_t pos = 0; pos < len;) {
    R_CheckUserInterrupt();
    const uint64_t n =
        len - pos < rbind_chunk_size ? len - pos : rbind_chunk_size;
    const qel_status st = qel_stream_feed(s, data + pos, n);
    if (st != QEL_OK) return failure(s, st);
    pos += n;
  }
  if (Rf_asLogical(last) == TRUE) {
    const qel_status st = qel_stream_finish(s);
    if (st != QEL_OK && st != QEL_DONE) return failure(s, st);
  }
  return R_NilValue;
}

// The n oldest held rows (all when n is larger) as a data frame with the
// given column names; they are then dropped from the stream.
SEXP C_qel_stream_take(SEXP stream, SEXP n, SEXP names) {
  qel_stream *s = stream_of(stream);
  const double want = Rf_asReal(n);
  const uint64_t held = qel_stream_rows(s);
  uint64_t rows = held;
  if (!ISNAN(want) && want >= 0 && want < static_cast<double>(held))
    rows = static_cast<uint64_t>(want);
  if (rows > 2147483647u) Rf_error("qelml: too many rows for a data frame");
  const R_xlen_t ncol = XLENGTH(names);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, ncol));
  for (R_xlen_t j = 0; j < ncol; ++j) {
    SEXP col = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(rows));
    SET_VECTOR_ELT(out, j, col);
    for (uint64_t i = 0; i < rows; ++i) {
      qel_slice v;
      if (qel_stream_value(s, i, static_cast<uint32_t>(j), &v)) {
        SET_STRING_ELT(col, static_cast<R_xlen_t>(i),
                       rbind_utf8(v.data, v.len));
      } else {
        SET_STRING_ELT(col, static_cast<R_xlen_t>(i), NA_STRING);
      }
    }
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP rn = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(rn)[0] = NA_INTEGER;
  INTEGER(rn)[1] = -static_cast<int>(rows);
  Rf_setAttrib(out, R_RowNamesSymbol, rn);
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
  qel_stream_drop(s, rows);
  UNPROTECT(2);
  return out;
}

// Rows held and rows completed so far, as doubles.
SEXP C_qel_stream_count(SEXP stream) {
  qel_stream *s = stream_of(stream);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = static_cast<double>(qel_stream_rows(s));
  REAL(out)[1] = static_cast<double>(qel_stream_total(s));
  UNPROTECT(1);
  return out;
}

SEXP C_qel_stream_free(SEXP stream) {
  if (rbind_stream_handle_kind(stream, "qelml_stream_ptr", "record stream"))
    release(stream);
  return R_NilValue;
}

// The input of a stream: a raw vector (read in place), a path (a regular
// file or a FIFO, opened here; NULL when it cannot be) or an open
// connection.  The option list gives the timeout.
SEXP C_qel_stream_input(SEXP source, SEXP options) {
  const double timeout = rbind_read_timeout(options);
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(keep, 2, source);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, in_tag(), keep));
  R_RegisterCFinalizerEx(handle, input_finalizer, TRUE);
  rbind_input *in =
      static_cast<rbind_input *>(std::calloc(1, sizeof(rbind_input)));
  if (in == nullptr) Rf_error("qelml: out of memory");
  in->timeout = timeout;
  R_SetExternalPtrAddr(handle, in);
  if (TYPEOF(source) == RAWSXP) {
    rbind_input_memory(in, reinterpret_cast<const char *>(RAW(source)),
                       static_cast<uint64_t>(XLENGTH(source)));
  } else if (TYPEOF(source) == STRSXP) {
    if (XLENGTH(source) != 1 || STRING_ELT(source, 0) == NA_STRING)
      Rf_error("qelml: expected a file path");
    const char *path =
        R_ExpandFileName(Rf_translateChar(STRING_ELT(source, 0)));
    char *buffer = static_cast<char *>(std::malloc(rbind_chunk_size));
    if (buffer == nullptr) Rf_error("qelml: out of memory");
    in->buffer = buffer;
    if (!rbind_input_open_path(in, path, buffer, rbind_chunk_size)) {
      release_input(handle);
      UNPROTECT(2);
      return R_NilValue;
    }
  } else {
    if (!Rf_inherits(source, "connection"))
      Rf_error("qelml: expected a connection");
    rbind_input_connection(in, source, keep);
  }
  UNPROTECT(2);
  return handle;
}

// Feeds the stream from its input until it holds at least `rows` rows, the
// input ends (the stream is then finished) or the stream fails, checking for
// an interrupt before every chunk.  NULL while input remains, TRUE at its
// end, the failure as a list.  Reading may raise R errors; the stream and
// the input stay consistent and are released by their handles.
SEXP C_qel_stream_pump(SEXP stream, SEXP input, SEXP rows) {
  qel_stream *s = stream_of(stream);
  rbind_input *in = input_of(input);
  in->complete = stream_complete;
  in->complete_data = s;
  const double want = Rf_asReal(rows);
  for (;;) {
    if (!ISNAN(want) && static_cast<double>(qel_stream_rows(s)) >= want)
      return R_NilValue;
    R_CheckUserInterrupt();
    const char *chunk = nullptr;
    const uint64_t len = rbind_input_next(in, &chunk);
    if (len == 0) break;
    const qel_status st = qel_stream_feed(s, chunk, len);
    if (st != QEL_OK) return failure(s, st);
  }
  const qel_status st = qel_stream_finish(s);
  if (st != QEL_OK && st != QEL_DONE) return failure(s, st);
  return Rf_ScalarLogical(TRUE);
}

// Bytes taken from the input so far, as a double.
SEXP C_qel_stream_input_bytes(SEXP input) {
  return Rf_ScalarReal(static_cast<double>(input_of(input)->bytes));
}

// Releases what the input opened, at once; the handle is then closed.
SEXP C_qel_stream_input_close(SEXP input) {
  if (rbind_stream_handle_kind(input, "qelml_input_ptr", "stream input"))
    release_input(input);
  return R_NilValue;
}

}  // extern "C"
