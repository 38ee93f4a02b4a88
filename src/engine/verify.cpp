// The document verifier: whether a document is one the tree builder could
// have made from well-formed input.  Restoring a saved image runs it, since
// an image comes from outside and its checksum proves nothing; builds in the
// test configuration run it on every document they hand out.
//
// What the builder guarantees, and so what is checked:
//   tables   counts within capacities, the charge equal to what the
//            capacities cost, every name once in the index, every name once
//   nodes    node 0 the only document node; numbers in document order (each
//            parent an open ancestor of the node before); child and sibling
//            links that say the same as the parents; only document and
//            element nodes with children; one element and no text under
//            node 0; no empty text and no two texts side by side
//   strings  UTF-8 of characters XML allows (no NUL, no other controls but
//            tab, line feed and carriage return, no surrogates, U+FFFE or
//            U+FFFF); comments without "--" or a final "-"; instructions
//            whose data has no "?>" and does not start with white space
//   names    a local name and a prefix made of the characters Expat takes
//            in names (name_chars.h), without colon; a target not "xml" in
//            any case; a prefix only with a namespace, never xmlns, xml only
//            for the XML namespace and the XML namespace only for xml, never
//            the xmlns namespace; attributes not named xmlns, an unprefixed
//            one in no namespace, no two with one namespace and local name,
//            one namespace per prefix on one element
//   decls    see verify_ns_decls
// The serializer relies on all of it: a document that passes writes XML
// whose parse gives the same tree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "name_chars.h"

