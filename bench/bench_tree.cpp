// Tree building against Expat alone, in one process on the same bytes.
//
//   expat/DOC          Expat in namespace mode (separator 0x0C, triplets),
//                      every handler set to an empty function: the floor
//                      any tree builder on top of Expat stands on; the
//                      input in one final XML_Parse call
//   expat_fed/DOC      the same, fed as the engine feeds it: one non-final
//                      call, then an empty final one
//   expat_mm/DOC       fed so, and with the engine's allocation layer as
//                      Expat's memory suite (as the engine runs it)
//   events/DOC         the event parser with six empty handlers
//   tree/DOC/hugepages qel_tree_parse in one call, document freed after
//   tree/DOC/smallpages  the same with huge pages off
//   tree64k/DOC        qel_tree_begin, 64 KiB feeds, qel_tree_end (the R
//                      binding's way)
//   restore/DOC        qel_document_restore of the document's saved image
//                      (the reading and the document verifier), freed after
//   verify/DOC         the document verifier alone on the parsed document
//   names/collide/B    2^B element names that all share one FNV-1a hash
//   names/distinct/B   2^B ordinary names of the same length
//
// After the table a summary gives each document's tree throughput as a
// fraction of Expat's, and the document's bytes per input byte.
//
// Environment: QEL_BENCH_MB sets the size of the three large documents
// (default 50).  Usual Google Benchmark flags apply, e.g.
//   bench_tree --benchmark_repetitions=5 --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gen_docs.h"
#include "internal.h"

