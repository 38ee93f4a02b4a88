/*
 * qelml.h -- public interface of the qelml XML engine.
 *
 * qelml turns untrusted XML bytes into a stream of events or into a compact,
 * index-based document, refusing input that breaks configurable limits or
 * uses features it does not allow.  Expat tokenizes; everything above it
 * (limits, events, the document store, serialization, error reports) lives
 * behind this header.
 *
 * The header is plain C (C99 and later) and can be included from C++.  Other
 * R packages reach the same functions through the function table returned by
 * qelml_api_v2() (see the last section), fetched with
 *   R_GetCCallable("qelml", "qelml_api_v2").
 *
 * Conventions that hold throughout:
 *   - Every fallible function returns a qel_status.  Refused arguments (null
 *     pointers, zero limits, feeding after the end, one feed above
 *     2,147,483,647 bytes) give QEL_ERR_INVALID_ARGUMENT and are not
 *     recorded; failures found while parsing are recorded once, the first
 *     one wins, and every later call on that object returns it.
 *   - Objects are opaque, made by a _new or _begin function and released by a
 *     _free, _abort or _end function; every release function accepts null.
 *   - Strings are UTF-8 bytes with explicit lengths (qel_slice).  A slice is
 *     lent, never owned by the receiver, and is not NUL-terminated by
 *     contract.
 *   - Threads.  Every function may be called from any thread (the engine
 *     takes no lock and keeps no state between calls beyond the cache of
 *     freed memory, which guards itself), with two rules: an object that a
 *     call changes (a parser, a tree build, a stream, an XPath evaluation
 *     context) belongs to one thread at a time, so calls on it must not
 *     overlap; and objects that no call changes (a finished document, a
 *     compiled XPath expression) may be read from several threads at once.
 *     Handlers and encoding hooks run on the thread that feeds.  Each
 *     section below repeats what this means for its functions; the only
 *     function tied to R's main thread is qelml_register_api.
 */
#ifndef QELML_H
#define QELML_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#define QEL_API
#elif defined(__GNUC__) || defined(__clang__)
#define QEL_API __attribute__((visibility("default")))
#else
#define QEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * Status codes, options and error record
 *
 * Threads: every function here reads only its arguments and static text;
 * any thread may call them at any time.
 * ========================================================================= */

/* A 32-bit status.  The numbers are part of the interface and are never
 * renumbered.  Any value outside 0..14 is named "QEL_ERR_UNKNOWN" and has the
 * message "unknown status". */
typedef uint32_t qel_status;

enum {
  QEL_OK = 0,                   /* "ok" */
  QEL_DONE = 1,                 /* "done": the document is complete */
  QEL_ERR_INVALID_ARGUMENT = 2, /* "invalid argument" */
  QEL_ERR_INVALID_XML = 3,      /* "invalid XML" */
  QEL_ERR_ENCODING = 4,         /* "invalid or unsupported encoding" */
  QEL_ERR_DOCTYPE = 5,          /* "document type declaration is not allowed" */
  QEL_ERR_UNDEFINED_ENTITY = 6, /* "undefined entity reference" */
  QEL_ERR_DEPTH_LIMIT = 7,      /* "maximum nesting depth exceeded" */
  QEL_ERR_NODE_LIMIT = 8,       /* "maximum node count exceeded" */
  QEL_ERR_ATTR_LIMIT = 9,       /* "maximum attribute count exceeded" */
  QEL_ERR_TEXT_LIMIT = 10,      /* "maximum text size exceeded" */
  QEL_ERR_MEMORY_LIMIT = 11,    /* "memory limit exceeded" */
  QEL_ERR_MEMORY = 12,          /* "out of memory" */
  QEL_ERR_CANCELLED = 13,       /* "cancelled by handler" */
  QEL_ERR_INTERNAL = 14         /* "internal error" */
};

/* Borrowed bytes: data points at len bytes, read only.  An absent part has
 * len 0. */
typedef struct qel_slice {
  const char *data;
  uint64_t len;
} qel_slice;

/* A qualified name: namespace URI (absent when the name is in no namespace),
 * local name, and the prefix as written (absent when there is none). */
typedef struct qel_qname {
  qel_slice uri;
  qel_slice local;
  qel_slice prefix;
} qel_qname;

/* One attribute: its qualified name and its value as Expat normalised it. */
typedef struct qel_attr {
  qel_qname name;
  qel_slice value;
} qel_attr;

/* The limits qel_options_init() writes: 256 levels, 10,000,000 nodes, 4,096
 * attributes per element, 64 MiB of text in one run, 1 GiB of memory. */
#define QEL_DEFAULT_MAX_DEPTH 256u
#define QEL_DEFAULT_MAX_NODES 10000000u
#define QEL_DEFAULT_MAX_ATTRS 4096u
#define QEL_DEFAULT_MAX_TEXT UINT64_C(67108864)
#define QEL_DEFAULT_MAX_MEMORY UINT64_C(1073741824)

/* Limits and switches of one parse; passed by pointer and copied by the
 * receiver.  qel_options_init() writes the defaults named.  A flag is off
 * when 0 and on for any other value. */
typedef struct qel_options {
  uint32_t max_depth;   /* QEL_DEFAULT_MAX_DEPTH: deepest nesting; the root is
                           at depth 1; not 0 */
  uint32_t max_nodes;   /* QEL_DEFAULT_MAX_NODES: elements, texts, delivered
                           comments and processing instructions; not 0 */
  uint32_t max_attrs;   /* QEL_DEFAULT_MAX_ATTRS per element; 0 forbids every
                           attribute */
  uint64_t max_text;    /* QEL_DEFAULT_MAX_TEXT: bytes in one text run; not 0 */
  uint64_t max_memory;  /* QEL_DEFAULT_MAX_MEMORY: byte budget of the parser's
                           buffers (with what Expat holds beyond a 256 KiB
                           working allowance), and separately of a
                           document's tables; not 0 */
  const char *encoding; /* NULL: detect; otherwise overrides the document */
  int32_t allow_doctype; /* 0: a document type declaration is refused; an
                            internal subset is refused always */
  int32_t comments;      /* 1: comments are delivered */
  int32_t pis;           /* 1: processing instructions are delivered */
} qel_options;

/* The first failure of a parse.  line counts from 1 and column from 0, as
 * Expat counts them; byte_offset counts from the first byte ever fed (all bits
 * set when Expat has no position).  expat_code is Expat's error code, 0 for
 * failures that the engine or a handler caused.  message holds at most 255
 * bytes and a NUL; "ok" when nothing failed. */
