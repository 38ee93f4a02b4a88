// The R binding layer: routines that R calls through .Call, and the helpers
// they share for document handles, node numbers and strings.
//
// R errors leave through longjmp.  So no routine here keeps an object with a
// destructor alive across a call that can raise, and nothing raises from
// inside an engine or Expat callback: the engine reports a status, and the
// routine raises, if at all, after the engine call has returned.
#ifndef QELML_RBIND_H
#define QELML_RBIND_H

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <cstdint>

#include "qelml.h"
#include "status_names.h"

// R strings hold at most this many bytes.
constexpr uint64_t rbind_string_max = 2147483647u;

// Input reaches the engine in pieces of at most this size, with an interrupt
// check before each.
constexpr uint64_t rbind_chunk_size = 65536;

// Native tree builds and documents owned by the parse routines right now
// (handle.cpp, beside the finalizer that lowers it).  Touched only on R's
// main thread (routines and finalizers).
extern int32_t rbind_live_arenas;

// Codes the R functions pass to the navigation routines.  R/codes.R holds the
// same table.  C_qel_select reads any other axis as descendants and
// C_qel_node_info any other text as the qualified name.
enum rbind_axis : int {
  RBIND_AXIS_CHILDREN = 0,          // every child node
  RBIND_AXIS_CHILD_ELEMENTS = 1,    // child elements passing the name test
  RBIND_AXIS_DESCENDANTS = 2,       // descendant elements passing it
  RBIND_AXIS_FIRST_DESCENDANT = 3,  // the first of those, or NA; one per node
};

// What C_qel_node_info reports, named in R by the strings of
// rbind_node_info_names (same order).
enum rbind_node_info : int {
  RBIND_INFO_KIND = 0,
  RBIND_INFO_LOCAL,
  RBIND_INFO_URI,
  RBIND_INFO_PREFIX,
  RBIND_INFO_QNAME,
  RBIND_INFO_COUNT
};
extern const char *const rbind_node_info_names[RBIND_INFO_COUNT];

// The tag symbol of document handles, installed and preserved on first use.
SEXP rbind_handle_tag(void);

// A new, empty document handle with its finalizer registered.  Not protected.
SEXP rbind_new_handle(void);

// Savers: what a handle carries through serialize() (persist.cpp).
// rbind_init_saver registers the class when the package loads.
void rbind_init_saver(DllInfo *dll);
SEXP rbind_new_saver(SEXP handle);
qel_document *rbind_restored_document(SEXP handle, const char **why);

// The document behind a handle.  Raises "qelml: not a document handle" or
// "qelml: this document has been released and can no longer be used".
const qel_document *rbind_document(SEXP handle);

// The node number held in an R integer, which must be neither NA (callers
// handle NA first) nor outside the document: otherwise raises
// "qelml: invalid node reference".
uint32_t rbind_node(const qel_document *doc, int value);

// A list of n elements named names[0 .. n-1], every element NULL until
// set.  Not protected.
SEXP rbind_named_list(const char *const *names, int n);

// The one check of a streaming handle (record pipe, table reader, survey,
// stream input): an external pointer with the tag symbol named tag and an
// address.  Raises "qelml: not a <what>" for anything else (another
// handle kind included) and "qelml: this <what> has been closed" for a
// null address.  rbind_stream_handle_kind checks type and tag only (for the
// release routines, which accept a closed handle); false for R NULL.
void *rbind_stream_handle(SEXP handle, const char *tag, const char *what);
bool rbind_stream_handle_kind(SEXP handle, const char *tag, const char *what);

struct qel_fault_site;  // engine/record_query.h

// The one form in which an engine failure reaches R, where
// engine_condition() (R/conditions.R) makes the condition: status (in
// words), line, column, byte_offset, message, code, name, expat_code,
// input_failed (reading or decoding the input failed, not the document),
// and where a record's evaluation failed -- record, table, field,
// predicate (numbers from 1, NA where they do not apply) and xpath_code
// (the evaluator's code, NA when none).  status stands in for an error
// record that holds none; site may be null.  Not protected.
SEXP rbind_failure(qel_error e, qel_status status, const qel_fault_site *site,
                   bool input_failed);

// The library call the loaded Expat draws its hash salt from
// ("getrandom", ...), or "unknown" (expat_entropy.cpp).
const char *rbind_expat_entropy_source(void);

// A CHARSXP marked UTF-8 over len bytes of document content.  Raises
// "qelml: string is too long to represent in R" when len does not fit an R
// string.
SEXP rbind_utf8(const char *data, uint64_t len);

// The strings of a character vector, translated to UTF-8, in R's transient
// memory.  Raises an R error for NA.
const char **rbind_utf8_strings(SEXP x);

// Reads a validated option list into *out (defaults for absent keys).  The
// encoding pointer borrows the R string.
void rbind_read_options(SEXP options, qel_options *out);

// The read timeout an option list carries under "timeout" (added by the R
// functions; not an engine option): seconds, +Inf when absent.
double rbind_read_timeout(SEXP options);

