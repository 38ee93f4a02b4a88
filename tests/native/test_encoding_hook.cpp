// The hook for encodings Expat does not know: the caller's byte table and
// conversion reach Expat, refusals and failures keep their statuses, and the
// caller's data is released exactly once on every path, allocation failures
// included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"
#include "test_util.h"

namespace {

using qeltest::EventLog;

// What the test hooks did, and what they are to do.
struct HookLog {
  std::vector<std::string> names;
  int made = 0;      // data blocks handed out
  int released = 0;  // data blocks released
  qel_status answer = QEL_OK;
  bool break_markup = false;  // map '<' to something else
};

// The block's first bytes hold the HookLog pointer written by test_hook, so counting the release
// needs no other state; the block itself is freed afterwards.
void release_counted(void *data) {
  HookLog *log = *static_cast<HookLog **>(data);
  ++log->released;
  std::free(data);
}

// "x-euro": Latin-1 except that 0x80 is the euro sign.  "x-wide": ASCII,
// and 0x80..0x8F start two-byte characters U+4E00 + ((b & 0x0F) << 8 | t)
// for second bytes t from 0x40; anything else is malformed.
int32_t convert_wide(void *data, const char *s) {
  (void)data;
  // Reached only for bytes the table marks -2 (0x80..0x8F), with s pointing at the two-byte
  // sequence; e.g. 0x81 0x41 gives 0x4E00 + (0x100 | 0x41) = 0x4F41, and 0x8F 0xFF gives 0x4E00 +
  // 0xFFF = 0x5DFF.
  const unsigned char b = static_cast<unsigned char>(s[0]);
  const unsigned char t = static_cast<unsigned char>(s[1]);
  // Second bytes below 0x40 are reported as malformed with -1; there is no upper bound, so any t
  // from 0x40 to 0xFF converts.
  if (t < 0x40) return -1;
  return 0x4E00 + (((b & 0x0F) << 8) | t);
}

qel_status test_hook(void *hook_data, const char *name, qel_encoding_map *map) {
  HookLog *log = static_cast<HookLog *>(hook_data);
  log->names.push_back(name);
  // Each entry must arrive as -1 and the data, convert and release slots empty, so the hook sees
  // no table left over from an earlier call.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(map->map[b], -1);
  EXPECT_EQ(map->data, nullptr);
  EXPECT_EQ(map->convert, nullptr);
  EXPECT_EQ(map->release, nullptr);
  const std::string n = name;
  // Unknown names are refused before any data is allocated, so made stays 0 and no release is
  // expected.
  if (n != "x-euro" && n != "x-wide") return QEL_ERR_ENCODING;
  // The data goes out before the answer, so that refusals must release it.
  void *data = std::malloc(sizeof(HookLog *));
  if (!data) return QEL_ERR_MEMORY;
  *static_cast<HookLog **>(data) = log;
  // made is counted as soon as the block exists, so any path after this one, including a refusing
  // answer, must end with released equal to made.
  ++log->made;
  map->data = data;
  map->release = release_counted;
  // Bytes below 128 map to themselves for both encodings; x-wide's bytes 0x90..0xFF keep the -1
  // they arrived with.
  for (int b = 0; b < 128; ++b) map->map[b] = b;
  if (n == "x-euro") {
    for (int b = 128; b < 256; ++b) map->map[b] = b;
    map->map[0x80] = 0x20AC;
  } else {
    // The -2 entries mark the lead bytes of two-byte characters, which are decoded by
    // convert_wide.
    for (int b = 0x80; b < 0x90; ++b) map->map[b] = -2;
    map->convert = convert_wide;
  }
  // Remapping '<' away from itself yields a table the tests expect to be refused with
  // QEL_ERR_ENCODING.
  if (log->break_markup) map->map['<'] = 0x3008;
  // The answer comes after data and release are set, so the refusal, out-of-memory and cancel
  // cases all hand the engine data it must release.
  return log->answer;
}

struct HookRun {
  qel_status status = QEL_OK;
  qel_error error{};
  std::vector<std::string> events;
};

// With chunk 0, step is the input size plus one, so the loop feeds everything in one call; a null
// log installs no hook at all.
HookRun parse_with_hook(const std::string &input, HookLog *log, size_t chunk = 0,
                    const char *encoding = nullptr) {
  HookRun r;
  EventLog events;
  qel_handlers h = EventLog::handlers("setcpx");
  qel_options o;
  qel_options_init(&o);
  o.encoding = encoding;
  qel_parser *p = nullptr;
  r.status = qel_parser_new(&p, &o, &h, &events);
  if (r.status != QEL_OK) return r;
  r.status = qel_parser_set_encoding_hook(p, log ? test_hook : nullptr, log);
  const size_t step = chunk ? chunk : input.size() + 1;
  for (size_t at = 0; r.status == QEL_OK && at < input.size(); at += step) {
    r.status = qel_parser_feed(p, input.data() + at,
                               std::min(step, input.size() - at));
  }
  // finish runs only when every feed succeeded, and the error record is copied out before the
  // parser is freed.
  if (r.status == QEL_OK) r.status = qel_parser_finish(p);
  qel_parser_error(p, &r.error);
  qel_parser_free(p);
  r.events = events.lines;
  return r;
}

std::string declared(const char *encoding, const std::string &body) {
  return std::string("<?xml version='1.0' encoding='") + encoding + "'?>" +
         body;
}

TEST(EncodingHook, TablesAndConversionsReachTheEvents) {
  struct Case {
    const char *label;
    std::string input;
    const char *option;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"single-byte table",
       declared("x-euro", "<r a='\x80'>caf\xE9</r>"),
       nullptr,
       {"xmldecl \"1.0\" \"x-euro\" -1", "start r a=\"\\xE2\\x82\\xAC\"",
        "text \"caf\\xC3\\xA9\"", "end r"}},
      {"two-byte characters in names, values and text",
       declared("x-wide", "<r\x81\x41 a='\x80\x40'>\x8F\xFF</r\x81\x41>"),
       nullptr,
       {"xmldecl \"1.0\" \"x-wide\" -1",
        "start r\\xE4\\xBD\\x81 a=\"\\xE4\\xB9\\x80\"",
        "text \"\\xE5\\xB7\\xBF\"", "end r\\xE4\\xBD\\x81"}},
      {"named by the encoding option",
       "<r>\x80</r>",
       "x-euro",
       {"start r", "text \"\\xE2\\x82\\xAC\"", "end r"}},
  };
  for (const Case &c : cases) {
    // Chunks of 1 and 5 bytes split the declaration and the two-byte sequences across feeds, and
    // the hook must still run just once.
    for (size_t chunk : {size_t(0), size_t(1), size_t(5)}) {
      SCOPED_TRACE(std::string(c.label) + ", chunk " + std::to_string(chunk));
      HookLog log;
      const HookRun r = parse_with_hook(c.input, &log, chunk, c.option);
      EXPECT_EQ(r.status, QEL_DONE);
      EXPECT_EQ(r.events, c.events);
      ASSERT_EQ(log.names.size(), 1u);
      EXPECT_EQ(log.made, 1);
      EXPECT_EQ(log.released, 1);
    }
  }
}

