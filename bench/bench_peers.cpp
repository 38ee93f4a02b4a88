// qelml beside other XML parsers, in one process and one run, on the same
// bytes:
//
//   tree build     qel_tree_parse
//                  | libxml2 xmlReadMemory | pugixml load_buffer
//   events         qel_parser, empty handlers
//                  | Expat, empty handlers (the floor)
//   serialization  qel_serialize node 0
//                  | libxml2 xmlDocDumpMemory | pugixml save
//
// The large documents (data.xml, text.xml, attrs.xml) are read from the
// directory that gen_docs wrote (argument --data=DIR, default
// build/bench-data); the set of many small documents (--small=N feed
// entries, default 5,000) is generated here and parsed one document after
// the other in each iteration.
//
// Besides throughput each parse benchmark reports doc_B_per_in_B: the bytes
// the finished document holds per input byte.  For qelml that is the capacity
// charged against max_memory (qel_document_bytes); for libxml2 and pugixml it
// is the heap they hold after the parse, counted by their own allocation
// hooks.  --profile prints where qelml's document bytes go and exits;
// --pairs=N times the tree build and Expat back to back N times per corpus,
// prints the ratios and exits.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gen_docs.h"
#include "internal.h"
#include "qelml.h"

namespace {

struct corpus {
  std::string name;
  std::vector<std::string> docs;  // one for a large document, many for a set
  uint64_t bytes = 0;
};

std::vector<corpus> corpora;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A feed entry of a few hundred bytes to a few kilobytes, with a default
// and a prefixed namespace: the kind of document that arrives one per
// request.
std::string small_doc(gen::Rng &r, uint32_t i) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<entry xmlns=\"http://www.w3.org/2005/Atom\" "
      "xmlns:m=\"urn:example:meta\">\n  <id>urn:entry:";
  s += std::to_string(i) + "</id>\n  <title>";
  for (uint32_t w = 0; w < 5; ++w)
    s += std::string(w ? " " : "") + gen::word(r);
  s += "</title>\n  <updated>2024-03-18T10:00:00Z</updated>\n";
  for (uint32_t k = 0, n = 1 + r.below(6); k < n; ++k) {
    s += "  <link rel=\"related\" href=\"https://example.org/";
    s += gen::word(r);
    s += "/" + std::to_string(r.below(100000)) + "\"/>\n";
  }
  for (uint32_t k = 0, n = r.below(5); k < n; ++k) {
    s += "  <m:tag m:weight=\"" + std::to_string(r.below(10)) + "\">";
    s += gen::word(r);
    s += "</m:tag>\n";
  }
  s += "  <summary>";
  for (uint32_t w = 0, n = 10 + r.below(300); w < n; ++w)
    s += std::string(w ? " " : "") + gen::word(r);
  s += "</summary>\n</entry>\n";
  return s;
}

// The large documents come from the files gen_docs wrote, so that the R
// benchmarks and this program read the same bytes; the small set is built
// here.
void load_corpora(const std::string &dir, uint32_t n_small) {
  for (const char *name : {"data", "text", "attrs"}) {
    corpus c;
    c.name = name;
    c.docs.push_back(read_file(dir + "/" + name + ".xml"));
    c.bytes = c.docs[0].size();
    if (c.bytes) corpora.push_back(std::move(c));
  }
  corpus small;
  small.name = "small-set";
  gen::Rng r(4);
  for (uint32_t i = 0; i < n_small; ++i) {
    small.docs.push_back(small_doc(r, i));
    small.bytes += small.docs.back().size();
  }
  if (!small.docs.empty()) corpora.push_back(std::move(small));
}

// ---------------------------------------------------------------------------
// Heap held by the peers: both libraries take hooks for their allocator.
// ---------------------------------------------------------------------------

int64_t peer_live = 0;

