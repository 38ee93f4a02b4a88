// The engine's allocation layer: the platform allocator behind a small header
// that records each block's size and origin, with fault injection for tests.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// Large blocks are mapped directly only on Linux (mremap, MADV_HUGEPAGE);
// elsewhere, and in a portable build (QEL_PORTABLE), every block comes from
// malloc.
#if defined(__linux__) && !defined(QEL_PORTABLE)
#include <sys/mman.h>
#define QEL_HAVE_MMAP 1
#else
#define QEL_HAVE_MMAP 0
#endif

namespace {

// Header in front of every block.  16 bytes keep the payload aligned as
// malloc's is; the fields are 64-bit on every target so that the header has
// that size on 32-bit hosts (and WebAssembly) too.
struct block_header {
  uint64_t size;    // payload bytes
  uint64_t mapped;  // length of the block's own mapping; 0: from malloc
};
static_assert(sizeof(block_header) == 16, "block header is 16 bytes");
static_assert(alignof(block_header) <= 16, "payload keeps malloc's alignment");

// No request above half the address space can be met.  Refusing those at
// once keeps the size arithmetic below (the header, rounding to pages and to
// huge pages, over-mapping) from wrapping to a small length.
constexpr size_t max_request = SIZE_MAX / 2;

// Benchmarks switch huge pages off to measure what they bring.  Read only
// where blocks are mapped.
[[maybe_unused]] bool use_huge_pages = true;

// Fault injection and the block count, for tests.  Streams allocate on a
// worker thread while the caller's thread frees what it was handed, so
// they are atomic (relaxed: each is a counter of its own, ordering nothing
// else).
std::atomic<uint64_t> fail_at{0};   // 0: no injection; n: the n-th fails
std::atomic<uint64_t> requests{0};  // requests since the last qel_mem_fail_at
std::atomic<int64_t> live_blocks{0};

bool request_refused() {
  const uint64_t n = requests.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t at = fail_at.load(std::memory_order_relaxed);
  return at != 0 && n == at;
}
void count_block(int64_t delta) {
  live_blocks.fetch_add(delta, std::memory_order_relaxed);
}

block_header *header_of(void *block) {
  return static_cast<block_header *>(block) - 1;
}

#if QEL_HAVE_MMAP
// Blocks at least this large are mapped directly and advised for huge pages.
constexpr size_t large_block = size_t(1) << 20;
constexpr size_t huge_page = size_t(2) << 20;

size_t round_up(size_t bytes, size_t unit) {
  return (bytes + unit - 1) & ~(unit - 1);
}

// Mappings of 2 MiB and more are whole 2 MiB pages placed on a 2 MiB
// boundary, so that every page of them can be a huge page.  The kernel only
// backs aligned 2 MiB stretches with huge pages, and does not align a
// mapping on its own for lengths that are not multiples of 2 MiB.
size_t mapping_length(size_t size) {
  size_t length = round_up(size + sizeof(block_header), 4096);
  return length >= huge_page ? round_up(length, huge_page) : length;
}

// The whole mapping is advised, not just the huge pages inside it: advising
// part of a mapping splits it into regions with different flags, and mremap
// refuses (EFAULT) to move a block that spans more than one.
void advise_huge(void *start, size_t length) {
#ifdef MADV_HUGEPAGE
  if (use_huge_pages) madvise(start, length, MADV_HUGEPAGE);
#else
  (void)start;
  (void)length;
#endif
}

void *map_region(size_t length) {
  if (length < huge_page || !use_huge_pages) {
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Over-map by one huge page and cut the ends off at 2 MiB boundaries.
  if (length > SIZE_MAX - huge_page) return nullptr;
  void *raw = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = round_up(begin, huge_page);
  if (aligned > begin) munmap(raw, aligned - begin);
  size_t tail = begin + length + huge_page - (aligned + length);
  if (tail) munmap(reinterpret_cast<void *>(aligned + length), tail);
  return reinterpret_cast<void *>(aligned);
}

block_header *map_block(size_t size) {
  size_t length = mapping_length(size);
  void *p = map_region(length);
  if (!p) return nullptr;
  advise_huge(p, length);
  block_header *h = static_cast<block_header *>(p);
  h->mapped = length;
  return h;
}

// Moves a whole mapping (page tables only, no copying) to a 2 MiB boundary,
// so that every 2 MiB of it can be a huge page.  Where that fails the block
// stays where it is, unaligned but whole.
void *align_huge(void *p, size_t length) {
  if (reinterpret_cast<uintptr_t>(p) % huge_page == 0) return p;
  void *region = map_region(length);
  if (!region) return p;
  void *q = mremap(p, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, region);
  if (q == MAP_FAILED) {
    munmap(region, length);
    return p;
  }
  return q;
}

// Growth first resizes the block as one mapping, in place or moved, and only
// then moves it whole to a 2 MiB boundary if it is not on one.  Moving the
// old pages into the front of a larger fresh region instead would leave the
// moved part and the rest of the region as separate mappings (their page
// offsets differ), and kernels before 6.17 refuse (EFAULT) to move or resize
// a range that spans more than one, so the next growth would fail.  (Moving
// and growing in one MREMAP_FIXED call keeps one mapping, but valgrind 3.19
// loses track of the grown part.)
block_header *remap_block(block_header *h, size_t size) {
  size_t old_length = static_cast<size_t>(h->mapped);
  size_t length = mapping_length(size);
  if (length <= old_length) return h;
  void *p = mremap(h, old_length, length, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return nullptr;
  if (length >= huge_page && use_huge_pages) {
    p = align_huge(p, length);
    advise_huge(p, length);
  }
  block_header *n = static_cast<block_header *>(p);
  n->mapped = length;
  return n;
}

void unmap_block(block_header *h) { munmap(h, static_cast<size_t>(h->mapped)); }

// --- The cache of freed mappings -------------------------------------------
//
// A document's tables are large, written once front to back, and freed
// whole; the next build asks for the same sizes again.  A fresh mapping
// costs the kernel a zeroed page for every page touched (a sixth of a large
// build's time), so a few freed mappings are kept and handed out again.
// A cached mapping belongs to the cache alone until it is handed out, and
// then to that one block alone, so no two live blocks ever share memory.  A
// reused mapping still holds what its last owner wrote: blocks handed out
// here are not zeroed (callers never read what they have not written, as
// with malloc), except through qel_mem_calloc, which clears them.
//
// The cache holds at most cache_slots mappings and cache_limit bytes; a
// mapping that does not fit is returned to the kernel at once, or displaces
// smaller ones.  qel_mem_release_cache empties it (the package calls it when
// it is unloaded).  Sanitizer builds poison what the cache holds, so that a
// use after free is still reported.

constexpr size_t cache_slots = 4;
constexpr size_t cache_limit = size_t(1) << 30;

struct mapping_cache {
  block_header *blocks[cache_slots];
  size_t bytes;  // total mapping length held
  bool off;      // benchmarks and tests switch it off
};
mapping_cache cache = {{}, 0, false};
std::atomic_flag cache_lock = ATOMIC_FLAG_INIT;

class cache_guard {
 public:
  cache_guard() {
    while (cache_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~cache_guard() { cache_lock.clear(std::memory_order_release); }
  cache_guard(const cache_guard &) = delete;
  cache_guard &operator=(const cache_guard &) = delete;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QEL_ASAN)
#define QEL_ASAN 1
#endif
#if defined(QEL_ASAN)
extern "C" void __asan_poison_memory_region(void const volatile *, size_t);
extern "C" void __asan_unpoison_memory_region(void const volatile *, size_t);
void poison(block_header *h) {
  __asan_poison_memory_region(h + 1,
                              static_cast<size_t>(h->mapped) - sizeof *h);
}
void unpoison(block_header *h) {
  __asan_unpoison_memory_region(h + 1,
                                static_cast<size_t>(h->mapped) - sizeof *h);
}
#else
void poison(block_header *) {}
void unpoison(block_header *) {}
#endif

// The largest cached mapping of at least `length` bytes, taken out of the
// cache; null when none is that large.  The largest rather than the
// closest: the table that first outgrows the small blocks is the one that
// grows fastest, and a mapping larger than the request lets later growth
// happen in place.
block_header *take_cached(size_t length) {
  cache_guard guard;
  size_t best = cache_slots;
  for (size_t i = 0; i < cache_slots; ++i) {
    block_header *h = cache.blocks[i];
    if (h && h->mapped >= length &&
        (best == cache_slots || h->mapped > cache.blocks[best]->mapped))
      best = i;
  }
  if (best == cache_slots) return nullptr;
  block_header *h = cache.blocks[best];
  cache.blocks[best] = nullptr;
  cache.bytes -= static_cast<size_t>(h->mapped);
  unpoison(h);
  return h;
}

// Keeps a freed mapping if it fits, displacing smaller ones; false when it
// is not kept (the caller unmaps it).
bool keep_cached(block_header *h) {
  const size_t length = static_cast<size_t>(h->mapped);
  if (length > cache_limit) return false;
  block_header *evicted[cache_slots];
  size_t n_evicted = 0;
  bool kept = false;
  {
    cache_guard guard;
    if (cache.off) return false;
    for (;;) {
      size_t free_slot = cache_slots, smallest = cache_slots;
      for (size_t i = 0; i < cache_slots; ++i) {
        block_header *c = cache.blocks[i];
        if (!c) {
          free_slot = i;
        } else if (smallest == cache_slots ||
                   c->mapped < cache.blocks[smallest]->mapped) {
          smallest = i;
        }
      }
      if (free_slot != cache_slots && cache.bytes + length <= cache_limit) {
        poison(h);
        cache.blocks[free_slot] = h;
        cache.bytes += length;
        kept = true;
        break;
      }
      // Only a larger mapping displaces cached ones.
      if (smallest == cache_slots || cache.blocks[smallest]->mapped >= length)
        break;
      evicted[n_evicted++] = cache.blocks[smallest];
      cache.bytes -= static_cast<size_t>(cache.blocks[smallest]->mapped);
      cache.blocks[smallest] = nullptr;
    }
  }
  // Unmapped outside the lock.
  for (size_t i = 0; i < n_evicted; ++i) {
    unpoison(evicted[i]);
    unmap_block(evicted[i]);
  }
  return kept;
}

void release_cache() {
  block_header *held[cache_slots];
  {
    cache_guard guard;
    for (size_t i = 0; i < cache_slots; ++i) {
      held[i] = cache.blocks[i];
      cache.blocks[i] = nullptr;
    }
    cache.bytes = 0;
  }
  for (block_header *h : held) {
    if (!h) continue;
    unpoison(h);
    unmap_block(h);
  }
}
#endif

// A new block; *zeroed tells whether its payload is known to be zero (a
// fresh mapping).
block_header *new_block(size_t size, bool *zeroed) {
  *zeroed = false;
  if (size > max_request) return nullptr;
  block_header *h = nullptr;
#if QEL_HAVE_MMAP
  if (size >= large_block) {
    h = take_cached(mapping_length(size));
    if (!h) {
      h = map_block(size);
      *zeroed = true;
    }
  } else
#endif
  {
    h = static_cast<block_header *>(std::malloc(size + sizeof(block_header)));
    if (h) h->mapped = 0;
  }
  if (!h) return nullptr;
  h->size = size;
  count_block(1);
  return h;
}

void release_block(block_header *h) {
  count_block(-1);
#if QEL_HAVE_MMAP
  if (h->mapped) {
    if (!keep_cached(h)) unmap_block(h);
    return;
  }
#endif
  std::free(h);
}

}  // namespace

extern "C" {

void *qel_mem_alloc(size_t size) {
  if (request_refused()) return nullptr;
  bool zeroed;
  block_header *h = new_block(size, &zeroed);
  return h ? h + 1 : nullptr;
}

void *qel_mem_calloc(size_t count, size_t size) {
  if (request_refused()) return nullptr;
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t bytes = count * size;
  bool zeroed;
  block_header *h = new_block(bytes, &zeroed);
  if (!h) return nullptr;
  if (!zeroed) std::memset(h + 1, 0, bytes);
  return h + 1;
}

void *qel_mem_realloc(void *block, size_t size) {
  if (!block) return qel_mem_alloc(size);
  if (request_refused()) return nullptr;
  if (size > max_request) return nullptr;
  block_header *h = header_of(block);
#if QEL_HAVE_MMAP
  bool want_mapped = size >= large_block;
  if (h->mapped && want_mapped) {
    block_header *n = remap_block(h, size);
    if (!n) return nullptr;
    n->size = size;
    return n + 1;
  }
  if ((h->mapped != 0) != want_mapped) {
    // Crossing the threshold: move the contents to a block of the other kind.
    bool zeroed;
    block_header *n = new_block(size, &zeroed);
    if (!n) return nullptr;
    std::memcpy(n + 1, h + 1,
                h->size < size ? static_cast<size_t>(h->size) : size);
    release_block(h);
    return n + 1;
  }
#endif
  block_header *n =
      static_cast<block_header *>(std::realloc(h, size + sizeof(block_header)));
  if (!n) return nullptr;
  n->size = size;
  return n + 1;
}

void qel_mem_free(void *block) {
  if (!block) return;
  release_block(header_of(block));
}

void qel_mem_free_returned(void *block) {
  if (!block) return;
  block_header *h = header_of(block);
#if QEL_HAVE_MMAP
  if (h->mapped) {
    count_block(-1);
    unmap_block(h);
    return;
  }
#endif
  release_block(h);
}

size_t qel_mem_size(const void *block) {
  if (!block) return 0;
  return (static_cast<const block_header *>(block) - 1)->size;
}

void qel_mem_fail_at(uint64_t n) {
  fail_at.store(n, std::memory_order_relaxed);
  requests.store(0, std::memory_order_relaxed);
}

uint64_t qel_mem_requests(void) {
  return requests.load(std::memory_order_relaxed);
}

int64_t qel_mem_live(void) {
  return live_blocks.load(std::memory_order_relaxed);
}

void qel_mem_release_cache(void) {
#if QEL_HAVE_MMAP
  release_cache();
#endif
}

uint64_t qel_mem_cached(void) {
#if QEL_HAVE_MMAP
  cache_guard guard;
  return cache.bytes;
#else
  return 0;
#endif
}

#ifdef QEL_TEST_HOOKS
void qel_mem_use_huge_pages(int on) {
  use_huge_pages = on != 0;
  // Cached mappings keep the advice they were made with.
  qel_mem_release_cache();
}

void qel_mem_use_cache(int on) {
#if QEL_HAVE_MMAP
  {
    cache_guard guard;
    cache.off = on == 0;
  }
  if (!on) release_cache();
#else
  (void)on;
#endif
}
#endif

}  // extern "C"

extern "C" {

// The serializer's output is released by its caller with free(), so it cannot
// carry a block header.  Its growth still counts as a request, so that fault
// injection reaches it, but it is not one of the layer's live blocks.
void *qel_mem_plain_realloc(void *block, size_t size) {
  if (request_refused()) return nullptr;
  return std::realloc(block, size);
}

}  // extern "C"
