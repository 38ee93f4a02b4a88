// XPath: compilation faults with positions, the axes, functions and
// comparison rules against small documents, namespaces, bounds (length,
// nesting, work budget), very deep and very wide documents, and forced
// allocation failures.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"

namespace {

// Holds one parsed document for a test and frees it when the holder goes out of scope. The depth
// and node limits are raised to 2,000,000 and 4,000,000 so that the million-level and
// million-child documents further down still parse. A failed parse becomes a test failure that
// carries the parser's message, and doc then stays as the parse left it, so tests that need a tree
// assert it is non-null.
struct Doc {
  qel_document *doc = nullptr;
  explicit Doc(const std::string &xml) {
    qel_options o;
    qel_options_init(&o);
    o.max_depth = 2000000;
    o.max_nodes = 4000000;
    qel_error e;
    EXPECT_EQ(qel_tree_parse(&doc, xml.data(), xml.size(), &o, &e), QEL_OK)
        << e.message;
  }
  ~Doc() { qel_document_free(doc); }
};

// Turns prefix/URI string pairs into binding records whose slices point into the strings of ns,
// not into copies. The vector is only usable while ns lives unchanged; Runner::compile builds it
// and passes it to qel_xpath_compile within the same call.
std::vector<qel_xpath_binding> bindings(
    const std::vector<std::pair<std::string, std::string>> &ns) {
  std::vector<qel_xpath_binding> out;
  for (const auto &p : ns)
    out.push_back(
        {{p.first.data(), p.first.size()}, {p.second.data(), p.second.size()}});
  return out;
}

// Renders a name as written in the document (prefix:local), ignoring its namespace URI, so a match
// made through a bound prefix such as q:x still shows the document's own prefix, p:x. An empty
// prefix yields just the local part.
std::string qname(const qel_qname &q) {
  std::string s;
  if (q.prefix.len) s = std::string(q.prefix.data, q.prefix.len) + ":";
  return s + std::string(q.local.data, q.local.len);
}

// One line per item: element names as written, @name=value for attributes,
// t:TEXT, c:TEXT, pi:TARGET and / for the document node.
std::string show_item(const qel_document *doc, qel_xpath_item it) {
  // An item packs a node number and an attribute slot. Slot 0 means the node itself; any other
  // value is an attribute index plus one, so slot 1 reads attribute 0 of that node.
  uint32_t node = QEL_XPATH_ITEM_NODE(it);
  uint32_t attr = QEL_XPATH_ITEM_ATTR(it);
  if (attr) {
    qel_attr a = qel_attr_at(doc, node, attr - 1);
    return "@" + qname(a.name) + "=" + std::string(a.value.data, a.value.len);
  }
  // Fetched before the switch but used only by the text and comment cases.
  qel_slice t = qel_node_text(doc, node);
  switch (qel_node_kind(doc, node)) {
    case QEL_NODE_DOCUMENT:
      return "/";
    case QEL_NODE_ELEMENT:
      return qname(qel_node_name(doc, node));
    case QEL_NODE_TEXT:
      return "t:" + std::string(t.data, t.len);
    case QEL_NODE_COMMENT:
      return "c:" + std::string(t.data, t.len);
    // Every remaining kind, which in these documents is a processing instruction, is shown by its
    // target name.
    default:
      return "pi:" + qname(qel_node_name(doc, node));
  }
}

// Evaluation settings for one document: the context node, the namespace bindings used at compile
// time, and the work budget handed to each new evaluator. A budget of 0 selects the default, as
// WorkBudgetStopsCostlyExpressions shows by resetting to 0.
struct Runner {
  const qel_document *doc;
  uint32_t context;
  std::vector<std::pair<std::string, std::string>> ns;
  uint64_t budget = 0;

  // The compile status is not kept: a null program on return stands for failure, and err then
  // holds the message.
  qel_xpath *compile(const std::string &expr, qel_xpath_error *err) {
    auto b = bindings(ns);
    qel_xpath *xp = nullptr;
    qel_xpath_compile(&xp, expr.data(), expr.size(), b.data(), b.size(), err);
    return xp;
  }

  // Node-set results as "a b @id=1", others as string(); faults as
  // "error: MESSAGE".
  std::string run(const std::string &expr) {
    // Each call compiles anew and builds a fresh evaluator, so no cached state or work count
    // carries over from one table row to the next.
    qel_xpath_error err;
    qel_xpath *xp = compile(expr, &err);
    if (!xp) return std::string("error: ") + err.message;
    qel_xpath_eval *ev = nullptr;
    EXPECT_EQ(qel_xpath_eval_new(&ev), QEL_OK);
    qel_xpath_set_budget(ev, budget);
    std::string out;
    // Only node-set programs go through qel_xpath_nodes. Numbers and booleans come back through
    // qel_xpath_string as their string() forms, so "1 = 1" prints "true" and "1 div 0" prints
    // "Infinity".
    if (qel_xpath_type(xp) == QEL_XPATH_NODESET) {
      const qel_xpath_item *items;
      uint64_t n;
      // The returned items are printed here, before the evaluator and the program are released
      // below.
      if (qel_xpath_nodes(ev, xp, doc, context, &items, &n, &err) != QEL_OK) {
        out = std::string("error: ") + err.message;
      } else {
        for (uint64_t i = 0; i < n; ++i) {
          if (i) out += " ";
          out += show_item(doc, items[i]);
        }
      }
    } else {
      qel_slice s;
      if (qel_xpath_string(ev, xp, doc, context, &s, nullptr, &err) != QEL_OK)
        out = std::string("error: ") + err.message;
      else
        out = std::string(s.data, s.len);
    }
    // Release happens after the result has been copied into out, evaluator first and program
    // second.
    qel_xpath_eval_free(ev);
    qel_xpath_free(xp);
    return out;
  }
};

// One table row: an expression and the exact text run() must produce for it.
struct Case {
  const char *expr;
  const char *want;
};

// A failing row prints its expression, so one bad row in a long table can be identified.
void check_table(Runner &r, const std::vector<Case> &cases) {
  for (const Case &c : cases) EXPECT_EQ(r.run(c.expr), c.want) << c.expr;
}

}  // namespace

