// Fuzz target for linked tables (qel_tables_*), explicit or inferred.
//
// Input layout: 32 control bytes, then the document.
//   bytes 0-15:  the record path, drawn by fuzz_gen.h
//   bytes 16-27: an explicit layout: one to three tables, each child table
//                a path below its parent's rows, fields with and without
//                the multiple flag (ignored in automatic mode)
//   bytes 28-29: two piece sizes, used alternately (0: the rest at once)
//   byte 30:     bit 0 forced allocation failures; bit 1 automatic tables
//                (the layout inferred from a survey of the first records,
//                as qel_tables() infers it in R, with .unplaced); bit 2
//                .unplaced with an explicit layout; bit 3 drop the records
//                after every piece
//   byte 31:     how many records the automatic layout is inferred from
//                (0: all)
//
// Oracles: the tables from the stream (fed in pieces) equal those from
// the records of the same document held as a tree (qel_tables_add); every
// .parent is the id of a row of the parent table; in automatic mode every
// attribute and every text value of the records lands in exactly one cell
// or one .unplaced row; forced allocation failures end the streamed
// tables with QEL_ERR_MEMORY and leave nothing allocated.
//
// The inferred layout follows infer_spec in R/tables.R: an element that
// repeats under one parent is a child table, an element with text of its
// own gives a text field (and fields below it too where it lacked text in
// some sampled records), element steps are local names unless one local
// name occurs in several namespaces at one path (then pinned: q:item or
// item[namespace-uri()='']), attributes take one prefix per namespace.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_gen.h"
#include "qelml.h"

namespace {

// A layout as qel_table_spec wants it, with the strings it points at.
struct Layout {
  struct Table {
    std::string path;
    uint32_t parent = QEL_NONE;
    std::vector<std::string> fields;
    std::vector<uint8_t> multiple;
  };
  std::vector<Table> tables;
  std::vector<std::string> ns_prefix, ns_uri;
  uint32_t flags = 0;
};

struct Specs {
  std::vector<qel_table_spec> specs;
  std::vector<std::vector<const char *>> fields;
  std::vector<const char *> prefix, uri;
  explicit Specs(const Layout &l) {
    for (const Layout::Table &t : l.tables) {
      std::vector<const char *> f;
      for (const std::string &s : t.fields) f.push_back(s.c_str());
      fields.push_back(f);
    }
    for (size_t i = 0; i < l.tables.size(); ++i) {
      const Layout::Table &t = l.tables[i];
      specs.push_back(
          qel_table_spec{t.path.c_str(), t.parent, (uint32_t)t.fields.size(),
                         fields[i].empty() ? nullptr : fields[i].data(),
                         t.multiple.empty() ? nullptr : t.multiple.data()});
    }
    for (size_t i = 0; i < l.ns_prefix.size(); ++i) {
      prefix.push_back(l.ns_prefix[i].c_str());
      uri.push_back(l.ns_uri[i].c_str());
    }
  }
};

Layout explicit_layout(fuzzgen::Control &c, const fuzzgen::Names &nm,
                       uint32_t flags) {
  Layout l;
  l.flags = flags;
  const uint8_t shape = c.next();
  const uint32_t n = 1 + shape % 3;
  for (uint32_t i = 0; i < n; ++i) {
    Layout::Table t;
    const uint8_t a = c.next(), b = c.next();
    if (i > 0) {
      t.parent = (shape >> 2) & 1 ? 0 : i - 1;
      const std::string E = nm.element(a), F = nm.element(b);
      switch ((a ^ b) % 5) {
        case 0:
          t.path = E;
          break;
        case 1:
          t.path = ".//" + E;
          break;
        case 2:
          t.path = E + "/" + F;
          break;
        case 3:
          t.path = "*";
          break;
        default:
          t.path = E + " | " + F;
          break;
      }
    }
    const uint32_t nf = 1 + b % 3;
    for (uint32_t k = 0; k < nf; ++k) {
      const uint8_t form = c.next();
      const std::string A = nm.attribute(form >> 3),
                        E = nm.element((uint8_t)(form >> 2));
      uint8_t multiple = 0;
      switch (form % 8) {
        case 0:
          t.fields.push_back(".");
          break;
        case 1:
          t.fields.push_back("@" + A);
          break;
        case 2:
          t.fields.push_back(E);
          break;
        case 3:
          t.fields.push_back(E);
          multiple = 1;
          break;
        case 4:
          t.fields.push_back(".//@" + A);
          multiple = 1;
          break;
        case 5:
          t.fields.push_back("count(" + E + ")");
          break;
        case 6:
          t.fields.push_back(E + "/@" + A);
          break;
        default:
          t.fields.push_back("@*");
          multiple = 1;
          break;
      }
      t.multiple.push_back(multiple);
    }
    l.tables.push_back(t);
  }
  return l;
}

// --- the layout qel_tables() infers in R (infer_spec in R/tables.R) -------

struct SurveyPath {
  uint32_t parent;
  int32_t kind;
  std::string uri, local, prefix;
  uint64_t count, max_per_parent, with_text;
};

struct Inferer {
  std::vector<SurveyPath> sv;
  std::vector<std::vector<uint32_t>> kids;
  std::vector<std::string> ns_prefix, ns_uri;  // bound by the layout
  Layout *out;

