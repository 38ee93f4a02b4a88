// Compiled XPath programs and the pieces the compiler and the evaluator
// share.  Nothing here is part of the public interface.
#ifndef QELML_ENGINE_XPATH_H
#define QELML_ENGINE_XPATH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace qx {

// Thrown inside the compiler and the evaluator, caught at the exported entry
// points; every buffer on the way is an owning Vec, so unwinding frees it.
struct OutOfMemory {};
struct OverBudget {};

// A growable array of trivially copyable records in engine memory.
template <class T>
struct Vec {
  T *p = nullptr;
  size_t n = 0;
  size_t cap = 0;

  Vec() = default;
  Vec(const Vec &) = delete;
  Vec &operator=(const Vec &) = delete;
  Vec(Vec &&o) noexcept : p(o.p), n(o.n), cap(o.cap) {
    o.p = nullptr;
    o.n = o.cap = 0;
  }
  Vec &operator=(Vec &&o) noexcept {
    if (this != &o) {
      qel_mem_free(p);
      p = o.p;
      n = o.n;
      cap = o.cap;
      o.p = nullptr;
      o.n = o.cap = 0;
    }
    return *this;
  }
  ~Vec() { qel_mem_free(p); }

  void reserve(size_t want) {
    if (want <= cap) return;
    size_t c = cap ? cap : 8;
    while (c < want) c *= 2;
    if (c > SIZE_MAX / sizeof(T)) throw OutOfMemory();
    void *q = qel_mem_realloc(p, c * sizeof(T));
    if (!q) throw OutOfMemory();
    p = static_cast<T *>(q);
    cap = c;
  }
  void push(const T &v) {
    if (n == cap) reserve(n + 1);
    p[n++] = v;
  }
  void append(const T *src, size_t k) {
    if (k == 0) return;
    reserve(n + k);
    std::memcpy(p + n, src, k * sizeof(T));
    n += k;
  }
  void clear() { n = 0; }
  T &operator[](size_t i) { return p[i]; }
  const T &operator[](size_t i) const { return p[i]; }
};

enum Type : uint8_t {
  T_NODESET = QEL_XPATH_NODESET,
  T_NUMBER = QEL_XPATH_NUMBER,
  T_STRING = QEL_XPATH_STRING,
  T_BOOLEAN = QEL_XPATH_BOOLEAN
};

// Expression nodes.  Chains of one precedence level are a single node with
// a list of operands, so `1+2+...+n` is flat, not n levels deep.
enum Op : uint8_t {
  N_OR,       // kids: operands
  N_AND,      // kids: operands
  N_CMP,      // kids: operands, kop[i] (i >= 1) the operator before kid i
  N_ARITH,    // kids: operands, kop as above
  N_UNION,    // kids: operands
  N_NEG,      // a: operand; flags & F_NEGATE: negate, else number()
  N_PATH,     // a: head (filter) or NONE; list/count: steps
  N_FILTER,   // a: primary; kids: predicates
  N_LITERAL,  // str/len in the program's pool
  N_NUMBER,   // num
  N_FUNC      // fn; kids: arguments
};

enum Bin : uint8_t {
  B_EQ,
  B_NE,
  B_LT,
  B_LE,
  B_GT,
  B_GE,
  B_ADD,
  B_SUB,
  B_MUL,
  B_DIV,
  B_MOD
};

enum Fn : uint8_t {
  F_LAST,
  F_POSITION,
  F_COUNT,
  F_LOCAL_NAME,
  F_NAMESPACE_URI,
  F_NAME,
  F_STRING,
  F_CONCAT,
  F_STARTS_WITH,
  F_CONTAINS,
  F_SUBSTRING_BEFORE,
  F_SUBSTRING_AFTER,
  F_SUBSTRING,
  F_STRING_LENGTH,
  F_NORMALIZE_SPACE,
  F_TRANSLATE,
  F_BOOLEAN,
  F_NOT,
  F_TRUE,
  F_FALSE,
  F_NUMBER,
  F_SUM,
  F_FLOOR,
  F_CEILING,
  F_ROUND
};

enum Axis : uint8_t {
  A_CHILD,
  A_DESCENDANT,
  A_DESCENDANT_OR_SELF,
  A_SELF,
  A_PARENT,
  A_ANCESTOR,
  A_ANCESTOR_OR_SELF,
  A_FOLLOWING_SIBLING,
  A_PRECEDING_SIBLING,
  A_FOLLOWING,
  A_PRECEDING,
  A_ATTRIBUTE
};

enum Test : uint8_t {
  X_NAME,     // local name (and URI when has_uri)
  X_ANY,      // *
  X_NS_ANY,   // prefix:*
  X_NODE,     // node()
  X_TEXT,     // text()
  X_COMMENT,  // comment()
  X_PI,       // processing-instruction(), with a target when local_len > 0
  X_PARENT    // internal: an element or the document (a node with children)
};

enum : uint8_t {
  F_ABSOLUTE = 1,    // N_PATH: starts at the document node
  F_POSITIONAL = 2,  // the value may depend on position() or last()
  F_NEGATE = 4       // N_NEG
};

struct XNode {
  uint8_t op;
  uint8_t type;
  uint8_t fn;
  uint8_t flags;
  uint32_t a;
  uint32_t list;
  uint32_t count;
  uint32_t str;
  uint32_t len;
  double num;
};

struct XStep {
  uint8_t axis;
  uint8_t test;
  uint8_t has_uri;
  uint8_t positional;  // some predicate depends on position or last
  uint32_t local, local_len;
  uint32_t uri, uri_len;
  uint32_t preds, npreds;  // in kids
  uint32_t slot;           // name-test memo slot
};

const uint32_t NONE = 0xFFFFFFFFu;

}  // namespace qx

struct qel_xpath {
  qx::Vec<qx::XNode> nodes;
  qx::Vec<qx::XStep> steps;
  qx::Vec<uint32_t> kids;
  qx::Vec<uint8_t> kop;
  qx::Vec<char> pool;
  uint32_t root = 0;
  uint32_t slots = 0;
  uint8_t type = 0;
};

namespace qx {
// Writes a fault into error (null ignored): message gets " at <position>"
// appended when with_position.
QEL_INTERNAL void set_error(qel_xpath_error *error, qel_status status,
                            uint32_t code, uint64_t position,
                            const char *message, bool with_position);
}  // namespace qx

// 1 when the value of the expression depends on the context position or
// size (position() or last() outside every predicate), 0 when not, -1 when
// memory ran out finding out.
QEL_INTERNAL int32_t qel_xpath_uses_position(const qel_xpath *xpath);

// 1 when the last evaluation stopped because the cancel check asked it to,
// 0 otherwise.  A check that consumes what it saw (R's pending interrupt)
// would not ask again: callers that evaluate once more to fill in an error
// record must not, after a cancel, or the cancel is lost.
QEL_INTERNAL int32_t qel_xpath_cancelled(const qel_xpath_eval *eval);

#endif  // QELML_ENGINE_XPATH_H
