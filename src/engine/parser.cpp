// The event parser: Expat underneath, limits, text coalescing, name splitting
// and the first-failure record above it.
#include <expat.h>

#include <cstring>

#include "internal.h"

struct qel_parser {
  XML_Parser expat;
  qel_options options;
  qel_handlers handlers;
  void *user_data;
  qel_status status;
  int32_t expat_code;
  uint64_t line;
  uint64_t column;
  uint64_t byte_offset;
  char message[256];
  uint32_t depth;
  uint32_t node_count;
  char *text;
  uint64_t text_len;
  uint64_t text_cap;
  qel_attr *attrs;
  uint64_t attr_cap;
  uint64_t mem_used;
  int32_t finished;
  // Set once a document type declaration naming an external subset has been
  // accepted.  Expat then assumes undeclared entities may be declared in that
  // subset (which is never loaded) and silently drops references to them in
  // attribute values, so start tags are inspected for such references.
  int32_t external_subset;
  // Set by a client whose on_end reads nothing from the name (the tree
  // builder); end names are then not split.
  int32_t end_names_unused;
  // Receives the source's namespace declarations when a client asked.
  qel_ns_decl_handler on_ns_decl;
  // The first bytes ever fed.  Expat lets a UTF-8 byte order mark win over an
  // XML declaration that names another encoding, and such a document is not
  // well-formed; the declaration handler checks it against these bytes.
  unsigned char head[3];
  uint32_t head_len;
};

