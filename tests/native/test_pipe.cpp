// The record pipe and the input driver: batches identical on a worker
// thread and inline, and equal to the plain stream's rows; compressed files
// decoded, and damaged ones refused with what was read kept; cancellation,
// early release and random faults leaving nothing allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoding_table.h"
#include "pipe.h"
#include "tables.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef QEL_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QEL_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef QEL_HAVE_LZMA
#include <lzma.h>
#endif

namespace {

using Rows = std::vector<std::string>;

// Every record of a generated document: n records, every seventh with a
// missing field, values repeating as low-cardinality columns do.
std::string document(int n) {
  std::string xml = "<dataset version='3'>";
  for (int i = 0; i < n; ++i) {
    xml += "<record id='" + std::to_string(i) + "' type='t" +
           std::to_string(i % 3) + "'><name>n" + std::to_string(i % 11) +
           "</name>";
    if (i % 7 != 0)
      xml += "<value>" + std::to_string(i * 31 % 1000) + "</value>";
    xml += "</record>";
  }
  return xml + "</dataset>";
}

const std::vector<const char *> fields = {"@id", "@type", "name", "value",
                                          "ancestor::dataset/@version"};

std::string render(const qel_rows *r, uint64_t row) {
  std::string out;
  for (uint32_t f = 0; f < r->n_fields; ++f) {
    const qel_row_cell *c = rows_cell(r, row, f);
    if (f) out += "|";
    if (c->len == absent_len) {
      out += "NA";
    } else {
      out.append(r->values.data + c->off, c->len);
      EXPECT_EQ(c->hash, rows_hash(r->values.data + c->off, c->len));
    }
  }
  return out;
}

qel_stream *new_stream(const char *record = "record",
                       const qel_options *options = nullptr) {
  // Null when creation fails (forced allocation failures); pipe_new then
  // refuses it.
  qel_stream *s = nullptr;
  qel_error e;
  qel_stream_new(&s, record, fields.data(),
                 static_cast<uint32_t>(fields.size()), nullptr, nullptr, 0,
                 options, &e);
  return s;
}

// The plain stream's rows and outcome, fed whole.
struct Outcome {
  Rows rows;
  std::vector<uint64_t> batch_sizes;
  qel_status status = QEL_OK;
  qel_error error{};
  bool input_failed = false;
};

Outcome reference(const std::string &xml, const char *record = "record",
                  const qel_options *options = nullptr) {
  Outcome o;
  qel_stream *s = new_stream(record, options);
  o.status = qel_stream_feed(s, xml.data(), xml.size());
  if (o.status == QEL_OK) o.status = qel_stream_finish(s);
  for (uint64_t i = 0; i < qel_stream_rows(s); ++i) {
    std::string row;
    for (uint32_t f = 0; f < fields.size(); ++f) {
      qel_slice v;
      if (f) row += "|";
      if (qel_stream_value(s, i, f, &v))
        row.append(v.data, v.len);
      else
        row += "NA";
    }
    o.rows.push_back(row);
  }
  qel_stream_error(s, &o.error);
  qel_stream_free(s);
  return o;
}

struct PipeRun {
  bool threaded = true;
  uint64_t chunk = 3;
  uint64_t batch_rows = 0;
  size_t piece = 0;  // pushed input in pieces of this size; 0: memory input
  const char *record = "record";
  const qel_options *options = nullptr;
  int cancel_after_batches = -1;   // cancel once this many have arrived
  int release_after_batches = -1;  // free the pipe then, without draining
};

Outcome run_pipe(const std::string &xml, const PipeRun &how) {
  Outcome o;
  qel_input *in = nullptr;
  if (how.piece == 0 &&
      input_open_memory(&in, xml.data(), xml.size()) != QEL_OK) {
    o.status = QEL_ERR_MEMORY;
    return o;
  }
  qel_pipe_config config{};
  config.chunk = how.chunk;
  config.batch_rows = how.batch_rows;
  config.threaded = how.threaded ? 1 : 0;
  qel_pipe *p = nullptr;
  const qel_status made =
      pipe_new(&p, new_stream(how.record, how.options), in, &config);
  if (made != QEL_OK) {
    o.status = made;
    return o;
  }
  size_t pushed = 0;
  int batches = 0;
  for (;;) {
    const qel_rows *rows = nullptr;
    const qel_pipe_event ev = pipe_next(p, 50, &rows);
    if (ev == QEL_PIPE_WAIT) continue;
    if (ev == QEL_PIPE_END) break;
    if (ev == QEL_PIPE_NEED_INPUT) {
      const size_t n = std::min(how.piece, xml.size() - pushed);
      if (pipe_push(p, xml.data() + pushed, n, pushed + n == xml.size()) !=
          QEL_OK) {
        // Only a forced allocation failure refuses a push.
        pipe_free(p);
        o.status = QEL_ERR_MEMORY;
        return o;
      }
      pushed += n;
      continue;
    }
    EXPECT_EQ(ev, QEL_PIPE_ROWS);
    o.batch_sizes.push_back(rows->n_rows);
    for (uint64_t i = 0; i < rows->n_rows; ++i)
      o.rows.push_back(render(rows, i));
    ++batches;
    if (batches == how.cancel_after_batches) pipe_cancel(p);
    if (batches == how.release_after_batches) {
      pipe_free(p);
      o.status = QEL_ERR_CANCELLED;
      return o;
    }
  }
  o.status = pipe_status(p, &o.error, &o.input_failed);
  pipe_free(p);
  return o;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = qel_mem_live(); }
  void TearDown() override { EXPECT_EQ(qel_mem_live(), live_); }
  int64_t live_ = 0;
};

