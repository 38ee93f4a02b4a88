// The engine's allocation layer: the platform allocator behind a small header
// that records each block's size and origin, with fault injection for tests.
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

uint64_t fail_at = 0;   // 0: no injection; n: the n-th request fails
uint64_t requests = 0;  // requests since the last qel_mem_fail_at
int64_t live_blocks = 0;

bool request_refused() {
  ++requests;
  return fail_at != 0 && requests == fail_at;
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
#endif

block_header *new_block(size_t size) {
  if (size > max_request) return nullptr;
  block_header *h = nullptr;
#if QEL_HAVE_MMAP
  if (size >= large_block) {
    h = map_block(size);
  } else
#endif
  {
    h = static_cast<block_header *>(std::malloc(size + sizeof(block_header)));
    if (h) h->mapped = 0;
  }
  if (!h) return nullptr;
  h->size = size;
  ++live_blocks;
  return h;
}

void release_block(block_header *h) {
  --live_blocks;
#if QEL_HAVE_MMAP
  if (h->mapped) {
    unmap_block(h);
    return;
  }
#endif
  std::free(h);
}

}  // namespace

extern "C" {

void *qel_mem_alloc(size_t size) {
  if (request_refused()) return nullptr;
  block_header *h = new_block(size);
  return h ? h + 1 : nullptr;
}

void *qel_mem_calloc(size_t count, size_t size) {
  if (request_refused()) return nullptr;
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t bytes = count * size;
  block_header *h = new_block(bytes);
  if (!h) return nullptr;
  if (!h->mapped) std::memset(h + 1, 0, bytes);  // fresh mappings are zero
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
    block_header *n = new_block(size);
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

size_t qel_mem_size(const void *block) {
  if (!block) return 0;
  return (static_cast<const block_header *>(block) - 1)->size;
}

void qel_mem_fail_at(uint64_t n) {
  fail_at = n;
  requests = 0;
}

uint64_t qel_mem_requests(void) { return requests; }

int64_t qel_mem_live(void) { return live_blocks; }

#ifdef QEL_TEST_HOOKS
void qel_mem_use_huge_pages(int on) { use_huge_pages = on != 0; }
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
