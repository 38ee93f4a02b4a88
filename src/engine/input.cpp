// The input driver: plain bytes from memory, a file or a descriptor (a FIFO
// or pipe), and the three compressed formats R's gzfile() knows, decoded
// here so that compressed input never passes through R and is decoded the
// same way whatever it comes from.
//
// Every decoder takes its memory from the allocation layer, so forced
// allocation failures reach it as they reach the parser.  Concatenated
// members (gzip -c a >f; gzip -c b >>f) are read one after the other, as
// gzip -d and R read them; bytes after the last member that do not start
// another one are an error rather than silently dropped.
#include "input.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include "thread.h"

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

constexpr uint64_t raw_size = 65536;  // compressed bytes read at a time

#ifdef QEL_HAVE_LZMA
// The xz decoder's memory ceiling: xz -9 needs 65 MiB; a header that asks
// for more is refused instead of believed.
constexpr uint64_t lzma_memory_limit = uint64_t(128) << 20;
#endif

// Decoding ahead: the decoder thread fills buf[w] while the reader drains
// buf[r]; a length of 0 is the end, -1 a failure (the message is then in
// the input, written before the buffer was posted).
struct read_ahead {
  static constexpr uint64_t size = 256 * 1024;
  std::mutex mu;
  std::condition_variable cv;
  char *buf[2] = {nullptr, nullptr};
  int64_t len[2] = {0, 0};
  bool full[2] = {false, false};
  uint32_t r = 0;    // the buffer being read
  uint64_t pos = 0;  // in buf[r]
  bool stop = false;
  qel_thread thread;
};

}  // namespace

struct qel_input {
  // Memory input: data/len/pos.  File input: file (or fd for a descriptor),
  // and raw holding what was read from it but not yet decoded
  // (raw_pos..raw_len).
  const char *data;
  uint64_t len;
  uint64_t pos;
  std::FILE *file;
  int fd;
  bool descriptor;
  // A descriptor's writer has been seen: before that, an empty read of a
  // FIFO only means that no writer has opened it yet.
  bool writer_seen;
  // A descriptor's codec is known once its first bytes have come.
  bool sniffed;
  char *raw;
  uint64_t raw_pos;
  uint64_t raw_len;
  bool raw_eof;  // the file has no more bytes
  uint64_t consumed;

  read_ahead *ahead;  // null unless decoding ahead

  qel_input_codec codec;
  bool member_open;  // a compressed member has started and not ended
  bool member_done;  // a member has ended: another may follow
  bool failed;
  char message[128];

#ifdef QEL_HAVE_ZLIB
  z_stream z;
  bool z_ready;
#endif
#ifdef QEL_HAVE_BZIP2
  bz_stream bz;
  bool bz_ready;
#endif
#ifdef QEL_HAVE_LZMA
  lzma_stream xz;
  bool xz_ready;
#endif
};

namespace {

bool starts_with(const char *p, uint64_t n, const unsigned char *magic,
                 uint64_t m) {
  return n >= m && std::memcmp(p, magic, m) == 0;
}

const unsigned char gzip_magic[] = {0x1f, 0x8b};
const unsigned char bzip2_magic[] = {'B', 'Z', 'h'};
const unsigned char xz_magic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};

qel_input_codec sniff(const char *p, uint64_t n) {
  if (starts_with(p, n, gzip_magic, sizeof gzip_magic)) return QEL_CODEC_GZIP;
  if (starts_with(p, n, bzip2_magic, sizeof bzip2_magic))
    return QEL_CODEC_BZIP2;
  if (starts_with(p, n, xz_magic, sizeof xz_magic)) return QEL_CODEC_XZ;
  return QEL_CODEC_PLAIN;
}

int64_t fail(qel_input *in, const char *what) {
  if (!in->failed) {
    in->failed = true;
    std::snprintf(in->message, sizeof in->message, "%s", what);
  }
  return -1;
}

// A failure met after produced bytes of this read were decoded: those are
// returned first, and the failure on the next read.
[[maybe_unused]] int64_t fail_after(qel_input *in, const char *what,
                                    uint64_t produced) {
  fail(in, what);
  return produced > 0 ? static_cast<int64_t>(produced) : -1;
}

