// Namespace declarations the source made: kept by the tree builder, charged
// to the document, and written back by the serializer on the elements that
// made them (a subtree also gets those in force from its ancestors).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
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

std::string write(const qel_document *doc, uint32_t node,
                  qel_status *status_out = nullptr) {
  char *text = nullptr;
  size_t length = 0;
  qel_status status = qel_serialize(doc, node, &text, &length);
  if (status_out) *status_out = status;
  std::string out = text ? std::string(text, length) : std::string();
  std::free(text);
  return out;
}

// The element numbers in document order.
std::vector<uint32_t> elements(const qel_document *doc) {
  std::vector<uint32_t> out;
  for (uint32_t n = 0; n < qel_node_count(doc); ++n)
    if (qel_node_kind(doc, n) == QEL_NODE_ELEMENT) out.push_back(n);
  return out;
}

// The declarations an element made, in order, as "prefix=uri".
std::vector<std::string> own_decls(const qel_document *doc, uint32_t node) {
  std::vector<std::string> out;
  qel_slice prefix, uri;
  for (uint32_t k = doc_ns_decl_first(doc, node);
       doc_ns_decl_at(doc, k, &prefix, &uri) == node; ++k)
    out.push_back(str(prefix) + "=" + str(uri));
  return out;
}

// The bindings in force at an element, from its own declarations and its
// ancestors'; an undeclared default namespace is left out.
std::map<std::string, std::string> in_scope(const qel_document *doc,
                                            uint32_t node) {
  std::map<std::string, std::string> out;
  for (uint32_t a = node; a != QEL_NONE; a = qel_parent(doc, a)) {
    qel_slice prefix, uri;
    for (uint32_t k = doc_ns_decl_first(doc, a);
         doc_ns_decl_at(doc, k, &prefix, &uri) == a; ++k) {
      out.emplace(str(prefix), str(uri));  // the nearest wins
    }
  }
  for (auto it = out.begin(); it != out.end();) {
    it = it->second.empty() ? out.erase(it) : std::next(it);
  }
  return out;
}

// Names of an element and its attributes, with their URIs.
std::string names_of(const qel_document *doc, uint32_t node) {
  auto show = [](const qel_qname &q) {
    return "{" + str(q.uri) + "}" + str(q.prefix) + ":" + str(q.local);
  };
  std::string out = show(qel_node_name(doc, node));
  for (uint32_t k = 0; k < qel_attr_count(doc, node); ++k)
    out += " " + show(qel_attr_at(doc, node, k).name);
  return out;
}

