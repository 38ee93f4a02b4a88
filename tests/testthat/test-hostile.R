# Hostile input: entity bombs, external entities and DTDs, and documents
# built to exhaust a limit.  Each must be refused with the status of its own
# kind, at the point where the hostile construct begins, without anything
# outside the input being read or fetched, and without leaving a native
# object behind.

# --- fixtures -------------------------------------------------------------------

# The classic entity bomb: ten levels of ten references, 10^9 "lol"s.
billion_laughs <- function() {
  levels <- vapply(1:9, function(i) {
    sprintf(' <!ENTITY lol%d "%s">', i,
            strrep(sprintf("&lol%s;", if (i > 1) i - 1 else ""), 10))
  }, "")
  paste0('<?xml version="1.0"?>\n<!DOCTYPE lolz [\n <!ENTITY lol "lol">\n',
         paste(levels, collapse = "\n"), "\n]>\n<lolz>&lol9;</lolz>")
}

# One large entity referenced many times: quadratic growth without nesting.
quadratic_blowup <- function() {
  paste0('<!DOCTYPE r [<!ENTITY a "', strrep("x", 50000), '">]><r>',
         strrep("&a;", 50000), "</r>")
}

# A DTD file that would change the parse if it were ever read: it declares
# the entity the documents below use, and a defaulted attribute for their
# root.
external_dtd <- function() {
  path <- tempfile(fileext = ".dtd")
  writeLines('<!ENTITY x "PWNED"><!ATTLIST r injected CDATA "yes">', path)
  path
}

raw_of <- function(x) if (is.raw(x)) x else charToRaw(enc2utf8(x))

parse_raw <- function(x, options = NULL) {
  .Call(C_qel_parse, raw_of(x), options)
}

refused <- function(name, code, message, expat = NA_integer_) {
  list(name = name, code = code, message = message, expat_code = expat)
}
doctype_refused <- refused("QEL_ERR_DOCTYPE", 5L,
                           "document type declaration is not allowed")
subset_refused <- refused(
  "QEL_ERR_DOCTYPE", 5L,
  "document type declaration with an internal subset is not allowed")
skipped_entity <- refused("QEL_ERR_UNDEFINED_ENTITY", 6L,
                          "undefined entity reference")
undefined_entity <- refused("QEL_ERR_UNDEFINED_ENTITY", 6L,
                            "undefined entity", 11L)

expect_refusal <- function(res, want, label) {
  expect_null(res$doc, label = label)
  expect_identical(res[c("name", "code", "message", "expat_code")], want,
                   label = label)
}

# --- entities and document type declarations -------------------------------

test_that("entity bombs and external entities are refused at the DOCTYPE", {
  dtd <- external_dtd()
  file_url <- paste0("file://", dtd)
  cases <- list(
    list(what = "billion laughs", xml = billion_laughs()),
    list(what = "quadratic blowup", xml = quadratic_blowup()),
    list(what = "external general entity (file)",
         xml = sprintf('<!DOCTYPE r [<!ENTITY x SYSTEM "%s">]><r>&x;</r>',
                       file_url)),
    list(what = "external general entity (http)",
         xml = paste0('<!DOCTYPE r [<!ENTITY x SYSTEM ',
                      '"http://127.0.0.1:9/x.ent">]><r>&x;</r>')),
    list(what = "external parameter entity",
         xml = sprintf('<!DOCTYPE r [<!ENTITY %% p SYSTEM "%s"> %%p;]><r>&x;</r>',
                       file_url))
  )
  for (case in cases) {
    # Refused outright by default, and refused for its internal subset even
    # when document type declarations are allowed.  Either way the failure
    # is recorded where the internal subset opens, before any entity is
    # declared, let alone expanded.
    subset_at <- regexpr("[", case$xml, fixed = TRUE) - 1
    for (allow in c(FALSE, TRUE)) {
      res <- parse_raw(case$xml, list(allow_doctype = allow))
      label <- paste0(case$what, ", allow_doctype = ", allow)
      expect_refusal(res, if (allow) subset_refused else doctype_refused,
                     label)
      expect_identical(res$byte_offset, as.double(subset_at), label = label)
    }
  }
})

