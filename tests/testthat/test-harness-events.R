# The event-log routine: line formats, result shape, feeding, cancellation and
# the lenient reading of its arguments.

event_log <- function(x, chunk = 0L, options = list(), cancel = 0L) {
  input <- if (is.raw(x)) x else charToRaw(x)
  .Call(C_qel_event_log, input, chunk, options, cancel)
}

worked_example <- paste0(
  '<?xml version="1.0" encoding="UTF-8"?>',
  '<r xmlns:p="urn:x"><p:a p:k="v" id="7">hi</p:a><!--c--><?t d?></r>'
)
worked_lines <- c(
  "decl|1.0|UTF-8|-1",
  "start|{}r^|n=0",
  "start|{urn:x}a^p|n=2",
  "  attr|{urn:x}k^p|v",
  "  attr|{}id^|7",
  "text|hi",
  "end|{urn:x}a^p",
  "comment|c",
  "pi|t|d",
  "end|{}r^"
)

test_that("the worked example logs its ten lines in order", {
  res <- event_log(worked_example)
  expect_identical(res$events, worked_lines)
  expect_identical(res$status, "ok")
  expect_identical(res$message, "ok")
  expect_identical(c(res$line, res$column, res$byte_offset), c(0, 0, 0))
})

test_that("the result has six elements with fixed names and types", {
  for (x in c(worked_example, "<a>", "")) {
    res <- event_log(x)
    expect_identical(
      names(res),
      c("events", "status", "line", "column", "byte_offset", "message")
    )
    expect_type(res$events, "character")
    for (el in c("status", "message")) {
      expect_type(res[[el]], "character")
      expect_length(res[[el]], 1L)
    }
    for (el in c("line", "column", "byte_offset")) {
      expect_type(res[[el]], "double")
      expect_length(res[[el]], 1L)
    }
  }
})

test_that("log lines are marked as UTF-8 and nothing in them is escaped", {
  res <- event_log("<a t=\"x|y\">caf\u00e9|\nz<!--a|b--></a>")
  expect_identical(res$events[2:3], c("  attr|{}t^|x|y", "text|caf\u00e9|\nz"))
  expect_identical(Encoding(res$events[3]), "UTF-8")
  expect_identical(res$events[4], "comment|a|b")
})

test_that("the declaration line shows absent parts as empty and standalone as -1/0/1", {
  cases <- list(
    list('<?xml version="1.0"?><a/>', "decl|1.0||-1"),
    list('<?xml version="1.0" standalone="no"?><a/>', "decl|1.0||0"),
    list('<?xml version="1.1" encoding="utf-8" standalone="yes"?><a/>', "decl|1.1|utf-8|1")
  )
  for (cs in cases) {
    expect_identical(event_log(cs[[1]])$events, c(cs[[2]], "start|{}a^|n=0", "end|{}a^"))
  }
})

test_that("a processing instruction without data logs an empty data field", {
  expect_identical(event_log("<a><?t?></a>")$events[2], "pi|t|")
})

test_that("cancel_after stops at the chosen event after logging it", {
  full <- event_log(worked_example)$events
  # Events are numbered from 1; an element start is counted once, after its
  # attribute lines, so cancelling at the third event keeps both attr lines.
  cases <- list(
    list(cancel = 1L, lines = 1L),
    list(cancel = 2L, lines = 2L),
    list(cancel = 3L, lines = 5L),
    list(cancel = 8L, lines = 10L)
  )
  for (cs in cases) {
    res <- event_log(worked_example, cancel = cs$cancel)
    expect_identical(res$events, full[seq_len(cs$lines)], info = cs$cancel)
    expect_identical(res$status, "cancelled by handler")
    expect_identical(res$message, "cancelled by handler")
  }
})

test_that("cancelling at the first event of a declared document leaves the decl line only", {
  res <- event_log('<?xml version="1.0"?><a><b/></a>', cancel = 1L)
  expect_identical(res$events, "decl|1.0||-1")
  expect_identical(res$status, "cancelled by handler")
})

test_that("cancelling at the last event keeps the whole log but reports cancellation", {
  ok <- event_log("<a>x<b/></a>")
  n_events <- 5L # start a, text x, start b, end b, end a
  expect_length(ok$events, n_events)
  res <- event_log("<a>x<b/></a>", cancel = n_events)
  expect_identical(res$events, ok$events)
  expect_identical(res$status, "cancelled by handler")
  expect_identical(res$message, "cancelled by handler")
  # The record carries the position where the cancelling end tag begins.
  expect_identical(c(res$line, res$column, res$byte_offset), c(1, 8, 8))
})