const char xsd[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'"
    " xmlns:tns='urn:example:types' targetNamespace='urn:example:types'"
    " elementFormDefault='qualified'>"
    "<xs:element name='order' type='tns:Order'/>"
    "<xs:complexType name='Order'><xs:sequence>"
    "<xs:element name='id' type='xs:int'/>"
    "<xs:element name='note' type='xs:string' minOccurs='0'/>"
    "</xs:sequence></xs:complexType></xs:schema>";

const char wsdl[] =
    "<definitions xmlns='http://schemas.xmlsoap.org/wsdl/'"
    " xmlns:soap='http://schemas.xmlsoap.org/wsdl/soap/'"
    " xmlns:tns='urn:svc' xmlns:xsd='http://www.w3.org/2001/XMLSchema'"
    " targetNamespace='urn:svc'>"
    "<message name='Req'><part name='x' type='xsd:int'/></message>"
    "<portType name='P'><operation name='op'><input message='tns:Req'/>"
    "</operation></portType>"
    "<binding name='B' type='tns:P'>"
    "<soap:binding style='rpc' "
    "transport='http://schemas.xmlsoap.org/soap/http'/>"
    "</binding></definitions>";

const char soap[] =
    "<?xml version='1.0'?>"
    "<soapenv:Envelope"
    " xmlns:soapenv='http://schemas.xmlsoap.org/soap/envelope/'"
    " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'"
    " xmlns:xsd='http://www.w3.org/2001/XMLSchema'>"
    "<soapenv:Body><m:get xmlns:m='urn:m' xmlns='urn:d'>"
    "<v xsi:type='xsd:int'>1</v><w xmlns=''>2</w>"
    "<m:x xmlns:m='urn:m2' m:a='1'/></m:get></soapenv:Body>"
    "</soapenv:Envelope>";

const char xslt[] =
    "<xsl:stylesheet version='1.0'"
    " xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
    " xmlns:ex='urn:ex' exclude-result-prefixes='ex'>"
    "<xsl:template match='ex:item'><out><xsl:value-of select='@ex:v'/></out>"
    "</xsl:template></xsl:stylesheet>";

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

TEST(NamespaceDeclarations, WrittenWhereTheSourceMadeThem) {
  struct row {
    const char *source;
    uint32_t element;  // in document order; 0 is the root
    const char *expected;
  } rows[] = {
      // A prefix used only in a value survives.
      {"<r xmlns:xs='http://www.w3.org/2001/XMLSchema'"
       " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>"
       "<v xsi:type='xs:int'>1</v></r>",
       0,
       "<r xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""
       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
       "<v xsi:type=\"xs:int\">1</v></r>"},
      // Cut out, the value's prefix still resolves: everything in force
      // comes along, nearest first.
      {"<r xmlns:xs='urn:xs' xmlns:xsi='urn:xsi'><v "
       "xsi:type='xs:int'>1</v></r>",
       1,
       "<v xmlns:xs=\"urn:xs\" xmlns:xsi=\"urn:xsi\" "
       "xsi:type=\"xs:int\">1</v>"},
      // Unused declarations stay, in source order.
      {"<r xmlns:b='urn:b' xmlns:a='urn:a'/>", 0,
       "<r xmlns:b=\"urn:b\" xmlns:a=\"urn:a\"/>"},
      // A default namespace and its undeclaration, both as written.
      {"<r xmlns='urn:d'><e xmlns=''><f/></e><g/></r>", 0,
       "<r xmlns=\"urn:d\"><e xmlns=\"\"><f/></e><g/></r>"},
      // A redundant redeclaration is the source's own and is kept.
      {"<r xmlns='urn:d'><e xmlns='urn:d'/></r>", 0,
       "<r xmlns=\"urn:d\"><e xmlns=\"urn:d\"/></r>"},
      // A redeclared prefix, then the outer binding again.
      {"<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'><p:c/></p:b><p:d/></p:a>", 0,
       "<p:a xmlns:p=\"urn:1\"><p:b "
       "xmlns:p=\"urn:2\"><p:c/></p:b><p:d/></p:a>"},
      // Cut out below a redeclaration: the nearest binding wins.
      {"<p:a xmlns:p='urn:1' xmlns:q='urn:q'><p:b xmlns:p='urn:2'><p:c/></p:b>"
       "</p:a>",
       2, "<p:c xmlns:p=\"urn:2\" xmlns:q=\"urn:q\"/>"},
      // The subtree's own declaration of a prefix hides the ancestors'.
      {"<p:a xmlns:p='urn:1' xmlns='urn:d'><p:b xmlns:p='urn:2'/></p:a>", 1,
       "<p:b xmlns:p=\"urn:2\" xmlns=\"urn:d\"/>"},
      // An undeclared default is not written at the top of a cut.
      {"<r xmlns='urn:d' xmlns:k='urn:k'><e xmlns=''><f/></e></r>", 2,
       "<f xmlns:k=\"urn:k\"/>"},
      // A name needing a binding nobody declared still gets one (xml).
      {"<r xmlns:u='urn:u' xml:lang='en'/>", 0,
       "<r xmlns:u=\"urn:u\" xmlns:xml=\"http://www.w3.org/XML/1998/namespace\""
       " xml:lang=\"en\"/>"},
      // Declarations on the document's first element only, none repeated
      // on descendants that use them.
      {soap, 2,
       "<m:get xmlns:m=\"urn:m\" xmlns=\"urn:d\""
       " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
       " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
       "<v xsi:type=\"xsd:int\">1</v><w xmlns=\"\">2</w>"
       "<m:x xmlns:m=\"urn:m2\" m:a=\"1\"/></m:get>"},
      // Special bytes in a declared URI are escaped as in attribute values.
      {"<r xmlns:p='a&amp;b&quot;&#9;&lt;'/>", 0,
       "<r xmlns:p=\"a&amp;b&quot;&#9;&lt;\"/>"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.source);
    doc_ptr d(parse(w.source));
    ASSERT_NE(d.doc, nullptr);
    qel_status status;
    std::string out = write(d.doc, elements(d.doc).at(w.element), &status);
    ASSERT_EQ(status, QEL_OK);
    EXPECT_EQ(out, w.expected);
  }
}

// Parse, write, parse again: the same names and namespaces everywhere, the
// same declarations on the same elements, and for every element cut out on
// its own the same bindings in force.
void check_round_trip(const std::string &source) {
  SCOPED_TRACE(source.substr(0, 120));
  doc_ptr first(parse(source));
  ASSERT_NE(first.doc, nullptr);
  const std::string text = write(first.doc, 0);
  doc_ptr second(parse(text));
  ASSERT_NE(second.doc, nullptr) << text;
  const std::vector<uint32_t> a = elements(first.doc), b = elements(second.doc);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    EXPECT_EQ(names_of(first.doc, a[i]), names_of(second.doc, b[i]));
    EXPECT_EQ(own_decls(first.doc, a[i]), own_decls(second.doc, b[i]));
    EXPECT_EQ(in_scope(first.doc, a[i]), in_scope(second.doc, b[i]));

    const std::string cut = write(first.doc, a[i]);
    doc_ptr part(parse(cut));
    ASSERT_NE(part.doc, nullptr) << cut;
    const std::vector<uint32_t> c = elements(part.doc);
    EXPECT_EQ(in_scope(part.doc, c[0]), in_scope(first.doc, a[i])) << cut;
    for (size_t j = 0; j < c.size(); ++j) {
      EXPECT_EQ(names_of(part.doc, c[j]), names_of(first.doc, a[i + j]));
      EXPECT_EQ(in_scope(part.doc, c[j]), in_scope(first.doc, a[i + j]));
    }
  }
  EXPECT_EQ(write(second.doc, 0), text);
}

