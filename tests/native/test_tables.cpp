// Linked tables and the structure survey: rows and links, chunking,
// documents against streams, unplaced values, limits and allocation
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "internal.h"
#include "qelml.h"
#include "test_util.h"

namespace {

const std::string bib =
    "<set xmlns:m='urn:m'>"
    "<art id='1'><t>An <i>old</i> tale</t>"
    "<au n='a'><af>x</af><af>y</af></au><au n='b'/><kw>k1</kw><kw>k2</kw>"
    "</art>"
    "<art id='2'><t>New</t><au n='c'><af>z</af></au><m:th url='u'/></art>"
    "<g><art id='3'/></g>"
    "</set>";

struct Spec {
  std::vector<qel_table_spec> tables;
  std::vector<std::vector<const char *>> fields;
  std::vector<std::vector<uint8_t>> multiple;
};

// records(id, t, kw*), au(n), af(.), with kw keeping every match.
Spec bib_spec() {
  Spec s;
  s.fields = {{"@id", "t", "kw"}, {"@n"}, {"."}};
  s.multiple = {{0, 0, 1}, {0}, {0}};
  const char *paths[] = {nullptr, "au", "af"};
  const uint32_t parents[] = {0, 0, 1};
  for (size_t i = 0; i < s.fields.size(); ++i) {
    s.tables.push_back(qel_table_spec{
        paths[i], parents[i], static_cast<uint32_t>(s.fields[i].size()),
        s.fields[i].data(), s.multiple[i].data()});
  }
  return s;
}

// Every held row of every table as "table:id<parent|v1|v2,v3|NA"; fields[i]
// is the number of fields of table i.
std::vector<std::string> take_all(qel_tables *t,
                                  const std::vector<uint32_t> &fields) {
  std::vector<std::string> out;
  for (uint32_t tb = 0; tb < fields.size(); ++tb) {
    const uint64_t n = qel_tables_rows(t, tb, UINT64_MAX);
    for (uint64_t r = 0; r < n; ++r) {
      uint64_t id = 0, parent = 0, record = 0;
      EXPECT_EQ(qel_tables_row(t, tb, r, &id, &parent, &record), 1);
      std::string line = std::to_string(tb) + ":" + std::to_string(id) + "<" +
                         std::to_string(parent);
      for (uint32_t f = 0; f < fields[tb]; ++f) {
        const uint64_t k = qel_tables_count(t, tb, r, f);
        line += "|";
        if (k == 0) line += "NA";
        for (uint64_t j = 0; j < k; ++j) {
          qel_slice v;
          EXPECT_EQ(qel_tables_value(t, tb, r, f, j, &v), 1);
          if (j) line += ",";
          line.append(v.data, v.len);
        }
      }
      out.push_back(line);
    }
  }
  qel_tables_drop(t, qel_tables_records(t));
  return out;
}

std::vector<uint32_t> field_counts(const std::vector<qel_table_spec> &specs,
                                   uint32_t flags) {
  std::vector<uint32_t> out;
  for (const auto &s : specs) out.push_back(s.n_fields);
  if (flags & QEL_TABLES_UNPLACED) out.push_back(2);
  return out;
}

struct TablesRun {
  qel_status status = QEL_OK;
  std::vector<std::string> rows;
};

TablesRun stream_tables(const std::string &xml, const Spec &spec, size_t chunk,
                        uint32_t flags = 0, const char *record = "art") {
  TablesRun r;
  qel_tables *t = nullptr;
  const char *prefix[] = {"m"};
  const char *uri[] = {"urn:m"};
  r.status = qel_tables_new(&t, record, spec.tables.data(),
                            static_cast<uint32_t>(spec.tables.size()), prefix,
                            uri, 1, flags, nullptr, nullptr);
  if (r.status != QEL_OK) return r;
  const std::vector<uint32_t> n = field_counts(spec.tables, flags);
  const size_t step = chunk ? chunk : xml.size();
  for (size_t at = 0; at < xml.size() && r.status == QEL_OK; at += step) {
    r.status =
        qel_tables_feed(t, xml.data() + at, std::min(step, xml.size() - at));
    for (auto &line : take_all(t, n)) r.rows.push_back(line);
  }
  if (r.status == QEL_OK) r.status = qel_tables_finish(t);
  for (auto &line : take_all(t, n)) r.rows.push_back(line);
  qel_tables_free(t);
  return r;
}

TEST(Tables, RowsLinkToTheirParents) {
  const TablesRun r = stream_tables(bib, bib_spec(), 0);
  EXPECT_EQ(r.status, QEL_DONE);
  const std::vector<std::string> want = {"0:1<0|1|An old tale|k1,k2",
                                         "0:2<0|2|New|NA",
                                         "0:3<0|3|NA|NA",
                                         "1:1<1|a",
                                         "1:2<1|b",
                                         "1:3<2|c",
                                         "2:1<1|x",
                                         "2:2<1|y",
                                         "2:3<3|z"};
  std::vector<std::string> got = r.rows;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(Tables, ChunkBoundariesChangeNothing) {
  const TablesRun whole = stream_tables(bib, bib_spec(), 0);
  for (size_t chunk : {1, 7, 64}) {
    TablesRun r = stream_tables(bib, bib_spec(), chunk);
    EXPECT_EQ(r.status, QEL_DONE);
    std::vector<std::string> a = whole.rows, b = r.rows;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "chunk " << chunk;
  }
}

TEST(Tables, DocumentsGiveTheRowsStreamsGive) {
  qel_document *doc = nullptr;
  ASSERT_EQ(qel_tree_parse(&doc, bib.data(), bib.size(), nullptr, nullptr),
            QEL_OK);
  const Spec spec = bib_spec();
  qel_tables *t = nullptr;
  ASSERT_EQ(qel_tables_new(&t, nullptr, spec.tables.data(), 3, nullptr, nullptr,
                           0, 0, nullptr, nullptr),
            QEL_OK);
  // Every art element in document order; none nest here.
  for (uint32_t n = 0; n < qel_node_count(doc); ++n) {
    const qel_qname q = qel_node_name(doc, n);
    if (qel_node_kind(doc, n) == QEL_NODE_ELEMENT && q.local.len == 3 &&
        std::memcmp(q.local.data, "art", 3) == 0) {
      ASSERT_EQ(qel_tables_add(t, doc, n), QEL_OK);
    }
  }
  std::vector<std::string> held = take_all(t, field_counts(spec.tables, 0));
  qel_tables_free(t);
  qel_document_free(doc);
  TablesRun streamed = stream_tables(bib, spec, 0);
  std::sort(held.begin(), held.end());
  std::sort(streamed.rows.begin(), streamed.rows.end());
  EXPECT_EQ(held, streamed.rows);
}

TEST(Tables, OnlyARecordInsideTheLastOneTakenIsSkipped) {
  // A record before the last one taken is not inside it; the last one
  // again, or one inside it, is.
  const std::string xml =
      "<s><r id='1'/><r id='2'><r id='3'/></r><r id='4'/></s>";
  qel_document *doc = nullptr;
  ASSERT_EQ(qel_tree_parse(&doc, xml.data(), xml.size(), nullptr, nullptr),
            QEL_OK);
  std::vector<uint32_t> r;  // the r elements in document order
  for (uint32_t n = 0; n < qel_node_count(doc); ++n)
    if (qel_node_kind(doc, n) == QEL_NODE_ELEMENT &&
        qel_node_name(doc, n).local.len == 1 &&
        qel_node_name(doc, n).local.data[0] == 'r')
      r.push_back(n);
  ASSERT_EQ(r.size(), 4u);
  Spec s;
  s.fields = {{"@id"}};
  s.tables = {{nullptr, 0, 1, s.fields[0].data(), nullptr}};
  qel_tables *t = nullptr;
  ASSERT_EQ(qel_tables_new(&t, nullptr, s.tables.data(), 1, nullptr, nullptr, 0,
                           0, nullptr, nullptr),
            QEL_OK);
  for (uint32_t n : {r[3], r[1], r[1], r[2], r[0]})
    ASSERT_EQ(qel_tables_add(t, doc, n), QEL_OK);
  const std::vector<std::string> want = {"0:1<0|4", "0:2<0|2", "0:3<0|1"};
  EXPECT_EQ(take_all(t, {1}), want);
  qel_tables_free(t);
  qel_survey *sv = nullptr;
  ASSERT_EQ(qel_survey_new(&sv, nullptr, QEL_SURVEY_RECORDS, nullptr, nullptr,
                           0, 100, 0, nullptr, nullptr),
            QEL_OK);
  for (uint32_t n : {r[3], r[1], r[1], r[2], r[0]})
    ASSERT_EQ(qel_survey_add(sv, doc, n), QEL_OK);
  EXPECT_EQ(qel_survey_records(sv), 3u);
  qel_survey_free(sv);
  qel_document_free(doc);
}

// A cancel check that asks to stop once, then forgets, as R's check does
// once it has taken the pending interrupt.
int32_t cancel_once(void *data) {
  int *calls = static_cast<int *>(data);
  return ++*calls == 1 ? 1 : 0;
}

TEST(Tables, ACancelIsFinal) {
  // A field whose evaluation is long enough to ask the cancel check.
  const std::string xml =
      "<set><art><t>" + std::string(4u << 20, 'x') + "</t></art></set>";
  qel_document *doc = nullptr;
  ASSERT_EQ(qel_tree_parse(&doc, xml.data(), xml.size(), nullptr, nullptr),
            QEL_OK);
  const char *fields[] = {"string-length(concat(t, t))"};
  const uint8_t multiple[] = {0};
  const qel_table_spec spec{nullptr, 0, 1, fields, multiple};
  const uint32_t art = 1;  // the document node, then set, then art
  ASSERT_EQ(qel_node_name(doc, art + 1).local.len, 3u);
  // With a record path (a reader that can also stream) and without.
  for (const char *record : {static_cast<const char *>(nullptr), "art"}) {
    qel_tables *t = nullptr;
    ASSERT_EQ(qel_tables_new(&t, record, &spec, 1, nullptr, nullptr, 0, 0,
                             nullptr, nullptr),
              QEL_OK);
    int calls = 0;
    qel_tables_set_cancel(t, cancel_once, &calls);
    EXPECT_EQ(qel_tables_add(t, doc, art + 1), QEL_ERR_CANCELLED);
    EXPECT_EQ(calls, 1);
    qel_error e;
    std::memset(&e, 'x', sizeof e);
    qel_tables_error(t, &e);
    EXPECT_EQ(e.status, QEL_ERR_CANCELLED);
    EXPECT_STREQ(e.message, "table 1, field 1: evaluation cancelled");
    EXPECT_EQ(qel_tables_records(t), 0u);
    qel_tables_free(t);
  }
  qel_document_free(doc);
}

TEST(Tables, UnplacedValuesAreWhatNoFieldTakes) {
  Spec s;
  s.fields = {{"@id", "t"}, {"@n"}};
  s.multiple = {{0, 0}, {0}};
  s.tables = {{nullptr, 0, 2, s.fields[0].data(), nullptr},
              {"au", 0, 1, s.fields[1].data(), nullptr}};
  const TablesRun r = stream_tables(bib, s, 0, QEL_TABLES_UNPLACED);
  EXPECT_EQ(r.status, QEL_DONE);
  std::vector<std::string> unplaced;
  for (const auto &line : r.rows)
    if (line.rfind("2:", 0) == 0) unplaced.push_back(line);
  // The t field takes the whole title; af, kw and m:th are not in the
  // spec, so their texts and attributes are unplaced: per record, those
  // of the record table's rows first, then those of the au rows.
  // Parent ids are those of the rows the values stand under: the record's,
  // or the au row's (z lies under au 3).
  const std::vector<std::string> want = {"2:1<1|kw|k1",       "2:2<1|kw|k2",
                                         "2:3<1|au/af|x",     "2:4<1|au/af|y",
                                         "2:5<2|m:th/@url|u", "2:6<3|au/af|z"};
  EXPECT_EQ(unplaced, want);
}

// Wide records (test_util.h) as one table of every child: the fields read
// what the evaluator reads (the same paths in parentheses), and with the
// unplaced check only what no field takes is left: the namespaced a2 and
// the second c10 of each record.
TEST(Tables, WideRecordsAsTheEvaluatorReadsThem) {
  for (int width : {300, 1500}) {
    SCOPED_TRACE(width);
    const std::string xml = qeltest::wide_records(width, 4);
    const std::vector<std::string> names = qeltest::wide_fields(width);
    std::vector<std::string> wrapped;
    for (const std::string &n : names) wrapped.push_back("(" + n + ")");
    Spec direct, evaluated;
    direct.fields.resize(1);
    evaluated.fields.resize(1);
    for (size_t i = 0; i < names.size(); ++i) {
      direct.fields[0].push_back(names[i].c_str());
      evaluated.fields[0].push_back(wrapped[i].c_str());
    }
    for (Spec *s : {&direct, &evaluated})
      s->tables = {{nullptr, 0, static_cast<uint32_t>(names.size()),
                    s->fields[0].data(), nullptr}};
    const TablesRun a = stream_tables(xml, direct, 0, 0, "r");
    const TablesRun b = stream_tables(xml, evaluated, 5000, 0, "r");
    EXPECT_EQ(a.status, QEL_DONE);
    EXPECT_EQ(b.status, QEL_DONE);
    ASSERT_EQ(a.rows.size(), 4u);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_NE(a.rows[2].find("|v3-2|"), std::string::npos);
    const TablesRun u =
        stream_tables(xml, direct, 4093, QEL_TABLES_UNPLACED, "r");
    EXPECT_EQ(u.status, QEL_DONE);
    std::vector<std::string> unplaced, want;
    for (const auto &line : u.rows)
      if (line.rfind("1:", 0) == 0) unplaced.push_back(line);
    for (int r = 0; r < 4; ++r) {
      const std::string parent = "<" + std::to_string(r + 1) + "|";
      want.push_back("1:" + std::to_string(2 * r + 1) + parent + "@p:a2|y");
      want.push_back("1:" + std::to_string(2 * r + 2) + parent + "c10|second");
    }
    EXPECT_EQ(unplaced, want);
  }
}

// The unplaced values of held tables as "path|value@table:parent:position",
// then every held record dropped.
std::vector<std::string> take_places(qel_tables *t, uint32_t unplaced) {
  std::vector<std::string> out;
  const uint64_t n = qel_tables_rows(t, unplaced, UINT64_MAX);
  for (uint64_t r = 0; r < n; ++r) {
    uint64_t parent = 0, position = 0;
    uint32_t table = 0;
    EXPECT_EQ(qel_tables_row(t, unplaced, r, nullptr, &parent, nullptr), 1);
    EXPECT_EQ(qel_tables_place(t, r, &table, &position), 1);
    qel_slice path, value;
    EXPECT_EQ(qel_tables_value(t, unplaced, r, 0, 0, &path), 1);
    EXPECT_EQ(qel_tables_value(t, unplaced, r, 1, 0, &value), 1);
    out.push_back(std::string(path.data, path.len) + "|" +
                  std::string(value.data, value.len) + "@" +
                  std::to_string(table) + ":" + std::to_string(parent) + ":" +
                  std::to_string(position));
  }
  qel_tables_drop(t, qel_tables_records(t));
  return out;
}

TEST(Tables, UnplacedValuesSayWhereTheyStood) {
  // Comments and white space between the tags are nodes of the document
  // but not elements: positions count elements, the record's own being 1.
  const std::string osm =
      "<osm><node id='1'><tag k='a' v='1'/></node>"
      "<node id='2'>\n <tag k='b' v='2'/><!--c--><tag k='c' v='3'/>\n"
      " <tag k='d' v='4'/></node></osm>";
  // As inferred from the first node: tag flattened into the record; and
  // with tag a child table taking @k only.
  Spec flat;
  flat.fields = {{"@id", "tag/@k", "tag/@v"}};
  flat.tables = {{nullptr, 0, 3, flat.fields[0].data(), nullptr}};
  Spec child;
  child.fields = {{"@id"}, {"@k"}};
  child.tables = {{nullptr, 0, 1, child.fields[0].data(), nullptr},
                  {"tag", 0, 1, child.fields[1].data(), nullptr}};
  const std::vector<std::string> flat_want = {
      "tag/@k|c@0:2:3", "tag/@v|3@0:2:3", "tag/@k|d@0:2:4", "tag/@v|4@0:2:4"};
  const std::vector<std::string> child_want = {
      "tag/@v|1@1:1:2", "tag/@v|2@1:2:2", "tag/@v|3@1:3:3", "tag/@v|4@1:4:4"};
  for (const Spec *spec : {&flat, &child}) {
    const uint32_t n = static_cast<uint32_t>(spec->tables.size());
    const auto &want = spec == &flat ? flat_want : child_want;
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{9}}) {
      qel_tables *t = nullptr;
      ASSERT_EQ(
          qel_tables_new(&t, "node", spec->tables.data(), n, nullptr, nullptr,
                         0, QEL_TABLES_UNPLACED, nullptr, nullptr),
          QEL_OK);
      std::vector<std::string> got;
      const size_t step = chunk ? chunk : osm.size();
      for (size_t at = 0; at < osm.size(); at += step) {
        const qel_status st = qel_tables_feed(t, osm.data() + at,
                                              std::min(step, osm.size() - at));
        ASSERT_TRUE(st == QEL_OK || st == QEL_DONE) << st;
        for (auto &line : take_places(t, n)) got.push_back(line);
      }
      qel_tables_finish(t);
      for (auto &line : take_places(t, n)) got.push_back(line);
      EXPECT_EQ(got, want) << "tables " << n << ", chunk " << chunk;
      qel_tables_free(t);
    }
    // Held: the node elements of the whole document, whose numbers do not
    // start at the record.
    qel_document *doc = nullptr;
    ASSERT_EQ(qel_tree_parse(&doc, osm.data(), osm.size(), nullptr, nullptr),
              QEL_OK);
    qel_tables *t = nullptr;
    ASSERT_EQ(qel_tables_new(&t, nullptr, spec->tables.data(), n, nullptr,
                             nullptr, 0, QEL_TABLES_UNPLACED, nullptr, nullptr),
              QEL_OK);
    for (uint32_t k = 0; k < qel_node_count(doc); ++k) {
      const qel_qname q = qel_node_name(doc, k);
      if (qel_node_kind(doc, k) == QEL_NODE_ELEMENT && q.local.len == 4 &&
          std::memcmp(q.local.data, "node", 4) == 0)
        ASSERT_EQ(qel_tables_add(t, doc, k), QEL_OK);
    }
    EXPECT_EQ(take_places(t, n), want) << "held, tables " << n;
    uint32_t table = 7;
    uint64_t position = 7;
    EXPECT_EQ(qel_tables_place(t, 0, &table, &position), 0);
    EXPECT_EQ(table, 0u);
    EXPECT_EQ(position, 0u);
    qel_tables_free(t);
    qel_document_free(doc);
  }
}

