# The navigation routines over documents whose node numbers are spelled out.

# Node numbers of `mixed`, in document order:
#  0 document          4 text "a"          8 element item (urn:d), b="2" a="1"
#  1 comment "lead"    5 comment "b"       9 pi "pi", data "data"
#  2 element r (urn:d) 6 element c (urn:d) 10 text "tail"
#  3 element x:item    7 text "c"
mixed <- paste0(
  '<?xml version="1.0" standalone="yes"?><!--lead-->',
  '<r xmlns="urn:d" xmlns:x="urn:x">',
  '<x:item id="1" x:k="v">a<!--b--><c>c</c></x:item>',
  '<item b="2" a="1"/><?pi data?>tail</r>'
)

# Node numbers of `names`: 0 document, 1 r, 2 item (no namespace),
# 3 x:item (urn:x), 4 item (urn:d), 5 y:other (urn:x).
names_doc <- paste0(
  '<r><item n="1"/><x:item xmlns:x="urn:x" n="2"/>',
  '<item xmlns="urn:d" n="3"/><y:other xmlns:y="urn:x"/></r>'
)

select <- function(doc, nodes, axis, name = NULL, ns = NULL) {
  .Call(C_qel_select, doc, as.integer(nodes), as.integer(axis), name, ns)
}

test_that("root skips leading comments and parents run up to the document", {
  doc <- native_doc(mixed)
  expect_identical(.Call(C_qel_root, doc), 2L)
  expect_identical(.Call(C_qel_parent, doc, c(0L, 2L, 7L, NA, 1L, 10L)),
                   c(NA, 0L, 6L, NA, 0L, 2L))
  expect_identical(.Call(C_qel_parent, doc, integer(0)), integer(0))
})

test_that("node info reports kinds and the parts of names", {
  doc <- native_doc(mixed)
  nodes <- c(0L, 1L, 2L, 3L, 4L, 9L, NA)
  expect_identical(.Call(C_qel_node_info, doc, nodes, "kind"),
                   c("document", "comment", "element", "element", "text", "pi", NA))
  expect_identical(.Call(C_qel_node_info, doc, nodes, "local"),
                   c(NA, NA, "r", "item", NA, "pi", NA))
  expect_identical(.Call(C_qel_node_info, doc, nodes, "uri"),
                   c(NA, NA, "urn:d", "urn:x", NA, NA, NA))
  expect_identical(.Call(C_qel_node_info, doc, nodes, "prefix"),
                   c(NA, NA, NA, "x", NA, NA, NA))
  for (what in c("qname", "name", "")) {
    expect_identical(.Call(C_qel_node_info, doc, nodes, what),
                     c(NA, NA, "r", "x:item", NA, "pi", NA), label = what)
  }
  # Only the first element of `what` counts.
  expect_identical(.Call(C_qel_node_info, doc, 3L, c("prefix", "kind")), "x")
  plain <- native_doc("<item/>")
  expect_identical(.Call(C_qel_node_info, plain, 1L, "uri"), NA_character_)
  expect_identical(.Call(C_qel_node_info, plain, 1L, "prefix"), NA_character_)
})

test_that("node numbers outside the document are refused wherever they appear", {
  doc <- native_doc(mixed) # 11 nodes
  calls <- list(
    node_info = function(n) .Call(C_qel_node_info, doc, n, "kind"),
    parent = function(n) .Call(C_qel_parent, doc, n),
    select = function(n) .Call(C_qel_select, doc, n, 0L, NULL, NULL),
    text = function(n) .Call(C_qel_text, doc, n, TRUE),
    attrs = function(n) .Call(C_qel_attrs, doc, n),
    attr = function(n) .Call(C_qel_attr, doc, n, NULL, NULL),
    serialize = function(n) .Call(C_qel_serialize, doc, n)
  )
  for (name in names(calls)) {
    f <- calls[[name]]
    for (bad in list(11L, -1L, c(2L, NA, 11L), c(0L, .Machine$integer.max))) {
      expect_error(f(bad), "qelml: invalid node reference", fixed = TRUE,
                   label = paste(name, deparse(bad)))
    }
    expect_no_error(f(c(10L, NA, 0L)))
    # Node numbers are integers; R's own accessor refuses doubles.
    expect_error(f(2), label = name)
  }
})

