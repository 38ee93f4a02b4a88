# Connections and streams: unopened connections stay the caller's, streams
# given as paths are opened once, non-blocking connections are read as
# their data arrives and stay interruptible.

conn_doc <- paste0("<list>", strrep("<i k=\"v\">some text</i>", 4000L),
                   "</list>") # about 90 KB: more than one read chunk
conn_out <- as.character(qel_read(conn_doc))

# Writes `text` through a connection of the given kind.
write_packed <- function(path, kind, text = conn_doc) {
  con <- match.fun(kind)(path, "wb")
  on.exit(close(con))
  writeBin(charToRaw(text), con)
  path
}

gzip_bytes <- function(text) {
  path <- write_packed(tempfile(fileext = ".gz"), "gzfile", text)
  on.exit(unlink(path))
  readBin(path, "raw", file.size(path))
}

# The library paths of this session, for the R processes the tests start.
child_env <- function() {
  paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
}

# Waits up to `seconds` for `path` to exist (generously: a loaded machine
# can be slow to start a process).
wait_for_file <- function(path, seconds = 60) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.01)
  file.exists(path)
}

skip_without_fifo <- function() {
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
}

make_fifo <- function(dir) {
  path <- file.path(dir, "stream")
  stopifnot(system2("mkfifo", shQuote(path)) == 0L)
  path
}

# A shell writer, started in the background, that opens `fifo`, creates
# `ready` once it holds the FIFO open, then writes `pieces` (files) with
# `pause` seconds between them.  Returns once the writer runs (a FIFO
# opened for reading with no writer to come would block for ever); when the
# calling test ends, a writer still running is stopped, and one still
# waiting to open the FIFO is let through.
start_writer <- function(fifo, pieces, pause = 0, ready = NULL,
                         envir = parent.frame()) {
  pid_file <- tempfile("writer-")
  started <- paste0(pid_file, "-started")
  steps <- paste0("cat ", shQuote(pieces), " >&3",
                  collapse = sprintf("; sleep %g; ", pause))
  touch <- if (is.null(ready)) "" else paste0("touch ", shQuote(ready), "; ")
  # The pid file goes when the writer is done, so that only a writer still
  # running is ever signalled.
  system(sprintf("sh -c %s </dev/null >/dev/null 2>&1", shQuote(paste0(
    "echo $$ > ", shQuote(pid_file), "; touch ", shQuote(started),
    "; exec 3>", shQuote(fifo), "; ", touch, steps, "; exec 3>&-; rm -f ",
    shQuote(pid_file)))), wait = FALSE)
  stopifnot(wait_for_file(started))
  unlink(started)
  withr::defer(stop_writer(fifo, pid_file), envir = envir)
}

stop_writer <- function(fifo, pid_file) {
  if (file.exists(pid_file)) {
    pid <- suppressWarnings(as.integer(readLines(pid_file, warn = FALSE)))
    if (length(pid) == 1L && !is.na(pid)) tools::pskill(pid)
    unlink(pid_file)
  }
  if (file.exists(fifo)) close(fifo(fifo, "rb", blocking = FALSE))
}

# `text` cut into `n` files of about the same size.
split_text <- function(text, n, dir) {
  bytes <- charToRaw(text)
  cuts <- split(bytes, cut(seq_along(bytes), n, labels = FALSE))
  vapply(seq_along(cuts), function(i) {
    p <- file.path(dir, sprintf("piece%02d", i))
    writeBin(cuts[[i]], p)
    p
  }, "")
}

test_that("an unopened connection is left valid and closed, whatever its kind", {
  dir <- withr::local_tempdir()
  plain <- file.path(dir, "doc.xml")
  writeBin(charToRaw(conn_doc), plain)
  cases <- list(
    file = function() file(plain),
    file_on_gzip = function() {
      file(write_packed(file.path(dir, "f.gz"), "gzfile"))
    },
    gzfile = function() gzfile(write_packed(file.path(dir, "g.gz"), "gzfile")),
    bzfile = function() bzfile(write_packed(file.path(dir, "b.bz2"), "bzfile")),
    xzfile = function() xzfile(write_packed(file.path(dir, "x.xz"), "xzfile")),
    pipe = function() pipe(paste("cat", shQuote(plain)))
  )
  if (.Platform$OS.type == "windows") cases$pipe <- NULL
  for (kind in names(cases)) {
    con <- cases[[kind]]()
    expect_identical(as.character(qel_read(con)), conn_out, label = kind)
    expect_false(isOpen(con), label = kind)
    # Still the caller's, and readable again.
    expect_identical(as.character(qel_read(con)), conn_out, label = kind)
    # A connection opened now must not be the one close(con) closes.
    log <- file.path(dir, paste0(kind, ".log"))
    other <- file(log, "w")
    writeLines("first", other)
    close(con)
    expect_true(isOpen(other), label = kind)
    writeLines("second", other)
    close(other)
    expect_identical(readLines(log), c("first", "second"), label = kind)
  }
})