TEST_F(PipeTest, BatchesAreIdenticalThreadedAndInlineAndMatchTheStream) {
  const std::string xml = document(500);
  const Outcome want = reference(xml);
  ASSERT_EQ(want.status, QEL_DONE);
  ASSERT_EQ(want.rows.size(), 500u);
  struct Case {
    uint64_t chunk, batch_rows;
    size_t piece;
  } cases[] = {{1, 0, 0}, {3, 0, 0},   {7, 100, 0},    {1000, 0, 0},
               {3, 0, 1}, {3, 0, 997}, {64, 64, 5000}, {1, 4096, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", batch " +
                 std::to_string(c.batch_rows) + ", piece " +
                 std::to_string(c.piece));
    PipeRun how;
    how.chunk = c.chunk;
    how.batch_rows = c.batch_rows;
    how.piece = c.piece;
    how.threaded = true;
    const Outcome threaded = run_pipe(xml, how);
    how.threaded = false;
    const Outcome inline_run = run_pipe(xml, how);
    EXPECT_EQ(threaded.status, QEL_DONE);
    EXPECT_EQ(threaded.rows, want.rows);
    EXPECT_EQ(inline_run.rows, want.rows);
    EXPECT_EQ(inline_run.status, QEL_DONE);
    // Every batch but the last holds a multiple of the chunk.
    for (const Outcome *o : {&threaded, &inline_run}) {
      for (size_t i = 0; i + 1 < o->batch_sizes.size(); ++i)
        EXPECT_EQ(o->batch_sizes[i] % c.chunk, 0u);
    }
  }
}

TEST_F(PipeTest, FaultsKeepTheRowsBeforeThemAndTheirPosition) {
  const std::string good = document(40);
  struct Case {
    const char *label;
    std::string xml;
    qel_options options;
  } cases[] = {
      {"malformed", good.substr(0, good.size() / 2) + "<bad attr></x>", {}},
      {"truncated", good.substr(0, good.size() - 20), {}},
      {"depth", good, {}},
  };
  for (Case &c : cases) qel_options_init(&c.options);
  cases[2].options.max_depth = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome want = reference(c.xml, "record", &c.options);
    ASSERT_NE(want.status, QEL_DONE);
    for (bool threaded : {true, false}) {
      for (size_t piece : {size_t(0), size_t(13)}) {
        PipeRun how;
        how.threaded = threaded;
        how.piece = piece;
        how.options = &c.options;
        const Outcome got = run_pipe(c.xml, how);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.error.status, want.error.status);
        EXPECT_EQ(got.error.line, want.error.line);
        EXPECT_EQ(got.error.column, want.error.column);
        EXPECT_EQ(got.error.byte_offset, want.error.byte_offset);
        EXPECT_STREQ(got.error.message, want.error.message);
        EXPECT_FALSE(got.input_failed);
      }
    }
  }
}

TEST_F(PipeTest, CancelAndEarlyReleaseStopAndJoinTheWorker) {
  const std::string xml = document(3000);
  for (bool threaded : {true, false}) {
    PipeRun how;
    how.threaded = threaded;
    how.chunk = 10;
    how.cancel_after_batches = 2;
    const Outcome cancelled = run_pipe(xml, how);
    EXPECT_EQ(cancelled.status, QEL_ERR_CANCELLED);
    EXPECT_LT(cancelled.rows.size(), 3000u);
    // Rows arrive in order, without gaps.
    const Outcome want = reference(xml);
    for (size_t i = 0; i < cancelled.rows.size(); ++i)
      EXPECT_EQ(cancelled.rows[i], want.rows[i]);
    PipeRun early = how;
    early.cancel_after_batches = -1;
    early.release_after_batches = 1;
    early.piece = 101;
    EXPECT_EQ(run_pipe(xml, early).status, QEL_ERR_CANCELLED);
  }
}

// A parser that holds input back while a long token is pending (where
// Expat has no reparse deferral) parses the rest in its finish, where the
// root may end: the pipe must report the document complete after a finish
// too, not only after a feed.  A source whose document completes in its
// finish stands for it.
struct CompletesAtFinish {
  bool finished = false;
};

TEST_F(PipeTest, TheDocumentIsCompleteWhenTheFinishEndsTheRoot) {
  const std::string xml = "<r>held back</r>";
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "inline");
    CompletesAtFinish doc;
    const qel_pipe_source source = {
        &doc,
        [](void *, const char *, uint64_t) -> qel_status { return QEL_OK; },
        [](void *d) -> qel_status {
          static_cast<CompletesAtFinish *>(d)->finished = true;
          return QEL_DONE;
        },
        [](const void *d) -> int32_t {
          return static_cast<const CompletesAtFinish *>(d)->finished ? 1 : 0;
        },
        [](const void *) -> uint64_t { return 0; },
        [](const void *, qel_error *out) {
          std::memset(out, 0, sizeof *out);
          qel_set_message(out, "ok");
        },
        nullptr};
    qel_input *in = nullptr;
    ASSERT_EQ(input_open_memory(&in, xml.data(), xml.size()), QEL_OK);
    qel_pipe_config config{};
    config.chunk = 1;
    config.threaded = threaded ? 1 : 0;
    config.held = [](void *) -> uint64_t { return 0; };
    config.source = &source;
    qel_pipe *p = nullptr;
    ASSERT_EQ(pipe_new(&p, nullptr, in, &config), QEL_OK);
    for (;;) {
      const qel_rows *r = nullptr;
      if (pipe_next(p, 100, &r) == QEL_PIPE_END) break;
    }
    EXPECT_EQ(pipe_status(p, nullptr, nullptr), QEL_DONE);
    EXPECT_EQ(pipe_complete(p), 1);
    pipe_free(p);
  }
}