// Node numbers: 0 /, 1 r, 2 a(id 1), 3 b, 4 "x", 5 b, 6 "y", 7 c, 8 a(id 2),
// 9 b, 10 "z", 11 comment, 12 pi, 13 "tail".
const char *const small =
    "<r><a id='1'><b>x</b><b>y</b><c/></a><a id='2'><b>z</b></a>"
    "<!--k--><?p d?>tail</r>";

// Context is qel_root, the element r (node 1), which is why ".." yields the document node "/".
// Node sets come back in document order, with attributes placed after their element; following and
// preceding from an attribute start from its owner element, so "(//@id)[1]/following::node()[1]"
// is that a's first b.
TEST(XPath, Axes) {
  Doc d(small);
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(r, {
                     {"child::node()", "a a c:k pi:p t:tail"},
                     {"*", "a a"},
                     {"descendant::b", "b b b"},
                     {"descendant-or-self::*", "r a b b c a b"},
                     {"self::r", "r"},
                     {"self::a", ""},
                     {"a/parent::*", "r"},
                     {"..", "/"},
                     {"/", "/"},
                     {"/r/a", "a a"},
                     {"//c/ancestor::*", "r a"},
                     {"//c/ancestor-or-self::*", "r a c"},
                     {"a[1]/following-sibling::node()", "a c:k pi:p t:tail"},
                     {"a[2]/preceding-sibling::*", "a"},
                     {"//c/following::node()", "a b t:z c:k pi:p t:tail"},
                     {"(//b)[3]/preceding::*", "a b b c"},
                     {"(//b)[3]/preceding::node()", "a b t:x b t:y c"},
                     {"a/@id", "@id=1 @id=2"},
                     {"a/attribute::*", "@id=1 @id=2"},
                     {"//@id/..", "a a"},
                     {"//@id/ancestor::r", "r"},
                     {"(//@id)[2]/following::b", "b"},
                     {"(//@id)[1]/following::node()[1]", "b"},
                     {"(//@id)[1]/preceding::node()", ""},
                     {"//@id/self::node()", "@id=1 @id=2"},
                     {"a/@id/child::node()", ""},
                     {"//text()", "t:x t:y t:z t:tail"},
                     {"comment()", "c:k"},
                     {"processing-instruction()", "pi:p"},
                     {"processing-instruction('p')", "pi:p"},
                     {"processing-instruction('q')", ""},
                     {"a/descendant::text()", "t:x t:y t:z"},
                     {"//b/following-sibling::*", "b c"},
                     {"//b/preceding-sibling::b", "b"},
                 });
}

// On reverse axes a step predicate counts from the node nearest the context: ancestor::*[1] of c
// is a and [2] is r. Parenthesizing the path first puts the set back in document order, so
// (//c/ancestor::*)[1] is r.
TEST(XPath, PositionsOnReverseAxes) {
  Doc d(small);
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(r,
              {
                  {"//c/ancestor::*[1]", "a"},
                  {"//c/ancestor::*[2]", "r"},
                  {"//c/ancestor-or-self::*[1]", "c"},
                  {"(//c/ancestor::*)[1]", "r"},
                  {"string(//c/preceding::b[1])", "y"},
                  {"string((//b)[3]/preceding::b[1])", "y"},
                  {"string((//b)[3]/preceding::b[last()])", "x"},
                  {"string(a[2]/preceding-sibling::*[1]/@id)", "1"},
                  {"string(//c/preceding-sibling::*[last()])", "x"},
                  {"string(//c/preceding-sibling::*[1])", "y"},
                  {"string(//c/preceding::*[position()=2])", "x"},
                  {"count(//c/preceding::node())", "4"},
                  {"string(//c/preceding-sibling::b[position()=last()])", "x"},
              });
}

// A number in a predicate is compared with position(), so [1.5] and [0] select nothing. Positions
// are counted per parent within a step: //b[last()] takes the second b of the first a and the
// single b of the second, which counts 2. (//b)[last()] instead takes the last of all three, z.
TEST(XPath, Predicates) {
  Doc d(small);
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(r, {
                     {"string(a[b='z']/@id)", "2"},
                     {"a[count(b)=2]/@id", "@id=1"},
                     {"//b[.='y']", "b"},
                     {"count(//b[position() mod 2 = 1])", "2"},
                     {"string(//b[position()=2])", "y"},
                     {"count(//b[last()])", "2"},
                     {"string((//b)[last()])", "z"},
                     {"a[@id>1]/@id", "@id=2"},
                     {"a[2][@id='1']", ""},
                     {"a[@id='2'][1]/@id", "@id=2"},
                     {"//b[1.5]", ""},
                     {"//b[0]", ""},
                     {"a[b][c]/@id", "@id=1"},
                     {"a[not(c)]/@id", "@id=2"},
                     {"(//b)[2]", "b"},
                     {"string((a/b)[position() > 1][2])", "z"},
                 });
}

// A union drops duplicates and returns document order, whatever order its operands are written in:
// //b | //b still gives three nodes, and //c | //a lists the first a before c.
TEST(XPath, Unions) {
  Doc d(small);
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(r, {
                     {"//c | //a", "a c a"},
                     {"string((//b | //a)[2])", "x"},
                     {"a/@id | a", "a @id=1 a @id=2"},
                     {"//b | //b", "b b b"},
                     {"count(//b | //c | //zz)", "4"},
                     {"(a | comment())/self::node()", "a a c:k"},
                 });
}