test_that("cancel_after of 0, negative, NA or beyond the last event never cancels", {
  for (cancel in list(0L, -1L, NA_integer_, NA, 99L, 1e12)) {
    # 1e12 is outside R's integer range: NA, with R's coercion warning.
    res <- suppressWarnings(event_log(worked_example, cancel = cancel))
    expect_identical(res$events, worked_lines)
    expect_identical(res$status, "ok")
  }
})

test_that("cancel_after takes R's integer coercion of its first value", {
  expect_length(event_log(worked_example, cancel = 2.9)$events, 2L)
  expect_length(event_log(worked_example, cancel = "2")$events, 2L)
  expect_length(event_log(worked_example, cancel = c(1L, 5L))$events, 1L)
})

test_that("every chunk size gives the same log as feeding the whole input", {
  docs <- c(
    worked_example,
    "<a>hello</a>",
    "<a>one<b>two</b>three<![CDATA[<four>]]>five</a>",
    "<a>x &amp; y &#233; &lt;z&gt;</a>",
    "<a>line1\r\nline2\rline3</a>",
    "<r><a/><b></b>  <c>\n  </c></r>",
    "<r>caf\u00e9 \u4e2d\u6587 \U0001F600</r>",
    "<a>ok</a><b/>", # fails after some events
    "<a>tail"        # fails at the end
  )
  for (doc in docs) {
    whole <- event_log(doc, chunk = 0L)
    for (chunk in list(1L, 2L, 3L, 7L, 64L, -5L, NA_integer_, nchar(doc, "bytes"))) {
      res <- event_log(doc, chunk = chunk)
      expect_identical(res, whole, info = paste(doc, "chunk", chunk))
    }
  }
})

test_that("comments on and off", {
  doc <- "<a>x<!--c-->y</a>"
  on <- c("start|{}a^|n=0", "text|x", "comment|c", "text|y", "end|{}a^")
  off <- c("start|{}a^|n=0", "text|xy", "end|{}a^")
  expect_identical(event_log(doc)$events, on)
  expect_identical(event_log(doc, options = list(comments = TRUE))$events, on)
  expect_identical(event_log(doc, options = list(comments = FALSE))$events, off)
  for (chunk in 1:4) {
    expect_identical(
      event_log(doc, chunk = chunk, options = list(comments = FALSE))$events, off
    )
  }
})

test_that("processing instructions can be switched off", {
  doc <- "<a>x<?p d?>y</a>"
  expect_identical(
    event_log(doc, options = list(pis = FALSE))$events,
    c("start|{}a^|n=0", "text|xy", "end|{}a^")
  )
  expect_identical(event_log(doc)$events[3], "pi|p|d")
})

test_that("an empty input gives no events and Expat's message", {
  res <- event_log(raw(0))
  expect_identical(res$events, character(0))
  expect_identical(res$status, "invalid XML")
  expect_identical(res$message, "no element found")
})

test_that("a non-raw input is an R error", {
  for (bad in list("<a/>", 1L, NULL, list(as.raw(1)))) {
    expect_error(
      .Call(C_qel_event_log, bad, 0L, list(), 0L),
      "qelml: expected a raw vector", fixed = TRUE
    )
  }
})

test_that("a refused parser reports the refusal and parses nothing", {
  for (key in c("max_depth", "max_nodes", "max_text", "max_memory")) {
    opts <- stats::setNames(list(0.5), key)
    res <- event_log("<a>x</a>", options = opts)
    expect_identical(res$events, character(0), info = key)
    expect_identical(res$status, "invalid argument", info = key)
    expect_identical(res$message, "invalid argument", info = key)
    expect_identical(c(res$line, res$column, res$byte_offset), c(0, 0, 0))
  }
})

# Nesting one deeper than the default of 256 tells apart "default kept" (fails),
# "limit lifted or clamped high" (succeeds) and small values (fail earlier).
nest <- function(n) {
  paste0(strrep("<e>", n), strrep("</e>", n))
}

