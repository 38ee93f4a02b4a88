// XPath compiler: a tokenizer, then a descent parser that builds the
// program's flat node arrays.  The parser's own nesting follows the
// expression's (parentheses, predicates, calls), which is refused beyond
// QEL_XPATH_MAX_NESTING before it goes deeper; chains of operators, steps
// and unary minus signs are loops, so neither the parser nor the evaluator
// ever descends further than that bound.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "decimal.h"
#include "xpath.h"

namespace qx {

// The position is stored as 0 when with_position is false. snprintf truncates the message to the
// record's buffer. For example, "unknown axis" at 7 becomes "unknown axis at 7".
void set_error(qel_xpath_error *error, qel_status status, uint32_t code,
               uint64_t position, const char *message, bool with_position) {
  // Every caller may pass a null error record, so no call site needs its own check.
  if (!error) return;
  error->status = status;
  error->code = code;
  error->position = with_position ? position : 0;
  if (with_position)
    std::snprintf(error->message, sizeof error->message, "%s at %llu", message,
                  static_cast<unsigned long long>(position));
  else
    std::snprintf(error->message, sizeof error->message, "%s", message);
}

namespace {

// Token kinds made by tokenize. The token array always ends with exactly one K_END, so next and
// peek can stop there.
enum Kind : uint8_t {
  K_END,
  K_LPAR,
  K_RPAR,
  K_LBRA,
  K_RBRA,
  K_DOT,
  K_DOTDOT,
  K_AT,
  K_COMMA,
  K_COLONCOLON,
  K_SLASH,
  K_DSLASH,
  K_PIPE,
  K_PLUS,
  K_MINUS,
  K_EQ,
  K_NE,
  K_LT,
  K_LE,
  K_GT,
  K_GE,
  K_MUL,
  K_AND,
  K_OR,
  K_MOD,
  K_DIV,
  K_LITERAL,
  K_NUMBER,
  K_NAMETEST,
  K_NODETYPE,
  K_FUNC,
  K_AXIS
};

// Holds offsets and lengths into the source expression, not copies, so the source must stay alive
// while the compiler runs. num is filled only for K_NUMBER.
struct Token {
  uint8_t kind;
  uint8_t star;  // K_NAMETEST: local part is *
  uint32_t pos;  // offset of the token
  uint32_t off;  // K_LITERAL: content; names: local part
  uint32_t len;
  uint32_t poff;  // K_NAMETEST: prefix (plen 0 when none)
  uint32_t plen;
  double num;
};

// Thrown by fail and caught in qel_xpath_compile, which copies code, pos and text into the error
// record with " at <pos>" appended. text is a copy, so messages built in local buffers survive the
// unwinding.
struct CompileError {
  uint32_t code;
  uint32_t pos;
  char text[200];
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Token kinds after which a name or '*' is an operand again. In "a * *", the first '*' follows a
// name and becomes K_MUL; the second follows K_MUL and becomes a name test.
bool is_operator(uint8_t k) {
  switch (k) {
    case K_AND:
    case K_OR:
    case K_MOD:
    case K_DIV:
    case K_MUL:
    case K_SLASH:
    case K_DSLASH:
    case K_PIPE:
    case K_PLUS:
    case K_MINUS:
    case K_EQ:
    case K_NE:
    case K_LT:
    case K_LE:
    case K_GT:
    case K_GE:
      return true;
    default:
      return false;
  }
}

// Sentinel for max_args meaning "no upper bound". parse_call tests for it before comparing the
// argument count.
const uint8_t any_args = 255;

// type is the call's static result type, stored on the N_FUNC node so the parser can check operand
// types, as for '|' or count().
struct FnInfo {
  const char *name;
  uint8_t fn;
  uint8_t min_args;
  uint8_t max_args;  // any_args: no upper bound
  uint8_t type;
};

// Searched by exact local name in parse_call. The argument counts are checked only after all
// arguments are parsed, so a syntax error inside an argument is reported first.
const FnInfo functions[] = {
    {"last", F_LAST, 0, 0, T_NUMBER},
    {"position", F_POSITION, 0, 0, T_NUMBER},
    {"count", F_COUNT, 1, 1, T_NUMBER},
    {"local-name", F_LOCAL_NAME, 0, 1, T_STRING},
    {"namespace-uri", F_NAMESPACE_URI, 0, 1, T_STRING},
    {"name", F_NAME, 0, 1, T_STRING},
    {"string", F_STRING, 0, 1, T_STRING},
    {"concat", F_CONCAT, 2, any_args, T_STRING},
    {"starts-with", F_STARTS_WITH, 2, 2, T_BOOLEAN},
    {"contains", F_CONTAINS, 2, 2, T_BOOLEAN},
    {"substring-before", F_SUBSTRING_BEFORE, 2, 2, T_STRING},
    {"substring-after", F_SUBSTRING_AFTER, 2, 2, T_STRING},
    {"substring", F_SUBSTRING, 2, 3, T_STRING},
    {"string-length", F_STRING_LENGTH, 0, 1, T_NUMBER},
    {"normalize-space", F_NORMALIZE_SPACE, 0, 1, T_STRING},
    {"translate", F_TRANSLATE, 3, 3, T_STRING},
    {"boolean", F_BOOLEAN, 1, 1, T_BOOLEAN},
    {"not", F_NOT, 1, 1, T_BOOLEAN},
    {"true", F_TRUE, 0, 0, T_BOOLEAN},
    {"false", F_FALSE, 0, 0, T_BOOLEAN},
    {"number", F_NUMBER, 0, 1, T_NUMBER},
    {"sum", F_SUM, 1, 1, T_NUMBER},
    {"floor", F_FLOOR, 1, 1, T_NUMBER},
    {"ceiling", F_CEILING, 1, 1, T_NUMBER},
    {"round", F_ROUND, 1, 1, T_NUMBER},
};

struct AxisInfo {
  const char *name;
  uint8_t axis;
};

// Matched by exact name in parse_step. "namespace" is not listed and gets its own message there.
const AxisInfo axes[] = {
    {"child", A_CHILD},
    {"descendant", A_DESCENDANT},
    {"descendant-or-self", A_DESCENDANT_OR_SELF},
    {"self", A_SELF},
    {"parent", A_PARENT},
    {"ancestor", A_ANCESTOR},
    {"ancestor-or-self", A_ANCESTOR_OR_SELF},
    {"following-sibling", A_FOLLOWING_SIBLING},
    {"preceding-sibling", A_PRECEDING_SIBLING},
    {"following", A_FOLLOWING},
    {"preceding", A_PRECEDING},
    {"attribute", A_ATTRIBUTE},
};

// The URI bound to the prefix "xml" by lookup_prefix when no caller binding names that prefix.
// Caller bindings are searched first.
const char xml_uri[] = "http://www.w3.org/XML/1998/namespace";

// One Compiler per compile call. It owns the token array and appends nodes, steps, kids, kop
// entries and pool strings straight into prog. Every fault throws, so prog may be left half built,
// and qel_xpath_compile then destroys it.
class Compiler {
 public:
  // src need not be NUL-terminated: every read is bounded by len.
  Compiler(const char *src, uint32_t len, const qel_xpath_binding *b,
           uint64_t nb, qel_xpath *prog)
      : s_(src), n_(len), bind_(b), nbind_(nb), prog_(prog) {}

