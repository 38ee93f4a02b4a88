test_that("a subtree keeps the namespaces its ancestors declared", {
  atom <- qel_read(sample_path("atom.xml"))
  entries <- qel_find(atom, "entry")
  xml <- qel_write(entries)
  expect_length(xml, 3)
  expect_match(xml, paste0('^<entry xmlns="http://www.w3.org/2005/Atom" ',
                           'xmlns:media="http://search.yahoo.com/mrss/">'))
  # parsing each written entry again gives the same names and namespaces
  for (i in seq_along(xml)) {
    again <- qel_read(xml[[i]])
    before <- qel_find(entries[[i]])
    after <- qel_find(again)
    expect_identical(qel_name(after), c("entry", qel_name(before)))
    expect_identical(qel_ns(after), c(atom_ns, qel_ns(before)))
  }
  thumb <- qel_find(atom, "thumbnail")
  expect_identical(
    qel_write(thumb),
    paste0('<media:thumbnail xmlns="http://www.w3.org/2005/Atom" ',
           'xmlns:media="http://search.yahoo.com/mrss/" url="https://harbour.example.org/img/tides.jpg" width="320" ',
           'height="180"/>'))
})

test_that("each kind of node is written as XML", {
  doc <- qel_read(paste0('<?xml version="1.0"?><!--top--><a x="&lt;&quot;">',
                         "1 &lt; 2 &amp; 3<b/><?go now?><!--c--></a>"))
  nodes <- qel_children(doc, elements = FALSE)
  expect_identical(qel_write(nodes),
                   c("1 &lt; 2 &amp; 3", "<b/>", "<?go now?>", "<!--c-->"))
  # a document is written whole, without its declaration; its root alone
  expect_identical(qel_write(doc), paste0(
    '<!--top--><a x="&lt;&quot;">1 &lt; 2 &amp; 3<b/><?go now?><!--c--></a>'))
  expect_identical(qel_write(qel_root(doc)), sub("^<!--top-->", "",
                                                 qel_write(doc)))
})

test_that("as.character() is qel_write()", {
  doc <- qel_read("<a><b>\u00e9</b><c/></a>")
  kids <- qel_children(doc)
  expect_identical(as.character(kids), qel_write(kids))
  expect_identical(as.character(kids), c("<b>\u00e9</b>", "<c/>"))
  expect_identical(Encoding(as.character(kids)[1]), "UTF-8")
  expect_identical(as.character(doc), "<a><b>\u00e9</b><c/></a>")
})

test_that("missing nodes give NA and empty node sets nothing", {
  doc <- qel_read("<a><b/><c/></a>")
  got <- qel_find_first(qel_children(doc), "b")
  expect_identical(qel_write(c(qel_children(doc), got)),
                   c("<b/>", "<c/>", NA, NA))
  expect_identical(qel_write(qel_find(doc, "zz")), character(0))
})

test_that("written documents parse back to themselves", {
  inputs <- c(sample_path("atom.xml"), sample_path("records.xml"), ns_fixture)
  for (input in inputs) {
    once <- qel_write(qel_read(input))
    expect_identical(qel_write(qel_read(once)), once, label = input)
  }
})

test_that("declarations the source made are written back, also unused ones", {
  xml <- paste0('<r xmlns:xs="http://www.w3.org/2001/XMLSchema" ',
                'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">',
                '<v xsi:type="xs:int">1</v></r>')
  doc <- qel_read(xml)
  expect_identical(qel_write(doc), xml)
  v <- qel_find(doc, "v")
  expect_identical(qel_write(v), paste0(
    '<v xmlns:xs="http://www.w3.org/2001/XMLSchema" ',
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ',
    'xsi:type="xs:int">1</v>'))
  # a default namespace, its undeclaration and a rebound prefix, as written
  xml <- paste0('<p:a xmlns:p="urn:1" xmlns="urn:d"><p:b xmlns:p="urn:2">',
                '<c xmlns=""/></p:b><p:d/></p:a>')
  expect_identical(qel_write(qel_read(xml)), xml)
  expect_identical(qel_write(qel_find(qel_read(xml), "c")),
                   '<c xmlns="" xmlns:p="urn:2"/>')
})