namespace {

constexpr char xml_ns[] = "http://www.w3.org/XML/1998/namespace";
constexpr char xmlns_ns[] = "http://www.w3.org/2000/xmlns/";

// Scratch memory: the engine's own (counted, and refused on request in
// tests) when restoring; the plain allocator when a test build checks its
// own documents, so that its allocation counts stay as they were.
struct scratch {
  bool counted;
  void *take(size_t bytes) const {
    return counted ? qel_mem_alloc(bytes) : std::malloc(bytes);
  }
  void give(void *block) const {
    if (counted)
      qel_mem_free(block);
    else
      std::free(block);
  }
};

struct text {
  const unsigned char *p;
  uint32_t n;
};

text pool_text(const qel_document *doc, uint32_t off, uint32_t len) {
  return text{reinterpret_cast<const unsigned char *>(doc->pool) + off, len};
}

bool same(text a, text b) {
  return a.n == b.n && (a.n == 0 || std::memcmp(a.p, b.p, a.n) == 0);
}

bool same(text a, const char *s) {
  return a.n == std::strlen(s) && std::memcmp(a.p, s, a.n) == 0;
}

int compare(text a, text b) {
  const int c = std::memcmp(a.p, b.p, std::min(a.n, b.n));
  if (c != 0 || a.n == b.n) return c;
  return a.n < b.n ? -1 : 1;
}

// Within the pool's used bytes and followed by its NUL, as every stored
// string is.
bool in_pool(const qel_document *doc, uint64_t off, uint64_t len) {
  return off + len < doc->pool_used && doc->pool[off + len] == '\0';
}

// Decodes one UTF-8 character at p[*i] (advancing *i); -1 when the bytes
// are not UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
int32_t next_char(const unsigned char *p, uint32_t n, uint32_t *i) {
  const uint32_t b = p[(*i)++];
  if (b < 0x80) return int32_t(b);
  uint32_t need, cp, min;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (n - *i < need) return -1;
  for (uint32_t k = 0; k < need; ++k) {
    const uint32_t c = p[(*i)++];
    if ((c & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return int32_t(cp);
}

bool xml_char(int32_t c) {
  if (c >= 0x20)
    return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
  return c == 0x09 || c == 0x0A || c == 0x0D;
}

enum chars_fault { chars_ok, chars_not_utf8, chars_forbidden };

chars_fault check_chars(text t) {
  uint32_t i = 0;
  while (i < t.n) {
    // Runs of printable ASCII, the usual content, byte by byte.
    if (t.p[i] >= 0x20 && t.p[i] < 0x80) {
      ++i;
      continue;
    }
    const int32_t c = next_char(t.p, t.n, &i);
    if (c < 0) return chars_not_utf8;
    if (!xml_char(c)) return chars_forbidden;
  }
  return chars_ok;
}

// 2: a name may start with c; 1: c may follow; 0: neither.
int name_class(int32_t c) {
  if (c < 0) return 0;
  const qel_name_range *lo = qel_name_ranges;
  const qel_name_range *hi =
      qel_name_ranges + sizeof qel_name_ranges / sizeof qel_name_ranges[0];
  while (lo < hi) {
    const qel_name_range *mid = lo + (hi - lo) / 2;
    if (uint32_t(c) > mid->last)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == qel_name_ranges +
                sizeof qel_name_ranges / sizeof qel_name_ranges[0] ||
      uint32_t(c) < lo->first)
    return 0;
  return lo->start ? 2 : 1;
}

// A name without colon, as Expat reads names with namespaces on.
bool ncname(text t) {
  if (t.n == 0) return false;
  uint32_t i = 0;
  if (name_class(next_char(t.p, t.n, &i)) != 2) return false;
  while (i < t.n)
    if (name_class(next_char(t.p, t.n, &i)) == 0) return false;
  return true;
}

// "xml" in any mix of cases: a target Expat refuses.
bool reserved_target(text t) {
  return t.n == 3 && (t.p[0] | 0x20) == 'x' && (t.p[1] | 0x20) == 'm' &&
         (t.p[2] | 0x20) == 'l';
}

struct name_parts {
  text uri, local, prefix;
};

name_parts parts_of(const qel_document *doc, uint32_t i) {
  const qel_name_rec &m = doc->names[i];
  return name_parts{pool_text(doc, m.uri_off, m.uri_len),
                    pool_text(doc, m.local_off, m.local_len),
                    pool_text(doc, m.prefix_off, m.prefix_len)};
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

const char *verify_tables(const qel_document *doc) {
  if (doc->node_count < 2 || !doc->nodes) return "it has fewer than two nodes";
  if (doc->node_count > doc->node_cap || doc->attr_total > doc->attr_cap ||
      doc->name_count > doc->name_cap || doc->decl_count > doc->decl_cap ||
      doc->pool_used > doc->pool_cap || doc->pool_used > UINT32_MAX ||
      (doc->attr_total && !doc->attrs) || (doc->name_count && !doc->names) ||
      (doc->decl_count && !doc->decls) || (doc->pool_used && !doc->pool))
    return "a table's size does not fit its contents";
  const uint64_t charged = uint64_t(doc->node_cap) * QEL_NODE_CHARGE +
                           uint64_t(doc->attr_cap) * QEL_ATTR_CHARGE +
                           uint64_t(doc->name_cap) * QEL_NAME_CHARGE +
                           uint64_t(doc->index_size) * QEL_INDEX_CHARGE +
                           doc->pool_cap +
                           uint64_t(doc->decl_cap) * QEL_NS_DECL_CHARGE;
  if (charged != doc->mem_used || doc->mem_used > doc->max_memory)
    return "its memory charge does not match its tables";
  return nullptr;
}

// Every name once in the index, and no two names alike: looking a name up
// finds that name, so an equal one cannot stand before it in its probe
// sequence, nor it before an equal one.
const char *verify_names_indexed(const qel_document *doc) {
  const uint32_t size = doc->index_size;
  if (size == 0 || (size & (size - 1)) != 0 || !doc->index ||
      doc->name_count >= size)
    return "the name index does not fit the names";
  uint32_t used = 0;
  for (uint32_t s = 0; s < size; ++s) {
    if (doc->index[s] > doc->name_count)
      return "the name index does not fit the names";
    used += doc->index[s] != 0;
  }
  if (used != doc->name_count) return "the name index does not fit the names";
  for (uint32_t i = 0; i < doc->name_count; ++i) {
    const name_parts a = parts_of(doc, i);
    const qel_qname q = {
        {reinterpret_cast<const char *>(a.uri.p), a.uri.n},
        {reinterpret_cast<const char *>(a.local.p), a.local.n},
        {reinterpret_cast<const char *>(a.prefix.p), a.prefix.n}};
    for (uint32_t h = qname_hash(&q) & (size - 1);; h = (h + 1) & (size - 1)) {
      const uint32_t slot = doc->index[h];
      if (slot == 0) return "the name index does not fit the names";
      if (slot - 1 == i) break;
      const name_parts b = parts_of(doc, slot - 1);
      if (same(a.uri, b.uri) && same(a.local, b.local) &&
          same(a.prefix, b.prefix))
        return "a name is stored twice";
    }
  }
  return nullptr;
}

// What every use of a name needs: its strings in the pool, an XML name with
// at most one colon, and namespace data the parser can give.
const char *verify_name(const qel_document *doc, uint32_t i) {
  const qel_name_rec &m = doc->names[i];
  if (!in_pool(doc, m.uri_off, m.uri_len) ||
      !in_pool(doc, m.local_off, m.local_len) ||
      !in_pool(doc, m.prefix_off, m.prefix_len))
    return "a name is out of range";
  const name_parts n = parts_of(doc, i);
  if (!ncname(n.local) || (n.prefix.n != 0 && !ncname(n.prefix)))
    return "a name is not an XML name";
  switch (check_chars(n.uri)) {
    case chars_not_utf8:
      return "a namespace name is not valid UTF-8";
    case chars_forbidden:
      return "a namespace name holds a character XML does not allow";
    case chars_ok:
      break;
  }
  if (same(n.prefix, "xmlns")) return "a name has the prefix xmlns";
  if (n.prefix.n != 0 && n.uri.n == 0)
    return "a name has a prefix but no namespace";
  if (same(n.prefix, "xml") != same(n.uri, xml_ns))
    return "the prefix xml and the XML namespace do not go together";
  if (same(n.uri, xmlns_ns)) return "a name is in the xmlns namespace";
  return nullptr;
}

const char *verify_xml_decl(const qel_document *doc) {
  if (doc->standalone < -1 || doc->standalone > 1)
    return "its XML declaration is malformed";
  if (doc->version_len == 0)
    return doc->encoding_len == 0 && doc->standalone == -1
               ? nullptr
               : "its XML declaration is malformed";
  if (!in_pool(doc, doc->version_off, doc->version_len) ||
      (doc->encoding_len != 0 &&
       !in_pool(doc, doc->encoding_off, doc->encoding_len)))
    return "its XML declaration is out of range";
  // The characters Expat takes in a version and in an encoding name.
  const text v = pool_text(doc, doc->version_off, doc->version_len);
  for (uint32_t k = 0; k < v.n; ++k) {
    const unsigned char c = v.p[k];
    const bool alnum =
        ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != '_' && c != ':' && c != '-')
      return "its XML declaration is malformed";
  }
  const text e = pool_text(doc, doc->encoding_off, doc->encoding_len);
  for (uint32_t k = 0; k < e.n; ++k) {
    const unsigned char c = e.p[k];
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!letter && (k == 0 || !((c >= '0' && c <= '9') || c == '.' ||
                                c == '_' || c == '-')))
      return "its XML declaration is malformed";
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

const char *chars_reason(chars_fault f, const char *not_utf8,
                         const char *forbidden) {
  return f == chars_not_utf8    ? not_utf8
         : f == chars_forbidden ? forbidden
                                : nullptr;
}

const char *verify_leaf(const qel_document *doc, const qel_node_rec &r) {
  if (r.attr_first != 0 || r.attr_count != 0)
    return "a node other than an element has attributes";
  if (!in_pool(doc, r.text_off, r.text_len))
    return "a node's text is out of range";
  const text t = pool_text(doc, r.text_off, r.text_len);
  const char *why = nullptr;
  switch (r.kind) {
    case QEL_NODE_TEXT:
      if (r.name != QEL_NONE) return "a text node has a name";
      if (t.n == 0) return "a text node is empty";
      why = chars_reason(check_chars(t), "a text is not valid UTF-8",
                         "a text holds a character XML does not allow");
      break;
    case QEL_NODE_COMMENT:
      if (r.name != QEL_NONE) return "a comment has a name";
      why = chars_reason(check_chars(t), "a comment is not valid UTF-8",
                         "a comment holds a character XML does not allow");
      if (!why && t.n != 0 && t.p[t.n - 1] == '-')
        return "a comment ends with \"-\"";
      for (uint32_t k = 0; !why && k + 1 < t.n; ++k)
        if (t.p[k] == '-' && t.p[k + 1] == '-') return "a comment holds \"--\"";
      break;
    default: {  // QEL_NODE_PI
      if (r.name >= doc->name_count)
        return "a processing instruction's target is out of range";
      const name_parts n = parts_of(doc, r.name);
      if (n.uri.n != 0 || n.prefix.n != 0 || reserved_target(n.local))
        return "a processing instruction's target is not allowed";
      why = chars_reason(
          check_chars(t), "a processing instruction is not valid UTF-8",
          "a processing instruction holds a character XML does not allow");
      if (!why && t.n != 0 &&
          (t.p[0] == ' ' || t.p[0] == '\t' || t.p[0] == '\n' || t.p[0] == '\r'))
        return "a processing instruction's data starts with white space";
      for (uint32_t k = 0; !why && k + 1 < t.n; ++k)
        if (t.p[k] == '?' && t.p[k + 1] == '>')
          return "a processing instruction's data holds \"?>\"";
    }
  }
  return why;
}

// What the attribute checks know of the document as a whole.  The usual
// document has no two names with one namespace and local name (differing
// in prefix) and no prefix with two namespaces; then two attributes share
// an expanded name only by sharing a name record, and no element can use
// one prefix for two namespaces, so the checks compare numbers, not bytes.
struct attr_rules {
  uint32_t *work;  // room for max(attributes of one element + 1, names)
  bool expanded_shared;
  bool prefix_shared;
};

void find_shared_names(const qel_document *doc, attr_rules *rules) {
  uint32_t *w = rules->work;
  const uint32_t n = doc->name_count;
  for (uint32_t i = 0; i < n; ++i) w[i] = i;
  std::sort(w, w + n, [doc](uint32_t x, uint32_t y) {
    const name_parts p = parts_of(doc, x), q = parts_of(doc, y);
    const int c = compare(p.uri, q.uri);
    return c != 0 ? c < 0 : compare(p.local, q.local) < 0;
  });
  for (uint32_t i = 1; i < n && !rules->expanded_shared; ++i) {
    const name_parts x = parts_of(doc, w[i - 1]), y = parts_of(doc, w[i]);
    rules->expanded_shared = same(x.uri, y.uri) && same(x.local, y.local);
  }
  std::sort(w, w + n, [doc](uint32_t x, uint32_t y) {
    const name_parts p = parts_of(doc, x), q = parts_of(doc, y);
    const int c = compare(p.prefix, q.prefix);
    return c != 0 ? c < 0 : compare(p.uri, q.uri) < 0;
  });
  for (uint32_t i = 1; i < n && !rules->prefix_shared; ++i) {
    const name_parts x = parts_of(doc, w[i - 1]), y = parts_of(doc, w[i]);
    rules->prefix_shared =
        x.prefix.n != 0 && same(x.prefix, y.prefix) && !same(x.uri, y.uri);
  }
}

bool same_expanded(const qel_document *doc, uint32_t a, uint32_t b) {
  const name_parts x = parts_of(doc, a), y = parts_of(doc, b);
  return same(x.uri, y.uri) && same(x.local, y.local);
}

bool prefix_clash(const qel_document *doc, uint32_t a, uint32_t b) {
  const name_parts x = parts_of(doc, a), y = parts_of(doc, b);
  return x.prefix.n != 0 && same(x.prefix, y.prefix) && !same(x.uri, y.uri);
}

// Whether two of the k names in w (which may be reordered) are alike: the
// same number, or by equal() when given.
template <typename Less, typename Equal>
bool any_alike(uint32_t *w, uint32_t k, Less less, Equal equal) {
  if (k <= 16) {
    for (uint32_t a = 0; a < k; ++a)
      for (uint32_t b = a + 1; b < k; ++b)
        if (equal(w[a], w[b])) return true;
    return false;
  }
  std::sort(w, w + k, less);
  for (uint32_t a = 1; a < k; ++a)
    if (equal(w[a - 1], w[a])) return true;
  return false;
}

// An element's attributes as the parser reports them: names that an
// attribute may have, values of allowed characters, no two with one
// namespace and local name, and one namespace for each prefix the element
// and its attributes use.
const char *verify_attributes(const qel_document *doc, const qel_node_rec &r,
                              const attr_rules &rules) {
  const qel_attr_rec *attrs = doc->attrs + r.attr_first;
  const uint32_t k = r.attr_count;
  for (uint32_t a = 0; a < k; ++a) {
    if (attrs[a].name >= doc->name_count)
      return "an attribute's name is out of range";
    const name_parts n = parts_of(doc, attrs[a].name);
    if (n.prefix.n == 0 && n.uri.n != 0)
      return "an unprefixed attribute has a namespace";
    if (n.prefix.n == 0 && same(n.local, "xmlns"))
      return "an attribute is named xmlns";
    if (!in_pool(doc, attrs[a].value_off, attrs[a].value_len))
      return "an attribute is out of range";
    const char *why = chars_reason(
        check_chars(pool_text(doc, attrs[a].value_off, attrs[a].value_len)),
        "an attribute value is not valid UTF-8",
        "an attribute value holds a character XML does not allow");
    if (why) return why;
  }
  if (k < 2 && !rules.prefix_shared) return nullptr;
  uint32_t *w = rules.work;
  for (uint32_t a = 0; a < k; ++a) w[a] = attrs[a].name;
  auto by_number = [](uint32_t x, uint32_t y) { return x < y; };
  bool twice;
  if (rules.expanded_shared) {
    twice = any_alike(
        w, k,
        [doc](uint32_t x, uint32_t y) {
          const name_parts p = parts_of(doc, x), q = parts_of(doc, y);
          const int c = compare(p.uri, q.uri);
          return c != 0 ? c < 0 : compare(p.local, q.local) < 0;
        },
        [doc](uint32_t x, uint32_t y) { return same_expanded(doc, x, y); });
  } else {
    twice = any_alike(w, k, by_number,
                      [](uint32_t x, uint32_t y) { return x == y; });
  }
  if (twice) return "an element has two attributes of the same name";
  if (!rules.prefix_shared) return nullptr;
  w[k] = r.name;
  if (any_alike(
          w, k + 1,
          [doc](uint32_t x, uint32_t y) {
            return compare(parts_of(doc, x).prefix, parts_of(doc, y).prefix) <
                   0;
          },
          [doc](uint32_t x, uint32_t y) { return prefix_clash(doc, x, y); }))
    return "a prefix stands for two namespaces on one element";
  return nullptr;
}

// One pass in node order.  The nodes from n - 1 up to n's parent p are the
// path that n's start closes: each of them but p is complete, so its last
// child (the node below it on the path, or none for n - 1) and its next
// sibling (none, or n for the child of p) are known.  Each node is closed
// once, so the pass is linear.
const char *verify_nodes(const qel_document *doc, const attr_rules &rules) {
  const qel_node_rec *nodes = doc->nodes;
  const qel_node_rec &top = nodes[0];
  if (top.kind != QEL_NODE_DOCUMENT || top.parent != QEL_NONE ||
      top.next_sibling != QEL_NONE || top.name != QEL_NONE ||
      top.text_off != 0 || top.text_len != 0 || top.attr_first != 0 ||
      top.attr_count != 0)
    return "node 0 is not a document node";
  uint32_t next_attr = 0, roots = 0;
  const uint32_t count = doc->node_count;
  for (uint32_t n = 1; n <= count; ++n) {
    // n == count closes everything that is still open.
    const uint32_t p = n < count ? nodes[n].parent : QEL_NONE;
    if (n < count) {
      if (p >= n) return "a node's parent does not precede it";
      if (nodes[p].kind != QEL_NODE_ELEMENT &&
          nodes[p].kind != QEL_NODE_DOCUMENT)
        return "a node has a parent that cannot have children";
    }
    uint32_t x = n - 1, below = QEL_NONE;
    while (x != p) {
      if (p != QEL_NONE && x < p)
        return "a node's parent is not open where it starts";
      if (nodes[x].last_child != below ||
          (below == QEL_NONE) != (nodes[x].first_child == QEL_NONE))
        return "a node's children are not linked in order";
      if (below != QEL_NONE && nodes[below].next_sibling != QEL_NONE)
        return "a node's children are not linked in order";
      below = x;
      if (x == 0) break;
      x = nodes[x].parent;
    }
    if (n == count) break;
    if (below == QEL_NONE ? nodes[p].first_child != n
                          : nodes[below].next_sibling != n)
      return "a node's children are not linked in order";

    const qel_node_rec &r = nodes[n];
    if (r.kind == QEL_NODE_DOCUMENT || r.kind > QEL_NODE_PI)
      return "a node has an unknown kind";
    if (p == 0) {
      if (r.kind == QEL_NODE_TEXT)
        return "it has text outside the root element";
      if (r.kind == QEL_NODE_ELEMENT && ++roots > 1)
        return "it has two root elements";
    }
    if (r.kind == QEL_NODE_TEXT && below != QEL_NONE &&
        nodes[below].kind == QEL_NODE_TEXT)
      return "two text nodes follow each other";
    const char *why = nullptr;
    if (r.kind == QEL_NODE_ELEMENT) {
      if (r.name >= doc->name_count) return "an element's name is out of range";
      if (r.text_off != 0 || r.text_len != 0) return "an element has text";
      if (r.attr_count == 0 ? r.attr_first != 0
                            : r.attr_first != next_attr ||
                                  r.attr_count > doc->attr_total - next_attr)
        return "an element's attributes are out of range";
      next_attr += r.attr_count;
      why = verify_attributes(doc, r, rules);
    } else {
      why = verify_leaf(doc, r);
    }
    if (why) return why;
  }
  if (roots == 0) return "it has no root element";
  if (next_attr != doc->attr_total) return "attributes belong to no element";
  return nullptr;
}

// ---------------------------------------------------------------------------
// Namespace declarations
// ---------------------------------------------------------------------------

// The declaration table, on its own so that it can change with the formats
// that carry it.  Each record is one the parser can report: on an element,
// in node order, a prefix that is an XML name other than xmlns (or empty for
// the default namespace), a namespace name of allowed characters that is
// empty only for the default namespace, xml only with the XML namespace and
// that namespace only with xml, never the xmlns namespace, and no prefix
// twice on one element.  With every declaration of the source kept, each
// prefixed name (and each unprefixed element name) has the namespace the
// declarations in force give its prefix, xml its own namespace; a document
// without records (built from events without them, or saved before they
// were kept) is not held to that.
struct prefix_slot {
  uint32_t off, len;  // the prefix's bytes in the pool; len 0 with off 1: free
  uint32_t top;       // the record in force, or QEL_NONE
};

struct decl_walk {
  const qel_document *doc;
  prefix_slot *slots;
  uint32_t mask;
  uint32_t *hidden;   // per record: the record it hides
  uint32_t *slot_of;  // per record: its prefix's slot
  // Elements whose records are in force, innermost last, as pairs: the
  // element and its first record.
  uint32_t *open;
  uint32_t depth;
  // Whether names are held to the declarations in force.  Off: the table
  // keeps only the declarations that QNames in content use, so a name may
  // be bound by a declaration that was not kept.  Kept for a table that
  // would hold every declaration of the source.
  bool names_in_force;
  // Prefixes found lately, by the address of their bytes: a name's prefix
  // is one pool string for all its uses, so most lookups hit here without
  // hashing.  Only slots in use are kept; they never move or empty.
  struct {
    const unsigned char *p;
    uint32_t n;
    prefix_slot *slot;
  } recent[16];
};

text decl_prefix(const qel_document *doc, const qel_ns_decl_rec &d) {
  return pool_text(doc, d.prefix_off, d.prefix_len);
}

text decl_uri(const qel_document *doc, const qel_ns_decl_rec &d) {
  return pool_text(doc, d.uri_off, d.uri_len);
}

prefix_slot *find_slot(decl_walk *w, text prefix) {
  auto &seen = w->recent[(reinterpret_cast<uintptr_t>(prefix.p) *
                          uint64_t(0x9E3779B97F4A7C15)) >>
                         60];
  if (seen.p == prefix.p && seen.n == prefix.n && seen.slot) return seen.slot;
  const qel_qname q = {
      {"", 0}, {reinterpret_cast<const char *>(prefix.p), prefix.n}, {"", 0}};
  for (uint32_t h = qname_hash(&q) & w->mask;; h = (h + 1) & w->mask) {
    prefix_slot &s = w->slots[h];
    if (s.len == 0 && s.off == 1) return &s;
    if (same(pool_text(w->doc, s.off, s.len), prefix)) {
      seen.p = prefix.p;
      seen.n = prefix.n;
      seen.slot = &s;
      return &s;
    }
  }
}

// The namespace a prefix stands for where the walk is; false when no record
// binds it (the xml prefix is always bound).
bool resolve(decl_walk *w, text prefix, text *uri) {
  const prefix_slot *s = find_slot(w, prefix);
  if (s->top == QEL_NONE || (s->len == 0 && s->off == 1)) {
    if (same(prefix, "xml")) {
      *uri = text{reinterpret_cast<const unsigned char *>(xml_ns),
                  uint32_t(sizeof xml_ns - 1)};
      return true;
    }
    *uri = text{nullptr, 0};
    return prefix.n == 0;
  }
  *uri = decl_uri(w->doc, w->doc->decls[s->top]);
  return true;
}

const char *verify_decl_record(const qel_document *doc,
                               const qel_ns_decl_rec &d, uint32_t previous) {
  if (d.node >= doc->node_count ||
      doc->nodes[d.node].kind != QEL_NODE_ELEMENT || d.node < previous)
    return "a namespace declaration is out of range";
  if ((d.prefix_len != 0 && !in_pool(doc, d.prefix_off, d.prefix_len)) ||
      (d.uri_len != 0 && !in_pool(doc, d.uri_off, d.uri_len)))
    return "a namespace declaration is out of range";
  const text prefix = decl_prefix(doc, d), uri = decl_uri(doc, d);
  if (prefix.n != 0 && !ncname(prefix))
    return "a namespace declaration's prefix is not an XML name";
  if (same(prefix, "xmlns"))
    return "a namespace declaration binds the prefix xmlns";
  if (prefix.n != 0 && uri.n == 0)
    return "a namespace declaration undeclares a prefix";
  const char *why =
      chars_reason(check_chars(uri), "a namespace name is not valid UTF-8",
                   "a namespace name holds a character XML does not allow");
  if (why) return why;
  if (same(prefix, "xml") != same(uri, xml_ns))
    return "the prefix xml and the XML namespace do not go together";
  if (same(uri, xmlns_ns))
    return "a namespace declaration binds the xmlns namespace";
  return nullptr;
}

const char *check_in_force(decl_walk *w, uint32_t name) {
  const name_parts n = parts_of(w->doc, name);
  text uri;
  if (!resolve(w, n.prefix, &uri))
    return "a name has a prefix that no declaration binds";
  if (!same(uri, n.uri))
    return "a name's namespace is not the one its prefix is bound to";
  return nullptr;
}

// As check_in_force, for a prefix that a record of the element itself binds.
const char *check_own(decl_walk *w, uint32_t name) {
  const name_parts n = parts_of(w->doc, name);
  if (n.prefix.n == 0) return nullptr;
  const prefix_slot *s = find_slot(w, n.prefix);
  if (s->top == QEL_NONE || (s->len == 0 && s->off == 1)) return nullptr;
  const uint32_t element = w->open[2 * (w->depth - 1)];
  if (w->doc->decls[s->top].node != element) return nullptr;
  if (!same(decl_uri(w->doc, w->doc->decls[s->top]), n.uri))
    return "a name's namespace is not the one its prefix is bound to";
  return nullptr;
}

const char *walk_decls(decl_walk *w) {
  const qel_document *doc = w->doc;
  uint32_t k = 0;
  for (uint32_t n = 1; n < doc->node_count; ++n) {
    const qel_node_rec &r = doc->nodes[n];
    if (r.kind != QEL_NODE_ELEMENT) continue;
    // Elements that do not contain n have ended: their records go.
    // Records are taken back in the reverse order, so each puts back the
    // one it hid.
    while (w->depth != 0 && w->open[2 * (w->depth - 1)] > r.parent) {
      --w->depth;
      const uint32_t e = w->open[2 * w->depth];
      const uint32_t first = w->open[2 * w->depth + 1];
      uint32_t end = first;
      while (end < k && doc->decls[end].node == e) ++end;
      for (uint32_t j = end; j-- > first;)
        w->slots[w->slot_of[j]].top = w->hidden[j];
    }
    if (k < doc->decl_count && doc->decls[k].node == n) {
      w->open[2 * w->depth] = n;
      w->open[2 * w->depth + 1] = k;
      ++w->depth;
      for (; k < doc->decl_count && doc->decls[k].node == n; ++k) {
        const text prefix = decl_prefix(doc, doc->decls[k]);
        prefix_slot *s = find_slot(w, prefix);
        if (s->len == 0 && s->off == 1) {
          s->off = doc->decls[k].prefix_off;
          s->len = prefix.n;
          s->top = QEL_NONE;
          if (prefix.n == 0) s->off = 0;  // the default namespace's slot
        }
        if (s->top != QEL_NONE && doc->decls[s->top].node == n)
          return "an element declares one prefix twice";
        w->hidden[k] = s->top;
        w->slot_of[k] = static_cast<uint32_t>(s - w->slots);
        s->top = k;
      }
    }
    if (!w->names_in_force) {
      // A kept record is still the element's own declaration: its own name
      // and attributes with that prefix are in that namespace.
      const char *why = nullptr;
      if (w->depth != 0 && w->open[2 * (w->depth - 1)] == n) {
        why = check_own(w, r.name);
        for (uint32_t a = 0; !why && a < r.attr_count; ++a) {
          const uint32_t m = doc->attrs[r.attr_first + a].name;
          if (doc->names[m].prefix_len != 0) why = check_own(w, m);
        }
      }
      if (why) return why;
      continue;
    }
    const char *why = check_in_force(w, r.name);
    for (uint32_t a = 0; !why && a < r.attr_count; ++a) {
      const uint32_t m = doc->attrs[r.attr_first + a].name;
      if (doc->names[m].prefix_len != 0) why = check_in_force(w, m);
    }
    if (why) return why;
  }
  return nullptr;
}

qel_status verify_ns_decls(const qel_document *doc, const scratch &mem,
                           const char **why) {
  const uint32_t count = doc->decl_count;
  for (uint32_t k = 0; k < count; ++k) {
    *why =
        verify_decl_record(doc, doc->decls[k], k ? doc->decls[k - 1].node : 0);
    if (*why) return QEL_ERR_INVALID_ARGUMENT;
  }
  if (count == 0) return QEL_OK;
  // Slots for every prefix and the default namespace, at most half full.
  uint64_t slots = 16;
  while (slots < 2 * (uint64_t(count) + 1)) slots *= 2;
  const uint64_t bytes = slots * sizeof(prefix_slot) + 4 * uint64_t(count) * 4;
  if (bytes > SIZE_MAX) return QEL_ERR_MEMORY;
  void *block = mem.take(static_cast<size_t>(bytes));
  if (!block) return QEL_ERR_MEMORY;
  decl_walk w;
  w.doc = doc;
  w.slots = static_cast<prefix_slot *>(block);
  w.mask = static_cast<uint32_t>(slots - 1);
  w.hidden = reinterpret_cast<uint32_t *>(w.slots + slots);
  w.slot_of = w.hidden + count;
  w.open = w.slot_of + count;
  w.depth = 0;
  w.names_in_force = false;
  std::memset(w.recent, 0, sizeof w.recent);
  for (uint64_t s = 0; s < slots; ++s) w.slots[s] = prefix_slot{1, 0, QEL_NONE};
  *why = walk_decls(&w);
  mem.give(block);
  return *why ? QEL_ERR_INVALID_ARGUMENT : QEL_OK;
}

qel_status verify(const qel_document *doc, const scratch &mem,
                  const char **why) {
  *why = verify_tables(doc);
  for (uint32_t i = 0; !*why && i < doc->name_count; ++i)
    *why = verify_name(doc, i);
  // The names' strings are known to be in the pool now.
  if (!*why) *why = verify_names_indexed(doc);
  if (!*why) *why = verify_xml_decl(doc);
  if (*why) return QEL_ERR_INVALID_ARGUMENT;
  // Room for the names, and for one element's attributes and its name.
  // Counts past the table are refused before their attributes are read.
  uint32_t most = 0;
  for (uint32_t n = 1; n < doc->node_count; ++n)
    if (doc->nodes[n].attr_count <= doc->attr_total)
      most = std::max(most, doc->nodes[n].attr_count);
  const size_t room = std::max(size_t(most) + 1, size_t(doc->name_count));
  attr_rules rules{static_cast<uint32_t *>(mem.take(room * 4)), false, false};
  if (!rules.work) return QEL_ERR_MEMORY;
  find_shared_names(doc, &rules);
  *why = verify_nodes(doc, rules);
  mem.give(rules.work);
  if (*why) return QEL_ERR_INVALID_ARGUMENT;
  return verify_ns_decls(doc, mem, why);
}

}  // namespace

qel_status doc_verify(const qel_document *doc, const char **why) {
  *why = nullptr;
  return verify(doc, scratch{true}, why);
}

#if defined(QEL_VERIFY_BUILDS)
void doc_assert_valid(const qel_document *doc) {
  const char *why = nullptr;
  if (verify(doc, scratch{false}, &why) == QEL_ERR_INVALID_ARGUMENT) {
    std::fprintf(stderr,
                 "qelml: the builder made a document the verifier "
                 "refuses: %s\n",
                 why);
    std::abort();
  }
}
#endif