typedef struct qel_error {
  qel_status status;
  uint64_t line;
  uint64_t column;
  uint64_t byte_offset;
  int32_t expat_code;
  char message[256];
} qel_error;

/* Writes the defaults into *options; null is ignored. */
QEL_API void qel_options_init(qel_options *options);

/* The English message of a status: a static text, never null. */
QEL_API const char *qel_status_string(qel_status status);

/* Copies at most 255 bytes of message into error->message and ends it with
 * NUL.  A null message stores the empty text; a null error is ignored. */
QEL_API void qel_set_message(qel_error *error, const char *message);

/* =========================================================================
 * Events
 *
 * Threads: a parser belongs to one thread at a time; feed, finish, error
 * and free must not overlap on one parser.  Distinct parsers run on
 * distinct threads at once.  Handlers run on the feeding thread.
 * ========================================================================= */

/* Six event callbacks.  Any slot may be null: that kind of event is then not
 * delivered (a text run still counts against max_nodes; an undelivered
 * comment or processing instruction does not).  Each receives the user_data
 * given to qel_parser_new.  Return 0 to go on; any other value stops the parse
 * and becomes its status (QEL_ERR_CANCELLED to cancel, QEL_ERR_MEMORY when the
 * handler's own allocation failed).  Everything a handler receives is valid
 * only during that call. */
typedef struct qel_handlers {
  /* Element start; attrs must not be read when n_attrs is 0. */
  int32_t (*on_start)(void *user_data, const qel_qname *name,
                      const qel_attr *attrs, uint64_t n_attrs);
  int32_t (*on_end)(void *user_data, const qel_qname *name);
  /* One coalesced run of character data, never empty, whatever the chunking
   * of the input. */
  int32_t (*on_text)(void *user_data, const qel_slice *text);
  int32_t (*on_comment)(void *user_data, const qel_slice *text);
  /* data is empty when the instruction has none. */
  int32_t (*on_pi)(void *user_data, const qel_slice *target,
                   const qel_slice *data);
  /* Absent pseudo-attributes arrive empty; standalone is -1 when absent,
   * 0 for "no", 1 for "yes". */
  int32_t (*on_xml_decl)(void *user_data, const qel_slice *version,
                         const qel_slice *encoding, int32_t standalone);
} qel_handlers;

typedef struct qel_parser qel_parser;

/* Creates a parser.  Null options mean the defaults; null handlers deliver
 * nothing.  Both are copied.  *out is set to null first.
 * QEL_ERR_INVALID_ARGUMENT: out is null, or max_depth, max_nodes, max_text or
 * max_memory is 0.  QEL_ERR_MEMORY: allocation failed. */
QEL_API qel_status qel_parser_new(qel_parser **out, const qel_options *options,
                                  const qel_handlers *handlers,
                                  void *user_data);

/* Parses the next len bytes; handlers run inside this call.  Text pending at
 * the end of a chunk continues into the next one.  Returns QEL_OK or the first
 * recorded failure; QEL_ERR_INVALID_ARGUMENT (not recorded) for a null
 * parser, a feed after finish, or len above 2,147,483,647. */
QEL_API qel_status qel_parser_feed(qel_parser *parser, const char *data,
                                   uint64_t len);

/* Ends the input.  QEL_DONE when the document is complete (also on every
 * later call), otherwise the first recorded failure. */
QEL_API qel_status qel_parser_finish(qel_parser *parser);

/* 1 once the root element has ended (the rest of a well-formed document can
 * only be comments, processing instructions and white space), else 0; 0 for
 * a null parser. */
QEL_API int32_t qel_parser_complete(const qel_parser *parser);

/* Copies the parser's record into *out: QEL_OK, "ok" and zero positions while
 * nothing has failed.  Does nothing when either argument is null. */
QEL_API void qel_parser_error(const qel_parser *parser, qel_error *out);

/* Releases the parser in any state; pending text is dropped.  Null is
 * ignored. */
QEL_API void qel_parser_free(qel_parser *parser);

/* An encoding that Expat does not know on its own, described for the parser
 * byte by byte.  map[b] is the Unicode scalar value (at most 0xFFFF) of the
 * byte b standing alone, -1 when b never starts a character, or -n when b
 * starts a character of n bytes (2 to 4), which convert(data, bytes) decodes
 * into its scalar value (-1 when the sequence is malformed).  Every byte that
 * ASCII uses for XML markup, letters and digits must stand for itself.
 * convert may be null when no byte starts a longer character.  release, when
 * not null, is called exactly once with data when the parser is done with the
 * encoding, and also when the description is refused. */
typedef struct qel_encoding_map {
  int32_t map[256];
  void *data;
  int32_t (*convert)(void *data, const char *bytes);
  void (*release)(void *data);
} qel_encoding_map;

/* Asked for an encoding name the parser does not know (as the document's
 * declaration or the encoding option writes it, NUL-terminated).  *map
 * arrives with every byte -1 and null pointers.  Return QEL_OK after filling
 * it in, QEL_ERR_ENCODING to refuse the encoding (the parse then fails as
 * without a hook: QEL_ERR_ENCODING, "unknown encoding"); any other status
 * (QEL_ERR_MEMORY when the hook's own allocation failed) becomes the status
 * of the parse, recorded at the declaration.  Runs inside a feed, once per
 * parse at most. */
typedef qel_status (*qel_encoding_hook)(void *hook_data, const char *name,
                                        qel_encoding_map *map);

/* Installs a hook for unknown encodings; a null hook removes it (unknown
 * encodings are then refused, the default).  hook_data is passed through
 * untouched and must outlive the parser.  QEL_ERR_INVALID_ARGUMENT for a null
 * parser or one that has been fed already. */
QEL_API qel_status qel_parser_set_encoding_hook(qel_parser *parser,
                                                qel_encoding_hook hook,
                                                void *hook_data);

/* =========================================================================
 * Document
 *
 * A finished document is read only.  Nodes are numbered from 0 in document
 * order; node 0 is the document node.  Accessors never fail: for a null
 * document or a node number that is not below qel_node_count() they give
 * QEL_NONE, 0, -1 or empty slices, and an empty slice always points at a
 * static empty string, never at null.  Slices point into the document and
 * live as long as it does.
 *
 * Threads: every accessor reads only, so any number of threads may read one
 * document at once; qel_document_free must not overlap any of them.
 * ========================================================================= */

