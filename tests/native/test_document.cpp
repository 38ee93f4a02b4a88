// The document store: its operations, its memory accounting, the name index
// and the read accessors, driven directly without a parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "colliding_names.h"
#include "internal.h"

#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
#include <sys/mman.h>
#define QEL_TEST_HAVE_SPARSE_MAP 1
#endif

namespace {

struct DocFree {
  void operator()(qel_document *doc) const { qel_document_free(doc); }
};
using doc_ptr = std::unique_ptr<qel_document, DocFree>;

doc_ptr make_doc(uint64_t budget = UINT64_MAX) {
  return doc_ptr(doc_create(budget));
}

qel_slice sl(const std::string &s) { return qel_slice{s.data(), s.size()}; }

// A qualified name that owns its bytes.
struct Name {
  std::string uri, local, prefix;
  qel_qname q() const { return qel_qname{sl(uri), sl(local), sl(prefix)}; }
};

std::string str(const qel_slice &s) {
  return std::string(s.data, static_cast<size_t>(s.len));
}

uint32_t intern(qel_document *doc, const Name &n) {
  qel_qname q = n.q();
  return doc_intern_name(doc, &q);
}

uint32_t append_string(qel_document *doc, const std::string &s) {
  uint32_t off = 12345;
  EXPECT_TRUE(doc_append_string(doc, s.data(), s.size(), &off));
  return off;
}

// Where the index keeps name i, and how far that is from its home slot.
uint32_t displacement(const qel_document *doc, uint32_t i) {
  const qel_name_rec &r = doc->names[i];
  qel_qname q{{doc->pool + r.uri_off, r.uri_len},
              {doc->pool + r.local_off, r.local_len},
              {doc->pool + r.prefix_off, r.prefix_len}};
  uint32_t mask = doc->index_size - 1;
  uint32_t h = qname_hash(&q) & mask;
  for (uint32_t d = 0; d < doc->index_size; ++d) {
    if (doc->index[(h + d) & mask] == i + 1) return d;
  }
  return UINT32_MAX;
}

// Every name is in the index exactly once, as its number + 1, and nothing
// else is.
void expect_index_consistent(const qel_document *doc) {
  std::vector<int> seen(doc->name_count, 0);
  uint32_t used = 0;
  for (uint32_t s = 0; s < doc->index_size; ++s) {
    uint32_t v = doc->index[s];
    if (v == 0) continue;
    ++used;
    ASSERT_LE(v, doc->name_count);
    ++seen[v - 1];
  }
  EXPECT_EQ(used, doc->name_count);
  for (uint32_t i = 0; i < doc->name_count; ++i) EXPECT_EQ(seen[i], 1) << i;
}

uint64_t expected_bytes(const qel_document *doc) {
  return 40 * uint64_t(doc->node_cap) + 12 * uint64_t(doc->attr_cap) +
         24 * uint64_t(doc->name_cap) + 4 * uint64_t(doc->index_size) +
         doc->pool_cap;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = qel_mem_live(); }
  void TearDown() override {
    qel_mem_fail_at(0);
    EXPECT_EQ(qel_mem_live(), live_) << "blocks left allocated";
  }
  int64_t live_ = 0;
};

// ---------------------------------------------------------------------------
// Hashing
// ---------------------------------------------------------------------------

TEST(StoreHash, FnvMatchesKnownValues) {
  struct Case {
    Name name;
    uint32_t hash;
  } cases[] = {
      {{"", "a", ""}, 0x71BAA4A2u},
      {{"urn:x", "a", "p"}, 0xACB40BD9u},
      {{"", "", ""}, 0xEC741EF7u},
  };
  for (const Case &c : cases) {
    qel_qname q = c.name.q();
    EXPECT_EQ(qname_hash_fnv(&q), c.hash) << c.name.local;
  }
}

// FNV-1a reads the joined bytes uri 0x01 local 0x01 prefix, so every way of
// cutting one byte stream into three parts hashes alike.  The keyed hash
// reads the components and their lengths and tells those cuts apart.  The
// cuts fall at different offsets within the keyed hash's 8-byte words.
TEST(StoreHash, HowEachHashReadsTheComponents) {
  const std::string stream =
      "abcdefghij\x01klmnopqrstuvw\x01xyz0123456789\x01"
      "ABCDEFG\x01HIJ";
  std::vector<size_t> cuts;
  for (size_t i = 0; i < stream.size(); ++i)
    if (stream[i] == '\x01') cuts.push_back(i);
  ASSERT_EQ(cuts.size(), 4u);
  std::set<uint32_t> keyed, fnv;
  for (size_t a = 0; a < cuts.size(); ++a) {
    for (size_t b = a + 1; b < cuts.size(); ++b) {
      Name n{stream.substr(0, cuts[a]),
             stream.substr(cuts[a] + 1, cuts[b] - cuts[a] - 1),
             stream.substr(cuts[b] + 1)};
      qel_qname q = n.q();
      keyed.insert(qname_hash(&q));
      fnv.insert(qname_hash_fnv(&q));
    }
  }
  EXPECT_EQ(fnv.size(), 1u);
  EXPECT_EQ(keyed.size(), 6u);
}