TEST_F(PipeTest, DeepFieldExpressionsRunOnTheWorkersStack) {
  // 250 nested parentheses: the evaluator recurses once per level.
  std::string expr = "string(";
  for (int i = 0; i < 250; ++i) expr += "(";
  expr += "@id";
  for (int i = 0; i < 250; ++i) expr += ")";
  expr += ")";
  const char *deep[] = {expr.c_str()};
  qel_stream *s = nullptr;
  qel_error e;
  ASSERT_EQ(
      qel_stream_new(&s, "record", deep, 1, nullptr, nullptr, 0, nullptr, &e),
      QEL_OK)
      << e.message;
  const std::string xml = document(20);
  qel_input *in = nullptr;
  ASSERT_EQ(input_open_memory(&in, xml.data(), xml.size()), QEL_OK);
  qel_pipe_config config{};
  config.chunk = 5;
  config.threaded = 1;
  qel_pipe *p = nullptr;
  ASSERT_EQ(pipe_new(&p, s, in, &config), QEL_OK);
  uint64_t rows = 0;
  for (;;) {
    const qel_rows *r = nullptr;
    const qel_pipe_event ev = pipe_next(p, 100, &r);
    if (ev == QEL_PIPE_END) break;
    if (ev == QEL_PIPE_ROWS) rows += r->n_rows;
  }
  EXPECT_EQ(pipe_status(p, nullptr, nullptr), QEL_DONE);
  pipe_free(p);
  EXPECT_EQ(rows, 20u);
}

// --- The input driver -------------------------------------------------------

std::string temp_path(const char *name) {
  return std::string(::testing::TempDir()) + "qel_input_" + name;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Reads a whole input in odd pieces: the bytes, and whether it failed.
std::string read_all(qel_input *in, bool *failed, std::string *message) {
  std::string out;
  char buf[4099];
  int64_t n;
  while ((n = input_read(in, buf, sizeof buf)) > 0) out.append(buf, n);
  *failed = n < 0;
  *message = input_message(in);
  return out;
}

#ifdef QEL_HAVE_ZLIB
std::string gzip(const std::string &in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
#endif

struct Packed {
  const char *name;
  qel_input_codec codec;
  std::string bytes;
};

std::vector<Packed> packed_forms(const std::string &text) {
  std::vector<Packed> out;
  out.push_back({"plain", QEL_CODEC_PLAIN, text});
#ifdef QEL_HAVE_ZLIB
  out.push_back({"gzip", QEL_CODEC_GZIP, gzip(text)});
#endif
#ifdef QEL_HAVE_BZIP2
  {
    std::string b(text.size() + text.size() / 50 + 1024, '\0');
    unsigned len = static_cast<unsigned>(b.size());
    EXPECT_EQ(
        BZ2_bzBuffToBuffCompress(&b[0], &len, const_cast<char *>(text.data()),
                                 static_cast<unsigned>(text.size()), 9, 0, 0),
        BZ_OK);
    b.resize(len);
    out.push_back({"bzip2", QEL_CODEC_BZIP2, b});
  }
#endif
#ifdef QEL_HAVE_LZMA
  {
    std::string x(lzma_stream_buffer_bound(text.size()), '\0');
    size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(
                  6, LZMA_CHECK_CRC64, nullptr,
                  reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                  reinterpret_cast<uint8_t *>(&x[0]), &pos, x.size()),
              LZMA_OK);
    x.resize(pos);
    out.push_back({"xz", QEL_CODEC_XZ, x});
  }
#endif
  return out;
}

TEST_F(PipeTest, CompressedFilesAreDecodedWholeAndConcatenatedMembersFollow) {
  const std::string text = document(2000);
  for (const Packed &form : packed_forms(text)) {
    SCOPED_TRACE(form.name);
    const std::string path = temp_path(form.name);
    for (int members : {1, 2}) {
      for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "decoded ahead" : "decoded in the reader");
        std::string bytes = form.bytes;
        if (members == 2) bytes += form.bytes;
        write_file(path, bytes);
        qel_input *in = nullptr;
        qel_input_codec codec;
        ASSERT_EQ(input_open_file(&in, path.c_str(), &codec), QEL_OK);
        EXPECT_EQ(codec, form.codec);
        if (ahead) {
          EXPECT_EQ(input_decode_ahead(in), form.codec != QEL_CODEC_PLAIN);
        }
        bool failed;
        std::string message;
        const std::string got = read_all(in, &failed, &message);
        EXPECT_FALSE(failed) << message;
        EXPECT_TRUE(got == (members == 1 ? text : text + text));
        EXPECT_EQ(input_read(in, &message[0], 1), 0);
        if (!ahead) {
          EXPECT_EQ(input_consumed(in), bytes.size());
        }
        input_close(in);
      }
    }
    std::remove(path.c_str());
  }
}

TEST_F(PipeTest, DamagedCompressedFilesFailAfterWhatTheyHeld) {
  const std::string text = document(3000);
  for (const Packed &form : packed_forms(text)) {
    if (form.codec == QEL_CODEC_PLAIN) continue;
    SCOPED_TRACE(form.name);
    const std::string path = temp_path(form.name);
    std::string flipped = form.bytes;
    flipped[flipped.size() / 2] ^= 0x55;
    struct Case {
      const char *label;
      std::string bytes;
      const char *message;
    } cases[] = {
        {"truncated", form.bytes.substr(0, form.bytes.size() * 2 / 3),
         "compressed data ends early"},
        {"header only", form.bytes.substr(0, 6), "compressed data ends early"},
        {"flipped", flipped, "compressed data is corrupt"},
        {"trailing garbage", form.bytes + "garbage", nullptr},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      write_file(path, c.bytes);
      for (bool ahead : {false, true}) {
        qel_input *in = nullptr;
        ASSERT_EQ(input_open_file(&in, path.c_str(), nullptr), QEL_OK);
        if (ahead) {
          EXPECT_TRUE(input_decode_ahead(in));
        }
        bool failed;
        std::string message;
        const std::string got = read_all(in, &failed, &message);
        EXPECT_TRUE(failed);
        if (c.message) {
          EXPECT_EQ(message, c.message);
        }
        // What was decoded before a cut is the document's beginning.  (A
        // flipped bit may decode to wrong bytes before a checksum at the end
        // of a block or member catches it.)
        if (c.bytes.size() < form.bytes.size()) {
          EXPECT_TRUE(got == text.substr(0, got.size()));
        }
        char one;
        EXPECT_EQ(input_read(in, &one, 1), -1);
        input_close(in);
      }
      qel_input *in = nullptr;

      // Through the pipe: the rows before the damage, then an input failure.
      ASSERT_EQ(input_open_file(&in, path.c_str(), nullptr), QEL_OK);
      qel_pipe_config config{};
      config.chunk = 100;
      config.threaded = 1;
      qel_pipe *p = nullptr;
      ASSERT_EQ(pipe_new(&p, new_stream(), in, &config), QEL_OK);
      uint64_t rows = 0;
      for (;;) {
        const qel_rows *r = nullptr;
        const qel_pipe_event ev = pipe_next(p, 100, &r);
        if (ev == QEL_PIPE_END) break;
        if (ev == QEL_PIPE_ROWS) rows += r->n_rows;
      }
      bool input_failed = false;
      qel_error e;
      EXPECT_NE(pipe_status(p, &e, &input_failed), QEL_DONE);
      // The parser may see the wrong bytes first.
      if (c.message && c.bytes.size() < form.bytes.size()) {
        EXPECT_TRUE(input_failed);
        EXPECT_STREQ(e.message, c.message);
      }
      EXPECT_LE(rows, 3000u);
      pipe_free(p);
    }
    std::remove(path.c_str());
  }
}

