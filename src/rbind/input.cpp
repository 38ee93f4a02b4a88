// The input reader of the parse routines and record streams; see input.h.
#include "input.h"

// The engine's input driver (src/engine/input.h), under a name of its own:
// this file is rbind/input.h's.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../engine/input.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The longest single wait before the next interrupt check.
constexpr int wait_step_ms = 50;

double now_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

[[noreturn]] void read_failed() {
  Rf_error("qelml: error reading from the connection");
}

// Called between waits: honours an interrupt, and fails once no byte has
// come for the timeout.  since is when the last byte (or the wait) began.
void check_wait(const rbind_input *in, double since) {
  R_CheckUserInterrupt();
  if (std::isinf(in->timeout)) return;
  if (now_seconds() - since >= in->timeout) {
    Rf_error(
        "qelml: the input stalled after %llu bytes: nothing new arrived for "
        "%g seconds (the `timeout`)",
        static_cast<unsigned long long>(in->bytes), in->timeout);
  }
}

bool document_complete(const rbind_input *in) {
  return in->complete != nullptr && in->complete(in->complete_data) != 0;
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

SEXP eval_read_call(void *data) {
  return Rf_eval(static_cast<rbind_input *>(data)->read_call, R_BaseEnv);
}

// Called for every R error raised while the reader runs.  R's own failed
// read ("error reading from the connection", in the session's language;
// gzfile raises it for corrupt data) becomes the binding's read error; any
// other error goes on unchanged.
SEXP on_read_error(SEXP condition, void *data) {
  const char *failed = static_cast<rbind_input *>(data)->read_error_text;
  if (failed != nullptr && TYPEOF(condition) == VECSXP &&
      XLENGTH(condition) >= 1) {
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) == STRSXP && XLENGTH(message) == 1 &&
        std::strcmp(CHAR(STRING_ELT(message, 0)), failed) == 0) {
      read_failed();
    }
  }
  return R_NilValue;
}

// The reader returns up to chunk_size bytes, an empty raw vector at the end
// of the input, or NULL when the connection has nothing yet (after waiting
// a little itself, at most 50 ms).  It is told whether the document is
// complete, since an empty read then ends the input whatever the
// connection.
uint64_t next_connection_chunk(rbind_input *in, const char **data) {
  double since = now_seconds();
  for (;;) {
    // The flag is a scalar that only this call holds.
    LOGICAL(CADR(in->read_call))[0] = document_complete(in) ? TRUE : FALSE;
    SEXP chunk =
        R_withCallingErrorHandler(eval_read_call, in, on_read_error, in);
    SET_VECTOR_ELT(in->holder, 1, chunk);
    if (chunk == R_NilValue) {
      check_wait(in, since);
      continue;
    }
    // A count above the request would send the build past the chunk.
    if (TYPEOF(chunk) != RAWSXP ||
        static_cast<uint64_t>(XLENGTH(chunk)) > in->chunk_size) {
      read_failed();
    }
    *data = reinterpret_cast<const char *>(RAW(chunk));
    in->bytes += static_cast<uint64_t>(XLENGTH(chunk));
    return static_cast<uint64_t>(XLENGTH(chunk));
  }
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

#ifndef _WIN32

// The engine's input driver reads and decodes the descriptor; here it is
// waited on.  While nothing arrives the wait goes on in steps, each with
// an interrupt check; with the document complete, nothing available is the
// end.  Compressed bytes that decode to nothing yet count as arrivals.
uint64_t next_descriptor_chunk(rbind_input *in, const char **data) {
  double since = now_seconds();
  uint64_t taken = input_consumed(in->file);
  for (;;) {
    const int64_t n = input_read(in->file, in->buffer, in->chunk_size);
    const uint64_t now_taken = input_consumed(in->file);
    in->bytes += now_taken - taken;
    if (now_taken != taken) since = now_seconds();
    taken = now_taken;
    if (n >= 0) {
      *data = in->buffer;
      return static_cast<uint64_t>(n);
    }
    if (n != QEL_INPUT_AGAIN) {
      Rf_error("qelml: error reading from the connection: %s",
               input_message(in->file));
    }
    if (document_complete(in)) return 0;
    input_wait(in->file, wait_step_ms);
    check_wait(in, since);
  }
}

#endif  // _WIN32

// A failed read, or a compressed file that is damaged or cut short, is the
// connection's read error, saying what went wrong.
uint64_t next_file_chunk(rbind_input *in, const char **data) {
  const int64_t n = input_read(in->file, in->buffer, in->chunk_size);
  if (n < 0) {
    Rf_error("qelml: error reading from the connection: %s",
             input_message(in->file));
  }
  in->bytes += static_cast<uint64_t>(n);
  *data = in->buffer;
  return static_cast<uint64_t>(n);
}

}  // namespace

