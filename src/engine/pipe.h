// The record pipe: a record stream run by a producer -- a worker thread of
// its own, or the consumer's thread between its calls -- that reads input,
// parses, builds records and evaluates their fields into row batches, and
// a consumer that takes each finished batch.  The shape of simdjson's
// parse_many: one producer, one consumer, two row buffers (the one the
// stream fills and the one handed over), swapped at the hand-over.
//
// What the worker touches is the pipe's producer side: the stream, the
// input, the pushed input buffers and its own scratch.  It calls nothing
// but the engine; the consumer does everything else (in the package: every
// R call) on its own thread.  Requests that need the consumer's thread --
// more input from a source only it can read, the description of an
// encoding -- are events the consumer answers.
//
// Threads: pipe_new, pipe_next, pipe_push, pipe_answer_encoding and
// pipe_free are the consumer's and must not overlap; pipe_cancel and the
// counters may be called from any thread.
#ifndef QELML_ENGINE_PIPE_H
#define QELML_ENGINE_PIPE_H

#include "input.h"
#include "rows.h"

struct qel_pipe;

// A producer other than a record stream (the structure survey): its feed,
// finish, completeness, records so far and failure, each given data.  The
// pipe runs it as it runs a stream, with a sink (held) that never lends.
struct qel_pipe_source {
  void *data;
  qel_status (*feed)(void *data, const char *bytes, uint64_t len);
  qel_status (*finish)(void *data);
  int32_t (*complete)(const void *data);
  uint64_t (*total)(const void *data);
  void (*error)(const void *data, qel_error *out);
  // Sets the parser's encoding hook before the first feed, or null.
  qel_status (*set_encoding_hook)(void *data, qel_encoding_hook hook,
                                  void *hook_data);
};

struct qel_pipe_config {
  // Rows per delivery: every batch handed over holds a multiple of chunk
  // rows, except the last one.
  uint64_t chunk;
  // Rows gathered before a hand-over (rounded down to a multiple of chunk,
  // at least chunk), so that tiny chunks still travel in large batches.
  uint64_t batch_rows;
  // A worker thread (1) or the consumer's own (0).
  int threaded;
  // The worker's stack; 0 takes pipe_default_stack.
  size_t stack_size;
  // An encoding hook run on the consumer's thread (pipe_next answers
  // QEL_PIPE_ENCODING for it), or null: unknown encodings are refused.
  qel_encoding_hook encoding_hook;
  void *encoding_data;
  // A sink that keeps what the stream's records become (the linked tables)
  // instead of rows, or null.  held counts the records it holds; once it
  // holds batch_rows, the producer lends the sink to the consumer
  // (QEL_PIPE_ROWS with an empty batch) and waits until the consumer's next
  // pipe_next before it goes on, so the two never touch the sink at once.
  // At the end the sink's records are the consumer's after QEL_PIPE_END.
  uint64_t (*held)(void *data);
  void *held_data;
  // With held: instead of lending the sink, move its oldest `records` held
  // records (a multiple of chunk, except at the end) into the consumer's
  // batch once the consumer has given the last one back, and go on filling
  // the sink while the consumer reads the batch (QEL_PIPE_ROWS with an
  // empty batch).  So at most two batches exist, as with rows.  The last
  // records are handed over this way too, before QEL_PIPE_END.  A status
  // other than QEL_OK stops the producer with it.
  qel_status (*hand_over)(void *data, uint64_t records);
  // With hand_over, threaded: the records the producer gathers at most
  // while the consumer still holds the last batch; it then waits until the
  // consumer gives it back.  0: up to a hand-over's worth.  Bounds what the
  // two batches hold together while keeping some of the overlap.
  uint64_t busy_rows;
  // The stream belongs to the caller (the sink's owner): pipe_free leaves
  // it, and pipe_new does not free it when it fails.
  int borrow_stream;
  // Runs this source instead of the stream (which is then null); held must
  // be set.  An encoding hook needs the source's set_encoding_hook.  The
  // source stays the caller's.
  const qel_pipe_source *source;
  // Called by pipe_new with held_data and the new pipe before the worker
  // starts, or null: where the sink learns the pipe (say, to stop its
  // evaluations on pipe_cancel_check), so the worker sees it from the start.
  void (*prepare)(void *data, qel_pipe *p);
};

