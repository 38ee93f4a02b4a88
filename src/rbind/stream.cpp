// Inputs of record streams read on R's thread: an external pointer owns an
// rbind_input (input.h) over a raw vector, a path the worker does not read
// itself (a FIFO, a device) or a connection; the pipe's consumer reads it
// and hands the bytes to the worker.  The handle's finalizer, or the
// explicit close, releases what the input opened.
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "rbind.h"

namespace {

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

}  // namespace

extern "C" {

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
