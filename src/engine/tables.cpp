// Linked tables: each record becomes a row of table 0, and each child
// table's path, evaluated from a row of its parent table, gives that table's
// rows, in document order.  Fields are XPath expressions evaluated from the
// row's element; a field may keep every match instead of the first.
//
// Records come from the record extractor (a stream) or from a document the
// caller holds; both go through tables_record, so the two give the same
// rows.  The tables own nothing of R: the caller takes held rows and drops
// them a record at a time.
//
// With QEL_TABLES_UNPLACED, fields and child paths that are plain child
// paths ("a/b", "a/@x", "@x", ".") form a tree per table, and every
// attribute and every element with text of its own that no column takes
// (a repeat past the first match, a name the tree lacks, text where the
// tree had none) becomes a row of the last table, the unplaced values.
#include "tables.h"

#include <cstdio>
#include <utility>

#include "rows.h"
#include "xpath.h"

namespace {

template <class T>
struct arr {
  T *p = nullptr;
  uint64_t n = 0;
  uint64_t cap = 0;
  bool reserve(uint64_t want) {
    if (want <= cap) return true;
    uint64_t c = cap ? cap : 16;
    while (c < want) c *= 2;
    if (c > SIZE_MAX / sizeof(T)) return false;
    T *q = static_cast<T *>(qel_mem_realloc(p, c * sizeof(T)));
    if (!q) return false;
    p = q;
    cap = c;
    return true;
  }
  bool push(const T &v) {
    if (n == cap && !reserve(n + 1)) return false;
    p[n++] = v;
    return true;
  }
  void release() {
    qel_mem_free(p);
    p = nullptr;
    n = cap = 0;
  }
};

struct row_rec {
  uint64_t id;      // 1-based over the whole input
  uint64_t parent;  // the parent row's id; 0 for records
  uint64_t record;  // the record's number, 0-based over the whole input
  uint64_t slot;    // first of the row's n_fields slots
  uint32_t node;    // the row's element in the record's document
  // Unplaced values: the table of the row they stand under (parent is
  // that row's id) and their element's number in document order within
  // the record (the record's own element is 1).
  uint32_t table;
  uint64_t position;
};

struct slot_rec {
  uint64_t first;  // first value
  uint64_t count;  // values; a single field has 0 (absent) or 1
};

struct value_rec {
  uint64_t off;
  uint64_t len;
};

// A node of a table's tree of plain paths.
struct trie_node {
  uint32_t first_child;  // in tables_state::trie; QEL_NONE for none
  uint32_t next;
  uint32_t parent;
  uint32_t name_off, name_len;  // local name (elements) or local name
  uint32_t uri_off, uri_len;    // attributes, pinned elements: namespace
  uint8_t attribute;
  uint8_t pinned;    // an element step that matches one namespace only
  uint8_t has_text;  // a field takes this element's text
  uint32_t table;    // a child table starts here; QEL_NONE otherwise
  uint32_t field;    // the field of its table that takes it; QEL_NONE
  uint64_t stamp;    // id of the row that took this node's value, + 1
};

// An element on the way through a row's subtree, with its node in the
// table's tree of plain paths (QEL_NONE below names the tree lacks).
struct walk_frame {
  uint32_t node;
  uint32_t trie;
};

struct table_state {
  qel_xpath *path;
  uint32_t parent;
  uint32_t n_fields;
  qel_xpath **fields;
  qel_plain_fields *plain;  // the fields read without the evaluator
  uint8_t *multiple;
  uint32_t trie_root;  // QEL_NONE without the unplaced check
  arr<row_rec> rows;
  arr<slot_rec> slots;
  arr<value_rec> values;
  qel_bytes bytes;
  uint64_t first;    // rows before it have been dropped
  uint64_t next_id;  // ids handed out
  // The largest the four arrays have been together, in bytes, charged: they
  // change hands with a batch's (tables_hand_over), so they shrink and grow
  // again while the account only grows.
  uint64_t charged;
  // Where the current record's rows, slots, values and bytes start.
  uint64_t done, done_slots, done_values, done_bytes;
};

}  // namespace

struct qel_tables {
  qel_stream *stream;  // null for tables fed from documents only
  table_state *tables;
  uint32_t n_tables;  // the unplaced table included
  bool unplaced;
  bool all_records;  // added records inside records are kept too
  qel_xpath_eval *eval;
  uint64_t budget;  // the evaluator's, which plain fields keep within
  // Without a stream, the tables' own memory account (with one, the
  // stream's holds what the tables hold too).
  uint64_t mem_used, max_memory;
  uint64_t names_epoch;  // the stream's names the plain fields learnt
  arr<uint32_t> picked;  // a child path's elements, copied out of eval
  arr<trie_node> trie;
  // The trie's nodes by parent and name (node + 1; 0 empty), open
  // addressed under the keyed name hash, so that a row's children each find
  // their node in one probe however many names the tree has.
  arr<uint32_t> trie_slots;
  arr<walk_frame> walk;     // the stack of check_row, kept between rows
  arr<walk_frame> absorb;   // the stack of absorb_fields
  arr<uint32_t> chain;      // ancestors of a picked element, and whether each
  arr<uint8_t> chain_text;  // has text of its own, kept between picks
  qel_bytes names;          // names of the trie
  qel_bytes gather;         // string values gathered from several text nodes
  qel_bytes path;           // the path of an unplaced value
  uint64_t total;           // records completed
  uint64_t first_record;    // records before it have been dropped
  const qel_document *last_doc;  // nested records of added documents are
  uint32_t last_start;           // skipped: the last one taken and the end
  uint32_t last_end;             // of its subtree
  qel_status fault_status;
  char fault[256];
  qel_fault_site site;

  // Element numbers of the nodes of the record that ordinal_doc and
  // ordinal_record name (null: none yet).
  arr<uint32_t> ordinal;
  const qel_document *ordinal_doc;
  uint32_t ordinal_record;
};

