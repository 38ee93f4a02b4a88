// Fuzz target for the structure survey (qel_survey_*).
//
// Input layout: 24 control bytes, then the document.
//   bytes 0-15:  the record path, drawn by fuzz_gen.h (records mode)
//   byte 16:     max_records: 0 none, else 1 to 7
//   byte 17:     max_paths: below 0x20, 1 to 32; else 100,000
//   bytes 18-19: two piece sizes, used alternately (0: the rest at once)
//   byte 20:     bit 0 forced allocation failures; bit 1 the whole document
//                rather than records; bit 2 comments; bit 3 processing
//                instructions
//
// Oracles: the survey of the stream (fed in pieces) equals the survey of
// the same document held as a tree (qel_survey_add of node 0 or of each
// record the tree selects), value types and examples included, and both
// equal a survey computed here by walking the tree (paths in order of
// first sight, counts, most per parent and per record, values with text,
// first values); more paths than max_paths stop all of them; forced
// allocation failures end the stream survey with QEL_ERR_MEMORY and leave
// nothing allocated.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_gen.h"
#include "qelml.h"

namespace {

// Holds one survey's outcome in a form that compares with ==: each path is rendered to a line,
// while value types and the record count sit apart because the survey computed here fills neither.
struct Survey {
  qel_status status = QEL_OK;
  std::string message;
  uint64_t records = 0;
  std::vector<std::string> paths;  // one line per path
  std::vector<uint32_t> types;
};

// Copies exactly len bytes, so embedded NUL bytes are kept and the slice needs no terminator.
std::string s(const qel_slice &v) { return std::string(v.data, v.len); }

// Renders one path as text, for example "0 1 {}:item n3 pp2 pr0 t1 =[x]"; when has_value is 0 the
// example is left out, so it cannot cause a mismatch.
std::string line(uint32_t parent, int32_t kind, const std::string &uri,
                 const std::string &local, const std::string &prefix,
                 uint64_t count, uint64_t per_parent, uint64_t per_record,
                 uint64_t with_text, int32_t has_value,
                 const std::string &example) {
  return std::to_string((int32_t)parent) + " " + std::to_string(kind) + " {" +
         uri + "}" + prefix + ":" + local + " n" + std::to_string(count) +
         " pp" + std::to_string(per_parent) + " pr" +
         std::to_string(per_record) + " t" + std::to_string(with_text) +
         (has_value ? " =[" + example + "]" : " -");
}

// Checks the rules every reported path keeps: its kind is 1 or 2, its parent is earlier in the
// list, its count is at least one and at least its per-parent maximum, and no more of its
// occurrences carry text than exist. The index just past the last path must yield nothing.
void collect(qel_survey *sv, Survey *out) {
  out->records = qel_survey_records(sv);
  const uint64_t n = qel_survey_count(sv);
  for (uint64_t i = 0; i < n; ++i) {
    qel_survey_path p;
    CHECK(qel_survey_path_at(sv, i, &p) == 1);
    CHECK(p.kind == 1 || p.kind == 2);
    CHECK(p.parent == QEL_NONE || p.parent < i);
    CHECK(p.count >= p.max_per_parent && p.count >= 1);
    CHECK(p.with_text <= p.count);
    out->paths.push_back(line(p.parent, p.kind, s(p.name.uri), s(p.name.local),
                              s(p.name.prefix), p.count, p.max_per_parent,
                              p.max_per_record, p.with_text, p.has_value,
                              s(p.example)));
    out->types.push_back(p.types);
  }
  qel_survey_path p;
  CHECK(qel_survey_path_at(sv, n, &p) == 0);
}

// Filling err with 0x3C first means the memchr catches a message the survey left without a
// terminator; success or completion must report QEL_OK, and any failure must report the same
// status it returned.
void finish_error(qel_survey *sv, Survey *out) {
  qel_error err;
  memset(&err, 0x3C, sizeof err);
  qel_survey_error(sv, &err);
  CHECK(memchr(err.message, 0, sizeof err.message) != nullptr);
  if (out->status == QEL_DONE || out->status == QEL_OK) {
    CHECK(err.status == QEL_OK);
  } else if (err.status != out->status) {
    fprintf(stderr, "status %u, record %u (%s)\n", out->status, err.status,
            err.message);
    abort();
  }
  out->message = err.message;
}

// Feeds the document in pieces of pa and pb bytes, used alternately, stopping at the first status
// other than QEL_OK; finish is called only if every feed succeeded. Paths are collected even after
// a failure, so the partial survey is compared too.
Survey stream_survey(const char *record, const fuzzgen::Names &nm,
                     uint64_t max_paths, uint64_t max_records,
                     const qel_options &opt, const char *doc, size_t len,
                     size_t pa, size_t pb) {
  Survey out;
  qel_survey *sv = nullptr;
  qel_error err;
  out.status = qel_survey_new(&sv, record, 0, nm.prefix_c, nm.uri_c, 1,
                              max_paths, max_records, &opt, &err);
  if (out.status != QEL_OK) {
    CHECK(sv == nullptr);
    // A record path made of names scanned from bytes that are no names
    // is refused, with a reason.
    CHECK(out.status == QEL_ERR_MEMORY ||
          (out.status == QEL_ERR_INVALID_ARGUMENT && record != nullptr &&
           err.status == out.status && err.message[0] != 0));
    return out;
  }
  size_t pos = 0;
  bool use_a = true;
  qel_status st = QEL_OK;
  while (pos < len && st == QEL_OK) {
    const size_t want = use_a ? pa : pb;
    use_a = !use_a;
    // A size of 0, or one larger than what is left, takes the rest: with len 10, pa 4 and pb 0,
    // the pieces are 4 and then 6 bytes.
    const size_t n = (want == 0 || want > len - pos) ? len - pos : want;
    st = qel_survey_feed(sv, doc + pos, n);
    pos += n;
  }
  if (st == QEL_OK) st = qel_survey_finish(sv);
  out.status = st;
  if (st == QEL_DONE) CHECK(qel_survey_complete(sv) == 1);
  finish_error(sv, &out);
  collect(sv, &out);
  qel_survey_free(sv);
  return out;
}

// Builds the survey from a held tree: no record path is given, and records mode comes from
// QEL_SURVEY_RECORDS, with each selected node added in turn, or node 0 alone for the whole
// document.
Survey tree_survey(bool records, const qel_document *doc,
                   const std::vector<uint32_t> &nodes, uint64_t max_paths,
                   uint64_t max_records, const qel_options &opt) {
  Survey out;
  qel_survey *sv = nullptr;
  qel_error err;
  out.status =
      qel_survey_new(&sv, nullptr, records ? QEL_SURVEY_RECORDS : 0, nullptr,
                     nullptr, 0, max_paths, max_records, &opt, &err);
  CHECK(out.status == QEL_OK);
  // The wrong kind of node is refused.
  CHECK(qel_survey_add(sv, doc, records ? 0 : qel_root(doc)) ==
        QEL_ERR_INVALID_ARGUMENT);
  // An index equal to the node count is one past the last node, so it must be refused.
  CHECK(qel_survey_add(sv, doc, qel_node_count(doc)) ==
        QEL_ERR_INVALID_ARGUMENT);
  qel_status st = QEL_OK;
  if (records) {
    for (size_t i = 0; i < nodes.size() && st == QEL_OK; ++i) {
      st = qel_survey_add(sv, doc, nodes[i]);
      // A record inside the last one is skipped.
      if (st == QEL_OK && qel_first_child(doc, nodes[i]) != QEL_NONE &&
          qel_node_kind(doc, nodes[i] + 1) == QEL_NODE_ELEMENT) {
        const uint64_t before = qel_survey_records(sv);
        CHECK(qel_survey_add(sv, doc, nodes[i] + 1) == QEL_OK);
        CHECK(qel_survey_records(sv) == before);
      }
    }
  } else {
    st = qel_survey_add(sv, doc, 0);
  }
  // A held survey is never finished, so success is mapped to QEL_DONE to match the stream's
  // status, and qel_survey_complete must stay 0.
  out.status = st == QEL_OK ? QEL_DONE : st;
  CHECK(qel_survey_complete(sv) == 0);
  finish_error(sv, &out);
  collect(sv, &out);
  qel_survey_free(sv);
  return out;
}

// --- the survey computed here ---------------------------------------------

struct Path {
  // Mirrors one reported path; last_parent and last_record start at UINT64_MAX, meaning none seen
  // yet, while pp and pr count occurrences under the current parent element and record.
  uint32_t parent;
  int32_t kind;
  std::string uri, local, prefix;
  uint64_t count = 0, max_pp = 0, max_pr = 0, with_text = 0;
  uint64_t last_parent = UINT64_MAX, pp = 0, last_record = UINT64_MAX, pr = 0;
  bool has_value = false;
  std::string example;
};

struct Walker {
  const qel_document *doc;
  bool records;
  uint64_t max_paths;
  std::vector<Path> paths;
  // serial numbers each element in visiting order, so it identifies a parent instance; record is
  // the index of the record being walked.
  uint64_t serial = 0, record = 0;
  bool over = false;

