// Wide records: records with many distinct child names, the same total bytes
// at every width, through the engine's record stream (every child a field),
// linked tables (one table of every child, with the unplaced check, as the
// automatic tables make it) and the structure survey.  Work linear in the
// width keeps the time flat from one width to the next; a scan of the
// record's children per field doubles it with every doubling.
//
//   build/bench/bench/bench_wide [--benchmark_filter=...]
//
// The ratio of the 4000 and 2000 rows of each verb is the figure reported.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qelml.h"

namespace {

constexpr size_t total_bytes = 3000000;
constexpr size_t piece = 65536;

struct wide_doc {
  std::string xml;
  std::vector<std::string> names;
  std::vector<const char *> fields;
  uint64_t records = 0;
};

const wide_doc &doc_of(int width) {
  static wide_doc docs[2];
  wide_doc &d = docs[width == 2000 ? 0 : 1];
  if (!d.xml.empty()) return d;
  std::string one = "<r>";
  for (int i = 1; i <= width; ++i) {
    d.names.push_back("c" + std::to_string(i));
    one += "<" + d.names.back() + ">" + std::to_string(i % 997) + "</" +
           d.names.back() + ">";
  }
  one += "</r>\n";
  for (const std::string &n : d.names) d.fields.push_back(n.c_str());
  d.xml = "<doc>";
  while (d.xml.size() < total_bytes) {
    d.xml += one;
    ++d.records;
  }
  d.xml += "</doc>";
  return d;
}

// Stops the benchmark with the failure's message.
void fail(benchmark::State &state, const char *what, const qel_error &e) {
  char message[300];
  std::snprintf(message, sizeof message, "%s: %s", what, e.message);
  state.SkipWithError(message);
}

template <class Feed>
bool feed_pieces(const std::string &xml, Feed feed) {
  for (size_t at = 0; at < xml.size(); at += piece) {
    const size_t n = xml.size() - at < piece ? xml.size() - at : piece;
    if (feed(xml.data() + at, n) != QEL_OK) return false;
  }
  return true;
}

void BM_WideStream(benchmark::State &state) {
  const wide_doc &d = doc_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qel_stream *s = nullptr;
    qel_error e;
    if (qel_stream_new(&s, "r", d.fields.data(),
                       static_cast<uint32_t>(d.fields.size()), nullptr, nullptr,
                       0, nullptr, &e) != QEL_OK ||
        !feed_pieces(d.xml,
                     [&](const char *p, size_t n) {
                       return qel_stream_feed(s, p, n);
                     }) ||
        qel_stream_finish(s) != QEL_DONE || qel_stream_rows(s) != d.records) {
      qel_stream_error(s, &e);
      fail(state, "stream", e);
      qel_stream_free(s);
      break;
    }
    qel_stream_free(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * d.xml.size());
}

void BM_WideTables(benchmark::State &state) {
  const wide_doc &d = doc_of(static_cast<int>(state.range(0)));
  qel_table_spec spec{};
  spec.n_fields = static_cast<uint32_t>(d.fields.size());
  spec.fields = d.fields.data();
  for (auto _ : state) {
    qel_tables *t = nullptr;
    qel_error e;
    if (qel_tables_new(&t, "r", &spec, 1, nullptr, nullptr, 0,
                       QEL_TABLES_UNPLACED, nullptr, &e) != QEL_OK ||
        !feed_pieces(d.xml,
                     [&](const char *p, size_t n) {
                       return qel_tables_feed(t, p, n);
                     }) ||
        qel_tables_finish(t) != QEL_DONE ||
        qel_tables_records(t) != d.records ||
        qel_tables_rows(t, 1, UINT64_MAX) != 0) {
      qel_tables_error(t, &e);
      fail(state, "tables", e);
      qel_tables_free(t);
      break;
    }
    qel_tables_free(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * d.xml.size());
}

void BM_WideSurvey(benchmark::State &state) {
  const wide_doc &d = doc_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qel_survey *s = nullptr;
    qel_error e;
    if (qel_survey_new(&s, "r", 0, nullptr, nullptr, 0, 100000, 0, nullptr,
                       &e) != QEL_OK ||
        !feed_pieces(d.xml,
                     [&](const char *p, size_t n) {
                       return qel_survey_feed(s, p, n);
                     }) ||
        qel_survey_finish(s) != QEL_DONE ||
        qel_survey_records(s) != d.records) {
      qel_survey_error(s, &e);
      fail(state, "survey", e);
      qel_survey_free(s);
      break;
    }
    qel_survey_free(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * d.xml.size());
}

}  // namespace

BENCHMARK(BM_WideStream)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideTables)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideSurvey)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