  // Tokenizes the whole expression first, so any UTF-8 or token error anywhere is reported before
  // parsing begins. The parse must then reach the final K_END. For "a)", the parse stops at ')'
  // and reports "unexpected ')' at 1".
  void run() {
    tokenize();
    uint32_t root = parse_expr();
    if (tok().kind != K_END) {
      if (tok().kind == K_RPAR)
        fail(QEL_XPATH_E_SYNTAX, tok().pos, "unexpected ')'");
      if (tok().kind == K_RBRA)
        fail(QEL_XPATH_E_SYNTAX, tok().pos, "unexpected ']'");
      fail(QEL_XPATH_E_SYNTAX, tok().pos, "expected an operator or the end");
    }
    // The program's static result type is the root node's compile-time type, which qel_xpath_type
    // reports.
    prog_->root = root;
    prog_->type = prog_->nodes[root].type;
  }

  // The text is copied into the exception and truncated to its buffer. The thrown value then
  // unwinds every parser frame at once.
  [[noreturn]] void fail(uint32_t code, uint32_t pos, const char *text) {
    CompileError e;
    e.code = code;
    e.pos = pos;
    std::snprintf(e.text, sizeof e.text, "%s", text);
    throw e;
  }

 private:
  const char *s_;
  uint32_t n_;
  const qel_xpath_binding *bind_;
  uint64_t nbind_;
  qel_xpath *prog_;
  // Filled completely by tokenize before parsing. It is never empty afterwards, because K_END is
  // always pushed.
  Vec<Token> toks_;
  size_t at_ = 0;
  // Current nesting of parentheses, predicates and call argument lists, kept by enter and leave.
  uint32_t depth_ = 0;

  // ---- tokens -----------------------------------------------------------

  const Token &tok() const { return toks_[at_]; }
  // Clamps to the last token, so looking past the end yields K_END instead of reading beyond the
  // array.
  const Token &peek(size_t k = 1) const {
    size_t i = at_ + k;
    return toks_[i < toks_.n ? i : toks_.n - 1];
  }
  // Never moves past the final K_END. Once tokenize has run, tok() is therefore always valid, and
  // parser loops stop on K_END.
  void next() {
    if (at_ + 1 < toks_.n) ++at_;
  }
  // On a mismatch, reports `what` at the current token's offset. Otherwise it consumes the token.
  void expect(uint8_t kind, const char *what) {
    if (tok().kind != kind) fail(QEL_XPATH_E_SYNTAX, tok().pos, what);
    next();
  }

  // Only space, tab, newline and carriage return count as whitespace here.
  uint32_t skip_space(uint32_t i) const {
    while (i < n_ && is_space(s_[i])) ++i;
    return i;
  }

  // Returns the first index at or after i whose byte fails qel_ncname_byte, or n_. The caller has
  // already checked the start byte.
  uint32_t scan_ncname(uint32_t i) const {
    while (i < n_ && qel_ncname_byte(static_cast<unsigned char>(s_[i]))) ++i;
    return i;
  }

  // Length and bytes must both match, so "nod" does not match "node". Only the local part
  // (off/len) is compared; any prefix is ignored.
  bool name_is(const Token &t, const char *word) const {
    size_t wl = std::strlen(word);
    return t.len == wl && std::memcmp(s_ + t.off, word, wl) == 0;
  }

  // Literals and names are compared byte for byte with the document's
  // UTF-8, so a byte that is no part of a UTF-8 character could never
  // match anything: refuse it where it stands.
  void check_utf8() {
    // Runs over the whole source before any token is made. For a lone 0x80 byte at offset 3, it
    // fails with "invalid UTF-8 at 3".
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s_);
    for (uint32_t i = 0; i < n_;) {
      uint32_t len = utf8_char_at(u, n_, i);
      if (len == 0) fail(QEL_XPATH_E_SYNTAX, i, "invalid UTF-8");
      i += len;
    }
  }