// What a decoder returns when a descriptor has nothing yet and it decoded
// nothing: the bytes decoded so far otherwise.
[[maybe_unused]] int64_t again_after(uint64_t produced) {
  return produced > 0 ? static_cast<int64_t>(produced) : QEL_INPUT_AGAIN;
}

// Bytes from the file or descriptor into dst: the count, 0 at its end,
// QEL_INPUT_AGAIN when a descriptor has nothing yet, -1 when reading failed.
int64_t read_source(qel_input *in, char *dst, uint64_t cap) {
#ifndef _WIN32
  if (in->descriptor) {
    for (;;) {
      const ssize_t n = ::read(in->fd, dst, static_cast<size_t>(cap));
      if (n > 0) {
        in->writer_seen = true;
        in->consumed += static_cast<uint64_t>(n);
        return n;
      }
      if (n == 0) return in->writer_seen ? 0 : QEL_INPUT_AGAIN;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only an open write end makes a read wait.
        in->writer_seen = true;
        return QEL_INPUT_AGAIN;
      }
      return -1;
    }
  }
#endif
  const size_t got = std::fread(dst, 1, static_cast<size_t>(cap), in->file);
  if (got == 0 && std::ferror(in->file)) return -1;
  in->consumed += got;
  return static_cast<int64_t>(got);
}

enum class fill { ok, again, failed };

// Refills the raw buffer when it is empty (ok with nothing left: the end).
fill refill(qel_input *in) {
  if (in->raw_pos < in->raw_len || in->raw_eof) return fill::ok;
  in->raw_pos = 0;
  in->raw_len = 0;
  const int64_t got = read_source(in, in->raw, raw_size);
  if (got == QEL_INPUT_AGAIN) return fill::again;
  if (got < 0) return fill::failed;
  if (got == 0) in->raw_eof = true;
  in->raw_len = static_cast<uint64_t>(got);
  return fill::ok;
}

uint64_t raw_left(const qel_input *in) { return in->raw_len - in->raw_pos; }

// After a member's end, with the raw buffer refilled: whether another
// member starts (its magic must be there, complete or cut short by the end
// of a buffer); *bad when other bytes follow.
[[maybe_unused]] bool next_member_starts(qel_input *in,
                                         const unsigned char *magic, uint64_t m,
                                         bool *bad) {
  *bad = false;
  const uint64_t left = raw_left(in);
  if (left == 0) return false;
  const uint64_t k = left < m ? left : m;
  if (std::memcmp(in->raw + in->raw_pos, magic, k) != 0) *bad = true;
  if (*bad) return false;
  in->member_done = false;
  return true;
}

#ifdef QEL_HAVE_ZLIB
voidpf z_alloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > SIZE_MAX / size) return nullptr;
  return qel_mem_alloc(static_cast<size_t>(items) * size);
}
void z_free(voidpf, voidpf p) { qel_mem_free(p); }

int64_t read_gzip(qel_input *in, char *buf, uint64_t cap) {
  if (!in->z_ready) {
    std::memset(&in->z, 0, sizeof in->z);
    in->z.zalloc = z_alloc;
    in->z.zfree = z_free;
    // 16 + 15: a gzip wrapper, the largest window.
    const int r = inflateInit2(&in->z, 16 + 15);
    if (r != Z_OK)
      return fail(in, r == Z_MEM_ERROR ? "out of memory while decompressing"
                                       : "cannot start the gzip decoder");
    in->z_ready = true;
  }
  const uInt want = cap > (1u << 30) ? (1u << 30) : static_cast<uInt>(cap);
  in->z.next_out = reinterpret_cast<Bytef *>(buf);
  in->z.avail_out = want;
  while (in->z.avail_out == want) {
    const fill f = refill(in);
    if (f == fill::failed)
      return fail_after(in, "error reading the file", want - in->z.avail_out);
    if (f == fill::again) return again_after(want - in->z.avail_out);
    if (in->member_done) {
      bool bad = false;
      if (next_member_starts(in, gzip_magic, sizeof gzip_magic, &bad)) {
        if (inflateReset(&in->z) != Z_OK)
          return fail_after(in, "compressed data is corrupt",
                            want - in->z.avail_out);
      } else if (bad) {
        return fail_after(in, "unexpected bytes after the compressed data",
                          want - in->z.avail_out);
      } else {
        break;
      }
    }
    if (raw_left(in) == 0) {
      if (in->member_open)
        return fail_after(in, "compressed data ends early",
                          want - in->z.avail_out);
      break;
    }
    in->z.next_in = reinterpret_cast<Bytef *>(in->raw + in->raw_pos);
    in->z.avail_in = static_cast<uInt>(raw_left(in));
    in->member_open = true;
    const int r = inflate(&in->z, Z_NO_FLUSH);
    in->raw_pos = in->raw_len - in->z.avail_in;
    if (r == Z_STREAM_END) {
      in->member_open = false;
      in->member_done = true;
    } else if (r == Z_MEM_ERROR) {
      return fail_after(in, "out of memory while decompressing",
                        want - in->z.avail_out);
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return fail_after(in, "compressed data is corrupt",
                        want - in->z.avail_out);
    }
  }
  return static_cast<int64_t>(want - in->z.avail_out);
}
#endif