namespace {

struct Input {
  std::string name;
  std::string bytes;
};

size_t target_size() {
  const char *mb = std::getenv("QEL_BENCH_MB");
  size_t n = mb ? std::strtoul(mb, nullptr, 10) : 50;
  return (n ? n : 50) * 1000 * 1000;
}

const std::vector<Input> &large_inputs() {
  static const std::vector<Input> inputs = [] {
    const size_t t = target_size();
    return std::vector<Input>{{"data", gen::data_doc(t)},
                              {"text", gen::text_doc(t)},
                              {"attrs", gen::attrs_doc(t)}};
  }();
  return inputs;
}

// --- Expat with empty handlers ---------------------------------------------

void XMLCALL on_start(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL on_end(void *, const XML_Char *) {}
void XMLCALL on_chars(void *, const XML_Char *, int) {}
void XMLCALL on_comment(void *, const XML_Char *) {}
void XMLCALL on_pi(void *, const XML_Char *, const XML_Char *) {}
void XMLCALL on_decl(void *, const XML_Char *, const XML_Char *, int) {}
void XMLCALL on_doctype(void *, const XML_Char *, const XML_Char *,
                        const XML_Char *, int) {}
void XMLCALL on_skipped(void *, const XML_Char *, int) {}

// fed: the input in one non-final call, then an empty final call, as the
// engine drives Expat.  A non-final call makes Expat update its line and
// column over every byte parsed; one final call skips that.
void *XMLCALL engine_malloc(size_t n) { return qel_mem_alloc(n); }
void *XMLCALL engine_realloc(void *p, size_t n) {
  return qel_mem_realloc(p, n);
}
void XMLCALL engine_free(void *p) { qel_mem_free(p); }
const XML_Memory_Handling_Suite engine_memory = {engine_malloc, engine_realloc,
                                                 engine_free};

// engine_memory: Expat's own blocks (among them the buffer that holds the
// input) come from the engine's allocation layer, huge pages and all.
void bm_expat(benchmark::State &state, const std::string *bytes, bool fed,
              bool engine_memory_suite) {
  const XML_Char separator[] = {'\x0C', 0};
  for (auto _ : state) {
    XML_Parser p = engine_memory_suite
                       ? XML_ParserCreate_MM(nullptr, &engine_memory, separator)
                       : XML_ParserCreateNS(nullptr, separator[0]);
    XML_SetReturnNSTriplet(p, 1);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chars);
    XML_SetCommentHandler(p, on_comment);
    XML_SetProcessingInstructionHandler(p, on_pi);
    XML_SetXmlDeclHandler(p, on_decl);
    XML_SetStartDoctypeDeclHandler(p, on_doctype);
    XML_SetSkippedEntityHandler(p, on_skipped);
    const int len = static_cast<int>(bytes->size());
    XML_Status r = fed ? XML_Parse(p, bytes->data(), len, 0) : XML_STATUS_OK;
    if (r == XML_STATUS_OK)
      r = fed ? XML_Parse(p, nullptr, 0, 1)
              : XML_Parse(p, bytes->data(), len, 1);
    if (r != XML_STATUS_OK)
      state.SkipWithError(XML_ErrorString(XML_GetErrorCode(p)));
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes->size());
}

// --- The event parser with empty handlers
// -------------------------------------

int32_t no_start(void *, const qel_qname *, const qel_attr *, uint64_t) {
  return 0;
}
int32_t no_end(void *, const qel_qname *) { return 0; }
int32_t no_text(void *, const qel_slice *) { return 0; }
int32_t no_pi(void *, const qel_slice *, const qel_slice *) { return 0; }
int32_t no_decl(void *, const qel_slice *, const qel_slice *, int32_t) {
  return 0;
}

// What the tree builder stands on: everything but the document.
void bm_events(benchmark::State &state, const std::string *bytes) {
  const qel_handlers h = {no_start, no_end, no_text, no_text, no_pi, no_decl};
  for (auto _ : state) {
    qel_parser *p = nullptr;
    qel_status s = qel_parser_new(&p, nullptr, &h, nullptr);
    if (s == QEL_OK) s = qel_parser_feed(p, bytes->data(), bytes->size());
    if (s == QEL_OK) s = qel_parser_finish(p);
    qel_parser_free(p);
    if (s != QEL_DONE) {
      state.SkipWithError(qel_status_string(s));
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes->size());
}

// --- Tree builds -----------------------------------------------------------

void bm_tree(benchmark::State &state, const std::string *bytes, bool huge) {
  qel_mem_use_huge_pages(huge);
  uint64_t doc_bytes = 0, nodes = 0;
  for (auto _ : state) {
    qel_document *doc = nullptr;
    qel_status s =
        qel_tree_parse(&doc, bytes->data(), bytes->size(), nullptr, nullptr);
    if (s != QEL_OK) {
      state.SkipWithError(qel_status_string(s));
      break;
    }
    doc_bytes = qel_document_bytes(doc);
    nodes = qel_node_count(doc);
    qel_document_free(doc);
  }
  qel_mem_use_huge_pages(1);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes->size());
  state.counters["doc_per_input"] = double(doc_bytes) / double(bytes->size());
  state.counters["nodes"] = double(nodes);
}

void bm_tree_chunked(benchmark::State &state, const std::string *bytes) {
  const size_t chunk = 65536;
  for (auto _ : state) {
    qel_tree *tree = nullptr;
    qel_status s = qel_tree_begin(&tree, nullptr);
    for (size_t at = 0; s == QEL_OK && at < bytes->size(); at += chunk)
      s = qel_tree_feed(tree, bytes->data() + at,
                        std::min(chunk, bytes->size() - at));
    qel_document *doc = nullptr;
    if (s == QEL_OK)
      s = qel_tree_end(tree, &doc, nullptr);
    else
      qel_tree_abort(tree);
    if (s != QEL_OK) {
      state.SkipWithError(qel_status_string(s));
      break;
    }
    qel_document_free(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes->size());
}

// Restoring the image of a parsed document; the rate is in input bytes, so
// that it compares with the parse of the same document.
void bm_restore(benchmark::State &state, const std::string *bytes) {
  qel_document *doc = nullptr;
  if (qel_tree_parse(&doc, bytes->data(), bytes->size(), nullptr, nullptr) !=
      QEL_OK) {
    state.SkipWithError("parse failed");
    return;
  }
  std::vector<unsigned char> image(qel_document_saved_size(doc));
  qel_document_save(doc, image.data(), image.size());
  qel_document_free(doc);
  for (auto _ : state) {
    qel_document *back = nullptr;
    if (qel_document_restore(image.data(), image.size(), &back, nullptr) !=
        QEL_OK) {
      state.SkipWithError("restore failed");
      break;
    }
    qel_document_free(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes->size());
}

void bm_verify(benchmark::State &state, const std::string *bytes) {
  qel_document *doc = nullptr;
  if (qel_tree_parse(&doc, bytes->data(), bytes->size(), nullptr, nullptr) !=
      QEL_OK) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    const char *why = nullptr;
    if (doc_verify(doc, &why) != QEL_OK) {
      state.SkipWithError("the verifier refused a parsed document");
      break;
    }
  }
  qel_document_free(doc);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes->size());
}

// Time per name stays flat as the count doubles when interning is linear.
void bm_names(benchmark::State &state, const std::string *bytes,
              uint64_t names) {
  for (auto _ : state) {
    qel_document *doc = nullptr;
    qel_status s =
        qel_tree_parse(&doc, bytes->data(), bytes->size(), nullptr, nullptr);
    if (s != QEL_OK || qel_name_count(doc) != names + 1) {
      state.SkipWithError("unexpected parse result");
      qel_document_free(doc);
      break;
    }
    qel_document_free(doc);
  }
  state.counters["ns_per_name"] = benchmark::Counter(
      double(names) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes->size());
}

// --- Summary ---------------------------------------------------------------

// The console table, then for each large document the tree's throughput as
// a fraction of Expat's (medians when repetitions are asked for).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.run_name.str();
      // Later entries (medians) replace single repetitions.
      if (aggregate || !medians_.count(name)) rates_[name] = rate->second;
      if (aggregate) medians_[name] = true;
      auto dpi = run.counters.find("doc_per_input");
      if (dpi != run.counters.end()) doc_per_input_[name] = dpi->second;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nTree throughput (MB/s, CPU time) as a fraction of Expat's with "
        "empty handlers:\n"
        "  r_one  Expat given the input in one final call\n"
        "  r_fed  Expat fed as the engine feeds it (non-final call, then "
        "final)\n"
        "  r_mm   the same, and Expat's blocks from the engine's allocator\n"
        "  r_ev   against the event parser with empty handlers (the tree "
        "builder's own share)\n");
    std::printf("%-6s %8s %8s %8s %8s %8s %6s %6s %6s %6s %8s %6s %6s\n", "doc",
                "expat", "exp_fed", "exp_mm", "events", "tree", "r_one",
                "r_fed", "r_mm", "r_ev", "smallpg", "r_fed", "doc/in");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (const Input &in : large_inputs()) {
      const double one = rate("expat/" + in.name);
      const double fed = rate("expat_fed/" + in.name);
      const double mm = rate("expat_mm/" + in.name);
      const double events = rate("events/" + in.name);
      const double tree = rate("tree/" + in.name + "/hugepages");
      const double small = rate("tree/" + in.name + "/smallpages");
      std::printf(
          "%-6s %8.1f %8.1f %8.1f %8.1f %8.1f %6.3f %6.3f %6.3f %6.3f %8.1f "
          "%6.3f %6.2f\n",
          in.name.c_str(), one / 1e6, fed / 1e6, mm / 1e6, events / 1e6,
          tree / 1e6, ratio(tree, one), ratio(tree, fed), ratio(tree, mm),
          ratio(tree, events), small / 1e6, ratio(small, fed),
          doc_per_input_["tree/" + in.name + "/hugepages"]);
    }
    std::printf(
        "(MB = 10^6 bytes; smallpg: tree with huge pages off; "
        "doc/in: document bytes charged per input byte)\n");
  }

 private:
  double rate(const std::string &name) {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> rates_;
  std::map<std::string, bool> medians_;
  std::map<std::string, double> doc_per_input_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  for (const Input &in : large_inputs()) {
    const std::string *b = &in.bytes;
    benchmark::RegisterBenchmark(("expat/" + in.name).c_str(), bm_expat, b,
                                 false, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("expat_fed/" + in.name).c_str(), bm_expat, b,
                                 true, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("expat_mm/" + in.name).c_str(), bm_expat, b,
                                 true, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("events/" + in.name).c_str(), bm_events, b)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("tree/" + in.name + "/hugepages").c_str(),
                                 bm_tree, b, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("tree/" + in.name + "/smallpages").c_str(),
                                 bm_tree, b, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("tree64k/" + in.name).c_str(),
                                 bm_tree_chunked, b)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("restore/" + in.name).c_str(), bm_restore, b)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("verify/" + in.name).c_str(), bm_verify, b)
        ->Unit(benchmark::kMillisecond);
  }

  static std::vector<std::string> name_docs;
  static std::vector<uint64_t> name_counts;
  const std::vector<std::string> colliding = gen::colliding_locals(17);
  const std::vector<std::string> distinct = gen::distinct_locals(17, 103);
  for (unsigned bits : {15u, 16u, 17u}) {
    const size_t n = size_t(1) << bits;
    name_docs.push_back(gen::names_doc(
        std::vector<std::string>(colliding.begin(), colliding.begin() + n)));
    name_docs.push_back(gen::names_doc(
        std::vector<std::string>(distinct.begin(), distinct.begin() + n)));
    name_counts.push_back(n);
  }
  for (size_t i = 0; i < name_counts.size(); ++i) {
    const std::string bits = std::to_string(15 + i);
    benchmark::RegisterBenchmark(("names/collide/" + bits).c_str(), bm_names,
                                 &name_docs[2 * i], name_counts[i])
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("names/distinct/" + bits).c_str(), bm_names,
                                 &name_docs[2 * i + 1], name_counts[i])
        ->Unit(benchmark::kMillisecond);
  }

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
