// The fuzz targets' assertion: a failed check prints where it failed and
// aborts, which libFuzzer reports as a crash with the input saved.  And the
// forced-allocation-failure pass of the streaming targets.
#ifndef QELML_FUZZ_CHECK_H
#define QELML_FUZZ_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "qelml.h"

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

// The fail-at-N loop of the native suites (tests/native/alloc_fail.h), cut
// to a budget of runs so that one input stays cheap: run() is made once
// undisturbed, which counts its allocation requests R, then with the n-th
// request failing for n = 1 .. R when R is small, else for the first
// `runs / 2` requests and `runs / 2` more spread over the rest (the spread
// shifted by `shift`, so that different inputs reach different requests).
// run() must release whatever it made and return the operation's status.
// Every disturbed run must end with QEL_ERR_MEMORY, or with the failure
// of the undisturbed run when it fails (a status for every failure), and
// after each run exactly as many blocks are allocated as
// before the first (nothing leaked).
template <class F>
void fail_allocations(F run, uint32_t shift, uint64_t runs = 64) {
  const int64_t live = qel_mem_live();
  qel_mem_fail_at(0);
  const qel_status base = run();
  const uint64_t total = qel_mem_requests();
  // A run that fails undisturbed may meet the forced failure after its
  // own (say, while Expat finishes the token after a handler stopped the
  // parse): the first failure recorded stands.
  const bool base_failed = base != QEL_OK && base != QEL_DONE;
  CHECK(qel_mem_live() == live);
  const uint64_t head = runs / 2;
  for (uint64_t i = 0; i < runs; ++i) {
    uint64_t n;
    if (total <= runs) {
      n = i + 1;
    } else if (i < head) {
      n = i + 1;
    } else {
      const uint64_t span = total - head;
      n = head + 1 + ((i - head) * span / (runs - head) + shift) % span;
    }
    if (n > total) break;
    qel_mem_fail_at(n);
    const qel_status st = run();
    const uint64_t made = qel_mem_requests();
    qel_mem_fail_at(0);
    if (qel_mem_live() != live) {
      fprintf(stderr, "leak when request %llu of %llu failed\n",
              (unsigned long long)n, (unsigned long long)made);
      abort();
    }
    if (made >= n && st != QEL_ERR_MEMORY && !(base_failed && st == base)) {
      fprintf(stderr, "request %llu of %llu failed, status %u (%s)\n",
              (unsigned long long)n, (unsigned long long)made, st,
              qel_status_string(st));
      abort();
    }
  }
}

#endif  // QELML_FUZZ_CHECK_H