TEST(NamespaceDeclarations, RoundTripOfSchemaTypedDocuments) {
  const char *const sources[] = {
      xsd,
      wsdl,
      soap,
      xslt,
      "<r xmlns='urn:d'><e xmlns=''><f xmlns='urn:d'/></e></r>",
      "<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2' p:x='1'><p:c/></p:b>"
      "<p:d xmlns:p='urn:1'/></p:a>",
      "<r xmlns:unused='urn:unused'><e xmlns:also='urn:also'/></r>",
  };
  for (const char *source : sources) check_round_trip(source);
}

// Deep redeclaration chains and many prefixes at once: the bindings hidden
// by an element come back after it, whatever their number.
TEST(NamespaceDeclarations, ManyPrefixesAndDeepRedeclarations) {
  for (int n : {1, 15, 16, 17, 100, 1000}) {
    SCOPED_TRACE(n);
    const int depth = std::min(n, 200);
    std::string xml = "<r";
    for (int i = 0; i < n; ++i) {
      xml +=
          " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    }
    xml += ">";
    for (int i = 0; i < depth; ++i) {  // each level rebinds one prefix
      xml += "<p" + std::to_string(i) + ":e xmlns:p" + std::to_string(i) +
             "='urn:x" + std::to_string(i) + "' p0:a='v'>";
    }
    for (int i = depth; i-- > 0;) xml += "</p" + std::to_string(i) + ":e>";
    xml += "<p0:z";
    for (int i = 0; i < n; ++i) xml += " p" + std::to_string(i) + ":b='1'";
    xml += "/></r>";
    // Every cut is checked on the smaller ones; the cost grows with the
    // cube of the depth.
    if (n <= 17) check_round_trip(xml);
    doc_ptr d(parse(xml));
    ASSERT_NE(d.doc, nullptr);
    doc_ptr again(parse(write(d.doc, 0)));
    ASSERT_NE(again.doc, nullptr);
    const std::vector<uint32_t> a = elements(d.doc), b = elements(again.doc);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(names_of(d.doc, a[i]), names_of(again.doc, b[i]));
      ASSERT_EQ(own_decls(d.doc, a[i]), own_decls(again.doc, b[i]));
    }
    // The outer bindings are back in force for the last child: nothing more
    // is declared on it.
    const std::string out = write(d.doc, 0);
    const std::string tail = out.substr(out.rfind("<p0:z"));
    EXPECT_EQ(tail.find("xmlns"), std::string::npos) << tail;
  }
}

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