  // Finds a path by parent, kind and full name with a linear search, else appends it, so paths
  // keep first-sight order and each parent precedes its children. Once max_paths paths exist, a
  // new one sets over and yields QEL_NONE.
  uint32_t find(uint32_t parent, int32_t kind, const qel_qname &q) {
    const std::string uri = s(q.uri), local = s(q.local), prefix = s(q.prefix);
    for (size_t i = 0; i < paths.size(); ++i) {
      const Path &p = paths[i];
      if (p.parent == parent && p.kind == kind && p.uri == uri &&
          p.local == local && p.prefix == prefix)
        return (uint32_t)i;
    }
    if (paths.size() >= max_paths) {
      over = true;
      return QEL_NONE;
    }
    Path p;
    p.parent = parent;
    p.kind = kind;
    p.uri = uri;
    p.local = local;
    p.prefix = prefix;
    paths.push_back(p);
    return (uint32_t)(paths.size() - 1);
  }

  // For <a><b/><b/></a><a><b/></a>, b reaches count 3 and max_pp 2: pp restarts whenever the
  // parent serial changes. The children of one parent are all visited before the walk moves on, so
  // the run is never split.
  void seen(uint32_t k, uint64_t parent_serial) {
    Path &p = paths[k];
    ++p.count;
    if (p.last_parent != parent_serial) {
      p.last_parent = parent_serial;
      p.pp = 0;
    }
    p.max_pp = std::max(p.max_pp, ++p.pp);
    if (records) {
      if (p.last_record != record) {
        p.last_record = record;
        p.pr = 0;
      }
      p.max_pr = std::max(p.max_pr, ++p.pr);
    }
  }

