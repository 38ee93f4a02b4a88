// Allocation failures, the way Expat's and pugixml's suites do them: make
// the n-th allocation request fail, for n = 1, 2, 3, ... until the operation
// succeeds.  Every failing run must report QEL_ERR_MEMORY and leave exactly as
// many blocks allocated as before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc_fail.h"
#include "internal.h"
#include "qelml.h"

namespace {

// The shared loop, reduced to what these tests check: an undisturbed run
// succeeds.  Returns the number of requests of the undisturbed run.
template <class F>
uint64_t for_each_failing_allocation(F run) {
  const qeltest::FailEachRun r = qeltest::fail_each_allocation(run);
  EXPECT_TRUE(r.status == QEL_OK || r.status == QEL_DONE)
      << "status " << r.status << " without a failed request";
  return r.requests;
}

// Writes node with every allocation failing in turn: each failure clears the
// outputs (the text pointer was not null before the call), and the
// undisturbed run writes what a run without failures wrote.  Returns the
// requests of the undisturbed run.
uint64_t serialize_failing_each_allocation(const qel_document *doc,
                                           uint32_t node) {
  char *expected = nullptr;
  size_t expected_length = 0;
  const qel_status first =
      qel_serialize(doc, node, &expected, &expected_length);
  EXPECT_EQ(first, QEL_OK);
  if (first != QEL_OK) return 0;  // the callers expect requests, so they fail
  const uint64_t requests = for_each_failing_allocation([&] {
    char junk = 'j';
    char *text = &junk;
    size_t length = 99;
    qel_status status = qel_serialize(doc, node, &text, &length);
    if (status == QEL_OK) {
      EXPECT_EQ(std::string(text, length),
                std::string(expected, expected_length));
      std::free(text);
    } else {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(length, 0u);
    }
    return status;
  });
  std::free(expected);
  return requests;
}

// ---------------------------------------------------------------------------
// Event parser
// ---------------------------------------------------------------------------

// Stands in for a caller's handlers: reads every slice it is given, so that
// a slice left pointing at released memory shows under the sanitizers.
struct Touch {
  uint64_t bytes = 0;
  void add(const qel_slice &s) {
    for (uint64_t i = 0; i < s.len; ++i)
      bytes += static_cast<unsigned char>(s.data[i]);
  }
  void add(const qel_qname &q) {
    add(q.uri);
    add(q.local);
    add(q.prefix);
  }
  static Touch *of(void *u) { return static_cast<Touch *>(u); }
  static qel_handlers handlers() {
    qel_handlers h;
    h.on_start = [](void *u, const qel_qname *name, const qel_attr *attrs,
                    uint64_t n) -> int32_t {
      of(u)->add(*name);
      for (uint64_t i = 0; i < n; ++i) {
        of(u)->add(attrs[i].name);
        of(u)->add(attrs[i].value);
      }
      return 0;
    };
    h.on_end = [](void *u, const qel_qname *name) -> int32_t {
      of(u)->add(*name);
      return 0;
    };
    h.on_text = [](void *u, const qel_slice *t) -> int32_t {
      of(u)->add(*t);
      return 0;
    };
    h.on_comment = h.on_text;
    h.on_pi = [](void *u, const qel_slice *t, const qel_slice *d) -> int32_t {
      of(u)->add(*t);
      of(u)->add(*d);
      return 0;
    };
    h.on_xml_decl = [](void *u, const qel_slice *v, const qel_slice *e,
                       int32_t) -> int32_t {
      of(u)->add(*v);
      of(u)->add(*e);
      return 0;
    };
    return h;
  }
};

// One whole parse: create, feed in chunks of the given size (0: all at
// once), finish, free.  A failure after creation must also be what the error
// record says.
qel_status parse_events(const std::string &doc, size_t chunk,
                        const qel_options *options = nullptr) {
  Touch touch;
  qel_handlers h = Touch::handlers();
  qel_parser *p = nullptr;
  qel_status s = qel_parser_new(&p, options, &h, &touch);
  if (s != QEL_OK) {
    EXPECT_EQ(p, nullptr);
    return s;
  }
  const size_t step = chunk == 0 ? doc.size() : chunk;
  for (size_t at = 0; at < doc.size() && s == QEL_OK; at += step)
    s = qel_parser_feed(p, doc.data() + at, std::min(step, doc.size() - at));
  if (s == QEL_OK) s = qel_parser_finish(p);
  qel_error e;
  std::memset(&e, 0xAB, sizeof e);
  qel_parser_error(p, &e);
  qel_parser_free(p);
  EXPECT_EQ(e.status, s == QEL_DONE ? qel_status{QEL_OK} : s);
  if (s == QEL_ERR_MEMORY) {
    EXPECT_STREQ(e.message, "out of memory");
  }
  return s;
}

const std::string varied_document =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!--lead--><?setup a b?>\n"
    "<r xmlns='urn:d' xmlns:p='urn:p' p:k='v'>"
    "<p:e a='1' b='2' c='3' p:d='&amp;&#65;'>" +
    std::string(5000, 't') +
    "<![CDATA[<raw>]]>&lt;\xC3\xA9</p:e>"
    "<e1/><e2 x='1'/><e3 x='1' y='2' z='3' w='4'/>"
    "<p:deep><p:deeper xml:lang='en'>x</p:deeper></p:deep>"
    "</r>\n<!--tail-->";

TEST(ParserAllocFail, Create) {
  const uint64_t requests = for_each_failing_allocation([] {
    qel_parser *p = nullptr;
    qel_status s = qel_parser_new(&p, nullptr, nullptr, nullptr);
    if (s != QEL_OK) {
      EXPECT_EQ(p, nullptr);
    }
    qel_parser_free(p);
    return s;
  });
  // The parser record and Expat's own blocks all come from the layer.
  EXPECT_GT(requests, 1u);
}

TEST(ParserAllocFail, WholeDocument) {
  ASSERT_EQ(parse_events(varied_document, 0), QEL_DONE);
  for_each_failing_allocation([] { return parse_events(varied_document, 0); });
}

TEST(ParserAllocFail, OddChunks) {
  for_each_failing_allocation([] { return parse_events(varied_document, 7); });
}

TEST(ParserAllocFail, ByteByByte) {
  const std::string doc =
      "<?xml version='1.0'?><a xmlns:q='urn:q' q:x='1'><b y='2' z='3'>text"
      "</b><!--c--><?p d?></a>";
  for_each_failing_allocation([&doc] { return parse_events(doc, 1); });
}

TEST(ParserAllocFail, DoctypeWithExternalSubset) {
  qel_options o;
  qel_options_init(&o);
  o.allow_doctype = 1;
  const std::string doc =
      "<!DOCTYPE r PUBLIC '-//x//y' 'r.dtd'><r a='&amp;'>&lt;<e/></r>";
  ASSERT_EQ(parse_events(doc, 0, &o), QEL_DONE);
  for_each_failing_allocation([&doc, &o] { return parse_events(doc, 0, &o); });
}

TEST(ParserAllocFail, Utf16Input) {
  std::string doc = "\xFF\xFE";
  for (char c : std::string("<a x='1'>t\xE9xt<b/></a>")) {
    doc += c;
    doc += '\0';
  }
  ASSERT_EQ(parse_events(doc, 0), QEL_DONE);
  for_each_failing_allocation([&doc] { return parse_events(doc, 3); });
}

// ---------------------------------------------------------------------------
// Tree builder
// ---------------------------------------------------------------------------

// One build: begin, feed in chunks of the given size (0: one-shot
// qel_tree_parse), end.  A failed build must hand out no document, and once
// it has begun its error record must say what failed.
qel_status build_tree(const std::string &xml, size_t chunk) {
  qel_document *doc = nullptr;
  qel_error e;
  std::memset(&e, 0xAB, sizeof e);
  qel_status s;
  bool begun = true;
  if (chunk == 0) {
    s = qel_tree_parse(&doc, xml.data(), xml.size(), nullptr, &e);
    begun = static_cast<unsigned char>(e.message[0]) != 0xAB;
  } else {
    qel_tree *tree = nullptr;
    s = qel_tree_begin(&tree, nullptr);
    if (s != QEL_OK) {
      EXPECT_EQ(tree, nullptr);
      begun = false;
    } else {
      for (size_t at = 0; at < xml.size() && s == QEL_OK; at += chunk)
        s = qel_tree_feed(tree, xml.data() + at,
                          std::min(chunk, xml.size() - at));
      s = qel_tree_end(tree, &doc, &e);
    }
  }
  if (s == QEL_OK) {
    EXPECT_NE(doc, nullptr);
    EXPECT_GE(qel_node_count(doc), 2u);
    qel_document_free(doc);
  } else {
    EXPECT_EQ(doc, nullptr);
    if (begun) {
      EXPECT_EQ(e.status, s);
      EXPECT_STREQ(e.message, qel_status_string(s));
    }
  }
  return s;
}

// Every table of the store grows at least once: more than 64 nodes, more
// than 32 attribute records, 44 names and more (index rebuilds), and a pool
// past 1 MiB, which the allocation layer maps and then moves with mremap.
std::string growing_document() {
  std::string s = "<?xml version='1.0' standalone='yes'?><r xmlns:q='urn:q'>";
  for (int i = 0; i < 120; ++i)
    s += "<e" + std::to_string(i) + " q:a='" + std::to_string(i) + "'>t</e" +
         std::to_string(i) + ">";
  s += "<wide";
  for (int i = 0; i < 40; ++i) s += " w" + std::to_string(i) + "='v'";
  s += "/><!--c--><?p d?><big>" + std::string(3 << 19, 'x') + "</big></r>";
  return s;
}

TEST(TreeAllocFail, Begin) {
  const uint64_t requests = for_each_failing_allocation([] {
    qel_tree *tree = nullptr;
    qel_status s = qel_tree_begin(&tree, nullptr);
    if (s != QEL_OK) {
      EXPECT_EQ(tree, nullptr);
    }
    qel_tree_abort(tree);
    return s;
  });
  // The build record, the document record, node 0's table, the parser.
  EXPECT_GT(requests, 4u);
}

TEST(TreeAllocFail, WholeDocument) {
  ASSERT_EQ(build_tree(varied_document, 0), QEL_OK);
  const uint64_t requests = for_each_failing_allocation(
      [] { return build_tree(varied_document, 0); });
  EXPECT_GT(requests, 10u);
}

TEST(TreeAllocFail, EveryTableGrows) {
  const std::string doc = growing_document();
  ASSERT_EQ(build_tree(doc, 0), QEL_OK);
  for_each_failing_allocation([&doc] { return build_tree(doc, 0); });
}

TEST(TreeAllocFail, OddChunks) {
  for_each_failing_allocation([] { return build_tree(varied_document, 7); });
}

TEST(TreeAllocFail, ByteByByte) {
  const std::string doc =
      "<?xml version='1.0'?><a xmlns:q='urn:q' q:x='1'><b y='2' z='3'>text"
      "</b><!--c--><?p d?></a>";
  for_each_failing_allocation([&doc] { return build_tree(doc, 1); });
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Serializer: each allocation of a serialization fails in turn (traversal
// stack and its doublings, the children list moving to the heap, the binding
// stack and its doublings, the output buffer and its growth, the room for the
// NUL).  Every failure gives QEL_ERR_MEMORY and no text.
// ---------------------------------------------------------------------------

// Wide (150 children), deep (100 levels), namespaced (40 declarations on one
// element) and long enough for several doublings of the output.
std::string serialize_fail_source() {
  std::string xml = "<p:r xmlns:p='urn:p' xmlns='urn:d'>";
  for (int i = 0; i < 150; ++i) xml += "<c n='" + std::to_string(i) + "'/>";
  for (int i = 0; i < 100; ++i) xml += "<d>";
  xml += std::string(3000, 't');
  for (int i = 0; i < 100; ++i) xml += "</d>";
  xml += "<e";
  for (int i = 0; i < 40; ++i) {
    std::string p = "q" + std::to_string(i);
    xml += " xmlns:" + p + "='urn:" + p + "' " + p + ":a='&amp;&#9;'";
  }
  xml += "/><!--c--><?pi x?></p:r>";
  return xml;
}

TEST(SerializeAllocFail, EveryRequestFailsCleanly) {
  const std::string sources[] = {"<r/>", serialize_fail_source()};
  for (const std::string &source : sources) {
    SCOPED_TRACE(source.substr(0, 60));
    qel_document *doc = nullptr;
    qel_error error;
    ASSERT_EQ(
        qel_tree_parse(&doc, source.data(), source.size(), nullptr, &error),
        QEL_OK);
    // The whole document, and the deep chain on its own, which must declare
    // the default namespace that its ancestor declared.
    uint32_t chain = qel_root(doc);
    for (uint32_t n = 0; n < qel_node_count(doc); ++n) {
      qel_slice local = qel_node_name(doc, n).local;
      if (std::string(local.data, local.len) == "d") {
        chain = n;
        break;
      }
    }
    for (uint32_t node : {uint32_t(0), chain}) {
      SCOPED_TRACE(node);
      // At least the output buffer.
      EXPECT_GE(serialize_failing_each_allocation(doc, node), 1u);
    }
    qel_document_free(doc);
  }
}

// ---------------------------------------------------------------------------
// Namespace declarations: the builder's scope of declarations and the
// store's table of kept ones grow (16, 32, 64 records) while building, as
// a text run uses 40 prefixes; the serializer's binding stacks and prefix
// tables grow while writing them back, whole and cut out.
// ---------------------------------------------------------------------------

std::string declaring_document() {
  std::string xml =
      "<s:Envelope xmlns:s='urn:soap' xmlns:xsi='urn:xsi' xmlns:xs='urn:xs'";
  for (int i = 0; i < 40; ++i)
    xml += " xmlns:n" + std::to_string(i) + "='urn:n" + std::to_string(i) + "'";
  xml += "><s:Body xmlns='urn:d'><v xsi:type='xs:int'>1</v><w xmlns=''/><t>";
  for (int i = 0; i < 40; ++i) xml += " n" + std::to_string(i) + ":x";
  xml += "</t>";
  for (int i = 0; i < 30; ++i)
    xml += "<n" + std::to_string(i) + ":e xmlns:n" + std::to_string(i) +
           "='urn:other' n0:a='1'/>";
  xml += "</s:Body></s:Envelope>";
  return xml;
}

TEST(NamespaceDeclAllocFail, Build) {
  const std::string doc = declaring_document();
  for (size_t chunk : {size_t(0), size_t(5)}) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(build_tree(doc, chunk), QEL_OK);
    for_each_failing_allocation([&] { return build_tree(doc, chunk); });
  }
}

TEST(NamespaceDeclAllocFail, Serialize) {
  const std::string source = declaring_document();
  qel_document *doc = nullptr;
  ASSERT_EQ(
      qel_tree_parse(&doc, source.data(), source.size(), nullptr, nullptr),
      QEL_OK);
  // The whole document, the body and the element whose text uses the 40
  // prefixes cut out.
  for (uint32_t node : {uint32_t(0), uint32_t(2), uint32_t(6)}) {
    SCOPED_TRACE(node);
    // Output, bindings and their doublings, the prefix table's growth.
    EXPECT_GT(serialize_failing_each_allocation(doc, node), 5u);
  }
  qel_document_free(doc);
}

}  // namespace

// ---------------------------------------------------------------------------
// Record streams
// ---------------------------------------------------------------------------

namespace {

// One whole stream: create, feed in chunks, take every row's values, free.
qel_status run_stream(const std::string &xml, size_t chunk) {
  const char *fields[] = {"@id", "name", "ancestor::d/@v", ".//x", "../@g"};
  const char *prefixes[] = {"p"};
  const char *uris[] = {"urn:p"};
  qel_stream *s = nullptr;
  qel_error e;
  std::memset(&e, 0xAB, sizeof e);
  qel_status st = qel_stream_new(&s, "//p:g/r[@t='y' or name]", fields, 5,
                                 prefixes, uris, 1, nullptr, &e);
  if (st != QEL_OK) {
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(e.status, st);
    return st;
  }
  Touch touch;
  auto take = [&] {
    const uint64_t n = qel_stream_rows(s);
    for (uint64_t i = 0; i < n; ++i)
      for (uint32_t f = 0; f < 5; ++f) {
        qel_slice v;
        qel_stream_value(s, i, f, &v);
        touch.add(v);
      }
    qel_stream_drop(s, n / 2);
  };
  const size_t step = chunk == 0 ? xml.size() : chunk;
  for (size_t at = 0; at < xml.size() && st == QEL_OK; at += step) {
    st = qel_stream_feed(s, xml.data() + at, std::min(step, xml.size() - at));
    take();
  }
  if (st == QEL_OK) st = qel_stream_finish(s);
  take();
  qel_stream_error(s, &e);
  EXPECT_EQ(e.status, st == QEL_DONE ? qel_status{QEL_OK} : st);
  qel_stream_free(s);
  return st;
}

const std::string stream_document = [] {
  std::string s = "<d v='1' xmlns:p='urn:p'><p:g g='G' a='1' b='2' c='3'>";
  for (int i = 0; i < 40; ++i) {
    s += "<r id='" + std::to_string(i) + "' t='" + (i % 2 ? "y" : "n") +
         "'><name>n" + std::to_string(i) + "</name><!--c--><?pi d?>" +
         "<k><x>" + std::string(i * 7, 'x') + "</x></k><r id='in'/></r>";
  }
  s += "</p:g><q><r t='y'/></q></d>";
  return s;
}();

TEST(StreamAllocFail, Create) {
  for_each_failing_allocation([] {
    const char *fields[] = {"a/b", "@c", "..", "ancestor-or-self::*/@p:x"};
    const char *prefixes[] = {"p"};
    const char *uris[] = {"urn:p"};
    qel_stream *s = nullptr;
    qel_status st = qel_stream_new(&s, "/a//p:b[@x='1'][not(y)]", fields, 4,
                                   prefixes, uris, 1, nullptr, nullptr);
    qel_stream_free(s);
    return st;
  });
}

TEST(StreamAllocFail, WholeDocument) {
  ASSERT_EQ(run_stream(stream_document, 0), QEL_DONE);
  for_each_failing_allocation([] { return run_stream(stream_document, 0); });
}

TEST(StreamAllocFail, OddChunks) {
  for_each_failing_allocation([] { return run_stream(stream_document, 997); });
}

}  // namespace
