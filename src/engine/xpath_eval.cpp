// XPath evaluator over the document store.  Node sets are arrays of items
// (node number << 32 | attribute slot), which compare in document order; a
// step gathers its candidates per context node, filters them by its
// predicates, and the step's output is sorted and de-duplicated once at the
// end.  Subtrees are contiguous ranges of node numbers, so the descendant,
// following and preceding axes are scans, never walks with a stack.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "decimal.h"
#include "xpath.h"

namespace qx {
namespace {

// An item packs a node number into the high 32 bits and an attribute slot into the low 32. Slot 0
// is the node itself, and slot k is attribute k-1 of that node. Comparing items as integers
// therefore follows document order, with an element's attributes right after it: make_item(5, 0) <
// make_item(5, 2) < make_item(6, 0).
typedef uint64_t Item;

inline Item make_item(uint32_t node, uint32_t attr_slot) {
  return (static_cast<uint64_t>(node) << 32) | attr_slot;
}
// These undo make_item: item_node takes the high half and item_attr the low half, so an item with
// a nonzero low half is an attribute.
inline uint32_t item_node(Item it) { return static_cast<uint32_t>(it >> 32); }
inline uint32_t item_attr(Item it) { return static_cast<uint32_t>(it); }

// A borrowed byte range given by pointer and length. It owns nothing, so the bytes must outlive
// it, and it may point into the document's pool, the program's pool, a static literal or a Val's
// own buffer.
struct Str {
  const char *p;
  size_t n;
};

// A tagged XPath value in which t says which of b, n, s or set is meaningful; a fresh Val is
// boolean false. When a string had to be built, its bytes live in own and s points at them;
// otherwise s lends bytes held elsewhere.
struct Val {
  uint8_t t = T_BOOLEAN;
  bool b = false;
  double n = 0;
  Str s{"", 0};
  Vec<char> own;  // backing of s when it is not lent
  Vec<Item> set;

  // An empty own gives the static "" rather than own.p, so s.p is never left null for an empty
  // string.
  void set_string_owned() { s = Str{own.n ? own.p : "", own.n}; }
};

// The context of one evaluation: the context item plus its 1-based position among size items,
// which position() and last() return.
struct Ctx {
  Item item;
  uint32_t pos;
  uint32_t size;
};

// Only these four characters count as white space; other control bytes do not.
bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Converts a string to a number the way XPath's number() does. Surrounding white space is dropped,
// and what remains must be an optional minus, digits, and an optional fraction, with at least one
// digit overall; anything else is NaN. For example " -.5 " passes with one digit, while "1e3",
// "+1", "." and "" give NaN.
double string_to_number(const char *p, size_t n) {
  size_t i = 0;
  while (i < n && is_xml_space(p[i])) ++i;
  while (n > i && is_xml_space(p[n - 1])) --n;
  // Empty or all-white-space input.
  if (i == n) return NAN;
  size_t start = i;
  if (p[i] == '-') ++i;
  size_t digits = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
  if (i < n && p[i] == '.') {
    ++i;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
  }
  // Any byte left over (an exponent, a second dot, a sign after digits) or no digit at all gives
  // NaN. Only then is the decimal parser called, on the trimmed text.
  if (i != n || digits == 0) return NAN;
  return qel_decimal::parse(p + start, n - start);
}

// XPath's number-to-string: no exponent, shortest digits that read back.
void number_to_string(double x, Vec<char> &out) {
  out.clear();
  if (std::isnan(x)) {
    out.append("NaN", 3);
    return;
  }
  if (std::isinf(x)) {
    if (x < 0)
      out.append("-Infinity", 9);
    else
      out.append("Infinity", 8);
    return;
  }
  // Both +0 and -0 print as "0".
  if (x == 0) {
    out.push('0');
    return;
  }
  char digits[17];
  int exp10 = 0;
  // As the digits are placed below, digit i stands for the power exp10 - i. For 1234.5 that is
  // "12345" with exp10 3: four digits before the point, then ".5". For 0.0012 it is "12" with
  // exp10 -3: "0.", two zeros, then "12".
  int nd = qel_decimal::shortest(x, digits, &exp10);
  if (x < 0) out.push('-');
  if (exp10 >= 0) {
    // The integer part is padded with zeros past the last digit, so 1e21 prints as a 1 followed by
    // 21 zeros, with no exponent.
    for (int i = 0; i <= exp10; ++i) out.push(i < nd ? digits[i] : '0');
    if (nd > exp10 + 1) {
      out.push('.');
      for (int i = exp10 + 1; i < nd; ++i) out.push(digits[i]);
    }
  } else {
    out.push('0');
    out.push('.');
    // -exp10 - 1 zeros sit between the point and the first significant digit.
    for (int i = 0; i < -exp10 - 1; ++i) out.push('0');
    for (int i = 0; i < nd; ++i) out.push(digits[i]);
  }
}

// String scans eight bytes at a time.
const uint64_t high_bits = 0x8080808080808080ull;

// memcpy loads eight bytes at any alignment without breaking aliasing rules. The caller must have
// eight readable bytes from p.
inline uint64_t load8(const char *p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Continuation bytes (10xxxxxx) among the eight of w.
inline unsigned continuations(uint64_t w) {
  // A continuation byte has bit 7 set and bit 6 clear. Shifting w left by one puts each byte's bit
  // 6 under its bit 7, so m keeps bit 7 exactly for bytes of the form 10xxxxxx. The bit that
  // crosses into the next byte lands in bit 0, which the mask drops. For example 0xA9 counts and
  // 0xC3 does not.
  const uint64_t m = w & high_bits & ~(w << 1);
  // One bit per byte at most: the multiplication adds the bytes up into
  // the top one.
  return static_cast<unsigned>(((m >> 7) * 0x0101010101010101ull) >> 56);
}

// The same test one byte at a time, for the tail shorter than a word.
inline bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Characters in n bytes of UTF-8: the bytes that do not continue one.
size_t utf8_length(const char *p, size_t n) {
  // A character is counted by its lead byte, so the result is the byte count minus the
  // continuation bytes. "é" is two bytes with one continuation, so its length is 1. Malformed
  // input is counted the same way, without rejection.
  size_t cont = 0, i = 0;
  for (; i + 8 <= n; i += 8) cont += continuations(load8(p + i));
  for (; i < n; ++i)
    if (is_continuation(p[i])) ++cont;
  return n - cont;
}

// Byte offset of the character after the first k characters of p (n when
// there are no more).
size_t skip_chars(const char *p, size_t n, size_t k) {
  // Whole words are skipped while they hold no more character starts than are still to be skipped.
  // The word that holds the wanted start is finished byte by byte.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    size_t starts = 8 - continuations(load8(p + i));
    // When starts equals k, the word is skipped and k becomes zero. The byte loop then passes over
    // any continuation bytes at the head of the next word and stops at the next start. For ASCII
    // "abcdefghij" with k = 8, the first word is skipped and offset 8 is returned.
    if (starts > k) break;
    k -= starts;
  }
  for (; i < n; ++i) {
    // Continuation bytes are never counted or returned, so the result is always a character start
    // or n.
    if (is_continuation(p[i])) continue;
    if (k == 0) return i;
    --k;
  }
  return n;
}

// Whether any of the eight bytes of w is below 0x21 (white space among
// them).
inline bool has_low_byte(uint64_t w) {
  // Subtracting 0x21 from each byte borrows into bit 7 only for bytes below 0x21, and ~w drops
  // bytes whose own bit 7 was set, so UTF-8 bytes at or above 0x80 never match. A borrow can spill
  // into higher bytes only after a real hit, so the answer for the word as a whole is exact.
  return ((w - 0x2121212121212121ull) & ~w & high_bits) != 0;
}

// Byte length of the UTF-8 character starting at p[i].
size_t utf8_char_len(const char *p, size_t n, size_t i) {
  // Counts the byte at i plus the continuation bytes after it, stopping at n. The length is at
  // least 1, even for a stray continuation byte at i.
  size_t j = i + 1;
  while (j < n && (static_cast<unsigned char>(p[j]) & 0xC0) == 0x80) ++j;
  return j - i;
}

// Two empty strings compare equal whatever their pointers, and memcmp is not reached for them.
bool str_eq(Str a, Str b) {
  return a.n == b.n && (a.n == 0 || std::memcmp(a.p, b.p, a.n) == 0);
}

// The nearest integer, halves up; zero and [-0.5, 0) give negative zero
// where XPath says so.  floor(x + 0.5) would round 0.49999999999999994 to 1.
double xpath_round(double x) {
  // NaN, the infinities and both zeros come back unchanged, so -0 stays -0.
  if (std::isnan(x) || std::isinf(x) || x == 0) return x;
  // For example, -0.3 and -0.5 both round to -0, not +0.
  if (x < 0 && x >= -0.5) return -0.0;
  double r = std::floor(x);
  // Halves go toward positive infinity. 2.5 has floor 2 and remainder 0.5, giving 3. -2.5 has
  // floor -3 and remainder 0.5, giving -2. 0.49999999999999994 keeps its floor of 0.
  if (x - r >= 0.5) r += 1;
  return r;
}

}  // namespace

// Node-set buffers kept from one use to the next: the evaluation of a
// predicate per candidate would otherwise allocate (and, for big sets,
// fault in fresh pages) over and over.
struct ItemPool {
  // A stack of at most eight spare buffers; take pops the one given most recently.
  static const unsigned size = 8;
  Vec<Item> slot[size];
  unsigned count = 0;