test_that("an unopened connection that cannot be reopened is refused", {
  con <- url("http://example.invalid/doc.xml")
  on.exit(close(con))
  err <- expect_error(qel_read(con), class = "qel_error_argument")
  expect_match(conditionMessage(err), "open it first", fixed = TRUE)
  expect_false(isOpen(con))
})

test_that("open connections of every kind are read to their end and left open", {
  dir <- withr::local_tempdir()
  gz <- write_packed(file.path(dir, "doc.gz"), "gzfile")
  plain <- file.path(dir, "doc.xml")
  writeBin(charToRaw(conn_doc), plain)
  cases <- list(
    gzcon_file = function() gzcon(file(gz, "rb")),
    gzcon_raw = function() gzcon(rawConnection(gzip_bytes(conn_doc))),
    gzfile = function() gzfile(gz, "rb"),
    non_blocking_file = function() file(plain, "rb", blocking = FALSE),
    pipe = function() pipe(paste("cat", shQuote(plain)), "rb")
  )
  if (.Platform$OS.type == "windows") cases$pipe <- NULL
  for (kind in names(cases)) {
    con <- cases[[kind]]()
    expect_identical(as.character(qel_read(con)), conn_out, label = kind)
    expect_true(isOpen(con), label = kind)
    expect_length(readBin(con, "raw", 1L), 0L)
    close(con)
  }
})

test_that("FIFOs given as paths or unopened connections lose no byte", {
  skip_without_fifo()
  dir <- withr::local_tempdir()
  fifo <- make_fifo(dir)
  plain <- file.path(dir, "doc.xml")
  writeBin(charToRaw(conn_doc), plain)
  gz <- write_packed(file.path(dir, "doc.gz"), "gzfile")
  small <- file.path(dir, "small.xml")
  writeBin(charToRaw("<doc/>"), small)
  cases <- list(
    list(label = "plain", pieces = plain, out = conn_out),
    list(label = "gzip", pieces = gz, out = conn_out),
    list(label = "tiny", pieces = small, out = "<doc/>"),
    list(label = "slow, in pieces", out = conn_out,
         pieces = split_text(conn_doc, 4, dir), pause = 0.1)
  )
  for (case in cases) {
    for (input in c("path", "connection")) {
      pause <- if (is.null(case$pause)) 0 else case$pause
      start_writer(fifo, case$pieces, pause = pause)
      x <- if (input == "path") fifo else suppressWarnings(file(fifo))
      expect_identical(as.character(qel_read(x)), case$out,
                       label = paste(case$label, input))
      if (input == "connection") {
        expect_false(isOpen(x))
        close(x)
      }
    }
  }
})

test_that("a compressed FIFO of two members is read whole, as the file is", {
  skip_without_fifo()
  dir <- withr::local_tempdir()
  fifo <- make_fifo(dir)
  half <- nchar(conn_doc) %/% 2L
  parts <- c(substr(conn_doc, 1L, half),
             substr(conn_doc, half + 1L, nchar(conn_doc)))
  readers <- list(
    read = function(x) as.character(qel_read(x)),
    stream = function(x) qel_stream(x, "i", c(k = "@k", t = "string(.)"),
                                    progress = FALSE),
    tables = function(x) {
      qel_tables(x, "i", c(t = "string(.)"), progress = FALSE)$records
    },
    paths = function(x) qel_paths(x)
  )
  for (kind in c("gzfile", "bzfile", "xzfile")) {
    # Two members, one after the other, as `gzip -c a >f; gzip -c b >>f`.
    members <- vapply(1:2, function(i) {
      write_packed(file.path(dir, sprintf("m%d", i)), kind, parts[[i]])
    }, "")
    packed <- file.path(dir, "two")
    writeBin(unlist(lapply(members, function(m) {
      readBin(m, "raw", file.size(m))
    })), packed)
    for (r in names(readers)) {
      want <- readers[[r]](packed)
      start_writer(fifo, packed)
      expect_identical(readers[[r]](fifo), want, label = paste(kind, r))
    }
  }
  expect_identical(readers$read(packed), conn_out)
})