// From r, string() joins every text descendant into "xyztail", and count(//node()) is 13, the
// nodes 1 to 13 without the document node. number() takes no exponent ('1e3' is NaN), round()
// settles a tie upward (-2.5 becomes -2), and numbers print without exponent notation.
TEST(XPath, Functions) {
  Doc d(small);
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(r, {
                     {"last()", "1"},
                     {"position()", "1"},
                     {"count(//node())", "13"},
                     {"local-name()", "r"},
                     {"name(//c)", "c"},
                     {"name(//zz)", ""},
                     {"name(comment())", ""},
                     {"name(processing-instruction())", "p"},
                     {"namespace-uri()", ""},
                     {"string(//@id)", "1"},
                     {"string()", "xyztail"},
                     {"string(comment())", "k"},
                     {"string(processing-instruction())", "d"},
                     {"concat('a', 1, true())", "a1true"},
                     {"starts-with('abc','ab')", "true"},
                     {"starts-with('abc','')", "true"},
                     {"contains('abc','bd')", "false"},
                     {"contains(a[1], 'xy')", "true"},
                     {"substring-before('1999/04/01','/')", "1999"},
                     {"substring-after('1999/04/01','/')", "04/01"},
                     {"substring-after('abc','x')", ""},
                     {"substring('12345',2,3)", "234"},
                     {"substring('12345',2)", "2345"},
                     {"substring('12345',1.5,2.6)", "234"},
                     {"substring('12345',0,3)", "12"},
                     {"substring('12345',0 div 0,3)", ""},
                     {"substring('12345',1,0 div 0)", ""},
                     {"substring('12345',-42,1 div 0)", "12345"},
                     {"substring('12345',-1 div 0,1 div 0)", ""},
                     {"substring('h\xC3\xA9llo',2,2)", "\xC3\xA9l"},
                     {"string-length('h\xC3\xA9llo')", "5"},
                     {"string-length()", "7"},
                     {"normalize-space('  a  b\tc \n')", "a b c"},
                     {"translate('bar','abc','ABC')", "BAr"},
                     {"translate('--aaa--','abc-','ABC')", "AAA"},
                     {"translate('h\xC3\xA9','\xC3\xA9','e')", "he"},
                     {"boolean(//zz)", "false"},
                     {"boolean('0')", "true"},
                     {"boolean(0 div 0)", "false"},
                     {"not(0)", "true"},
                     {"true()", "true"},
                     {"false()", "false"},
                     {"number('  12.5 ')", "12.5"},
                     {"number('1e3')", "NaN"},
                     {"number('abc')", "NaN"},
                     {"number('-.5')", "-0.5"},
                     {"number(true())", "1"},
                     {"number(//@id[.='2'])", "2"},
                     {"sum(//@id)", "3"},
                     {"sum(//zz)", "0"},
                     {"floor(-1.5)", "-2"},
                     {"ceiling(1.2)", "2"},
                     {"round(2.5)", "3"},
                     {"round(-2.5)", "-2"},
                     {"round(-0.2)", "0"},
                     {"1 div 3", "0.3333333333333333"},
                     {"1 div 0", "Infinity"},
                     {"-1 div 0", "-Infinity"},
                     {"0 div 0", "NaN"},
                     {"1000000 * 1000000", "1000000000000"},
                     {"0.1 + 0.2", "0.30000000000000004"},
                     {"1 div 1000000", "0.000001"},
                     {"123456789012345678901234", "123456789012345690000000"},
                     {"5 mod 3", "2"},
                     {"-5 mod 3", "-2"},
                     {"2 - -1", "3"},
                     {"--1", "1"},
                     {"1 + 2 * 3", "7"},
                     {"(1 + 2) * 3", "9"},
                     {"10 - 2 - 3", "5"},
                     {"8 div 2 div 2", "2"},
                     {"a[1]/b[1]*2", "NaN"},
                     {"count(a)*count(//b)", "6"},
                 });
}

// A node set compared with a string or number is true when any member satisfies the comparison, so
// //b = 'y' and //b != 'y' are both true. An empty set fails every such comparison but converts to
// false against a boolean. Chains group from the left: 3 > 2 > 1 is (true) > 1, which is 1 > 1,
// false.
TEST(XPath, ComparisonRules) {
  Doc d(small);
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(r, {
                     // node set and string
                     {"//b = 'y'", "true"},
                     {"//b != 'y'", "true"},
                     {"//b = 'q'", "false"},
                     {"//zz != 'q'", "false"},
                     {"'y' = //b", "true"},
                     // node set and number
                     {"a/@id = 2", "true"},
                     {"a/@id > 1", "true"},
                     {"a/@id > 2", "false"},
                     {"a/@id < 2", "true"},
                     {"2 > a/@id", "true"},
                     {"3 <= a/@id", "false"},
                     {"a/@id != 1", "true"},
                     // node set and node set
                     {"//zz = //zz", "false"},
                     {"//b = (//b)[2]", "true"},
                     {"//@id = //b", "false"},
                     {"//@id != //@id", "true"},
                     {"//@id < //@id", "true"},
                     {"(//@id)[1] > (//@id)[2]", "false"},
                     {"a/@id >= a/@id", "true"},
                     {"//b < //@id", "false"},
                     // node set and boolean
                     {"//zz = false()", "true"},
                     {"//b = true()", "true"},
                     {"//b != true()", "false"},
                     {"true() = //zz", "false"},
                     // neither a node set
                     {"'1.0' = 1", "true"},
                     {"'1.0' = '1'", "false"},
                     {"true() = 'x'", "true"},
                     {"1 = true()", "true"},
                     {"0 = false()", "true"},
                     {"'' = false()", "true"},
                     {"2 < '10'", "true"},
                     {"'2' < '10'", "true"},
                     {"'a' < 'b'", "false"},
                     {"0 div 0 = 0 div 0", "false"},
                     {"0 div 0 != 0 div 0", "true"},
                     // chains and logic
                     {"1 < 2 < 3", "true"},
                     {"3 > 2 > 1", "false"},
                     {"1 = 1 = 1", "true"},
                     {"1 and 0 or 1", "true"},
                     {"0 or //b", "true"},
                     {"//zz and 1", "false"},
                 });
}