  // Length of the well-formed UTF-8 character at u[i] (shortest form, no
  // surrogates, at most U+10FFFF), or 0.
  static uint32_t utf8_char_at(const unsigned char *u, uint32_t n, uint32_t i) {
    // Lead bytes 0xC0, 0xC1 and above 0xF4 fall to the final else. They could only begin overlong
    // forms or code points beyond U+10FFFF.
    const unsigned c = u[i];
    if (c < 0x80) return 1;
    uint32_t len;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After 0xE0, a second byte below 0xA0 would be an overlong three-byte form. For example, E0
      // 80 80 is refused.
      if (c == 0xE0) lo = 0xA0;
      // After 0xED, a second byte above 0x9F would encode a surrogate, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After 0xF0, a second byte below 0x90 would be an overlong four-byte form. After 0xF4, one
      // above 0x8F would exceed U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // A sequence cut off by the end of the input is refused. i < n holds here, so n - i cannot
    // wrap.
    if (n - i < len) return 0;
    if (u[i + 1] < lo || u[i + 1] > hi) return 0;
    for (uint32_t k = 2; k < len; ++k)
      if (u[i + k] < 0x80 || u[i + k] > 0xBF) return 0;
    return len;
  }

  // Makes all tokens in one pass. Names and '*' are classed by the previous token (operator or
  // operand position) and by the next non-space character ('(' or "::").
  void tokenize() {
    check_utf8();
    uint32_t i = 0;
    for (;;) {
      i = skip_space(i);
      // Zero-initialized, so plen is 0 and star is 0 unless a case below sets them.
      Token t{};
      t.pos = i;
      // Whether the previous token lets a name be an operator name and *
      // be multiplication.
      bool after_operand = false;
      if (toks_.n > 0) {
        uint8_t k = toks_[toks_.n - 1].kind;
        after_operand = !(k == K_AT || k == K_COLONCOLON || k == K_LPAR ||
                          k == K_LBRA || k == K_COMMA || is_operator(k));
      }
      // The K_END token's pos is n_, after any trailing space, so "expected ..." errors at the end
      // point past the last byte.
      if (i >= n_) {
        t.kind = K_END;
        toks_.push(t);
        return;
      }
      char c = s_[i];
      // Beyond the end, d is '\0'. It matches none of the second characters tested below, so the
      // one-character token is chosen.
      char d = i + 1 < n_ ? s_[i + 1] : '\0';
      switch (c) {
        case '(':
          t.kind = K_LPAR;
          ++i;
          break;
        case ')':
          t.kind = K_RPAR;
          ++i;
          break;
        case '[':
          t.kind = K_LBRA;
          ++i;
          break;
        case ']':
          t.kind = K_RBRA;
          ++i;
          break;
        case '@':
          t.kind = K_AT;
          ++i;
          break;
        case ',':
          t.kind = K_COMMA;
          ++i;
          break;
        case '|':
          t.kind = K_PIPE;
          ++i;
          break;
        case '+':
          t.kind = K_PLUS;
          ++i;
          break;
        case '-':
          t.kind = K_MINUS;
          ++i;
          break;
        case '=':
          t.kind = K_EQ;
          ++i;
          break;
        // fail does not return, so this case never falls into the '!' case.
        case '$':
          fail(QEL_XPATH_E_UNSUPPORTED, i, "variables are not supported");
        case '!':
          if (d != '=') fail(QEL_XPATH_E_SYNTAX, i, "expected '!='");
          t.kind = K_NE;
          i += 2;
          break;
        case '<':
          if (d == '=') {
            t.kind = K_LE;
            i += 2;
          } else {
            t.kind = K_LT;
            ++i;
          }
          break;
        case '>':
          if (d == '=') {
            t.kind = K_GE;
            i += 2;
          } else {
            t.kind = K_GT;
            ++i;
          }
          break;
        case '/':
          if (d == '/') {
            t.kind = K_DSLASH;
            i += 2;
          } else {
            t.kind = K_SLASH;
            ++i;
          }
          break;
        // A prefix colon inside a name is consumed by the name branch, so a ':' reaching here
        // stands alone unless a second ':' follows.
        case ':':
          if (d != ':') fail(QEL_XPATH_E_SYNTAX, i, "unexpected ':'");
          t.kind = K_COLONCOLON;
          i += 2;
          break;
        // Literals have no escapes: the content runs to the next identical quote. In "'a\"b'", the
        // content is a"b with length 3, and '' gives length 0.
        case '"':
        case '\'': {
          uint32_t j = i + 1;
          while (j < n_ && s_[j] != c) ++j;
          if (j >= n_)
            fail(QEL_XPATH_E_SYNTAX, i, "unterminated string literal");
          t.kind = K_LITERAL;
          t.off = i + 1;
          t.len = j - i - 1;
          i = j + 1;
          break;
        }
        // In "2*3", '*' follows a number and is multiplication. In "child::*" or "@*", it follows
        // "::" or '@' and is a name test.
        case '*':
          ++i;
          if (after_operand) {
            t.kind = K_MUL;
          } else {
            t.kind = K_NAMETEST;
            t.star = 1;
          }
          break;
        default:
          // A number is digits with an optional '.' fraction, or a '.' followed by a digit. ".5"
          // and "5." are both numbers. There is no sign or exponent, so '-' stays a separate
          // K_MINUS.
          if ((c >= '0' && c <= '9') || (c == '.' && d >= '0' && d <= '9')) {
            uint32_t j = i;
            while (j < n_ && s_[j] >= '0' && s_[j] <= '9') ++j;
            if (j < n_ && s_[j] == '.') {
              ++j;
              while (j < n_ && s_[j] >= '0' && s_[j] <= '9') ++j;
            }
            t.kind = K_NUMBER;
            t.num = qel_decimal::parse(s_ + i, j - i);
            i = j;
          } else if (c == '.') {
            if (d == '.') {
              t.kind = K_DOTDOT;
              i += 2;
            } else {
              t.kind = K_DOT;
              ++i;
            }
          } else if (qel_name_start_byte(static_cast<unsigned char>(c))) {
            uint32_t j = scan_ncname(i);
            t.off = i;
            t.len = j - i;
            // prefix:local or prefix:*
            if (j + 1 < n_ && s_[j] == ':' && s_[j + 1] != ':') {
              if (s_[j + 1] == '*') {
                t.poff = i;
                t.plen = j - i;
                t.star = 1;
                t.off = j + 2;
                t.len = 0;
                j += 2;
              } else if (qel_name_start_byte(
                             static_cast<unsigned char>(s_[j + 1]))) {
                uint32_t k = scan_ncname(j + 1);
                t.poff = i;
                t.plen = j - i;
                t.off = j + 1;
                t.len = k - j - 1;
                j = k;
              } else {
                // For example, "p:1" fails at the colon's offset.
                fail(QEL_XPATH_E_SYNTAX, j, "expected a name after ':'");
              }
            }
            i = j;
            uint32_t after = skip_space(i);
            // In operator position, an unprefixed plain name must be and, or, mod or div. In "a
            // div b", "div" is K_DIV. At the start, "div" is an ordinary name test.
            if (after_operand && t.plen == 0 && !t.star) {
              if (name_is(t, "and")) {
                t.kind = K_AND;
                break;
              }
              if (name_is(t, "or")) {
                t.kind = K_OR;
                break;
              }
              if (name_is(t, "mod")) {
                t.kind = K_MOD;
                break;
              }
              if (name_is(t, "div")) {
                t.kind = K_DIV;
                break;
              }
              // For example, "a b" fails at the offset of "b".
              fail(QEL_XPATH_E_SYNTAX, t.pos, "expected an operator");
            }
            // The lookahead skips spaces, so "child ::x" still makes "child" an axis name.
            if (t.plen == 0 && !t.star && after + 1 < n_ && s_[after] == ':' &&
                s_[after + 1] == ':') {
              t.kind = K_AXIS;
            } else if (!t.star && after < n_ && s_[after] == '(') {
              if (t.plen == 0 && (name_is(t, "node") || name_is(t, "text") ||
                                  name_is(t, "comment") ||
                                  name_is(t, "processing-instruction")))
                t.kind = K_NODETYPE;
              else
                t.kind = K_FUNC;
            } else {
              t.kind = K_NAMETEST;
            }
          } else {
            fail(QEL_XPATH_E_SYNTAX, i, "unexpected character");
          }
      }
      // Exactly one token is pushed per loop iteration. push may throw OutOfMemory, which unwinds
      // to qel_xpath_compile.
      toks_.push(t);
    }
  }