test_that("a document piped into /dev/stdin is read whole", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(file.exists("/dev/stdin"))
  dir <- withr::local_tempdir()
  gz <- file.path(dir, "doc.gz")
  writeBin(gzip_bytes("<doc>packed</doc>"), gz)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  expr <- shQuote('cat(as.character(qelml::qel_read("/dev/stdin")))')
  cases <- c("printf '<doc/>'" = "<doc/>",
             "printf '\\n  <doc>a</doc>'" = "<doc>a</doc>",
             "{ printf '<doc>'; sleep 0.2; printf 'b</doc>'; }" = "<doc>b</doc>")
  cases[[paste("cat", shQuote(gz))]] <- "<doc>packed</doc>"
  for (producer in names(cases)) {
    got <- system(sprintf("%s | env %s %s -e %s", producer,
                          shQuote(child_env()), rscript, expr),
                  intern = TRUE)
    expect_identical(got, cases[[producer]], label = producer)
  }
})

test_that("a non-blocking FIFO fed slowly is read as its data arrives", {
  skip_without_fifo()
  dir <- withr::local_tempdir()
  fifo <- make_fifo(dir)
  ready <- file.path(dir, "ready")
  # Opened before the writer, which does not block on its own open then;
  # the read starts once the writer holds the FIFO, so that an empty FIFO
  # is not taken for the end of an input that has not begun.
  con <- fifo(fifo, "rb", blocking = FALSE)
  on.exit(close(con))
  start_writer(fifo, split_text(conn_doc, 5, dir), pause = 0.15,
               ready = ready)
  expect_true(wait_for_file(ready))
  base <- collect_handles()
  res <- qel_read_result(con)
  expect_null(res$error)
  expect_identical(as.character(res$doc), conn_out)
  rm(res)
  expect_identical(collect_handles(), base)
})

test_that("a non-blocking socket fed slowly is read as its data arrives", {
  skip_on_cran()
  dir <- withr::local_tempdir()
  port <- 30000L + sample.int(9999L, 1L)
  doc_file <- file.path(dir, "doc.xml")
  writeBin(charToRaw(conn_doc), doc_file)
  server <- file.path(dir, "server.R")
  writeLines(c(
    sprintf(paste("s <- socketConnection(port = %d, server = TRUE,",
                  "blocking = TRUE, open = 'wb', timeout = 120)"), port),
    sprintf("bytes <- readBin('%s', 'raw', %d)", doc_file, nchar(conn_doc)),
    "pieces <- split(bytes, cut(seq_along(bytes), 5, labels = FALSE))",
    "for (p in pieces) { writeBin(p, s); flush(s); Sys.sleep(0.15) }",
    "close(s)"), server)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(server), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  con <- NULL
  deadline <- Sys.time() + 90
  while (is.null(con) && Sys.time() < deadline) {
    con <- tryCatch(
      suppressWarnings(socketConnection(port = port, blocking = FALSE,
                                        open = "rb")),
      error = function(e) {
        Sys.sleep(0.1)
        NULL
      })
  }
  expect_false(is.null(con))
  on.exit(close(con))
  expect_identical(as.character(qel_read(con)), conn_out)
})

# Child R processes that read from FIFOs, run side by side so that slow
# writers cost their time once.  Each case is a label, the R code that reads
# `fifo` (a path) and gives a value, and the shell commands that write the
# FIFO (with the FIFO open on descriptor 3).  The child writes its pid to
# `<label>.pid` when it starts reading, then "<value>|<leaked>|<seconds>" or
# "<error class>|<message>|<records>|<leaked>|<seconds>" to `<label>.out`,
# where <leaked> counts native builds, documents and (on Linux) file
# descriptors left over from the read.
start_readers <- function(dir, cases, envir = parent.frame()) {
  for (case in cases) {
    fifo <- file.path(dir, paste0(case$label, ".fifo"))
    stopifnot(system2("mkfifo", shQuote(fifo)) == 0L)
    out <- file.path(dir, paste0(case$label, ".out"))
    child <- file.path(dir, paste0(case$label, ".R"))
    writeLines(c(
      sprintf("fifo <- '%s'", fifo),
      "suppressWarnings(library(qelml))",
      "with_con <- function(con, f) { on.exit(close(con)); f(con) }",
      "`%||%` <- function(a, b) if (is.null(a)) b else a",
      "held <- function() .Call(qelml:::C_qel_live_arenas) +",
      "  length(list.files('/proc/self/fd'))",
      "base <- held()",
      "t0 <- Sys.time()",
      # The pid is written inside the handlers: an interrupt sent once it is
      # there is caught, however early it comes.
      "res <- tryCatch({",
      sprintf("  writeLines(as.character(Sys.getpid()), '%s.pid')",
              file.path(dir, case$label)),
      paste0("  format(suppressWarnings({", case$read, "}))"),
      "},",
      "  interrupt = function(i) 'interrupted',",
      "  error = function(e) paste(class(e)[[1]], conditionMessage(e),",
      "    NROW(e$records %||% e$tables$records %||% e$paths), sep = '|'))",
      "for (i in 1:3) gc(full = TRUE)",
      "leaked <- held() - base",
      "secs <- as.double(Sys.time() - t0, units = 'secs')",
      sprintf("cat(res, leaked, format(secs), sep = '|', file = '%s.tmp')",
              out),
      sprintf("file.rename('%s.tmp', '%s')", out, out)
    ), child)
    system2(file.path(R.home("bin"), "Rscript"), shQuote(child), wait = FALSE,
            env = child_env(), stdout = FALSE, stderr = FALSE)
    writer_pid <- file.path(dir, paste0(case$label, ".writer"))
    system(sprintf("sh -c %s </dev/null >/dev/null 2>&1", shQuote(paste0(
      "echo $$ > ", shQuote(writer_pid), "; exec 3>", shQuote(fifo), "; ",
      case$write, "; exec 3>&-; rm -f ", shQuote(writer_pid)))),
      wait = FALSE)
    withr::defer(stop_writer(fifo, writer_pid), envir = envir)
  }
}

