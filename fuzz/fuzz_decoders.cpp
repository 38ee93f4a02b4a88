// Fuzz target for the input decoders (src/engine/input.cpp): gzip, bzip2
// and xz files, concatenated members, damaged and truncated ones.
//
// Input layout: 2 control bytes, then the file's bytes.
//   byte 0: bit 0 forced allocation failures; bit 1 decode ahead on a
//           thread of its own; bit 2 close the input after the first read
//   byte 1: the size of each read (1 to 65,536 bytes, skewed small)
//
// The file is written to an anonymous in-memory file and opened by path,
// as the package opens files.  Oracles: never a crash nor a read out of
// bounds (ASan); the decoder's memory, counted at the allocation layer,
// stays within its ceiling (xz's 128 MiB memory limit, far less for gzip
// and bzip2); a file that zlib, libbz2 or liblzma (called directly, with
// concatenated members as gzip -d reads them) decodes in full gives the
// same bytes and no failure, and one they refuse fails after a beginning
// of what they decoded, with a message; every forced allocation failure is
// reported as a failed open or read and leaves nothing allocated.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "fuzz_check.h"
#include "input.h"

#ifdef QEL_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QEL_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef QEL_HAVE_LZMA
#include <lzma.h>
#endif

// The allocation layer's entry points, wrapped at link time
// (-Wl,--wrap=...) so that the bytes the decoders hold are counted.
extern "C" {
void *__real_qel_mem_alloc(size_t size);
void *__real_qel_mem_calloc(size_t count, size_t size);
void *__real_qel_mem_realloc(void *block, size_t size);
void __real_qel_mem_free(void *block);
}