// Padding is not content: a name and the same name with NUL bytes added, or
// with its bytes moved to another component, hash differently.
TEST(StoreHash, KeyedHashSeesLengthsAndPadding) {
  const Name names[] = {
      {"", "abc", ""},      {"", std::string("abc\0", 4), ""},
      {"abc", "", ""},      {"", "", "abc"},
      {"", "abcdefgh", ""}, {"", std::string("abcdefgh\0", 9), ""},
      {"abcdefgh", "", ""}, {"", "abcdefg", "h"},
  };
  std::set<uint32_t> seen;
  for (const Name &n : names) {
    qel_qname q = n.q();
    seen.insert(qname_hash(&q));
  }
  EXPECT_EQ(seen.size(), sizeof names / sizeof names[0]);
}

TEST(StoreHash, KeyedHashIsNotFnvAndSeparatesComponents) {
  const Name names[] = {{"", "a", ""}, {"urn:x", "a", "p"}, {"urn:x", "a", "q"},
                        {"a", "", ""}, {"", "", "a"},       {"", "", ""}};
  std::vector<uint32_t> hashes;
  for (const Name &n : names) {
    qel_qname q = n.q();
    uint32_t h = qname_hash(&q);
    EXPECT_NE(h, qname_hash_fnv(&q)) << n.local;
    EXPECT_EQ(h, qname_hash(&q));  // stable within the process
    hashes.push_back(h);
  }
  for (size_t i = 0; i < hashes.size(); ++i)
    for (size_t j = i + 1; j < hashes.size(); ++j)
      EXPECT_NE(hashes[i], hashes[j]) << i << " vs " << j;
}

// The hash key comes from the source this platform and build are meant to
// use.  Each draw fills exactly the bytes asked for (a guard byte after them
// stays), and two draws differ; whole 16-byte and longer draws colliding by
// chance is out of the question.
TEST(StoreHash, KeyComesFromTheOperatingSystemSource) {
#if defined(_WIN32)
  const std::string expected = "BCryptGenRandom";
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || \
    defined(__NetBSD__)
  const std::string expected = "arc4random_buf";
#elif defined(QEL_PORTABLE) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 36))
  const std::string expected = "arc4random_buf";
#elif defined(__linux__) && !defined(QEL_PORTABLE)
  const std::string expected = "getrandom";
#else
  const std::string expected = "/dev/urandom";
#endif
  const size_t lengths[] = {16, 33, 256};
  for (size_t len : lengths) {
    SCOPED_TRACE(testing::Message() << len << " bytes");
    std::vector<unsigned char> a(len + 1, 0xA5), b(len + 1, 0xA5);
    const char *source_a = "junk", *source_b = "junk";
    ASSERT_TRUE(qel_os_random(a.data(), len, &source_a));
    ASSERT_TRUE(qel_os_random(b.data(), len, &source_b));
    ASSERT_NE(source_a, nullptr);
    EXPECT_EQ(std::string(source_a), expected);
    EXPECT_EQ(std::string(source_b), expected);
    EXPECT_EQ(a[len], 0xA5);
    EXPECT_EQ(b[len], 0xA5);
    EXPECT_NE(std::vector<unsigned char>(a.begin(), a.end() - 1),
              std::vector<unsigned char>(len, 0xA5));
    EXPECT_NE(a, b);
  }
}

// ---------------------------------------------------------------------------
// Creating and charging
// ---------------------------------------------------------------------------

TEST_F(StoreTest, CreateGivesAnEmptyDocument) {
  doc_ptr doc = make_doc(12345);
  ASSERT_TRUE(doc);
  const qel_document &d = *doc;
  EXPECT_EQ(d.nodes, nullptr);
  EXPECT_EQ(d.attrs, nullptr);
  EXPECT_EQ(d.names, nullptr);
  EXPECT_EQ(d.pool, nullptr);
  EXPECT_EQ(d.index, nullptr);
  EXPECT_EQ(d.node_count + d.node_cap + d.attr_total + d.attr_cap +
                d.name_count + d.name_cap + d.index_size,
            0u);
  EXPECT_EQ(d.pool_used + d.pool_cap + d.mem_used, 0u);
  EXPECT_EQ(d.max_memory, 12345u);
  EXPECT_EQ(d.version_off + d.version_len + d.encoding_off + d.encoding_len,
            0u);
  EXPECT_EQ(d.standalone, -1);
  EXPECT_EQ(d.status, QEL_OK);
  EXPECT_EQ(qel_root(doc.get()), QEL_NONE);
}

TEST_F(StoreTest, CreateFailsWhenTheRecordCannotBeAllocated) {
  qel_mem_fail_at(1);
  EXPECT_EQ(doc_create(1000), nullptr);
}

TEST_F(StoreTest, ChargeNeverPassesTheBudget) {
  struct Step {
    uint64_t bytes;
    bool ok;
    uint64_t used_after;
  };
  struct Case {
    uint64_t budget;
    std::vector<Step> steps;
  } cases[] = {
      {100, {{60, true, 60}, {40, true, 100}, {1, false, 100}, {0, true, 100}}},
      {100, {{101, false, 0}, {100, true, 100}}},
      {0, {{0, true, 0}, {1, false, 0}}},
      {UINT64_MAX,
       {{UINT64_MAX - 1, true, UINT64_MAX - 1},
        {2, false, UINT64_MAX - 1},
        {1, true, UINT64_MAX}}},
  };
  for (const Case &c : cases) {
    doc_ptr doc = make_doc(c.budget);
    for (const Step &s : c.steps) {
      doc->status = QEL_OK;
      EXPECT_EQ(doc_charge(doc.get(), s.bytes), s.ok) << s.bytes;
      EXPECT_EQ(doc->mem_used, s.used_after);
      EXPECT_EQ(doc->status, s.ok ? QEL_OK : QEL_ERR_MEMORY_LIMIT);
    }
  }
}

