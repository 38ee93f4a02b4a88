# The event parser's behaviour seen from R through the event-log routine:
# event order, text coalescing, name splitting, limits, refused features and
# failure records.

event_log <- function(x, chunk = 0L, options = list(), cancel = 0L) {
  input <- if (is.raw(x)) x else charToRaw(x)
  .Call(C_qel_event_log, input, chunk, options, cancel)
}

test_that("character data is coalesced into one text event per run at any chunking", {
  cases <- list(
    list("<a>hello</a>", "text|hello"),
    list("<a>x &amp; y&#233;&#x4E2D;</a>", "text|x & y\u00e9\u4e2d"),
    list("<a>one<![CDATA[<two>]]>three</a>", "text|one<two>three"),
    list("<a>l1\r\nl2\rl3</a>", "text|l1\nl2\nl3"),
    list("<a>x<!--c-->y</a>", c("text|x", "comment|c", "text|y")),
    list("<a>x<?p?>y</a>", c("text|x", "pi|p|", "text|y")),
    list("<a> <b/> </a>", c("text| ", "start|{}b^|n=0", "end|{}b^", "text| "))
  )
  for (cs in cases) {
    for (chunk in c(0L, 1L, 2L, 5L)) {
      res <- event_log(cs[[1]], chunk = chunk)
      expect_identical(res$status, "ok")
      n <- length(res$events)
      expect_identical(res$events[c(-1, -n)], cs[[2]], info = paste(cs[[1]], chunk))
    }
  }
})

test_that("self-closing and empty element pairs give a start and an end only", {
  for (doc in c("<a/>", "<a></a>")) {
    expect_identical(event_log(doc)$events, c("start|{}a^|n=0", "end|{}a^"))
  }
})

test_that("whitespace outside the root element makes no event", {
  res <- event_log("\n  <a/>\n\n")
  expect_identical(res$events, c("start|{}a^|n=0", "end|{}a^"))
})

test_that("names split into URI, local name and prefix", {
  cases <- list(
    list("<p:a xmlns:p='urn:x' p:id='1'/>",
         c("start|{urn:x}a^p|n=1", "  attr|{urn:x}id^p|1", "end|{urn:x}a^p")),
    list("<a xmlns='urn:d' b='1'/>",
         c("start|{urn:d}a^|n=1", "  attr|{}b^|1", "end|{urn:d}a^")),
    list("<a xmlns='urn:d'><b xmlns=''/></a>",
         c("start|{urn:d}a^|n=0", "start|{}b^|n=0", "end|{}b^", "end|{urn:d}a^")),
    list("<q:a xmlns:q='urn:q' xmlns='urn:d'><b/></q:a>",
         c("start|{urn:q}a^q|n=0", "start|{urn:d}b^|n=0", "end|{urn:d}b^",
           "end|{urn:q}a^q"))
  )
  for (cs in cases) {
    expect_identical(event_log(cs[[1]])$events, cs[[2]], info = cs[[1]])
  }
})

test_that("namespace declarations are not attributes and values are normalised", {
  res <- event_log("<a xmlns:p='urn:p' x=' 1\n2\t' p:y='&lt;'/>")
  expect_identical(res$events, c(
    "start|{}a^|n=2", "  attr|{}x^| 1 2 ", "  attr|{urn:p}y^p|<", "end|{}a^"
  ))
})

test_that("each limit allows its bound and refuses one beyond it", {
  # limit, allowed document, refused document, events logged before refusal,
  # status text
  cases <- list(
    list(list(max_depth = 1), "<r/>", "<r><c/></r>", "start|{}r^|n=0",
         "maximum nesting depth exceeded"),
    list(list(max_depth = 3), "<a><b><c/></b></a>", "<a><b><c><d/></c></b></a>",
         c("start|{}a^|n=0", "start|{}b^|n=0", "start|{}c^|n=0"),
         "maximum nesting depth exceeded"),
    list(list(max_nodes = 1), "<a/>", "<a>x</a>", "start|{}a^|n=0",
         "maximum node count exceeded"),
    list(list(max_nodes = 2), "<r><a/></r>", "<r><a/><b/></r>",
         c("start|{}r^|n=0", "start|{}a^|n=0", "end|{}a^"),
         "maximum node count exceeded"),
    list(list(max_attrs = 2), "<e xmlns='urn:d' xmlns:p='urn:p' a='1' p:b='2'/>",
         "<r><e a='1' b='2' c='3'/></r>", "start|{}r^|n=0",
         "maximum attribute count exceeded"),
    list(list(max_text = 5), "<a>hello</a>", "<a>hello!</a>", "start|{}a^|n=0",
         "maximum text size exceeded"),
    list(list(max_text = 5), "<a>he<![CDATA[l]]>&#108;o<b/></a>",
         "<a>he<![CDATA[l]]>&#108;o!<b/></a>", "start|{}a^|n=0",
         "maximum text size exceeded"),
    # The first text run takes a 4,096-byte buffer; one attribute record is
    # 64 bytes.
    list(list(max_memory = 4096), "<a>x</a>", NULL, NULL, NULL),
    list(list(max_memory = 4095), NULL, "<a>x</a>", "start|{}a^|n=0",
         "memory limit exceeded"),
    list(list(max_memory = 64), "<a x='1'/>", "<a x='1' y='2'/>", character(0),
         "memory limit exceeded")
  )
  for (cs in cases) {
    label <- paste(names(cs[[1]]), cs[[1]][[1]])
    for (chunk in c(0L, 1L)) {
      if (!is.null(cs[[2]])) {
        expect_identical(event_log(cs[[2]], chunk, cs[[1]])$status, "ok", info = label)
      }
      if (!is.null(cs[[3]])) {
        res <- event_log(cs[[3]], chunk, cs[[1]])
        expect_identical(res$events, cs[[4]], info = label)
        expect_identical(res$status, cs[[5]], info = label)
        expect_identical(res$message, cs[[5]], info = label)
      }
    }
  }
})

