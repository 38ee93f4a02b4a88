/*
 * harness.h -- shared pieces of the two test-harness routines.
 *
 * C_qel_event_log and C_qel_tree_info run a parse and render what happened
 * as lines of text for the package's tests.  They reach the engine only
 * through the public header (and share the binding's helpers in rbind.h),
 * and they keep their own scratch memory on the C
 * heap (malloc/free): their lines are made inside engine callbacks, where an
 * R allocation could raise an R error and jump over Expat and the parser.
 *
 * The lines become R strings only after the engine has finished.  That last
 * step runs under R_UnwindProtect with a clean-up that frees the native
 * state, so an R error while the result is being allocated (R out of memory)
 * still frees every line; the unwind continuation is made before any native
 * memory is taken, so making it cannot leak either.
 */
#ifndef QELML_HARNESS_H
#define QELML_HARNESS_H

#include <R.h>
#include <Rinternals.h>
#include <stdint.h>

#include "qelml.h"
#include "rbind/rbind.h"

/* The growable list of formatted lines; also the event log's user_data. */
struct harness_log {
  char **lines;          /* each line malloc'ed, NUL-terminated, owned here */
  uint64_t count;        /* lines in use */
  uint64_t cap;          /* entries allocated: 0, then 32, then doubling */
  int32_t out_of_memory; /* a line could not be formatted or stored */
  int32_t stop_after;    /* the handler of this event cancels; only > 0 */
  int32_t events;        /* events counted so far */
};

/* printf into a new heap block of exactly the needed size (measure, then
 * write).  Null when formatting fails or memory runs out.  Call sites pass
 * slices through harness_bytes() so that "%.*s" never sees a null pointer. */
char *harness_format(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Appends line, which the log then owns.  A null line only sets
 * out_of_memory.  On a failed growth the line is freed and out_of_memory set.
 * Returns true when the line was stored. */
bool harness_push(harness_log *log, char *line);

/* Frees every line and the line array; the log is left empty. */
void harness_log_clear(harness_log *log);

/* The first element of list named exactly key (byte comparison); R_NilValue
 * for a list without names, a non-list, or no match. */
SEXP harness_list_get(SEXP list, const char *key);

/* A positive limit read leniently: an absent, empty, non-positive, NA, NaN or
 * infinite value gives def; otherwise the first value truncated toward zero,
 * clamped to UINT64_MAX so that a huge number never reaches an out-of-range
 * float-to-integer conversion. */
uint64_t harness_read_limit(SEXP list, const char *key, uint64_t def);

/* Fills options from qel_options_init and then the list: the five limits, the
 * three switches and, when read_encoding is set, "encoding".  A limit too
 * large for its 32-bit field is clamped to UINT32_MAX.  Never raises an R
 * error of its own. */
void harness_read_options(SEXP list, qel_options *options, bool read_encoding);

/* A switch read leniently: an absent or empty value gives def; otherwise on
 * exactly when R's logical coercion gives TRUE. */
bool harness_read_flag(SEXP list, const char *key, bool def);

/* R's integer coercion of the first value, NA for anything it cannot coerce
 * (so that no argument type can raise an R error). */
int harness_as_int(SEXP value);

/* The bytes of a slice for "%.*s": never null, and a length printf can take.
 * harness_slice_fits() is false when the length cannot be printed at all. */
static inline const char *harness_bytes(const qel_slice &s) {
  return (s.data != nullptr && s.len > 0) ? s.data : "";
}
static inline int harness_len(const qel_slice &s) {
  if (s.data == nullptr || s.len == 0) return 0;
  return s.len > (uint64_t)INT32_MAX ? INT32_MAX : (int)s.len;
}
static inline bool harness_slice_fits(const qel_slice &s) {
  return s.len <= (uint64_t)INT32_MAX;
}

/* Makes a character vector of the log's lines, each marked as UTF-8.  It
 * allocates, so callers run it inside R_UnwindProtect with a clean-up that
 * frees the lines (see the routines). */
SEXP harness_lines_to_strsxp(const harness_log *log);

/* A length-1 character vector holding text, marked as UTF-8. */
SEXP harness_scalar_utf8(const char *text);

#endif /* QELML_HARNESS_H */