// records(id, n/em/@a, n/em), k(.) under n/k: what an inferred spec makes
// of a first record <n><em a=..>..</em><k/><k/></n>.
Spec absorbing_spec() {
  Spec s;
  s.fields = {{"@id", "n/em/@a", "n/em"}, {"."}};
  s.multiple = {{0, 0, 0}, {0}};
  s.tables = {{nullptr, 0, 3, s.fields[0].data(), s.multiple[0].data()},
              {"n/k", 0, 1, s.fields[1].data(), s.multiple[1].data()}};
  return s;
}

const std::string absorbing =
    "<s><r id='1'><n><em a='p'>x</em><k>a</k><k>b</k></n></r>"
    "<r id='2'><n>text <em a='q'>y</em><k>c</k><k>d</k></n></r>"
    "<r id='3'><n>t<em>z</em></n><n><em>w</em></n></r></s>";

TEST(Tables, AnElementWithTextOfItsOwnTakesWhatLiesBelowIt) {
  // Record 2's <n> has text of its own and no field takes it: its string
  // value is unplaced whole, so its em (and em's attribute) give no cells
  // and its k elements no rows.  In record 3 the first n/em is inside such
  // text, so the second is a second match.
  const TablesRun r =
      stream_tables(absorbing, absorbing_spec(), 0, QEL_TABLES_UNPLACED, "r");
  EXPECT_EQ(r.status, QEL_DONE);
  const std::vector<std::string> want = {
      "0:1<0|1|p|x", "0:2<0|2|NA|NA",    "0:3<0|3|NA|NA", "1:1<1|a",
      "1:2<1|b",     "2:1<2|n|text ycd", "2:2<3|n|tz",    "2:3<3|n/em|w"};
  EXPECT_EQ(r.rows, want);
  // Without the unplaced check, fields and child tables take everything.
  const TablesRun plain = stream_tables(absorbing, absorbing_spec(), 0, 0, "r");
  EXPECT_EQ(plain.rows[1], "0:2<0|2|q|y");
  EXPECT_EQ(plain.rows.size(), 7u);
  const auto result = qeltest::fail_each_allocation([&] {
    const TablesRun run =
        stream_tables(absorbing, absorbing_spec(), 7, QEL_TABLES_UNPLACED, "r");
    return run.status == QEL_DONE ? static_cast<qel_status>(QEL_OK)
                                  : run.status;
  });
  EXPECT_EQ(result.status, QEL_OK);
  EXPECT_GT(result.runs, 10u);
}

