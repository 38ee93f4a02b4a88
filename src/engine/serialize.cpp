// The serializer: one node of a finished document written back out as compact
// XML.  It reads the document only through the exported accessors, so it
// works on whatever the store holds and never depends on its layout.
//
// The walk is a single loop over an explicit stack of frames: an open frame
// writes a node and schedules its children, a closing frame writes an end tag
// and drops the namespace bindings its element put in force.  Nothing
// recurses, so the depth of a document is limited only by memory.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// ---------------------------------------------------------------------------
// Output buffer.  The caller releases the finished text with free(), so the
// buffer comes from the plain allocator rather than the engine's block layer;
// qel_mem_plain_realloc still counts each growth as a request, which keeps it
// within reach of fault injection.
// ---------------------------------------------------------------------------

struct out_buffer {
  char *data;
  size_t length;
  size_t capacity;
  bool failed;  // a growth was refused; the text is incomplete
  // Streaming (qel_serialize_to): with a sink the buffer never grows past
  // its first capacity; when full it is handed to the sink and emptied.
  qel_write_fn sink;
  void *user;
  qel_status stopped;  // the sink's non-zero answer; nothing more is written
  char tail[2];        // the last two bytes handed to the sink
  size_t sent;         // bytes handed to the sink so far
};

constexpr size_t first_capacity = 256;

// Grows the buffer so that it holds at least need bytes.  Capacities are
// always 256 times a power of two, whatever sizes the appends have, so the
// result does not depend on how the text was cut into appends.
bool out_reserve(out_buffer *out, size_t need) {
  if (need <= out->capacity) return true;
  size_t capacity = out->capacity;
  if (capacity == 0) {
    capacity = need <= first_capacity ? first_capacity : 2 * first_capacity;
  }
  while (capacity < need) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  void *grown = qel_mem_plain_realloc(out->data, capacity);
  if (!grown) return false;
  out->data = static_cast<char *>(grown);
  out->capacity = capacity;
  return true;
}

// A refused growth drops this append and is remembered; the walk goes on so
// that every path ends in the same place, where the failure is reported.
void sink_write(out_buffer *out, const char *bytes, size_t n);

void out_write(out_buffer *out, const char *bytes, size_t n) {
  if (n == 0) return;
  if (out->sink) {
    sink_write(out, bytes, n);
    return;
  }
  if (n > SIZE_MAX - out->length || !out_reserve(out, out->length + n)) {
    out->failed = true;
    return;
  }
  std::memcpy(out->data + out->length, bytes, n);
  out->length += n;
}

void out_write(out_buffer *out, qel_slice s) {
  out_write(out, s.data, static_cast<size_t>(s.len));
}

template <size_t N>
void out_literal(out_buffer *out, const char (&text)[N]) {
  out_write(out, text, N - 1);
}

// ---------------------------------------------------------------------------
// Streaming.  Small appends gather in the buffer; a piece at least as long
// as the buffer (a long text run) goes to the sink where it lies, after what
// the buffer holds.  After the sink has said stop, appends are dropped.
// ---------------------------------------------------------------------------

void sink_send(out_buffer *out, const char *bytes, size_t n) {
  if (n == 0 || out->stopped != QEL_OK) return;
  if (n >= 2) {
    out->tail[0] = bytes[n - 2];
  } else {
    out->tail[0] = out->tail[1];
  }
  out->tail[1] = bytes[n - 1];
  out->sent += n;
  out->stopped = out->sink(out->user, bytes, n);
}

void sink_flush(out_buffer *out) {
  sink_send(out, out->data, out->length);
  out->length = 0;
}

void sink_write(out_buffer *out, const char *bytes, size_t n) {
  if (out->stopped != QEL_OK) return;
  if (n < out->capacity && n <= out->capacity - out->length) {
    std::memcpy(out->data + out->length, bytes, n);
    out->length += n;
    return;
  }
  sink_flush(out);
  if (n >= out->capacity) {
    sink_send(out, bytes, n);
    return;
  }
  std::memcpy(out->data, bytes, n);
  out->length = n;
}

void out_byte(out_buffer *out, char c) {
  if (out->length < out->capacity) {
    out->data[out->length++] = c;
    return;
  }
  out_write(out, &c, 1);
}