test_that("an external DTD subset is refused, or accepted without being read", {
  dtd <- external_dtd()
  with_system_id <- function(body) {
    sprintf('<!DOCTYPE r SYSTEM "%s">%s', dtd, body)
  }

  expect_refusal(parse_raw(with_system_id("<r/>")), doctype_refused,
                 "external subset, doctype not allowed")

  # Allowed: the declaration is accepted, but the file is never read, so
  # neither its defaulted attribute nor its entity reaches the document.
  doc <- qel_read(with_system_id("<r/>"), allow_doctype = TRUE)
  expect_length(qel_attrs(qel_root(doc))[[1]], 0)
  res <- parse_raw(with_system_id("<r>&x;</r>"), list(allow_doctype = TRUE))
  expect_refusal(res, skipped_entity, "entity from the external subset")

  # A standalone document may not rely on its external subset at all, and
  # Expat itself reports the entity as undefined.
  standalone <- paste0('<?xml version="1.0" standalone="yes"?>',
                       with_system_id("<r>&x;</r>"))
  expect_refusal(parse_raw(standalone, list(allow_doctype = TRUE)),
                 undefined_entity, "standalone document")
})

test_that("an undeclared entity is refused with Expat's code and position", {
  res <- parse_raw("<r>text &undeclared; more</r>")
  expect_refusal(res, undefined_entity, "undeclared entity")
  expect_identical(c(res$line, res$column, res$byte_offset), c(1, 8, 8))
})

test_that("no external identifier makes the parser open a connection", {
  # A listening socket on a free local port stands in for a remote server:
  # any attempt to fetch an external subset or entity would leave a
  # connection pending on it.
  server <- NULL
  for (port in sample(20000:60000, 20)) {
    server <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(server)) break
  }
  skip_if(is.null(server), "no free local port for a listening socket")
  on.exit(close(server), add = TRUE)
  url <- sprintf("http://127.0.0.1:%d/evil", port)

  docs <- list(
    list(xml = sprintf('<!DOCTYPE r SYSTEM "%s.dtd"><r/>', url), allow = TRUE,
         want = NULL),
    list(xml = sprintf('<!DOCTYPE r PUBLIC "-//E//DTD E//EN" "%s.dtd"><r>&x;</r>',
                       url), allow = TRUE, want = skipped_entity),
    list(xml = sprintf('<!DOCTYPE r SYSTEM "%s.dtd"><r/>', url), allow = FALSE,
         want = doctype_refused),
    list(xml = sprintf('<!DOCTYPE r [<!ENTITY x SYSTEM "%s.ent">]><r>&x;</r>',
                       url), allow = TRUE, want = subset_refused),
    list(xml = sprintf('<!DOCTYPE r [<!ENTITY %% p SYSTEM "%s.ent"> %%p;]><r/>',
                       url), allow = TRUE, want = subset_refused)
  )
  for (d in docs) {
    res <- parse_raw(d$xml, list(allow_doctype = d$allow))
    if (is.null(d$want)) {
      expect_identical(res$name, "QEL_OK")
    } else {
      expect_refusal(res, d$want, d$xml)
    }
  }
  expect_false(socketSelect(list(server), timeout = 0))

  # The check can see a connection: make one.
  client <- socketConnection("127.0.0.1", port, open = "r+b")
  on.exit(close(client), add = TRUE)
  expect_true(socketSelect(list(server), timeout = 60))
})

# --- limits ------------------------------------------------------------------

deep_nesting <- function(depth) {
  c(rep(charToRaw("<a>"), depth), rep(charToRaw("</a>"), depth))
}

many_attributes <- function(n) {
  paste0("<a ", paste0("a", seq_len(n), '="v"', collapse = " "), "/>")
}

long_text <- function(bytes) {
  c(charToRaw("<a>"), rep(as.raw(0x61), bytes), charToRaw("</a>"))
}

test_that("documents built to exhaust a limit fail with that limit's status", {
  cases <- list(
    list(what = "1,000,000 levels of nesting", xml = deep_nesting(1e6),
         want = refused("QEL_ERR_DEPTH_LIMIT", 7L,
                        "maximum nesting depth exceeded"),
         # The 257th start tag, with the default max_depth of 256.
         offset = c(768, 768)),
    list(what = "5,000 attributes", xml = many_attributes(5000),
         want = refused("QEL_ERR_ATTR_LIMIT", 9L,
                        "maximum attribute count exceeded"),
         offset = c(0, 0)),
    list(what = "max_nodes", xml = paste0("<r>", strrep("<a/>", 1000), "</r>"),
         options = list(max_nodes = 100),
         want = refused("QEL_ERR_NODE_LIMIT", 8L, "maximum node count exceeded"),
         # The 100th node is the 99th <a/>; the 100th <a/> is refused.
         offset = c(3 + 99 * 4, 3 + 99 * 4)),
    list(what = "max_memory", xml = paste0("<r>", strrep("<a/>", 1e5), "</r>"),
         options = list(max_memory = 1e6),
         want = refused("QEL_ERR_MEMORY_LIMIT", 11L, "memory limit exceeded"),
         # The node table outgrows 1 MB at 16,384 slots; its 16,385th node
         # (the 16,383rd <a/>) is the one that cannot be stored.
         offset = c(3 + 16382 * 4, 3 + 16382 * 4))
  )
  # Handles left unreachable by earlier tests would otherwise be finalized
  # by a collection during the loop.
  before <- collect_handles()
  for (case in cases) {
    res <- parse_raw(case$xml, case$options)
    expect_refusal(res, case$want, case$what)
    expect_gte(res$byte_offset, case$offset[[1]], label = case$what)
    expect_lte(res$byte_offset, case$offset[[2]], label = case$what)
  }
  expect_identical(.Call(C_qel_live_arenas), before)
})