test_that("max_depth is read leniently", {
  keeps_default <- list(Inf, -Inf, NA, NA_real_, NaN, -3, 0, NULL, numeric(0),
                        "many", as.raw(5), list(3), sum)
  for (v in keeps_default) {
    opts <- list(max_depth = v)
    # A string that is no number reads as NA, with R's coercion warning.
    expect_identical(suppressWarnings(event_log(nest(256), options = opts))$status,
                     "ok", info = deparse(v))
    expect_identical(suppressWarnings(event_log(nest(257), options = opts))$status,
                     "maximum nesting depth exceeded", info = deparse(v))
  }
  # Truncated toward zero, first value taken, strings coerced as R does.
  for (v in list(1, 1.99, c(1, 500), "1", TRUE, 1L)) {
    res <- event_log("<r><c/></r>", options = list(max_depth = v))
    expect_identical(res$events, "start|{}r^|n=0", info = deparse(v))
    expect_identical(res$status, "maximum nesting depth exceeded")
  }
})

test_that("limits too large for their field are clamped to its largest value", {
  big32 <- c(2^32, 2^32 + 1, 1e10, 1e300)
  for (v in big32) {
    for (key in c("max_depth", "max_nodes", "max_attrs")) {
      res <- event_log('<r><c a="1" b="2"/>x</r>', options = stats::setNames(list(v), key))
      expect_identical(res$status, "ok", info = paste(key, v))
    }
  }
  for (v in c(2^64, 2^64 * 2, 1e300, .Machine$double.xmax)) {
    for (key in c("max_text", "max_memory")) {
      res <- event_log("<r>some text</r>", options = stats::setNames(list(v), key))
      expect_identical(res$status, "ok", info = paste(key, v))
    }
  }
  # Just below 2^64 is still an ordinary value.
  expect_identical(event_log("<r>t</r>", options = list(max_text = 2^63))$status, "ok")
})

test_that("max_attrs between 0 and 1 forbids every attribute", {
  opts <- list(max_attrs = 0.5)
  expect_identical(event_log("<a/>", options = opts)$status, "ok")
  res <- event_log("<a><b x='1'/></a>", options = opts)
  expect_identical(res$events, "start|{}a^|n=0")
  expect_identical(res$status, "maximum attribute count exceeded")
})

test_that("switches are on only when R's logical coercion gives TRUE", {
  doc <- "<a>x<!--c-->y</a>"
  with_comment <- 5L
  cases <- list(
    list(TRUE, with_comment), list(FALSE, 3L), list(NA, 3L), list(1, with_comment),
    list(0L, 3L), list("TRUE", with_comment), list("yes", 3L), list(list(TRUE), 3L),
    list(c(FALSE, TRUE), 3L), list(NULL, with_comment), list(logical(0), with_comment)
  )
  for (cs in cases) {
    res <- event_log(doc, options = list(comments = cs[[1]]))
    expect_length(res$events, cs[[2]])
  }
})

test_that("option names match exactly and the first of repeated names wins", {
  doc <- "<r><c/></r>"
  depth_fail <- "maximum nesting depth exceeded"
  expect_identical(event_log(doc, options = list(max_depth = 1, max_depth = 9))$status,
                   depth_fail)
  expect_identical(event_log(doc, options = list(max_depth = 9, max_depth = 1))$status, "ok")
  for (opts in list(list(Max_depth = 1), list(max_depth_ = 1), list(1), NULL,
                    list(other = 1), c(max_depth = 1))) {
    expect_identical(event_log(doc, options = opts)$status, "ok")
  }
})

test_that("the encoding option names an encoding only as a single non-NA string", {
  latin1 <- as.raw(c(charToRaw("<a>caf"), 0xe9, charToRaw("</a>")))
  res <- event_log(latin1, options = list(encoding = "ISO-8859-1"))
  expect_identical(res$events[2], "text|caf\u00e9")
  expect_identical(Encoding(res$events[2]), "UTF-8")
  # Ignored values leave Expat to detect UTF-8, which these bytes are not.
  for (enc in list(NA_character_, c("ISO-8859-1", "ISO-8859-1"), 1, character(0))) {
    expect_identical(event_log(latin1, options = list(encoding = enc))$status,
                     "invalid XML")
  }
  res <- event_log("<a/>", options = list(encoding = "no-such-encoding"))
  expect_identical(res$status, "invalid or unsupported encoding")
  expect_identical(res$message, "unknown encoding")
})

test_that("chunk_size takes R's integer coercion and never raises an error", {
  doc <- "<a>chunked text</a>"
  whole <- event_log(doc)
  for (chunk in list(2.5, "3", TRUE, as.raw(2), NULL, list(), 1e12)) {
    expect_identical(suppressWarnings(event_log(doc, chunk = chunk)), whole)
  }
})
