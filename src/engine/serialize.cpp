// The serializer: one node of a finished document written back out as compact
// XML.  It reads the document only through the exported accessors, so it
// works on whatever the store holds and never depends on its layout.
//
// The walk is one loop over the document's own links (walk.h): a start tag
// on the way down, an end tag on the way up, where the namespace bindings
// the element put in force are dropped.  Nothing recurses and nothing is
// stacked per level except those bindings, so the depth of a document is
// limited only by memory.
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "walk.h"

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
//
// The bindings form a stack: an element's own are pushed when its start tag
// is written and popped when it is closed.  Finding the binding of a prefix
// takes constant time: each distinct prefix has a slot (the default
// namespace one of its own, the others in a hash table keyed by the prefix's
// bytes) holding the index of its binding in force, and each binding
// remembers the one it hides, which a pop puts back.
// ---------------------------------------------------------------------------

constexpr uint32_t no_binding = UINT32_MAX;

struct binding {
  qel_slice prefix;  // empty: the default namespace
  qel_slice uri;     // empty with an empty prefix: default undeclared
  uint32_t owner;    // the element that pushed it
  uint32_t hidden;   // the binding of the same prefix it hides, or none
  uint32_t *slot;    // where the prefix's binding in force is kept
};

struct prefix_slot {
  qel_slice prefix;  // data null: a free slot
  uint32_t top;      // the prefix's binding in force, or no_binding
};

struct binding_stack {
  binding *items;  // null until the first push
  size_t height;   // entries below are in force
  size_t capacity;
  uint32_t default_top;  // the default namespace's binding in force
  prefix_slot *slots;    // null until the first prefixed push
  size_t slot_count;     // a power of two
  size_t slots_used;
  // The slot found last, by the prefix's address: a name's components are
  // stored once, so the same prefix usually comes back at the same address.
  const char *last_data;
  uint64_t last_len;
  prefix_slot *last_slot;
  // Slots found lately for prefixes at other addresses (QNames in content),
  // by a cheap fingerprint, checked byte for byte.
  prefix_slot *recent[16];
};

constexpr size_t first_bindings = 16;
constexpr size_t first_slots = 16;

// A keyed hash, so that no input can pick prefixes that share a probe chain.
size_t prefix_hash(qel_slice prefix) {
  static const char empty[] = "";
  const qel_qname name = {{empty, 0}, prefix, {empty, 0}};
  return qname_hash(&name);
}

// The slot of a non-empty prefix, or where it would go (a free slot).
prefix_slot *slot_probe(prefix_slot *slots, size_t count, qel_slice prefix) {
  size_t h = prefix_hash(prefix) & (count - 1);
  while (slots[h].prefix.data && !same_bytes(slots[h].prefix, prefix)) {
    h = (h + 1) & (count - 1);
  }
  return &slots[h];
}

// The slots move when the table grows, so the bindings' slot pointers are
// reset from their prefixes.
bool slots_grow(binding_stack *stack) {
  const size_t count =
      stack->slot_count == 0 ? first_slots : 2 * stack->slot_count;
  if (count > SIZE_MAX / sizeof(prefix_slot)) return false;
  prefix_slot *slots =
      static_cast<prefix_slot *>(qel_mem_calloc(count, sizeof(prefix_slot)));
  if (!slots) return false;
  for (size_t i = 0; i < stack->slot_count; ++i) {
    const prefix_slot &old = stack->slots[i];
    if (old.prefix.data) *slot_probe(slots, count, old.prefix) = old;
  }
  for (size_t i = 0; i < stack->height; ++i) {
    binding &b = stack->items[i];
    if (b.prefix.len != 0) b.slot = &slot_probe(slots, count, b.prefix)->top;
  }
  qel_mem_free(stack->slots);
  stack->slots = slots;
  stack->slot_count = count;
  stack->last_data = nullptr;
  stack->last_slot = nullptr;
  std::memset(stack->recent, 0, sizeof stack->recent);
  return true;
}