typedef struct qel_document qel_document;

#define QEL_NONE UINT32_C(0xFFFFFFFF)

typedef enum qel_kind {
  QEL_NODE_DOCUMENT = 0,
  QEL_NODE_ELEMENT = 1,
  QEL_NODE_TEXT = 2,
  QEL_NODE_COMMENT = 3,
  QEL_NODE_PI = 4
} qel_kind;

/* Releases the document; null is ignored. */
QEL_API void qel_document_free(qel_document *doc);

/* The root element: the first element child of node 0, skipping comments and
 * processing instructions before it. */
QEL_API uint32_t qel_root(const qel_document *doc);
QEL_API uint32_t qel_node_count(const qel_document *doc);
/* Distinct qualified names interned. */
QEL_API uint32_t qel_name_count(const qel_document *doc);
/* Attribute records of all elements together. */
QEL_API uint32_t qel_attr_total(const qel_document *doc);
/* Bytes of table capacity charged against the document's max_memory. */
QEL_API uint64_t qel_document_bytes(const qel_document *doc);

/* 0..4 (qel_kind), or -1. */
QEL_API int32_t qel_node_kind(const qel_document *doc, uint32_t node);
QEL_API uint32_t qel_parent(const qel_document *doc, uint32_t node);
QEL_API uint32_t qel_first_child(const qel_document *doc, uint32_t node);
QEL_API uint32_t qel_next_sibling(const qel_document *doc, uint32_t node);

/* Elements: their name.  Processing instructions: the target as local name.
 * Other kinds: three empty slices. */
QEL_API qel_qname qel_node_name(const qel_document *doc, uint32_t node);

/* Text and comment nodes: the content; processing instructions: the data.
 * For document and element nodes the length is 0. */
QEL_API qel_slice qel_node_text(const qel_document *doc, uint32_t node);

QEL_API uint32_t qel_attr_count(const qel_document *doc, uint32_t node);

/* The k-th attribute of an element in document order; four empty slices when
 * k is not below qel_attr_count(). */
QEL_API qel_attr qel_attr_at(const qel_document *doc, uint32_t node,
                             uint32_t k);

/* The XML declaration: version and encoding are empty when absent;
 * standalone is -1 when absent (or for a null document), 0 "no", 1 "yes". */
QEL_API qel_slice qel_doc_version(const qel_document *doc);
QEL_API qel_slice qel_doc_encoding(const qel_document *doc);
QEL_API int32_t qel_doc_standalone(const qel_document *doc);

/* Kept namespace declarations.  Every other declaration follows from the
 * names themselves (qel_serialize writes them), and the document does not
 * keep it.  A prefixed declaration of the source is kept when an attribute
 * value or a text node in its scope holds a QName-like token that uses it
 * ("xs:int" in xsi:type="xs:int"): a name start character, name characters,
 * ":" and a name start character, at the start of the text or after a byte
 * that cannot occur in a name.  The k-th kept declaration, in node order:
 * the element that made it is returned, and its prefix and URI (slices into
 * the document) stored in *prefix and *uri, either of which may be null.
 * Past the last one, or for a null document, QEL_NONE and empty slices.
 * Not in the function tables. */
QEL_API uint32_t qel_ns_decl_at(const qel_document *doc, uint32_t k,
                                qel_slice *prefix, qel_slice *uri);

/* =========================================================================
 * Tree building
 *
 * qel_tree_begin, any number of qel_tree_feed, then exactly one of
 * qel_tree_end or qel_tree_abort.  The same bytes in any chunking give the
 * same document.  A failed build never hands out a document.
 *
 * Threads: a build belongs to one thread at a time (its calls must not
 * overlap); it may move between threads between calls.  qel_tree_parse
 * may run on any thread.
 * ========================================================================= */

typedef struct qel_tree qel_tree;

/* Starts a build; null options mean the defaults.  *out is set to null first.
 * QEL_ERR_INVALID_ARGUMENT (null out, or options that qel_parser_new
 * refuses), QEL_ERR_MEMORY, or QEL_ERR_MEMORY_LIMIT when max_memory cannot
 * hold the first node table (2,560 bytes). */
QEL_API qel_status qel_tree_begin(qel_tree **out, const qel_options *options);

/* Feeds the next chunk: QEL_OK or the first failure of the build. */
QEL_API qel_status qel_tree_feed(qel_tree *tree, const char *data,
                                 uint64_t len);

/* Ends the input and releases the build.  On success *out receives the
 * document (the caller frees it with qel_document_free) and QEL_OK is
 * returned; otherwise *out is null and the first failure is returned.  When
 * error is not null it receives the parser's record either way.
 * QEL_ERR_INVALID_ARGUMENT for a null tree or out: the build then stays
 * alive and must still be ended or aborted. */
QEL_API qel_status qel_tree_end(qel_tree *tree, qel_document **out,
                                qel_error *error);

/* Copies the build's error record; does nothing when an argument is null. */
QEL_API void qel_tree_error(const qel_tree *tree, qel_error *error);

/* 1 once the root element has ended, as qel_parser_complete says. */
QEL_API int32_t qel_tree_complete(const qel_tree *tree);

/* Discards the build and its document in any state; null is ignored. */
QEL_API void qel_tree_abort(qel_tree *tree);

/* Installs a hook for unknown encodings on the build's parser, as
 * qel_parser_set_encoding_hook does; before the first feed only. */
QEL_API qel_status qel_tree_set_encoding_hook(qel_tree *tree,
                                              qel_encoding_hook hook,
                                              void *hook_data);

/* The whole build in one call.  When the build cannot even begin, neither
 * *out nor *error is written, so callers clear both first. */
QEL_API qel_status qel_tree_parse(qel_document **out, const char *data,
                                  uint64_t len, const qel_options *options,
                                  qel_error *error);

/* =========================================================================
 * Serialization
 *
 * Threads: both functions only read the document, so they may run on any
 * thread, beside other readers of the same document.
 * ========================================================================= */

/* Writes one node (0: the whole document) as compact XML with the namespace
 * declarations that its names need.  On QEL_OK *out_text is a heap block
 * holding the text and a NUL, released by the caller with free(), and
 * *out_length (when not null) its length.  A node number outside the document
 * gives QEL_OK and an empty text.  QEL_ERR_INVALID_ARGUMENT when doc or
 * out_text is null (outputs untouched); QEL_ERR_INVALID_XML when a comment or
 * processing instruction cannot be written as well-formed XML, and
 * QEL_ERR_MEMORY when an allocation fails: then *out_text is null and
 * *out_length 0. */
