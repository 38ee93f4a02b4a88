// The allocation-failure loop of the native suites, the way Expat's and
// pugixml's suites do it: make the n-th allocation request fail, for n = 1,
// 2, 3, ... until the operation succeeds.
#ifndef QELML_TEST_ALLOC_FAIL_H
#define QELML_TEST_ALLOC_FAIL_H

#include <gtest/gtest.h>

#include <cstdint>

#include "internal.h"
#include "qelml.h"

namespace qeltest {

// Far above the requests any operation of the suites makes; reaching it
// means the operation never stops asking.
constexpr uint64_t max_failing_steps = 100000;

struct FailEachRun {
  uint64_t requests;  // requests of the undisturbed run
  uint64_t runs;      // runs made, the undisturbed one included
  qel_status status;  // the undisturbed run's status
};

// Runs run() with the n-th allocation request failing, for every n until a
// run makes fewer than n requests (an undisturbed run, whose status the
// caller checks).  run() must release whatever it made and return the
// operation's status.  Every disturbed run must end with QEL_ERR_MEMORY, and
// after every run exactly as many blocks are allocated as before the first.
template <class F>
FailEachRun fail_each_allocation(F run) {
  const int64_t live_before = qel_mem_live();
  for (uint64_t n = 1; n <= max_failing_steps; ++n) {
    qel_mem_fail_at(n);
    const qel_status status = run();
    const uint64_t requests = qel_mem_requests();
    qel_mem_fail_at(0);
    EXPECT_EQ(qel_mem_live(), live_before)
        << "leak when request " << n << " of " << requests << " failed";
    if (requests < n) return {requests, n, status};
    EXPECT_EQ(status, QEL_ERR_MEMORY)
        << "request " << n << " of " << requests << " failed";
    if (::testing::Test::HasFailure()) return {requests, n, status};
  }
  ADD_FAILURE() << "still failing after " << max_failing_steps << " requests";
  return {max_failing_steps, max_failing_steps, QEL_ERR_INTERNAL};
}

}  // namespace qeltest

#endif  // QELML_TEST_ALLOC_FAIL_H