  // ---- program building ---------------------------------------------------

  uint32_t add_node(uint8_t op, uint8_t type) {
    // Fields start zeroed and a starts as NONE, so a path without a head has a == NONE. Nodes are
    // referred to by index, because pushing may move the array.
    XNode x{};
    x.op = op;
    x.type = type;
    x.a = NONE;
    prog_->nodes.push(x);
    return static_cast<uint32_t>(prog_->nodes.n - 1);
  }

  // Each pool string is followed by a '\0'. The offset is returned, and callers store the length
  // beside it.
  uint32_t add_string(const char *p, uint32_t len) {
    uint32_t off = static_cast<uint32_t>(prog_->pool.n);
    prog_->pool.append(p, len);
    prog_->pool.push('\0');
    return off;
  }

  // Stores operands (and operators) as the node's kid list.
  void set_kids(uint32_t node, const Vec<uint32_t> &list,
                const Vec<uint8_t> *ops) {
    // kids and kop are parallel arrays: each kid gets one kop entry (0 without operators), so
    // kop[list + i] belongs to kids[list + i]. F_POSITIONAL rises from any operand to the node.
    uint32_t base = static_cast<uint32_t>(prog_->kids.n);
    uint8_t flags = 0;
    for (size_t i = 0; i < list.n; ++i) {
      prog_->kids.push(list[i]);
      prog_->kop.push(ops ? (*ops)[i] : 0);
      flags |= prog_->nodes[list[i]].flags & F_POSITIONAL;
    }
    prog_->nodes[node].list = base;
    prog_->nodes[node].count = static_cast<uint32_t>(list.n);
    prog_->nodes[node].flags |= flags;
  }

  // The count is checked before the parser descends, so refusal happens at the opening token's
  // position without going deeper. On failure the compiler is discarded, so depth_ is never
  // restored.
  void enter(uint32_t pos) {
    if (++depth_ > QEL_XPATH_MAX_NESTING)
      fail(QEL_XPATH_E_TOO_DEEP, pos,
           "expression nested deeper than 256 levels");
  }
  void leave() { --depth_; }

  // A check on the compile-time type only. pos is where the offending operand starts.
  void need_nodeset(uint32_t node, uint32_t pos, const char *text) {
    if (prog_->nodes[node].type != T_NODESET) fail(QEL_XPATH_E_TYPE, pos, text);
  }

  // ---- grammar ------------------------------------------------------------

  uint32_t parse_expr() { return parse_or(); }

  // One precedence level: operand (op operand)*.
  template <class Sub, class Match>
  uint32_t parse_chain(uint8_t op, uint8_t type, Sub sub, Match match) {
    // A lone operand is returned as is, so single operands add no chain node. ops[0] is a
    // placeholder 0, making ops[i] the operator before operand i. The loop keeps "1+2+...+n" flat
    // and off the call stack.
    uint32_t first = sub();
    uint8_t b;
    if (!match(tok().kind, &b)) return first;
    Vec<uint32_t> list;
    Vec<uint8_t> ops;
    list.push(first);
    ops.push(0);
    while (match(tok().kind, &b)) {
      next();
      list.push(sub());
      ops.push(b);
    }
    uint32_t node = add_node(op, type);
    set_kids(node, list, &ops);
    return node;
  }