namespace {
std::atomic<uint64_t> g_bytes{0}, g_peak{0};
void note(uint64_t add, uint64_t sub) {
  const uint64_t now = g_bytes.fetch_add(add) + add - sub;
  g_bytes.fetch_sub(sub);
  uint64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

extern "C" {
void *__wrap_qel_mem_alloc(size_t size) {
  void *p = __real_qel_mem_alloc(size);
  if (p) note(qel_mem_size(p), 0);
  return p;
}
void *__wrap_qel_mem_calloc(size_t count, size_t size) {
  void *p = __real_qel_mem_calloc(count, size);
  if (p) note(qel_mem_size(p), 0);
  return p;
}
void *__wrap_qel_mem_realloc(void *block, size_t size) {
  const uint64_t old = qel_mem_size(block);
  void *p = __real_qel_mem_realloc(block, size);
  if (p) note(qel_mem_size(p), old);
  return p;
}
void __wrap_qel_mem_free(void *block) {
  const uint64_t old = qel_mem_size(block);
  __real_qel_mem_free(block);
  note(0, old);
}
}

namespace {

constexpr uint64_t kMaxOut = uint64_t(8) << 20;  // bytes read at most
const unsigned char kGzip[] = {0x1f, 0x8b};
const unsigned char kBzip2[] = {'B', 'Z', 'h'};
const unsigned char kXz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};

bool starts(const std::string &s, const unsigned char *m, size_t n) {
  return s.size() >= n && memcmp(s.data(), m, n) == 0;
}
// Whether the rest starts a member: its magic, or a beginning of it.
bool member_follows(const unsigned char *p, size_t left, const unsigned char *m,
                    size_t n) {
  return memcmp(p, m, left < n ? left : n) == 0;
}

struct Reference {
  bool ok = false;  // decoded in full
  std::string out;
};

#ifdef QEL_HAVE_ZLIB
Reference ref_gzip(const std::string &in) {
  Reference r;
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 16 + 15) != Z_OK) return r;
  z.next_in = (Bytef *)in.data();
  z.avail_in = (uInt)in.size();
  char buf[65536];
  for (;;) {
    z.next_out = (Bytef *)buf;
    z.avail_out = sizeof buf;
    const int st = inflate(&z, Z_NO_FLUSH);
    r.out.append(buf, sizeof buf - z.avail_out);
    if (r.out.size() > kMaxOut) break;
    if (st == Z_STREAM_END) {
      if (z.avail_in == 0) {
        r.ok = true;
        break;
      }
      if (!member_follows(z.next_in, z.avail_in, kGzip, 2)) break;
      inflateReset(&z);
      continue;
    }
    if (st == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated
    if (st != Z_OK && st != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  return r;
}
#endif

#ifdef QEL_HAVE_BZIP2
Reference ref_bzip2(const std::string &in) {
  Reference r;
  bz_stream bz;
  memset(&bz, 0, sizeof bz);
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return r;
  bz.next_in = (char *)in.data();
  bz.avail_in = (unsigned)in.size();
  char buf[65536];
  for (;;) {
    bz.next_out = buf;
    bz.avail_out = sizeof buf;
    const int st = BZ2_bzDecompress(&bz);
    r.out.append(buf, sizeof buf - bz.avail_out);
    if (r.out.size() > kMaxOut) break;
    if (st == BZ_STREAM_END) {
      if (bz.avail_in == 0) {
        r.ok = true;
        break;
      }
      if (!member_follows((const unsigned char *)bz.next_in, bz.avail_in,
                          kBzip2, 3))
        break;
      char *next = bz.next_in;
      unsigned left = bz.avail_in;
      BZ2_bzDecompressEnd(&bz);
      memset(&bz, 0, sizeof bz);
      if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return r;
      bz.next_in = next;
      bz.avail_in = left;
      continue;
    }
    if (st != BZ_OK) break;
    if (bz.avail_in == 0 && bz.avail_out != 0) break;  // truncated
  }
  BZ2_bzDecompressEnd(&bz);
  return r;
}
#endif

#ifdef QEL_HAVE_LZMA
Reference ref_xz(const std::string &in) {
  Reference r;
  lzma_stream xz = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&xz, uint64_t(128) << 20, LZMA_CONCATENATED) !=
      LZMA_OK)
    return r;
  xz.next_in = (const uint8_t *)in.data();
  xz.avail_in = in.size();
  uint8_t buf[65536];
  for (;;) {
    xz.next_out = buf;
    xz.avail_out = sizeof buf;
    const lzma_ret st = lzma_code(&xz, LZMA_FINISH);
    r.out.append((const char *)buf, sizeof buf - xz.avail_out);
    if (r.out.size() > kMaxOut) break;
    if (st == LZMA_STREAM_END) {
      r.ok = true;
      break;
    }
    if (st != LZMA_OK) break;
  }
  lzma_end(&xz);
  return r;
}
#endif

// The decoder's ceiling, and what the input driver holds beside it (its
// 64 KiB buffer of file bytes, its own record, decoding ahead's two 256 KiB
// buffers).
uint64_t ceiling(qel_input_codec codec) {
  const uint64_t driver = (uint64_t(1) << 20);
  switch (codec) {
    case QEL_CODEC_GZIP:
      return driver + (uint64_t(256) << 10);
    case QEL_CODEC_BZIP2:
      return driver + (uint64_t(8) << 20);
    case QEL_CODEC_XZ:
      return driver + (uint64_t(128) << 20);
    default:
      return driver;
  }
}

struct Read {
  qel_status opened = QEL_OK;
  bool ahead_refused = false;  // decoding ahead asked for and refused
  bool cut = false;            // stopped at the limit, not at the end
  qel_input_codec codec = QEL_CODEC_PLAIN;
  bool failed = false;
  std::string message;
  std::string out;
};

Read read_file(const char *path, uint64_t cap, bool ahead, bool early) {
  Read r;
  qel_input *in = nullptr;
  r.opened = input_open_file(&in, path, &r.codec);
  if (r.opened != QEL_OK) {
    CHECK(in == nullptr);
    CHECK(r.opened == QEL_ERR_MEMORY || r.opened == QEL_ERR_ENCODING);
    return r;
  }
  CHECK(input_codec(in) == r.codec);
  // Refused for plain input, or when memory or a thread failed: then the
  // reads decode on this thread.
  if (ahead && !input_decode_ahead(in) && r.codec != QEL_CODEC_PLAIN)
    r.ahead_refused = true;
  // Tiny reads of a large output would take too long.
  const uint64_t limit = cap < 128 ? cap * 65536 : kMaxOut;
  std::string buf(cap, '\0');
  uint64_t last_consumed = 0;
  for (;;) {
    if (r.out.size() >= limit) {
      r.cut = true;
      break;
    }
    const int64_t n = input_read(in, &buf[0], cap);
    const uint64_t consumed = input_consumed(in);
    CHECK(consumed >= last_consumed);
    last_consumed = consumed;
    if (n < 0) {
      CHECK(n == -1);
      r.failed = true;
      r.message = input_message(in);
      CHECK(!r.message.empty());
      // A failure stays.
      CHECK(input_read(in, &buf[0], cap) == -1);
      break;
    }
    CHECK((uint64_t)n <= cap);
    // (A failure met after some bytes of a read is reported by the next
    // read; its message may already be set.)
    if (n == 0) {
      CHECK(input_read(in, &buf[0], cap) == 0);
      break;
    }
    r.out.append(buf.data(), (size_t)n);
    if (early) {
      // A failure met after the bytes of this read waits for the next
      // read, which an input closed early never makes; its message is
      // there already.
      r.message = input_message(in);
      r.failed = !r.message.empty();
      break;
    }
  }
  input_close(in);
  return r;
}

int g_fd = -1;
char g_path[64];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  if (g_fd < 0) {
    g_fd = memfd_create("qel-fuzz-decoders", 0);
    CHECK(g_fd >= 0);
    snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
  }
  const int64_t live = qel_mem_live();
  const std::string file(reinterpret_cast<const char *>(data + 2), size - 2);
  CHECK(ftruncate(g_fd, 0) == 0);
  CHECK(pwrite(g_fd, file.data(), file.size(), 0) == (ssize_t)file.size());
  const uint8_t flags = data[0];
  static const uint64_t caps[8] = {1, 7, 100, 4096, 65536, 3, 1000, 16384};
  const uint64_t cap = caps[data[1] % 8] + (data[1] >> 3) % 5;
  const bool ahead = (flags & 2) != 0, early = (flags & 4) != 0;