#ifdef QEL_HAVE_BZIP2
void *bz_alloc(void *, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  return qel_mem_alloc(static_cast<size_t>(items) * static_cast<size_t>(size));
}
void bz_free(void *, void *p) { qel_mem_free(p); }

int64_t read_bzip2(qel_input *in, char *buf, uint64_t cap) {
  const unsigned want =
      cap > (1u << 30) ? (1u << 30) : static_cast<unsigned>(cap);
  unsigned avail = want;
  while (avail == want) {
    const fill f = refill(in);
    if (f == fill::failed)
      return fail_after(in, "error reading the file", want - avail);
    if (f == fill::again) return again_after(want - avail);
    if (in->member_done) {
      bool bad = false;
      if (!next_member_starts(in, bzip2_magic, sizeof bzip2_magic, &bad)) {
        if (bad)
          return fail_after(in, "unexpected bytes after the compressed data",
                            want - avail);
        break;
      }
    }
    if (!in->bz_ready) {
      std::memset(&in->bz, 0, sizeof in->bz);
      in->bz.bzalloc = bz_alloc;
      in->bz.bzfree = bz_free;
      const int r = BZ2_bzDecompressInit(&in->bz, 0, 0);
      if (r != BZ_OK)
        return fail(in, r == BZ_MEM_ERROR ? "out of memory while decompressing"
                                          : "cannot start the bzip2 decoder");
      in->bz_ready = true;
    }
    if (raw_left(in) == 0) {
      if (in->member_open)
        return fail_after(in, "compressed data ends early", want - avail);
      break;
    }
    in->bz.next_in = in->raw + in->raw_pos;
    in->bz.avail_in = static_cast<unsigned>(raw_left(in));
    in->bz.next_out = buf + (want - avail);
    in->bz.avail_out = avail;
    in->member_open = true;
    const int r = BZ2_bzDecompress(&in->bz);
    in->raw_pos = in->raw_len - in->bz.avail_in;
    avail = in->bz.avail_out;
    if (r == BZ_STREAM_END) {
      in->member_open = false;
      BZ2_bzDecompressEnd(&in->bz);
      in->bz_ready = false;
      in->member_done = true;
    } else if (r == BZ_MEM_ERROR) {
      return fail_after(in, "out of memory while decompressing", want - avail);
    } else if (r != BZ_OK) {
      return fail_after(in, "compressed data is corrupt", want - avail);
    }
  }
  return static_cast<int64_t>(want - avail);
}
#endif

#ifdef QEL_HAVE_LZMA
void *xz_alloc(void *, size_t items, size_t size) {
  if (size != 0 && items > SIZE_MAX / size) return nullptr;
  return qel_mem_alloc(items * size);
}
void xz_free(void *, void *p) { qel_mem_free(p); }
const lzma_allocator xz_allocator = {xz_alloc, xz_free, nullptr};