  // The lowest precedence. or and and carry no operator code, so b is 0.
  uint32_t parse_or() {
    return parse_chain(
        N_OR, T_BOOLEAN, [this] { return parse_and(); },
        [](uint8_t k, uint8_t *b) {
          *b = 0;
          return k == K_OR;
        });
  }
  uint32_t parse_and() {
    return parse_chain(
        N_AND, T_BOOLEAN, [this] { return parse_equality(); },
        [](uint8_t k, uint8_t *b) {
          *b = 0;
          return k == K_AND;
        });
  }
  // Equality sits above relational, so "a < b = c" groups as (a < b) = c. "a = b = c" is one N_CMP
  // with kop 0, B_EQ, B_EQ.
  uint32_t parse_equality() {
    return parse_chain(
        N_CMP, T_BOOLEAN, [this] { return parse_relational(); },
        [](uint8_t k, uint8_t *b) {
          *b = k == K_EQ ? B_EQ : B_NE;
          return k == K_EQ || k == K_NE;
        });
  }
  uint32_t parse_relational() {
    return parse_chain(
        N_CMP, T_BOOLEAN, [this] { return parse_additive(); },
        [](uint8_t k, uint8_t *b) {
          switch (k) {
            case K_LT:
              *b = B_LT;
              return true;
            case K_LE:
              *b = B_LE;
              return true;
            case K_GT:
              *b = B_GT;
              return true;
            case K_GE:
              *b = B_GE;
              return true;
            default:
              return false;
          }
        });
  }
  uint32_t parse_additive() {
    return parse_chain(
        N_ARITH, T_NUMBER, [this] { return parse_multiplicative(); },
        [](uint8_t k, uint8_t *b) {
          *b = k == K_PLUS ? B_ADD : B_SUB;
          return k == K_PLUS || k == K_MINUS;
        });
  }
  uint32_t parse_multiplicative() {
    return parse_chain(
        N_ARITH, T_NUMBER, [this] { return parse_unary(); },
        [](uint8_t k, uint8_t *b) {
          switch (k) {
            case K_MUL:
              *b = B_MUL;
              return true;
            case K_DIV:
              *b = B_DIV;
              return true;
            case K_MOD:
              *b = B_MOD;
              return true;
            default:
              return false;
          }
        });
  }

  // Only the parity of the minus signs is recorded. "---x" gives 3, odd, so F_NEGATE. "--x" gives
  // an N_NEG without F_NEGATE, which converts by number().
  uint32_t parse_unary() {
    uint32_t minus = 0;
    while (tok().kind == K_MINUS) {
      ++minus;
      next();
    }
    // Unary minus binds looser than '|', so "-a|b" negates the union as a whole.
    uint32_t operand = parse_union();
    if (minus == 0) return operand;
    uint32_t node = add_node(N_NEG, T_NUMBER);
    prog_->nodes[node].a = operand;
    prog_->nodes[node].flags =
        static_cast<uint8_t>((minus % 2 ? F_NEGATE : 0) |
                             (prog_->nodes[operand].flags & F_POSITIONAL));
    return node;
  }

  // Every operand must be a static node set. For "a | 1", the error points at the start of "1".
  uint32_t parse_union() {
    uint32_t pos = tok().pos;
    uint32_t first = parse_path();
    if (tok().kind != K_PIPE) return first;
    need_nodeset(first, pos, "the operands of '|' must be node sets");
    Vec<uint32_t> list;
    list.push(first);
    while (tok().kind == K_PIPE) {
      next();
      pos = tok().pos;
      uint32_t operand = parse_path();
      need_nodeset(operand, pos, "the operands of '|' must be node sets");
      list.push(operand);
    }
    uint32_t node = add_node(N_UNION, T_NODESET);
    set_kids(node, list, nullptr);
    return node;
  }

  bool starts_step(uint8_t k) const {
    return k == K_NAMETEST || k == K_AXIS || k == K_NODETYPE || k == K_DOT ||
           k == K_DOTDOT || k == K_AT;
  }

  // '(', a literal, a number or a call starts a filter expression. It is wrapped in N_PATH only
  // when '/' or '//' follows, and then the head must be a node set. Otherwise a location path is
  // built.
  uint32_t parse_path() {
    uint8_t k = tok().kind;
    if (k == K_LPAR || k == K_LITERAL || k == K_NUMBER || k == K_FUNC) {
      uint32_t pos = tok().pos;
      uint32_t head = parse_filter();
      if (tok().kind != K_SLASH && tok().kind != K_DSLASH) return head;
      need_nodeset(head, pos, "a path can only follow a node set");
      uint32_t node = add_node(N_PATH, T_NODESET);
      prog_->nodes[node].a = head;
      prog_->nodes[node].flags |= prog_->nodes[head].flags & F_POSITIONAL;
      Vec<XStep> steps;
      parse_steps_after(steps);
      finish_path(node, steps);
      return node;
    }
    uint32_t node = add_node(N_PATH, T_NODESET);
    Vec<XStep> steps;
    if (k == K_SLASH) {
      prog_->nodes[node].flags |= F_ABSOLUTE;
      next();
      // "/" with no step after it is the absolute path with zero steps: the document node alone.
      if (starts_step(tok().kind)) parse_relative(steps);
    } else if (k == K_DSLASH) {
      prog_->nodes[node].flags |= F_ABSOLUTE;
      next();
      // "//x" becomes descendant-or-self::node() then child::x, which finish_path may fold.
      steps.push(any_node_step(A_DESCENDANT_OR_SELF));
      if (!starts_step(tok().kind))
        fail(QEL_XPATH_E_SYNTAX, tok().pos, "expected a step after '//'");
      parse_relative(steps);
    } else if (starts_step(k)) {
      parse_relative(steps);
    } else {
      // For example, an expression starting with ')' or ']' fails here.
      fail(QEL_XPATH_E_SYNTAX, tok().pos, "expected an expression");
    }
    finish_path(node, steps);
    return node;
  }