// Each table's first growth, with a budget of exactly its charge and one byte
// less.  A refused charge leaves mem_used where the earlier steps of the same
// operation brought it.
TEST_F(StoreTest, FirstGrowthOfEachTableAtTheBudgetBoundary) {
  struct Case {
    const char *what;
    uint64_t charge;
    uint64_t used_after_refusal;
    bool (*op)(qel_document *);
  } cases[] = {
      {"node table", 2560, 0,
       [](qel_document *d) {
         return doc_append_node(d, QEL_NONE, QEL_NODE_DOCUMENT) != QEL_NONE;
       }},
      {"pool", 1024, 0,
       [](qel_document *d) {
         uint32_t off;
         return doc_append_string(d, "x", 1, &off);
       }},
      {"attribute table", 384, 0,
       [](qel_document *d) { return doc_reserve_attrs(d, 1); }},
      // index (256), then name table (768), then the pool (1,024).
      {"first name", 2048, 1024,
       [](qel_document *d) {
         return intern(d, Name{"", "a", ""}) == 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    doc_ptr exact = make_doc(c.charge);
    EXPECT_TRUE(c.op(exact.get()));
    EXPECT_EQ(exact->mem_used, c.charge);
    EXPECT_EQ(exact->mem_used, expected_bytes(exact.get()));
    EXPECT_EQ(exact->status, QEL_OK);

    doc_ptr short_by_one = make_doc(c.charge - 1);
    EXPECT_FALSE(c.op(short_by_one.get()));
    EXPECT_EQ(short_by_one->status, QEL_ERR_MEMORY_LIMIT);
    EXPECT_EQ(short_by_one->mem_used, c.used_after_refusal);
  }
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

TEST_F(StoreTest, AppendedNodesAreLinkedInDocumentOrder) {
  // parent of node i; node 0 has none.
  const std::vector<uint32_t> parents = {QEL_NONE, 0, 1, 1, 0, 3, 1, 3, 0};
  doc_ptr doc = make_doc();
  for (uint32_t i = 0; i < parents.size(); ++i) {
    uint8_t kind = i == 0 ? uint8_t(QEL_NODE_DOCUMENT) : uint8_t(1 + i % 4);
    ASSERT_EQ(doc_append_node(doc.get(), parents[i], kind), i);
  }
  ASSERT_EQ(doc->node_count, parents.size());
  for (uint32_t n = 0; n < parents.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> kids;
    for (uint32_t c = 0; c < parents.size(); ++c)
      if (parents[c] == n) kids.push_back(c);
    const qel_node_rec &r = doc->nodes[n];
    EXPECT_EQ(r.parent, parents[n]);
    EXPECT_EQ(r.first_child, kids.empty() ? QEL_NONE : kids.front());
    EXPECT_EQ(r.last_child, kids.empty() ? QEL_NONE : kids.back());
    for (size_t k = 0; k < kids.size(); ++k) {
      uint32_t next = k + 1 < kids.size() ? kids[k + 1] : QEL_NONE;
      EXPECT_EQ(doc->nodes[kids[k]].next_sibling, next);
      EXPECT_EQ(qel_next_sibling(doc.get(), kids[k]), next);
    }
    EXPECT_EQ(qel_first_child(doc.get(), n), r.first_child);
    EXPECT_EQ(qel_parent(doc.get(), n), parents[n]);
    EXPECT_EQ(r.name, QEL_NONE);
    EXPECT_EQ(r.text_off + r.text_len + r.attr_first + r.attr_count, 0u);
    EXPECT_EQ(qel_node_kind(doc.get(), n),
              n == 0 ? QEL_NODE_DOCUMENT : int32_t(1 + n % 4));
  }
  EXPECT_EQ(doc->nodes[0].next_sibling, QEL_NONE);
}

TEST_F(StoreTest, NodeTableDoublesFrom64) {
  struct Case {
    uint32_t nodes;
    uint32_t cap;
  } cases[] = {{1, 64},    {64, 64},   {65, 128},
               {128, 128}, {129, 256}, {257, 512}};
  for (const Case &c : cases) {
    doc_ptr doc = make_doc();
    for (uint32_t i = 0; i < c.nodes; ++i)
      ASSERT_EQ(doc_append_node(doc.get(), i == 0 ? QEL_NONE : 0,
                                i == 0 ? QEL_NODE_DOCUMENT : QEL_NODE_TEXT),
                i);
    EXPECT_EQ(doc->node_cap, c.cap) << c.nodes;
    EXPECT_EQ(doc->mem_used, 40u * c.cap) << c.nodes;
  }
}

// ---------------------------------------------------------------------------
// String pool
// ---------------------------------------------------------------------------

TEST_F(StoreTest, PoolGrowsByDoublingUntilTheStringFits) {
  struct Case {
    size_t before;  // bytes of a string stored first (0: none)
    size_t length;  // the string under test
    uint64_t cap;
  } cases[] = {
      {0, 0, 1024},    {3, 1019, 1024},  {3, 1020, 2048},
      {3, 2000, 2048}, {3, 5000, 8192},  {0, 1023, 1024},
      {0, 1024, 2048}, {1000, 30, 2048}, {0, 100000, 131072},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << "+" << c.length);
    doc_ptr doc = make_doc();
    uint64_t used = 0;
    if (c.before) {
      append_string(doc.get(), std::string(c.before, 'p'));
      used = c.before + 1;
    }
    std::string s(c.length, 'x');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + i % 26);
    EXPECT_EQ(append_string(doc.get(), s), used);
    EXPECT_EQ(doc->pool_used, used + c.length + 1);
    EXPECT_EQ(doc->pool_cap, c.cap);
    EXPECT_EQ(doc->mem_used, c.cap);
    EXPECT_EQ(std::string(doc->pool + used, c.length), s);
    EXPECT_EQ(doc->pool[used + c.length], '\0');
    if (c.before) {
      EXPECT_EQ(std::string(doc->pool), std::string(c.before, 'p'));
    }
  }
}

#if defined(__linux__)
// The mappings of the process that overlap [begin, end).
int mappings_overlapping(const void *begin, size_t bytes) {
  const uintptr_t lo = reinterpret_cast<uintptr_t>(begin), hi = lo + bytes;
  FILE *maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return -1;
  int n = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx", &start, &end) == 2 && end > lo &&
        start < hi)
      ++n;
  }
  std::fclose(maps);
  return n;
}
#endif