  // With no spare buffer a fresh empty Vec is returned. A reused buffer is emptied first, so it
  // carries no items from its last use.
  Vec<Item> take() {
    if (count == 0) return Vec<Item>();
    Vec<Item> v = static_cast<Vec<Item> &&>(slot[--count]);
    v.clear();
    return v;
  }
  void give(Vec<Item> &v) {
    // Buffers without storage are not worth keeping. Giving moves v out, so the caller must not
    // use its items afterwards.
    if (!v.p) return;
    if (count < size) {
      slot[count++] = static_cast<Vec<Item> &&>(v);
    } else {
      // With the stack full, the buffer is moved into a local that ends here, which releases its
      // storage.
      Vec<Item> drop = static_cast<Vec<Item> &&>(v);
    }
  }
};

// Thrown when the cancel check asks to stop.
struct Cancelled {};

// String work is charged in pieces of this many bytes, so that a long
// string is checked for cancellation while it is worked on.
const size_t piece_bytes = 65536;

// Evaluates one compiled program against one document, charging each piece of work against a
// budget and polling the cancel check. It only borrows the program, the document, the name-match
// cache and the buffer pool from its creator. Budget and cancel stops leave by the exceptions
// OverBudget and Cancelled, which run catches.
class Evaluator {
 public:
  Evaluator(const qel_xpath *prog, const qel_document *doc, uint64_t budget,
            qel_cancel_check cancel, void *cancel_data, uint32_t *memo_key,
            uint8_t *memo_val, ItemPool *pool)
      : prog_(prog),
        doc_(doc),
        nodes_(doc->nodes),
        budget_(budget),
        cancel_(cancel),
        cancel_data_(cancel_data),
        memo_key_(memo_key),
        memo_val_(memo_val),
        pool_(pool) {}

  uint64_t work() const { return work_; }

  // Evaluates program node id under context c into out. Node-set buffers of intermediate values go
  // back to the pool as soon as they have been reduced to something else.
  void eval(uint32_t id, const Ctx &c, Val &out) {
    const XNode &x = prog_->nodes[id];
    switch (x.op) {
      case N_OR:
      case N_AND: {
        // One loop serves both operators: OR stops at the first true child and AND at the first
        // false one. With no children, OR gives false and AND gives true.
        bool want = x.op == N_OR;
        bool r = !want;
        for (uint32_t i = 0; i < x.count; ++i) {
          if (eval_bool(prog_->kids[x.list + i], c) == want) {
            r = want;
            break;
          }
        }
        set_bool(out, r);
        return;
      }
      case N_CMP: {
        // A chain a op1 b op2 c is folded left to right. The boolean result of each comparison
        // becomes the left operand of the next, and kop at a child's index holds the operator
        // before that child.
        Val left;
        eval(prog_->kids[x.list], c, left);
        for (uint32_t i = 1; i < x.count; ++i) {
          Val right;
          eval(prog_->kids[x.list + i], c, right);
          bool r = compare(prog_->kop[x.list + i], left, right);
          // Both sides' node sets go back to the pool before left is overwritten with the boolean.
          pool_->give(left.set);
          pool_->give(right.set);
          set_bool(left, r);
        }
        move_val(out, left);
        return;
      }
      case N_ARITH: {
        double acc = eval_number(prog_->kids[x.list], c);
        for (uint32_t i = 1; i < x.count; ++i) {
          double v = eval_number(prog_->kids[x.list + i], c);
          switch (prog_->kop[x.list + i]) {
            case B_ADD:
              acc += v;
              break;
            case B_SUB:
              acc -= v;
              break;
            case B_MUL:
              acc *= v;
              break;
            case B_DIV:
              acc /= v;
              break;
            // Any other operator is taken as mod. fmod keeps the dividend's sign, so 5 mod -2 is 1
            // and -5 mod 2 is -1. Division by zero follows IEEE rules and gives an infinity or
            // NaN.
            default:
              acc = std::fmod(acc, v);
              break;
          }
        }
        set_number(out, acc);
        return;
      }
      case N_NEG: {
        double v = eval_number(x.a, c);
        // Without F_NEGATE the node only converts its operand to a number.
        set_number(out, (x.flags & F_NEGATE) ? -v : v);
        return;
      }
      case N_UNION: {
        Vec<Item> all = pool_->take();
        for (uint32_t i = 0; i < x.count; ++i) {
          Val part;
          eval(prog_->kids[x.list + i], c, part);
          all.append(part.set.p, part.set.n);
          pool_->give(part.set);
        }
        // The parts are appended as they come, so the union may be out of order or hold duplicates
        // until it is sorted here.
        sort_unique(all);
        set_nodes(out, all);
        return;
      }
      case N_PATH:
        eval_path(x, c, out);
        return;
      case N_FILTER: {
        Val v;
        eval(x.a, c, v);
        // The predicates of a filter expression count positions over the whole set, in the order
        // it holds, not per context node.
        apply_predicates(x.list, x.count, v.set);
        set_nodes(out, v.set);
        return;
      }
      case N_LITERAL:
        out.t = T_STRING;
        // The literal is lent from the program's pool; nothing is copied.
        out.s = Str{prog_->pool.p + x.str, x.len};
        return;
      case N_NUMBER:
        set_number(out, x.num);
        return;
      default:
        eval_function(x, c, out);
        return;
    }
  }

  // The value's node-set buffer returns to the pool once it has been reduced to a boolean.
  bool eval_bool(uint32_t id, const Ctx &c) {
    Val v;
    eval(id, c, v);
    bool r = to_bool(v);
    pool_->give(v.set);
    return r;
  }

  double eval_number(uint32_t id, const Ctx &c) {
    Val v;
    eval(id, c, v);
    double r = to_number(v);
    pool_->give(v.set);
    return r;
  }

  // string() of a value, leaving the result in v.s.
  void to_string(Val &v) {
    switch (v.t) {
      case T_STRING:
        return;
      case T_NUMBER:
        // A number is formatted into v.own and lent back through v.s.
        number_to_string(v.n, v.own);
        v.set_string_owned();
        break;
      case T_BOOLEAN:
        v.s = v.b ? Str{"true", 4} : Str{"false", 5};
        break;
      default:
        // A node set gives the string-value of its first item, which is the first in document
        // order when the set is sorted. An empty set gives "".
        if (v.set.n == 0)
          v.s = Str{"", 0};
        else
          v.s = string_value(v.set[0], v.own);
        break;
    }
    // From here on v is a string; its node set, if any, is left in place.
    v.t = T_STRING;
  }

  double to_number(Val &v) {
    switch (v.t) {
      case T_NUMBER:
        return v.n;
      case T_BOOLEAN:
        return v.b ? 1 : 0;
      case T_STRING:
        return number_of(v.s);
      default: {
        // An empty node set is NaN; otherwise only the first item's string-value is converted.
        if (v.set.n == 0) return NAN;
        return number_of(string_value(v.set[0], v.own));
      }
    }
  }

  bool to_bool(const Val &v) {
    switch (v.t) {
      case T_NUMBER:
        // Both zeros and NaN are false.
        return v.n != 0 && !std::isnan(v.n);
      case T_BOOLEAN:
        return v.b;
      case T_STRING:
        return v.s.n != 0;
      default:
        return v.set.n != 0;
    }
  }