void *count_malloc(size_t n) {
  void *p = std::malloc(n);
  if (p) peer_live += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
void count_free(void *p) {
  if (p) peer_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void *count_realloc(void *p, size_t n) {
  int64_t before = p ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void *q = std::realloc(p, n);
  if (q) peer_live += static_cast<int64_t>(malloc_usable_size(q)) - before;
  return q;
}
char *count_strdup(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(count_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// ---------------------------------------------------------------------------
// Options and handlers
// ---------------------------------------------------------------------------

// Defaults, except that node count and memory are lifted: the documents are
// trusted and large, and the limits are not what is measured.
qel_options bench_options() {
  qel_options o;
  qel_options_init(&o);
  o.max_nodes = UINT32_MAX;
  o.max_memory = UINT64_C(16) << 30;
  return o;
}

int32_t q_start(void *, const qel_qname *, const qel_attr *, uint64_t) {
  return 0;
}
int32_t q_end(void *, const qel_qname *) { return 0; }
int32_t q_text(void *, const qel_slice *) { return 0; }
int32_t q_comment(void *, const qel_slice *) { return 0; }
int32_t q_pi(void *, const qel_slice *, const qel_slice *) { return 0; }
int32_t q_decl(void *, const qel_slice *, const qel_slice *, int32_t) {
  return 0;
}
const qel_handlers empty_handlers = {q_start,   q_end, q_text,
                                     q_comment, q_pi,  q_decl};

// Expat as qelml drives it: namespace mode with form feed as separator,
// prefixes reported, the same handler slots set, fed in pieces of 64 KiB
// (or the whole buffer at once) and then finished.  Pieces are the faster
// way to drive Expat 2.5: with XML_CONTEXT_BYTES set it copies every piece
// into its own buffer, and one 50 MB piece is a 50 MB copy into a buffer
// grown for it.
void XMLCALL x_start(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL x_end(void *, const XML_Char *) {}
void XMLCALL x_text(void *, const XML_Char *, int) {}
void XMLCALL x_comment(void *, const XML_Char *) {}
void XMLCALL x_pi(void *, const XML_Char *, const XML_Char *) {}
void XMLCALL x_decl(void *, const XML_Char *, const XML_Char *, int) {}
void XMLCALL x_doctype(void *, const XML_Char *, const XML_Char *,
                       const XML_Char *, int) {}
void XMLCALL x_skipped(void *, const XML_Char *, int) {}

constexpr size_t expat_piece = 65536;

bool expat_parse(const std::string &s, bool whole) {
  XML_Parser p = XML_ParserCreateNS(nullptr, '\x0C');
  XML_SetReturnNSTriplet(p, 1);
  XML_SetElementHandler(p, x_start, x_end);
  XML_SetCharacterDataHandler(p, x_text);
  XML_SetCommentHandler(p, x_comment);
  XML_SetProcessingInstructionHandler(p, x_pi);
  XML_SetXmlDeclHandler(p, x_decl);
  XML_SetStartDoctypeDeclHandler(p, x_doctype);
  XML_SetSkippedEntityHandler(p, x_skipped);
  bool ok = true;
  const size_t piece = whole ? s.size() : expat_piece;
  for (size_t at = 0; ok && at < s.size(); at += piece) {
    const size_t n = std::min(piece, s.size() - at);
    ok = XML_Parse(p, s.data() + at, static_cast<int>(n), 0) == XML_STATUS_OK;
  }
  ok = ok && XML_Parse(p, nullptr, 0, 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

constexpr int xml2_options = XML_PARSE_NONET;
// Whitespace-only text is kept, as qelml and libxml2 keep it, so that the
// three trees hold the same nodes.
constexpr unsigned pugi_options = pugi::parse_default | pugi::parse_ws_pcdata;

struct string_writer : pugi::xml_writer {
  std::string out;
  void write(const void *data, size_t size) override {
    out.append(static_cast<const char *>(data), size);
  }
};

// ---------------------------------------------------------------------------
// Benchmarks.  Each iteration handles every document of the corpus.
// ---------------------------------------------------------------------------

void finish(benchmark::State &st, const corpus &c, double doc_bytes) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.bytes));
  if (doc_bytes > 0)
    st.counters["doc_B_per_in_B"] = doc_bytes / static_cast<double>(c.bytes);
}

void bm_qelml_tree(benchmark::State &st, const corpus *c) {
  qel_options o = bench_options();
  double held = 0;
  for (auto _ : st) {
    held = 0;
    for (const std::string &s : c->docs) {
      qel_document *doc = nullptr;
      qel_error err;
      qel_status rc = qel_tree_parse(&doc, s.data(), s.size(), &o, &err);
      if (rc != QEL_OK) {
        st.SkipWithError(err.message);
        return;
      }
      held += static_cast<double>(qel_document_bytes(doc));
      qel_document_free(doc);
    }
  }
  finish(st, *c, held);
}

void bm_qelml_events(benchmark::State &st, const corpus *c) {
  qel_options o = bench_options();
  for (auto _ : st) {
    for (const std::string &s : c->docs) {
      qel_parser *p = nullptr;
      qel_parser_new(&p, &o, &empty_handlers, nullptr);
      qel_status rc = qel_parser_feed(p, s.data(), s.size());
      if (rc == QEL_OK) rc = qel_parser_finish(p);
      qel_parser_free(p);
      if (rc != QEL_DONE) {
        st.SkipWithError(qel_status_string(rc));
        return;
      }
    }
  }
  finish(st, *c, 0);
}

void run_expat(benchmark::State &st, const corpus *c, bool whole) {
  for (auto _ : st) {
    for (const std::string &s : c->docs) {
      if (!expat_parse(s, whole)) {
        st.SkipWithError("expat refused the document");
        return;
      }
    }
  }
  finish(st, *c, 0);
}

void bm_expat(benchmark::State &st, const corpus *c) {
  run_expat(st, c, false);
}

void bm_expat_whole(benchmark::State &st, const corpus *c) {
  run_expat(st, c, true);
}

void bm_libxml2_read(benchmark::State &st, const corpus *c) {
  double held = 0;
  for (auto _ : st) {
    held = 0;
    for (const std::string &s : c->docs) {
      int64_t before = peer_live;
      xmlDocPtr doc = xmlReadMemory(s.data(), static_cast<int>(s.size()),
                                    "bench.xml", nullptr, xml2_options);
      if (!doc) {
        st.SkipWithError("libxml2 refused the document");
        return;
      }
      held += static_cast<double>(peer_live - before);
      xmlFreeDoc(doc);
    }
  }
  finish(st, *c, held);
}

void bm_pugixml_load(benchmark::State &st, const corpus *c) {
  double held = 0;
  for (auto _ : st) {
    held = 0;
    for (const std::string &s : c->docs) {
      int64_t before = peer_live;
      pugi::xml_document doc;
      if (!doc.load_buffer(s.data(), s.size(), pugi_options)) {
        st.SkipWithError("pugixml refused the document");
        return;
      }
      held += static_cast<double>(peer_live - before);
    }
  }
  finish(st, *c, held);
}

// The serializers write documents built beforehand, outside the timing.
// They are built once per corpus and kept for every repetition: rebuilding
// them for each one would spend most of the run in libxml2's parser.
struct prepared {
  bool ready = false;
  bool ok = true;
  std::vector<qel_document *> qelml;
  std::vector<xmlDocPtr> libxml2;
  std::vector<std::unique_ptr<pugi::xml_document>> pugixml;
};
std::vector<prepared> prepared_docs;

prepared &prepare(const corpus *c) {
  prepared &p = prepared_docs[static_cast<size_t>(c - corpora.data())];
  if (p.ready) return p;
  p.ready = true;
  qel_options o = bench_options();
  for (const std::string &s : c->docs) {
    qel_document *doc = nullptr;
    qel_error err;
    if (qel_tree_parse(&doc, s.data(), s.size(), &o, &err) != QEL_OK)
      p.ok = false;
    p.qelml.push_back(doc);
    xmlDocPtr x = xmlReadMemory(s.data(), static_cast<int>(s.size()),
                                "bench.xml", nullptr, xml2_options);
    if (!x) p.ok = false;
    p.libxml2.push_back(x);
    p.pugixml.emplace_back(new pugi::xml_document);
    if (!p.pugixml.back()->load_buffer(s.data(), s.size(), pugi_options))
      p.ok = false;
  }
  return p;
}

void release_prepared() {
  for (prepared &p : prepared_docs) {
    for (qel_document *d : p.qelml) qel_document_free(d);
    for (xmlDocPtr d : p.libxml2) xmlFreeDoc(d);
  }
  prepared_docs.clear();
}

void bm_qelml_serialize(benchmark::State &st, const corpus *c) {
  prepared &p = prepare(c);
  if (!p.ok) {
    st.SkipWithError("a document did not parse");
    return;
  }
  for (auto _ : st) {
    for (qel_document *doc : p.qelml) {
      char *text = nullptr;
      size_t len = 0;
      if (qel_serialize(doc, 0, &text, &len) != QEL_OK) {
        st.SkipWithError("qel_serialize failed");
        return;
      }
      benchmark::DoNotOptimize(text);
      std::free(text);
    }
  }
  finish(st, *c, 0);
}

void bm_libxml2_dump(benchmark::State &st, const corpus *c) {
  prepared &p = prepare(c);
  if (!p.ok) {
    st.SkipWithError("a document did not parse");
    return;
  }
  for (auto _ : st) {
    for (xmlDocPtr doc : p.libxml2) {
      xmlChar *mem = nullptr;
      int size = 0;
      xmlDocDumpMemory(doc, &mem, &size);
      benchmark::DoNotOptimize(mem);
      xmlFree(mem);
    }
  }
  finish(st, *c, 0);
}

void bm_pugixml_save(benchmark::State &st, const corpus *c) {
  prepared &p = prepare(c);
  if (!p.ok) {
    st.SkipWithError("a document did not parse");
    return;
  }
  for (auto _ : st) {
    for (auto &doc : p.pugixml) {
      string_writer w;
      doc->save(w, "", pugi::format_raw | pugi::format_no_declaration,
                pugi::encoding_utf8);
      benchmark::DoNotOptimize(w.out.data());
    }
  }
  finish(st, *c, 0);
}

// ---------------------------------------------------------------------------
// Where qelml's document bytes go, per array: slots in use against slots
// charged.
// ---------------------------------------------------------------------------

void print_profile() {
  qel_options o = bench_options();
  std::printf(
      "| document | input MB | nodes | node table MB (used/charged) "
      "| attr table MB | names (index) MB | pool MB (used/charged) "
      "| charged B per input B | used B per input B |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const corpus &c : corpora) {
    double nodes = 0, node_used = 0, node_cap = 0, attr_used = 0, attr_cap = 0,
           names = 0, pool_used = 0, pool_cap = 0, charged = 0;
    for (const std::string &s : c.docs) {
      qel_document *doc = nullptr;
      qel_error err;
      if (qel_tree_parse(&doc, s.data(), s.size(), &o, &err) != QEL_OK) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), err.message);
        return;
      }
      nodes += doc->node_count;
      node_used += 40.0 * doc->node_count;
      node_cap += 40.0 * doc->node_cap;
      attr_used += 12.0 * doc->attr_total;
      attr_cap += 12.0 * doc->attr_cap;
      names += 24.0 * doc->name_cap + 4.0 * doc->index_size;
      pool_used += static_cast<double>(doc->pool_used);
      pool_cap += static_cast<double>(doc->pool_cap);
      charged += static_cast<double>(qel_document_bytes(doc));
      qel_document_free(doc);
    }
    const double mb = 1e6, in = static_cast<double>(c.bytes);
    std::printf(
        "| %s | %.1f | %.0f | %.1f / %.1f | %.1f / %.1f | %.3f "
        "| %.1f / %.1f | %.2f | %.2f |\n",
        c.name.c_str(), in / mb, nodes, node_used / mb, node_cap / mb,
        attr_used / mb, attr_cap / mb, names / mb, pool_used / mb,
        pool_cap / mb, charged / in,
        (node_used + attr_used + names + pool_used) / in);
  }
}

// ---------------------------------------------------------------------------
// Tree build against Expat in pairs: each repetition times the two back to
// back on the same corpus (in alternating order), so that both see the same
// state of a shared machine, whose speed can change by half from one second
// to the next.  One pair first, not counted, leaves the engine's memory as a
// session's is after its first document.
// ---------------------------------------------------------------------------

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds of one pass over the corpus; negative when a document failed.
double time_tree(const corpus &c) {
  qel_options o = bench_options();
  const double t0 = cpu_seconds();
  for (const std::string &s : c.docs) {
    qel_document *doc = nullptr;
    if (qel_tree_parse(&doc, s.data(), s.size(), &o, nullptr) != QEL_OK)
      return -1;
    qel_document_free(doc);
  }
  return cpu_seconds() - t0;
}

double time_expat(const corpus &c) {
  const double t0 = cpu_seconds();
  for (const std::string &s : c.docs)
    if (!expat_parse(s, false)) return -1;
  return cpu_seconds() - t0;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A Markdown table: per corpus the median and best throughput of each side
// and the median and best of the per-pair ratios (tree / Expat).
int print_pairs(int reps) {
  std::printf(
      "| document | pairs | Expat MB/s (median / best) | tree MB/s (median / "
      "best) | tree / Expat, median of pairs | best pair |\n"
      "|---|---:|---:|---:|---:|---:|\n");
  for (const corpus &c : corpora) {
    if (time_tree(c) < 0 || time_expat(c) < 0) {
      std::fprintf(stderr, "%s: a document failed\n", c.name.c_str());
      return 1;
    }
    std::vector<double> tx, tt, ratio;
    for (int r = 0; r < reps; ++r) {
      double x, t;
      if (r % 2 == 0) {
        x = time_expat(c);
        t = time_tree(c);
      } else {
        t = time_tree(c);
        x = time_expat(c);
      }
      tx.push_back(x);
      tt.push_back(t);
      ratio.push_back(x / t);
    }
    const double mb = static_cast<double>(c.bytes) / 1e6;
    std::printf("| %s | %d | %.0f / %.0f | %.0f / %.0f | %.2f | %.2f |\n",
                c.name.c_str(), reps, mb / median_of(tx),
                mb / *std::min_element(tx.begin(), tx.end()),
                mb / median_of(tt),
                mb / *std::min_element(tt.begin(), tt.end()), median_of(ratio),
                *std::max_element(ratio.begin(), ratio.end()));
  }
  return 0;
}

// The console table as usual, and the medians and best repetitions kept for
// --summary=FILE: one tab-separated line per benchmark and statistic with
// its CPU-time throughput and its document bytes per input byte (0 where
// not measured).
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  // Without colour: the output usually goes to a log.
  summary_reporter() : ConsoleReporter(OO_Tabular) {}
  std::string lines;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) {
        lines += r.run_name.str() + "\terror\t0\t0\n";
        continue;
      }
      if (r.run_type != Run::RT_Aggregate ||
          (r.aggregate_name != "median" && r.aggregate_name != "max"))
        continue;
      lines += r.run_name.str() + "\t" + r.aggregate_name + "\t" +
               std::to_string(counter(r, "bytes_per_second")) + "\t" +
               std::to_string(counter(r, "doc_B_per_in_B")) + "\n";
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  static double counter(const Run &r, const char *name) {
    auto it = r.counters.find(name);
    return it == r.counters.end() ? 0 : it->second.value;
  }
};