  // Counts only bytes that do not match 10xxxxxx, which are UTF-8 lead bytes, and cuts at the
  // (n+1)th lead, so no sequence is split: "héllo" with n 2 stops at byte 3, giving "hé".
  static std::string first_chars(const std::string &v, uint32_t n) {
    size_t i = 0;
    for (uint32_t c = 0; i < v.size(); ++i)
      if (((unsigned char)v[i] & 0xC0) != 0x80 && c++ == n) break;
    return v.substr(0, i);
  }

  // Every value with non-whitespace raises with_text, but only the first value sets the example;
  // an attribute value that is all whitespace still becomes the example.
  void value(uint32_t k, const std::string &v, bool non_space) {
    Path &p = paths[k];
    if (non_space) ++p.with_text;
    if (p.has_value) return;
    p.has_value = true;
    p.example = first_chars(v, 60);
  }

  // Returns false once max_paths is exceeded.
  bool element(uint32_t node, uint32_t parent_path, uint64_t parent_serial,
               bool is_record) {
    // All records share one path, index 0, with an empty name and no parent, created when the
    // first record is seen; other elements get a path under their parent's.
    uint32_t k = 0;
    if (is_record) {
      if (paths.empty()) {
        const qel_qname none = {{"", 0}, {"", 0}, {"", 0}};
        if (find(QEL_NONE, 1, none) == QEL_NONE) return false;
      }
    } else {
      k = find(parent_path, 1, qel_node_name(doc, node));
      if (k == QEL_NONE) return false;
    }
    seen(k, parent_serial);
    const uint64_t mine = serial++;
    for (uint32_t i = 0; i < qel_attr_count(doc, node); ++i) {
      const qel_attr a = qel_attr_at(doc, node, i);
      const uint32_t ak = find(k, 2, a.name);
      if (ak == QEL_NONE) return false;
      seen(ak, mine);
      const std::string v = s(a.value);
      value(ak, v, v.find_first_not_of(" \t\r\n") != std::string::npos);
    }
    // The element's direct text children are joined even across child elements; the result is cut
    // to 256 bytes before first_chars takes 60 characters.
    std::string own;
    for (uint32_t c = qel_first_child(doc, node); c != QEL_NONE;
         c = qel_next_sibling(doc, c)) {
      const int32_t kind = qel_node_kind(doc, c);
      if (kind == QEL_NODE_TEXT) {
        own += s(qel_node_text(doc, c));
      } else if (kind == QEL_NODE_ELEMENT) {
        if (!element(c, k, mine, false)) return false;
      }
    }
    if (own.find_first_not_of(" \t\r\n") != std::string::npos)
      value(k, own.substr(0, 256), true);
    return true;
  }