  g_bytes = 0;
  g_peak = 0;
  const Read got = read_file(g_path, cap, ahead, early);
  if (got.opened == QEL_OK && g_peak.load() > ceiling(got.codec)) {
    fprintf(stderr, "codec %u held %llu bytes\n", got.codec,
            (unsigned long long)g_peak.load());
    abort();
  }
  CHECK(qel_mem_live() == live);

  Reference want;
  bool have = true;
  if (starts(file, kGzip, 2)) {
#ifdef QEL_HAVE_ZLIB
    want = ref_gzip(file);
#else
    have = false;
#endif
  } else if (starts(file, kBzip2, 3)) {
#ifdef QEL_HAVE_BZIP2
    want = ref_bzip2(file);
#else
    have = false;
#endif
  } else if (starts(file, kXz, 6)) {
#ifdef QEL_HAVE_LZMA
    want = ref_xz(file);
#else
    have = false;
#endif
  } else {
    want.ok = true;
    want.out = file;
    CHECK(got.codec == QEL_CODEC_PLAIN);
  }
  if (!have) {
    CHECK(got.opened == QEL_ERR_ENCODING);
  } else if (!early && !got.cut && want.out.size() <= kMaxOut) {
    CHECK(got.opened == QEL_OK);
    if (want.ok) {
      if (got.failed || got.out != want.out) {
        fprintf(stderr, "valid file: got %zu bytes%s%s, want %zu\n",
                got.out.size(), got.failed ? ", failed: " : "",
                got.message.c_str(), want.out.size());
        abort();
      }
    } else {
      if (!got.failed) {
        fprintf(stderr, "damaged file read without failure (%zu bytes)\n",
                got.out.size());
        abort();
      }
      const size_t n = std::min(got.out.size(), want.out.size());
      CHECK(got.out.compare(0, n, want.out, 0, n) == 0);
    }
  } else if (got.opened == QEL_OK) {
    const size_t n = std::min(got.out.size(), want.out.size());
    CHECK(got.out.compare(0, n, want.out, 0, n) == 0);
  }

  if (flags & 1) {
    fail_allocations(
        [&] {
          const Read r = read_file(g_path, cap, ahead, early);
          if (r.opened != QEL_OK) return r.opened;
          if (r.ahead_refused) return qel_status{QEL_ERR_MEMORY};
          return r.failed ? (r.message.find("out of memory") == 0
                                 ? qel_status{QEL_ERR_MEMORY}
                                 : qel_status{QEL_ERR_INVALID_XML})
                          : qel_status{QEL_OK};
        },
        (uint32_t)size * 7u);
  }
  return 0;
}
