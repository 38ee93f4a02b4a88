// Linked tables and structure surveys from R: external pointers own the
// engine's objects; R feeds input pieces (or records of a held document)
// and takes what is done.  All conversion of the engine's rows into R
// vectors happens here, in C_qel_tables_take.
//
// With threads, a streamed run goes on the record pipe: the worker reads a
// regular file itself (decompressing it in C) or takes the bytes R pushes,
// parses, and fills the reader's tables; at each hand-over the records
// done move into a batch of their own, which R converts while the worker
// fills the tables again.
//
// Between calls the engine objects are consistent, so an interrupt or an
// error raised while building vectors leaves nothing the finalizers do not
// release.
#include "tables.h"

#include <cstring>
#include <new>

#include "input.h"
#include "pipe.h"
#include "rbind.h"
#include "rows.h"

namespace {

SEXP tables_tag = nullptr;
SEXP survey_tag = nullptr;

SEXP tag_of(SEXP *slot, const char *name) {
  if (*slot == nullptr) {
    *slot = Rf_install(name);
    R_PreserveObject(*slot);
  }
  return *slot;
}

SEXP tables_sym(void) { return tag_of(&tables_tag, "qelml_tables_ptr"); }
SEXP survey_sym(void) { return tag_of(&survey_tag, "qelml_survey_ptr"); }

// The record pipe running a streamed table reader on a worker thread: an
// external pointer kept in the reader's handle, stopped and joined before
// the reader is freed.
SEXP tables_pipe_sym() {
  static SEXP sym = nullptr;
  if (sym == nullptr) {
    sym = Rf_install("qelml_tables_pipe_ptr");
    R_PreserveObject(sym);
  }
  return sym;
}

// A run on the record pipe: the pipe; for tables the batch R reads while
// the worker fills the reader's own tables; for a survey the producer's
// operations.  The pipe is stopped and joined before anything is freed.
struct tables_run {
  qel_pipe *pipe;
  qel_tables *batch;
  qel_pipe_source source;
  bool direct;   // the worker reads a file itself
  bool holding;  // R holds the batch: the worker does not touch it
};

void release_tables_pipe(SEXP ptr) {
  tables_run *run = static_cast<tables_run *>(R_ExternalPtrAddr(ptr));
  if (run == nullptr) return;
  R_ClearExternalPtr(ptr);
  pipe_free(run->pipe);
  qel_tables_free(run->batch);
  delete run;
}

// The handle's run, or null before it starts.
tables_run *run_of(SEXP handle) {
  SEXP kept = R_ExternalPtrProtected(handle);
  if (TYPEOF(kept) != EXTPTRSXP) return nullptr;
  tables_run *run = static_cast<tables_run *>(R_ExternalPtrAddr(kept));
  if (run == nullptr) Rf_error("qelml: this table reader has been closed");
  return run;
}

void release_tables(SEXP handle) {
  qel_tables *t = static_cast<qel_tables *>(R_ExternalPtrAddr(handle));
  if (t == nullptr) return;
  SEXP pipe = R_ExternalPtrProtected(handle);
  if (TYPEOF(pipe) == EXTPTRSXP) release_tables_pipe(pipe);
  qel_tables_free(t);
  --rbind_live_arenas;
  R_ClearExternalPtr(handle);
}

void release_survey(SEXP handle) {
  qel_survey *s = static_cast<qel_survey *>(R_ExternalPtrAddr(handle));
  if (s == nullptr) return;
  SEXP pipe = R_ExternalPtrProtected(handle);
  if (TYPEOF(pipe) == EXTPTRSXP) release_tables_pipe(pipe);
  qel_survey_free(s);
  --rbind_live_arenas;
  R_ClearExternalPtr(handle);
}

qel_tables *tables_of(SEXP h) {
  return static_cast<qel_tables *>(
      rbind_stream_handle(h, "qelml_tables_ptr", "table reader"));
}

// The records R takes: those of the batch handed over once a worker runs,
// else the reader's own.
qel_tables *taken_of(SEXP h) {
  qel_tables *t = tables_of(h);
  tables_run *run = run_of(h);
  return run && run->batch ? run->batch : t;
}

qel_survey *survey_of(SEXP h) {
  return static_cast<qel_survey *>(
      rbind_stream_handle(h, "qelml_survey_ptr", "survey"));
}

void check_strings(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) > UINT32_MAX)
    Rf_error("qelml: invalid table arguments");
}

SEXP tables_failure(qel_tables *t, qel_status st) {
  qel_error e;
  std::memset(&e, 0, sizeof e);
  qel_tables_error(t, &e);
  qel_fault_site site;
  tables_fault_site(t, &site);
  return rbind_failure(e, st, &site, false);
}

SEXP survey_failure(qel_survey *s, qel_status st) {
  qel_error e;
  std::memset(&e, 0, sizeof e);
  qel_survey_error(s, &e);
  // A record predicate that failed, evaluated by the survey's stream.
  qel_fault_site site{};
  if (qel_stream *stream = survey_stream(s)) stream_fault_site(stream, &site);
  return rbind_failure(e, st, &site, false);
}

// Whether an interrupt is pending, asked from inside an evaluation: R's
// check runs in a top-level context, so it cannot jump out of the engine;
// the interrupt is raised again once the routine has returned.
void check_interrupt(void *) { R_CheckUserInterrupt(); }