  // One prefix per namespace: the input's first for it, or a new one where
  // the input has none or binds it to another namespace (qz9 is the
  // target's own binding for the record path, so it is avoided too).
  std::string prefix_for(const std::string &uri, const std::string &prefix) {
    if (uri == "http://www.w3.org/XML/1998/namespace") return "xml";
    for (size_t k = 0; k < ns_uri.size(); ++k)
      if (ns_uri[k] == uri) return ns_prefix[k];
    const std::string base =
        !prefix.empty() && prefix != "xml" ? prefix : std::string("ns");
    std::string p = base;
    for (int k = 1;
         p == "xml" || p == "xmlns" || p == "qz9" ||
         std::find(ns_prefix.begin(), ns_prefix.end(), p) != ns_prefix.end();
         ++k)
      p = base + std::to_string(k);
    ns_prefix.push_back(p);
    ns_uri.push_back(uri);
    return p;
  }

  std::string attr_step(uint32_t a) {
    const SurveyPath &p = sv[a];
    if (p.uri.empty()) return "@" + p.local;
    return "@" + prefix_for(p.uri, p.prefix) + ":" + p.local;
  }

  // Written by local name unless the name occurs in several namespaces at
  // one path: then pinned to its own namespace.
  std::string elem_step(uint32_t e, bool pinned) {
    const SurveyPath &p = sv[e];
    if (!pinned) return p.local;
    if (p.uri.empty()) return p.local + "[namespace-uri()='']";
    return prefix_for(p.uri, p.prefix) + ":" + p.local;
  }

  // ids: the survey paths (written alike) that make one node of the layout.
  void visit(const std::vector<uint32_t> &ids, const std::string &rel,
             uint32_t table) {
    std::vector<uint32_t> members;
    for (uint32_t i : ids)
      members.insert(members.end(), kids[i].begin(), kids[i].end());
    std::sort(members.begin(), members.end());
    auto under = [&](const std::string &step) {
      return rel.empty() ? step : rel + "/" + step;
    };
    std::vector<std::string> &fields = out->tables[table].fields;
    for (uint32_t a : members)
      if (sv[a].kind == 2) fields.push_back(under(attr_step(a)));
    uint64_t with_text = 0, count = 0;
    for (uint32_t i : ids) {
      with_text += sv[i].with_text;
      count += sv[i].count;
    }
    if (with_text > 0) {
      out->tables[table].fields.push_back(rel.empty() ? "." : rel);
      // Always with text of its own: what lies below is part of it.
      if (with_text >= count) return;
    }
    std::map<std::string, std::set<std::string>> spaces;
    for (uint32_t e : members)
      if (sv[e].kind == 1) spaces[sv[e].local].insert(sv[e].uri);
    std::vector<std::string> order;
    std::map<std::string, std::vector<uint32_t>> groups;
    for (uint32_t e : members) {
      if (sv[e].kind != 1) continue;
      const std::string g = elem_step(e, spaces[sv[e].local].size() > 1);
      if (!groups.count(g)) order.push_back(g);
      groups[g].push_back(e);
    }
    for (const std::string &g : order) {
      uint64_t most = 0;
      for (uint32_t e : groups[g]) most = std::max(most, sv[e].max_per_parent);
      if (most > 1) {
        table_for(groups[g], under(g), table);
      } else {
        visit(groups[g], under(g), table);
      }
    }
  }

