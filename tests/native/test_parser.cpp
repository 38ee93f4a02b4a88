// The event parser: events, name splitting, limits, refusals, cancellation,
// error records, lifecycle, and independence from input chunking.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"
#include "test_util.h"

namespace {

using qeltest::default_options;
using qeltest::EventLog;
using qeltest::parse_whole;
using qeltest::parse_with_cuts;
using qeltest::ParseResult;

using Lines = std::vector<std::string>;
using Tweak = std::function<void(qel_options &)>;

// The tweak for cases that run on the default options.
void no_tweak(qel_options &) {}

// Builds a UTF-16LE document: a byte order mark, then each char as a low byte followed by a zero
// byte. Only ASCII input gives the intended characters.
std::string utf16le(const std::string &ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The big-endian counterpart: the byte order mark reversed and the zero byte first in each pair.
std::string utf16be(const std::string &ascii) {
  std::string out = "\xFE\xFF";
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Events of well-formed input
// ---------------------------------------------------------------------------

struct EventCase {
  // Names the case in the failure trace.
  const char *label;
  std::string input;
  // The expected event lines in the log's textual form, in delivery order.
  Lines events;
  // Adjusts the default options before parsing; no_tweak leaves them alone.
  Tweak tweak;
  // The handler slots to install, one letter each as the cases use them: s start, e end, t text, c
  // comment, p pi, x XML declaration. An empty string installs none.
  const char *slots;
};

// Every case must parse to QEL_DONE with exactly the listed events and a clean error record. A
// comment or instruction that is switched off, or has no handler, leaves no boundary, so the text
// on both sides arrives as one run. CDATA and references also join the surrounding text. Attribute
// values have tabs turned to spaces, while a &#10; reference stays a line feed. The standalone
// figure is -1 when absent, 1 for yes and 0 for no. An allowed doctype, with allow_doctype 1 or 7,
// produces no event.
TEST(ParserEvents, WellFormedInputs) {
  const EventCase cases[] = {
      {"comment splits text",
       "<a>x<!--c-->y</a>",
       {"start a", "text \"x\"", "comment \"c\"", "text \"y\"", "end a"},
       no_tweak,
       "setcpx"},
      {"comments off joins text",
       "<a>x<!--c-->y</a>",
       {"start a", "text \"xy\"", "end a"},
       [](qel_options &o) { o.comments = 0; },
       "setcpx"},
      {"no comment handler joins text",
       "<a>x<!--c-->y</a>",
       {"start a", "text \"xy\"", "end a"},
       no_tweak,
       "setpx"},
      {"pis off joins text",
       "<a>x<?p d?>y</a>",
       {"start a", "text \"xy\"", "end a"},
       [](qel_options &o) { o.pis = 0; },
       "setcpx"},
      {"no pi handler joins text",
       "<a>x<?p d?>y</a>",
       {"start a", "text \"xy\"", "end a"},
       no_tweak,
       "setcx"},
      {"self-closing tag", "<a/>", {"start a", "end a"}, no_tweak, "setcpx"},
      {"empty start and end tags",
       "<a></a>",
       {"start a", "end a"},
       no_tweak,
       "setcpx"},
      {"nesting",
       "<a><b>t</b>u<c/></a>",
       {"start a", "start b", "text \"t\"", "end b", "text \"u\"", "start c",
        "end c", "end a"},
       no_tweak,
       "setcpx"},
      {"pi with and without data",
       "<a><?p d e?><?q?></a>",
       {"start a", "pi p \"d e\"", "pi q \"\"", "end a"},
       no_tweak,
       "setcpx"},
      {"nodes around the root",
       "<!--c--><a/><?p d?>",
       {"comment \"c\"", "start a", "end a", "pi p \"d\""},
       no_tweak,
       "setcpx"},
      {"whitespace outside the root is not text",
       " \n<a/>\n ",
       {"start a", "end a"},
       no_tweak,
       "setcpx"},
      {"whitespace inside is text",
       "<a> </a>",
       {"start a", "text \" \"", "end a"},
       no_tweak,
       "setcpx"},
      {"cdata and references join one run",
       "<a>x<![CDATA[<y>]]>&amp;&lt;&gt;&apos;&quot;&#65;&#x42;z</a>",
       {"start a", "text \"x<y>&<>'\\\"ABz\"", "end a"},
       no_tweak,
       "setcpx"},
      {"line ends normalised",
       "<a>1\r\n2\r3\n4</a>",
       {"start a", "text \"1\\x0A2\\x0A3\\x0A4\"", "end a"},
       no_tweak,
       "setcpx"},
      {"attributes in document order, values normalised",
       "<a z='1' b=\"x&#10;y\tz\" c=''/>",
       {"start a z=\"1\" b=\"x\\x0Ay z\" c=\"\"", "end a"},
       no_tweak,
       "setcpx"},
      {"gt and quotes inside attribute values",
       "<a x='>\"' y=\"'>\"/>",
       {"start a x=\">\\\"\" y=\"'>\"", "end a"},
       no_tweak,
       "setcpx"},
      {"xml declaration, version only",
       "<?xml version=\"1.0\"?><a/>",
       {"xmldecl \"1.0\" \"\" -1", "start a", "end a"},
       no_tweak,
       "setcpx"},
      {"xml declaration, all three",
       "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>",
       {"xmldecl \"1.0\" \"UTF-8\" 1", "start a", "end a"},
       no_tweak,
       "setcpx"},
      {"xml declaration, standalone no",
       "<?xml version='1.0' standalone='no'?><a/>",
       {"xmldecl \"1.0\" \"\" 0", "start a", "end a"},
       no_tweak,
       "setcpx"},
      {"two-byte and four-byte characters",
       "<a>\xC3\xA9\xF0\x9F\x98\x80</a>",
       {"start a", "text \"\\xC3\\xA9\\xF0\\x9F\\x98\\x80\"", "end a"},
       no_tweak,
       "setcpx"},
      {"latin-1 declared",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>",
       {"xmldecl \"1.0\" \"ISO-8859-1\" -1", "start a", "text \"\\xC3\\xA9\"",
        "end a"},
       no_tweak,
       "setcpx"},
      {"encoding option overrides the document",
       "<?xml version='1.0' encoding='UTF-8'?><a>\xE9</a>",
       {"xmldecl \"1.0\" \"UTF-8\" -1", "start a", "text \"\\xC3\\xA9\"",
        "end a"},
       [](qel_options &o) { o.encoding = "ISO-8859-1"; },
       "setcpx"},
      {"utf-16 little endian",
       utf16le("<a x='1'>t</a>"),
       {"start a x=\"1\"", "text \"t\"", "end a"},
       no_tweak,
       "setcpx"},
      {"utf-16 big endian",
       utf16be("<a x='1'>t</a>"),
       {"start a x=\"1\"", "text \"t\"", "end a"},
       no_tweak,
       "setcpx"},
      {"allowed doctype gives no event",
       "<!DOCTYPE a><a/>",
       {"start a", "end a"},
       [](qel_options &o) { o.allow_doctype = 1; },
       "setcpx"},
      {"allowed doctype with system id",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a>t</a>",
       {"start a", "text \"t\"", "end a"},
       [](qel_options &o) { o.allow_doctype = 7; },
       "setcpx"},
      {"only start and end slots",
       "<?xml version='1.0'?><a>t<!--c--><?p?></a>",
       {"start a", "end a"},
       no_tweak,
       "se"},
      {"no slots at all", "<a>t</a>", {}, no_tweak, ""},
  };
  for (const EventCase &c : cases) {
    SCOPED_TRACE(c.label);
    qel_options o = default_options();
    c.tweak(o);
    // Parses the whole input in one feed with only the named slots installed.
    ParseResult r = parse_whole(c.input, &o, c.slots);
    EXPECT_EQ(r.status, QEL_DONE) << r.outcome();
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.error.status, QEL_OK);
    // A successful parse still leaves a readable record, with status QEL_OK and message "ok".
    EXPECT_STREQ(r.error.message, "ok");
  }
}

// Without a handler table the parser still checks well-formedness and reaches QEL_DONE.
TEST(ParserEvents, NullHandlerTableDeliversNothingButStillParses) {
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, nullptr, nullptr), QEL_OK);
  const std::string doc = "<a>t<b/></a>";
  EXPECT_EQ(qel_parser_feed(p, doc.data(), doc.size()), QEL_OK);
  EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
  qel_parser_free(p);