#ifndef _WIN32
// Bytes written to a non-blocking pipe by another thread in pieces of
// `piece` bytes, read through the input driver's descriptor mode: the
// reader waits while nothing has come, whatever the interleaving.
std::string read_descriptor(const std::string &bytes, size_t piece,
                            bool *failed, std::string *message) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&bytes, piece, fd = fds[1]] {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      size_t done = 0;
      while (done < n) {
        const ssize_t w = write(fd, bytes.data() + at + done, n - done);
        if (w > 0) done += static_cast<size_t>(w);
      }
      std::this_thread::yield();
    }
    close(fd);
  });
  qel_input *in = nullptr;
  EXPECT_EQ(input_open_descriptor(&in, fds[0]), QEL_OK);
  std::string out;
  char buf[4099];
  int64_t n;
  while ((n = input_read(in, buf, sizeof buf)) != 0) {
    if (n == QEL_INPUT_AGAIN) {
      input_wait(in, 50);
      continue;
    }
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  *failed = n < 0;
  *message = input_message(in);
  writer.join();
  input_close(in);  // closes the read end
  return out;
}

TEST_F(PipeTest, DescriptorsAreDecodedAsFilesAreWithEveryMember) {
  const std::string text = document(2000);
  for (const Packed &form : packed_forms(text)) {
    SCOPED_TRACE(form.name);
    for (int members : {1, 2, 3}) {
      std::string bytes;
      for (int i = 0; i < members; ++i) bytes += form.bytes;
      std::string want;
      for (int i = 0; i < members; ++i) want += text;
      for (size_t piece : {size_t(1) << 20, size_t(4096), size_t(7)}) {
        SCOPED_TRACE(piece);
        if (piece == 7 && members == 3) continue;  // slow, says nothing new
        bool failed;
        std::string message;
        const std::string got =
            read_descriptor(bytes, piece, &failed, &message);
        EXPECT_FALSE(failed) << message;
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
      }
    }
    if (form.codec == QEL_CODEC_PLAIN) continue;
    // Cut short, or followed by bytes that start no member: refused, as a
    // file is, after what was decoded.
    for (const std::string &bad :
         {form.bytes + form.bytes.substr(0, form.bytes.size() / 2),
          form.bytes + "garbage"}) {
      bool failed;
      std::string message;
      const std::string got = read_descriptor(bad, 4096, &failed, &message);
      EXPECT_TRUE(failed);
      EXPECT_TRUE(got == text.substr(0, got.size()) ||
                  got.substr(0, text.size()) == text);
    }
  }
}
#endif

TEST_F(PipeTest, UnreadableAndUndecodableFilesAreRefusedAtOpen) {
  qel_input *in = nullptr;
  EXPECT_EQ(input_open_file(&in, "/nonexistent/qelml/file.xml", nullptr),
            QEL_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(in, nullptr);
  for (qel_input_codec c : {QEL_CODEC_GZIP, QEL_CODEC_BZIP2, QEL_CODEC_XZ}) {
    if (input_can_decode(c)) continue;
    static const char *magic[] = {"", "\x1f\x8b", "BZh",
                                  "\xfd"
                                  "7zXZ"};
    const std::string path = temp_path("undecodable");
    write_file(path, std::string(magic[c]) + "rest");
    qel_input_codec codec;
    EXPECT_EQ(input_open_file(&in, path.c_str(), &codec), QEL_ERR_ENCODING);
    EXPECT_EQ(codec, c);
    std::remove(path.c_str());
  }
}

// --- Encodings described as tables ------------------------------------------

// A stand-in for the package's iconv hook, "x-wide3": ASCII; 0x80..0x8F
// start two-byte characters U+4E00 + ((b & 0x0F) << 8 | t), t >= 0x40; 0x90
// starts three-byte characters U+3400 + (s - 0x40) * 192 + (t - 0x40),
// s, t >= 0x40.  The probe notes whether anything but the thread that
// describes the encoding ever asks it, and the converter whether the worker
// converted.
struct WideProbe {
  std::thread::id describer;
  std::atomic<bool> probed_elsewhere{false};
  std::atomic<bool> converted_elsewhere{false};
};
WideProbe *wide_probe = nullptr;

int32_t probe_wide3(void *data, const unsigned char *b, size_t n) {
  WideProbe *w = static_cast<WideProbe *>(data);
  if (std::this_thread::get_id() != w->describer) w->probed_elsewhere = true;
  if (n == 1) {
    if (b[0] < 0x80) return b[0];
    return b[0] <= 0x90 ? encoding_probe_incomplete : encoding_probe_invalid;
  }
  if (b[n - 1] < 0x40) return encoding_probe_invalid;
  if (b[0] < 0x90) return 0x4E00 + (((b[0] & 0x0F) << 8) | b[1]);
  if (n == 2) return encoding_probe_incomplete;
  return 0x3400 + (b[1] - 0x40) * 192 + (b[2] - 0x40);
}

int32_t convert_wide3(void *data, const char *s) {
  if (std::this_thread::get_id() != wide_probe->describer)
    wide_probe->converted_elsewhere = true;
  return encoding_table_convert(data, s);
}

qel_status wide3_hook(void *, const char *name, qel_encoding_map *map) {
  if (std::string(name) != "x-wide3") return QEL_ERR_ENCODING;
  for (int b = 0; b < 0x80; ++b) map->map[b] = b;
  for (int b = 0x80; b < 0x90; ++b) map->map[b] = -2;
  map->map[0x90] = -3;
  qel_encoding_table *t =
      static_cast<qel_encoding_table *>(std::malloc(sizeof *t));
  if (!t) return QEL_ERR_MEMORY;
  const qel_status st = encoding_table_build(t, map, probe_wide3, wide_probe);
  if (st != QEL_OK) {
    std::free(t);
    return st;
  }
  map->data = t;
  map->convert = convert_wide3;
  map->release = encoding_table_free;
  return QEL_OK;
}

std::string utf8(uint32_t c) {
  std::string o;
  if (c < 0x80) {
    o += static_cast<char>(c);
  } else if (c < 0x800) {
    o += static_cast<char>(0xC0 | (c >> 6));
    o += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    o += static_cast<char>(0xE0 | (c >> 12));
    o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (c & 0x3F));
  }
  return o;
}

