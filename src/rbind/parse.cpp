// The parse routines: raw vectors and R connections into documents.
//
// The build runs under R_UnwindProtect.  A user interrupt or an error raised
// by a connection's read leaves the body by longjmp; the cleanup then
// releases the build (or a document not yet adopted by its handle) before R
// carries its condition on.
//
// Connections are read through R itself: the package's R function
// connection_reader() checks the connection and returns a closure that the
// body calls once per chunk; it reads with readBin(), so the binding needs
// nothing of R's connection internals.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "input.h"
#include "rbind.h"

namespace {

struct parse_job {
  const char *input;
  uint64_t input_len;
  uint64_t input_pos;
  // Connection input: the call that reads the next chunk, and a protected
  // list whose one element keeps the chunk being fed alive.  Both null for
  // raw input.
  SEXP read_call;
  SEXP chunk_holder;
  // File input read here rather than through R: the path (opened by the
  // body, so that the cleanup sees the file), the open input (decompressed
  // when the file is gzip, bzip2 or xz) and a buffer for one chunk, and
  // whether opening failed or the format has no decoder here.  Null for
  // other input.
  const char *file_path;
  qel_input *file;
  char *file_buffer;
  int file_unopened;
  // R's message for a failed read, translated as R raises it; borrowed
  // from the reader's attribute, which lives as long as the call.
  const char *read_error_text;
  uint64_t chunk_size;
  qel_options options;
  qel_document *document;
  qel_tree *tree;
  qel_error error;
  qel_status last_status;
};

// ---------------------------------------------------------------------------
// Option list
// ---------------------------------------------------------------------------

// The first element named exactly key, or null when there is none or it is
// R NULL.  Only that element is fetched, with R's own list accessor.
SEXP option_value(SEXP options, const char *key) {
  if (options == R_NilValue) return nullptr;
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return nullptr;
  const R_xlen_t n = XLENGTH(names);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP nm = STRING_ELT(names, i);
    if (nm == NA_STRING || std::strcmp(CHAR(nm), key) != 0) continue;
    SEXP value = VECTOR_ELT(options, i);
    return value == R_NilValue ? nullptr : value;
  }
  return nullptr;
}

// A limit value as the unsigned number it stands for.  largest is the
// greatest accepted value; unbounded is what +Inf becomes; wide marks the
// 64-bit fields, whose largest value no double reaches exactly.
uint64_t read_limit(SEXP value, const char *key, double largest,
                    uint64_t unbounded, bool wide) {
  if (Rf_xlength(value) != 1) {
    Rf_error("qelml: internal: limit `%s` was not validated", key);
  }
  const double v = Rf_asReal(value);
  if (v == R_PosInf) return unbounded;
  // 2^64 is the first double above every 64-bit value.
  const bool too_large = wide ? v >= 18446744073709551616.0 : v > largest;
  if (std::isnan(v) || !(v > 0) || std::floor(v) != v || too_large) {
    Rf_error("qelml: internal: limit `%s` was not validated", key);
  }
  return static_cast<uint64_t>(v);
}

void read_options(SEXP options, qel_options *out) {
  qel_options_init(out);
  SEXP v;
  if ((v = option_value(options, "max_depth")) != nullptr) {
    out->max_depth = static_cast<uint32_t>(
        read_limit(v, "max_depth", 4294967295.0, UINT32_MAX, false));
  }
  if ((v = option_value(options, "max_nodes")) != nullptr) {
    out->max_nodes = static_cast<uint32_t>(
        read_limit(v, "max_nodes", 2147483647.0, 2147483647u, false));
  }
  if ((v = option_value(options, "max_attrs")) != nullptr) {
    out->max_attrs = static_cast<uint32_t>(
        read_limit(v, "max_attrs", 4294967295.0, UINT32_MAX, false));
  }
  if ((v = option_value(options, "max_text")) != nullptr) {
    out->max_text = read_limit(v, "max_text", 0, UINT64_MAX, true);
  }
  if ((v = option_value(options, "max_memory")) != nullptr) {
    out->max_memory = read_limit(v, "max_memory", 0, UINT64_MAX, true);
  }

  struct {
    const char *key;
    int32_t *flag;
  } switches[] = {{"allow_doctype", &out->allow_doctype},
                  {"comments", &out->comments},
                  {"pis", &out->pis}};
  for (auto &s : switches) {
    v = option_value(options, s.key);
    if (v != nullptr && Rf_xlength(v) >= 1) {
      *s.flag = Rf_asLogical(v) == TRUE ? 1 : 0;
    }
  }

  // The pointer borrows the R string, which the options argument keeps alive
  // for the whole call.
  v = option_value(options, "encoding");
  if (v != nullptr && TYPEOF(v) == STRSXP && XLENGTH(v) == 1 &&
      STRING_ELT(v, 0) != NA_STRING) {
    out->encoding = CHAR(STRING_ELT(v, 0));
  }
}

// ---------------------------------------------------------------------------
// Parse body and cleanup
// ---------------------------------------------------------------------------

SEXP eval_read_call(void *data) {
  return Rf_eval(static_cast<parse_job *>(data)->read_call, R_BaseEnv);
}

