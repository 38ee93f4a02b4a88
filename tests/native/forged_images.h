// Forged document images: documents the parser built, then changed in
// memory in one way the parser can never produce, so that saving them gives
// images with a valid checksum and only the document verifier can refuse
// them.  Each case names the reason the restore must give.  The native tests
// run the table; fuzz/make_image_seeds.cpp writes its images as the seeds of
// the fuzz_image target.
#ifndef QELML_TESTS_FORGED_IMAGES_H
#define QELML_TESTS_FORGED_IMAGES_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"

namespace forged {

// Writes s over the len bytes at off; the lengths must agree, since the
// strings around it stay where they are.
inline void overwrite(qel_document *d, uint32_t off, uint32_t len,
                      const char *s, size_t n) {
  // Aborts on a length mismatch, because a longer or shorter write would run into the neighbouring
  // strings or leave the old terminator in place.
  if (n != len) std::abort();
  std::memcpy(d->pool + off, s, n);
}

// Takes the length from the literal's array size minus its final terminator, so only the text's
// own bytes are counted.
template <size_t N>
void overwrite(qel_document *d, uint32_t off, uint32_t len,
               const char (&s)[N]) {
  overwrite(d, off, len, s, N - 1);
}

// Lengths are compared first, so memcmp never reads past the stored string; s must be
// NUL-terminated.
inline bool equals(const qel_document *d, uint32_t off, uint32_t len,
                   const char *s) {
  return std::strlen(s) == len && std::memcmp(d->pool + off, s, len) == 0;
}

// The name whose local name (and prefix, when given) is as written.
inline qel_name_rec &name(qel_document *d, const char *local,
                          const char *prefix = "") {
  // Returns the first record whose local name and prefix both match; the default "" prefix matches
  // only unprefixed names. It aborts when none matches, since the case's xml then does not fit its
  // damage.
  for (uint32_t i = 0; i < d->name_count; ++i) {
    qel_name_rec &m = d->names[i];
    if (equals(d, m.local_off, m.local_len, local) &&
        equals(d, m.prefix_off, m.prefix_len, prefix))
      return m;
  }
  std::abort();
}

// The declaration record binding a prefix.
inline qel_ns_decl_rec &decl(qel_document *d, const char *prefix) {
  // Returns the first declaration with that prefix and aborts when none has it.
  for (uint32_t i = 0; i < d->decl_count; ++i)
    if (equals(d, d->decls[i].prefix_off, d->decls[i].prefix_len, prefix))
      return d->decls[i];
  std::abort();
}

// One case: a label, the input to parse, a change made in memory to the built document, and the
// refusal text the restore must give.
struct forgery {
  const char *what;
  const char *xml;
  void (*damage)(qel_document *);
  const char *reason;
};

// Built once on first use and shared by the native tests and the seed writer.
inline const std::vector<forgery> &cases() {
  static const std::vector<forgery> table = {
      {"markup in an element name",
       "<r><aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/></r>",
       [](qel_document *d) {
         // The replacement is exactly as long as the 36-byte name, so overwrite accepts it and the
         // pool stays laid out as before.
         qel_name_rec &m = name(d, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
         overwrite(d, m.local_off, m.local_len,
                   "x onclick=\"evil()\"><script>a</script");
       },
       "a name is not an XML name"},
      {"two root elements", "<r/><?p?>",
       [](qel_document *d) {
         // Nodes are 0 document, 1 r, 2 the instruction. Making node 2 an element gives the
         // document two element children; its text offset is zeroed because elements carry no
         // text, leaving that one fault.
         d->nodes[2].kind = QEL_NODE_ELEMENT;
         d->nodes[2].text_off = 0;
       },
       "it has two root elements"},
      {"text outside the root element", "<!--c--><r/>",
       [](qel_document *d) { d->nodes[1].kind = QEL_NODE_TEXT; },
       "it has text outside the root element"},
      {"two texts side by side", "<r>a<!--c-->b</r>",
       [](qel_document *d) { d->nodes[3].kind = QEL_NODE_TEXT; },
       "two text nodes follow each other"},
      {"an empty text", "<r>a</r>",
       [](qel_document *d) {
         // The offset still points at a NUL inside the pool, so emptiness is the only fault.
         d->nodes[2].text_off += 1;  // the NUL after "a"
         d->nodes[2].text_len = 0;
       },
       "a text node is empty"},
      {"duplicate attributes", "<r a='1' b='2'/>",
       [](qel_document *d) { d->attrs[1].name = d->attrs[0].name; },
       "an element has two attributes of the same name"},
      {"duplicate attributes among many",
       "<r a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9=''/>",
       [](qel_document *d) { d->attrs[9].name = d->attrs[3].name; },
       "an element has two attributes of the same name"},
      {"duplicate attributes among more than sixteen",
       "<r a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' b0='' "
       "b1='' b2='' b3='' b4='' b5='' b6='' b7='' b8='' b9=''/>",
       [](qel_document *d) { d->attrs[17].name = d->attrs[2].name; },
       "an element has two attributes of the same name"},
      {"one namespace and local name among more than sixteen",
       "<r xmlns:p='urn:u' xmlns:q='urn:u' p:x='' a0='' a1='' a2='' a3='' "
       "a4='' a5='' a6='' a7='' a8='' a9='' b0='' b1='' b2='' b3='' b4='' "
       "b5='' b6='' b7='' b8='' b9='' q:y=''/>",
       [](qel_document *d) {
         // p and q both bind urn:u, so renaming q:y to q:x gives two attributes with one namespace
         // and one local name.
         qel_name_rec &m = name(d, "y", "q");
         overwrite(d, m.local_off, m.local_len, "x");
       },
       "an element has two attributes of the same name"},
      {"a prefix for two namespaces among more than sixteen",
       "<r xmlns:p='urn:1' xmlns:q='urn:2' p:x='' a0='' a1='' a2='' a3='' "
       "a4='' a5='' a6='' a7='' a8='' a9='' b0='' b1='' b2='' b3='' b4='' "
       "b5='' b6='' b7='' b8='' b9='' q:y=''/>",
       [](qel_document *d) {
         // q:y becomes p:y while keeping urn:2, but p:x on the same element is in urn:1.
         qel_name_rec &m = name(d, "y", "q");
         overwrite(d, m.prefix_off, m.prefix_len, "p");
       },
       "a prefix stands for two namespaces on one element"},
      {"attributes with one namespace and local name",
       "<r xmlns:p='urn:u' xmlns:q='urn:u' p:a='1' q:b='2'/>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "b", "q");
         overwrite(d, m.local_off, m.local_len, "a");
       },
       "an element has two attributes of the same name"},
      {"an attribute named xmlns", "<r xmlnt='urn:x'/>",
       [](qel_document *d) {
         // "xmlnt" has the 5 bytes of "xmlns", so the parser takes it as an ordinary attribute and
         // the rename fits.
         qel_name_rec &m = name(d, "xmlnt");
         overwrite(d, m.local_off, m.local_len, "xmlns");
       },
       "an attribute is named xmlns"},
      {"an attribute named xmlns:p", "<r xmlns:xmlnt='urn:x' xmlnt:p='u'/>",
       [](qel_document *d) {
         // The declared prefix xmlnt is renamed in the name record only.
         qel_name_rec &m = name(d, "p", "xmlnt");
         overwrite(d, m.prefix_off, m.prefix_len, "xmlns");
       },
       "a name has the prefix xmlns"},
      {"an element prefixed xmlns", "<xmlnt:r xmlns:xmlnt='urn:x'/>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "r", "xmlnt");
         overwrite(d, m.prefix_off, m.prefix_len, "xmlns");
       },
       "a name has the prefix xmlns"},
      {"a prefix bound to two namespaces",
       "<r xmlns:p='urn:1' xmlns:q='urn:2' p:a='1' q:b='2'/>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "b", "q");
         overwrite(d, m.prefix_off, m.prefix_len, "p");
       },
       "a prefix stands for two namespaces on one element"},
      {"xml bound to another namespace", "<r xml:lang='en'/>",
       [](qel_document *d) {
         // Only the last byte changes, so the length matches and the prefix xml points to a
         // namespace differing from the XML one by one character.
         qel_name_rec &m = name(d, "lang", "xml");
         overwrite(d, m.uri_off, m.uri_len,
                   "http://www.w3.org/XML/1998/namespacf");
       },
       "the prefix xml and the XML namespace do not go together"},
      {"xml declared for another namespace",
       "<r xmlns:xml='http://www.w3.org/XML/1998/namespace' a='xml:x'/>",
       [](qel_document *d) {
         // The parser accepts a declaration binding xml to its own namespace; changing that URI by
         // one byte breaks the pairing.
         qel_ns_decl_rec &r = decl(d, "xml");
         overwrite(d, r.uri_off, r.uri_len,
                   "http://www.w3.org/XML/1998/namespacf");
       },
       "the prefix xml and the XML namespace do not go together"},
      {"a prefix without a namespace", "<p:r xmlns:p='u'/>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "r", "p");
         // The URI now points to the NUL ending the prefix, so it is an empty string that still
         // ends on a NUL.
         m.uri_off = m.prefix_off + m.prefix_len;  // the prefix's NUL
         m.uri_len = 0;
       },
       "a name has a prefix but no namespace"},
      {"an unprefixed attribute in a namespace", "<r xmlns:p='urn:u' p:a='1'/>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "a", "p");
         // The prefix moves to the NUL after the local name, leaving an empty prefix while the URI
         // stays.
         m.prefix_off = m.local_off + m.local_len;
         m.prefix_len = 0;
       },
       "an unprefixed attribute has a namespace"},
      {"a name in the xmlns namespace",
       "<p:r xmlns:p='http://www.w3.org/2000/xmlnt/'/>",
       [](qel_document *d) {
         // The declared URI differs from the xmlns namespace by one byte of equal length, so the
         // rewrite fits.
         qel_name_rec &m = name(d, "r", "p");
         overwrite(d, m.uri_off, m.uri_len, "http://www.w3.org/2000/xmlns/");
       },
       "a name is in the xmlns namespace"},
      {"a namespace other than the declared one",
       "<p:r xmlns:p='urn:1' a='p:x'/>",
       [](qel_document *d) {
         // Only the name record changes; the declaration still says urn:1.
         qel_name_rec &m = name(d, "r", "p");
         overwrite(d, m.uri_off, m.uri_len, "urn:2");
       },
       "a name's namespace is not the one its prefix is bound to"},
      {"an attribute's namespace other than its element declares",
       "<r xmlns:q='urn:2' q:a='q:x'/>",
       [](qel_document *d) {
         // The attribute's URI becomes urn:3 while its element's declaration still binds q to
         // urn:2.
         qel_name_rec &m = name(d, "a", "q");
         overwrite(d, m.uri_off, m.uri_len, "urn:3");
       },
       "a name's namespace is not the one its prefix is bound to"},
      {"one prefix declared twice on an element",
       "<r xmlns:p='urn:u' xmlns:q='urn:u' a='p:x q:y'/>",
       [](qel_document *d) {
         // Renaming the declaration of q to p leaves the element with two declarations of p.
         qel_ns_decl_rec &r = decl(d, "q");
         overwrite(d, r.prefix_off, r.prefix_len, "p");
       },
       "an element declares one prefix twice"},
      {"a declaration that undeclares a prefix", "<r xmlns:p='urn:u' a='p:x'/>",
       [](qel_document *d) {
         qel_ns_decl_rec &r = decl(d, "p");
         // Offset and length 0 make the declared namespace empty.
         r.uri_off = 0;
         r.uri_len = 0;
       },
       "a namespace declaration undeclares a prefix"},
      {"a declaration of the prefix xmlns",
       "<r xmlns:xmlnt='urn:u' a='xmlnt:x'/>",
       [](qel_document *d) {
         // "xmlnt" and "xmlns" are both 5 bytes, so the declaration's prefix can be rewritten in
         // place.
         qel_ns_decl_rec &r = decl(d, "xmlnt");
         overwrite(d, r.prefix_off, r.prefix_len, "xmlns");
       },
       "a namespace declaration binds the prefix xmlns"},
      {"a colon in a local name", "<r><abc/></r>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "abc");
         overwrite(d, m.local_off, m.local_len, "a:c");
       },
       "a name is not an XML name"},
      {"a name starting with a digit", "<r><abc/></r>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "abc");
         overwrite(d, m.local_off, m.local_len, "1bc");
       },
       "a name is not an XML name"},
      {"invalid UTF-8 in a name", "<r><ab/></r>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "ab");
         // C3 starts a two-byte sequence, but 28 is not a continuation byte.
         overwrite(d, m.local_off, m.local_len, "\xC3\x28");
       },
       "a name is not an XML name"},
      {"a control character in a name", "<r><ab/></r>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "ab");
         overwrite(d, m.local_off, m.local_len, "a\x01");
       },
       "a name is not an XML name"},
      {"invalid UTF-8 in a text", "<r>ab</r>",
       [](qel_document *d) {
         overwrite(d, d->nodes[2].text_off, 2, "\xC0\xAF");  // overlong "/"
       },
       "a text is not valid UTF-8"},
      {"a surrogate in a text", "<r>abc</r>",
       [](qel_document *d) {
         // Three bytes, like "abc"; ED A0 80 is the UTF-8 form of the surrogate U+D800.
         overwrite(d, d->nodes[2].text_off, 3, "\xED\xA0\x80");
       },
       "a text is not valid UTF-8"},
      {"a NUL in a text", "<r>abc</r>",
       [](qel_document *d) {
         // The length is passed directly, so the NUL in the middle is copied along with the other
         // bytes.
         overwrite(d, d->nodes[2].text_off, 3, "a\0c", 3);
       },
       "a text holds a character XML does not allow"},
      {"U+FFFE in a text", "<r>abc</r>",
       [](qel_document *d) {
         // EF BF BE is the UTF-8 form of U+FFFE, replacing the three bytes of "abc".
         overwrite(d, d->nodes[2].text_off, 3, "\xEF\xBF\xBE");
       },
       "a text holds a character XML does not allow"},
      {"a control character in an attribute value", "<r a='xy'/>",
       [](qel_document *d) { overwrite(d, d->attrs[0].value_off, 2, "x\x01"); },
       "an attribute value holds a character XML does not allow"},
      {"a control character in a namespace name", "<p:r xmlns:p='urn:u'/>",
       [](qel_document *d) {
         qel_name_rec &m = name(d, "r", "p");
         // "urn:\x1B" is 5 bytes, like "urn:u".
         overwrite(d, m.uri_off, m.uri_len, "urn:\x1B");
       },
       "a namespace name holds a character XML does not allow"},
      {"\"--\" in a comment", "<r><!--abc--></r>",
       [](qel_document *d) { overwrite(d, d->nodes[2].text_off, 3, "a--"); },
       "a comment ends with \"-\""},
      {"\"--\" inside a comment", "<r><!--abc--></r>",
       [](qel_document *d) { overwrite(d, d->nodes[2].text_off, 3, "--c"); },
       "a comment holds \"--\""},
      {"\"?>\" in an instruction", "<r><?t abc?></r>",
       [](qel_document *d) { overwrite(d, d->nodes[2].text_off, 3, "a?>"); },
       "a processing instruction's data holds \"?>\""},
      {"an instruction's data starting with a space", "<r><?t abc?></r>",
       [](qel_document *d) { overwrite(d, d->nodes[2].text_off, 3, " bc"); },
       "a processing instruction's data starts with white space"},
      {"an instruction targeting xml", "<r><?xmm d?></r>",
       [](qel_document *d) {
         // "XmL" is 3 bytes like "xmm" and differs from "xml" only in case.
         qel_name_rec &m = name(d, "xmm");
         overwrite(d, m.local_off, m.local_len, "XmL");
       },
       "a processing instruction's target is not allowed"},
      {"a name stored twice", "<r><s/></r>",
       [](qel_document *d) {
         // The second name becomes a copy of r's, so two records have equal parts.
         qel_name_rec &m = name(d, "s");
         overwrite(d, m.local_off, m.local_len, "r");
       },
       "a name is stored twice"},
      {"a malformed XML declaration", "<?xml version='1.0'?><r/>",
       [](qel_document *d) {
         // "1<0" keeps the 3 bytes of "1.0".
         overwrite(d, d->version_off, d->version_len, "1<0");
       },
       "its XML declaration is malformed"},
  };
  return table;
}

// The image of the case's document after its damage; empty when the
// document does not parse (a fault of the table).
inline std::vector<unsigned char> image_of(const forgery &f) {
  qel_document *doc = nullptr;
  std::vector<unsigned char> image;
  // Parses with null for the last two arguments; on failure no image is made and nothing is freed.
  if (qel_tree_parse(&doc, f.xml, std::strlen(f.xml), nullptr, nullptr) !=
      QEL_OK)
    return image;
  f.damage(doc);
  // The size comes from the damaged document; a zero size or a failed save leaves the image empty.
  image.resize(qel_document_saved_size(doc));
  if (image.empty() ||
      qel_document_save(doc, image.data(), image.size()) != QEL_OK)
    image.clear();
  // Freed whether or not the save worked, so every path that parsed releases the document.
  qel_document_free(doc);
  return image;
}

}  // namespace forged

#endif  // QELML_TESTS_FORGED_IMAGES_H