TEST_F(PipeTest, TheWorkerConvertsFromTablesBuiltOnTheConsumersThread) {
  std::string xml = "<?xml version='1.0' encoding='x-wide3'?><dataset>";
  Rows want;
  for (int i = 0; i < 180; ++i) {
    const unsigned char lead = static_cast<unsigned char>(0x80 + i % 16);
    const unsigned char trail = static_cast<unsigned char>(0x40 + i);
    const unsigned char third = static_cast<unsigned char>(0xFF - i);
    xml += "<record id='" + std::to_string(i) + "'><name>";
    xml += static_cast<char>(lead);
    xml += static_cast<char>(trail);
    xml += "a";
    xml += static_cast<char>(0x90);
    xml += static_cast<char>(trail);
    xml += static_cast<char>(third);
    xml += "</name></record>";
    want.push_back(std::to_string(i) + "|NA|" +
                   utf8(0x4E00 + (((lead & 0x0F) << 8) | trail)) + "a" +
                   utf8(0x3400 + (trail - 0x40) * 192 + (third - 0x40)) +
                   "|NA|NA");
  }
  xml += "</dataset>";
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "worker" : "inline");
    WideProbe probe;
    probe.describer = std::this_thread::get_id();
    wide_probe = &probe;
    qel_input *in = nullptr;
    ASSERT_EQ(input_open_memory(&in, xml.data(), xml.size()), QEL_OK);
    qel_pipe_config config{};
    config.chunk = 7;
    config.threaded = threaded ? 1 : 0;
    config.encoding_hook = wide3_hook;
    qel_pipe *p = nullptr;
    ASSERT_EQ(pipe_new(&p, new_stream(), in, &config), QEL_OK);
    Rows got;
    for (;;) {
      const qel_rows *rows = nullptr;
      const qel_pipe_event ev = pipe_next(p, 50, &rows);
      if (ev == QEL_PIPE_END) break;
      if (ev == QEL_PIPE_ENCODING) {
        // Answered here, on the consumer's thread, as the package does.
        const char *name = nullptr;
        qel_encoding_map *map = nullptr;
        pipe_encoding_request(p, &name, &map);
        pipe_answer_encoding(p, wide3_hook(nullptr, name, map));
      }
      if (ev != QEL_PIPE_ROWS) continue;
      for (uint64_t i = 0; i < rows->n_rows; ++i)
        got.push_back(render(rows, i));
    }
    EXPECT_EQ(pipe_status(p, nullptr, nullptr), QEL_DONE);
    pipe_free(p);
    EXPECT_EQ(got, want);
    // Only the consumer's thread described the encoding; with a worker the
    // conversions ran there, from the tables alone.
    EXPECT_FALSE(probe.probed_elsewhere);
    EXPECT_EQ(probe.converted_elsewhere.load(), threaded);
    wide_probe = nullptr;
  }
}

// --- Stress ----------------------------------------------------------------

