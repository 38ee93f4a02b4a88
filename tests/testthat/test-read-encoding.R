# Documents in encodings Expat does not know itself are described to it
# through R's iconv; literal text reaches the parser byte for byte.

fixture <- function(name) test_path("fixtures", name)

# Each fixture is <?xml ... encoding='E'?> followed by the document below,
# written in E; the expectations are its names and text in UTF-8.  Expat
# reads such encodings only up to U+FFFF, so the fixtures stay below it.
encoded_cases <- list(
  list(file = "enc_001_windows-1252.xml", root = "r",
       attr = "\u20ac caf\u00e9", text = "\u201cq\u201d \u0160"),
  list(file = "enc_002_iso-8859-15.xml", root = "r",
       attr = "\u20ac", text = "\u0153\u017e"),
  list(file = "enc_003_latin1.xml", root = "r",
       attr = "\u00e9", text = "\u00fc\u00df"),
  list(file = "enc_004_utf8-alias.xml", root = "r",
       attr = "\u00e9", text = "\u4e2d\u00df"),
  list(file = "enc_005_shift_jis.xml", root = "\u65e5\u672c",
       attr = "\u30c6\u30b9\u30c8", text = "\u6f22\u5b57\uff71"),
  list(file = "enc_006_euc-jp.xml", root = "\u65e5",
       attr = "\u30c6", text = "\u6f22\u5b57\uff71"),
  list(file = "enc_007_gbk.xml", root = "\u4e2d",
       attr = "\u6587", text = "\u6c49\u5b57"),
  list(file = "enc_008_big5.xml", root = "\u4e2d",
       attr = "\u6587", text = "\u6f22\u5b57")
)

test_that("documents in single-byte and lead-byte encodings are read", {
  for (cs in encoded_cases) {
    path <- fixture(cs$file)
    bytes <- readBin(path, "raw", file.size(path))
    for (input in list(path = path, raw = bytes)) {
      doc <- qel_read(input)
      expect_identical(qel_name(doc), cs$root, label = cs$file)
      expect_identical(qel_attr(doc, "a"), cs$attr, label = cs$file)
      expect_identical(qel_text(doc), cs$text, label = cs$file)
      expect_identical(Encoding(qel_text(doc)), "UTF-8", label = cs$file)
    }
  }
})

test_that("the encoding option reaches the same tables", {
  bytes <- as.raw(c(charToRaw("<r>"), 0x80, 0xe9, charToRaw("</r>")))
  doc <- qel_read(bytes, encoding = "windows-1252")
  expect_identical(qel_text(doc), "\u20ac\u00e9")
  doc <- qel_read(bytes, encoding = "ISO-8859-15")
  expect_identical(qel_text(doc), "\u0080\u00e9")
})

test_that("code pages whose converter composes letters are read byte by byte", {
  # glibc's iconv holds a letter of windows-1255 or windows-1258 back,
  # waiting for a combining mark; each byte is still one character.  The
  # reference is iconv's conversion of the byte followed by an ASCII letter
  # (a letter followed by a mark would be composed into one character),
  # and "<", since R's iconv() drops a letter still held at the end.
  for (enc in c("windows-1255", "windows-1258")) {
    skip_if(is.na(iconv("a", enc, "UTF-8")), paste("iconv lacks", enc))
    for (b in 0x80:0xff) {
      pair <- as.raw(c(b, 0x78))
      want <- iconv(list(c(pair, charToRaw("<"))), enc, "UTF-8")[[1]]
      want <- sub("<$", "", want)
      bytes <- c(charToRaw(sprintf("<?xml version='1.0' encoding='%s'?><r>",
                                   enc)), pair, charToRaw("</r>"))
      got <- tryCatch(qel_text(qel_read(bytes)),
                      qel_parse_error = function(e) NA_character_)
      label <- sprintf("%s byte 0x%02X", enc, b)
      if (is.na(want)) {
        expect_identical(got, NA_character_, label = label)
      } else {
        expect_identical(got, enc2utf8(want), label = label)
      }
    }
  }
})

test_that("stateful and unknown encodings stay refused", {
  cases <- list(
    fixture("enc_009_iso-2022-jp.xml"),
    charToRaw("<?xml version='1.0' encoding='UTF-7'?><r/>"),
    charToRaw("<?xml version='1.0' encoding='no-such-thing'?><r/>")
  )
  for (input in cases) {
    err <- tryCatch(qel_read(input), qel_parse_error = function(e) e)
    expect_s3_class(err, "qel_error_encoding")
    expect_identical(err$name, "QEL_ERR_ENCODING")
    expect_identical(err$reason, "unknown encoding")
  }
})

test_that("a malformed sequence in a described encoding is an XML error", {
  # 0x81 0x20: a Shift_JIS lead byte followed by a byte that cannot follow it
  bytes <- c(charToRaw("<?xml version='1.0' encoding='Shift_JIS'?><r>ab"),
             as.raw(c(0x81, 0x20)), charToRaw("</r>"))
  err <- tryCatch(qel_read(bytes), qel_parse_error = function(e) e)
  expect_s3_class(err, "qel_error_invalid_xml")
  expect_identical(err$byte_offset, 42 + 5)
})