namespace {

constexpr char name_separator = '\x0C';
constexpr uint64_t first_text_capacity = 4096;
constexpr uint64_t max_feed = 2147483647;
const char empty_text[] = "";

// Expat's own allocations go through the allocation layer too, so they are
// counted by the leak checks and reached by fault injection.
//
// Expat does not always report a refused allocation as running out of
// memory: some paths report a well-formedness error instead (a failed
// namespace binding comes back as "unbound prefix").  Refusals are therefore
// counted here, and a parse during which one happened fails with
// QEL_ERR_MEMORY whatever Expat made of it.
thread_local uint64_t expat_refusals = 0;

void *expat_malloc(size_t size) {
  void *block = qel_mem_alloc(size);
  if (!block) ++expat_refusals;
  return block;
}

void *expat_realloc(void *block, size_t size) {
  void *grown = qel_mem_realloc(block, size);
  if (!grown) ++expat_refusals;
  return grown;
}

const XML_Memory_Handling_Suite memory_suite = {expat_malloc, expat_realloc,
                                                qel_mem_free};

qel_parser *self(void *user_data) {
  return static_cast<qel_parser *>(user_data);
}

bool failed(const qel_parser *p) { return p->status != QEL_OK; }

// Records the first failure with Expat's current position and stops Expat.
// Inside a callback the stop makes the running XML_Parse return an error of
// its own (aborted), which the recorded failure overrides.
void record_failure(qel_parser *p, qel_status status, const char *message) {
  if (failed(p) || status == QEL_OK) return;
  p->status = status;
  p->line = XML_GetCurrentLineNumber(p->expat);
  p->column = XML_GetCurrentColumnNumber(p->expat);
  p->byte_offset = static_cast<uint64_t>(XML_GetCurrentByteIndex(p->expat));
  p->expat_code = static_cast<int32_t>(XML_GetErrorCode(p->expat));
  qel_error scratch;
  qel_set_message(&scratch, message ? message : qel_status_string(status));
  std::memcpy(p->message, scratch.message, sizeof(p->message));
  XML_StopParser(p->expat, XML_FALSE);
}

// A handler's non-zero result stops the parse and becomes its status.
void record_handler_result(qel_parser *p, int32_t result) {
  if (result != 0) record_failure(p, static_cast<qel_status>(result), nullptr);
}

qel_status map_expat_error(qel_parser *p) {
  XML_Error code = XML_GetErrorCode(p->expat);
  qel_status status = QEL_ERR_INVALID_XML;
  const char *message = XML_ErrorString(code);
  switch (code) {
    case XML_ERROR_UNKNOWN_ENCODING:
    case XML_ERROR_INCORRECT_ENCODING:
      status = QEL_ERR_ENCODING;
      break;
    case XML_ERROR_PARAM_ENTITY_REF:
    case XML_ERROR_UNDEFINED_ENTITY:
    case XML_ERROR_RECURSIVE_ENTITY_REF:
      status = QEL_ERR_UNDEFINED_ENTITY;
      break;
    case XML_ERROR_ABORTED:
      // Only a stop without a recorded failure gives this, which the parser
      // never does.
      status = QEL_ERR_INTERNAL;
      message = "parser aborted without a recorded cause";
      break;
    case XML_ERROR_NO_MEMORY:
      // Exhausted memory is not a property of the input.
      status = QEL_ERR_MEMORY;
      break;
    default:
      break;
  }
  record_failure(p, status, message);
  return p->status;
}

// One call of XML_Parse; QEL_OK or the recorded failure.
qel_status run_expat(qel_parser *p, const char *data, int len, XML_Bool final) {
  const uint64_t refusals_before = expat_refusals;
  const XML_Status r = XML_Parse(p->expat, data, len, final);
  if (failed(p)) return p->status;
  if (expat_refusals != refusals_before) {
    record_failure(p, QEL_ERR_MEMORY, nullptr);
    return p->status;
  }
  if (r == XML_STATUS_ERROR) return map_expat_error(p);
  return QEL_OK;
}

qel_slice slice_of(const char *s, uint64_t len) {
  qel_slice out;
  out.data = s;
  out.len = len;
  return out;
}

qel_slice slice_or_empty(const char *s) {
  return s ? slice_of(s, std::strlen(s)) : slice_of(empty_text, 0);
}

// Expat joins namespace URI, local name and prefix with the separator; absent
// parts come back with null data.
qel_qname split_name(const char *s) {
  qel_qname q;
  q.uri = slice_of(nullptr, 0);
  q.prefix = slice_of(nullptr, 0);
  const char *last = nullptr;
  const char *second_last = nullptr;
  size_t count = 0;
  const char *end = s;
  for (; *end; ++end) {
    if (*end == name_separator) {
      second_last = last;
      last = end;
      ++count;
    }
  }
  if (count == 0) {
    q.local = slice_of(s, static_cast<uint64_t>(end - s));
  } else if (count == 1) {
    q.uri = slice_of(s, static_cast<uint64_t>(last - s));
    q.local = slice_of(last + 1, static_cast<uint64_t>(end - last - 1));
  } else {
    q.uri = slice_of(s, static_cast<uint64_t>(second_last - s));
    q.local = slice_of(second_last + 1,
                       static_cast<uint64_t>(last - second_last - 1));
    q.prefix = slice_of(last + 1, static_cast<uint64_t>(end - last - 1));
  }
  return q;
}

// Charges bytes against max_memory before they are requested; the charge is
// never given back.
bool charge(qel_parser *p, uint64_t bytes) {
  if (p->options.max_memory - p->mem_used < bytes) {
    record_failure(p, QEL_ERR_MEMORY_LIMIT, nullptr);
    return false;
  }
  p->mem_used += bytes;
  return true;
}

// The capacity for a pending run of need bytes: 4,096 to begin with, then
// doubling, but never doubling past max_text.
uint64_t text_capacity_for(const qel_parser *p, uint64_t need) {
  const uint64_t max_text = p->options.max_text;
  if (!p->text && need <= first_text_capacity) return first_text_capacity;
  uint64_t size = p->text ? p->text_cap : first_text_capacity;
  for (;;) {
    if (size > max_text || max_text - size < size) return need;
    size *= 2;
    if (size >= need) return size;
  }
}

void append_text(qel_parser *p, const char *s, uint64_t len) {
  if (p->options.max_text - p->text_len < len) {
    record_failure(p, QEL_ERR_TEXT_LIMIT, nullptr);
    return;
  }
  const uint64_t need = p->text_len + len;
  if (need > p->text_cap) {
    const uint64_t size = text_capacity_for(p, need);
    if (!charge(p, size - p->text_cap)) return;
    char *grown = static_cast<char *>(qel_mem_realloc(p->text, size));
    if (!grown) {
      record_failure(p, QEL_ERR_MEMORY, nullptr);
      return;
    }
    p->text = grown;
    p->text_cap = size;
  }
  std::memcpy(p->text + p->text_len, s, len);
  p->text_len = need;
}

// Delivers the pending run as one text event.  Returns false when the parse
// must stop.
bool flush_text(qel_parser *p) {
  if (p->text_len == 0) return true;
  if (p->node_count >= p->options.max_nodes) {
    p->text_len = 0;
    record_failure(p, QEL_ERR_NODE_LIMIT, nullptr);
    return false;
  }
  ++p->node_count;
  int32_t result = 0;
  if (p->handlers.on_text) {
    qel_slice text = slice_of(p->text, p->text_len);
    result = p->handlers.on_text(p->user_data, &text);
  }
  p->text_len = 0;
  if (result != 0) {
    record_handler_result(p, result);
    return false;
  }
  return true;
}

// --- Start-tag inspection after an accepted external subset ----------------

// The raw start tag is in the document's encoding.  Every encoding Expat
// knows without help is either ASCII-compatible or UTF-16, and a start tag
// begins with '<' followed by a non-NUL name character, so the first two
// bytes tell the code unit width and byte order.
struct raw_tag {
  const unsigned char *bytes;
  size_t size;
  size_t width;     // 1 or 2
  bool big_endian;  // for width 2