  // The string-value of an item: lent from the document when it is one
  // stretch of bytes, otherwise gathered into buf.
  Str string_value(Item it, Vec<char> &buf) {
    const qel_document *d = doc_;
    uint32_t node = item_node(it);
    uint32_t slot = item_attr(it);
    // Each call costs one unit, and a subtree that is gathered costs one more unit per node of its
    // range.
    tick(1);
    // Slot k names attribute k-1 of the node, and its value is lent straight from the document
    // pool.
    if (slot != 0) {
      const qel_attr_rec &a = d->attrs[nodes_[node].attr_first + slot - 1];
      return Str{d->pool + a.value_off, a.value_len};
    }
    const qel_node_rec &r = nodes_[node];
    // Text, comment and PI nodes lend their own text.
    if (r.kind != QEL_NODE_ELEMENT && r.kind != QEL_NODE_DOCUMENT)
      return Str{d->pool + r.text_off, r.text_len};
    if (r.first_child == QEL_NONE) return Str{"", 0};
    // Fast paths for a single child: a text child is lent, and a comment or PI child gives "". A
    // single element child still needs the scan below, since it may hold several texts.
    if (r.first_child == r.last_child) {
      const qel_node_rec &k = nodes_[r.first_child];
      if (k.kind == QEL_NODE_TEXT) return Str{d->pool + k.text_off, k.text_len};
      if (k.kind != QEL_NODE_ELEMENT) return Str{"", 0};
    }
    // The subtree is the node range [node+1, end), so its text nodes are found in document order
    // by a plain scan.
    uint32_t end = subtree_end(node);
    tick(end - node);
    buf.clear();
    uint32_t texts = 0;
    Str single{"", 0};
    for (uint32_t m = node + 1; m < end; ++m) {
      const qel_node_rec &k = nodes_[m];
      if (k.kind != QEL_NODE_TEXT) continue;
      // The first text is only remembered; when a second turns up, the first is copied into buf
      // ahead of it. So <a><b>x</b></a> lends "x" with no copy, while <a>x<b/>y</a> gathers "xy"
      // into buf.
      if (texts == 1) append_charged(buf, single);
      Str piece{d->pool + k.text_off, k.text_len};
      if (texts == 0)
        single = piece;
      else
        append_charged(buf, piece);
      ++texts;
    }
    // With no text the result is the empty single; with one text that text is lent.
    if (texts <= 1) return single;
    return Str{buf.p, buf.n};
  }

 private:
  const qel_xpath *prog_;
  const qel_document *doc_;
  const qel_node_rec *nodes_;
  // Work above this many units throws OverBudget.
  uint64_t budget_;
  uint64_t work_ = 0;
  // The work count at which the cancel check is next polled.
  uint64_t next_check_ = QEL_XPATH_CHECK_INTERVAL;
  qel_cancel_check cancel_;
  void *cancel_data_;
  // The name-match cache holds 64 entries per step slot. memo_key_ stores the name id plus one,
  // and memo_val_ stores the answer.
  uint32_t *memo_key_;
  uint8_t *memo_val_;
  ItemPool *pool_;

  // The budget check comes first, so an evaluation over budget throws OverBudget even when a
  // cancel poll was also due.
  void tick(uint64_t units) {
    work_ += units;
    if (work_ > budget_) throw OverBudget();
    if (work_ >= next_check_) checkpoint();
  }

  void checkpoint() {
    // The next poll is scheduled before the check is called, so a check that lets the evaluation
    // continue is polled again one interval later.
    next_check_ = work_ + QEL_XPATH_CHECK_INTERVAL;
    if (cancel_ && cancel_(cancel_data_) != 0) throw Cancelled();
  }

  // String work over n bytes.
  void charge(size_t n) { tick(1 + n / QEL_XPATH_BYTES_PER_UNIT); }

  double number_of(Str s) {
    charge(s.n);
    return string_to_number(s.p, s.n);
  }

  bool equal_strings(Str a, Str b) {
    // Strings of different lengths fail without their bytes being read, so they cost one unit.
    if (a.n == b.n)
      charge(a.n);
    else
      tick(1);
    return str_eq(a, b);
  }

 public:
  // Appends s to out, charged piece by piece.
  void append_charged(Vec<char> &out, Str s) {
    // Each piece is charged before it is copied, so budget and cancel checks can fire between
    // pieces. 150000 bytes are charged as 65536, 65536 and 18928.
    for (size_t i = 0; i < s.n; i += piece_bytes) {
      size_t k = std::min(piece_bytes, s.n - i);
      charge(k);
      out.append(s.p + i, k);
    }
    // An empty string still costs one unit.
    if (s.n == 0) tick(1);
  }

  // normalize-space(s) into out: runs without white space are copied
  // eight bytes at a time.
  void normalize_space(Str s, Vec<char> &out) {
    out.clear();
    // The output is never longer than the input, since each written space stands for at least one
    // white-space byte. Reserving s.n therefore lets the loop write through w without growth
    // checks, and out.n is set once at the end.
    out.reserve(s.n);
    char *w = out.p;
    size_t k = 0, charged = 0;
    // pending means a single space is owed before the next non-white byte.
    bool pending = false;
    for (size_t i = 0; i < s.n;) {
      // Charges the input one piece at a time as the scan reaches it.
      if (i >= charged) {
        charge(std::min(piece_bytes, s.n - i));
        charged = i + piece_bytes;
      }
      // A word with no byte below 0x21 holds no white space and is copied whole. Bytes below 0x21
      // that are not white space take the byte path and are kept.
      if (i + 8 <= s.n && !has_low_byte(load8(s.p + i))) {
        if (pending) w[k++] = ' ';
        pending = false;
        std::memcpy(w + k, s.p + i, 8);
        k += 8;
        i += 8;
        continue;
      }
      char ch = s.p[i++];
      if (is_xml_space(ch)) {
        // Leading white space owes nothing because nothing has been written yet. Trailing white
        // space leaves pending unpaid, so "  a  b " becomes "a b".
        pending = k > 0;
        continue;
      }
      if (pending) w[k++] = ' ';
      pending = false;
      w[k++] = ch;
    }
    out.n = k;
  }

  // Counts in pieces so each piece is charged. A piece may split a character, but each byte is
  // classified alone, so the total is still the number of non-continuation bytes.
  size_t count_chars(Str s) {
    size_t k = 0;
    for (size_t i = 0; i < s.n; i += piece_bytes) {
      size_t len = std::min(piece_bytes, s.n - i);
      charge(len);
      k += utf8_length(s.p + i, len);
    }
    return k;
  }

  // The first occurrence of needle in hay, charged by the bytes looked at.
  const char *find(Str hay, Str needle) {
    // One unit for the call, then the bytes looked at.
    tick(1);
    // An empty needle is found at the start, even in an empty hay.
    if (needle.n == 0) return hay.p;
    if (needle.n > hay.n) return nullptr;
    // end is the last position where the needle still fits.
    const char *end = hay.p + hay.n - needle.n;
    for (const char *q = hay.p; q <= end; ++q) {
      // memchr looks for the needle's first byte among at most piece_bytes start positions. The
      // loop's ++q then moves on, past the skipped span or past the hit.
      size_t span = std::min(piece_bytes, static_cast<size_t>(end - q) + 1);
      const char *hit =
          static_cast<const char *>(std::memchr(q, needle.p[0], span));
      if (!hit) {
        // No first byte in the span means all of it was looked at, so q jumps to the span's last
        // position before the ++q.
        charge(span);
        q += span - 1;
        continue;
      }
      // Charges the bytes memchr passed over plus the needle's length, compared at the hit; on a
      // mismatch the loop resumes just after the hit.
      charge(static_cast<size_t>(hit - q) + needle.n);
      q = hit;
      if (std::memcmp(q, needle.p, needle.n) == 0) return q;
    }
    return nullptr;
  }

 private:
  static void set_bool(Val &v, bool b) {
    v.t = T_BOOLEAN;
    v.b = b;
  }
  static void set_number(Val &v, double n) {
    v.t = T_NUMBER;
    v.n = n;
  }
  // The set is moved into v, and the caller's buffer must not be used afterwards.
  static void set_nodes(Val &v, Vec<Item> &set) {
    v.t = T_NODESET;
    v.set = static_cast<Vec<Item> &&>(set);
  }
  static void move_val(Val &dst, Val &src) {
    dst.t = src.t;
    dst.b = src.b;
    dst.n = src.n;
    // s is re-aimed at dst.own only when it pointed at src.own's bytes; lent strings keep their
    // pointer. An empty own is never the backing, because set_string_owned uses "" then.
    bool owned = src.own.n && src.s.p == src.own.p;
    dst.own = static_cast<Vec<char> &&>(src.own);
    dst.s = owned ? Str{dst.own.p, dst.own.n} : src.s;
    dst.set = static_cast<Vec<Item> &&>(src.set);
  }

