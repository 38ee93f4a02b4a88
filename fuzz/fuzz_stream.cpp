// Fuzz target for the record stream (qel_stream_*): the record extractor
// with its ancestor copies, the nested-record rule and the predicates.
//
// Input layout: 32 control bytes, then the document.
//   bytes 0-27:  the record path (one of six shapes, with up to two
//                predicates) and one to four fields, drawn by fuzz_gen.h
//                from these bytes with names the document uses
//   bytes 28-29: two piece sizes, used alternately (0: the rest at once)
//   byte 30:     bit 0 forced allocation failures; bit 1 a small depth
//                limit (and with bit 7 of byte 31 a small memory limit);
//                bit 2 comments; bit 3 processing instructions; bit 4 one
//                stray character appended to the record path; bit 5 a tiny
//                work budget; bit 6 no document type declarations; bit 7
//                drop the rows after every piece (all of them, or with bit
//                7 of byte 29 the older half)
//   byte 31:     the depth and memory limits or the work budget
//
// Oracles: the rows equal the tree's answer for the same document (the
// record path's matches without an ancestor among them, each field
// evaluated on the tree with the engine's XPath); the same bytes fed in
// pieces (dropping rows as they come) give the same rows, status and error
// message as fed at once; every forced allocation failure ends the stream
// with QEL_ERR_MEMORY and leaves nothing allocated.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_gen.h"
#include "qelml.h"

