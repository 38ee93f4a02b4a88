// The structure survey's throughput over one file read in 64 KiB pieces,
// beside Expat's with empty handlers (namespace mode, as the engine creates
// it) on the same bytes.  CPU seconds: the machine is shared.
//
//   build/bench/bench/survey_file FILE [RECORD]
#include <expat.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "qelml.h"

namespace {

constexpr size_t piece = 65536;

// std::clock counts the process's CPU time, not wall time, so both figures leave out waits on a
// shared machine.
double now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void XMLCALL on_start(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL on_end(void *, const XML_Char *) {}
void XMLCALL on_text(void *, const XML_Char *, int) {}

double expat_empty(const char *path, unsigned long long *bytes) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return -1;
  std::vector<char> buf(piece);
  // With namespace processing, element names reach the handlers as URI and local name joined by
  // this separator; the empty handlers ignore them.
  XML_Parser p = XML_ParserCreateNS(nullptr, '\x0C');
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  // The clock starts after the parser is made, so Expat's figure leaves out its creation, unlike
  // survey() below.
  const double t0 = now();
  size_t got;
  *bytes = 0;
  bool ok = true;
  // Stops at the first refused piece or when fread returns 0, at end of file or on a read error.
  while (ok && (got = std::fread(buf.data(), 1, piece, f)) > 0) {
    *bytes += got;
    ok = XML_Parse(p, buf.data(), static_cast<int>(got), XML_FALSE) ==
         XML_STATUS_OK;
  }
  // The final call with isFinal set makes Expat report a document left unfinished; without it a
  // truncated file would pass.
  ok = ok && XML_Parse(p, nullptr, 0, XML_TRUE) == XML_STATUS_OK;
  const double t = now() - t0;
  XML_ParserFree(p);
  std::fclose(f);
  return ok ? t : -1;
}

double survey(const char *path, const char *record, unsigned long long *paths) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return -1;
  std::vector<char> buf(piece);
  qel_survey *s = nullptr;
  qel_error e;
  // Timing here covers qel_survey_new as well.
  const double t0 = now();
  if (qel_survey_new(&s, record, 0, nullptr, nullptr, 0, 10000, 0, nullptr,
                     &e) != QEL_OK) {
    std::fprintf(stderr, "%s\n", e.message);
    return -1;
  }
  size_t got;
  qel_status st = QEL_OK;
  while (st == QEL_OK && (got = std::fread(buf.data(), 1, piece, f)) > 0)
    st = qel_survey_feed(s, buf.data(), got);
  // Finishing runs only after every feed succeeded, and a survey that completes reports QEL_DONE,
  // not QEL_OK.
  if (st == QEL_OK) st = qel_survey_finish(s);
  *paths = qel_survey_count(s);
  const double t = now() - t0;
  qel_survey_free(s);
  std::fclose(f);
  return st == QEL_DONE ? t : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RECORD]\n", argv[0]);
    return 2;
  }
  unsigned long long bytes = 0, paths = 0;
  const double te = expat_empty(argv[1], &bytes);
  const double ts = survey(argv[1], argc > 2 ? argv[2] : nullptr, &paths);
  if (te < 0 || ts < 0) return 1;
  // Rates are in 1e6 bytes per CPU second: 300,000,000 bytes in 1.5 s prints 200.0.
  std::printf(
      "bytes %llu\nexpat_empty_cpu_s %.3f\nexpat_empty_MB_per_cpu_s %.1f\n",
      bytes, te, bytes / te / 1e6);
  std::printf("survey_cpu_s %.3f\nsurvey_MB_per_cpu_s %.1f\npaths %llu\n", ts,
              bytes / ts / 1e6, paths);
  return 0;
}