  // Limits still apply without handlers.
  qel_options o = default_options();
  // The document has three nodes (a, the text t and b), so the third is refused during the feed,
  // before finish is ever called.
  o.max_nodes = 2;
  ASSERT_EQ(qel_parser_new(&p, &o, nullptr, nullptr), QEL_OK);
  EXPECT_EQ(qel_parser_feed(p, doc.data(), doc.size()), QEL_ERR_NODE_LIMIT);
  qel_parser_free(p);
}

TEST(ParserEvents, NullOptionsMeanDefaults) {
  // Defaults refuse a doctype and deliver comments and instructions.
  EXPECT_EQ(parse_whole("<!DOCTYPE a><a/>", nullptr).status, QEL_ERR_DOCTYPE);
  EXPECT_EQ(parse_whole("<a><!--c--><?p?></a>", nullptr).events,
            (Lines{"start a", "comment \"c\"", "pi p \"\"", "end a"}));
}

// Six handlers, each called once, must all receive the same user pointer. A mismatch returns 99,
// which would stop the parse with that status.
TEST(ParserEvents, UserDataReachesEveryHandler) {
  // Each handler checks the pointer it is given against the one passed in.
  struct Box {
    int seen = 0;
  } box;
  qel_handlers h;
  std::memset(&h, 0, sizeof h);
  // The handlers are captureless lambdas converted to C function pointers, so they reach the box
  // through a static rather than a capture.
  static Box *expected;
  expected = &box;
  h.on_start = [](void *u, const qel_qname *, const qel_attr *, uint64_t) {
    return static_cast<int32_t>(u == expected ? (++expected->seen, 0) : 99);
  };
  h.on_end = [](void *u, const qel_qname *) {
    return static_cast<int32_t>(u == expected ? (++expected->seen, 0) : 99);
  };
  h.on_text = [](void *u, const qel_slice *) {
    return static_cast<int32_t>(u == expected ? (++expected->seen, 0) : 99);
  };
  h.on_comment = [](void *u, const qel_slice *) {
    return static_cast<int32_t>(u == expected ? (++expected->seen, 0) : 99);
  };
  h.on_pi = [](void *u, const qel_slice *, const qel_slice *) {
    return static_cast<int32_t>(u == expected ? (++expected->seen, 0) : 99);
  };
  h.on_xml_decl = [](void *u, const qel_slice *, const qel_slice *, int32_t) {
    return static_cast<int32_t>(u == expected ? (++expected->seen, 0) : 99);
  };
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, &h, &box), QEL_OK);
  const std::string doc = "<?xml version='1.0'?><a>t<!--c--><?p?></a>";
  EXPECT_EQ(qel_parser_feed(p, doc.data(), doc.size()), QEL_OK);
  EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
  qel_parser_free(p);
  // The XML declaration, start, text, comment, instruction and end each count once.
  EXPECT_EQ(box.seen, 6);
}

// The cuts at positions 1 to 11 split the 12-byte document into one-byte feeds, yet the text still
// arrives as a single event.
TEST(ParserEvents, TextArrivesWholeWhateverTheFeeding) {
  // One byte per feed still gives a single five-byte text event.
  ParseResult r =
      parse_with_cuts("<a>hello</a>", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(r.status, QEL_DONE);
  EXPECT_EQ(r.events, (Lines{"start a", "text \"hello\"", "end a"}));

  // A run longer than the first buffer, split by a comment that is dropped.
  const std::string big(10000, 'x');
  qel_options o = default_options();
  o.comments = 0;
  r = parse_whole("<a>" + big + "<!--c-->" + big + "</a>", &o);
  ASSERT_EQ(r.status, QEL_DONE);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[1], "text \"" + big + big + "\"");
}

// ---------------------------------------------------------------------------
// Name splitting
// ---------------------------------------------------------------------------

struct NameCase {
  // Names the case in the failure trace.
  const char *label;
  std::string input;
  // The expected first event, written as {uri}local[prefix] for each namespaced element and
  // attribute, with the URI and prefix left out when absent.
  std::string start_line;
};

// Namespace declarations never appear among the attributes. The prefix is reported as written even
// when two prefixes share a URI. A tab in a declared URI arrives as a space, as in any attribute
// value.
TEST(ParserNames, SplitIntoUriLocalPrefix) {
  const NameCase cases[] = {
      {"no namespace", "<a b='1'/>", "start a b=\"1\""},
      {"prefixed element and attribute", "<p:a xmlns:p='urn:x' p:id='1'/>",
       "start {urn:x}a[p] {urn:x}id[p]=\"1\""},
      {"default namespace, unprefixed attribute has none",
       "<a xmlns='urn:d' b='1'/>", "start {urn:d}a b=\"1\""},
      {"declarations are not attributes", "<a xmlns='urn:d' xmlns:p='urn:p'/>",
       "start {urn:d}a"},
      {"the xml prefix", "<a xml:lang='en'/>",
       "start a {http://www.w3.org/XML/1998/namespace}lang[xml]=\"en\""},
      {"prefix as written, two prefixes one uri",
       "<p:a xmlns:p='urn:x' xmlns:q='urn:x' q:b='1'/>",
       "start {urn:x}a[p] {urn:x}b[q]=\"1\""},
      {"uri with characters that look like separators",
       "<p:a xmlns:p='urn:a b\tc:d'/>", "start {urn:a b c:d}a[p]"},
      {"non-ascii names", "<\xC3\xA9:\xC3\xBC xmlns:\xC3\xA9='u'/>",
       "start {u}\\xC3\\xBC[\\xC3\\xA9]"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.label);
    ParseResult r = parse_whole(c.input);
    ASSERT_EQ(r.status, QEL_DONE) << r.outcome();
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0], c.start_line);
  }
}

// xmlns='' on the child removes the default namespace, so b has no URI while its parent keeps
// urn:d.
TEST(ParserNames, UndeclaringTheDefaultNamespace) {
  ParseResult r = parse_whole("<a xmlns='urn:d'><b xmlns=''/></a>");
  EXPECT_EQ(r.events,
            (Lines{"start {urn:d}a", "start b", "end b", "end {urn:d}a"}));
}

