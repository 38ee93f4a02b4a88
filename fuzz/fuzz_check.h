// The fuzz targets' assertion: a failed check prints where it failed and
// aborts, which libFuzzer reports as a crash with the input saved.
#ifndef QELML_FUZZ_CHECK_H
#define QELML_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

#endif  // QELML_FUZZ_CHECK_H
