// Record streams: which elements become records, what their fields read,
// how chunking, limits, faults and the row buffer behave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"
#include "test_util.h"

namespace {

// A row rendered as "v1|v2|..." with "NA" for an absent value.
using Rows = std::vector<std::string>;

struct StreamRun {
  qel_status status = QEL_OK;  // of new, or of the last feed or finish
  qel_error error{};
  Rows rows;
  uint64_t total = 0;
};

std::string take_row(qel_stream *s, uint64_t row, uint32_t n_fields) {
  std::string out;
  for (uint32_t f = 0; f < n_fields; ++f) {
    qel_slice v;
    if (f) out += "|";
    if (qel_stream_value(s, row, f, &v))
      out.append(v.data, v.len);
    else
      out += "NA";
  }
  return out;
}

// Creates a stream, feeds xml in pieces of chunk bytes (0: whole), takes the
// rows after every feed, finishes and frees.
StreamRun stream(const std::string &xml, const char *record,
                 const std::vector<const char *> &fields, size_t chunk = 0,
                 const qel_options *options = nullptr,
                 const std::vector<const char *> &prefixes = {},
                 const std::vector<const char *> &uris = {}) {
  StreamRun r;
  qel_stream *s = nullptr;
  std::memset(&r.error, 0xAB, sizeof r.error);
  r.status = qel_stream_new(
      &s, record, fields.data(), static_cast<uint32_t>(fields.size()),
      prefixes.data(), uris.data(), static_cast<uint32_t>(prefixes.size()),
      options, &r.error);
  if (r.status != QEL_OK) {
    EXPECT_EQ(s, nullptr);
    return r;
  }
  const uint32_t nf = static_cast<uint32_t>(fields.size());
  auto drain = [&] {
    const uint64_t n = qel_stream_rows(s);
    for (uint64_t i = 0; i < n; ++i) r.rows.push_back(take_row(s, i, nf));
    qel_stream_drop(s, n);
  };
  const size_t step = chunk == 0 ? xml.size() : chunk;
  for (size_t at = 0; at < xml.size() && r.status == QEL_OK; at += step) {
    r.status =
        qel_stream_feed(s, xml.data() + at, std::min(step, xml.size() - at));
    drain();
  }
  if (r.status == QEL_OK) {
    r.status = qel_stream_finish(s);
    drain();
  }
  qel_stream_error(s, &r.error);
  r.total = qel_stream_total(s);
  qel_stream_free(s);
  return r;
}

const std::string catalog =
    "<?xml version='1.0'?>\n"
    "<dataset version='2' xmlns:p='urn:p'>\n"
    "  <group id='g1'>\n"
    "    <record id='1' type='customer'><name>Ann</name><city>Oslo</city>"
    "<tag>a</tag><tag>b</tag></record>\n"
    "    <record id='2' type='supplier' p:id='P2'><name>Bo<!--c-->b</name>"
    "</record>\n"
    "  </group>\n"
    "  <record id='3' type='customer'><name>C<i>y</i></name>"
    "<record id='inner'/></record>\n"
    "  <p:record id='4'><p:name>Dee</p:name></p:record>\n"
    "</dataset>";

struct Case {
  const char *what;
  const char *record;
  std::vector<const char *> fields;
  Rows expected;
};

TEST(Stream, RecordsAndFields) {
  const std::vector<Case> cases = {
      {"any depth",
       "record",
       {"@id", "name"},
       {"1|Ann", "2|Bob", "3|Cy", "4|Dee"}},
      {"double slash", "//record", {"@id"}, {"1", "2", "3", "4"}},
      {"absolute", "/dataset/record", {"@id"}, {"3", "4"}},
      {"relative two steps", "group/record", {"@id"}, {"1", "2"}},
      {"absolute with descendant",
       "/dataset//record",
       {"@id"},
       {"1", "2", "3", "4"}},
      {"wildcard parent", "*/record", {"@id"}, {"1", "2", "3", "4"}},
      {"no match", "/record", {"@id"}, {}},
      {"missing fields",
       "record",
       {"city", "@type", "nothing/@x"},
       {"Oslo|customer|NA", "NA|supplier|NA", "NA|customer|NA", "NA|NA|NA"}},
      {"first in document order", "record", {"tag"}, {"a", "NA", "NA", "NA"}},
      {"string value of the record",
       "record",
       {"."},
       {"AnnOsloab", "Bob", "Cy", "Dee"}},
      {"ancestors' attributes",
       "record",
       {"ancestor::dataset/@version", "../@id", "ancestor-or-self::*/@type"},
       {"2|g1|customer", "2|g1|supplier", "2|NA|customer", "2|NA|NA"}},
      {"unprefixed attribute is in no namespace",
       "record",
       {"@id"},
       {"1", "2", "3", "4"}},
      {"descendant field",
       "record",
       {".//i", "descendant::record/@id"},
       {"NA|NA", "NA|NA", "y|inner", "NA|NA"}},
      {"text() and node()",
       "record",
       {"name/text()", "name/node()"},
       {"Ann|Ann", "Bo|Bo", "C|C", "Dee|Dee"}},
      {"any expression as a field",
       "record",
       {"count(tag)", "tag[2]", "name[contains(., 'o')]", "@id * 10",
        "local-name(..)", "concat(@id, ':', name)"},
       {"2|b|NA|10|group|1:Ann", "0|NA|Bob|20|group|2:Bob",
        "0|NA|NA|30|dataset|3:Cy", "0|NA|NA|40|dataset|4:Dee"}},
      {"predicate with functions",
       "record[count(tag) = 0 and "
       "starts-with(name, 'C')]",
       {"@id"},
       {"3"}},
      {"predicate on attribute",
       "record[@type='customer']",
       {"@id"},
       {"1", "3"}},
      {"predicate not equal", "record[@type!='customer']", {"@id"}, {"2"}},
      {"predicate existence", "record[city]", {"@id"}, {"1"}},
      {"predicate on child text", "record[name='Bob']", {"@id"}, {"2"}},
      {"predicate or", "record[@id='1' or @id='4']", {"@id"}, {"1", "4"}},
      {"predicate and binds tighter",
       "record[@id='2' or @id='1' and city]",
       {"@id"},
       {"1", "2"}},
      {"predicate not()", "record[not(@type)]", {"@id"}, {"inner", "4"}},
      {"two predicates", "record[@type='customer'][name='Cy']", {"@id"}, {"3"}},
      {"a match that fails the predicates holds records",
       "record[not(name)]",
       {"@id", "count(ancestor::record)"},
       {"inner|1"}},
      {"a match inside a passing match belongs to it",
       "record[@id='3' or @id='inner']",
       {"@id", "count(.//record)"},
       {"3|1"}},
      {"position() inside a nested predicate",
       "record[tag[position()=2] = 'b' or *[last()][self::record]]",
       {"@id"},
       {"1", "3"}},
      {"predicate on an ancestor's attribute",
       "record[../@id='g1']",
       {"@id"},
       {"1", "2"}},
  };
  for (const Case &c : cases) {
    for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
      StreamRun r = stream(catalog, c.record, c.fields, chunk);
      EXPECT_EQ(r.status, QEL_DONE) << c.what << " " << r.error.message;
      EXPECT_EQ(r.rows, c.expected) << c.what << ", chunk " << chunk;
      EXPECT_EQ(r.total, c.expected.size()) << c.what;
    }
  }
}