// Prefixes in the expression resolve through the bindings, not through the document's own
// prefixes: q:x matches p:x because both name urn:p. In these rows an unprefixed element test also
// matches elements in a namespace ("entry/x" finds p:x), while an unprefixed attribute test
// matches only the attribute with no namespace. The xml prefix works without a binding.
TEST(XPath, Namespaces) {
  Doc d(
      "<feed xmlns='urn:atom' xmlns:p='urn:p' xml:lang='en'>"
      "<entry p:id='P1' id='1'><title>T</title><p:x>px</p:x></entry></feed>");
  Runner r{d.doc, qel_root(d.doc), {{"atom", "urn:atom"}, {"q", "urn:p"}}};
  check_table(r,
              {
                  {"entry", "entry"},
                  {"atom:entry", "entry"},
                  {"q:entry", ""},
                  {"/atom:feed/atom:entry/atom:title", "title"},
                  {"entry/q:x", "p:x"},
                  {"entry/x", "p:x"},
                  {"entry/q:*", "p:x"},
                  {"entry/atom:*", "title"},
                  {"entry/@id", "@id=1"},
                  {"entry/@q:id", "@p:id=P1"},
                  {"entry/@*", "@p:id=P1 @id=1"},
                  {"entry/@atom:id", ""},
                  {"string(@xml:lang)", "en"},
                  {"string(@lang)", ""},
                  {"name(entry/*[2])", "p:x"},
                  {"local-name(entry/*[2])", "x"},
                  {"namespace-uri(entry/*[2])", "urn:p"},
                  {"namespace-uri()", "urn:atom"},
                  {"name(entry/@*[1])", "p:id"},
                  {"namespace-uri(entry/@id)", ""},
                  {"zz:a", "error: unbound namespace prefix 'zz' at 0"},
                  {"entry/@zz:*", "error: unbound namespace prefix 'zz' at 7"},
              });
}

// Each message ends with "at N", a byte offset into the expression. For "//record[@id=1" the
// offset is 14, its full length, where the missing ']' was expected; for a call it is where the
// argument list went wrong, such as 10 for concat('a').
TEST(XPath, CompileErrorsNamePositionAndWhatWasExpected) {
  Doc d(small);
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(
      r,
      {
          {"//record[@id=1", "error: expected ']' at 14"},
          {"a[", "error: expected an expression at 2"},
          {"count(", "error: expected an expression at 6"},
          {"count(a", "error: expected ',' or ')' at 7"},
          {"foo()", "error: unknown function foo() at 0"},
          {"id('x')", "error: function id() is not supported at 0"},
          {"lang('en')", "error: function lang() is not supported at 0"},
          {"$x", "error: variables are not supported at 0"},
          {"namespace::*", "error: the namespace axis is not supported at 0"},
          {"bogus::a", "error: unknown axis at 0"},
          {"'abc", "error: unterminated string literal at 0"},
          {"a !b", "error: expected '!=' at 2"},
          {"1 | a", "error: the operands of '|' must be node sets at 0"},
          {"count(1)", "error: count() needs a node set at 6"},
          {"'a'[1]", "error: a predicate can only follow a node set at 0"},
          {"'a'/b", "error: a path can only follow a node set at 0"},
          {"a b", "error: expected an operator at 2"},
          {"", "error: expected an expression at 0"},
          {"a/", "error: expected a step at 2"},
          {"//", "error: expected a step after '//' at 2"},
          {"concat('a')", "error: wrong number of arguments to concat() at 10"},
          {"true(1)", "error: wrong number of arguments to true() at 6"},
          {"(1", "error: expected ')' at 2"},
          {"a)", "error: unexpected ')' at 1"},
          {"a]", "error: unexpected ']' at 1"},
          {"#", "error: unexpected character at 0"},
          {"child::", "error: expected a node test at 7"},
          {"child:a", "error: unbound namespace prefix 'child' at 0"},
          {"a:", "error: unexpected ':' at 1"},
          {"a:1", "error: expected a name after ':' at 1"},
          {"1 + $x", "error: variables are not supported at 4"},
          {"1e3", "error: expected an operator at 1"},
          {"processing-instruction(1)", "error: expected ')' at 23"},
      });
}

// The output pointer starts as a non-null value, and the record is filled with 0x5A bytes, so a
// failure that left either untouched would be caught. The reported position 3 is the end of "a[b".
TEST(XPath, CompileErrorRecord) {
  qel_xpath_error err;
  std::memset(&err, 0x5A, sizeof err);
  qel_xpath *xp = reinterpret_cast<qel_xpath *>(1);
  const char expr[] = "a[b";
  EXPECT_EQ(qel_xpath_compile(&xp, expr, 3, nullptr, 0, &err),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(xp, nullptr);
  EXPECT_EQ(err.status, QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_SYNTAX);
  EXPECT_EQ(err.position, 3u);
  EXPECT_STREQ(err.message, "expected ']' at 3");
  EXPECT_EQ(qel_xpath_compile(nullptr, expr, 3, nullptr, 0, &err),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_ARGUMENT);
  // Success writes a clean record.
  std::memset(&err, 0x5A, sizeof err);
  ASSERT_EQ(qel_xpath_compile(&xp, "a", 1, nullptr, 0, &err), QEL_OK);
  EXPECT_EQ(err.status, QEL_OK);
  EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_OK);
  EXPECT_EQ(err.position, 0u);
  EXPECT_STREQ(err.message, "ok");
  EXPECT_EQ(qel_xpath_type(xp), QEL_XPATH_NODESET);
  qel_xpath_free(xp);
  // A null program reports type -1 instead of any result type.
  EXPECT_EQ(qel_xpath_type(nullptr), -1);
}