TEST(EncodingHook, RefusalsAndFailures) {
  struct Case {
    const char *label;
    std::string input;
    qel_status answer;
    bool break_markup;
    qel_status status;
    const char *message;
    int32_t expat_code;
  };
  const Case cases[] = {
      {"unknown to the hook", declared("x-other", "<r/>"), QEL_OK, false,
       QEL_ERR_ENCODING, "unknown encoding", 18},
      {"refused by the hook after filling", declared("x-euro", "<r/>"),
       QEL_ERR_ENCODING, false, QEL_ERR_ENCODING, "unknown encoding", 18},
      {"the hook ran out of memory", declared("x-euro", "<r/>"),
       QEL_ERR_MEMORY, false, QEL_ERR_MEMORY, "out of memory", 0},
      {"the hook cancelled", declared("x-wide", "<r/>"), QEL_ERR_CANCELLED,
       false, QEL_ERR_CANCELLED, "cancelled by handler", 0},
      {"a table Expat cannot use", declared("x-euro", "<r/>"), QEL_OK, true,
       QEL_ERR_ENCODING, "unknown encoding", 18},
      {"a malformed two-byte character",
       declared("x-wide", "<r>ab\x81\x20</r>"), QEL_OK, false,
       QEL_ERR_INVALID_XML, "not well-formed (invalid token)", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    HookLog log;
    log.answer = c.answer;
    log.break_markup = c.break_markup;
    const HookRun r = parse_with_hook(c.input, &log);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error.status, c.status);
    EXPECT_STREQ(r.error.message, c.message);
    EXPECT_EQ(r.error.expat_code, c.expat_code);
    EXPECT_EQ(r.error.line, 1u);
    // For the unknown-name case both counts stay 0; for every other case the one block handed out
    // must come back.
    EXPECT_EQ(log.released, log.made);
    // The declaration may be reported before the encoding is rejected, but nothing from the body
    // may be.
    EXPECT_TRUE(r.events.empty() || r.events[0].rfind("xmldecl", 0) == 0);
  }
  // The malformed character is reported where it stands.
  HookLog log;
  const HookRun r = parse_with_hook(declared("x-wide", "<r>ab\x81\x20</r>"), &log);
  // The offset equals the length of everything before the lead byte 0x81, so the error points at
  // the malformed pair itself.
  EXPECT_EQ(r.error.byte_offset, declared("x-wide", "<r>ab").size());
}