  // Leaves records and types unset, so comparisons against the walk pass types as false.
  Survey result(qel_status status) const {
    Survey out;
    out.status = status;
    for (const Path &p : paths)
      out.paths.push_back(line(p.parent, p.kind, p.uri, p.local, p.prefix,
                               p.count, p.max_pp, p.max_pr, p.with_text,
                               p.has_value, p.example));
    return out;
  }
};

// Status and path lines must match, and when types is set the value types and record counts must
// match too; on a mismatch both sides are printed line by line before aborting.
void compare(const char *what, const Survey &a, const Survey &b, bool types) {
  bool same = a.status == b.status && a.paths == b.paths;
  if (types) same = same && a.types == b.types && a.records == b.records;
  if (same) return;
  fprintf(stderr, "%s: status %u / %u (%s / %s), records %llu / %llu\n", what,
          a.status, b.status, a.message.c_str(), b.message.c_str(),
          (unsigned long long)a.records, (unsigned long long)b.records);
  for (size_t i = 0; i < std::max(a.paths.size(), b.paths.size()); ++i) {
    fprintf(stderr, "  %zu: %s | %s", i,
            i < a.paths.size() ? a.paths[i].c_str() : "-",
            i < b.paths.size() ? b.paths[i].c_str() : "-");
    if (types && i < a.types.size() && i < b.types.size())
      fprintf(stderr, " | types %u / %u", a.types[i], b.types[i]);
    fprintf(stderr, "\n");
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 24) return 0;
  const int64_t live = qel_mem_live();
  const char *doc = reinterpret_cast<const char *>(data + 24);
  const size_t len = size - 24;
  const uint8_t flags = data[20];
  const bool records = (flags & 2) == 0;
  // max_records 0 means no limit, otherwise 1 to 7.
  const uint64_t max_records = data[16] % 8;
  // For example, 0x05 gives 6 paths, and 0x20 or more gives 100,000.
  const uint64_t max_paths = data[17] < 0x20 ? 1 + data[17] : 100000;

  fuzzgen::Names names;
  fuzzgen::scan_names(doc, len, &names);
  fuzzgen::Control c(data, 16);
  const fuzzgen::RecordPath rp = fuzzgen::record_path(c, names);
  // A null record path makes the stream survey cover the whole document.
  const char *record = records ? rp.stream.c_str() : nullptr;

  qel_options opt;
  qel_options_init(&opt);
  opt.comments = (flags >> 2) & 1;
  opt.pis = (flags >> 3) & 1;
  opt.allow_doctype = 1;

  const Survey streamed =
      stream_survey(record, names, max_paths, max_records, opt, doc, len,
                    data[18] % 53, data[19] % 7);
  qel_document *tree = nullptr;
  qel_error err;
  memset(&err, 0, sizeof err);
  const qel_status ts = qel_tree_parse(&tree, doc, len, &opt, &err);
  // A refused path leaves nothing comparable, because the held tree would apply the same path.
  if (streamed.status == QEL_ERR_INVALID_ARGUMENT) {
    // The record path was refused: nothing to compare.
  } else if (ts == QEL_OK) {
    std::vector<uint32_t> nodes;
    // The stream accepted this path, so the tree must be able to select its records.
    if (records)
      CHECK(fuzzgen::tree_records(tree, rp.tree, &names.xb, 1, &nodes));
    const Survey held =
        tree_survey(records, tree, nodes, max_paths, max_records, opt);
    compare("stream / held", streamed, held, true);

    Walker w{tree, records, max_paths, {}};
    bool ok = true;
    if (records) {
      const uint64_t upto = max_records ? max_records : UINT64_MAX;
      for (size_t i = 0; ok && i < nodes.size() && w.record < upto; ++i) {
        // Each record gets its own parent serial counting down from UINT64_MAX - 1, so the record
        // path's per-parent maximum stays 1 and cannot collide with the root's UINT64_MAX or
        // element serials counted from 0; max_records caps the records walked.
        ok = w.element(nodes[i], QEL_NONE, UINT64_MAX - 1 - w.record, true);
        if (ok) ++w.record;
      }
    } else {
      ok = w.element(qel_root(tree), QEL_NONE, UINT64_MAX, false);
    }
    if (ok) {
      compare("stream / walked", streamed, w.result(QEL_DONE), false);
    } else {
      CHECK(streamed.status == QEL_ERR_CANCELLED);
      CHECK(streamed.message.find("distinct paths") != std::string::npos);
    }
  } else {
    // A document the tree refuses must not have been surveyed to completion by the stream.
    CHECK(streamed.status != QEL_DONE);
  }
  qel_document_free(tree);
  CHECK(qel_mem_live() == live);

  if (flags & 1) {
    // Repeats the stream survey under forced allocation failures; the seed mixes the length with a
    // control byte.
    fail_allocations(
        [&] {
          return stream_survey(record, names, max_paths, max_records, opt, doc,
                               len, data[18] % 53, data[19] % 7)
              .status;
        },
        (uint32_t)len * 31u + data[18]);
  }
  return 0;
}