QEL_API qel_status qel_serialize(const qel_document *doc, uint32_t node,
                                 char **out_text, size_t *out_length);

/* Receives serialized text in order, one piece per call; the bytes are lent
 * for the call only.  Returns 0 (QEL_OK) to go on; any other value stops the
 * writer, which returns that value unchanged. */
typedef qel_status (*qel_write_fn)(void *user, const char *data, size_t len);

/* Writes one node as qel_serialize does, handing the text to write in
 * pieces instead of one block, so no copy of the whole text is ever held.
 * Output gathers in a buffer of about chunk bytes (0: 65,536) before each
 * call; a run of document text at least that long is handed over where it
 * lies.  The bytes of all pieces, joined, are exactly qel_serialize's text.
 * write is never called with 0 bytes; a node outside the document writes
 * nothing and gives QEL_OK.  A non-zero result of write ends the walk at
 * once, and that value is returned (so a caller can take a bounded head of
 * the text with QEL_DONE).  QEL_ERR_INVALID_ARGUMENT when doc or write is
 * null; QEL_ERR_INVALID_XML and QEL_ERR_MEMORY as for qel_serialize: the
 * pieces handed over before the failure are a beginning of the text, and
 * the rest is never handed over.  Not in the function table. */
QEL_API qel_status qel_serialize_to(const qel_document *doc, uint32_t node,
                                    size_t chunk, qel_write_fn write,
                                    void *user);

/* =========================================================================
 * Saving and restoring documents
 *
 * A finished document can be written out as one byte image (little-endian,
 * the same on every host) and restored from it later, in another process or
 * on another machine, without parsing.  The restored document answers every
 * accessor as the original did and is charged the same memory.
 *
 * Threads: saving only reads the document (any thread, beside other
 * readers); restoring makes a new document and may run on any thread.
 * ========================================================================= */

/* The size in bytes of the document's image; 0 for a null document or one
 * whose build failed. */
QEL_API uint64_t qel_document_saved_size(const qel_document *doc);

/* Writes the image into out, which holds exactly size bytes, size being
 * qel_document_saved_size(doc).  QEL_OK, or QEL_ERR_INVALID_ARGUMENT for a
 * null out or any other size (out untouched). */
QEL_API qel_status qel_document_save(const qel_document *doc, void *out,
                                     uint64_t size);

/* Restores a document from an image of size bytes, which is checked in full
 * before any of it is used: a damaged, truncated or forged image never gives
 * a document that can be read out of bounds, nor one that no parse could
 * have built (a name that is not an XML name, bytes that are not UTF-8 or
 * characters XML does not allow, two root elements, text outside the root,
 * two attributes of one name, inconsistent namespaces): such an image is
 * refused with *why naming the fault.  Tables whose charge exceeds the
 * image's own budget or QEL_DEFAULT_MAX_MEMORY are refused before anything
 * is allocated for them.  On QEL_OK *out is a new
 * document (free it with qel_document_free).  Otherwise *out is null and:
 * QEL_ERR_INVALID_ARGUMENT for null data or out, or an image that fails its
 * checks, with *why (when why is not null) set to a static text saying what
 * failed ("its checksum does not match (the bytes were changed or cut
 * short)");
 * QEL_ERR_MEMORY_LIMIT or QEL_ERR_MEMORY when the tables cannot be
 * allocated. */
QEL_API qel_status qel_document_restore(const void *data, uint64_t size,
                                        qel_document **out, const char **why);

/* =========================================================================
 * XPath
 *
 * XPath 1.0 expressions over a finished document.  An expression is
 * compiled once into an immutable program (qel_xpath) that any number of
 * evaluations may share; an evaluator (qel_xpath_eval) holds what one
 * evaluation needs -- its work budget, scratch tables and the result it
 * lends -- and is reused from one evaluation to the next by one thread.
 *
 * Names: an unprefixed element name test matches the local name in any
 * namespace; a prefixed one matches local name and namespace URI, the
 * prefix being bound by the caller (xml is always bound); an unprefixed
 * attribute name test matches attributes in no namespace only.  name()
 * gives the name as written in the document.
 *
 * Not supported (compile errors naming them): variables, the namespace
 * axis, id() and lang().
 *
 * Threads: a compiled expression may be shared by evaluators on several
 * threads at once; an evaluator belongs to one thread at a time.  Free
 * neither while it is in use.
 * ========================================================================= */

typedef struct qel_xpath qel_xpath;
typedef struct qel_xpath_eval qel_xpath_eval;

/* The four result types, as qel_xpath_type() reports them. */
enum {
  QEL_XPATH_NODESET = 0,
  QEL_XPATH_NUMBER = 1,
  QEL_XPATH_STRING = 2,
  QEL_XPATH_BOOLEAN = 3
};

/* What went wrong, beside the status (the code is the finer reason). */
enum {
  QEL_XPATH_OK = 0,
  QEL_XPATH_E_SYNTAX = 1,         /* malformed expression */
  QEL_XPATH_E_UNSUPPORTED = 2,    /* variables, namespace axis, id(), lang() */
  QEL_XPATH_E_TOO_LONG = 3,       /* more than QEL_XPATH_MAX_LENGTH bytes */
  QEL_XPATH_E_TOO_DEEP = 4,       /* nested deeper than QEL_XPATH_MAX_NESTING */
  QEL_XPATH_E_UNBOUND_PREFIX = 5, /* a prefix without a binding */
  QEL_XPATH_E_TYPE = 6,           /* wrong type for an operand or a call */
  QEL_XPATH_E_BUDGET = 7,         /* the evaluation ran out of work budget */
  QEL_XPATH_E_MEMORY = 8,         /* an allocation failed */
  QEL_XPATH_E_ARGUMENT = 9,       /* a null pointer or an invalid node */
  QEL_XPATH_E_CANCELLED = 10      /* the cancel check asked to stop */
};

#define QEL_XPATH_MAX_LENGTH 65536u
#define QEL_XPATH_MAX_NESTING 256u
/* Work units of one evaluation: one per node visited and per value
 * compared, and one per QEL_XPATH_BYTES_PER_UNIT bytes that string work
 * touches (string values gathered, compared, searched, counted, copied or
 * converted), so that reading every text of a 1 GB document once costs
 * about 67 million units.  The cancel check runs every
 * QEL_XPATH_CHECK_INTERVAL units. */
