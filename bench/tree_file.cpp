// The engine's tree build of one file, for comparisons made outside Google
// Benchmark (bench/r_read.R sets it beside qel_read()):
//
//   tree_file FILE [REPS] [memory|file]
//
// Builds and frees the tree of FILE REPS times (default 5) as the R binding
// does (qel_tree_begin, 64 KiB feeds, qel_tree_end) and prints the CPU
// seconds of each build, one per line.  memory (the default) reads the file
// once beforehand and times the build from memory, as qel_read() of a raw
// vector runs; file times reading the file too, 64 KiB at a time, as
// qel_read() of a path does.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "qelml.h"

namespace {

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tree_file FILE [REPS] [memory|file]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string xml = buf.str();
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool from_file = argc > 3 && std::string(argv[3]) == "file";
  std::string piece(65536, '\0');
  qel_options o;
  qel_options_init(&o);
  o.max_nodes = UINT32_MAX;
  o.max_memory = UINT64_C(16) << 30;
  for (int r = 0; r < reps; ++r) {
    const double t0 = cpu_seconds();
    qel_tree *tree = nullptr;
    qel_status st = qel_tree_begin(&tree, &o);
    if (from_file) {
      std::FILE *f = std::fopen(argv[1], "rb");
      if (!f) return 1;
      size_t n;
      while (st == QEL_OK &&
             (n = std::fread(&piece[0], 1, piece.size(), f)) > 0)
        st = qel_tree_feed(tree, piece.data(), n);
      std::fclose(f);
    } else {
      for (size_t at = 0; st == QEL_OK && at < xml.size(); at += 65536) {
        const size_t n = xml.size() - at < 65536 ? xml.size() - at : 65536;
        st = qel_tree_feed(tree, xml.data() + at, n);
      }
    }
    qel_document *doc = nullptr;
    qel_error err;
    if (st == QEL_OK) {
      st = qel_tree_end(tree, &doc, &err);
    } else {
      qel_tree_abort(tree);
    }
    if (st != QEL_OK) {
      std::fprintf(stderr, "tree_file: %s\n", qel_status_string(st));
      return 1;
    }
    qel_document_free(doc);
    std::printf("%.6f\n", cpu_seconds() - t0);
  }
  return 0;
}
