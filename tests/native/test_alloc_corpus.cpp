// Allocation failures over a corpus of documents: every allocation of a tree
// build, and then of a serialization, is made to fail in turn.  Each run must
// end with QEL_ERR_MEMORY (or, once n exceeds the requests the operation
// makes, with the result of an undisturbed run) and leave exactly as many
// blocks allocated as before it.  The documents are the fixture files of
// tests/files (also the fuzz targets' seeds): namespaces, long texts, wide
// and deep trees, encodings and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "internal.h"
#include "qelml.h"

namespace {

namespace fs = std::filesystem;

fs::path corpus_dir() { return fs::path(QEL_SOURCE_DIR) / "tests" / "files"; }

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(corpus_dir(), ec))
    if (entry.path().extension() == ".xml")
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_doc(const std::string &name) {
  std::ifstream in(corpus_dir() / name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One tree build: whole (chunk 0) or fed in chunks of the given size.
qel_status build(const std::string &doc, size_t chunk, qel_document **out) {
  *out = nullptr;
  if (chunk == 0)
    return qel_tree_parse(out, doc.data(), doc.size(), nullptr, nullptr);
  qel_tree *tree = nullptr;
  qel_status s = qel_tree_begin(&tree, nullptr);
  if (s != QEL_OK) return s;
  for (size_t pos = 0; pos < doc.size() && s == QEL_OK; pos += chunk)
    s = qel_tree_feed(tree, doc.data() + pos,
                      std::min(chunk, doc.size() - pos));
  if (s != QEL_OK) {
    qel_tree_abort(tree);
    return s;
  }
  qel_error err;
  s = qel_tree_end(tree, out, &err);
  EXPECT_EQ(err.status, s);
  return s;
}

qel_options doctype_allowed() {
  qel_options opt;
  qel_options_init(&opt);
  opt.allow_doctype = 1;
  return opt;
}

// The corpus documents that parse, for the serialization runs.
std::vector<std::string> well_formed_files() {
  std::vector<std::string> names;
  const qel_options opt = doctype_allowed();
  for (const std::string &name : corpus_files()) {
    const std::string doc = read_doc(name);
    qel_document *d = nullptr;
    if (qel_tree_parse(&d, doc.data(), doc.size(), &opt, nullptr) == QEL_OK)
      names.push_back(name);
    qel_document_free(d);
  }
  return names;
}

class AllocCorpus : public ::testing::TestWithParam<std::string> {};
class AllocCorpusSerialize : public ::testing::TestWithParam<std::string> {};

TEST(AllocCorpusFiles, CorpusIsPresent) {
  EXPECT_GE(corpus_files().size(), 10u) << "corpus at " << corpus_dir();
  EXPECT_GE(well_formed_files().size(), 10u);
}

// Fails each allocation of the build in turn, whole and chunked.
TEST_P(AllocCorpus, EveryBuildAllocationFailsCleanly) {
  const std::string doc = read_doc(GetParam());
  for (size_t chunk : {size_t(0), size_t(7)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const int64_t live = qel_mem_live();
    qel_document *ref = nullptr;
    const qel_status expected = build(doc, chunk, &ref);
    qel_document_free(ref);
    ASSERT_EQ(qel_mem_live(), live);

    const qeltest::FailEachRun r = qeltest::fail_each_allocation([&] {
      qel_document *got = nullptr;
      const qel_status s = build(doc, chunk, &got);
      // A failed build hands over no document.
      if (s != QEL_OK) {
        EXPECT_EQ(got, nullptr);
      }
      qel_document_free(got);
      return s;
    });
    EXPECT_EQ(r.status, expected);
    EXPECT_GT(r.runs, 1u) << "the build made no allocation at all";
  }
}

// Fails each allocation of serializing node 0 and the root element in turn.
TEST_P(AllocCorpusSerialize, EverySerializeAllocationFailsCleanly) {
  const std::string doc = read_doc(GetParam());
  const qel_options opt = doctype_allowed();
  qel_document *d = nullptr;
  ASSERT_EQ(qel_tree_parse(&d, doc.data(), doc.size(), &opt, nullptr), QEL_OK);
  const int64_t live = qel_mem_live();
  for (uint32_t node : {uint32_t(0), qel_root(d)}) {
    SCOPED_TRACE("node " + std::to_string(node));
    char *ref = nullptr;
    size_t ref_len = 0;
    ASSERT_EQ(qel_serialize(d, node, &ref, &ref_len), QEL_OK);

    char junk = 0;
    const qeltest::FailEachRun r = qeltest::fail_each_allocation([&] {
      char *text = &junk;  // must be overwritten
      size_t len = 99;
      const qel_status s = qel_serialize(d, node, &text, &len);
      if (s == QEL_OK) {
        EXPECT_NE(text, nullptr);
        if (text != nullptr) {
          EXPECT_EQ(std::string(text, len), std::string(ref, ref_len));
        }
        std::free(text);
      } else {
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(len, 0u);
      }
      return s;
    });
    EXPECT_EQ(r.status, QEL_OK);
    EXPECT_GT(r.runs, 1u) << "serializing made no allocation at all";
    EXPECT_EQ(qel_mem_live(), live);
    std::free(ref);
  }
  qel_document_free(d);
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
  std::string name = fs::path(info.param).stem().string();
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, AllocCorpus,
                         ::testing::ValuesIn(corpus_files()), test_name);
INSTANTIATE_TEST_SUITE_P(Corpus, AllocCorpusSerialize,
                         ::testing::ValuesIn(well_formed_files()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AllocCorpus);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AllocCorpusSerialize);

}  // namespace
