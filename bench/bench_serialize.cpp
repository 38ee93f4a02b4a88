// Serialization throughput, qel_serialize beside libxml2's serializer, in one
// process on trees built from the same bytes (the large documents of
// gen_docs.h: data, text, attrs).  Rates are megabytes (10^6 bytes) of OUTPUT
// per second of CPU time: the writers differ a little in what they write, and
// CPU time is steadier than the wall clock on a busy machine.
//
//   serialize/qelml/DOC         qel_serialize of node 0
//   serialize/libxml2_doc/DOC   xmlDocDumpMemory (adds an XML declaration)
//   serialize/libxml2_node/DOC  xmlNodeDump of the root element into an
//                               xmlBuffer, the closer peer of writing one node
//   serialize/qelml_prefixed_attrs/N
//                               one element with N attributes under N
//                               prefixes; ns/attr must stay flat as N grows
//
// After the table a summary gives, per document, each writer's MB/s and
// qelml's rate as a multiple of libxml2's.
//
// Environment: QEL_BENCH_MB sets the size of the documents (default 50).
//   cmake -S . -B build -DQEL_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build --target bench_serialize && build/bench/bench_serialize
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "gen_docs.h"
#include "qelml.h"

namespace {

size_t target_size() {
  const char *mb = std::getenv("QEL_BENCH_MB");
  size_t n = mb ? std::strtoul(mb, nullptr, 10) : 50;
  return (n ? n : 50) * 1000 * 1000;
}

struct shape {
  const char *name;
  std::string (*generate)(size_t);
};
const shape shapes[] = {{"data", gen::data_doc},
                        {"text", gen::text_doc},
                        {"attrs", gen::attrs_doc}};
constexpr int shape_count = sizeof shapes / sizeof shapes[0];

// The trees of one document at a time: the benchmarks are registered
// document by document, so each input is generated and parsed once, and the
// trees of a 50 MB input are not all held together.
struct loaded_trees {
  int shape = -1;
  qel_document *qel = nullptr;
  xmlDocPtr lx = nullptr;

  bool load(int s) {
    if (shape == s) return true;
    release();
    const std::string xml = shapes[s].generate(target_size());
    qel_options options;
    qel_options_init(&options);
    options.max_nodes = UINT32_MAX;
    options.max_memory = UINT64_C(16) << 30;
    qel_error error;
    if (qel_tree_parse(&qel, xml.data(), xml.size(), &options, &error) !=
        QEL_OK) {
      std::fprintf(stderr, "qelml: %s\n", error.message);
      return false;
    }
    lx = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "bench.xml",
                       nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!lx) return false;
    shape = s;
    return true;
  }
  void release() {
    qel_document_free(qel);
    xmlFreeDoc(lx);
    qel = nullptr;
    lx = nullptr;
    shape = -1;
  }
};

loaded_trees trees;

// MB/s per benchmark name, for the summary.
std::map<std::string, double> rates;

void finish(benchmark::State &state, size_t out_bytes) {
  state.counters["MB/s"] =
      benchmark::Counter(double(out_bytes) * double(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
  state.counters["out_MB"] = double(out_bytes) / 1e6;
}

void bm_qelml(benchmark::State &state, int s) {
  if (!trees.load(s)) {
    state.SkipWithError("parse failed");
    return;
  }
  size_t out_bytes = 0;
  for (auto _ : state) {
    char *text = nullptr;
    size_t length = 0;
    if (qel_serialize(trees.qel, 0, &text, &length) != QEL_OK) {
      state.SkipWithError("qel_serialize failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    out_bytes = length;
    std::free(text);
  }
  finish(state, out_bytes);
}

void bm_libxml2_doc(benchmark::State &state, int s) {
  if (!trees.load(s)) {
    state.SkipWithError("parse failed");
    return;
  }
  size_t out_bytes = 0;
  for (auto _ : state) {
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(trees.lx, &mem, &size);
    if (!mem) {
      state.SkipWithError("xmlDocDumpMemory failed");
      break;
    }
    benchmark::DoNotOptimize(mem);
    out_bytes = static_cast<size_t>(size);
    xmlFree(mem);
  }
  finish(state, out_bytes);
}

void bm_libxml2_node(benchmark::State &state, int s) {
  if (!trees.load(s)) {
    state.SkipWithError("parse failed");
    return;
  }
  size_t out_bytes = 0;
  for (auto _ : state) {
    xmlBufferPtr buf = xmlBufferCreate();
    xmlBufferSetAllocationScheme(buf, XML_BUFFER_ALLOC_DOUBLEIT);
    if (xmlNodeDump(buf, trees.lx, xmlDocGetRootElement(trees.lx), 0, 0) < 0) {
      xmlBufferFree(buf);
      state.SkipWithError("xmlNodeDump failed");
      break;
    }
    benchmark::DoNotOptimize(xmlBufferContent(buf));
    out_bytes = static_cast<size_t>(xmlBufferLength(buf));
    xmlBufferFree(buf);
  }
  finish(state, out_bytes);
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

// Collects each run's MB/s (the mean, when repetitions are asked for).
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") {
        continue;
      }
      auto it = r.counters.find("MB/s");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second;
    }
  }
};

void print_summary() {
  std::printf("\n%-8s %12s %14s %15s %10s %10s\n", "document", "qelml MB/s",
              "libxml2 doc", "libxml2 node", "x doc", "x node");
  for (const shape &s : shapes) {
    const std::string n = s.name;
    const double q = rates["serialize/qelml/" + n];
    const double d = rates["serialize/libxml2_doc/" + n];
    const double e = rates["serialize/libxml2_node/" + n];
    std::printf("%-8s %12.1f %14.1f %15.1f %10.2f %10.2f\n", s.name, q, d, e,
                d > 0 ? q / d : 0.0, e > 0 ? q / e : 0.0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (int s = 0; s < shape_count; ++s) {
    const std::string n = shapes[s].name;
    benchmark::RegisterBenchmark(("serialize/qelml/" + n).c_str(), bm_qelml, s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("serialize/libxml2_doc/" + n).c_str(),
                                 bm_libxml2_doc, s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("serialize/libxml2_node/" + n).c_str(),
                                 bm_libxml2_node, s)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("serialize/qelml_prefixed_attrs",
                               bm_prefixed_attrs)
      ->Arg(10000)
      ->Arg(20000)
      ->Arg(40000)
      ->Arg(80000)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary();
  benchmark::Shutdown();
  trees.release();
  xmlCleanupParser();
  return 0;
}
