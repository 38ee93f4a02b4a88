// Saved images: the input is parsed as XML; its document is saved, restored
// and compared, and then the image is damaged in one place chosen by the
// input, sealed with a valid checksum and restored again, which must either
// refuse it or give a document whose every accessor stays in bounds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "internal.h"
#include "qelml.h"

namespace {

// Seals a damaged image, so that the damage reaches the structural checks.
void reseal(std::vector<unsigned char> &image) {
  qel_image_seal(image.data(), image.size());
}

std::vector<unsigned char> save(const qel_document *doc) {
  std::vector<unsigned char> image(qel_document_saved_size(doc));
  CHECK(!image.empty());
  CHECK(qel_document_save(doc, image.data(), image.size()) == QEL_OK);
  return image;
}

std::string written(const qel_document *doc) {
  char *text = nullptr;
  size_t len = 0;
  if (qel_serialize(doc, 0, &text, &len) != QEL_OK) return "(refused)";
  std::string out(text, len);
  free(text);
  return out;
}

// Reads every node, name, text and attribute, so that the sanitizers see
// any read out of bounds.
void touch_all(const qel_document *doc) {
  const uint32_t n = qel_node_count(doc);
  size_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    qel_qname name = qel_node_name(doc, i);
    qel_slice text = qel_node_text(doc, i);
    sum += name.local.len + name.uri.len + name.prefix.len + text.len;
    if (text.len) sum += static_cast<unsigned char>(text.data[text.len - 1]);
    for (uint32_t a = 0; a < qel_attr_count(doc, i); ++a) {
      qel_attr at = qel_attr_at(doc, i, a);
      sum += at.value.len + at.name.local.len;
    }
    CHECK(qel_parent(doc, i) == QEL_NONE || qel_parent(doc, i) < i);
  }
  (void)written(doc);
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qel_document *doc = nullptr;
  if (qel_tree_parse(&doc, reinterpret_cast<const char *>(data), size, nullptr,
                     nullptr) != QEL_OK) {
    qel_document_free(doc);
    return 0;
  }
  std::vector<unsigned char> image = save(doc);
  qel_document *back = nullptr;
  CHECK(qel_document_restore(image.data(), image.size(), &back, nullptr) ==
        QEL_OK);
  CHECK(written(back) == written(doc));
  CHECK(save(back) == image);
  qel_document_free(back);

  // One damaged byte, at a place and with a value taken from the input.
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ULL;
  const size_t at = static_cast<size_t>(h % (image.size() - 8));
  image[at] = static_cast<unsigned char>(image[at] ^ (1 + (h >> 56) % 255));
  reseal(image);
  back = nullptr;
  const char *why = nullptr;
  const qel_status s =
      qel_document_restore(image.data(), image.size(), &back, &why);
  if (s == QEL_OK) {
    touch_all(back);
  } else {
    CHECK(back == nullptr);
    CHECK(s != QEL_ERR_INVALID_ARGUMENT || why != nullptr);
  }
  qel_document_free(back);
  qel_document_free(doc);
  return 0;
}
