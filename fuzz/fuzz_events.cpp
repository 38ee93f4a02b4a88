// Fuzz target for the event parser.
//
// Input layout: four control bytes, then the document.
//   byte 0: bit 0 small limits, bit 1 comments, bit 2 processing
//           instructions, bit 3 allow_doctype, bits 4-6 encoding override
//           (see kEncodings), bit 7 cancel from a handler
//   byte 1: limit seed (small limits) / cancel point
//   bytes 2-3: two chunk sizes, used alternately (0 feeds the rest at once)
//
// The document is parsed twice: in one feed, and in the chunks the control
// bytes ask for.  Both runs check the handler contract as events arrive
// (text never empty, depth and node counts within the limits, ends matching
// starts, no event after a failure); a success must be a success in both
// runs, with the same events.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "internal.h"
#include "qelml.h"

namespace {

const char *const kEncodings[8] = {nullptr,     "UTF-8",  "ISO-8859-1",
                                   "US-ASCII",  "UTF-16", "UTF-16LE",
                                   "x-no-such", nullptr};

struct Run {
  qel_options opt;
  bool cancel = false;
  uint32_t cancel_at = 0;  // event number whose handler cancels
  uint32_t events = 0;
  bool stopped = false;  // a handler returned non-zero
  bool seen_start = false;
  uint32_t depth = 0;
  uint32_t nodes = 0;
  uint32_t starts = 0, ends = 0;
  std::vector<std::string> open;  // qualified names of open elements
  std::string log;
};

// Reads every byte of a slice so that an out-of-bounds slice is caught by
// the sanitizer, and checks the null/length contract of absent parts.
void touch(const qel_slice &s, std::string *out) {
  if (s.len > 0) CHECK(s.data != nullptr);
  if (s.len > (uint64_t)1 << 31) abort();
  if (out)
    out->append(s.data ? s.data : "", (size_t)s.len);
  else {
    volatile unsigned sum = 0;
    for (uint64_t i = 0; i < s.len; ++i) sum += (unsigned char)s.data[i];
    (void)sum;
  }
}

std::string qname(const qel_qname *n) {
  std::string s;
  touch(n->uri, &s);
  s.push_back('\f');
  touch(n->local, &s);
  s.push_back('\f');
  touch(n->prefix, &s);
  CHECK(n->local.len > 0);
  return s;
}

int32_t event(Run *r) {
  CHECK(!r->stopped);  // nothing may be delivered after a handler stopped
  ++r->events;
  if (r->cancel && r->events == r->cancel_at) {
    r->stopped = true;
    return QEL_ERR_CANCELLED;
  }
  return 0;
}

int32_t on_start(void *u, const qel_qname *name, const qel_attr *attrs,
                 uint64_t n) {
  Run *r = static_cast<Run *>(u);
  CHECK(!r->stopped);
  CHECK(r->depth + 1 <= r->opt.max_depth);
  CHECK(n <= r->opt.max_attrs);
  CHECK(r->nodes < r->opt.max_nodes);
  ++r->nodes;
  ++r->depth;
  ++r->starts;
  r->seen_start = true;
  std::string q = qname(name);
  r->log += "S" + q;
  for (uint64_t i = 0; i < n; ++i) {
    r->log += " " + qname(&attrs[i].name) + "=";
    touch(attrs[i].value, &r->log);
  }
  r->log += "\n";
  r->open.push_back(q);
  return event(r);
}

int32_t on_end(void *u, const qel_qname *name) {
  Run *r = static_cast<Run *>(u);
  CHECK(!r->stopped);
  CHECK(r->depth > 0);
  std::string q = qname(name);
  CHECK(!r->open.empty() && r->open.back() == q);
  r->open.pop_back();
  --r->depth;
  ++r->ends;
  r->log += "E" + q + "\n";
  return event(r);
}

int32_t on_text(void *u, const qel_slice *text) {
  Run *r = static_cast<Run *>(u);
  CHECK(!r->stopped);
  CHECK(text->len > 0);
  CHECK(text->len <= r->opt.max_text);
  CHECK(r->depth > 0);  // character data outside the root is not text
  CHECK(r->nodes < r->opt.max_nodes);
  ++r->nodes;
  r->log += "T";
  touch(*text, &r->log);
  r->log += "\n";
  return event(r);
}

int32_t on_comment(void *u, const qel_slice *text) {
  Run *r = static_cast<Run *>(u);
  CHECK(!r->stopped);
  CHECK(r->opt.comments);
  CHECK(r->nodes < r->opt.max_nodes);
  ++r->nodes;
  r->log += "C";
  touch(*text, &r->log);
  r->log += "\n";
  return event(r);
}

int32_t on_pi(void *u, const qel_slice *target, const qel_slice *data) {
  Run *r = static_cast<Run *>(u);
  CHECK(!r->stopped);
  CHECK(r->opt.pis);
  CHECK(target->len > 0);
  CHECK(r->nodes < r->opt.max_nodes);
  ++r->nodes;
  r->log += "P";
  touch(*target, &r->log);
  r->log += " ";
  touch(*data, &r->log);
  r->log += "\n";
  return event(r);
}

int32_t on_xml_decl(void *u, const qel_slice *version,
                    const qel_slice *encoding, int32_t standalone) {
  Run *r = static_cast<Run *>(u);
  CHECK(!r->stopped);
  CHECK(!r->seen_start && r->nodes == 0);
  CHECK(standalone >= -1 && standalone <= 1);
  CHECK(version->data != nullptr && encoding->data != nullptr);
  r->log += "X";
  touch(*version, &r->log);
  r->log += " ";
  touch(*encoding, &r->log);
  r->log += " " + std::to_string(standalone) + "\n";
  return event(r);
}

const qel_handlers kHandlers = {on_start,   on_end, on_text,
                                on_comment, on_pi,  on_xml_decl};

void check_error_record(qel_parser *p, qel_status expect) {
  qel_error e;
  memset(&e, 0xA5, sizeof e);
  qel_parser_error(p, &e);
  CHECK(e.status == expect);
  CHECK(memchr(e.message, 0, sizeof e.message) != nullptr);
  if (expect == QEL_OK) {
    CHECK(strcmp(e.message, "ok") == 0);
    CHECK(e.line == 0 && e.column == 0 && e.byte_offset == 0);
    CHECK(e.expat_code == 0);
  } else {
    CHECK(e.message[0] != 0);
  }
}

// Parses the document in chunks (sizes a and b alternately; 0 means all the
// rest) and returns the final status.
qel_status parse(Run *r, const char *doc, size_t len, size_t a, size_t b) {
  qel_parser *p = nullptr;
  qel_status s = qel_parser_new(&p, &r->opt, &kHandlers, r);
  CHECK(s == QEL_OK && p != nullptr);
  size_t pos = 0;
  bool use_a = true;
  s = QEL_OK;
  while (pos < len && s == QEL_OK) {
    size_t want = use_a ? a : b;
    use_a = !use_a;
    size_t n = (want == 0 || want > len - pos) ? len - pos : want;
    s = qel_parser_feed(p, doc + pos, n);
    pos += n;
  }
  if (s == QEL_OK) {
    check_error_record(p, QEL_OK);
    s = qel_parser_finish(p);
  }
  if (s == QEL_DONE) {
    CHECK(!r->stopped);
    CHECK(r->depth == 0 && r->open.empty());
    CHECK(r->starts == r->ends && r->starts > 0);
    check_error_record(p, QEL_OK);
    CHECK(qel_parser_finish(p) == QEL_DONE);
    CHECK(qel_parser_feed(p, "<a/>", 4) == QEL_ERR_INVALID_ARGUMENT);
    check_error_record(p, QEL_OK);
  } else {
    CHECK(s >= QEL_ERR_INVALID_ARGUMENT && s <= QEL_ERR_INTERNAL);
    CHECK(s != QEL_ERR_INVALID_ARGUMENT && s != QEL_ERR_INTERNAL);
    if (r->stopped) CHECK(s == QEL_ERR_CANCELLED);
    if (s == QEL_ERR_CANCELLED) CHECK(r->stopped);
    check_error_record(p, s);
    // A failed parser repeats its failure and delivers nothing more.
    uint32_t before = r->events;
    CHECK(qel_parser_feed(p, "<a>x</a>", 8) == s);
    CHECK(qel_parser_finish(p) == s);
    CHECK(r->events == before);
    check_error_record(p, s);
  }
  qel_parser_free(p);
  return s;
}

void setup(Run *r, const uint8_t *ctl) {
  qel_options_init(&r->opt);
  uint8_t flags = ctl[0], seed = ctl[1];
  if (flags & 1) {
    r->opt.max_depth = 1 + (seed & 7);
    r->opt.max_nodes = 1 + (seed >> 2);
    r->opt.max_attrs = seed % 5;
    r->opt.max_text = 1 + (uint64_t)seed * 3;
    r->opt.max_memory = 1 + (uint64_t)seed * 64;
  } else {
    r->opt.max_memory = 64u << 20;
  }
  r->opt.comments = (flags >> 1) & 1;
  r->opt.pis = (flags >> 2) & 1;
  r->opt.allow_doctype = (flags >> 3) & 1;
  r->opt.encoding = kEncodings[(flags >> 4) & 7];
  r->cancel = (flags & 0x80) != 0;
  r->cancel_at = 1 + seed % 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const int64_t live = qel_mem_live();
  const char *doc = reinterpret_cast<const char *>(data + 4);
  size_t len = size - 4;

  Run whole, chunked;
  setup(&whole, data);
  setup(&chunked, data);
  qel_status s1 = parse(&whole, doc, len, 0, 0);
  qel_status s2 = parse(&chunked, doc, len, data[2] % 97, data[3] % 13);

  // Splitting the input must not change what a successful parse delivers.
  if (s1 == QEL_DONE || s2 == QEL_DONE) {
    CHECK(s1 == s2);
    CHECK(whole.log == chunked.log);
  }
  CHECK(qel_mem_live() == live);
  return 0;
}
