# Documents and node sets through serialize(): they come back whole, and a
# damaged image is refused on first use with the reason.

persist_xml <- paste0(
  "<?xml version='1.0' encoding='UTF-8' standalone='no'?>",
  "<!--lead--><feed xmlns='urn:f' xmlns:p='urn:p' p:v='2'>",
  "<entry id='1'><title>First \u00e9</title><p:tag>x</p:tag></entry>",
  "<entry id='2'><title>Second</title><?pi go?></entry>",
  "<entry><title/><![CDATA[<raw>]]></entry></feed>"
)

# Everything a user can ask of a node set, as one comparable list.
answers <- function(doc, set) {
  list(
    write = qel_write(set), text = qel_text(set), name = qel_name(set),
    ns = qel_ns(set), kind = qel_kind(set), attrs = qel_attrs(set),
    children = qel_write(qel_children(set, elements = FALSE)),
    find = qel_write(qel_find(set, "title")),
    parent = qel_write(qel_parent(set)),
    records = qel_records(set, c("@id", "title")),
    doc = qel_write(doc), root = qel_write(qel_root(doc)), decl = qel_decl(doc),
    print = capture.output(print(doc)), print_set = capture.output(print(set))
  )
}

round_trips <- list(
  serialize = function(x) unserialize(serialize(x, NULL)),
  saveRDS = function(x) {
    path <- withr::local_tempfile(fileext = ".rds")
    saveRDS(x, path)
    readRDS(path)
  },
  xdr_false = function(x) unserialize(serialize(x, NULL, xdr = FALSE)),
  twice = function(x) unserialize(serialize(unserialize(serialize(x, NULL)), NULL))
)

test_that("documents and node sets come back answering every verb alike", {
  doc <- qel_read(persist_xml)
  set <- qel_find(doc, "entry")
  want <- answers(doc, set)
  for (how in names(round_trips)) {
    back <- round_trips[[how]](list(doc = doc, set = set, one = set[[2]]))
    expect_identical(answers(back$doc, back$set), want, label = how)
    expect_identical(qel_write(back$one), qel_write(set[[2]]), label = how)
    # Node sets restored together still share their document.
    expect_identical(qel_write(c(back$set, back$one)), qel_write(c(set, set[[2]])))
  }
  # The originals are untouched.
  expect_identical(answers(doc, set), want)
})

test_that("a node set restored alone brings its document", {
  doc <- qel_read(persist_xml)
  titles <- qel_find(doc, "title")
  back <- unserialize(serialize(titles, NULL))
  rm(doc, titles)
  gc()
  expect_identical(qel_text(back), c("First \u00e9", "Second", ""))
  expect_match(qel_write(qel_root(back$doc)), "^<feed xmlns=\"urn:f\"")
})

test_that("many node sets of one document carry one image", {
  doc <- qel_read(paste0("<r>", strrep("<a>some text to make it big</a>", 3000), "</r>"))
  kids <- qel_children(doc)
  one <- length(serialize(doc, NULL))
  many <- length(serialize(lapply(1:50, function(i) kids[i]), NULL))
  expect_lt(many, one * 1.2)
  back <- unserialize(serialize(lapply(1:50, function(i) kids[i]), NULL))
  expect_identical(qel_text(back[[50]]), "some text to make it big")
})

test_that("restored documents are freed when R collects them", {
  gc()
  before <- .Call(C_qel_live_arenas)
  local({
    back <- unserialize(serialize(qel_read(persist_xml), NULL))
    gc()
    expect_identical(.Call(C_qel_live_arenas), before + 1L)
    qel_root(back)
  })
  gc()
  expect_identical(.Call(C_qel_live_arenas), before)
})

# The saved image inside a serialized object: R writes a raw vector as its
# length (4 bytes, big-endian in XDR) and its bytes; the image starts with
# "QELDOC".
image_at <- function(bytes) {
  magic <- charToRaw("QELDOC")
  starts <- which(bytes == magic[1])
  for (s in starts) {
    if (identical(bytes[s:(s + 5)], magic)) return(s)
  }
  stop("no image found")
}