  size_t units() const { return size / width; }
  unsigned unit(size_t i) const {
    const unsigned char *u = bytes + i * width;
    if (width == 1) return u[0];
    return big_endian ? (unsigned(u[0]) << 8) | u[1]
                      : u[0] | (unsigned(u[1]) << 8);
  }
};

bool is_predefined_entity(const raw_tag &tag, size_t from, size_t to) {
  static const char *const names[] = {"amp", "lt", "gt", "apos", "quot"};
  for (const char *name : names) {
    size_t n = std::strlen(name);
    if (to - from != n) continue;
    size_t k = 0;
    while (k < n && tag.unit(from + k) == static_cast<unsigned char>(name[k]))
      ++k;
    if (k == n) return true;
  }
  return false;
}

enum class tag_check { clean, undefined_entity, uninspectable };

// Looks at the references inside the quoted values of the current start tag.
// Character references and the five predefined entities are what Expat
// expands; anything else names an entity that can only have been declared in
// the external subset, which is never read.
tag_check inspect_start_tag(XML_Parser expat) {
  int offset = 0;
  int size = 0;
  const char *buffer = XML_GetInputContext(expat, &offset, &size);
  if (!buffer || offset < 0 || size - offset < 2)
    return tag_check::uninspectable;
  raw_tag tag;
  tag.bytes = reinterpret_cast<const unsigned char *>(buffer) + offset;
  tag.size = static_cast<size_t>(size - offset);
  tag.width = 1;
  tag.big_endian = false;
  if (tag.bytes[0] == 0 && tag.bytes[1] == '<') {
    tag.width = 2;
    tag.big_endian = true;
  } else if (tag.bytes[0] == '<' && tag.bytes[1] == 0) {
    tag.width = 2;
  }
  const size_t n = tag.units();
  unsigned quote = 0;
  for (size_t i = 1; i < n; ++i) {
    const unsigned u = tag.unit(i);
    if (!quote) {
      if (u == '"' || u == '\'') quote = u;
      if (u == '>') return tag_check::clean;
      continue;
    }
    if (u == quote) {
      quote = 0;
      continue;
    }
    if (u != '&') continue;
    size_t end = i + 1;
    while (end < n && tag.unit(end) != ';' && tag.unit(end) != quote) ++end;
    if (end >= n || tag.unit(end) != ';') return tag_check::uninspectable;
    const bool char_ref = end > i + 1 && tag.unit(i + 1) == '#';
    if (!char_ref && !is_predefined_entity(tag, i + 1, end))
      return tag_check::undefined_entity;
    i = end;
  }
  return tag_check::uninspectable;
}

// --- Expat callbacks --------------------------------------------------------

void XMLCALL on_character_data(void *user_data, const XML_Char *s, int len) {
  qel_parser *p = self(user_data);
  if (failed(p) || len <= 0) return;
  append_text(p, s, static_cast<uint64_t>(len));
}

bool reserve_attrs(qel_parser *p, uint64_t n) {
  if (n <= p->attr_cap) return true;
  if (!charge(p, (n - p->attr_cap) * sizeof(qel_attr))) return false;
  qel_attr *grown =
      static_cast<qel_attr *>(qel_mem_realloc(p->attrs, n * sizeof(qel_attr)));
  if (!grown) {
    record_failure(p, QEL_ERR_MEMORY, nullptr);
    return false;
  }
  p->attrs = grown;
  p->attr_cap = n;
  return true;
}

void XMLCALL on_start_element(void *user_data, const XML_Char *name,
                              const XML_Char **atts) {
  qel_parser *p = self(user_data);
  if (failed(p)) return;
  if (p->external_subset) {
    // Checked before pending text is delivered, as Expat's own refusal of an
    // undefined entity would be.
    switch (inspect_start_tag(p->expat)) {
      case tag_check::clean:
        break;
      case tag_check::undefined_entity:
        record_failure(p, QEL_ERR_UNDEFINED_ENTITY, nullptr);
        return;
      case tag_check::uninspectable:
        record_failure(p, QEL_ERR_INTERNAL, "start tag could not be inspected");
        return;
    }
  }
  if (!flush_text(p)) return;
  if (p->depth >= p->options.max_depth) {
    record_failure(p, QEL_ERR_DEPTH_LIMIT, nullptr);
    return;
  }
  if (p->node_count >= p->options.max_nodes) {
    record_failure(p, QEL_ERR_NODE_LIMIT, nullptr);
    return;
  }
  ++p->node_count;
  uint64_t n = 0;
  while (atts[2 * n]) ++n;
  if (n > p->options.max_attrs) {
    record_failure(p, QEL_ERR_ATTR_LIMIT, nullptr);
    return;
  }
  if (!reserve_attrs(p, n)) return;
  for (uint64_t i = 0; i < n; ++i) {
    p->attrs[i].name = split_name(atts[2 * i]);
    p->attrs[i].value = slice_or_empty(atts[2 * i + 1]);
  }
  ++p->depth;
  const qel_qname qname = split_name(name);
  if (p->handlers.on_start)
    record_handler_result(
        p, p->handlers.on_start(p->user_data, &qname, p->attrs, n));
}

void XMLCALL on_end_element(void *user_data, const XML_Char *name) {
  qel_parser *p = self(user_data);
  if (failed(p)) return;
  if (!flush_text(p)) return;
  if (p->depth > 0) --p->depth;
  if (!p->handlers.on_end) return;
  qel_qname qname;
  if (p->end_names_unused) {
    qname.uri = qname.local = qname.prefix = slice_of(nullptr, 0);
  } else {
    qname = split_name(name);
  }
  record_handler_result(p, p->handlers.on_end(p->user_data, &qname));
}

// Comments and processing instructions that are delivered are nodes; those
// that are not leave no trace, so the text around them stays one run.
bool begin_delivered_node(qel_parser *p) {
  if (!flush_text(p)) return false;
  if (p->node_count >= p->options.max_nodes) {
    record_failure(p, QEL_ERR_NODE_LIMIT, nullptr);
    return false;
  }
  ++p->node_count;
  return true;
}

void XMLCALL on_comment(void *user_data, const XML_Char *data) {
  qel_parser *p = self(user_data);
  if (failed(p) || !p->options.comments || !p->handlers.on_comment) return;
  if (!begin_delivered_node(p)) return;
  const qel_slice text = slice_or_empty(data);
  record_handler_result(p, p->handlers.on_comment(p->user_data, &text));
}

void XMLCALL on_processing_instruction(void *user_data, const XML_Char *target,
                                       const XML_Char *data) {
  qel_parser *p = self(user_data);
  if (failed(p) || !p->options.pis || !p->handlers.on_pi) return;
  if (!begin_delivered_node(p)) return;
  const qel_slice t = slice_or_empty(target);
  const qel_slice d = slice_or_empty(data);
  record_handler_result(p, p->handlers.on_pi(p->user_data, &t, &d));
}

// A document that starts with a UTF-8 byte order mark must declare UTF-8 if
// it declares an encoding at all.  An encoding given in the options overrides
// both, so the check applies only without one.
bool declaration_contradicts_bom(const qel_parser *p, const char *encoding) {
  static const unsigned char utf8_bom[3] = {0xEF, 0xBB, 0xBF};
  if (p->options.encoding || !encoding || p->head_len < 3 ||
      std::memcmp(p->head, utf8_bom, 3) != 0) {
    return false;
  }
  static const char utf8[] = "utf-8";
  for (size_t i = 0; i < sizeof utf8; ++i) {
    char c = encoding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != utf8[i]) return true;
  }
  return false;
}