  // Sets arrive ascending from forward axes and scans, or descending from reverse axes. Each order
  // is detected in one pass before falling back to a full sort.
  static void sort_unique(Vec<Item> &v) {
    if (v.n < 2) return;
    bool ascending = true;
    // A strictly ascending set is already sorted with no duplicates, so nothing is done.
    for (size_t i = 1; i < v.n; ++i)
      if (v[i - 1] >= v[i]) {
        ascending = false;
        break;
      }
    if (ascending) return;
    bool descending = true;
    for (size_t i = 1; i < v.n; ++i)
      if (v[i - 1] <= v[i]) {
        descending = false;
        break;
      }
    // Strict descent also rules out duplicates, so reversing is enough: [7, 5, 2] becomes [2, 5,
    // 7].
    if (descending) {
      std::reverse(v.p, v.p + v.n);
      return;
    }
    // Mixed input such as [3, 1, 3] is sorted to [1, 3, 3], and unique keeps [1, 3].
    std::sort(v.p, v.p + v.n);
    v.n = static_cast<size_t>(std::unique(v.p, v.p + v.n) - v.p);
  }

  // First node number after the subtree of node.
  uint32_t subtree_end(uint32_t node) {
    // Node 0, the document, spans every node.
    if (node == 0) return doc_->node_count;
    uint32_t m = node;
    // With preorder numbering, a subtree ends at the next sibling of the nearest node, going up
    // from node, that has one; each level climbed costs a unit. If node 4 is the last child of 2
    // and 2's next sibling is 9, the subtree of 4 ends at 9.
    while (m != QEL_NONE) {
      tick(1);
      uint32_t sib = nodes_[m].next_sibling;
      if (sib != QEL_NONE) return sib;
      m = nodes_[m].parent;
    }
    // With no following sibling anywhere up the chain, the subtree runs to the end of the
    // document.
    return doc_->node_count;
  }

  // ---- node tests ---------------------------------------------------------

  bool name_matches(const XStep &st, uint32_t name, bool attribute) {
    // The step's slot plus the low six bits of the name id pick the entry. Two names that share
    // those bits overwrite each other, and the stored key tells them apart. Keys are name + 1 so
    // that a zeroed table holds no entry for name 0.
    uint32_t k = st.slot * 64 + (name & 63);
    if (memo_key_[k] == name + 1) return memo_val_[k] != 0;
    const qel_name_rec &nr = doc_->names[name];
    const char *pool = doc_->pool;
    bool ok = true;
    // An X_NS_ANY test skips the local name and checks only the URI.
    if (st.test == X_NAME)
      ok = nr.local_len == st.local_len &&
           std::memcmp(pool + nr.local_off, prog_->pool.p + st.local,
                       st.local_len) == 0;
    if (ok) {
      // When the test has no URI, an element matches whatever its namespace, while an attribute
      // needs an empty namespace URI to match a plain name.
      if (st.has_uri)
        ok = nr.uri_len == st.uri_len &&
             std::memcmp(pool + nr.uri_off, prog_->pool.p + st.uri,
                         st.uri_len) == 0;
      else if (attribute && st.test == X_NAME)
        ok = nr.uri_len == 0;
    }
    memo_key_[k] = name + 1;
    memo_val_[k] = ok;
    return ok;
  }

  // The node test on a node item; attribute items are tested in test_attr.
  bool test_node(const XStep &st, uint32_t node) {
    const qel_node_rec &r = nodes_[node];
    switch (st.test) {
      case X_NODE:
        return true;
      case X_TEXT:
        return r.kind == QEL_NODE_TEXT;
      case X_COMMENT:
        return r.kind == QEL_NODE_COMMENT;
      case X_PI:
        if (r.kind != QEL_NODE_PI) return false;
        // A PI test without a target matches every PI.
        if (st.local_len == 0) return true;
        {
          const qel_name_rec &nr = doc_->names[r.name];
          return nr.local_len == st.local_len &&
                 std::memcmp(doc_->pool + nr.local_off,
                             prog_->pool.p + st.local, st.local_len) == 0;
        }
      // On a node axis, * matches elements only.
      case X_ANY:
        return r.kind == QEL_NODE_ELEMENT;
      // X_PARENT accepts the two node kinds that can have children.
      case X_PARENT:
        return r.kind == QEL_NODE_ELEMENT || r.kind == QEL_NODE_DOCUMENT;
      default:
        return r.kind == QEL_NODE_ELEMENT && name_matches(st, r.name, false);
    }
  }

  // k is the attribute's 0-based index within its owner. Text, comment and PI tests never match an
  // attribute.
  bool test_attr(const XStep &st, uint32_t owner, uint32_t k) {
    switch (st.test) {
      case X_NODE:
      case X_ANY:
        return true;
      case X_NAME:
      case X_NS_ANY:
        return name_matches(st, doc_->attrs[nodes_[owner].attr_first + k].name,
                            true);
      default:
        return false;
    }
  }

  bool test_item(const XStep &st, Item it) {
    if (item_attr(it) != 0) {
      // Only the attribute axis has attributes as its principal type; on
      // self and descendant-or-self an attribute passes node() alone.
      if (st.axis == A_ATTRIBUTE)
        return test_attr(st, item_node(it), item_attr(it) - 1);
      return st.test == X_NODE;
    }
    return test_node(st, item_node(it));
  }

  // ---- axes ---------------------------------------------------------------

  // Appends the items of one context's axis that pass the node test, in the
  // axis's order (nearest first on the reverse axes).
  void collect(const XStep &st, Item it, Vec<Item> &out) {
    uint32_t node = item_node(it);
    bool is_attr = item_attr(it) != 0;
    switch (st.axis) {
      case A_CHILD:
        // Attributes have no children, descendants or siblings, so these axes give nothing for
        // them.
        if (is_attr) return;
        for (uint32_t m = nodes_[node].first_child; m != QEL_NONE;
             m = nodes_[m].next_sibling) {
          tick(1);
          if (test_node(st, m)) out.push(make_item(m, 0));
        }
        return;
      case A_DESCENDANT_OR_SELF:
        // The context itself comes first, then the subtree range, which is already in document
        // order.
        tick(1);
        if (test_item(st, it)) out.push(it);
        if (is_attr) return;
        scan(st, node + 1, subtree_end(node), out);
        return;
      case A_DESCENDANT:
        if (is_attr) return;
        scan(st, node + 1, subtree_end(node), out);
        return;
      case A_SELF:
        tick(1);
        if (test_item(st, it)) out.push(it);
        return;
      case A_PARENT: {
        // An attribute's parent is its owner element, which is the item's node.
        uint32_t p = is_attr ? node : nodes_[node].parent;
        tick(1);
        if (p != QEL_NONE && test_node(st, p)) out.push(make_item(p, 0));
        return;
      }
      case A_ANCESTOR_OR_SELF:
        tick(1);
        // Ancestor-or-self adds the item and then falls through to the ancestors, nearest first.
        if (test_item(st, it)) out.push(it);
        /* fall through */
      case A_ANCESTOR: {
        uint32_t p = is_attr ? node : nodes_[node].parent;
        for (; p != QEL_NONE; p = nodes_[p].parent) {
          tick(1);
          if (test_node(st, p)) out.push(make_item(p, 0));
        }
        return;
      }
      case A_FOLLOWING_SIBLING:
        if (is_attr) return;
        for (uint32_t m = nodes_[node].next_sibling; m != QEL_NONE;
             m = nodes_[m].next_sibling) {
          tick(1);
          if (test_node(st, m)) out.push(make_item(m, 0));
        }
        return;
      case A_PRECEDING_SIBLING: {
        // Node 0 has no parent, and so has no siblings.
        if (is_attr || node == 0) return;
        size_t start = out.n;
        // Siblings are linked forward only, so they are walked from the first child up to node,
        // and the appended part is reversed to put the nearest first.
        for (uint32_t m = nodes_[nodes_[node].parent].first_child; m != node;
             m = nodes_[m].next_sibling) {
          tick(1);
          if (test_node(st, m)) out.push(make_item(m, 0));
        }
        std::reverse(out.p + start, out.p + out.n);
        return;
      }
      case A_FOLLOWING:
        // An attribute is followed by its owner's children, so the scan starts right after the
        // owner; for a node it starts past its subtree.
        scan(st, is_attr ? node + 1 : subtree_end(node), doc_->node_count, out);
        return;
      case A_PRECEDING: {
        // Everything before the node except its ancestors, nearest first.
        // For an attribute, node is its owner element: an ancestor, and
        // not before it, so both start from the owner.
        uint32_t anc = nodes_[node].parent;
        // The count runs from node - 1 down to 1, since node 0, the document, is an ancestor of
        // every node. Ancestors are met in decreasing order, so a single pointer walking up from
        // the parent skips them. With 0 doc, 1 r, 2 x, 3 text in x and 4 y under r, the preceding
        // axis of 4 yields 3 and 2 and skips 1.
        for (uint32_t m = node; m-- > 1;) {
          tick(1);
          if (m == anc) {
            anc = nodes_[anc].parent;
            continue;
          }
          if (test_node(st, m)) out.push(make_item(m, 0));
        }
        return;
      }
      default: {  // attribute
        if (is_attr) return;
        const qel_node_rec &r = nodes_[node];
        // Only elements carry attributes, and slot k + 1 names attribute k.
        if (r.kind != QEL_NODE_ELEMENT) return;
        for (uint32_t k = 0; k < r.attr_count; ++k) {
          tick(1);
          if (test_attr(st, node, k)) out.push(make_item(node, k + 1));
        }
        return;
      }
    }
  }