#define QEL_XPATH_DEFAULT_BUDGET UINT64_C(500000000)
#define QEL_XPATH_BYTES_PER_UNIT 16u
#define QEL_XPATH_CHECK_INTERVAL 32768u

/* A namespace binding for prefixed name tests. */
typedef struct qel_xpath_binding {
  qel_slice prefix;
  qel_slice uri;
} qel_xpath_binding;

/* The fault of a compilation or an evaluation.  status is QEL_OK,
 * QEL_ERR_INVALID_ARGUMENT (code SYNTAX, UNSUPPORTED, TOO_LONG, TOO_DEEP,
 * UNBOUND_PREFIX, TYPE or ARGUMENT), QEL_ERR_CANCELLED (code BUDGET or
 * CANCELLED) or QEL_ERR_MEMORY.  position is the 0-based byte offset in the
 * expression of a compile fault (0 otherwise); message (at most 255 bytes and a
 * NUL) ends with " at <position>" for compile faults. */
typedef struct qel_xpath_error {
  qel_status status;
  uint32_t code;
  uint64_t position;
  char message[256];
} qel_xpath_error;

/* A node-set member: the node number in the high 32 bits; the low 32 bits
 * are 0 for the node itself and k + 1 for its k-th attribute (as
 * qel_attr_at counts).  Members compare in document order. */
typedef uint64_t qel_xpath_item;
#define QEL_XPATH_ITEM_NODE(item) ((uint32_t)((item) >> 32))
#define QEL_XPATH_ITEM_ATTR(item) ((uint32_t)(item))

/* Compiles len bytes of expression.  bindings may be null when n_bindings is
 * 0; they are copied.  *out is set to null first and receives the program on
 * QEL_OK; release it with qel_xpath_free.  error, when not null, is always
 * written.  QEL_ERR_INVALID_ARGUMENT for a null out or expr (with len > 0)
 * and for every fault of the expression; QEL_ERR_MEMORY. */
QEL_API qel_status qel_xpath_compile(qel_xpath **out, const char *expr,
                                     uint64_t len,
                                     const qel_xpath_binding *bindings,
                                     uint64_t n_bindings,
                                     qel_xpath_error *error);

/* Releases a program; null is ignored. */
QEL_API void qel_xpath_free(qel_xpath *xpath);

/* The result type of a program (QEL_XPATH_*), or -1 for null. */
QEL_API int32_t qel_xpath_type(const qel_xpath *xpath);

/* Makes an evaluator with the default budget.  *out is set to null first.
 * QEL_ERR_INVALID_ARGUMENT (null out) or QEL_ERR_MEMORY. */
QEL_API qel_status qel_xpath_eval_new(qel_xpath_eval **out);

/* Releases an evaluator and what it lent; null is ignored. */
QEL_API void qel_xpath_eval_free(qel_xpath_eval *eval);

/* Sets the work budget of each later evaluation; 0 restores the default.
 * Null is ignored. */
QEL_API void qel_xpath_set_budget(qel_xpath_eval *eval, uint64_t units);

/* A cancel check: called with its data on the evaluating thread at the
 * evaluator's work checkpoints; a non-zero result stops the evaluation with
 * QEL_ERR_CANCELLED, code CANCELLED.  It must return (never unwind through
 * the evaluator) and must not touch the evaluator or the document. */
typedef int32_t (*qel_cancel_check)(void *data);

/* Installs the cancel check of later evaluations (null: none).  Null eval
 * is ignored. */
QEL_API void qel_xpath_set_cancel(qel_xpath_eval *eval, qel_cancel_check check,
                                  void *data);

/* Evaluates a node-set program with the given context node.  On QEL_OK
 * *items points at *count members in document order without duplicates,
 * lent by the evaluator until its next evaluation or release.  A program of
 * another type gives QEL_ERR_INVALID_ARGUMENT with code TYPE; a context that
 * is not a node of the document, code ARGUMENT.  On failure *items is null
 * and *count 0; error, when not null, is always written. */
QEL_API qel_status qel_xpath_nodes(qel_xpath_eval *eval, const qel_xpath *xpath,
                                   const qel_document *doc, uint32_t context,
                                   const qel_xpath_item **items,
                                   uint64_t *count, qel_xpath_error *error);

/* Evaluates any program and converts the result as string(), number() and
 * boolean() do.  The string is lent as in qel_xpath_nodes (it may point into
 * the document); it is empty on failure, the number NaN, the boolean 0.
 * *empty_set, when the pointer is not null, is set to 1 when the result was a
 * node set without members, else 0. */
QEL_API qel_status qel_xpath_string(qel_xpath_eval *eval,
                                    const qel_xpath *xpath,
                                    const qel_document *doc, uint32_t context,
                                    qel_slice *out, int32_t *empty_set,
                                    qel_xpath_error *error);
QEL_API qel_status qel_xpath_number(qel_xpath_eval *eval,
                                    const qel_xpath *xpath,
                                    const qel_document *doc, uint32_t context,
                                    double *out, int32_t *empty_set,
                                    qel_xpath_error *error);
QEL_API qel_status qel_xpath_boolean(qel_xpath_eval *eval,
                                     const qel_xpath *xpath,
                                     const qel_document *doc, uint32_t context,
                                     int32_t *out, qel_xpath_error *error);

/* The work units the last evaluation used. */
QEL_API uint64_t qel_xpath_work(const qel_xpath_eval *eval);

/* =========================================================================
 * Streaming records
 *
 * A record stream reads a document of any size through the event parser and
 * turns each record (an element that a location path selects) into one row
 * of string values, one per field, without keeping the document.  Each
 * record is built into a small document of its own, under copies of its
 * ancestors (their names and attributes, not their other children), the
 * fields are evaluated on it, and its memory is reused for the next record.
 *
 * The record path is a location path of child and descendant steps with
 * name tests ("record", "//record", "/dataset/record", "catalog/item",
 * "p:item", "*"); a relative path matches at any depth.  Its last step may
 * carry predicates ("record[@type='customer']"), tested when the record is
 * complete; a predicate that depends on the record's position (position(),
 * last() or a number, outside a nested predicate) is refused.  An unprefixed
 * name matches the local name in any namespace; a prefix must be bound by
 * the caller.  A record is an element that matches the path and its
 * predicates and has no ancestor that is a record (in a tree,
 * //record[P][not(ancestor::record[P])]): a record inside a record belongs
 * to the outer one, and one inside an element that failed the predicates is
 * a record of its own, evaluated with that element's content before it
 * present.
 *
 * Limits: max_depth, max_attrs and max_text bound the whole stream as in a
 * tree build; max_nodes and max_memory bound each record (and max_memory
 * separately the copies of the open ancestors).  Rows wait in the stream
 * until the caller drops them.
 *
 * Threads: a stream belongs to one thread at a time; all its calls
 * (including value, which lends bytes, and drop) must not overlap.  The
 * package runs a stream on a worker thread and takes its rows on R's
 * thread only after the worker has handed them over.
 * ========================================================================= */