// Absent URIs and prefixes come as slices with null data and zero length, while the local name's
// data is never null.
TEST(ParserNames, AbsentPartsHaveNullDataEmptyLocalNeverNull) {
  // Capture the raw slices of the element and of its only attribute.
  struct Seen {
    qel_qname element;
    qel_qname attr;
  };
  static Seen seen;
  qel_handlers h;
  std::memset(&h, 0, sizeof h);
  h.on_start = [](void *, const qel_qname *name, const qel_attr *attrs,
                  uint64_t n) -> int32_t {
    seen.element = *name;
    if (n > 0) seen.attr = attrs[0].name;
    return 0;
  };
  struct Case {
    std::string input;
    bool element_uri, element_prefix, attr_uri, attr_prefix;
  } cases[] = {
      {"<a b='1'/>", false, false, false, false},
      {"<a xmlns='urn:d' b='1'/>", true, false, false, false},
      {"<p:a xmlns:p='urn:x' p:b='1'/>", true, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    // Filling with a non-zero byte pattern ensures that a null pointer seen afterwards was written
    // by the handler, not left over.
    std::memset(&seen, 0xAB, sizeof seen);
    qel_parser *p = nullptr;
    ASSERT_EQ(qel_parser_new(&p, nullptr, &h, nullptr), QEL_OK);
    EXPECT_EQ(qel_parser_feed(p, c.input.data(), c.input.size()), QEL_OK);
    // The start handler has already run during the feed, because every input ends its root with
    // "/>", so the parser is freed without finishing.
    qel_parser_free(p);
    EXPECT_EQ(seen.element.uri.data != nullptr, c.element_uri);
    EXPECT_EQ(seen.element.prefix.data != nullptr, c.element_prefix);
    EXPECT_EQ(seen.attr.uri.data != nullptr, c.attr_uri);
    EXPECT_EQ(seen.attr.prefix.data != nullptr, c.attr_prefix);
    if (!c.element_uri) {
      EXPECT_EQ(seen.element.uri.len, 0u);
    }
    if (!c.element_prefix) {
      EXPECT_EQ(seen.element.prefix.len, 0u);
    }
    if (!c.attr_uri) {
      EXPECT_EQ(seen.attr.uri.len, 0u);
    }
    if (!c.attr_prefix) {
      EXPECT_EQ(seen.attr.prefix.len, 0u);
    }
    EXPECT_NE(seen.element.local.data, nullptr);
    EXPECT_NE(seen.attr.local.data, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Limits: exactly at the limit succeeds, one past fails
// ---------------------------------------------------------------------------

struct LimitCase {
  // Names the case in the failure trace.
  const char *label;
  Tweak tweak;
  std::string input;
  qel_status status;  // QEL_DONE for success
  // A single "*" means the events are not compared.
  Lines events;       // events delivered before the failure, or all
  // Handler slot letters, as in EventCase.
  const char *slots;
};

// 4,096 bytes exactly fills the first text buffer, 4,097 forces one growth, and 5,000 sits above
// the first buffer.
const std::string k4096(4096, 'k');
const std::string k4097(4097, 'k');
const std::string k5000(5000, 'k');

// A limit failure is the library's own, so its record has the same status, that status's standard
// message and expat_code 0. A success must leave the record at QEL_OK.
void expect_limit_cases(const std::vector<LimitCase> &cases) {
  for (const LimitCase &c : cases) {
    SCOPED_TRACE(c.label);
    qel_options o = default_options();
    c.tweak(o);
    ParseResult r = parse_whole(c.input, &o, c.slots);
    EXPECT_EQ(r.status, c.status) << r.outcome();
    if (c.status == QEL_DONE) {
      EXPECT_EQ(r.error.status, QEL_OK);
    } else {
      EXPECT_EQ(r.error.status, c.status);
      EXPECT_STREQ(r.error.message, qel_status_string(c.status));
      EXPECT_EQ(r.error.expat_code, 0);
    }
    // A lone "*" means the case checks only status and record.
    if (c.events.size() == 1 && c.events[0] == "*") continue;  // unchecked
    EXPECT_EQ(r.events, c.events);
  }
}

// The root is at depth 1. A start past the limit is not delivered, but text pending before it is
// flushed first.
TEST(ParserLimits, Depth) {
  expect_limit_cases({
      {"root alone at depth 1",
       [](qel_options &o) { o.max_depth = 1; },
       "<a/>",
       QEL_DONE,
       {"start a", "end a"},
       "setcpx"},
      {"child past depth 1, root already delivered",
       [](qel_options &o) { o.max_depth = 1; },
       "<a><b/></a>",
       QEL_ERR_DEPTH_LIMIT,
       {"start a"},
       "setcpx"},
      {"siblings at depth 2 after ends",
       [](qel_options &o) { o.max_depth = 2; },
       "<a><b/><c></c><d/></a>",
       QEL_DONE,
       {"start a", "start b", "end b", "start c", "end c", "start d", "end d",
        "end a"},
       "setcpx"},
      {"third level past depth 2",
       [](qel_options &o) { o.max_depth = 2; },
       "<a><b/><c><d/></c></a>",
       QEL_ERR_DEPTH_LIMIT,
       {"start a", "start b", "end b", "start c"},
       "setcpx"},
      {"text before the refused start is delivered",
       [](qel_options &o) { o.max_depth = 1; },
       "<a>t<b/></a>",
       QEL_ERR_DEPTH_LIMIT,
       {"start a", "text \"t\""},
       "setcpx"},
  });
}

// Elements, text runs, delivered comments and delivered instructions count as nodes. Text counts
// even without a text handler, but comments and instructions count only when delivered. Element
// ends, the XML declaration and an accepted doctype never count. A refused node is not delivered.
TEST(ParserLimits, Nodes) {
  expect_limit_cases({
      {"one element in one node",
       [](qel_options &o) { o.max_nodes = 1; },
       "<a/>",
       QEL_DONE,
       {"start a", "end a"},
       "setcpx"},
      {"text is the second node, not delivered",
       [](qel_options &o) { o.max_nodes = 1; },
       "<a>x</a>",
       QEL_ERR_NODE_LIMIT,
       {"start a"},
       "setcpx"},
      {"text counts without a text handler",
       [](qel_options &o) { o.max_nodes = 1; },
       "<a>x</a>",
       QEL_ERR_NODE_LIMIT,
       {"start a"},
       "se"},
      {"element and text in two",
       [](qel_options &o) { o.max_nodes = 2; },
       "<a>x</a>",
       QEL_DONE,
       {"start a", "text \"x\"", "end a"},
       "setcpx"},
      {"second element past two",
       [](qel_options &o) { o.max_nodes = 2; },
       "<a>x<b/></a>",
       QEL_ERR_NODE_LIMIT,
       {"start a", "text \"x\""},
       "setcpx"},
      {"delivered comment counts",
       [](qel_options &o) { o.max_nodes = 1; },
       "<a><!--c--></a>",
       QEL_ERR_NODE_LIMIT,
       {"start a"},
       "setcpx"},
      {"comment switched off does not count",
       [](qel_options &o) {
         o.max_nodes = 1;
         o.comments = 0;
       },
       "<a><!--c--></a>",
       QEL_DONE,
       {"start a", "end a"},
       "setcpx"},
      {"comment without handler does not count",
       [](qel_options &o) { o.max_nodes = 1; },
       "<a><!--c--></a>",
       QEL_DONE,
       {"start a", "end a"},
       "sept"},
      {"delivered pi counts",
       [](qel_options &o) { o.max_nodes = 1; },
       "<a><?p?></a>",
       QEL_ERR_NODE_LIMIT,
       {"start a"},
       "setcpx"},
      {"pi switched off does not count",
       [](qel_options &o) {
         o.max_nodes = 1;
         o.pis = 0;
       },
       "<a><?p?></a>",
       QEL_DONE,
       {"start a", "end a"},
       "setcpx"},
      {"pi without handler does not count",
       [](qel_options &o) { o.max_nodes = 1; },
       "<a><?p?></a>",
       QEL_DONE,
       {"start a", "end a"},
       "setc"},
      {"comment before the root counts",
       [](qel_options &o) { o.max_nodes = 1; },
       "<!--c--><a/>",
       QEL_ERR_NODE_LIMIT,
       {"comment \"c\""},
       "setcpx"},
      {"element ends are not nodes",
       [](qel_options &o) { o.max_nodes = 3; },
       "<a><b/><c/></a>",
       QEL_DONE,
       {"start a", "start b", "end b", "start c", "end c", "end a"},
       "setcpx"},
      {"the XML declaration is not a node",
       [](qel_options &o) { o.max_nodes = 1; },
       "<?xml version='1.0'?><a/>",
       QEL_DONE,
       {"xmldecl \"1.0\" \"\" -1", "start a", "end a"},
       "setcpx"},
      {"an accepted document type declaration is not a node",
       [](qel_options &o) {
         o.max_nodes = 1;
         o.allow_doctype = 1;
       },
       "<!DOCTYPE a SYSTEM 'x.dtd'><a/>",
       QEL_DONE,
       {"start a", "end a"},
       "setcpx"},
  });
}

// Namespace declarations are not counted as attributes. A limit of zero still allows elements that
// carry only declarations. The element over the limit gets no start event.
TEST(ParserLimits, Attributes) {
  expect_limit_cases({
      {"two ordinary attributes besides declarations",
       [](qel_options &o) { o.max_attrs = 2; },
       "<a xmlns='urn:d' xmlns:p='urn:p' x='1' p:y='2'/>",
       QEL_DONE,
       {"start {urn:d}a x=\"1\" {urn:p}y[p]=\"2\"", "end {urn:d}a"},
       "setcpx"},
      {"three past two",
       [](qel_options &o) { o.max_attrs = 2; },
       "<a><b x='1' y='2' z='3'/></a>",
       QEL_ERR_ATTR_LIMIT,
       {"start a"},
       "setcpx"},
      {"zero allows bare elements",
       [](qel_options &o) { o.max_attrs = 0; },
       "<a xmlns='urn:d'/>",
       QEL_DONE,
       {"start {urn:d}a", "end {urn:d}a"},
       "setcpx"},
      {"zero forbids the first attribute",
       [](qel_options &o) { o.max_attrs = 0; },
       "<a x='1'/>",
       QEL_ERR_ATTR_LIMIT,
       {},
       "setcpx"},
  });
}

// The limit is per run and counts the bytes after expansion: the four references in the refused
// case expand to four bytes, one past three. A comment that is dropped joins the runs and their
// lengths, while a delivered one resets the count. 5,000 and 5,001 bytes check the limit above the
// first buffer's size.
TEST(ParserLimits, TextRun) {
  expect_limit_cases({
      {"five bytes in five",
       [](qel_options &o) { o.max_text = 5; },
       "<a>hello</a>",
       QEL_DONE,
       {"start a", "text \"hello\"", "end a"},
       "setcpx"},
      {"six bytes past five",
       [](qel_options &o) { o.max_text = 5; },
       "<a>hello!</a>",
       QEL_ERR_TEXT_LIMIT,
       {"start a"},
       "setcpx"},
      {"limit is per run",
       [](qel_options &o) { o.max_text = 5; },
       "<a>hello<b/>world</a>",
       QEL_DONE,
       {"start a", "text \"hello\"", "start b", "end b", "text \"world\"",
        "end a"},
       "setcpx"},
      {"run joined across a dropped comment",
       [](qel_options &o) {
         o.max_text = 5;
         o.comments = 0;
       },
       "<a>hel<!--c-->lo!</a>",
       QEL_ERR_TEXT_LIMIT,
       {"start a"},
       "setcpx"},
      {"run split by a delivered comment",
       [](qel_options &o) { o.max_text = 5; },
       "<a>hel<!--c-->lo!</a>",
       QEL_DONE,
       {"start a", "text \"hel\"", "comment \"c\"", "text \"lo!\"", "end a"},
       "setcpx"},
      {"references count as their expansion",
       [](qel_options &o) { o.max_text = 3; },
       "<a>&amp;&lt;&#65;&#66;</a>",
       QEL_ERR_TEXT_LIMIT,
       {"start a"},
       "setcpx"},
      {"limit above the first buffer",
       [](qel_options &o) { o.max_text = 5000; },
       "<a>" + k5000 + "</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"one past a limit above the first buffer",
       [](qel_options &o) { o.max_text = 5000; },
       "<a>" + k5000 + "k</a>",
       QEL_ERR_TEXT_LIMIT,
       {"start a"},
       "setcpx"},
  });
}

// When one construct breaks several limits at once, the check made first
// decides: depth, then node count, then attribute count, then the attribute
// array's charge; a text run's size before its buffer's charge.
TEST(ParserLimits, FirstFailingCheckDecides) {
  // Each case breaks two limits with one construct, and the status names the check that comes
  // first.
  expect_limit_cases({
      {"depth before node count",
       [](qel_options &o) {
         o.max_depth = 1;
         o.max_nodes = 1;
       },
       "<a><b/></a>",
       QEL_ERR_DEPTH_LIMIT,
       {"start a"},
       "setcpx"},
      {"depth before attribute count",
       [](qel_options &o) {
         o.max_depth = 1;
         o.max_attrs = 0;
       },
       "<a><b x='1'/></a>",
       QEL_ERR_DEPTH_LIMIT,
       {"start a"},
       "setcpx"},
      {"node count before attribute count",
       [](qel_options &o) {
         o.max_nodes = 1;
         o.max_attrs = 0;
       },
       "<a><b x='1'/></a>",
       QEL_ERR_NODE_LIMIT,
       {"start a"},
       "setcpx"},
      {"attribute count before the attribute array's charge",
       [](qel_options &o) {
         // Two attributes would need 128 bytes of records, past 64, but the count of two past one
         // is reported instead.
         o.max_attrs = 1;
         o.max_memory = 64;
       },
       "<a x='1' y='2'/>",
       QEL_ERR_ATTR_LIMIT,
       {},
       "setcpx"},
      {"text size before the text buffer's charge",
       [](qel_options &o) {
         // The first buffer's 4,096 bytes would pass 4,095, yet the run's six bytes past five
         // decide first.
         o.max_text = 5;
         o.max_memory = 4095;
       },
       "<a>hello!</a>",
       QEL_ERR_TEXT_LIMIT,
       {"start a"},
       "setcpx"},
  });
}

// The parser charges its text buffer (4,096 bytes first, then doubling but
// never past max_text) and its attribute array (64 bytes per record, grown
// only to the largest count met) against max_memory.
TEST(ParserLimits, MemoryCharges) {
  // The record figures below assume 64-byte attribute records, the size on 8-byte pointers.
  ASSERT_EQ(sizeof(qel_attr), 64u);
  // Returns a tweak that sets only the memory budget.
  auto budget = [](uint64_t m) {
    return [m](qel_options &o) { o.max_memory = m; };
  };
  // Returns a tweak that sets both the memory budget and max_text.
  auto budget_text = [](uint64_t m, uint64_t t) {
    return [m, t](qel_options &o) {
      o.max_memory = m;
      o.max_text = t;
    };
  };
  // Worked figures for the cases. 4,097 bytes doubles the buffer to 8,192. With max_text 5,000 the
  // buffer grows to exactly 5,000 instead of doubling. 10,000 bytes takes 4,096 to 8,192 and then
  // 16,384. Attribute records are charged at 64 each, only up to the largest count met: 2 then 1
  // stays at 128, and 1 then 2 charges 64 more. The buffer's 4,096 stays charged after its text is
  // delivered, so a later element with two records needs 4,224, past 4,160.
  expect_limit_cases({
      {"no text, no attributes, no charge",
       budget(1),
       "<a><b/></a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"first text buffer is 4096",
       budget(4096),
       "<a>x</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"first text buffer over 4095",
       budget(4095),
       "<a>x</a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a"},
       "setcpx"},
      {"first buffer is 4096 even with a smaller max_text",
       budget_text(4095, 10),
       "<a>x</a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a"},
       "setcpx"},
      {"a full first buffer needs no growth",
       budget(4096),
       "<a>" + k4096 + "</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"the buffer is reused by later runs",
       budget(4096),
       "<a>" + k4096 + "<b/>" + k4096 + "</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"growth doubles to 8192",
       budget(8192),
       "<a>" + k4097 + "</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"doubled growth over 8191",
       budget(8191),
       "<a>" + k4097 + "</a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a"},
       "setcpx"},
      {"growth stops at need when doubling would pass max_text",
       budget_text(5000, 5000),
       "<a>" + k5000 + "</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"growth to need over 4999",
       budget_text(4999, 5000),
       "<a>" + k5000 + "</a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a"},
       "setcpx"},
      {"one attribute record is 64",
       budget(64),
       "<a x='1'/>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"one attribute record over 63",
       budget(63),
       "<a x='1'/>",
       QEL_ERR_MEMORY_LIMIT,
       {},
       "setcpx"},
      {"array grows to the largest count only",
       budget(128),
       "<a x='1' y='2'><b z='3'/><c x='1'/></a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"growth charges the difference",
       budget(128),
       "<a x='1'><b x='1' y='2'/></a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"growth over 127",
       budget(127),
       "<a x='1'><b x='1' y='2'/></a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a x=\"1\""},
       "setcpx"},
      {"growth from two to three takes exactly one more record",
       budget(192),
       "<a x='1' y='2'><b x='1' y='2' z='3'/></a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"a first run past 8192 doubles twice, to 16384",
       budget(16384),
       "<a>" + std::string(10000, 'k') + "</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"twice-doubled growth over 16383",
       budget(16383),
       "<a>" + std::string(10000, 'k') + "</a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a"},
       "setcpx"},
      {"text and attributes share the budget",
       budget(4096 + 64),
       "<a x='1'>t</a>",
       QEL_DONE,
       {"*"},
       "setcpx"},
      {"shared budget one short",
       budget(4096 + 63),
       "<a x='1'>t</a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a x=\"1\""},
       "setcpx"},
      {"charges stay after text is delivered",
       budget(4096 + 64),
       "<a>t<b x='1' y='2'/></a>",
       QEL_ERR_MEMORY_LIMIT,
       {"start a", "text \"t\""},
       "setcpx"},
  });
}

