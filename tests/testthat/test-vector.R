vec_xml <- "<r><a>1</a><b>2</b><a>3</a><c/></r>"

# Node sets of one document: the children a1 b a3 c, a set holding a missing
# node, and the same children read again as another document.
vec_sets <- function() {
  doc <- qel_read(vec_xml)
  kids <- qel_children(doc)
  list(
    doc = doc,
    kids = kids,
    gap = c(kids[2], qel_find_first(kids[4], "none"), kids[1]),
    none = qel_find_first(kids, "none"),
    other = qel_children(qel_read(vec_xml))
  )
}

# The texts of a node set, "-" for missing nodes: what tests compare.
texts <- function(x) {
  out <- qel_text(x)
  out[is.na(out)] <- "-"
  paste(out, collapse = " ")
}

test_that("each vector method answers per node, missing nodes included", {
  s <- vec_sets()
  cases <- list(
    list(what = "is.na", got = is.na(s$gap), want = c(FALSE, TRUE, FALSE)),
    list(what = "is.na all missing", got = is.na(s$none), want = rep(TRUE, 4)),
    list(what = "is.na none missing", got = is.na(s$kids), want = rep(FALSE, 4)),
    list(what = "is.na document", got = is.na(s$doc), want = FALSE),
    list(what = "anyNA", got = anyNA(s$gap), want = TRUE),
    list(what = "anyNA all missing", got = anyNA(s$none), want = TRUE),
    list(what = "anyNA none missing", got = anyNA(s$kids), want = FALSE),
    list(what = "anyNA document", got = anyNA(s$doc), want = FALSE),
    list(what = "rep times", got = texts(rep(s$kids[1:2], 2)),
         want = "1 2 1 2"),
    list(what = "rep each", got = texts(rep(s$gap, each = 2)),
         want = "2 2 - - 1 1"),
    list(what = "rep length.out", got = texts(rep(s$kids, length.out = 5)),
         want = "1 2 3  1"),
    list(what = "rep document", got = texts(rep(s$doc, 2)), want = "123 123"),
    list(what = "rev", got = texts(rev(s$gap)), want = "1 - 2"),
    list(what = "rev empty", got = length(rev(s$kids[0])), want = 0L),
    list(what = "match", got = match(s$kids[c(3, 1)], s$kids),
         want = c(3L, 1L)),
    list(what = "match missing", got = match(s$gap, s$none),
         want = c(NA, 1L, NA)),
    list(what = "match other document", got = match(s$kids, s$other),
         want = rep(NA_integer_, 4)),
    list(what = "match document", got = match(s$doc, c(s$kids, s$doc)),
         want = 5L),
    list(what = "%in%", got = s$kids %in% s$kids[c(1, 3)],
         want = c(TRUE, FALSE, TRUE, FALSE)),
    list(what = "%in% other document", got = s$kids %in% s$other,
         want = rep(FALSE, 4)),
    list(what = "%in% missing", got = s$gap %in% s$kids,
         want = c(TRUE, FALSE, TRUE)),
    list(what = "duplicated", got = duplicated(c(s$kids, s$kids[2], s$none)),
         want = c(FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE, TRUE, TRUE)),
    list(what = "duplicated fromLast",
         got = duplicated(c(s$kids[2], s$kids), fromLast = TRUE),
         want = c(TRUE, FALSE, FALSE, FALSE, FALSE)),
    list(what = "anyDuplicated", got = anyDuplicated(c(s$kids, s$kids[3])),
         want = 5L),
    list(what = "unique with missing", got = texts(unique(c(s$gap, s$none))),
         want = "2 - 1"),
    list(what = "names", got = names(s$kids), want = NULL),
    list(what = "names document", got = names(s$doc), want = NULL),
    list(what = "as.list names", got = names(as.list(s$kids)), want = NULL),
    list(what = "Map names", got = names(Map(qel_name, s$kids)), want = NULL),
    list(what = "sapply", got = sapply(s$gap, qel_text),
         want = c("2", NA, "1")),
    list(what = "sort", got = texts(sort(rev(s$kids))), want = "1 2 3 "),
    list(what = "order", got = order(s$gap), want = c(3L, 1L, 2L)),
    list(what = "head", got = texts(head(s$kids, 2)), want = "1 2"),
    list(what = "tail", got = texts(tail(s$kids, 1)), want = "")
  )
  for (case in cases) {
    expect_identical(case$got, case$want, label = case$what)
  }
})

test_that("set operations give each node once, in document order", {
  s <- vec_sets()
  k <- s$kids
  cases <- list(
    list(what = "setdiff", got = setdiff(k, k[1]), want = "2 3 "),
    list(what = "setdiff of the reverse", got = setdiff(rev(k), k[2]),
         want = "1 3 "),
    list(what = "setdiff of repeats", got = setdiff(c(k[2], k[2], k[1]), k[4]),
         want = "1 2"),
    list(what = "setdiff other document", got = setdiff(k[1:2], s$other),
         want = "1 2"),
    list(what = "setdiff missing", got = setdiff(s$gap, k[1]), want = "2 -"),
    list(what = "union", got = union(k[3], k[1]), want = "1 3"),
    list(what = "union overlapping", got = union(k[c(4, 2)], k[2:3]),
         want = "2 3 "),
    list(what = "union with document", got = union(k[1], s$doc),
         want = "123 1"),
    list(what = "intersect", got = intersect(rev(k), k[c(1, 3)]),
         want = "1 3"),
    list(what = "intersect other document", got = intersect(k, s$other),
         want = ""),
    list(what = "intersect missing", got = intersect(s$gap, s$none),
         want = "-")
  )
  for (case in cases) {
    expect_s3_class(case$got, "qel_nodeset")
    expect_identical(texts(case$got), case$want, label = case$what)
  }
  expect_error(union(k, s$other), class = "qel_error_document")
})