// 1,000 short streams through the threaded core, each with a random fault:
// malformed input, a cancel, an early release, a forced allocation failure,
// a damaged gzip file.  Every run must end, join its worker and free
// everything; runs without a fault must give the reference rows.
TEST_F(PipeTest, ThousandShortStreamsWithRandomFaults) {
  std::mt19937 rng(20261214);
  const std::string base = document(60);
  const Outcome want = reference(base);
#ifdef QEL_HAVE_ZLIB
  const std::string gz = gzip(base);
  const std::string gz_path = temp_path("stress.gz");
#endif
  for (int i = 0; i < 1000; ++i) {
    const int fault = static_cast<int>(rng() % 6);
    PipeRun how;
    how.threaded = rng() % 4 != 0;
    how.chunk = 1 + rng() % 20;
    how.piece = rng() % 2 ? 1 + rng() % 700 : 0;
    std::string xml = base;
    SCOPED_TRACE("run " + std::to_string(i) + " fault " +
                 std::to_string(fault));
    switch (fault) {
      case 0:
        break;
      case 1:
        xml.insert(rng() % xml.size(), "<<");
        break;
      case 2:
        how.cancel_after_batches = 1 + static_cast<int>(rng() % 5);
        break;
      case 3:
        how.release_after_batches = 1 + static_cast<int>(rng() % 5);
        break;
      case 4:
        qel_mem_fail_at(1 + rng() % 300);
        break;
      case 5: {
#ifdef QEL_HAVE_ZLIB
        write_file(gz_path, gz.substr(0, rng() % gz.size()));
        qel_input *in = nullptr;
        ASSERT_EQ(input_open_file(&in, gz_path.c_str(), nullptr), QEL_OK);
        qel_pipe_config config{};
        config.chunk = how.chunk;
        config.threaded = how.threaded ? 1 : 0;
        qel_pipe *p = nullptr;
        if (pipe_new(&p, new_stream(), in, &config) == QEL_OK) {
          for (int k = 0; k < 10000; ++k) {
            const qel_rows *r = nullptr;
            if (pipe_next(p, 100, &r) == QEL_PIPE_END) break;
          }
          bool failed = false;
          EXPECT_NE(pipe_status(p, nullptr, &failed), QEL_DONE);
          pipe_free(p);
        }
#endif
        continue;
      }
    }
    const Outcome got = run_pipe(xml, how);
    qel_mem_fail_at(0);
    if (fault == 0) {
      EXPECT_EQ(got.status, QEL_DONE);
      EXPECT_EQ(got.rows, want.rows);
    } else {
      // Whatever arrived is a prefix of the reference, up to the fault.
      const size_t n = std::min(got.rows.size(), want.rows.size());
      for (size_t k = 0; fault != 1 && fault != 4 && k < n; ++k)
        EXPECT_EQ(got.rows[k], want.rows[k]);
    }
  }
#ifdef QEL_HAVE_ZLIB
  std::remove(gz_path.c_str());
#endif
}

}  // namespace