TEST(Tables, ATextFieldWithoutTextOfItsOwnLeavesWhatLiesBelowIt) {
  // records(.) as inferred from <r>note</r>: in a record where <r> has no
  // text of its own the cell is NA and what lies below is unplaced, not
  // taken as the field's string value.
  Spec text;
  text.fields = {{"."}};
  text.tables = {{nullptr, 0, 1, text.fields[0].data(), nullptr}};
  const TablesRun r = stream_tables("<s><r>note</r><r><a id='7'>x</a></r></s>",
                                    text, 0, QEL_TABLES_UNPLACED, "r");
  EXPECT_EQ(r.status, QEL_DONE);
  const std::vector<std::string> want = {"0:1<0|note", "0:2<0|NA",
                                         "1:1<2|a/@id|7", "1:2<2|a|x"};
  EXPECT_EQ(r.rows, want);
  // records(a, a/b/@k), c(.) under a/c: where <a> has text of its own it
  // takes its whole string value and nothing below gives cells or rows;
  // where it has none, its cell is NA and b's attribute and the c rows are
  // placed on their own.
  Spec below;
  below.fields = {{"a", "a/b/@k"}, {"."}};
  below.tables = {{nullptr, 0, 2, below.fields[0].data(), nullptr},
                  {"a/c", 0, 1, below.fields[1].data(), nullptr}};
  const TablesRun b = stream_tables(
      "<s><r><a>t<b k='1'/><c>u</c></a></r>"
      "<r><a><b k='2'/><c>v</c><c>w</c></a></r></s>",
      below, 0, QEL_TABLES_UNPLACED, "r");
  EXPECT_EQ(b.status, QEL_DONE);
  const std::vector<std::string> want_below = {"0:1<0|tu|NA", "0:2<0|NA|2",
                                               "1:1<2|v", "1:2<2|w"};
  EXPECT_EQ(b.rows, want_below);
}