typedef struct qel_stream qel_stream;

/* Creates a stream.  record and the n_fields field expressions are
 * NUL-terminated; ns_prefix and ns_uri hold n_ns prefix bindings ("xml" is
 * always bound).  Nothing passed is kept.  Null options mean the defaults.
 * *out is set to null first.  QEL_ERR_INVALID_ARGUMENT: a null argument,
 * invalid options, or an expression that does not compile; then error (when
 * not null) holds the reason and the 0-based position of the fault in its
 * message, e.g. "field 2 \"a[\": expected ']' at 2".  QEL_ERR_MEMORY:
 * allocation failed. */
QEL_API qel_status qel_stream_new(qel_stream **out, const char *record,
                                  const char *const *fields, uint32_t n_fields,
                                  const char *const *ns_prefix,
                                  const char *const *ns_uri, uint32_t n_ns,
                                  const qel_options *options, qel_error *error);

/* Installs a hook for unknown encodings on the stream's parser, as
 * qel_parser_set_encoding_hook does; before the first feed only. */
QEL_API qel_status qel_stream_set_encoding_hook(qel_stream *stream,
                                                qel_encoding_hook hook,
                                                void *hook_data);

/* Parses the next len bytes; every record completed in them adds a row.
 * Returns QEL_OK or the first recorded failure (rows completed before it
 * stay available); QEL_ERR_INVALID_ARGUMENT (not recorded) as for
 * qel_parser_feed. */
QEL_API qel_status qel_stream_feed(qel_stream *stream, const char *data,
                                   uint64_t len);

/* Ends the input: QEL_DONE when the document was complete, otherwise the
 * first recorded failure. */
QEL_API qel_status qel_stream_finish(qel_stream *stream);

/* Copies the first failure (or QEL_OK, "ok") into *out, as
 * qel_parser_error does. */
QEL_API void qel_stream_error(const qel_stream *stream, qel_error *out);

/* 1 once the root element has ended, as qel_parser_complete says. */
QEL_API int32_t qel_stream_complete(const qel_stream *stream);

/* Rows held (completed and not yet dropped), and rows completed since the
 * start. */
QEL_API uint64_t qel_stream_rows(const qel_stream *stream);
QEL_API uint64_t qel_stream_total(const qel_stream *stream);

/* The value of field at held row (0 = oldest held row) in *out: returns 1,
 * or 0 with an empty slice when the field selected nothing (or row or field
 * is out of range).  The slice lives until the next feed, finish or drop. */
QEL_API int32_t qel_stream_value(const qel_stream *stream, uint64_t row,
                                 uint32_t field, qel_slice *out);

/* Sets the XPath work budget of each later field or predicate evaluation
 * (0: the default).  A record whose evaluation runs out of it stops the
 * stream with QEL_ERR_CANCELLED and a message naming the budget.  Null is
 * ignored. */
QEL_API void qel_stream_set_budget(qel_stream *stream, uint64_t units);

/* Drops the n oldest held rows (all of them when n is larger). */
QEL_API void qel_stream_drop(qel_stream *stream, uint64_t n);

/* Releases the stream in any state.  Null is ignored. */
QEL_API void qel_stream_free(qel_stream *stream);

/* =========================================================================
 * Linked tables
 *
 * Turns records into rows of linked tables: table 0 has a row per record;
 * every other table has a path (an XPath node-set expression) evaluated
 * with each row of its parent table as context, and each element it selects
 * becomes one row, in document order.  Every row has an id (1-based per
 * table over the whole input), the id of its parent row and one slot per
 * field: the string() of a field's expression (absent when a node set
 * selects nothing), or, for a field marked multiple, the string-value of
 * every member of its node set.
 *
 * Records come from a stream (a record path as for qel_stream_new) or from
 * documents the caller holds (qel_tables_add); both give the same rows.
 * A record inside a record belongs to the outer one.
 *
 * With QEL_TABLES_UNPLACED, one more table (the last, two fields: path
 * relative to the record and value) receives every attribute and every text
 * of an element with non-white-space text of its own that no field takes;
 * its parent ids are those of the rows the values stand under, in the
 * tables qel_tables_place names.  Fields and paths that are plain child paths
 * ("a/b", "a/@x", "@x", ".") take the first match of their path, in document
 * order, from each row; elements below an element with text of their own are
 * part of its text.
 *
 * Rows wait until the caller drops them, a record at a time with all rows
 * of its child tables.  Rows are lent until the next feed, add, finish or
 * drop.
 * ========================================================================= */

typedef struct qel_tables qel_tables;

/* One table: path and parent (an index below the table's own) are ignored
 * for table 0.  multiple, when not null, holds n_fields flags. */
typedef struct qel_table_spec {
  const char *path;
  uint32_t parent;
  uint32_t n_fields;
  const char *const *fields;
  const uint8_t *multiple;
} qel_table_spec;

#define QEL_TABLES_UNPLACED 1u
/* qel_tables_add keeps a record inside the last one added as a record of its
 * own. */
#define QEL_TABLES_NESTED 2u

/* Creates linked tables.  record: a record path as for qel_stream_new, or
 * null for tables fed by qel_tables_add only.  Nothing passed is kept.
 * *out is set to null first.  QEL_ERR_INVALID_ARGUMENT: a null argument,
 * more than 65,536 tables, a parent not before its table, an expression
 * that does not compile, a path or multiple field that is not a node-set
 * expression; error (when not null) then names it, e.g. "table 2 field 1
 * \"a[\": expected ']' at 2".  QEL_ERR_MEMORY. */