// The store keeps the declarations in document order and charges 20 bytes
// per slot (16, then doubling) only once there is one; a document without
// declarations is charged exactly as before.
TEST(NamespaceDeclarations, StoredAndCharged) {
  struct row {
    const char *source;
    uint32_t decls;
    uint32_t decl_cap;
    uint64_t bytes;  // 4,608 for a small document, plus the table
  } rows[] = {
      {"<a/>", 0, 0, 4608},
      {"<a x='1' y='2'/>", 0, 0, 4992},
      {"<p:a xmlns:p='urn:p'/>", 1, 16, 4608 + 16 * 20},
      {"<a xmlns=''/>", 1, 16, 4608 + 16 * 20},
      {"<a xmlns:p='urn:p' x='1' y='2'/>", 1, 16, 4992 + 16 * 20},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.source);
    doc_ptr d(parse(w.source));
    ASSERT_NE(d.doc, nullptr);
    EXPECT_EQ(d.doc->decl_count, w.decls);
    EXPECT_EQ(d.doc->decl_cap, w.decl_cap);
    EXPECT_EQ(qel_document_bytes(d.doc), w.bytes);
    EXPECT_EQ(d.doc->mem_used,
              40 * uint64_t(d.doc->node_cap) + 12 * uint64_t(d.doc->attr_cap) +
                  24 * uint64_t(d.doc->name_cap) +
                  4 * uint64_t(d.doc->index_size) + d.doc->pool_cap +
                  20 * uint64_t(d.doc->decl_cap));
    // The exact budget is enough; one byte less is not.
    qel_status status;
    doc_ptr exact(parse(w.source, w.bytes, &status));
    EXPECT_EQ(status, QEL_OK);
    doc_ptr short_by_one(parse(w.source, w.bytes - 1, &status));
    EXPECT_EQ(status, QEL_ERR_MEMORY_LIMIT);
  }

  // 17 declarations double the table; records follow document order, each
  // element's in source order; an empty part takes no pool bytes.
  std::string xml = "<r xmlns=''";
  for (int i = 0; i < 15; ++i) xml += " xmlns:p" + std::to_string(i) + "='u'";
  xml += "><e xmlns='urn:d'/></r>";
  doc_ptr d(parse(xml));
  ASSERT_NE(d.doc, nullptr);
  EXPECT_EQ(d.doc->decl_count, 17u);
  EXPECT_EQ(d.doc->decl_cap, 32u);
  EXPECT_EQ(d.doc->decls[0].prefix_len + d.doc->decls[0].uri_len, 0u);
  EXPECT_EQ(own_decls(d.doc, 1).size(), 16u);
  EXPECT_EQ(own_decls(d.doc, 1)[3], "p2=u");
  EXPECT_EQ(own_decls(d.doc, 2), std::vector<std::string>{"=urn:d"});
  EXPECT_EQ(doc_ns_decl_first(d.doc, 3), 17u);
}

// The same declarations, records and pool bytes whatever the chunking.
TEST(NamespaceDeclarations, ChunkedInput) {
  for (const char *source : {xsd, wsdl, soap, xslt}) {
    SCOPED_TRACE(source);
    doc_ptr whole(parse(source));
    ASSERT_NE(whole.doc, nullptr);
    const std::string xml = source;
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
      EXPECT_EQ(write(chunked.doc, 0), write(whole.doc, 0));
    }
  }
}

}  // namespace
