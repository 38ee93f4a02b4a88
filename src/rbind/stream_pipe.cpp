// Record streams on two threads: an external pointer owns the engine's
// record pipe, whose worker reads the input (a file, decompressed in C, or
// a raw vector), parses it, builds records and evaluates their fields into
// row batches; R's thread turns each batch into data frames.  Input that
// only R can read (a connection) is read on R's thread and pushed to the
// worker.  With threads off the same pipe runs inline, between R's calls,
// and gives identical batches.
//
// Everything the worker runs is the engine's: it never allocates from R,
// raises, checks for interrupts or calls R.  The encoding hook, which uses
// R's iconv, runs on R's thread when the worker asks for it.  An interrupt
// seen while R waits cancels the worker before R's condition travels on;
// the handle's finalizer (and the explicit free) joins the worker before
// anything is freed.
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "input.h"
#include "pipe.h"
#include "rbind.h"

namespace {

SEXP pipe_tag_symbol = nullptr;

SEXP tag(void) {
  if (pipe_tag_symbol == nullptr) {
    pipe_tag_symbol = Rf_install("qelml_pipe_ptr");
    R_PreserveObject(pipe_tag_symbol);
  }
  return pipe_tag_symbol;
}

void release(SEXP handle) {
  qel_pipe *p = static_cast<qel_pipe *>(R_ExternalPtrAddr(handle));
  if (p == nullptr) return;
  R_ClearExternalPtr(handle);
  pipe_free(p);
  --rbind_live_arenas;
}

void finalizer(SEXP handle) { release(handle); }

qel_pipe *pipe_of(SEXP handle) {
  return static_cast<qel_pipe *>(
      rbind_stream_handle(handle, "qelml_pipe_ptr", "record stream"));
}

// --- Batches into data frames ----------------------------------------------

// Low-cardinality columns repeat a few values: a small table per column,
// keyed by the hash the worker computed, hands back the CHARSXP made for an
// equal value without R hashing the bytes again.  The CHARSXPs it holds
// stay reachable from the columns already made.
constexpr uint32_t seen_slots = 512;

struct seen_value {
  SEXP chars;
  uint32_t hash;
};

SEXP value_of(const qel_rows *r, const qel_row_cell *c, seen_value *seen) {
  if (c->len == absent_len) return NA_STRING;
  seen_value &slot = seen[c->hash & (seen_slots - 1)];
  const char *bytes = r->values.data + c->off;
  if (slot.chars != nullptr && slot.hash == c->hash &&
      static_cast<uint32_t>(LENGTH(slot.chars)) == c->len &&
      std::memcmp(CHAR(slot.chars), bytes, c->len) == 0)
    return slot.chars;
  SEXP chars = rbind_utf8(bytes, c->len);
  slot.chars = chars;
  slot.hash = c->hash;
  return chars;
}

SEXP frame(const qel_rows *r, uint64_t from, uint64_t n, SEXP names,
           seen_value *seen) {
  const uint32_t nf = r->n_fields;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, nf));
  for (uint32_t j = 0; j < nf; ++j) {
    SEXP col = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(out, j, col);
    seen_value *s = seen + static_cast<size_t>(j) * seen_slots;
    for (uint64_t i = 0; i < n; ++i) {
      SET_STRING_ELT(col, static_cast<R_xlen_t>(i),
                     value_of(r, rows_cell(r, from + i, j), s));
    }
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP rn = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(rn)[0] = NA_INTEGER;
  INTEGER(rn)[1] = -static_cast<int>(n);
  Rf_setAttrib(out, R_RowNamesSymbol, rn);
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
  UNPROTECT(2);
  return out;
}

