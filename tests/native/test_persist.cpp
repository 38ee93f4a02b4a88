// Saved document images: a restored document equals the original in every
// field and byte, and an image that is damaged, truncated or forged is
// refused with a reason before any of it is used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "doc_compare.h"
#include "forged_images.h"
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

// Seals an image changed on purpose to the header, so that the checks after
// the checksum must find the change.
void reseal(std::vector<unsigned char> &image) {
  qel_image_seal(image.data(), image.size());
}

void put32(std::vector<unsigned char> &image, size_t at, uint32_t v) {
  for (int j = 0; j < 4; ++j)
    image[at + j] = static_cast<unsigned char>(v >> (8 * j));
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
  EXPECT_EQ(qel_document_save(d.doc, image.data(), size + 1),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_document_save(d.doc, image.data(), size - 1),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_document_save(nullptr, image.data(), size),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(image[0], 0xAB);  // untouched
  qel_document *out = nullptr;
  EXPECT_EQ(qel_document_restore(nullptr, 10, &out, nullptr),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_document_restore(image.data(), size, nullptr, nullptr),
            QEL_ERR_INVALID_ARGUMENT);
}

// Namespace declarations are saved (format 2) and restored with their
// elements; documents without any keep format 1 and its bytes.
// The offset of a pool string equal to text, at a string boundary.
uint32_t pool_string(const qel_document *doc, const std::string &text) {
  const std::string pool(doc->pool, doc->pool_used);
  for (size_t at = pool.find(text + '\0'); at != std::string::npos;
       at = pool.find(text + '\0', at + 1)) {
    if (at == 0 || pool[at - 1] == '\0') return static_cast<uint32_t>(at);
  }
  ADD_FAILURE() << "no pool string " << text;
  return 0;
}

std::string written(const qel_document *doc, uint32_t node) {
  char *text = nullptr;
  size_t len = 0;
  EXPECT_EQ(qel_serialize(doc, node, &text, &len), QEL_OK);
  std::string out(text ? text : "", len);
  std::free(text);
  return out;
}

TEST(Persist, NamespaceDeclarations) {
  struct row {
    const char *xml;
    unsigned char format;
  } rows[] = {
      {"<r><a k='1'/></r>", 1},
      // Declarations that only names use are not kept: format 1.
      {"<p:r xmlns:p='urn:p' xmlns='urn:d'><e xmlns=''/></p:r>", 1},
      {"<r xmlns:xs='urn:xs' xmlns:xsi='urn:xsi'><v xsi:type='xs:int'/>"
       "<w xmlns=''>t</w><p:x xmlns:p='urn:p' xmlns='urn:d'/></r>",
       3},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.xml);
    Built original{build(w.xml)};
    ASSERT_NE(original.doc, nullptr);
    const std::vector<unsigned char> image = save(original.doc);
    EXPECT_EQ(image[8], w.format);
    Built restored;
    ASSERT_EQ(restore(image, &restored.doc), QEL_OK);
    doccmp::expect_same_document(original.doc, restored.doc, w.xml);
    EXPECT_EQ(restored.doc->mem_used, original.doc->mem_used);
    for (uint32_t n = 0; n < qel_node_count(original.doc); ++n)
      EXPECT_EQ(written(restored.doc, n), written(original.doc, n));
  }

  // A record moved onto a text node, or its format changed, is refused.
  Built d{build(rows[2].xml)};
  ASSERT_NE(d.doc, nullptr);
  ASSERT_EQ(d.doc->decl_count, 1u);
  d.doc->decls[0].node = 4;  // the text "t"
  std::vector<unsigned char> forged = save(d.doc);
  d.doc->decls[0].node = 1;
  qel_document *out = nullptr;
  std::string why;
  EXPECT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(why, "a namespace declaration is out of range");
  std::vector<unsigned char> image = save(d.doc);
  image[8] = 1;
  reseal(image);
  EXPECT_EQ(restore(image, &out, &why), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(why, "its declaration records do not match its format");
  // A kept declaration always has a prefix.
  d.doc->decls[0].prefix_off = d.doc->decls[0].prefix_len = 0;
  forged = save(d.doc);
  EXPECT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(why, "a namespace declaration is out of range");
}

// Images of format 2 carry every declaration the source made; restored, the
// document keeps those a parse keeps, and writes what a parse writes.
TEST(Persist, EveryDeclarationImagesKeepWhatContentUses) {
  const std::string xml =
      "<r xmlns:xs='urn:xs' xmlns:xsi='urn:xsi' xmlns='urn:d'>"
      "<v xsi:type='xs:int'/><w xmlns=''>t</w>"
      "<p:x xmlns:p='urn:p' xmlns:xs='urn:xsi'>xs:y</p:x></r>";
  Built parsed{build(xml)};
  ASSERT_NE(parsed.doc, nullptr);
  Built d{build(xml)};
  ASSERT_NE(d.doc, nullptr);
  // Every declaration, in node order, its strings found in the pool (an
  // empty one at offset 0).
  struct decl {
    uint32_t node;
    std::string prefix, uri;
  } all[] = {{1, "xs", "urn:xs"}, {1, "xsi", "urn:xsi"}, {1, "", "urn:d"},
             {3, "", ""},         {5, "p", "urn:p"},     {5, "xs", "urn:xsi"}};
  const uint32_t n = sizeof all / sizeof all[0];
  auto *recs = static_cast<qel_ns_decl_rec *>(
      qel_mem_realloc(d.doc->decls, n * sizeof(qel_ns_decl_rec)));
  ASSERT_NE(recs, nullptr);
  d.doc->decls = recs;
  for (uint32_t i = 0; i < n; ++i) {
    recs[i].node = all[i].node;
    recs[i].prefix_len = static_cast<uint32_t>(all[i].prefix.size());
    recs[i].uri_len = static_cast<uint32_t>(all[i].uri.size());
    recs[i].prefix_off =
        all[i].prefix.empty() ? 0 : pool_string(d.doc, all[i].prefix);
    recs[i].uri_off = all[i].uri.empty() ? 0 : pool_string(d.doc, all[i].uri);
  }
  d.doc->decl_count = n;
  std::vector<unsigned char> image = save(d.doc);
  image[8] = 2;
  reseal(image);
  Built restored;
  ASSERT_EQ(restore(image, &restored.doc), QEL_OK);
  ASSERT_EQ(restored.doc->decl_count, parsed.doc->decl_count);
  ASSERT_EQ(restored.doc->decl_count, 2u);
  for (uint32_t k = 0; k < 2; ++k) {
    qel_slice p1, u1, p2, u2;
    EXPECT_EQ(qel_ns_decl_at(restored.doc, k, &p1, &u1),
              qel_ns_decl_at(parsed.doc, k, &p2, &u2));
    EXPECT_EQ(std::string(p1.data, p1.len), std::string(p2.data, p2.len));
    EXPECT_EQ(std::string(u1.data, u1.len), std::string(u2.data, u2.len));
  }
  for (uint32_t node = 0; node < qel_node_count(parsed.doc); ++node)
    EXPECT_EQ(written(restored.doc, node), written(parsed.doc, node)) << node;
  doccmp::expect_invariants(restored.doc);
  // Saved again, it is a format 3 image.
  EXPECT_EQ(save(restored.doc)[8], 3u);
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

// Forged images: a document is damaged in memory in one way and then saved,
// so the writer seals the damage with a valid checksum and only the
// structural checks can find it.  Nodes of the document: 0 document, 1 r,
// 2 b, 3 the text "tt", 4 c.
TEST(Persist, ForgedImagesAreRefusedWithTheirReason) {
  struct Forgery {
    const char *what;
    void (*damage)(qel_document *);
    const char *reason;
  };
  const Forgery cases[] = {
      {"node capacity below the count",
       [](qel_document *d) { d->node_cap = 2; }, "size does not fit"},
      {"node capacity far above the count",
       [](qel_document *d) { d->node_cap = 1u << 30; }, "size does not fit"},
      {"attribute capacity below the count",
       [](qel_document *d) { d->attr_cap = 0; }, "size does not fit"},
      {"pool capacity below its use", [](qel_document *d) { d->pool_cap = 4; },
       "size does not fit"},
      {"budget below the charge", [](qel_document *d) { d->max_memory = 100; },
       "memory budget"},
      {"index size not a power of two",
       [](qel_document *d) { d->index_size = 100; }, "name index"},
      {"standalone out of range", [](qel_document *d) { d->standalone = 7; },
       "declaration is malformed"},
      {"version past the pool", [](qel_document *d) { d->version_len = 5000; },
       "declaration is out of range"},
      {"more attributes than elements hold",
       [](qel_document *d) { d->attr_total = 2; },
       "attributes belong to no element"},
      {"parent after the node", [](qel_document *d) { d->nodes[2].parent = 3; },
       "parent does not precede"},
      {"parent is a text node", [](qel_document *d) { d->nodes[4].parent = 3; },
       "parent is not open"},
      {"parent is a closed element",
       [](qel_document *d) {
         d->nodes[3].parent = 1;  // the text leaves b, which closes
         d->nodes[4].parent = 2;
       },
       "parent is not open"},
      {"unknown kind", [](qel_document *d) { d->nodes[2].kind = 9; },
       "unknown kind"},
      {"second document node", [](qel_document *d) { d->nodes[2].kind = 0; },
       "unknown kind"},
      {"element name out of range",
       [](qel_document *d) { d->nodes[2].name = 99; }, "name is out of range"},
      {"text past the pool",
       [](qel_document *d) { d->nodes[3].text_len = 1000; },
       "text is out of range"},
      {"text without its NUL",
       [](qel_document *d) { d->nodes[3].text_len = 1; },
       "text is out of range"},
      {"more attributes than the table",
       [](qel_document *d) { d->nodes[1].attr_count = 2; },
       "attributes are out of range"},
      {"attribute name out of range",
       [](qel_document *d) { d->attrs[0].name = 99; },
       "attribute is out of range"},
      {"attribute value past the pool",
       [](qel_document *d) { d->attrs[0].value_len = 5000; },
       "attribute is out of range"},
      {"name component past the pool",
       [](qel_document *d) { d->names[0].local_len = 5000; },
       "a name is out of range"},
      {"empty local name", [](qel_document *d) { d->names[0].local_len = 0; },
       "a name is out of range"},
  };
  const int64_t live = qel_mem_live();
  for (const Forgery &f : cases) {
    SCOPED_TRACE(f.what);
    Built d{build("<r a='1'><b>tt</b><c/></r>")};
    ASSERT_EQ(d.doc->node_count, 5u);
    f.damage(d.doc);
    std::vector<unsigned char> forged(qel_document_saved_size(d.doc));
    ASSERT_EQ(qel_document_save(d.doc, forged.data(), forged.size()), QEL_OK);
    qel_document *out = nullptr;
    std::string why;
    ASSERT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT);
    EXPECT_NE(why.find(f.reason), std::string::npos) << why;
  }
  {
    // The only element turned into a comment with the other comment's text.
    Built d{build("<!--x--><r/>")};
    d.doc->nodes[2].kind = QEL_NODE_COMMENT;
    d.doc->nodes[2].text_off = d.doc->nodes[1].text_off;
    d.doc->nodes[2].text_len = d.doc->nodes[1].text_len;
    std::vector<unsigned char> forged = save(d.doc);
    qel_document *out = nullptr;
    std::string why;
    ASSERT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(why, "it has no root element");
  }
  EXPECT_EQ(qel_mem_live(), live);

  // Header fields the writer cannot get wrong, changed in the image.
  Built d{build("<r a='1'><b>tt</b><c/></r>")};
  const std::vector<unsigned char> image = save(d.doc);
  const int64_t live_with_d = qel_mem_live();
  const struct {
    size_t at;
    uint32_t value;
    const char *reason;
  } header_cases[] = {
      // Formats 2 and 3 carry namespace declarations.
      {8, 4, "format this version does not read"},
      {24, 1, "fewer than two nodes"},
      {24, 50, "truncated or has bytes added"},
      {24, 5000000, "does not fit its contents"},
      {48, 128, "name index"},
  };
  for (const auto &c : header_cases) {
    std::vector<unsigned char> forged = image;
    put32(forged, c.at, c.value);
    reseal(forged);
    qel_document *out = nullptr;
    std::string why;
    ASSERT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT) << c.at;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.at << ": " << why;
  }
  EXPECT_EQ(qel_mem_live(), live_with_d);
  // Unchanged but resealed: still accepted, so the cases above fail for
  // their change and not for the sealing.
  std::vector<unsigned char> same = image;
  reseal(same);
  Built ok;
  EXPECT_EQ(restore(same, &ok.doc), QEL_OK);
}