// A table that grows past the allocation layer's mapping threshold must stay
// one mapping at every size: kernels before 6.17 cannot move a range that
// spans two, so the growth after a split would fail as out of memory.
TEST_F(StoreTest, LargePoolStaysOneMappingAsItGrows) {
#if defined(__linux__)
  doc_ptr doc = make_doc();
  const std::string chunk(512 * 1024, 'q');
  uint64_t last_cap = 0;
  int growths = 0;
  while (doc->pool_cap < (uint64_t(16) << 20)) {
    uint32_t off = 0;
    ASSERT_TRUE(doc_append_string(doc.get(), chunk.data(), chunk.size(), &off));
    if (doc->pool_cap == last_cap) continue;
    last_cap = doc->pool_cap;
    ++growths;
    SCOPED_TRACE(testing::Message() << "pool of " << doc->pool_cap);
    EXPECT_EQ(mappings_overlapping(doc->pool, doc->pool_cap), 1);
    EXPECT_EQ(doc->pool[0], 'q');
    EXPECT_EQ(doc->pool[doc->pool_used - 2], 'q');
  }
  EXPECT_GE(growths, 4);
#else
  GTEST_SKIP() << "reads /proc/self/maps";
#endif
}

// Growth to a size no allocator can meet fails and leaves the block as it
// was, also where the rounding of a mapping length would wrap past SIZE_MAX.
TEST_F(StoreTest, GrowthBeyondTheAddressSpaceIsRefused) {
  const size_t blocks[] = {64, size_t(1) << 20};  // from malloc; mapped
  const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 8192,
                          SIZE_MAX - (size_t(3) << 20), SIZE_MAX / 2 + 1};
  for (size_t block : blocks) {
    for (size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << block << " -> " << size);
      char *p = static_cast<char *>(qel_mem_alloc(block));
      ASSERT_NE(p, nullptr);
      std::memset(p, 'b', block);
      char *q = static_cast<char *>(qel_mem_realloc(p, size));
      EXPECT_EQ(q, nullptr);
      if (q) p = q;
      EXPECT_EQ(p[0], 'b');
      EXPECT_EQ(p[block - 1], 'b');
      qel_mem_free(p);
    }
  }
}

TEST_F(StoreTest, EmptyStringFromNullTakesOneByte) {
  doc_ptr doc = make_doc();
  uint32_t a = 7, b = 7;
  ASSERT_TRUE(doc_append_string(doc.get(), nullptr, 0, &a));
  ASSERT_TRUE(doc_append_string(doc.get(), "", 0, &b));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(doc->pool_used, 2u);
  EXPECT_EQ(doc->pool[0], '\0');
  EXPECT_EQ(doc->pool[1], '\0');
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST_F(StoreTest, NamesAreNumberedInOrderOfFirstUse) {
  struct Case {
    Name name;
    uint32_t index;
  } cases[] = {
      {{"", "a", ""}, 0},
      {{"urn:x", "a", "p"}, 1},
      {{"urn:x", "a", "q"}, 2},  // differs only in the prefix
      {{"urn:x", "a", ""}, 3},
      {{"", "a", ""}, 0},
      {{"", "", ""}, 4},
      {{"urn:x", "a", "p"}, 1},
      {{"a", "", ""}, 5},  // the same byte, in another component
      {{"", "", "a"}, 6},
      {{"urn:y", "a", "p"}, 7},
      {{"urn:x", "ab", "p"}, 8},
      // Alike in length and in their first and last eight bytes.
      {{"", "abcdefgh1abcdefgh", ""}, 9},
      {{"", "abcdefgh2abcdefgh", ""}, 10},
      {{"", "abcdefgh1abcdefgh", ""}, 9},
      {{"urn:y", "a", "p"}, 7},
      {{"urn:z", "a", "p"}, 11},  // the URI alone differs, length too
      {{"urn:y", "a", "p"}, 7},
      // Pairs of 5 to 7 bytes that a word comparison joining two overlapping
      // loads in big-endian order would take for equal.
      {{"", "axbxa", ""}, 12},
      {{"", "bxaxb", ""}, 13},
      {{"", "aaaaab", ""}, 14},
      {{"", "abaaaa", ""}, 15},
      {{"", "aaaaaab", ""}, 16},
      {{"", "baaaaaa", ""}, 17},
      {{"", "axbxa", ""}, 12},
      {{"", "abaaaa", ""}, 15},
  };
  doc_ptr doc = make_doc();
  uint64_t pool = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.uri + "|" + c.name.local + "|" + c.name.prefix);
    bool is_new = c.index == doc->name_count;
    ASSERT_EQ(intern(doc.get(), c.name), c.index);
    if (is_new)
      pool +=
          c.name.uri.size() + c.name.local.size() + c.name.prefix.size() + 3;
    EXPECT_EQ(doc->pool_used, pool);
    const qel_name_rec &r = doc->names[c.index];
    EXPECT_EQ(std::string(doc->pool + r.uri_off, r.uri_len), c.name.uri);
    EXPECT_EQ(std::string(doc->pool + r.local_off, r.local_len), c.name.local);
    EXPECT_EQ(std::string(doc->pool + r.prefix_off, r.prefix_len),
              c.name.prefix);
    // uri, local and prefix are stored in that order, each with its NUL.
    EXPECT_EQ(r.local_off, r.uri_off + r.uri_len + 1);
    EXPECT_EQ(r.prefix_off, r.local_off + r.local_len + 1);
  }
  EXPECT_EQ(doc->name_count, 18u);
  expect_index_consistent(doc.get());
}