# The fields a child reported for `label`, waiting up to `seconds` (R
# processes started side by side on a loaded machine can take long to
# start; a wait that ends early only costs time when something is wrong).
reader_result <- function(dir, label, seconds = 120) {
  out <- file.path(dir, paste0(label, ".out"))
  if (!wait_for_file(out, seconds)) return(NULL)
  strsplit(readLines(out, warn = FALSE), "|", fixed = TRUE)[[1]]
}

# The ways to read a FIFO that must wait for its bytes: a connection that
# can be non-blocking, and a path that the package opens itself.
fifo_readers <- list(
  file_nb = paste0("with_con(file(fifo, 'rb', blocking = FALSE), ",
                   "function(con) as.character(qel_read(con%s)))"),
  path = "as.character(qel_read(fifo%s))",
  stream_path = "nrow(qel_stream(fifo, 'b', 'name()'%s))",
  stream_file_nb = paste0("with_con(file(fifo, 'rb', blocking = FALSE), ",
                          "function(con) nrow(qel_stream(con, 'b', 'name()'%s)))"),
  stream_multiple_path = paste0("nrow(qel_stream(fifo, 'b', c(n = 'self::b'), ",
                                "multiple = 'n'%s))"),
  tables_path = "nrow(qel_tables(fifo, 'b', c(n = 'name()')%s)$records)",
  tables_auto_path = "nrow(qel_tables(fifo, 'b'%s)$records)",
  paths_path = "nrow(qel_paths(fifo%s))"
)

test_that("a FIFO written slowly is read whole, not taken for malformed", {
  skip_on_cran()
  skip_without_fifo()
  dir <- withr::local_tempdir()
  # "<a>", then four bytes a second for six seconds, then "</a>".
  slow <- paste0("printf '<a>' >&3; ",
                 paste(rep("sleep 1; printf '<b/>' >&3", 6), collapse = "; "),
                 "; printf '</a>' >&3")
  cases <- lapply(names(fifo_readers), function(r) {
    list(label = r, read = sprintf(fifo_readers[[r]], ""), write = slow)
  })
  start_readers(dir, cases)
  want <- c(file_nb = "<a><b/><b/><b/><b/><b/><b/></a>",
            path = "<a><b/><b/><b/><b/><b/><b/></a>",
            stream_path = "6", stream_file_nb = "6",
            stream_multiple_path = "6", tables_path = "6",
            tables_auto_path = "6", paths_path = "2")
  for (r in names(fifo_readers)) {
    got <- reader_result(dir, r)
    expect_identical(got[1:2], c(want[[r]], "0"), label = r)
    expect_gt(as.double(got[[3]]), 5)
  }
})