  void table_for(const std::vector<uint32_t> &top, const std::string &path,
                 uint32_t parent) {
    const uint32_t me = (uint32_t)out->tables.size();
    Layout::Table t;
    t.path = path;
    t.parent = parent;
    out->tables.push_back(t);
    visit(top, "", me);
    std::vector<std::string> &f = out->tables[me].fields;
    std::vector<std::string> kept;
    for (const std::string &s : f)
      if (std::find(kept.begin(), kept.end(), s) == kept.end())
        kept.push_back(s);
    f = kept;
  }
};

// Surveys the first `sample` records of the stream and infers the layout;
// false when the survey fails or finds no record.
bool infer_layout(const std::string &record, const fuzzgen::Names &nm,
                  const qel_options &opt, const char *doc, size_t len,
                  uint64_t sample, Layout *l) {
  qel_survey *sv = nullptr;
  qel_error err;
  if (qel_survey_new(&sv, record.c_str(), 0, nm.prefix_c, nm.uri_c, 1, 10000,
                     sample, &opt, &err) != QEL_OK)
    return false;
  qel_status st = qel_survey_feed(sv, doc, len);
  if (st == QEL_OK) st = qel_survey_finish(sv);
  Inferer inf;
  inf.out = l;
  const uint64_t n = qel_survey_count(sv);
  for (uint64_t i = 0; i < n; ++i) {
    qel_survey_path p;
    CHECK(qel_survey_path_at(sv, i, &p));
    inf.sv.push_back(SurveyPath{
        p.parent, p.kind, std::string(p.name.uri.data, p.name.uri.len),
        std::string(p.name.local.data, p.name.local.len),
        std::string(p.name.prefix.data, p.name.prefix.len), p.count,
        p.max_per_parent, p.with_text});
  }
  qel_survey_free(sv);
  if (st != QEL_DONE || n == 0) return false;
  inf.kids.resize(n);
  for (uint64_t i = 1; i < n; ++i) inf.kids[inf.sv[i].parent].push_back(i);
  l->flags = QEL_TABLES_UNPLACED;
  inf.table_for({0}, "", QEL_NONE);
  for (size_t k = 0; k < inf.ns_prefix.size(); ++k) {
    l->ns_prefix.push_back(inf.ns_prefix[k]);
    l->ns_uri.push_back(inf.ns_uri[k]);
  }
  return true;
}

// --- the tables' contents ---------------------------------------------------

struct Row {
  uint64_t id, parent;
  std::vector<std::vector<std::string>> values;  // per field, every value
  bool operator==(const Row &o) const {
    return id == o.id && parent == o.parent && values == o.values;
  }
};

struct Tables {
  qel_status status = QEL_OK;
  std::string message;
  std::vector<std::vector<Row>> rows;  // per table
  uint64_t records = 0;
};

// Takes every row of the held records, then drops them.
void take(qel_tables *t, uint32_t n_tables, const Layout &l, Tables *out) {
  const uint64_t held = qel_tables_records(t);
  for (uint32_t ti = 0; ti < n_tables; ++ti) {
    const uint64_t n = qel_tables_rows(t, ti, UINT64_MAX);
    CHECK(n == qel_tables_rows(t, ti, held));
    const uint32_t nf =
        ti < l.tables.size() ? (uint32_t)l.tables[ti].fields.size() : 2;
    uint64_t last_record = 0;
    for (uint64_t r = 0; r < n; ++r) {
      Row row;
      uint64_t record = 0;
      CHECK(qel_tables_row(t, ti, r, &row.id, &row.parent, &record) == 1);
      CHECK(record < held && record >= last_record);
      last_record = record;
      for (uint32_t f = 0; f < nf; ++f) {
        std::vector<std::string> vs;
        const uint64_t count = qel_tables_count(t, ti, r, f);
        for (uint64_t k = 0; k < count; ++k) {
          qel_slice v;
          CHECK(qel_tables_value(t, ti, r, f, k, &v) == 1);
          vs.emplace_back(v.data, v.len);
        }
        qel_slice v;
        CHECK(qel_tables_value(t, ti, r, f, count, &v) == 0 && v.len == 0);
        row.values.push_back(vs);
      }
      CHECK(qel_tables_count(t, ti, r, nf) == 0);
      out->rows[ti].push_back(row);
    }
    CHECK(qel_tables_row(t, ti, n, nullptr, nullptr, nullptr) == 0);
  }
  CHECK(qel_tables_rows(t, n_tables, UINT64_MAX) == 0);
  out->records += held;
  qel_tables_drop(t, held);
  CHECK(qel_tables_records(t) == 0);
}

qel_tables *make(const char *record, const Layout &l, uint32_t flags,
                 const qel_options &opt, qel_status *st, std::string *msg) {
  Specs s(l);
  qel_tables *t = nullptr;
  qel_error err;
  memset(&err, 0x4D, sizeof err);
  *st = qel_tables_new(&t, record, s.specs.data(), (uint32_t)s.specs.size(),
                       s.prefix.empty() ? nullptr : s.prefix.data(),
                       s.uri.empty() ? nullptr : s.uri.data(),
                       (uint32_t)s.prefix.size(), flags, &opt, &err);
  CHECK(err.status == *st);
  CHECK(memchr(err.message, 0, sizeof err.message) != nullptr);
  *msg = err.message;
  CHECK((*st == QEL_OK) == (t != nullptr));
  return t;
}

uint32_t table_count(const Layout &l) {
  return (uint32_t)l.tables.size() + ((l.flags & QEL_TABLES_UNPLACED) ? 1 : 0);
}

Tables streamed(const std::string &record, const Layout &l,
                const qel_options &opt, const char *doc, size_t len, size_t pa,
                size_t pb, bool drop_each) {
  Tables out;
  qel_tables *t =
      make(record.c_str(), l, l.flags, opt, &out.status, &out.message);
  if (!t) return out;
  const uint32_t nt = table_count(l);
  out.rows.resize(nt);
  size_t pos = 0;
  bool use_a = true;
  qel_status st = QEL_OK;
  while (pos < len && st == QEL_OK) {
    const size_t want = use_a ? pa : pb;
    use_a = !use_a;
    const size_t n = (want == 0 || want > len - pos) ? len - pos : want;
    st = qel_tables_feed(t, doc + pos, n);
    pos += n;
    if (drop_each) take(t, nt, l, &out);
  }
  if (st == QEL_OK) st = qel_tables_finish(t);
  take(t, nt, l, &out);
  CHECK(qel_tables_total(t) == out.records);
  qel_error err;
  qel_tables_error(t, &err);
  CHECK(err.status == (st == QEL_DONE ? QEL_OK : st));
  out.status = st;
  out.message = err.message;
  qel_tables_free(t);
  return out;
}

Tables held(const Layout &l, const qel_options &opt, const qel_document *doc,
            const std::vector<uint32_t> &records) {
  Tables out;
  qel_tables *t = make(nullptr, l, l.flags, opt, &out.status, &out.message);
  CHECK(t != nullptr);
  const uint32_t nt = table_count(l);
  out.rows.resize(nt);
  CHECK(qel_tables_add(t, doc, qel_node_count(doc)) ==
        QEL_ERR_INVALID_ARGUMENT);
  qel_status st = QEL_OK;
  for (size_t i = 0; i < records.size() && st == QEL_OK; ++i)
    st = qel_tables_add(t, doc, records[i]);
  take(t, nt, l, &out);
  qel_error err;
  qel_tables_error(t, &err);
  out.status = st == QEL_OK ? QEL_DONE : st;
  CHECK(err.status == st);
  out.message = err.message;
  CHECK(qel_tables_complete(t) == 0);
  qel_tables_free(t);
  return out;
}

void dump(const char *what, const Tables &t) {
  fprintf(stderr, "%s: status %u (%s), %llu records\n", what, t.status,
          t.message.c_str(), (unsigned long long)t.records);
  for (size_t ti = 0; ti < t.rows.size(); ++ti)
    for (size_t r = 0; r < t.rows[ti].size() && r < 30; ++r) {
      const Row &row = t.rows[ti][r];
      fprintf(stderr, "  %zu: %llu/%llu", ti, (unsigned long long)row.id,
              (unsigned long long)row.parent);
      for (const auto &vs : row.values) {
        fprintf(stderr, " [");
        for (const std::string &v : vs) fprintf(stderr, "<%s>", v.c_str());
        fprintf(stderr, "]");
      }
      fprintf(stderr, "\n");
    }
}

void dump_layout(const Layout &l) {
  for (size_t i = 0; i < l.tables.size(); ++i) {
    fprintf(stderr, "table %zu path '%s' parent %d:", i,
            l.tables[i].path.c_str(), (int)l.tables[i].parent);
    for (size_t k = 0; k < l.tables[i].fields.size(); ++k)
      fprintf(
          stderr, " %s%s", l.tables[i].fields[k].c_str(),
          !l.tables[i].multiple.empty() && l.tables[i].multiple[k] ? "*" : "");
    fprintf(stderr, "\n");
  }
}

// Every .parent names a row of the parent table (of table 0 for .unplaced).
void check_parents(const Layout &l, const Tables &t) {
  std::vector<std::set<uint64_t>> ids(t.rows.size());
  for (size_t ti = 0; ti < t.rows.size(); ++ti) {
    uint64_t last = 0;
    for (const Row &r : t.rows[ti]) {
      CHECK(r.id == last + 1);  // 1-based, in order, over the whole input
      last = r.id;
      ids[ti].insert(r.id);
    }
  }
  for (size_t ti = 1; ti < t.rows.size(); ++ti) {
    const uint32_t up = ti < l.tables.size() ? l.tables[ti].parent : 0;
    for (const Row &r : t.rows[ti]) {
      if (!ids[up].count(r.parent)) {
        dump_layout(l);
        dump("tables", t);
        fprintf(stderr, "table %zu row %llu: parent %llu not in table %u\n", ti,
                (unsigned long long)r.id, (unsigned long long)r.parent, up);
        abort();
      }
    }
  }
}

// --- every value exactly once ----------------------------------------------

bool own_text(const qel_document *doc, uint32_t n) {
  for (uint32_t c = qel_first_child(doc, n); c != QEL_NONE;
       c = qel_next_sibling(doc, c)) {
    if (qel_node_kind(doc, c) != QEL_NODE_TEXT) continue;
    const qel_slice t = qel_node_text(doc, c);
    for (uint64_t i = 0; i < t.len; ++i)
      if (t.data[i] != ' ' && t.data[i] != '\t' && t.data[i] != '\n' &&
          t.data[i] != '\r')
        return true;
  }
  return false;
}

void string_value(const qel_document *doc, uint32_t n, std::string *out) {
  for (uint32_t c = qel_first_child(doc, n); c != QEL_NONE;
       c = qel_next_sibling(doc, c)) {
    const int32_t k = qel_node_kind(doc, c);
    if (k == QEL_NODE_TEXT) {
      const qel_slice t = qel_node_text(doc, c);
      out->append(t.data, t.len);
    } else if (k == QEL_NODE_ELEMENT) {
      string_value(doc, c, out);
    }
  }
}

// The values of a record: every attribute, and the whole string value of
// each element with text of its own (nothing below it counts apart).
void record_values(const qel_document *doc, uint32_t n,
                   std::multiset<std::string> *out) {
  for (uint32_t i = 0; i < qel_attr_count(doc, n); ++i) {
    const qel_slice v = qel_attr_at(doc, n, i).value;
    out->insert(std::string(v.data, v.len));
  }
  if (own_text(doc, n)) {
    std::string v;
    string_value(doc, n, &v);
    out->insert(v);
    return;
  }
  for (uint32_t c = qel_first_child(doc, n); c != QEL_NONE;
       c = qel_next_sibling(doc, c)) {
    if (qel_node_kind(doc, c) == QEL_NODE_ELEMENT) record_values(doc, c, out);
  }
}

void check_exactly_once(const Layout &l, const Tables &t,
                        const qel_document *doc,
                        const std::vector<uint32_t> &records) {
  std::multiset<std::string> want, got;
  for (uint32_t r : records) record_values(doc, r, &want);
  for (size_t ti = 0; ti + 1 < t.rows.size(); ++ti)
    for (const Row &r : t.rows[ti])
      for (const auto &vs : r.values) got.insert(vs.begin(), vs.end());
  for (const Row &r : t.rows.back())
    for (const std::string &v : r.values[1]) got.insert(v);
  if (want == got) return;
  dump_layout(l);
  dump("tables", t);
  for (const std::string &v : want)
    if (got.count(v) < want.count(v))
      fprintf(stderr, "  missing <%s>\n", v.c_str());
  for (const std::string &v : got)
    if (want.count(v) < got.count(v))
      fprintf(stderr, "  extra <%s>\n", v.c_str());
  fprintf(stderr, "values placed not exactly once\n");
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 32) return 0;
  const int64_t live = qel_mem_live();
  const char *doc = reinterpret_cast<const char *>(data + 32);
  const size_t len = size - 32;
  const uint8_t flags = data[30];
  const bool automatic = (flags & 2) != 0;