test_that("literal text reaches the parser byte for byte", {
  # Not UTF-8 and declaring nothing: refused where the byte is, not
  # rewritten into "<e9>" first.
  err <- tryCatch(qel_read("<a>caf\xe9</a>"), qel_parse_error = function(e) e)
  expect_s3_class(err, "qel_error_invalid_xml")
  expect_identical(err$reason, "not well-formed (invalid token)")
  expect_identical(err$byte_offset, 6)
  expect_identical(err$column, 7)
  # Declaring its encoding, the same kind of string is read as declared.
  x <- "<?xml version='1.0' encoding='windows-1252'?><a>caf\xe9 \x80</a>"
  expect_identical(Encoding(x), "unknown")
  expect_identical(qel_text(qel_read(x)), "caf\u00e9 \u20ac")
  # A string R marks as Latin-1 is read as Latin-1, with its own bytes.
  # Its positions count its own bytes: Expat points at the end tag's name,
  # byte 9, where in UTF-8 it would be byte 10.
  latin1 <- "<a>caf\xe9</b>"
  Encoding(latin1) <- "latin1"
  err <- tryCatch(qel_read(latin1), qel_parse_error = function(e) e)
  expect_identical(err$reason, "mismatched tag")
  expect_identical(err$byte_offset, 9)
})

test_that("the streaming verbs read every encoding qel_read() reads", {
  fields <- c(a = "@a", t = ".")
  for (cs in encoded_cases) {
    path <- fixture(cs$file)
    bytes <- readBin(path, "raw", file.size(path))
    want <- data.frame(a = cs$attr, t = cs$text)
    for (input in list(path = path, raw = bytes)) {
      expect_identical(qel_stream(input, "/*", fields), want, label = cs$file)
    }
    got <- qel_stream_files(path, "/*", fields)
    expect_identical(got$t, cs$text, label = cs$file)
    expect_identical(nrow(attr(got, "failures")), 0L, label = cs$file)
  }
  # The encoding option, on bytes that declare nothing.
  bytes <- as.raw(c(charToRaw("<r><v>"), 0x80, 0xe9, charToRaw("</v></r>")))
  expect_identical(qel_stream(bytes, "v", c(v = "."), encoding = "windows-1252")$v,
                   "\u20ac\u00e9")
  # A native string is read as its declaration says, as qel_read() reads it.
  x <- "<?xml version='1.0' encoding='windows-1252'?><a><v>caf\xe9 \x80</v></a>"
  expect_identical(qel_stream(x, "v", c(v = "."))$v, "caf\u00e9 \u20ac")
  expect_identical(qel_stream(x, "v", c(v = "."))$v, qel_text(qel_find(qel_read(x), "v")))
  # Stateful encodings stay refused, with the parse error's class.
  expect_error(qel_stream(fixture("enc_009_iso-2022-jp.xml"), "r", "."),
               class = "qel_error_encoding")
})

test_that("every character of the lead-byte encodings reads as iconv reads it", {
  skip_on_cran()
  # Every sequence of a lead byte and one or two more bytes that iconv reads
  # as one character Expat accepts, in one document per encoding; read
  # whole, streamed on the worker and streamed inline.
  pairs <- expand.grid(t = 0x40:0xfe, l = 0x81:0xfe)
  seqs <- Map(function(l, t) as.raw(c(l, t)), pairs$l, pairs$t)
  euc3 <- expand.grid(t = 0xa1:0xfe, s = 0xa1:0xfe)
  seqs_euc <- c(seqs, Map(function(s, t) as.raw(c(0x8f, s, t)), euc3$s, euc3$t))
  for (enc in c("Shift_JIS", "EUC-JP", "GBK", "Big5")) {
    all <- if (enc == "EUC-JP") seqs_euc else seqs
    chars <- iconv(all, enc, "UTF-8")
    code <- vapply(chars, function(ch) {
      if (is.na(ch) || nchar(ch, "chars", allowNA = TRUE) != 1L) return(NA_integer_)
      utf8ToInt(ch)
    }, 0L, USE.NAMES = FALSE)
    keep <- !is.na(code) & code >= 0x20 & code <= 0xfffd &
      !(code >= 0xd800 & code <= 0xdfff) & !(code %in% utf8ToInt("<>&"))
    expect_gt(sum(keep), 5000)
    want <- enc2utf8(paste(chars[keep], collapse = ""))
    bytes <- c(charToRaw(sprintf("<?xml version='1.0' encoding='%s'?><d><v>",
                                 enc)),
               unlist(all[keep]), charToRaw("</v></d>"))
    expect_identical(qel_text(qel_find(qel_read(bytes), "v")), want, label = enc)
    for (threads in c(TRUE, FALSE)) {
      withr::local_options(qelml.threads = threads)
      expect_identical(qel_stream(bytes, "v", c(t = "."), progress = FALSE)$t,
                       want, label = paste(enc, threads))
    }
  }
})