// The worker's stack: the XPath evaluator recurses once per level of an
// expression's nesting (at most QEL_XPATH_MAX_NESTING), each level a few
// hundred bytes, and Expat's callbacks sit below it.  8 MiB is the main
// thread's usual size; macOS gives other threads only 512 KiB by default.
constexpr size_t pipe_default_stack = size_t(8) << 20;

enum qel_pipe_event {
  QEL_PIPE_ROWS,        // a batch is ready: *rows, the consumer's until its
                        // next pipe_next or pipe_free
  QEL_PIPE_NEED_INPUT,  // push input (pushed input only)
  QEL_PIPE_ENCODING,  // run the hook on *name, *map, then pipe_answer_encoding
  QEL_PIPE_WAIT,      // nothing within the timeout; ask again
  QEL_PIPE_END        // finished: pipe_status says how
};

// Creates a pipe over stream and input, both owned by the pipe from now on
// (freed by pipe_free even when this fails).  A null input means pushed
// input: the consumer hands over buffers with pipe_push when asked.  In
// threaded mode the worker starts here.  QEL_ERR_MEMORY, or
// QEL_ERR_INTERNAL when no thread could be started (*out null).
QEL_INTERNAL qel_status pipe_new(qel_pipe **out, qel_stream *stream,
                                 qel_input *input,
                                 const qel_pipe_config *config);

// Waits at most timeout_ms for the next event, first taking back the batch
// the last QEL_PIPE_ROWS lent.
QEL_INTERNAL qel_pipe_event pipe_next(qel_pipe *p, uint32_t timeout_ms,
                                      const qel_rows **rows);

// The request behind the last QEL_PIPE_ENCODING.
QEL_INTERNAL void pipe_encoding_request(qel_pipe *p, const char **name,
                                        qel_encoding_map **map);
QEL_INTERNAL void pipe_answer_encoding(qel_pipe *p, qel_status status);

// Pushes len bytes (copied), and with last the end of the input.
// QEL_ERR_MEMORY when the copy could not be made (the pipe then fails).
QEL_INTERNAL qel_status pipe_push(qel_pipe *p, const char *data, uint64_t len,
                                  bool last);

// Asks the producer to stop at its next check; it ends with
// QEL_ERR_CANCELLED.  Any thread, any time.
QEL_INTERNAL void pipe_cancel(qel_pipe *p);

// After QEL_PIPE_END: QEL_DONE, or the stream's failure (*error filled as
// qel_stream_error does), or a failed read of the input (*input_failed set,
// input_message in *error's message).
QEL_INTERNAL qel_status pipe_status(const qel_pipe *p, qel_error *error,
                                    bool *input_failed);

// After QEL_PIPE_END: where the stream's record failed (stream_fault_site);
// all 0 for a source other than a stream, or when nothing failed there.
QEL_INTERNAL void pipe_fault_site(const qel_pipe *p, qel_fault_site *site);

// Input bytes taken so far (compressed bytes for a compressed file, pushed
// bytes for pushed input) and rows completed so far; any thread.
QEL_INTERNAL uint64_t pipe_bytes(const qel_pipe *p);
QEL_INTERNAL uint64_t pipe_rows(const qel_pipe *p);

// Whether the document's root element has ended (qel_stream_complete of
// the stream after the producer's last feed); any thread.
QEL_INTERNAL int32_t pipe_complete(const qel_pipe *p);

// Whether pipe_cancel was called: a qel_cancel_check for the evaluators
// the producer runs (data is the pipe); any thread.
QEL_INTERNAL int32_t pipe_cancel_check(void *data);

// The chunk the pipe was made with.
QEL_INTERNAL uint64_t pipe_chunk(const qel_pipe *p);

// Stops the worker (cancel, wake, join), then frees stream, input and
// batches.  Null is ignored.
QEL_INTERNAL void pipe_free(qel_pipe *p);

#endif  // QELML_ENGINE_PIPE_H
