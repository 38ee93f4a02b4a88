# The tree-dump routine: dump lines, counts, declaration data and the lenient
# options it shares with the event-log routine.

tree_info <- function(x, options = list()) {
  input <- if (is.raw(x)) x else charToRaw(x)
  .Call(C_qel_tree_info, input, options)
}

indent <- function(depth) strrep(" ", 2 * min(depth, 40))

test_that("a lone empty element dumps two lines and its counts", {
  res <- tree_info("<a/>")
  expect_identical(res$status, "ok")
  expect_identical(res$dump, c("document", "  element|{}a^|n=0"))
  expect_identical(res$n_nodes, 2)
  expect_identical(res$n_names, 1)
  expect_identical(res$n_attrs, 0)
  expect_identical(res$bytes, 4608)
  expect_identical(res$encoding, "")
  expect_identical(res$standalone, -1L)
})

test_that("namespace declarations cost nothing unless a QName in content uses them", {
  # The declarations follow from the names; the document stores none, so the
  # figures are those of the same tree without them.
  cases <- list(
    list(xml = '<a xmlns:p="urn:x" xmlns:q="urn:x"><p:b/><q:b/></a>',
         bytes = 4608),
    list(xml = '<p:r xmlns:p="urn:p" xmlns="urn:d"><e xmlns=""/></p:r>',
         bytes = 4608),
    # A value holding p:v keeps p's declaration: 16 slots of 20 bytes.
    list(xml = '<a xmlns:p="urn:p" x="p:v"/>', bytes = 4992 + 320)
  )
  for (case in cases) {
    expect_identical(tree_info(case$xml)$bytes, case$bytes, label = case$xml)
    meta <- .Call(C_qel_doc_meta, native_doc(case$xml))
    expect_identical(meta$bytes, case$bytes, label = case$xml)
  }
  res <- tree_info('<a xmlns:p="urn:x" xmlns:q="urn:x"><p:b/><q:b/></a>')
  expect_identical(res$dump, c("document", "  element|{}a^|n=0",
                               "    element|{urn:x}b^p|n=0",
                               "    element|{urn:x}b^q|n=0"))
})

test_that("the result has eight elements with fixed names and types", {
  types <- c(status = "character", dump = "character", n_nodes = "double",
             n_names = "double", n_attrs = "double", bytes = "double",
             encoding = "character", standalone = "integer")
  for (x in c("<a/>", "<a>", "")) {
    res <- tree_info(x)
    expect_identical(names(res), names(types))
    expect_identical(vapply(res, typeof, ""), types)
    expect_true(all(lengths(res[names(types) != "dump"]) == 1L))
  }
})

test_that("dump lines follow document order with depth-based indentation", {
  cases <- list(
    list("<p:a xmlns:p='urn:x'/>", "  element|{urn:x}a^p|n=0"),
    list("<a xmlns='urn:d'/>", "  element|{urn:d}a^|n=0"),
    list("<a x='1' y='2'/>", "  element|{}a^|n=2")
  )
  for (cs in cases) {
    expect_identical(tree_info(cs[[1]])$dump, c("document", cs[[2]]))
  }
  res <- tree_info("<r><a>t<b/></a><!--c--><?p d?>u</r>")
  expect_identical(res$dump, c(
    "document",
    "  element|{}r^|n=0",
    "    element|{}a^|n=0",
    "      text|t",
    "      element|{}b^|n=0",
    "    comment|c",
    "    pi|p|d",
    "    text|u"
  ))
})

test_that("comments and processing instructions before the root sit at depth 1", {
  res <- tree_info("<!--c--><?p d?><a/><?q?>")
  expect_identical(res$dump, c(
    "document", "  comment|c", "  pi|p|d", "  element|{}a^|n=0", "  pi|q|"
  ))
  off <- tree_info("<!--c--><?p d?><a/>", options = list(comments = FALSE, pis = FALSE))
  expect_identical(off$dump, c("document", "  element|{}a^|n=0"))
  expect_identical(off$n_nodes, 2)
})

test_that("indentation stops growing at depth 40", {
  depth <- 45
  doc <- paste0(strrep("<e>", depth), "x", strrep("</e>", depth))
  res <- tree_info(doc)
  expect_length(res$dump, depth + 2)
  # dump[k] is the node at depth k - 1; the text sits at depth 46.
  expected <- c("document",
                paste0(vapply(1:depth, indent, ""), "element|{}e^|n=0"),
                paste0(indent(depth + 1), "text|x"))
  expect_identical(res$dump, expected)
  expect_identical(res$dump[40:43], c(
    paste0(strrep(" ", 78), "element|{}e^|n=0"),
    paste0(strrep(" ", 80), "element|{}e^|n=0"),
    paste0(strrep(" ", 80), "element|{}e^|n=0"),
    paste0(strrep(" ", 80), "element|{}e^|n=0")
  ))
})

test_that("a text holding a line feed stays one dump element", {
  res <- tree_info("<a>x\ny</a>")
  expect_identical(res$dump, c("document", "  element|{}a^|n=0", "    text|x\ny"))
})

test_that("dump lines are marked as UTF-8", {
  res <- tree_info("<caf\u00e9>\u4e2d</caf\u00e9>")
  expect_identical(res$dump[2:3], c("  element|{}caf\u00e9^|n=0", "    text|\u4e2d"))
  expect_identical(Encoding(res$dump[2:3]), c("UTF-8", "UTF-8"))
})