test_that("a stalled writer ends the read after `timeout` seconds, keeping records", {
  skip_on_cran()
  skip_without_fifo()
  dir <- withr::local_tempdir()
  # The writer stays silent far longer than `timeout`: the read ends on the
  # timeout, not on the writer's end.
  stall <- "printf '<a><b/><b/>' >&3; exec sleep 120"
  cases <- lapply(names(fifo_readers), function(r) {
    list(label = r, read = sprintf(fifo_readers[[r]], ", timeout = 2"),
         write = stall)
  })
  # A writer that exits looks the same through a connection (R cannot say
  # that the other end closed); through a path the package sees the end.
  gone <- "printf '<a><b/><b/>' >&3"
  cases <- c(cases, list(
    list(label = "gone_file_nb", write = gone,
         read = sprintf(fifo_readers$file_nb, ", timeout = 2")),
    list(label = "gone_path", write = gone,
         read = sprintf(fifo_readers$path, ", timeout = 2"))))
  start_readers(dir, cases)
  for (case in cases) {
    got <- reader_result(dir, case$label)
    if (case$label == "gone_path") {
      expect_identical(got[[1]], "qel_error_invalid_xml")
      next
    }
    expect_identical(got[[1]], "qel_error_connection", label = case$label)
    expect_match(got[[2]], "input stalled after 11 bytes", fixed = TRUE,
                 label = case$label)
    # Every record before the stall goes with the error (for qel_paths():
    # the survey of "/a" and "/a/b").
    read <- c("path", "file_nb", "gone_file_nb")
    records <- if (case$label %in% read) "0" else "2"
    expect_identical(got[3:4], c(records, "0"), label = case$label)
    secs <- as.double(got[[5]])
    expect_true(secs >= 1.9 && secs < 60, label = case$label)
  }
})

test_that("an interrupt during a stalled read is honoured, leaking nothing", {
  skip_on_cran()
  skip_without_fifo()
  dir <- withr::local_tempdir()
  # The first half of a gzip stream: the inflater has more to wait for.
  packed <- write_packed(file.path(dir, "start.gz"), "gzfile",
                         paste0("<a>", strrep("<b>x</b>", 50000L), "</a>"))
  # Writers that stay silent for longer than any wait below: only the
  # interrupt can end the reads in time.
  stall <- sprintf("head -c %d %s >&3; exec sleep 300",
                   file.size(packed) %/% 2L, shQuote(packed))
  plain <- file.path(dir, "start.xml")
  writeBin(charToRaw(paste0("<a>", strrep("<b>x</b>", 10000L))), plain)
  readers <- c(fifo_readers, fifo_nb = paste0(
    "with_con(fifo(fifo, 'rb', blocking = FALSE), ",
    "function(con) as.character(qel_read(con%s)))"))
  cases <- lapply(names(readers), function(r) {
    list(label = r, read = sprintf(readers[[r]], ""),
         write = sprintf("cat %s >&3; exec sleep 300", shQuote(plain)))
  })
  # A gzip stream given as a path is decompressed as it arrives.
  cases <- c(cases, list(list(label = "path_gzip", write = stall,
                              read = sprintf(fifo_readers$path, ""))))
  start_readers(dir, cases)
  pids <- integer()
  for (case in cases) {
    pid_file <- file.path(dir, paste0(case$label, ".pid"))
    expect_true(wait_for_file(pid_file, 120), label = case$label)
    pids[[case$label]] <- as.integer(readLines(pid_file))
  }
  # Whatever happens, no child outlives the test.
  on.exit(for (pid in pids) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(2) # the children are in their reads, the writers silent
  for (case in cases) {
    expect_true(tools::pskill(pids[[case$label]], tools::SIGINT),
                label = case$label)
  }
  # Interrupted long before the writers or the default timeout (60 s) could
  # end the reads, with no build or document left alive.
  deadline <- Sys.time() + 45
  for (case in cases) {
    left <- max(0, as.double(deadline - Sys.time(), units = "secs"))
    got <- reader_result(dir, case$label, left)
    expect_identical(got[1:2], c("interrupted", "0"), label = case$label)
  }
})

test_that("`timeout` must be a positive number of seconds", {
  for (bad in list(0, -1, NA, NaN, "5", c(1, 2), NULL[1])) {
    if (length(bad) == 0) next
    for (call in list(function(t) qel_read("<a/>", timeout = t),
                      function(t) qel_read_result("<a/>", timeout = t),
                      function(t) qel_stream("<a/>", "a", "x", timeout = t),
                      function(t) qel_stream_files(character(), "a", "x",
                                                   timeout = t),
                      function(t) qel_tables("<a/>", "a", "x", timeout = t),
                      function(t) qel_paths("<a/>", timeout = t))) {
      err <- expect_error(call(bad), class = "qel_error_argument",
                          label = deparse(bad))
      expect_identical(err$argument, "timeout")
    }
  }
  expect_s3_class(qel_read("<a/>", timeout = Inf), "qel_document")
  withr::local_options(timeout = NULL)
  expect_s3_class(qel_read("<a/>"), "qel_document")
})