// Each row lists what one program yields through every typed entry point from context r. The empty
// flag is 1 only for an empty node set, never for an empty string. "a" has the string value "xy"
// and therefore the number NaN. qel_xpath_nodes rejects any non-node-set program with a type error
// and clears its outputs, which is why count starts at 99.
TEST(XPath, ResultTypesAndTypedEntryPoints) {
  Doc d(small);
  struct T {
    const char *expr;
    int32_t type;
    const char *str;
    double num;  // NaN compares by isnan
    int32_t boolean;
    int32_t empty;
  } cases[] = {
      {"a", QEL_XPATH_NODESET, "xy", NAN, 1, 0},
      {"a/@id", QEL_XPATH_NODESET, "1", 1, 1, 0},
      {"zz", QEL_XPATH_NODESET, "", NAN, 0, 1},
      {"count(a)", QEL_XPATH_NUMBER, "2", 2, 1, 0},
      {"'7'", QEL_XPATH_STRING, "7", 7, 1, 0},
      {"''", QEL_XPATH_STRING, "", NAN, 0, 0},
      {"1 = 1", QEL_XPATH_BOOLEAN, "true", 1, 1, 0},
      {"0 div 0", QEL_XPATH_NUMBER, "NaN", NAN, 0, 0},
  };
  // One evaluator serves every row, so its reuse across programs of different types is exercised
  // too.
  qel_xpath_eval *ev;
  ASSERT_EQ(qel_xpath_eval_new(&ev), QEL_OK);
  for (const T &c : cases) {
    qel_xpath *xp;
    ASSERT_EQ(
        qel_xpath_compile(&xp, c.expr, strlen(c.expr), nullptr, 0, nullptr),
        QEL_OK);
    EXPECT_EQ(qel_xpath_type(xp), c.type) << c.expr;
    qel_slice s;
    int32_t empty = -1, b = -1;
    double n;
    ASSERT_EQ(
        qel_xpath_string(ev, xp, d.doc, qel_root(d.doc), &s, &empty, nullptr),
        QEL_OK);
    EXPECT_EQ(std::string(s.data, s.len), c.str) << c.expr;
    EXPECT_EQ(empty, c.empty) << c.expr;
    ASSERT_EQ(
        qel_xpath_number(ev, xp, d.doc, qel_root(d.doc), &n, &empty, nullptr),
        QEL_OK);
    if (std::isnan(c.num))
      EXPECT_TRUE(std::isnan(n)) << c.expr;
    else
      EXPECT_EQ(n, c.num) << c.expr;
    EXPECT_EQ(empty, c.empty) << c.expr;
    ASSERT_EQ(qel_xpath_boolean(ev, xp, d.doc, qel_root(d.doc), &b, nullptr),
              QEL_OK);
    EXPECT_EQ(b, c.boolean) << c.expr;
    const qel_xpath_item *items = nullptr;
    uint64_t count = 99;
    qel_xpath_error err;
    qel_status st =
        qel_xpath_nodes(ev, xp, d.doc, qel_root(d.doc), &items, &count, &err);
    if (c.type == QEL_XPATH_NODESET) {
      EXPECT_EQ(st, QEL_OK);
    } else {
      EXPECT_EQ(st, QEL_ERR_INVALID_ARGUMENT) << c.expr;
      EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_TYPE);
      EXPECT_EQ(items, nullptr);
      EXPECT_EQ(count, 0u);
    }
    qel_xpath_free(xp);
  }
  // A context outside the document.
  qel_xpath *xp;
  ASSERT_EQ(qel_xpath_compile(&xp, "a", 1, nullptr, 0, nullptr), QEL_OK);
  qel_slice s;
  qel_xpath_error err;
  EXPECT_EQ(
      qel_xpath_string(ev, xp, d.doc, qel_node_count(d.doc), &s, nullptr, &err),
      QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_ARGUMENT);
  EXPECT_EQ(qel_xpath_string(ev, xp, nullptr, 0, &s, nullptr, &err),
            QEL_ERR_INVALID_ARGUMENT);
  qel_xpath_free(xp);
  qel_xpath_eval_free(ev);
}

