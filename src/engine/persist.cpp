// Saved documents: a finished document written out as one byte image and
// restored from it without parsing.
//
// The image holds what cannot be derived and derives the rest.  Little-endian
// and the same on every host:
//
//   header   88 bytes: magic "QELDOC\0\1", format version, standalone, the
//            budget, the record's counts and capacities, the pool's size and
//            the declaration's offsets
//   names    six varints each (offsets and lengths of URI, local, prefix)
//   pool     pool_used bytes, as they are
//   nodes    from node 1 on, in number order: the kind byte, the distance
//            back to the parent, then as the kind has them the name, the
//            text (offset as a signed step from the end of the previous
//            text or value, and length) and the attributes (count, then
//            name, value step and length of each)
//   ns decls only in format 3, which documents with kept namespace
//            declarations are saved in (their count is in the header): five
//            varints each, the element as a step from the previous record's,
//            then offset and length of prefix and URI.  Format 2 images
//            carry every declaration of the source in the same form; they
//            are restored keeping those that QNames in content use, as a
//            parse of the same XML would have
//   checksum 8 bytes over everything before it
//
// Child and sibling links and attribute positions are not stored: they are
// rebuilt from the parents while the nodes are read, which makes a restored
// tree consistent by construction.  The image is about a fifth of the
// in-memory tables.
//
// An image comes from outside (a file, another process), so restoring trusts
// nothing in it: the checksum catches accidental damage, and every count,
// capacity, parent, name, offset and length is checked as it is read, so
// that no accessor of a restored document can read outside its arrays.  The
// restored document must then pass the document verifier (verify.cpp): a
// forged image that keeps within bounds still cannot give a document the
// parser would not have built, such as one with markup in a name.
// Capacities are restored as saved, so a restored document is charged what
// the original was; they may exceed the counts only as far as growth by
// doubling can, which keeps the memory a restore takes proportional to the
// image's size, and their charge stays within the default budget whatever
// budget the image names.
#include <cstring>

#include "internal.h"
#include "walk.h"

namespace {

constexpr unsigned char magic[8] = {'Q', 'E', 'L', 'D', 'O', 'C', 0, 1};
// Documents without kept namespace declarations are saved in format 1;
// those with any in format 3, which adds their records.  Format 2 is only
// read.
constexpr uint32_t format_version = 1;
constexpr uint32_t format_all_decls = 2;
constexpr uint32_t format_with_decls = 3;
constexpr uint64_t header_size = 88;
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

uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// The body's writer.  With a null buffer it only counts, so that the size
// of an image and the image itself come from the same code.
struct sink {
  unsigned char *p;
  uint64_t n = 0;
  void byte(unsigned char b) {
    if (p) p[n] = b;
    ++n;
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<unsigned char>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<unsigned char>(v));
  }
  void bytes(const void *data, uint64_t len) {
    if (p && len) std::memcpy(p + n, data, static_cast<size_t>(len));
    n += len;
  }
};

// The body's reader: every read is bounded, and a read past the end or an
// overlong varint leaves ok false and returns 0.
struct source {
  const unsigned char *p;
  const unsigned char *end;
  bool ok = true;
  unsigned char byte() {
    if (p == end) return ok = false, 0;
    return *p++;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const unsigned char b = byte();
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    return ok = false, 0;
  }
  uint32_t u32() {
    const uint64_t v = varint();
    if (v > UINT32_MAX) return ok = false, 0;
    return static_cast<uint32_t>(v);
  }
};

// Texts and attribute values follow each other in the pool, so each offset
// is stored as a small signed step from where the previous one ended.
struct offset_chain {
  uint64_t end = 0;
  int64_t step(uint32_t off, uint32_t len) {
    const int64_t s = int64_t(off) - int64_t(end);
    end = uint64_t(off) + len + 1;
    return s;
  }
};