// The best repetition: on a shared machine the fastest run is the one least
// disturbed by other work.  Applied to the throughput counters it gives the
// highest rate (and, in the time columns, the slowest time).
double max_of(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// One element with n attributes, each under a prefix of its own declared on
// that element: writing it looks up every prefix once or twice, so the time
// per attribute stays flat when the lookup takes constant time and grows
// with n when it scans the bindings in force.
std::string prefixed_attrs_doc(int n) {
  std::string xml = "<r";
  for (int i = 0; i < n; ++i) {
    const std::string p = "p" + std::to_string(i);
    xml += " xmlns:" + p + "='urn:" + p + "'";
  }
  for (int i = 0; i < n; ++i) xml += " p" + std::to_string(i) + ":a='v'";
  xml += "/>";
  return xml;
}

void bm_prefixed_attrs(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::string xml = prefixed_attrs_doc(n);
  qel_options options;
  qel_options_init(&options);
  options.max_attrs = UINT32_MAX;
  options.max_memory = UINT64_C(1) << 32;
  qel_document *doc = nullptr;
  if (qel_tree_parse(&doc, xml.data(), xml.size(), &options, nullptr) !=
      QEL_OK) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    char *text = nullptr;
    size_t length = 0;
    if (qel_serialize(doc, 0, &text, &length) != QEL_OK) {
      state.SkipWithError("qel_serialize failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.counters["ns/attr"] = benchmark::Counter(
      double(n) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  qel_document_free(doc);
}

void register_all() {
  using fn = void (*)(benchmark::State &, const corpus *);
  const struct {
    const char *name;
    fn f;
  } table[] = {
      {"tree/qelml", bm_qelml_tree},
      {"tree/libxml2", bm_libxml2_read},
      {"tree/pugixml", bm_pugixml_load},
      {"events/qelml", bm_qelml_events},
      {"events/expat", bm_expat},
      {"events/expat_whole", bm_expat_whole},
      {"serialize/qelml", bm_qelml_serialize},
      {"serialize/libxml2", bm_libxml2_dump},
      {"serialize/pugixml", bm_pugixml_save},
  };
  for (const corpus &c : corpora)
    for (const auto &t : table)
      benchmark::RegisterBenchmark((std::string(t.name) + "/" + c.name).c_str(),
                                   t.f, &c)
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("max", max_of);
  // Writing prefixed attributes: the time per attribute stays flat as the
  // number of prefixes grows.
  benchmark::RegisterBenchmark("serialize/qelml_prefixed_attrs",
                               bm_prefixed_attrs)
      ->RangeMultiplier(2)
      ->Range(10000, 80000)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = "build/bench-data";
  std::string summary_path;
  uint32_t n_small = 5000;
  bool profile = false;
  int pairs = 0;
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--data=", 7) == 0)
      dir = argv[i] + 7;
    else if (std::strncmp(argv[i], "--small=", 8) == 0)
      n_small = static_cast<uint32_t>(std::strtoul(argv[i] + 8, nullptr, 10));
    else if (std::strncmp(argv[i], "--summary=", 10) == 0)
      summary_path = argv[i] + 10;
    else if (std::strcmp(argv[i], "--profile") == 0)
      profile = true;
    else if (std::strncmp(argv[i], "--pairs=", 8) == 0)
      pairs = std::atoi(argv[i] + 8);
    else
      rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());

  // The hooks must be in place before either library allocates anything.
  xmlMemSetup(count_free, count_malloc, count_realloc, count_strdup);
  xmlInitParser();
  pugi::set_memory_management_functions(count_malloc, count_free);

  load_corpora(dir, n_small);
  if (corpora.empty()) {
    std::fprintf(stderr, "bench_peers: no documents under %s\n", dir.c_str());
    return 1;
  }
  if (profile) {
    print_profile();
    return 0;
  }
  if (pairs > 0) return print_pairs(pairs);
  benchmark::Initialize(&rest_argc, rest.data());
  prepared_docs.resize(corpora.size());
  register_all();
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  release_prepared();
  if (!summary_path.empty()) {
    FILE *f = std::fopen(summary_path.c_str(), "w");
    if (!f) {
      std::perror(summary_path.c_str());
      return 1;
    }
    std::fputs("name\tkind\tbytes_per_second\tdoc_B_per_in_B\n", f);
    std::fputs(reporter.lines.c_str(), f);
    std::fclose(f);
  }
  xmlCleanupParser();
  return 0;
}
