// The record pipe: one producer (a worker thread, or the consumer's own
// thread between its calls) that turns input into row batches, and one
// consumer that takes them.  Both modes run the same producer steps, so
// the batches -- and everything made of them -- are identical.
//
// Hand-over: the stream fills its own row buffers; when it holds enough
// rows (a multiple of the chunk), the producer waits until the one hand-over
// slot is free, swaps the rows into it and posts it.  So at most two
// batches exist: the one filling and the one the consumer holds.  A sink
// with hand_over (the linked tables) moves its records into the consumer's
// batch the same way; busy_rows bounds how far it runs ahead meanwhile.
//
// The worker is joined on every exit path: pipe_free cancels, wakes every
// wait and joins before it frees anything the worker could touch.
#include "pipe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "thread.h"

namespace {

constexpr uint64_t piece_size = 65536;      // read from an input at a time
constexpr uint64_t inline_slice = 1 << 20;  // fed before an inline WAIT
constexpr uint32_t queue_cap = 2;           // pushed buffers waiting

struct pushed {
  char *data;
  uint64_t len;
};

enum class step_result {
  fed,
  hand_over,
  final_hand_over,
  need_input,
  pause,  // enough gathered while the consumer holds the last batch
  done
};

}  // namespace

struct qel_pipe {
  // Fixed at creation.
  qel_stream *stream;
  qel_input *input;
  qel_pipe_config config;
  uint64_t hand_rows;  // rows held before a hand-over

  // The producer's own.
  char *piece;
  bool finished;    // the stream has been finished or has failed
  uint64_t hand_n;  // rows of the pending hand-over
  uint64_t fed_since_wait;

  // Shared, under mu.
  std::mutex mu;
  std::condition_variable to_worker;
  std::condition_variable to_consumer;
  qel_rows slot;
  bool slot_full;
  bool slot_lent;
  pushed queue[queue_cap];
  uint32_t queue_head;
  uint32_t queue_count;
  bool input_ended;
  bool done;
  // An encoding request: asked by the worker, answered by the consumer.
  bool enc_asked;
  bool enc_seen;
  bool enc_answered;
  const char *enc_name;
  qel_encoding_map *enc_map;
  qel_status enc_status;

  // The outcome, written by the producer before done.
  qel_status status;
  bool input_failed;
  qel_error error;

  std::atomic<bool> cancel;
  std::atomic<bool> busy;  // slot_full, readable without the lock
  std::atomic<uint64_t> bytes;
  std::atomic<uint64_t> rows;
  std::atomic<int32_t> complete;

  bool started;
  qel_thread thread;
};

