// Saved document images: a restored document equals the original in every
// field and byte, and an image that is damaged, truncated or forged is
// refused with a reason before any of it is used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc_compare.h"
#include "internal.h"
#include "qelml.h"

namespace {

const char *const kDocs[] = {
    "<a/>",
    "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><r>t</r>",
    "<?xml version='1.0'?><!--c--><?pi data?><r xmlns='urn:d' "
    "xmlns:p='urn:p' p:x='1' y='2'><p:b>x<![CDATA[<y>]]></p:b><c/>tail"
    "<?q?><!----></r><!--after-->",
    "<r><a k='1'/><a k='2'><b/><b/></a><a/>text<a k='3' j=''/></r>",
    "<d><e><f><g><h>deep</h></g></f></e></d>",
};

struct Built {
  qel_document *doc = nullptr;
  ~Built() { qel_document_free(doc); }
};

qel_document *build(const std::string &xml) {
  qel_document *doc = nullptr;
  qel_status s = qel_tree_parse(&doc, xml.data(), xml.size(), nullptr, nullptr);
  EXPECT_EQ(s, QEL_OK) << xml;
  return doc;
}

std::vector<unsigned char> save(const qel_document *doc) {
  std::vector<unsigned char> image(qel_document_saved_size(doc));
  EXPECT_FALSE(image.empty());
  EXPECT_EQ(qel_document_save(doc, image.data(), image.size()), QEL_OK);
  return image;
}

// Restores and returns the status; the reason goes to *why.
qel_status restore(const std::vector<unsigned char> &image, qel_document **out,
                   std::string *why = nullptr) {
  const char *reason = "junk";
  *out = reinterpret_cast<qel_document *>(&reason);  // must be overwritten
  // An empty vector's data() may be null, which is a different refusal.
  static const unsigned char none = 0;
  const void *data = image.empty() ? &none : image.data();
  qel_status s = qel_document_restore(data, image.size(), out, &reason);
  if (why) *why = reason ? reason : "";
  if (s == QEL_OK) {
    EXPECT_EQ(reason, nullptr);
  } else {
    EXPECT_EQ(*out, nullptr);
  }
  return s;
}

// Offsets of the image's parts, as the writer lays them out.
constexpr size_t kHeader = 88;
constexpr size_t kNode = 40;

uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// The writer's checksum, recomputed after a deliberate change so that the
// structural checks, not the checksum, must find it.
void reseal(std::vector<unsigned char> &image) {
  const uint64_t k1 = 0x9E3779B97F4A7C15ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
  const size_t len = image.size() - 8;
  const unsigned char *p = image.data();
  auto get64 = [&](size_t i) {
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v |= uint64_t(p[i + j]) << (8 * j);
    return v;
  };
  uint64_t h = 0x51ED270B27D0C3E5ULL ^ (uint64_t(len) * k1);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) h = rotl64(h ^ (get64(i) * k2), 31) * k1;
  uint64_t tail = 0;
  for (size_t j = 0; i + j < len; ++j) tail |= uint64_t(p[i + j]) << (8 * j);
  h = rotl64(h ^ (tail * k2), 31) * k1;
  h ^= h >> 29;
  h *= k2;
  h ^= h >> 32;
  for (int j = 0; j < 8; ++j) image[len + j] = static_cast<unsigned char>(h >> (8 * j));
}

void put32(std::vector<unsigned char> &image, size_t at, uint32_t v) {
  for (int j = 0; j < 4; ++j) image[at + j] = static_cast<unsigned char>(v >> (8 * j));
}

uint32_t get32(const std::vector<unsigned char> &image, size_t at) {
  uint32_t v = 0;
  for (int j = 0; j < 4; ++j) v |= uint32_t(image[at + j]) << (8 * j);
  return v;
}

TEST(Persist, RestoredDocumentsEqualTheirOriginals) {
  for (const char *xml : kDocs) {
    SCOPED_TRACE(xml);
    Built original{build(xml)};
    ASSERT_NE(original.doc, nullptr);
    const std::vector<unsigned char> image = save(original.doc);
    Built restored;
    ASSERT_EQ(restore(image, &restored.doc), QEL_OK);
    doccmp::expect_invariants(restored.doc);
    doccmp::expect_same_document(original.doc, restored.doc, xml);
    EXPECT_EQ(restored.doc->mem_used, original.doc->mem_used);
    EXPECT_EQ(doccmp::render(restored.doc), doccmp::render(original.doc));
    // And the image of the restored document is the same image.
    EXPECT_EQ(save(restored.doc), image);
  }
}