TEST(Stream, NamespacesByPrefixAndLocalName) {
  const std::string doc =
      "<feed xmlns='urn:atom' xmlns:x='urn:x'>"
      "<entry x:id='a1' id='plain'><title>One</title><x:title>X</x:title>"
      "</entry><x:entry><title>Two</title></x:entry></feed>";
  struct NsCase {
    const char *record;
    std::vector<const char *> fields;
    Rows expected;
  };
  const std::vector<NsCase> cases = {
      {"entry", {"title", "@id", "@x:id"}, {"One|plain|a1", "Two|NA|NA"}},
      {"a:entry", {"a:title", "x:title"}, {"One|X"}},
      {"x:entry", {"title"}, {"Two"}},
      {"x:*", {"a:title"}, {"NA", "Two"}},
      {"/a:feed/*", {"a:title"}, {"One", "Two"}},
  };
  for (const NsCase &c : cases) {
    StreamRun r = stream(doc, c.record, c.fields, 0, nullptr, {"a", "x"},
                         {"urn:atom", "urn:x"});
    EXPECT_EQ(r.status, QEL_DONE) << c.record << " " << r.error.message;
    EXPECT_EQ(r.rows, c.expected) << c.record;
  }
}

TEST(Stream, CompileErrorsNameTheExpressionAndPosition) {
  struct Bad {
    const char *record;
    const char *field;
    const char *message;
  };
  const std::vector<Bad> cases = {
      {"rec[", "a", "record \"rec[\": expected ']' at 4"},
      {"", "a", "record \"\": expected an element name at 0"},
      {"a/", "a", "record \"a/\": expected an element name at 2"},
      {"q:a", "a", "record \"q:a\": unbound prefix \"q\" at 0"},
      {"a[@x='1']/b", "a",
       "record \"a[@x='1']/b\": predicates are supported on the last step "
       "only at 10"},
      {"ancestor::a", "a",
       "record \"ancestor::a\": only child and descendant steps select "
       "records at 8"},
      {"a b", "a",
       "record \"a b\": expected '/', '[' or the end of the path at 1"},
      {"a[1]", "a",
       "record predicate \"1\": a number tests the position; a streamed "
       "record's position is not known"},
      {"a[last() - 1]", "a",
       "record predicate \"last() - 1\": it depends on position() or "
       "last(); a streamed record's position is not known"},
      {"a[position()=1]", "a",
       "record predicate \"position()=1\": it depends on position() or "
       "last(); a streamed record's position is not known"},
      {"a[@x][last() > 1]", "a",
       "record predicate \"last() > 1\": it depends on position() or "
       "last(); a streamed record's position is not known"},
      {"a[boolean(position()=2)]", "a",
       "record predicate \"boolean(position()=2)\": it depends on "
       "position() or last(); a streamed record's position is not known"},
      {"a[(b | c)[1] and -last()]", "a",
       "record predicate \"(b | c)[1] and -last()\": it depends on "
       "position() or last(); a streamed record's position is not known"},
      {"a[@x=]", "a", "record predicate \"@x=\": expected an expression at 3"},
      {"a", "b[", "field 1 \"b[\": expected an expression at 2"},
      {"a", "q:b", "field 1 \"q:b\": unbound namespace prefix 'q' at 0"},
      {"a", "b c", "field 1 \"b c\": expected an operator at 2"},
  };
  for (const Bad &c : cases) {
    StreamRun r = stream("<a/>", c.record, {c.field});
    EXPECT_EQ(r.status, QEL_ERR_INVALID_ARGUMENT) << c.record << " " << c.field;
    EXPECT_STREQ(r.error.message, c.message);
    EXPECT_EQ(r.error.line, 0u);
  }
  EXPECT_EQ(qel_stream_new(nullptr, "a", nullptr, 0, nullptr, nullptr, 0,
                           nullptr, nullptr),
            QEL_ERR_INVALID_ARGUMENT);
}