// Called for every R error raised while the reader runs.  R's own failed
// read ("error reading from the connection", in the session's language;
// gzfile raises it for corrupt data) becomes the binding's read error; any
// other error goes on unchanged.
SEXP on_read_error(SEXP condition, void *data) {
  const char *failed = static_cast<parse_job *>(data)->read_error_text;
  if (failed != nullptr && TYPEOF(condition) == VECSXP &&
      XLENGTH(condition) >= 1) {
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) == STRSXP && XLENGTH(message) == 1 &&
        std::strcmp(CHAR(STRING_ELT(message, 0)), failed) == 0) {
      Rf_error("qelml: error reading from the connection");
    }
  }
  return R_NilValue;
}

// The next chunk of a connection.  The reader returns up to chunk_size
// bytes, an empty raw vector at the end of the input, or NULL when a
// non-blocking connection has nothing yet; it has then waited a little
// (at most 50 ms), and the loop checks for an interrupt before it asks
// again, so a stalled stream can always be interrupted.  Its R errors
// (interrupts, failed reads) leave by longjmp, under unwind protection.
uint64_t next_connection_chunk(parse_job *job, const char **data) {
  for (;;) {
    SEXP chunk =
        R_withCallingErrorHandler(eval_read_call, job, on_read_error, job);
    SET_VECTOR_ELT(job->chunk_holder, 0, chunk);
    if (chunk == R_NilValue) {
      R_CheckUserInterrupt();
      continue;
    }
    // A count above the request would send the build past the chunk.
    if (TYPEOF(chunk) != RAWSXP ||
        static_cast<uint64_t>(XLENGTH(chunk)) > job->chunk_size) {
      Rf_error("qelml: error reading from the connection");
    }
    *data = reinterpret_cast<const char *>(RAW(chunk));
    return static_cast<uint64_t>(XLENGTH(chunk));
  }
}

// The next chunk of a file; a failed read or a damaged compressed file is
// the connection's read error, saying what went wrong.
uint64_t next_file_chunk(parse_job *job, const char **data) {
  const int64_t n = input_read(job->file, job->file_buffer, job->chunk_size);
  if (n < 0) {
    Rf_error("qelml: error reading from the connection: %s",
             input_message(job->file));
  }
  *data = job->file_buffer;
  return static_cast<uint64_t>(n);
}

// The next piece of input, or 0 bytes at its end.
uint64_t next_chunk(parse_job *job, const char **data) {
  if (job->read_call != nullptr) return next_connection_chunk(job, data);
  if (job->file != nullptr) return next_file_chunk(job, data);
  uint64_t left = job->input_len - job->input_pos;
  uint64_t len = left < job->chunk_size ? left : job->chunk_size;
  *data = job->input + job->input_pos;
  job->input_pos += len;
  return len;
}

SEXP parse_body(void *data) {
  parse_job *job = static_cast<parse_job *>(data);
  if (job->file_path != nullptr) {
    const qel_status opened =
        input_open_file(&job->file, job->file_path, nullptr);
    if (opened == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
    if (opened != QEL_OK) {
      job->file_unopened = 1;
      return R_NilValue;
    }
    // A compressed file is decoded in a thread of its own, ahead of the
    // build; nothing it runs reaches R, and closing the input joins it.
    input_decode_ahead(job->file);
  }
  job->last_status = qel_tree_begin(&job->tree, &job->options);
  if (job->last_status != QEL_OK) {
    job->error.status = job->last_status;
    qel_set_message(&job->error, qel_status_string(job->last_status));
    return R_NilValue;
  }
  ++rbind_live_arenas;
  // Cannot fail on a build that has not been fed.
  qel_tree_set_encoding_hook(job->tree, rbind_encoding_hook, nullptr);

  for (;;) {
    R_CheckUserInterrupt();
    const char *chunk = nullptr;
    const uint64_t len = next_chunk(job, &chunk);
    if (len == 0) break;
    job->last_status = qel_tree_feed(job->tree, chunk, len);
    if (job->last_status != QEL_OK) {
      qel_tree_error(job->tree, &job->error);
      if (job->error.status == QEL_OK) {
        job->error.status = job->last_status;
        qel_set_message(&job->error, qel_status_string(job->last_status));
      }
      qel_tree_abort(job->tree);
      job->tree = nullptr;
      --rbind_live_arenas;
      return R_NilValue;
    }
  }

  job->last_status = qel_tree_end(job->tree, &job->document, &job->error);
  job->tree = nullptr;
  if (job->document == nullptr) --rbind_live_arenas;
  return R_NilValue;
}

// Closes the file of file input; idempotent.
void close_file(parse_job *job) {
  input_close(job->file);
  job->file = nullptr;
}

void parse_cleanup(void *data, Rboolean jump) {
  if (!jump) return;
  parse_job *job = static_cast<parse_job *>(data);
  close_file(job);
  if (job->tree != nullptr) {
    qel_tree_abort(job->tree);
    --rbind_live_arenas;
    job->tree = nullptr;
  }
  if (job->document != nullptr) {
    qel_document_free(job->document);
    --rbind_live_arenas;
    job->document = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Driver and result
// ---------------------------------------------------------------------------

SEXP parse_result(const parse_job *job, SEXP handle) {
  const qel_status status =
      job->last_status != QEL_OK ? job->last_status : job->error.status;
  static const char *const names[] = {"status", "doc",         "line",
                                      "column", "byte_offset", "message",
                                      "code",   "name",        "expat_code"};
  SEXP out = PROTECT(rbind_named_list(names, 9));
  SET_VECTOR_ELT(out, 0, Rf_mkString(qel_status_string(status)));
  SET_VECTOR_ELT(out, 1,
                 R_ExternalPtrAddr(handle) != nullptr ? handle : R_NilValue);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(job->error.line)));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(job->error.column)));
  SET_VECTOR_ELT(out, 4,
                 Rf_ScalarReal(static_cast<double>(job->error.byte_offset)));
  SET_VECTOR_ELT(out, 5, Rf_mkString(job->error.message));
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(static_cast<int>(status)));
  SET_VECTOR_ELT(out, 7, Rf_mkString(qel_status_name(status)));
  SET_VECTOR_ELT(
      out, 8,
      Rf_ScalarInteger(job->error.expat_code == 0 ? NA_INTEGER
                                                  : job->error.expat_code));
  UNPROTECT(1);
  return out;
}