int32_t interrupt_pending(void *) {
  return R_ToplevelExec(check_interrupt, nullptr) ? 0 : 1;
}

void set_budget(SEXP budget, qel_tables *t) {
  const double units = Rf_asReal(budget);
  if (ISNAN(units) || units < 1 || units >= 18446744073709551616.0) return;
  qel_tables_set_budget(t, static_cast<uint64_t>(units));
  // The record predicates, which the tables' stream evaluates, have the
  // same budget as the fields.
  if (qel_stream *stream = tables_stream(t))
    qel_stream_set_budget(stream, static_cast<uint64_t>(units));
}

// Feeds a raw vector in pieces with an interrupt check before each.
template <class Obj, class Feed>
qel_status feed_pieces(Obj *o, Feed feed, SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("qelml: expected a raw vector");
  const char *data = reinterpret_cast<const char *>(RAW(bytes));
  const uint64_t len = static_cast<uint64_t>(XLENGTH(bytes));
  for (uint64_t pos = 0; pos < len;) {
    R_CheckUserInterrupt();
    const uint64_t n =
        len - pos < rbind_chunk_size ? len - pos : rbind_chunk_size;
    const qel_status st = feed(o, data + pos, n);
    if (st != QEL_OK) return st;
    pos += n;
  }
  return QEL_OK;
}

// The input of a stream (made by C_qel_stream_input).
rbind_input *input_of(SEXP handle) {
  return static_cast<rbind_input *>(
      rbind_stream_handle(handle, "qelml_input_ptr", "stream input"));
}

int32_t tables_complete(const void *data) {
  return qel_tables_complete(static_cast<const qel_tables *>(data));
}

int32_t survey_complete(const void *data) {
  return qel_survey_complete(static_cast<const qel_survey *>(data));
}

SEXP double_column(R_xlen_t n) { return Rf_allocVector(REALSXP, n); }

// A field column: character, or a list of character vectors.
SEXP field_column(qel_tables *t, uint32_t table, uint64_t rows, uint32_t field,
                  bool multiple) {
  const R_xlen_t n = static_cast<R_xlen_t>(rows);
  if (!multiple) {
    SEXP col = PROTECT(Rf_allocVector(STRSXP, n));
    for (uint64_t i = 0; i < rows; ++i) {
      qel_slice v;
      if (qel_tables_value(t, table, i, field, 0, &v))
        SET_STRING_ELT(col, static_cast<R_xlen_t>(i),
                       rbind_utf8(v.data, v.len));
      else
        SET_STRING_ELT(col, static_cast<R_xlen_t>(i), NA_STRING);
    }
    UNPROTECT(1);
    return col;
  }
  SEXP col = PROTECT(Rf_allocVector(VECSXP, n));
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t k = qel_tables_count(t, table, i, field);
    if (k > static_cast<uint64_t>(R_XLEN_T_MAX))
      Rf_error("qelml: too many values for a vector");
    SEXP vals = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(k));
    SET_VECTOR_ELT(col, static_cast<R_xlen_t>(i), vals);
    for (uint64_t j = 0; j < k; ++j) {
      qel_slice v;
      qel_tables_value(t, table, i, field, j, &v);
      SET_STRING_ELT(vals, static_cast<R_xlen_t>(j), rbind_utf8(v.data, v.len));
    }
  }
  UNPROTECT(1);
  return col;
}

}  // namespace