TEST(Tables, PinnedElementStepsTellNamespacesApart) {
  // One local name in two namespaces: the fields pin each to its own, and
  // so does the check of what they take; the second item in no namespace
  // is a second match, unplaced.
  Spec s;
  s.fields = {{"item[namespace-uri()='']", "m:item/a", "m:item/@k"}};
  s.tables = {{nullptr, 0, 3, s.fields[0].data(), nullptr}};
  const TablesRun r = stream_tables(
      "<s xmlns:m='urn:m'><r><item>t</item><m:item k='1'><a>x</a></m:item>"
      "<item>u</item></r></s>",
      s, 0, QEL_TABLES_UNPLACED, "r");
  EXPECT_EQ(r.status, QEL_DONE);
  const std::vector<std::string> want = {"0:1<0|t|x|1", "1:1<1|item|u"};
  EXPECT_EQ(r.rows, want);
}

// A table whose fields never held a value has no value buffer; dropping
// the older records moves what is held to the front, which must not hand
// memmove that null buffer (UndefinedBehaviorSanitizer in the sanitizer
// build and the fuzz targets).
TEST(Tables, DroppingOlderRecordsOfATableWithoutValuesKeepsTheRest) {
  const char *none[] = {"nothing"};
  const char *au_fields[] = {"@n", "missing"};
  const qel_table_spec specs[] = {{nullptr, 0, 1, none, nullptr},
                                  {"au", 0, 2, au_fields, nullptr}};
  qel_tables *t = nullptr;
  ASSERT_EQ(qel_tables_new(&t, "art", specs, 2, nullptr, nullptr, 0, 0, nullptr,
                           nullptr),
            QEL_OK);
  ASSERT_EQ(qel_tables_feed(t, bib.data(), bib.size()), QEL_OK);
  ASSERT_EQ(qel_tables_finish(t), QEL_DONE);
  ASSERT_EQ(qel_tables_records(t), 3u);
  qel_tables_drop(t, 2);
  const std::vector<std::string> want = {"0:3<0|NA"};
  EXPECT_EQ(take_all(t, {1, 2}), want);
  qel_tables_free(t);
}