int64_t read_xz(qel_input *in, char *buf, uint64_t cap) {
  if (!in->xz_ready) {
    in->xz = LZMA_STREAM_INIT;
    in->xz.allocator = &xz_allocator;
    const lzma_ret r =
        lzma_stream_decoder(&in->xz, lzma_memory_limit, LZMA_CONCATENATED);
    if (r != LZMA_OK)
      return fail(in, r == LZMA_MEM_ERROR ? "out of memory while decompressing"
                                          : "cannot start the xz decoder");
    in->xz_ready = true;
  }
  in->xz.next_out = reinterpret_cast<uint8_t *>(buf);
  in->xz.avail_out = static_cast<size_t>(cap);
  while (in->xz.avail_out == cap) {
    const fill f = refill(in);
    if (f == fill::failed)
      return fail_after(in, "error reading the file", cap - in->xz.avail_out);
    if (f == fill::again) return again_after(cap - in->xz.avail_out);
    const bool at_end = raw_left(in) == 0;
    in->xz.next_in = reinterpret_cast<const uint8_t *>(in->raw + in->raw_pos);
    in->xz.avail_in = static_cast<size_t>(raw_left(in));
    const lzma_ret r = lzma_code(&in->xz, at_end ? LZMA_FINISH : LZMA_RUN);
    in->raw_pos = in->raw_len - in->xz.avail_in;
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_MEM_ERROR)
      return fail_after(in, "out of memory while decompressing",
                        cap - in->xz.avail_out);
    if (r == LZMA_MEMLIMIT_ERROR)
      return fail_after(in,
                        "compressed data asks for too much memory to decode",
                        cap - in->xz.avail_out);
    if (r == LZMA_BUF_ERROR && at_end)
      return fail_after(in, "compressed data ends early",
                        cap - in->xz.avail_out);
    if (r != LZMA_OK && r != LZMA_BUF_ERROR)
      return fail_after(in, "compressed data is corrupt",
                        cap - in->xz.avail_out);
    if (at_end && in->xz.avail_out == cap)
      return fail_after(in, "compressed data ends early",
                        cap - in->xz.avail_out);
  }
  return static_cast<int64_t>(cap - in->xz.avail_out);
}
#endif

int64_t read_plain_file(qel_input *in, char *buf, uint64_t cap) {
  uint64_t n = 0;
  // What sniffing read comes first.
  if (raw_left(in) > 0) {
    n = raw_left(in) < cap ? raw_left(in) : cap;
    std::memcpy(buf, in->raw + in->raw_pos, static_cast<size_t>(n));
    in->raw_pos += n;
    return static_cast<int64_t>(n);
  }
  if (in->raw_eof) return 0;
  const int64_t got = read_source(in, buf, cap);
  if (got == QEL_INPUT_AGAIN) return got;
  if (got < 0) return fail(in, "error reading the file");
  if (got == 0) in->raw_eof = true;
  return got;
}

// Whether the n first bytes could still begin a compressed format's magic.
bool magic_undecided(const char *p, uint64_t n) {
  const struct {
    const unsigned char *magic;
    uint64_t len;
  } forms[] = {{gzip_magic, sizeof gzip_magic},
               {bzip2_magic, sizeof bzip2_magic},
               {xz_magic, sizeof xz_magic}};
  for (const auto &f : forms)
    if (n < f.len && std::memcmp(p, f.magic, static_cast<size_t>(n)) == 0)
      return true;
  return false;
}

// A descriptor's codec, from its first bytes: reads until they decide it
// or the input ends.  0 once known, QEL_INPUT_AGAIN while bytes are
// missing, -1 on failure.
int64_t sniff_descriptor(qel_input *in) {
  while (!in->raw_eof && magic_undecided(in->raw, in->raw_len)) {
    const int64_t got =
        read_source(in, in->raw + in->raw_len, raw_size - in->raw_len);
    if (got == QEL_INPUT_AGAIN) return got;
    if (got < 0) return fail(in, "error reading the file");
    if (got == 0) in->raw_eof = true;
    in->raw_len += static_cast<uint64_t>(got);
  }
  in->sniffed = true;
  in->codec = sniff(in->raw, in->raw_len);
  if (!input_can_decode(in->codec))
    return fail(in, "no decoder for this compressed format");
  return 0;
}

qel_input *new_input() {
  qel_input *in = static_cast<qel_input *>(qel_mem_calloc(1, sizeof *in));
  return in;
}

}  // namespace