extern "C" {

// spec: a list of tables, each list(path, parent, fields, multiple) with
// parent 0-based (ignored for the first).  A handle, or a string saying why
// the tables were refused.
// unplaced: 0, or 1 for the unplaced values, or 2 to keep records inside
// added records.
SEXP C_qel_tables_new(SEXP record, SEXP spec, SEXP ns_prefix, SEXP ns_uri,
                      SEXP unplaced, SEXP options, SEXP budget) {
  if ((record != R_NilValue &&
       (TYPEOF(record) != STRSXP || XLENGTH(record) != 1)) ||
      TYPEOF(spec) != VECSXP || XLENGTH(spec) == 0 || XLENGTH(spec) > 65536 ||
      XLENGTH(ns_prefix) != XLENGTH(ns_uri))
    Rf_error("qelml: invalid table arguments");
  check_strings(ns_prefix);
  check_strings(ns_uri);
  qel_options opts;
  rbind_read_options(options, &opts);
  const uint32_t n_tables = static_cast<uint32_t>(XLENGTH(spec));
  qel_table_spec *specs = reinterpret_cast<qel_table_spec *>(
      R_alloc(n_tables, sizeof(qel_table_spec)));
  for (uint32_t i = 0; i < n_tables; ++i) {
    SEXP one = VECTOR_ELT(spec, i);
    if (TYPEOF(one) != VECSXP || XLENGTH(one) != 4)
      Rf_error("qelml: invalid table arguments");
    SEXP path = VECTOR_ELT(one, 0);
    SEXP fields = VECTOR_ELT(one, 2);
    SEXP multiple = VECTOR_ELT(one, 3);
    check_strings(fields);
    if (TYPEOF(multiple) != LGLSXP || XLENGTH(multiple) != XLENGTH(fields))
      Rf_error("qelml: invalid table arguments");
    specs[i].path = nullptr;
    if (i != 0) {
      if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1)
        Rf_error("qelml: invalid table arguments");
      specs[i].path = rbind_utf8_strings(path)[0];
    }
    const int parent = Rf_asInteger(VECTOR_ELT(one, 1));
    specs[i].parent = parent == NA_INTEGER || parent < 0
                          ? QEL_NONE
                          : static_cast<uint32_t>(parent);
    specs[i].n_fields = static_cast<uint32_t>(XLENGTH(fields));
    specs[i].fields = rbind_utf8_strings(fields);
    uint8_t *m = reinterpret_cast<uint8_t *>(
        R_alloc(specs[i].n_fields ? specs[i].n_fields : 1, 1));
    for (uint32_t f = 0; f < specs[i].n_fields; ++f)
      m[f] = LOGICAL(multiple)[f] == TRUE ? 1 : 0;
    specs[i].multiple = m;
  }
  const char *rec =
      record == R_NilValue ? nullptr : rbind_utf8_strings(record)[0];
  const char **p = rbind_utf8_strings(ns_prefix);
  const char **u = rbind_utf8_strings(ns_uri);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, tables_sym(), R_NilValue));
  R_RegisterCFinalizerEx(handle, release_tables, TRUE);
  qel_tables *t = nullptr;
  qel_error e;
  const int mode = Rf_asInteger(unplaced);
  const uint32_t flags = mode == 1   ? QEL_TABLES_UNPLACED
                         : mode == 2 ? QEL_TABLES_NESTED
                                     : 0u;
  const qel_status st =
      qel_tables_new(&t, rec, specs, n_tables, p, u,
                     static_cast<uint32_t>(XLENGTH(ns_uri)), flags, &opts, &e);
  if (st != QEL_OK) {
    UNPROTECT(1);
    if (st == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
    // A limit too small for the first tables is a refusal of the input, as
    // the same failure of a feed is; a bad expression is a string.
    if (st != QEL_ERR_INVALID_ARGUMENT)
      return rbind_failure(e, st, nullptr, false);
    return Rf_mkString(e.message);
  }
  R_SetExternalPtrAddr(handle, t);
  ++rbind_live_arenas;
  set_budget(budget, t);
  qel_tables_set_cancel(t, interrupt_pending, nullptr);
  // Fed on R's thread, the stream asks R about an encoding Expat does not
  // know; a worker's pipe puts its own hook in place before its first feed.
  if (qel_stream *stream = tables_stream(t))
    qel_stream_set_encoding_hook(stream, rbind_encoding_hook, nullptr);
  UNPROTECT(1);
  return handle;
}

// Sets the work budget of the survey's record predicates (a survey made
// without a record expression has none).
SEXP C_qel_survey_budget(SEXP handle, SEXP budget) {
  qel_survey *s = survey_of(handle);
  const double units = Rf_asReal(budget);
  qel_stream *stream = survey_stream(s);
  if (stream != nullptr && !ISNAN(units) && units >= 1 &&
      units < 18446744073709551616.0)
    qel_stream_set_budget(stream, static_cast<uint64_t>(units));
  return R_NilValue;
}

// Feeds bytes; with last TRUE the input then ends.  NULL, or the failure.
SEXP C_qel_tables_feed(SEXP handle, SEXP bytes, SEXP last) {
  qel_tables *t = tables_of(handle);
  qel_status st = feed_pieces(t, qel_tables_feed, bytes);
  if (st == QEL_OK && Rf_asLogical(last) == TRUE) {
    st = qel_tables_finish(t);
    if (st == QEL_DONE) st = QEL_OK;
  }
  return st == QEL_OK ? R_NilValue : tables_failure(t, st);
}

// Adds the records at the given nodes of a document (document order).
SEXP C_qel_tables_add(SEXP handle, SEXP doc, SEXP nodes) {
  qel_tables *t = tables_of(handle);
  const qel_document *d = rbind_document(doc);
  if (TYPEOF(nodes) != INTSXP) Rf_error("qelml: expected node numbers");
  const R_xlen_t n = XLENGTH(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i % 4096 == 0) R_CheckUserInterrupt();
    const int v = INTEGER(nodes)[i];
    if (v == NA_INTEGER) continue;
    const qel_status st = qel_tables_add(t, d, rbind_node(d, v));
    if (st != QEL_OK) return tables_failure(t, st);
  }
  return R_NilValue;
}

// Records R may take, records completed, and the input bytes the worker
// has read itself (NA when R reads the input), as doubles.
SEXP C_qel_tables_count(SEXP handle) {
  qel_tables *t = tables_of(handle);
  tables_run *run = run_of(handle);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = static_cast<double>(qel_tables_records(taken_of(handle)));
  REAL(out)
  [1] = static_cast<double>(run ? pipe_rows(run->pipe) : qel_tables_total(t));
  REAL(out)
  [2] =
      run && run->direct ? static_cast<double>(pipe_bytes(run->pipe)) : NA_REAL;
  UNPROTECT(1);
  return out;
}

