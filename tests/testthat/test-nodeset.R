list_xml <- "<list><i>a</i><i>b</i><j>c</j><!--x--></list>"

test_that("node sets subset, combine and de-duplicate like vectors", {
  doc <- qel_read(list_xml)
  kids <- qel_children(doc)
  expect_s3_class(kids, "qel_nodeset")
  expect_length(kids, 3)
  expect_identical(qel_text(kids[2:3]), c("b", "c"))
  expect_identical(qel_text(kids[-1]), c("b", "c"))
  expect_identical(qel_text(kids[c(TRUE, FALSE, TRUE)]), c("a", "c"))
  expect_length(kids[0], 0)
  expect_identical(qel_text(kids[[3]]), "c")
  expect_s3_class(kids[[3]], "qel_nodeset")
  expect_error(kids[[4]])

  both <- c(kids[3], kids[1], kids[3])
  expect_identical(qel_text(both), c("c", "a", "c"))
  expect_identical(qel_text(unique(both)), c("c", "a"))
  # a document stands for its root element
  expect_identical(qel_name(c(kids[1], doc)), c("i", "list"))

  # lists of single nodes, for lapply() and friends
  parts <- as.list(kids)
  expect_length(parts, 3)
  expect_true(all(vapply(parts, inherits, TRUE, "qel_nodeset")))
  expect_identical(vapply(kids, qel_text, ""), c("a", "b", "c"))
  expect_identical(as.list(kids[0]), list())
})

test_that("a document acts as a node set of its root element", {
  doc <- qel_read(list_xml)
  expect_length(doc, 1)
  for (set in list(doc[1], doc[[1]], unique(doc), c(doc))) {
    expect_s3_class(set, "qel_nodeset")
    expect_identical(qel_name(set), "list")
  }
  expect_identical(qel_name(c(doc, qel_children(doc)[3])), c("list", "j"))
  expect_length(doc[0], 0)
  expect_error(doc[[2]])
})

test_that("nodes of different documents are never combined", {
  a <- qel_children(qel_read(list_xml))
  b <- qel_children(qel_read(list_xml))
  expect_error(c(a, b), class = "qel_error_document")
  expect_error(c(a, "<i/>"), class = "qel_error_argument")
})

test_that("verbs refuse what is not a document or node set", {
  verbs <- list(qel_root, qel_children, qel_find, qel_find_first, qel_parent,
                qel_kind, qel_name, qel_text, qel_attrs, qel_write, qel_decl)
  for (verb in verbs) {
    err <- expect_error(verb("<a/>"), class = "qel_error_argument")
    expect_identical(err$argument, "x")
  }
})

test_that("missing nodes stay missing through every verb", {
  doc <- qel_read("<a><b>t</b><c/></a>")
  got <- qel_find_first(qel_children(doc), "b")
  expect_length(got, 2)
  missing <- got[2]
  expect_identical(qel_kind(missing), NA_character_)
  expect_identical(qel_text(missing), NA_character_)
  expect_identical(qel_attr(missing, "x"), NA_character_)
  expect_identical(qel_write(missing), NA_character_)
  expect_length(qel_children(missing), 0)
  expect_length(qel_find(missing), 0)
  expect_identical(qel_kind(qel_parent(missing)), NA_character_)
})

test_that("a document saved without its tree says so", {
  doc <- qel_read(list_xml)
  kids <- qel_children(doc)
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(doc, kids), path, version = 2)
  restored <- readRDS(path)
  expect_error(qel_text(restored[[2]]), "released")
  expect_error(qel_root(restored[[1]]), "released")
  expect_output(print(restored[[1]]), "released")
  # the original is untouched
  expect_identical(qel_text(kids), c("a", "b", "c"))
})

test_that("documents and node sets print a short preview", {
  atom <- qel_read(sample_path("atom.xml"))
  expect_snapshot({
    atom
    qel_find(atom, "entry")
    qel_find(atom, "title")[2:3]
    qel_children(qel_read(list_xml), elements = FALSE)
    qel_find_first(qel_find(atom, "entry"), "summary")
    qel_find(atom, "nothing")
  })
})

test_that("long node sets and long lines are cut", {
  doc <- qel_read(paste0("<r>", strrep("<i>item</i>", 25), "</r>"))
  expect_snapshot(print(qel_children(doc), max = 3))
  wide <- qel_read(paste0("<r><p>", strrep("word ", 40), "</p></r>"))
  lines <- format(qel_children(wide), width = 30)
  expect_identical(nchar(lines), 30L)
  expect_match(lines, "...", fixed = TRUE)
  expect_snapshot(print(qel_children(wide), width = 40))
})

test_that("large elements are previewed by their start tag only", {
  big <- paste0('<r xmlns="urn:r"><big n="1">',
                strrep("<i>x</i>", 500), "</big><small><i>y</i></small></r>")
  doc <- qel_read(big)
  lines <- format(qel_children(doc), width = 200)
  # the namespace the parent already declares is not repeated
  expect_identical(lines, c('<big n="1">...', "<small><i>y</i></small>"))
  expect_identical(format(doc, width = 200), '<r xmlns="urn:r">...')
  # as.character() keeps it: that text must stand alone
  expect_match(as.character(qel_children(doc)[2]), '^<small xmlns="urn:r">')
})