TEST(Stream, MalformedInputKeepsTheRecordsBefore) {
  const std::string doc =
      "<d>\n<r id='1'/>\n<r id='2'><x>t</x></r>\n<r id='3'><y></r>\n</d>";
  for (size_t chunk : {size_t(0), size_t(1), size_t(5)}) {
    StreamRun r = stream(doc, "r", {"@id"}, chunk);
    EXPECT_EQ(r.status, QEL_ERR_INVALID_XML);
    EXPECT_EQ(r.rows, (Rows{"1", "2"}));
    EXPECT_STREQ(r.error.message, "mismatched tag");
    EXPECT_EQ(r.error.line, 4u);
    EXPECT_EQ(r.error.column, 15u);
    EXPECT_EQ(r.error.byte_offset, 54u);
  }
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Stream, NodesAndMemoryAreBoundedPerRecord) {
  qel_options o;
  qel_options_init(&o);
  o.max_nodes = 5;  // a record of element, two children and two texts
  // 200 records of 5 nodes each, plus white space between them.
  const std::string many =
      "<d>" + repeat("\n <r><a>1</a><b>2</b></r>", 200) + "\n</d>";
  StreamRun ok = stream(many, "r", {"a"}, 0, &o);
  EXPECT_EQ(ok.status, QEL_DONE) << ok.error.message;
  EXPECT_EQ(ok.rows.size(), 200u);
  // The same budget refuses one record of 7 nodes, keeping those before.
  const std::string runaway =
      "<d><r><a>1</a></r><r><a>1</a><b>2</b><c>3</c></r><r/></d>";
  StreamRun bad = stream(runaway, "r", {"a"}, 0, &o);
  EXPECT_EQ(bad.status, QEL_ERR_NODE_LIMIT);
  EXPECT_EQ(bad.rows, (Rows{"1"}));
  EXPECT_STREQ(bad.error.message, "maximum node count exceeded");

  // Memory: the record document must fit the budget, the stream need not.
  o.max_nodes = 10000000;
  o.max_memory = 16384;
  const std::string big_stream =
      "<d>" + repeat("<r><a>" + std::string(1000, 'x') + "</a></r>", 300) +
      "</d>";
  StreamRun fits = stream(big_stream, "r", {"@id"}, 0, &o);
  EXPECT_EQ(fits.status, QEL_DONE) << fits.error.message;
  EXPECT_EQ(fits.rows.size(), 300u);
  const std::string big_record =
      "<d><r/><r><a>" + std::string(20000, 'x') + "</a></r></d>";
  StreamRun refused = stream(big_record, "r", {"@id"}, 0, &o);
  EXPECT_EQ(refused.status, QEL_ERR_MEMORY_LIMIT);
  EXPECT_EQ(refused.rows, (Rows{"NA"}));
}