// ---------------------------------------------------------------------------
// Refusals and Expat errors
// ---------------------------------------------------------------------------

struct RefusalCase {
  // Names the case in the failure trace.
  const char *label;
  std::string input;
  Tweak tweak;
  qel_status status;
  // The exact message expected in the error record.
  const char *message;
  // 0 when the library refuses the input itself; otherwise the Expat error number reported.
  int32_t expat_code;
  // The events delivered before the refusal.
  Lines events;
};

// Any non-zero value allows a doctype; 1 is used here.
void allow_doctype(qel_options &o) { o.allow_doctype = 1; }

// An internal subset is refused even when doctypes are allowed, and its message depends on whether
// they are. With an external subset, named by SYSTEM or PUBLIC, in a document that is not
// standalone, the library refuses an undefined reference itself with code 0. In that case text
// pending before the failing tag is not delivered. Otherwise Expat's own error passes through. A
// UTF-8 byte order mark that contradicts the declaration is refused before the declaration is
// delivered, whereas UTF-16 bytes declaring UTF-8 deliver it first.
TEST(ParserRefusals, StatusMessageAndCode) {
  const RefusalCase cases[] = {
      {"doctype while not allowed",
       "<!DOCTYPE a><a/>",
       no_tweak,
       QEL_ERR_DOCTYPE,
       "document type declaration is not allowed",
       0,
       {}},
      {"doctype with system id while not allowed",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a/>",
       no_tweak,
       QEL_ERR_DOCTYPE,
       "document type declaration is not allowed",
       0,
       {}},
      {"internal subset even when allowed",
       "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
       allow_doctype,
       QEL_ERR_DOCTYPE,
       "document type declaration with an internal subset is not allowed",
       0,
       {}},
      {"internal subset with an entity is refused before the entity is used",
       "<!DOCTYPE a [<!ENTITY e 'boom'>]><a>&e;</a>",
       allow_doctype,
       QEL_ERR_DOCTYPE,
       "document type declaration with an internal subset is not allowed",
       0,
       {}},
      {"internal subset with a parameter entity",
       "<!DOCTYPE a SYSTEM 'x.dtd' [<!ENTITY % p SYSTEM 'p.ent'> %p;]><a/>",
       allow_doctype,
       QEL_ERR_DOCTYPE,
       "document type declaration with an internal subset is not allowed",
       0,
       {}},
      {"empty internal subset",
       "<!DOCTYPE a []><a/>",
       allow_doctype,
       QEL_ERR_DOCTYPE,
       "document type declaration with an internal subset is not allowed",
       0,
       {}},
      {"internal subset while not allowed reads as not allowed",
       "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
       no_tweak,
       QEL_ERR_DOCTYPE,
       "document type declaration is not allowed",
       0,
       {}},
      {"undefined entity in an attribute with an external subset, text "
       "pending",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a>t<b x='&foo;'/></a>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {"start a"}},
      {"undefined entity without doctype",
       "<a>t&foo;</a>",
       no_tweak,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity",
       11,
       {"start a"}},
      {"undefined entity in an attribute without doctype",
       "<a x='&foo;'/>",
       no_tweak,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity",
       11,
       {}},
      {"undefined entity with a doctype that names no subset",
       "<!DOCTYPE a><a x='&foo;'/>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity",
       11,
       {}},
      {"undefined entity in content with an external subset",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a>t&foo;</a>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {"start a"}},
      {"undefined entity in an attribute with an external subset",
       "<!DOCTYPE a SYSTEM \"x.dtd\"><a x=\"&foo;\"/>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {}},
      {"undefined entity in an attribute with a public id",
       "<!DOCTYPE a PUBLIC '-//x//y' 'x.dtd'><a><b y='ok' x='a&foo;b'/></a>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {"start a"}},
      {"undefined entity after a quoted '>' in another attribute",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a y='>\"' x=\"&lt;&foo;\"/>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {}},
      {"undefined entity named like a predefined one",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a x='&amps;'/>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {}},
      {"undefined entity in an attribute of a utf-16 document",
       utf16le("<!DOCTYPE a SYSTEM 'x.dtd'><a x='&foo;'/>"),
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {}},
      {"undefined entity in an attribute of a big-endian document",
       utf16be("<!DOCTYPE a SYSTEM 'x.dtd'><a x='&foo;'/>"),
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity reference",
       0,
       {}},
      {"standalone document with an external subset",
       "<?xml version='1.0' standalone='yes'?><!DOCTYPE a SYSTEM 'x.dtd'>"
       "<a x='&foo;'/>",
       allow_doctype,
       QEL_ERR_UNDEFINED_ENTITY,
       "undefined entity",
       11,
       {"xmldecl \"1.0\" \"\" 1"}},
      {"mismatched tag",
       "<a></b>",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "mismatched tag",
       7,
       {"start a"}},
      {"empty input",
       "",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "no element found",
       3,
       {}},
      {"unclosed root",
       "<a>t",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "no element found",
       3,
       {"start a"}},
      {"junk after the root",
       "<a/><b/>",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "junk after document element",
       9,
       {"start a", "end a"}},
      {"invalid token",
       "<a><</a>",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "not well-formed (invalid token)",
       4,
       {"start a"}},
      {"duplicate attribute",
       "<a x='1' x='2'/>",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "duplicate attribute",
       8,
       {}},
      {"unbound prefix",
       "<p:a/>",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "unbound prefix",
       27,
       {}},
      {"reference to a forbidden character",
       "<a>&#0;</a>",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "reference to invalid character number",
       14,
       {"start a"}},
      {"unknown encoding option",
       "<a/>",
       [](qel_options &o) { o.encoding = "no-such-encoding"; },
       QEL_ERR_ENCODING,
       "unknown encoding",
       18,
       {}},
      {"unknown declared encoding, declaration delivered first",
       "<?xml version='1.0' encoding='klingon'?><a/>",
       no_tweak,
       QEL_ERR_ENCODING,
       "unknown encoding",
       18,
       {"xmldecl \"1.0\" \"klingon\" -1"}},
      {"declaration contradicts the bytes",
       utf16le("<?xml version='1.0' encoding='UTF-8'?><a/>"),
       no_tweak,
       QEL_ERR_ENCODING,
       "encoding specified in XML declaration is incorrect",
       19,
       {"xmldecl \"1.0\" \"UTF-8\" -1"}},
      {"UTF-8 byte order mark with another declared encoding",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='iso-8859-1'?><x/>",
       no_tweak,
       QEL_ERR_ENCODING,
       "encoding specified in XML declaration is incorrect",
       0,
       {}},
      {"UTF-8 byte order mark with a declared UTF-16",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?><x/>",
       no_tweak,
       QEL_ERR_ENCODING,
       "encoding specified in XML declaration is incorrect",
       0,
       {}},
      {"declaration after the start",
       " <?xml version='1.0'?><a/>",
       no_tweak,
       QEL_ERR_INVALID_XML,
       "XML or text declaration not at start of entity",
       17,
       {}},
  };
  // Each refusal must agree on the returned status, the record's status, message, code and the
  // events delivered.
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.label);
    qel_options o = default_options();
    c.tweak(o);
    ParseResult r = parse_whole(c.input, &o);
    EXPECT_EQ(r.status, c.status) << r.outcome();
    EXPECT_EQ(r.error.status, c.status);
    EXPECT_STREQ(r.error.message, c.message);
    EXPECT_EQ(r.error.expat_code, c.expat_code);
    EXPECT_EQ(r.events, c.events);
  }
}

// With an external subset, the predefined entities and character references still expand. A
// character reference to '&' followed by a name yields literal text, not a new reference.
TEST(ParserRefusals, ExternalSubsetAcceptsKnownReferences) {
  struct Case {
    std::string input;
    Lines events;
  } cases[] = {
      {"<!DOCTYPE a SYSTEM \"x.dtd\"><a x=\"&amp;&#65;&#x42;\"/>",
       {"start a x=\"&AB\"", "end a"}},
      {"<!DOCTYPE a PUBLIC '-//x//y' 'x.dtd'><a x='&lt;&gt;&apos;&quot;'>"
       "&amp;</a>",
       {"start a x=\"<>'\\\"\"", "text \"&\"", "end a"}},
      // A character reference to '&' followed by a name is not a reference.
      {"<!DOCTYPE a SYSTEM 'x.dtd'><a x='&#38;foo;' y='&#x26;bar;'/>",
       {"start a x=\"&foo;\" y=\"&bar;\"", "end a"}},
      {"<!DOCTYPE a SYSTEM 'x.dtd'><a y='>' x=\"'&gt;'\"><b/></a>",
       {"start a y=\">\" x=\"'>'\"", "start b", "end b", "end a"}},
      {utf16le("<!DOCTYPE a SYSTEM 'x.dtd'><a x='&amp;&#65;'/>"),
       {"start a x=\"&A\"", "end a"}},
      {utf16be("<!DOCTYPE a SYSTEM 'x.dtd'><a x='&amp;&#65;'/>"),
       {"start a x=\"&A\"", "end a"}},
  };
  qel_options o = default_options();
  o.allow_doctype = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    ParseResult r = parse_whole(c.input, &o);
    EXPECT_EQ(r.status, QEL_DONE) << r.outcome();
    EXPECT_EQ(r.events, c.events);
  }
}

