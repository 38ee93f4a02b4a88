// Namespace declarations that QNames in content use (xsi:type="xs:int", an
// XPath in an XSLT attribute, a text node holding xs:date): kept by the tree
// builder only when such a token uses them, charged to the document only
// then, and added by the serializer after the declarations the names need.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "doc_compare.h"
#include "internal.h"
#include "qelml.h"

namespace {

std::string str(qel_slice s) { return std::string(s.data, s.len); }

qel_document *parse(const std::string &xml, uint64_t max_memory = 0,
                    qel_status *status_out = nullptr) {
  qel_options options;
  qel_options_init(&options);
  if (max_memory) options.max_memory = max_memory;
  qel_document *doc = nullptr;
  qel_status status =
      qel_tree_parse(&doc, xml.data(), xml.size(), &options, nullptr);
  if (status_out) *status_out = status;
  return status == QEL_OK ? doc : nullptr;
}

struct doc_ptr {
  qel_document *doc;
  explicit doc_ptr(qel_document *d) : doc(d) {}
  ~doc_ptr() { qel_document_free(doc); }
  doc_ptr(const doc_ptr &) = delete;
  doc_ptr &operator=(const doc_ptr &) = delete;
};

std::string write(const qel_document *doc, uint32_t node) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(qel_serialize(doc, node, &text, &length), QEL_OK);
  std::string out = text ? std::string(text, length) : std::string();
  std::free(text);
  return out;
}

std::vector<uint32_t> elements(const qel_document *doc) {
  std::vector<uint32_t> out;
  for (uint32_t n = 0; n < qel_node_count(doc); ++n)
    if (qel_node_kind(doc, n) == QEL_NODE_ELEMENT) out.push_back(n);
  return out;
}

// The kept declarations as "node prefix=uri", through the exported accessor.
std::vector<std::string> kept(const qel_document *doc) {
  std::vector<std::string> out;
  qel_slice prefix, uri;
  for (uint32_t k = 0;; ++k) {
    const uint32_t node = qel_ns_decl_at(doc, k, &prefix, &uri);
    if (node == QEL_NONE) break;
    out.push_back(std::to_string(node) + " " + str(prefix) + "=" + str(uri));
  }
  return out;
}