TEST(Persist, SavingRefusesWrongArguments) {
  Built d{build("<a/>")};
  const uint64_t size = qel_document_saved_size(d.doc);
  std::vector<unsigned char> image(size + 1, 0xAB);
  EXPECT_EQ(qel_document_saved_size(nullptr), 0u);
  EXPECT_EQ(qel_document_save(d.doc, nullptr, size), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_document_save(d.doc, image.data(), size + 1), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_document_save(d.doc, image.data(), size - 1), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_document_save(nullptr, image.data(), size), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(image[0], 0xAB);  // untouched
  qel_document *out = nullptr;
  EXPECT_EQ(qel_document_restore(nullptr, 10, &out, nullptr), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_document_restore(image.data(), size, nullptr, nullptr),
            QEL_ERR_INVALID_ARGUMENT);
}

TEST(Persist, EveryTruncationAndEveryFlippedBitIsRefused) {
  Built d{build(kDocs[2])};
  const std::vector<unsigned char> image = save(d.doc);
  const int64_t live = qel_mem_live();
  for (size_t len = 0; len < image.size(); ++len) {
    std::vector<unsigned char> cut(image.begin(), image.begin() + len);
    qel_document *out = nullptr;
    std::string why;
    ASSERT_EQ(restore(cut, &out, &why), QEL_ERR_INVALID_ARGUMENT) << len;
    EXPECT_FALSE(why.empty());
  }
  for (size_t at = 0; at < image.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<unsigned char> flipped = image;
      flipped[at] ^= static_cast<unsigned char>(1u << bit);
      qel_document *out = nullptr;
      ASSERT_EQ(restore(flipped, &out), QEL_ERR_INVALID_ARGUMENT)
          << "byte " << at << " bit " << bit;
    }
  }
  EXPECT_EQ(qel_mem_live(), live);
}

// Images changed on purpose and sealed again: each breaks one invariant, and
// the structural checks must say so.
TEST(Persist, ForgedImagesAreRefusedWithTheirReason) {
  Built d{build("<r a='1'><b>tt</b><c/></r>")};
  // Nodes: 0 document, 1 r, 2 b, 3 text, 4 c.
  const std::vector<unsigned char> image = save(d.doc);
  const size_t nodes = kHeader;
  auto field = [&](uint32_t node, int index) { return nodes + node * kNode + 4 * index; };
  const size_t attrs = nodes + d.doc->node_count * kNode;
  const size_t names = attrs + d.doc->attr_total * 12;
  struct Forgery {
    const char *what;
    size_t at;
    uint32_t value;
    const char *reason;
  };
  const Forgery cases[] = {
      {"node count above what the image holds", 24, 50, "truncated"},
      {"node capacity below the count", 28, 2, "size does not fit"},
      {"node capacity far above the count", 28, 1u << 30, "size does not fit"},
      {"budget below the charge", 16, 100, "memory budget"},
      {"index size not a power of two", 48, 100, "name index"},
      {"standalone out of range", 12, 7, "declaration"},
      {"format version", 8, 2, "format"},
      {"parent after the node", field(2, 0), 3, "parent does not precede"},
      {"first child out of range", field(1, 1), 99, "first child"},
      {"child of a text node", field(3, 1), 4, "cannot have children"},
      {"sibling loop", field(4, 3), 2, "document order"},
      {"sibling to another parent", field(2, 3), 3, "sibling link"},
      {"last child wrong", field(1, 2), 2, "last child"},
      {"one child link only", field(4, 1), 4, "child links disagree"},
      {"name out of range", field(1, 4), 99, "name is out of range"},
      {"text past the pool", field(3, 6), 1000, "text is out of range"},
      {"text without its NUL", field(3, 6), 1, "text is out of range"},
      {"attributes past the table", field(1, 8), 2, "attributes are out of range"},
      {"attribute on a text node", field(3, 8), 1, "attributes are out of range"},
      {"unknown kind", field(2, 9), 9, "unknown kind"},
      {"second document node", field(2, 9), 0, "document node"},
      {"attribute name out of range", attrs, 99, "attribute is out of range"},
      {"attribute value past the pool", attrs + 8, 5000, "attribute is out of range"},
      {"name component past the pool", names + 12, 5000, "name is out of range"},
      {"empty local name", names + 12, 0, "name is out of range"},
  };
  const int64_t live = qel_mem_live();
  for (const Forgery &f : cases) {
    SCOPED_TRACE(f.what);
    std::vector<unsigned char> forged = image;
    if (f.at == field(2, 9)) {
      forged[f.at] = static_cast<unsigned char>(f.value);  // the kind byte
    } else {
      ASSERT_NE(get32(forged, f.at), f.value);
      put32(forged, f.at, f.value);
    }
    reseal(forged);
    qel_document *out = nullptr;
    std::string why;
    ASSERT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT);
    EXPECT_NE(why.find(f.reason), std::string::npos) << why;
  }
  EXPECT_EQ(qel_mem_live(), live);
  // Unchanged but resealed: still accepted, so the cases above fail for
  // their change and not for the sealing.
  std::vector<unsigned char> same = image;
  reseal(same);
  Built ok;
  EXPECT_EQ(restore(same, &ok.doc), QEL_OK);
}

TEST(Persist, AllocationFailuresLeaveNothingBehind) {
  Built d{build(kDocs[2])};
  const std::vector<unsigned char> image = save(d.doc);
  const int64_t live = qel_mem_live();
  bool succeeded = false;
  for (uint64_t n = 1; n < 100 && !succeeded; ++n) {
    qel_mem_fail_at(n);
    qel_document *out = nullptr;
    const qel_status s = qel_document_restore(image.data(), image.size(), &out, nullptr);
    qel_mem_fail_at(0);
    if (s == QEL_OK) {
      succeeded = true;
      doccmp::expect_same_document(d.doc, out, "after failures");
      qel_document_free(out);
    } else {
      EXPECT_EQ(s, QEL_ERR_MEMORY) << n;
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(qel_mem_live(), live) << n;
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