  // '/' or '//' followed by a relative path.
  void parse_steps_after(Vec<XStep> &steps) {
    // Each "//" inserts a descendant-or-self::node() step before the step it precedes.
    while (tok().kind == K_SLASH || tok().kind == K_DSLASH) {
      if (tok().kind == K_DSLASH)
        steps.push(any_node_step(A_DESCENDANT_OR_SELF));
      next();
      if (!starts_step(tok().kind))
        fail(QEL_XPATH_E_SYNTAX, tok().pos, "expected a step");
      parse_step(steps);
    }
  }

  void parse_relative(Vec<XStep> &steps) {
    parse_step(steps);
    parse_steps_after(steps);
  }

  XStep any_node_step(uint8_t axis) {
    XStep st{};
    st.axis = axis;
    st.test = X_NODE;
    return st;
  }

  // The axis defaults to child. "." and ".." return before the predicate parsing, so a '[' after
  // them is left for the caller and reported as an unexpected token.
  void parse_step(Vec<XStep> &steps) {
    XStep st{};
    st.axis = A_CHILD;
    const Token &t0 = tok();
    if (t0.kind == K_DOT) {
      next();
      steps.push(any_node_step(A_SELF));
      return;
    }
    if (t0.kind == K_DOTDOT) {
      next();
      steps.push(any_node_step(A_PARENT));
      return;
    }
    if (t0.kind == K_AT) {
      st.axis = A_ATTRIBUTE;
      next();
    } else if (t0.kind == K_AXIS) {
      bool found = false;
      // Every entry is compared by exact name. The names are distinct, so at most one matches.
      for (const AxisInfo &a : axes) {
        if (name_is(t0, a.name)) {
          st.axis = a.axis;
          found = true;
        }
      }
      if (!found) {
        if (name_is(t0, "namespace"))
          fail(QEL_XPATH_E_UNSUPPORTED, t0.pos,
               "the namespace axis is not supported");
        fail(QEL_XPATH_E_SYNTAX, t0.pos, "unknown axis");
      }
      next();
      expect(K_COLONCOLON, "expected '::'");
    }
    const Token &t = tok();
    if (t.kind == K_NAMETEST) {
      // The prefix is resolved now and its URI copied into the pool, so the caller's bindings are
      // not needed after compiling.
      if (t.plen > 0) {
        const char *uri = nullptr;
        uint64_t ulen = 0;
        if (!lookup_prefix(s_ + t.poff, t.plen, &uri, &ulen)) {
          char text[200];
          std::snprintf(text, sizeof text, "unbound namespace prefix '%.*s'",
                        static_cast<int>(t.plen > 100 ? 100 : t.plen),
                        s_ + t.poff);
          fail(QEL_XPATH_E_UNBOUND_PREFIX, t.pos, text);
        }
        st.has_uri = 1;
        st.uri = add_string(uri, static_cast<uint32_t>(ulen));
        st.uri_len = static_cast<uint32_t>(ulen);
        st.test = t.star ? X_NS_ANY : X_NAME;
      } else {
        st.test = t.star ? X_ANY : X_NAME;
      }
      // Only X_NAME stores a local name. X_ANY and X_NS_ANY leave local at 0 with length 0.
      if (st.test == X_NAME) {
        st.local = add_string(s_ + t.off, t.len);
        st.local_len = t.len;
      }
      next();
    } else if (t.kind == K_NODETYPE) {
      uint32_t pos = t.pos;
      if (name_is(t, "node"))
        st.test = X_NODE;
      else if (name_is(t, "text"))
        st.test = X_TEXT;
      else if (name_is(t, "comment"))
        st.test = X_COMMENT;
      else
        st.test = X_PI;
      next();
      expect(K_LPAR, "expected '('");
      // Only processing-instruction() may hold a literal target. For node('x') or text('x'), the
      // following expect fails with "expected ')'".
      if (st.test == X_PI && tok().kind == K_LITERAL) {
        st.local = add_string(s_ + tok().off, tok().len);
        st.local_len = tok().len;
        next();
      }
      (void)pos;
      expect(K_RPAR, "expected ')'");
    } else if (t.kind == K_FUNC) {
      fail(QEL_XPATH_E_SYNTAX, t.pos,
           "expected a node test, not a function call");
    } else {
      fail(QEL_XPATH_E_SYNTAX, t.pos, "expected a node test");
    }
    // Each step gets its own memo slot number, and prog->slots ends as the total count.
    st.slot = prog_->slots++;
    Vec<uint32_t> preds;
    parse_predicates(preds);
    st.npreds = static_cast<uint32_t>(preds.n);
    // The predicate roots are appended to kids after their own subtrees were built. kop gets a 0
    // for each to keep the arrays parallel.
    st.preds = static_cast<uint32_t>(prog_->kids.n);
    for (size_t i = 0; i < preds.n; ++i) {
      prog_->kids.push(preds[i]);
      prog_->kop.push(0);
      const XNode &p = prog_->nodes[preds[i]];
      // A numeric predicate such as [2] selects by position, so it marks the step positional just
      // as a flagged predicate does. finish_path relies on this flag.
      if (p.type == T_NUMBER || (p.flags & F_POSITIONAL)) st.positional = 1;
    }
    steps.push(st);
  }

  // Each bracketed predicate counts as one nesting level for its expression.
  void parse_predicates(Vec<uint32_t> &preds) {
    while (tok().kind == K_LBRA) {
      enter(tok().pos);
      next();
      preds.push(parse_expr());
      expect(K_RBRA, "expected ']'");
      leave();
    }
  }

  // The first binding with an exact byte match for the prefix wins. "xml" resolves even without a
  // binding.
  bool lookup_prefix(const char *p, uint32_t len, const char **uri,
                     uint64_t *ulen) {
    for (uint64_t i = 0; i < nbind_; ++i) {
      if (bind_[i].prefix.len == len &&
          std::memcmp(bind_[i].prefix.data, p, len) == 0) {
        *uri = bind_[i].uri.data;
        *ulen = bind_[i].uri.len;
        return true;
      }
    }
    if (len == 3 && std::memcmp(p, "xml", 3) == 0) {
      *uri = xml_uri;
      *ulen = sizeof xml_uri - 1;
      return true;
    }
    return false;
  }