std::string fixture(const char *name) {
  std::ifstream in(
      std::string(QEL_SOURCE_DIR) + "/tests/testthat/fixtures/" + name,
      std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// ---------------------------------------------------------------------------
// An independent reading: Expat with namespace processing resolves the
// prefix of every QName-like token in attribute values and text runs to
// the URI in force there ("" when unbound), as "element#: prefix=uri".
// ---------------------------------------------------------------------------

struct resolver {
  std::vector<std::vector<std::pair<std::string, std::string>>> scopes;
  std::vector<std::pair<std::string, std::string>> pending;
  std::vector<int> open;  // element ordinals
  int next_element = 0;
  std::string text;
  std::vector<std::string> tokens;

  std::string lookup(const std::string &prefix) const {
    for (size_t i = scopes.size(); i-- > 0;)
      for (const auto &b : scopes[i])
        if (b.first == prefix) return b.second;
    return "";
  }
  void scan(const std::string &s) {
    uint64_t pos = 0;
    qel_slice prefix;
    while (qel_next_qname_token(s.data(), s.size(), &pos, &prefix)) {
      const std::string p = str(prefix);
      tokens.push_back(std::to_string(open.back()) + ": " + p + "=" +
                       lookup(p));
    }
  }
  void flush() {
    if (!text.empty() && !open.empty()) scan(text);
    text.clear();
  }
};

std::vector<std::string> resolve_tokens(const std::string &xml) {
  resolver r;
  XML_Parser p = XML_ParserCreateNS(nullptr, '\x0C');
  XML_SetUserData(p, &r);
  XML_SetStartNamespaceDeclHandler(
      p, [](void *u, const XML_Char *prefix, const XML_Char *uri) {
        static_cast<resolver *>(u)->pending.emplace_back(prefix ? prefix : "",
                                                         uri ? uri : "");
      });
  XML_SetElementHandler(
      p,
      [](void *u, const XML_Char *, const XML_Char **atts) {
        resolver &rs = *static_cast<resolver *>(u);
        rs.flush();
        rs.scopes.push_back(rs.pending);
        rs.pending.clear();
        rs.open.push_back(rs.next_element++);
        for (int i = 0; atts[i]; i += 2) rs.scan(atts[i + 1]);
      },
      [](void *u, const XML_Char *) {
        resolver &rs = *static_cast<resolver *>(u);
        rs.flush();
        rs.scopes.pop_back();
        rs.open.pop_back();
      });
  XML_SetCharacterDataHandler(p, [](void *u, const XML_Char *s, int len) {
    static_cast<resolver *>(u)->text.append(s, len);
  });
  const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) ==
                  XML_STATUS_OK;
  XML_ParserFree(p);
  EXPECT_TRUE(ok) << xml;
  return r.tokens;
}

// Shifts the element numbers of tokens from first on down by first, keeping
// only those of elements first to first + count - 1.
std::vector<std::string> tokens_of_range(const std::vector<std::string> &all,
                                         int first, int count) {
  std::vector<std::string> out;
  for (const std::string &t : all) {
    const int e = std::atoi(t.c_str());
    if (e >= first && e < first + count)
      out.push_back(std::to_string(e - first) + t.substr(t.find(':')));
  }
  return out;
}

// Every QName-like token in the written document, and in every element
// written on its own, resolves to the URI it has in the source.
void check_tokens_resolve(const std::string &source) {
  SCOPED_TRACE(source.substr(0, 160));
  doc_ptr d(parse(source));
  ASSERT_NE(d.doc, nullptr);
  const std::vector<std::string> want = resolve_tokens(source);
  const std::string whole = write(d.doc, 0);
  EXPECT_EQ(resolve_tokens(whole), want) << whole;
  const std::vector<uint32_t> els = elements(d.doc);
  for (size_t i = 0; i < els.size(); ++i) {
    const std::string cut = write(d.doc, els[i]);
    int count = 0;
    for (size_t j = i; j < els.size(); ++j) {
      uint32_t a = els[j];
      while (a != QEL_NONE && a != els[i]) a = qel_parent(d.doc, a);
      if (a == QEL_NONE) break;
      ++count;
    }
    EXPECT_EQ(resolve_tokens(cut),
              tokens_of_range(want, static_cast<int>(i), count))
        << cut;
  }
  // Written again, the document keeps the same prefixes for the same URIs.
  doc_ptr again(parse(whole));
  ASSERT_NE(again.doc, nullptr);
  EXPECT_EQ(write(again.doc, 0), whole);
}

const char xs_uri[] = "http://www.w3.org/2001/XMLSchema";
const char xsi_uri[] = "http://www.w3.org/2001/XMLSchema-instance";

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

TEST(NamespaceDeclarations, QNameTokens) {
  struct row {
    const char *text;
    const char *prefixes;  // space-separated
  } rows[] = {
      {"xs:int", "xs"},
      {"xs:int xs:string", "xs xs"},
      {"see: here", ""},
      {"http://example.org/a:b", "a"},
      {"a:b:c", "a"},
      {"1a:b", ""},
      {"-a:b x.y:z", "x.y"},
      {"concat($p:v, ex:f(@q:w))", "p ex q"},
      {"p:", ""},
      {":x", ""},
      {"p:1", ""},
      {"_u:v \xC3\xA9t\xC3\xA9:x", "_u \xC3\xA9t\xC3\xA9"},
      {"{urn:x}local", "urn"},
      {"tns:Order,tns:Line", "tns tns"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.text);
    std::string got;
    uint64_t pos = 0;
    qel_slice prefix;
    const std::string t = w.text;
    while (qel_next_qname_token(t.data(), t.size(), &pos, &prefix))
      got += (got.empty() ? "" : " ") + str(prefix);
    EXPECT_EQ(got, w.prefixes);
  }
}

// ---------------------------------------------------------------------------
// What the builder keeps
// ---------------------------------------------------------------------------

TEST(NamespaceDeclarations, KeptOnlyWhenContentUsesThem) {
  struct row {
    const char *source;
    std::vector<std::string> kept;
  } rows[] = {
      // Prefixes used by names only: nothing kept.
      {"<a xmlns:p='urn:x' xmlns:q='urn:x'><p:b/><q:b/></a>", {}},
      {"<p:r xmlns:p='urn:p' xmlns:q='urn:q' x='2' q:a='1'/>", {}},
      // A value's token keeps the declaration in scope, on the element that
      // made it.
      {"<r xmlns:xs='urn:xs' xmlns:xsi='urn:xsi'><v xsi:type='xs:int'/></r>",
       {"1 xs=urn:xs"}},
      // A text run's token too.
      {"<r xmlns:xs='urn:xs'><d>xs:date</d></r>", {"1 xs=urn:xs"}},
      // Nothing for an undeclared prefix, a colon without a name after it,
      // or the default namespace.
      {"<r xmlns:see='urn:s' xmlns='urn:d'><n>see: here</n><m v='d:x'/></r>",
       {}},
      // The nearest declaration is the one used and kept; each once.
      {"<r xmlns:p='urn:1'><a xmlns:p='urn:2' v='p:x p:y'/><b v='p:z'/></r>",
       {"1 p=urn:1", "2 p=urn:2"}},
      // Text before a child that declares the prefix is the parent's and
      // does not see that declaration.
      {"<r>xs:int<c xmlns:xs='urn:xs'/></r>", {}},
      // Kept in the order of first use, stored in node order.
      {"<r xmlns:a='urn:a'><s xmlns:b='urn:b' v='b:x'>a:y</s></r>",
       {"1 a=urn:a", "2 b=urn:b"}},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.source);
    doc_ptr d(parse(w.source));
    ASSERT_NE(d.doc, nullptr);
    EXPECT_EQ(kept(d.doc), w.kept);
  }
  // Past the end and for a null document: QEL_NONE and empty slices; either
  // output may be left out.
  qel_slice p{"x", 1}, u{"y", 1};
  EXPECT_EQ(qel_ns_decl_at(nullptr, 0, &p, &u), QEL_NONE);
  EXPECT_EQ(p.len + u.len, 0u);
  EXPECT_NE(p.data, nullptr);
  doc_ptr d(parse("<r xmlns:t='urn:t'>t:x</r>"));
  EXPECT_EQ(qel_ns_decl_at(d.doc, 0, nullptr, nullptr), 1u);
  EXPECT_EQ(qel_ns_decl_at(d.doc, 1, &p, nullptr), QEL_NONE);
}