void write_body(const qel_document *doc, sink &out) {
  for (uint32_t i = 0; i < doc->name_count; ++i) {
    const qel_name_rec &m = doc->names[i];
    out.varint(m.uri_off);
    out.varint(m.uri_len);
    out.varint(m.local_off);
    out.varint(m.local_len);
    out.varint(m.prefix_off);
    out.varint(m.prefix_len);
  }
  out.bytes(doc->pool, doc->pool_used);
  offset_chain chain;
  for (uint32_t n = 1; n < doc->node_count; ++n) {
    const qel_node_rec &r = doc->nodes[n];
    out.byte(r.kind);
    out.varint(n - r.parent);
    if (r.kind == QEL_NODE_ELEMENT || r.kind == QEL_NODE_PI) out.varint(r.name);
    if (r.kind >= QEL_NODE_TEXT) {
      out.varint(zigzag(chain.step(r.text_off, r.text_len)));
      out.varint(r.text_len);
    }
    if (r.kind == QEL_NODE_ELEMENT) {
      out.varint(r.attr_count);
      for (uint32_t a = 0; a < r.attr_count; ++a) {
        const qel_attr_rec &at = doc->attrs[r.attr_first + a];
        out.varint(at.name);
        out.varint(zigzag(chain.step(at.value_off, at.value_len)));
        out.varint(at.value_len);
      }
    }
  }
  uint32_t previous = 0;
  for (uint32_t i = 0; i < doc->decl_count; ++i) {
    const qel_ns_decl_rec &d = doc->decls[i];
    out.varint(d.node - previous);
    previous = d.node;
    out.varint(d.prefix_off);
    out.varint(d.prefix_len);
    out.varint(d.uri_off);
    out.varint(d.uri_len);
  }
}

// The declaration table's capacity for a count: 16 slots, then doubling, as
// the store grows it.
uint32_t decl_capacity(uint32_t count) {
  if (count == 0) return 0;
  uint64_t cap = 16;
  while (cap < count) cap *= 2;
  return static_cast<uint32_t>(cap);
}

struct header {
  int32_t standalone;
  uint64_t max_memory;
  uint32_t node_count, node_cap;
  uint32_t attr_total, attr_cap;
  uint32_t name_count, name_cap;
  uint32_t index_size;
  uint64_t pool_used, pool_cap;
  uint32_t version_off, version_len, encoding_off, encoding_len;
  uint32_t decl_count;
};

void write_header(const qel_document *doc, unsigned char *p) {
  std::memset(p, 0, header_size);
  std::memcpy(p, magic, sizeof magic);
  put32(p + 8, doc->decl_count ? format_with_decls : format_version);
  put32(p + 12, static_cast<uint32_t>(doc->standalone));
  put64(p + 16, doc->max_memory);
  put32(p + 24, doc->node_count);
  put32(p + 28, doc->node_cap);
  put32(p + 32, doc->attr_total);
  put32(p + 36, doc->attr_cap);
  put32(p + 40, doc->name_count);
  put32(p + 44, doc->name_cap);
  put32(p + 48, doc->index_size);
  put32(p + 52, doc->decl_count);
  put64(p + 56, doc->pool_used);
  put64(p + 64, doc->pool_cap);
  put32(p + 72, doc->version_off);
  put32(p + 76, doc->version_len);
  put32(p + 80, doc->encoding_off);
  put32(p + 84, doc->encoding_len);
}

header read_header(const unsigned char *p) {
  header h;
  h.standalone = static_cast<int32_t>(get32(p + 12));
  h.max_memory = get64(p + 16);
  h.node_count = get32(p + 24);
  h.node_cap = get32(p + 28);
  h.attr_total = get32(p + 32);
  h.attr_cap = get32(p + 36);
  h.name_count = get32(p + 40);
  h.name_cap = get32(p + 44);
  h.index_size = get32(p + 48);
  h.decl_count = get32(p + 52);
  h.pool_used = get64(p + 56);
  h.pool_cap = get64(p + 64);
  h.version_off = get32(p + 72);
  h.version_len = get32(p + 76);
  h.encoding_off = get32(p + 80);
  h.encoding_len = get32(p + 84);
  return h;
}

// Growth by doubling from the first block leaves at most twice what is used.
bool capacity_ok(uint64_t used, uint64_t cap, uint64_t first) {
  return cap >= used && cap <= (used * 2 > first ? used * 2 : first);
}