// Rows held are charged to max_memory like the stream's other buffers: the
// same budget that carries rows taken piece by piece stops rows left held,
// keeping those of the records before.
TEST(Stream, HeldRowsCountAgainstMaxMemory) {
  qel_options o;
  qel_options_init(&o);
  o.max_memory = 65536;
  const std::string xml =
      "<d>" + repeat("<r><a>0123456789abcdef</a></r>", 20000) + "</d>";
  const StreamRun drained = stream(xml, "r", {"a"}, 4096, &o);
  EXPECT_EQ(drained.status, QEL_DONE) << drained.error.message;
  EXPECT_EQ(drained.rows.size(), 20000u);
  // Held: 20,000 cells of 16 bytes and 320,000 bytes of values.
  const StreamRun held = stream(xml, "r", {"a"}, 0, &o);
  EXPECT_EQ(held.status, QEL_ERR_MEMORY_LIMIT);
  EXPECT_STREQ(held.error.message, "memory limit exceeded");
  EXPECT_GT(held.rows.size(), 0u);
  EXPECT_LT(held.rows.size(), 20000u);
  EXPECT_EQ(held.rows, Rows(held.rows.size(), "0123456789abcdef"));
}

TEST(Stream, StreamWideLimits) {
  struct Limit {
    const char *what;
    void (*set)(qel_options *);
    std::string doc;
    qel_status status;
  };
  const std::vector<Limit> cases = {
      {"depth", [](qel_options *o) { o->max_depth = 3; },
       "<d><r>1</r><g><r>2</r></g><g><r><x>3</x></r></g></d>",
       QEL_ERR_DEPTH_LIMIT},
      {"attributes", [](qel_options *o) { o->max_attrs = 1; },
       "<d><r a='1'>1</r><r a='1'>2</r><r a='1' b='2'>3</r></d>",
       QEL_ERR_ATTR_LIMIT},
      {"text", [](qel_options *o) { o->max_text = 3; },
       "<d><r>1</r><r>2</r><r>3333</r></d>", QEL_ERR_TEXT_LIMIT},
      {"text outside records", [](qel_options *o) { o->max_text = 3; },
       "<d><r>1</r><r>2</r>4444<r>5</r></d>", QEL_ERR_TEXT_LIMIT},
  };
  for (const Limit &c : cases) {
    qel_options o;
    qel_options_init(&o);
    c.set(&o);
    StreamRun r = stream(c.doc, "r", {"."}, 0, &o);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.rows, (Rows{"1", "2"})) << c.what;
  }
}