  void scan(const XStep &st, uint32_t from, uint32_t to, Vec<Item> &out) {
    if (from >= to) return;
    // One charge covers the whole range before scanning starts.
    tick(to - from);
    // At most one item per node of the range: reserving it once saves the
    // copies of growth (pages that are never filled are never touched).
    out.reserve(out.n + (to - from));
    const qel_node_rec *nodes = nodes_;
    // The common tests get their own loops, so the test is not dispatched per node.
    switch (st.test) {
      case X_ANY:
        for (uint32_t m = from; m < to; ++m)
          if (nodes[m].kind == QEL_NODE_ELEMENT) out.push(make_item(m, 0));
        return;
      case X_PARENT:
        for (uint32_t m = from; m < to; ++m)
          if (nodes[m].first_child != QEL_NONE) out.push(make_item(m, 0));
        return;
      case X_NAME:
      case X_NS_ANY:
        for (uint32_t m = from; m < to; ++m)
          if (nodes[m].kind == QEL_NODE_ELEMENT &&
              name_matches(st, nodes[m].name, false))
            out.push(make_item(m, 0));
        return;
      default:
        for (uint32_t m = from; m < to; ++m)
          if (test_node(st, m)) out.push(make_item(m, 0));
        return;
    }
  }

  // ---- steps and paths ----------------------------------------------------

  void apply_predicates(uint32_t first, uint32_t count, Vec<Item> &cand) {
    // Each predicate filters what the previous one left, with positions renumbered from 1 over the
    // survivors in the order held, nearest first on reverse axes. An empty set ends the loop.
    for (uint32_t k = 0; k < count && cand.n > 0; ++k) {
      uint32_t pid = prog_->kids[first + k];
      const XNode &p = prog_->nodes[pid];
      size_t size = cand.n;
      // A number literal predicate selects by position without evaluation. [3] over five
      // candidates keeps the third, while [0], [2.5] or [6] keep none.
      if (p.op == N_NUMBER) {
        double want = p.num;
        if (want >= 1 && want <= static_cast<double>(size) &&
            want == std::floor(want)) {
          cand[0] = cand[static_cast<size_t>(want) - 1];
          cand.n = 1;
        } else {
          cand.n = 0;
        }
        continue;
      }
      // [last()] keeps only the last candidate.
      if (p.op == N_FUNC && p.fn == F_LAST) {
        cand[0] = cand[size - 1];
        cand.n = 1;
        continue;
      }
      size_t kept = 0;
      for (size_t i = 0; i < size; ++i) {
        Ctx c{cand[i], static_cast<uint32_t>(i + 1),
              static_cast<uint32_t>(size)};
        bool keep;
        // A predicate typed as a number is true when it equals the position; any other predicate
        // is turned into a boolean.
        if (p.type == T_NUMBER) {
          tick(1);
          keep = eval_number(pid, c) == static_cast<double>(i + 1);
        } else {
          keep = eval_bool(pid, c);
        }
        // Compacting in place is correct because kept never passes i.
        if (keep) cand[kept++] = cand[i];
      }
      cand.n = kept;
    }
  }

  // Runs one step from every context in in and leaves the sorted, de-duplicated result in out; the
  // contents of in may be rewritten.
  void eval_step(const XStep &st, Vec<Item> &in, Vec<Item> &out) {
    out.clear();
    bool positional = st.positional != 0;
    size_t n = in.n;
    // Contexts may share one axis only without positional predicates, whose results depend on each
    // context.
    if (!positional && n > 1) {
      // Unions of overlapping axes, taken once.
      if (st.axis == A_FOLLOWING) {
        // The union of following axes is the following axis of the context whose subtree ends
        // first. With contexts 3 (subtree end 7) and 10 (end 12), the following axis of 3 starts
        // at 7 and already holds everything from 12 on.
        uint32_t best = QEL_NONE;
        Item best_item = in[0];
        for (size_t i = 0; i < n; ++i) {
          uint32_t node = item_node(in[i]);
          uint32_t e = item_attr(in[i]) ? node + 1 : subtree_end(node);
          if (e < best) {
            best = e;
            best_item = in[i];
          }
        }
        in[0] = best_item;
        n = 1;
      } else if (st.axis == A_PRECEDING) {
        // For preceding, the last context of the sorted input stands for the whole union.
        in[0] = in[n - 1];
        n = 1;
      }
    }
    // Worth it when a name test keeps the matches few; the grouping sorts
    // them.
    if (st.axis == A_CHILD && st.npreds > 0 && n >= 256 &&
        (st.test == X_NAME || st.test == X_NS_ANY)) {
      child_bulk(st, in, out);
      return;
    }
    Vec<Item> cand = pool_->take();
    uint32_t covered_end = 0;  // descendant scans: end of the last range
    for (size_t i = 0; i < n; ++i) {
      Item it = in[i];
      // Inputs are sorted, so a context inside a range already scanned for an earlier one has its
      // descendants, and itself, collected already. With contexts 2 (end 9) and 5, context 5 is
      // skipped. The document node is never skipped.
      if (!positional &&
          (st.axis == A_DESCENDANT || st.axis == A_DESCENDANT_OR_SELF) &&
          item_attr(it) == 0) {
        uint32_t node = item_node(it);
        if (node < covered_end && node != 0)
          continue;  // inside a scanned range
        uint32_t e = subtree_end(node);
        if (e > covered_end) covered_end = e;
      }
      if (st.npreds == 0) {
        // Without predicates the axis goes straight into out. With them, each context's candidates
        // are filtered on their own, so positions count per context.
        collect(st, it, out);
        continue;
      }
      cand.clear();
      collect(st, it, cand);
      apply_predicates(st.preds, st.npreds, cand);
      out.append(cand.p, cand.n);
    }
    pool_->give(cand);
    // Results from different contexts may overlap or interleave, so order and uniqueness are
    // restored once here.
    sort_unique(out);
  }

  // The child step with predicates from many contexts at once: one
  // sequential scan over the contexts' span finds the matching children,
  // which are then grouped by parent (document order inside each group) for
  // the predicates.  Walking each context's sibling list instead jumps
  // through the node table once per child.
  void child_bulk(const XStep &st, Vec<Item> &in, Vec<Item> &out) {
    const uint32_t count = doc_->node_count;
    // One bit per node number, cleared with memset over count / 64 + 1 words.
    Vec<uint64_t> marks;  // bitmap of the contexts
    marks.reserve(count / 64 + 1);
    std::memset(marks.p, 0, (count / 64 + 1) * sizeof(uint64_t));
    uint32_t lo = QEL_NONE, hi = 0;
    for (size_t i = 0; i < in.n; ++i) {
      // Attributes and childless nodes are left out. lo is the first marked node because in is
      // sorted, and hi is one past the largest last child.
      if (item_attr(in[i]) != 0) continue;
      uint32_t node = item_node(in[i]);
      if (nodes_[node].first_child == QEL_NONE) continue;
      marks[node / 64] |= uint64_t(1) << (node % 64);
      if (lo == QEL_NONE) lo = node;
      uint32_t last = nodes_[node].last_child;
      if (last + 1 > hi) hi = last + 1;
    }
    tick(in.n);
    if (lo == QEL_NONE) return;
    tick(hi - lo);
    Vec<uint64_t> pairs;  // parent << 32 | child
    // Every child of a marked node lies between lo and hi. Nodes in that range whose parent is not
    // marked, such as grandchildren, are dropped.
    for (uint32_t m = lo + 1; m < hi; ++m) {
      uint32_t p = nodes_[m].parent;
      if (!(marks[p / 64] >> (p % 64) & 1)) continue;
      if (!test_node(st, m)) continue;
      pairs.push((static_cast<uint64_t>(p) << 32) | m);
    }
    // Sorting parent << 32 | child groups children by parent and keeps document order within each
    // group. Children 4 and 6 of context 3 and child 9 of context 8 give (3,4), (3,6), (8,9).
    std::sort(pairs.p, pairs.p + pairs.n);
    Vec<Item> cand = pool_->take();
    for (size_t i = 0; i < pairs.n;) {
      uint64_t parent = pairs[i] >> 32;
      cand.clear();
      for (; i < pairs.n && (pairs[i] >> 32) == parent; ++i)
        cand.push(make_item(static_cast<uint32_t>(pairs[i]), 0));
      // Predicates run per parent, so positions are counted among one parent's matching children.
      apply_predicates(st.preds, st.npreds, cand);
      out.append(cand.p, cand.n);
    }
    pool_->give(cand);
    sort_unique(out);
  }