// The slot of a prefix; with add, made when missing (false when that
// fails), otherwise null when missing.
bool slot_of(binding_stack *stack, qel_slice prefix, bool add, uint32_t **out) {
  *out = nullptr;
  if (prefix.len == 0) {
    *out = &stack->default_top;
    return true;
  }
  if (stack->last_slot && prefix.data == stack->last_data &&
      prefix.len == stack->last_len) {
    *out = &stack->last_slot->top;
    return true;
  }
  prefix_slot *&recent = stack->recent[qel_prefix_fingerprint(prefix)];
  if (recent && same_bytes(recent->prefix, prefix)) {
    *out = &recent->top;
    return true;
  }
  if (stack->slot_count == 0) {
    if (!add) return true;
    if (!slots_grow(stack)) return false;
  }
  prefix_slot *slot = slot_probe(stack->slots, stack->slot_count, prefix);
  if (!slot->prefix.data) {
    if (!add) return true;
    // Kept at most half full.
    if (2 * (stack->slots_used + 1) > stack->slot_count) {
      if (!slots_grow(stack)) return false;
      slot = slot_probe(stack->slots, stack->slot_count, prefix);
    }
    slot->prefix = prefix;
    slot->top = no_binding;
    ++stack->slots_used;
  }
  stack->last_data = prefix.data;
  stack->last_len = prefix.len;
  stack->last_slot = slot;
  stack->recent[qel_prefix_fingerprint(prefix)] = slot;
  *out = &slot->top;
  return true;
}

bool bindings_push(binding_stack *stack, qel_slice prefix, qel_slice uri,
                   uint32_t owner) {
  if (stack->height == stack->capacity) {
    size_t capacity =
        stack->capacity == 0 ? first_bindings : 2 * stack->capacity;
    if (capacity > SIZE_MAX / sizeof(binding) || capacity > no_binding)
      return false;
    void *grown = qel_mem_realloc(stack->items, capacity * sizeof(binding));
    if (!grown) return false;
    stack->items = static_cast<binding *>(grown);
    stack->capacity = capacity;
  }
  uint32_t *slot;
  if (!slot_of(stack, prefix, true, &slot)) return false;
  const uint32_t index = static_cast<uint32_t>(stack->height++);
  stack->items[index] = binding{prefix, uri, owner, *slot, slot};
  *slot = index;
  return true;
}

// The binding of a prefix in force, or null.
const binding *bindings_find(binding_stack *stack, qel_slice prefix) {
  if (stack->height == 0) return nullptr;
  uint32_t *slot;
  slot_of(stack, prefix, false, &slot);  // cannot fail without add
  if (!slot || *slot == no_binding) return nullptr;
  return &stack->items[*slot];
}

// Drops the bindings above height, putting back those they hid.
void bindings_pop_to(binding_stack *stack, size_t height) {
  while (stack->height > height) {
    const binding &b = stack->items[--stack->height];
    *b.slot = b.hidden;
  }
}

// Drops the bindings an element pushed; they are the topmost when it ends.
void bindings_pop_owner(binding_stack *stack, uint32_t owner) {
  while (stack->height != 0 && stack->items[stack->height - 1].owner == owner) {
    const binding &b = stack->items[--stack->height];
    *b.slot = b.hidden;
  }
}

// ---------------------------------------------------------------------------
// Elements.
// ---------------------------------------------------------------------------

