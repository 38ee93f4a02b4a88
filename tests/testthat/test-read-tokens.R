# One token larger than max_memory is refused with the memory limit where it
# begins, whatever carries it, instead of being buffered whole by Expat.

big_token_cases <- function(n) {
  list(
    comment = paste0("<a><!--", strrep(" ", n), "--></a>"),
    attribute = paste0("<a><b x='", strrep("v", n), "'/></a>"),
    pi = paste0("<a><?pi ", strrep("d", n), "?></a>"),
    cdata = paste0("<a><![CDATA[", strrep("c", n), "]]></a>"),
    name = paste0("<a><", strrep("n", n), "/></a>")
  )
}

test_that("a token larger than max_memory is refused at its start", {
  budget <- 1e6
  dir <- withr::local_tempdir()
  cases <- big_token_cases(budget + 1)
  for (kind in names(cases)) {
    gz <- file.path(dir, paste0(kind, ".xml.gz"))
    con <- gzfile(gz, "wb")
    writeBin(charToRaw(cases[[kind]]), con)
    close(con)
    inputs <- list(text = cases[[kind]], raw = charToRaw(cases[[kind]]),
                   gzip = gz)
    for (input in names(inputs)) {
      label <- paste(kind, input)
      # Comments and processing instructions left out of the document, as
      # the document's own budget would otherwise refuse them when stored.
      err <- tryCatch(qel_read(inputs[[input]], max_memory = budget,
                               comments = FALSE, pis = FALSE),
                      qel_parse_error = function(e) e)
      expect_s3_class(err, "qel_error_memory_limit")
      expect_identical(err$name, "QEL_ERR_MEMORY_LIMIT", label = label)
      expect_identical(err$reason, "memory limit exceeded", label = label)
      expect_identical(err$line, 1, label = label)
      if (kind == "cdata") {
        # Character data fills the parser's text buffer, which outgrows the
        # budget somewhere inside the section.
        expect_true(err$byte_offset > 3 && err$byte_offset < budget,
                    label = label)
      } else {
        expect_identical(err$byte_offset, 3, label = label)
        expect_identical(err$column, 4, label = label)
      }
    }
  }
})

test_that("the same tokens well within max_memory are read", {
  cases <- big_token_cases(1e5)
  for (kind in names(cases)) {
    doc <- qel_read(cases[[kind]], max_memory = 4e6)
    expect_identical(qel_name(doc), "a", label = kind)
  }
})

test_that("qel_info() reports reparse deferral and the allocation tracker", {
  info <- qel_info()
  # The nine elements of the information routine first, then the two facts
  # of the engine's own build from a routine of their own.
  expect_identical(info[1:9], .Call(C_qelml_info))
  expect_identical(info[10:11], .Call(C_qel_build_features))
  expect_named(info[10:11], c("reparse_deferral", "alloc_tracker"))
  for (key in c("reparse_deferral", "alloc_tracker")) {
    expect_true(is.logical(info[[key]]) && length(info[[key]]) == 1L &&
      !is.na(info[[key]]), label = key)
  }
  # Both came with the Expat releases that have both (2.6.0 and 2.7.2), and
  # with Debian's security updates of 2.5.0; an Expat of 2.7.2 or later
  # without them means the build did not detect them.
  version <- package_version(sub("^expat_", "", info$expat_version))
  if (version >= "2.7.2") {
    expect_true(info$reparse_deferral)
    expect_identical(info$alloc_tracker, info$dtd)
  }
})