// The batch as data frames of chunk rows (the last one shorter).
SEXP frames(const qel_rows *r, uint64_t chunk, SEXP names) {
  if (static_cast<uint64_t>(XLENGTH(names)) != r->n_fields)
    Rf_error("qelml: internal: column names do not match the fields");
  const uint64_t n = r->n_rows;
  const uint64_t k = (n + chunk - 1) / chunk;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(k)));
  seen_value *seen = reinterpret_cast<seen_value *>(
      R_alloc((r->n_fields ? r->n_fields : 1) * size_t(seen_slots),
              sizeof(seen_value)));
  std::memset(seen, 0,
              (r->n_fields ? r->n_fields : 1) * size_t(seen_slots) *
                  sizeof(seen_value));
  for (uint64_t f = 0; f < k; ++f) {
    const uint64_t from = f * chunk;
    const uint64_t rows = n - from < chunk ? n - from : chunk;
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(f),
                   frame(r, from, rows, names, seen));
  }
  UNPROTECT(1);
  return out;
}

SEXP failure(qel_pipe *p) {
  qel_error e;
  std::memset(&e, 0, sizeof e);
  bool input_failed = false;
  const qel_status st = pipe_status(p, &e, &input_failed);
  qel_fault_site site;
  pipe_fault_site(p, &site);
  return rbind_failure(e, st, &site, input_failed);
}

// --- Waiting with interrupts -----------------------------------------------

SEXP check_interrupt(void *) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// An interrupt leaves by longjmp; on its way the worker is told to stop,
// so that it does no more work while R's condition travels to the handle's
// release, which joins it.
void cancel_on_jump(void *data, Rboolean jump) {
  if (jump) pipe_cancel(static_cast<qel_pipe *>(data));
}

void check_interrupt_or_cancel(qel_pipe *p) {
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(check_interrupt, nullptr, cancel_on_jump, p, token);
  UNPROTECT(1);
}

constexpr uint32_t wait_ms = 50;

// Without a worker the stream's evaluations run on R's thread and stop on
// R's interrupt.  R's check runs in a top-level context, so it cannot jump
// out of the engine; the interrupt is consumed, and the R code raises it
// again when the stream reports the cancelled evaluation.
void check_interrupt_now(void *) { R_CheckUserInterrupt(); }

int32_t interrupt_pending(void *) {
  return R_ToplevelExec(check_interrupt_now, nullptr) ? 0 : 1;
}

// Reading R's input may raise (an interrupt, a failed read, a stall): the
// worker is told to stop on the way out, as for an interrupt.
struct read_job {
  rbind_input *in;
  const char *data;
  uint64_t len;
};

SEXP read_body(void *data) {
  read_job *job = static_cast<read_job *>(data);
  job->len = rbind_input_next(job->in, &job->data);
  return R_NilValue;
}

uint64_t read_or_cancel(qel_pipe *p, rbind_input *in, const char **data) {
  read_job job{in, nullptr, 0};
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(read_body, &job, cancel_on_jump, p, token);
  UNPROTECT(1);
  *data = job.data;
  return job.len;
}

int32_t pipe_is_complete(const void *data) {
  return pipe_complete(static_cast<const qel_pipe *>(data));
}

rbind_input *input_handle(SEXP input) {
  if (input == R_NilValue) return nullptr;
  return static_cast<rbind_input *>(
      rbind_stream_handle(input, "qelml_input_ptr", "stream input"));
}

}  // namespace