  // Stores the steps, folding `//name` (descendant-or-self::node() then a
  // child step whose predicates ignore positions) into descendant::name,
  // and otherwise narrowing the descendant-or-self step before a child step
  // to the nodes that can have children.
  void finish_path(uint32_t node, Vec<XStep> &steps) {
    // "//a" becomes the single step descendant::a. "//a[1]" is not folded, because
    // descendant::a[1] would pick the first a of the whole subtree rather than the first child a
    // of each parent.
    Vec<XStep> out;
    for (size_t i = 0; i < steps.n; ++i) {
      const XStep &st = steps[i];
      if (st.axis == A_DESCENDANT_OR_SELF && st.test == X_NODE &&
          st.npreds == 0 && i + 1 < steps.n && steps[i + 1].axis == A_CHILD &&
          !steps[i + 1].positional) {
        XStep merged = steps[i + 1];
        merged.axis = A_DESCENDANT;
        out.push(merged);
        ++i;
        continue;
      }
      // The unfolded case, for a positional child step. Other following axes, as in "//@x", keep
      // descendant-or-self::node().
      if (st.axis == A_DESCENDANT_OR_SELF && st.test == X_NODE &&
          st.npreds == 0 && i + 1 < steps.n && steps[i + 1].axis == A_CHILD) {
        // Only elements and the document have children.
        XStep parents = st;
        parents.test = X_PARENT;
        out.push(parents);
        continue;
      }
      out.push(st);
    }
    // The path node is marked F_POSITIONAL when any kept step's predicate is.
    uint8_t flags = 0;
    for (size_t i = 0; i < out.n; ++i)
      for (uint32_t k = 0; k < out[i].npreds; ++k)
        flags |=
            prog_->nodes[prog_->kids[out[i].preds + k]].flags & F_POSITIONAL;
    // For N_PATH, list and count index the steps array, not kids. Its steps are stored
    // contiguously.
    prog_->nodes[node].list = static_cast<uint32_t>(prog_->steps.n);
    prog_->nodes[node].count = static_cast<uint32_t>(out.n);
    prog_->nodes[node].flags |= flags;
    for (size_t i = 0; i < out.n; ++i) prog_->steps.push(out[i]);
  }

  // Predicates may follow only a node-set primary. "1[1]" fails at the "1", while "(a)[1]" is
  // accepted.
  uint32_t parse_filter() {
    uint32_t pos = tok().pos;
    uint32_t primary = parse_primary();
    if (tok().kind != K_LBRA) return primary;
    need_nodeset(primary, pos, "a predicate can only follow a node set");
    Vec<uint32_t> preds;
    parse_predicates(preds);
    uint32_t node = add_node(N_FILTER, T_NODESET);
    prog_->nodes[node].a = primary;
    set_kids(node, preds, nullptr);
    // set_kids has already added the predicates' flags; this adds the primary's.
    prog_->nodes[node].flags |= prog_->nodes[primary].flags & F_POSITIONAL;
    return node;
  }

  // Parentheses count one nesting level and return the inner node itself, so grouping adds no
  // node.
  uint32_t parse_primary() {
    const Token t = tok();
    switch (t.kind) {
      case K_LPAR: {
        enter(t.pos);
        next();
        uint32_t e = parse_expr();
        expect(K_RPAR, "expected ')'");
        leave();
        return e;
      }
      case K_LITERAL: {
        uint32_t node = add_node(N_LITERAL, T_STRING);
        uint32_t off = add_string(s_ + t.off, t.len);
        prog_->nodes[node].str = off;
        prog_->nodes[node].len = t.len;
        next();
        return node;
      }
      case K_NUMBER: {
        uint32_t node = add_node(N_NUMBER, T_NUMBER);
        prog_->nodes[node].num = t.num;
        next();
        return node;
      }
      default:
        return parse_call();
    }
  }

  // Reached only for K_FUNC tokens. shown spans "prefix:local" when there is a prefix, capped at
  // 100 bytes for the message. For "p:f(", it is 4 bytes from the prefix.
  uint32_t parse_call() {
    const Token t = tok();
    char text[200];
    int shown = static_cast<int>((t.plen ? t.plen + 1 : 0) + t.len);
    if (shown > 100) shown = 100;
    const char *start = s_ + (t.plen ? t.poff : t.off);
    // name_is ignores the prefix, so any call whose local name is id or lang is refused as
    // unsupported.
    if (name_is(t, "id") || name_is(t, "lang")) {
      std::snprintf(text, sizeof text, "function %.*s() is not supported",
                    shown, start);
      fail(QEL_XPATH_E_UNSUPPORTED, t.pos, text);
    }
    const FnInfo *info = nullptr;
    // A prefixed function name never matches the table and is reported as unknown.
    if (t.plen == 0)
      for (const FnInfo &f : functions)
        if (name_is(t, f.name)) info = &f;
    if (!info) {
      std::snprintf(text, sizeof text, "unknown function %.*s()", shown, start);
      fail(QEL_XPATH_E_SYNTAX, t.pos, text);
    }
    next();
    uint32_t lpar = tok().pos;
    expect(K_LPAR, "expected '('");
    enter(lpar);
    Vec<uint32_t> args;
    Vec<uint32_t> arg_pos;
    if (tok().kind != K_RPAR) {
      for (;;) {
        arg_pos.push(tok().pos);
        args.push(parse_expr());
        if (tok().kind != K_COMMA) break;
        next();
      }
    }
    uint32_t rpar = tok().pos;
    expect(K_RPAR, args.n ? "expected ',' or ')'" : "expected ')'");
    leave();
    // For example, "substring('a')" has 1 argument, fewer than 2, and fails at the position of its
    // ')'.
    if (args.n < info->min_args ||
        (info->max_args != any_args && args.n > info->max_args)) {
      std::snprintf(text, sizeof text, "wrong number of arguments to %s()",
                    info->name);
      fail(QEL_XPATH_E_SYNTAX, rpar, text);
    }
    // Functions that take a node set check their argument's static type. Their zero-argument forms
    // use the context node instead.
    switch (info->fn) {
      case F_COUNT:
      case F_SUM:
      case F_LOCAL_NAME:
      case F_NAMESPACE_URI:
      case F_NAME:
        if (args.n == 1 && prog_->nodes[args[0]].type != T_NODESET) {
          std::snprintf(text, sizeof text, "%s() needs a node set", info->name);
          fail(QEL_XPATH_E_TYPE, arg_pos[0], text);
        }
        break;
      default:
        break;
    }
    uint32_t node = add_node(N_FUNC, info->type);
    prog_->nodes[node].fn = info->fn;
    set_kids(node, args, nullptr);
    // Only position() and last() set F_POSITIONAL. set_kids, parse_step and finish_path carry it
    // up to enclosing nodes.
    if (info->fn == F_POSITION || info->fn == F_LAST)
      prog_->nodes[node].flags |= F_POSITIONAL;
    // Functions whose default argument is the context node depend on it,
    // not on the position; nothing more to mark.
    return node;
  }
};

}  // namespace
}  // namespace qx