TEST(Stream, DeepDocumentsNeedNoRecursion) {
  const int depth = 200000;
  qel_options o;
  qel_options_init(&o);
  o.max_depth = depth + 2;
  std::string doc;
  doc.reserve(depth * 8);
  for (int i = 0; i < depth; ++i) doc += "<g n='1'>";
  doc += "<r><x>v</x></r>";
  for (int i = 0; i < depth; ++i) doc += "</g>";
  StreamRun r = stream(doc, "r", {"x", "../@n"}, 65536, &o);
  EXPECT_EQ(r.status, QEL_DONE) << r.error.message;
  EXPECT_EQ(r.rows, (Rows{"v|1"}));
  // A deep record: everything below the record element is its content.
  std::string deep_record = "<r>";
  for (int i = 0; i < depth; ++i) deep_record += "<g>";
  deep_record += "t";
  for (int i = 0; i < depth; ++i) deep_record += "</g>";
  deep_record += "</r>";
  StreamRun d = stream(deep_record, "r", {"."}, 65536, &o);
  EXPECT_EQ(d.status, QEL_DONE) << d.error.message;
  EXPECT_EQ(d.rows, (Rows{"t"}));
}

TEST(Stream, HeldRowsSurviveDropsAndCompaction) {
  const std::string doc = "<d>" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "<r i='" + std::to_string(i) + "'/>";
    return s;
  }() + "</d>";
  const char *fields[] = {"@i", "@missing"};
  qel_stream *s = nullptr;
  ASSERT_EQ(
      qel_stream_new(&s, "r", fields, 2, nullptr, nullptr, 0, nullptr, nullptr),
      QEL_OK);
  ASSERT_EQ(qel_stream_feed(s, doc.data(), doc.size()), QEL_OK);
  ASSERT_EQ(qel_stream_finish(s), QEL_DONE);
  ASSERT_EQ(qel_stream_rows(s), 100u);
  uint64_t next = 0;
  for (uint64_t step : {1u, 3u, 40u, 7u, 30u}) {
    qel_stream_drop(s, step);
    next += step;
    EXPECT_EQ(qel_stream_rows(s), 100u - next);
    EXPECT_EQ(take_row(s, 0, 2), std::to_string(next) + "|NA");
    EXPECT_EQ(take_row(s, qel_stream_rows(s) - 1, 2), "99|NA");
  }
  qel_slice v;
  EXPECT_EQ(qel_stream_value(s, 1000, 0, &v), 0);
  EXPECT_EQ(v.len, 0u);
  EXPECT_NE(v.data, nullptr);
  EXPECT_EQ(qel_stream_value(s, 0, 2, &v), 0);
  qel_stream_drop(s, 1000);
  EXPECT_EQ(qel_stream_rows(s), 0u);
  EXPECT_EQ(qel_stream_total(s), 100u);
  qel_stream_free(s);
  qel_stream_free(nullptr);
}

