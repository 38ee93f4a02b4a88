// Shared by the streaming targets: control bytes, the names a document
// uses, record paths, predicates and fields drawn from the control bytes
// with those names, and the answer of the tree for a record path.
//
// The expressions drawn here look only at the record's own content and at
// its ancestors' names and attributes: that is all a record's small document
// holds in a stream (its ancestors are copies without their other
// children), so on these the stream and the tree must agree.
#ifndef QELML_FUZZ_GEN_H
#define QELML_FUZZ_GEN_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "qelml.h"

namespace fuzzgen {

using Rows = std::vector<std::vector<std::string>>;

// The control bytes, read one after another; 0 past their end.
struct Control {
  const uint8_t *p;
  size_t n;
  size_t i = 0;
  Control(const uint8_t *data, size_t len) : p(data), n(len) {}
  uint8_t next() { return i < n ? p[i++] : 0; }
};

bool name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c >= 0x80;
}
bool name_char(unsigned char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Local names of elements ("<name" or "<p:name") and attributes (" name="),
// scanned from the bytes whether or not they parse, at most 12 of each, in
// order of appearance; a few defaults when there are none.
struct Names {
  std::vector<std::string> elements, attributes;
  std::string uri = "urn:none";  // the first namespace declared, if any
  // The one binding of the record paths: qz9 for uri.
  const char *prefix_c[1] = {"qz9"};
  const char *uri_c[1] = {nullptr};
  qel_xpath_binding xb;
  Names() = default;
  Names(const Names &) = delete;  // the binding points into uri
  void bind() {
    uri_c[0] = uri.c_str();
    xb = qel_xpath_binding{{"qz9", 3}, {uri.data(), uri.size()}};
  }
  const std::string &element(uint8_t k) const {
    return elements[k % elements.size()];
  }
  const std::string &attribute(uint8_t k) const {
    return attributes[k % attributes.size()];
  }
};

void add_name(std::vector<std::string> *to, std::string name) {
  const size_t colon = name.rfind(':');
  if (colon != std::string::npos) name = name.substr(colon + 1);
  if (name.empty() || !name_start((unsigned char)name[0])) return;
  if (name == "xmlns") return;
  if (to->size() < 12 && std::find(to->begin(), to->end(), name) == to->end())
    to->push_back(name);
}

void scan_names(const char *doc, size_t len, Names *to) {
  Names &out = *to;
  for (size_t i = 0; i + 1 < len; ++i) {
    const unsigned char c = (unsigned char)doc[i];
    const bool element = c == '<';
    const bool attribute = c == ' ' || c == '\t' || c == '\n';
    if (!element && !attribute) continue;
    size_t j = i + 1;
    while (j < len && j - i < 40 &&
           (name_char((unsigned char)doc[j]) || doc[j] == ':'))
      ++j;
    if (j == i + 1) continue;
    std::string name(doc + i + 1, j - i - 1);
    if (name.compare(0, 5, "xmlns") == 0) {
      // xmlns="uri" or xmlns:p="uri": the first URI binds prefix q.
      if (out.uri == "urn:none" && j + 2 < len && doc[j] == '=' &&
          (doc[j + 1] == '"' || doc[j + 1] == '\'')) {
        const char quote = doc[j + 1];
        size_t k = j + 2;
        while (k < len && k - j < 80 && doc[k] != quote && doc[k] != '<' &&
               doc[k] != '&')
          ++k;
        if (k < len && doc[k] == quote && k > j + 2)
          out.uri.assign(doc + j + 2, k - j - 2);
      }
      continue;
    }
    if (element) {
      add_name(&out.elements, name);
    } else if (j < len && doc[j] == '=') {
      add_name(&out.attributes, name);
    }
  }
  if (out.elements.empty()) out.elements = {"r", "a", "b"};
  if (out.attributes.empty()) out.attributes = {"id", "x"};
  out.bind();
}

const char *const kLiterals[] = {"1", "a", "", "x y", "true", "2024-01-02"};

std::string literal(uint8_t k) {
  return std::string("'") + kLiterals[k % 6] + "'";
}

// A boolean test of the record.
std::string predicate(Control &c, const Names &nm) {
  const uint8_t form = c.next(), a = c.next(), b = c.next();
  const std::string A = nm.attribute(a), E = nm.element(b);
  switch (form % 16) {
    case 14:
      return "position() = 1";  // refused: a record's position
    case 15:
      return std::to_string(a % 3);  // refused likewise
    case 0:
      return "@" + A;
    case 1:
      return "@" + A + "=" + literal(b);
    case 2:
      return E;
    case 3:
      return "not(" + E + ")";
    case 4:
      return "count(" + E + ") > " + std::to_string(a % 3);
    case 5:
      return E + "/@" + A;
    case 6:
      return "string-length(.) > " + std::to_string(a % 8);
    case 7:
      return "ancestor::" + E;
    case 8:
      return "@" + A + " and " + E;
    case 9:
      return "contains(., " + literal(b) + ")";
    case 10:
      return ".//" + E + "[@" + A + "]";
    case 11:
      return "number(@" + A + ") = " + std::to_string(b % 4);
    case 12:
      return "*";
    default:
      return "normalize-space(" + E + ") != ''";
  }
}

// A field of the record.
std::string field(Control &c, const Names &nm) {
  const uint8_t form = c.next(), a = c.next(), b = c.next();
  const std::string A = nm.attribute(a), E = nm.element(b),
                    F = nm.element((uint8_t)(a + 1));
  switch (form % 24) {
    case 0:
      return ".";
    case 1:
      return "@" + A;
    case 2:
      return E;
    case 3:
      return E + "/@" + A;
    case 4:
      return ".//" + E;
    case 5:
      return E + "[2]";
    case 6:
      return E + "[last()]";
    case 7:
      return "count(" + E + ")";
    case 8:
      return "name()";
    case 9:
      return "name(*[1])";
    case 10:
      return "concat(@" + A + ", '|', " + E + ")";
    case 11:
      return "normalize-space(.)";
    case 12:
      return "ancestor::*[1]/@" + A;
    case 13:
      return "ancestor::" + E + "/@" + A;
    case 14:
      return E + "[@" + A + "]";
    case 15:
      return "*[1]";
    case 16:
      return "text()";
    case 17:
      return "sum(.//@" + A + ")";
    case 18:
      return "count(.//*)";
    case 19:
      return "local-name(@*)";
    case 20:
      return E + " | " + F;
    case 21:
      return "@*";
    case 22:
      return E + "/" + F;
    default:
      return "count(ancestor::*)";
  }
}

// A record path for the stream and the same selection as a tree
// expression (whose nested matches the caller drops).
struct RecordPath {
  std::string stream, tree;
};

RecordPath record_path(Control &c, const Names &nm) {
  const uint8_t form = c.next(), a = c.next(), b = c.next(), preds = c.next();
  const std::string N = nm.element(a), M = nm.element(b);
  RecordPath r;
  switch (form % 9) {
    case 6:
      r.stream = "qz9:" + N;
      r.tree = "//qz9:" + N;
      break;
    case 7:
      r.stream = M + "/qz9:*";
      r.tree = "//" + M + "/qz9:*";
      break;
    case 8:
      r.stream = "zz:" + N;
      r.tree = "//zz:" + N;
      break;  // unbound
    case 0:
      r.stream = N;
      r.tree = "//" + N;
      break;
    case 1:
      r.stream = "//" + N;
      r.tree = "//" + N;
      break;
    case 2:
      r.stream = M + "/" + N;
      r.tree = "//" + M + "/" + N;
      break;
    case 3:
      r.stream = "/" + nm.elements[0] + "/" + N;
      r.tree = r.stream;
      break;
    case 4:
      r.stream = "*";
      r.tree = "//*";
      break;
    default:
      r.stream = M + "//" + N;
      r.tree = "//" + M + "//" + N;
      break;
  }
  for (uint8_t k = 0; k < preds % 3; ++k) {
    const std::string p = "[" + predicate(c, nm) + "]";
    r.stream += p;
    r.tree += p;
  }
  return r;
}

// The record nodes the tree selects for a tree expression: its elements
// without an ancestor in the same set, in document order.  False when the
// expression does not compile or evaluate on the tree.
bool tree_records(const qel_document *doc, const std::string &expr,
                  const qel_xpath_binding *bind, uint64_t n_bind,
                  std::vector<uint32_t> *out) {
  out->clear();
  qel_xpath *x = nullptr;
  qel_xpath_error e;
  if (qel_xpath_compile(&x, expr.data(), expr.size(), bind, n_bind, &e) !=
      QEL_OK)
    return false;
  qel_xpath_eval *ev = nullptr;
  CHECK(qel_xpath_eval_new(&ev) == QEL_OK);
  const qel_xpath_item *items = nullptr;
  uint64_t count = 0;
  const qel_status st = qel_xpath_nodes(ev, x, doc, 0, &items, &count, &e);
  if (st == QEL_OK) {
    std::vector<uint32_t> all;
    for (uint64_t i = 0; i < count; ++i)
      if (QEL_XPATH_ITEM_ATTR(items[i]) == 0 &&
          qel_node_kind(doc, QEL_XPATH_ITEM_NODE(items[i])) == QEL_NODE_ELEMENT)
        all.push_back(QEL_XPATH_ITEM_NODE(items[i]));
    std::vector<uint8_t> in(qel_node_count(doc), 0);
    for (uint32_t n : all) in[n] = 1;
    for (uint32_t n : all) {
      bool nested = false;
      for (uint32_t a = qel_parent(doc, n); a != QEL_NONE && !nested;
           a = qel_parent(doc, a))
        nested = in[a] != 0;
      if (!nested) out->push_back(n);
    }
  }
  qel_xpath_eval_free(ev);
  qel_xpath_free(x);
  return st == QEL_OK;
}

// One cell: "\x01" for a field that selected nothing, else its bytes.
const char kAbsent[] = "\x01<absent>";

// The fields of each record on the tree, as the stream would give them.
bool tree_rows(const qel_document *doc, const std::vector<uint32_t> &records,
               const std::vector<std::string> &fields,
               const qel_xpath_binding *bind, uint64_t n_bind,
               std::vector<std::vector<std::string>> *out) {
  out->clear();
  std::vector<qel_xpath *> xs;
  bool ok = true;
  for (const std::string &f : fields) {
    qel_xpath *x = nullptr;
    qel_xpath_error e;
    if (qel_xpath_compile(&x, f.data(), f.size(), bind, n_bind, &e) != QEL_OK)
      ok = false;
    xs.push_back(x);
  }
  qel_xpath_eval *ev = nullptr;
  CHECK(qel_xpath_eval_new(&ev) == QEL_OK);
  for (size_t r = 0; ok && r < records.size(); ++r) {
    std::vector<std::string> row;
    for (qel_xpath *x : xs) {
      qel_slice v;
      int32_t empty = 0;
      qel_xpath_error e;
      if (qel_xpath_string(ev, x, doc, records[r], &v, &empty, &e) != QEL_OK) {
        ok = false;
        break;
      }
      row.push_back(empty ? std::string(kAbsent) : std::string(v.data, v.len));
    }
    out->push_back(row);
  }
  qel_xpath_eval_free(ev);
  for (qel_xpath *x : xs) qel_xpath_free(x);
  return ok;
}

}  // namespace fuzzgen

#endif  // QELML_FUZZ_GEN_H