bool input_can_decode(qel_input_codec codec) {
  switch (codec) {
    case QEL_CODEC_PLAIN:
      return true;
    case QEL_CODEC_GZIP:
#ifdef QEL_HAVE_ZLIB
      return true;
#else
      return false;
#endif
    case QEL_CODEC_BZIP2:
#ifdef QEL_HAVE_BZIP2
      return true;
#else
      return false;
#endif
    case QEL_CODEC_XZ:
#ifdef QEL_HAVE_LZMA
      return true;
#else
      return false;
#endif
  }
  return false;
}

qel_status input_open_file(qel_input **out, const char *path,
                           qel_input_codec *codec) {
  if (!out || !path) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (codec) *codec = QEL_CODEC_PLAIN;
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return QEL_ERR_INVALID_ARGUMENT;
  qel_input *in = new_input();
  char *raw = static_cast<char *>(qel_mem_alloc(raw_size));
  if (!in || !raw) {
    qel_mem_free(in);
    qel_mem_free(raw);
    std::fclose(f);
    return QEL_ERR_MEMORY;
  }
  in->file = f;
  in->raw = raw;
  in->sniffed = true;
  if (refill(in) == fill::failed) {
    // Reported by the first read.
    fail(in, "error reading the file");
  }
  in->codec = sniff(in->raw, raw_left(in));
  if (codec) *codec = in->codec;
  if (!input_can_decode(in->codec)) {
    input_close(in);
    return QEL_ERR_ENCODING;
  }
  *out = in;
  return QEL_OK;
}

#ifndef _WIN32
qel_status input_open_descriptor(qel_input **out, int fd) {
  if (!out || fd < 0) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  qel_input *in = new_input();
  char *raw = static_cast<char *>(qel_mem_alloc(raw_size));
  if (!in || !raw) {
    qel_mem_free(in);
    qel_mem_free(raw);
    return QEL_ERR_MEMORY;
  }
  in->fd = fd;
  in->descriptor = true;
  in->raw = raw;
  *out = in;
  return QEL_OK;
}

void input_wait(qel_input *in, int ms) {
  if (!in || !in->descriptor) return;
  pollfd p;
  p.fd = in->fd;
  p.events = POLLIN;
  p.revents = 0;
  // Linux reports the hang-up only once a writer came and went, so a
  // hang-up marks the writer as seen and the next read tells the end.
  if (poll(&p, 1, ms) > 0 && (p.revents & POLLHUP) != 0) in->writer_seen = true;
}
#endif

qel_status input_open_memory(qel_input **out, const char *data, uint64_t len) {
  if (!out || (!data && len)) return QEL_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  qel_input *in = new_input();
  if (!in) return QEL_ERR_MEMORY;
  in->data = data;
  in->len = len;
  in->sniffed = true;
  *out = in;
  return QEL_OK;
}