// The sum grows by "+1" while two more bytes still fit, which stops at 65,535 bytes; the space
// then makes exactly 65,536 bytes holding 32,768 ones. Its value therefore equals half the length.
TEST(XPath, LengthAndNestingBounds) {
  qel_xpath_error err;
  qel_xpath *xp;
  // 65,536 bytes compile; one more is refused before parsing.
  std::string sum = "1";
  while (sum.size() + 2 < QEL_XPATH_MAX_LENGTH) sum += "+1";
  sum += " ";
  ASSERT_EQ(sum.size(), QEL_XPATH_MAX_LENGTH);
  ASSERT_EQ(qel_xpath_compile(&xp, sum.data(), sum.size(), nullptr, 0, &err),
            QEL_OK)
      << err.message;
  Doc d("<r/>");
  qel_xpath_eval *ev;
  ASSERT_EQ(qel_xpath_eval_new(&ev), QEL_OK);
  double n = 0;
  ASSERT_EQ(qel_xpath_number(ev, xp, d.doc, 0, &n, nullptr, &err), QEL_OK);
  EXPECT_EQ(n, static_cast<double>(sum.size() / 2));
  qel_xpath_free(xp);
  // A "1" followed only by spaces would be valid if it were shorter, so its length is the only
  // fault.
  std::string too_long(QEL_XPATH_MAX_LENGTH + 1, ' ');
  too_long[0] = '1';
  EXPECT_EQ(qel_xpath_compile(&xp, too_long.data(), too_long.size(), nullptr, 0,
                              &err),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_TOO_LONG);
  EXPECT_STREQ(err.message, "expression longer than 65536 bytes");

  // The fault offset is the opening bracket or parenthesis of the 257th level. "a[" is two bytes,
  // so that level starts at 512 and its '[' is at 513; "string(" is seven bytes, so its '(' is at
  // 256 * 7 + 6 = 1798.
  struct Nest {
    const char *open, *middle, *close;
    uint64_t fault;  // where the 257th level opens
  } shapes[] = {{"(", "1", ")", 256},
                {"a[", "1", "]", 513},
                {"string(", "a", ")", 1798},
                {"-(", "1", ")", 513}};
  for (const Nest &s : shapes) {
    for (uint32_t depth : {256u, 257u}) {
      std::string e;
      for (uint32_t i = 0; i < depth; ++i) e += s.open;
      e += s.middle;
      for (uint32_t i = 0; i < depth; ++i) e += s.close;
      qel_status st =
          qel_xpath_compile(&xp, e.data(), e.size(), nullptr, 0, &err);
      if (depth == 256) {
        EXPECT_EQ(st, QEL_OK) << s.open << " " << err.message;
        qel_xpath_free(xp);
      } else {
        EXPECT_EQ(st, QEL_ERR_INVALID_ARGUMENT) << s.open;
        EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_TOO_DEEP);
        EXPECT_EQ(err.position, s.fault) << s.open;
      }
    }
  }
  // Long flat chains are not nesting.
  std::string chain = "a";
  for (int i = 0; i < 5000; ++i) chain += " or a";
  ASSERT_EQ(
      qel_xpath_compile(&xp, chain.data(), chain.size(), nullptr, 0, &err),
      QEL_OK);
  qel_xpath_free(xp);
  std::string minus(10000, '-');
  minus += "1";
  ASSERT_EQ(
      qel_xpath_compile(&xp, minus.data(), minus.size(), nullptr, 0, &err),
      QEL_OK);
  ASSERT_EQ(qel_xpath_number(ev, xp, d.doc, 0, &n, nullptr, &err), QEL_OK);
  EXPECT_EQ(n, 1);
  qel_xpath_free(xp);
  qel_xpath_eval_free(ev);
}

TEST(XPath, WorkBudgetStopsCostlyExpressions) {
  std::string xml = "<r>";
  for (int i = 0; i < 60; ++i) xml += "<a><b/></a>";
  xml += "</r>";
  Doc d(xml);
  const char *expr = "//*[count(//*[count(//*) > 0]) > 0]";
  qel_xpath *xp;
  ASSERT_EQ(qel_xpath_compile(&xp, expr, strlen(expr), nullptr, 0, nullptr),
            QEL_OK);
  qel_xpath_eval *ev;
  ASSERT_EQ(qel_xpath_eval_new(&ev), QEL_OK);
  qel_xpath_set_budget(ev, 100000);
  const qel_xpath_item *items;
  uint64_t count;
  qel_xpath_error err;
  EXPECT_EQ(qel_xpath_nodes(ev, xp, d.doc, 0, &items, &count, &err),
            QEL_ERR_CANCELLED);
  EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_BUDGET);
  EXPECT_STREQ(err.message,
               "evaluation exceeded its work budget of 100000 units");
  EXPECT_EQ(count, 0u);
  EXPECT_GT(qel_xpath_work(ev), 100000u);
  // The same program within a cheaper question succeeds, and the work of a
  // run is what the budget is compared with.
  const char *cheap = "count(//a)";
  // The cheap program measures its own cost. A budget one unit below that cost fails and a budget
  // exactly equal to it passes, so a run fails only when its work goes over the budget.
  qel_xpath *xp2;
  ASSERT_EQ(qel_xpath_compile(&xp2, cheap, strlen(cheap), nullptr, 0, nullptr),
            QEL_OK);
  double n;
  EXPECT_EQ(qel_xpath_number(ev, xp2, d.doc, 0, &n, nullptr, &err), QEL_OK);
  EXPECT_EQ(n, 60);
  uint64_t used = qel_xpath_work(ev);
  EXPECT_GE(used, 121u);  // every node below the document was visited
  qel_xpath_set_budget(ev, used - 1);
  EXPECT_EQ(qel_xpath_number(ev, xp2, d.doc, 0, &n, nullptr, &err),
            QEL_ERR_CANCELLED);
  qel_xpath_set_budget(ev, used);
  EXPECT_EQ(qel_xpath_number(ev, xp2, d.doc, 0, &n, nullptr, &err), QEL_OK);
  // The same evaluator, back on the default budget, finishes the costly program that failed above.
  qel_xpath_set_budget(ev, 0);  // back to the default
  EXPECT_EQ(qel_xpath_nodes(ev, xp, d.doc, 0, &items, &count, &err), QEL_OK);
  EXPECT_EQ(count, 121u);  // r and every a and b
  qel_xpath_free(xp);
  qel_xpath_free(xp2);
  qel_xpath_eval_free(ev);
}