const char *check_header(const header &h, uint64_t body) {
  if (h.node_count < 2) return "it has fewer than two nodes";
  if (h.pool_used == 0 || h.pool_used > UINT32_MAX ||
      !capacity_ok(h.node_count, h.node_cap, 64) ||
      !capacity_ok(h.attr_total, h.attr_cap, 32) ||
      !capacity_ok(h.name_count, h.name_cap, 32) ||
      !capacity_ok(h.pool_used, h.pool_cap, 1024))
    return "a table's size does not fit its contents";
  // Every node takes at least two bytes of the body, every attribute three
  // and every name six, besides the pool: counts that cannot fit are refused
  // before anything is allocated for them.
  if (h.decl_count > h.node_count * uint64_t(64))
    return "it is truncated or has bytes added";
  if (h.pool_used + uint64_t(h.node_count - 1) * 2 +
          uint64_t(h.attr_total) * 3 + uint64_t(h.name_count) * 6 +
          uint64_t(h.decl_count) * 5 >
      body)
    return "it is truncated or has bytes added";
  if (h.index_size != 0 || h.name_count != 0) {
    const bool power_of_two = (h.index_size & (h.index_size - 1)) == 0;
    if (!power_of_two || h.index_size < 64 ||
        uint64_t(h.name_count) * 10 > uint64_t(h.index_size) * 7 ||
        uint64_t(h.index_size) > 4 * uint64_t(h.name_count) + 64)
      return "the name index does not fit the names";
  }
  const uint64_t charged =
      uint64_t(h.node_cap) * QEL_NODE_CHARGE +
      uint64_t(h.attr_cap) * QEL_ATTR_CHARGE +
      uint64_t(h.name_cap) * QEL_NAME_CHARGE +
      uint64_t(h.index_size) * QEL_INDEX_CHARGE + h.pool_cap +
      uint64_t(decl_capacity(h.decl_count)) * QEL_NS_DECL_CHARGE;
  if (h.max_memory == 0 || charged > h.max_memory)
    return "its tables exceed its memory budget";
  // The budget an image carries is its own word; what a restore may take is
  // bounded by the default budget as well, like a parse with the defaults.
  if (charged > QEL_DEFAULT_MAX_MEMORY)
    return "its tables exceed the default memory budget";
  if (h.standalone < -1 || h.standalone > 1)
    return "its declaration is malformed";
  return nullptr;
}

// A pool string: within the used part and followed by its NUL.
bool pool_string_ok(const qel_document *doc, uint64_t off, uint64_t len) {
  const uint64_t end = off + len;
  return off <= UINT32_MAX && len <= UINT32_MAX && end < doc->pool_used &&
         doc->pool[end] == '\0';
}

// Reads a text or value placed by the chain; false when it is not a pool
// string.
bool read_string(source &in, offset_chain &chain, const qel_document *doc,
                 uint32_t *off, uint32_t *len) {
  const int64_t step = unzigzag(in.varint());
  const uint64_t length = in.varint();
  const int64_t start = int64_t(chain.end) + step;
  if (!in.ok || start < 0 || !pool_string_ok(doc, uint64_t(start), length))
    return false;
  *off = static_cast<uint32_t>(start);
  *len = static_cast<uint32_t>(length);
  chain.end = uint64_t(start) + length + 1;
  return true;
}

const char *read_names(source &in, qel_document *doc) {
  for (uint32_t i = 0; i < doc->name_count; ++i) {
    qel_name_rec &m = doc->names[i];
    m.uri_off = in.u32();
    m.uri_len = in.u32();
    m.local_off = in.u32();
    m.local_len = in.u32();
    m.prefix_off = in.u32();
    m.prefix_len = in.u32();
  }
  return in.ok ? nullptr : "it is truncated or has bytes added";
}