// The n oldest held records (all when n is larger) as a list with one list
// of columns per table: .id, then (child tables) .parent, then the key
// columns (copies of the record table's fields at the 0-based positions in
// keys), then the fields (character, or lists of character vectors where
// multiple says so).  With unplaced, the last table's columns are .id,
// .parent (the id of the row the value stands under), .record (the
// record's id), .table (1-based), .position, path and value.  The records
// are then dropped.
SEXP C_qel_tables_take(SEXP handle, SEXP n, SEXP multiple, SEXP keys,
                       SEXP unplaced) {
  qel_tables *t = taken_of(handle);
  if (TYPEOF(multiple) != VECSXP || TYPEOF(keys) != INTSXP)
    Rf_error("qelml: invalid table arguments");
  const double want = Rf_asReal(n);
  const uint64_t held = qel_tables_records(t);
  uint64_t records = held;
  if (!ISNAN(want) && want >= 0 && want < static_cast<double>(held))
    records = static_cast<uint64_t>(want);
  const bool with_unplaced = Rf_asLogical(unplaced) == TRUE;
  const R_xlen_t n_spec = XLENGTH(multiple);
  const R_xlen_t n_out = n_spec + (with_unplaced ? 1 : 0);
  const R_xlen_t n_keys = XLENGTH(keys);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n_out));
  for (R_xlen_t j = 0; j < n_out; ++j) {
    const uint32_t table = static_cast<uint32_t>(j);
    const uint64_t rows = qel_tables_rows(t, table, records);
    if (rows > 2147483647u) Rf_error("qelml: too many rows for a data frame");
    const R_xlen_t nr = static_cast<R_xlen_t>(rows);
    const bool is_unplaced = j == n_spec;
    SEXP flags = is_unplaced ? R_NilValue : VECTOR_ELT(multiple, j);
    const R_xlen_t n_fields = is_unplaced ? 2 : XLENGTH(flags);
    const R_xlen_t n_cols =
        1 + (j == 0 ? 0 : 1 + (is_unplaced ? 3 : n_keys)) + n_fields;
    SEXP cols = Rf_allocVector(VECSXP, n_cols);
    SET_VECTOR_ELT(out, j, cols);
    SEXP id = double_column(nr);
    SET_VECTOR_ELT(cols, 0, id);
    SEXP parent = R_NilValue;
    if (j != 0) {
      parent = double_column(nr);
      SET_VECTOR_ELT(cols, 1, parent);
    }
    R_xlen_t at = j == 0 ? 1 : 2;
    // Key columns: the record's values, through the record's held number.
    for (R_xlen_t k = 0; j != 0 && !is_unplaced && k < n_keys; ++k) {
      SEXP col = Rf_allocVector(STRSXP, nr);
      SET_VECTOR_ELT(cols, at + k, col);
      const uint32_t field = static_cast<uint32_t>(INTEGER(keys)[k]);
      for (uint64_t i = 0; i < rows; ++i) {
        uint64_t rec = 0;
        qel_tables_row(t, table, i, nullptr, nullptr, &rec);
        uint64_t rec_row = rec;  // records are table 0's rows, one each
        qel_slice v;
        if (qel_tables_value(t, 0, rec_row, field, 0, &v))
          SET_STRING_ELT(col, static_cast<R_xlen_t>(i),
                         rbind_utf8(v.data, v.len));
        else
          SET_STRING_ELT(col, static_cast<R_xlen_t>(i), NA_STRING);
      }
    }
    if (j != 0 && !is_unplaced) at += n_keys;
    if (is_unplaced) {
      // Where each value stood: its record, the table of the row it stands
      // under and its element's number within the record.
      SEXP record = double_column(nr);
      SET_VECTOR_ELT(cols, at, record);
      SEXP in_table = Rf_allocVector(INTSXP, nr);
      SET_VECTOR_ELT(cols, at + 1, in_table);
      SEXP position = double_column(nr);
      SET_VECTOR_ELT(cols, at + 2, position);
      for (uint64_t i = 0; i < rows; ++i) {
        uint64_t rec = 0, rec_id = 0, pos = 0;
        uint32_t under = 0;
        qel_tables_row(t, table, i, nullptr, nullptr, &rec);
        qel_tables_row(t, 0, rec, &rec_id, nullptr, nullptr);
        qel_tables_place(t, i, &under, &pos);
        REAL(record)[i] = static_cast<double>(rec_id);
        INTEGER(in_table)[i] = static_cast<int>(under) + 1;
        REAL(position)[i] = static_cast<double>(pos);
      }
      at += 3;
    }
    for (uint64_t i = 0; i < rows; ++i) {
      uint64_t row_id = 0, parent_id = 0;
      qel_tables_row(t, table, i, &row_id, &parent_id, nullptr);
      REAL(id)[i] = static_cast<double>(row_id);
      if (j != 0) REAL(parent)[i] = static_cast<double>(parent_id);
    }
    for (R_xlen_t f = 0; f < n_fields; ++f) {
      const bool many = !is_unplaced && LOGICAL(flags)[f] == TRUE;
      SET_VECTOR_ELT(
          cols, at + f,
          field_column(t, table, rows, static_cast<uint32_t>(f), many));
    }
  }
  qel_tables_drop(t, records);
  UNPROTECT(1);
  return out;
}

SEXP C_qel_tables_free(SEXP handle) {
  if (rbind_stream_handle_kind(handle, "qelml_tables_ptr", "table reader"))
    release_tables(handle);
  return R_NilValue;
}

