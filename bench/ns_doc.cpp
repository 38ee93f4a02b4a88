// Build and write one document through the public interface only, so that
// the same source measures any version of the engine:
//
//   ns_doc FILE [REPS]
//
// Prints the bytes the document is charged (qel_document_bytes), the
// fastest CPU time of REPS builds (64 KiB feeds, as the R binding feeds)
// and of REPS writes of the whole document (qel_serialize), and the
// written length.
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
    std::fprintf(stderr, "usage: ns_doc FILE [REPS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string xml = buf.str();
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  qel_options o;
  qel_options_init(&o);
  o.max_nodes = UINT32_MAX;
  o.max_memory = UINT64_C(16) << 30;
  double build = 1e9, write = 1e9;
  uint64_t bytes = 0;
  size_t length = 0;
  for (int r = 0; r < reps; ++r) {
    const double t0 = cpu_seconds();
    qel_tree *tree = nullptr;
    qel_status st = qel_tree_begin(&tree, &o);
    for (size_t at = 0; st == QEL_OK && at < xml.size(); at += 65536) {
      const size_t n = xml.size() - at < 65536 ? xml.size() - at : 65536;
      st = qel_tree_feed(tree, xml.data() + at, n);
    }
    qel_document *doc = nullptr;
    if (st == QEL_OK) {
      st = qel_tree_end(tree, &doc, nullptr);
    } else {
      qel_tree_abort(tree);
    }
    const double t1 = cpu_seconds();
    if (st != QEL_OK) {
      std::fprintf(stderr, "build failed: %s\n", qel_status_string(st));
      return 1;
    }
    if (t1 - t0 < build) build = t1 - t0;
    bytes = qel_document_bytes(doc);
    char *text = nullptr;
    const double t2 = cpu_seconds();
    st = qel_serialize(doc, 0, &text, &length);
    const double t3 = cpu_seconds();
    if (st != QEL_OK) return 1;
    if (t3 - t2 < write) write = t3 - t2;
    std::free(text);
    qel_document_free(doc);
  }
  std::printf("bytes_charged %llu\nbuild_s %.3f\nwrite_s %.3f\nwritten %zu\n",
              static_cast<unsigned long long>(bytes), build, write, length);
  return 0;
}