// A chain of a million nested a elements with b and c at the bottom. From c,
// ancestor-or-self::node() counts the million a, c itself and the document node, 1,000,002. There
// is no text anywhere, so string(/a) is empty, and b and c are the only elements without child
// elements.
TEST(XPath, MillionLevelsAndMillionChildren) {
  const int n = 1000000;
  {
    std::string xml;
    xml.reserve(8 * n + 20);
    for (int i = 0; i < n; ++i) xml += "<a>";
    xml += "<b/><c/>";
    for (int i = 0; i < n; ++i) xml += "</a>";
    Doc d(xml);
    ASSERT_NE(d.doc, nullptr);
    Runner r{d.doc, 0, {}};
    check_table(
        r, {
               {"count(//a)", "1000000"},
               {"count(//c/ancestor::a)", "1000000"},
               {"count(//b/following::*)", "1"},
               {"count(//c/preceding::*)", "1"},
               {"count(/a/descendant::c/ancestor-or-self::node())", "1000002"},
               {"name((//a)[last()]/*[1])", "b"},
               {"string-length(string(/a))", "0"},
               {"count(//*[not(*)])", "2"},
           });
  }
  {
    // A million sibling a elements under one r. The positional and sibling axes must answer
    // without per-node rescans: a[500000] has 500,000 siblings after it.
    std::string xml = "<r>";
    xml.reserve(4 * n + 10);
    for (int i = 0; i < n; ++i) xml += "<a/>";
    xml += "</r>";
    Doc d(xml);
    ASSERT_NE(d.doc, nullptr);
    Runner r{d.doc, 0, {}};
    check_table(r, {
                       {"count(//a)", "1000000"},
                       {"count(/r/a[1]/following::a)", "999999"},
                       {"count(/r/a[last()]/preceding-sibling::a)", "999999"},
                       {"count(//a[last()]/ancestor::*)", "1"},
                       {"count(/r/a[500000]/following-sibling::a)", "500000"},
                       {"count(//a/following::a)", "999999"},
                       {"count(//a/..)", "1"},
                   });
  }
}

// For each expression, allocation request k is made to fail for k = 1, 2 and so on. A run that
// made fewer than k requests was not touched by the failure, so it must succeed, and that ends the
// loop. Every run that was touched must report QEL_ERR_MEMORY, and the live allocation count must
// return to its starting value once the program and evaluator are freed.
TEST(XPath, AllocationFailuresLeaveNothingBehind) {
  Doc d(small);
  const char *exprs[] = {
      "//a[@id='2']/b | //c/preceding::*[1]",
      "concat(name(//c), substring-after('a/b', '/'), string(1 div 3))",
      "count(//b[. = //b[2]]) + sum(//@id)",
      "normalize-space(translate(string(/), 'xyz', 'XYZ'))",
  };
  for (const char *e : exprs) {
    const int64_t live = qel_mem_live();
    bool done = false;
    for (uint64_t k = 1; k < 10000 && !done; ++k) {
      qel_mem_fail_at(k);
      qel_xpath *xp = nullptr;
      qel_xpath_eval *ev = nullptr;
      qel_xpath_error err;
      qel_status st = qel_xpath_compile(&xp, e, strlen(e), nullptr, 0, &err);
      if (st == QEL_OK) st = qel_xpath_eval_new(&ev);
      qel_slice s{nullptr, 0};
      if (st == QEL_OK)
        st =
            qel_xpath_string(ev, xp, d.doc, qel_root(d.doc), &s, nullptr, &err);
      // The request count is read before failures are switched off with 0, so it covers only this
      // run's compile, evaluator creation and evaluation.
      uint64_t requests = qel_mem_requests();
      qel_mem_fail_at(0);
      if (requests < k) {
        EXPECT_EQ(st, QEL_OK) << e;
        done = true;
      } else {
        EXPECT_EQ(st, QEL_ERR_MEMORY) << e << " failing request " << k;
      }
      qel_xpath_eval_free(ev);
      qel_xpath_free(xp);
      EXPECT_EQ(qel_mem_live(), live) << e << " failing request " << k;
      // Stops at the first failure, so a broken path does not repeat its failure for thousands of
      // values of k.
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(done) << e;
  }
}

// Positional predicates on child steps from many contexts at once take a
// different route (one scan, grouped by parent) from the per-context one;
// both must agree with formulations that avoid positions.
TEST(XPath, PositionsFromManyContextsAgree) {
  // Group i holds i % 5 x children, each with a nested x and text, followed by a y. The inner x
  // elements also match //x, each as the only x under its parent. For example, the last group with
  // any x is i = 399, which holds 4, so count(//g[x][last()]/x) is 4.
  std::string xml = "<r>";
  for (int i = 0; i < 400; ++i) {
    xml += "<g>";
    for (int k = 0; k < i % 5; ++k)
      xml += "<x n='" + std::to_string(k) + "'><x n='in'/>t</x><y/>";
    xml += "</g>";
  }
  xml += "</r>";
  Doc d(xml);
  Runner r{d.doc, 0, {}};
  struct Pair {
    const char *positional, *plain;
  } pairs[] = {
      {"count(//x[1])", "count(//x[not(preceding-sibling::x)])"},
      {"count(//x[2])", "count(//x[count(preceding-sibling::x) = 1])"},
      {"count(//x[last()])", "count(//x[not(following-sibling::x)])"},
      {"sum(//x[position() > 1]/@n)", "sum(//x[preceding-sibling::x]/@n)"},
      {"count(/r/g/x[3])", "count(/r/g/x[count(preceding-sibling::x) = 2])"},
      {"count(//*[2])", "count(//*[count(preceding-sibling::*) = 1])"},
  };
  for (const Pair &p : pairs) {
    std::string a = r.run(p.positional), b = r.run(p.plain);
    EXPECT_EQ(a, b) << p.positional;
    // A nonzero result rules out both forms agreeing only because they match nothing.
    EXPECT_NE(a, "0") << p.positional;
  }
  EXPECT_EQ(r.run("count(//g[x][last()]/x)"), "4");
  // The first group with at least two x children is i = 2, and its second x carries n='1'.
  EXPECT_EQ(r.run("string((//g/x[2])[1]/@n)"), "1");
}

// The compiler and the evaluator descend only as deep as the expression's
// nesting, which is capped at 256 levels: the deepest expressions allowed,
// in each nesting shape, compile and evaluate on a thread with a small
// stack.
namespace {
// Both statuses start as QEL_ERR_INTERNAL, so a thread that stopped early, for example on a failed
// parse, counts as a failure instead of passing by default.
struct NestJob {
  std::string expr;
  std::string xml;
  qel_status compiled = QEL_ERR_INTERNAL;
  qel_status evaluated = QEL_ERR_INTERNAL;
};

// The thread entry point. Parsing, compiling and evaluating all happen on the small-stack thread,
// so any recursion in them is charged to that stack.
void *run_nest_job(void *arg) {
  NestJob *job = static_cast<NestJob *>(arg);
  qel_document *doc = nullptr;
  qel_error e;
  if (qel_tree_parse(&doc, job->xml.data(), job->xml.size(), nullptr, &e) !=
      QEL_OK)
    return nullptr;
  qel_xpath *xp = nullptr;
  job->compiled = qel_xpath_compile(&xp, job->expr.data(), job->expr.size(),
                                    nullptr, 0, nullptr);
  if (job->compiled == QEL_OK) {
    qel_xpath_eval *ev = nullptr;
    qel_xpath_eval_new(&ev);
    int32_t b;
    job->evaluated = qel_xpath_boolean(ev, xp, doc, qel_root(doc), &b, nullptr);
    qel_xpath_eval_free(ev);
  }
  qel_xpath_free(xp);
  qel_document_free(doc);
  return nullptr;
}
}  // namespace

TEST(XPath, DeepestExpressionsRunOnASmallStack) {
#if defined(__SANITIZE_ADDRESS__)
  // Address sanitizer builds get 8 MiB because their frames are larger; other builds get 1 MiB.
  const size_t stack = 8u << 20;  // sanitizer frames are several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const size_t stack = 8u << 20;
#else
  const size_t stack = 1u << 20;
#endif
#else
  const size_t stack = 1u << 20;
#endif
  const char *shapes[][3] = {
      {"(", "1", ")"},  {"a[", "1", "]"},        {"not(", "a", ")"},
      {"-(", "1", ")"}, {"a[(not(", "a", "))]"},
  };
  for (const auto &sh : shapes) {
    NestJob job;
    job.xml = "<a><a/></a>";
    // Each "a[(not(" repeat opens three levels, so 85 repeats make 255, the most that stays within
    // 256; 86 repeats would make 258.
    int levels = std::string(sh[0]) == "a[(not(" ? 85 : 256;
    for (int i = 0; i < levels; ++i) job.expr += sh[0];
    job.expr += sh[1];
    for (int i = 0; i < levels; ++i) job.expr += sh[2];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, run_nest_job, &job), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.compiled, QEL_OK) << sh[0];
    EXPECT_EQ(job.evaluated, QEL_OK) << sh[0];
  }
}