void rbind_input_memory(rbind_input *in, const char *data, uint64_t len) {
  in->kind = RBIND_INPUT_MEMORY;
  in->data = data;
  in->len = len;
  in->pos = 0;
}

bool rbind_input_open_path(rbind_input *in, const char *path, char *buffer,
                           uint64_t chunk_size) {
  in->buffer = buffer;
  in->chunk_size = chunk_size;
#ifndef _WIN32
  struct stat st;
  // Devices are left to R's connections.
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    return false;
  if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Opened without blocking: opening a FIFO for reading otherwise waits,
    // uninterruptibly, for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (input_open_descriptor(&in->file, fd) != QEL_OK) {
      close(fd);
      Rf_error("qelml: out of memory");
    }
    in->kind = RBIND_INPUT_DESCRIPTOR;
    return true;
  }
#endif
  const qel_status opened = input_open_file(&in->file, path, nullptr);
  if (opened == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
  if (opened != QEL_OK) return false;
  in->kind = RBIND_INPUT_FILE;
  // A compressed file is decoded in a thread of its own, ahead of the
  // reader; nothing it runs reaches R, and closing the input joins it.
  input_decode_ahead(in->file);
  return true;
}

void rbind_input_connection(rbind_input *in, SEXP con, SEXP holder) {
  SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("qelml"))));
  SEXP make = Rf_findFun(Rf_install("connection_reader"), ns);
  SEXP size = PROTECT(Rf_ScalarInteger(static_cast<int>(rbind_chunk_size)));
  SEXP make_call = PROTECT(Rf_lang3(make, con, size));
  SEXP reader = PROTECT(Rf_eval(make_call, ns));
  // A vector of its own (R shares the scalars that Rf_ScalarLogical makes),
  // so that the reading loop may set it.
  SEXP flag = PROTECT(Rf_allocVector(LGLSXP, 1));
  LOGICAL(flag)[0] = FALSE;
  SEXP call = Rf_lang2(reader, flag);
  SET_VECTOR_ELT(holder, 0, call);
  in->kind = RBIND_INPUT_CONNECTION;
  in->read_call = call;
  in->holder = holder;
  in->chunk_size = rbind_chunk_size;
  SEXP failed = Rf_getAttrib(reader, Rf_install("read_error"));
  if (TYPEOF(failed) == STRSXP && XLENGTH(failed) == 1) {
    in->read_error_text = CHAR(STRING_ELT(failed, 0));
  }
  UNPROTECT(6);
}

double rbind_input_timeout(SEXP value) {
  const double t = Rf_xlength(value) == 1 ? Rf_asReal(value) : R_NaN;
  if (std::isnan(t) || !(t > 0)) {
    Rf_error("qelml: internal: timeout was not validated");
  }
  return t;
}

uint64_t rbind_input_next(rbind_input *in, const char **data) {
  switch (in->kind) {
    case RBIND_INPUT_MEMORY: {
      const uint64_t left = in->len - in->pos;
      const uint64_t n = left < rbind_chunk_size ? left : rbind_chunk_size;
      *data = in->data + in->pos;
      in->pos += n;
      in->bytes += n;
      return n;
    }
    case RBIND_INPUT_FILE:
      return next_file_chunk(in, data);
#ifndef _WIN32
    case RBIND_INPUT_DESCRIPTOR:
      return next_descriptor_chunk(in, data);
#endif
    case RBIND_INPUT_CONNECTION:
      return next_connection_chunk(in, data);
    default:
      return 0;
  }
}

void rbind_input_close(rbind_input *in) {
  // A descriptor is the engine input's, which closes it.
  input_close(in->file);
  in->file = nullptr;
}