// A UTF-8 byte order mark agrees with a declaration of UTF-8 in any case,
// with a declaration that names no encoding, and with an encoding given in
// the options, however the first bytes are split across feeds.
TEST(ParserRefusals, Utf8ByteOrderMarkAgreeingWithTheDeclaration) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string input;
    const char *encoding_option;
    Lines events;
  } cases[] = {
      {bom + "<?xml version='1.0' encoding='UTF-8'?><x/>",
       nullptr,
       {"xmldecl \"1.0\" \"UTF-8\" -1", "start x", "end x"}},
      {bom + "<?xml version='1.0' encoding='utf-8'?><x/>",
       nullptr,
       {"xmldecl \"1.0\" \"utf-8\" -1", "start x", "end x"}},
      {bom + "<?xml version='1.0'?><x/>",
       nullptr,
       {"xmldecl \"1.0\" \"\" -1", "start x", "end x"}},
      {"<?xml version='1.0' encoding='iso-8859-1'?><x/>",
       nullptr,
       {"xmldecl \"1.0\" \"iso-8859-1\" -1", "start x", "end x"}},
      {bom + "<?xml version='1.0' encoding='iso-8859-1'?><x/>",
       "UTF-8",
       {"xmldecl \"1.0\" \"iso-8859-1\" -1", "start x", "end x"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    qel_options o = default_options();
    // A null encoding option leaves the choice to the byte order mark and the declaration. With
    // "UTF-8" given, the option decides and the declared iso-8859-1 is accepted despite the mark.
    o.encoding = c.encoding_option;
    ParseResult whole = parse_whole(c.input, &o);
    EXPECT_EQ(whole.status, QEL_DONE) << whole.outcome();
    EXPECT_EQ(whole.events, c.events);
    // One-byte feeds split the mark across three calls, and the outcome must match the single
    // feed.
    ParseResult bytewise = parse_with_cuts(
        c.input, qeltest::cuts_by_sizes(c.input.size(), {1}), &o);
    EXPECT_EQ(bytewise.outcome(), whole.outcome());
  }
  // The refusal does not depend on how the mark was fed either.
  const std::string bad = bom + "<?xml version='1.0' encoding='latin1'?><x/>";
  ParseResult bytewise =
      parse_with_cuts(bad, qeltest::cuts_by_sizes(bad.size(), {1}), nullptr);
  EXPECT_EQ(bytewise.status, QEL_ERR_ENCODING) << bytewise.outcome();
}

TEST(ParserRefusals, ExpatErrorPosition) {
  ParseResult r = parse_whole("<a>\n  <b></c>");
  EXPECT_EQ(r.status, QEL_ERR_INVALID_XML);
  EXPECT_EQ(r.error.line, 2u);
  EXPECT_EQ(r.error.column, 7u);
  EXPECT_EQ(r.error.byte_offset, 11u);
  EXPECT_EQ(r.error.expat_code, 7);
  // No position at all: Expat's -1 is kept with every bit set.  Expat
  // releases with reparse deferral place the end of an empty input at
  // offset 0 instead of reporting no position.
  r = parse_whole("");
  EXPECT_EQ(r.error.line, 1u);
  EXPECT_EQ(r.error.column, 0u);
#if defined(QEL_HAVE_REPARSE_DEFERRAL)
  EXPECT_EQ(r.error.byte_offset, 0u);
#else
  EXPECT_EQ(r.error.byte_offset, UINT64_MAX);
#endif
}

// ---------------------------------------------------------------------------
// Handler results
// ---------------------------------------------------------------------------

struct StopCase {
  // Names the case in the failure trace.
  const char *label;
  std::string input;
  // The 1-based number of the event whose handler returns result; earlier handlers return 0.
  size_t stop_at;
  // Any 32-bit value, returned as the handler's status.
  int32_t result;
  Lines events;
  // Where Expat reports the stopping event, on line 1: the start of its
  // construct, except that the end of an empty element tag is reported after
  // the tag.
  uint64_t column;
};

TEST(ParserHandlers, NonZeroResultStopsEverything) {
  // Byte positions: the declaration fills 0 to 20, <a> starts at 21, t at 24, the comment at 25,
  // the instruction at 33, <b/> at 40 and </a> at 44.
  const std::string doc = "<?xml version='1.0'?><a>t<!--c--><?p d?><b/></a>";
  // The text is delivered only when the comment arrives, so stopping on it reports column 25.
  // Stopping on the empty element's end reports 44, just after <b/>.
  const StopCase cases[] = {
      {"xml declaration",
       doc,
       1,
       QEL_ERR_CANCELLED,
       {"xmldecl \"1.0\" \"\" -1"},
       0},
      {"start",
       doc,
       2,
       QEL_ERR_CANCELLED,
       {"xmldecl \"1.0\" \"\" -1", "start a"},
       21},
      {"text, flushed by the comment",
       doc,
       3,
       QEL_ERR_CANCELLED,
       {"xmldecl \"1.0\" \"\" -1", "start a", "text \"t\""},
       25},
      {"comment",
       doc,
       4,
       QEL_ERR_CANCELLED,
       {"xmldecl \"1.0\" \"\" -1", "start a", "text \"t\"", "comment \"c\""},
       25},
      {"pi",
       doc,
       5,
       QEL_ERR_CANCELLED,
       {"xmldecl \"1.0\" \"\" -1", "start a", "text \"t\"", "comment \"c\"",
        "pi p \"d\""},
       33},
      {"start of an empty element: its end never comes",
       doc,
       6,
       QEL_ERR_CANCELLED,
       {"xmldecl \"1.0\" \"\" -1", "start a", "text \"t\"", "comment \"c\"",
        "pi p \"d\"", "start b"},
       40},
      {"end",
       doc,
       7,
       QEL_ERR_CANCELLED,
       {"xmldecl \"1.0\" \"\" -1", "start a", "text \"t\"", "comment \"c\"",
        "pi p \"d\"", "start b", "end b"},
       44},
      {"a status other than cancel is kept",
       doc,
       2,
       QEL_ERR_MEMORY,
       {"xmldecl \"1.0\" \"\" -1", "start a"},
       21},
      {"a number that is no status is kept",
       doc,
       2,
       99,
       {"xmldecl \"1.0\" \"\" -1", "start a"},
       21},
      {"a negative number is kept as its bits",
       doc,
       2,
       -1,
       {"xmldecl \"1.0\" \"\" -1", "start a"},
       21},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.label);
    EventLog log;
    log.stop_at = c.stop_at;
    log.stop_status = c.result;
    qel_handlers h = EventLog::handlers();
    qel_parser *p = nullptr;
    ASSERT_EQ(qel_parser_new(&p, nullptr, &h, &log), QEL_OK);
    // The handler's int32 result becomes the status unchanged in its bits, so -1 comes back as
    // 0xFFFFFFFF.
    const qel_status expected = static_cast<qel_status>(c.result);
    EXPECT_EQ(qel_parser_feed(p, c.input.data(), c.input.size()), expected);
    EXPECT_EQ(log.lines, c.events);
    // Later calls repeat the status and deliver nothing.
    EXPECT_EQ(qel_parser_feed(p, "<c/>", 4), expected);
    EXPECT_EQ(qel_parser_finish(p), expected);
    EXPECT_EQ(qel_parser_finish(p), expected);
    EXPECT_EQ(log.lines, c.events);
    qel_error e;
    // Pre-filled so that every field checked below must have been written by qel_parser_error.
    std::memset(&e, 0xAB, sizeof e);
    qel_parser_error(p, &e);
    EXPECT_EQ(e.status, expected);
    // Even for 99 and -1 the message is whatever qel_status_string gives for that value.
    EXPECT_STREQ(e.message, qel_status_string(expected));
    EXPECT_EQ(e.expat_code, 0);
    EXPECT_EQ(e.line, 1u);
    EXPECT_EQ(e.column, c.column);
    EXPECT_EQ(e.byte_offset, c.column);
    qel_parser_free(p);
  }
}