TEST(Stream, MemoryIsReusedFromRecordToRecord) {
  // Without fields the stream itself, its parser and its record document
  // ask for nothing once the first records have sized them; with fields,
  // what the evaluation borrows is returned, so nothing accumulates.
  // Both with an ancestor that ends after each record and with records in a
  // row under the same ancestors.
  const int64_t before = qel_mem_live();
  const std::string r =
      "<r a='1' b='2'><x>" + std::string(300, 'v') + "</x></r>";
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"<d>", "<g a='1'>" + r + "</g>"}, {"<d><g a='1'>", r}};
  const std::vector<std::vector<const char *>> field_sets = {
      {}, {"x", "../@a", "string-length(x)"}};
  for (const auto &shape : shapes)
    for (const auto &fields : field_sets) {
      const std::string &record = shape.second;
      qel_stream *s = nullptr;
      ASSERT_EQ(qel_stream_new(&s, "r", fields.data(),
                               static_cast<uint32_t>(fields.size()), nullptr,
                               nullptr, 0, nullptr, nullptr),
                QEL_OK);
      ASSERT_EQ(qel_stream_feed(s, shape.first.data(), shape.first.size()),
                QEL_OK);
      for (int i = 0; i < 50; ++i)
        ASSERT_EQ(qel_stream_feed(s, record.data(), record.size()), QEL_OK);
      qel_stream_drop(s, 50);
      const int64_t after_warmup = qel_mem_live();
      qel_mem_fail_at(0);
      for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(qel_stream_feed(s, record.data(), record.size()), QEL_OK);
        ASSERT_EQ(qel_stream_rows(s), 1u);
        qel_stream_drop(s, 1);
      }
      EXPECT_EQ(qel_mem_live(), after_warmup)
          << fields.size() << " fields, " << shape.first;
      if (fields.empty()) {
        EXPECT_EQ(qel_mem_requests(), 0u) << "records after the first allocate";
      }
      qel_stream_free(s);
    }
  EXPECT_EQ(qel_mem_live(), before);
}

}  // namespace

namespace {

TEST(Stream, RecordsWithEverNewNames) {
  // Each record names elements no record before it used: the kept names
  // grow until the record document starts afresh, and every value stays
  // right on both sides of that.
  std::string doc = "<d>";
  Rows expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    doc += "<r k='" + n + "'><e" + n + " a" + n + "='" + n + "'>v" + n + "</e" +
           n + "><same>s</same></r>";
    expected.push_back(n + "|v" + n + "|" + n + "|e" + n + "|s");
  }
  doc += "</d>";
  StreamRun r =
      stream(doc, "r", {"@k", "*[1]", "*[1]/@*", "name(*[1])", "same"}, 4096);
  EXPECT_EQ(r.status, QEL_DONE) << r.error.message;
  EXPECT_EQ(r.rows, expected);
}

}  // namespace

namespace {

// Plain child paths are read straight off the record; the same path in
// parentheses goes through the evaluator.  Both must agree on every record:
// namespaces on elements and attributes, mixed content, empty and missing
// elements, the first of several matches, a match only under a later
// ancestor candidate.
TEST(Stream, PlainPathsReadOffTheRecordAgreeWithTheEvaluator) {
  const std::string xml =
      "<d xmlns:p='urn:p'>"
      "<r id='1' p:id='x'><name>plain</name><value/>"
      "<tags><tag>a</tag><tag>b</tag></tags></r>"
      "<r p:id='only-prefixed'><p:name>in p</p:name>"
      "<tags/><tags><tag>second</tag></tags></r>"
      "<r id=''><name>a<!--c-->b<x>c<?pi d?></x>e</name><name>f</name>"
      "<g><h><i k='deep'>v</i></h></g></r>"
      "<r/>"
      "</d>";
  const char *paths[] = {"@id",  "name",   "value",    "tags/tag",
                         "tags", "g/h/i",  "g/h/i/@k", "missing/x",
                         "g/@k", "name/x", "p-q.r_s"};
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    const std::string wrapped = std::string("(") + path + ")";
    const StreamRun direct = stream(xml, "r", {path});
    const StreamRun evaluated = stream(xml, "r", {wrapped.c_str()});
    EXPECT_EQ(direct.status, QEL_DONE);
    EXPECT_EQ(evaluated.status, QEL_DONE);
    EXPECT_EQ(direct.rows, evaluated.rows);
    EXPECT_EQ(direct.rows.size(), 4u);
  }
}

