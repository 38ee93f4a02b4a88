/* The public header compiled as C99: it must be plain C, safe to include
 * twice, and lay its records out as callers in other packages expect. */
#include <stddef.h>
#include <string.h>

#include "qelml.h"

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ != 199901L
#error "this file checks the header as C99"
#endif

int qel_header_c_check(void);

/* Returns 0, or the line of the first check that fails. */
#define CHECK(cond)               \
  do {                            \
    if (!(cond)) return __LINE__; \
  } while (0)

int qel_header_c_check(void) {
  qel_options options;
  qel_error error;
  qel_handlers handlers;
  qel_kind kind = QEL_NODE_PI;
  /* Initialising a qel_api_fn from qelml_api_v2 makes the compiler check that the function matches
     the typedef. */
  qel_api_fn get_api = qelml_api_v2;
  const qel_api *api;

  /* Status numbers are fixed forever. */
  CHECK(QEL_OK == 0 && QEL_DONE == 1 && QEL_ERR_INVALID_ARGUMENT == 2);
  CHECK(QEL_ERR_INVALID_XML == 3 && QEL_ERR_ENCODING == 4);
  CHECK(QEL_ERR_DOCTYPE == 5 && QEL_ERR_UNDEFINED_ENTITY == 6);
  CHECK(QEL_ERR_DEPTH_LIMIT == 7 && QEL_ERR_NODE_LIMIT == 8);
  CHECK(QEL_ERR_ATTR_LIMIT == 9 && QEL_ERR_TEXT_LIMIT == 10);
  CHECK(QEL_ERR_MEMORY_LIMIT == 11 && QEL_ERR_MEMORY == 12);
  CHECK(QEL_ERR_CANCELLED == 13 && QEL_ERR_INTERNAL == 14);
  /* The cast of -1 comparing greater than zero shows the status type is unsigned as well as four
     bytes wide. */
  CHECK(sizeof(qel_status) == 4 && (qel_status)-1 > 0);
  /* kind was set from QEL_NODE_PI, so kind == 4 checks that constant through a variable of the
     enum type. */
  CHECK(QEL_NODE_DOCUMENT == 0 && QEL_NODE_ELEMENT == 1 && QEL_NODE_TEXT == 2 &&
        QEL_NODE_COMMENT == 3 && kind == 4);
  CHECK(QEL_NONE == 0xFFFFFFFFu && sizeof(QEL_NONE) == 4);

  /* Borrowed views. */
  CHECK(offsetof(qel_slice, data) == 0);
  /* len follows the pointer with no padding, which together with its 8-byte width holds on 32- and
     64-bit builds alike. */
  CHECK(offsetof(qel_slice, len) == sizeof(void *));
  CHECK(sizeof(((qel_slice *)0)->len) == 8);
  CHECK(offsetof(qel_qname, uri) == 0);
  CHECK(offsetof(qel_qname, local) == sizeof(qel_slice));
  CHECK(offsetof(qel_qname, prefix) == 2 * sizeof(qel_slice));
  CHECK(sizeof(qel_qname) == 3 * sizeof(qel_slice));
  /* An attribute is a qualified name of three slices followed by its value slice, four slices in
     all. */
  CHECK(offsetof(qel_attr, name) == 0);
  CHECK(offsetof(qel_attr, value) == sizeof(qel_qname));
  CHECK(sizeof(qel_attr) == 4 * sizeof(qel_slice));

  /* Options: field order and widths. */
  CHECK(offsetof(qel_options, max_depth) == 0);
  CHECK(offsetof(qel_options, max_nodes) == 4);
  CHECK(offsetof(qel_options, max_attrs) == 8);
  CHECK(offsetof(qel_options, max_text) == 16);
  CHECK(offsetof(qel_options, max_memory) == 24);
  CHECK(offsetof(qel_options, encoding) == 32);
  /* Offsets after the encoding pointer are written in terms of sizeof(void *), so the same checks
     fit both pointer widths. */
  CHECK(offsetof(qel_options, allow_doctype) == 32 + sizeof(void *));
  CHECK(offsetof(qel_options, comments) == 36 + sizeof(void *));
  CHECK(offsetof(qel_options, pis) == 40 + sizeof(void *));
  CHECK(sizeof(options.max_text) == 8 && sizeof(options.max_memory) == 8);
  CHECK(sizeof(options.allow_doctype) == 4 && sizeof(options.pis) == 4);

  /* Error record. */
  CHECK(offsetof(qel_error, status) == 0);
  CHECK(offsetof(qel_error, line) == 8);
  CHECK(offsetof(qel_error, column) == 16);
  CHECK(offsetof(qel_error, byte_offset) == 24);
  CHECK(offsetof(qel_error, expat_code) == 32);
  /* The message starts right after the four-byte expat_code at 32 and runs 256 bytes. */
  CHECK(offsetof(qel_error, message) == 36);
  CHECK(sizeof(error.message) == 256);
  CHECK(sizeof(error.expat_code) == 4);

  /* Handler slots in their fixed order. */
  CHECK(offsetof(qel_handlers, on_start) == 0);
  CHECK(offsetof(qel_handlers, on_end) == 1 * sizeof(void (*)(void)));
  CHECK(offsetof(qel_handlers, on_text) == 2 * sizeof(void (*)(void)));
  CHECK(offsetof(qel_handlers, on_comment) == 3 * sizeof(void (*)(void)));
  CHECK(offsetof(qel_handlers, on_pi) == 4 * sizeof(void (*)(void)));
  CHECK(offsetof(qel_handlers, on_xml_decl) == 5 * sizeof(void (*)(void)));
  /* Six slots of function-pointer width and nothing else, so a slot cannot be added without this
     check failing. */
  CHECK(sizeof(handlers) == 6 * sizeof(void (*)(void)));

  /* Function table: 26 slots after the size, set_message last. */
  CHECK(offsetof(qel_api, size) == 0);
  CHECK(offsetof(qel_api, options_init) == sizeof(size_t));
  CHECK(offsetof(qel_api, set_message) == sizeof(size_t) + 25 * sizeof(void *));
  CHECK(sizeof(qel_api) == sizeof(size_t) + 26 * sizeof(void *));
  /* On 64-bit builds this is 8 + 26 * 8 = 216 bytes. */
  if (sizeof(void *) == 8) CHECK(sizeof(qel_api) == 216);

  /* The declarations are usable from C. */
  memset(&options, 0xAB, sizeof options);
  qel_options_init(&options);
  CHECK(options.max_depth == 256 && options.encoding == NULL &&
        options.pis == 1);
  CHECK(strcmp(qel_status_string(QEL_ERR_CANCELLED), "cancelled by handler") ==
        0);
  qel_set_message(&error, "from C");
  CHECK(strcmp(error.message, "from C") == 0);

  api = get_api();
  /* The size field reported by the library must match the header's struct, and the entries must be
     the same functions the header declares directly. */
  CHECK(api != NULL && api->size == sizeof(qel_api));
  CHECK(api->options_init == qel_options_init);
  CHECK(api->set_message == qel_set_message);
  return 0;
}