  // A path starts from a head expression's node set, from the document node when absolute, or from
  // the context item. Each step then runs on the previous step's output.
  void eval_path(const XNode &x, const Ctx &c, Val &out) {
    Vec<Item> cur;
    if (x.a != NONE) {
      Val head;
      eval(x.a, c, head);
      cur = static_cast<Vec<Item> &&>(head.set);
    } else {
      cur = pool_->take();
      cur.push((x.flags & F_ABSOLUTE) ? make_item(0, 0) : c.item);
    }
    Vec<Item> next = pool_->take();
    // cur and next swap after each step, so two buffers serve every step; an empty set ends the
    // path early.
    for (uint32_t i = 0; i < x.count && cur.n > 0; ++i) {
      eval_step(prog_->steps[x.list + i], cur, next);
      Vec<Item> t = static_cast<Vec<Item> &&>(cur);
      cur = static_cast<Vec<Item> &&>(next);
      next = static_cast<Vec<Item> &&>(t);
    }
    // The spare buffer goes back to the pool, and the final set becomes out's.
    pool_->give(next);
    set_nodes(out, cur);
  }

  // ---- comparisons --------------------------------------------------------

  static bool cmp_num(uint8_t op, double a, double b) {
    switch (op) {
      case B_EQ:
        return a == b;
      case B_NE:
        return a != b;
      case B_LT:
        return a < b;
      case B_LE:
        return a <= b;
      case B_GT:
        return a > b;
      default:
        return a >= b;
    }
  }

  // Mirrors a relational operator so the operands can trade places: 5 < $s is evaluated as $s > 5.
  // = and != are symmetric and stay as they are.
  static uint8_t swap_op(uint8_t op) {
    switch (op) {
      case B_LT:
        return B_GT;
      case B_LE:
        return B_GE;
      case B_GT:
        return B_LT;
      case B_GE:
        return B_LE;
      default:
        return op;
    }
  }

  bool compare(uint8_t op, Val &a, Val &b) {
    bool eq = op == B_EQ || op == B_NE;
    if (a.t == T_NODESET && b.t == T_NODESET) {
      if (eq) {
        // Gather the right side's strings once.
        Vec<char> pool;
        Vec<size_t> ends;
        Vec<char> buf;
        for (size_t j = 0; j < b.set.n; ++j) {
          Str s = string_value(b.set[j], buf);
          append_charged(pool, s);
          ends.push(pool.n);
        }
        for (size_t i = 0; i < a.set.n; ++i) {
          Str s = string_value(a.set[i], buf);
          size_t start = 0;
          for (size_t j = 0; j < ends.n; ++j) {
            Str t{pool.p + start, ends[j] - start};
            start = ends[j];
            // True as soon as one pair of strings is equal for =, or unequal for !=.
            if (equal_strings(s, t) == (op == B_EQ)) return true;
          }
        }
        return false;
      }
      // For relational operators, some pair passes exactly when the extremes do: a < b holds for
      // some pair when min(a) < max(b). NaN values are skipped because they never compare true.
      double amin = INFINITY, amax = -INFINITY, bmin = INFINITY,
             bmax = -INFINITY;
      Vec<char> buf;
      for (size_t i = 0; i < a.set.n; ++i) {
        double v = number_of(string_value(a.set[i], buf));
        if (std::isnan(v)) continue;
        amin = std::min(amin, v);
        amax = std::max(amax, v);
      }
      for (size_t j = 0; j < b.set.n; ++j) {
        double v = number_of(string_value(b.set[j], buf));
        if (std::isnan(v)) continue;
        bmin = std::min(bmin, v);
        bmax = std::max(bmax, v);
      }
      // A side that is empty or all NaN keeps min = +inf above max = -inf, and the result is
      // false.
      if (amin > amax || bmin > bmax) return false;
      switch (op) {
        case B_LT:
          return amin < bmax;
        case B_LE:
          return amin <= bmax;
        case B_GT:
          return amax > bmin;
        default:
          return amax >= bmin;
      }
    }
    if (b.t == T_NODESET) return compare(swap_op(op), b, a);
    if (a.t == T_NODESET) {
      if (b.t == T_BOOLEAN) {
        // Against a boolean, the node set counts as true when it is not empty; relational
        // operators compare the two as 1 and 0.
        bool x = a.set.n != 0;
        if (eq) return (x == b.b) == (op == B_EQ);
        return cmp_num(op, x ? 1 : 0, b.b ? 1 : 0);
      }
      Vec<char> buf;
      if (b.t == T_STRING && eq) {
        for (size_t i = 0; i < a.set.n; ++i) {
          if (equal_strings(string_value(a.set[i], buf), b.s) == (op == B_EQ))
            return true;
        }
        return false;
      }
      // Here the other value is a number, or a string under a relational operator, and some node's
      // number must pass the test.
      double y = to_number(b);
      for (size_t i = 0; i < a.set.n; ++i) {
        if (cmp_num(op, number_of(string_value(a.set[i], buf)), y)) return true;
      }
      return false;
    }
    // For two non-set values under = and !=, a boolean operand makes both booleans, otherwise a
    // number makes both numbers, otherwise both are strings. Relational operators always compare
    // numbers.
    tick(1);
    if (eq) {
      if (a.t == T_BOOLEAN || b.t == T_BOOLEAN)
        return (to_bool(a) == to_bool(b)) == (op == B_EQ);
      if (a.t == T_NUMBER || b.t == T_NUMBER)
        return cmp_num(op, to_number(a), to_number(b));
      return equal_strings(a.s, b.s) == (op == B_EQ);
    }
    return cmp_num(op, to_number(a), to_number(b));
  }

  // ---- functions ----------------------------------------------------------

  void arg_string(const XNode &x, uint32_t k, const Ctx &c, Val &v) {
    eval(prog_->kids[x.list + k], c, v);
    to_string(v);
  }

  // The item a name function reads: its argument's first node, or the
  // context; false when the argument is empty.
  bool name_item(const XNode &x, const Ctx &c, Item *it) {
    if (x.count == 0) {
      *it = c.item;
      return true;
    }
    Val v;
    eval(prog_->kids[x.list], c, v);
    if (v.set.n == 0) return false;
    *it = v.set[0];
    return true;
  }

  // Name record of an item, or NONE for nodes without a name.
  uint32_t item_name(Item it) {
    uint32_t node = item_node(it);
    if (item_attr(it))
      return doc_->attrs[nodes_[node].attr_first + item_attr(it) - 1].name;
    uint8_t k = nodes_[node].kind;
    if (k == QEL_NODE_ELEMENT || k == QEL_NODE_PI) return nodes_[node].name;
    return NONE;
  }

