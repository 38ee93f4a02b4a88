// Helpers shared by the native test suites: an event recorder that renders
// every event as one line, and feeding helpers that cut an input into chunks.
#ifndef QELML_TEST_UTIL_H
#define QELML_TEST_UTIL_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qelml.h"

namespace qeltest {

// Bytes as readable text: printable ASCII as is except that a backslash and
// a double quote get a backslash before them, every other byte as \xNN.
inline std::string show_bytes(const char *data, uint64_t len) {
  std::string out;
  for (uint64_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

inline std::string show(const qel_slice &s) {
  return show_bytes(s.data, s.len);
}

// {uri}local[prefix]; the braces and brackets appear only when the part's
// data pointer is set, so an absent part and an empty one read differently.
inline std::string show(const qel_qname &q) {
  std::string out;
  if (q.uri.data) out += "{" + show(q.uri) + "}";
  out += q.local.data ? show(q.local) : std::string("<null>");
  if (q.prefix.data) out += "[" + show(q.prefix) + "]";
  return out;
}

// Records events as lines:
//   start NAME [ATTR="VALUE" ...]   end NAME          text "BYTES"
//   comment "BYTES"                 pi TARGET "DATA"  xmldecl "V" "E" S
// Handler call number stop_at (counting from 1, every kind alike) returns
// stop_status instead of 0.
struct EventLog {
  std::vector<std::string> lines;
  size_t stop_at = 0;
  int32_t stop_status = QEL_ERR_CANCELLED;

  int32_t record(std::string line) {
    lines.push_back(std::move(line));
    return lines.size() == stop_at ? stop_status : 0;
  }

  static EventLog *of(void *user_data) {
    return static_cast<EventLog *>(user_data);
  }

  static int32_t on_start(void *u, const qel_qname *name, const qel_attr *attrs,
                          uint64_t n) {
    std::string line = "start " + show(*name);
    for (uint64_t i = 0; i < n; ++i)
      line += " " + show(attrs[i].name) + "=\"" + show(attrs[i].value) + "\"";
    return of(u)->record(line);
  }
  static int32_t on_end(void *u, const qel_qname *name) {
    return of(u)->record("end " + show(*name));
  }
  static int32_t on_text(void *u, const qel_slice *text) {
    return of(u)->record("text \"" + show(*text) + "\"");
  }
  static int32_t on_comment(void *u, const qel_slice *text) {
    return of(u)->record("comment \"" + show(*text) + "\"");
  }
  static int32_t on_pi(void *u, const qel_slice *target,
                       const qel_slice *data) {
    return of(u)->record("pi " + show(*target) + " \"" + show(*data) + "\"");
  }
  static int32_t on_xml_decl(void *u, const qel_slice *version,
                             const qel_slice *encoding, int32_t standalone) {
    return of(u)->record("xmldecl \"" + show(*version) + "\" \"" +
                         show(*encoding) + "\" " + std::to_string(standalone));
  }

  // A handler table whose slots are those named by the letters in slots:
  // s start, e end, t text, c comment, p pi, x xml declaration.
  static qel_handlers handlers(const char *slots = "setcpx") {
    qel_handlers h;
    std::memset(&h, 0, sizeof h);
    if (std::strchr(slots, 's')) h.on_start = on_start;
    if (std::strchr(slots, 'e')) h.on_end = on_end;
    if (std::strchr(slots, 't')) h.on_text = on_text;
    if (std::strchr(slots, 'c')) h.on_comment = on_comment;
    if (std::strchr(slots, 'p')) h.on_pi = on_pi;
    if (std::strchr(slots, 'x')) h.on_xml_decl = on_xml_decl;
    return h;
  }
};

inline qel_options default_options() {
  qel_options o;
  qel_options_init(&o);
  return o;
}

// What one parse produced: its events, the status it ended with (the first
// failed feed, or else the finish), and the parser's error record.
struct ParseResult {
  std::vector<std::string> events;
  qel_status status = QEL_OK;
  qel_error error;

  // Everything above as one text, for comparing whole outcomes; the
  // failure's position can be left out.
  std::string outcome(bool with_position = true) const {
    std::string out;
    for (const std::string &e : events) out += e + "\n";
    out += "status " + std::to_string(status) + " (" + error.message + ")";
    if (with_position)
      out += " line " + std::to_string(error.line) + " column " +
             std::to_string(error.column) + " offset " +
             std::to_string(error.byte_offset);
    out += " expat " + std::to_string(error.expat_code) + " recorded " +
           std::to_string(error.status);
    return out;
  }
};

// Feeds input in pieces that end at the given cut positions (ascending,
// inside the input), stops at the first failed feed, otherwise finishes.
inline ParseResult parse_with_cuts(const std::string &input,
                                   const std::vector<size_t> &cuts,
                                   const qel_options *options = nullptr,
                                   const char *slots = "setcpx") {
  ParseResult r;
  std::memset(&r.error, 0xAB, sizeof r.error);
  EventLog log;
  qel_handlers h = EventLog::handlers(slots);
  qel_parser *p = nullptr;
  r.status = qel_parser_new(&p, options, &h, &log);
  if (r.status != QEL_OK) return r;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    if (end < from) continue;
    r.status = qel_parser_feed(p, input.data() + from, end - from);
    from = end;
    if (r.status != QEL_OK) break;
  }
  if (r.status == QEL_OK) r.status = qel_parser_finish(p);
  qel_parser_error(p, &r.error);
  qel_parser_free(p);
  r.events = log.lines;
  return r;
}

inline ParseResult parse_whole(const std::string &input,
                               const qel_options *options = nullptr,
                               const char *slots = "setcpx") {
  return parse_with_cuts(input, {}, options, slots);
}

// Cut positions for pieces whose sizes repeat the given pattern.
inline std::vector<size_t> cuts_by_sizes(size_t length,
                                         const std::vector<size_t> &sizes) {
  std::vector<size_t> cuts;
  size_t at = 0;
  for (size_t k = 0;; ++k) {
    at += sizes[k % sizes.size()];
    if (at >= length) break;
    cuts.push_back(at);
  }
  return cuts;
}

// Wide records under <d xmlns:p='urn:p'>: each <r n=.. a1='x' p:a2='y'>
// holds children c0 .. c(width-1) with text "vI-R", in an order of its own,
// leaving out those with (I + R) % 97 == 0, naming those with I % 500 == 3
// p:cI, following c10 with a second <c10>second</c10>, and ending with
// <g k=R><c5>deepR</c5></g>.  wide_fields: every child name, then "@n",
// "@a1", "@a2", "g/c5", "g/@k", "missing", "c10".
inline std::string wide_records(int width, int records) {
  std::string xml = "<d xmlns:p='urn:p'>";
  for (int r = 0; r < records; ++r) {
    const std::string rn = std::to_string(r);
    xml += "<r n='" + rn + "' a1='x' p:a2='y'>";
    for (int k = 0; k < width; ++k) {
      const int i = (k * 7 + r * 311) % width;
      if ((i + r) % 97 == 0) continue;
      const std::string name = (i % 500 == 3 ? "p:c" : "c") + std::to_string(i);
      xml +=
          "<" + name + ">v" + std::to_string(i) + "-" + rn + "</" + name + ">";
      if (i == 10) xml += "<c10>second</c10>";
    }
    xml += "<g k='" + rn + "'><c5>deep" + rn + "</c5></g></r>";
  }
  return xml + "</d>";
}

inline std::vector<std::string> wide_fields(int width) {
  std::vector<std::string> out;
  for (int i = 0; i < width; ++i) out.push_back("c" + std::to_string(i));
  for (const char *f : {"@n", "@a1", "@a2", "g/c5", "g/@k", "missing", "c10"})
    out.push_back(f);
  return out;
}

}  // namespace qeltest

#endif  // QELML_TEST_UTIL_H