test_that("handles are checked before any other argument", {
  doc <- native_doc(mixed)
  dead <- released_handle(doc)
  other <- foreign_pointer()
  calls <- list(
    function(d) .Call(C_qel_root, d),
    function(d) .Call(C_qel_node_info, d, "bad", 1),
    function(d) .Call(C_qel_parent, d, "bad"),
    function(d) .Call(C_qel_select, d, "bad", "x", 1, 2),
    function(d) .Call(C_qel_text, d, "bad", 1),
    function(d) .Call(C_qel_attrs, d, "bad"),
    function(d) .Call(C_qel_attr, d, "bad", 1, 2),
    function(d) .Call(C_qel_doc_meta, d),
    function(d) .Call(C_qel_serialize, d, "bad")
  )
  for (f in calls) {
    for (not_handle in list(other, NULL, "doc", list(doc))) {
      expect_error(f(not_handle), "qelml: not a document handle", fixed = TRUE)
    }
    expect_error(f(dead),
      "qelml: this document has been released and can no longer be used",
      fixed = TRUE)
  }
})

test_that("a handle saved to a file comes back with its document", {
  doc <- native_doc(mixed)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(doc, path)
  restored <- readRDS(path)
  expect_identical(.Call(C_qel_root, restored), 2L)
  expect_identical(.Call(C_qel_serialize, restored, 0L),
                   .Call(C_qel_serialize, doc, 0L))
  expect_identical(.Call(C_qel_root, doc), 2L) # the original is untouched
  # Format 2 has no way to carry it: the handle comes back released.
  saveRDS(doc, path, version = 2)
  expect_error(.Call(C_qel_root, readRDS(path)), "has been released", fixed = TRUE)
})

test_that("select axes 0 and 1 take children, with and without the name test", {
  doc <- native_doc(mixed)
  expect_identical(select(doc, 3L, 0L), c(4L, 5L, 6L))
  expect_identical(select(doc, 3L, 1L), 6L)
  expect_identical(select(doc, 2L, 0L), c(3L, 8L, 9L, 10L))
  expect_identical(select(doc, c(2L, NA, 3L), 1L), c(3L, 8L, 6L))
  expect_identical(select(doc, 2L, 1L, "item"), c(3L, 8L))
  expect_identical(select(doc, 2L, 1L, "item", "urn:d"), 8L)
  expect_identical(select(doc, 4L, 0L), integer(0))
  expect_identical(select(doc, integer(0), 2L), integer(0))
  # Axis 0 ignores the name test.
  expect_identical(select(doc, 3L, 0L, "nothing", "urn:none"), c(4L, 5L, 6L))
})

test_that("the namespace test tells NA and the empty string from NULL", {
  doc <- native_doc(names_doc)
  cases <- list(
    list(name = "item", ns = NULL, want = c(2L, 3L, 4L)),
    list(name = "item", ns = NA_character_, want = 2L),
    list(name = "item", ns = "", want = 2L),
    list(name = "item", ns = "urn:x", want = 3L),
    list(name = "item", ns = "urn:d", want = 4L),
    list(name = NULL, ns = "urn:x", want = c(3L, 5L)),
    list(name = NULL, ns = NA_character_, want = 2L),
    list(name = "ITEM", ns = NULL, want = integer(0)),
    list(name = "x:item", ns = NULL, want = integer(0)), # prefixes never match
    list(name = c("other", "item"), ns = c("urn:x", NA), want = 5L)
  )
  for (case in cases) {
    label <- paste(deparse(case$name), deparse(case$ns))
    expect_identical(select(doc, 1L, 1L, case$name, case$ns), case$want,
                     label = label)
    # The children are leaves, so the descendants are the same nodes.
    expect_identical(select(doc, 1L, 2L, case$name, case$ns), case$want,
                     label = label)
  }
})

test_that("descendant axes walk in document order and repeat overlapping subtrees", {
  doc <- native_doc(mixed)
  expect_identical(select(doc, 0L, 2L), c(2L, 3L, 6L, 8L))
  expect_identical(select(doc, 2L, 2L, "item"), c(3L, 8L))
  # The root's subtree contains node 3's: its matches come twice.
  expect_identical(select(doc, c(2L, 3L), 2L, "c"), c(6L, 6L))
  expect_identical(select(doc, c(3L, 2L, 3L), 2L), c(6L, 3L, 6L, 8L, 6L))
  # Any axis other than 0, 1 and 3 behaves as 2, NA included.
  for (axis in list(7L, -1L, NA_integer_)) {
    expect_identical(
      .Call(C_qel_select, doc, c(2L, NA), axis, "item", NULL), c(3L, 8L),
      label = deparse(axis))
  }
})

test_that("codes outside the shared table read as descendants and qualified names", {
  doc <- native_doc(mixed)
  for (axis in list(4L, 9L, .Machine$integer.max)) {
    expect_identical(.Call(C_qel_select, doc, 2L, axis, NULL, NULL),
                     c(3L, 6L, 8L), label = deparse(axis))
  }
  for (what in c("KIND", "qname ", NA)) {
    expect_identical(.Call(C_qel_node_info, doc, c(2L, 3L, NA), what),
                     c("r", "x:item", NA), label = deparse(what))
  }
  # An empty `what` has no first element to read.
  expect_error(.Call(C_qel_node_info, doc, 2L, character(0)),
               "`what` must hold at least one string", fixed = TRUE)
})