  void eval_function(const XNode &x, const Ctx &c, Val &out) {
    switch (x.fn) {
      case F_LAST:
        // last() and position() read the context set by the enclosing predicate or by run.
        set_number(out, c.size);
        return;
      case F_POSITION:
        set_number(out, c.pos);
        return;
      case F_COUNT: {
        Val v;
        eval(prog_->kids[x.list], c, v);
        set_number(out, static_cast<double>(v.set.n));
        return;
      }
      case F_SUM: {
        Val v;
        eval(prog_->kids[x.list], c, v);
        double acc = 0;
        Vec<char> buf;
        // A node whose string is not a number makes the whole sum NaN.
        for (size_t i = 0; i < v.set.n; ++i)
          acc += number_of(string_value(v.set[i], buf));
        set_number(out, acc);
        return;
      }
      case F_LOCAL_NAME:
      case F_NAMESPACE_URI:
      case F_NAME: {
        // Every exit below leaves a string: "" when there is no node or no name.
        out.t = T_STRING;
        out.s = Str{"", 0};
        Item it;
        if (!name_item(x, c, &it)) return;
        uint32_t name = item_name(it);
        if (name == NONE) return;
        const qel_name_rec &nr = doc_->names[name];
        const char *pool = doc_->pool;
        if (x.fn == F_LOCAL_NAME) {
          out.s = Str{pool + nr.local_off, nr.local_len};
        } else if (x.fn == F_NAMESPACE_URI) {
          // A PI has a name, its target, but no namespace URI.
          if (nodes_[item_node(it)].kind == QEL_NODE_PI && !item_attr(it))
            return;
          out.s = Str{pool + nr.uri_off, nr.uri_len};
        } else if (nr.prefix_len == 0) {
          out.s = Str{pool + nr.local_off, nr.local_len};
        } else {
          out.own.clear();
          out.own.append(pool + nr.prefix_off, nr.prefix_len);
          out.own.push(':');
          out.own.append(pool + nr.local_off, nr.local_len);
          out.set_string_owned();
        }
        return;
      }
      case F_STRING:
      case F_STRING_LENGTH:
      case F_NORMALIZE_SPACE:
      case F_NUMBER: {
        Val v;
        // With no argument, the context item is used as a one-item set.
        if (x.count == 0) {
          v.t = T_NODESET;
          v.set.push(c.item);
        } else {
          eval(prog_->kids[x.list], c, v);
        }
        if (x.fn == F_NUMBER) {
          set_number(out, to_number(v));
          return;
        }
        to_string(v);
        if (x.fn == F_STRING) {
          move_val(out, v);
          return;
        }
        if (x.fn == F_STRING_LENGTH) {
          // string-length counts characters, not bytes.
          set_number(out, static_cast<double>(count_chars(v.s)));
          return;
        }
        // normalize-space writes into out.own, so out's string does not depend on v, which ends
        // here.
        normalize_space(v.s, out.own);
        out.t = T_STRING;
        out.set_string_owned();
        return;
      }
      case F_CONCAT: {
        Vec<char> acc;
        for (uint32_t i = 0; i < x.count; ++i) {
          Val v;
          arg_string(x, i, c, v);
          append_charged(acc, v.s);
        }
        out.t = T_STRING;
        // The concatenation is moved into out.own and lent back through out.s.
        out.own = static_cast<Vec<char> &&>(acc);
        out.set_string_owned();
        return;
      }
      case F_STARTS_WITH:
      case F_CONTAINS:
      case F_SUBSTRING_BEFORE:
      case F_SUBSTRING_AFTER: {
        Val a, b;
        arg_string(x, 0, c, a);
        arg_string(x, 1, c, b);
        if (x.fn == F_STARTS_WITH) {
          // Only the prefix's bytes are compared, charged by its length; a prefix longer than the
          // string fails.
          charge(b.s.n);
          set_bool(out,
                   b.s.n <= a.s.n && std::memcmp(a.s.p, b.s.p, b.s.n) == 0);
          return;
        }
        const char *hit = find(a.s, b.s);
        if (x.fn == F_CONTAINS) {
          set_bool(out, hit != nullptr);
          return;
        }
        out.t = T_STRING;
        if (!hit) {
          out.s = Str{"", 0};
          return;
        }
        Str r = x.fn == F_SUBSTRING_BEFORE
                    ? Str{a.s.p, static_cast<size_t>(hit - a.s.p)}
                    : Str{hit + b.s.n,
                          a.s.n - static_cast<size_t>(hit - a.s.p) - b.s.n};
        // The result is copied into out.own because it may lie inside a.own, which ends with a.
        out.own.clear();
        append_charged(out.own, r);
        out.set_string_owned();
        return;
      }
      case F_SUBSTRING: {
        Val a;
        arg_string(x, 0, c, a);
        // Position and length are rounded before use, and a missing length leaves end at +inf.
        double start = xpath_round(eval_number(prog_->kids[x.list + 1], c));
        double end = INFINITY;
        if (x.count == 3)
          end = start + xpath_round(eval_number(prog_->kids[x.list + 2], c));
        out.own.clear();
        // The characters at positions start <= pos < end, counted from 1.
        double first = start < 1 ? 1 : start;
        if (first < end && !std::isinf(first)) {
          const size_t n = a.s.n;
          const double skip = first - 1;
          // A skip beyond the byte count is beyond the character count too. Taking n directly also
          // avoids casting a huge double to size_t.
          size_t b = skip >= static_cast<double>(n)
                         ? n
                         : skip_chars(a.s.p, n, static_cast<size_t>(skip));
          size_t e = n;
          const double take = end - first;  // +inf when end is
          // Likewise, a take of at least the remaining bytes covers every remaining character, so
          // e stays n; this includes take = +inf.
          if (take < static_cast<double>(n - b))
            e = b + skip_chars(a.s.p + b, n - b, static_cast<size_t>(take));
          // The scan up to e is charged here, on top of the copy that append_charged charges.
          charge(e);
          append_charged(out.own, Str{a.s.p + b, e - b});
        }
        out.t = T_STRING;
        out.set_string_owned();
        return;
      }
      case F_TRANSLATE: {
        Val a, from, to;
        arg_string(x, 0, c, a);
        arg_string(x, 1, c, from);
        arg_string(x, 2, c, to);
        out.own.clear();
        // Each character of the first argument is looked up in from. The character at the same
        // index in to replaces it, or it is dropped when to is shorter, and characters not in from
        // are kept. translate("bar", "abc", "ABC") gives "BAr", and a character repeated in from
        // uses its first index.
        for (size_t i = 0; i < a.s.n;) {
          size_t l = utf8_char_len(a.s.p, a.s.n, i);
          // A character, and the search of `from` for it.
          tick(1 + from.s.n / QEL_XPATH_BYTES_PER_UNIT);
          // Position of this character in `from` (first occurrence).
          size_t k = 0;
          bool found = false;
          for (size_t j = 0; j < from.s.n; ++k) {
            size_t fl = utf8_char_len(from.s.p, from.s.n, j);
            if (fl == l && std::memcmp(from.s.p + j, a.s.p + i, l) == 0) {
              found = true;
              break;
            }
            j += fl;
          }
          if (!found) {
            out.own.append(a.s.p + i, l);
          } else {
            size_t q = 0, j = 0;
            // Walks to the k-th character of to; reaching the end of to means there is no such
            // character.
            while (j < to.s.n && q < k) {
              j += utf8_char_len(to.s.p, to.s.n, j);
              ++q;
            }
            if (j < to.s.n)
              out.own.append(to.s.p + j, utf8_char_len(to.s.p, to.s.n, j));
          }
          i += l;
        }
        out.t = T_STRING;
        out.set_string_owned();
        return;
      }
      case F_BOOLEAN:
        set_bool(out, eval_bool(prog_->kids[x.list], c));
        return;
      case F_NOT:
        set_bool(out, !eval_bool(prog_->kids[x.list], c));
        return;
      case F_TRUE:
        set_bool(out, true);
        return;
      case F_FALSE:
        set_bool(out, false);
        return;
      case F_FLOOR:
        set_number(out, std::floor(eval_number(prog_->kids[x.list], c)));
        return;
      case F_CEILING:
        set_number(out, std::ceil(eval_number(prog_->kids[x.list], c)));
        return;
      default:
        // The remaining function is round(), using XPath's rounding.
        set_number(out, xpath_round(eval_number(prog_->kids[x.list], c)));
        return;
    }
  }
};

}  // namespace qx

using namespace qx;

// Caller-held state kept across evaluations: the budget and cancel settings, the work and cancel
// flag of the last run, the buffer pool, the name cache, and the last result. The result's buffers
// back what the result functions hand out until the next run or qel_xpath_eval_free.
struct qel_xpath_eval {
  uint64_t budget = QEL_XPATH_DEFAULT_BUDGET;
  uint64_t work = 0;
  qel_cancel_check cancel = nullptr;
  void *cancel_data = nullptr;
  bool cancelled = false;  // the last evaluation stopped on the cancel check
  ItemPool pool;
  Val result;
  Vec<uint32_t> memo_key;
  Vec<uint8_t> memo_val;
};