// A survey handle, or a string saying why the record path was refused.
SEXP C_qel_survey_new(SEXP record, SEXP records, SEXP ns_prefix, SEXP ns_uri,
                      SEXP max_paths, SEXP max_records, SEXP options) {
  if ((record != R_NilValue &&
       (TYPEOF(record) != STRSXP || XLENGTH(record) != 1)) ||
      XLENGTH(ns_prefix) != XLENGTH(ns_uri))
    Rf_error("qelml: invalid survey arguments");
  check_strings(ns_prefix);
  check_strings(ns_uri);
  qel_options opts;
  rbind_read_options(options, &opts);
  const double mp = Rf_asReal(max_paths);
  const double mr = Rf_asReal(max_records);
  if (ISNAN(mp) || mp < 1 || mp > 1073741823.0 || ISNAN(mr) || mr < 0 ||
      mr > 9e15)
    Rf_error("qelml: invalid survey arguments");
  const char *rec =
      record == R_NilValue ? nullptr : rbind_utf8_strings(record)[0];
  const char **p = rbind_utf8_strings(ns_prefix);
  const char **u = rbind_utf8_strings(ns_uri);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, survey_sym(), R_NilValue));
  R_RegisterCFinalizerEx(handle, release_survey, TRUE);
  qel_survey *s = nullptr;
  qel_error e;
  const qel_status st = qel_survey_new(
      &s, rec, Rf_asLogical(records) == TRUE ? QEL_SURVEY_RECORDS : 0u, p, u,
      static_cast<uint32_t>(XLENGTH(ns_uri)), static_cast<uint64_t>(mp),
      static_cast<uint64_t>(mr), &opts, &e);
  if (st != QEL_OK) {
    UNPROTECT(1);
    if (st == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
    // A limit too small for the first tables is a refusal of the input, as
    // the same failure of a feed is; a bad expression is a string.
    if (st != QEL_ERR_INVALID_ARGUMENT)
      return rbind_failure(e, st, nullptr, false);
    return Rf_mkString(e.message);
  }
  R_SetExternalPtrAddr(handle, s);
  ++rbind_live_arenas;
  survey_set_encoding_hook(s, rbind_encoding_hook, nullptr);
  UNPROTECT(1);
  return handle;
}

SEXP C_qel_survey_feed(SEXP handle, SEXP bytes, SEXP last) {
  qel_survey *s = survey_of(handle);
  qel_status st = feed_pieces(s, qel_survey_feed, bytes);
  if (st == QEL_OK && Rf_asLogical(last) == TRUE) {
    st = qel_survey_finish(s);
    if (st == QEL_DONE) st = QEL_OK;
  }
  return st == QEL_OK ? R_NilValue : survey_failure(s, st);
}

// Surveys a held document (nodes = 0) or records at the given nodes.
SEXP C_qel_survey_add(SEXP handle, SEXP doc, SEXP nodes) {
  qel_survey *s = survey_of(handle);
  const qel_document *d = rbind_document(doc);
  if (TYPEOF(nodes) != INTSXP) Rf_error("qelml: expected node numbers");
  const R_xlen_t n = XLENGTH(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i % 4096 == 0) R_CheckUserInterrupt();
    const int v = INTEGER(nodes)[i];
    if (v == NA_INTEGER) continue;
    const uint32_t node = rbind_node(d, v);
    if (node != 0 && qel_node_kind(d, node) != QEL_NODE_ELEMENT) continue;
    const qel_status st = qel_survey_add(s, d, node);
    if (st != QEL_OK) return survey_failure(s, st);
  }
  return R_NilValue;
}

// The paths so far: a list of columns (parent, 0-based or NA; kind 1/2;
// prefix, local, uri; count, max_per_parent, max_per_record, with_text;
// types, the type bits (NA without values); example, NA without values),
// then the records surveyed.
SEXP C_qel_survey_result(SEXP handle) {
  qel_survey *s = survey_of(handle);
  const uint64_t np = qel_survey_count(s);
  const R_xlen_t n = static_cast<R_xlen_t>(np);
  static const char *const names[] = {
      "parent",    "kind",  "prefix",         "local",
      "uri",       "count", "max_per_parent", "max_per_record",
      "with_text", "types", "example",        "records"};
  SEXP out = PROTECT(rbind_named_list(names, 12));
  SEXP parent = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 0, parent);
  SEXP kind = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 1, kind);
  SEXP strs[3];
  for (int k = 0; k < 3; ++k) {
    strs[k] = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(out, 2 + k, strs[k]);
  }
  SEXP nums[4];
  for (int k = 0; k < 4; ++k) {
    nums[k] = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 5 + k, nums[k]);
  }
  SEXP types = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 9, types);
  SEXP example = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 10, example);
  SET_VECTOR_ELT(out, 11,
                 Rf_ScalarReal(static_cast<double>(qel_survey_records(s))));
  for (uint64_t i = 0; i < np; ++i) {
    qel_survey_path p;
    qel_survey_path_at(s, i, &p);
    const R_xlen_t r = static_cast<R_xlen_t>(i);
    INTEGER(parent)
    [r] = p.parent == QEL_NONE ? NA_INTEGER : static_cast<int>(p.parent);
    INTEGER(kind)[r] = p.kind;
    SET_STRING_ELT(strs[0], r,
                   rbind_utf8(p.name.prefix.data, p.name.prefix.len));
    SET_STRING_ELT(strs[1], r, rbind_utf8(p.name.local.data, p.name.local.len));
    SET_STRING_ELT(strs[2], r, rbind_utf8(p.name.uri.data, p.name.uri.len));
    REAL(nums[0])[r] = static_cast<double>(p.count);
    REAL(nums[1])[r] = static_cast<double>(p.max_per_parent);
    REAL(nums[2])[r] = static_cast<double>(p.max_per_record);
    REAL(nums[3])[r] = static_cast<double>(p.with_text);
    INTEGER(types)[r] = p.has_value ? static_cast<int>(p.types) : NA_INTEGER;
    SET_STRING_ELT(
        example, r,
        p.has_value ? rbind_utf8(p.example.data, p.example.len) : NA_STRING);
  }
  UNPROTECT(1);
  return out;
}