QEL_API qel_status qel_tables_new(qel_tables **out, const char *record,
                                  const qel_table_spec *tables,
                                  uint32_t n_tables,
                                  const char *const *ns_prefix,
                                  const char *const *ns_uri, uint32_t n_ns,
                                  uint32_t flags, const qel_options *options,
                                  qel_error *error);

/* Parses the next len bytes (tables made with a record path), as
 * qel_stream_feed; a record whose evaluation fails leaves no rows. */
QEL_API qel_status qel_tables_feed(qel_tables *tables, const char *data,
                                   uint64_t len);

/* Ends the input, as qel_stream_finish. */
QEL_API qel_status qel_tables_finish(qel_tables *tables);

/* Adds the record at node of doc.  Records added from one document should
 * come in document order, each once: one inside the last one added (or that
 * one again) is skipped unless the tables were made with QEL_TABLES_NESTED,
 * while one before it is taken as a record of its own. QEL_ERR_INVALID_ARGUMENT
 * for a null argument or a node out of range; otherwise the first failure of
 * an evaluation, which stays. */
QEL_API qel_status qel_tables_add(qel_tables *tables, const qel_document *doc,
                                  uint32_t node);

/* The first failure (or QEL_OK, "ok"), as qel_parser_error. */
QEL_API void qel_tables_error(const qel_tables *tables, qel_error *out);

/* 1 once the root element of the streamed input has ended, as
 * qel_parser_complete says; 0 for tables fed from documents. */
QEL_API int32_t qel_tables_complete(const qel_tables *tables);

/* Records held (completed and not dropped), and records completed since
 * the start. */
QEL_API uint64_t qel_tables_records(const qel_tables *tables);
QEL_API uint64_t qel_tables_total(const qel_tables *tables);

/* Held rows of a table that belong to the first `records` held records
 * (UINT64_MAX: all).  0 for a table out of range. */
QEL_API uint64_t qel_tables_rows(const qel_tables *tables, uint32_t table,
                                 uint64_t records);

/* The id, parent id and held record number (0 = the oldest held record) of
 * a held row; returns 0 when it is out of range.  Null pointers are
 * skipped. */
QEL_API int32_t qel_tables_row(const qel_tables *tables, uint32_t table,
                               uint64_t row, uint64_t *id, uint64_t *parent,
                               uint64_t *record);

/* Where a held row of the unplaced values stood: the table of the row it
 * stands under (the nearest row of any table whose element contains it;
 * its parent id is that row's id) and the number of its element in
 * document order within the record, the record's own element being 1 (an
 * attribute has its element's number).  Returns 0, with both set to 0, for
 * tables without QEL_TABLES_UNPLACED or a row out of range.  Null pointers
 * are skipped. */
QEL_API int32_t qel_tables_place(const qel_tables *tables, uint64_t row,
                                 uint32_t *table, uint64_t *position);

/* How many values a field has in a held row (0 when absent). */
QEL_API uint64_t qel_tables_count(const qel_tables *tables, uint32_t table,
                                  uint64_t row, uint32_t field);

/* The k-th value of a field in a held row: 1, or 0 with an empty slice. */
QEL_API int32_t qel_tables_value(const qel_tables *tables, uint32_t table,
                                 uint64_t row, uint32_t field, uint64_t k,
                                 qel_slice *out);

/* The XPath work budget of each later evaluation (0: the default). */
QEL_API void qel_tables_set_budget(qel_tables *tables, uint64_t units);

/* The cancel check of later evaluations, as qel_xpath_set_cancel installs
 * it; a cancelled evaluation stops the tables with QEL_ERR_CANCELLED and a
 * message ending in "evaluation cancelled".  Null tables are ignored. */
QEL_API void qel_tables_set_cancel(qel_tables *tables, qel_cancel_check check,
                                   void *data);

/* Drops the oldest held records with every row of theirs. */
QEL_API void qel_tables_drop(qel_tables *tables, uint64_t records);

/* Releases the tables in any state.  Null is ignored. */
QEL_API void qel_tables_free(qel_tables *tables);

/* =========================================================================
 * Structure survey
 *
 * Counts the distinct element paths and attribute paths of a document (or
 * of the records a record path selects, paths then starting at the record,
 * which is path 0) without keeping the document: per path the occurrences,
 * the most under one parent and within one record, how many had
 * non-white-space text of their own (attributes: non-white-space values),
 * the value types every non-empty value reads as, and the first value (its
 * first 60 characters).  An element's value is its own text; only its first
 * 256 bytes are examined for types (a longer value reads as none).  Paths
 * are numbered in the order first seen; parents come before children.
 * More than max_paths distinct paths stops the survey with
 * QEL_ERR_CANCELLED and the message "more than N distinct paths".
 * ========================================================================= */

typedef struct qel_survey qel_survey;

/* Paths below records added with qel_survey_add rather than below the
 * document. */
#define QEL_SURVEY_RECORDS 1u

/* Type bits of qel_survey_path.types. */
#define QEL_SURVEY_LOGICAL 1u
#define QEL_SURVEY_INTEGER 2u
#define QEL_SURVEY_DOUBLE 4u
#define QEL_SURVEY_DATE 8u
#define QEL_SURVEY_DATETIME 16u

typedef struct qel_survey_path {
  uint32_t parent; /* the parent element's path; QEL_NONE at the top */
  int32_t kind;    /* 1 element, 2 attribute */
  qel_qname name;  /* empty for path 0 of records */
  uint64_t count;
  uint64_t max_per_parent;
  uint64_t max_per_record; /* 0 without records */
  uint64_t with_text;
  uint32_t types;    /* QEL_SURVEY_* bits; 0 without values */
  int32_t has_value; /* example holds the first value */
  qel_slice example;
} qel_survey_path;

/* Creates a survey.  record: a record path as for qel_stream_new (fed with
 * qel_survey_feed), or null: then with QEL_SURVEY_RECORDS records come from
 * qel_survey_add, otherwise the whole document comes from qel_survey_feed
 * or from qel_survey_add of node 0.  max_records (0: no limit) records are
 * surveyed, later ones skipped.  QEL_ERR_INVALID_ARGUMENT (max_paths 0 or
 * above 1,073,741,823, a bad record path: error says why), QEL_ERR_MEMORY. */
QEL_API qel_status qel_survey_new(qel_survey **out, const char *record,
                                  uint32_t flags, const char *const *ns_prefix,
                                  const char *const *ns_uri, uint32_t n_ns,
                                  uint64_t max_paths, uint64_t max_records,
                                  const qel_options *options, qel_error *error);