// The offset counts across feeds: the cancelling tag starts after the 3 bytes of "<a>", so it is
// 3.
TEST(ParserHandlers, CancelInsideAChunkedFeedStopsThatFeed) {
  // The cancelling start tag sits in the second chunk; the third chunk is
  // never parsed.
  EventLog log;
  log.stop_at = 2;
  qel_handlers h = EventLog::handlers();
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, &h, &log), QEL_OK);
  EXPECT_EQ(qel_parser_feed(p, "<a>", 3), QEL_OK);
  EXPECT_EQ(qel_parser_feed(p, "<b x='1'/>", 10), QEL_ERR_CANCELLED);
  EXPECT_EQ(qel_parser_feed(p, "</a>", 4), QEL_ERR_CANCELLED);
  EXPECT_EQ(log.lines, (Lines{"start a", "start b x=\"1\""}));
  qel_error e;
  qel_parser_error(p, &e);
  EXPECT_EQ(e.byte_offset, 3u);
  qel_parser_free(p);
}

// ---------------------------------------------------------------------------
// Error record and lifecycle
// ---------------------------------------------------------------------------

qel_error junk_error() {
  qel_error e;
  std::memset(&e, 0xAB, sizeof e);
  return e;
}

// A parser that has not failed reports status OK, zero line, column, offset and code, and the
// message "ok".
void expect_clean_record(const qel_parser *p) {
  qel_error e = junk_error();
  qel_parser_error(p, &e);
  EXPECT_EQ(e.status, QEL_OK);
  EXPECT_EQ(e.line, 0u);
  EXPECT_EQ(e.column, 0u);
  EXPECT_EQ(e.byte_offset, 0u);
  EXPECT_EQ(e.expat_code, 0);
  EXPECT_STREQ(e.message, "ok");
}