// The next piece of an input as a raw vector, empty at its end.  The
// consumer (a table reader or a survey) tells the input when the document
// is complete, so that an input that stays open after it ends there.
SEXP C_qel_tables_input_next(SEXP input, SEXP consumer) {
  rbind_input *in = input_of(input);
  in->complete = nullptr;
  in->complete_data = nullptr;
  if (TYPEOF(consumer) == EXTPTRSXP && R_ExternalPtrAddr(consumer)) {
    if (R_ExternalPtrTag(consumer) == tables_sym()) {
      in->complete = tables_complete;
      in->complete_data = R_ExternalPtrAddr(consumer);
    } else if (R_ExternalPtrTag(consumer) == survey_sym()) {
      in->complete = survey_complete;
      in->complete_data = R_ExternalPtrAddr(consumer);
    }
  }
  R_CheckUserInterrupt();
  const char *chunk = nullptr;
  const uint64_t len = rbind_input_next(in, &chunk);
  in->complete = nullptr;
  in->complete_data = nullptr;
  SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(len));
  if (len != 0) std::memcpy(RAW(out), chunk, static_cast<size_t>(len));
  return out;
}

}  // extern "C"

namespace {

// Waiting for a worker: an interrupt (or a failed read of R's input) leaves
// by longjmp, telling the worker to stop on its way; the handle's release
// joins it.
void cancel_on_jump(void *data, Rboolean jump) {
  if (jump) pipe_cancel(static_cast<qel_pipe *>(data));
}

SEXP interrupt_body(void *) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

struct read_job {
  rbind_input *in;
  const char *data;
  uint64_t len;
};

SEXP read_body(void *data) {
  read_job *job = static_cast<read_job *>(data);
  job->len = rbind_input_next(job->in, &job->data);
  return R_NilValue;
}

SEXP protect_cancel(qel_pipe *p, SEXP (*body)(void *), void *data) {
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(body, data, cancel_on_jump, p, token);
  UNPROTECT(1);
  return R_NilValue;
}

uint64_t tables_held(void *data) {
  return qel_tables_records(static_cast<const qel_tables *>(data));
}

int32_t pipe_is_complete(const void *data) {
  return pipe_complete(static_cast<const qel_pipe *>(data));
}

// Evaluations on the worker stop on the pipe's flag, never asking R.
void stop_on_cancel(void *t, qel_pipe *p) {
  qel_tables_set_cancel(static_cast<qel_tables *>(t), pipe_cancel_check, p);
}

// The input a run's worker reads itself: *in for a file path the engine
// can read (false, nothing opened, for one it cannot); null for NULL, when
// R pushes the input.
bool worker_file(SEXP source, qel_input **in) {
  *in = nullptr;
  if (source != R_NilValue && TYPEOF(source) != STRSXP)
    Rf_error("qelml: invalid stream input");
  return rbind_worker_input(source, in);
}

// A new run kept in the handle (whose release stops and joins it); its
// pipe is made by the caller, to which in then goes (closed here when
// this raises).
tables_run *new_run(SEXP handle, qel_input *in) {
  if (TYPEOF(R_ExternalPtrProtected(handle)) == EXTPTRSXP) {
    input_close(in);
    Rf_error("qelml: this reader has run already");
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, tables_pipe_sym(), R_NilValue));
  R_RegisterCFinalizerEx(ptr, release_tables_pipe, TRUE);
  R_SetExternalPtrProtected(handle, ptr);
  tables_run *run = new (std::nothrow) tables_run();
  if (run == nullptr) {
    input_close(in);
    Rf_error("qelml: out of memory");
  }
  R_SetExternalPtrAddr(ptr, run);
  UNPROTECT(1);
  return run;
}

void pipe_made(qel_status made, const char *what) {
  if (made == QEL_ERR_MEMORY) Rf_error("qelml: out of memory");
  if (made != QEL_OK)
    Rf_error("qelml: could not start the %s worker thread", what);
}

qel_status hand_tables_over(void *data, uint64_t records) {
  tables_run *run = static_cast<tables_run *>(data);
  return tables_hand_over(static_cast<qel_tables *>(run->source.data),
                          run->batch, records);
}

uint64_t run_held(void *data) {
  return tables_held(static_cast<tables_run *>(data)->source.data);
}

void run_prepare(void *data, qel_pipe *p) {
  stop_on_cancel(static_cast<tables_run *>(data)->source.data, p);
}

// Answers the worker's question about an encoding with R's converters, on
// R's thread.
void answer_encoding(qel_pipe *p) {
  const char *name = nullptr;
  qel_encoding_map *map = nullptr;
  pipe_encoding_request(p, &name, &map);
  pipe_answer_encoding(p, rbind_encoding_hook(nullptr, name, map));
}

