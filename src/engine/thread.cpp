// Threads for the record pipe's worker and the decoder that reads ahead.
#include "thread.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: process.h relies on its types.
#include <process.h>
#endif

namespace {

#if defined(_WIN32)
// Entry point for Windows threads; *t is the argument, so run and arg must be set before the
// thread starts and *t must not move until joined.
unsigned __stdcall thread_main(void *arg) {
  qel_thread *t = static_cast<qel_thread *>(arg);
  t->run(t->arg);
  return 0;
}
#else
void *thread_main(void *arg) {
  qel_thread *t = static_cast<qel_thread *>(arg);
  t->run(t->arg);
  return nullptr;
}
#endif

}  // namespace

bool qel_thread_start(qel_thread *t, void (*run)(void *), void *arg,
                      size_t stack) {
  t->run = run;
  t->arg = arg;
#if defined(_WIN32)
  // With a nonzero stack, STACK_SIZE_PARAM_IS_A_RESERVATION makes stack the reserved size rather
  // than the first commit; 0 keeps the defaults.
  const uintptr_t h =
      _beginthreadex(nullptr, static_cast<unsigned>(stack), thread_main, t,
                     stack ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (h == 0) return false;
  t->handle = reinterpret_cast<void *>(h);
  return true;
#else
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A zero stack skips the set call; a size pthread rejects makes the start fail without creating
  // a thread.
  bool ok = stack == 0 || pthread_attr_setstacksize(&attr, stack) == 0;
  ok = ok && pthread_create(&t->handle, &attr, thread_main, t) == 0;
  // Destroyed on every path once initialised; a thread already created is not affected.
  pthread_attr_destroy(&attr);
  return ok;
#endif
}

void qel_thread_join(qel_thread *t) {
#if defined(_WIN32)
  // Waits first, since the handle must stay open while waiting.
  WaitForSingleObject(static_cast<HANDLE>(t->handle), INFINITE);
  CloseHandle(static_cast<HANDLE>(t->handle));
#else
  pthread_join(t->handle, nullptr);
#endif
}