const char *check_names(const qel_document *doc) {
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

// Reads the nodes and their attributes and links them.  open holds the
// elements whose content may still continue (node 0, then the ancestors of
// the node last read, and that node when it is an element): a parent must
// be one of them, or the numbers would not be document order.
const char *read_nodes(source &in, qel_document *doc, uint32_t *open) {
  qel_node_rec *nodes = doc->nodes;
  nodes[0] =
      qel_node_rec{QEL_NONE, QEL_NONE, QEL_NONE, QEL_NONE, QEL_NONE,
                   0,        0,        0,        0,        QEL_NODE_DOCUMENT};
  uint32_t depth = 0;
  open[0] = 0;
  uint32_t next_attr = 0;
  bool root_seen = false;
  offset_chain chain;
  for (uint32_t n = 1; n < doc->node_count; ++n) {
    qel_node_rec &r = nodes[n];
    r = qel_node_rec{QEL_NONE, QEL_NONE, QEL_NONE, QEL_NONE, QEL_NONE,
                     0,        0,        0,        0,        in.byte()};
    const uint64_t back = in.varint();
    if (!in.ok) return "it is truncated or has bytes added";
    if (r.kind == QEL_NODE_DOCUMENT || r.kind > QEL_NODE_PI)
      return "a node has an unknown kind";
    if (back == 0 || back > n) return "a node's parent does not precede it";
    const uint32_t parent = n - static_cast<uint32_t>(back);
    while (open[depth] > parent) --depth;  // open[0] is 0, so this stops
    if (open[depth] != parent)
      return "a node's parent is not open where it starts";
    r.parent = parent;
    doc_link_last_child(nodes, parent, n);
    if (r.kind == QEL_NODE_ELEMENT || r.kind == QEL_NODE_PI) {
      r.name = in.u32();
      if (!in.ok || r.name >= doc->name_count)
        return "a node's name is out of range";
    }
    if (r.kind >= QEL_NODE_TEXT &&
        !read_string(in, chain, doc, &r.text_off, &r.text_len))
      return "a node's text is out of range";
    if (r.kind == QEL_NODE_ELEMENT) {
      if (parent == 0) root_seen = true;
      const uint64_t count = in.varint();
      if (!in.ok || count > doc->attr_total - next_attr)
        return "an element's attributes are out of range";
      r.attr_count = static_cast<uint32_t>(count);
      r.attr_first = count ? next_attr : 0;
      for (uint32_t a = 0; a < r.attr_count; ++a) {
        qel_attr_rec &at = doc->attrs[next_attr++];
        at.name = in.u32();
        if (!in.ok || at.name >= doc->name_count ||
            !read_string(in, chain, doc, &at.value_off, &at.value_len))
          return "an attribute is out of range";
      }
      open[++depth] = n;
    }
  }
  if (next_attr != doc->attr_total) return "attributes belong to no element";
  if (!root_seen) return "it has no root element";
  return nullptr;
}

// Reads the declaration records: each on an element, in node order, with
// its strings in the pool (an empty one at offset 0).
const char *read_decls(source &in, qel_document *doc, uint32_t count,
                       uint32_t format) {
  uint64_t node = 0;
  for (uint32_t i = 0; i < count; ++i) {
    node += in.varint();
    qel_ns_decl_rec d;
    d.prefix_off = in.u32();
    d.prefix_len = in.u32();
    d.uri_off = in.u32();
    d.uri_len = in.u32();
    if (!in.ok) return "it is truncated or has bytes added";
    if (node >= doc->node_count || doc->nodes[node].kind != QEL_NODE_ELEMENT)
      return "a namespace declaration is out of range";
    d.node = static_cast<uint32_t>(node);
    if ((d.prefix_len ? !pool_string_ok(doc, d.prefix_off, d.prefix_len)
                      : d.prefix_off != 0) ||
        (d.uri_len ? !pool_string_ok(doc, d.uri_off, d.uri_len)
                   : d.uri_off != 0))
      return "a namespace declaration is out of range";
    // A kept declaration has a prefix; a format 2 record may be the default
    // namespace or its undeclaration.  A prefix without a URI is left to the
    // verifier, which names it.
    if (format == format_with_decls && d.prefix_len == 0)
      return "a namespace declaration is out of range";
    doc->decls[doc->decl_count++] = d;
  }
  if (in.p != in.end) return "it is truncated or has bytes added";
  return nullptr;
}

// A format 2 image's records are every declaration of the source, in node
// order.  The document keeps those a parse would keep: the declarations are
// put in scope element by element, as the builder does, and the attribute
// values and text runs scanned; each kept one is stored anew.  The source
// records, passed in decls, are freed.
const char *keep_used_decls(qel_document *doc, qel_ns_decl_rec *decls,
                            uint32_t count, qel_status *status) {
  qel_ns_scope scope{};
  uint32_t next = 0;
  int32_t st = QEL_OK;
  qel_walker w = qel_walk_begin(doc, 0);
  while (st == QEL_OK && qel_walk_next(&w)) {
    const uint32_t n = w.node;
    const qel_node_rec &r = doc->nodes[n];
    if (r.kind == QEL_NODE_TEXT && scope.active != 0 && w.entering) {
      st = qel_ns_scope_scan(&scope, doc, r.text_off, r.text_len);
      continue;
    }
    if (r.kind != QEL_NODE_ELEMENT) continue;
    if (!w.entering) {
      if (scope.active != 0) qel_ns_scope_leave(&scope, n);
      continue;
    }
    for (; st == QEL_OK && next < count && decls[next].node == n; ++next) {
      const qel_ns_decl_rec &d = decls[next];
      if (d.prefix_len == 0) continue;  // the default namespace
      st = qel_ns_scope_declare(
          &scope, qel_slice{doc->pool + d.prefix_off, d.prefix_len},
          qel_slice{doc->pool + d.uri_off, d.uri_len});
    }
    if (st != QEL_OK) break;
    if (scope.count != scope.active) qel_ns_scope_enter(&scope, n);
    for (uint32_t a = 0; st == QEL_OK && scope.active != 0 && a < r.attr_count;
         ++a) {
      const qel_attr_rec &at = doc->attrs[r.attr_first + a];
      st = qel_ns_scope_scan(&scope, doc, at.value_off, at.value_len);
    }
  }
  qel_ns_scope_release(&scope);
  qel_mem_free(decls);
  if (st != QEL_OK) {
    *status = static_cast<qel_status>(st);
    return "its namespace declarations cannot be kept";
  }
  doc_sort_ns_decls(doc);
  return nullptr;
}

void *take(qel_document *doc, uint64_t charge, uint64_t bytes) {
  if (doc->status != QEL_OK || bytes == 0) return nullptr;
  if (!doc_charge(doc, charge)) return nullptr;
  void *block = qel_mem_alloc(static_cast<size_t>(bytes));
  if (!block) doc->status = QEL_ERR_MEMORY;
  return block;
}

// The tables of a document about to be restored, charged as the original's.
qel_status allocate(qel_document *doc, const header &h, uint32_t format) {
  doc->nodes = static_cast<qel_node_rec *>(
      take(doc, uint64_t(h.node_cap) * QEL_NODE_CHARGE,
           uint64_t(h.node_cap) * sizeof(qel_node_rec)));
  if (doc->nodes) doc->node_cap = h.node_cap;
  doc->attrs = static_cast<qel_attr_rec *>(
      take(doc, uint64_t(h.attr_cap) * QEL_ATTR_CHARGE,
           uint64_t(h.attr_cap) * sizeof(qel_attr_rec)));
  if (doc->attrs) doc->attr_cap = h.attr_cap;
  doc->names = static_cast<qel_name_rec *>(
      take(doc, uint64_t(h.name_cap) * QEL_NAME_CHARGE,
           uint64_t(h.name_cap) * sizeof(qel_name_rec)));
  if (doc->names) doc->name_cap = h.name_cap;
  doc->pool = static_cast<char *>(take(doc, h.pool_cap, h.pool_cap));
  if (doc->pool) doc->pool_cap = h.pool_cap;
  const uint32_t decl_cap = decl_capacity(h.decl_count);
  if (decl_cap != 0 && format == format_all_decls) {
    // Read aside, not charged: the document keeps only some of them.
    doc->decls = static_cast<qel_ns_decl_rec *>(
        take(doc, 0, uint64_t(h.decl_count) * sizeof(qel_ns_decl_rec)));
    if (doc->decls) doc->decl_cap = h.decl_count;
  } else if (decl_cap != 0) {
    doc->decls = static_cast<qel_ns_decl_rec *>(
        take(doc, uint64_t(decl_cap) * QEL_NS_DECL_CHARGE,
             uint64_t(decl_cap) * sizeof(qel_ns_decl_rec)));
    if (doc->decls) doc->decl_cap = decl_cap;
  }
  return doc->status;
}

}  // namespace