// The pipe's events until it has records for R (NULL) or has ended: TRUE,
// or the failure from fail(data, status).  R reads and pushes the input when
// the worker does not read it itself.  A failed read of a file the worker
// reads is R's error, as when R reads it.
SEXP pump_run(tables_run *run, rbind_input *in,
              SEXP (*fail)(void *, qel_status), void *data) {
  qel_pipe *p = run->pipe;
  // R is done with the batch it holds, which the worker may swap in again
  // as soon as R gives it back: let it start from empty buffers.  (A batch
  // R does not hold may be the worker's at this moment.)
  if (run->holding) tables_batch_trim(run->batch);
  run->holding = false;
  if (in != nullptr) {
    in->complete = pipe_is_complete;
    in->complete_data = p;
  }
  for (;;) {
    const qel_rows *rows = nullptr;
    const qel_pipe_event ev = pipe_next(p, 50, &rows);
    if (ev == QEL_PIPE_ROWS) {
      if (run->batch == nullptr) continue;  // a survey hands over nothing
      if (in != nullptr) in->complete = nullptr;
      run->holding = true;
      return R_NilValue;
    }
    if (ev == QEL_PIPE_NEED_INPUT) {
      if (in == nullptr) Rf_error("qelml: internal: the reader has no input");
      read_job job{in, nullptr, 0};
      protect_cancel(p, read_body, &job);
      if (pipe_push(p, job.data, job.len, job.len == 0) == QEL_ERR_MEMORY)
        Rf_error("qelml: out of memory");
    } else if (ev == QEL_PIPE_ENCODING) {
      answer_encoding(p);
    } else if (ev == QEL_PIPE_WAIT) {
      protect_cancel(p, interrupt_body, nullptr);
    } else {
      if (in != nullptr) in->complete = nullptr;
      qel_error e;
      std::memset(&e, 0, sizeof e);
      bool input_failed = false;
      const qel_status st = pipe_status(p, &e, &input_failed);
      if (input_failed)
        Rf_error("qelml: error reading from the connection: %s", e.message);
      if (st == QEL_DONE || st == QEL_OK) return Rf_ScalarLogical(TRUE);
      return fail(data, st);
    }
  }
}

SEXP tables_fail(void *t, qel_status st) {
  return tables_failure(static_cast<qel_tables *>(t), st);
}

SEXP survey_fail(void *s, qel_status st) {
  return survey_failure(static_cast<qel_survey *>(s), st);
}

// The survey as a producer of the record pipe.
qel_status survey_feed_op(void *d, const char *bytes, uint64_t len) {
  return qel_survey_feed(static_cast<qel_survey *>(d), bytes, len);
}
qel_status survey_finish_op(void *d) {
  return qel_survey_finish(static_cast<qel_survey *>(d));
}
int32_t survey_complete_op(const void *d) {
  return qel_survey_complete(static_cast<const qel_survey *>(d));
}
uint64_t survey_total_op(const void *d) {
  return qel_survey_records(static_cast<const qel_survey *>(d));
}
void survey_error_op(const void *d, qel_error *out) {
  qel_survey_error(static_cast<const qel_survey *>(d), out);
}
qel_status survey_hook_op(void *d, qel_encoding_hook hook, void *hook_data) {
  return survey_set_encoding_hook(static_cast<qel_survey *>(d), hook,
                                  hook_data);
}
uint64_t never_held(void *) { return 0; }

rbind_input *maybe_input(SEXP input) {
  return input == R_NilValue ? nullptr : input_of(input);
}

}  // namespace