test_that("comments and instructions left out are not counted as nodes", {
  opts <- list(max_nodes = 1, comments = FALSE, pis = FALSE)
  expect_identical(event_log("<a><!--c--><?p?></a>", options = opts)$status, "ok")
  res <- event_log("<a><!--c--></a>", options = list(max_nodes = 1))
  expect_identical(res$status, "maximum node count exceeded")
})

test_that("document type declarations and entities are refused as designed", {
  doctype <- "document type declaration is not allowed"
  subset <- "document type declaration with an internal subset is not allowed"
  cases <- list(
    list("<!DOCTYPE a><a/>", list(), doctype, doctype),
    list("<!DOCTYPE a SYSTEM 'a.dtd'><a/>", list(), doctype, doctype),
    list("<!DOCTYPE a><a/>", list(allow_doctype = TRUE), "ok", "ok"),
    list("<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", list(allow_doctype = TRUE), doctype, subset),
    list("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", list(allow_doctype = TRUE),
         doctype, subset),
    list("<a>&nope;</a>", list(), "undefined entity reference", "undefined entity"),
    list("<!DOCTYPE a SYSTEM 'a.dtd'><a>&ext;</a>", list(allow_doctype = TRUE),
         "undefined entity reference", "undefined entity reference"),
    list("<a>&lt;&gt;&amp;&apos;&quot;</a>", list(), "ok", "ok")
  )
  for (cs in cases) {
    res <- event_log(cs[[1]], options = cs[[2]])
    expect_identical(c(res$status, res$message), c(cs[[3]], cs[[4]]), info = cs[[1]])
    # An accepted declaration adds no event of its own.
    if (cs[[3]] == "ok") expect_identical(res$events[1], "start|{}a^|n=0")
  }
})

test_that("malformed input reports Expat's message and position", {
  cases <- list(
    list("<a></b>", "mismatched tag", 1, 5, 5),
    list("<a>\n<b>\n</c></a>", "mismatched tag", 3, 2, 10),
    list("<a>tail", "no element found", 1, 7, 7),
    list("<a>ok</a><b/>", "junk after document element", 1, 9, 9),
    list("<p:a/>", "unbound prefix", 1, 0, 0),
    list("<a b='1' b='2'/>", "duplicate attribute", 1, 9, 9)
  )
  for (cs in cases) {
    for (chunk in c(0L, 1L, 3L)) {
      res <- event_log(cs[[1]], chunk = chunk)
      expect_identical(res$status, "invalid XML")
      expect_identical(res$message, cs[[2]], info = cs[[1]])
      expect_identical(c(res$line, res$column, res$byte_offset),
                       c(cs[[3]], cs[[4]], cs[[5]]), info = cs[[1]])
    }
  }
})

test_that("bytes that are not UTF-8, or an unknown encoding, are refused", {
  latin1 <- as.raw(c(charToRaw("<a>"), 0xff, charToRaw("</a>")))
  expect_identical(event_log(latin1)$status, "invalid XML")
  res <- event_log('<?xml version="1.0" encoding="x-unknown"?><a/>')
  expect_identical(c(res$status, res$message),
                   c("invalid or unsupported encoding", "unknown encoding"))
  declared <- as.raw(c(charToRaw('<?xml version="1.0" encoding="ISO-8859-1"?><a>'),
                       0xff, charToRaw("</a>")))
  expect_identical(event_log(declared)$events[3], "text|\u00ff")
})

test_that("a failure stops all events, including the end of an empty element", {
  res <- event_log("<r><a/><b/></r>", cancel = 2L)
  expect_identical(res$events, c("start|{}r^|n=0", "start|{}a^|n=0"))
  expect_identical(c(res$line, res$column, res$byte_offset), c(1, 3, 3))
})