namespace {

qel_status fail(qel_tables *t, qel_status st, const char *message) {
  return qel_keep_fault(t, st, message);
}

qel_status out_of_memory(qel_tables *t) {
  return fail(t, QEL_ERR_MEMORY, "out of memory");
}

// The string-value of a node-set member (an attribute or a node).
qel_slice member_value(qel_tables *t, const qel_document *doc,
                       qel_xpath_item item, bool *ok) {
  *ok = true;
  const uint32_t node = QEL_XPATH_ITEM_NODE(item);
  const uint32_t attr = QEL_XPATH_ITEM_ATTR(item);
  if (attr != 0) return qel_attr_at(doc, node, attr - 1).value;
  qel_slice v{"", 0};
  *ok = string_value(doc, node, &t->gather, &v);
  return v;
}

qel_status keep_value(qel_tables *t, table_state &tb, const char *data,
                      uint64_t len) {
  if (!tb.values.push(value_rec{tb.bytes.len, len}) ||
      !bytes_append(&tb.bytes, data, len))
    return out_of_memory(t);
  return QEL_OK;
}

// field is UINT32_MAX for the table's path.
qel_status eval_fault(qel_tables *t, qel_status st, const qel_xpath_error &e,
                      uint32_t table, uint32_t field) {
  if (st == QEL_ERR_MEMORY) return out_of_memory(t);
  char message[256];
  if (field == UINT32_MAX)
    std::snprintf(message, sizeof message, "table %u path: %.200s", table + 1,
                  e.message);
  else
    std::snprintf(message, sizeof message, "table %u, field %u: %.200s",
                  table + 1, field + 1, e.message);
  if (t->fault_status == QEL_OK) {
    t->site = qel_fault_site{};
    t->site.record = t->total + 1;
    t->site.table = table + 1;
    t->site.field = field == UINT32_MAX ? 0 : field + 1;
    t->site.xpath_code = e.code;
  }
  return fail(t, st, message);
}

// An evaluation that stopped on the cancel check ends the run as cancelled;
// it is not run again for its error record (see qel_xpath_cancelled).
qel_status eval_cancelled(qel_tables *t, uint32_t table, uint32_t field) {
  qel_xpath_error e;
  std::memset(&e, 0, sizeof e);
  std::snprintf(e.message, sizeof e.message, "evaluation cancelled");
  e.code = QEL_XPATH_E_CANCELLED;
  return eval_fault(t, QEL_ERR_CANCELLED, e, table, field);
}

qel_status eval_field(qel_tables *t, uint32_t ti, uint32_t f,
                      const qel_document *doc, uint32_t node, slot_rec *slot) {
  table_state &tb = t->tables[ti];
  slot->first = tb.values.n;
  slot->count = 0;
  qel_xpath_error e;
  if (tb.multiple[f]) {
    const qel_xpath_item *items = nullptr;
    uint64_t count = 0;
    qel_status st = qel_xpath_nodes(t->eval, tb.fields[f], doc, node, &items,
                                    &count, nullptr);
    // The error record is filled only on a second run after a failure
    // (filling it costs a formatted message); memory is not retried.
    if (st == QEL_ERR_MEMORY) return out_of_memory(t);
    if (st != QEL_OK && qel_xpath_cancelled(t->eval))
      return eval_cancelled(t, ti, f);
    if (st != QEL_OK) {
      st =
          qel_xpath_nodes(t->eval, tb.fields[f], doc, node, &items, &count, &e);
      if (st != QEL_OK) return eval_fault(t, st, e, ti, f);
    }
    for (uint64_t i = 0; i < count; ++i) {
      bool ok = true;
      const qel_slice v = member_value(t, doc, items[i], &ok);
      if (!ok) return out_of_memory(t);
      qel_status k = keep_value(t, tb, v.data, v.len);
      if (k != QEL_OK) return k;
    }
    slot->count = count;
    return QEL_OK;
  }
  if (plain_field_fits(tb.plain, f, doc, node, t->budget)) {
    const uint64_t start = tb.bytes.len;
    const int found = plain_field(tb.plain, f, doc, node, &tb.bytes);
    if (found < 0) return out_of_memory(t);
    if (found == 0) return QEL_OK;
    if (!tb.values.push(value_rec{start, tb.bytes.len - start})) {
      tb.bytes.len = start;
      return out_of_memory(t);
    }
    slot->count = 1;
    return QEL_OK;
  }
  qel_slice v;
  int32_t empty = 0;
  qel_status st =
      qel_xpath_string(t->eval, tb.fields[f], doc, node, &v, &empty, nullptr);
  if (st == QEL_ERR_MEMORY) return out_of_memory(t);
  if (st != QEL_OK && qel_xpath_cancelled(t->eval))
    return eval_cancelled(t, ti, f);
  if (st != QEL_OK) {
    st = qel_xpath_string(t->eval, tb.fields[f], doc, node, &v, &empty, &e);
    if (st != QEL_OK) return eval_fault(t, st, e, ti, f);
  }
  if (empty) return QEL_OK;
  slot->count = 1;
  return keep_value(t, tb, v.data, v.len);
}

// Charges what the arrays of table tb grew by since their largest.
qel_status charge_table(qel_tables *t, table_state &tb) {
  const uint64_t held = tb.rows.cap * sizeof(row_rec) +
                        tb.slots.cap * sizeof(slot_rec) +
                        tb.values.cap * sizeof(value_rec) + tb.bytes.cap;
  if (held <= tb.charged) return QEL_OK;
  const uint64_t more = held - tb.charged;
  bool ok;
  if (t->stream) {
    ok = stream_charge(t->stream, more);
  } else {
    ok = t->max_memory - t->mem_used >= more;
    if (ok) t->mem_used += more;
  }
  if (!ok)
    return fail(t, QEL_ERR_MEMORY_LIMIT,
                qel_status_string(QEL_ERR_MEMORY_LIMIT));
  tb.charged = held;
  return QEL_OK;
}

qel_status add_row(qel_tables *t, uint32_t ti, uint64_t parent,
                   const qel_document *doc, uint32_t node) {
  table_state &tb = t->tables[ti];
  const row_rec row{++tb.next_id, parent, t->total, tb.slots.n, node, 0, 0};
  if (!tb.rows.push(row) || !tb.slots.reserve(tb.slots.n + tb.n_fields))
    return out_of_memory(t);
  if (tb.plain) plain_fields_next_row(tb.plain);
  for (uint32_t f = 0; f < tb.n_fields; ++f) {
    slot_rec slot;
    qel_status st = eval_field(t, ti, f, doc, node, &slot);
    if (st != QEL_OK) return st;
    tb.slots.p[tb.slots.n++] = slot;
  }
  return charge_table(t, tb);
}

// ---------------------------------------------------------------------------
// Unplaced values
// ---------------------------------------------------------------------------

bool slice_is(const qel_tables *t, uint32_t off, uint32_t len, qel_slice s) {
  return s.len == len &&
         (len == 0 || std::memcmp(t->names.data + off, s.data, len) == 0);
}

uint32_t trie_hash(uint32_t at, bool attribute, const qel_qname &name) {
  qel_qname q{};
  q.uri = attribute ? name.uri : qel_slice{"", 0};
  q.local = name.local;
  q.prefix = {"", 0};
  const uint32_t h = qname_hash(&q) ^ (at * 0x9E3779B1u);
  return attribute ? ~h : h;
}

uint32_t trie_child(const qel_tables *t, uint32_t at, bool attribute,
                    const qel_qname &name) {
  if (at == QEL_NONE || t->trie_slots.n == 0) return QEL_NONE;
  const uint64_t mask = t->trie_slots.n - 1;
  for (uint64_t h = trie_hash(at, attribute, name) & mask;;
       h = (h + 1) & mask) {
    const uint32_t k = t->trie_slots.p[h];
    if (k == 0) return QEL_NONE;
    const trie_node &c = t->trie.p[k - 1];
    if (c.parent != at || (c.attribute != 0) != attribute) continue;
    if (!slice_is(t, c.name_off, c.name_len, name.local)) continue;
    if ((attribute || c.pinned) && !slice_is(t, c.uri_off, c.uri_len, name.uri))
      continue;
    return k - 1;
  }
}

// The path of a node (and attribute k + 1, or 0) below the record, in
// t->path: qualified names as written, joined by "/".
bool unplaced_path(qel_tables *t, const qel_document *doc, uint32_t record,
                   uint32_t node, uint32_t attr) {
  t->path.len = 0;
  // Collect the chain upwards, then write it downwards.
  uint32_t chain[64];
  uint32_t depth = 0;
  bool cut = false;
  for (uint32_t n = node; n != record && n != QEL_NONE;
       n = doc->nodes[n].parent) {
    if (depth == 64) {
      cut = true;
      break;
    }
    chain[depth++] = n;
  }
  if (cut && !bytes_append(&t->path, ".../", 4)) return false;
  if (depth == 0 && attr == 0 && !bytes_append(&t->path, ".", 1)) return false;
  for (uint32_t i = depth; i-- > 0;) {
    const qel_qname q = qel_node_name(doc, chain[i]);
    if (t->path.len != 0 && !bytes_append(&t->path, "/", 1)) return false;
    if (q.prefix.len != 0 &&
        (!bytes_append(&t->path, q.prefix.data, q.prefix.len) ||
         !bytes_append(&t->path, ":", 1)))
      return false;
    if (!bytes_append(&t->path, q.local.data, q.local.len)) return false;
  }
  if (attr != 0) {
    const qel_attr a = qel_attr_at(doc, node, attr - 1);
    if (t->path.len != 0 && !bytes_append(&t->path, "/", 1)) return false;
    if (!bytes_append(&t->path, "@", 1)) return false;
    if (a.name.prefix.len != 0 &&
        (!bytes_append(&t->path, a.name.prefix.data, a.name.prefix.len) ||
         !bytes_append(&t->path, ":", 1)))
      return false;
    if (!bytes_append(&t->path, a.name.local.data, a.name.local.len))
      return false;
  }
  return true;
}

// The number of node's element in document order within the record (the
// record's own element is 1).  The numbers of the record's nodes are counted
// once per record, when its first unplaced value needs one.
bool element_position(qel_tables *t, const qel_document *doc, uint32_t record,
                      uint32_t node, uint64_t *out) {
  if (t->ordinal_doc != doc || t->ordinal_record != record) {
    const uint32_t end = subtree_end(doc, record);
    t->ordinal.n = 0;
    if (!t->ordinal.reserve(end - record)) return false;
    uint32_t count = 0;
    for (uint32_t m = record; m < end; ++m) {
      if (doc->nodes[m].kind == QEL_NODE_ELEMENT) ++count;
      t->ordinal.p[t->ordinal.n++] = count;
    }
    t->ordinal_doc = doc;
    t->ordinal_record = record;
  }
  *out = t->ordinal.p[node - record];
  return true;
}

qel_status put_unplaced(qel_tables *t, const qel_document *doc, uint32_t record,
                        uint32_t table, uint64_t row_id, uint32_t node,
                        uint32_t attr, qel_slice value) {
  table_state &un = t->tables[t->n_tables - 1];
  uint64_t position = 0;
  if (!unplaced_path(t, doc, record, node, attr) ||
      !element_position(t, doc, record, node, &position))
    return out_of_memory(t);
  const row_rec row{++un.next_id, row_id, t->total, un.slots.n,
                    node,         table,  position};
  if (!un.rows.push(row) || !un.slots.reserve(un.slots.n + 2))
    return out_of_memory(t);
  un.slots.p[un.slots.n++] = slot_rec{un.values.n, 1};
  qel_status st = keep_value(t, un, t->path.data, t->path.len);
  if (st != QEL_OK) return st;
  un.slots.p[un.slots.n++] = slot_rec{un.values.n, 1};
  st = keep_value(t, un, value.data, value.len);
  return st == QEL_OK ? charge_table(t, un) : st;
}

// An element with text of its own that no field takes is unplaced with its
// whole string value, so what lies below it is part of that text: a field
// whose value came from below it (its first match in document order, not
// taken before) is emptied, and its later matches are unplaced like any
// second match.  Rows of child tables below it are never made (see
// under_text).
qel_status absorb_fields(qel_tables *t, uint32_t ti, const row_rec &row,
                         const qel_document *doc, walk_frame top,
                         uint64_t stamp) {
  if (top.trie == QEL_NONE) return QEL_OK;
  table_state &tb = t->tables[ti];
  arr<walk_frame> &stack = t->absorb;
  stack.n = 0;
  if (!stack.push(top)) return out_of_memory(t);
  bool first = true;
  while (stack.n != 0) {
    const walk_frame fr = stack.p[--stack.n];
    const uint32_t na = qel_attr_count(doc, fr.node);
    for (uint32_t k = 0; k < na; ++k) {
      const qel_attr a = qel_attr_at(doc, fr.node, k);
      const uint32_t c = trie_child(t, fr.trie, true, a.name);
      if (c == QEL_NONE || t->trie.p[c].stamp == stamp) continue;
      t->trie.p[c].stamp = stamp;
      if (t->trie.p[c].field != QEL_NONE)
        tb.slots.p[row.slot + t->trie.p[c].field].count = 0;
    }
    trie_node &tn = t->trie.p[fr.trie];
    // Fields below a text field are emptied too: the tree has them where
    // the element lacked text of its own in some records.
    if (!first && tn.field != QEL_NONE && tn.stamp != stamp) {
      tn.stamp = stamp;
      tb.slots.p[row.slot + tn.field].count = 0;
    }
    first = false;
    for (uint32_t k = doc->nodes[fr.node].first_child; k != QEL_NONE;
         k = doc->nodes[k].next_sibling) {
      if (doc->nodes[k].kind != QEL_NODE_ELEMENT) continue;
      const uint32_t c = trie_child(t, fr.trie, false, qel_node_name(doc, k));
      if (c == QEL_NONE || t->trie.p[c].table != QEL_NONE) continue;
      if (!stack.push(walk_frame{k, c})) return out_of_memory(t);
    }
  }
  return QEL_OK;
}

// Whether a picked element of a child table lies below an element with text
// of its own, from its parent row's element down (absorb_fields): its text
// is part of that one's.  The chain of the last pick is kept, so that picks
// sharing ancestors look at each ancestor's children once.
bool under_text(qel_tables *t, const qel_document *doc, uint32_t from,
                uint32_t node, bool *ok) {
  if (node == from) return false;
  // The ancestors, from the picked element's parent up to from.
  const uint64_t kept = t->chain.n;
  uint64_t n = kept;
  for (uint32_t a = doc->nodes[node].parent; a != QEL_NONE;
       a = doc->nodes[a].parent) {
    if (!t->chain.push(a)) {
      *ok = false;
      return false;
    }
    ++n;
    if (a == from) break;
  }
  // Reverse the new part so that it reads from `from` down.
  for (uint64_t i = kept, j = n; j > i + 1; ++i, --j) {
    const uint32_t tmp = t->chain.p[i];
    t->chain.p[i] = t->chain.p[j - 1];
    t->chain.p[j - 1] = tmp;
  }
  const uint64_t len = n - kept;
  // The common start with the last pick's chain keeps its answers.
  uint64_t same = 0;
  while (same < len && same < kept &&
         t->chain.p[same] == t->chain.p[kept + same])
    ++same;
  if (!t->chain_text.reserve(len)) {
    *ok = false;
    return false;
  }
  bool found = false;
  for (uint64_t i = 0; i < len; ++i) {
    t->chain.p[i] = t->chain.p[kept + i];
    if (i >= same)
      t->chain_text.p[i] = has_own_text(doc, t->chain.p[i]) ? 1 : 0;
    if (t->chain_text.p[i]) found = true;
  }
  t->chain.n = len;
  t->chain_text.n = len;
  return found;
}

// Walks the subtree of a row's element against its table's tree: the first
// match of each plain path in document order is what XPath's string() takes
// for that field, so it is placed; everything else is not.
qel_status check_row(qel_tables *t, uint32_t ti, const row_rec &row,
                     const qel_document *doc, uint32_t record) {
  arr<walk_frame> &stack = t->walk;
  stack.n = 0;
  qel_status st = QEL_OK;
  const uint64_t stamp = row.id + 1;
  if (!stack.push(walk_frame{row.node, t->tables[ti].trie_root}))
    return out_of_memory(t);
  // Elements of a child table are rows of that table, checked there.
  while (st == QEL_OK && stack.n != 0) {
    const walk_frame fr = stack.p[--stack.n];
    const uint32_t na = qel_attr_count(doc, fr.node);
    for (uint32_t k = 0; st == QEL_OK && k < na; ++k) {
      const qel_attr a = qel_attr_at(doc, fr.node, k);
      const uint32_t c = trie_child(t, fr.trie, true, a.name);
      if (c != QEL_NONE && t->trie.p[c].stamp != stamp) {
        t->trie.p[c].stamp = stamp;
        continue;
      }
      st = put_unplaced(t, doc, record, ti, row.id, fr.node, k + 1, a.value);
    }
    if (st != QEL_OK) break;
    // A field that takes this element's text takes its whole string value
    // when the element has text of its own, so nothing below it is left
    // over (fields below it are emptied); without text of its own the cell
    // is empty and what lies below is placed as if no field took the
    // element.  Text no field takes is unplaced whole.
    trie_node *tn = fr.trie == QEL_NONE ? nullptr : &t->trie.p[fr.trie];
    const bool own_text = has_own_text(doc, fr.node);
    if (tn && tn->has_text && tn->stamp != stamp) {
      tn->stamp = stamp;
      if (own_text) {
        st = absorb_fields(t, ti, row, doc, fr, stamp);
        continue;
      }
      t->tables[ti].slots.p[row.slot + tn->field].count = 0;
    } else if (own_text) {
      bool ok = true;
      const qel_slice v = member_value(t, doc, uint64_t(fr.node) << 32, &ok);
      st = ok ? put_unplaced(t, doc, record, ti, row.id, fr.node, 0, v)
              : out_of_memory(t);
      if (st == QEL_OK) st = absorb_fields(t, ti, row, doc, fr, stamp);
      continue;
    }
    // Children go on the stack last first, so they come off in order.
    const uint32_t mark = static_cast<uint32_t>(stack.n);
    for (uint32_t k = doc->nodes[fr.node].first_child; k != QEL_NONE;
         k = doc->nodes[k].next_sibling) {
      if (doc->nodes[k].kind != QEL_NODE_ELEMENT) continue;
      const qel_qname q = qel_node_name(doc, k);
      const uint32_t c = trie_child(t, fr.trie, false, q);
      if (c != QEL_NONE && t->trie.p[c].table != QEL_NONE) continue;
      if (!stack.push(walk_frame{k, c})) {
        st = out_of_memory(t);
        break;
      }
    }
    for (uint64_t i = mark, j = stack.n; j > i + 1; ++i, --j) {
      const walk_frame tmp = stack.p[i];
      stack.p[i] = stack.p[j - 1];
      stack.p[j - 1] = tmp;
    }
  }
  return st;
}

// ---------------------------------------------------------------------------
// One record
// ---------------------------------------------------------------------------

// What the plain fields learnt of the document's name numbers goes when
// those may stand for other names now.
void forget_names(qel_tables *t) {
  for (uint32_t i = 0; i < t->n_tables; ++i)
    if (t->tables[i].plain) plain_fields_forget_names(t->tables[i].plain);
}

qel_status tables_record(qel_tables *t, const qel_document *doc,
                         uint32_t record) {
  const uint32_t n_real = t->unplaced ? t->n_tables - 1 : t->n_tables;
  for (uint32_t i = 0; i < t->n_tables; ++i) {
    table_state &tb = t->tables[i];
    tb.done = tb.rows.n;
    tb.done_slots = tb.slots.n;
    tb.done_values = tb.values.n;
    tb.done_bytes = tb.bytes.len;
  }
  qel_status st = add_row(t, 0, 0, doc, record);
  // A new record: element numbers are counted again when needed (a held
  // document may give the same node again).
  t->ordinal_doc = nullptr;
  // Tables come after their parents, so every parent row of this record
  // exists when a child table is filled.
  for (uint32_t i = 1; st == QEL_OK && i < n_real; ++i) {
    table_state &tb = t->tables[i];
    table_state &up = t->tables[tb.parent];
    for (uint64_t r = up.done; st == QEL_OK && r < up.rows.n; ++r) {
      const row_rec parent = up.rows.p[r];
      const qel_xpath_item *items = nullptr;
      uint64_t count = 0;
      qel_xpath_error e;
      st = qel_xpath_nodes(t->eval, tb.path, doc, parent.node, &items, &count,
                           &e);
      if (st != QEL_OK) {
        st = eval_fault(t, st, e, i, UINT32_MAX);
        break;
      }
      t->picked.n = 0;
      t->chain.n = 0;
      if (!t->picked.reserve(count)) {
        st = out_of_memory(t);
        break;
      }
      for (uint64_t k = 0; k < count; ++k) {
        const uint32_t node = QEL_XPATH_ITEM_NODE(items[k]);
        if (QEL_XPATH_ITEM_ATTR(items[k]) != 0 ||
            doc->nodes[node].kind != QEL_NODE_ELEMENT) {
          char message[96];
          std::snprintf(message, sizeof message,
                        "table %u: its path selected a node that is not an "
                        "element",
                        i + 1);
          st = fail(t, QEL_ERR_INVALID_ARGUMENT, message);
          break;
        }
        if (t->unplaced) {
          bool ok = true;
          const bool skip = under_text(t, doc, parent.node, node, &ok);
          if (!ok) {
            st = out_of_memory(t);
            break;
          }
          if (skip) continue;
        }
        t->picked.p[t->picked.n++] = node;
      }
      for (uint64_t k = 0; st == QEL_OK && k < t->picked.n; ++k)
        st = add_row(t, i, parent.id, doc, t->picked.p[k]);
    }
  }
  for (uint32_t i = 0; st == QEL_OK && t->unplaced && i < n_real; ++i) {
    const table_state &tb = t->tables[i];
    for (uint64_t r = tb.done; st == QEL_OK && r < tb.rows.n; ++r)
      st = check_row(t, i, tb.rows.p[r], doc, record);
  }
  if (st != QEL_OK) {
    // The record is not half kept: its rows go.
    for (uint32_t i = 0; i < t->n_tables; ++i) {
      table_state &tb = t->tables[i];
      tb.next_id -= tb.rows.n - tb.done;
      tb.rows.n = tb.done;
      tb.slots.n = tb.done_slots;
      tb.values.n = tb.done_values;
      tb.bytes.len = tb.done_bytes;
    }
    return st;
  }
  ++t->total;
  return QEL_OK;
}

qel_status stream_record(void *user, const qel_document *doc, uint32_t record) {
  qel_tables *t = static_cast<qel_tables *>(user);
  const uint64_t epoch = stream_names_epoch(t->stream);
  if (epoch != t->names_epoch) {
    forget_names(t);
    t->names_epoch = epoch;
  }
  return tables_record(t, doc, record);
}

// ---------------------------------------------------------------------------
// Compiling the tables
// ---------------------------------------------------------------------------

qel_status compile_expr(const char *expr, const qel_xpath_binding *bindings,
                        uint32_t n_bindings, qel_xpath **out, const char *what,
                        char *message) {
  qel_xpath_error e;
  qel_status st =
      qel_xpath_compile(out, expr, std::strlen(expr), bindings, n_bindings, &e);
  if (st == QEL_OK) return QEL_OK;
  std::snprintf(message, 256, "%.40s \"%.100s\": %.100s", what, expr,
                st == QEL_ERR_MEMORY ? "out of memory" : e.message);
  return st;
}

bool keep_name(qel_tables *t, const char *p, uint64_t n, uint32_t *off,
               uint32_t *len) {
  if (t->names.len > UINT32_MAX - n - 1) return false;
  *off = static_cast<uint32_t>(t->names.len);
  *len = static_cast<uint32_t>(n);
  return bytes_append(&t->names, p, n) && bytes_append(&t->names, "", 1);
}

// Files trie node k in trie_slots, which grow to stay at most half full.
bool index_trie_node(qel_tables *t, uint32_t k) {
  const trie_node &n = t->trie.p[k];
  qel_qname q{};
  q.local = {t->names.data + n.name_off, n.name_len};
  q.uri = {t->names.data + n.uri_off, n.uri_len};
  if (2 * (t->trie.n + 1) > t->trie_slots.n) {
    uint64_t size = t->trie_slots.n ? 2 * t->trie_slots.n : 64;
    while (size < 2 * (t->trie.n + 1)) size *= 2;
    arr<uint32_t> grown;
    if (!grown.reserve(size)) return false;
    std::memset(grown.p, 0, sizeof(uint32_t) * size);
    grown.n = size;
    std::swap(grown, t->trie_slots);
    grown.release();
    // Every node but the roots, which no lookup asks for.
    for (uint32_t i = 0; i < k; ++i)
      if (t->trie.p[i].parent != QEL_NONE && !index_trie_node(t, i))
        return false;
  }
  const uint64_t mask = t->trie_slots.n - 1;
  uint64_t h = trie_hash(n.parent, n.attribute != 0, q) & mask;
  while (t->trie_slots.p[h] != 0) h = (h + 1) & mask;
  t->trie_slots.p[h] = k + 1;
  return true;
}

uint32_t new_trie_node(qel_tables *t) {
  trie_node n{};
  n.first_child = n.next = n.table = n.field = n.parent = QEL_NONE;
  if (t->trie.n >= QEL_NONE || !t->trie.push(n)) return QEL_NONE;
  return static_cast<uint32_t>(t->trie.n - 1);
}

// The child of at for one step of a plain path, made when missing; QEL_NONE
// when allocation fails.  An element step matches the local name in any
// namespace unless it is prefixed or none_only (written with the suffix
// that pins it to no namespace); attributes always match their namespace.
uint32_t trie_step(qel_tables *t, uint32_t at, const char *step, size_t len,
                   bool attribute, bool none_only, const qel_bindings *ns) {
  const char *local = step;
  size_t local_len = len;
  const char *uri = "";
  const bool pinned = !attribute && none_only;
  const char *colon = static_cast<const char *>(std::memchr(step, ':', len));
  if (colon) {
    local = colon + 1;
    local_len = len - static_cast<size_t>(local - step);
    const char *u =
        bindings_lookup(ns, step, static_cast<size_t>(colon - step));
    uri = u ? u : "";
  }
  const bool pin = pinned || (!attribute && colon);
  const qel_slice name{local, local_len};
  const qel_slice space{uri, std::strlen(uri)};
  for (uint32_t k = t->trie.p[at].first_child; k != QEL_NONE;
       k = t->trie.p[k].next) {
    const trie_node &c = t->trie.p[k];
    if ((c.attribute != 0) == attribute && (c.pinned != 0) == pin &&
        slice_is(t, c.name_off, c.name_len, name) &&
        (!(attribute || pin) || slice_is(t, c.uri_off, c.uri_len, space)))
      return k;
  }
  const uint32_t k = new_trie_node(t);
  if (k == QEL_NONE) return QEL_NONE;
  trie_node &n = t->trie.p[k];
  if (!keep_name(t, local, local_len, &n.name_off, &n.name_len) ||
      !keep_name(t, uri, space.len, &t->trie.p[k].uri_off,
                 &t->trie.p[k].uri_len))
    return QEL_NONE;
  t->trie.p[k].attribute = attribute ? 1 : 0;
  t->trie.p[k].pinned = pin ? 1 : 0;
  t->trie.p[k].parent = at;
  t->trie.p[k].next = t->trie.p[at].first_child;
  t->trie.p[at].first_child = k;
  if (!index_trie_node(t, k)) return QEL_NONE;
  return k;
}

// The step suffix that pins an element step to no namespace, as inferred
// layouts write it where one local name occurs in several namespaces.
const char no_namespace[] = "[namespace-uri()='']";
const size_t no_namespace_len = sizeof no_namespace - 1;

bool pinned_to_none(const char *p, size_t len) {
  return len > no_namespace_len &&
         std::memcmp(p + len - no_namespace_len, no_namespace,
                     no_namespace_len) == 0;
}

// Whether expr is a plain child path ("a/b", "a/@x", "@x", "p:a", ".", or
// "a[namespace-uri()='']/b"), and if so the tree node it ends at (made when
// missing).
bool plain_path(qel_tables *t, uint32_t root, const char *expr,
                const qel_bindings *ns, uint32_t *end, bool *attribute,
                bool *memory) {
  *memory = false;
  *attribute = false;
  if (std::strcmp(expr, ".") == 0) {
    *end = root;
    return true;
  }
  for (const char *p = expr; *p; ++p) {
    if (std::strncmp(p, no_namespace, no_namespace_len) == 0 &&
        (p[no_namespace_len] == '/' || p[no_namespace_len] == '\0')) {
      p += no_namespace_len - 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!qel_name_byte(c) && c != '/' && c != '@') return false;
  }
  uint32_t at = root;
  const char *p = expr;
  while (*p) {
    const char *slash = std::strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    const bool attr = p[0] == '@';
    const bool none = !attr && pinned_to_none(p, len);
    if (none) len -= no_namespace_len;
    if (len == 0 || (attr && (len == 1 || slash))) return false;
    if (std::memchr(p, '[', len)) return false;
    if (!attr && std::memchr(p, '@', len)) return false;
    at = trie_step(t, at, attr ? p + 1 : p, attr ? len - 1 : len, attr, none,
                   ns);
    if (at == QEL_NONE) {
      *memory = true;
      return false;
    }
    *attribute = attr;
    if (!slash) break;
    p = slash + 1;
    if (!*p) return false;
  }
  *end = at;
  return true;
}

qel_status compile_tables(qel_tables *t, const qel_table_spec *specs,
                          uint32_t n_specs, const qel_bindings *ns,
                          char *message) {
  const uint32_t n_bindings = ns->count;
  arr<qel_xpath_binding> bindings;
  if (!bindings.reserve(n_bindings ? n_bindings : 1)) return QEL_ERR_MEMORY;
  for (uint32_t i = 0; i < n_bindings; ++i) {
    bindings.p[i].prefix = {ns->prefix[i], std::strlen(ns->prefix[i])};
    bindings.p[i].uri = {ns->uri[i], std::strlen(ns->uri[i])};
  }
  qel_status st = QEL_OK;
  char what[48];
  for (uint32_t i = 0; st == QEL_OK && i < n_specs; ++i) {
    const qel_table_spec &sp = specs[i];
    table_state &tb = t->tables[i];
    tb.trie_root = QEL_NONE;
    if (i != 0) {
      if (sp.parent >= i || !sp.path) {
        std::snprintf(message, 256, "table %u: invalid parent or path", i + 1);
        st = QEL_ERR_INVALID_ARGUMENT;
        break;
      }
      tb.parent = sp.parent;
      std::snprintf(what, sizeof what, "table %u path", i + 1);
      st = compile_expr(sp.path, bindings.p, n_bindings, &tb.path, what,
                        message);
      if (st != QEL_OK) break;
      if (qel_xpath_type(tb.path) != QEL_XPATH_NODESET) {
        std::snprintf(message, 256,
                      "table %u path \"%.100s\": not a node-set expression",
                      i + 1, sp.path);
        st = QEL_ERR_INVALID_ARGUMENT;
        break;
      }
    }
    tb.fields = static_cast<qel_xpath **>(
        qel_mem_calloc(sp.n_fields ? sp.n_fields : 1, sizeof(qel_xpath *)));
    tb.multiple = static_cast<uint8_t *>(
        qel_mem_calloc(sp.n_fields ? sp.n_fields : 1, 1));
    if (!tb.fields || !tb.multiple ||
        plain_fields_new(&tb.plain, sp.fields, sp.n_fields) != QEL_OK) {
      st = QEL_ERR_MEMORY;
      break;
    }
    for (uint32_t f = 0; st == QEL_OK && f < sp.n_fields; ++f) {
      std::snprintf(what, sizeof what, "table %u field %u", i + 1, f + 1);
      st = compile_expr(sp.fields[f], bindings.p, n_bindings, &tb.fields[f],
                        what, message);
      if (st != QEL_OK) break;
      tb.n_fields = f + 1;
      tb.multiple[f] = sp.multiple && sp.multiple[f] ? 1 : 0;
      if (tb.multiple[f] && qel_xpath_type(tb.fields[f]) != QEL_XPATH_NODESET) {
        std::snprintf(message, 256,
                      "%s \"%.100s\": every match is kept only of a "
                      "node-set expression",
                      what, sp.fields[f]);
        st = QEL_ERR_INVALID_ARGUMENT;
      }
    }
  }
  bindings.release();
  if (st != QEL_OK || !t->unplaced) return st;
  // Trees of plain paths: a root per table, child tables hung below their
  // parent's, fields marking what they take.
  for (uint32_t i = 0; i < n_specs; ++i) {
    t->tables[i].trie_root = new_trie_node(t);
    if (t->tables[i].trie_root == QEL_NONE) return QEL_ERR_MEMORY;
  }
  for (uint32_t i = 0; i < n_specs; ++i) {
    const qel_table_spec &sp = specs[i];
    bool attribute = false, memory = false;
    uint32_t end = QEL_NONE;
    if (i != 0) {
      if (plain_path(t, t->tables[sp.parent].trie_root, sp.path, ns, &end,
                     &attribute, &memory) &&
          !attribute && end != t->tables[sp.parent].trie_root)
        t->trie.p[end].table = i;
      if (memory) return QEL_ERR_MEMORY;
    }
    for (uint32_t f = 0; f < sp.n_fields; ++f) {
      if (plain_path(t, t->tables[i].trie_root, sp.fields[f], ns, &end,
                     &attribute, &memory)) {
        t->trie.p[end].field = f;
        if (!attribute) t->trie.p[end].has_text = 1;
      }
      if (memory) return QEL_ERR_MEMORY;
    }
  }
  return QEL_OK;
}

void drop_table(table_state &tb, uint64_t upto_record) {
  // Rows are in record order: drop the held ones of records before upto.
  uint64_t r = tb.first;
  while (r < tb.rows.n && tb.rows.p[r].record < upto_record) ++r;
  tb.first = r;
  const uint64_t held = tb.rows.n - tb.first;
  if (held == 0) {
    tb.rows.n = tb.slots.n = tb.values.n = 0;
    tb.bytes.len = 0;
    tb.first = 0;
    return;
  }
  // Move the held rows to the front once the dropped ones are the majority,
  // so the buffers stay within twice what is held.
  if (tb.first < held) return;
  const row_rec *from = tb.rows.p + tb.first;
  const uint64_t slot_base = from[0].slot;
  const uint64_t value_base =
      slot_base < tb.slots.n ? tb.slots.p[slot_base].first : tb.values.n;
  const uint64_t byte_base =
      value_base < tb.values.n ? tb.values.p[value_base].off : tb.bytes.len;
  std::memmove(tb.rows.p, from, sizeof(row_rec) * held);
  for (uint64_t i = 0; i < held; ++i) tb.rows.p[i].slot -= slot_base;
  const uint64_t slots = tb.slots.n - slot_base;
  // A table none of whose fields ever held a value (or with none) has no
  // buffer to move: memmove must not see its null pointer.
  if (slots)
    std::memmove(tb.slots.p, tb.slots.p + slot_base, sizeof(slot_rec) * slots);
  for (uint64_t i = 0; i < slots; ++i) tb.slots.p[i].first -= value_base;
  const uint64_t values = tb.values.n - value_base;
  if (values)
    std::memmove(tb.values.p, tb.values.p + value_base,
                 sizeof(value_rec) * values);
  for (uint64_t i = 0; i < values; ++i) tb.values.p[i].off -= byte_base;
  if (tb.bytes.len > byte_base)
    std::memmove(tb.bytes.data, tb.bytes.data + byte_base,
                 tb.bytes.len - byte_base);
  tb.bytes.len -= byte_base;
  tb.rows.n = held;
  tb.slots.n = slots;
  tb.values.n = values;
  tb.first = 0;
}

// Where row r's slots, values and bytes start.
struct row_base {
  uint64_t slot, value, byte;
};

row_base base_of(const table_state &tb, uint64_t r) {
  row_base b;
  b.slot = r < tb.rows.n ? tb.rows.p[r].slot : tb.slots.n;
  b.value = b.slot < tb.slots.n ? tb.slots.p[b.slot].first : tb.values.n;
  b.byte = b.value < tb.values.n ? tb.values.p[b.value].off : tb.bytes.len;
  return b;
}

// The first held row of a record at or after upto_record.
uint64_t first_row_from(const table_state &tb, uint64_t upto_record) {
  uint64_t lo = tb.first, hi = tb.rows.n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (tb.rows.p[mid].record < upto_record)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void swap_buffers(table_state &a, table_state &b) {
  std::swap(a.rows, b.rows);
  std::swap(a.slots, b.slots);
  std::swap(a.values, b.values);
  std::swap(a.bytes, b.bytes);
  std::swap(a.first, b.first);
}

const table_state *table_at(const qel_tables *t, uint32_t table) {
  return t && table < t->n_tables ? &t->tables[table] : nullptr;
}

}  // namespace

qel_stream *tables_stream(qel_tables *t) { return t ? t->stream : nullptr; }

void tables_fault_site(const qel_tables *t, qel_fault_site *site) {
  *site = qel_fault_site{};
  if (!t) return;
  if (t->fault_status != QEL_OK) {
    *site = t->site;
  } else if (t->stream) {
    // A record predicate, evaluated by the stream.
    stream_fault_site(t->stream, site);
  }
}

qel_status tables_batch_new(const qel_tables *t, qel_tables **out) {
  *out = nullptr;
  qel_tables *b = static_cast<qel_tables *>(qel_mem_calloc(1, sizeof *b));
  if (!b) return QEL_ERR_MEMORY;
  b->tables = static_cast<table_state *>(
      qel_mem_calloc(t->n_tables, sizeof(table_state)));
  if (!b->tables) {
    qel_mem_free(b);
    return QEL_ERR_MEMORY;
  }
  // Only what the accessors read: no expressions, trees or evaluator.
  b->n_tables = t->n_tables;
  b->unplaced = t->unplaced;
  for (uint32_t i = 0; i < t->n_tables; ++i) {
    b->tables[i].n_fields = t->tables[i].n_fields;
    b->tables[i].parent = t->tables[i].parent;
    b->tables[i].trie_root = QEL_NONE;
  }
  b->first_record = b->total = t->first_record;
  *out = b;
  return QEL_OK;
}

void tables_batch_trim(qel_tables *batch) {
  if (!batch || batch->total != batch->first_record) return;
  // Back to the system, not to the cache of freed mappings, from which the
  // worker's growing buffers would take them back whole.
  for (uint32_t i = 0; i < batch->n_tables; ++i) {
    table_state &tb = batch->tables[i];
    qel_mem_free_returned(tb.rows.p);
    qel_mem_free_returned(tb.slots.p);
    qel_mem_free_returned(tb.values.p);
    qel_mem_free_returned(tb.bytes.data);
    tb.rows = {};
    tb.slots = {};
    tb.values = {};
    tb.bytes = {};
    tb.first = 0;
  }
}

qel_status tables_hand_over(qel_tables *t, qel_tables *batch,
                            uint64_t records) {
  if (!t || !batch || batch == t || batch->n_tables != t->n_tables ||
      batch->total != batch->first_record)
    return QEL_ERR_INVALID_ARGUMENT;
  const uint64_t held = t->total - t->first_record;
  const uint64_t upto = t->first_record + (records < held ? records : held);
  // Room for the rows that stay first, so that a failure changes nothing.
  for (uint32_t i = 0; i < t->n_tables; ++i) {
    const table_state &src = t->tables[i];
    table_state &dst = batch->tables[i];
    dst.rows.n = dst.slots.n = dst.values.n = 0;
    dst.bytes.len = 0;
    dst.first = 0;
    const uint64_t r0 = first_row_from(src, upto);
    const row_base at = base_of(src, r0);
    if (!dst.rows.reserve(src.rows.n - r0) ||
        !dst.slots.reserve(src.slots.n - at.slot) ||
        !dst.values.reserve(src.values.n - at.value) ||
        (src.bytes.len > at.byte &&
         !bytes_reserve(&dst.bytes, src.bytes.len - at.byte)))
      return QEL_ERR_MEMORY;
  }
  for (uint32_t i = 0; i < t->n_tables; ++i) {
    table_state &src = t->tables[i];
    table_state &dst = batch->tables[i];
    const uint64_t r0 = first_row_from(src, upto);
    const row_base at = base_of(src, r0);
    const uint64_t rows = src.rows.n - r0;
    const uint64_t slots = src.slots.n - at.slot;
    const uint64_t values = src.values.n - at.value;
    const uint64_t bytes = src.bytes.len - at.byte;
    for (uint64_t k = 0; k < rows; ++k) {
      dst.rows.p[k] = src.rows.p[r0 + k];
      dst.rows.p[k].slot -= at.slot;
    }
    for (uint64_t k = 0; k < slots; ++k) {
      dst.slots.p[k] = src.slots.p[at.slot + k];
      dst.slots.p[k].first -= at.value;
    }
    for (uint64_t k = 0; k < values; ++k) {
      dst.values.p[k] = src.values.p[at.value + k];
      dst.values.p[k].off -= at.byte;
    }
    if (bytes != 0)
      std::memcpy(dst.bytes.data, src.bytes.data + at.byte,
                  static_cast<size_t>(bytes));
    dst.rows.n = rows;
    dst.slots.n = slots;
    dst.values.n = values;
    dst.bytes.len = bytes;
    src.rows.n = r0;
    src.slots.n = at.slot;
    src.values.n = at.value;
    src.bytes.len = at.byte;
    swap_buffers(src, dst);
  }
  batch->first_record = t->first_record;
  batch->total = upto;
  t->first_record = upto;
  return QEL_OK;
}

extern "C" {

qel_status qel_tables_new(qel_tables **out, const char *record,
                          const qel_table_spec *tables, uint32_t n_tables,
                          const char *const *ns_prefix,
                          const char *const *ns_uri, uint32_t n_ns,
                          uint32_t flags, const qel_options *options,
                          qel_error *error) {
  if (!out) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!tables || n_tables == 0 || n_tables > 65536 ||
      (n_ns && (!ns_prefix || !ns_uri))) {
    qel_fill_error(error, QEL_ERR_INVALID_ARGUMENT, "invalid argument");
    return QEL_ERR_INVALID_ARGUMENT;
  }
  for (uint32_t i = 0; i < n_tables; ++i) {
    if (tables[i].n_fields && !tables[i].fields) {
      qel_fill_error(error, QEL_ERR_INVALID_ARGUMENT, "invalid argument");
      return QEL_ERR_INVALID_ARGUMENT;
    }
  }
  qel_options defaults;
  qel_tables *t = qel_new_zeroed<qel_tables>(&options, &defaults, error);
  if (!t) return QEL_ERR_MEMORY;
  t->unplaced = (flags & QEL_TABLES_UNPLACED) != 0;
  t->budget = QEL_XPATH_DEFAULT_BUDGET;
  t->max_memory = options->max_memory;
  t->all_records = (flags & QEL_TABLES_NESTED) != 0;
  t->n_tables = n_tables + (t->unplaced ? 1 : 0);
  char message[256] = "";
  qel_status st = QEL_OK;
  t->tables = static_cast<table_state *>(
      qel_mem_calloc(t->n_tables, sizeof(table_state)));
  if (!t->tables || qel_xpath_eval_new(&t->eval) != QEL_OK) {
    st = QEL_ERR_MEMORY;
  } else {
    if (t->unplaced) {
      // Unplaced values: path and value, under the record.
      table_state &un = t->tables[n_tables];
      un.n_fields = 2;
      un.trie_root = QEL_NONE;
    }
    const qel_bindings ns = {ns_prefix, ns_uri, n_ns};
    st = compile_tables(t, tables, n_tables, &ns, message);
  }
  if (st == QEL_OK && record) {
    qel_error e;
    st = qel_stream_new(&t->stream, record, nullptr, 0, ns_prefix, ns_uri, n_ns,
                        options, &e);
    if (st != QEL_OK) std::snprintf(message, sizeof message, "%s", e.message);
    if (st == QEL_OK) stream_set_sink(t->stream, stream_record, t);
  }
  if (st != QEL_OK) {
    if (message[0] == '\0' || st == QEL_ERR_MEMORY)
      std::snprintf(message, sizeof message, "%s", qel_status_string(st));
    qel_fill_error(error, st, message);
    qel_tables_free(t);
    return st;
  }
  qel_fill_error(error, QEL_OK, "ok");
  *out = t;
  return QEL_OK;
}

qel_status qel_tables_feed(qel_tables *t, const char *data, uint64_t len) {
  if (!t || !t->stream) return QEL_ERR_INVALID_ARGUMENT;
  return qel_stream_feed(t->stream, data, len);
}

qel_status qel_tables_finish(qel_tables *t) {
  if (!t || !t->stream) return QEL_ERR_INVALID_ARGUMENT;
  return qel_stream_finish(t->stream);
}

qel_status qel_tables_add(qel_tables *t, const qel_document *doc,
                          uint32_t node) {
  if (!t || !doc || node >= doc->node_count) return QEL_ERR_INVALID_ARGUMENT;
  if (t->fault_status != QEL_OK) return t->fault_status;
  // A record inside the last one taken belongs to it (callers add records
  // in document order, so that is the only one it can lie in).
  if (!t->all_records && doc == t->last_doc && node >= t->last_start &&
      node < t->last_end)
    return QEL_OK;
  t->last_doc = doc;
  t->last_start = node;
  t->last_end = subtree_end(doc, node);
  // The caller's documents may come and go between calls.
  forget_names(t);
  return tables_record(t, doc, node);
}

int32_t qel_tables_complete(const qel_tables *t) {
  return t && t->stream ? qel_stream_complete(t->stream) : 0;
}

void qel_tables_error(const qel_tables *t, qel_error *out) {
  if (!t || !out) return;
  if (t->stream) {
    qel_stream_error(t->stream, out);
    if (t->fault_status != QEL_OK && out->status == t->fault_status)
      qel_set_message(out, t->fault);
    // Records added from a document fail outside the stream, which then
    // has no fault of its own.
    if (t->fault_status != QEL_OK && out->status == QEL_OK)
      qel_fill_error(out, t->fault_status, t->fault);
    return;
  }
  qel_fill_error(out, t->fault_status,
                 t->fault_status == QEL_OK ? "ok" : t->fault);
}

uint64_t qel_tables_records(const qel_tables *t) {
  return t ? t->total - t->first_record : 0;
}

uint64_t qel_tables_total(const qel_tables *t) { return t ? t->total : 0; }

uint64_t qel_tables_rows(const qel_tables *t, uint32_t table,
                         uint64_t records) {
  const table_state *tb = table_at(t, table);
  if (!tb) return 0;
  const uint64_t upto = records >= t->total - t->first_record
                            ? t->total
                            : t->first_record + records;
  // Rows are in record order; the held ones of the first records form a
  // prefix.
  uint64_t lo = tb->first, hi = tb->rows.n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (tb->rows.p[mid].record < upto)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo - tb->first;
}

int32_t qel_tables_row(const qel_tables *t, uint32_t table, uint64_t row,
                       uint64_t *id, uint64_t *parent, uint64_t *record) {
  const table_state *tb = table_at(t, table);
  if (!tb || row >= tb->rows.n - tb->first) return 0;
  const row_rec &r = tb->rows.p[tb->first + row];
  if (id) *id = r.id;
  if (parent) *parent = r.parent;
  if (record) *record = r.record - t->first_record;
  return 1;
}

int32_t qel_tables_place(const qel_tables *t, uint64_t row, uint32_t *table,
                         uint64_t *position) {
  if (table) *table = 0;
  if (position) *position = 0;
  if (!t || !t->unplaced) return 0;
  const table_state *tb = &t->tables[t->n_tables - 1];
  if (row >= tb->rows.n - tb->first) return 0;
  const row_rec &r = tb->rows.p[tb->first + row];
  if (table) *table = r.table;
  if (position) *position = r.position;
  return 1;
}

uint64_t qel_tables_count(const qel_tables *t, uint32_t table, uint64_t row,
                          uint32_t field) {
  const table_state *tb = table_at(t, table);
  if (!tb || field >= tb->n_fields || row >= tb->rows.n - tb->first) return 0;
  return tb->slots.p[tb->rows.p[tb->first + row].slot + field].count;
}

int32_t qel_tables_value(const qel_tables *t, uint32_t table, uint64_t row,
                         uint32_t field, uint64_t k, qel_slice *out) {
  static const char empty[] = "";
  if (!out) return 0;
  *out = {empty, 0};
  const table_state *tb = table_at(t, table);
  if (!tb || field >= tb->n_fields || row >= tb->rows.n - tb->first) return 0;
  const slot_rec &s = tb->slots.p[tb->rows.p[tb->first + row].slot + field];
  if (k >= s.count) return 0;
  const value_rec &v = tb->values.p[s.first + k];
  if (v.len != 0) *out = {tb->bytes.data + v.off, v.len};
  return 1;
}

void qel_tables_set_budget(qel_tables *t, uint64_t units) {
  if (!t) return;
  qel_xpath_set_budget(t->eval, units);
  t->budget = units ? units : QEL_XPATH_DEFAULT_BUDGET;
}

void qel_tables_set_cancel(qel_tables *t, qel_cancel_check check, void *data) {
  if (t) qel_xpath_set_cancel(t->eval, check, data);
}

void qel_tables_drop(qel_tables *t, uint64_t records) {
  if (!t) return;
  const uint64_t held = t->total - t->first_record;
  const uint64_t n = records < held ? records : held;
  t->first_record += n;
  for (uint32_t i = 0; i < t->n_tables; ++i)
    drop_table(t->tables[i], t->first_record);
}

void qel_tables_free(qel_tables *t) {
  if (!t) return;
  qel_stream_free(t->stream);
  for (uint32_t i = 0; t->tables && i < t->n_tables; ++i) {
    table_state &tb = t->tables[i];
    qel_xpath_free(tb.path);
    for (uint32_t f = 0; tb.fields && f < tb.n_fields; ++f)
      qel_xpath_free(tb.fields[f]);
    qel_mem_free(tb.fields);
    plain_fields_free(tb.plain);
    qel_mem_free(tb.multiple);
    tb.rows.release();
    tb.slots.release();
    tb.values.release();
    bytes_free(&tb.bytes);
  }
  qel_mem_free(t->tables);
  qel_xpath_eval_free(t->eval);
  t->picked.release();
  t->ordinal.release();
  t->trie.release();
  t->trie_slots.release();
  t->absorb.release();
  t->chain.release();
  t->chain_text.release();
  t->walk.release();
  bytes_free(&t->names);
  bytes_free(&t->gather);
  bytes_free(&t->path);
  qel_mem_free(t);
}

}  // extern "C"