namespace {

// --- The producer's steps ----------------------------------------------------

void record_outcome(qel_pipe *p, qel_status st) {
  p->finished = true;
  p->status = st;
  if (p->config.source)
    p->config.source->error(p->config.source->data, &p->error);
  else
    qel_stream_error(p->stream, &p->error);
  if (st == QEL_ERR_CANCELLED && p->error.status == QEL_OK) {
    p->error.status = QEL_ERR_CANCELLED;
    qel_set_message(&p->error, qel_status_string(QEL_ERR_CANCELLED));
  }
}

void record_input_failure(qel_pipe *p) {
  p->finished = true;
  p->input_failed = true;
  p->status = QEL_ERR_INVALID_ARGUMENT;
  std::memset(&p->error, 0, sizeof p->error);
  p->error.status = QEL_ERR_INVALID_ARGUMENT;
  p->error.byte_offset = 0;
  qel_set_message(&p->error, input_message(p->input));
}

// Feeds bytes; false when the stream failed (the outcome is recorded).
bool feed(qel_pipe *p, const char *data, uint64_t len) {
  const qel_pipe_source *src = p->config.source;
  const qel_status st = src ? src->feed(src->data, data, len)
                            : qel_stream_feed(p->stream, data, len);
  p->rows.store(src ? src->total(src->data) : qel_stream_total(p->stream),
                std::memory_order_relaxed);
  p->complete.store(
      src ? src->complete(src->data) : qel_stream_complete(p->stream),
      std::memory_order_release);
  p->fed_since_wait += len;
  if (st != QEL_OK) {
    record_outcome(p, st);
    return false;
  }
  return true;
}

void finish(qel_pipe *p) {
  const qel_pipe_source *src = p->config.source;
  const qel_status st =
      src ? src->finish(src->data) : qel_stream_finish(p->stream);
  p->rows.store(src ? src->total(src->data) : qel_stream_total(p->stream),
                std::memory_order_relaxed);
  // The root may end only now: input held back while a long token was
  // pending is parsed by the finish.
  p->complete.store(
      src ? src->complete(src->data) : qel_stream_complete(p->stream),
      std::memory_order_release);
  record_outcome(p, st);
}

// Takes the front pushed buffer; in threaded mode the caller holds mu.
bool pop_pushed(qel_pipe *p, pushed *out) {
  if (p->queue_count == 0) return false;
  *out = p->queue[p->queue_head];
  p->queue[p->queue_head] = {nullptr, 0};
  p->queue_head = (p->queue_head + 1) % queue_cap;
  --p->queue_count;
  return true;
}

// Rows (or the sink's records) held by the stream.
uint64_t held_now(qel_pipe *p) {
  return p->config.held ? p->config.held(p->config.held_data)
                        : qel_stream_rows(p->stream);
}

// Whether the sink is lent to the consumer rather than handed over.
bool lends(const qel_pipe *p) { return p->config.held && !p->config.hand_over; }

// One step of the producer.  locked_pop takes the next pushed buffer
// (under the lock in threaded mode).
template <typename Pop>
step_result step(qel_pipe *p, Pop locked_pop) {
  if (p->finished) {
    // A lent sink's last records are the consumer's after the end; a
    // swapped one hands them over.
    const bool more = p->config.hand_over ? held_now(p) != 0
                      : p->config.held    ? false
                                          : qel_stream_rows(p->stream) != 0;
    return more ? step_result::final_hand_over : step_result::done;
  }
  if (p->cancel.load(std::memory_order_relaxed)) {
    record_outcome(p, QEL_ERR_CANCELLED);
    return step(p, locked_pop);
  }
  const uint64_t held = held_now(p);
  if (held >= p->hand_rows) {
    p->hand_n = lends(p) ? held : held - held % p->config.chunk;
    return step_result::hand_over;
  }
  if (p->config.hand_over && p->config.busy_rows &&
      held >= p->config.busy_rows && p->busy.load(std::memory_order_acquire))
    return step_result::pause;
  if (p->input) {
    const int64_t n = input_read(p->input, p->piece, piece_size);
    p->bytes.store(input_consumed(p->input), std::memory_order_relaxed);
    if (n < 0) {
      record_input_failure(p);
    } else if (n == 0) {
      finish(p);
    } else {
      feed(p, p->piece, static_cast<uint64_t>(n));
    }
    return step_result::fed;
  }
  pushed buf{nullptr, 0};
  bool ended = false;
  if (!locked_pop(&buf, &ended)) {
    if (!ended) return step_result::need_input;
    finish(p);
    return step_result::fed;
  }
  feed(p, buf.data, buf.len);
  qel_mem_free(buf.data);
  return step_result::fed;
}

// Moves the pending rows (or the sink's records) into the (free) slot or
// the consumer's batch; false when that failed.  A lent sink stays where
// it is: the slot stays empty.
bool fill_slot(qel_pipe *p, uint64_t n) {
  if (lends(p)) return true;
  const qel_status st = p->config.hand_over
                            ? p->config.hand_over(p->config.held_data, n)
                            : stream_take_rows(p->stream, n, &p->slot);
  if (st != QEL_OK && !p->finished) record_outcome(p, st);
  return st == QEL_OK;
}

// What the last hand-over moves: every row or record still held.
uint64_t final_n(qel_pipe *p) {
  return p->config.held ? held_now(p) : qel_stream_rows(p->stream);
}

// --- Threaded mode ---------------------------------------------------------

void run_worker(qel_pipe *p) {
  auto pop = [p](pushed *out, bool *ended) {
    std::lock_guard<std::mutex> lock(p->mu);
    *ended = p->input_ended;
    const bool got = pop_pushed(p, out);
    if (got) p->to_consumer.notify_one();  // room for read-ahead
    return got;
  };
  for (;;) {
    const step_result r = step(p, pop);
    if (r == step_result::fed) continue;
    if (r == step_result::need_input) {
      std::unique_lock<std::mutex> lock(p->mu);
      p->to_consumer.notify_one();
      p->to_worker.wait(lock, [p] {
        return p->queue_count > 0 || p->input_ended ||
               p->cancel.load(std::memory_order_relaxed);
      });
      continue;
    }
    if (r == step_result::done) break;
    if (r == step_result::pause) {
      std::unique_lock<std::mutex> lock(p->mu);
      p->to_worker.wait(lock, [p] {
        return !p->slot_full || p->cancel.load(std::memory_order_relaxed);
      });
      continue;
    }
    const bool last = r == step_result::final_hand_over;
    const uint64_t n = last ? final_n(p) : p->hand_n;
    bool held_by_consumer;
    {
      std::unique_lock<std::mutex> lock(p->mu);
      p->to_worker.wait(lock, [p] {
        return !p->slot_full || p->cancel.load(std::memory_order_relaxed);
      });
      held_by_consumer = p->slot_full;
    }
    if (held_by_consumer) {
      // Cancelled while the consumer held the slot: stop here.
      if (!p->finished) record_outcome(p, QEL_ERR_CANCELLED);
      break;
    }
    // The slot is free: the consumer does not touch it until it is posted.
    const bool ok = fill_slot(p, n);
    {
      std::unique_lock<std::mutex> lock(p->mu);
      if (ok && (p->slot.n_rows > 0 || p->config.held)) {
        p->slot_full = true;
        p->busy.store(true, std::memory_order_release);
      }
      p->to_consumer.notify_one();
      if (lends(p)) {
        // The sink is the consumer's until it asks for the next event.
        p->to_worker.wait(lock, [p] {
          return !p->slot_full || p->cancel.load(std::memory_order_relaxed);
        });
        if (p->slot_full) {
          lock.unlock();
          if (!p->finished) record_outcome(p, QEL_ERR_CANCELLED);
          break;
        }
      }
    }
    // After a failed hand-over (recorded) the rest goes as the last batch.
    if (last) break;
  }
  std::lock_guard<std::mutex> lock(p->mu);
  p->done = true;
  p->to_consumer.notify_one();
}

// The hook the worker's parser calls: asks the consumer and waits.
qel_status proxy_hook(void *data, const char *name, qel_encoding_map *map) {
  qel_pipe *p = static_cast<qel_pipe *>(data);
  if (!p->config.threaded)
    return p->config.encoding_hook(p->config.encoding_data, name, map);
  std::unique_lock<std::mutex> lock(p->mu);
  p->enc_name = name;
  p->enc_map = map;
  p->enc_answered = false;
  p->enc_seen = false;
  p->enc_asked = true;
  p->to_consumer.notify_one();
  p->to_worker.wait(lock, [p] {
    return p->enc_answered || p->cancel.load(std::memory_order_relaxed);
  });
  p->enc_asked = false;
  return p->enc_answered ? p->enc_status : qel_status{QEL_ERR_CANCELLED};
}

void worker_main(void *arg) { run_worker(static_cast<qel_pipe *>(arg)); }

qel_pipe_event next_threaded(qel_pipe *p, uint32_t timeout_ms,
                             const qel_rows **rows) {
  std::unique_lock<std::mutex> lock(p->mu);
  if (p->slot_lent) {
    p->slot_lent = false;
    p->slot_full = false;
    p->busy.store(false, std::memory_order_release);
    p->to_worker.notify_one();
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (p->slot_full) {
      p->slot_lent = true;
      *rows = &p->slot;
      return QEL_PIPE_ROWS;
    }
    if (p->enc_asked && !p->enc_seen) {
      p->enc_seen = true;
      return QEL_PIPE_ENCODING;
    }
    if (p->done) return QEL_PIPE_END;
    if (!p->input && !p->input_ended && p->queue_count < queue_cap)
      return QEL_PIPE_NEED_INPUT;
    if (p->to_consumer.wait_until(lock, deadline) == std::cv_status::timeout)
      return QEL_PIPE_WAIT;
  }
}

// --- Inline mode -----------------------------------------------------------

qel_pipe_event next_inline(qel_pipe *p, uint32_t timeout_ms,
                           const qel_rows **rows) {
  p->slot_lent = false;
  p->slot_full = false;
  auto pop = [p](pushed *out, bool *ended) {
    *ended = p->input_ended;
    return pop_pushed(p, out);
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  p->fed_since_wait = 0;
  for (;;) {
    if (p->done) return QEL_PIPE_END;
    const step_result r = step(p, pop);
    if (r == step_result::need_input) return QEL_PIPE_NEED_INPUT;
    if (r == step_result::done) {
      p->done = true;
      return QEL_PIPE_END;
    }
    if (r == step_result::fed) {
      if (p->fed_since_wait >= inline_slice ||
          std::chrono::steady_clock::now() >= deadline)
        return QEL_PIPE_WAIT;
      continue;
    }
    const bool last = r == step_result::final_hand_over;
    const bool ok = fill_slot(p, last ? final_n(p) : p->hand_n);
    if (last) p->done = true;
    if (ok && (p->slot.n_rows > 0 || p->config.held)) {
      p->slot_full = p->slot_lent = true;
      *rows = &p->slot;
      return QEL_PIPE_ROWS;
    }
  }
}

}  // namespace

qel_status pipe_new(qel_pipe **out, qel_stream *stream, qel_input *input,
                    const qel_pipe_config *config) {
  const bool bad_source =
      config && config->source &&
      (stream || !config->held ||
       (config->encoding_hook && !config->source->set_encoding_hook));
  if (!out || !config || (!stream && !config->source) || bad_source ||
      config->chunk == 0) {
    if (out) *out = nullptr;
    if (!config || !config->borrow_stream) qel_stream_free(stream);
    input_close(input);
    return QEL_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  void *mem = qel_mem_alloc(sizeof(qel_pipe));
  char *piece =
      input ? static_cast<char *>(qel_mem_alloc(piece_size)) : nullptr;
  if (!mem || (input && !piece)) {
    qel_mem_free(mem);
    qel_mem_free(piece);
    if (!config->borrow_stream) qel_stream_free(stream);
    input_close(input);
    return QEL_ERR_MEMORY;
  }
  qel_pipe *p = new (mem) qel_pipe();
  p->stream = stream;
  p->input = input;
  p->config = *config;
  p->piece = piece;
  const uint64_t chunk = config->chunk;
  uint64_t want = config->batch_rows > chunk ? config->batch_rows : chunk;
  p->hand_rows = want - want % chunk;
  p->status = QEL_OK;
  p->cancel.store(false);
  p->busy.store(false);
  p->bytes.store(0);
  p->rows.store(0);
  p->complete.store(0);
  if (config->encoding_hook) {
    // Cannot fail on a stream that has not been fed; one that has been
    // keeps the hook it had (its encoding is known by then).
    if (config->source)
      config->source->set_encoding_hook(config->source->data, proxy_hook, p);
    else
      qel_stream_set_encoding_hook(stream, proxy_hook, p);
  }
  if (config->prepare) config->prepare(config->held_data, p);
  // The worker's evaluations of a stream the pipe owns stop on pipe_cancel,
  // so that a long one does not hold up the join.
  if (config->threaded && stream && !config->borrow_stream)
    stream_set_cancel(stream, pipe_cancel_check, p);
  if (config->threaded) {
    const size_t stack =
        config->stack_size ? config->stack_size : pipe_default_stack;
    if (!qel_thread_start(&p->thread, worker_main, p, stack)) {
      pipe_free(p);
      return QEL_ERR_INTERNAL;
    }
    p->started = true;
  }
  *out = p;
  return QEL_OK;
}

qel_pipe_event pipe_next(qel_pipe *p, uint32_t timeout_ms,
                         const qel_rows **rows) {
  *rows = nullptr;
  return p->config.threaded ? next_threaded(p, timeout_ms, rows)
                            : next_inline(p, timeout_ms, rows);
}

void pipe_encoding_request(qel_pipe *p, const char **name,
                           qel_encoding_map **map) {
  std::lock_guard<std::mutex> lock(p->mu);
  *name = p->enc_name;
  *map = p->enc_map;
}

void pipe_answer_encoding(qel_pipe *p, qel_status status) {
  std::lock_guard<std::mutex> lock(p->mu);
  p->enc_status = status;
  p->enc_answered = true;
  p->to_worker.notify_one();
}

qel_status pipe_push(qel_pipe *p, const char *data, uint64_t len, bool last) {
  char *copy = nullptr;
  if (len) {
    copy = static_cast<char *>(qel_mem_alloc(static_cast<size_t>(len)));
    if (!copy) {
      pipe_cancel(p);
      return QEL_ERR_MEMORY;
    }
    std::memcpy(copy, data, static_cast<size_t>(len));
  }
  std::lock_guard<std::mutex> lock(p->mu);
  if (copy) {
    if (p->queue_count == queue_cap) {
      qel_mem_free(copy);
      return QEL_ERR_INVALID_ARGUMENT;
    }
    p->queue[(p->queue_head + p->queue_count) % queue_cap] = {copy, len};
    ++p->queue_count;
    p->bytes.fetch_add(len, std::memory_order_relaxed);
  }
  if (last) p->input_ended = true;
  p->to_worker.notify_one();
  return QEL_OK;
}

void pipe_cancel(qel_pipe *p) {
  if (!p) return;
  p->cancel.store(true);
  // Taking the lock orders the flag before any wait's next check.
  std::lock_guard<std::mutex> lock(p->mu);
  p->to_worker.notify_all();
}

qel_status pipe_status(const qel_pipe *p, qel_error *error,
                       bool *input_failed) {
  if (error) *error = p->error;
  if (input_failed) *input_failed = p->input_failed;
  return p->status;
}

void pipe_fault_site(const qel_pipe *p, qel_fault_site *site) {
  *site = qel_fault_site{};
  if (p->finished && p->stream && !p->config.source)
    stream_fault_site(p->stream, site);
}

uint64_t pipe_bytes(const qel_pipe *p) {
  return p->bytes.load(std::memory_order_relaxed);
}

uint64_t pipe_rows(const qel_pipe *p) {
  return p->rows.load(std::memory_order_relaxed);
}

uint64_t pipe_chunk(const qel_pipe *p) { return p->config.chunk; }

int32_t pipe_cancel_check(void *data) {
  return static_cast<qel_pipe *>(data)->cancel.load(std::memory_order_relaxed)
             ? 1
             : 0;
}

int32_t pipe_complete(const qel_pipe *p) {
  return p->complete.load(std::memory_order_acquire);
}

void pipe_free(qel_pipe *p) {
  if (!p) return;
  if (p->started) {
    pipe_cancel(p);
    qel_thread_join(&p->thread);
    p->started = false;
  }
  for (uint32_t i = 0; i < queue_cap; ++i) qel_mem_free(p->queue[i].data);
  rows_free(&p->slot);
  if (!p->config.borrow_stream) qel_stream_free(p->stream);
  input_close(p->input);
  qel_mem_free(p->piece);
  p->~qel_pipe();
  qel_mem_free(p);
}
