// Status names and messages, option defaults, and error-record messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal.h"
#include "qelml.h"

namespace {

// StatusCase pairs a status number with the exact name and message that qel_status_name and
// qel_status_string must return for it.
struct StatusCase {
  qel_status status;
  const char *name;
  const char *message;
};

// Rows from 15 upward are outside the named statuses, including 0x80000000 and 0xFFFFFFFF, which
// would be negative if read as a signed int; each must map to the shared QEL_ERR_UNKNOWN pair
// rather than index past a table.
const StatusCase status_cases[] = {
    {QEL_OK, "QEL_OK", "ok"},
    {QEL_DONE, "QEL_DONE", "done"},
    {QEL_ERR_INVALID_ARGUMENT, "QEL_ERR_INVALID_ARGUMENT", "invalid argument"},
    {QEL_ERR_INVALID_XML, "QEL_ERR_INVALID_XML", "invalid XML"},
    {QEL_ERR_ENCODING, "QEL_ERR_ENCODING", "invalid or unsupported encoding"},
    {QEL_ERR_DOCTYPE, "QEL_ERR_DOCTYPE",
     "document type declaration is not allowed"},
    {QEL_ERR_UNDEFINED_ENTITY, "QEL_ERR_UNDEFINED_ENTITY",
     "undefined entity reference"},
    {QEL_ERR_DEPTH_LIMIT, "QEL_ERR_DEPTH_LIMIT",
     "maximum nesting depth exceeded"},
    {QEL_ERR_NODE_LIMIT, "QEL_ERR_NODE_LIMIT", "maximum node count exceeded"},
    {QEL_ERR_ATTR_LIMIT, "QEL_ERR_ATTR_LIMIT",
     "maximum attribute count exceeded"},
    {QEL_ERR_TEXT_LIMIT, "QEL_ERR_TEXT_LIMIT", "maximum text size exceeded"},
    {QEL_ERR_MEMORY_LIMIT, "QEL_ERR_MEMORY_LIMIT", "memory limit exceeded"},
    {QEL_ERR_MEMORY, "QEL_ERR_MEMORY", "out of memory"},
    {QEL_ERR_CANCELLED, "QEL_ERR_CANCELLED", "cancelled by handler"},
    {QEL_ERR_INTERNAL, "QEL_ERR_INTERNAL", "internal error"},
    // Beyond the table: handlers may return any number.
    {15, "QEL_ERR_UNKNOWN", "unknown status"},
    {16, "QEL_ERR_UNKNOWN", "unknown status"},
    {1000, "QEL_ERR_UNKNOWN", "unknown status"},
    {0x80000000u, "QEL_ERR_UNKNOWN", "unknown status"},
    {0xFFFFFFFFu, "QEL_ERR_UNKNOWN", "unknown status"},
};

TEST(Status, NamesAndMessagesOfEveryNumber) {
  for (const StatusCase &c : status_cases) {
    SCOPED_TRACE(c.status);
    // The non-null checks come first, so a missing text stops this row instead of being compared
    // as a string.
    ASSERT_NE(qel_status_string(c.status), nullptr);
    ASSERT_NE(qel_status_name(c.status), nullptr);
    EXPECT_STREQ(qel_status_string(c.status), c.message);
    EXPECT_STREQ(qel_status_name(c.status), c.name);
  }
}

TEST(Status, TextsAreStatic) {
  // The same pointer every time: callers keep them without copying.
  EXPECT_EQ(qel_status_string(QEL_ERR_MEMORY),
            qel_status_string(QEL_ERR_MEMORY));
  // Both 99 and 15 are unknown numbers, so equal pointers show that every unknown status returns
  // one shared static name.
  EXPECT_EQ(qel_status_name(99), qel_status_name(15));
}

TEST(Options, InitOverwritesGarbageWithDefaults) {
  qel_options o;
  // Filling with 0xAB first means any field that qel_options_init skipped would keep garbage
  // rather than an accidental zero.
  std::memset(&o, 0xAB, sizeof o);
  qel_options_init(&o);
  // The defaults checked below: 67108864 is 64 × 1048576 bytes of text and 1073741824 is 1024³
  // bytes of memory; doctype is refused while comments and pis are on.
  EXPECT_EQ(o.max_depth, 256u);
  EXPECT_EQ(o.max_nodes, 10000000u);
  EXPECT_EQ(o.max_attrs, 4096u);
  EXPECT_EQ(o.max_text, UINT64_C(67108864));
  EXPECT_EQ(o.max_memory, UINT64_C(1073741824));
  EXPECT_EQ(o.encoding, nullptr);
  EXPECT_EQ(o.allow_doctype, 0);
  EXPECT_EQ(o.comments, 1);
  EXPECT_EQ(o.pis, 1);
  qel_options_init(nullptr);  // ignored, must not crash
}

// A record full of junk, so that a field the call should not touch shows.
qel_error junk_error() {
  qel_error e;
  std::memset(&e, 0xAB, sizeof e);
  return e;
}

// When null_text is set, the call gets nullptr instead of text, and the message field must come
// out empty.
struct MessageCase {
  const char *label;
  std::string text;
  bool null_text;
  std::string expected;
};

// The cut is by bytes: 256 'z' become 255 'z', and 300 'm' keep their first 255.
TEST(SetMessage, CutsAt255BytesAndLeavesOtherFields) {
  const std::string long300(300, 'm');
  std::string split_utf8(254, 'a');
  // 254 'a' plus two bytes makes 256 bytes, so the expected 255 keeps only the character's first
  // byte; the cut does not back off to a character boundary.
  split_utf8 += "\xC3\xA9";  // the cut falls inside the two-byte character
  const MessageCase cases[] = {
      {"short", "ok", false, "ok"},
      {"empty", "", false, ""},
      {"null", "", true, ""},
      {"254 bytes", std::string(254, 'x'), false, std::string(254, 'x')},
      {"255 bytes", std::string(255, 'y'), false, std::string(255, 'y')},
      {"256 bytes", std::string(256, 'z'), false, std::string(255, 'z')},
      {"300 bytes", long300, false, long300.substr(0, 255)},
      {"cut inside a character", split_utf8, false, split_utf8.substr(0, 255)},
  };
  for (const MessageCase &c : cases) {
    SCOPED_TRACE(c.label);
    qel_error e = junk_error();
    // A copy is taken before the call so that every untouched field can be compared with its junk
    // value.
    const qel_error before = e;
    qel_set_message(&e, c.null_text ? nullptr : c.text.c_str());
    EXPECT_EQ(std::string(e.message), c.expected);
    // The terminator must sit right after the kept text, for example at index 2 for "ok" and at
    // index 255 for any text longer than 255 bytes.
    EXPECT_EQ(e.message[c.expected.size()], '\0');
    // The 256th byte ends the field whatever the text's length.
    EXPECT_EQ(e.message[sizeof e.message - 1], '\0');
    // Every other field must be as it was.
    EXPECT_EQ(e.status, before.status);
    EXPECT_EQ(e.line, before.line);
    EXPECT_EQ(e.column, before.column);
    EXPECT_EQ(e.byte_offset, before.byte_offset);
    EXPECT_EQ(e.expat_code, before.expat_code);
  }
}

TEST(SetMessage, NullRecordIsIgnored) {
  // A null record is a no-op whether the text is real or null.
  qel_set_message(nullptr, "anything");
  qel_set_message(nullptr, nullptr);
  // Still usable afterwards on a real record.
  qel_error e = junk_error();
  qel_set_message(&e, "after");
  EXPECT_STREQ(e.message, "after");
}

}  // namespace