test_that("the R table of codes is the one the routines accept", {
  doc <- native_doc(mixed)
  codes <- qelml:::codes
  expect_setequal(names(codes), c("axis", "info"))
  # Each axis code selects what its name says on the root element r.
  axis_want <- list(children = c(3L, 8L, 9L, 10L), child_elements = c(3L, 8L),
                    descendants = c(3L, 6L, 8L), first_descendant = 3L)
  expect_setequal(names(codes$axis), names(axis_want))
  for (nm in names(axis_want)) {
    expect_identical(select(doc, 2L, codes$axis[[nm]]), axis_want[[nm]],
                     label = nm)
  }
  # Each information code reports its part of x:item (node 3).
  info_want <- list(kind = "element", local = "item", uri = "urn:x",
                    prefix = "x", qname = "x:item")
  expect_setequal(names(codes$info), names(info_want))
  for (nm in names(info_want)) {
    expect_identical(.Call(C_qel_node_info, doc, 3L, codes$info[[nm]]),
                     info_want[[nm]], label = nm)
  }
})

test_that("axis 3 gives exactly one first match or NA per node", {
  doc <- native_doc(mixed)
  expect_identical(select(doc, c(NA, 4L, 2L), 3L), c(NA, NA, 3L))
  expect_identical(select(doc, c(0L, 2L, 3L, 8L), 3L, "c"), c(6L, 6L, 6L, NA))
  expect_identical(select(doc, 0L, 3L, "item", "urn:d"), 8L)
  expect_identical(select(doc, 0L, 3L, "absent"), NA_integer_)
})

test_that("text gathers direct or all descendant text nodes in order", {
  doc <- native_doc(mixed)
  nodes <- c(3L, 5L, 9L, 4L, 2L, 0L, 8L, NA)
  expect_identical(.Call(C_qel_text, doc, nodes, FALSE),
                   c("a", "b", "", "a", "tail", "", "", NA))
  expect_identical(.Call(C_qel_text, doc, nodes, NA),
                   c("a", "b", "", "a", "tail", "", "", NA))
  expect_identical(.Call(C_qel_text, doc, nodes, TRUE),
                   c("ac", "b", "", "a", "actail", "actail", "", NA))
  # Only a first element that is TRUE makes the walk recursive.
  expect_identical(.Call(C_qel_text, doc, 2L, c(TRUE, FALSE)), "actail")
  expect_identical(.Call(C_qel_text, doc, 2L, "yes"), "tail")
})

test_that("attributes come in document order under their qualified names", {
  doc <- native_doc(mixed)
  res <- .Call(C_qel_attrs, doc, c(8L, 3L, 4L, NA, 2L))
  expect_length(res, 5L)
  expect_identical(res[[1]], c(b = "2", a = "1"))
  expect_identical(res[[2]], c(id = "1", "x:k" = "v"))
  empty <- setNames(character(0), character(0))
  for (i in 3:5) expect_identical(res[[i]], empty, label = i)
  expect_identical(.Call(C_qel_attrs, doc, integer(0)), list())
})

test_that("attr takes the first attribute passing the name test", {
  doc <- native_doc(mixed)
  nodes <- c(3L, 8L, 4L, NA)
  expect_identical(.Call(C_qel_attr, doc, nodes, "id", NULL), c("1", NA, NA, NA))
  expect_identical(.Call(C_qel_attr, doc, nodes, NULL, NULL), c("1", "2", NA, NA))
  # Unprefixed attributes are in no namespace, whatever the default one is.
  expect_identical(.Call(C_qel_attr, doc, nodes, "a", NA_character_),
                   c(NA, "1", NA, NA))
  expect_identical(.Call(C_qel_attr, doc, nodes, "a", "urn:d"),
                   c(NA_character_, NA, NA, NA))
  expect_identical(.Call(C_qel_attr, doc, nodes, "k", "urn:x"), c("v", NA, NA, NA))
  expect_identical(.Call(C_qel_attr, doc, nodes, NULL, "urn:x"), c("v", NA, NA, NA))
})

test_that("document metadata reads the declaration and the sizes", {
  meta <- .Call(C_qel_doc_meta, native_doc(mixed))
  expect_identical(names(meta), c("version", "encoding", "standalone",
                                  "n_nodes", "n_attrs", "bytes"))
  expect_identical(meta[1:5], list(version = "1.0", encoding = NA_character_,
                                   standalone = TRUE, n_nodes = 11, n_attrs = 4))
  expect_type(meta$bytes, "double")
  expect_true(meta$bytes >= 11 * 40)

  bare <- .Call(C_qel_doc_meta, native_doc("<a/>"))
  expect_identical(bare[1:3], list(version = NA_character_,
                                   encoding = NA_character_, standalone = NA))
  decl <- .Call(C_qel_doc_meta, native_doc(
    "<?xml version='1.0' encoding='utf-8' standalone='no'?><a/>"))
  expect_identical(decl[1:3], list(version = "1.0", encoding = "utf-8",
                                   standalone = FALSE))
})

