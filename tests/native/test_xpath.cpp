// XPath: compilation faults with positions, the axes, functions and
// comparison rules against small documents, namespaces, bounds (length,
// nesting, work budget), very deep and very wide documents, and forced
// allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"

namespace {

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

std::vector<qel_xpath_binding> bindings(
    const std::vector<std::pair<std::string, std::string>> &ns) {
  std::vector<qel_xpath_binding> out;
  for (const auto &p : ns)
    out.push_back({{p.first.data(), p.first.size()},
                   {p.second.data(), p.second.size()}});
  return out;
}

std::string qname(const qel_qname &q) {
  std::string s;
  if (q.prefix.len) s = std::string(q.prefix.data, q.prefix.len) + ":";
  return s + std::string(q.local.data, q.local.len);
}

// One line per item: element names as written, @name=value for attributes,
// t:TEXT, c:TEXT, pi:TARGET and / for the document node.
std::string show_item(const qel_document *doc, qel_xpath_item it) {
  uint32_t node = QEL_XPATH_ITEM_NODE(it);
  uint32_t attr = QEL_XPATH_ITEM_ATTR(it);
  if (attr) {
    qel_attr a = qel_attr_at(doc, node, attr - 1);
    return "@" + qname(a.name) + "=" + std::string(a.value.data, a.value.len);
  }
  qel_slice t = qel_node_text(doc, node);
  switch (qel_node_kind(doc, node)) {
    case QEL_NODE_DOCUMENT: return "/";
    case QEL_NODE_ELEMENT: return qname(qel_node_name(doc, node));
    case QEL_NODE_TEXT: return "t:" + std::string(t.data, t.len);
    case QEL_NODE_COMMENT: return "c:" + std::string(t.data, t.len);
    default: return "pi:" + qname(qel_node_name(doc, node));
  }
}

struct Runner {
  const qel_document *doc;
  uint32_t context;
  std::vector<std::pair<std::string, std::string>> ns;
  uint64_t budget = 0;

  qel_xpath *compile(const std::string &expr, qel_xpath_error *err) {
    auto b = bindings(ns);
    qel_xpath *xp = nullptr;
    qel_xpath_compile(&xp, expr.data(), expr.size(), b.data(), b.size(), err);
    return xp;
  }

  // Node-set results as "a b @id=1", others as string(); faults as
  // "error: MESSAGE".
  std::string run(const std::string &expr) {
    qel_xpath_error err;
    qel_xpath *xp = compile(expr, &err);
    if (!xp) return std::string("error: ") + err.message;
    qel_xpath_eval *ev = nullptr;
    EXPECT_EQ(qel_xpath_eval_new(&ev), QEL_OK);
    qel_xpath_set_budget(ev, budget);
    std::string out;
    if (qel_xpath_type(xp) == QEL_XPATH_NODESET) {
      const qel_xpath_item *items;
      uint64_t n;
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
    qel_xpath_eval_free(ev);
    qel_xpath_free(xp);
    return out;
  }
};

struct Case {
  const char *expr;
  const char *want;
};

void check_table(Runner &r, const std::vector<Case> &cases) {
  for (const Case &c : cases) EXPECT_EQ(r.run(c.expr), c.want) << c.expr;
}

}  // namespace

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
