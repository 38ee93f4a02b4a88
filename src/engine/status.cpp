// Status names and messages, option defaults, and the filling of an error
// record's message.
#include <cstring>

#include "internal.h"

namespace {

struct status_text {
  const char *name;
  const char *message;
};

// Indexed by status number; the numbers are part of the interface.
constexpr status_text status_table[] = {
    {"QEL_OK", "ok"},
    {"QEL_DONE", "done"},
    {"QEL_ERR_INVALID_ARGUMENT", "invalid argument"},
    {"QEL_ERR_INVALID_XML", "invalid XML"},
    {"QEL_ERR_ENCODING", "invalid or unsupported encoding"},
    {"QEL_ERR_DOCTYPE", "document type declaration is not allowed"},
    {"QEL_ERR_UNDEFINED_ENTITY", "undefined entity reference"},
    {"QEL_ERR_DEPTH_LIMIT", "maximum nesting depth exceeded"},
    {"QEL_ERR_NODE_LIMIT", "maximum node count exceeded"},
    {"QEL_ERR_ATTR_LIMIT", "maximum attribute count exceeded"},
    {"QEL_ERR_TEXT_LIMIT", "maximum text size exceeded"},
    {"QEL_ERR_MEMORY_LIMIT", "memory limit exceeded"},
    {"QEL_ERR_MEMORY", "out of memory"},
    {"QEL_ERR_CANCELLED", "cancelled by handler"},
    {"QEL_ERR_INTERNAL", "internal error"},
};

constexpr size_t status_table_size =
    sizeof(status_table) / sizeof(status_table[0]);
static_assert(status_table_size == QEL_STATUS_COUNT,
              "one entry per status number");

constexpr status_text unknown_status = {"QEL_ERR_UNKNOWN", "unknown status"};

// Handlers may return any 32-bit number; those outside the table still need
// printable texts.
const status_text &lookup(qel_status status) {
  return status < status_table_size ? status_table[status] : unknown_status;
}

}  // namespace

extern "C" {

void qel_options_init(qel_options *options) {
  if (!options) return;
  options->max_depth = QEL_DEFAULT_MAX_DEPTH;
  options->max_nodes = QEL_DEFAULT_MAX_NODES;
  options->max_attrs = QEL_DEFAULT_MAX_ATTRS;
  options->max_text = QEL_DEFAULT_MAX_TEXT;
  options->max_memory = QEL_DEFAULT_MAX_MEMORY;
  options->encoding = nullptr;
  options->allow_doctype = 0;
  options->comments = 1;
  options->pis = 1;
}

const char *qel_status_string(qel_status status) {
  return lookup(status).message;
}

const char *qel_status_name(qel_status status) { return lookup(status).name; }

void qel_set_message(qel_error *error, const char *message) {
  if (!error) return;
  size_t n = 0;
  if (message) {
    // Never reads more of the text than can be kept.
    const void *nul = std::memchr(message, '\0', sizeof(error->message) - 1);
    n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - message)
            : sizeof(error->message) - 1;
    std::memcpy(error->message, message, n);
  }
  error->message[n] = '\0';
  // The last byte is a terminator whatever the text's length, so a reader
  // that takes the field as a fixed 256-byte buffer always finds one.
  error->message[sizeof(error->message) - 1] = '\0';
}

}  // extern "C"

void qel_fill_error(qel_error *error, qel_status status, const char *message) {
  if (!error) return;
  std::memset(error, 0, sizeof *error);
  error->status = status;
  qel_set_message(error, message);
}