// Wide records: 300 distinct children (names the record document keeps
// from one record to the next) and 1,500 (more than it keeps), read by as
// many fields and more.  Each record has its children in an order of its own,
// leaves some out and repeats one, so that what the fields gather of one
// record's children cannot stand for the next one's.  Every plain path must
// read what the evaluator reads.
TEST(Stream, WideRecordsReadEveryFieldAsTheEvaluatorDoes) {
  for (int width : {300, 1500}) {
    SCOPED_TRACE(width);
    const std::string xml = qeltest::wide_records(width, 5);
    const std::vector<std::string> names = qeltest::wide_fields(width);
    std::vector<std::string> wrapped;
    std::vector<const char *> plain, evaluated;
    for (const std::string &n : names) wrapped.push_back("(" + n + ")");
    for (size_t i = 0; i < names.size(); ++i) {
      plain.push_back(names[i].c_str());
      evaluated.push_back(wrapped[i].c_str());
    }
    for (size_t chunk : {size_t(0), size_t(4093)}) {
      const StreamRun direct = stream(xml, "r", plain, chunk);
      const StreamRun slow = stream(xml, "r", evaluated, chunk);
      EXPECT_EQ(direct.status, QEL_DONE) << direct.error.message;
      EXPECT_EQ(slow.status, QEL_DONE) << slow.error.message;
      ASSERT_EQ(direct.rows.size(), 5u);
      EXPECT_EQ(direct.rows, slow.rows);
      // Spot checks: a namespaced child, the first of two, one left out, the
      // last fields.
      const std::string tail = "|0|x|NA|deep0|0|NA|v10-0";
      EXPECT_EQ(direct.rows[0].compare(direct.rows[0].size() - tail.size(),
                                       tail.size(), tail),
                0)
          << direct.rows[0].substr(direct.rows[0].size() - 40);
      EXPECT_EQ(direct.rows[0].substr(0, 12), "NA|v1-0|v2-0");
      EXPECT_NE(direct.rows[1].find("|v3-1|"), std::string::npos);
    }
  }
}

// Records in a row under the same ancestors share the copy of them in the
// record document: each record must still find only itself under them, the
// ancestors' attributes as they were, and the names it brings, whether the
// ancestors stayed or changed since the record before.
TEST(Stream, RecordsUnderTheSameAncestorsSeeOnlyThemselves) {
  const std::string xml =
      "<root a='r'>\n"
      " <g id='g1' k='x'>\n"
      "  <rec n='1'><alpha>A</alpha></rec>\n"
      "  <rec n='2'><beta b='B'>bb</beta><alpha>A2</alpha></rec>\n"
      "  <rec n='3'/>\n"
      " </g>\n"
      " <rec n='4'><gamma>G</gamma></rec>\n"
      " <g id='g2'><h><rec n='5'><alpha>A5</alpha></rec></h><rec n='6'/></g>\n"
      "</root>";
  const std::vector<const char *> fields = {
      "@n",
      "count(../node())",
      "count(//node())",
      "concat(../@id, '/', ../../@a, '/', name(..))",
      "local-name(*[last()])",
      "string(*/@b)",
      "count(ancestor::*/@*)",
      "count(preceding::node()) + count(following::node())"};
  const Rows want = {"1|1|5|g1/r/g|alpha||3|0", "2|1|7|g1/r/g|alpha|B|3|0",
                     "3|1|3|g1/r/g|||3|0",      "4|1|4|//root|gamma||1|0",
                     "5|1|6|//h|alpha||2|0",    "6|1|3|g2/r/g|||2|0"};
  for (size_t chunk : {size_t(0), size_t(1), size_t(13)}) {
    const StreamRun r = stream(xml, "rec", fields, chunk);
    EXPECT_EQ(r.status, QEL_DONE) << r.error.message;
    EXPECT_EQ(r.rows, want) << "chunk " << chunk;
  }
}