TEST(Tables, CompileFaultsNameTheTableAndField) {
  struct Case {
    const char *path;
    const char *field;
    uint8_t multiple;
    const char *message;
  };
  const Case cases[] = {
      {"au", "a[", 0, "table 2 field 1 \"a[\""},
      {"count(au)", "@n", 0, "table 2 path \"count(au)\": not a node-set"},
      {"au", "string(@n)", 1, "every match is kept only of a node-set"},
      {"au[", "@n", 0, "table 2 path \"au[\""},
  };
  for (const Case &c : cases) {
    const char *f0[] = {"@id"};
    const char *f1[] = {c.field};
    const uint8_t m1[] = {c.multiple};
    const qel_table_spec specs[] = {{nullptr, 0, 1, f0, nullptr},
                                    {c.path, 0, 1, f1, m1}};
    qel_tables *t = reinterpret_cast<qel_tables *>(1);
    qel_error e;
    std::memset(&e, 0xAB, sizeof e);
    EXPECT_EQ(qel_tables_new(&t, "art", specs, 2, nullptr, nullptr, 0, 0,
                             nullptr, &e),
              QEL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(e.status, QEL_ERR_INVALID_ARGUMENT);
    EXPECT_NE(std::strstr(e.message, c.message), nullptr) << e.message;
  }
}

TEST(Tables, AFaultMidFileKeepsCompletedRecords) {
  const std::string bad = bib.substr(0, bib.find("<g>")) + "<art id='x'><au";
  std::string broken = bad + "></art></set>";
  const TablesRun r = stream_tables(broken, bib_spec(), 5);
  EXPECT_EQ(r.status, QEL_ERR_INVALID_XML);
  size_t records = 0;
  for (const auto &line : r.rows) records += line.rfind("0:", 0) == 0;
  EXPECT_EQ(records, 2u);
}

TEST(Tables, ARecordWithAMillionChildrenStaysWithinMaxNodes) {
  std::string xml = "<r><art id='1'>";
  for (int i = 0; i < 2000; ++i) xml += "<au n='x'/>";
  xml += "</art></r>";
  qel_options o;
  qel_options_init(&o);
  o.max_nodes = 1000;
  const Spec spec = bib_spec();
  qel_tables *t = nullptr;
  ASSERT_EQ(qel_tables_new(&t, "art", spec.tables.data(), 3, nullptr, nullptr,
                           0, 0, &o, nullptr),
            QEL_OK);
  EXPECT_EQ(qel_tables_feed(t, xml.data(), xml.size()), QEL_ERR_NODE_LIMIT);
  EXPECT_EQ(qel_tables_records(t), 0u);
  qel_tables_free(t);
}

// The tables' arrays are charged to max_memory: to the stream's account
// when they read a stream, to their own when records come from documents.
// The budget that carries rows taken piece by piece stops rows left held,
// and the records before the one that failed stay whole.
TEST(Tables, HeldRowsCountAgainstMaxMemory) {
  qel_options o;
  qel_options_init(&o);
  o.max_memory = 65536;
  std::string xml = "<set>";
  for (int i = 0; i < 10000; ++i)
    xml += "<art id='" + std::to_string(i) +
           "'><t>0123456789abcdef</t><au n='a'><af>x</af></au></art>";
  xml += "</set>";
  const Spec spec = bib_spec();
  for (uint32_t flags : {0u, static_cast<uint32_t>(QEL_TABLES_UNPLACED)}) {
    SCOPED_TRACE(flags);
    const std::vector<uint32_t> n = field_counts(spec.tables, flags);
    qel_tables *t = nullptr;
    ASSERT_EQ(qel_tables_new(&t, "art", spec.tables.data(), 3, nullptr, nullptr,
                             0, flags, &o, nullptr),
              QEL_OK);
    qel_status st = QEL_OK;
    for (size_t at = 0; at < xml.size() && st == QEL_OK; at += 4096) {
      st = qel_tables_feed(t, xml.data() + at,
                           std::min<size_t>(4096, xml.size() - at));
      take_all(t, n);
    }
    EXPECT_EQ(st, QEL_OK);
    EXPECT_EQ(qel_tables_finish(t), QEL_DONE);
    EXPECT_EQ(qel_tables_total(t), 10000u);
    qel_tables_free(t);

    ASSERT_EQ(qel_tables_new(&t, "art", spec.tables.data(), 3, nullptr, nullptr,
                             0, flags, &o, nullptr),
              QEL_OK);
    EXPECT_EQ(qel_tables_feed(t, xml.data(), xml.size()), QEL_ERR_MEMORY_LIMIT);
    qel_error e;
    qel_tables_error(t, &e);
    EXPECT_EQ(e.status, QEL_ERR_MEMORY_LIMIT);
    EXPECT_STREQ(e.message, "memory limit exceeded");
    const uint64_t kept = qel_tables_records(t);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 10000u);
    EXPECT_EQ(qel_tables_rows(t, 0, UINT64_MAX), kept);
    EXPECT_EQ(qel_tables_rows(t, 2, UINT64_MAX), kept);
    qel_tables_free(t);
  }
  // Records from a held document: the tables' own account.
  qel_document *doc = nullptr;
  ASSERT_EQ(qel_tree_parse(&doc, xml.data(), xml.size(), nullptr, nullptr),
            QEL_OK);
  qel_tables *t = nullptr;
  ASSERT_EQ(qel_tables_new(&t, nullptr, spec.tables.data(), 3, nullptr, nullptr,
                           0, 0, &o, nullptr),
            QEL_OK);
  qel_status st = QEL_OK;
  uint64_t added = 0;
  for (uint32_t k = qel_first_child(doc, qel_first_child(doc, 0));
       k != QEL_NONE && st == QEL_OK; k = qel_next_sibling(doc, k)) {
    st = qel_tables_add(t, doc, k);
    if (st == QEL_OK) ++added;
  }
  EXPECT_EQ(st, QEL_ERR_MEMORY_LIMIT);
  EXPECT_GT(added, 0u);
  EXPECT_LT(added, 10000u);
  EXPECT_EQ(qel_tables_records(t), added);
  qel_tables_free(t);
  qel_document_free(doc);
}