void XMLCALL on_xml_decl(void *user_data, const XML_Char *version,
                         const XML_Char *encoding, int standalone) {
  qel_parser *p = self(user_data);
  if (failed(p)) return;
  if (declaration_contradicts_bom(p, encoding)) {
    record_failure(p, QEL_ERR_ENCODING,
                   "encoding specified in XML declaration is incorrect");
    return;
  }
  if (!p->handlers.on_xml_decl) return;
  const qel_slice v = slice_or_empty(version);
  const qel_slice e = slice_or_empty(encoding);
  record_handler_result(
      p, p->handlers.on_xml_decl(p->user_data, &v, &e,
                                 static_cast<int32_t>(standalone)));
}

// Expat reports the declaration's start once it knows whether an internal
// subset follows, and before it reads any of that subset, so refusing here
// keeps every declaration in it unprocessed.
void XMLCALL on_start_doctype(void *user_data, const XML_Char *doctype_name,
                              const XML_Char *sysid, const XML_Char *pubid,
                              int has_internal_subset) {
  (void)doctype_name;
  qel_parser *p = self(user_data);
  if (failed(p)) return;
  if (!p->options.allow_doctype) {
    record_failure(p, QEL_ERR_DOCTYPE, nullptr);
    return;
  }
  if (has_internal_subset) {
    record_failure(p, QEL_ERR_DOCTYPE,
                   "document type declaration with an internal subset is not "
                   "allowed");
    return;
  }
  if (sysid || pubid) p->external_subset = 1;
}