void qel_image_seal(unsigned char *image, uint64_t size) {
  put64(image + size - checksum_size, checksum(image, size - checksum_size));
}

extern "C" {

uint64_t qel_document_saved_size(const qel_document *doc) {
  if (!doc || doc->status != QEL_OK || doc->node_count < 2) return 0;
  sink counter{nullptr};
  write_body(doc, counter);
  return header_size + counter.n + checksum_size;
}

qel_status qel_document_save(const qel_document *doc, void *out,
                             uint64_t size) {
  if (!out || size == 0 || size != qel_document_saved_size(doc))
    return QEL_ERR_INVALID_ARGUMENT;
  unsigned char *p = static_cast<unsigned char *>(out);
  write_header(doc, p);
  sink body{p + header_size};
  write_body(doc, body);
  qel_image_seal(p, size);
  return QEL_OK;
}

qel_status qel_document_restore(const void *data, uint64_t size,
                                qel_document **out, const char **why) {
  if (why) *why = nullptr;
  if (out) *out = nullptr;
  if (!data || !out) return QEL_ERR_INVALID_ARGUMENT;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  const char *reason = nullptr;
  header h{};
  if (size < header_size + checksum_size ||
      std::memcmp(p, magic, sizeof magic) != 0) {
    reason = "it is not a saved qelml document";
  } else if (get32(p + 8) != format_version &&
             get32(p + 8) != format_all_decls &&
             get32(p + 8) != format_with_decls) {
    reason = "it was saved in a format this version does not read";
  } else if ((get32(p + 8) != format_version) != (get32(p + 52) != 0)) {
    reason = "its declaration records do not match its format";
  } else if (get64(p + size - checksum_size) !=
             checksum(p, size - checksum_size)) {
    reason =
        "its checksum does not match (the bytes were changed or cut short)";
  } else {
    h = read_header(p);
    reason = check_header(h, size - header_size - checksum_size);
  }
  if (reason) {
    if (why) *why = reason;
    return QEL_ERR_INVALID_ARGUMENT;
  }

  qel_document *doc = doc_create(h.max_memory);
  if (!doc) return QEL_ERR_MEMORY;
  uint32_t *open = nullptr;
  const uint32_t format = get32(p + 8);
  qel_status status = allocate(doc, h, format);
  if (status == QEL_OK) {
    open =
        static_cast<uint32_t *>(qel_mem_alloc(sizeof(uint32_t) * h.node_count));
    if (!open) status = QEL_ERR_MEMORY;
  }
  if (status == QEL_OK) {
    doc->node_count = h.node_count;
    doc->attr_total = h.attr_total;
    doc->name_count = h.name_count;
    doc->pool_used = h.pool_used;
    doc->version_off = h.version_off;
    doc->version_len = h.version_len;
    doc->encoding_off = h.encoding_off;
    doc->encoding_len = h.encoding_len;
    doc->standalone = h.standalone;
    source in{p + header_size, p + size - checksum_size};
    reason = read_names(in, doc);
    if (!reason && uint64_t(in.end - in.p) < h.pool_used)
      reason = "it is truncated or has bytes added";
    if (!reason) {
      std::memcpy(doc->pool, in.p, static_cast<size_t>(h.pool_used));
      in.p += h.pool_used;
      reason = check_names(doc);
    }
    if (!reason) reason = read_nodes(in, doc, open);
    if (!reason) reason = read_decls(in, doc, h.decl_count, format);
    if (reason) status = QEL_ERR_INVALID_ARGUMENT;
  }
  if (status == QEL_OK && format == format_all_decls) {
    qel_ns_decl_rec *all = doc->decls;
    const uint32_t all_count = doc->decl_count;
    doc->decls = nullptr;
    doc->decl_count = doc->decl_cap = 0;
    reason = keep_used_decls(doc, all, all_count, &status);
  }
  qel_mem_free(open);
  if (status == QEL_OK && h.index_size != 0 &&
      !doc_rebuild_index(doc, h.index_size))
    status = doc->status;
  // The reading above keeps every number within the tables; the verifier
  // then refuses what the parser could never have produced.
  if (status == QEL_OK) status = doc_verify(doc, &reason);
  if (status != QEL_OK) {
    qel_document_free(doc);
    if (why) *why = reason;
    return status;
  }
  *out = doc;
  return QEL_OK;
}

}  // extern "C"