test_that("summary counts nodes by kind", {
  doc <- qel_read("<r><a/>t<!--c--><?p d?><b/></r>")
  all <- c(qel_children(doc, elements = FALSE),
           qel_find_first(qel_children(doc)[1], "none"), qel_parent(doc))
  got <- summary(all)
  expect_s3_class(got, "table")
  expect_identical(as.vector(got), c(1L, 2L, 1L, 1L, 1L, 1L))
  expect_identical(names(got),
                   c("document", "element", "text", "comment", "pi", "missing"))
  expect_identical(names(summary(doc)), "element")
  expect_length(summary(qel_children(doc)[0]), 0)
})

test_that("str() shows one line and does not recurse", {
  s <- vec_sets()
  cases <- list(
    list(x = s$kids, want = "^ qel_nodeset \\[1:4\\] <a>1</a> <b>2</b> <a>3</a> \\.\\.\\.$"),
    list(x = s$gap, want = "^ qel_nodeset \\[1:3\\] <b>2</b> <NA> <a>1</a>$"),
    list(x = s$kids[0], want = "^ qel_nodeset \\[1:0\\] $"),
    list(x = s$doc, want = "^ qel_document \\(9 nodes\\) <r>$")
  )
  for (case in cases) {
    out <- capture.output(str(case$x))
    expect_length(out, 1)
    expect_match(out, case$want)
  }
  nested <- capture.output(str(list(x = s$kids, d = s$doc)))
  expect_identical(nested[[1]], "List of 2")
  expect_match(nested[[2]], "^ \\$ x: qel_nodeset \\[1:4\\]")
  expect_match(nested[[3]], "^ \\$ d: qel_document")
})

test_that("a node set is a data frame column", {
  s <- vec_sets()
  df <- data.frame(node = s$kids, n = 1:4)
  expect_identical(dim(df), c(4L, 2L))
  expect_s3_class(df$node, "qel_nodeset")
  sub <- df[df$n %% 2 == 1, ]
  expect_identical(texts(sub$node), "1 3")
  expect_identical(rownames(sub), c("1", "3"))
  out <- capture.output(print(df))
  expect_length(out, 5)
  expect_match(out[[2]], "<a>1</a>", fixed = TRUE)
  expect_identical(vapply(split(df$node, c(1, 2, 1, 2)), texts, ""),
                   c(`1` = "1 3", `2` = "2 "))
  expect_identical(lapply(df$node, qel_name), list("a", "b", "a", "c"))
  both <- rbind(df[1:2, ], df[4, ])
  expect_identical(texts(both$node), "1 2 ")
  expect_identical(both$n, c(1L, 2L, 4L))
  # a single node per row through Map() and mapply()
  expect_identical(unlist(Map(function(node, i) paste(qel_name(node), i),
                              df$node, df$n)),
                   c("a 1", "b 2", "a 3", "c 4"))
})

test_that("nodes are replaced by position with nodes of the same document", {
  s <- vec_sets()
  x <- s$kids
  x[2] <- s$kids[1]
  expect_identical(texts(x), "1 1 3 ")
  x[c(1, 4)] <- s$gap[c(2, 2)]
  expect_identical(texts(x), "- 1 3 -")
  x[5] <- s$doc
  expect_identical(texts(x), "- 1 3 - 123")
  expect_error(x[1] <- s$other[1], class = "qel_error_document")
  expect_error(x[1] <- "<a/>", class = "qel_error_argument")
})

test_that("as.vector() gives back node sets when subset or combined", {
  s <- vec_sets()
  v <- as.vector(s$kids)
  expect_identical(length(v), 4L)
  expect_s3_class(v[2:1], "qel_nodeset")
  expect_identical(texts(v[2:1]), "1 2")
  expect_identical(as.vector(s$kids, "integer"), s$kids$nodes)
  expect_identical(lapply(as.vector(s$kids, "list"), texts),
                   list("1", "2", "3", ""))
})

test_that("[[<- puts one node, and length<- is refused", {
  s <- vec_sets()
  x <- s$kids
  x[[2]] <- s$kids[1]
  expect_s3_class(x, "qel_nodeset")
  expect_identical(texts(x), "1 1 3 ")
  x[[4]] <- s$doc
  expect_identical(texts(x), "1 1 3 123")
  expect_error(x[[1]] <- s$kids[1:2], class = "qel_error_argument")
  expect_error(x[[1]] <- s$other[1], class = "qel_error_document")
  y <- s$kids
  e <- expect_error(length(y) <- 2, class = "qel_error_argument")
  expect_identical(y, s$kids)
})

test_that("match() and %in% key nodes by their live document", {
  s <- vec_sets()
  empty <- s$kids[0]
  expect_identical(match(empty, s$kids), integer())
  expect_identical(empty %in% s$kids, logical())
  expect_identical(s$kids %in% empty, rep(FALSE, 4))
  # Two documents read back from the same bytes are two documents, also
  # before any verb has used them.
  bytes <- serialize(qel_find(qel_read("<a><b/><b/></a>"), "b"), NULL)
  ra <- unserialize(bytes)
  rb <- unserialize(bytes)
  expect_identical(ra %in% rb, c(FALSE, FALSE))
  expect_identical(match(rb, ra), c(NA_integer_, NA_integer_))
  expect_identical(ra %in% ra, c(TRUE, TRUE))
  expect_identical(match(rev(rb), rb), c(2L, 1L))
})