// Records that keep naming new elements make the record document start
// afresh now and then; names cached from start tags must not outlive that.
TEST(Stream, NamesStayRightWhenTheRecordDocumentStartsAfresh) {
  std::string xml = "<d>";
  Rows want;
  for (int i = 0; i < 2500; ++i) {
    const std::string n = std::to_string(i);
    xml += "<r><e" + n + ">v</e" + n + "><a>x" + n + "</a></r>";
    want.push_back("x" + n + "|e" + n);
  }
  xml += "</d>";
  for (size_t chunk : {size_t(0), size_t(777)}) {
    const StreamRun r = stream(xml, "r", {"a", "local-name(*[1])"}, chunk);
    EXPECT_EQ(r.status, QEL_DONE);
    EXPECT_EQ(r.rows, want);
  }
  // What plain paths learnt of the names before the fresh start must go
  // too: here "a" first appears long after it, under a number that an
  // earlier name had.
  std::string late = "<d>";
  Rows late_want;
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    late +=
        "<r><e" + n + "/>" + (i >= 1100 ? "<a>x" + n + "</a>" : "") + "</r>";
    late_want.push_back(i >= 1100 ? "x" + n : "NA");
  }
  late += "</d>";
  const StreamRun r = stream(late, "r", {"a"});
  EXPECT_EQ(r.status, QEL_DONE);
  EXPECT_EQ(r.rows, late_want);
}

}  // namespace

namespace {

// A one-byte encoding "x-upper" in which 0xC0 stands for U+00C0 and every
// other byte for itself.
qel_status upper_hook(void *hook_data, const char *name,
                      qel_encoding_map *map) {
  *static_cast<int *>(hook_data) += 1;
  if (std::strcmp(name, "x-upper") != 0) return QEL_ERR_ENCODING;
  for (int b = 0; b < 256; ++b) map->map[b] = b;
  return QEL_OK;
}

}  // namespace

TEST(Stream, EncodingHookReachesTheStreamsParser) {
  const std::string doc =
      "<?xml version='1.0' encoding='x-upper'?><d><r>\xC0</r></d>";
  for (bool hooked : {false, true}) {
    qel_stream *s = nullptr;
    const char *fields[] = {"."};
    ASSERT_EQ(qel_stream_new(&s, "r", fields, 1, nullptr, nullptr, 0, nullptr,
                             nullptr),
              QEL_OK);
    int calls = 0;
    if (hooked) {
      EXPECT_EQ(qel_stream_set_encoding_hook(s, upper_hook, &calls), QEL_OK);
    }
    const qel_status st = qel_stream_feed(s, doc.data(), doc.size());
    if (!hooked) {
      EXPECT_EQ(st, QEL_ERR_ENCODING);
    } else {
      EXPECT_EQ(st, QEL_OK);
      EXPECT_EQ(qel_stream_finish(s), QEL_DONE);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(take_row(s, 0, 1), "\xC3\x80");
      // Too late once fed.
      EXPECT_EQ(qel_stream_set_encoding_hook(s, upper_hook, &calls),
                QEL_ERR_INVALID_ARGUMENT);
    }
    qel_stream_free(s);
  }
  EXPECT_EQ(qel_stream_set_encoding_hook(nullptr, upper_hook, nullptr),
            QEL_ERR_INVALID_ARGUMENT);
}

TEST(Stream, CompleteOnceTheRootElementEnds) {
  const std::string doc = "<d><r/><r/></d><!-- after -->";
  qel_stream *s = nullptr;
  const char *fields[] = {"name()"};
  ASSERT_EQ(
      qel_stream_new(&s, "r", fields, 1, nullptr, nullptr, 0, nullptr, nullptr),
      QEL_OK);
  const size_t root_end = doc.find("<!--");
  for (size_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ(qel_stream_complete(s), i >= root_end ? 1 : 0) << i;
    ASSERT_EQ(qel_stream_feed(s, doc.data() + i, 1), QEL_OK);
  }
  EXPECT_EQ(qel_stream_complete(s), 1);
  qel_stream_free(s);
  EXPECT_EQ(qel_stream_complete(nullptr), 0);

  qel_tree *t = nullptr;
  ASSERT_EQ(qel_tree_begin(&t, nullptr), QEL_OK);
  ASSERT_EQ(qel_tree_feed(t, "<a><b/>", 7), QEL_OK);
  EXPECT_EQ(qel_tree_complete(t), 0);
  ASSERT_EQ(qel_tree_feed(t, "</a>", 4), QEL_OK);
  EXPECT_EQ(qel_tree_complete(t), 1);
  qel_tree_abort(t);
  EXPECT_EQ(qel_tree_complete(nullptr), 0);
  EXPECT_EQ(qel_parser_complete(nullptr), 0);
}