test_that("previews read only the head of each node's XML", {
  big_text <- strrep("lorem ipsum ", 1e6)
  doc <- qel_read(paste0("<r><p>", big_text, "</p><q a='",
                         strrep("\u00e9", 5000), "'/><s>short</s></r>"))
  kids <- qel_children(doc)
  for (width in c(40, 80, 200)) {
    head <- .Call(C_qel_preview, doc$ptr, c(kids$nodes, NA), preview_bytes(width),
                  preview_limit)
    bytes <- nchar(head$text, type = "bytes")
    expect_true(all(bytes[1:2] <= preview_bytes(width)))
    expect_identical(head$cut, c(TRUE, TRUE, FALSE, FALSE))
    expect_identical(head$big, rep(FALSE, 4))
    # a head cut inside a multi-byte character ends before it
    expect_true(validUTF8(head$text[2]))
    expect_identical(head$text[3], "<s>short</s>")
    expect_identical(head$text[4], NA_character_)
    lines <- format(kids, width = width)
    expect_identical(nchar(lines[1:2]), rep(as.integer(width), 2))
    expect_match(lines[1:2], "...", fixed = TRUE)
  }
  # a preview shorter than the line that was cut still says so
  spaced <- qel_read(paste0("<r><p>", strrep("ab\n      ", 2000), "</p></r>"))
  line <- format(qel_children(spaced), width = 2000)
  expect_match(line, "^<p>ab ab ab .*ab ?\\.\\.\\.$")
  expect_lt(nchar(line), 2000)
})

test_that("previews count elements only as far as the limit", {
  cases <- list(
    list(xml = paste0("<r>", strrep("<i/>", 100), "</r>"), big = FALSE),
    list(xml = paste0("<r>", strrep("<i/>", 101), "</r>"), big = TRUE),
    list(xml = paste0("<r>", strrep("<i>t<!--c--></i>", 50),
                      strrep("<j/>", 50), "</r>"), big = FALSE),
    list(xml = paste0("<r>", strrep("<i>", 101), strrep("</i>", 101), "</r>"),
         big = TRUE),
    list(xml = paste0("<r><i>", strrep("<j/>", 98), "</i><k/></r>"),
         big = FALSE),
    list(xml = paste0("<r><i>", strrep("<j/>", 98), "</i><k/><k/></r>"),
         big = TRUE)
  )
  for (case in cases) {
    doc <- qel_read(case$xml)
    root <- qel_root(doc)
    head <- .Call(C_qel_preview, doc$ptr, root$nodes, 256, preview_limit)
    expect_identical(head$big, case$big, label = substr(case$xml, 1, 30))
    # the document node counts the root element as well
    n_elements <- length(qel_find(doc))
    head <- .Call(C_qel_preview, doc$ptr, 0L, 256, preview_limit)
    expect_identical(head$big, n_elements > preview_limit)
  }
})

test_that("a restored node set prints and formats that it was released", {
  doc <- qel_read(list_xml)
  kids <- qel_children(doc)
  restored <- unserialize(serialize(kids, NULL, version = 2))
  out <- capture.output(print(restored))
  expect_identical(out,
                   "{qel_nodeset (3) (released: its tree was not saved with it)}")
  expect_identical(format(restored), rep("<released>", 3))
  expect_identical(format(unserialize(serialize(doc, NULL, version = 2))),
                   "<released>")
  expect_match(capture.output(str(restored)), "released")
  expect_error(print(kids, max = -1), class = "qel_error_argument")
})

test_that("print takes width = NA as the console width", {
  doc <- qel_read("<r><a>text</a></r>")
  set <- qel_children(doc)
  withr::local_options(width = 60)
  expect_identical(capture.output(print(set, width = NA)),
                   capture.output(print(set)))
  expect_identical(capture.output(print(doc, width = NA)),
                   capture.output(print(doc)))
  expect_identical(format(set, width = NA), format(set))
  expect_error(print(set, width = "wide"), class = "qel_error_argument")
})

test_that("a printed start tag declares the prefixes of its attributes", {
  doc <- qel_read(paste0("<r xmlns:p='urn:p' xmlns:q='urn:q' p:a='1' ",
                         "xml:lang='en'><q:c q:b='2'/></r>"))
  out <- capture.output(print(doc))
  expect_identical(out[2], paste0("<r xmlns:p=\"urn:p\" p:a=\"1\" ",
                                  "xml:lang=\"en\">"))
  # An element's own prefix is declared once.
  big <- qel_read(paste0("<q:r xmlns:q='urn:q' q:a='1'>",
                         strrep("<x/>", 150), "</q:r>"))
  expect_identical(capture.output(print(big))[2],
                   "<q:r xmlns:q=\"urn:q\" q:a=\"1\">")
})
