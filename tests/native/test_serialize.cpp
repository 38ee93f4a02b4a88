// qel_serialize: exact output for each node kind, escaping, namespace
// declarations, refusals, argument handling, very deep and very wide trees,
// and the round trip through the parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "internal.h"
#include "qelml.h"

namespace {

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

struct result {
  qel_status status;
  bool text_null;
  std::string text;
  size_t length;
  size_t capacity;  // usable bytes of the returned block, 0 when unknown
};

// Runs qel_serialize with junk in both outputs, so that a path that forgets
// to set them shows.
result serialize(const qel_document *doc, uint32_t node) {
  char junk = 'j';
  char *text = &junk;
  size_t length = 987654321;
  result r;
  r.status = qel_serialize(doc, node, &text, &length);
  r.text_null = text == nullptr;
  r.length = length;
  r.capacity = 0;
  if (text && text != &junk) {
    r.text.assign(text, length);
#if defined(__GLIBC__)
    r.capacity = malloc_usable_size(text);
#endif
    EXPECT_EQ(text[length], '\0');
    std::free(text);
  }
  return r;
}

std::string str(qel_slice s) { return std::string(s.data, s.len); }

// Documents parsed from text.  A failed parse fails the test and gives null.
class parsed {
 public:
  explicit parsed(const std::string &xml, uint32_t max_depth = 256) {
    qel_options options;
    qel_options_init(&options);
    options.max_depth = max_depth;
    qel_error error;
    std::memset(&error, 0, sizeof error);
    qel_status status =
        qel_tree_parse(&doc_, xml.data(), xml.size(), &options, &error);
    if (status != QEL_OK) doc_ = nullptr;
    EXPECT_EQ(status, QEL_OK) << error.message << " in: " << xml.substr(0, 200);
  }
  ~parsed() { qel_document_free(doc_); }
  parsed(const parsed &) = delete;
  parsed &operator=(const parsed &) = delete;
  const qel_document *get() const { return doc_; }

 private:
  qel_document *doc_ = nullptr;
};

// Documents written straight into the store, for content the parser never
// produces (bare carriage returns, unwritable comments) and to test the
// serializer without depending on the parser's behaviour.
class built {
 public:
  struct attr_spec {
    std::string prefix, local, uri, value;
  };

  built() : doc_(doc_create(UINT64_C(1) << 30)) {
    EXPECT_NE(doc_, nullptr);
    EXPECT_EQ(doc_append_node(doc_, QEL_NONE, QEL_NODE_DOCUMENT), 0u);
  }
  ~built() { qel_document_free(doc_); }
  built(const built &) = delete;
  built &operator=(const built &) = delete;
  const qel_document *get() const { return doc_; }

  uint32_t element(uint32_t parent, const std::string &prefix,
                   const std::string &local, const std::string &uri,
                   const std::vector<attr_spec> &attrs = {}) {
    uint32_t n = doc_append_node(doc_, parent, QEL_NODE_ELEMENT);
    EXPECT_NE(n, QEL_NONE);
    doc_->nodes[n].name = intern(prefix, local, uri);
    if (!attrs.empty()) {
      EXPECT_TRUE(doc_reserve_attrs(doc_, uint32_t(attrs.size())));
      doc_->nodes[n].attr_first = doc_->attr_total;
      doc_->nodes[n].attr_count = uint32_t(attrs.size());
      for (const attr_spec &a : attrs) {
        qel_attr_rec &rec = doc_->attrs[doc_->attr_total++];
        rec.name = intern(a.prefix, a.local, a.uri);
        rec.value_off = store(a.value);
        rec.value_len = uint32_t(a.value.size());
      }
    }
    return n;
  }
  uint32_t text(uint32_t parent, const std::string &bytes) {
    return leaf(parent, QEL_NODE_TEXT, bytes);
  }
  uint32_t comment(uint32_t parent, const std::string &bytes) {
    return leaf(parent, QEL_NODE_COMMENT, bytes);
  }
  uint32_t pi(uint32_t parent, const std::string &target,
              const std::string &data) {
    uint32_t n = leaf(parent, QEL_NODE_PI, data);
    doc_->nodes[n].name = intern("", target, "");
    return n;
  }

 private:
  uint32_t store(const std::string &bytes) {
    uint32_t off = 0;
    EXPECT_TRUE(doc_append_string(doc_, bytes.data(), bytes.size(), &off));
    return off;
  }
  uint32_t intern(const std::string &prefix, const std::string &local,
                  const std::string &uri) {
    qel_qname q = {{uri.data(), uri.size()},
                   {local.data(), local.size()},
                   {prefix.data(), prefix.size()}};
    uint32_t i = doc_intern_name(doc_, &q);
    EXPECT_NE(i, QEL_NONE);
    return i;
  }
  uint32_t leaf(uint32_t parent, qel_kind kind, const std::string &bytes) {
    uint32_t n = doc_append_node(doc_, parent, kind);
    EXPECT_NE(n, QEL_NONE);
    doc_->nodes[n].text_off = store(bytes);
    doc_->nodes[n].text_len = uint32_t(bytes.size());
    return n;
  }