// The table is the same pointer on every call and its size field matches the struct. It embeds the
// version 2 table byte for byte, and each XPath entry points at the exported function of the same
// name.
TEST(XPath, FunctionTableVersion3) {
  const qel_api_v3 *api = qelml_api_v3();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api, qelml_api_v3());
  EXPECT_EQ(api->size, sizeof(qel_api_v3));
  // The version 2 table, unchanged, inside it.
  EXPECT_EQ(std::memcmp(&api->v2, qelml_api_v2(), sizeof(qel_api)), 0);
  EXPECT_EQ(api->v2.size, sizeof(qel_api));
  EXPECT_EQ(api->xpath_compile, &qel_xpath_compile);
  EXPECT_EQ(api->xpath_free, &qel_xpath_free);
  EXPECT_EQ(api->xpath_type, &qel_xpath_type);
  EXPECT_EQ(api->xpath_eval_new, &qel_xpath_eval_new);
  EXPECT_EQ(api->xpath_eval_free, &qel_xpath_eval_free);
  EXPECT_EQ(api->xpath_set_budget, &qel_xpath_set_budget);
  EXPECT_EQ(api->xpath_nodes, &qel_xpath_nodes);
  EXPECT_EQ(api->xpath_string, &qel_xpath_string);
  EXPECT_EQ(api->xpath_number, &qel_xpath_number);
  EXPECT_EQ(api->xpath_boolean, &qel_xpath_boolean);
  EXPECT_EQ(api->xpath_work, &qel_xpath_work);
  EXPECT_EQ(api->xpath_set_cancel, &qel_xpath_set_cancel);
  // Through the table, a whole round.
  Doc d("<r><a>1</a><a>2</a></r>");
  qel_xpath *xp;
  ASSERT_EQ(api->xpath_compile(&xp, "sum(a)", 6, nullptr, 0, nullptr), QEL_OK);
  qel_xpath_eval *ev;
  ASSERT_EQ(api->xpath_eval_new(&ev), QEL_OK);
  double n = 0;
  EXPECT_EQ(
      api->xpath_number(ev, xp, d.doc, qel_root(d.doc), &n, nullptr, nullptr),
      QEL_OK);
  EXPECT_EQ(n, 3);
  api->xpath_eval_free(ev);
  api->xpath_free(xp);
  // Null releases are ignored.
  qel_xpath_free(nullptr);
  qel_xpath_eval_free(nullptr);
  qel_xpath_set_budget(nullptr, 5);
  EXPECT_EQ(qel_xpath_work(nullptr), 0u);
  EXPECT_EQ(qel_xpath_eval_new(nullptr), QEL_ERR_INVALID_ARGUMENT);
}

// A quick end-to-end check of common paths, predicates and functions on a small document.
TEST(XPath, Smoke) {
  Doc d("<r><a id='1'><b>x</b><b>y</b></a><a id='2'><b>z</b></a></r>");
  Runner r{d.doc, qel_root(d.doc), {}};
  check_table(r, {
                     {"//b", "b b b"},
                     {"a[@id='2']/b", "b"},
                     {"string(a[@id='2']/b)", "z"},
                     {"count(//b)", "3"},
                     {"a/b[2]", "b"},
                     {"string(a/b[last()])", "y"},
                 });
}
