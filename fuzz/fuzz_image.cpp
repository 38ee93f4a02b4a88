// Restoring images from anywhere: the input is a saved image, mutated at
// will and sealed here with a valid checksum, so that every change reaches
// the checks behind it.  Whatever restores must be a document the parser
// could have built: it writes XML without refusal, that XML parses, and its
// parse has the same tree, node by node (kinds, names with their namespaces
// and prefixes, attributes in order, texts).  The seeds (corpus/image,
// written by make_image_seeds) are images of documents changed in the ways
// a forger would, each of them refused, and images of plain documents.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "internal.h"
#include "qelml.h"

namespace {

std::string str(qel_slice s) {
  return std::string(s.data, static_cast<size_t>(s.len));
}

bool same_name(qel_qname a, qel_qname b) {
  return str(a.uri) == str(b.uri) && str(a.local) == str(b.local) &&
         str(a.prefix) == str(b.prefix);
}

// The two documents have the same nodes in the same order.
void check_same_tree(const qel_document *a, const qel_document *b) {
  const uint32_t n = qel_node_count(a);
  CHECK(qel_node_count(b) == n);
  for (uint32_t i = 0; i < n; ++i) {
    CHECK(qel_node_kind(a, i) == qel_node_kind(b, i));
    CHECK(qel_parent(a, i) == qel_parent(b, i));
    CHECK(same_name(qel_node_name(a, i), qel_node_name(b, i)));
    CHECK(str(qel_node_text(a, i)) == str(qel_node_text(b, i)));
    const uint32_t k = qel_attr_count(a, i);
    CHECK(qel_attr_count(b, i) == k);
    for (uint32_t j = 0; j < k; ++j) {
      const qel_attr x = qel_attr_at(a, i, j), y = qel_attr_at(b, i, j);
      CHECK(same_name(x.name, y.name));
      CHECK(str(x.value) == str(y.value));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 96) return 0;  // a header and a checksum at least
  const int64_t live = qel_mem_live();
  std::vector<unsigned char> image(data, data + size);
  qel_image_seal(image.data(), image.size());
  qel_document *doc = nullptr;
  const char *why = nullptr;
  const qel_status s =
      qel_document_restore(image.data(), image.size(), &doc, &why);
  if (s != QEL_OK) {
    CHECK(doc == nullptr);
    CHECK(s != QEL_ERR_INVALID_ARGUMENT || why != nullptr);
    CHECK(qel_mem_live() == live);
    return 0;
  }
  CHECK(doc_verify(doc, &why) == QEL_OK);
  char *text = nullptr;
  size_t len = 0;
  CHECK(qel_serialize(doc, 0, &text, &len) == QEL_OK);
  // The image may come from a parse with raised limits.
  qel_options options;
  qel_options_init(&options);
  options.max_depth = UINT32_MAX;
  options.max_nodes = UINT32_MAX;
  options.max_attrs = UINT32_MAX;
  options.max_text = UINT64_MAX;
  options.comments = 1;
  options.pis = 1;
  qel_document *again = nullptr;
  qel_error error;
  const qel_status parsed = qel_tree_parse(&again, text, len, &options, &error);
  if (parsed != QEL_OK) {
    std::fprintf(stderr, "written XML does not parse: %s\n%.*s\n",
                 error.message, static_cast<int>(len < 2000 ? len : 2000),
                 text);
  }
  CHECK(parsed == QEL_OK);
  check_same_tree(doc, again);
  std::free(text);
  qel_document_free(again);
  qel_document_free(doc);
  CHECK(qel_mem_live() == live);
  return 0;
}
