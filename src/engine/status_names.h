// The engine's status names, for its own R binding.  They are compiled into
// the same shared library as the binding and stay out of its export table;
// qelml.h publishes the messages (qel_status_string) to everyone else.
#ifndef QELML_ENGINE_STATUS_NAMES_H
#define QELML_ENGINE_STATUS_NAMES_H

#include "qelml.h"

// Internal symbols stay out of the shared library's export table.  Windows
// DLLs export only what is marked for export, and GCC there does not know the
// attribute.
#if defined(_WIN32) || defined(__CYGWIN__)
#define QEL_INTERNAL
#elif defined(__GNUC__) || defined(__clang__)
#define QEL_INTERNAL __attribute__((visibility("hidden")))
#else
#define QEL_INTERNAL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Statuses 0 .. QEL_STATUS_COUNT - 1 have names of their own.
enum { QEL_STATUS_COUNT = QEL_ERR_INTERNAL + 1 };

// The symbolic name of a status ("QEL_ERR_DEPTH_LIMIT"): a static text,
// never null; "QEL_ERR_UNKNOWN" for any number outside the table.
QEL_INTERNAL const char *qel_status_name(qel_status status);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QELML_ENGINE_STATUS_NAMES_H