// Images of documents the parser could never have built, each within every
// bound the reading checks: the document verifier refuses each for what is
// wrong with it, and the same document before its damage restores.
TEST(Persist, DocumentsTheParserCannotBuildAreRefused) {
  const int64_t live = qel_mem_live();
  for (const forged::forgery &f : forged::cases()) {
    SCOPED_TRACE(f.what);
    const std::vector<unsigned char> image = forged::image_of(f);
    ASSERT_FALSE(image.empty()) << f.xml;
    qel_document *out = nullptr;
    std::string why;
    EXPECT_EQ(restore(image, &out, &why), QEL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(why, f.reason);
    Built original{build(f.xml)};
    Built back;
    EXPECT_EQ(restore(save(original.doc), &back.doc), QEL_OK);
  }
  EXPECT_EQ(qel_mem_live(), live);
}

// The verifier takes everything the parser builds: names of letters beyond
// ASCII, the xml prefix bound and unbound, prefixes rebound in nested
// scopes and back, the default namespace undeclared, many attributes,
// characters XML allows only by reference, and the edges of comments and
// processing instructions.
TEST(Persist, EverythingTheParserBuildsRestores) {
  const char *const docs[] = {
      "<\xC3\xA9l\xC3\xA9ment \xE4\xB8\xAD='\xF0\x9F\x98\x80'>"
      "\xC2\x85\xC2\x9F\xEF\xBF\xBD</\xC3\xA9l\xC3\xA9ment>",
      "<r xml:lang='en' xmlns:xml='http://www.w3.org/XML/1998/namespace'>"
      "<xml:s xml:space='preserve'/></r>",
      "<a xmlns:p='urn:1' xmlns='urn:d'><p:b xmlns:p='urn:2'><p:c p:x=''/>"
      "</p:b><p:d p:y=''/><e xmlns=''><f/></e><g/></a>",
      "<r a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' "
      "xmlns:p='urn:p' xmlns:q='urn:p' p:a0='' q:b0='' p:c=''/>",
      "<r a='&#9;&#10;&#13;&#x7F;'>&#13;&#x85;&#xFFFD;&#x10FFFF;]]&gt;</r>",
      "<?xml version='1.0' encoding='UTF-8' standalone='no'?><!---x-->"
      "<?xml-stylesheet href='a' ?><r><!----><?t?><?u d ?></r><!--end-->",
      "<xmlns><xmlnsx/><p:xmlns xmlns:p='urn:p' p:xmlns='1'/></xmlns>",
      // Names that share a namespace and local name, and a prefix that
      // stands for two namespaces, on different elements: the checks that
      // compare bytes, with few and with many attributes.
      "<r xmlns:p='urn:u' xmlns:q='urn:u'><s p:x='' a0='' a1='' a2='' a3='' "
      "a4='' a5='' a6='' a7='' a8='' a9='' b0='' b1='' b2='' b3='' b4='' "
      "b5='' b6='' b7='' b8='' b9=''/><t q:x=''/><p:u xmlns:p='urn:2' p:y=''"
      " a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' b0='' "
      "b1='' b2='' b3='' b4='' b5='' b6='' b7='' b8='' b9=''/><p:v p:y=''/>"
      "</r>",
  };
  for (const char *xml : docs) {
    SCOPED_TRACE(xml);
    Built original{build(xml)};
    ASSERT_NE(original.doc, nullptr);
    const char *why = "junk";
    EXPECT_EQ(doc_verify(original.doc, &why), QEL_OK);
    EXPECT_EQ(why, nullptr);
    Built back;
    std::string reason;
    ASSERT_EQ(restore(save(original.doc), &back.doc, &reason), QEL_OK)
        << reason;
    EXPECT_EQ(doccmp::render(back.doc), doccmp::render(original.doc));
  }
}

// A small image that names huge tables, or tables beyond the default budget
// under a budget of its own, is refused from its header alone: nothing is
// allocated for it.
TEST(Persist, HugeTablesAreRefusedBeforeAnyAllocation) {
  Built d{build("<r a='1'><b>tt</b><c/></r>")};
  const std::vector<unsigned char> image = save(d.doc);
  auto put64 = [](std::vector<unsigned char> &v, size_t at, uint64_t x) {
    for (int j = 0; j < 8; ++j)
      v[at + j] = static_cast<unsigned char>(x >> 8 * j);
  };
  {
    std::vector<unsigned char> forged = image;
    put64(forged, 16, uint64_t(1) << 62);  // budget
    put32(forged, 28, 1u << 31);           // node slots
    put64(forged, 64, uint64_t(1) << 32);  // pool capacity
    reseal(forged);
    qel_mem_fail_at(0);
    qel_document *out = nullptr;
    std::string why;
    EXPECT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(why, "a table's size does not fit its contents");
    EXPECT_EQ(qel_mem_requests(), 0u);
  }
  {
    // 2^24 + 1 nodes fit a body of 2^25 + 2 bytes; their 2^25 slots are
    // charged 1.25 GiB, within the image's own budget but not the default.
    const uint32_t nodes = (1u << 24) + 1;
    std::vector<unsigned char> forged(88 + (size_t(1) << 25) + 64 + 8, 0);
    std::copy(image.begin(), image.begin() + 88, forged.begin());
    put64(forged, 16, uint64_t(1) << 40);
    put32(forged, 24, nodes);
    put32(forged, 28, 1u << 25);
    put32(forged, 32, 0);  // no attributes
    put32(forged, 36, 0);
    reseal(forged);
    qel_mem_fail_at(0);
    qel_document *out = nullptr;
    std::string why;
    EXPECT_EQ(restore(forged, &out, &why), QEL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(why, "its tables exceed the default memory budget");
    EXPECT_EQ(qel_mem_requests(), 0u);
  }
}

TEST(Persist, AllocationFailuresLeaveNothingBehind) {
  Built d{build(kDocs[2])};
  const std::vector<unsigned char> image = save(d.doc);
  const int64_t live = qel_mem_live();
  bool succeeded = false;
  for (uint64_t n = 1; n < 100 && !succeeded; ++n) {
    qel_mem_fail_at(n);
    qel_document *out = nullptr;
    const qel_status s =
        qel_document_restore(image.data(), image.size(), &out, nullptr);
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
