// C_qel_event_log: drives the event parser over a raw vector and returns
// every event as one line of text, with the outcome's status, position and
// message.  The package's tests use it to check the engine's events without
// the tree builder in between.

#include <stdlib.h>
#include <string.h>

#include "harness.h"

namespace {

// Each event is counted once after its lines are pushed, so the cancelling event's lines are
// already in the log; the count saturates at INT32_MAX. With stop_after 3, the third event returns
// QEL_ERR_CANCELLED, while 0 never cancels.
qel_status count_event(harness_log *log) {
  if (log->events < INT32_MAX) log->events++;
  if (log->stop_after > 0 && log->stop_after == log->events)
    return QEL_ERR_CANCELLED;
  return QEL_OK;
}

// "{uri}local^prefix"; null when it cannot be formatted.
char *name_text(const qel_qname *name) {
  // If any one of the three slices is too long for printf, no name text is made and callers print
  // "?" in its place.
  if (!harness_slice_fits(name->uri) || !harness_slice_fits(name->local) ||
      !harness_slice_fits(name->prefix))
    return nullptr;
  return harness_format("{%.*s}%.*s^%.*s", harness_len(name->uri),
                        harness_bytes(name->uri), harness_len(name->local),
                        harness_bytes(name->local), harness_len(name->prefix),
                        harness_bytes(name->prefix));
}

// A line for a slice that printf cannot take is a line that cannot be made.
bool push_slice_line(harness_log *log, const char *format,
                     const qel_slice *text) {
  char *line = nullptr;
  if (harness_slice_fits(*text))
    line = harness_format(format, harness_len(*text), harness_bytes(*text));
  return harness_push(log, line);
}

int32_t log_start(void *user_data, const qel_qname *name, const qel_attr *attrs,
                  uint64_t n_attrs) {
  harness_log *log = static_cast<harness_log *>(user_data);
  char *elem = name_text(name);
  // The count is clamped for %d; it tells how many attr lines follow.
  int shown = n_attrs > (uint64_t)INT32_MAX ? INT32_MAX : (int)n_attrs;
  char *line =
      harness_format("start|%s|n=%d", elem != nullptr ? elem : "?", shown);
  free(elem);
  if (!harness_push(log, line)) return QEL_ERR_MEMORY;
  // Attributes get one line each but count as part of the one start event.
  for (uint64_t i = 0; i < n_attrs; i++) {
    char *attr = name_text(&attrs[i].name);
    line = nullptr;
    // A value printf cannot take leaves line null, which harness_push records as out of memory, so
    // the parse stops with QEL_ERR_MEMORY.
    if (harness_slice_fits(attrs[i].value))
      line = harness_format("  attr|%s|%.*s", attr != nullptr ? attr : "?",
                            harness_len(attrs[i].value),
                            harness_bytes(attrs[i].value));
    free(attr);
    if (!harness_push(log, line)) return QEL_ERR_MEMORY;
  }
  return count_event(log);
}

int32_t log_end(void *user_data, const qel_qname *name) {
  harness_log *log = static_cast<harness_log *>(user_data);
  char *elem = name_text(name);
  char *line = harness_format("end|%s", elem != nullptr ? elem : "?");
  free(elem);
  if (!harness_push(log, line)) return QEL_ERR_MEMORY;
  return count_event(log);
}

int32_t log_text(void *user_data, const qel_slice *text) {
  harness_log *log = static_cast<harness_log *>(user_data);
  if (!push_slice_line(log, "text|%.*s", text)) return QEL_ERR_MEMORY;
  return count_event(log);
}

int32_t log_comment(void *user_data, const qel_slice *text) {
  harness_log *log = static_cast<harness_log *>(user_data);
  if (!push_slice_line(log, "comment|%.*s", text)) return QEL_ERR_MEMORY;
  return count_event(log);
}

int32_t log_pi(void *user_data, const qel_slice *target,
               const qel_slice *data) {
  harness_log *log = static_cast<harness_log *>(user_data);
  char *line = nullptr;
  // Both slices must fit, or the whole line is lost and handled as a failed allocation.
  if (harness_slice_fits(*target) && harness_slice_fits(*data))
    line = harness_format("pi|%.*s|%.*s", harness_len(*target),
                          harness_bytes(*target), harness_len(*data),
                          harness_bytes(*data));
  if (!harness_push(log, line)) return QEL_ERR_MEMORY;
  return count_event(log);
}

int32_t log_xml_decl(void *user_data, const qel_slice *version,
                     const qel_slice *encoding, int32_t standalone) {
  harness_log *log = static_cast<harness_log *>(user_data);
  char *line = nullptr;
  if (harness_slice_fits(*version) && harness_slice_fits(*encoding))
    line = harness_format("decl|%.*s|%.*s|%d", harness_len(*version),
                          harness_bytes(*version), harness_len(*encoding),
                          harness_bytes(*encoding), (int)standalone);
  if (!harness_push(log, line)) return QEL_ERR_MEMORY;
  return count_event(log);
}

// Feeds the input in pieces of chunk bytes (the whole input for 0, a negative
// value or NA) and finishes it unless a feed failed.
qel_status run_parse(qel_parser *parser, const char *data, uint64_t len,
                     int chunk) {
  // Empty input skips feeding and goes straight to finish.
  if (len == 0) return qel_parser_finish(parser);
  // NA_INTEGER is negative, so NA also feeds everything at once. With len 10 and chunk 4 the
  // pieces are 4, 4 and 2.
  uint64_t step = chunk > 0 ? (uint64_t)chunk : len;
  for (uint64_t off = 0; off < len;) {
    uint64_t n = len - off < step ? len - off : step;
    qel_status s = qel_parser_feed(parser, data + off, n);
    // Any status other than QEL_OK, including QEL_DONE or a cancel from a handler, ends the loop
    // without calling finish.
    if (s != QEL_OK) return s;
    off += n;
  }
  return qel_parser_finish(parser);
}

struct event_result {
  const harness_log *log;
  const qel_error *error;
};

// Runs inside R_UnwindProtect, so an R error while allocating the result still lets free_lines
// release the native lines.
SEXP build_result(void *data) {
  const event_result *r = static_cast<const event_result *>(data);
  const char *const keys[6] = {"events", "status",      "line",
                               "column", "byte_offset", "message"};
  SEXP out = PROTECT(rbind_named_list(keys, 6));
  SET_VECTOR_ELT(out, 0, harness_lines_to_strsxp(r->log));
  SET_VECTOR_ELT(out, 1, Rf_mkString(qel_status_string(r->error->status)));
  // Positions go out as doubles because uint64 values exceed R's integer range; they stay exact up
  // to 2^53.
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)r->error->line));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)r->error->column));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal((double)r->error->byte_offset));
  SET_VECTOR_ELT(out, 5, harness_scalar_utf8(r->error->message));
  UNPROTECT(1);
  return out;
}