using namespace qx;

// *out is cleared and the error record reset to "ok" before any check, so every failure leaves
// *out null. A null expr with length 0 compiles as "", which then fails with "expected an
// expression at 0".
extern "C" qel_status qel_xpath_compile(qel_xpath **out, const char *expr,
                                        uint64_t len,
                                        const qel_xpath_binding *bindings,
                                        uint64_t n_bindings,
                                        qel_xpath_error *error) {
  if (out) *out = nullptr;
  set_error(error, QEL_OK, QEL_XPATH_OK, 0, "ok", false);
  if (!out || (!expr && len > 0) || (!bindings && n_bindings > 0)) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_ARGUMENT, 0,
              "invalid argument", false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  // Checked before the length is narrowed to uint32_t for the Compiler.
  if (len > QEL_XPATH_MAX_LENGTH) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_TOO_LONG, 0,
              "expression longer than 65536 bytes", false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  void *mem = qel_mem_alloc(sizeof(qel_xpath));
  if (!mem) {
    set_error(error, QEL_ERR_MEMORY, QEL_XPATH_E_MEMORY, 0, "out of memory",
              false);
    return QEL_ERR_MEMORY;
  }
  // Built with placement new in engine memory, so the program and its Vec buffers all come from
  // the qel_mem allocator. Destruction is an explicit destructor call, then qel_mem_free.
  qel_xpath *prog = new (mem) qel_xpath();
  qel_status status = QEL_OK;
  try {
    Compiler c(expr ? expr : "", static_cast<uint32_t>(len), bindings,
               n_bindings, prog);
    c.run();
  } catch (const CompileError &e) {
    status = QEL_ERR_INVALID_ARGUMENT;
    set_error(error, status, e.code, e.pos, e.text, true);
  } catch (const OutOfMemory &) {
    status = QEL_ERR_MEMORY;
    set_error(error, status, QEL_XPATH_E_MEMORY, 0, "out of memory", false);
  } catch (...) {
    status = QEL_ERR_INTERNAL;
    set_error(error, status, QEL_XPATH_E_MEMORY, 0, "internal error", false);
  }
  // On failure the partly built program is destroyed here, and *out stays null.
  if (status != QEL_OK) {
    prog->~qel_xpath();
    qel_mem_free(prog);
    return status;
  }
  *out = prog;
  return QEL_OK;
}

// Null is accepted. It pairs with the allocation in qel_xpath_compile: destructor first, then
// qel_mem_free.
extern "C" void qel_xpath_free(qel_xpath *xpath) {
  if (!xpath) return;
  xpath->~qel_xpath();
  qel_mem_free(xpath);
}

// Returns -1 for null, else the root's static type set by run.
extern "C" int32_t qel_xpath_type(const qel_xpath *xpath) {
  return xpath ? xpath->type : -1;
}

// Walks the expression outside every predicate: position() and last() inside
// a predicate ask about that predicate's own node set, not the context.
int32_t qel_xpath_uses_position(const qel_xpath *xpath) {
  using namespace qx;
  // A null program, or one without nodes, reports 0.
  if (!xpath || xpath->nodes.n == 0) return 0;
  try {
    // An explicit stack instead of recursion. Step predicates and N_FILTER predicates are never
    // pushed. So "count(x) + position()" gives 1, but "a[position() = 1]" gives 0.
    Vec<uint32_t> todo;
    todo.push(xpath->root);
    while (todo.n != 0) {
      const XNode &x = xpath->nodes[todo[--todo.n]];
      switch (x.op) {
        case N_FUNC:
          if (x.fn == F_POSITION || x.fn == F_LAST) return 1;
          // The arguments of any other function are searched like operator operands.
          [[fallthrough]];
        case N_OR:
        case N_AND:
        case N_CMP:
        case N_ARITH:
        case N_UNION:
          for (uint32_t k = 0; k < x.count; ++k)
            todo.push(xpath->kids[x.list + k]);
          break;
        case N_NEG:
        case N_FILTER:
          todo.push(x.a);
          break;
        case N_PATH:
          if (x.a != NONE) todo.push(x.a);
          break;
        default:
          break;
      }
    }
  } catch (const OutOfMemory &) {
    // The stack could not grow, so the answer is unknown.
    return -1;
  }
  return 0;
}