void XMLCALL on_start_namespace(void *user_data, const XML_Char *prefix,
                                const XML_Char *uri) {
  qel_parser *p = self(user_data);
  if (failed(p) || !p->on_ns_decl) return;
  const qel_slice pre = slice_or_empty(prefix);
  const qel_slice u = slice_or_empty(uri);
  record_handler_result(p, p->on_ns_decl(p->user_data, &pre, &u));
}

void XMLCALL on_skipped_entity(void *user_data, const XML_Char *entity_name,
                               int is_parameter_entity) {
  (void)entity_name;
  (void)is_parameter_entity;
  qel_parser *p = self(user_data);
  if (failed(p)) return;
  record_failure(p, QEL_ERR_UNDEFINED_ENTITY, nullptr);
}

}  // namespace

extern "C" {

qel_status qel_parser_new(qel_parser **out, const qel_options *options,
                          const qel_handlers *handlers, void *user_data) {
  if (!out) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  qel_options opts;
  if (options) {
    opts = *options;
    if (opts.max_depth == 0 || opts.max_nodes == 0 || opts.max_text == 0 ||
        opts.max_memory == 0)
      return QEL_ERR_INVALID_ARGUMENT;
  } else {
    qel_options_init(&opts);
  }
  qel_parser *p =
      static_cast<qel_parser *>(qel_mem_calloc(1, sizeof(qel_parser)));
  if (!p) return QEL_ERR_MEMORY;
  p->options = opts;
  if (handlers) p->handlers = *handlers;
  p->user_data = user_data;
  const XML_Char separator[] = {name_separator, '\0'};
  p->expat = XML_ParserCreate_MM(opts.encoding, &memory_suite, separator);
  if (!p->expat) {
    qel_mem_free(p);
    return QEL_ERR_MEMORY;
  }
  XML_SetReturnNSTriplet(p->expat, 1);
  XML_SetUserData(p->expat, p);
  XML_SetElementHandler(p->expat, on_start_element, on_end_element);
  XML_SetCharacterDataHandler(p->expat, on_character_data);
  XML_SetCommentHandler(p->expat, on_comment);
  XML_SetProcessingInstructionHandler(p->expat, on_processing_instruction);
  XML_SetXmlDeclHandler(p->expat, on_xml_decl);
  XML_SetStartDoctypeDeclHandler(p->expat, on_start_doctype);
  XML_SetSkippedEntityHandler(p->expat, on_skipped_entity);
  *out = p;
  return QEL_OK;
}

qel_status qel_parser_feed(qel_parser *parser, const char *data, uint64_t len) {
  if (!parser) return QEL_ERR_INVALID_ARGUMENT;
  if (failed(parser)) return parser->status;
  if (parser->finished || len > max_feed) return QEL_ERR_INVALID_ARGUMENT;
  if (len > 0 && !data) return QEL_ERR_INVALID_ARGUMENT;
  for (uint64_t i = 0; parser->head_len < sizeof parser->head && i < len; ++i) {
    parser->head[parser->head_len++] = static_cast<unsigned char>(data[i]);
  }
  return run_expat(parser, data, static_cast<int>(len), XML_FALSE);
}

qel_status qel_parser_finish(qel_parser *parser) {
  if (!parser) return QEL_ERR_INVALID_ARGUMENT;
  if (failed(parser)) return parser->status;
  if (parser->finished) return QEL_DONE;
  parser->finished = 1;
  if (run_expat(parser, nullptr, 0, XML_TRUE) != QEL_OK) return parser->status;
  if (flush_text(parser) && !failed(parser)) return QEL_DONE;
  return parser->status;
}

void qel_parser_ignore_end_names(qel_parser *parser) {
  if (parser) parser->end_names_unused = 1;
}

void qel_parser_keep_ns_decls(qel_parser *parser, qel_ns_decl_handler handler) {
  if (!parser) return;
  parser->on_ns_decl = handler;
  XML_SetStartNamespaceDeclHandler(parser->expat,
                                   handler ? on_start_namespace : nullptr);
}

void qel_parser_error(const qel_parser *parser, qel_error *out) {
  if (!parser || !out) return;
  out->status = parser->status;
  out->line = parser->line;
  out->column = parser->column;
  out->byte_offset = parser->byte_offset;
  out->expat_code = parser->expat_code;
  qel_set_message(out, parser->message[0] ? parser->message
                                          : qel_status_string(parser->status));
}

void qel_parser_free(qel_parser *parser) {
  if (!parser) return;
  XML_ParserFree(parser->expat);
  qel_mem_free(parser->text);
  qel_mem_free(parser->attrs);
  qel_mem_free(parser);
}

}  // extern "C"
