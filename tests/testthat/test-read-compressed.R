# Compressed files read and decoded in C: the same document as the plain
# file, concatenated members followed, and damaged files refused as
# connection errors that name what went wrong, with nothing left behind.

packed_doc <- paste0("<list>", strrep("<i k=\"v\">some text</i>", 6000L),
                     "</list>") # about 130 KB: more than one read chunk

write_with <- function(kind, text, path = tempfile(fileext = paste0(".", kind))) {
  con <- match.fun(kind)(path, "wb")
  writeBin(charToRaw(text), con)
  close(con)
  path
}

test_that("gzip, bzip2 and xz files give the plain file's document", {
  want <- as.character(qel_read(packed_doc))
  for (kind in c("gzfile", "bzfile", "xzfile")) {
    path <- write_with(kind, packed_doc)
    on.exit(unlink(path), add = TRUE)
    expect_identical(as.character(qel_read(path)), want, info = kind)
    # Two members one after the other are one document's bytes.
    half <- nchar(packed_doc) %/% 2
    first <- write_with(kind, substr(packed_doc, 1, half))
    second <- write_with(kind, substr(packed_doc, half + 1, nchar(packed_doc)))
    both <- tempfile()
    writeBin(c(readBin(first, "raw", file.size(first)),
               readBin(second, "raw", file.size(second))), both)
    on.exit(unlink(c(first, second, both)), add = TRUE)
    expect_identical(as.character(qel_read(both)), want, info = kind)
  }
})

test_that("damaged compressed files are connection errors saying why", {
  base <- collect_handles()
  for (kind in c("gzfile", "bzfile", "xzfile")) {
    path <- write_with(kind, packed_doc)
    bytes <- readBin(path, "raw", file.size(path))
    unlink(path)
    cut <- tempfile()
    writeBin(bytes[seq_len(length(bytes) %/% 2)], cut)
    garbage <- tempfile()
    writeBin(c(bytes, charToRaw("garbage")), garbage)
    on.exit(unlink(c(cut, garbage)), add = TRUE)
    cases <- list(
      list(path = cut, text = "compressed data ends early"),
      # xz's decoder takes the garbage for a cut-short next stream.
      list(path = garbage,
           text = if (kind == "xzfile") "compressed data ends early"
                  else "unexpected bytes after the compressed data")
    )
    for (case in cases) {
      err <- tryCatch(qel_read(case$path), error = function(e) e)
      expect_s3_class(err, "qel_error_connection")
      expect_match(conditionMessage(err), case$text, fixed = TRUE,
                   info = paste(kind, case$text))
    }
  }
  expect_identical(collect_handles(), base)
})
