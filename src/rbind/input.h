// Where the parse routines and record streams get their bytes: one reader
// over four sources, with one wait loop for input that arrives slowly.
//
//   memory      bytes in place (a raw vector), never copied;
//   file        a regular file, read here through the engine's input
//               driver, which decodes gzip, bzip2 and xz (in a thread of
//               its own, ahead of the reader);
//   descriptor  a FIFO or pipe named by a path, opened here without
//               blocking, read and decoded (gzip, bzip2, xz, concatenated
//               members) by the engine's input driver and waited on here;
//   connection  an open R connection, read through the package's R
//               function connection_reader() (the only source tied to R's
//               thread).
//
// While the document is incomplete, a source that can run dry before its
// end (a descriptor, a socket, a file() or fifo() connection on a FIFO) is
// waited on in steps of at most 50 ms, each with an interrupt check; when no
// new byte has come for `timeout` seconds the read fails as stalled.  An
// empty read of any other source is its end.
//
// Reading raises R errors (an interrupt, a failed read, a stall): callers
// read under R_UnwindProtect, or with nothing to release but the input,
// which rbind_input_close() releases in any state.
#ifndef QELML_RBIND_INPUT_H
#define QELML_RBIND_INPUT_H

#include <cstdint>
#include <cstdio>

#include "rbind.h"

struct qel_input;

enum rbind_input_kind : int {
  RBIND_INPUT_NONE = 0,
  RBIND_INPUT_MEMORY,
  RBIND_INPUT_FILE,
  RBIND_INPUT_DESCRIPTOR,
  RBIND_INPUT_CONNECTION
};

struct rbind_input {
  int kind;
  // Memory.
  const char *data;
  uint64_t len;
  uint64_t pos;
  // File or descriptor: the engine's input driver, which reads and decodes
  // both.
  qel_input *file;
  // Connection: the call that reads the next chunk and a protected list
  // that keeps it and the chunk being fed alive; whether an empty read may
  // mean "nothing yet"; R's message for a failed read (borrowed from the
  // reader, which the list keeps alive).
  SEXP read_call;
  SEXP holder;
  int empty_waits;
  const char *read_error_text;
  // Every source but memory reads into this buffer of chunk_size bytes.
  char *buffer;
  uint64_t chunk_size;
  // Seconds without a new byte before a wait fails; +Inf: never.
  double timeout;
  uint64_t bytes;  // bytes taken from the source so far
  // Whether the document is complete: an empty read then ends the input
  // whatever the source.
  int32_t (*complete)(const void *);
  const void *complete_data;
};

// Sets *in to read len bytes at data.
void rbind_input_memory(rbind_input *in, const char *data, uint64_t len);

// Opens a path here: a FIFO or pipe as a descriptor (not on Windows), any
// other path through the engine's input driver.  False when it cannot be
// opened (errno tells why) or is compressed in a format this build has no
// decoder for.
// buffer must hold chunk_size bytes and outlive the input.
bool rbind_input_open_path(rbind_input *in, const char *path, char *buffer,
                           uint64_t chunk_size);

// Sets *in to read the open connection con through connection_reader(),
// which raises R's errors for a connection that is not open, not readable
// or open in text mode.  holder is a protected list of at least two
// elements that the input uses to keep its R objects alive.
void rbind_input_connection(rbind_input *in, SEXP con, SEXP holder);

// The timeout of an R value: a positive number of seconds, or +Inf;
// anything else raises "qelml: internal: timeout was not validated".
double rbind_input_timeout(SEXP value);

// The next chunk in *data: its length, or 0 at the end of the input.  May
// raise R errors (see above).
uint64_t rbind_input_next(rbind_input *in, const char **data);

// Releases what the input opened; safe in any state and more than once.
void rbind_input_close(rbind_input *in);

#endif  // QELML_RBIND_INPUT_H
