// What Expat itself holds while parsing is charged against max_memory beyond
// a fixed working allowance, so one huge token is refused at its start
// instead of being buffered without bound; and input held back while a long
// token is pending (for an Expat without reparse deferral) changes nothing
// that a caller can see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"
#include "test_util.h"

namespace {

using qeltest::EventLog;

struct Outcome {
  qel_status status = QEL_OK;
  qel_error error{};
  std::vector<std::string> events;
  uint64_t charged = 0;
};

// Feeds input in pieces of `chunk` bytes (0: in one feed) with the parser's
// hold-back switch set as given.
Outcome parse_in_chunks(const std::string &input, const qel_options &options,
                        size_t chunk, bool hold_back) {
  Outcome out;
  EventLog log;
  qel_handlers h = EventLog::handlers("setcpx");
  qel_parser *p = nullptr;
  out.status = qel_parser_new(&p, &options, &h, &log);
  if (out.status != QEL_OK) return out;
  qel_parser_set_hold_back(p, hold_back);
  const size_t step = chunk ? chunk : input.size() + 1;
  for (size_t at = 0; at < input.size() && out.status == QEL_OK; at += step) {
    const size_t n = std::min(step, input.size() - at);
    out.status = qel_parser_feed(p, input.data() + at, n);
  }
  if (out.status == QEL_OK) out.status = qel_parser_finish(p);
  qel_parser_error(p, &out.error);
  out.charged = qel_parser_charged(p);
  qel_parser_free(p);
  out.events = log.lines;
  return out;
}

qel_options budget(uint64_t max_memory) {
  qel_options o;
  qel_options_init(&o);
  o.max_memory = max_memory;
  return o;
}

// One token of `size` bytes of its own content, after "<a>" (3 bytes), so
// that it begins at byte 3, line 1, column 3.
struct TokenCase {
  const char *what;
  std::string (*make)(size_t size);
};

const TokenCase token_cases[] = {
    {"comment",
     [](size_t n) { return "<a><!--" + std::string(n, ' ') + "--></a>"; }},
    {"attribute value",
     [](size_t n) { return "<a><b x='" + std::string(n, 'v') + "'/></a>"; }},
    {"processing instruction",
     [](size_t n) { return "<a><?pi " + std::string(n, 'd') + "?></a>"; }},
    {"tag name",
     [](size_t n) { return "<a><" + std::string(n, 'n') + "/></a>"; }},
};

TEST(ExpatMemory, TokenLargerThanTheBudgetIsRefusedAtItsStart) {
  const uint64_t max_memory = 1000000;
  const qel_options o = budget(max_memory);
  for (const TokenCase &c : token_cases) {
    const std::string doc = c.make(max_memory + 1);
    for (size_t chunk : {size_t(0), size_t(65536), size_t(4093)}) {
      for (bool hold : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk) +
                     (hold ? ", held back" : ""));
        const Outcome r = parse_in_chunks(doc, o, chunk, hold);
        EXPECT_EQ(r.status, QEL_ERR_MEMORY_LIMIT);
        EXPECT_EQ(r.error.status, QEL_ERR_MEMORY_LIMIT);
        EXPECT_STREQ(r.error.message, "memory limit exceeded");
        EXPECT_EQ(r.error.line, 1u);
        EXPECT_EQ(r.error.column, 3u);
        EXPECT_EQ(r.error.byte_offset, 3u);
        EXPECT_EQ(r.error.expat_code, 0);
        EXPECT_LE(r.charged, max_memory);
        // Only the root's start was delivered.
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0], "start a");
      }
    }
  }
}

// Character data is coalesced in the parser's own text buffer, which was
// always charged; a CDATA section larger than the budget fails inside it.
TEST(ExpatMemory, CdataLargerThanTheBudgetIsRefused) {
  const uint64_t max_memory = 1000000;
  const std::string doc =
      "<a><![CDATA[" + std::string(max_memory + 1, 'c') + "]]></a>";
  for (size_t chunk : {size_t(0), size_t(65536)}) {
    const Outcome r = parse_in_chunks(doc, budget(max_memory), chunk, false);
    EXPECT_EQ(r.status, QEL_ERR_MEMORY_LIMIT) << "chunk " << chunk;
    EXPECT_GT(r.error.byte_offset, 3u);
    EXPECT_LT(r.error.byte_offset, doc.size());
  }
}