namespace {

// What the caller asked for, which decides the conversion run applies to the final value.
enum Want { W_NODES, W_STRING, W_NUMBER, W_BOOLEAN };

// Validates the arguments, resets what the last run left, evaluates the program's root under the
// context node and converts the value to the wanted type. Every failure is reported through error
// and the returned status. Once the arguments pass, the previous result is dropped even if this
// run fails.
qel_status run(qel_xpath_eval *ev, const qel_xpath *xp, const qel_document *doc,
               uint32_t context, Want want, qel_xpath_error *error) {
  set_error(error, QEL_OK, QEL_XPATH_OK, 0, "ok", false);
  if (!ev || !xp || !doc || context >= doc->node_count) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_ARGUMENT, 0,
              !ev || !xp || !doc ? "invalid argument"
                                 : "context is not a node of the document",
              false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  // Node sets are only given for programs whose static type is a node set; the other kinds convert
  // any type.
  if (want == W_NODES && xp->type != T_NODESET) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_TYPE, 0,
              "the expression does not give a node set", false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  ev->work = 0;
  ev->cancelled = false;
  // The previous result's items return to the pool, so items handed out by an earlier call are no
  // longer valid.
  ev->pool.give(ev->result.set);
  ev->result.set.clear();
  ev->result.own.clear();
  ev->result.t = T_BOOLEAN;
  try {
    // The name cache holds 64 entries per step slot and is zeroed on every run, because name ids
    // index the given document's name table.
    size_t slots = static_cast<size_t>(xp->slots) * 64;
    ev->memo_key.reserve(slots);
    ev->memo_val.reserve(slots);
    if (slots) {
      std::memset(ev->memo_key.p, 0, slots * sizeof(uint32_t));
      std::memset(ev->memo_val.p, 0, slots);
    }
    Evaluator e(xp, doc, ev->budget, ev->cancel, ev->cancel_data,
                ev->memo_key.p, ev->memo_val.p, &ev->pool);
    // The context is the node numbered context itself (slot 0), at position 1 of 1.
    Ctx c{static_cast<uint64_t>(context) << 32, 1, 1};
    Val v;
    try {
      e.eval(xp->root, c, v);
      if (want == W_STRING) {
        // Emptiness is noted before to_string replaces the node set.
        bool empty = v.t == T_NODESET && v.set.n == 0;
        e.to_string(v);
        if (!empty && v.s.p != v.own.p) {
          // Keep lent bytes from the program or a temporary alive.
          if (v.s.p < doc->pool || v.s.p >= doc->pool + doc->pool_used) {
            Vec<char> copy;
            e.append_charged(copy, v.s);
            v.own = static_cast<Vec<char> &&>(copy);
            v.set_string_owned();
          }
        }
        if (empty)
          v.set.push(0);  // marks "empty set" for the caller
        else
          v.set.clear();
      } else if (want == W_NUMBER) {
        // As for strings, an empty set is flagged with one dummy item, so callers can tell it
        // apart from a NaN value.
        bool empty = v.t == T_NODESET && v.set.n == 0;
        v.n = e.to_number(v);
        v.t = T_NUMBER;
        v.set.clear();
        if (empty) v.set.push(0);
      } else if (want == W_BOOLEAN) {
        v.b = e.to_bool(v);
        v.t = T_BOOLEAN;
      }
    } catch (const OverBudget &) {
      // Work done up to the throw is still reported.
      ev->work = e.work();
      char text[160];
      std::snprintf(text, sizeof text,
                    "evaluation exceeded its work budget of %llu units",
                    static_cast<unsigned long long>(ev->budget));
      set_error(error, QEL_ERR_CANCELLED, QEL_XPATH_E_BUDGET, 0, text, false);
      return QEL_ERR_CANCELLED;
    } catch (const Cancelled &) {
      ev->work = e.work();
      ev->cancelled = true;
      set_error(error, QEL_ERR_CANCELLED, QEL_XPATH_E_CANCELLED, 0,
                "evaluation cancelled", false);
      return QEL_ERR_CANCELLED;
    }
    ev->work = e.work();
    ev->result.t = v.t;
    ev->result.b = v.b;
    ev->result.n = v.n;
    // As in move_val, s is re-aimed at the moved own buffer only when it pointed into it.
    bool owned = v.own.n && v.s.p == v.own.p;
    ev->result.own = static_cast<Vec<char> &&>(v.own);
    ev->result.s = owned ? Str{ev->result.own.p, ev->result.own.n} : v.s;
    ev->result.set = static_cast<Vec<Item> &&>(v.set);
  } catch (const OutOfMemory &) {
    set_error(error, QEL_ERR_MEMORY, QEL_XPATH_E_MEMORY, 0, "out of memory",
              false);
    return QEL_ERR_MEMORY;
  } catch (...) {
    set_error(error, QEL_ERR_INTERNAL, QEL_XPATH_E_MEMORY, 0, "internal error",
              false);
    return QEL_ERR_INTERNAL;
  }
  return QEL_OK;
}

}  // namespace

// The memory from qel_mem_alloc is constructed in place, so it must be released with
// qel_xpath_eval_free, which runs the destructor before qel_mem_free. *out is null on failure.
extern "C" qel_status qel_xpath_eval_new(qel_xpath_eval **out) {
  if (!out) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  void *mem = qel_mem_alloc(sizeof(qel_xpath_eval));
  if (!mem) return QEL_ERR_MEMORY;
  *out = new (mem) qel_xpath_eval();
  return QEL_OK;
}

extern "C" void qel_xpath_eval_free(qel_xpath_eval *eval) {
  if (!eval) return;
  eval->~qel_xpath_eval();
  qel_mem_free(eval);
}

extern "C" void qel_xpath_set_budget(qel_xpath_eval *eval, uint64_t units) {
  // Zero restores the default budget rather than setting a budget of zero.
  if (eval) eval->budget = units ? units : QEL_XPATH_DEFAULT_BUDGET;
}

// A null check turns polling off; data is passed back to the check on each poll.
extern "C" void qel_xpath_set_cancel(qel_xpath_eval *eval,
                                     qel_cancel_check check, void *data) {
  if (!eval) return;
  eval->cancel = check;
  eval->cancel_data = data;
}

// 1 only when the last evaluation stopped on the cancel check; a budget stop leaves it 0.
int32_t qel_xpath_cancelled(const qel_xpath_eval *eval) {
  return eval && eval->cancelled ? 1 : 0;
}

// The units of work of the last evaluation, including one that stopped on budget or cancel.
extern "C" uint64_t qel_xpath_work(const qel_xpath_eval *eval) {
  return eval ? eval->work : 0;
}

// items points into the evaluator's result buffer and stays valid until the next evaluation with
// this evaluator or its release. The outputs are cleared first, so they are defined after any
// failure.
extern "C" qel_status qel_xpath_nodes(qel_xpath_eval *eval,
                                      const qel_xpath *xpath,
                                      const qel_document *doc, uint32_t context,
                                      const qel_xpath_item **items,
                                      uint64_t *count, qel_xpath_error *error) {
  if (items) *items = nullptr;
  if (count) *count = 0;
  if (!items || !count) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_ARGUMENT, 0,
              "invalid argument", false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  qel_status st = run(eval, xpath, doc, context, W_NODES, error);
  if (st != QEL_OK) return st;
  *items = eval->result.set.p;
  *count = eval->result.set.n;
  return QEL_OK;
}

extern "C" qel_status qel_xpath_string(qel_xpath_eval *eval,
                                       const qel_xpath *xpath,
                                       const qel_document *doc,
                                       uint32_t context, qel_slice *out,
                                       int32_t *empty_set,
                                       qel_xpath_error *error) {
  if (out) *out = qel_slice{"", 0};
  if (empty_set) *empty_set = 0;
  if (!out) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_ARGUMENT, 0,
              "invalid argument", false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  qel_status st = run(eval, xpath, doc, context, W_STRING, error);
  if (st != QEL_OK) return st;
  *out = qel_slice{eval->result.s.n ? eval->result.s.p : "", eval->result.s.n};
  // empty_set reads the marker run leaves when the value came from an empty node set.
  if (empty_set) *empty_set = eval->result.set.n != 0;
  return QEL_OK;
}

extern "C" qel_status qel_xpath_number(
    qel_xpath_eval *eval, const qel_xpath *xpath, const qel_document *doc,
    uint32_t context, double *out, int32_t *empty_set, qel_xpath_error *error) {
  if (out) *out = NAN;
  if (empty_set) *empty_set = 0;
  if (!out) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_ARGUMENT, 0,
              "invalid argument", false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  qel_status st = run(eval, xpath, doc, context, W_NUMBER, error);
  if (st != QEL_OK) return st;
  *out = eval->result.n;
  // A nonzero empty_set tells an empty node set apart from a string that is not a number, since
  // both give NaN.
  if (empty_set) *empty_set = eval->result.set.n != 0;
  return QEL_OK;
}

// Gives the value's boolean as 1 or 0; out is 0 after any failure.
extern "C" qel_status qel_xpath_boolean(qel_xpath_eval *eval,
                                        const qel_xpath *xpath,
                                        const qel_document *doc,
                                        uint32_t context, int32_t *out,
                                        qel_xpath_error *error) {
  if (out) *out = 0;
  if (!out) {
    set_error(error, QEL_ERR_INVALID_ARGUMENT, QEL_XPATH_E_ARGUMENT, 0,
              "invalid argument", false);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  qel_status st = run(eval, xpath, doc, context, W_BOOLEAN, error);
  if (st != QEL_OK) return st;
  *out = eval->result.b ? 1 : 0;
  return QEL_OK;
}