struct serializer {
  const qel_document *doc;
  out_buffer out;
  binding_stack bindings;
  // Kept declarations (QNames in content): those in force in the source at
  // the element being written, scoped like the output's bindings.
  binding_stack kept;
  uint32_t decl_count;  // kept declaration records of the document
  uint32_t decl_next;   // the first record not yet behind the walk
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
bool declare_if_unbound(serializer *s, uint32_t node, qel_slice prefix,
                        qel_slice uri) {
  const binding *found = bindings_find(&s->bindings, prefix);
  if (found && same_bytes(found->uri, uri)) return true;
  write_declaration(&s->out, prefix, uri);
  return bindings_push(&s->bindings, prefix, uri, node);
}

// The declaration the element's own name needs, if any.
bool declare_element_namespace(serializer *s, uint32_t node,
                               const qel_qname &name) {
  if (name.prefix.len != 0) {
    // A prefix without a URI cannot be declared; it is written as it is.
    if (name.uri.len == 0) return true;
    return declare_if_unbound(s, node, name.prefix, name.uri);
  }
  if (name.uri.len != 0)
    return declare_if_unbound(s, node, name.prefix, name.uri);
  // No namespace: undeclare the default only where an ancestor set one.
  const binding *found = bindings_find(&s->bindings, name.prefix);
  if (!found || found->uri.len == 0) return true;
  write_declaration(&s->out, name.prefix, name.uri);
  return bindings_push(&s->bindings, name.prefix, name.uri, node);
}

// The kept declarations the source made on the element come into force.
// The walk meets elements in increasing node order, so the records are read
// with a cursor that only moves forward.
bool enter_kept(serializer *s, uint32_t node) {
  qel_slice prefix, uri;
  while (s->decl_next < s->decl_count &&
         doc_ns_decl_at(s->doc, s->decl_next, &prefix, &uri) < node) {
    ++s->decl_next;
  }
  while (s->decl_next < s->decl_count &&
         doc_ns_decl_at(s->doc, s->decl_next, &prefix, &uri) == node) {
    if (!bindings_push(&s->kept, prefix, uri, node)) return false;
    ++s->decl_next;
  }
  return true;
}

// For the top of a subtree: the kept declarations in force from its
// ancestors, the nearest for each prefix.
bool enter_kept_ancestors(serializer *s, uint32_t top) {
  qel_slice prefix, uri;
  for (uint32_t a = qel_parent(s->doc, top); a != QEL_NONE;
       a = qel_parent(s->doc, a)) {
    for (uint32_t k = doc_ns_decl_first(s->doc, a);
         k < s->decl_count && doc_ns_decl_at(s->doc, k, &prefix, &uri) == a;
         ++k) {
      if (bindings_find(&s->kept, prefix)) continue;
      if (!bindings_push(&s->kept, prefix, uri, top)) return false;
    }
  }
  return true;
}

// Declares the kept bindings that the QName-like tokens of text use.
bool declare_content_prefixes(serializer *s, uint32_t node, qel_slice text) {
  uint64_t pos = 0;
  qel_slice prefix;
  while (qel_next_qname_token(text.data, text.len, &pos, &prefix)) {
    const binding *k = bindings_find(&s->kept, prefix);
    if (!k) continue;
    // The element's own names may have bound the prefix on this very tag;
    // a second declaration of it there would not be well-formed.
    const binding *own = bindings_find(&s->bindings, k->prefix);
    if (own && own->owner == node && !same_bytes(own->uri, k->uri)) continue;
    if (!declare_if_unbound(s, node, k->prefix, k->uri)) return false;
  }
  return true;
}

bool write_start_tag(serializer *s, uint32_t node, bool is_top) {
  out_buffer *out = &s->out;
  const qel_qname name = qel_node_name(s->doc, node);
  out_byte(out, '<');
  write_qname(out, name);
  if (!declare_element_namespace(s, node, name)) return false;

  // Declarations come before every attribute, so the attributes are visited
  // twice: first for the bindings they need, then to be written.
  const uint32_t n_attrs = qel_attr_count(s->doc, node);
  for (uint32_t k = 0; k < n_attrs; ++k) {
    const qel_attr attr = qel_attr_at(s->doc, node, k);
    // Unprefixed attributes are in no namespace, whatever the default is.
    if (attr.name.uri.len == 0 || attr.name.prefix.len == 0) continue;
    if (!declare_if_unbound(s, node, attr.name.prefix, attr.name.uri)) {
      return false;
    }
  }

  // Then the kept bindings that QNames in the element's attribute values
  // and text children use, in that order.
  if (s->decl_count != 0) {
    if (!enter_kept(s, node)) return false;
    if (is_top && !enter_kept_ancestors(s, node)) return false;
    if (s->kept.height != 0) {
      for (uint32_t k = 0; k < n_attrs; ++k) {
        if (!declare_content_prefixes(s, node,
                                      qel_attr_at(s->doc, node, k).value))
          return false;
      }
      for (uint32_t c = qel_first_child(s->doc, node); c != QEL_NONE;
           c = qel_next_sibling(s->doc, c)) {
        if (qel_node_kind(s->doc, c) == QEL_NODE_TEXT &&
            !declare_content_prefixes(s, node, qel_node_text(s->doc, c)))
          return false;
      }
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
  return true;
}

void write_end_tag(serializer *s, uint32_t node) {
  out_literal(&s->out, "</");
  write_qname(&s->out, qel_node_name(s->doc, node));
  out_byte(&s->out, '>');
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

// The walk: start tags, leaves and text on the way down, end tags on the way
// up.  An element without children is closed at once ("/>"), and the leave
// that follows its enter has nothing left to do.
qel_status walk(serializer *s, uint32_t top) {
  qel_walker w = qel_walk_begin(s->doc, top);
  bool leaf_closed = false;  // the next leave belongs to a closed leaf
  while (qel_walk_next(&w)) {
    const uint32_t node = w.node;
    if (!w.entering) {
      if (leaf_closed) {
        leaf_closed = false;
      } else if (qel_node_kind(s->doc, node) == QEL_NODE_ELEMENT) {
        write_end_tag(s, node);
        bindings_pop_owner(&s->bindings, node);
        bindings_pop_owner(&s->kept, node);
      }
      continue;
    }
    leaf_closed = !qel_walk_has_children(&w);
    switch (qel_node_kind(s->doc, node)) {
      case QEL_NODE_ELEMENT: {
        const size_t height = s->bindings.height;
        const size_t kept_height = s->kept.height;
        if (!write_start_tag(s, node, node == top)) return QEL_ERR_MEMORY;
        if (leaf_closed) {
          out_literal(&s->out, "/>");
          bindings_pop_to(&s->bindings, height);
          bindings_pop_to(&s->kept, kept_height);
        } else {
          out_byte(&s->out, '>');
        }
        break;
      }
      case QEL_NODE_TEXT:
        write_text_escaped(&s->out, qel_node_text(s->doc, node));
        break;
      case QEL_NODE_COMMENT: {
        const qel_status status = write_comment(s, node);
        if (status != QEL_OK) return status;
        break;
      }
      case QEL_NODE_PI: {
        const qel_status status = write_pi(s, node);
        if (status != QEL_OK) return status;
        break;
      }
      default:
        // The document node, or a number outside the document (which has no
        // children): only the children are written.
        break;
    }
    if (s->out.stopped != QEL_OK) return s->out.stopped;
  }
  return QEL_OK;
}

void release_work(serializer *s) {
  qel_mem_free(s->bindings.items);
  qel_mem_free(s->bindings.slots);
  qel_mem_free(s->kept.items);
  qel_mem_free(s->kept.slots);
}

// Sets up a walk from node: an empty output and no bindings yet.
void serializer_begin(serializer *s, const qel_document *doc, uint32_t node) {
  s->doc = doc;
  s->out =
      out_buffer{nullptr, 0, 0, false, nullptr, nullptr, QEL_OK, {0, 0}, 0};
  s->bindings = binding_stack{};
  s->bindings.default_top = no_binding;
  s->kept = binding_stack{};
  s->kept.default_top = no_binding;
  s->decl_count = doc_ns_decl_count(doc);
  s->decl_next = doc_ns_decl_first(doc, node);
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
  serializer_begin(&s, doc, node);

  qel_status status = walk(&s, node);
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
  serializer_begin(&s, doc, node);
  qel_status status = QEL_OK;
  if (!out_reserve(&s.out, chunk == 0 ? default_chunk : chunk)) {
    status = QEL_ERR_MEMORY;
  } else {
    s.out.sink = write;
    s.out.user = user;
    status = walk(&s, node);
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