TEST(ParserLifecycle, RecordOfAParserThatHasNotFailed) {
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, nullptr, nullptr), QEL_OK);
  expect_clean_record(p);
  EXPECT_EQ(qel_parser_feed(p, "<a>", 3), QEL_OK);
  expect_clean_record(p);
  EXPECT_EQ(qel_parser_feed(p, "</a>", 4), QEL_OK);
  EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
  expect_clean_record(p);
  qel_parser_free(p);
}

TEST(ParserLifecycle, RecordFieldsAfterAFailure) {
  qel_options o = default_options();
  o.max_depth = 2;
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, &o, nullptr, nullptr), QEL_OK);
  const std::string doc = "<a>\n <b>\n  <c/></b></a>";
  EXPECT_EQ(qel_parser_feed(p, doc.data(), doc.size()), QEL_ERR_DEPTH_LIMIT);
  qel_error e = junk_error();
  qel_parser_error(p, &e);
  EXPECT_EQ(e.status, QEL_ERR_DEPTH_LIMIT);
  EXPECT_EQ(e.line, 3u);
  EXPECT_EQ(e.column, 2u);
  EXPECT_EQ(e.byte_offset, 11u);
  EXPECT_EQ(e.expat_code, 0);
  EXPECT_STREQ(e.message, "maximum nesting depth exceeded");
  // Null arguments leave things alone.
  qel_error untouched = junk_error();
  const qel_error junk = junk_error();
  // A null parser leaves the record byte-for-byte as it was.
  qel_parser_error(nullptr, &untouched);
  EXPECT_EQ(std::memcmp(&untouched, &junk, sizeof junk), 0);
  // A null record is ignored.
  qel_parser_error(p, nullptr);
  qel_parser_free(p);
}

// A finished parser keeps answering QEL_DONE. Any further feed, even an empty one, is refused as
// an invalid argument without being recorded as a failure.
TEST(ParserLifecycle, FinishAndFeedAfterFinish) {
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, nullptr, nullptr), QEL_OK);
  EXPECT_EQ(qel_parser_feed(p, "<a/>", 4), QEL_OK);
  EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
  EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
  EXPECT_EQ(qel_parser_feed(p, "", 0), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_parser_feed(p, " ", 1), QEL_ERR_INVALID_ARGUMENT);
  expect_clean_record(p);
  EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
  qel_parser_free(p);
}

// Once finish has failed, the failure is repeated by later finishes and feeds, instead of being
// treated as feeding after finish.
TEST(ParserLifecycle, FailedFinishStaysFailed) {
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, nullptr, nullptr), QEL_OK);
  EXPECT_EQ(qel_parser_feed(p, "<a>", 3), QEL_OK);
  EXPECT_EQ(qel_parser_finish(p), QEL_ERR_INVALID_XML);
  EXPECT_EQ(qel_parser_finish(p), QEL_ERR_INVALID_XML);
  EXPECT_EQ(qel_parser_feed(p, "</a>", 4), QEL_ERR_INVALID_XML);
  qel_error e = junk_error();
  qel_parser_error(p, &e);
  EXPECT_EQ(e.status, QEL_ERR_INVALID_XML);
  EXPECT_STREQ(e.message, "no element found");
  EXPECT_EQ(e.expat_code, 3);
  qel_parser_free(p);
}

// 2^31 is the smallest length shown refused, and UINT64_MAX is refused too. Refusing a length
// records nothing, and the parser stays usable for a proper feed afterwards.
TEST(ParserLifecycle, OversizedFeedIsRefusedWithoutRecording) {
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, nullptr, nullptr), QEL_OK);
  const char doc[] = "<a/>";
  // The length is refused before the bytes are looked at.
  EXPECT_EQ(qel_parser_feed(p, doc, UINT64_C(2147483648)),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_parser_feed(p, doc, UINT64_MAX), QEL_ERR_INVALID_ARGUMENT);
  expect_clean_record(p);
  EXPECT_EQ(qel_parser_feed(p, doc, 4), QEL_OK);
  EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
  qel_parser_free(p);
}

