// Throughput over one file read in 64 KiB pieces: Expat with empty handlers
// (namespace mode, as the engine creates it), and the engine's record stream
// extracting fields.  Reads the file from disk each time, as a stream does;
// times are CPU seconds.
//
//   build/bench/bench/expat_stream FILE RECORD FIELD...
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "qelml.h"

namespace {

constexpr size_t piece = 65536;

// CPU seconds of this process: the machine is shared, and wall time
// measures the other jobs as much as this one.
double now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void XMLCALL on_start(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL on_end(void *, const XML_Char *) {}
void XMLCALL on_text(void *, const XML_Char *, int) {}

double expat_empty(const char *path, unsigned long long *bytes) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return -1;
  std::vector<char> buf(piece);
  XML_Parser p = XML_ParserCreateNS(nullptr, '\x0C');
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  const double t0 = now();
  size_t got;
  *bytes = 0;
  bool ok = true;
  while (ok && (got = std::fread(buf.data(), 1, piece, f)) > 0) {
    *bytes += got;
    ok = XML_Parse(p, buf.data(), static_cast<int>(got), XML_FALSE) ==
         XML_STATUS_OK;
  }
  ok = ok && XML_Parse(p, nullptr, 0, XML_TRUE) == XML_STATUS_OK;
  const double t = now() - t0;
  XML_ParserFree(p);
  std::fclose(f);
  return ok ? t : -1;
}

double engine_stream(const char *path, const char *record,
                     const std::vector<const char *> &fields,
                     unsigned long long *rows) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return -1;
  std::vector<char> buf(piece);
  qel_stream *s = nullptr;
  qel_error e;
  const double t0 = now();
  if (qel_stream_new(&s, record, fields.data(), (uint32_t)fields.size(),
                     nullptr, nullptr, 0, nullptr, &e) != QEL_OK) {
    std::fprintf(stderr, "%s\n", e.message);
    return -1;
  }
  size_t got;
  qel_status st = QEL_OK;
  unsigned long long sum = 0;
  *rows = 0;
  while (st == QEL_OK && (got = std::fread(buf.data(), 1, piece, f)) > 0) {
    st = qel_stream_feed(s, buf.data(), got);
    // Touch every value, as a consumer would.
    const uint64_t n = qel_stream_rows(s);
    for (uint64_t i = 0; i < n; ++i)
      for (uint32_t j = 0; j < fields.size(); ++j) {
        qel_slice v;
        if (qel_stream_value(s, i, j, &v)) sum += v.len;
      }
    qel_stream_drop(s, n);
  }
  if (st == QEL_OK) st = qel_stream_finish(s);
  *rows = qel_stream_total(s);
  const double t = now() - t0;
  qel_stream_free(s);
  std::fclose(f);
  if (sum == 0) std::fprintf(stderr, "no values\n");
  return st == QEL_DONE ? t : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE RECORD FIELD...\n", argv[0]);
    return 2;
  }
  std::vector<const char *> fields(argv + 3, argv + argc);
  unsigned long long bytes = 0, rows = 0;
  const double te = expat_empty(argv[1], &bytes);
  const double ts = engine_stream(argv[1], argv[2], fields, &rows);
  if (te < 0 || ts < 0) return 1;
  std::printf(
      "bytes %llu\nexpat_empty_cpu_s %.3f\nexpat_empty_MB_per_cpu_s %.1f\n",
      bytes, te, bytes / te / 1e6);
  std::printf(
      "engine_stream_cpu_s %.3f\nengine_stream_MB_per_cpu_s %.1f\nrows %llu\n",
      ts, bytes / ts / 1e6, rows);
  return 0;
}