TEST(EncodingHook, WithoutAHookUnknownEncodingsAreRefused) {
  // Passing no log makes parse_with_hook install a null hook.
  const HookRun r = parse_with_hook(declared("x-euro", "<r/>"), nullptr);
  EXPECT_EQ(r.status, QEL_ERR_ENCODING);
  EXPECT_STREQ(r.error.message, "unknown encoding");
  EXPECT_EQ(r.error.expat_code, 18);
}

TEST(EncodingHook, InstalledOnlyBeforeTheFirstFeed) {
  HookLog log;
  EXPECT_EQ(qel_parser_set_encoding_hook(nullptr, test_hook, &log),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qel_tree_set_encoding_hook(nullptr, test_hook, &log),
            QEL_ERR_INVALID_ARGUMENT);
  qel_parser *p = nullptr;
  ASSERT_EQ(qel_parser_new(&p, nullptr, nullptr, nullptr), QEL_OK);
  EXPECT_EQ(qel_parser_set_encoding_hook(p, test_hook, &log), QEL_OK);
  // Clearing the hook is accepted while nothing has been fed, and the feed below then runs with no
  // hook installed.
  EXPECT_EQ(qel_parser_set_encoding_hook(p, nullptr, nullptr), QEL_OK);
  EXPECT_EQ(qel_parser_feed(p, "<r>", 3), QEL_OK);
  // Once input has been fed, installing a hook is refused, so the hook never runs in this test.
  EXPECT_EQ(qel_parser_set_encoding_hook(p, test_hook, &log),
            QEL_ERR_INVALID_ARGUMENT);
  qel_parser_free(p);
  EXPECT_TRUE(log.names.empty());
}

TEST(EncodingHook, TreeBuildsUseTheHook) {
  const std::string doc = declared("x-euro", "<r a='\x80'>\xE9</r>");
  HookLog log;
  qel_tree *t = nullptr;
  ASSERT_EQ(qel_tree_begin(&t, nullptr), QEL_OK);
  ASSERT_EQ(qel_tree_set_encoding_hook(t, test_hook, &log), QEL_OK);
  ASSERT_EQ(qel_tree_feed(t, doc.data(), doc.size()), QEL_OK);
  qel_document *d = nullptr;
  ASSERT_EQ(qel_tree_end(t, &d, nullptr), QEL_OK);
  const uint32_t root = qel_root(d);
  const qel_attr a = qel_attr_at(d, root, 0);
  EXPECT_EQ(std::string(a.value.data, a.value.len), "\xE2\x82\xAC");
  const qel_slice text = qel_node_text(d, qel_first_child(d, root));
  EXPECT_EQ(std::string(text.data, text.len), "\xC3\xA9");
  qel_document_free(d);
  // The counter is read only after the document is freed, and by then the data must have been
  // released once.
  EXPECT_EQ(log.released, 1);
}

// Every allocation on the way (the parser, Expat's own, the engine's record
// of the caller's encoding, Expat's table) fails in turn: the parse reports
// QEL_ERR_MEMORY, nothing of the engine's is left, and the caller's data is
// released exactly once whenever the hook handed it out.
TEST(EncodingHook, EveryAllocationFailureReleasesTheCallersData) {
  for (const char *encoding : {"x-euro", "x-wide"}) {
    SCOPED_TRACE(encoding);
    const std::string doc =
        declared(encoding, "<r a='\x81\x41'>\x80\x40<b/></r>");
    // The live count is the baseline every run, failed or not, must return to.
    const int64_t live_before = qel_mem_live();
    bool undisturbed = false;
    int failed_after_the_hook = 0;
    for (uint64_t n = 1; n < 1000 && !undisturbed; ++n) {
      HookLog log;
      qel_mem_fail_at(n);
      const HookRun r = parse_with_hook(doc, &log);
      const uint64_t requests = qel_mem_requests();
      // The failure point is disarmed before any assertion can return early, so later tests run
      // with a working allocator.
      qel_mem_fail_at(0);
      ASSERT_EQ(qel_mem_live(), live_before) << "request " << n;
      ASSERT_EQ(log.released, log.made) << "request " << n;
      // Fewer requests than n means the armed failure never fired, so this run is the undisturbed
      // parse and the loop stops.
      if (requests < n) {
        EXPECT_EQ(r.status, QEL_DONE);
        EXPECT_EQ(log.made, 1);
        undisturbed = true;
      } else {
        ASSERT_EQ(r.status, QEL_ERR_MEMORY) << "request " << n;
        // Summing made over failing runs shows that some failures struck after the hook had handed
        // out data.
        failed_after_the_hook += log.made;
      }
    }
    EXPECT_TRUE(undisturbed);
    // Failures came both before the hook ran and after it handed out data.
    EXPECT_GT(failed_after_the_hook, 0);
  }
}

}  // namespace