extern "C" {

// The parse routines' hook for encodings Expat does not know: a table built
// with R's iconv (encoding.cpp).  hook_data is unused.  It calls R, so it
// runs on R's thread only: once rbind_encoding_thread_init has named that
// thread (at load), a call from any other refuses with QEL_ERR_INTERNAL
// rather than reach iconv.
qel_status rbind_encoding_hook(void *hook_data, const char *name,
                               qel_encoding_map *map);
void rbind_encoding_thread_init(void);

// Information about the library (info.cpp).
SEXP C_qelml_info(void);
SEXP C_qel_build_features(void);
SEXP C_qel_status_names(void);

// The live-arena count (handle.cpp).
SEXP C_qel_live_arenas(void);

// Parse routines (parse.cpp).
SEXP C_qel_parse(SEXP raw, SEXP options);
SEXP C_qel_parse_connection(SEXP con, SEXP options);
SEXP C_qel_parse_file(SEXP path, SEXP options);

// Navigation routines (navigate.cpp).
SEXP C_qel_root(SEXP doc);
SEXP C_qel_node_info(SEXP doc, SEXP nodes, SEXP what);
SEXP C_qel_parent(SEXP doc, SEXP nodes);
SEXP C_qel_select(SEXP doc, SEXP nodes, SEXP axis, SEXP name, SEXP ns);
SEXP C_qel_text(SEXP doc, SEXP nodes, SEXP recursive);
SEXP C_qel_attrs(SEXP doc, SEXP nodes);
SEXP C_qel_attr(SEXP doc, SEXP nodes, SEXP name, SEXP ns);
SEXP C_qel_doc_meta(SEXP doc);

// XPath (xpath.cpp).
SEXP C_qel_xpath_compile(SEXP expr, SEXP prefixes, SEXP uris);
SEXP C_qel_xpath_eval(SEXP doc, SEXP nodes, SEXP prog, SEXP mode, SEXP budget);
// Inputs of record streams read on R's thread (stream.cpp).
SEXP C_qel_stream_input(SEXP source, SEXP options);
SEXP C_qel_stream_input_bytes(SEXP input);
SEXP C_qel_stream_input_close(SEXP input);
// Linked tables and structure surveys (tables.cpp).
SEXP C_qel_tables_new(SEXP record, SEXP spec, SEXP ns_prefix, SEXP ns_uri,
                      SEXP unplaced, SEXP options, SEXP budget);
SEXP C_qel_tables_feed(SEXP handle, SEXP bytes, SEXP last);
SEXP C_qel_tables_add(SEXP handle, SEXP doc, SEXP nodes);
SEXP C_qel_tables_count(SEXP handle);
SEXP C_qel_tables_take(SEXP handle, SEXP n, SEXP multiple, SEXP keys,
                       SEXP unplaced);
SEXP C_qel_tables_free(SEXP handle);
SEXP C_qel_survey_new(SEXP record, SEXP records, SEXP ns_prefix, SEXP ns_uri,
                      SEXP max_paths, SEXP max_records, SEXP options);
SEXP C_qel_survey_budget(SEXP handle, SEXP budget);
SEXP C_qel_survey_feed(SEXP handle, SEXP bytes, SEXP last);
SEXP C_qel_survey_add(SEXP handle, SEXP doc, SEXP nodes);
SEXP C_qel_survey_result(SEXP handle);
SEXP C_qel_survey_free(SEXP handle);
SEXP C_qel_tables_input_next(SEXP input, SEXP consumer);
SEXP C_qel_survey_pump(SEXP handle, SEXP input);
SEXP C_qel_survey_start(SEXP handle, SEXP source, SEXP threaded);
SEXP C_qel_tables_start(SEXP handle, SEXP settings, SEXP source);
SEXP C_qel_tables_pump(SEXP handle, SEXP input);
SEXP C_qel_tables_drain(SEXP handle);
// Record streams on two threads (stream_pipe.cpp).
//
// The input a worker thread reads itself, decided once for every streaming
// verb: a regular file the engine can open (gzip, bzip2 and xz decoded in
// C) or a raw vector (read in place: keep it alive while the worker runs).
// *in is null for NULL (input pushed from R's thread).  False when source
// is a path C cannot read (not a regular file, or compressed in a format
// without its library here): the caller then reads it on R's thread.
// Raises for anything else.
struct qel_input;
bool rbind_worker_input(SEXP source, qel_input **in);
SEXP C_qel_pipe_new(SEXP record, SEXP fields, SEXP ns, SEXP options,
                    SEXP settings, SEXP source);
SEXP C_qel_pipe_next(SEXP handle, SEXP names, SEXP input);
SEXP C_qel_pipe_drain(SEXP handle, SEXP names);
SEXP C_qel_pipe_count(SEXP handle);
SEXP C_qel_pipe_free(SEXP handle);

// Serialization (write.cpp).
SEXP C_qel_serialize(SEXP doc, SEXP nodes);
SEXP C_qel_preview(SEXP doc, SEXP nodes, SEXP cap, SEXP limit);
SEXP C_qel_write_pieces(SEXP doc, SEXP nodes, SEXP writer);

// Typed record columns (types.cpp).
SEXP C_qel_guess_type(SEXP x);
SEXP C_qel_convert_column(SEXP x, SEXP type);

// Test-harness routines (src/harness/).
SEXP C_qel_event_log(SEXP, SEXP, SEXP, SEXP);
SEXP C_qel_tree_info(SEXP, SEXP);

}  // extern "C"

#endif  // QELML_RBIND_H
