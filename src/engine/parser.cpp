// The event parser: Expat underneath, limits, text coalescing, name splitting
// and the first-failure record above it.
//
// QEL_HAVE_REPARSE_DEFERRAL and QEL_HAVE_ALLOC_TRACKER come from the build,
// which test-compiles against the Expat it finds.  Expat declares its
// allocation tracker only for builds with DTD support, which are the only
// ones that have it.
#if defined(QEL_HAVE_ALLOC_TRACKER) && !defined(XML_DTD)
#define XML_DTD
#endif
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
  // The pending text run.  text_cap is the capacity charged for it; text
  // holds text_alloc bytes of it, which may be fewer while the run is
  // gathered in the client's memory instead (see gather_room).
  char *text;
  uint64_t text_len;
  uint64_t text_cap;
  uint64_t text_alloc;
  // A client that keeps text runs (the tree builder) can have them written
  // straight into its own memory: the run is then at gather_at, with room
  // for gather_room bytes, until it is delivered or spilled into text.
  qel_text_room_fn gather;
  char *gather_at;
  uint64_t gather_room;
  int32_t run_gathered;
  // Where the client's free memory starts and ends, read without a call
  // when a run begins (qel_parser_gather_window); null when not given.
  char *const *window_base;
  const uint64_t *window_used;
  const uint64_t *window_cap;
  uint64_t window_limit;
  qel_attr *attrs;
  uint64_t attr_cap;  // charged; allocated too unless starts are raw
  // A client that takes start tags as Expat gives them (the tree builder).
  qel_raw_start_handler raw_start;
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
  // Expat's own memory: what it holds now, and the level up to which it has
  // been paid for (the working allowance, then every charged growth).
  uint64_t expat_live;
  uint64_t expat_paid;
  // Expat refused an allocation in the running XML_Parse before any failure
  // was recorded (see expat_refusals).
  bool refused_first;
  int32_t expat_charging;
  // Input held back while Expat has a long token pending (see feed_expat):
  // the held bytes, the bytes handed to Expat so far, and how many of those
  // Expat had not yet consumed after the last call.
  int32_t hold_back;
  char *hold;
  uint64_t hold_len;
  uint64_t hold_cap;
  uint64_t expat_fed;
  uint64_t expat_pending;
  int32_t fed;
  qel_encoding_hook encoding_hook;
  void *encoding_hook_data;
  int32_t root_closed;
};

#if defined(__GNUC__) || defined(__clang__)
#define QEL_PARSER_NOINLINE __attribute__((noinline))
#else
#define QEL_PARSER_NOINLINE
#endif

namespace {

constexpr char name_separator = '\x0C';
constexpr uint64_t first_text_capacity = 4096;
// A text run longer than this is gathered in the client's memory, when the
// client offers it (qel_parser_gather_text).
constexpr uint64_t gather_after = 512;
constexpr uint64_t max_feed = 2147483647;
const char empty_text[] = "";

// Expat is handed input in slices of at most this many bytes, whatever the
// size of a feed: it copies every slice into its own buffer, which is then
// bounded by the slice plus the token in progress, not by the feed.
constexpr uint64_t expat_slice = 65536;

// What Expat may hold without charge: its buffer for one slice and the token
// in progress beside it (128 KiB), and room for ordinary names, attribute
// lists and tag stacks.  Creating the Expat parser is free as well, so a
// parser can be made under any budget.  Beyond this, every growth of Expat's
// memory is charged before it is requested, like the parser's own buffers;
// what Expat frees can be used again without a new charge.
constexpr uint64_t expat_allowance = 256 * 1024;

#if defined(QEL_HAVE_REPARSE_DEFERRAL)
constexpr bool hold_back_by_default = false;
#else
constexpr bool hold_back_by_default = true;
#endif

// Expat's own allocations go through the allocation layer too, so they are
// counted by the leak checks and reached by fault injection.
//
// Expat does not always report a refused allocation as running out of
// memory: some paths report a well-formedness error instead (a failed
// namespace binding comes back as "unbound prefix").  Refusals are therefore
// counted here, and a parse during which one happened fails with
// QEL_ERR_MEMORY whatever Expat made of it.
thread_local uint64_t expat_refusals = 0;

// Expat's allocation calls carry no context, so every Expat call that can
// allocate or free is made with its parser as the current one (see
// expat_scope); that parser's account follows Expat's memory.
thread_local qel_parser *expat_owner = nullptr;

class expat_scope {
 public:
  explicit expat_scope(qel_parser *p) : saved_(expat_owner) { expat_owner = p; }
  ~expat_scope() { expat_owner = saved_; }
  expat_scope(const expat_scope &) = delete;
  expat_scope &operator=(const expat_scope &) = delete;