extern "C" {

// Starts the reader's run on the record pipe: on a worker thread, or inline
// (threads off), where the same pipe runs between R's calls and hands over
// the same batches.  settings: the records per callback chunk, the records
// gathered before a hand-over (rounded down to whole chunks), and 1 for a
// worker thread (0 inline).  source: a file path for the worker to read itself,
// or NULL for input that R pushes (C_qel_tables_pump's input).  TRUE when
// the worker reads source; FALSE when R pushes, or when source is a path
// the worker cannot read (then nothing has started).
SEXP C_qel_tables_start(SEXP handle, SEXP settings, SEXP source) {
  qel_tables *t = tables_of(handle);
  if (TYPEOF(settings) != REALSXP || XLENGTH(settings) != 3)
    Rf_error("qelml: invalid table arguments");
  const double chunk = REAL(settings)[0], batch = REAL(settings)[1];
  const bool threaded = REAL(settings)[2] != 0;
  if (!(chunk >= 1 && chunk <= 2147483647.0) || !(batch >= 1))
    Rf_error("qelml: invalid table arguments");
  qel_stream *s = tables_stream(t);
  if (s == nullptr) Rf_error("qelml: internal: the tables have no stream");
  qel_input *in = nullptr;
  if (!worker_file(source, &in)) return Rf_ScalarLogical(FALSE);
  tables_run *run = new_run(handle, in);
  run->direct = in != nullptr;
  run->source.data = t;
  if (tables_batch_new(t, &run->batch) != QEL_OK) {
    input_close(in);
    Rf_error("qelml: out of memory");
  }
  qel_pipe_config config{};
  config.chunk = static_cast<uint64_t>(chunk);
  config.batch_rows = batch < 1e15 ? static_cast<uint64_t>(batch) : UINT64_MAX;
  config.threaded = threaded ? 1 : 0;
  config.held = run_held;
  config.hand_over = hand_tables_over;
  // While R converts a batch, the worker gathers at most a third as many:
  // R's share of the work is smaller than that, so the worker is rarely
  // held up, while the two batches together hold at most a third more than
  // one.
  config.busy_rows = config.batch_rows / 3 ? config.batch_rows / 3 : 1;
  config.held_data = run;
  config.borrow_stream = 1;
  config.encoding_hook = rbind_encoding_hook;
  config.prepare = run_prepare;
  // pipe_new owns the input from here on, even when it fails.
  pipe_made(pipe_new(&run->pipe, s, in, &config), "tables'");
  return Rf_ScalarLogical(run->direct ? TRUE : FALSE);
}

// Starts the survey's run on a worker thread, as C_qel_tables_start does:
// TRUE when the worker reads the file source names, FALSE when R pushes
// the input (source NULL) or the worker cannot read it (nothing started).
SEXP C_qel_survey_start(SEXP handle, SEXP source, SEXP threaded) {
  qel_survey *s = survey_of(handle);
  qel_input *in = nullptr;
  if (!worker_file(source, &in)) return Rf_ScalarLogical(FALSE);
  tables_run *run = new_run(handle, in);
  run->source = {s,
                 survey_feed_op,
                 survey_finish_op,
                 survey_complete_op,
                 survey_total_op,
                 survey_error_op,
                 survey_hook_op};
  run->direct = in != nullptr;
  qel_pipe_config config{};
  config.chunk = 1;
  config.batch_rows = 1;
  config.threaded = Rf_asLogical(threaded) == TRUE ? 1 : 0;
  config.held = never_held;
  config.source = &run->source;
  config.encoding_hook = rbind_encoding_hook;
  pipe_made(pipe_new(&run->pipe, nullptr, in, &config), "survey's");
  return Rf_ScalarLogical(run->direct ? TRUE : FALSE);
}

// Surveys the rest of the input on the started run's worker: NULL, or the
// failure as a list.  input: R's input (NULL when the worker reads a file).
SEXP C_qel_survey_pump(SEXP handle, SEXP input) {
  qel_survey *s = survey_of(handle);
  rbind_input *in = maybe_input(input);
  tables_run *run = run_of(handle);
  if (run == nullptr) Rf_error("qelml: internal: the survey has not started");
  SEXP got = pump_run(run, in, survey_fail, s);
  // The worker has ended: join it now.
  release_tables_pipe(R_ExternalPtrProtected(handle));
  return TYPEOF(got) == LGLSXP ? R_NilValue : got;
}

// Goes on with the run C_qel_tables_start started (on its worker, or
// inline between these calls) until it hands records over (NULL:
// C_qel_tables_take reads them) or ends (TRUE); the failure as a list.
// input: R's input, NULL when the run reads a file itself.
SEXP C_qel_tables_pump(SEXP handle, SEXP input) {
  qel_tables *t = tables_of(handle);
  rbind_input *in = maybe_input(input);
  tables_run *run = run_of(handle);
  if (run == nullptr) Rf_error("qelml: internal: the tables have not started");
  return pump_run(run, in, tables_fail, t);
}

// After a failed read: stops the run's worker and joins it.  A survey can
// then be read (TRUE).  The records a table reader's worker still held go to
// the batch that C_qel_tables_take reads: NULL while there are records to
// take, TRUE once there are none (also without a run, when the reader's
// own records are the rest).
SEXP C_qel_tables_drain(SEXP handle) {
  if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == survey_sym()) {
    SEXP pipe = R_ExternalPtrProtected(handle);
    if (TYPEOF(pipe) == EXTPTRSXP) release_tables_pipe(pipe);
    return Rf_ScalarLogical(TRUE);
  }
  qel_tables *t = tables_of(handle);
  tables_run *run = run_of(handle);
  if (run == nullptr || run->batch == nullptr) return Rf_ScalarLogical(TRUE);
  qel_pipe *p = run->pipe;
  pipe_cancel(p);
  if (run->holding) tables_batch_trim(run->batch);
  run->holding = false;
  for (;;) {
    const qel_rows *rows = nullptr;
    const qel_pipe_event ev = pipe_next(p, 50, &rows);
    if (ev == QEL_PIPE_ROWS) {
      run->holding = true;
      return R_NilValue;
    }
    if (ev == QEL_PIPE_NEED_INPUT) {
      pipe_push(p, nullptr, 0, true);
    } else if (ev == QEL_PIPE_ENCODING) {
      pipe_answer_encoding(p, QEL_ERR_CANCELLED);
    } else if (ev == QEL_PIPE_END) {
      break;
    }
  }
  // A worker stopped while R held the batch keeps its last records: the
  // worker has ended, so they can move to the batch here.
  const uint64_t held = qel_tables_records(t);
  if (held == 0) return Rf_ScalarLogical(TRUE);
  if (tables_hand_over(t, run->batch, held) != QEL_OK)
    Rf_error("qelml: out of memory");
  run->holding = true;
  return R_NilValue;
}

SEXP C_qel_survey_free(SEXP handle) {
  if (rbind_stream_handle_kind(handle, "qelml_survey_ptr", "survey"))
    release_survey(handle);
  return R_NilValue;
}

}  // extern "C"