  qel_document *doc_;
};

// The k-th element of a document in document order (0: the root).
uint32_t nth_element(const qel_document *doc, uint32_t k) {
  for (uint32_t n = 0; n < qel_node_count(doc); ++n) {
    if (qel_node_kind(doc, n) == QEL_NODE_ELEMENT && k-- == 0) return n;
  }
  ADD_FAILURE() << "document has too few elements";
  return QEL_NONE;
}

bool same_name(const qel_qname &a, const qel_qname &b) {
  return str(a.uri) == str(b.uri) && str(a.local) == str(b.local) &&
         str(a.prefix) == str(b.prefix);
}

// Walks two subtrees side by side and reports the first difference in kind,
// name (URI, local name and prefix), attributes, text or shape.
::testing::AssertionResult same_subtree(const qel_document *a, uint32_t na,
                                        const qel_document *b, uint32_t nb) {
  std::vector<std::pair<uint32_t, uint32_t>> todo{{na, nb}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (qel_node_kind(a, x) != qel_node_kind(b, y)) {
      return ::testing::AssertionFailure()
             << "kind differs at nodes " << x << " / " << y;
    }
    if (!same_name(qel_node_name(a, x), qel_node_name(b, y))) {
      return ::testing::AssertionFailure()
             << "name differs at nodes " << x << " / " << y;
    }
    if (str(qel_node_text(a, x)) != str(qel_node_text(b, y))) {
      return ::testing::AssertionFailure()
             << "text differs at nodes " << x << " / " << y;
    }
    uint32_t count = qel_attr_count(a, x);
    if (count != qel_attr_count(b, y)) {
      return ::testing::AssertionFailure()
             << "attribute count differs at nodes " << x << " / " << y;
    }
    for (uint32_t k = 0; k < count; ++k) {
      qel_attr p = qel_attr_at(a, x, k), q = qel_attr_at(b, y, k);
      if (!same_name(p.name, q.name) || str(p.value) != str(q.value)) {
        return ::testing::AssertionFailure()
               << "attribute " << k << " differs at nodes " << x << " / " << y;
      }
    }
    uint32_t cx = qel_first_child(a, x), cy = qel_first_child(b, y);
    while (cx != QEL_NONE && cy != QEL_NONE) {
      todo.push_back({cx, cy});
      cx = qel_next_sibling(a, cx);
      cy = qel_next_sibling(b, cy);
    }
    if (cx != cy) {
      return ::testing::AssertionFailure()
             << "child count differs at nodes " << x << " / " << y;
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Arguments and nodes outside the document
// ---------------------------------------------------------------------------

TEST(Serialize, NullArgumentsLeaveOutputsUntouched) {
  built b;
  b.element(0, "", "r", "");
  char junk = 'j';
  char *text = &junk;
  size_t length = 77;
  EXPECT_EQ(qel_serialize(nullptr, 0, &text, &length),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(text, &junk);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(qel_serialize(b.get(), 0, nullptr, &length),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(length, 77u);
}

TEST(Serialize, LengthOutputIsOptional) {
  built b;
  b.element(0, "", "r", "");
  char *text = nullptr;
  ASSERT_EQ(qel_serialize(b.get(), 0, &text, nullptr), QEL_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "<r/>");
  std::free(text);
}

TEST(Serialize, NodeOutsideDocumentGivesEmptyText) {
  built b;
  uint32_t r = b.element(0, "", "r", "");
  b.text(r, "x");
  const uint32_t outside[] = {qel_node_count(b.get()),
                              qel_node_count(b.get()) + 1000, QEL_NONE};
  for (uint32_t node : outside) {
    SCOPED_TRACE(node);
    result out = serialize(b.get(), node);
    EXPECT_EQ(out.status, QEL_OK);
    EXPECT_FALSE(out.text_null);
    EXPECT_EQ(out.length, 0u);
    EXPECT_EQ(out.text, "");
#if defined(__GLIBC__)
    EXPECT_GE(out.capacity, 256u);
#endif
  }
}

// The returned block keeps the capacity the growth rule gave it: 256, then
// 512, 1,024 and so on, with room for the NUL.
TEST(Serialize, ReturnedBlockHasGrownCapacity) {
  struct row {
    size_t text_bytes;
    size_t capacity;
  } rows[] = {{1, 256},   {255, 256},  {256, 512},
              {511, 512}, {512, 1024}, {5000, 8192}};
  for (const row &w : rows) {
    SCOPED_TRACE(w.text_bytes);
    built b;
    uint32_t t = b.text(0, std::string(w.text_bytes, 'x'));
    result r = serialize(b.get(), t);
    ASSERT_EQ(r.status, QEL_OK);
    EXPECT_EQ(r.length, w.text_bytes);
#if defined(__GLIBC__)
    EXPECT_GE(r.capacity, w.capacity);
#endif
  }
}

// ---------------------------------------------------------------------------
// Node kinds
// ---------------------------------------------------------------------------

TEST(Serialize, EachNodeKindAlone) {
  built b;
  uint32_t c = b.comment(0, " lead ");
  uint32_t p = b.pi(0, "style", "href=\"a.css\"");
  uint32_t root = b.element(0, "", "r", "", {{"", "id", "", "7"}});
  uint32_t t = b.text(root, "one");
  uint32_t e = b.element(root, "", "e", "");
  uint32_t inner_pi = b.pi(e, "go", "");
  uint32_t inner_c = b.comment(e, "");
  b.text(root, "two");
  b.comment(0, "tail");

  struct row {
    uint32_t node;
    const char *expected;
  } rows[] = {
      {0,
       "<!-- lead --><?style href=\"a.css\"?><r "
       "id=\"7\">one<e><?go?><!----></e>"
       "two</r><!--tail-->"},
      {c, "<!-- lead -->"},
      {p, "<?style href=\"a.css\"?>"},
      {root, "<r id=\"7\">one<e><?go?><!----></e>two</r>"},
      {t, "one"},
      {e, "<e><?go?><!----></e>"},
      {inner_pi, "<?go?>"},
      {inner_c, "<!---->"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.expected);
    result r = serialize(b.get(), w.node);
    ASSERT_EQ(r.status, QEL_OK);
    EXPECT_EQ(r.text, w.expected);
    EXPECT_EQ(r.length, std::strlen(w.expected));
  }
}

TEST(Serialize, EmptyElementsUseTheShortForm) {
  built b;
  uint32_t r = b.element(0, "", "r", "");
  b.element(r, "", "a", "", {{"", "x", "", "1"}, {"", "y", "", ""}});
  uint32_t mid = b.element(r, "", "b", "");
  b.element(mid, "", "c", "");
  EXPECT_EQ(serialize(b.get(), 0).text,
            "<r><a x=\"1\" y=\"\"/><b><c/></b></r>");
}

// ---------------------------------------------------------------------------
// Escaping
// ---------------------------------------------------------------------------

TEST(Serialize, TextEscaping) {
  struct row {
    std::string text, expected;
  } rows[] = {
      {"a&b<c", "a&amp;b&lt;c"},
      {">", ">"},
      {"]>", "]>"},
      {"]]>", "]]&gt;"},
      {"]]]>", "]]]&gt;"},
      {"] ]>", "] ]>"},
      {"]]>]]>", "]]&gt;]]&gt;"},
      {"a\rb\r\n", "a&#13;b&#13;\n"},
      {"tab\there\nquote\"apos'", "tab\there\nquote\"apos'"},
      {"\xC3\xA9\xE6\x97\xA5\xFF\x80", "\xC3\xA9\xE6\x97\xA5\xFF\x80"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"&amp;", "&amp;amp;"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.text);
    built b;
    uint32_t r = b.element(0, "", "r", "");
    uint32_t t = b.text(r, w.text);
    EXPECT_EQ(serialize(b.get(), t).text, w.expected);
    EXPECT_EQ(serialize(b.get(), r).text, "<r>" + w.expected + "</r>");
  }
}

// The "]]>" rule looks at the output, not at the node: brackets that end one
// text node count for a ">" that starts the next, and brackets in markup
// written between them do not.
TEST(Serialize, GreaterThanAfterBracketsAcrossNodes) {
  struct row {
    std::vector<std::string> texts;
    std::string expected;
  } rows[] = {
      {{"]]", ">"}, "<r>]]&gt;</r>"},
      {{"]", "]>"}, "<r>]]&gt;</r>"},
      {{"]", ">"}, "<r>]></r>"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.expected);
    built b;
    uint32_t r = b.element(0, "", "r", "");
    for (const std::string &t : w.texts) b.text(r, t);
    EXPECT_EQ(serialize(b.get(), r).text, w.expected);
  }
  built b;
  uint32_t r = b.element(0, "", "r", "");
  b.text(r, "]]");
  b.element(r, "", "e", "");
  b.text(r, ">");
  EXPECT_EQ(serialize(b.get(), r).text, "<r>]]<e/>></r>");
}

TEST(Serialize, AttributeEscaping) {
  struct row {
    std::string value, expected;
  } rows[] = {
      {"plain", "plain"},
      {"\t\n\r", "&#9;&#10;&#13;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"a&b<c", "a&amp;b&lt;c"},
      {"a>b'c", "a>b'c"},
      {"]]>", "]]>"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"", ""},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.value);
    built b;
    b.element(0, "", "e", "", {{"", "v", "", w.value}});
    EXPECT_EQ(serialize(b.get(), 0).text, "<e v=\"" + w.expected + "\"/>");
  }
}

TEST(Serialize, DeclarationUrisUseAttributeEscaping) {
  built b;
  b.element(0, "p", "e", "urn:\"a&b\"\t<x>");
  EXPECT_EQ(serialize(b.get(), 0).text,
            "<p:e xmlns:p=\"urn:&quot;a&amp;b&quot;&#9;&lt;x>\"/>");
}

// ---------------------------------------------------------------------------
// Comments and processing instructions that cannot be written
// ---------------------------------------------------------------------------

TEST(Serialize, CommentsAndInstructions) {
  struct row {
    qel_kind kind;
    std::string text;      // comment text, or instruction data (target "t")
    const char *expected;  // null: refused
  } rows[] = {
      {QEL_NODE_COMMENT, "", "<!---->"},
      {QEL_NODE_COMMENT, "-a", "<!---a-->"},
      {QEL_NODE_COMMENT, "a-b-c", "<!--a-b-c-->"},
      {QEL_NODE_COMMENT, "<&>\r", "<!--<&>\r-->"},
      {QEL_NODE_COMMENT, "-", nullptr},
      {QEL_NODE_COMMENT, "a-", nullptr},
      {QEL_NODE_COMMENT, "a--b", nullptr},
      {QEL_NODE_COMMENT, "--", nullptr},
      {QEL_NODE_COMMENT, "--a", nullptr},
      {QEL_NODE_PI, "", "<?t?>"},
      {QEL_NODE_PI, "a?",
       "<?t a?"
       "?>"},
      {QEL_NODE_PI, "a > b ? c", "<?t a > b ? c?>"},
      {QEL_NODE_PI, "<&\"", "<?t <&\"?>"},
      {QEL_NODE_PI, "a?>b", nullptr},
      {QEL_NODE_PI, "?>", nullptr},
      {QEL_NODE_PI, "x ?>", nullptr},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.text);
    // The node sits deep inside the subtree, after a good deal of output,
    // so that a refusal has output and working memory to discard.
    built b;
    uint32_t r = b.element(0, "p", "r", "urn:p");
    b.text(r, std::string(3000, 'x'));
    uint32_t parent = r;
    for (int depth = 0; depth < 100; ++depth) {
      parent = b.element(parent, "", "d", "urn:d", {{"q", "a", "urn:q", "1"}});
    }
    uint32_t n = w.kind == QEL_NODE_COMMENT ? b.comment(parent, w.text)
                                            : b.pi(parent, "t", w.text);
    b.text(parent, "after");

    int64_t live = qel_mem_live();
    result whole = serialize(b.get(), 0);
    result alone = serialize(b.get(), n);
    EXPECT_EQ(qel_mem_live(), live);
    if (w.expected) {
      EXPECT_EQ(whole.status, QEL_OK);
      EXPECT_NE(whole.text.find(std::string(w.expected) + "after</d>"),
                std::string::npos);
      EXPECT_EQ(alone.status, QEL_OK);
      EXPECT_EQ(alone.text, w.expected);
    } else {
      for (const result &x : {whole, alone}) {
        EXPECT_EQ(x.status, QEL_ERR_INVALID_XML);
        EXPECT_TRUE(x.text_null);
        EXPECT_EQ(x.length, 0u);
      }
      // The part of the document before the node is still writable.
      EXPECT_EQ(serialize(b.get(), r + 1).status, QEL_OK);
    }
  }
}

// ---------------------------------------------------------------------------
// Namespace declarations
// ---------------------------------------------------------------------------

TEST(Serialize, NamespaceDeclarations) {
  struct row {
    const char *source;
    uint32_t element;  // in document order; 0 is the root
    const char *expected;
  } rows[] = {
      // The root's own prefix is declared; the default namespace waits for
      // the first element in it, and ends with it.
      {"<a:root xmlns:a='urn:a' xmlns='urn:d' x='1'>"
       "<child a:y='2'/><plain xmlns=''/></a:root>",
       0,
       "<a:root xmlns:a=\"urn:a\" x=\"1\"><child xmlns=\"urn:d\" a:y=\"2\"/>"
       "<plain/></a:root>"},
      // Two empty siblings in one namespace under a parent in another: each
      // declares it, whatever the source did.
      {"<p:r xmlns:p='urn:p' xmlns:q='urn:q'><q:a/><q:b/></p:r>", 0,
       "<p:r xmlns:p=\"urn:p\"><q:a xmlns:q=\"urn:q\"/>"
       "<q:b xmlns:q=\"urn:q\"/></p:r>"},
      // Declarations no written name uses vanish; a subtree declares on the
      // element that needs them.
      {"<top xmlns:p='urn:p' xmlns:q='urn:q' xmlns:u='urn:u'>"
       "<mid><p:leaf q:att='1'/></mid></top>",
       1,
       "<mid><p:leaf xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" q:att=\"1\"/>"
       "</mid>"},
      // The element's own declaration first, whatever the source's order.
      {"<p:r xmlns:q='urn:q' xmlns:p='urn:p' x='2' q:a='1'/>", 0,
       "<p:r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" x=\"2\" q:a=\"1\"/>"},
      // No namespace under a default one: undeclared once, not again below.
      {"<r xmlns='urn:d'><e xmlns=''><f><g/></f></e><h/></r>", 0,
       "<r xmlns=\"urn:d\"><e xmlns=\"\"><f><g/></f></e><h/></r>"},
      // Bindings made by an element with children end with its end tag.
      {"<r xmlns='urn:x'><a xmlns='urn:y'><b/></a><c/></r>", 0,
       "<r xmlns=\"urn:x\"><a xmlns=\"urn:y\"><b/></a><c/></r>"},
      {"<r><p:a xmlns:p='urn:p'><p:b/></p:a><p:c xmlns:p='urn:p'/></r>", 0,
       "<r><p:a xmlns:p=\"urn:p\"><p:b/></p:a><p:c xmlns:p=\"urn:p\"/></r>"},
      // Siblings under a parent in another namespace each declare their own.
      {"<p:r xmlns:p='urn:p' xmlns='urn:d'><s/><s>t</s></p:r>", 0,
       "<p:r xmlns:p=\"urn:p\"><s xmlns=\"urn:d\"/><s xmlns=\"urn:d\">t</s>"
       "</p:r>"},
      // A prefix rebound below, and the outer binding back after it.
      {"<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'/><p:c/></p:a>", 0,
       "<p:a xmlns:p=\"urn:1\"><p:b xmlns:p=\"urn:2\"/><p:c/></p:a>"},
      // The element's own declaration first, then its attributes' in order;
      // one declaration for a prefix used twice.
      {"<p:e xmlns:q='urn:q' xmlns:p='urn:p' xmlns:s='urn:s' q:a='1' s:b='2'"
       " q:c='3' p:d='4' z='5'/>",
       0,
       "<p:e xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" xmlns:s=\"urn:s\" q:a=\"1\""
       " s:b=\"2\" q:c=\"3\" p:d=\"4\" z=\"5\"/>"},
      // Two prefixes for one URI stay two prefixes.
      {"<p:e xmlns:p='urn:u' xmlns:q='urn:u' q:a='1'/>", 0,
       "<p:e xmlns:p=\"urn:u\" xmlns:q=\"urn:u\" q:a=\"1\"/>"},
      // Unprefixed attributes are in no namespace and need nothing.
      {"<r xmlns='urn:d'><e a='1'/></r>", 1, "<e xmlns=\"urn:d\" a=\"1\"/>"},
      // Declarations the source made but no written name uses are dropped.
      {"<r xmlns:u='urn:unused' xmlns:p='urn:p'><p:e/></r>", 0,
       "<r><p:e xmlns:p=\"urn:p\"/></r>"},
      // Nothing is bound at the start, not even xml.
      {"<r xml:lang='en'><e xml:space='preserve'/></r>", 0,
       "<r xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" xml:lang=\"en\">"
       "<e xml:space=\"preserve\"/></r>"},
      // Cut out of a namespaced document, a subtree declares what it uses.
      {"<p:a xmlns:p='urn:p' xmlns:q='urn:q' xmlns='urn:d' xmlns:u='urn:u'>"
       "<p:b q:x='1'><c><p:d/></c></p:b></p:a>",
       1,
       "<p:b xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" q:x=\"1\">"
       "<c xmlns=\"urn:d\"><p:d/></c></p:b>"},
      {"<p:a xmlns:p='urn:p' xmlns='urn:d'><p:b><c><p:d/></c></p:b></p:a>", 2,
       "<c xmlns=\"urn:d\"><p:d xmlns:p=\"urn:p\"/></c>"},
      {"<p:a xmlns:p='urn:p' xmlns='urn:d'><p:b><c><p:d/></c></p:b></p:a>", 3,
       "<p:d xmlns:p=\"urn:p\"/>"},
      // Cut out from under a default namespace, a no-namespace element needs
      // no undeclaring form.
      {"<r xmlns='urn:d'><e xmlns=''/></r>", 1, "<e/>"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.source);
    parsed doc(w.source);
    ASSERT_NE(doc.get(), nullptr);
    result r = serialize(doc.get(), nth_element(doc.get(), w.element));
    ASSERT_EQ(r.status, QEL_OK);
    EXPECT_EQ(r.text, w.expected);
  }
}

// Store content the parser never makes, handled as the declaration rules say.
TEST(Serialize, NamespaceDeclarationsOfBuiltNames) {
  built b;
  uint32_t r = b.element(0, "", "r", "urn:d");
  b.element(r, "p", "e", "");              // prefix without URI
  uint32_t n = b.element(r, "", "n", "");  // undeclares
  b.element(n, "", "m", "urn:d");          // declares again
  // A prefixed attribute without a URI cannot be declared.
  b.element(r, "", "k", "urn:d", {{"p", "a", "", "1"}});
  uint32_t many = b.element(r, "", "m", "urn:d");
  std::vector<built::attr_spec> attrs;
  std::string leaf = "<leaf";
  for (int i = 0; i < 40; ++i) {  // more bindings than the first allocation
    std::string p = "p" + std::to_string(i);
    attrs.push_back({p, "a", "urn:" + p, std::to_string(i)});
    leaf += " xmlns:" + p + "=\"urn:" + p + "\"";
  }
  for (int i = 0; i < 40; ++i) {
    leaf += " p" + std::to_string(i) + ":a=\"" + std::to_string(i) + "\"";
  }
  b.element(many, "", "leaf", "urn:d", attrs);
  EXPECT_EQ(serialize(b.get(), r).text,
            "<r xmlns=\"urn:d\"><p:e/><n xmlns=\"\"><m xmlns=\"urn:d\"/></n>"
            "<k p:a=\"1\"/><m>" +
                leaf + "/></m></r>");
}

// ---------------------------------------------------------------------------
// Deep and wide documents
// ---------------------------------------------------------------------------

// Widths and depths around the sizes at which the children list moves to the
// heap (64) and doubles (128), and the traversal stack doubles (64, 128).
TEST(Serialize, AroundStackAndListCapacities) {
  const int sizes[] = {1, 63, 64, 65, 127, 128, 129, 300};
  for (int width : sizes) {
    for (int depth : sizes) {
      SCOPED_TRACE(std::to_string(width) + " wide, " + std::to_string(depth) +
                   " deep");
      std::string xml = "<r>";
      for (int i = 0; i < width; ++i) xml += "<c>" + std::to_string(i) + "</c>";
      for (int i = 0; i + 1 < depth; ++i) xml += "<d" + std::to_string(i) + ">";
      xml += "<d" + std::to_string(depth - 1) + "/>";
      for (int i = depth - 1; i-- > 0;) xml += "</d" + std::to_string(i) + ">";
      xml += "</r>";
      parsed doc(xml, 1000);
      ASSERT_NE(doc.get(), nullptr);
      EXPECT_EQ(serialize(doc.get(), 0).text, xml);
    }
  }
}

TEST(Serialize, MillionNestedElements) {
  const int depth = 1000000;
  std::string xml;
  xml.reserve(size_t(depth) * 16);
  for (int i = 0; i < depth; ++i) xml += "<e>" + std::to_string(i);
  for (int i = 0; i < depth; ++i) xml += "</e>";
  parsed doc(xml, depth);
  ASSERT_NE(doc.get(), nullptr);
  result r = serialize(doc.get(), 0);
  ASSERT_EQ(r.status, QEL_OK);
  ASSERT_EQ(r.length, xml.size());
  EXPECT_TRUE(r.text == xml);
}

TEST(Serialize, MillionChildren) {
  const int width = 1000000;
  std::string xml = "<r>";
  xml.reserve(size_t(width) * 16);
  for (int i = 0; i < width; ++i) {
    xml += (i % 3 == 0) ? "<c/>" : "<c>" + std::to_string(i) + "</c>";
  }
  xml += "</r>";
  parsed doc(xml);
  ASSERT_NE(doc.get(), nullptr);
  result r = serialize(doc.get(), 0);
  ASSERT_EQ(r.status, QEL_OK);
  ASSERT_EQ(r.length, xml.size());
  EXPECT_TRUE(r.text == xml);
}

// ---------------------------------------------------------------------------
// Round trip through the parser
// ---------------------------------------------------------------------------

// Deterministic pseudo-random documents with namespaces declared, redeclared
// and undeclared at random, attributes of every kind, mixed content, comments
// and instructions, and the characters that need escaping.
class doc_generator {
 public:
  explicit doc_generator(uint64_t seed) : state_(seed * 2654435761u + 1) {}

  std::string document() {
    std::string out;
    if (pick(2)) out += "<!--" + comment_text() + "-->";
    out += "<p:root xmlns:p='urn:p0' xmlns:q='urn:q0'>";
    content(&out, 1);
    out += "</p:root>";
    if (pick(2)) out += "<?tail " + pi_text() + "?>";
    return out;
  }

 private:
  uint32_t pick(uint32_t n) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return uint32_t(state_ >> 33) % n;
  }

  std::string text() {
    static const char *const parts[] = {
        "a",  "text ", "&amp;",    "&lt;",         "&gt;",       "]]&gt;",
        "]",  "]]",    "x>",       "&#13;",        "\n",         "\t",
        "\"", "'",     "\xC3\xA9", "\xE6\x97\xA5", "&#x10FFFF;", "  "};
    std::string s;
    for (uint32_t i = pick(6) + 1; i > 0; --i) s += parts[pick(18)];
    return s;
  }
  std::string value() {
    static const char *const parts[] = {
        "v", "&#9;", "&#10;", "&#13;", "&quot;", "&amp;",   "&lt;",
        ">", "'",    "\t",    "\n",    " ",      "\xC3\xA9"};
    std::string s;
    for (uint32_t i = pick(5); i > 0; --i) s += parts[pick(13)];
    return s;
  }
  std::string comment_text() {
    static const char *const parts[] = {"c", "-c", " ", "<&>", "\n"};
    std::string s;
    for (uint32_t i = pick(4); i > 0; --i) s += parts[pick(5)];
    return s;
  }
  std::string pi_text() {
    // No part ends in "?" before one that starts with ">".
    static const char *const parts[] = {"d", "?d", ">", " x", "<&"};
    std::string s = "d";
    for (uint32_t i = pick(4); i > 0; --i) s += parts[pick(5)];
    return s;
  }

  void element(std::string *out, int depth) {
    static const char *const names[] = {"a", "p:b", "q:c", "d"};
    std::string name = names[pick(4)];
    *out += "<" + name;
    switch (pick(6)) {
      case 0:
        *out += " xmlns='urn:d" + std::to_string(pick(3)) + "'";
        break;
      case 1:
        *out += " xmlns=''";
        break;
      case 2:
        *out += " xmlns:p='urn:p" + std::to_string(pick(3)) + "'";
        break;
      case 3:
        *out += " xmlns:q='urn:q" + std::to_string(pick(3)) + "'";
        break;
      default:
        break;
    }
    // Distinct local names keep expanded attribute names distinct, whatever
    // the prefixes are bound to.
    if (pick(2)) *out += " x=\"" + value() + "\"";
    if (pick(2)) *out += " p:y=\"" + value() + "\"";
    if (pick(3) == 0) *out += " q:z=\"" + value() + "\"";
    if (pick(4) == 0) *out += " xml:lang='en'";
    if (depth > 7 || pick(3) == 0) {
      *out += "/>";
      return;
    }
    *out += ">";
    content(out, depth + 1);
    *out += "</" + name + ">";
  }

  void content(std::string *out, int depth) {
    for (uint32_t i = pick(5); i > 0; --i) {
      switch (pick(6)) {
        case 0:
          *out += text();
          break;
        case 1:
          *out += "<!--" + comment_text() + "-->";
          break;
        case 2:
          *out += "<?pi " + pi_text() + "?>";
          break;
        default:
          element(out, depth);
          break;
      }
    }
  }

  uint64_t state_;
};

void check_round_trip(const std::string &source) {
  SCOPED_TRACE(source);
  parsed first(source);
  ASSERT_NE(first.get(), nullptr);
  result once = serialize(first.get(), 0);
  ASSERT_EQ(once.status, QEL_OK);

  parsed second(once.text);
  ASSERT_NE(second.get(), nullptr) << once.text;
  EXPECT_EQ(serialize(second.get(), 0).text, once.text);
  EXPECT_EQ(qel_node_count(second.get()), qel_node_count(first.get()));
  EXPECT_TRUE(same_subtree(first.get(), 0, second.get(), 0)) << once.text;

  // Every element cut out on its own carries the declarations it needs.
  for (uint32_t n = 0; n < qel_node_count(first.get()); ++n) {
    if (qel_node_kind(first.get(), n) != QEL_NODE_ELEMENT) continue;
    result cut = serialize(first.get(), n);
    ASSERT_EQ(cut.status, QEL_OK);
    parsed part(cut.text);
    ASSERT_NE(part.get(), nullptr) << cut.text;
    EXPECT_TRUE(same_subtree(first.get(), n, part.get(), qel_root(part.get())))
        << cut.text;
  }
}

TEST(Serialize, RoundTripOfChosenDocuments) {
  const char *const sources[] = {
      "<r/>",
      "<!--c--><?p d?><r a='1'>t<e/>u</r><!--d-->",
      "<r>a&amp;b&lt;c&gt;d]]&gt;e&#13;f\r\ng\"h'</r>",
      "<r a='&#9;&#10;&#13;&quot;&amp;&lt;&gt;&apos;' b='x\ty\nz'/>",
      "<a:root xmlns:a='urn:a' xmlns='urn:d' x='1'>"
      "<child a:y='2'/><plain xmlns=''/></a:root>",
      "<r xmlns='urn:d'><e xmlns=''><f xmlns='urn:d'/></e></r>",
      "<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2' p:x='1'><p:c/></p:b></p:a>",
      "<r xml:lang='en'><e xml:space='preserve'> </e></r>",
      "<r xmlns='a&amp;b&quot;c'><e xmlns:p='&lt;&#9;' p:a=''/></r>",
      "<r>\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80</r>",
      "<r><?pi a?"
      "?><?pi ?><!-- - --><!---x--></r>",
  };
  for (const char *source : sources) check_round_trip(source);
}

TEST(Serialize, RoundTripOfGeneratedDocuments) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    check_round_trip(doc_generator(seed).document());
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The binding stack costs nothing until something is declared.
TEST(Serialize, AllocationRequests) {
  struct row {
    const char *source;
    uint64_t requests;  // output, bindings
  } rows[] = {
      {"<r><e>text</e></r>", 1},
      {"<r xmlns='urn:d'><e>text</e></r>", 2},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.source);
    parsed doc(w.source);
    ASSERT_NE(doc.get(), nullptr);
    qel_mem_fail_at(0);
    result r = serialize(doc.get(), 0);
    EXPECT_EQ(qel_mem_requests(), w.requests);
    EXPECT_EQ(r.status, QEL_OK);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// qel_serialize_to: the same text in pieces, and a sink that stops early
// ---------------------------------------------------------------------------

namespace {

struct pieces {
  std::string text;
  size_t calls = 0;
  size_t empty_calls = 0;
  size_t stop_after = 0;  // calls before answering QEL_DONE; 0: never
};

qel_status collect(void *user, const char *data, size_t len) {
  pieces *p = static_cast<pieces *>(user);
  p->text.append(data, len);
  ++p->calls;
  if (len == 0) ++p->empty_calls;
  return p->stop_after != 0 && p->calls >= p->stop_after ? QEL_DONE : QEL_OK;
}

// Streams node with every chunk size of the table and requires the joined
// pieces to be the whole text of qel_serialize.
void check_streamed(const qel_document *doc, uint32_t node) {
  const result whole = serialize(doc, node);
  ASSERT_EQ(whole.status, QEL_OK);
  for (size_t chunk : {size_t(0), size_t(1), size_t(300), size_t(4096)}) {
    SCOPED_TRACE(chunk);
    pieces p;
    EXPECT_EQ(qel_serialize_to(doc, node, chunk, collect, &p), QEL_OK);
    EXPECT_TRUE(p.text == whole.text);
    EXPECT_EQ(p.empty_calls, 0u);
  }
}

}  // namespace

TEST(SerializeTo, PiecesJoinToTheWholeText) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    parsed doc(doc_generator(seed).document());
    ASSERT_NE(doc.get(), nullptr);
    check_streamed(doc.get(), 0);
    check_streamed(doc.get(), qel_root(doc.get()));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The "]]>" rule must see the brackets that went to the sink in an earlier
// piece: runs that fill the 256-byte buffer exactly, runs long enough to be
// handed over in place, and brackets split between the two.
TEST(SerializeTo, GreaterThanAfterBracketsAcrossPieces) {
  const std::string fill(254, 'a');
  const std::string big(1000, 'b');
  const std::vector<std::vector<std::string>> rows = {
      {fill + "]]", ">"},     {fill + "]", "]>"},    {fill + "a]", "]", ">"},
      {big + "]]", ">"},      {big + "]", "]", ">"}, {big, "]]", ">"},
      {"]", big + "]", ">x"}, {fill + "a]", big},    {"]]", big},
  };
  for (const auto &texts : rows) {
    built b;
    uint32_t r = b.element(0, "", "r", "");
    for (const std::string &t : texts) b.text(r, t);
    SCOPED_TRACE(serialize(b.get(), r).text.substr(0, 40));
    pieces p;
    ASSERT_EQ(qel_serialize_to(b.get(), r, 1, collect, &p), QEL_OK);
    EXPECT_TRUE(p.text == serialize(b.get(), r).text);
  }
}

TEST(SerializeTo, ArgumentsAndNodesOutsideTheDocument) {
  parsed doc("<r><e/></r>");
  pieces p;
  EXPECT_EQ(qel_serialize_to(nullptr, 0, 0, collect, &p),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_serialize_to(doc.get(), 0, 0, nullptr, &p),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(
      qel_serialize_to(doc.get(), qel_node_count(doc.get()), 0, collect, &p),
      QEL_OK);
  EXPECT_EQ(qel_serialize_to(doc.get(), QEL_NONE, 0, collect, &p), QEL_OK);
  EXPECT_EQ(p.calls, 0u);
}

// A sink that has seen enough stops the walk at once, whatever the size of
// what is left: the status it answers comes back, and it is not called
// again.
TEST(SerializeTo, SinkStopsTheWalk) {
  std::string xml = "<r>";
  for (int i = 0; i < 100000; ++i) xml += "<e>text</e>";
  xml += "</r>";
  parsed doc(xml);
  ASSERT_NE(doc.get(), nullptr);
  const result whole = serialize(doc.get(), 0);
  for (size_t stop_after : {size_t(1), size_t(2), size_t(5)}) {
    SCOPED_TRACE(stop_after);
    pieces p;
    p.stop_after = stop_after;
    EXPECT_EQ(qel_serialize_to(doc.get(), 0, 1, collect, &p), QEL_DONE);
    EXPECT_EQ(p.calls, stop_after);
    EXPECT_LE(p.text.size(), stop_after * 256 + 64);
    EXPECT_EQ(whole.text.compare(0, p.text.size(), p.text), 0);
  }
  // Any non-zero answer is passed through unchanged.
  struct local {
    static qel_status cancel(void *, const char *, size_t) {
      return QEL_ERR_CANCELLED;
    }
  };
  EXPECT_EQ(qel_serialize_to(doc.get(), 0, 0, local::cancel, nullptr),
            QEL_ERR_CANCELLED);
}

// A long text run is handed over where it lies, in pieces of at least the
// buffer's size that point into the document, not copied through the
// buffer; a sink that stops after the first piece stops the scan there too.
TEST(SerializeTo, LongRunsAreHandedOverInPlace) {
  built b;
  uint32_t r = b.element(0, "", "r", "");
  const std::string run(1 << 22, 'x');
  uint32_t t = b.text(r, run);
  const qel_slice stored = qel_node_text(b.get(), t);
  struct seen {
    size_t pieces = 0, in_place = 0, bytes = 0, stop_after = 0;
    const char *from = nullptr, *to = nullptr;
    static qel_status note(void *user, const char *data, size_t len) {
      seen *s = static_cast<seen *>(user);
      ++s->pieces;
      s->bytes += len;
      if (data >= s->from && data + len <= s->to) ++s->in_place;
      return s->stop_after != 0 && s->pieces >= s->stop_after ? QEL_DONE
                                                              : QEL_OK;
    }
  };
  seen all;
  all.from = stored.data;
  all.to = stored.data + stored.len;
  EXPECT_EQ(qel_serialize_to(b.get(), r, 0, seen::note, &all), QEL_OK);
  EXPECT_EQ(all.bytes, run.size() + 7);
  // "<r>", then the run in place, then "</r>"
  EXPECT_EQ(all.in_place, all.pieces - 2);
  EXPECT_LE(all.pieces, 2 + run.size() / 65536);

  seen first;
  first.from = all.from;
  first.to = all.to;
  first.stop_after = 2;
  EXPECT_EQ(qel_serialize_to(b.get(), r, 0, seen::note, &first), QEL_DONE);
  EXPECT_EQ(first.pieces, 2u);
  EXPECT_LE(first.bytes, size_t(3 + 65536));
}

// A node that cannot be written fails as with qel_serialize; what reached
// the sink is a beginning of the text before it.
TEST(SerializeTo, FailuresKeepWhatWasHandedOver) {
  built b;
  uint32_t r = b.element(0, "", "r", "");
  b.text(r, std::string(3000, 'a'));
  b.comment(r, "a--b");
  pieces p;
  EXPECT_EQ(qel_serialize_to(b.get(), r, 1, collect, &p), QEL_ERR_INVALID_XML);
  const std::string before = "<r>" + std::string(3000, 'a');
  EXPECT_EQ(before.compare(0, p.text.size(), p.text), 0);
  EXPECT_GE(p.text.size(), size_t(3000));
}

TEST(SerializeTo, AllocationFailuresLeaveNothingBehind) {
  parsed doc(doc_generator(7).document());
  ASSERT_NE(doc.get(), nullptr);
  const std::string whole = serialize(doc.get(), 0).text;
  const int64_t live_before = qel_mem_live();
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    pieces p;
    qel_mem_fail_at(n);
    const qel_status status = qel_serialize_to(doc.get(), 0, 1, collect, &p);
    qel_mem_fail_at(0);
    EXPECT_EQ(qel_mem_live(), live_before);
    if (status == QEL_OK) {
      EXPECT_TRUE(p.text == whole);
      break;
    }
    ASSERT_EQ(status, QEL_ERR_MEMORY);
    EXPECT_EQ(whole.compare(0, p.text.size(), p.text), 0);
    ASSERT_LT(n, 1000u);
  }
}
