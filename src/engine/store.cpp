// The compact document store: five flat arrays (nodes, attributes, interned
// names, a hash index over the names, and one string pool) that refer to each
// other by 32-bit numbers.  Every growth is charged against the document's
// budget before the allocator is asked, and the charge is never given back.
//
// Records, offsets and lengths are 32-bit.  Where a growth would need a value
// that does not fit (a pool past UINT32_MAX bytes, a slot count past the
// 32-bit range) the operation fails with QEL_ERR_MEMORY_LIMIT: those are the
// store's capacity limits, and a truncated offset would silently corrupt the
// document.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "internal.h"

// The operating system's random source for the hash key, one per platform:
// BCryptGenRandom on Windows; arc4random_buf on macOS and the BSDs (and, in a
// portable build, on a C library that has it, so that the path those systems
// take is exercised here); the getrandom system call on Linux; /dev/urandom
// on other Unix systems and as Linux's fallback.
#if defined(_WIN32)
#define QEL_RANDOM_BCRYPT 1
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || \
    defined(__NetBSD__) || defined(__DragonFly__)
#define QEL_RANDOM_ARC4 1
#elif defined(QEL_PORTABLE) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 36))
#define QEL_RANDOM_ARC4 1
#elif defined(__linux__) && !defined(QEL_PORTABLE)
#define QEL_RANDOM_GETRANDOM 1
#define QEL_RANDOM_URANDOM 1
#elif defined(__unix__)
#define QEL_RANDOM_URANDOM 1
#endif

#if defined(QEL_RANDOM_BCRYPT)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// bcrypt.h needs the types windows.h defines, so the order stays.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#endif
#if defined(QEL_RANDOM_ARC4)
#include <cstdlib>
#endif
#if defined(QEL_RANDOM_GETRANDOM)
#include <sys/syscall.h>
#endif
#if defined(QEL_RANDOM_URANDOM)
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QEL_LIKELY(x) __builtin_expect(!!(x), 1)
#define QEL_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define QEL_NOINLINE __attribute__((noinline))
#else
#define QEL_LIKELY(x) (x)
#define QEL_UNLIKELY(x) (x)
#define QEL_NOINLINE
#endif

namespace {

const char empty_text[1] = "";

// Slot counts stay below 2^31 so that doubling never wraps and every node,
// attribute or name number stays below QEL_NONE.
constexpr uint32_t max_slots = uint32_t(1) << 31;
// Pool bytes in use never pass UINT32_MAX, so every offset, every length and
// every offset + length fits the 32-bit fields.
constexpr uint64_t max_pool = UINT32_MAX;

bool fail(qel_document *doc, qel_status status) {
  doc->status = status;
  return false;
}

// Charges the growth, then resizes the block.  bytes is the new size.
bool grow_block(qel_document *doc, void **block, uint64_t charge,
                uint64_t bytes) {
  if (!doc_charge(doc, charge)) return false;
  if (bytes > SIZE_MAX) return fail(doc, QEL_ERR_MEMORY);
  void *p = qel_mem_realloc(*block, static_cast<size_t>(bytes));
  if (!p) return fail(doc, QEL_ERR_MEMORY);
  *block = p;
  return true;
}

// ---------------------------------------------------------------------------
// Keyed hashing.  An unkeyed hash lets an input choose many names with one
// hash value and turn interning quadratic; SipHash-1-3 with a per-process
// random key keeps the probe sequences short whatever the input.
// ---------------------------------------------------------------------------

struct sip_key {
  uint64_t k0, k1;
};

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Little-endian loads on every host.  load_tail joins two overlapping loads
// by shifting, which puts each byte at its own position only in that order;
// with big-endian loads the overlap would OR different bytes together, and
// same_bytes would take different names of 4 to 7 bytes for equal.
inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint64_t load32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The n < 8 bytes at p, zero-padded to a word, without reading past them.
// Two overlapping loads put each byte at its own position (an overlapping
// byte lands on itself twice).
inline uint64_t load_tail(const unsigned char *p, uint64_t n) {
  if (n >= 4) return load32(p) | (load32(p + n - 4) << (8 * (n - 4)));
  if (n == 0) return 0;
  return uint64_t(p[0]) | (uint64_t(p[n / 2]) << (8 * (n / 2))) |
         (uint64_t(p[n - 1]) << (8 * (n - 1)));
}

struct sip_state {
  uint64_t v0, v1, v2, v3;