TEST(Tables, AllocationFailuresLeaveNothingBehind) {
  const Spec spec = bib_spec();
  for (uint32_t flags : {0u, static_cast<uint32_t>(QEL_TABLES_UNPLACED)}) {
    const auto result = qeltest::fail_each_allocation([&] {
      qel_tables *t = nullptr;
      const char *prefix[] = {"m"};
      const char *uri[] = {"urn:m"};
      qel_status st = qel_tables_new(&t, "art", spec.tables.data(), 3, prefix,
                                     uri, 1, flags, nullptr, nullptr);
      if (st != QEL_OK) return st;
      for (size_t at = 0; at < bib.size() && st == QEL_OK; at += 16)
        st = qel_tables_feed(t, bib.data() + at,
                             std::min<size_t>(16, bib.size() - at));
      if (st == QEL_OK) st = qel_tables_finish(t);
      if (st == QEL_DONE) st = QEL_OK;
      qel_tables_free(t);
      return st;
    });
    EXPECT_EQ(result.status, QEL_OK);
    EXPECT_GT(result.runs, 10u);
  }
}

TEST(Tables, AllocationFailuresOverHeldDocumentsLeaveNothingBehind) {
  qel_document *doc = nullptr;
  ASSERT_EQ(qel_tree_parse(&doc, bib.data(), bib.size(), nullptr, nullptr),
            QEL_OK);
  std::vector<uint32_t> arts;
  for (uint32_t n = 0; n < qel_node_count(doc); ++n) {
    const qel_qname q = qel_node_name(doc, n);
    if (q.local.len == 3 && std::memcmp(q.local.data, "art", 3) == 0)
      arts.push_back(n);
  }
  const Spec spec = bib_spec();
  const auto tables = qeltest::fail_each_allocation([&] {
    qel_tables *t = nullptr;
    qel_status st =
        qel_tables_new(&t, nullptr, spec.tables.data(), 3, nullptr, nullptr, 0,
                       QEL_TABLES_UNPLACED, nullptr, nullptr);
    for (size_t i = 0; st == QEL_OK && i < arts.size(); ++i)
      st = qel_tables_add(t, doc, arts[i]);
    qel_tables_free(t);
    return st;
  });
  EXPECT_EQ(tables.status, QEL_OK);
  const auto survey = qeltest::fail_each_allocation([&] {
    qel_survey *s = nullptr;
    qel_status st = qel_survey_new(&s, nullptr, QEL_SURVEY_RECORDS, nullptr,
                                   nullptr, 0, 100, 0, nullptr, nullptr);
    for (size_t i = 0; st == QEL_OK && i < arts.size(); ++i)
      st = qel_survey_add(s, doc, arts[i]);
    qel_survey_free(s);
    return st;
  });
  EXPECT_EQ(survey.status, QEL_OK);
  qel_document_free(doc);
}