/* Feeds and ends the input, as qel_stream_feed and qel_stream_finish. */
QEL_API qel_status qel_survey_feed(qel_survey *survey, const char *data,
                                   uint64_t len);
QEL_API qel_status qel_survey_finish(qel_survey *survey);

/* Surveys a held document (node 0) or record (an element; one inside the
 * last record added, or that one again, is skipped; records come in
 * document order, as for qel_tables_add). */
QEL_API qel_status qel_survey_add(qel_survey *survey, const qel_document *doc,
                                  uint32_t node);

/* The first failure (or QEL_OK, "ok"), as qel_parser_error. */
QEL_API void qel_survey_error(const qel_survey *survey, qel_error *out);

/* 1 once the root element of the streamed input has ended, as
 * qel_parser_complete says; 0 for a survey fed from documents. */
QEL_API int32_t qel_survey_complete(const qel_survey *survey);

/* Records surveyed, and distinct paths so far. */
QEL_API uint64_t qel_survey_records(const qel_survey *survey);
QEL_API uint64_t qel_survey_count(const qel_survey *survey);

/* Path i in *out (lent until the next feed, add or free): 1, or 0 when i
 * is out of range. */
QEL_API int32_t qel_survey_path_at(const qel_survey *survey, uint64_t i,
                                   qel_survey_path *out);

/* Releases the survey in any state.  Null is ignored. */
QEL_API void qel_survey_free(qel_survey *survey);

/* =========================================================================
 * Function table for other packages
 *
 *   typedef const qel_api *(*qel_api_fn)(void);
 *   qel_api_fn get = (qel_api_fn) R_GetCCallable("qelml", "qelml_api_v2");
 *   const qel_api *api = get();
 *
 * The table is constant and lives as long as the loaded library.  Check
 * api->size before using members added after the ones you know.
 *
 * Threads: qelml_api_v2 and qelml_api_v3 may be called from any thread;
 * the functions in the tables follow their sections' rules.
 * qelml_register_api calls R and must run on R's main thread.
 * ========================================================================= */

typedef struct qel_api {
  size_t size; /* sizeof(qel_api) of the library: 216 with 8-byte pointers */
  void (*options_init)(qel_options *);
  const char *(*status_string)(qel_status);
  qel_status (*parser_new)(qel_parser **, const qel_options *,
                           const qel_handlers *, void *);
  qel_status (*parser_feed)(qel_parser *, const char *, uint64_t);
  qel_status (*parser_finish)(qel_parser *);
  void (*parser_free)(qel_parser *);
  void (*parser_error)(const qel_parser *, qel_error *);
  qel_status (*tree_parse)(qel_document **, const char *, uint64_t,
                           const qel_options *, qel_error *);
  qel_status (*tree_begin)(qel_tree **, const qel_options *);
  qel_status (*tree_feed)(qel_tree *, const char *, uint64_t);
  qel_status (*tree_end)(qel_tree *, qel_document **, qel_error *);
  void (*tree_error)(const qel_tree *, qel_error *);
  void (*tree_abort)(qel_tree *);
  void (*document_free)(qel_document *);
  uint32_t (*root)(const qel_document *);
  uint32_t (*node_count)(const qel_document *);
  int32_t (*node_kind)(const qel_document *, uint32_t);
  uint32_t (*parent)(const qel_document *, uint32_t);
  uint32_t (*first_child)(const qel_document *, uint32_t);
  uint32_t (*next_sibling)(const qel_document *, uint32_t);
  qel_qname (*node_name)(const qel_document *, uint32_t);
  qel_slice (*node_text)(const qel_document *, uint32_t);
  uint32_t (*attr_count)(const qel_document *, uint32_t);
  qel_attr (*attr_at)(const qel_document *, uint32_t, uint32_t);
  qel_status (*serialize)(const qel_document *, uint32_t, char **, size_t *);
  void (*set_message)(qel_error *, const char *);
} qel_api;

typedef const qel_api *(*qel_api_fn)(void);

/* The table; the same pointer on every call. */
QEL_API const qel_api *qelml_api_v2(void);

/* Version 3: the version 2 table unchanged, followed by the XPath functions.
 *   const qel_api_v3 *api = ((qel_api_v3_fn)
 *       R_GetCCallable("qelml", "qelml_api_v3"))();
 * size is sizeof(qel_api_v3) of the library. */
typedef struct qel_api_v3 {
  size_t size;
  qel_api v2;
  qel_status (*xpath_compile)(qel_xpath **, const char *, uint64_t,
                              const qel_xpath_binding *, uint64_t,
                              qel_xpath_error *);
  void (*xpath_free)(qel_xpath *);
  int32_t (*xpath_type)(const qel_xpath *);
  qel_status (*xpath_eval_new)(qel_xpath_eval **);
  void (*xpath_eval_free)(qel_xpath_eval *);
  void (*xpath_set_budget)(qel_xpath_eval *, uint64_t);
  qel_status (*xpath_nodes)(qel_xpath_eval *, const qel_xpath *,
                            const qel_document *, uint32_t,
                            const qel_xpath_item **, uint64_t *,
                            qel_xpath_error *);
  qel_status (*xpath_string)(qel_xpath_eval *, const qel_xpath *,
                             const qel_document *, uint32_t, qel_slice *,
                             int32_t *, qel_xpath_error *);
  qel_status (*xpath_number)(qel_xpath_eval *, const qel_xpath *,
                             const qel_document *, uint32_t, double *,
                             int32_t *, qel_xpath_error *);
  qel_status (*xpath_boolean)(qel_xpath_eval *, const qel_xpath *,
                              const qel_document *, uint32_t, int32_t *,
                              qel_xpath_error *);
  uint64_t (*xpath_work)(const qel_xpath_eval *);
  /* Added later: present when size reaches past it. */
  void (*xpath_set_cancel)(qel_xpath_eval *, qel_cancel_check, void *);
} qel_api_v3;

typedef const qel_api_v3 *(*qel_api_v3_fn)(void);

/* The version 3 table; the same pointer on every call. */
QEL_API const qel_api_v3 *qelml_api_v3(void);

/* Registers qelml_api_v2 and qelml_api_v3 with R's registry of callables
 * under ("qelml", "qelml_api_v2") and ("qelml", "qelml_api_v3").  Called
 * once when the package loads. */
QEL_API void qelml_register_api(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QELML_H */
