// The parse routines: raw vectors and R connections into documents.
//
// The build runs under R_UnwindProtect.  A user interrupt or an error raised
// by a connection's read leaves the body by longjmp; the cleanup then
// releases the build (or a document not yet adopted by its handle) before R
// carries its condition on.
//
// Input comes through input.h's reader: raw vectors in place, files and
// FIFOs named by a path read here, connections through R itself.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "input.h"
#include "rbind.h"

namespace {

struct parse_job {
  rbind_input input;
  // Input named by a path: opened by the body, so that the cleanup sees
  // what it opened, with a buffer for one chunk; whether opening failed.
  const char *path;
  char *path_buffer;
  int path_unopened;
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

// Whether the build has seen its root element end.
int32_t tree_complete(const void *data) {
  const qel_tree *tree = static_cast<const parse_job *>(data)->tree;
  return tree != nullptr ? qel_tree_complete(tree) : 0;
}

SEXP parse_body(void *data) {
  parse_job *job = static_cast<parse_job *>(data);
  if (job->path != nullptr &&
      !rbind_input_open_path(&job->input, job->path, job->path_buffer,
                             rbind_chunk_size)) {
    job->path_unopened = 1;
    return R_NilValue;
  }
  job->input.complete = tree_complete;
  job->input.complete_data = job;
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
    const uint64_t len = rbind_input_next(&job->input, &chunk);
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

void parse_cleanup(void *data, Rboolean jump) {
  if (!jump) return;
  parse_job *job = static_cast<parse_job *>(data);
  rbind_input_close(&job->input);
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
  rbind_input_close(&job->input);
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

double rbind_read_timeout(SEXP options) {
  SEXP v = option_value(options, "timeout");
  return v == nullptr ? R_PosInf : rbind_input_timeout(v);
}

extern "C" {

SEXP C_qel_parse(SEXP raw, SEXP options) {
  parse_job job;
  std::memset(&job, 0, sizeof job);
  read_options(options, &job.options);
  if (TYPEOF(raw) != RAWSXP) Rf_error("qelml: expected a raw vector");
  rbind_input_memory(&job.input, reinterpret_cast<const char *>(RAW(raw)),
                     static_cast<uint64_t>(XLENGTH(raw)));
  return run_parse(&job);
}

// A regular file or a FIFO by its path, read here in chunks: R's
// connections hand out every chunk as a fresh R vector, which costs a file
// as long to read as a sixth of its parse, and they wait for a FIFO where no
// interrupt is seen.  NULL when the path cannot be opened this way (the
// caller then reads it through a connection, which knows every path R can
// name).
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
  job.path = name;
  job.input.timeout = rbind_read_timeout(options);
  // The chunk buffer lives on this frame: an R error leaves by longjmp,
  // which takes the frame with it, and the cleanup closes the file.
  char buffer[rbind_chunk_size];
  job.path_buffer = buffer;
  SEXP out = run_parse(&job);
  return job.path_unopened ? R_NilValue : out;
}

SEXP C_qel_parse_connection(SEXP con, SEXP options) {
  parse_job job;
  std::memset(&job, 0, sizeof job);
  read_options(options, &job.options);
  if (!Rf_inherits(con, "connection")) Rf_error("qelml: expected a connection");
  job.input.timeout = rbind_read_timeout(options);
  // connection_reader() raises the errors for a connection that is not
  // open, not readable or open in text mode.  Whether a connection blocks
  // is not visible through R's API, and need not be: non-blocking ones are
  // read as their data arrives.
  SEXP holder = PROTECT(Rf_allocVector(VECSXP, 2));
  rbind_input_connection(&job.input, con, holder);
  SEXP out = run_parse(&job);
  UNPROTECT(1);
  return out;
}

}  // extern "C"
