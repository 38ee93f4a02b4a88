# The tree builder and document store seen from R through the tree-dump
# routine: node shape, interned names, attribute records and the bytes each
# table charges against the memory budget.

tree_info <- function(x, options = list()) {
  input <- if (is.raw(x)) x else charToRaw(x)
  .Call(C_qel_tree_info, input, options)
}

figures <- function(res) c(res$n_nodes, res$n_names, res$n_attrs, res$bytes)

elements <- function(prefix, n) paste0("<", prefix, seq_len(n), "/>", collapse = "")

test_that("table sizes and charged bytes follow the growth of each table", {
  # Fresh tables cost 2,560 (64 nodes) + 256 (64 index slots) + 768 (32 names)
  # + 1,024 (pool) = 4,608 bytes; attribute slots cost 12 bytes each.
  attrs <- function(n) paste0("<e ", paste0("a", seq_len(n), "='1'", collapse = " "), "/>")
  cases <- list(
    list("<a x='1' y='2'/>", c(2, 3, 2, 4992)),
    list("<r a='1'><c b='2' d='3'/></r>", c(3, 5, 3, 4992)),
    # 64 nodes fit the first node table; the 65th doubles it (+2,560).
    list(paste0("<r>", strrep("<c/>", 62), "</r>"), c(64, 2, 0, 4608)),
    list(paste0("<r>", strrep("<c/>", 63), "</r>"), c(65, 2, 0, 7168)),
    # Past 44 names the index doubles (+256 bytes); 63 names take a name
    # table of 64 slots (1,536 bytes).
    list(paste0("<r>", elements("c", 62), "</r>"), c(64, 63, 0, 5632)),
    # 33 names double the name table (+768); 33 attributes double the
    # attribute table from 32 slots (384 bytes) to 64 (768 bytes).
    list(attrs(32), c(2, 33, 32, 5760)),
    list(attrs(33), c(2, 34, 33, 6144)),
    # The pool doubles until the text fits: 2,048 and then 8,192 bytes.
    list(paste0("<a>", strrep("x", 2000), "</a>"), c(3, 1, 0, 5632)),
    list(paste0("<a>", strrep("x", 5000), "</a>"), c(3, 1, 0, 11776))
  )
  for (cs in cases) {
    res <- tree_info(cs[[1]])
    expect_identical(res$status, "ok")
    expect_identical(figures(res), cs[[2]], info = substr(cs[[1]], 1, 40))
  }
})

test_that("the name index is rebuilt at the first interning after 44 names", {
  # r and c1..c43 are 44 names; a 45th element reusing c1 still triggers the
  # rebuild from 64 to 128 index slots (+256 bytes) and adds no name.
  base <- paste0("<r>", elements("c", 43), "</r>")
  more <- paste0("<r>", elements("c", 43), "<c1/></r>")
  expect_identical(figures(tree_info(base)), c(45, 44, 0, 5376))
  expect_identical(figures(tree_info(more)), c(46, 44, 0, 5632))
  # Names found before and after the rebuild keep their identity.
  dump <- tree_info(more)$dump
  expect_identical(dump[c(3, 46)], c("    element|{}c1^|n=0", "    element|{}c1^|n=0"))
})

test_that("names are interned by URI, local name and prefix together", {
  cases <- list(
    # Same URI and local name, two prefixes: two records.
    list("<r xmlns:p='urn:x' xmlns:q='urn:x'><p:a/><q:a/></r>", 3),
    # One name used by an element, an attribute and an instruction target.
    list("<t t=''><?t?></t>", 1),
    list("<t><t/><t><t/></t></t>", 1),
    list("<a xmlns='urn:d'><a xmlns=''/></a>", 2)
  )
  for (cs in cases) {
    expect_identical(tree_info(cs[[1]])$n_names, cs[[2]], info = cs[[1]])
  }
})

test_that("the memory budget covers the document's tables", {
  cases <- list(
    list(4608, "ok"),
    list(4607, "memory limit exceeded"),
    list(2560, "memory limit exceeded"),
    list(2559, "memory limit exceeded"),
    # A budget too small for node 0 fails before the parser checks options.
    list(0.5, "memory limit exceeded")
  )
  for (cs in cases) {
    res <- tree_info("<a/>", options = list(max_memory = cs[[1]]))
    expect_identical(res$status, cs[[2]], info = cs[[1]])
  }
  expect_identical(tree_info("<a/>", options = list(max_memory = 4608))$bytes, 4608)
})

test_that("the tree has the shape of the document", {
  cases <- list(
    list("<a><b/>t</a>",
         c("document", "  element|{}a^|n=0", "    element|{}b^|n=0", "    text|t")),
    list("<!--c--><a/><?p d?>",
         c("document", "  comment|c", "  element|{}a^|n=0", "  pi|p|d")),
    list("\n <a> <b/>\n</a> \n",
         c("document", "  element|{}a^|n=0", "    text| ", "    element|{}b^|n=0",
           "    text|\n")),
    list("<a>x<!--c-->y</a>",
         c("document", "  element|{}a^|n=0", "    text|x", "    comment|c", "    text|y"))
  )
  for (cs in cases) {
    expect_identical(tree_info(cs[[1]])$dump, cs[[2]], info = cs[[1]])
  }
  off <- tree_info("<a>x<!--c-->y</a>", options = list(comments = FALSE))
  expect_identical(off$dump, c("document", "  element|{}a^|n=0", "    text|xy"))
})

test_that("node limits count parsed nodes, not the document node", {
  expect_identical(tree_info("<a/>", options = list(max_nodes = 1))$n_nodes, 2)
  res <- tree_info("<a>x</a>", options = list(max_nodes = 1))
  expect_identical(res$status, "maximum node count exceeded")
  expect_identical(res$dump, character(0))
})

test_that("a failed build leaves no document, whatever failed", {
  cases <- list(
    list("<a>", list(), "invalid XML"),
    list("<a><b/></a>", list(max_depth = 1), "maximum nesting depth exceeded"),
    list("<a x='1'/>", list(max_attrs = 0.5), "maximum attribute count exceeded"),
    list("<a>toolong</a>", list(max_text = 3), "maximum text size exceeded"),
    list(paste0("<r>", elements("c", 63), "</r>"), list(max_memory = 6000),
         "memory limit exceeded")
  )
  for (cs in cases) {
    res <- tree_info(cs[[1]], options = cs[[2]])
    expect_identical(res$status, cs[[3]])
    expect_identical(figures(res), c(0, 0, 0, 0))
    expect_identical(res$dump, character(0))
  }
})