bool rbind_worker_input(SEXP source, qel_input **in) {
  *in = nullptr;
  if (TYPEOF(source) == STRSXP) {
    if (XLENGTH(source) != 1 || STRING_ELT(source, 0) == NA_STRING)
      Rf_error("qelml: expected a file path");
    const char *path =
        R_ExpandFileName(Rf_translateChar(STRING_ELT(source, 0)));
#ifndef _WIN32
    // Only regular files: a FIFO or device is read on R's thread, where a
    // wait can be interrupted and time out.
    struct stat st_path;
    if (stat(path, &st_path) != 0 || !S_ISREG(st_path.st_mode)) return false;
#endif
    const qel_status st = input_open_file(in, path, nullptr);
    if (st == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
    return st == QEL_OK;
  }
  if (TYPEOF(source) == RAWSXP) {
    if (input_open_memory(in, reinterpret_cast<const char *>(RAW(source)),
                          static_cast<uint64_t>(XLENGTH(source))) != QEL_OK)
      Rf_error("qelml: out of memory");
    return true;
  }
  if (source != R_NilValue) Rf_error("qelml: invalid stream input");
  return true;
}

extern "C" {

// A new stream handle over source: a file path (read and decompressed in
// C), a raw vector (read in place; kept alive by the handle), or NULL
// (pushed with C_qel_pipe_push when C_qel_pipe_next asks).  NULL when a
// path cannot be read in C (the caller then reads it through a
// connection); a string saying why when an expression does not compile.
SEXP C_qel_pipe_new(SEXP record, SEXP fields, SEXP ns, SEXP options,
                    SEXP settings, SEXP source) {
  if (TYPEOF(record) != STRSXP || XLENGTH(record) != 1 ||
      TYPEOF(fields) != STRSXP || TYPEOF(ns) != VECSXP || XLENGTH(ns) != 2 ||
      TYPEOF(settings) != REALSXP || XLENGTH(settings) != 4)
    Rf_error("qelml: invalid stream arguments");
  SEXP ns_prefix = VECTOR_ELT(ns, 0), ns_uri = VECTOR_ELT(ns, 1);
  if (TYPEOF(ns_prefix) != STRSXP || TYPEOF(ns_uri) != STRSXP ||
      XLENGTH(ns_prefix) != XLENGTH(ns_uri) || XLENGTH(fields) > UINT32_MAX ||
      XLENGTH(ns_uri) > UINT32_MAX)
    Rf_error("qelml: invalid stream arguments");
  // settings: chunk, rows per hand-over, threads (0/1), work budget.
  const double *set = REAL(settings);
  if (!(set[0] >= 1 && set[0] <= 2147483647.0) || !(set[1] >= 1))
    Rf_error("qelml: invalid stream arguments");
  qel_pipe_config config{};
  config.chunk = static_cast<uint64_t>(set[0]);
  config.batch_rows = set[1] < 1e15 ? static_cast<uint64_t>(set[1]) : 0;
  config.threaded = set[2] != 0 ? 1 : 0;
  config.encoding_hook = rbind_encoding_hook;
  qel_options opts;
  rbind_read_options(options, &opts);
  const char **rec = rbind_utf8_strings(record);
  const char **f = rbind_utf8_strings(fields);
  const char **pre = rbind_utf8_strings(ns_prefix);
  const char **uri = rbind_utf8_strings(ns_uri);

  // The input first: a path that C cannot read gives NULL before anything
  // else is made.
  qel_input *in = nullptr;
  if (!rbind_worker_input(source, &in)) return R_NilValue;
  // The handle keeps the raw input and the options (whose encoding string
  // the parser borrows) alive as long as the worker may read them.
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(keep, 0, source);
  SET_VECTOR_ELT(keep, 1, options);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, tag(), keep));
  R_RegisterCFinalizerEx(handle, finalizer, TRUE);
  qel_stream *s = nullptr;
  qel_error e;
  const qel_status st =
      qel_stream_new(&s, rec[0], f, static_cast<uint32_t>(XLENGTH(fields)), pre,
                     uri, static_cast<uint32_t>(XLENGTH(ns_uri)), &opts, &e);
  if (st != QEL_OK) {
    input_close(in);
    UNPROTECT(2);
    if (st == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
    // A limit too small for the stream's first tables is a refusal of the
    // input, like the same failure of a feed; a bad expression is a string.
    if (st != QEL_ERR_INVALID_ARGUMENT)
      return rbind_failure(e, st, nullptr, false);
    return Rf_mkString(e.message);
  }
  const double units = set[3];
  if (!ISNAN(units) && units >= 1 && units < 18446744073709551616.0)
    qel_stream_set_budget(s, static_cast<uint64_t>(units));
  if (!config.threaded) stream_set_cancel(s, interrupt_pending, nullptr);
  qel_pipe *p = nullptr;
  // pipe_new owns stream and input from here on, even when it fails.
  const qel_status made = pipe_new(&p, s, in, &config);
  if (made != QEL_OK) {
    UNPROTECT(2);
    if (made == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
    Rf_error("qelml: could not start the stream's worker thread");
  }
  R_SetExternalPtrAddr(handle, p);
  ++rbind_live_arenas;
  UNPROTECT(2);
  return handle;
}

// The next thing the stream has for R: a list of data frames (the rows of
// one batch, chunk rows each, the last maybe fewer); NULL when it needs
// input (C_qel_pipe_push); TRUE when the document is complete; or the
// failure as a list.  Waits for the worker in slices of 50 ms, checking
// for an interrupt between them.
SEXP C_qel_pipe_next(SEXP handle, SEXP names, SEXP input) {
  qel_pipe *p = pipe_of(handle);
  if (TYPEOF(names) != STRSXP) Rf_error("qelml: invalid column names");
  rbind_input *in = input_handle(input);
  if (in != nullptr) {
    // The reader stops waiting for more once the document is complete.
    in->complete = pipe_is_complete;
    in->complete_data = p;
  }
  for (;;) {
    const qel_rows *rows = nullptr;
    const qel_pipe_event ev = pipe_next(p, wait_ms, &rows);
    switch (ev) {
      case QEL_PIPE_ROWS:
        return frames(rows, pipe_chunk(p), names);
      case QEL_PIPE_NEED_INPUT: {
        if (in == nullptr) Rf_error("qelml: internal: the stream has no input");
        const char *data = nullptr;
        const uint64_t len = read_or_cancel(p, in, &data);
        if (pipe_push(p, data, len, len == 0) == QEL_ERR_MEMORY)
          Rf_error("qelml: out of memory");
        break;
      }
      case QEL_PIPE_ENCODING: {
        const char *name = nullptr;
        qel_encoding_map *map = nullptr;
        pipe_encoding_request(p, &name, &map);
        pipe_answer_encoding(p, rbind_encoding_hook(nullptr, name, map));
        break;
      }
      case QEL_PIPE_WAIT:
        check_interrupt_or_cancel(p);
        break;
      case QEL_PIPE_END: {
        if (pipe_status(p, nullptr, nullptr) == QEL_DONE)
          return Rf_ScalarLogical(TRUE);
        return failure(p);
      }
    }
  }
}

// After a failed read of R's input: stops the worker and returns the rows
// it still held, as data frames of chunk rows.
SEXP C_qel_pipe_drain(SEXP handle, SEXP names) {
  qel_pipe *p = pipe_of(handle);
  if (TYPEOF(names) != STRSXP) Rf_error("qelml: invalid column names");
  pipe_cancel(p);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 0));
  for (;;) {
    const qel_rows *rows = nullptr;
    const qel_pipe_event ev = pipe_next(p, wait_ms, &rows);
    if (ev == QEL_PIPE_END) break;
    if (ev == QEL_PIPE_NEED_INPUT) {
      pipe_push(p, nullptr, 0, true);
      continue;
    }
    if (ev == QEL_PIPE_ENCODING) {
      pipe_answer_encoding(p, QEL_ERR_CANCELLED);
      continue;
    }
    if (ev != QEL_PIPE_ROWS) continue;
    SEXP more = PROTECT(frames(rows, pipe_chunk(p), names));
    const R_xlen_t a = XLENGTH(out), b = XLENGTH(more);
    SEXP both = PROTECT(Rf_allocVector(VECSXP, a + b));
    for (R_xlen_t i = 0; i < a; ++i)
      SET_VECTOR_ELT(both, i, VECTOR_ELT(out, i));
    for (R_xlen_t i = 0; i < b; ++i)
      SET_VECTOR_ELT(both, a + i, VECTOR_ELT(more, i));
    UNPROTECT(3);
    out = PROTECT(both);
  }
  UNPROTECT(1);
  return out;
}

// Input bytes taken and records completed so far, as doubles.
SEXP C_qel_pipe_count(SEXP handle) {
  qel_pipe *p = pipe_of(handle);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = static_cast<double>(pipe_bytes(p));
  REAL(out)[1] = static_cast<double>(pipe_rows(p));
  UNPROTECT(1);
  return out;
}

// Stops and joins the worker and frees the stream; idempotent.
SEXP C_qel_pipe_free(SEXP handle) {
  if (rbind_stream_handle_kind(handle, "qelml_pipe_ptr", "record stream"))
    release(handle);
  return R_NilValue;
}

}  // extern "C"