test_that("damaged, truncated and foreign images are refused on first use", {
  doc <- qel_read(persist_xml)
  bytes <- serialize(qel_find(doc, "entry"), NULL)
  at <- image_at(bytes)
  len <- sum(as.integer(bytes[(at - 4):(at - 1)]) * 256^(3:0))

  flip <- function(offset) {
    b <- bytes
    b[at + offset] <- xor(b[at + offset], as.raw(0x10))
    b
  }
  truncate <- function(drop) {
    b <- bytes[-((at + len - drop):(at + len - 1))]
    n <- len - drop
    b[(at - 4):(at - 1)] <- as.raw(c(n %/% 2^24, n %/% 2^16 %% 256, n %/% 256 %% 256, n %% 256))
    b
  }
  cases <- list(
    list(flip(200), "its checksum does not match (the bytes were changed or cut short)"),
    list(flip(len - 1), "its checksum does not match (the bytes were changed or cut short)"),
    list(flip(24), "its checksum does not match (the bytes were changed or cut short)"),
    list(flip(3), "it is not a saved qelml document"),
    list(flip(8), "it was saved in a format this version does not read"),
    list(truncate(1), "its checksum does not match (the bytes were changed or cut short)"),
    list(truncate(len - 10), "it is not a saved qelml document")
  )
  for (case in cases) {
    back <- unserialize(case[[1]])
    for (verb in list(qel_text, qel_write, qel_name, function(x) qel_root(x$doc))) {
      expect_error(verb(back), paste(
        "qelml: the saved document could not be restored:", case[[2]]), fixed = TRUE)
    }
  }
})

test_that("format 2 serialization cannot carry the document", {
  doc <- qel_read(persist_xml)
  back <- unserialize(serialize(doc, NULL, version = 2))
  expect_error(qel_root(back), "has been released")
})

test_that("documents travel to PSOCK workers and back", {
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  doc <- qel_read(persist_xml)
  entries <- qel_find(doc, "entry")
  got <- parallel::parLapply(cl, as.list(entries), function(e) qelml::qel_text(e))
  expect_identical(unlist(got), qel_text(entries))
  # Node sets made by a worker come back usable.
  back <- parallel::parLapply(cl, list(doc, doc), function(d) qelml::qel_find(d, "title"))
  expect_identical(qel_text(back[[2]]), qel_text(qel_find(doc, "title")))
})

test_that("forked workers keep working", {
  skip_on_os("windows")
  skip_on_cran()
  doc <- qel_read(persist_xml)
  entries <- qel_find(doc, "entry")
  got <- parallel::mclapply(as.list(entries), qel_text, mc.cores = 2)
  expect_identical(unlist(got), qel_text(entries))
  made <- parallel::mclapply(1:2, function(i) qel_find(doc, "title")[i], mc.cores = 2)
  expect_identical(vapply(made, qel_text, ""), c("First \u00e9", "Second"))
})

# The engine's image checksum, for images changed on purpose: 64-bit words
# held as four 16-bit limbs, low first, so that every step is exact in R.
limbs <- function(hex) strtoi(substring(hex, c(13, 9, 5, 1), c(16, 12, 8, 4)), 16L)
word_of <- function(b) {
  b <- as.integer(b)
  b[1:4 * 2 - 1] + 256 * b[1:4 * 2]
}
mul64 <- function(a, b) {
  a <- as.numeric(a)
  b <- as.numeric(b)
  r <- numeric(4)
  for (i in 1:4) for (j in 1:(5 - i)) r[i + j - 1] <- r[i + j - 1] + a[i] * b[j]
  carry <- 0
  for (k in 1:4) {
    t <- r[k] + carry
    r[k] <- t %% 65536
    carry <- t %/% 65536
  }
  r
}
xor64 <- function(a, b) bitwXor(as.integer(a), as.integer(b))
bits64 <- function(a) unlist(lapply(a, function(l) as.integer(intToBits(l))[1:16]))
unbits64 <- function(bits) vapply(0:3, function(k) sum(bits[k * 16 + 1:16] * 2^(0:15)), 0)
rotl64 <- function(a, r) {
  b <- bits64(a)
  unbits64(c(b[(64 - r + 1):64], b[1:(64 - r)]))
}
shr64 <- function(a, s) unbits64(c(bits64(a)[(s + 1):64], integer(s)))
image_checksum <- function(p) {
  k1 <- limbs("9E3779B97F4A7C15")
  k2 <- limbs("C2B2AE3D27D4EB4F")
  n <- length(p)
  h <- xor64(limbs("51ED270B27D0C3E5"), mul64(c(n %% 65536, n %/% 65536, 0, 0), k1))
  i <- 0
  while (i + 8 <= n) {
    h <- mul64(rotl64(xor64(h, mul64(word_of(p[i + 1:8]), k2)), 31), k1)
    i <- i + 8
  }
  tail <- c(p[seq_len(n - i) + i], as.raw(rep(0, 8 - (n - i))))
  h <- mul64(rotl64(xor64(h, mul64(word_of(tail), k2)), 31), k1)
  h <- xor64(h, shr64(h, 29))
  h <- mul64(h, k2)
  h <- xor64(h, shr64(h, 32))
  as.raw(c(rbind(h %% 256, h %/% 256)))
}