// The lines are freed on both normal return and an R error jump, after build_result has copied
// them into R strings.
void free_lines(void *data, Rboolean jump) {
  (void)jump;
  harness_log_clear(static_cast<harness_log *>(data));
}

}  // namespace

extern "C" SEXP C_qel_event_log(SEXP input, SEXP chunk_size, SEXP options,
                                SEXP cancel_after) {
  if (TYPEOF(input) != RAWSXP) Rf_error("qelml: expected a raw vector");

  // Everything that can raise an R error comes before any native allocation.
  int cancel = harness_as_int(cancel_after);
  // harness_as_int gives NA rather than an R error for types R cannot coerce.
  int chunk = harness_as_int(chunk_size);
  qel_options opts;
  harness_read_options(options, &opts, true);
  // Created before the log and parser exist, so its own allocation failing leaks nothing native.
  SEXP cont = PROTECT(R_MakeUnwindCont());

  harness_log log;
  memset(&log, 0, sizeof log);
  // Zero, and any negative value, disable cancellation, because count_event only tests values
  // above 0.
  log.stop_after = cancel == NA_INTEGER ? 0 : cancel;

  qel_error error;
  memset(&error, 0, sizeof error);
  qel_handlers handlers = {log_start,   log_end, log_text,
                           log_comment, log_pi,  log_xml_decl};
  qel_parser *parser = nullptr;
  qel_status s = qel_parser_new(&parser, &opts, &handlers, &log);
  if (s != QEL_OK) {
    error.status = s;
    // Creation failure leaves the event list empty and reports only the status.
    qel_set_message(&error, qel_status_string(s));
  } else {
    s = run_parse(parser, reinterpret_cast<const char *>(RAW(input)),
                  (uint64_t)XLENGTH(input), chunk);
    // The error is copied out before the parser is freed, since nothing may touch the parser
    // afterwards.
    qel_parser_error(parser, &error);
    qel_parser_free(parser);
    // A feed the parser refuses without recording it (a single piece above
    // 2,147,483,647 bytes) must not read as success.
    if (s != QEL_OK && s != QEL_DONE && error.status == QEL_OK) {
      error.status = s;
      qel_set_message(&error, qel_status_string(s));
    }
  }
  // A harness allocation failure overrides whatever the parser reported, because the handler's
  // QEL_ERR_MEMORY may otherwise read as the parser's own fault.
  if (log.out_of_memory) {
    error.status = QEL_ERR_MEMORY;
    qel_set_message(&error, "harness out of memory");
  }

  event_result result = {&log, &error};
  // result points at locals of this frame, which live until R_UnwindProtect returns.
  SEXP out = R_UnwindProtect(build_result, &result, free_lines, &log, cont);
  // Releases the continuation token protected earlier.
  UNPROTECT(1);
  return out;
}