test_that("many children and deep nesting are walked in full and in order", {
  # More children than the inline scratch list and its first heap block hold,
  # and more pending siblings than the walk stacks start with.
  n <- 300
  doc <- paste0("<r>", paste0("<c", seq_len(n), ">", seq_len(n), "</c", seq_len(n), ">",
                              collapse = ""), "</r>")
  res <- tree_info(doc)
  kids <- as.vector(rbind(paste0("    element|{}c", seq_len(n), "^|n=0"),
                          paste0("      text|", seq_len(n))))
  expect_identical(res$dump, c("document", "  element|{}r^|n=0", kids))
  expect_identical(res$n_nodes, 2 + 2 * n)

  # Each element's first child is an element and its second an empty s, so
  # every s waits on the stack while the walk goes down: the stacks must grow
  # well past their first 64 entries.
  depth <- 150
  deep <- paste0(strrep("<e>", depth), "</e>", strrep("<s/></e>", depth - 1))
  res <- tree_info(deep)
  expect_identical(res$status, "ok")
  expect_identical(res$dump, c(
    "document",
    paste0(vapply(1:depth, indent, ""), "element|{}e^|n=0"),
    paste0(vapply(depth:2, indent, ""), "element|{}s^|n=0")
  ))
})

test_that("a deep chain far beyond the machine stack's comfort is dumped", {
  depth <- 20000
  doc <- paste0(strrep("<e>", depth), strrep("</e>", depth))
  res <- tree_info(doc, options = list(max_depth = depth))
  expect_identical(res$status, "ok")
  expect_length(res$dump, depth + 1)
  expect_identical(res$dump[depth + 1], paste0(strrep(" ", 80), "element|{}e^|n=0"))
})

test_that("the dump option switches the dump off but keeps the rest", {
  doc <- '<?xml version="1.0" encoding="UTF-8" standalone="no"?><a x="1"><b/></a>'
  full <- tree_info(doc)
  expect_length(full$dump, 3L)
  for (off in list(FALSE, NA, "no", list(TRUE), 0)) {
    res <- tree_info(doc, options = list(dump = off))
    expect_identical(res$dump, character(0))
    expect_identical(res[names(res) != "dump"], full[names(full) != "dump"])
  }
  for (on in list(TRUE, NULL, logical(0), 1, "true")) {
    expect_identical(tree_info(doc, options = list(dump = on)), full)
  }
})

test_that("malformed input reports the message and no document", {
  for (doc in c("<a>", "", "<a></b>", "<a>&nope;</a>", "<!DOCTYPE a><a/>")) {
    res <- tree_info(doc)
    expect_identical(res$dump, character(0))
    expect_identical(c(res$n_nodes, res$n_names, res$n_attrs, res$bytes), c(0, 0, 0, 0))
    expect_identical(res$encoding, "")
    expect_identical(res$standalone, -1L)
  }
  expect_identical(tree_info("<a>")$status, "invalid XML")
  expect_identical(tree_info("<a>&nope;</a>")$status, "undefined entity reference")
  expect_identical(tree_info("<!DOCTYPE a><a/>")$status,
                   "document type declaration is not allowed")
})

test_that("declared encoding and standalone are reported", {
  cases <- list(
    list('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><a/>', "UTF-8", 1L),
    list('<?xml version="1.0" standalone="no"?><a/>', "", 0L),
    list('<?xml version="1.0" encoding="iso-8859-1"?><a/>', "iso-8859-1", -1L),
    list("<a/>", "", -1L)
  )
  for (cs in cases) {
    res <- tree_info(cs[[1]])
    expect_identical(res$encoding, cs[[2]])
    expect_identical(res$standalone, cs[[3]])
    expect_identical(res$n_nodes, 2)
  }
})

test_that("an encoding option has no effect on the parse", {
  for (enc in list("no-such-encoding", "ISO-8859-1", NA_character_)) {
    expect_identical(tree_info("<a>caf\u00e9</a>", options = list(encoding = enc)),
                     tree_info("<a>caf\u00e9</a>"))
  }
})

test_that("limits are read leniently and clamped as in the event log", {
  doc <- "<r><c a='1'/>x</r>"
  expect_identical(tree_info(doc, options = list(max_depth = 1))$status,
                   "maximum nesting depth exceeded")
  expect_identical(tree_info(doc, options = list(max_nodes = 0.5))$status,
                   "invalid argument")
  for (v in list(NA, Inf, -1, 2^32, 2^32 + 1, 1e300)) {
    for (key in c("max_depth", "max_nodes", "max_attrs")) {
      res <- tree_info(doc, options = stats::setNames(list(v), key))
      expect_identical(res$status, "ok", info = paste(key, v))
    }
  }
  for (v in list(2^64, 1e300)) {
    expect_identical(tree_info(doc, options = list(max_memory = v, max_text = v))$status, "ok")
  }
})

test_that("a non-raw input is an R error", {
  for (bad in list("<a/>", NULL, 1:3)) {
    expect_error(.Call(C_qel_tree_info, bad, list()),
                 "qelml: expected a raw vector", fixed = TRUE)
  }
})