# A serialized document whose image has `from` replaced by `to` (of the same
# length) wherever it occurs, sealed again with a valid checksum.
forge <- function(xml, from, to) {
  bytes <- serialize(qel_read(xml), NULL)
  at <- image_at(bytes)
  len <- sum(as.integer(bytes[(at - 4):(at - 1)]) * 256^(3:0))
  image <- bytes[at:(at + len - 1)]
  from <- if (is.raw(from)) from else charToRaw(from)
  to <- if (is.raw(to)) to else charToRaw(to)
  stopifnot(length(from) == length(to))
  starts <- which(vapply(seq_len(len - length(from) + 1), function(s) {
    identical(image[s:(s + length(from) - 1)], from)
  }, TRUE))
  stopifnot(length(starts) > 0)
  for (s in starts) image[s:(s + length(to) - 1)] <- to
  image[(len - 7):len] <- image_checksum(image[1:(len - 8)])
  bytes[at:(at + len - 1)] <- image
  bytes
}

test_that("the checksum written in R is the engine's", {
  bytes <- serialize(qel_read(persist_xml), NULL)
  at <- image_at(bytes)
  len <- sum(as.integer(bytes[(at - 4):(at - 1)]) * 256^(3:0))
  image <- bytes[at:(at + len - 1)]
  expect_identical(image_checksum(image[1:(len - 8)]), image[(len - 7):len])
})

test_that("forged documents are refused as qel_error_restore, naming the fault", {
  long <- strrep("a", 36)
  cases <- list(
    list(paste0("<r><", long, "/></r>"), long, "x onclick=\"evil()\"><script>a</script",
         "a name is not an XML name"),
    list("<r>abc</r>", "abc", as.raw(c(0x61, 0, 0x63)),
         "a text holds a character XML does not allow"),
    list("<r a='x\u00e9'/>", "\u00e9", as.raw(c(0xC3, 0x28)),
         "an attribute value is not valid UTF-8"),
    list("<r xmlns:p='urn:x' xmlns:q='urn:y' p:a='1' q:a='2'/>", "urn:y", "urn:x",
         "an element has two attributes of the same name"),
    list("<r xmlnt='1'/>", "xmlnt", "xmlns", "an attribute is named xmlns"),
    list("<r xml:lang='en'/>", "http://www.w3.org/XML/1998/namespace",
         "http://www.w3.org/XML/1998/namespacf",
         "the prefix xml and the XML namespace do not go together")
  )
  for (case in cases) {
    forged <- forge(case[[1]], case[[2]], case[[3]])
    path <- withr::local_tempfile(fileext = ".rds")
    writeBin(forged, path)
    for (back in list(unserialize(forged), readRDS(path))) {
      err <- expect_error(qel_write(back), class = "qel_error_restore")
      expect_identical(
        conditionMessage(err),
        paste("qelml: the saved document could not be restored:", case[[4]]))
      expect_error(qel_root(back), class = "qel_error_restore")
    }
  }
  # The same documents unchanged, through the same steps, come back.
  for (case in cases) {
    back <- unserialize(forge(case[[1]], case[[2]], case[[2]]))
    expect_identical(qel_write(back), qel_write(qel_read(case[[1]])))
  }
})

test_that("a damaged class name in the saved bytes is reported as damage", {
  bytes <- serialize(qel_find(qel_read(persist_xml), "entry"), NULL)
  name <- charToRaw("qelml_document_saver")
  starts <- which(bytes == name[1])
  at <- starts[vapply(starts, function(s) {
    identical(bytes[s:(s + length(name) - 1)], name)
  }, logical(1))][1]
  expect_false(is.na(at))
  bytes[at + length(name) - 1] <- charToRaw("x")
  # R warns that it cannot read the object of the unknown class.
  back <- suppressWarnings(unserialize(bytes))
  e <- expect_error(qel_text(back), class = "qel_error_restore")
  expect_match(conditionMessage(e), "damaged", fixed = TRUE)
  # Format 2 is still a document saved without its tree.
  back2 <- unserialize(serialize(qel_read(persist_xml), NULL, version = 2))
  expect_error(qel_text(back2), class = "qel_error_released")
})
