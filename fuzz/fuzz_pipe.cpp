// Fuzz target for the record pipe (src/engine/pipe.cpp): a stream, linked
// tables (lent or swapped) or the survey run on a worker thread or inline.
//
// Input layout: 24 control bytes, then the document.
//   bytes 0-15:  the record path and one or two fields (fuzz_gen.h)
//   byte 16:     chunk: 1 to 8, or 1,000 from 0xF0
//   byte 17:     batch_rows: 0 to 15
//   byte 18:     pushed input in pieces of 1 to 97 bytes from 0x40; below,
//                the input is read from memory by the worker
//   byte 19:     cancel after this many batches (modulo 4; 0 never)
//   byte 20:     free the pipe after this many batches (modulo 4; 0 never)
//   byte 21:     bit 0 forced allocation failures; bits 1-2 what runs: the
//                record stream, tables lent to the consumer, tables handed
//                over in batches, the survey; bit 3 an encoding hook that
//                knows "x-fuzz" (Latin-1 by another name); bit 4 busy_rows
//                (swapped tables); bit 5 the failure pass threaded too
//
// Oracles: without cancel or release, the threaded and the inline pipe give
// the same batches (sizes and rows) as each other, every batch but the last
// a multiple of the chunk, and the same rows, status and error record as
// the stream (tables, survey) fed directly; with a cancel or an early
// release, the rows delivered are a beginning of those and the status
// QEL_ERR_CANCELLED or the direct one; nothing is left allocated and every
// forced allocation failure ends the run with QEL_ERR_MEMORY.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_gen.h"
#include "pipe.h"
#include "tables.h"