namespace {

// Linked tables run by the pipe: records (id, name) and a child table of
// the record's name elements.  What the consumer reads from the tables lent
// to it, one line per row, with the outcome.
struct TablesOutcome {
  std::vector<std::string> lines;
  qel_status status = QEL_OK;
};

std::string table_line(const qel_tables *t, uint32_t table, uint64_t row) {
  uint64_t id = 0, parent = 0, record = 0;
  qel_tables_row(t, table, row, &id, &parent, &record);
  std::string line = std::to_string(table) + ":" + std::to_string(id) + "/" +
                     std::to_string(parent);
  qel_slice v;
  for (uint32_t f = 0; f < 2 && qel_tables_value(t, table, row, f, 0, &v); ++f)
    line += "|" + std::string(v.data, v.len);
  return line;
}

// Takes n held records (all with n = UINT64_MAX) as lines, then drops them.
// The lines stay grouped by table (its number first), so that however the
// records were taken the lines compare equal.
void take_records(qel_tables *t, uint64_t n, std::vector<std::string> *out) {
  for (uint32_t table = 0; table < 2; ++table) {
    const uint64_t rows = qel_tables_rows(t, table, n);
    for (uint64_t i = 0; i < rows; ++i) out->push_back(table_line(t, table, i));
  }
  qel_tables_drop(t, n);
  std::stable_sort(
      out->begin(), out->end(),
      [](const std::string &a, const std::string &b) { return a[0] < b[0]; });
}

qel_tables *new_tables() {
  static const char *record_fields[] = {"@id", "name"};
  static const char *child_fields[] = {"."};
  static const uint8_t no[] = {0, 0};
  const qel_table_spec specs[] = {
      {nullptr, QEL_NONE, 2, record_fields, no},
      {"name | value", 0, 1, child_fields, no},
  };
  qel_tables *t = nullptr;
  qel_error e;
  qel_tables_new(&t, "record", specs, 2, nullptr, nullptr, 0, 0, nullptr, &e);
  return t;
}

// The tables the worker fills and the batch the consumer reads when the
// pipe hands records over instead of lending the tables.
struct Swapped {
  qel_tables *t;
  qel_tables *batch;
};

uint64_t swapped_held(void *data) {
  return qel_tables_records(static_cast<Swapped *>(data)->t);
}

qel_status swapped_hand_over(void *data, uint64_t records) {
  Swapped *s = static_cast<Swapped *>(data);
  return tables_hand_over(s->t, s->batch, records);
}

// How a run of the tables on the pipe goes.  cancel_after: cancel once
// records were handed over (or the tables lent) this often; release_after:
// free the pipe then (a lending worker waits on the lent tables, a swapping
// one goes on filling).  swap: hand records over in a batch of their own,
// whole chunks each; otherwise lend the tables.  overlap: on the first
// hand-over, wait until the worker has completed more records than it
// handed over, which only a swapping worker can do while the consumer
// holds its batch.
struct TablesHow {
  bool threaded = true;
  uint64_t chunk = 1;
  size_t piece = 0;
  int cancel_after = -1;
  int release_after = -1;
  bool swap = false;
  bool overlap = false;
  uint64_t busy_rows = 0;  // config.busy_rows
  // On the first hand-over, wait until the worker has completed at least
  // reach records beyond those handed over (a generous deadline, so that a
  // loaded machine only makes it slower), then settle_ms more, and record in
  // *ahead how many it completed.
  uint64_t reach = 0;
  int settle_ms = 0;
  uint64_t *ahead = nullptr;
};

void free_tables(Swapped *s) {
  qel_tables_free(s->t);
  qel_tables_free(s->batch);
}

TablesOutcome run_tables_pipe(const std::string &xml, const TablesHow &how) {
  TablesOutcome o;
  Swapped sw{new_tables(), nullptr};
  if (!sw.t || (how.swap && tables_batch_new(sw.t, &sw.batch) != QEL_OK)) {
    free_tables(&sw);
    o.status = QEL_ERR_MEMORY;
    return o;
  }
  qel_tables *t = sw.t;
  qel_input *in = nullptr;
  if (how.piece == 0 &&
      input_open_memory(&in, xml.data(), xml.size()) != QEL_OK) {
    free_tables(&sw);
    o.status = QEL_ERR_MEMORY;
    return o;
  }
  qel_pipe_config config{};
  config.chunk = how.swap ? how.chunk : 1;
  config.batch_rows = how.chunk;
  config.threaded = how.threaded ? 1 : 0;
  config.held = swapped_held;
  config.held_data = &sw;
  config.hand_over = how.swap ? swapped_hand_over : nullptr;
  config.busy_rows = how.busy_rows;
  config.borrow_stream = 1;
  config.prepare = [](void *data, qel_pipe *pipe) {
    qel_tables_set_cancel(static_cast<Swapped *>(data)->t, pipe_cancel_check,
                          pipe);
  };
  qel_pipe *p = nullptr;
  if (pipe_new(&p, tables_stream(t), in, &config) != QEL_OK) {
    free_tables(&sw);
    o.status = QEL_ERR_MEMORY;
    return o;
  }
  const size_t piece = how.piece;
  const uint64_t chunk = how.chunk;
  size_t pushed = 0;
  int lent = 0;
  bool short_taken = false;  // a chunk shorter than chunk: the last one
  for (;;) {
    const qel_rows *rows = nullptr;
    const qel_pipe_event ev = pipe_next(p, 50, &rows);
    if (ev == QEL_PIPE_WAIT) continue;
    if (short_taken) {
      EXPECT_EQ(ev, QEL_PIPE_END);
    }
    if (ev == QEL_PIPE_END) break;
    if (ev == QEL_PIPE_NEED_INPUT) {
      const size_t n = std::min(piece, xml.size() - pushed);
      if (pipe_push(p, xml.data() + pushed, n, pushed + n == xml.size()) !=
          QEL_OK) {
        pipe_free(p);
        free_tables(&sw);
        o.status = QEL_ERR_MEMORY;
        return o;
      }
      pushed += n;
      continue;
    }
    EXPECT_EQ(ev, QEL_PIPE_ROWS);
    EXPECT_EQ(rows->n_rows, 0u);
    if (how.swap) {
      // Whole chunks, taken a chunk at a time as the package takes them;
      // only the last hand-over may end with a shorter one.
      const uint64_t held = qel_tables_records(sw.batch);
      EXPECT_GE(held, 1u);
      if (how.overlap && lent == 0) {
        const uint64_t handed = qel_tables_total(sw.batch);
        for (int wait = 0; wait < 500 && pipe_rows(p) <= handed; ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(pipe_rows(p), handed);
      }
      if (how.ahead && lent == 0) {
        const uint64_t handed = qel_tables_total(sw.batch);
        for (int wait = 0; wait < 12000 && pipe_rows(p) < handed + how.reach;
             ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(how.settle_ms));
        *how.ahead = pipe_rows(p) - qel_tables_total(sw.batch);
      }
      for (uint64_t left = held; left > 0;) {
        const uint64_t n = std::min(chunk, left);
        short_taken = short_taken || n < chunk;
        take_records(sw.batch, n, &o.lines);
        left -= n;
      }
      EXPECT_EQ(qel_tables_records(sw.batch), 0u);
    } else {
      const uint64_t held = qel_tables_records(t);
      EXPECT_GE(held, chunk);
      take_records(t, held - held % chunk, &o.lines);
    }
    ++lent;
    if (lent == how.cancel_after) pipe_cancel(p);
    if (lent == how.release_after) {
      pipe_free(p);
      free_tables(&sw);
      o.status = QEL_ERR_CANCELLED;
      return o;
    }
  }
  o.status = pipe_status(p, nullptr, nullptr);
  // A swapping pipe has handed everything over before its end.
  if (how.swap && o.status == QEL_DONE) {
    EXPECT_EQ(qel_tables_records(t), 0u);
  }
  take_records(t, UINT64_MAX, &o.lines);
  pipe_free(p);
  free_tables(&sw);
  return o;
}

}  // namespace

// The tables fed whole on this thread, as lines.
TablesOutcome tables_reference(const std::string &xml) {
  TablesOutcome want;
  qel_tables *t = new_tables();
  EXPECT_NE(t, nullptr);
  want.status = qel_tables_feed(t, xml.data(), xml.size());
  if (want.status == QEL_OK) want.status = qel_tables_finish(t);
  take_records(t, UINT64_MAX, &want.lines);
  qel_tables_free(t);
  return want;
}

TEST_F(PipeTest, TablesGiveTheSameRowsLentOrSwappedThreadedAndInline) {
  const std::string good = document(400);
  const std::string bad = good.substr(0, good.size() / 2) + "<bad attr></x>";
  for (const std::string *xml : {&good, &bad}) {
    const TablesOutcome want = tables_reference(*xml);
    if (xml == &good) {
      ASSERT_EQ(want.status, QEL_DONE);
    } else {
      ASSERT_NE(want.status, QEL_DONE);
    }
    for (bool swap : {true, false}) {
      for (bool threaded : {true, false}) {
        for (uint64_t chunk : {uint64_t(1), uint64_t(7), uint64_t(1000)}) {
          for (size_t piece : {size_t(0), size_t(13), size_t(4096)}) {
            SCOPED_TRACE(std::to_string(swap) + std::to_string(threaded) +
                         " chunk " + std::to_string(chunk) + " piece " +
                         std::to_string(piece));
            TablesHow how;
            how.threaded = threaded;
            how.chunk = chunk;
            how.piece = piece;
            how.swap = swap;
            const TablesOutcome got = run_tables_pipe(*xml, how);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.lines, want.lines);
          }
        }
      }
    }
  }
}

