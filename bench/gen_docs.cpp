// Writes the benchmark documents to a directory, for peers that read files
// (the R benchmarks).  bench_tree builds the same documents in memory.
//
//   gen_docs DIR [MEGABYTES]     (default 50 MB per document)
#include "gen_docs.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_file(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [MEGABYTES]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const size_t target = megabytes * 1000 * 1000;
  const struct {
    const char *name;
    std::string bytes;
  } docs[] = {
      {"data.xml", gen::data_doc(target)},
      {"xpath.xml", gen::xpath_doc(target)},
      {"text.xml", gen::text_doc(target)},
      {"attrs.xml", gen::attrs_doc(target)},
      {"collide.xml", gen::names_doc(gen::colliding_locals(17))},
      {"distinct.xml", gen::names_doc(gen::distinct_locals(17, 103))},
  };
  for (const auto &d : docs) {
    const std::string path = dir + "/" + d.name;
    if (!write_file(path, d.bytes)) {
      std::fprintf(stderr, "gen_docs: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s %zu bytes\n", path.c_str(), d.bytes.size());
  }
  return 0;
}