// ---------------------------------------------------------------------------
// Escaping.  Runs of bytes that need no replacement are copied in one piece;
// the result is the same as copying byte by byte.
// ---------------------------------------------------------------------------

// Bit 1: special in text; bit 2: special in attribute values.
struct escape_table {
  unsigned char flags[256];
  constexpr escape_table() : flags() {
    flags[static_cast<unsigned char>('&')] = 3;
    flags[static_cast<unsigned char>('<')] = 3;
    flags[static_cast<unsigned char>('>')] = 1;
    flags[0x0D] = 3;
    flags[0x09] = 2;
    flags[0x0A] = 2;
    flags[static_cast<unsigned char>('"')] = 2;
  }
};
constexpr escape_table escapes;
constexpr unsigned char text_special = 1;
constexpr unsigned char attr_special = 2;

// ">" is escaped only where it would complete "]]>".  The two bytes before it
// are taken from the output itself, so a "]]" written by an earlier text
// node counts as well.
bool out_ends_with_brackets(const out_buffer *out) {
  if (out->length >= 2) {
    return out->data[out->length - 1] == ']' &&
           out->data[out->length - 2] == ']';
  }
  // Streaming: the bytes before the buffer went to the sink already.
  if (out->sent == 0 || out->length + out->sent < 2) return false;
  const char last = out->length == 1 ? out->data[0] : out->tail[1];
  const char before = out->length == 1 ? out->tail[1] : out->tail[0];
  return last == ']' && before == ']';
}

// Text is scanned in blocks, and what a block needs no escaping for is
// written before the next block is scanned: a sink that has seen enough
// stops the scan of a text of any length after one block.
constexpr size_t escape_block = 65536;

void write_text_escaped(out_buffer *out, qel_slice text) {
  const char *p = text.data;
  size_t n = static_cast<size_t>(text.len);
  size_t run = 0;
  size_t block_end = n < escape_block ? n : escape_block;
  for (size_t i = 0; i < n; ++i) {
    if (i == block_end) {
      out_write(out, p + run, i - run);
      run = i;
      if (out->stopped != QEL_OK) return;
      block_end = n - i < escape_block ? n : i + escape_block;
    }
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (!(escapes.flags[c] & text_special)) continue;
    out_write(out, p + run, i - run);
    run = i + 1;
    switch (c) {
      case '&':
        out_literal(out, "&amp;");
        break;
      case '<':
        out_literal(out, "&lt;");
        break;
      case '>':
        if (out_ends_with_brackets(out)) {
          out_literal(out, "&gt;");
        } else {
          out_byte(out, '>');
        }
        break;
      default:
        out_literal(out, "&#13;");
        break;
    }
  }
  out_write(out, p + run, n - run);
}

void write_attr_escaped(out_buffer *out, qel_slice value) {
  const char *p = value.data;
  size_t n = static_cast<size_t>(value.len);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (!(escapes.flags[c] & attr_special)) continue;
    out_write(out, p + run, i - run);
    run = i + 1;
    switch (c) {
      case 0x09:
        out_literal(out, "&#9;");
        break;
      case 0x0A:
        out_literal(out, "&#10;");
        break;
      case 0x0D:
        out_literal(out, "&#13;");
        break;
      case '"':
        out_literal(out, "&quot;");
        break;
      case '&':
        out_literal(out, "&amp;");
        break;
      default:
        out_literal(out, "&lt;");
        break;
    }
  }
  out_write(out, p + run, n - run);
}

void write_qname(out_buffer *out, const qel_qname &name) {
  if (name.prefix.len != 0) {
    out_write(out, name.prefix);
    out_byte(out, ':');
  }
  out_write(out, name.local);
}

bool same_bytes(qel_slice a, qel_slice b) {
  return a.len == b.len &&
         (a.len == 0 || std::memcmp(a.data, b.data, a.len) == 0);
}

// ---------------------------------------------------------------------------
// Namespace bindings in force.  The slices borrow the document's strings.
// ---------------------------------------------------------------------------

struct binding {
  qel_slice prefix;  // empty: the default namespace
  qel_slice uri;     // empty with an empty prefix: default undeclared
};

struct binding_stack {
  binding *items;  // null until the first push
  size_t height;   // entries below are in force
  size_t capacity;
};

constexpr size_t first_bindings = 16;

