// Starting and joining one thread with a stack of a given size, on POSIX
// threads or the Windows C runtime: std::thread cannot set the stack size,
// and its instantiations would add names to the library's export table.
// Synchronisation uses the standard library (std::mutex and its kind).
#ifndef QELML_ENGINE_THREAD_H
#define QELML_ENGINE_THREAD_H

#include "internal.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

struct qel_thread {
#if defined(_WIN32)
  void *handle;  // a HANDLE; windows.h stays out of this header
#else
  pthread_t handle;
#endif
  void (*run)(void *);
  void *arg;
};

// Starts run(arg) on a new thread with a stack of stack bytes (0: the
// platform's default); false when no thread could be made.  *t must stay
// where it is until qel_thread_join returns.
QEL_INTERNAL bool qel_thread_start(qel_thread *t, void (*run)(void *),
                                   void *arg, size_t stack);

// Waits for the thread to end.
QEL_INTERNAL void qel_thread_join(qel_thread *t);

#endif  // QELML_ENGINE_THREAD_H