namespace {

using fuzzgen::Rows;

struct Outcome {
  qel_status made = QEL_OK;  // of qel_stream_new
  qel_status status = QEL_OK;
  std::string message;
  Rows rows;
};

void take_rows(qel_stream *s, uint32_t n_fields, uint64_t from, Rows *out) {
  const uint64_t held = qel_stream_rows(s);
  for (uint64_t i = from; i < held; ++i) {
    std::vector<std::string> row;
    for (uint32_t f = 0; f < n_fields; ++f) {
      qel_slice v;
      if (qel_stream_value(s, i, f, &v)) {
        row.emplace_back(v.data, v.len);
      } else {
        CHECK(v.len == 0 && v.data != nullptr);
        row.emplace_back(fuzzgen::kAbsent);
      }
    }
    out->push_back(row);
  }
  // Past the last row and the last field: nothing.
  qel_slice v;
  CHECK(qel_stream_value(s, held, 0, &v) == 0 && v.len == 0);
  CHECK(qel_stream_value(s, 0, n_fields, &v) == 0 && v.len == 0);
}

Outcome run(const std::string &record, const std::vector<std::string> &fields,
            const fuzzgen::Names &nm, const qel_options &opt, uint64_t budget,
            const char *doc, size_t len, size_t piece_a, size_t piece_b,
            int drop) {
  Outcome o;
  std::vector<const char *> f;
  for (const std::string &s : fields) f.push_back(s.c_str());
  qel_stream *s = nullptr;
  qel_error err;
  memset(&err, 0x5A, sizeof err);
  o.made = qel_stream_new(&s, record.c_str(), f.data(), (uint32_t)f.size(),
                          nm.prefix_c, nm.uri_c, 1, &opt, &err);
  CHECK(err.status == o.made);
  CHECK(memchr(err.message, 0, sizeof err.message) != nullptr);
  if (o.made != QEL_OK) {
    CHECK(s == nullptr);
    CHECK(o.made == QEL_ERR_INVALID_ARGUMENT || o.made == QEL_ERR_MEMORY);
    o.status = o.made;
    o.message = err.message;
    return o;
  }
  if (budget) qel_stream_set_budget(s, budget);
  const uint32_t nf = (uint32_t)fields.size();
  size_t pos = 0;
  bool use_a = true;
  qel_status st = QEL_OK;
  uint64_t read = 0;
  uint64_t total_before = 0;
  while (pos < len && st == QEL_OK) {
    const size_t want = use_a ? piece_a : piece_b;
    use_a = !use_a;
    const size_t n = (want == 0 || want > len - pos) ? len - pos : want;
    st = qel_stream_feed(s, doc + pos, n);
    pos += n;
    take_rows(s, nf, read, &o.rows);
    read = qel_stream_rows(s);
    // Rows completed so far: the held ones and those dropped before.
    CHECK(qel_stream_total(s) == total_before + read);
    // Drop every row read, or the older half of them.
    const uint64_t gone = drop == 1 ? read : drop == 2 ? (read + 1) / 2 : 0;
    if (gone) {
      total_before += gone;
      qel_stream_drop(s, gone);
      CHECK(qel_stream_rows(s) == read - gone);
      read -= gone;
    }
  }
  if (st == QEL_OK) {
    st = qel_stream_finish(s);
    take_rows(s, nf, read, &o.rows);
    // Finishing again gives the same answer.
    CHECK(qel_stream_finish(s) == st);
  } else {
    // A failed stream repeats its failure.
    CHECK(qel_stream_feed(s, "<a/>", 4) == st);
  }
  CHECK(st != QEL_OK);
  qel_stream_error(s, &err);
  if (st == QEL_DONE) {
    CHECK(err.status == QEL_OK);
    CHECK(qel_stream_complete(s) == 1);
  } else {
    CHECK(err.status == st);
    CHECK(err.message[0] != 0);
  }
  CHECK(qel_stream_total(s) == o.rows.size());
  o.status = st;
  o.message = err.message;
  qel_stream_drop(s, UINT64_MAX);
  CHECK(qel_stream_rows(s) == 0);
  qel_stream_free(s);
  return o;
}

void dump(const char *what, const Rows &rows) {
  fprintf(stderr, "%s: %zu rows\n", what, rows.size());
  for (size_t i = 0; i < rows.size() && i < 20; ++i) {
    fprintf(stderr, "  %zu:", i);
    for (const std::string &v : rows[i]) fprintf(stderr, " [%s]", v.c_str());
    fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 32) return 0;
  const int64_t live = qel_mem_live();
  const char *doc = reinterpret_cast<const char *>(data + 32);
  const size_t len = size - 32;
  const uint8_t flags = data[30], knob = data[31];

  fuzzgen::Names names;
  fuzzgen::scan_names(doc, len, &names);
  fuzzgen::Control c(data, 28);
  fuzzgen::RecordPath rp = fuzzgen::record_path(c, names);
  const uint8_t nf = 1 + c.next() % 4;
  std::vector<std::string> fields;
  for (uint8_t i = 0; i < nf; ++i) fields.push_back(fuzzgen::field(c, names));
  if (flags & 0x10) {
    static const char stray[] = "[]/@*:()'|=!0 .";
    const char ch = stray[knob % (sizeof stray - 1)];
    rp.stream += ch;
    rp.tree += ch;
  }

  qel_options opt;
  qel_options_init(&opt);
  opt.comments = (flags >> 2) & 1;
  opt.pis = (flags >> 3) & 1;
  opt.allow_doctype = (flags & 0x40) == 0;
  // Small limits: the depth (the tree fails alike), or the memory of each
  // record (which bounds the whole tree instead: no tree answer then).
  const bool small_memory = (flags & 2) && (knob & 0x80);
  if (flags & 2) opt.max_depth = 2 + knob % 6;
  if (small_memory) opt.max_memory = 3000 + (knob & 0x7f) * 64u;
  const uint64_t budget = (flags & 0x20) ? 1 + knob * 4u : 0;

  const Outcome whole =
      run(rp.stream, fields, names, opt, budget, doc, len, 0, 0, 0);
  const int drop = (flags & 0x80) ? 1 + (data[29] >> 7) : 0;
  const Outcome pieces = run(rp.stream, fields, names, opt, budget, doc, len,
                             data[28] % 67, data[29] % 5, drop);
  // Expat refuses a "]]>" in text before it delivers the text in front of
  // it, which pieces have delivered already, so there a limit can trip
  // first (as fuzz_budget found): two failures may then differ, and the
  // rows of one are a beginning of the other's.
  const bool cdata_end_quirk =
      whole.status != QEL_DONE && pieces.status != QEL_DONE &&
      std::string(doc, len).find("]]>") != std::string::npos &&
      std::equal(
          whole.rows.begin(),
          whole.rows.begin() + std::min(whole.rows.size(), pieces.rows.size()),
          pieces.rows.begin());
  if (!cdata_end_quirk &&
      (whole.status != pieces.status || whole.message != pieces.message ||
       whole.rows != pieces.rows)) {
    fprintf(stderr, "record %s: whole %u (%s), pieces %u (%s)\n",
            rp.stream.c_str(), whole.status, whole.message.c_str(),
            pieces.status, pieces.message.c_str());
    dump("whole", whole.rows);
    dump("pieces", pieces.rows);
    abort();
  }

  // The tree's answer.
  if (whole.made == QEL_OK && budget == 0 && !small_memory) {
    qel_document *tree = nullptr;
    qel_error err;
    memset(&err, 0, sizeof err);
    const qel_status ts = qel_tree_parse(&tree, doc, len, &opt, &err);
    if (ts == QEL_OK) {
      std::vector<uint32_t> records;
      fuzzgen::Rows want;
      const bool have =
          fuzzgen::tree_records(tree, rp.tree, &names.xb, 1, &records) &&
          fuzzgen::tree_rows(tree, records, fields, &names.xb, 1, &want);
      if (!(flags & 0x10)) CHECK(have);
      if (have && (whole.status != QEL_DONE || whole.rows != want)) {
        fprintf(stderr, "record %s (tree %s), stream %u (%s)\n",
                rp.stream.c_str(), rp.tree.c_str(), whole.status,
                whole.message.c_str());
        for (const std::string &f : fields)
          fprintf(stderr, "  field %s\n", f.c_str());
        dump("stream", whole.rows);
        dump("tree", want);
        abort();
      }
    } else if (whole.status == QEL_DONE) {
      fprintf(stderr, "tree refused (%u, %s) what the stream read\n", ts,
              err.message);
      abort();
    }
    qel_document_free(tree);
  }
  CHECK(qel_mem_live() == live);

  if (flags & 1) {
    fail_allocations(
        [&] {
          return run(rp.stream, fields, names, opt, budget, doc, len,
                     data[28] % 67, data[29] % 5, false)
              .status;
        },
        (uint32_t)len * 131u + data[28]);
  }
  CHECK(qel_mem_live() == live);
  return 0;
}
