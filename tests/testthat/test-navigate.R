test_that("names match local names in any namespace unless ns is given", {
  doc <- qel_read(ns_fixture)
  # which items (by their n attribute) each name test selects
  cases <- list(
    list(ns = NULL, n = c("1", "2", "3")),
    list(ns = NA, n = "1"),
    list(ns = "", n = "1"),
    list(ns = "urn:x", n = "2"),
    list(ns = "urn:d", n = "3"),
    list(ns = "urn:nowhere", n = character(0))
  )
  for (case in cases) {
    label <- paste("ns =", deparse(case$ns))
    found <- qel_find(doc, "item", ns = case$ns)
    expect_identical(qel_attr(found, "n"), case$n, label = label)
    first <- qel_find_first(doc, "item", ns = case$ns)
    expect_identical(qel_attr(first, "n"), case$n[1], label = label)
  }
  expect_identical(qel_name(qel_find(doc)),
                   c("root", "item", "x:item", "g", "item"))
  expect_identical(qel_name(qel_find(doc, ns = "urn:d")), c("g", "item"))
})

test_that("a default namespace never hides an Atom feed's elements", {
  atom <- qel_read(sample_path("atom.xml"))
  entries <- qel_find(atom, "entry")
  expect_length(entries, 3)
  expect_identical(qel_find(atom, "entry", ns = atom_ns)$nodes, entries$nodes)
  expect_length(qel_find(atom, "entry", ns = NA), 0)
  expect_identical(qel_text(qel_children(entries, "title")),
                   c("Spring tides arrive early", "The <Maren> returns to port",
                     "Fish soup, the harbour way"))
  # xhtml content inside the feed is found by its own namespace
  expect_identical(qel_name(qel_find(atom, ns = "http://www.w3.org/1999/xhtml")),
                   c("div", "p", "em"))
})

test_that("qel_root() finds the root element past leading comments", {
  doc <- qel_read("<!-- lead --><?pi x?><top><a/></top><!-- tail -->")
  root <- qel_root(doc)
  expect_identical(qel_name(root), "top")
  expect_identical(qel_root(qel_find(doc, "a"))$nodes, root$nodes)
  expect_identical(qel_kind(qel_children(qel_parent(root), elements = FALSE)),
                   c("comment", "pi", "element", "comment"))
})

test_that("qel_children() selects elements, by name, or every child", {
  doc <- qel_read("<a>t<!--c--><b/><c/><b/><?p?></a>")
  expect_identical(qel_name(qel_children(doc)), c("b", "c", "b"))
  expect_identical(qel_name(qel_children(doc, "b")), c("b", "b"))
  expect_identical(qel_kind(qel_children(doc, elements = FALSE)),
                   c("text", "comment", "element", "element", "element", "pi"))
  expect_length(qel_children(qel_children(doc)), 0)
  expect_error(qel_children(doc, "b", elements = FALSE),
               class = "qel_error_argument")
  expect_error(qel_children(doc, elements = NA), class = "qel_error_argument")
})

test_that("set verbs give each node once, in document order", {
  doc <- qel_read("<r><s><t><u/></t></s><u/></r>")
  r <- qel_root(doc)
  s <- qel_children(r, "s")
  t <- qel_find(doc, "t")
  # the subtrees of r and t overlap; t comes after r but is given first
  found <- qel_find(c(t, r, s), "u")
  expect_length(found, 2)
  expect_identical(found$nodes, sort(found$nodes))
  kids <- qel_children(c(s, r, s))
  expect_identical(qel_name(kids), c("s", "t", "u"))
})

test_that("parallel verbs give one node per input node", {
  doc <- qel_read("<r><a><x>1</x><x>2</x></a><b/><a><y><x>3</x></y></a></r>")
  groups <- qel_children(doc)
  first <- qel_find_first(groups, "x")
  expect_identical(qel_text(first), c("1", NA, "3"))
  # first descendant, not only first child
  expect_identical(qel_name(qel_parent(first)), c("a", NA, "y"))
  expect_identical(qel_name(qel_parent(c(groups, groups[1]))),
                   c("r", "r", "r", "r"))
  expect_identical(qel_kind(qel_parent(qel_root(doc))), "document")
  expect_identical(qel_kind(qel_parent(qel_parent(qel_root(doc)))),
                   NA_character_)
})

test_that("qel_find() on a document can find the root element itself", {
  doc <- qel_read("<item><item/></item>")
  expect_length(qel_find(doc, "item"), 2)
  expect_length(qel_find(qel_root(doc), "item"), 1)
})

test_that("name and ns arguments are checked", {
  doc <- qel_read(ns_fixture)
  err <- expect_error(qel_find(doc, "x:item"), class = "qel_error_argument")
  expect_match(conditionMessage(err), 'name = "item"', fixed = TRUE)
  bad_names <- list(NA_character_, c("a", "b"), 1, "")
  for (name in bad_names) {
    expect_error(qel_find(doc, name), class = "qel_error_argument")
    expect_error(qel_children(doc, name), class = "qel_error_argument")
  }
  for (ns in list(c("a", "b"), 1, list("urn:x"))) {
    expect_error(qel_find(doc, "item", ns = ns), class = "qel_error_argument")
  }
})