SEXP run_parse(parse_job *job) {
  SEXP handle = PROTECT(rbind_new_handle());
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(parse_body, job, parse_cleanup, job, token);
  close_file(job);
  // Nothing has allocated since the build handed the document over, so the
  // handle adopts it before any R error could strand it.
  if (job->document != nullptr) {
    R_SetExternalPtrAddr(handle, job->document);
    job->document = nullptr;
  }
  SEXP out = parse_result(job, handle);
  UNPROTECT(2);
  return out;
}

}  // namespace

void rbind_read_options(SEXP options, qel_options *out) {
  read_options(options, out);
}

extern "C" {

SEXP C_qel_parse(SEXP raw, SEXP options) {
  parse_job job;
  std::memset(&job, 0, sizeof job);
  read_options(options, &job.options);
  if (TYPEOF(raw) != RAWSXP) Rf_error("qelml: expected a raw vector");
  job.input = reinterpret_cast<const char *>(RAW(raw));
  job.input_len = static_cast<uint64_t>(XLENGTH(raw));
  job.chunk_size = rbind_chunk_size;
  return run_parse(&job);
}

// A regular file by its path, read here in chunks (and decompressed here
// when it is gzip, bzip2 or xz): R's connections hand out every chunk as a
// fresh R vector, which costs a file as long to read as a sixth of its
// parse.  NULL when the file cannot be opened this way, or is compressed
// in a format this build has no decoder for (the caller then reads it
// through a connection, which knows every path R can name).
SEXP C_qel_parse_file(SEXP path, SEXP options) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("qelml: expected a file path");
  }
  parse_job job;
  std::memset(&job, 0, sizeof job);
  read_options(options, &job.options);
  // R_ExpandFileName answers in a buffer of its own; the path is kept here.
  const char *expanded =
      R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  char name[4097];
  const size_t length = std::strlen(expanded);
  if (length >= sizeof name) return R_NilValue;
  std::memcpy(name, expanded, length + 1);
  job.file_path = name;
  // The chunk buffer lives on this frame: an R error leaves by longjmp,
  // which takes the frame with it, and the cleanup closes the file.
  char buffer[rbind_chunk_size];
  job.file_buffer = buffer;
  job.chunk_size = rbind_chunk_size;
  SEXP out = run_parse(&job);
  return job.file_unopened ? R_NilValue : out;
}

SEXP C_qel_parse_connection(SEXP con, SEXP options) {
  parse_job job;
  std::memset(&job, 0, sizeof job);
  read_options(options, &job.options);
  if (!Rf_inherits(con, "connection")) Rf_error("qelml: expected a connection");
  // connection_reader() raises the errors for a connection that is not
  // open, not readable or open in text mode.  Whether a connection blocks
  // is not visible through R's API, and need not be: non-blocking ones are
  // read as their data arrives.
  SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("qelml"))));
  SEXP make = Rf_findFun(Rf_install("connection_reader"), ns);
  SEXP size = PROTECT(Rf_ScalarInteger(static_cast<int>(rbind_chunk_size)));
  SEXP make_call = PROTECT(Rf_lang3(make, con, size));
  SEXP reader = PROTECT(Rf_eval(make_call, ns));
  job.read_call = PROTECT(Rf_lang1(reader));
  job.chunk_holder = PROTECT(Rf_allocVector(VECSXP, 1));
  SEXP failed = Rf_getAttrib(reader, Rf_install("read_error"));
  if (TYPEOF(failed) == STRSXP && XLENGTH(failed) == 1) {
    job.read_error_text = CHAR(STRING_ELT(failed, 0));
  }
  job.chunk_size = rbind_chunk_size;
  SEXP out = run_parse(&job);
  UNPROTECT(7);
  return out;
}

}  // extern "C"