  fuzzgen::Names names;
  fuzzgen::scan_names(doc, len, &names);
  fuzzgen::Control c(data, 16);
  const fuzzgen::RecordPath rp = fuzzgen::record_path(c, names);
  qel_options opt;
  qel_options_init(&opt);
  opt.allow_doctype = 1;

  Layout l;
  l.ns_prefix.push_back("qz9");
  l.ns_uri.push_back(names.uri);
  if (automatic) {
    if (!infer_layout(rp.stream, names, opt, doc, len, data[31] % 5, &l)) {
      CHECK(qel_mem_live() == live);
      return 0;
    }
  } else {
    fuzzgen::Control lc(data + 16, 12);
    Layout e =
        explicit_layout(lc, names, (flags & 4) ? QEL_TABLES_UNPLACED : 0);
    e.ns_prefix = l.ns_prefix;
    e.ns_uri = l.ns_uri;
    l = e;
  }

  const Tables s = streamed(rp.stream, l, opt, doc, len, data[28] % 61,
                            data[29] % 9, (flags & 8) != 0);
  if (s.status == QEL_ERR_INVALID_ARGUMENT && s.rows.empty()) {
    // The layout was refused (an explicit field that is no node set where
    // a multiple one must be): nothing more to compare.
    CHECK(qel_mem_live() == live);
    return 0;
  }
  CHECK(s.status != QEL_OK);
  check_parents(l, s);

  qel_document *tree = nullptr;
  qel_error err;
  memset(&err, 0, sizeof err);
  if (qel_tree_parse(&tree, doc, len, &opt, &err) == QEL_OK) {
    std::vector<uint32_t> records;
    CHECK(fuzzgen::tree_records(tree, rp.tree, &names.xb, 1, &records));
    const Tables h = held(l, opt, tree, records);
    if (h.status != s.status || h.rows != s.rows || h.message != s.message) {
      dump_layout(l);
      dump("stream", s);
      dump("held", h);
      abort();
    }
    if (automatic && s.status == QEL_DONE)
      check_exactly_once(l, s, tree, records);
  } else {
    CHECK(s.status != QEL_DONE);
  }
  qel_document_free(tree);
  CHECK(qel_mem_live() == live);

  if (flags & 1) {
    fail_allocations(
        [&] {
          return streamed(rp.stream, l, opt, doc, len, data[28] % 61,
                          data[29] % 9, false)
              .status;
        },
        (uint32_t)len * 17u + data[29]);
  }
  return 0;
}