namespace {

// Selected by bits 1-2 of control byte 21: kRows drives a qel_stream, kLent and kSwapped drive a
// qel_tables, and kSurvey drives a qel_survey.
enum Mode { kRows = 0, kLent = 1, kSwapped = 2, kSurvey = 3 };

// What to run, shared by the direct run and every pipe run so that they build identical objects;
// names points at the caller's Names, which must outlive every stream built from it.
struct Setup {
  Mode mode;
  const fuzzgen::Names *names;
  std::string record;
  std::vector<std::string> fields;
  qel_options opt;
  bool hook;
};

// How the pipe is driven: piece 0 means the worker reads the document from memory, otherwise it is
// pushed in pieces of that many bytes; cancel_after and release_after count delivered batches, and
// 0 means never.
struct How {
  bool threaded = true;
  uint64_t chunk = 1, batch_rows = 0;
  size_t piece = 0;
  int cancel_after = 0, release_after = 0;
  bool busy = false;
};

// lines has three lists: rows mode uses only the first, the tables modes use one per table, and
// the survey puts its paths in the first and its record total in the second; released marks a pipe
// freed before its end.
struct Outcome {
  std::vector<std::vector<std::string>> lines;  // per table (rows: one)
  std::vector<uint64_t> batches;
  qel_status status = QEL_OK;
  qel_error error{};
  bool input_failed = false;
  bool released = false;
};

// Accepts only "x-fuzz" and maps each byte to the code point of the same value; any other name is
// refused with QEL_ERR_ENCODING. The same function serves as the stream hook and answers the
// pipe's encoding requests.
qel_status hook(void *, const char *name, qel_encoding_map *map) {
  if (strcmp(name, "x-fuzz") != 0) return QEL_ERR_ENCODING;
  for (int b = 0; b < 256; ++b) map->map[b] = b;
  return QEL_OK;
}

// Returns null when qel_stream_new refuses; callers treat that as a refused record path in the
// direct run. The single binding from names gives the record path and fields the prefix qz9.
qel_stream *new_stream(const Setup &s) {
  std::vector<const char *> f;
  for (const std::string &x : s.fields) f.push_back(x.c_str());
  qel_stream *st = nullptr;
  qel_error e;
  qel_stream_new(&st, s.record.c_str(), f.data(), (uint32_t)f.size(),
                 s.names->prefix_c, s.names->uri_c, 1, &s.opt, &e);
  return st;
}

// Two specs: the first carries the generated fields and has no parent (QEL_NONE); the second
// selects child elements "*" under spec 0 with the fields "." and "@*".
qel_tables *new_tables(const Setup &s) {
  std::vector<const char *> f;
  for (const std::string &x : s.fields) f.push_back(x.c_str());
  static const char *child_fields[] = {".", "@*"};
  const qel_table_spec specs[] = {
      {nullptr, QEL_NONE, (uint32_t)f.size(), f.data(), nullptr},
      {"*", 0, 2, child_fields, nullptr},
  };
  qel_tables *t = nullptr;
  qel_error e;
  qel_tables_new(&t, s.record.c_str(), specs, 2, s.names->prefix_c,
                 s.names->uri_c, 1, QEL_TABLES_UNPLACED, &s.opt, &e);
  return t;
}

qel_survey *new_survey(const Setup &s) {
  qel_survey *sv = nullptr;
  qel_error e;
  qel_survey_new(&sv, s.record.c_str(), 0, nullptr, nullptr, 0, 1000, 0, &s.opt,
                 &e);
  return sv;
}

// Builds the same "|cell|cell" line as take_stream_rows, writing kAbsent for a cell whose length
// is absent_len, so pipe lines and direct lines compare equal; each present cell's stored hash
// must match rows_hash of its bytes.
std::string render(const qel_rows *r, uint64_t row) {
  std::string out;
  for (uint32_t f = 0; f < r->n_fields; ++f) {
    const qel_row_cell *c = rows_cell(r, row, f);
    out += "|";
    if (c->len == absent_len) {
      out += fuzzgen::kAbsent;
    } else {
      out.append(r->values.data + c->off, c->len);
      CHECK(c->hash == rows_hash(r->values.data + c->off, c->len));
    }
  }
  return out;
}

// Reads every row the stream holds after feeding, one line per row, in the format render uses for
// pipe batches.
void take_stream_rows(qel_stream *s, uint32_t nf, Outcome *o) {
  for (uint64_t i = 0; i < qel_stream_rows(s); ++i) {
    std::string line;
    for (uint32_t f = 0; f < nf; ++f) {
      qel_slice v;
      line += "|";
      if (qel_stream_value(s, i, f, &v))
        line.append(v.data, v.len);
      else
        line += fuzzgen::kAbsent;
    }
    o->lines[0].push_back(line);
  }
}

// Takes n held records of t (all with UINT64_MAX) as lines, then drops them.
void take_records(qel_tables *t, uint64_t n, Outcome *o) {
  // Reads three tables, although new_tables declares two specs.
  for (uint32_t table = 0; table < 3; ++table) {
    const uint64_t rows = qel_tables_rows(t, table, n);
    for (uint64_t i = 0; i < rows; ++i) {
      uint64_t id = 0, parent = 0, record = 0;
      CHECK(qel_tables_row(t, table, i, &id, &parent, &record));
      std::string line = std::to_string(id) + "/" + std::to_string(parent);
      // Fields 0 to 2 are always written, even when empty; past them the loop stops at the first
      // field with no values, each value wrapped in angle brackets.
      for (uint32_t f = 0;; ++f) {
        const uint64_t count = qel_tables_count(t, table, i, f);
        qel_slice v;
        if (count == 0 && !qel_tables_value(t, table, i, f, 0, &v) && f >= 3)
          break;
        line += "|";
        for (uint64_t k = 0; k < count; ++k) {
          CHECK(qel_tables_value(t, table, i, f, k, &v));
          line += "<" + std::string(v.data, v.len) + ">";
        }
      }
      o->lines[table].push_back(line);
    }
  }
  // Dropping the copied records means a later call sees only records that arrived since.
  qel_tables_drop(t, n);
}

// One line per surveyed path in lines[0], then the total record count as the single entry of
// lines[1].
void take_survey(qel_survey *sv, Outcome *o) {
  for (uint64_t i = 0; i < qel_survey_count(sv); ++i) {
    qel_survey_path p;
    CHECK(qel_survey_path_at(sv, i, &p));
    o->lines[0].push_back(
        std::to_string(p.parent) + " " + std::to_string(p.kind) + " " +
        std::string(p.name.local.data, p.name.local.len) + " " +
        std::to_string(p.count) + " " + std::to_string(p.max_per_record) + " " +
        std::to_string(p.with_text) + " " + std::to_string(p.types) + " " +
        std::string(p.example.data, p.example.len));
  }
  o->lines[1].push_back(std::to_string(qel_survey_records(sv)));
}

// The same work without the pipe, fed whole on this thread.
Outcome direct(const Setup &s, const char *doc, size_t len) {
  Outcome o;
  o.lines.resize(3);
  if (s.mode == kRows) {
    qel_stream *st = new_stream(s);
    if (!st) {
      // QEL_ERR_INVALID_ARGUMENT here tells the entry point that the setup was refused and no pipe
      // run is needed.
      o.status = QEL_ERR_INVALID_ARGUMENT;  // the record path was refused
      return o;
    }
    if (s.hook) qel_stream_set_encoding_hook(st, hook, nullptr);
    o.status = qel_stream_feed(st, doc, len);
    // finish runs only after a successful feed, so a feed failure keeps its own status.
    if (o.status == QEL_OK) o.status = qel_stream_finish(st);
    // Rows are taken even after a failure, so the partial rows of a failed parse are compared too.
    take_stream_rows(st, (uint32_t)s.fields.size(), &o);
    qel_stream_error(st, &o.error);
    qel_stream_free(st);
  } else if (s.mode == kSurvey) {
    qel_survey *sv = new_survey(s);
    if (!sv) {
      o.status = QEL_ERR_INVALID_ARGUMENT;
      return o;
    }
    if (s.hook) survey_set_encoding_hook(sv, hook, nullptr);
    o.status = qel_survey_feed(sv, doc, len);
    if (o.status == QEL_OK) o.status = qel_survey_finish(sv);
    take_survey(sv, &o);
    qel_survey_error(sv, &o.error);
    qel_survey_free(sv);
  } else {
    qel_tables *t = new_tables(s);
    if (!t) {
      o.status = QEL_ERR_INVALID_ARGUMENT;
      return o;
    }
    if (s.hook) qel_stream_set_encoding_hook(tables_stream(t), hook, nullptr);
    o.status = qel_tables_feed(t, doc, len);
    if (o.status == QEL_OK) o.status = qel_tables_finish(t);
    take_records(t, UINT64_MAX, &o);
    qel_tables_error(t, &o.error);
    qel_tables_free(t);
  }
  return o;
}

// Owns the objects the pipe drives; batch is the second tables object that swapped mode fills
// through hand_over.
struct Sink {
  qel_tables *t = nullptr;
  qel_tables *batch = nullptr;
  qel_survey *sv = nullptr;
};

// The pipe's count of records the tables hold; the survey holds none, hence never_held.
uint64_t held_records(void *data) {
  return qel_tables_records(static_cast<Sink *>(data)->t);
}
uint64_t never_held(void *) { return 0; }
qel_status hand_over(void *data, uint64_t records) {
  Sink *s = static_cast<Sink *>(data);
  return tables_hand_over(s->t, s->batch, records);
}

// Adapters that present the survey to the pipe as a source in place of a stream.
qel_status sv_feed(void *d, const char *b, uint64_t n) {
  return qel_survey_feed(static_cast<qel_survey *>(d), b, n);
}
qel_status sv_finish(void *d) {
  return qel_survey_finish(static_cast<qel_survey *>(d));
}
int32_t sv_complete(const void *d) {
  return qel_survey_complete(static_cast<const qel_survey *>(d));
}
uint64_t sv_total(const void *d) {
  return qel_survey_records(static_cast<const qel_survey *>(d));
}
void sv_error(const void *d, qel_error *out) {
  qel_survey_error(static_cast<const qel_survey *>(d), out);
}
qel_status sv_hook(void *d, qel_encoding_hook h, void *hd) {
  return survey_set_encoding_hook(static_cast<qel_survey *>(d), h, hd);
}

void free_sink(Sink *k) {
  qel_tables_free(k->t);
  qel_tables_free(k->batch);
  qel_survey_free(k->sv);
}

Outcome run_pipe(const Setup &s, const How &how, const char *doc, size_t len) {
  Outcome o;
  o.lines.resize(3);
  Sink sink;
  qel_stream *stream = nullptr;
  qel_pipe_config config{};
  config.chunk = how.chunk;
  config.batch_rows = how.batch_rows;
  config.threaded = how.threaded ? 1 : 0;
  if (s.hook) config.encoding_hook = hook;
  qel_pipe_source source{};
  if (s.mode == kRows) {
    stream = new_stream(s);
    if (!stream) {
      // The direct run already accepted this setup, so a refusal here is counted as an allocation
      // failure, which the forced-failure pass expects.
      o.status = QEL_ERR_MEMORY;
      return o;
    }
  } else if (s.mode == kSurvey) {
    sink.sv = new_survey(s);
    if (!sink.sv) {
      o.status = QEL_ERR_MEMORY;
      return o;
    }
    source = {sink.sv,  sv_feed,  sv_finish, sv_complete,
              sv_total, sv_error, sv_hook};
    config.source = &source;
    config.held = never_held;
    config.held_data = &sink;
  } else {
    sink.t = new_tables(s);
    if (!sink.t || (s.mode == kSwapped &&
                    tables_batch_new(sink.t, &sink.batch) != QEL_OK)) {
      free_sink(&sink);
      o.status = QEL_ERR_MEMORY;
      return o;
    }
    // The stream belongs to the tables; borrow_stream tells the pipe it must not own it.
    stream = tables_stream(sink.t);
    config.held = held_records;
    config.held_data = &sink;
    config.borrow_stream = 1;
    if (s.mode == kSwapped) {
      config.hand_over = hand_over;
      if (how.busy) config.busy_rows = how.chunk;
    } else {
      // Lent mode asks the pipe for single records and lets batch_rows carry the chunk, so a lent
      // batch holds at least how.chunk records.
      config.chunk = 1;
      config.batch_rows = how.chunk;
    }
    // Gives the tables the pipe's cancel check, so pipe_cancel can reach a parse already running
    // inside the tables.
    config.prepare = [](void *data, qel_pipe *pipe) {
      qel_tables_set_cancel(static_cast<Sink *>(data)->t, pipe_cancel_check,
                            pipe);
    };
  }
  qel_input *in = nullptr;
  // With pieces in use no input is opened; the pipe asks for data with QEL_PIPE_NEED_INPUT and
  // receives it from pipe_push.
  if (how.piece == 0 && input_open_memory(&in, doc, len) != QEL_OK) {
    // A stream built for rows mode is this function's own, unlike a borrowed tables stream, and is
    // freed here.
    if (!config.borrow_stream) qel_stream_free(stream);
    free_sink(&sink);
    o.status = QEL_ERR_MEMORY;
    return o;
  }
  qel_pipe *p = nullptr;
  const qel_status made = pipe_new(&p, stream, in, &config);
  if (made != QEL_OK) {
    CHECK(p == nullptr);
    free_sink(&sink);
    o.status = made;
    return o;
  }
  // In lent mode this is 1, not how.chunk.
  CHECK(pipe_chunk(p) == config.chunk);
  size_t pushed = 0;
  int batches = 0;
  bool short_taken = false;
  for (;;) {
    const qel_rows *rows = nullptr;
    const qel_pipe_event ev = pipe_next(p, 1000, &rows);
    if (ev == QEL_PIPE_WAIT) continue;
    if (ev == QEL_PIPE_END) break;
    // An encoding name the pipe cannot resolve is answered on this thread with the same hook.
    if (ev == QEL_PIPE_ENCODING) {
      const char *name = nullptr;
      qel_encoding_map *map = nullptr;
      pipe_encoding_request(p, &name, &map);
      pipe_answer_encoding(p, hook(nullptr, name, map));
      continue;
    }
    if (ev == QEL_PIPE_NEED_INPUT) {
      CHECK(how.piece != 0);
      // The last piece is flagged as final when it reaches len; an empty document gets one empty
      // final push.
      const size_t n = std::min(how.piece, len - pushed);
      if (pipe_push(p, doc + pushed, n, pushed + n == len) != QEL_OK) {
        // Only a forced allocation failure refuses a push; the pipe then
        // fails with it.
        pipe_free(p);
        free_sink(&sink);
        o.status = QEL_ERR_MEMORY;
        return o;
      }
      pushed += n;
      continue;
    }
    CHECK(ev == QEL_PIPE_ROWS);
    // A short batch is the last one.
    CHECK(!short_taken || s.mode == kLent);
    if (s.mode == kRows) {
      CHECK(rows->n_rows > 0);
      // With chunk 3, a batch of 7 rows is short and must be the last.
      short_taken = rows->n_rows % how.chunk != 0;
      o.batches.push_back(rows->n_rows);
      for (uint64_t i = 0; i < rows->n_rows; ++i)
        o.lines[0].push_back(render(rows, i));
    } else if (s.mode == kSwapped) {
      // The tables modes deliver records through the tables objects, so the rows batch is empty.
      CHECK(rows->n_rows == 0);
      const uint64_t held = qel_tables_records(sink.batch);
      CHECK(held >= 1);
      short_taken = held % how.chunk != 0;
      o.batches.push_back(held);
      take_records(sink.batch, UINT64_MAX, &o);
    } else if (s.mode == kLent) {
      CHECK(rows->n_rows == 0);
      const uint64_t held = qel_tables_records(sink.t);
      CHECK(held >= how.chunk);
      // Only whole chunks are taken: with 7 held and chunk 3, 6 are taken and 1 stays for a later
      // batch or the final take after the loop.
      o.batches.push_back(held - held % how.chunk);
      take_records(sink.t, held - held % how.chunk, &o);
    } else {
      CHECK(false);  // the survey never hands anything over
    }
    ++batches;
    if (batches == how.cancel_after) pipe_cancel(p);
    // Releasing frees the pipe mid-run; the outcome records QEL_ERR_CANCELLED and released so
    // check_against accepts a beginning of the direct lines.
    if (batches == how.release_after) {
      pipe_free(p);
      free_sink(&sink);
      o.status = QEL_ERR_CANCELLED;
      o.released = true;
      return o;
    }
  }
  o.status = pipe_status(p, &o.error, &o.input_failed);
  CHECK(!o.input_failed);  // memory input never fails to read
  // A finished swapped run must have handed every record over to batch.
  if (s.mode == kSwapped && o.status == QEL_DONE)
    CHECK(qel_tables_records(sink.t) == 0);
  if (s.mode == kLent || s.mode == kSwapped) {
    // Records still held at the end are taken here so the lines match the direct run, which takes
    // everything at once.
    take_records(sink.t, UINT64_MAX, &o);
  } else if (s.mode == kSurvey) {
    take_survey(sink.sv, &o);
  }
  if (o.status == QEL_DONE) CHECK(pipe_complete(p) == 1);
  pipe_free(p);
  free_sink(&sink);
  return o;
}

bool prefix_of(const std::vector<std::string> &a,
               const std::vector<std::string> &b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void dump(const char *what, const Outcome &o) {
  fprintf(stderr, "%s: status %u (%s)%s, batches", what, o.status,
          o.error.message, o.released ? " released" : "");
  for (uint64_t b : o.batches) fprintf(stderr, " %llu", (unsigned long long)b);
  fprintf(stderr, "\n");
  for (size_t t = 0; t < o.lines.size(); ++t)
    for (size_t i = 0; i < o.lines[t].size() && i < 20; ++i)
      fprintf(stderr, "  %zu: %s\n", t, o.lines[t][i].c_str());
}

// Without cancel or release the status, every line and every error field must equal the direct
// run; with them each table's lines must be a prefix and the status cancelled or the direct one,
// and a survey is then not compared. Every batch but the last must be a multiple of the chunk,
// except in survey and lent modes.
void check_against(const Setup &s, const How &how, const Outcome &want,
                   const Outcome &got) {
  bool ok = true;
  if (how.cancel_after == 0 && how.release_after == 0) {
    ok = got.status == want.status && got.lines == want.lines &&
         got.error.status == want.error.status &&
         got.error.line == want.error.line &&
         got.error.column == want.error.column &&
         got.error.byte_offset == want.error.byte_offset &&
         strcmp(got.error.message, want.error.message) == 0;
  } else if (s.mode != kSurvey) {
    for (size_t t = 0; t < 3; ++t)
      ok = ok && prefix_of(got.lines[t], want.lines[t]);
    ok = ok && (got.status == QEL_ERR_CANCELLED || got.status == want.status);
  }
  if (s.mode != kSurvey && s.mode != kLent)
    for (size_t i = 0; i + 1 < got.batches.size(); ++i)
      ok = ok && got.batches[i] % how.chunk == 0;
  if (ok) return;
  fprintf(stderr, "record %s, mode %d, %s, chunk %llu, batch %llu, piece %zu\n",
          s.record.c_str(), s.mode, how.threaded ? "threaded" : "inline",
          (unsigned long long)how.chunk, (unsigned long long)how.batch_rows,
          how.piece);
  dump("direct", want);
  dump("pipe", got);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The 24 control bytes are required; the document follows them.
  if (size < 24) return 0;
  const int64_t live = qel_mem_live();
  const char *doc = reinterpret_cast<const char *>(data + 24);
  const size_t len = size - 24;
  const uint8_t flags = data[21];

  fuzzgen::Names names;
  fuzzgen::scan_names(doc, len, &names);
  // The record path reads four bytes and up to two predicates of three bytes each, ten bytes in
  // all; the two fields read three bytes each from bytes 10 to 15.
  fuzzgen::Control c(data, 10);
  Setup s;
  s.mode = static_cast<Mode>((flags >> 1) & 3);
  s.names = &names;
  s.record = fuzzgen::record_path(c, names).stream;
  fuzzgen::Control fc(data + 10, 6);
  s.fields.push_back(fuzzgen::field(fc, names));
  s.fields.push_back(fuzzgen::field(fc, names));
  qel_options_init(&s.opt);
  s.opt.allow_doctype = 1;
  s.hook = (flags & 8) != 0;

  How how;
  // A byte of 0x0B gives 1 + 11 % 8 = 4; any byte from 0xF0 gives 1000.
  how.chunk = data[16] >= 0xF0 ? 1000 : 1 + data[16] % 8;
  how.batch_rows = data[17] % 16;
  // A byte of 0x40 gives pieces of 1 + 64 % 97 = 65 bytes; below 0x40 the worker reads from
  // memory.
  how.piece = data[18] >= 0x40 ? 1 + data[18] % 97 : 0;
  how.cancel_after = data[19] % 4;
  how.release_after = data[20] % 4;
  how.busy = (flags & 0x10) != 0;

  const Outcome want = direct(s, doc, len);
  if (want.status == QEL_ERR_INVALID_ARGUMENT) {
    // The record path was refused: nothing for a pipe to run.
    CHECK(qel_mem_live() == live);
    return 0;
  }
  // The threaded and inline runs share every other setting, so their batches can be compared
  // directly.
  How t = how, i = how;
  t.threaded = true;
  i.threaded = false;
  const Outcome threaded = run_pipe(s, t, doc, len);
  const Outcome inline_run = run_pipe(s, i, doc, len);
  check_against(s, t, want, threaded);
  check_against(s, i, want, inline_run);
  // Batch sizes may differ between the two runs only when a cancel or release cut them short.
  if (how.cancel_after == 0 && how.release_after == 0 &&
      threaded.batches != inline_run.batches) {
    dump("threaded", threaded);
    dump("inline", inline_run);
    abort();
  }
  CHECK(qel_mem_live() == live);

  // The forced-failure pass runs without cancel or release, inline, and threaded too when bit 5 is
  // set; its counts are derived from the document length and bytes 16 and 17.
  if (flags & 1) {
    How f = how;
    f.cancel_after = f.release_after = 0;
    f.threaded = false;
    fail_allocations([&] { return run_pipe(s, f, doc, len).status; },
                     (uint32_t)len * 13u + data[16], 32);
    if (flags & 0x20) {
      f.threaded = true;
      fail_allocations([&] { return run_pipe(s, f, doc, len).status; },
                       (uint32_t)len * 29u + data[17], 16);
    }
  }
  CHECK(qel_mem_live() == live);
  return 0;
}
