// Writes the seeds of fuzz_image into the folder given: the image of every
// forged document of tests/native/forged_images.h (each of which a restore
// refuses), the image of each of those documents before its damage, and the
// images of the XML files named after the folder.
//
//   make_image_seeds fuzz/corpus/image tests/files/*.xml
//
// tools/fuzz-replay.sh builds it with the targets; the seeds are committed,
// so run it again only after changing the table or the image format.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "forged_images.h"

namespace {

bool write(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return bool(out);
}

std::vector<unsigned char> image_of_xml(const std::string &xml) {
  qel_document *doc = nullptr;
  std::vector<unsigned char> image;
  if (qel_tree_parse(&doc, xml.data(), xml.size(), nullptr, nullptr) != QEL_OK)
    return image;
  image.resize(qel_document_saved_size(doc));
  if (qel_document_save(doc, image.data(), image.size()) != QEL_OK)
    image.clear();
  qel_document_free(doc);
  return image;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [file.xml ...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int written = 0, failed = 0;
  const std::vector<forged::forgery> &cases = forged::cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "forged_%02zu", i);
    const std::vector<unsigned char> bad = forged::image_of(cases[i]);
    const std::vector<unsigned char> good = image_of_xml(cases[i].xml);
    if (bad.empty() || good.empty() || !write(dir + "/" + name, bad) ||
        !write(dir + "/" + name + "_before", good)) {
      std::fprintf(stderr, "case %zu (%s) failed\n", i, cases[i].what);
      ++failed;
      continue;
    }
    written += 2;
  }
  for (int a = 2; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::vector<unsigned char> image = image_of_xml(ss.str());
    if (image.empty()) continue;  // malformed fixtures have no image
    std::string base = argv[a];
    base = base.substr(base.find_last_of('/') + 1);
    base = base.substr(0, base.find_last_of('.'));
    if (!write(dir + "/doc_" + base, image)) {
      ++failed;
      continue;
    }
    ++written;
  }
  std::printf("%d seeds written, %d failed\n", written, failed);
  return failed == 0 ? 0 : 1;
}