  explicit sip_state(const sip_key &k)
      : v0(k.k0 ^ 0x736f6d6570736575ULL),
        v1(k.k1 ^ 0x646f72616e646f6dULL),
        v2(k.k0 ^ 0x6c7967656e657261ULL),
        v3(k.k1 ^ 0x7465646279746573ULL) {}

  inline void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  // One compression round per word: SipHash-1-3.
  inline void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  // A component as whole words, its last word zero-padded.  The lengths,
  // absorbed at the end, make the padding unambiguous.
  inline void component(const char *data, uint64_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    for (; len >= 8; len -= 8, p += 8) block(load64(p));
    if (len != 0) block(load_tail(p, len));
  }

  inline uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Fills out with len random bytes from the operating system and names the
// source that delivered them; false (and *source null) when none did.
bool os_random(void *out, size_t len, const char **source) {
  *source = nullptr;
#if defined(QEL_RANDOM_BCRYPT)
  if (static_cast<uint64_t>(len) <= 0xFFFFFFFFu &&
      BCryptGenRandom(nullptr, static_cast<PUCHAR>(out),
                      static_cast<ULONG>(len),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
    *source = "BCryptGenRandom";
    return true;
  }
#endif
#if defined(QEL_RANDOM_ARC4)
  // Cannot fail.
  arc4random_buf(out, len);
  *source = "arc4random_buf";
  return true;
#endif
#if defined(QEL_RANDOM_GETRANDOM) && defined(SYS_getrandom)
  long got = syscall(SYS_getrandom, out, len, 0);
  if (got == static_cast<long>(len)) {
    *source = "getrandom";
    return true;
  }
#endif
#if defined(QEL_RANDOM_URANDOM)
  int fd = open("/dev/urandom", O_RDONLY);
  if (fd >= 0) {
    unsigned char *p = static_cast<unsigned char *>(out);
    size_t done = 0;
    while (done < len) {
      ssize_t r = read(fd, p + done, len - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    close(fd);
    if (done == len) {
      *source = "/dev/urandom";
      return true;
    }
  }
#endif
  (void)out;
  (void)len;
  return false;
}

sip_key make_key() {
  sip_key k{0, 0};
  const char *source;
  if (os_random(&k, sizeof k, &source)) return k;
  // No random source: mix what differs between processes and runs, which is
  // weaker but still unknown to whoever writes the input.
  uint64_t stack_probe = 0;
  uint64_t a = reinterpret_cast<uintptr_t>(&stack_probe);
  uint64_t b = reinterpret_cast<uintptr_t>(&make_key);
  uint64_t c = static_cast<uint64_t>(std::time(nullptr));
  uint64_t d = static_cast<uint64_t>(std::clock());
  k.k0 = mix64(a ^ mix64(c) ^ 0x9e3779b97f4a7c15ULL);
  k.k1 = mix64(b ^ mix64(d + k.k0));
  return k;
}

const sip_key &hash_key() {
  static const sip_key key = make_key();
  return key;
}

// The three components, then their lengths in one word.  Lengths of 2^21
// bytes and more overlap in that word; such names are too long for an input
// to hold many of, so the collisions that could cause do not matter.
inline uint32_t keyed_hash(const sip_key &key, const char *uri, uint64_t ulen,
                           const char *local, uint64_t llen, const char *prefix,
                           uint64_t plen) {
  sip_state s(key);
  s.component(uri, ulen);
  s.component(local, llen);
  s.component(prefix, plen);
  s.block(ulen + (llen << 21) + (plen << 42));
  uint64_t h = s.finish();
  return static_cast<uint32_t>(h ^ (h >> 32));
}

#ifdef QEL_TEST_HOOKS
inline uint32_t fnv_bytes(uint32_t h, const char *data, uint64_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  for (uint64_t i = 0; i < len; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}
#endif

// ---------------------------------------------------------------------------
// Name lookup helpers
// ---------------------------------------------------------------------------

// Equal bytes; short runs (the usual names) by whole-word loads that never
// read past either run.
inline bool same_bytes(const char *pool, uint32_t off, const qel_slice &s) {
  const unsigned char *a = reinterpret_cast<const unsigned char *>(pool + off);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(s.data);
  const uint64_t n = s.len;
  if (n <= 8) return load_tail(a, n) == load_tail(b, n);
  if (n <= 16)
    return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  return std::memcmp(a, b, n) == 0;
}

inline bool same_name(const qel_document *doc, const qel_name_rec &r,
                      const qel_qname *name) {
  return r.uri_len == name->uri.len && r.local_len == name->local.len &&
         r.prefix_len == name->prefix.len &&
         same_bytes(doc->pool, r.uri_off, name->uri) &&
         same_bytes(doc->pool, r.local_off, name->local) &&
         same_bytes(doc->pool, r.prefix_off, name->prefix);
}

// Equal runs of n bytes at two places, for names seen before: the words
// that cover the run are compared directly, without assembling them first.
inline bool same_bytes_at(const unsigned char *a, const unsigned char *b,
                          uint64_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4)
    return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  if (n == 0) return true;
  // One to three bytes: the first, middle and last cover them all.
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

inline bool same_run(const char *pool, uint32_t off, const char *data,
                     uint64_t n) {
  return same_bytes_at(reinterpret_cast<const unsigned char *>(pool + off),
                       reinterpret_cast<const unsigned char *>(data), n);
}

// same_name for the lookup among recent names, where most names have no
// namespace and no prefix.
inline bool same_recent_name(const qel_document *doc, const qel_name_rec &r,
                             const qel_qname *name) {
  if (r.local_len != name->local.len || r.uri_len != name->uri.len ||
      r.prefix_len != name->prefix.len)
    return false;
  const char *pool = doc->pool;
  return same_run(pool, r.local_off, name->local.data, r.local_len) &&
         same_run(pool, r.uri_off, name->uri.data, r.uri_len) &&
         same_run(pool, r.prefix_off, name->prefix.data, r.prefix_len);
}

inline uint32_t stored_name_hash(const sip_key &key, const qel_document *doc,
                                 const qel_name_rec &r) {
  const char *p = doc->pool;
  return keyed_hash(key, p + r.uri_off, r.uri_len, p + r.local_off, r.local_len,
                    p + r.prefix_off, r.prefix_len);
}

uint32_t find_or_add_name(qel_document *doc, const qel_qname *name);

// Slot in doc->recent: the local name's length and its first and last eight
// bytes, and the other components' lengths, multiplied down to one of 128
// two-way sets.
inline uint32_t recent_slot(const qel_qname *name) {
  const unsigned char *p =
      reinterpret_cast<const unsigned char *>(name->local.data);
  const uint64_t n = name->local.len;
  uint64_t w =
      n >= 8 ? load64(p) ^ rotl(load64(p + n - 8), 29) : load_tail(p, n);
  w ^= (n << 56) ^ (name->uri.len << 40) ^ (name->prefix.len << 48);
  return static_cast<uint32_t>((w * 0x9E3779B97F4A7C15ULL) >> 57) * 2;
}

QEL_NOINLINE bool grow_nodes(qel_document *doc) {
  uint32_t old_cap = doc->node_cap;
  if (old_cap >= max_slots) return fail(doc, QEL_ERR_MEMORY_LIMIT);
  uint32_t cap = old_cap == 0 ? 64 : old_cap * 2;
  void *block = doc->nodes;
  if (!grow_block(doc, &block, uint64_t(cap - old_cap) * QEL_NODE_CHARGE,
                  uint64_t(cap) * sizeof(qel_node_rec)))
    return false;
  doc->nodes = static_cast<qel_node_rec *>(block);
  doc->node_cap = cap;
  return true;
}

QEL_NOINLINE bool grow_pool(qel_document *doc, uint64_t need) {
  uint64_t old_cap = doc->pool_cap;
  uint64_t cap = old_cap == 0 ? 1024 : old_cap * 2;
  while (cap < need) cap *= 2;  // need <= UINT32_MAX, so this stays small
  void *block = doc->pool;
  if (!grow_block(doc, &block, cap - old_cap, cap)) return false;
  doc->pool = static_cast<char *>(block);
  doc->pool_cap = cap;
  return true;
}

QEL_NOINLINE bool grow_names(qel_document *doc) {
  uint32_t old_cap = doc->name_cap;
  if (old_cap >= max_slots) return fail(doc, QEL_ERR_MEMORY_LIMIT);
  uint32_t cap = old_cap == 0 ? 32 : old_cap * 2;
  void *block = doc->names;
  if (!grow_block(doc, &block, uint64_t(cap - old_cap) * QEL_NAME_CHARGE,
                  uint64_t(cap) * sizeof(qel_name_rec)))
    return false;
  doc->names = static_cast<qel_name_rec *>(block);
  doc->name_cap = cap;
  return true;
}

// The index checks that run at the start of every interning call.
inline bool index_ready(qel_document *doc) {
  if (QEL_UNLIKELY(doc->index_size == 0) && !doc_rebuild_index(doc, 64))
    return false;
  // 64-bit arithmetic: the same result as 32-bit wherever that does not wrap,
  // and no wrap near the top of the range.
  if (QEL_UNLIKELY(uint64_t(doc->name_count) * 10 + 10 >=
                   uint64_t(doc->index_size) * 7)) {
    if (doc->index_size >= max_slots) return fail(doc, QEL_ERR_MEMORY_LIMIT);
    if (!doc_rebuild_index(doc, doc->index_size * 2)) return false;
  }
  return true;
}

inline bool valid_node(const qel_document *doc, uint32_t node) {
  return doc && node < doc->node_count;
}

inline qel_slice slice_at(const qel_document *doc, uint32_t off, uint32_t len) {
  if (len == 0) return qel_slice{empty_text, 0};
  return qel_slice{doc->pool + off, len};
}

inline qel_slice empty_slice() { return qel_slice{empty_text, 0}; }

inline qel_qname empty_qname() {
  return qel_qname{empty_slice(), empty_slice(), empty_slice()};
}

qel_qname qname_of(const qel_document *doc, uint32_t name) {
  const qel_name_rec &r = doc->names[name];
  return qel_qname{slice_at(doc, r.uri_off, r.uri_len),
                   slice_at(doc, r.local_off, r.local_len),
                   slice_at(doc, r.prefix_off, r.prefix_len)};
}

}  // namespace

extern "C" bool qel_os_random(void *out, size_t len, const char **source) {
  return os_random(out, len, source);
}

// ---------------------------------------------------------------------------
// Store operations
// ---------------------------------------------------------------------------

qel_document *doc_create(uint64_t budget) {
  qel_document *doc =
      static_cast<qel_document *>(qel_mem_calloc(1, sizeof(qel_document)));
  if (!doc) return nullptr;
  doc->max_memory = budget;
  doc->standalone = -1;
  doc->status = QEL_OK;
  (void)hash_key();  // draw the key now rather than inside a parse
  return doc;
}

bool doc_charge(qel_document *doc, uint64_t bytes) {
  // mem_used <= max_memory always holds, so the subtraction cannot wrap.
  if (doc->max_memory - doc->mem_used < bytes)
    return fail(doc, QEL_ERR_MEMORY_LIMIT);
  doc->mem_used += bytes;
  return true;
}

bool doc_grow_nodes(qel_document *doc) { return grow_nodes(doc); }

// The slow path of doc_append_string: every check, then growth.
bool doc_append_string_grow(qel_document *doc, const char *bytes,
                            uint64_t length, uint32_t *offset) {
  *offset = 0;
  uint64_t used = doc->pool_used;
  // used <= max_pool, so used + length + 1 cannot wrap once length is bounded.
  if (length >= max_pool - used) return fail(doc, QEL_ERR_MEMORY_LIMIT);
  uint64_t need = used + length + 1;
  if (need > doc->pool_cap && !grow_pool(doc, need)) return false;
  char *dst = doc->pool + used;
  if (length != 0) std::memcpy(dst, bytes, static_cast<size_t>(length));
  dst[length] = '\0';
  doc->pool_used = need;
  *offset = static_cast<uint32_t>(used);
  return true;
}

namespace {

// A name not among the recent ones: the index, then the set's update.
QEL_NOINLINE uint32_t intern_slow(qel_document *doc, const qel_qname *name,
                                  uint32_t *set) {
  uint32_t i = find_or_add_name(doc, name);
  if (i != QEL_NONE) {
    set[1] = set[0];
    set[0] = i + 1;
  }
  return i;
}

}  // namespace

namespace {

// Whether the next interning call must grow the index first (index_ready's
// condition), which only doc_intern_name does.
inline bool index_due(const qel_document *doc) {
  return doc->index_size == 0 ||
         uint64_t(doc->name_count) * 10 + 10 >= uint64_t(doc->index_size) * 7;
}

}  // namespace

namespace {

// A name the cache did not have: split and interned, then kept in way 0 of
// its set (the older entry moving to way 1) when it fits.
QEL_NOINLINE uint32_t intern_raw_slow(qel_document *doc, qel_raw_name *set,
                                      const char *raw, uint64_t n) {
  const qel_qname name = qel_split_name(raw);
  const uint32_t i = doc_intern_name(doc, &name);
  if (i != QEL_NONE && set) {
    set[1] = set[0];
    std::memcpy(set[0].raw, raw, static_cast<size_t>(n));
    set[0].len = static_cast<uint32_t>(n);
    set[0].name = i;
  }
  return i;
}

}  // namespace

uint32_t doc_intern_raw_name(qel_document *doc, qel_raw_names *cache,
                             const char *raw) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(raw);
  // Names with a namespace run to dozens of bytes, where the C library's
  // scan is much faster than a loop here.
  const uint64_t n = strnlen(raw, QEL_RAW_NAME_BYTES);
  if (n == QEL_RAW_NAME_BYTES || index_due(doc))
    return intern_raw_slow(doc, nullptr, raw, n);
  // Two ways per set, chosen by the first and last eight bytes and the
  // length.  Input can make names share a set, which only makes them miss.
  uint64_t w =
      n >= 8 ? load64(p) ^ rotl(load64(p + n - 8), 29) : load_tail(p, n);
  w ^= n << 56;
  qel_raw_name *set = cache->slots + ((w * 0x9E3779B97F4A7C15ULL) >> 59) * 2;
  if (set[0].len == n &&
      same_bytes_at(reinterpret_cast<const unsigned char *>(set[0].raw), p, n))
    return set[0].name;
  if (set[1].len == n &&
      same_bytes_at(reinterpret_cast<const unsigned char *>(set[1].raw), p, n))
    return set[1].name;
  return intern_raw_slow(doc, set, raw, n);
}

char *doc_pool_room_grow(qel_document *doc, uint64_t need, uint64_t *room) {
  const uint64_t used = doc->pool_used;
  // Within the pool's limit, as appending need - 1 bytes and a NUL would be.
  if (need == 0 || need - 1 >= max_pool - used) return nullptr;
  if (need > doc->pool_cap - used) {
    // A refusal by the budget is not the document's failure yet: the
    // caller goes on another way, and appending finds the same refusal
    // where it would have.
    const qel_status status = doc->status;
    if (!grow_pool(doc, used + need)) {
      if (doc->status == QEL_ERR_MEMORY_LIMIT) doc->status = status;
      return nullptr;
    }
  }
  *room = doc->pool_cap - used;
  return doc->pool + used;
}

uint32_t doc_intern_name(qel_document *doc, const qel_qname *name) {
  // The index grows (and may be refused) on the call after the one that
  // filled it, hit or not.
  if (!index_ready(doc)) return QEL_NONE;
  // Two ways per set, so that two frequent names with one fingerprint slot
  // do not keep evicting each other.
  uint32_t *set = doc->recent + recent_slot(name);
  const uint32_t first = set[0];
  if (first != 0 && same_recent_name(doc, doc->names[first - 1], name))
    return first - 1;
  const uint32_t second = set[1];
  if (second != 0 && same_recent_name(doc, doc->names[second - 1], name))
    return second - 1;
  return intern_slow(doc, name, set);
}

namespace {

uint32_t find_or_add_name(qel_document *doc, const qel_qname *name) {
  uint32_t mask = doc->index_size - 1;
  uint32_t h = qname_hash(name) & mask;
  const uint32_t *index = doc->index;
  for (uint32_t slot; (slot = index[h]) != 0; h = (h + 1) & mask) {
    if (same_name(doc, doc->names[slot - 1], name)) return slot - 1;
  }
  if (doc->name_count == doc->name_cap && !grow_names(doc)) return QEL_NONE;
  uint32_t uri_off, local_off, prefix_off;
  if (!doc_append_string(doc, name->uri.data, name->uri.len, &uri_off) ||
      !doc_append_string(doc, name->local.data, name->local.len, &local_off) ||
      !doc_append_string(doc, name->prefix.data, name->prefix.len, &prefix_off))
    return QEL_NONE;
  uint32_t i = doc->name_count;
  // The appends bounded each length by the pool limit, so none is cut here.
  doc->names[i] = qel_name_rec{uri_off,    uint32_t(name->uri.len),
                               local_off,  uint32_t(name->local.len),
                               prefix_off, uint32_t(name->prefix.len)};
  doc->index[h] = i + 1;
  doc->name_count = i + 1;
  return i;
}

}  // namespace

bool doc_reserve_attrs(qel_document *doc, uint32_t n) {
  if (n > UINT32_MAX - doc->attr_total) return fail(doc, QEL_ERR_MEMORY_LIMIT);
  uint32_t need = doc->attr_total + n;
  uint32_t old_cap = doc->attr_cap;
  if (need <= old_cap) return true;
  if (need > max_slots) return fail(doc, QEL_ERR_MEMORY_LIMIT);
  uint32_t cap = old_cap == 0 ? 32 : old_cap;
  if (old_cap != 0) cap *= 2;  // old_cap < need <= 2^31, so this cannot wrap
  while (cap < need) cap *= 2;
  void *block = doc->attrs;
  if (!grow_block(doc, &block, uint64_t(cap - old_cap) * QEL_ATTR_CHARGE,
                  uint64_t(cap) * sizeof(qel_attr_rec)))
    return false;
  doc->attrs = static_cast<qel_attr_rec *>(block);
  doc->attr_cap = cap;
  return true;
}

bool doc_rebuild_index(qel_document *doc, uint32_t size) {
  // A size that is not a power of two, or that cannot keep an empty slot,
  // would break probing; the builder never asks for one.
  if (size == 0 || (size & (size - 1)) != 0 || size <= doc->name_count)
    return fail(doc, QEL_ERR_INTERNAL);
  uint64_t charge = size > doc->index_size
                        ? uint64_t(size - doc->index_size) * QEL_INDEX_CHARGE
                        : 0;
  if (!doc_charge(doc, charge)) return false;
  uint32_t *slots =
      static_cast<uint32_t *>(qel_mem_calloc(size, sizeof(uint32_t)));
  if (!slots) return fail(doc, QEL_ERR_MEMORY);
  const sip_key &key = hash_key();
  uint32_t mask = size - 1;
  for (uint32_t i = 0; i < doc->name_count; ++i) {
    uint32_t h = stored_name_hash(key, doc, doc->names[i]) & mask;
    while (slots[h] != 0) h = (h + 1) & mask;
    slots[h] = i + 1;
  }
  qel_mem_free(doc->index);
  doc->index = slots;
  doc->index_size = size;
  return true;
}

#ifdef QEL_TEST_HOOKS
uint32_t qname_hash_fnv(const qel_qname *name) {
  uint32_t h = 2166136261u;
  h = fnv_bytes(h, name->uri.data, name->uri.len);
  h = (h ^ 0x01u) * 16777619u;
  h = fnv_bytes(h, name->local.data, name->local.len);
  h = (h ^ 0x01u) * 16777619u;
  h = fnv_bytes(h, name->prefix.data, name->prefix.len);
  return h;
}
#endif

uint32_t qname_hash(const qel_qname *name) {
  return keyed_hash(hash_key(), name->uri.data, name->uri.len, name->local.data,
                    name->local.len, name->prefix.data, name->prefix.len);
}

void doc_clear(qel_document *doc) {
  doc->node_count = 0;
  doc->attr_total = 0;
  doc->name_count = 0;
  doc->decl_count = 0;
  doc->pool_used = 0;
  if (doc->index)
    std::memset(doc->index, 0, sizeof(uint32_t) * doc->index_size);
  std::memset(doc->recent, 0, sizeof doc->recent);
  doc->version_off = doc->version_len = 0;
  doc->encoding_off = doc->encoding_len = 0;
  doc->standalone = -1;
  doc->status = QEL_OK;
}

namespace {

// Moves the parts of the names from `first` on down to `to` in the pool and
// returns where they end.  Names were interned in order and each stored its
// three parts one after the other, so moving them down in that order never
// overwrites a part not yet moved.
uint64_t pack_names(qel_document *doc, uint32_t first, uint64_t to) {
  for (uint32_t i = first; i < doc->name_count; ++i) {
    qel_name_rec &n = doc->names[i];
    uint32_t *offs[3] = {&n.uri_off, &n.local_off, &n.prefix_off};
    const uint32_t lens[3] = {n.uri_len, n.local_len, n.prefix_len};
    for (int k = 0; k < 3; ++k) {
      if (*offs[k] != to)
        std::memmove(doc->pool + to, doc->pool + *offs[k], lens[k] + 1u);
      *offs[k] = static_cast<uint32_t>(to);
      to += lens[k] + 1u;
    }
  }
  return to;
}

}  // namespace

void doc_clear_keeping_names(qel_document *doc) {
  doc->pool_used = pack_names(doc, 0, 0);
  doc->node_count = 0;
  doc->attr_total = 0;
  doc->decl_count = 0;
  doc->version_off = doc->version_len = 0;
  doc->encoding_off = doc->encoding_len = 0;
  doc->standalone = -1;
  doc->status = QEL_OK;
}

void doc_mark(const qel_document *doc, qel_doc_mark *mark) {
  mark->node_count = doc->node_count;
  mark->attr_total = doc->attr_total;
  mark->name_count = doc->name_count;
  mark->pool_used = doc->pool_used;
}

void doc_truncate_keeping_names(qel_document *doc, qel_doc_mark *mark) {
  // The names interned since the mark stored their parts after it.
  const uint64_t to = pack_names(doc, mark->name_count, mark->pool_used);
  const uint32_t kept = mark->node_count;
  for (uint32_t k = 0; k < kept; ++k) {
    qel_node_rec &r = doc->nodes[k];
    if (r.last_child == QEL_NONE || r.last_child < kept) continue;
    if (r.first_child >= kept) {
      r.first_child = r.last_child = QEL_NONE;
      continue;
    }
    uint32_t last = r.first_child;
    while (doc->nodes[last].next_sibling < kept)
      last = doc->nodes[last].next_sibling;
    doc->nodes[last].next_sibling = QEL_NONE;
    r.last_child = last;
  }
  doc->pool_used = to;
  doc->node_count = kept;
  doc->attr_total = mark->attr_total;
  doc->decl_count = 0;
  doc->version_off = doc->version_len = 0;
  doc->encoding_off = doc->encoding_len = 0;
  doc->standalone = -1;
  doc->status = QEL_OK;
  mark->name_count = doc->name_count;
  mark->pool_used = to;
}

// ---------------------------------------------------------------------------
// Namespace declarations
// ---------------------------------------------------------------------------

bool doc_keep_ns_decl(qel_document *doc, uint32_t node, const qel_slice *prefix,
                      const qel_slice *uri) {
  if (doc->decl_count == doc->decl_cap) {
    const uint32_t old_cap = doc->decl_cap;
    if (old_cap >= max_slots) return fail(doc, QEL_ERR_MEMORY_LIMIT);
    const uint32_t cap = old_cap == 0 ? 16 : 2 * old_cap;
    void *block = doc->decls;
    if (!grow_block(doc, &block, uint64_t(cap - old_cap) * QEL_NS_DECL_CHARGE,
                    uint64_t(cap) * sizeof(qel_ns_decl_rec)))
      return false;
    doc->decls = static_cast<qel_ns_decl_rec *>(block);
    doc->decl_cap = cap;
  }
  qel_ns_decl_rec r;
  r.node = node;
  // Both strings are stored like any other, each with its NUL.
  if (!doc_append_string(doc, prefix->data, prefix->len, &r.prefix_off) ||
      !doc_append_string(doc, uri->data, uri->len, &r.uri_off))
    return false;
  r.prefix_len = static_cast<uint32_t>(prefix->len);  // the pool fits 32 bits
  r.uri_len = static_cast<uint32_t>(uri->len);
  doc->decls[doc->decl_count++] = r;
  return true;
}

void doc_sort_ns_decls(qel_document *doc) {
  if (!doc || doc->decl_count < 2) return;
  // Declarations are kept in the order their first use comes, while an
  // element's own declarations are numbered after its ancestors'; within one
  // element the prefixes differ, and their strings were stored in the order
  // of keeping.
  std::sort(doc->decls, doc->decls + doc->decl_count,
            [](const qel_ns_decl_rec &a, const qel_ns_decl_rec &b) {
              return a.node != b.node ? a.node < b.node
                                      : a.prefix_off < b.prefix_off;
            });
}

uint32_t doc_ns_decl_count(const qel_document *doc) {
  return doc ? doc->decl_count : 0;
}

uint32_t doc_ns_decl_first(const qel_document *doc, uint32_t node) {
  if (!doc) return 0;
  uint32_t lo = 0, hi = doc->decl_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (doc->decls[mid].node < node)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

uint32_t doc_ns_decl_at(const qel_document *doc, uint32_t k, qel_slice *prefix,
                        qel_slice *uri) {
  *prefix = empty_slice();
  *uri = empty_slice();
  if (!doc || k >= doc->decl_count) return QEL_NONE;
  const qel_ns_decl_rec &r = doc->decls[k];
  if (r.prefix_len != 0) *prefix = slice_at(doc, r.prefix_off, r.prefix_len);
  if (r.uri_len != 0) *uri = slice_at(doc, r.uri_off, r.uri_len);
  return r.node;
}

// ---------------------------------------------------------------------------
// Exported accessors
// ---------------------------------------------------------------------------

extern "C" {

uint32_t qel_ns_decl_at(const qel_document *doc, uint32_t k, qel_slice *prefix,
                        qel_slice *uri) {
  qel_slice p, u;
  const uint32_t node = doc_ns_decl_at(doc, k, &p, &u);
  if (prefix) *prefix = p;
  if (uri) *uri = u;
  return node;
}

void qel_document_free(qel_document *doc) {
  if (!doc) return;
  qel_mem_free(doc->nodes);
  qel_mem_free(doc->attrs);
  qel_mem_free(doc->names);
  qel_mem_free(doc->pool);
  qel_mem_free(doc->index);
  qel_mem_free(doc->decls);
  qel_mem_free(doc);
}

uint32_t qel_root(const qel_document *doc) {
  if (!doc || doc->node_count == 0 || !doc->nodes) return QEL_NONE;
  uint32_t n = doc->nodes[0].first_child;
  while (n != QEL_NONE && n < doc->node_count) {
    if (doc->nodes[n].kind == QEL_NODE_ELEMENT) return n;
    n = doc->nodes[n].next_sibling;
  }
  return QEL_NONE;
}

uint32_t qel_node_count(const qel_document *doc) {
  return doc ? doc->node_count : 0;
}

uint32_t qel_name_count(const qel_document *doc) {
  return doc ? doc->name_count : 0;
}

uint32_t qel_attr_total(const qel_document *doc) {
  return doc ? doc->attr_total : 0;
}

uint64_t qel_document_bytes(const qel_document *doc) {
  return doc ? doc->mem_used : 0;
}

int32_t qel_node_kind(const qel_document *doc, uint32_t node) {
  return valid_node(doc, node) ? doc->nodes[node].kind : -1;
}

uint32_t qel_parent(const qel_document *doc, uint32_t node) {
  return valid_node(doc, node) ? doc->nodes[node].parent : QEL_NONE;
}

uint32_t qel_first_child(const qel_document *doc, uint32_t node) {
  return valid_node(doc, node) ? doc->nodes[node].first_child : QEL_NONE;
}

uint32_t qel_next_sibling(const qel_document *doc, uint32_t node) {
  return valid_node(doc, node) ? doc->nodes[node].next_sibling : QEL_NONE;
}

qel_qname qel_node_name(const qel_document *doc, uint32_t node) {
  if (!valid_node(doc, node)) return empty_qname();
  uint32_t name = doc->nodes[node].name;
  if (name == QEL_NONE || name >= doc->name_count) return empty_qname();
  return qname_of(doc, name);
}

qel_slice qel_node_text(const qel_document *doc, uint32_t node) {
  if (!valid_node(doc, node)) return empty_slice();
  const qel_node_rec &r = doc->nodes[node];
  return slice_at(doc, r.text_off, r.text_len);
}

uint32_t qel_attr_count(const qel_document *doc, uint32_t node) {
  return valid_node(doc, node) ? doc->nodes[node].attr_count : 0;
}

qel_attr qel_attr_at(const qel_document *doc, uint32_t node, uint32_t k) {
  qel_attr out{empty_qname(), empty_slice()};
  if (!valid_node(doc, node)) return out;
  const qel_node_rec &r = doc->nodes[node];
  if (k >= r.attr_count) return out;
  uint64_t at = uint64_t(r.attr_first) + k;
  if (at >= doc->attr_total) return out;
  const qel_attr_rec &a = doc->attrs[at];
  if (a.name < doc->name_count) out.name = qname_of(doc, a.name);
  out.value = slice_at(doc, a.value_off, a.value_len);
  return out;
}

qel_slice qel_doc_version(const qel_document *doc) {
  return doc ? slice_at(doc, doc->version_off, doc->version_len)
             : empty_slice();
}

qel_slice qel_doc_encoding(const qel_document *doc) {
  return doc ? slice_at(doc, doc->encoding_off, doc->encoding_len)
             : empty_slice();
}

int32_t qel_doc_standalone(const qel_document *doc) {
  return doc ? doc->standalone : -1;
}

}  // extern "C"