// Null arguments are refused where there is a result to give; free accepts null.
TEST(ParserLifecycle, ArgumentRefusals) {
  EXPECT_EQ(qel_parser_new(nullptr, nullptr, nullptr, nullptr),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_parser_feed(nullptr, "<a/>", 4), QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_parser_finish(nullptr), QEL_ERR_INVALID_ARGUMENT);
  qel_parser_free(nullptr);

  // A zero depth, node, text or memory limit is refused when the parser is created.
  const Tweak zero_limits[] = {
      [](qel_options &o) { o.max_depth = 0; },
      [](qel_options &o) { o.max_nodes = 0; },
      [](qel_options &o) { o.max_text = 0; },
      [](qel_options &o) { o.max_memory = 0; },
  };
  for (const Tweak &t : zero_limits) {
    qel_options o = default_options();
    t(o);
    // Pre-set to a non-null value so the check below proves that a refused creation sets the
    // result to null.
    qel_parser *p = reinterpret_cast<qel_parser *>(&o);  // must be cleared
    EXPECT_EQ(qel_parser_new(&p, &o, nullptr, nullptr),
              QEL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(p, nullptr);
  }
  // Zero attributes is a limit like any other, not a refusal.
  qel_options o = default_options();
  o.max_attrs = 0;
  qel_parser *p = nullptr;
  EXPECT_EQ(qel_parser_new(&p, &o, nullptr, nullptr), QEL_OK);
  EXPECT_NE(p, nullptr);
  qel_parser_free(p);
}

// The parser keeps its own copies: zeroing the caller's options and handlers afterwards changes
// neither the depth limit nor the handlers it calls.
TEST(ParserLifecycle, OptionsAndHandlersAreCopied) {
  qel_options o = default_options();
  o.max_depth = 1;
  EventLog log;
  qel_handlers h = EventLog::handlers();
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, &o, &h, &log), QEL_OK);
  // Spoil the caller's records: the parser must not look at them again.
  std::memset(&o, 0, sizeof o);
  std::memset(&h, 0, sizeof h);
  EXPECT_EQ(qel_parser_feed(p, "<a><b/></a>", 11), QEL_ERR_DEPTH_LIMIT);
  EXPECT_EQ(log.lines, (Lines{"start a"}));
  qel_parser_free(p);
}

// qel_mem_live tracks the bytes the library has allocated. The states covered are fresh, holding
// pending text past the first buffer, failed, and finished, and free must return the count to its
// baseline in each.
TEST(ParserLifecycle, FreeInEveryStateReleasesEverything) {
  const int64_t live = qel_mem_live();
  const std::string big(5000, 'x');
  struct Case {
    const char *label;
    std::string input;
    bool finish;
  } cases[] = {
      {"fresh", "", false},
      {"pending text", "<a x='1'>" + big, false},
      {"failed", "<a></b>", false},
      {"finished", "<a>" + big + "</a>", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    qel_parser *p = nullptr;
    ASSERT_EQ(qel_parser_new(&p, nullptr, nullptr, nullptr), QEL_OK);
    // The result is ignored, since the failed case is meant to fail.
    qel_parser_feed(p, c.input.data(), c.input.size());
    if (c.finish) {
      EXPECT_EQ(qel_parser_finish(p), QEL_DONE);
    }
    EXPECT_GT(qel_mem_live(), live);  // Expat's own blocks count too
    qel_parser_free(p);
    EXPECT_EQ(qel_mem_live(), live);
  }
}

// ---------------------------------------------------------------------------
// Chunking never changes the outcome
// ---------------------------------------------------------------------------

struct ChunkCase {
  // Names the case in the failure trace.
  const char *label;
  std::string input;
  // Adjusts the default options before parsing.
  Tweak tweak;
  // A failure found while collecting character data is reported where Expat
  // is at that moment: the start of the piece of text being added, and
  // Expat cuts text into pieces at chunk ends.  Only the position differs.
  bool position_varies = false;
};

// One case for success and for each failure kind: the limits, Expat errors, doctype refusals, and
// a run that crosses the first buffer's size with a reference near the boundary. Only the text
// limit case has a position that varies with chunking.
std::vector<ChunkCase> chunk_cases() {
  return {
      {"mixed content",
       "<?xml version='1.0' encoding='UTF-8'?>\n<!--head-->\n"
       "<r xmlns='urn:d' xmlns:p='urn:p'>\r\n  <p:e p:a='1' b=\"x&amp;y\">t"
       "<![CDATA[c<d>]]>&#x263A;\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</p:e>"
       "<?pi data ?><!--c--><e/>tail</r>\n<?after?>",
       no_tweak},
      {"comments and pis dropped", "<a>x<!--c-->y<?p d?>z<b>1<!---->2</b></a>",
       [](qel_options &o) {
         o.comments = 0;
         o.pis = 0;
       }},
      {"long text across buffer growth",
       "<a>" + std::string(4090, 'a') + "&lt;" + std::string(300, 'b') + "</a>",
       no_tweak},
      {"text limit", "<a>hello</a><!---->",
       [](qel_options &o) { o.max_text = 4; }, true},
      {"node limit", "<a><b/>t<c/></a>",
       [](qel_options &o) { o.max_nodes = 3; }},
      {"depth limit", "<a><b><c/></b></a>",
       [](qel_options &o) { o.max_depth = 2; }},
      {"attribute limit", "<a x='1'><b x='1' y='2'/></a>",
       [](qel_options &o) { o.max_attrs = 1; }},
      {"memory limit", "<a x='1'>t<b x='1' y='2'/></a>",
       [](qel_options &o) { o.max_memory = 4096 + 64; }},
      {"mismatched tag", "<a>\n<b>text</c></a>", no_tweak},
      {"invalid byte", "<a>ok\xFF</a>", no_tweak},
      {"truncated character at the end", "<a>\xE2\x82", no_tweak},
      {"undefined entity", "<a>x&nope;</a>", no_tweak},
      {"refused doctype", "<!DOCTYPE a><a/>", no_tweak},
      {"internal subset", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       allow_doctype},
      {"external subset, good references",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a x='&amp;&#65;' y='>'>&lt;</a>",
       allow_doctype},
      {"external subset, bad attribute reference",
       "<!DOCTYPE a SYSTEM 'x.dtd'><a><b y='\"' x='&bad;'/></a>",
       allow_doctype},
      {"utf-16", utf16le("<a x='1'>text<b/></a>"), no_tweak},
      {"utf-16 with external subset",
       utf16be("<!DOCTYPE a SYSTEM 'x.dtd'><a x='&q;'/>"), allow_doctype},
      {"junk after root", "<a/>  <b/>", no_tweak},
      {"unclosed root", "<a><b></b>", no_tweak},
  };
}

// The whole-input outcome is compared first against every single cut from 1 to n-1, then against
// inputs cut into repeating pieces by cuts_by_sizes. Positions are left out of the comparison only
// where position_varies is set.
TEST(ParserChunking, EveryCutGivesTheSameOutcome) {
  for (const ChunkCase &c : chunk_cases()) {
    SCOPED_TRACE(c.label);
    qel_options o = default_options();
    c.tweak(o);
    const bool pos = !c.position_varies;
    const std::string whole = parse_whole(c.input, &o).outcome(pos);
    const size_t n = c.input.size();
    for (size_t cut = 1; cut < n; ++cut) {
      ParseResult r = parse_with_cuts(c.input, {cut}, &o);
      ASSERT_EQ(r.outcome(pos), whole) << "cut at " << cut;
    }
    const std::vector<std::vector<size_t>> patterns = {
        {1}, {3}, {7, 2, 5}, {13, 1}, {4095}};
    for (const std::vector<size_t> &pattern : patterns) {
      ParseResult r =
          parse_with_cuts(c.input, qeltest::cuts_by_sizes(n, pattern), &o);
      ASSERT_EQ(r.outcome(pos), whole) << "pieces of " << pattern[0];
    }
  }
}

// Repeated cut positions, and cuts at 0 and at the end, produce zero-length feeds, and these must
// leave the outcome as a single feed gives it.
TEST(ParserChunking, EmptyFeedsChangeNothing) {
  const std::string doc = "<a>x<b/>y</a>";
  std::vector<size_t> cuts = {0, 0, 2, 2, 2, 5, 5, doc.size()};
  EXPECT_EQ(parse_with_cuts(doc, cuts).outcome(), parse_whole(doc).outcome());
}

}  // namespace