test_that("strings from the document are marked UTF-8", {
  doc <- native_doc("<caf\u00e9 \u00e9t\u00e9='\u00e0'>na\u00efve<!--\u00fc--></caf\u00e9>")
  strings <- c(
    .Call(C_qel_node_info, doc, 1L, "local"),
    .Call(C_qel_text, doc, 2:3, FALSE),
    .Call(C_qel_attr, doc, 1L, NULL, NULL),
    names(.Call(C_qel_attrs, doc, 1L)[[1]])
  )
  expect_identical(strings, c("caf\u00e9", "na\u00efve", "\u00fc", "\u00e0",
                              "\u00e9t\u00e9"))
  expect_true(all(Encoding(strings) == "UTF-8"))
})

test_that("a document nested 100,000 deep is navigated without native recursion", {
  depth <- 100000L
  xml <- paste0(strrep("<e>", depth), "<leaf>bottom</leaf>", strrep("</e>", depth))
  expect_identical(native_parse(xml)$name, "QEL_ERR_DEPTH_LIMIT")
  doc <- native_doc(xml, list(max_depth = depth + 1))
  leaf <- depth + 1L
  expect_identical(.Call(C_qel_root, doc), 1L)
  expect_identical(select(doc, 0L, 3L, "leaf"), leaf)
  all_e <- select(doc, 0L, 2L, "e")
  expect_identical(all_e, seq_len(depth))
  expect_identical(.Call(C_qel_text, doc, c(0L, 1L, leaf), TRUE),
                   rep("bottom", 3))
  expect_identical(.Call(C_qel_text, doc, 1L, FALSE), "")
  expect_identical(.Call(C_qel_parent, doc, leaf), depth)
  expect_identical(.Call(C_qel_serialize, doc, 0L), xml)
})

test_that("an element with 1,000,000 children is navigated in full", {
  n <- 1000000L
  xml <- paste0("<r>", strrep("<c>t</c>", n), "</r>")
  doc <- native_doc(xml)
  kids <- select(doc, 1L, 1L, "c")
  expect_identical(kids, 2L * seq_len(n))
  expect_length(select(doc, 1L, 0L), n)
  expect_identical(length(select(doc, 0L, 2L)), n + 1L)
  expect_identical(nchar(.Call(C_qel_text, doc, 1L, TRUE)), n)
  expect_identical(.Call(C_qel_text, doc, 1L, FALSE), "")
  expect_identical(.Call(C_qel_serialize, doc, 1L), xml)
})

test_that("an empty what, name or ns is refused instead of read past its end", {
  doc <- native_doc(mixed)
  calls <- list(
    what = function() .Call(C_qel_node_info, doc, 2L, character(0)),
    name = function() select(doc, 0L, 2L, character(0), NULL),
    ns = function() select(doc, 0L, 3L, "item", character(0)),
    name = function() .Call(C_qel_attr, doc, 3L, character(0), NULL),
    ns = function() .Call(C_qel_attr, doc, 3L, NULL, character(0))
  )
  for (i in seq_along(calls)) {
    arg <- names(calls)[i]
    expect_error(calls[[i]](),
                 sprintf("qelml: `%s` must hold at least one string", arg),
                 fixed = TRUE, label = paste(i, arg))
  }
  # Other types still meet R's own accessor, whatever their length.
  expect_error(.Call(C_qel_node_info, doc, 2L, integer(0)), "STRING_ELT")
  expect_error(select(doc, 0L, 2L, 1L, NULL), "STRING_ELT")
})

test_that("text of an element with one child or none depends on that child's kind", {
  cases <- list(
    list(xml = "<a>x</a>", flat = "x", deep = "x"),
    list(xml = "<a/>", flat = "", deep = ""),
    list(xml = "<a><!--c--></a>", flat = "", deep = ""),
    list(xml = "<a><?p d?></a>", flat = "", deep = ""),
    list(xml = "<a><b>x</b></a>", flat = "", deep = "x"),
    list(xml = "<a>x<b>y</b></a>", flat = "x", deep = "xy"),
    list(xml = "<a><b>y</b>x</a>", flat = "x", deep = "yx")
  )
  for (case in cases) {
    doc <- native_doc(case$xml)
    expect_identical(.Call(C_qel_text, doc, 1L, FALSE), case$flat,
                     label = case$xml)
    expect_identical(.Call(C_qel_text, doc, 1L, TRUE), case$deep,
                     label = case$xml)
  }
})