test_that("a 70 MB text run is refused as soon as it passes max_text", {
  skip_on_cran() # holds 70 MB of input and a 64 MiB text buffer
  big_text <- long_text(70e6)
  before <- .Call(C_qel_live_arenas)
  res <- parse_raw(big_text)
  expect_refusal(res, refused("QEL_ERR_TEXT_LIMIT", 10L,
                              "maximum text size exceeded"), "70 MB text")
  # Within one 64 KiB chunk of the 64 MiB default, not at the end of input.
  expect_gte(res$byte_offset, 64 * 2^20 - 65536)
  expect_lte(res$byte_offset, 64 * 2^20 + 3)
  expect_identical(.Call(C_qel_live_arenas), before)

  err <- tryCatch(qel_read(big_text), qel_parse_error = function(e) e)
  expect_s3_class(err, "qel_error_text_limit")
  expect_identical(err$name, "QEL_ERR_TEXT_LIMIT")
  expect_match(conditionMessage(err), "max_text = 67108864", fixed = TRUE)
})

test_that("the same documents parse once the limit is lifted", {
  skip_on_cran() # a million nested elements: slow under valgrind
  # Deep documents are built and written without recursion: a million levels
  # would overflow the C stack of a recursive walk.
  depth <- 1e6
  res <- parse_raw(deep_nesting(depth), list(max_depth = Inf))
  expect_identical(res$name, "QEL_OK")
  written <- .Call(C_qel_serialize, res$doc, 0L)
  expect_identical(written, paste0(strrep("<a>", depth - 1), "<a/>",
                                   strrep("</a>", depth - 1)))

  doc <- qel_read(many_attributes(5000), max_attrs = 5000)
  attrs <- qel_attrs(qel_root(doc))[[1]]
  expect_length(attrs, 5000)
  expect_identical(names(attrs)[c(1, 5000)], c("a1", "a5000"))
})

# --- through qel_read ----------------------------------------------------------

test_that("qel_read raises each refusal as its own condition class", {
  dtd <- external_dtd()
  cases <- list(
    list(x = billion_laughs(), class = "qel_error_doctype",
         name = "QEL_ERR_DOCTYPE"),
    list(x = quadratic_blowup(), args = list(allow_doctype = TRUE),
         class = "qel_error_doctype", name = "QEL_ERR_DOCTYPE",
         reason = "document type declaration with an internal subset is not allowed"),
    list(x = sprintf('<!DOCTYPE r SYSTEM "%s"><r>&x;</r>', dtd),
         args = list(allow_doctype = TRUE), class = "qel_error_undefined_entity",
         name = "QEL_ERR_UNDEFINED_ENTITY", reason = "undefined entity reference"),
    list(x = "<r>&undeclared;</r>", class = "qel_error_undefined_entity",
         name = "QEL_ERR_UNDEFINED_ENTITY", reason = "undefined entity"),
    list(x = deep_nesting(1e6), class = "qel_error_depth_limit",
         name = "QEL_ERR_DEPTH_LIMIT", column = 769),
    list(x = many_attributes(5000), class = "qel_error_attr_limit",
         name = "QEL_ERR_ATTR_LIMIT"),
    list(x = paste0("<r>", strrep("<a/>", 1000), "</r>"),
         args = list(max_nodes = 100), class = "qel_error_node_limit",
         name = "QEL_ERR_NODE_LIMIT"),
    list(x = paste0("<r>", strrep("<a/>", 1e5), "</r>"),
         args = list(max_memory = 1e6), class = "qel_error_memory_limit",
         name = "QEL_ERR_MEMORY_LIMIT")
  )
  for (case in cases) {
    err <- tryCatch(do.call(qel_read, c(list(case$x), case$args)),
                    qel_parse_error = function(e) e)
    expect_s3_class(err, case$class)
    expect_identical(err$name, case$name, label = case$class)
    if (!is.null(case$reason)) {
      expect_identical(err$reason, case$reason, label = case$class)
    }
    if (!is.null(case$column)) expect_identical(err$column, case$column)
  }
})