// The load check runs on every call, found or not: 64 slots hold 44 names,
// 128 hold 89, 256 hold 179.  Every name keeps its number across rebuilds.
TEST_F(StoreTest, IndexDoublesAtItsThresholdAndKeepsNumbers) {
  struct Case {
    uint32_t size;
    uint32_t most_names;
  } cases[] = {{64, 44}, {128, 89}, {256, 179}, {512, 358}};
  doc_ptr doc = make_doc();
  std::vector<Name> names;
  auto name = [](uint32_t i) { return Name{"", "n" + std::to_string(i), ""}; };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    while (doc->name_count < c.most_names) {
      uint32_t i = doc->name_count;
      ASSERT_EQ(intern(doc.get(), name(i)), i);
      ASSERT_EQ(doc->index_size, c.size) << "after name " << i;
    }
    uint64_t before = doc->mem_used;
    // Interning a name already present still triggers the rebuild.
    ASSERT_EQ(intern(doc.get(), name(0)), 0u);
    EXPECT_EQ(doc->index_size, 2 * c.size);
    EXPECT_EQ(doc->mem_used, before + 4u * c.size);
    EXPECT_EQ(doc->mem_used, expected_bytes(doc.get()));
    for (uint32_t i = 0; i < doc->name_count; ++i)
      ASSERT_EQ(intern(doc.get(), name(i)), i);
    expect_index_consistent(doc.get());
  }
}

// 131,072 names with one FNV-1a hash.  With FNV-1a they would all start
// probing at the same slot, making interning quadratic; with the keyed hash
// the probe sequences stay short.  Probe lengths are read off the finished
// index: name i sits displacement(i) slots after its home slot, and a lookup
// of it inspects displacement(i) + 1 slots.
TEST_F(StoreTest, NamesThatCollideUnderFnvInternCheaply) {
  const std::vector<std::string> locals =
      colliding::fnv_colliding_locals(17, [](const std::string &local) {
        qel_qname q{{"", 0}, {local.data(), local.size()}, {"", 0}};
        return qname_hash_fnv(&q);
      });
  ASSERT_EQ(locals.size(), 131072u);
  const Name first{"", locals[0], ""};
  const qel_qname q0 = first.q();
  const uint32_t fnv = qname_hash_fnv(&q0);
  for (const std::string &l : locals) {
    qel_qname q{{"", 0}, {l.data(), l.size()}, {"", 0}};
    ASSERT_EQ(qname_hash_fnv(&q), fnv) << l;
  }

  doc_ptr doc = make_doc();
  for (uint32_t i = 0; i < locals.size(); ++i)
    ASSERT_EQ(intern(doc.get(), Name{"", locals[i], ""}), i)
        << "status " << doc->status;
  ASSERT_EQ(doc->name_count, locals.size());
  EXPECT_EQ(doc->index_size, 262144u);
  for (uint32_t i = 0; i < locals.size(); i += 97)
    ASSERT_EQ(intern(doc.get(), Name{"", locals[i], ""}), i);
  expect_index_consistent(doc.get());

  uint64_t total = 0;
  uint32_t longest = 0;
  for (uint32_t i = 0; i < doc->name_count; ++i) {
    uint32_t d = displacement(doc.get(), i);
    ASSERT_NE(d, UINT32_MAX);
    total += d;
    if (d > longest) longest = d;
  }
  // At half load linear probing averages half a slot of displacement; FNV-1a
  // would average 65,535.
  EXPECT_LT(double(total) / doc->name_count, 3.0);
  EXPECT_LT(longest, 1000u);
}

// ---------------------------------------------------------------------------
// Attribute records
// ---------------------------------------------------------------------------

TEST_F(StoreTest, AttributeTableGrowsFrom32ByDoubling) {
  struct Case {
    std::vector<uint32_t> reserve;  // each reserve is then used up
    uint32_t cap;
  } cases[] = {
      {{1}, 32},     {{32}, 32},     {{33}, 64},     {{100}, 128},    {{0}, 0},
      {{32, 1}, 64}, {{20, 12}, 32}, {{20, 13}, 64}, {{1, 200}, 256},
  };
  for (const Case &c : cases) {
    doc_ptr doc = make_doc();
    for (uint32_t n : c.reserve) {
      ASSERT_TRUE(doc_reserve_attrs(doc.get(), n));
      ASSERT_GE(doc->attr_cap, doc->attr_total + n);
      doc->attr_total += n;
    }
    EXPECT_EQ(doc->attr_cap, c.cap) << c.reserve.back();
    EXPECT_EQ(doc->mem_used, 12u * c.cap);
    EXPECT_EQ(doc->attrs == nullptr, c.cap == 0);
  }
}