// The same tokens well inside the budget parse as before, and what Expat held
// for them beyond the allowance shows in the parser's charge.
TEST(ExpatMemory, TokensWithinTheBudgetAreChargedAndAccepted) {
  const qel_options o = budget(64u << 20);
  for (const TokenCase &c : token_cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = c.make(2u << 20);
    const Outcome r = parse_in_chunks(doc, o, 65536, false);
    EXPECT_EQ(r.status, QEL_DONE);
    // Expat holds the 2 MiB token at least in its input buffer.
    EXPECT_GE(r.charged, (2u << 20) - 256u * 1024);
    EXPECT_LE(r.charged, o.max_memory);
  }
  // Small documents cost nothing beyond the parser's own buffers: the text
  // buffer of 4,096 bytes here.
  const Outcome small = parse_in_chunks("<a x='1'>t<!--c--><?p d?></a>",
                                        budget(4096 + 64), 1, false);
  EXPECT_EQ(small.status, QEL_DONE);
  EXPECT_EQ(small.charged, 4096u + 64u);
}

// A parser can be made under the smallest budget, and Expat's working memory
// for an ordinary document stays free.
TEST(ExpatMemory, SmallestBudgetStillParsesElements) {
  for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
    const Outcome r =
        parse_in_chunks("<r><a:b xmlns:a='urn:a'/><c/></r>", budget(1), chunk,
                        false);
    EXPECT_EQ(r.status, QEL_DONE) << "chunk " << chunk;
    EXPECT_EQ(r.charged, 0u);
  }
}

// Holding input back is invisible: the same events, status and error record
// with and without it, for every chunking, including failures inside and
// after a long token.
TEST(ExpatMemory, HoldingBackChangesNothingVisible) {
  const std::string big(300000, 'x');
  const std::vector<std::string> docs = {
      "<a><!--" + big + "-->t<b/></a>",
      "<a><b x='" + big + "' y='2'>" + big + "</b></a>",
      "<a><?pi " + big + "?>\n<c></d></a>",
      "<a><!--" + big + "-- --></a>",
      "<a><" + big + " k='v'/><!--" + big + "-->tail</a>",
      "<a>" + big + "<![CDATA[" + big + "]]>&amp;</a>",
      "<a><!--" + big,
  };
  const qel_options o = budget(64u << 20);
  for (size_t d = 0; d < docs.size(); ++d) {
    for (size_t chunk : {size_t(0), size_t(1000), size_t(65536),
                         size_t(100000)}) {
      SCOPED_TRACE("document " + std::to_string(d) + ", chunk " +
                   std::to_string(chunk));
      const Outcome plain = parse_in_chunks(docs[d], o, chunk, false);
      const Outcome held = parse_in_chunks(docs[d], o, chunk, true);
      EXPECT_EQ(held.status, plain.status);
      EXPECT_EQ(held.error.status, plain.error.status);
      EXPECT_EQ(held.error.line, plain.error.line);
      EXPECT_EQ(held.error.column, plain.error.column);
      EXPECT_EQ(held.error.byte_offset, plain.error.byte_offset);
      EXPECT_EQ(held.error.expat_code, plain.error.expat_code);
      EXPECT_STREQ(held.error.message, plain.error.message);
      EXPECT_EQ(held.events, plain.events);
    }
  }
}

// The held buffer is charged like every other parser buffer.
TEST(ExpatMemory, HeldInputIsCharged) {
  const std::string doc = "<a><!--" + std::string(2u << 20, ' ') + "--></a>";
  const Outcome plain = parse_in_chunks(doc, budget(64u << 20), 4096, false);
  const Outcome held = parse_in_chunks(doc, budget(64u << 20), 4096, true);
  ASSERT_EQ(plain.status, QEL_DONE);
  ASSERT_EQ(held.status, QEL_DONE);
  EXPECT_GT(held.charged, plain.charged);
}

// Memory refused by the allocator while Expat grows for a long token is an
// allocation failure, not a limit; nothing is left allocated.
TEST(ExpatMemory, FailedGrowthForALongTokenLeavesNothing) {
  const std::string doc = "<a><!--" + std::string(200000, ' ') + "--></a>";
  const int64_t live_before = qel_mem_live();
  uint64_t undisturbed = 0;
  for (uint64_t n = 1; n < 10000; ++n) {
    qel_mem_fail_at(n);
    const Outcome r = parse_in_chunks(doc, budget(64u << 20), 8192, true);
    const uint64_t requests = qel_mem_requests();
    qel_mem_fail_at(0);
    ASSERT_EQ(qel_mem_live(), live_before) << "request " << n;
    if (requests < n) {
      EXPECT_EQ(r.status, QEL_DONE);
      undisturbed = requests;
      break;
    }
    ASSERT_TRUE(r.status == QEL_ERR_MEMORY) << "request " << n << ": "
                                            << r.status;
  }
  EXPECT_GT(undisturbed, 0u);
}

}  // namespace