// ---------------------------------------------------------------------------
// Survey
// ---------------------------------------------------------------------------

std::vector<std::string> survey_lines(qel_survey *s) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < qel_survey_count(s); ++i) {
    qel_survey_path p;
    EXPECT_EQ(qel_survey_path_at(s, i, &p), 1);
    std::string line =
        (p.parent == QEL_NONE ? std::string("-") : std::to_string(p.parent)) +
        (p.kind == 2 ? " @" : " ") +
        std::string(p.name.prefix.data, p.name.prefix.len) +
        (p.name.prefix.len ? ":" : "") +
        std::string(p.name.local.data, p.name.local.len) + " " +
        std::to_string(p.count) + "/" + std::to_string(p.max_per_parent) + "/" +
        std::to_string(p.max_per_record) + "/" + std::to_string(p.with_text) +
        " t" + std::to_string(p.types) + " " +
        (p.has_value ? std::string(p.example.data, p.example.len) : "NA");
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> survey_stream(const std::string &xml,
                                       const char *record, size_t chunk,
                                       qel_status *status) {
  qel_survey *s = nullptr;
  EXPECT_EQ(qel_survey_new(&s, record, 0, nullptr, nullptr, 0, 100, 0, nullptr,
                           nullptr),
            QEL_OK);
  const size_t step = chunk ? chunk : xml.size();
  qel_status st = QEL_OK;
  for (size_t at = 0; at < xml.size() && st == QEL_OK; at += step)
    st = qel_survey_feed(s, xml.data() + at, std::min(step, xml.size() - at));
  if (st == QEL_OK) st = qel_survey_finish(s);
  *status = st;
  std::vector<std::string> out = survey_lines(s);
  qel_survey_free(s);
  return out;
}

TEST(Survey, PathsCountsAndExamples) {
  qel_status st;
  const std::vector<std::string> got = survey_stream(bib, "art", 0, &st);
  EXPECT_EQ(st, QEL_DONE);
  // Type bits: "1" reads as integer and double (6); words as none.  An
  // element's value is its own text, without that of its children.
  const std::vector<std::string> want = {
      "-  3/1/1/0 t0 NA",   "0 @id 3/1/1/3 t6 1", "0 t 2/1/1/2 t0 An  tale",
      "2 i 1/1/1/1 t0 old", "0 au 3/2/2/0 t0 NA", "4 @n 3/1/2/3 t0 a",
      "4 af 3/2/2/3 t0 x",  "0 kw 2/2/2/2 t0 k1", "0 m:th 1/1/1/0 t0 NA",
      "8 @url 1/1/1/1 t0 u"};
  EXPECT_EQ(got, want);
}

TEST(Survey, ChunksAndDocumentsAgree) {
  qel_status st;
  for (const char *record : {static_cast<const char *>(nullptr), "art"}) {
    const auto whole = survey_stream(bib, record, 0, &st);
    for (size_t chunk : {1, 7})
      EXPECT_EQ(survey_stream(bib, record, chunk, &st), whole);
  }
  qel_document *doc = nullptr;
  ASSERT_EQ(qel_tree_parse(&doc, bib.data(), bib.size(), nullptr, nullptr),
            QEL_OK);
  qel_survey *s = nullptr;
  ASSERT_EQ(qel_survey_new(&s, nullptr, 0, nullptr, nullptr, 0, 100, 0, nullptr,
                           nullptr),
            QEL_OK);
  ASSERT_EQ(qel_survey_add(s, doc, 0), QEL_OK);
  EXPECT_EQ(survey_lines(s), survey_stream(bib, nullptr, 0, &st));
  qel_survey_free(s);
  qel_document_free(doc);
}

// Streamed, and held and added whole: a survey of a whole document has a
// parser, whose record knows nothing of a failure of qel_survey_add; the
// survey's error record must report it all the same.
TEST(Survey, DistinctNamesStopAtMaxPaths) {
  std::string xml = "<r>";
  for (int i = 0; i < 500; ++i) xml += "<e" + std::to_string(i) + "/>";
  xml += "</r>";
  qel_document *doc = nullptr;
  ASSERT_EQ(qel_tree_parse(&doc, xml.data(), xml.size(), nullptr, nullptr),
            QEL_OK);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "streamed");
    qel_survey *s = nullptr;
    ASSERT_EQ(qel_survey_new(&s, nullptr, 0, nullptr, nullptr, 0, 50, 0,
                             nullptr, nullptr),
              QEL_OK);
    EXPECT_EQ(held ? qel_survey_add(s, doc, 0)
                   : qel_survey_feed(s, xml.data(), xml.size()),
              QEL_ERR_CANCELLED);
    qel_error e;
    std::memset(&e, 0xAB, sizeof e);
    qel_survey_error(s, &e);
    EXPECT_EQ(e.status, QEL_ERR_CANCELLED);
    EXPECT_STREQ(e.message, "more than 50 distinct paths");
    EXPECT_EQ(qel_survey_count(s), 50u);
    qel_survey_free(s);
  }
  qel_document_free(doc);
}