TEST_F(PipeTest, SwappedTablesLetTheWorkerGoOnWhileTheConsumerHoldsABatch) {
  // Many pieces of input: after the first hand-over the worker parses the
  // next ones while the consumer has not yet looked at its batch.
  const std::string xml = document(5000);
  TablesHow how;
  how.chunk = 100;
  how.swap = true;
  how.overlap = true;
  const TablesOutcome got = run_tables_pipe(xml, how);
  const TablesOutcome want = tables_reference(xml);
  EXPECT_EQ(got.status, QEL_DONE);
  EXPECT_EQ(got.lines, want.lines);
}

TEST_F(PipeTest, ABusyConsumerHoldsTheWorkerToBusyRows) {
  // About 900 records a piece: the worker stops within a piece of
  // busy_rows while the consumer holds its batch, and without the bound
  // runs on to the next hand-over's worth.
  const std::string xml = document(20000);
  const TablesOutcome want = tables_reference(xml);
  for (uint64_t busy : {uint64_t(1000), uint64_t(0)}) {
    SCOPED_TRACE(busy);
    uint64_t ahead = 0;
    TablesHow how;
    how.chunk = 6000;
    how.swap = true;
    how.busy_rows = busy;
    // Bounded, the worker reaches busy_rows and must stop there however
    // long it is left; unbounded, it must run on past the chunk.
    how.reach = busy ? busy : 6000;
    how.settle_ms = 300;
    how.ahead = &ahead;
    const TablesOutcome got = run_tables_pipe(xml, how);
    EXPECT_EQ(got.status, QEL_DONE);
    EXPECT_EQ(got.lines, want.lines);
    if (busy) {
      EXPECT_LT(ahead, busy + 1000);
    } else {
      EXPECT_GE(ahead, 6000u);
    }
  }
}

TEST_F(PipeTest, HandOverCarriesIdsOnAndFailsWithoutChangingAnything) {
  const std::string xml = document(60);
  const TablesOutcome want = tables_reference(xml);
  ASSERT_EQ(want.status, QEL_DONE);
  // Hand over 25 of the first 30 records, under every allocation failure
  // on the way, then the rest: the lines are those of one whole take.
  for (uint64_t fail = 1;; ++fail) {
    SCOPED_TRACE(fail);
    qel_tables *t = new_tables();
    qel_tables *batch = nullptr;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tables_batch_new(t, &batch), QEL_OK);
    const size_t half = xml.find("<record id='30'");
    ASSERT_EQ(qel_tables_feed(t, xml.data(), half), QEL_OK);
    ASSERT_EQ(qel_tables_records(t), 30u);
    std::vector<std::string> before;
    {
      // What t holds, read without dropping.
      for (uint32_t table = 0; table < 2; ++table)
        for (uint64_t i = 0; i < qel_tables_rows(t, table, UINT64_MAX); ++i)
          before.push_back(table_line(t, table, i));
    }
    qel_mem_fail_at(fail);
    const qel_status st = tables_hand_over(t, batch, 25);
    qel_mem_fail_at(0);
    if (st != QEL_OK) {
      EXPECT_EQ(st, QEL_ERR_MEMORY);
      std::vector<std::string> after;
      for (uint32_t table = 0; table < 2; ++table)
        for (uint64_t i = 0; i < qel_tables_rows(t, table, UINT64_MAX); ++i)
          after.push_back(table_line(t, table, i));
      EXPECT_EQ(after, before);
      EXPECT_EQ(qel_tables_records(batch), 0u);
      qel_tables_free(batch);
      qel_tables_free(t);
      ASSERT_LT(fail, 100u);
      continue;
    }
    EXPECT_EQ(qel_tables_records(batch), 25u);
    EXPECT_EQ(qel_tables_records(t), 5u);
    // A batch that still holds records takes no more.
    EXPECT_EQ(tables_hand_over(t, batch, 5), QEL_ERR_INVALID_ARGUMENT);
    std::vector<std::string> lines;
    take_records(batch, UINT64_MAX, &lines);
    ASSERT_EQ(qel_tables_feed(t, xml.data() + half, xml.size() - half), QEL_OK);
    ASSERT_EQ(qel_tables_finish(t), QEL_DONE);
    ASSERT_EQ(tables_hand_over(t, batch, UINT64_MAX), QEL_OK);
    EXPECT_EQ(qel_tables_records(t), 0u);
    std::vector<std::string> rest;
    take_records(batch, UINT64_MAX, &rest);
    // Lines are grouped by table within each take: regroup both.
    lines.insert(lines.end(), rest.begin(), rest.end());
    std::stable_sort(
        lines.begin(), lines.end(),
        [](const std::string &a, const std::string &b) { return a[0] < b[0]; });
    EXPECT_EQ(lines, want.lines);
    qel_tables_free(batch);
    qel_tables_free(t);
    break;
  }
}

TEST_F(PipeTest, TablesStressWithCancelReleaseAndAllocationFailures) {
  // Short runs, lent or swapped, with a random chunk, piece size and way of
  // ending: finished, cancelled after a hand-over, released after one (a
  // swapping worker is then still filling), a forced allocation failure.
  std::mt19937 rng(27);
  const std::string xml = document(120);
  const TablesOutcome want = tables_reference(xml);
  for (int i = 0; i < 600; ++i) {
    TablesHow how;
    how.swap = i % 2 == 0;
    how.threaded = rng() % 4 != 0;
    how.chunk = 1 + rng() % 50;
    how.piece = rng() % 3 == 0 ? 0 : 1 + rng() % 700;
    const int way = static_cast<int>(rng() % 4);
    how.cancel_after = way == 1 ? 2 : -1;
    how.release_after = way == 2 ? 2 : -1;
    how.busy_rows = rng() % 2 ? 0 : 1 + rng() % 40;
    if (way == 3) qel_mem_fail_at(1 + rng() % 400);
    const TablesOutcome got = run_tables_pipe(xml, how);
    qel_mem_fail_at(0);
    if (way == 0) {
      EXPECT_EQ(got.status, QEL_DONE);
      EXPECT_EQ(got.lines, want.lines);
    }
  }
}