 private:
  qel_parser *saved_;
};

bool charge(qel_parser *p, uint64_t bytes);

// Pays for Expat holding `grow` more bytes.  Only growth past the level
// already paid for is charged; a refused charge records the memory limit at
// Expat's current position, which inside a parse is the start of the token
// being stored.
bool expat_may_grow(qel_parser *p, uint64_t grow) {
  const uint64_t wanted = p->expat_live + grow;
  if (!p->expat_charging || wanted <= p->expat_paid) return true;
  if (!charge(p, wanted - p->expat_paid)) return false;
  p->expat_paid = wanted;
  return true;
}

void *expat_malloc(size_t size) {
  qel_parser *p = expat_owner;
  if (p && !expat_may_grow(p, size)) return nullptr;
  void *block = qel_mem_alloc(size);
  if (!block) {
    ++expat_refusals;
    if (p && p->status == QEL_OK) p->refused_first = true;
    return nullptr;
  }
  if (p) p->expat_live += size;
  return block;
}

void *expat_realloc(void *block, size_t size) {
  qel_parser *p = expat_owner;
  const uint64_t old_size = qel_mem_size(block);
  if (p && size > old_size && !expat_may_grow(p, size - old_size))
    return nullptr;
  void *grown = qel_mem_realloc(block, size);
  if (!grown) {
    ++expat_refusals;
    if (p && p->status == QEL_OK) p->refused_first = true;
    return nullptr;
  }
  if (p) p->expat_live = p->expat_live - old_size + size;
  return grown;
}

void expat_free(void *block) {
  qel_parser *p = expat_owner;
  if (p && block) p->expat_live -= qel_mem_size(block);
  qel_mem_free(block);
}

const XML_Memory_Handling_Suite memory_suite = {expat_malloc, expat_realloc,
                                                expat_free};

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

// How many of the bytes handed to Expat it has not consumed yet: the token in
// progress.  Outside a callback Expat's byte index is where that token
// begins.
void note_pending(qel_parser *p) {
  const XML_Index at = XML_GetCurrentByteIndex(p->expat);
  const uint64_t index = at < 0 ? p->expat_fed : static_cast<uint64_t>(at);
  p->expat_pending = index <= p->expat_fed ? p->expat_fed - index : 0;
}

// One call of XML_Parse; QEL_OK or the recorded failure.
qel_status run_expat(qel_parser *p, const char *data, int len, XML_Bool final) {
  const uint64_t refusals_before = expat_refusals;
  p->refused_first = false;
  XML_Status r;
  {
    expat_scope scope(p);
    r = XML_Parse(p->expat, data, len, final);
  }
  p->expat_fed += static_cast<uint64_t>(len);
  if (p->hold_back) note_pending(p);
  // Expat goes on after some refusals, with its own reading of what it
  // could not store, and a handler may fail on that: the refusal came
  // first and is the failure.
  if (failed(p) && p->refused_first) p->status = QEL_OK;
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

}  // namespace

// Expat joins namespace URI, local name and prefix with the separator; absent
// parts come back with null data.
qel_qname qel_split_name(const char *s) {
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

namespace {

qel_qname split_name(const char *s) { return qel_split_name(s); }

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
  if (p->text_cap == 0 && need <= first_text_capacity)
    return first_text_capacity;
  uint64_t size = p->text_cap ? p->text_cap : first_text_capacity;
  for (;;) {
    if (size > max_text || max_text - size < size) return need;
    size *= 2;
    if (size >= need) return size;
  }
}

// Makes the parser's own buffer as large as the capacity charged for it.
bool allocate_text(qel_parser *p) {
  if (p->text_alloc >= p->text_cap) return true;
  char *grown = static_cast<char *>(qel_mem_realloc(p->text, p->text_cap));
  if (!grown) {
    record_failure(p, QEL_ERR_MEMORY, nullptr);
    return false;
  }
  p->text = grown;
  p->text_alloc = p->text_cap;
  return true;
}

// Moves a run gathered in the client's memory into the parser's buffer,
// before the client writes there or when it has no room left.
bool spill_text(qel_parser *p) {
  if (!p->run_gathered) return true;
  p->run_gathered = 0;
  if (!allocate_text(p)) return false;
  if (p->text_len != 0) std::memcpy(p->text, p->gather_at, p->text_len);
  return true;
}

// Moves the pending run (the parser's buffer, or the client's memory when
// it grows past the room there) to the client's memory; false, with the run
// where it was, when the client has no room for need bytes.
bool gather_run(qel_parser *p, uint64_t need) {
  uint64_t room = 0;
  int32_t status = QEL_OK;
  char *at = p->gather(p->user_data, need + 1, &room, &status);
  if (!at) {
    record_handler_result(p, status);
    return false;
  }
  if (!p->run_gathered && p->text_len != 0)
    std::memcpy(at, p->text, p->text_len);
  p->gather_at = at;
  p->gather_room = room;
  p->run_gathered = 1;
  return true;
}

// Starts the pending run in the client's free memory (the window) when a
// run of need bytes and its terminating byte fit there; false otherwise.
inline bool start_in_window(qel_parser *p, uint64_t need) {
  const uint64_t used = *p->window_used;
  const uint64_t room = *p->window_cap - used;
  if (need >= room || need >= p->window_limit - used) return false;
  p->gather_at = *p->window_base + used;
  p->gather_room = room;
  p->run_gathered = 1;
  return true;
}

QEL_PARSER_NOINLINE void append_text(qel_parser *p, const char *s,
                                     uint64_t len) {
  if (p->options.max_text - p->text_len < len) {
    record_failure(p, QEL_ERR_TEXT_LIMIT, nullptr);
    return;
  }
  const uint64_t need = p->text_len + len;
  // The capacity is charged as for the parser's own buffer even while a run
  // is gathered elsewhere, so that a budget refuses the same inputs either
  // way.
  if (need > p->text_cap) {
    const uint64_t size = text_capacity_for(p, need);
    if (!charge(p, size - p->text_cap)) return;
    p->text_cap = size;
  }
  // A run starts in the client's free memory when there is room, as in
  // on_character_data (the parser's buffer is then never needed).  Short
  // runs stay in the parser's buffer, where a copy costs less than asking
  // for room; a long run moves to the client's memory once and is not
  // copied again.
  if (!p->run_gathered && p->text_len == 0 && p->window_base)
    start_in_window(p, need);
  if (p->run_gathered) {
    if (need >= p->gather_room && !gather_run(p, need) &&
        (failed(p) || !spill_text(p)))
      return;
  } else if (need > gather_after && p->gather) {
    if (!gather_run(p, need) && failed(p)) return;
  }
  if (p->run_gathered) {
    std::memcpy(p->gather_at + p->text_len, s, len);
  } else {
    if (need > p->text_alloc && !allocate_text(p)) return;
    std::memcpy(p->text + p->text_len, s, len);
  }
  p->text_len = need;
}

// Delivers the pending run as one text event.  Returns false when the parse
// must stop.
bool flush_text(qel_parser *p) {
  if (p->text_len == 0) return true;
  if (p->node_count >= p->options.max_nodes) {
    p->text_len = 0;
    p->run_gathered = 0;
    record_failure(p, QEL_ERR_NODE_LIMIT, nullptr);
    return false;
  }
  ++p->node_count;
  int32_t result = 0;
  if (p->handlers.on_text) {
    qel_slice text =
        slice_of(p->run_gathered ? p->gather_at : p->text, p->text_len);
    result = p->handlers.on_text(p->user_data, &text);
  }
  p->text_len = 0;
  p->run_gathered = 0;
  if (result != 0) {
    record_handler_result(p, result);
    return false;
  }
  return true;
}

// --- Feeding Expat -----------------------------------------------------------

// Keeps len more bytes back for later, charging the held buffer's growth.
bool hold_input(qel_parser *p, const char *data, uint64_t len) {
  const uint64_t need = p->hold_len + len;
  if (need > p->hold_cap) {
    uint64_t size = p->hold_cap ? p->hold_cap : expat_slice;
    while (size < need) size *= 2;
    if (!charge(p, size - p->hold_cap)) return false;
    char *grown = static_cast<char *>(qel_mem_realloc(p->hold, size));
    if (!grown) {
      record_failure(p, QEL_ERR_MEMORY, nullptr);
      return false;
    }
    p->hold = grown;
    p->hold_cap = size;
  }
  std::memcpy(p->hold + p->hold_len, data, len);
  p->hold_len = need;
  return true;
}

// Hands the held bytes to Expat in one call.
qel_status release_held(qel_parser *p, XML_Bool final) {
  const uint64_t len = p->hold_len;
  p->hold_len = 0;
  return run_expat(p, p->hold, static_cast<int>(len), final);
}

// Hands input to Expat slice by slice.  An Expat without reparse deferral
// rescans a token that spans several calls from its start on every call, so
// a token of n bytes fed in fixed slices costs n squared.  With hold_back on,
// while Expat holds an unfinished token longer than a slice, input is kept
// back until as many new bytes have come as Expat holds, and then handed over
// at once: the rescans then double in length and cost n in total.
qel_status feed_expat(qel_parser *p, const char *data, uint64_t len) {
  // An empty feed still reaches Expat, which starts parsing on it.
  if (len == 0 && p->hold_len == 0) return run_expat(p, data, 0, XML_FALSE);
  while (len > 0) {
    const uint64_t n = len < expat_slice ? len : expat_slice;
    qel_status st;
    if (p->hold_back && (p->hold_len > 0 || p->expat_pending > expat_slice)) {
      if (!hold_input(p, data, n)) return p->status;
      // Never more than one feed may carry at once.
      const bool enough = p->hold_len >= p->expat_pending ||
                          p->hold_len > max_feed - expat_slice;
      st = enough ? release_held(p, XML_FALSE) : qel_status{QEL_OK};
    } else {
      st = run_expat(p, data, static_cast<int>(n), XML_FALSE);
    }
    if (st != QEL_OK) return st;
    data += n;
    len -= n;
  }
  return QEL_OK;
}

// --- Unknown encodings
// --------------------------------------------------------

// The caller's description of an encoding, kept for Expat's conversion calls
// until it releases the encoding.
struct held_encoding {
  void *data;
  int32_t (*convert)(void *data, const char *bytes);
  void (*release)(void *data);
};

int XMLCALL convert_held(void *data, const char *s) {
  const held_encoding *h = static_cast<const held_encoding *>(data);
  return h->convert ? static_cast<int>(h->convert(h->data, s)) : -1;
}

void XMLCALL release_held_encoding(void *data) {
  held_encoding *h = static_cast<held_encoding *>(data);
  if (h->release) h->release(h->data);
  qel_mem_free(h);
}

int XMLCALL on_unknown_encoding(void *handler_data, const XML_Char *name,
                                XML_Encoding *info) {
  qel_parser *p = self(handler_data);
  if (failed(p) || !p->encoding_hook) return XML_STATUS_ERROR;
  qel_encoding_map map;
  for (int b = 0; b < 256; ++b) map.map[b] = -1;
  map.data = nullptr;
  map.convert = nullptr;
  map.release = nullptr;
  const qel_status st = p->encoding_hook(p->encoding_hook_data, name, &map);
  if (st != QEL_OK) {
    if (map.release) map.release(map.data);
    if (st != QEL_ERR_ENCODING) record_failure(p, st, nullptr);
    return XML_STATUS_ERROR;
  }
  held_encoding *h =
      static_cast<held_encoding *>(qel_mem_alloc(sizeof(held_encoding)));
  if (!h) {
    if (map.release) map.release(map.data);
    record_failure(p, QEL_ERR_MEMORY, nullptr);
    return XML_STATUS_ERROR;
  }
  h->data = map.data;
  h->convert = map.convert;
  h->release = map.release;
  for (int b = 0; b < 256; ++b) info->map[b] = static_cast<int>(map.map[b]);
  info->data = h;
  info->convert = map.convert ? convert_held : nullptr;
  info->release = release_held_encoding;
  return XML_STATUS_OK;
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

// Copies the n bytes of a piece of character data.  Expat hands most text
// over in short pieces (a line break, an indentation, a short value), which
// two overlapping loads and stores copy faster than a call.
inline void copy_piece(char *to, const char *from, uint64_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (uint64_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, static_cast<size_t>(n));
  }
}

// --- Expat callbacks --------------------------------------------------------

void XMLCALL on_character_data(void *user_data, const XML_Char *s, int len) {
  qel_parser *p = self(user_data);
  if (failed(p) || len <= 0) return;
  const uint64_t n = static_cast<uint64_t>(len);
  const uint64_t need = p->text_len + n;
  // The common cases, with the capacity already charged: a run that goes
  // on where it is, or one that starts in the client's free memory.
  if (need <= p->text_cap && n <= p->options.max_text - p->text_len) {
    if (p->run_gathered) {
      if (need < p->gather_room) {
        copy_piece(p->gather_at + p->text_len, s, n);
        p->text_len = need;
        return;
      }
    } else if (p->text_len == 0 && p->window_base) {
      if (start_in_window(p, need)) {
        copy_piece(p->gather_at, s, n);
        p->text_len = need;
        return;
      }
    } else if (need <= p->text_alloc && need <= gather_after) {
      copy_piece(p->text + p->text_len, s, n);
      p->text_len = need;
      return;
    }
  }
  append_text(p, s, n);
}

bool reserve_attrs(qel_parser *p, uint64_t n) {
  if (n <= p->attr_cap) return true;
  if (!charge(p, (n - p->attr_cap) * sizeof(qel_attr))) return false;
  // A raw client never sees the array; it is charged all the same, so that
  // a budget refuses the same inputs either way.
  if (p->raw_start) {
    p->attr_cap = n;
    return true;
  }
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
  if (p->raw_start) {
    ++p->depth;
    record_handler_result(p, p->raw_start(p->user_data, name, atts, n));
    return;
  }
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
  if (p->depth > 0 && --p->depth == 0) p->root_closed = 1;
  if (!p->handlers.on_end) return;
  // A constant rather than a name assembled here: the slices' halves
  // written one by one and read back whole made every end tag wait on the
  // store buffer.
  static const qel_qname unsplit = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
  if (p->end_names_unused) {
    record_handler_result(p, p->handlers.on_end(p->user_data, &unsplit));
    return;
  }
  const qel_qname qname = split_name(name);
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
  {
    expat_scope scope(p);
    p->expat = XML_ParserCreate_MM(opts.encoding, &memory_suite, separator);
  }
  if (!p->expat) {
    qel_mem_free(p);
    return QEL_ERR_MEMORY;
  }
  p->expat_paid = p->expat_live + expat_allowance;
  p->expat_charging = 1;
  p->hold_back = hold_back_by_default;
#if defined(QEL_HAVE_REPARSE_DEFERRAL)
  // Expat decides on its own whether to defer; it is asked explicitly so
  // that no environment setting or changed default can turn it off.
  XML_SetReparseDeferralEnabled(p->expat, XML_TRUE);
#endif
#if defined(QEL_HAVE_ALLOC_TRACKER)
  // Expat's own bound on what it allocates per byte of input, set to its
  // documented defaults so that the engine's behaviour does not move with
  // them.  The engine's charges above are the tighter bound for any budget
  // below 64 MiB.
  XML_SetAllocTrackerMaximumAmplification(p->expat, 100.0f);
  XML_SetAllocTrackerActivationThreshold(p->expat, 64ull << 20);
#endif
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
  parser->fed = 1;
  return feed_expat(parser, data, len);
}

qel_status qel_parser_set_encoding_hook(qel_parser *parser,
                                        qel_encoding_hook hook,
                                        void *hook_data) {
  if (!parser || parser->fed || parser->finished)
    return QEL_ERR_INVALID_ARGUMENT;
  parser->encoding_hook = hook;
  parser->encoding_hook_data = hook ? hook_data : nullptr;
  XML_SetUnknownEncodingHandler(parser->expat,
                                hook ? on_unknown_encoding : nullptr,
                                hook ? parser : nullptr);
  return QEL_OK;
}

void qel_parser_set_hold_back(qel_parser *parser, int on) {
  if (parser) parser->hold_back = on != 0;
}

uint64_t qel_parser_charged(const qel_parser *parser) {
  return parser ? parser->mem_used : 0;
}

qel_status qel_parser_finish(qel_parser *parser) {
  if (!parser) return QEL_ERR_INVALID_ARGUMENT;
  if (failed(parser)) return parser->status;
  if (parser->finished) return QEL_DONE;
  parser->finished = 1;
  const qel_status ended = parser->hold_len > 0
                               ? release_held(parser, XML_TRUE)
                               : run_expat(parser, nullptr, 0, XML_TRUE);
  if (ended != QEL_OK) return parser->status;
  if (flush_text(parser) && !failed(parser)) return QEL_DONE;
  return parser->status;
}

void qel_parser_ignore_end_names(qel_parser *parser) {
  if (parser) parser->end_names_unused = 1;
}

void qel_parser_raw_starts(qel_parser *parser, qel_raw_start_handler handler) {
  if (parser) parser->raw_start = handler;
}

void qel_parser_gather_text(qel_parser *parser, qel_text_room_fn room) {
  if (!parser) return;
  parser->gather = room;
  // Without a room function no window may be used either.
  if (!room) parser->window_base = nullptr;
}

void qel_parser_set_client(qel_parser *parser, const qel_handlers *handlers,
                           qel_raw_start_handler raw_start,
                           qel_text_room_fn room, void *user_data) {
  parser->handlers = *handlers;
  parser->raw_start = raw_start;
  parser->gather = room;
  parser->user_data = user_data;
}

void qel_parser_gather_window(qel_parser *parser, char *const *base,
                              const uint64_t *used, const uint64_t *cap,
                              uint64_t limit) {
  if (!parser) return;
  parser->window_base = base;
  parser->window_used = used;
  parser->window_cap = cap;
  parser->window_limit = limit;
}

void qel_parser_set_node_count(qel_parser *parser, uint32_t n) {
  if (parser) parser->node_count = n;
}

qel_status qel_parser_charge_client(qel_parser *parser, uint64_t bytes) {
  if (parser->options.max_memory - parser->mem_used < bytes)
    return QEL_ERR_MEMORY_LIMIT;
  parser->mem_used += bytes;
  return QEL_OK;
}

void qel_parser_keep_ns_decls(qel_parser *parser, qel_ns_decl_handler handler) {
  if (!parser) return;
  parser->on_ns_decl = handler;
  XML_SetStartNamespaceDeclHandler(parser->expat,
                                   handler ? on_start_namespace : nullptr);
}

int32_t qel_parser_complete(const qel_parser *parser) {
  return parser ? parser->root_closed : 0;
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
  {
    expat_scope scope(parser);
    XML_ParserFree(parser->expat);
  }
  qel_mem_free(parser->hold);
  qel_mem_free(parser->text);
  qel_mem_free(parser->attrs);
  qel_mem_free(parser);
}

}  // extern "C"