namespace {

int64_t decode(qel_input *in, char *buf, uint64_t cap);

void decode_ahead(qel_input *in) {
  read_ahead *a = in->ahead;
  for (uint32_t w = 0;; w ^= 1) {
    {
      std::unique_lock<std::mutex> lock(a->mu);
      a->cv.wait(lock, [a, w] { return !a->full[w] || a->stop; });
      if (a->stop) return;
    }
    const int64_t n = decode(in, a->buf[w], read_ahead::size);
    {
      std::lock_guard<std::mutex> lock(a->mu);
      a->len[w] = n;
      a->full[w] = true;
      a->cv.notify_all();
    }
    if (n <= 0) return;
  }
}

int64_t read_from_ahead(qel_input *in, char *buf, uint64_t cap) {
  read_ahead *a = in->ahead;
  int64_t len;
  {
    std::unique_lock<std::mutex> lock(a->mu);
    a->cv.wait(lock, [a] { return a->full[a->r]; });
    len = a->len[a->r];
  }
  if (len <= 0) return len;  // stays posted: the end, or the failure
  // buf[r], r and pos are the reader's until the buffer is handed back.
  const uint64_t left = static_cast<uint64_t>(len) - a->pos;
  const uint64_t n = left < cap ? left : cap;
  std::memcpy(buf, a->buf[a->r] + a->pos, static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(a->mu);
  a->pos += n;
  if (a->pos == static_cast<uint64_t>(len)) {
    a->full[a->r] = false;
    a->r ^= 1;
    a->pos = 0;
    a->cv.notify_all();
  }
  return static_cast<int64_t>(n);
}

}  // namespace

bool input_decode_ahead(qel_input *in) {
  if (!in || !in->file || in->codec == QEL_CODEC_PLAIN || in->ahead ||
      in->failed)
    return false;
  void *mem = qel_mem_alloc(sizeof(read_ahead));
  char *b0 = static_cast<char *>(qel_mem_alloc(read_ahead::size));
  char *b1 = static_cast<char *>(qel_mem_alloc(read_ahead::size));
  if (!mem || !b0 || !b1) {
    qel_mem_free(mem);
    qel_mem_free(b0);
    qel_mem_free(b1);
    return false;
  }
  read_ahead *a = new (mem) read_ahead();
  a->buf[0] = b0;
  a->buf[1] = b1;
  in->ahead = a;
  if (!qel_thread_start(
          &a->thread,
          [](void *arg) { decode_ahead(static_cast<qel_input *>(arg)); }, in,
          0)) {
    in->ahead = nullptr;
    a->~read_ahead();
    qel_mem_free(mem);
    qel_mem_free(b0);
    qel_mem_free(b1);
    return false;
  }
  return true;
}

int64_t input_read(qel_input *in, char *buf, uint64_t cap) {
  if (!in || !buf) return -1;
  if (cap == 0) return 0;
  if (in->ahead) return read_from_ahead(in, buf, cap);
  return decode(in, buf, cap);
}

namespace {

int64_t decode(qel_input *in, char *buf, uint64_t cap) {
  if (in->failed) return -1;
  if (!in->sniffed) {
    const int64_t r = sniff_descriptor(in);
    if (r != 0) return r;
  }
  if (!in->file && !in->descriptor) {
    const uint64_t left = in->len - in->pos;
    const uint64_t n = left < cap ? left : cap;
    if (n) std::memcpy(buf, in->data + in->pos, static_cast<size_t>(n));
    in->pos += n;
    in->consumed = in->pos;
    return static_cast<int64_t>(n);
  }
  switch (in->codec) {
    case QEL_CODEC_PLAIN:
      return read_plain_file(in, buf, cap);
#ifdef QEL_HAVE_ZLIB
    case QEL_CODEC_GZIP:
      return read_gzip(in, buf, cap);
#endif
#ifdef QEL_HAVE_BZIP2
    case QEL_CODEC_BZIP2:
      return read_bzip2(in, buf, cap);
#endif
#ifdef QEL_HAVE_LZMA
    case QEL_CODEC_XZ:
      return read_xz(in, buf, cap);
#endif
    default:
      return fail(in, "no decoder for this compressed format");
  }
}

}  // namespace

const char *input_message(const qel_input *in) {
  return in && in->failed ? in->message : "";
}

uint64_t input_consumed(const qel_input *in) { return in ? in->consumed : 0; }

qel_input_codec input_codec(const qel_input *in) {
  return in ? in->codec : QEL_CODEC_PLAIN;
}

void input_close(qel_input *in) {
  if (!in) return;
  if (in->ahead) {
    read_ahead *a = in->ahead;
    {
      std::lock_guard<std::mutex> lock(a->mu);
      a->stop = true;
      a->cv.notify_all();
    }
    qel_thread_join(&a->thread);
    qel_mem_free(a->buf[0]);
    qel_mem_free(a->buf[1]);
    a->~read_ahead();
    qel_mem_free(a);
  }
#ifdef QEL_HAVE_ZLIB
  if (in->z_ready) inflateEnd(&in->z);
#endif
#ifdef QEL_HAVE_BZIP2
  if (in->bz_ready) BZ2_bzDecompressEnd(&in->bz);
#endif
#ifdef QEL_HAVE_LZMA
  if (in->xz_ready) lzma_end(&in->xz);
#endif
  if (in->file) std::fclose(in->file);
#ifndef _WIN32
  if (in->descriptor) ::close(in->fd);
#endif
  qel_mem_free(in->raw);
  qel_mem_free(in);
}
