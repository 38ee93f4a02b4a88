// Saved documents: a finished document written out as one byte image and
// restored from it without parsing.
//
// The image is little-endian whatever the host:
//
//   header     88 bytes: magic "QELDOC\0\1", format version, then the
//              document record's counts, capacities, budget and declaration
//   nodes      40 bytes each: nine 32-bit fields in record order, the kind,
//              three zero bytes
//   attributes 12 bytes each, names 24 bytes each, in record order
//   pool       pool_used bytes
//   checksum   8 bytes over everything before it
//
// An image comes from outside (a file, another process), so restoring trusts
// nothing in it: the checksum catches accidental damage, and every count,
// capacity, link, offset and length is checked against the invariants of a
// finished document before the document is handed out, so that no accessor
// can read outside its arrays or loop.  Capacities are restored as saved, so
// a restored document is charged exactly what the original was; they may
// exceed the counts only as far as growth by doubling can, which keeps the
// memory a restore takes proportional to the image's size.
#include <cstring>

#include "internal.h"

namespace {

constexpr unsigned char magic[8] = {'Q', 'E', 'L', 'D', 'O', 'C', 0, 1};
constexpr uint32_t format_version = 1;
constexpr uint64_t header_size = 88;
constexpr uint64_t node_wire = 40;
constexpr uint64_t attr_wire = 12;
constexpr uint64_t name_wire = 24;
constexpr uint64_t checksum_size = 8;

void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void put64(unsigned char *p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t get32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

uint64_t get64(const unsigned char *p) {
  return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// A fast 64-bit check sum over 8-byte little-endian words; it detects
// damage, not tampering (the structural checks handle that).
uint64_t checksum(const unsigned char *p, uint64_t len) {
  const uint64_t k1 = 0x9E3779B97F4A7C15ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
  uint64_t h = 0x51ED270B27D0C3E5ULL ^ (len * k1);
  uint64_t i = 0;
  for (; i + 8 <= len; i += 8) h = rotl64(h ^ (get64(p + i) * k2), 31) * k1;
  uint64_t tail = 0;
  for (uint64_t j = 0; i + j < len; ++j) tail |= uint64_t(p[i + j]) << (8 * j);
  h = rotl64(h ^ (tail * k2), 31) * k1;
  h ^= h >> 29;
  h *= k2;
  return h ^ (h >> 32);
}

struct header {
  uint64_t max_memory;
  uint32_t node_count, node_cap;
  uint32_t attr_total, attr_cap;
  uint32_t name_count, name_cap;
  uint32_t index_size;
  uint64_t pool_used, pool_cap;
  uint32_t version_off, version_len, encoding_off, encoding_len;
  int32_t standalone;
};

uint64_t image_size(uint64_t nodes, uint64_t attrs, uint64_t names,
                    uint64_t pool) {
  return header_size + nodes * node_wire + attrs * attr_wire +
         names * name_wire + pool + checksum_size;
}

// Growth by doubling from the first block leaves at most twice what is used.
bool capacity_ok(uint64_t used, uint64_t cap, uint64_t first) {
  return cap >= used && cap <= (used * 2 > first ? used * 2 : first);
}

// A pool string: within the used part and followed by its NUL.
bool pool_string_ok(const qel_document *doc, uint32_t off, uint32_t len) {
  const uint64_t end = uint64_t(off) + len;
  return end < doc->pool_used && doc->pool[end] == '\0';
}

const char *check_header(const header &h) {
  if (h.node_count < 2) return "it has fewer than two nodes";
  if (!capacity_ok(h.node_count, h.node_cap, 64) ||
      !capacity_ok(h.attr_total, h.attr_cap, 32) ||
      !capacity_ok(h.name_count, h.name_cap, 32) ||
      !capacity_ok(h.pool_used, h.pool_cap, 1024) || h.pool_used == 0 ||
      h.pool_cap > UINT32_MAX + uint64_t(1))
    return "a table's size does not fit its contents";
  if (h.index_size != 0 || h.name_count != 0) {
    const bool power_of_two = (h.index_size & (h.index_size - 1)) == 0;
    if (!power_of_two || h.index_size < 64 ||
        uint64_t(h.name_count) * 10 > uint64_t(h.index_size) * 7 ||
        uint64_t(h.index_size) > 4 * uint64_t(h.name_count) + 64)
      return "the name index does not fit the names";
  }
  const uint64_t charged =
      uint64_t(h.node_cap) * QEL_NODE_CHARGE + uint64_t(h.attr_cap) * QEL_ATTR_CHARGE +
      uint64_t(h.name_cap) * QEL_NAME_CHARGE +
      uint64_t(h.index_size) * QEL_INDEX_CHARGE + h.pool_cap;
  if (h.max_memory == 0 || charged > h.max_memory)
    return "its tables exceed its memory budget";
  if (h.standalone < -1 || h.standalone > 1) return "its declaration is malformed";
  return nullptr;
}

// The nodes' own fields: kinds, names, texts and attribute blocks.
const char *check_nodes(const qel_document *doc) {
  const uint32_t n = doc->node_count;
  uint32_t next_attr = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const qel_node_rec &r = doc->nodes[i];
    if (r.kind > QEL_NODE_PI) return "a node has an unknown kind";
    if ((i == 0) != (r.kind == QEL_NODE_DOCUMENT))
      return "the document node is not node 0 alone";
    if (i == 0 ? r.parent != QEL_NONE || r.next_sibling != QEL_NONE
               : r.parent >= i)
      return "a node's parent does not precede it";
    const bool named = r.kind == QEL_NODE_ELEMENT || r.kind == QEL_NODE_PI;
    if (named ? r.name >= doc->name_count : r.name != QEL_NONE)
      return "a node's name is out of range";
    const bool has_text = r.kind >= QEL_NODE_TEXT;
    if (has_text ? !pool_string_ok(doc, r.text_off, r.text_len)
                 : r.text_off != 0 || r.text_len != 0)
      return "a node's text is out of range";
    if (has_text && (r.first_child != QEL_NONE || r.last_child != QEL_NONE))
      return "a node that cannot have children has some";
    if ((r.first_child == QEL_NONE) != (r.last_child == QEL_NONE))
      return "a node's child links disagree";
    if (r.kind == QEL_NODE_ELEMENT && r.attr_count != 0) {
      if (r.attr_first != next_attr || r.attr_count > doc->attr_total - next_attr)
        return "an element's attributes are out of range";
      next_attr += r.attr_count;
    } else if (r.attr_first != 0 || r.attr_count != 0) {
      return "a node's attributes are out of range";
    }
  }
  if (next_attr != doc->attr_total) return "attributes belong to no element";
  return nullptr;
}

// The links: walking down by first child, across by next sibling and up by
// parent from node 0 must meet every node once, in number order.  Numbers
// strictly grow on the way down and across and shrink on the way up, so the
// walk ends after at most two steps per node whatever the links say.
const char *check_links(const qel_document *doc) {
  const uint32_t n = doc->node_count;
  const qel_node_rec *nodes = doc->nodes;
  uint32_t expected = 0;
  uint32_t cur = 0;
  for (;;) {
    if (cur != expected) return "the node links do not follow document order";
    ++expected;
    const uint32_t child = nodes[cur].first_child;
    if (child != QEL_NONE) {
      if (child >= n || nodes[child].parent != cur)
        return "a first child does not name its parent";
      cur = child;
      continue;
    }
    for (;;) {
      if (cur == 0) return expected == n ? nullptr : "some nodes are unreachable";
      const uint32_t parent = nodes[cur].parent;
      const uint32_t sibling = nodes[cur].next_sibling;
      if (sibling != QEL_NONE) {
        if (sibling >= n || nodes[sibling].parent != parent)
          return "a sibling link leaves its parent";
        cur = sibling;
        break;
      }
      if (nodes[parent].last_child != cur)
        return "a last child link is wrong";
      cur = parent;
    }
  }
}

const char *check_tables(const qel_document *doc) {
  for (uint32_t i = 0; i < doc->attr_total; ++i) {
    const qel_attr_rec &a = doc->attrs[i];
    if (a.name >= doc->name_count || !pool_string_ok(doc, a.value_off, a.value_len))
      return "an attribute is out of range";
  }
  for (uint32_t i = 0; i < doc->name_count; ++i) {
    const qel_name_rec &m = doc->names[i];
    if (!pool_string_ok(doc, m.uri_off, m.uri_len) ||
        !pool_string_ok(doc, m.local_off, m.local_len) ||
        !pool_string_ok(doc, m.prefix_off, m.prefix_len) || m.local_len == 0)
      return "a name is out of range";
  }
  if ((doc->version_len != 0 &&
       !pool_string_ok(doc, doc->version_off, doc->version_len)) ||
      (doc->encoding_len != 0 &&
       !pool_string_ok(doc, doc->encoding_off, doc->encoding_len)))
    return "its declaration is out of range";
  return nullptr;
}

void *take(qel_document *doc, uint64_t charge, uint64_t bytes) {
  if (!doc_charge(doc, charge)) return nullptr;
  void *block = qel_mem_alloc(static_cast<size_t>(bytes));
  if (!block) doc->status = QEL_ERR_MEMORY;
  return block;
}

}  // namespace

extern "C" {

uint64_t qel_document_saved_size(const qel_document *doc) {
  if (!doc || doc->status != QEL_OK || doc->node_count < 2) return 0;
  return image_size(doc->node_count, doc->attr_total, doc->name_count,
                    doc->pool_used);
}

qel_status qel_document_save(const qel_document *doc, void *out,
                             uint64_t size) {
  if (!out || size == 0 || size != qel_document_saved_size(doc))
    return QEL_ERR_INVALID_ARGUMENT;
  unsigned char *p = static_cast<unsigned char *>(out);
  std::memset(p, 0, header_size);
  std::memcpy(p, magic, sizeof magic);
  put32(p + 8, format_version);
  put32(p + 12, static_cast<uint32_t>(doc->standalone));
  put64(p + 16, doc->max_memory);
  put32(p + 24, doc->node_count);
  put32(p + 28, doc->node_cap);
  put32(p + 32, doc->attr_total);
  put32(p + 36, doc->attr_cap);
  put32(p + 40, doc->name_count);
  put32(p + 44, doc->name_cap);
  put32(p + 48, doc->index_size);
  put64(p + 56, doc->pool_used);
  put64(p + 64, doc->pool_cap);
  put32(p + 72, doc->version_off);
  put32(p + 76, doc->version_len);
  put32(p + 80, doc->encoding_off);
  put32(p + 84, doc->encoding_len);
  unsigned char *q = p + header_size;
  for (uint32_t i = 0; i < doc->node_count; ++i, q += node_wire) {
    const qel_node_rec &r = doc->nodes[i];
    const uint32_t f[9] = {r.parent,   r.first_child, r.last_child,
                           r.next_sibling, r.name,    r.text_off,
                           r.text_len, r.attr_first,  r.attr_count};
    for (int k = 0; k < 9; ++k) put32(q + 4 * k, f[k]);
    q[36] = r.kind;
    q[37] = q[38] = q[39] = 0;
  }
  for (uint32_t i = 0; i < doc->attr_total; ++i, q += attr_wire) {
    const qel_attr_rec &a = doc->attrs[i];
    put32(q, a.name);
    put32(q + 4, a.value_off);
    put32(q + 8, a.value_len);
  }
  for (uint32_t i = 0; i < doc->name_count; ++i, q += name_wire) {
    const qel_name_rec &m = doc->names[i];
    const uint32_t f[6] = {m.uri_off,   m.uri_len,    m.local_off,
                           m.local_len, m.prefix_off, m.prefix_len};
    for (int k = 0; k < 6; ++k) put32(q + 4 * k, f[k]);
  }
  std::memcpy(q, doc->pool, static_cast<size_t>(doc->pool_used));
  put64(p + size - checksum_size, checksum(p, size - checksum_size));
  return QEL_OK;
}

qel_status qel_document_restore(const void *data, uint64_t size,
                                qel_document **out, const char **why) {
  const char *reason = nullptr;
  if (why) *why = nullptr;
  if (out) *out = nullptr;
  if (!data || !out) return QEL_ERR_INVALID_ARGUMENT;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  header h{};
  if (size < header_size + checksum_size || std::memcmp(p, magic, sizeof magic) != 0) {
    reason = "it is not a saved qelml document";
  } else if (get32(p + 8) != format_version) {
    reason = "it was saved in a format this version does not read";
  } else {
    h.standalone = static_cast<int32_t>(get32(p + 12));
    h.max_memory = get64(p + 16);
    h.node_count = get32(p + 24);
    h.node_cap = get32(p + 28);
    h.attr_total = get32(p + 32);
    h.attr_cap = get32(p + 36);
    h.name_count = get32(p + 40);
    h.name_cap = get32(p + 44);
    h.index_size = get32(p + 48);
    h.pool_used = get64(p + 56);
    h.pool_cap = get64(p + 64);
    h.version_off = get32(p + 72);
    h.version_len = get32(p + 76);
    h.encoding_off = get32(p + 80);
    h.encoding_len = get32(p + 84);
    if (h.pool_used > UINT32_MAX ||
        image_size(h.node_count, h.attr_total, h.name_count, h.pool_used) != size)
      reason = "it is truncated or has bytes added";
    else if (get64(p + size - checksum_size) != checksum(p, size - checksum_size))
      reason = "its checksum does not match (the bytes were changed)";
    else
      reason = check_header(h);
  }
  if (reason) {
    if (why) *why = reason;
    return QEL_ERR_INVALID_ARGUMENT;
  }

  qel_document *doc = doc_create(h.max_memory);
  if (!doc) return QEL_ERR_MEMORY;
  doc->nodes = static_cast<qel_node_rec *>(
      take(doc, uint64_t(h.node_cap) * QEL_NODE_CHARGE,
           uint64_t(h.node_cap) * sizeof(qel_node_rec)));
  if (doc->nodes) doc->node_cap = h.node_cap;
  if (doc->status == QEL_OK && h.attr_cap != 0) {
    doc->attrs = static_cast<qel_attr_rec *>(
        take(doc, uint64_t(h.attr_cap) * QEL_ATTR_CHARGE,
             uint64_t(h.attr_cap) * sizeof(qel_attr_rec)));
    if (doc->attrs) doc->attr_cap = h.attr_cap;
  }
  if (doc->status == QEL_OK && h.name_cap != 0) {
    doc->names = static_cast<qel_name_rec *>(
        take(doc, uint64_t(h.name_cap) * QEL_NAME_CHARGE,
             uint64_t(h.name_cap) * sizeof(qel_name_rec)));
    if (doc->names) doc->name_cap = h.name_cap;
  }
  if (doc->status == QEL_OK) {
    doc->pool = static_cast<char *>(take(doc, h.pool_cap, h.pool_cap));
    if (doc->pool) doc->pool_cap = h.pool_cap;
  }
  if (doc->status != QEL_OK) {
    const qel_status status = doc->status;
    qel_document_free(doc);
    return status;
  }

  const unsigned char *q = p + header_size;
  doc->node_count = h.node_count;
  for (uint32_t i = 0; i < h.node_count; ++i, q += node_wire) {
    qel_node_rec &r = doc->nodes[i];
    r.parent = get32(q);
    r.first_child = get32(q + 4);
    r.last_child = get32(q + 8);
    r.next_sibling = get32(q + 12);
    r.name = get32(q + 16);
    r.text_off = get32(q + 20);
    r.text_len = get32(q + 24);
    r.attr_first = get32(q + 28);
    r.attr_count = get32(q + 32);
    r.kind = q[36];
  }
  doc->attr_total = h.attr_total;
  for (uint32_t i = 0; i < h.attr_total; ++i, q += attr_wire) {
    qel_attr_rec &a = doc->attrs[i];
    a.name = get32(q);
    a.value_off = get32(q + 4);
    a.value_len = get32(q + 8);
  }
  doc->name_count = h.name_count;
  for (uint32_t i = 0; i < h.name_count; ++i, q += name_wire) {
    qel_name_rec &m = doc->names[i];
    m.uri_off = get32(q);
    m.uri_len = get32(q + 4);
    m.local_off = get32(q + 8);
    m.local_len = get32(q + 12);
    m.prefix_off = get32(q + 16);
    m.prefix_len = get32(q + 20);
  }
  std::memcpy(doc->pool, q, static_cast<size_t>(h.pool_used));
  doc->pool_used = h.pool_used;
  doc->version_off = h.version_off;
  doc->version_len = h.version_len;
  doc->encoding_off = h.encoding_off;
  doc->encoding_len = h.encoding_len;
  doc->standalone = h.standalone;

  reason = check_nodes(doc);
  if (!reason) reason = check_links(doc);
  if (!reason) reason = check_tables(doc);
  if (reason) {
    qel_document_free(doc);
    if (why) *why = reason;
    return QEL_ERR_INVALID_ARGUMENT;
  }
  if (h.index_size != 0 && !doc_rebuild_index(doc, h.index_size)) {
    const qel_status status = doc->status;
    qel_document_free(doc);
    return status;
  }
  *out = doc;
  return QEL_OK;
}

}  // extern "C"
