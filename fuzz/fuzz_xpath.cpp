// Fuzz target for the XPath compiler and evaluator.
//
// Input: one control byte (work budget 1,000 to 64,000 units), then the
// expression up to the first NUL byte, then the document.  A document that
// does not parse is replaced by a fixed one with namespaces, attributes,
// text, a comment and a processing instruction.  The expression is compiled
// with two prefixes bound; a compile failure must carry a refusal status, a
// code and a position inside the expression.  A program is evaluated from
// four context nodes through all four entry points with the low budget, and
// every result is checked: node sets in strictly ascending document order
// with valid members, the conversions consistent with each other, failures
// only of the allowed kinds.  Live engine blocks return to where they were.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "internal.h"
#include "qelml.h"

namespace {

volatile unsigned g_sink;

const char fallback[] =
    "<r xmlns='urn:d' xmlns:p='urn:p' xml:lang='en'><!--c--><?pi data?>"
    "<a id='1' p:id='2'>t1<b>x</b><b>y<c/></b></a><p:a id='3'>z</p:a>tail</r>";

void check_failure(qel_status st, const qel_xpath_error &err) {
  CHECK(st == QEL_ERR_CANCELLED || st == QEL_ERR_MEMORY ||
        st == QEL_ERR_INVALID_ARGUMENT);
  CHECK(err.status == st);
  if (st == QEL_ERR_CANCELLED) CHECK(err.code == QEL_XPATH_E_BUDGET);
  CHECK(std::memchr(err.message, '\0', sizeof err.message) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint64_t budget = 1000 + (uint64_t)data[0] * 250;
  const char *rest = reinterpret_cast<const char *>(data + 1);
  size_t rest_len = size - 1;
  const char *nul =
      static_cast<const char *>(std::memchr(rest, '\0', rest_len));
  size_t expr_len = nul ? (size_t)(nul - rest) : rest_len;
  const char *doc_bytes = nul ? nul + 1 : fallback;
  size_t doc_len = nul ? rest_len - expr_len - 1 : sizeof fallback - 1;

  const int64_t live = qel_mem_live();
  qel_document *doc = nullptr;
  qel_error perr;
  if (qel_tree_parse(&doc, doc_bytes, doc_len, nullptr, &perr) != QEL_OK) {
    doc = nullptr;
    CHECK(qel_tree_parse(&doc, fallback, sizeof fallback - 1, nullptr, &perr) ==
          QEL_OK);
  }

  qel_xpath_binding b[2] = {{{"d", 1}, {"urn:d", 5}}, {{"q", 1}, {"urn:p", 5}}};
  qel_xpath *xp = nullptr;
  qel_xpath_error err;
  qel_status st = qel_xpath_compile(&xp, rest, expr_len, b, 2, &err);
  if (st != QEL_OK) {
    CHECK(xp == nullptr);
    CHECK(st == QEL_ERR_INVALID_ARGUMENT);
    CHECK(err.status == st);
    CHECK(err.code >= QEL_XPATH_E_SYNTAX && err.code <= QEL_XPATH_E_TYPE);
    CHECK(err.position <= expr_len);
    if (err.code != QEL_XPATH_E_TOO_LONG) {
      const char *at = std::strstr(err.message, " at ");
      CHECK(at != nullptr);
    }
    qel_document_free(doc);
    CHECK(qel_mem_live() == live);
    return 0;
  }
  const int32_t type = qel_xpath_type(xp);
  CHECK(type >= QEL_XPATH_NODESET && type <= QEL_XPATH_BOOLEAN);

  qel_xpath_eval *ev = nullptr;
  CHECK(qel_xpath_eval_new(&ev) == QEL_OK);
  qel_xpath_set_budget(ev, budget);
  const uint32_t count = qel_node_count(doc);
  uint32_t contexts[4] = {0, qel_root(doc), count - 1,
                          (uint32_t)(size * 2654435761u % count)};
  for (uint32_t context : contexts) {
    if (context == QEL_NONE) continue;
    uint64_t n_nodes = 0;
    bool have_nodes = false;
    if (type == QEL_XPATH_NODESET) {
      const qel_xpath_item *items = nullptr;
      st = qel_xpath_nodes(ev, xp, doc, context, &items, &n_nodes, &err);
      if (st == QEL_OK) {
        have_nodes = true;
        for (uint64_t i = 0; i < n_nodes; ++i) {
          uint32_t node = QEL_XPATH_ITEM_NODE(items[i]);
          uint32_t attr = QEL_XPATH_ITEM_ATTR(items[i]);
          CHECK(node < count);
          CHECK(attr <= qel_attr_count(doc, node));
          if (i) CHECK(items[i - 1] < items[i]);
        }
      } else {
        check_failure(st, err);
        CHECK(items == nullptr && n_nodes == 0);
      }
    }
    qel_slice s;
    int32_t empty = -1;
    st = qel_xpath_string(ev, xp, doc, context, &s, &empty, &err);
    if (st == QEL_OK) {
      CHECK(s.data != nullptr);
      unsigned sum = 0;
      for (uint64_t i = 0; i < s.len; ++i) sum += (unsigned char)s.data[i];
      g_sink += sum;
      if (have_nodes) CHECK((empty == 1) == (n_nodes == 0));
      if (empty == 1) CHECK(s.len == 0);
    } else {
      check_failure(st, err);
    }
    double num;
    st = qel_xpath_number(ev, xp, doc, context, &num, &empty, &err);
    if (st == QEL_OK) {
      if (empty == 1) CHECK(std::isnan(num));
    } else {
      check_failure(st, err);
    }
    int32_t truth = -1;
    st = qel_xpath_boolean(ev, xp, doc, context, &truth, &err);
    if (st == QEL_OK) {
      CHECK(truth == 0 || truth == 1);
      if (have_nodes) CHECK(truth == (n_nodes != 0));
    } else {
      check_failure(st, err);
    }
  }
  qel_xpath_eval_free(ev);
  qel_xpath_free(xp);
  qel_document_free(doc);
  CHECK(qel_mem_live() == live);
  return 0;
}