TEST(Survey, DeepNestingStaysWithinTheDepthLimit) {
  std::string xml;
  for (int i = 0; i < 300; ++i) xml += "<d>";
  for (int i = 0; i < 300; ++i) xml += "</d>";
  qel_options o;
  qel_options_init(&o);
  o.max_depth = 100;
  qel_survey *s = nullptr;
  ASSERT_EQ(
      qel_survey_new(&s, nullptr, 0, nullptr, nullptr, 0, 1000, 0, &o, nullptr),
      QEL_OK);
  EXPECT_EQ(qel_survey_feed(s, xml.data(), xml.size()), QEL_ERR_DEPTH_LIMIT);
  qel_survey_free(s);
}

// A survey stopped by a failed allocation is still read (the package
// reports what it found so far): every first value it claims must be the
// one an undisturbed survey keeps, never bytes it failed to keep.
TEST(Survey, AFailedSurveyReadsOnlyTheExamplesItKept) {
  // The first value of each path, "NA" when it has none.
  auto examples = [](const qel_survey *s) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < qel_survey_count(s); ++i) {
      qel_survey_path p;
      EXPECT_EQ(qel_survey_path_at(s, i, &p), 1);
      out.push_back(p.has_value ? std::string(p.example.data, p.example.len)
                                : "NA");
    }
    return out;
  };
  // The first record's own text is the first thing kept (the buffer of
  // names and examples is still unallocated); then many names make the
  // buffer grow while examples are kept.
  std::string xml = "<set><art>An old tale</art><art>";
  for (int i = 0; i < 40; ++i)
    xml += "<name" + std::to_string(i) + ">v" + std::to_string(i) + "</name" +
           std::to_string(i) + ">";
  xml += "</art></set>";
  qel_survey *s = nullptr;
  ASSERT_EQ(qel_survey_new(&s, "art", 0, nullptr, nullptr, 0, 100, 0, nullptr,
                           nullptr),
            QEL_OK);
  ASSERT_EQ(qel_survey_feed(s, xml.data(), xml.size()), QEL_OK);
  ASSERT_EQ(qel_survey_finish(s), QEL_DONE);
  const std::vector<std::string> whole = examples(s);
  qel_survey_free(s);
  const auto result = qeltest::fail_each_allocation([&] {
    qel_survey *f = nullptr;
    qel_status got = qel_survey_new(&f, "art", 0, nullptr, nullptr, 0, 100, 0,
                                    nullptr, nullptr);
    if (got != QEL_OK) return got;
    got = qel_survey_feed(f, xml.data(), xml.size());
    if (got == QEL_OK) got = qel_survey_finish(f);
    const std::vector<std::string> kept = examples(f);
    EXPECT_LE(kept.size(), whole.size());
    for (size_t i = 0; i < kept.size() && i < whole.size(); ++i)
      if (kept[i] != "NA") EXPECT_EQ(kept[i], whole[i]) << "path " << i;
    qel_survey_free(f);
    return got == QEL_DONE ? QEL_OK : got;
  });
  EXPECT_EQ(result.status, QEL_OK);
}

// Expat goes on after some refused allocations with its own reading of
// what it could not store (here a namespace binding), and the survey then
// meets a second path and stops at max_paths: the refusal came first, so
// the parse fails with QEL_ERR_MEMORY, never with what followed it.
TEST(Survey, ARefusalInsideExpatIsTheFailureEvenWhenAHandlerFailsAfterIt) {
  const std::string xml =
      "<d:root xmlns:d='urn:d' xmlns:q='urn:q'><d:rec q:k=><rec id='b'>"
      "<vo</v></rec></d:ro?t>";
  qel_status undisturbed = QEL_OK;
  for (uint64_t n = 0; n < 10000; ++n) {
    qel_mem_fail_at(n);
    qel_survey *s = nullptr;
    qel_status st = qel_survey_new(&s, nullptr, 0, nullptr, nullptr, 0, 1, 0,
                                   nullptr, nullptr);
    if (st == QEL_OK) st = qel_survey_feed(s, xml.data(), xml.size());
    qel_survey_free(s);
    const uint64_t requests = qel_mem_requests();
    qel_mem_fail_at(0);
    if (n == 0) {
      undisturbed = st;
      ASSERT_EQ(st, QEL_ERR_INVALID_XML);
      continue;
    }
    if (requests < n) break;
    EXPECT_TRUE(st == QEL_ERR_MEMORY || st == undisturbed)
        << "request " << n << ": " << qel_status_string(st);
  }
}

TEST(Survey, AllocationFailuresLeaveNothingBehind) {
  for (const char *record : {static_cast<const char *>(nullptr), "art"}) {
    const auto result = qeltest::fail_each_allocation([&] {
      qel_survey *s = nullptr;
      qel_status st = qel_survey_new(&s, record, 0, nullptr, nullptr, 0, 100, 0,
                                     nullptr, nullptr);
      if (st != QEL_OK) return st;
      for (size_t at = 0; at < bib.size() && st == QEL_OK; at += 16)
        st = qel_survey_feed(s, bib.data() + at,
                             std::min<size_t>(16, bib.size() - at));
      if (st == QEL_OK) st = qel_survey_finish(s);
      if (st == QEL_DONE) st = QEL_OK;
      qel_survey_free(s);
      return st;
    });
    EXPECT_EQ(result.status, QEL_OK);
  }
}

}  // namespace