// A document with no kept declaration is stored and charged as if there
// were no declarations at all; the kept table costs 20 bytes per slot (16,
// then doubling) and its strings their pool bytes.
TEST(NamespaceDeclarations, StoredAndCharged) {
  struct row {
    const char *source;
    uint32_t decls;
    uint32_t decl_cap;
    uint64_t bytes;
  } rows[] = {
      {"<a/>", 0, 0, 4608},
      {"<a xmlns:p='urn:x' xmlns:q='urn:x'><p:b/><q:b/></a>", 0, 0, 4608},
      {"<p:a xmlns:p='urn:p'/>", 0, 0, 4608},
      {"<a xmlns=''/>", 0, 0, 4608},
      {"<a xmlns:p='urn:p' x='1' y='2'/>", 0, 0, 4992},
      {"<a xmlns:p='urn:p' x='p:1' y='2'/>", 0, 0, 4992},
      {"<a xmlns:p='urn:p' x='p:v' y='2'/>", 1, 16, 4992 + 16 * 20},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.source);
    doc_ptr d(parse(w.source));
    ASSERT_NE(d.doc, nullptr);
    EXPECT_EQ(d.doc->decl_count, w.decls);
    EXPECT_EQ(d.doc->decl_cap, w.decl_cap);
    EXPECT_EQ(d.doc->decls == nullptr, w.decl_cap == 0);
    EXPECT_EQ(qel_document_bytes(d.doc), w.bytes);
    doccmp::expect_invariants(d.doc);
    // The exact budget is enough; one byte less is not.
    qel_status status;
    doc_ptr exact(parse(w.source, w.bytes, &status));
    EXPECT_EQ(status, QEL_OK);
    doc_ptr short_by_one(parse(w.source, w.bytes - 1, &status));
    EXPECT_EQ(status, QEL_ERR_MEMORY_LIMIT);
  }
  // The kept strings follow the value that kept them, each with its NUL.
  doc_ptr d(parse("<a xmlns:p='urn:p' x='p:v'/>"));
  ASSERT_NE(d.doc, nullptr);
  EXPECT_EQ(std::string(d.doc->pool, d.doc->pool_used),
            std::string("\0a\0\0\0x\0\0p:v\0p\0urn:p\0", 20));

  // 17 kept declarations double the table.
  std::string xml = "<r";
  for (int i = 0; i < 17; ++i) xml += " xmlns:p" + std::to_string(i) + "='u'";
  xml += ">";
  for (int i = 16; i >= 0; --i) xml += " p" + std::to_string(i) + ":x";
  xml += "</r>";
  doc_ptr many(parse(xml));
  ASSERT_NE(many.doc, nullptr);
  EXPECT_EQ(many.doc->decl_count, 17u);
  EXPECT_EQ(many.doc->decl_cap, 32u);
  doccmp::expect_invariants(many.doc);
}