bool bindings_push(binding_stack *stack, qel_slice prefix, qel_slice uri) {
  if (stack->height == stack->capacity) {
    size_t capacity =
        stack->capacity == 0 ? first_bindings : 2 * stack->capacity;
    if (capacity > SIZE_MAX / sizeof(binding)) return false;
    void *grown = qel_mem_realloc(stack->items, capacity * sizeof(binding));
    if (!grown) return false;
    stack->items = static_cast<binding *>(grown);
    stack->capacity = capacity;
  }
  stack->items[stack->height++] = binding{prefix, uri};
  return true;
}

// The binding of a prefix in force: the most recent one wins.
const binding *bindings_find(const binding_stack *stack, qel_slice prefix) {
  for (size_t i = stack->height; i-- > 0;) {
    if (same_bytes(stack->items[i].prefix, prefix)) return &stack->items[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Traversal frames and the children scratch list.
// ---------------------------------------------------------------------------

struct frame {
  uint32_t node;
  uint32_t closing;  // 1: write the end tag of this element
  size_t restore;    // binding height after the end tag
};

struct frame_stack {
  frame *items;
  size_t count;
  size_t capacity;
};

constexpr size_t first_frames = 64;

bool frames_push(frame_stack *stack, uint32_t node, uint32_t closing,
                 size_t restore) {
  if (stack->count == stack->capacity) {
    if (stack->capacity > SIZE_MAX / 2 / sizeof(frame)) return false;
    size_t capacity = 2 * stack->capacity;
    void *grown = qel_mem_realloc(stack->items, capacity * sizeof(frame));
    if (!grown) return false;
    stack->items = static_cast<frame *>(grown);
    stack->capacity = capacity;
  }
  stack->items[stack->count++] = frame{node, closing, restore};
  return true;
}

constexpr size_t inline_children = 64;

// Most elements have few children: they are gathered without allocating.
// The heap array, once needed, lives only until the children are pushed.
struct child_list {
  uint32_t inline_items[inline_children];
  uint32_t *items;
  size_t count;
  size_t capacity;
};

void children_reset(child_list *list) {
  if (list->items != list->inline_items) qel_mem_free(list->items);
  list->items = list->inline_items;
  list->count = 0;
  list->capacity = inline_children;
}

bool children_add(child_list *list, uint32_t node) {
  if (list->count == list->capacity) {
    bool on_heap = list->items != list->inline_items;
    if (on_heap && list->capacity > SIZE_MAX / 2 / sizeof(uint32_t)) {
      return false;
    }
    size_t capacity = on_heap ? 2 * list->capacity : 2 * inline_children;
    void *grown =
        on_heap ? qel_mem_realloc(list->items, capacity * sizeof(uint32_t))
                : qel_mem_alloc(capacity * sizeof(uint32_t));
    if (!grown) return false;
    if (!on_heap) {
      std::memcpy(grown, list->inline_items, sizeof list->inline_items);
    }
    list->items = static_cast<uint32_t *>(grown);
    list->capacity = capacity;
  }
  list->items[list->count++] = node;
  return true;
}

// ---------------------------------------------------------------------------
// The walk.
// ---------------------------------------------------------------------------

struct serializer {
  const qel_document *doc;
  out_buffer out;
  binding_stack bindings;
  frame_stack frames;
  child_list children;
};

void write_declaration(out_buffer *out, qel_slice prefix, qel_slice uri) {
  if (prefix.len == 0) {
    out_literal(out, " xmlns=\"");
  } else {
    out_literal(out, " xmlns:");
    out_write(out, prefix);
    out_literal(out, "=\"");
  }
  write_attr_escaped(out, uri);
  out_byte(out, '"');
}

// Declares (prefix, uri) unless that binding is already in force.
bool declare_if_unbound(serializer *s, qel_slice prefix, qel_slice uri) {
  const binding *found = bindings_find(&s->bindings, prefix);
  if (found && same_bytes(found->uri, uri)) return true;
  write_declaration(&s->out, prefix, uri);
  return bindings_push(&s->bindings, prefix, uri);
}

// The declaration the element's own name needs, if any.
bool declare_element_namespace(serializer *s, const qel_qname &name) {
  if (name.prefix.len != 0) {
    // A prefix without a URI cannot be declared; it is written as it is.
    if (name.uri.len == 0) return true;
    return declare_if_unbound(s, name.prefix, name.uri);
  }
  if (name.uri.len != 0) return declare_if_unbound(s, name.prefix, name.uri);
  // No namespace: undeclare the default only where an ancestor set one.
  const binding *found = bindings_find(&s->bindings, name.prefix);
  if (!found || found->uri.len == 0) return true;
  write_declaration(&s->out, name.prefix, name.uri);
  return bindings_push(&s->bindings, name.prefix, name.uri);
}

// Gathers the children of node in document order.
bool gather_children(serializer *s, uint32_t node) {
  children_reset(&s->children);
  for (uint32_t c = qel_first_child(s->doc, node); c != QEL_NONE;
       c = qel_next_sibling(s->doc, c)) {
    if (!children_add(&s->children, c)) return false;
  }
  return true;
}

// Pushes open frames for the gathered children, last first, so that the
// first child is taken next; the scratch list is released at once.
bool push_children(serializer *s) {
  bool ok = true;
  for (size_t i = s->children.count; ok && i-- > 0;) {
    ok = frames_push(&s->frames, s->children.items[i], 0, 0);
  }
  children_reset(&s->children);
  return ok;
}

qel_status write_element(serializer *s, uint32_t node) {
  out_buffer *out = &s->out;
  const size_t height = s->bindings.height;
  const qel_qname name = qel_node_name(s->doc, node);
  out_byte(out, '<');
  write_qname(out, name);
  if (!declare_element_namespace(s, name)) return QEL_ERR_MEMORY;

  // Declarations come before every attribute, so the attributes are visited
  // twice: first for the bindings they need, then to be written.
  const uint32_t n_attrs = qel_attr_count(s->doc, node);
  for (uint32_t k = 0; k < n_attrs; ++k) {
    const qel_attr attr = qel_attr_at(s->doc, node, k);
    // Unprefixed attributes are in no namespace, whatever the default is.
    if (attr.name.uri.len == 0 || attr.name.prefix.len == 0) continue;
    if (!declare_if_unbound(s, attr.name.prefix, attr.name.uri)) {
      return QEL_ERR_MEMORY;
    }
  }
  for (uint32_t k = 0; k < n_attrs; ++k) {
    const qel_attr attr = qel_attr_at(s->doc, node, k);
    out_byte(out, ' ');
    write_qname(out, attr.name);
    out_literal(out, "=\"");
    write_attr_escaped(out, attr.value);
    out_byte(out, '"');
  }

  if (!gather_children(s, node)) return QEL_ERR_MEMORY;
  if (s->children.count == 0) {
    out_literal(out, "/>");
    s->bindings.height = height;
    return QEL_OK;
  }
  out_byte(out, '>');
  if (!frames_push(&s->frames, node, 1, height)) return QEL_ERR_MEMORY;
  return push_children(s) ? QEL_OK : QEL_ERR_MEMORY;
}

void write_end_tag(serializer *s, const frame &f) {
  out_literal(&s->out, "</");
  write_qname(&s->out, qel_node_name(s->doc, f.node));
  out_byte(&s->out, '>');
  s->bindings.height = f.restore;
}

// "--" cannot appear inside a comment, and a final "-" would make "--->".
bool comment_writable(qel_slice text) {
  const char *p = text.data;
  size_t n = static_cast<size_t>(text.len);
  if (n == 0) return true;
  if (p[n - 1] == '-') return false;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (p[i] == '-' && p[i + 1] == '-') return false;
  }
  return true;
}

bool pi_writable(qel_slice text) {
  const char *p = text.data;
  size_t n = static_cast<size_t>(text.len);
  for (size_t i = 0; i + 1 < n; ++i) {
    if (p[i] == '?' && p[i + 1] == '>') return false;
  }
  return true;
}

qel_status write_comment(serializer *s, uint32_t node) {
  const qel_slice text = qel_node_text(s->doc, node);
  if (!comment_writable(text)) return QEL_ERR_INVALID_XML;
  out_literal(&s->out, "<!--");
  out_write(&s->out, text);
  out_literal(&s->out, "-->");
  return QEL_OK;
}

qel_status write_pi(serializer *s, uint32_t node) {
  const qel_slice text = qel_node_text(s->doc, node);
  if (!pi_writable(text)) return QEL_ERR_INVALID_XML;
  out_literal(&s->out, "<?");
  out_write(&s->out, qel_node_name(s->doc, node).local);
  if (text.len != 0) {
    out_byte(&s->out, ' ');
    out_write(&s->out, text);
  }
  out_literal(&s->out, "?>");
  return QEL_OK;
}

qel_status write_open_frame(serializer *s, uint32_t node) {
  switch (qel_node_kind(s->doc, node)) {
    case QEL_NODE_ELEMENT:
      return write_element(s, node);
    case QEL_NODE_TEXT:
      write_text_escaped(&s->out, qel_node_text(s->doc, node));
      return QEL_OK;
    case QEL_NODE_COMMENT:
      return write_comment(s, node);
    case QEL_NODE_PI:
      return write_pi(s, node);
    default:
      // The document node, or a number outside the document (which has no
      // children): only the children are written.
      if (!gather_children(s, node)) return QEL_ERR_MEMORY;
      return push_children(s) ? QEL_OK : QEL_ERR_MEMORY;
  }
}

qel_status walk(serializer *s) {
  while (s->frames.count != 0) {
    const frame f = s->frames.items[--s->frames.count];
    if (f.closing) {
      write_end_tag(s, f);
      continue;
    }
    qel_status status = write_open_frame(s, f.node);
    if (status != QEL_OK) return status;
    if (s->out.stopped != QEL_OK) return s->out.stopped;
  }
  return QEL_OK;
}

void release_work(serializer *s) {
  qel_mem_free(s->frames.items);
  qel_mem_free(s->bindings.items);
  children_reset(&s->children);
}

// Sets up the walk from node; false when the first frames cannot be had.
bool serializer_begin(serializer *s, const qel_document *doc, uint32_t node) {
  s->doc = doc;
  s->out = out_buffer{nullptr, 0, 0, false, nullptr, nullptr, QEL_OK,
                      {0, 0}, 0};
  s->bindings = binding_stack{nullptr, 0, 0};
  s->children.items = s->children.inline_items;
  s->children.count = 0;
  s->children.capacity = inline_children;
  s->frames.items =
      static_cast<frame *>(qel_mem_alloc(first_frames * sizeof(frame)));
  s->frames.count = 0;
  s->frames.capacity = first_frames;
  if (!s->frames.items) return false;
  s->frames.items[s->frames.count++] = frame{node, 0, 0};
  return true;
}

constexpr size_t default_chunk = 65536;

}  // namespace

extern "C" {

QEL_API qel_status qel_serialize(const qel_document *doc, uint32_t node,
                                 char **out_text, size_t *out_length) {
  if (!doc || !out_text) return QEL_ERR_INVALID_ARGUMENT;
  *out_text = nullptr;
  if (out_length) *out_length = 0;

  serializer s;
  if (!serializer_begin(&s, doc, node)) return QEL_ERR_MEMORY;

  qel_status status = walk(&s);
  if (status == QEL_OK &&
      (s.out.failed || !out_reserve(&s.out, s.out.length + 1))) {
    status = QEL_ERR_MEMORY;
  }
  release_work(&s);
  if (status != QEL_OK) {
    std::free(s.out.data);
    return status;
  }
  s.out.data[s.out.length] = '\0';
  *out_text = s.out.data;
  if (out_length) *out_length = s.out.length;
  return QEL_OK;
}

QEL_API qel_status qel_serialize_to(const qel_document *doc, uint32_t node,
                                    size_t chunk, qel_write_fn write,
                                    void *user) {
  if (!doc || !write) return QEL_ERR_INVALID_ARGUMENT;
  serializer s;
  if (!serializer_begin(&s, doc, node)) return QEL_ERR_MEMORY;
  qel_status status = QEL_OK;
  if (!out_reserve(&s.out, chunk == 0 ? default_chunk : chunk)) {
    status = QEL_ERR_MEMORY;
  } else {
    s.out.sink = write;
    s.out.user = user;
    status = walk(&s);
    if (status == QEL_OK) {
      sink_flush(&s.out);
      status = s.out.stopped;
    }
  }
  release_work(&s);
  std::free(s.out.data);
  return status;
}

}  // extern "C"