// ---------------------------------------------------------------------------
// Allocation failures inside the store
// ---------------------------------------------------------------------------

// A refused allocation fails the operation with QEL_ERR_MEMORY, keeps the
// table as it was and keeps the charge; the same operation then succeeds and
// is charged again.
TEST_F(StoreTest, RefusedAllocationKeepsTableAndCharge) {
  struct Case {
    const char *what;
    void (*setup)(qel_document *);
    bool (*op)(qel_document *);
    uint64_t charge;  // of the refused growth
    uint32_t (*cap)(const qel_document *);
    uint32_t cap_before;
  } cases[] = {
      {"node table",
       [](qel_document *d) {
         for (int i = 0; i < 64; ++i)
           doc_append_node(d, i ? 0 : QEL_NONE, i ? 1 : 0);
       },
       [](qel_document *d) { return doc_append_node(d, 0, 2) == 64; }, 2560,
       [](const qel_document *d) { return d->node_cap; }, 64},
      {"pool",
       [](qel_document *d) { append_string(d, std::string(1000, 'q')); },
       [](qel_document *d) {
         uint32_t off;
         return doc_append_string(d, "0123456789abcdefghijklmnopqrstuvwxyz", 36,
                                  &off) &&
                off == 1001;
       },
       1024, [](const qel_document *d) { return uint32_t(d->pool_cap); }, 1024},
      {"attribute table",
       [](qel_document *d) {
         doc_reserve_attrs(d, 32);
         d->attr_total = 32;
       },
       [](qel_document *d) { return doc_reserve_attrs(d, 1); }, 384,
       [](const qel_document *d) { return d->attr_cap; }, 32},
      {"name table",
       [](qel_document *d) {
         for (int i = 0; i < 32; ++i)
           intern(d, Name{"", "m" + std::to_string(i), ""});
       },
       [](qel_document *d) {
         return intern(d, Name{"", "new", ""}) == 32;
       },
       768, [](const qel_document *d) { return d->name_cap; }, 32},
      {"index",
       [](qel_document *d) {
         for (int i = 0; i < 44; ++i)
           intern(d, Name{"", "m" + std::to_string(i), ""});
       },
       [](qel_document *d) {
         return intern(d, Name{"", "m7", ""}) == 7;
       },
       256, [](const qel_document *d) { return d->index_size; }, 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    doc_ptr doc = make_doc();
    c.setup(doc.get());
    ASSERT_EQ(doc->status, QEL_OK);
    ASSERT_EQ(c.cap(doc.get()), c.cap_before);
    std::string pool(doc->pool, doc->pool + doc->pool_used);
    uint64_t used = doc->mem_used;

    qel_mem_fail_at(1);
    EXPECT_FALSE(c.op(doc.get()));
    qel_mem_fail_at(0);
    EXPECT_EQ(doc->status, QEL_ERR_MEMORY);
    EXPECT_EQ(doc->mem_used, used + c.charge);
    EXPECT_EQ(c.cap(doc.get()), c.cap_before);
    ASSERT_GE(doc->pool_used, pool.size());
    EXPECT_EQ(std::string(doc->pool, doc->pool + pool.size()), pool);
    if (doc->index) expect_index_consistent(doc.get());

    doc->status = QEL_OK;
    EXPECT_TRUE(c.op(doc.get()));
    EXPECT_EQ(c.cap(doc.get()), 2 * c.cap_before);
    EXPECT_EQ(doc->mem_used, used + 2 * c.charge);
  }
}

// ---------------------------------------------------------------------------
// Capacity limits of the 32-bit fields
// ---------------------------------------------------------------------------

// Puts a document's counters near the top of the 32-bit range without
// allocating what they describe; only operations that must refuse before
// touching memory may run on it.
struct NearLimit {
  doc_ptr doc = make_doc();
  NearLimit() {
    doc_append_node(doc.get(), QEL_NONE, QEL_NODE_DOCUMENT);
    doc_reserve_attrs(doc.get(), 1);
    intern(doc.get(), Name{"", "a", ""});
    doc->status = QEL_OK;
  }
};

TEST_F(StoreTest, CountsThatWouldLeaveThe32BitRangeFail) {
  struct Case {
    const char *what;
    void (*fake)(qel_document *);
    bool (*op)(qel_document *);
  } cases[] = {
      {"node table full at 2^31 slots",
       [](qel_document *d) { d->node_count = d->node_cap = 1u << 31; },
       [](qel_document *d) { return doc_append_node(d, 0, 2) != QEL_NONE; }},
      {"attribute total would wrap",
       [](qel_document *d) { d->attr_total = d->attr_cap = UINT32_MAX - 1; },
       [](qel_document *d) { return doc_reserve_attrs(d, 2); }},
      {"attribute table at 2^31 slots",
       [](qel_document *d) { d->attr_total = d->attr_cap = 1u << 31; },
       [](qel_document *d) { return doc_reserve_attrs(d, 1); }},
      {"attribute need above 2^31",
       [](qel_document *d) { d->attr_total = 1u << 30; },
       [](qel_document *d) { return doc_reserve_attrs(d, (1u << 30) + 1); }},
      {"index at 2^31 slots and full",
       [](qel_document *d) {
         d->index_size = 1u << 31;
         d->name_count = 1503238553u;  // * 10 + 10 >= 2^31 * 7
       },
       [](qel_document *d) {
         return intern(d, Name{"", "a", ""}) == 0;
       }},
      {"string of 4 GiB", [](qel_document *) {},
       [](qel_document *d) {
         uint32_t off;
         // Refused before a byte is read, so a short buffer serves.
         static const std::string x = "x";
         return doc_append_string(d, x.data(), uint64_t(1) << 32, &off);
       }},
      {"string longer than the whole range", [](qel_document *) {},
       [](qel_document *d) {
         uint32_t off;
         static const std::string x = "x";
         return doc_append_string(d, x.data(), UINT64_MAX, &off);
       }},
      {"pool would pass UINT32_MAX",
       [](qel_document *d) { d->pool_used = d->pool_cap = UINT32_MAX - 3; },
       [](qel_document *d) {
         uint32_t off;
         return doc_append_string(d, "abc", 3, &off);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NearLimit near;
    qel_document *d = near.doc.get();
    qel_document saved = *d;
    c.fake(d);
    uint64_t used = d->mem_used;
    uint32_t nodes = d->node_count, names = d->name_count;
    uint64_t pool = d->pool_used;
    EXPECT_FALSE(c.op(d));
    EXPECT_EQ(d->status, QEL_ERR_MEMORY_LIMIT);
    EXPECT_EQ(d->mem_used, used);
    EXPECT_EQ(d->node_count, nodes);
    EXPECT_EQ(d->name_count, names);
    EXPECT_EQ(d->pool_used, pool);
    *d = saved;  // the real sizes, so that freeing is sound
  }
}

// The pool may fill exactly up to UINT32_MAX bytes and not one byte more.  A
// sparse mapping stands in for the 4 GiB pool; only its last page is touched.
TEST_F(StoreTest, PoolFillsExactlyToUint32Max) {
#ifdef QEL_TEST_HAVE_SPARSE_MAP
  const size_t span = size_t(1) << 32;
  void *map = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of addresses";
  doc_ptr doc = make_doc();
  append_string(doc.get(), "a");
  qel_document saved = *doc;
  doc->pool = static_cast<char *>(map);
  doc->pool_cap = span;
  doc->pool_used = UINT32_MAX - 3;
  uint64_t used = doc->mem_used;

  uint32_t off = 0;
  EXPECT_TRUE(doc_append_string(doc.get(), "xy", 2, &off));
  EXPECT_EQ(off, UINT32_MAX - 3);
  EXPECT_EQ(doc->pool_used, uint64_t(UINT32_MAX));
  EXPECT_EQ(std::string(doc->pool + off), "xy");
  EXPECT_FALSE(doc_append_string(doc.get(), nullptr, 0, &off));
  EXPECT_EQ(doc->status, QEL_ERR_MEMORY_LIMIT);
  EXPECT_EQ(doc->pool_used, uint64_t(UINT32_MAX));
  EXPECT_EQ(doc->mem_used, used);

  *doc = saved;
  munmap(map, span);
#else
  GTEST_SKIP() << "needs a 64-bit Linux address space";
#endif
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

void expect_empty(const qel_slice &s, const char *what) {
  EXPECT_NE(s.data, nullptr) << what;
  EXPECT_EQ(s.len, 0u) << what;
}

void expect_empty_name(const qel_qname &q, const char *what) {
  expect_empty(q.uri, what);
  expect_empty(q.local, what);
  expect_empty(q.prefix, what);
}

// <!--c--><?p x?><p:a xmlns:p="urn:x" x="1" bad="2">hello</p:a>, built by
// hand; the second attribute record carries a name number that does not
// exist.
doc_ptr small_document() {
  doc_ptr doc = make_doc();
  qel_document *d = doc.get();
  doc_append_node(d, QEL_NONE, QEL_NODE_DOCUMENT);
  uint32_t comment = doc_append_node(d, 0, QEL_NODE_COMMENT);
  d->nodes[comment].text_off = append_string(d, "c");
  d->nodes[comment].text_len = 1;
  uint32_t pi = doc_append_node(d, 0, QEL_NODE_PI);
  d->nodes[pi].name = intern(d, Name{"", "p", ""});
  d->nodes[pi].text_off = append_string(d, "x");
  d->nodes[pi].text_len = 1;
  uint32_t a = doc_append_node(d, 0, QEL_NODE_ELEMENT);
  d->nodes[a].name = intern(d, Name{"urn:x", "a", "p"});
  doc_reserve_attrs(d, 2);
  d->nodes[a].attr_first = 0;
  d->nodes[a].attr_count = 2;
  d->attrs[0] = {intern(d, Name{"", "x", ""}), append_string(d, "1"), 1};
  d->attrs[1] = {77, append_string(d, "2"), 1};
  d->attr_total = 2;
  uint32_t text = doc_append_node(d, a, QEL_NODE_TEXT);
  d->nodes[text].text_off = append_string(d, "hello");
  d->nodes[text].text_len = 5;
  d->version_off = append_string(d, "1.0");
  d->version_len = 3;
  d->standalone = 0;
  return doc;
}

TEST_F(StoreTest, AccessorsReadTheDocument) {
  doc_ptr doc = small_document();
  const qel_document *d = doc.get();
  EXPECT_EQ(qel_root(d), 3u);
  EXPECT_EQ(qel_node_count(d), 5u);
  EXPECT_EQ(qel_name_count(d), 3u);
  EXPECT_EQ(qel_attr_total(d), 2u);
  EXPECT_EQ(qel_document_bytes(d), d->mem_used);
  EXPECT_EQ(qel_document_bytes(d), expected_bytes(d));

  struct Case {
    uint32_t node;
    int32_t kind;
    const char *uri, *local, *prefix, *text;
    uint32_t attrs;
  } cases[] = {
      {0, QEL_NODE_DOCUMENT, "", "", "", "", 0},
      {1, QEL_NODE_COMMENT, "", "", "", "c", 0},
      {2, QEL_NODE_PI, "", "p", "", "x", 0},
      {3, QEL_NODE_ELEMENT, "urn:x", "a", "p", "", 2},
      {4, QEL_NODE_TEXT, "", "", "", "hello", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(qel_node_kind(d, c.node), c.kind);
    qel_qname q = qel_node_name(d, c.node);
    EXPECT_EQ(str(q.uri), c.uri);
    EXPECT_EQ(str(q.local), c.local);
    EXPECT_EQ(str(q.prefix), c.prefix);
    qel_slice t = qel_node_text(d, c.node);
    EXPECT_NE(t.data, nullptr);
    EXPECT_EQ(str(t), c.text);
    EXPECT_EQ(qel_attr_count(d, c.node), c.attrs);
  }

  qel_attr x = qel_attr_at(d, 3, 0);
  EXPECT_EQ(str(x.name.local), "x");
  expect_empty(x.name.uri, "x uri");
  expect_empty(x.name.prefix, "x prefix");
  EXPECT_EQ(str(x.value), "1");
  qel_attr bad = qel_attr_at(d, 3, 1);
  expect_empty_name(bad.name, "unknown name number");
  EXPECT_EQ(str(bad.value), "2");
  for (uint32_t k : {2u, 3u, UINT32_MAX}) {
    qel_attr none = qel_attr_at(d, 3, k);
    expect_empty_name(none.name, "k past the count");
    expect_empty(none.value, "k past the count");
  }
  EXPECT_EQ(str(qel_doc_version(d)), "1.0");
  expect_empty(qel_doc_encoding(d), "no encoding");
  EXPECT_EQ(qel_doc_standalone(d), 0);
}

TEST_F(StoreTest, AccessorsRefuseNullDocumentsAndInvalidNodes) {
  doc_ptr doc = small_document();
  const qel_document *docs[] = {nullptr, doc.get()};
  for (const qel_document *d : docs) {
    uint32_t count = d ? d->node_count : 0;
    for (uint32_t node : {count, count + 1, uint32_t(1000), QEL_NONE}) {
      SCOPED_TRACE(testing::Message() << (d ? "doc" : "null") << " " << node);
      EXPECT_EQ(qel_node_kind(d, node), -1);
      EXPECT_EQ(qel_parent(d, node), QEL_NONE);
      EXPECT_EQ(qel_first_child(d, node), QEL_NONE);
      EXPECT_EQ(qel_next_sibling(d, node), QEL_NONE);
      EXPECT_EQ(qel_attr_count(d, node), 0u);
      expect_empty_name(qel_node_name(d, node), "name");
      expect_empty(qel_node_text(d, node), "text");
      qel_attr a = qel_attr_at(d, node, 0);
      expect_empty_name(a.name, "attr name");
      expect_empty(a.value, "attr value");
    }
  }
  EXPECT_EQ(qel_root(nullptr), QEL_NONE);
  EXPECT_EQ(qel_node_count(nullptr), 0u);
  EXPECT_EQ(qel_name_count(nullptr), 0u);
  EXPECT_EQ(qel_attr_total(nullptr), 0u);
  EXPECT_EQ(qel_document_bytes(nullptr), 0u);
  expect_empty(qel_doc_version(nullptr), "version");
  expect_empty(qel_doc_encoding(nullptr), "encoding");
  EXPECT_EQ(qel_doc_standalone(nullptr), -1);
  qel_document_free(nullptr);
}

TEST_F(StoreTest, RootSkipsEverythingButElements) {
  struct Case {
    std::vector<uint8_t> children;  // kinds of node 0's children
    uint32_t root;
  } cases[] = {
      {{}, QEL_NONE},
      {{QEL_NODE_COMMENT, QEL_NODE_PI}, QEL_NONE},
      {{QEL_NODE_ELEMENT}, 1},
      {{QEL_NODE_COMMENT, QEL_NODE_PI, QEL_NODE_ELEMENT, QEL_NODE_COMMENT}, 3},
      {{QEL_NODE_PI, QEL_NODE_ELEMENT, QEL_NODE_ELEMENT}, 2},
  };
  for (const Case &c : cases) {
    doc_ptr doc = make_doc();
    doc_append_node(doc.get(), QEL_NONE, QEL_NODE_DOCUMENT);
    for (uint8_t k : c.children) doc_append_node(doc.get(), 0, k);
    EXPECT_EQ(qel_root(doc.get()), c.root) << c.children.size();
  }
  doc_ptr bare = make_doc();
  EXPECT_EQ(qel_root(bare.get()), QEL_NONE);  // no node table at all
}

}  // namespace