// The same document, kept records and pool bytes whatever the chunking.
TEST(NamespaceDeclarations, ChunkedInput) {
  for (const char *name : {"ns_schema.xsd", "ns_stylesheet.xsl",
                           "ns_service.wsdl", "ns_soap_envelope.xml"}) {
    SCOPED_TRACE(name);
    const std::string xml = fixture(name);
    ASSERT_FALSE(xml.empty());
    doc_ptr whole(parse(xml));
    ASSERT_NE(whole.doc, nullptr);
    for (size_t step : {size_t(1), size_t(3), size_t(7), size_t(64)}) {
      qel_tree *tree = nullptr;
      ASSERT_EQ(qel_tree_begin(&tree, nullptr), QEL_OK);
      for (size_t at = 0; at < xml.size(); at += step) {
        const size_t n = std::min(step, xml.size() - at);
        ASSERT_EQ(qel_tree_feed(tree, xml.data() + at, n), QEL_OK);
      }
      qel_document *doc = nullptr;
      ASSERT_EQ(qel_tree_end(tree, &doc, nullptr), QEL_OK);
      doc_ptr chunked(doc);
      doccmp::expect_same_document(whole.doc, chunked.doc,
                                   "step " + std::to_string(step));
      EXPECT_EQ(kept(chunked.doc), kept(whole.doc));
      EXPECT_EQ(write(chunked.doc, 0), write(whole.doc, 0));
    }
  }
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

TEST(NamespaceDeclarations, AddedAfterTheDeclarationsNamesNeed) {
  struct row {
    const char *source;
    uint32_t element;  // in document order; 0 is the root
    std::string expected;
  } rows[] = {
      // xsi for the attribute's name, then xs for its value.
      {"<r xmlns:xs='urn:xs' xmlns:xsi='urn:xsi'><v xsi:type='xs:int'>1</v>"
       "</r>",
       0,
       "<r><v xmlns:xsi=\"urn:xsi\" xmlns:xs=\"urn:xs\" xsi:type=\"xs:int\">"
       "1</v></r>"},
      // An XSLT attribute: the element's own namespace first.
      {"<xsl:stylesheet xmlns:xsl='urn:xsl' xmlns:xs='urn:xs'>"
       "<xsl:param name='n' as='xs:integer'/></xsl:stylesheet>",
       1,
       "<xsl:param xmlns:xsl=\"urn:xsl\" xmlns:xs=\"urn:xs\" name=\"n\""
       " as=\"xs:integer\"/>"},
      // WSDL: the prefix is bound on the root already, nothing repeated.
      {"<d:definitions xmlns:d='urn:wsdl' xmlns:tns='urn:svc'>"
       "<d:part type='tns:Order'/><d:part type='tns:Line'/></d:definitions>",
       0,
       "<d:definitions xmlns:d=\"urn:wsdl\"><d:part xmlns:tns=\"urn:svc\""
       " type=\"tns:Order\"/><d:part xmlns:tns=\"urn:svc\""
       " type=\"tns:Line\"/></d:definitions>"},
      // A text child's token is declared on its element, after the values'.
      {"<r xmlns:xs='urn:xs' xmlns:t='urn:t'><d v='t:a'>xs:date</d></r>", 0,
       "<r><d xmlns:t=\"urn:t\" xmlns:xs=\"urn:xs\" v=\"t:a\">xs:date</d></r>"},
      // A token whose prefix the element's name binds already adds nothing.
      {"<p:r xmlns:p='urn:p'><p:a v='p:x'>p:y</p:a></p:r>", 0,
       "<p:r xmlns:p=\"urn:p\"><p:a v=\"p:x\">p:y</p:a></p:r>"},
      // Nothing for a value that only looks like it has a prefix.
      {"<r xmlns:see='urn:s'><n v='see: here'>see: here</n></r>", 0,
       "<r><n v=\"see: here\">see: here</n></r>"},
      // Cut out, the nearest declaration of the prefix is the one added.
      {"<r xmlns:p='urn:1'><a xmlns:p='urn:2'><b>p:x</b></a></r>", 2,
       "<b xmlns:p=\"urn:2\">p:x</b>"},
      // A token's declaration on an element is in force below it.
      {"<r xmlns:q='urn:q'><a v='q:x'><q:b w='q:y'/></a></r>", 1,
       "<a xmlns:q=\"urn:q\" v=\"q:x\"><q:b w=\"q:y\"/></a>"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.source);
    doc_ptr d(parse(w.source));
    ASSERT_NE(d.doc, nullptr);
    EXPECT_EQ(write(d.doc, elements(d.doc).at(w.element)), w.expected);
  }
}

TEST(NamespaceDeclarations, TokensResolveAfterWriting) {
  const std::string sources[] = {
      fixture("ns_schema.xsd"),
      fixture("ns_stylesheet.xsl"),
      fixture("ns_service.wsdl"),
      fixture("ns_soap_envelope.xml"),
      std::string("<r xmlns:xs='") + xs_uri + "' xmlns:xsi='" + xsi_uri +
          "'><v xsi:type='xs:int'>1</v><w>xs:date</w></r>",
      "<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2' v='p:x'>p:y<c>p:z</c></p:b>"
      "<d v='p:w'/></p:a>",
      "<r xmlns:see='urn:s'><n>see: here</n><m v='undeclared:x'/></r>",
  };
  for (const std::string &source : sources) check_tokens_resolve(source);
}

// Deep redeclaration chains and many prefixes at once: the kept bindings
// hidden by an element come back after it, whatever their number.
TEST(NamespaceDeclarations, ManyPrefixesAndDeepRedeclarations) {
  for (int n : {1, 16, 17, 100, 1000}) {
    SCOPED_TRACE(n);
    const int depth = std::min(n, 200);
    std::string xml = "<r";
    for (int i = 0; i < n; ++i)
      xml +=
          " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    xml += ">";
    for (int i = 0; i < depth; ++i) {  // each level rebinds one prefix
      xml += "<e xmlns:p" + std::to_string(i) + "='urn:x" + std::to_string(i) +
             "' v='p" + std::to_string(i) + ":a p0:b'>";
    }
    for (int i = depth; i-- > 0;) xml += "</e>";
    xml += "<z>";
    for (int i = 0; i < n; ++i) xml += " p" + std::to_string(i) + ":c";
    xml += "</z></r>";
    doc_ptr d(parse(xml));
    ASSERT_NE(d.doc, nullptr);
    // One per level, and every root declaration for the last child's text.
    EXPECT_EQ(d.doc->decl_count, uint32_t(depth + n));
    const std::string out = write(d.doc, 0);
    EXPECT_EQ(resolve_tokens(out), resolve_tokens(xml));
    if (n <= 17) check_tokens_resolve(xml);
  }
}

}  // namespace
