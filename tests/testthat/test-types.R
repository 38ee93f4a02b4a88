# Typed record columns.  The value tables run every value through one
# conversion at a time, so a failing row names the value it came from.

# A node set of <v x="..."/> records, one per value.
values_set <- function(values) {
  doc <- qel_read(paste0(
    "<r>", paste0("<v x=\"", values, "\"/>", collapse = ""), "</r>"))
  qel_find(doc, "v")
}

convert <- function(values, type) {
  qel_records(values_set(values), c(x = "@x"), types = c(x = type))$x
}

test_that("each type reads what XML Schema writes", {
  cases <- list(
    list("integer", c("42", "+7", "-0012", " 5 ", "2147483647", "-2147483647"),
         c(42L, 7L, -12L, 5L, 2147483647L, -2147483647L)),
    list("double", c("1.5", ".5", "5.", "-1E-3", "+2e+2", "INF", "-INF", "+INF", "NaN", "007"),
         c(1.5, 0.5, 5, -0.001, 200, Inf, -Inf, Inf, NaN, 7)),
    list("logical", c("true", "false", "1", "0", "\ttrue\n"),
         c(TRUE, FALSE, TRUE, FALSE, TRUE)),
    list("date", c("2024-02-29", "2000-02-29", "1969-12-31", "2024-03-01Z", "2024-03-01+05:00", "0001-01-01"),
         as.Date(c("2024-02-29", "2000-02-29", "1969-12-31", "2024-03-01", "2024-03-01", "0001-01-01"))),
    list("datetime",
         c("2024-02-29T13:45:00", "2024-02-29T13:45:00Z", "2024-02-29T13:45:00+02:00",
           "2024-02-29T13:45:00-14:00", "2024-02-29 13:45:00", "2024-02-29T13:45:00.25",
           "2023-12-31T24:00:00", "1969-12-31T23:59:59Z"),
         as.POSIXct(c("2024-02-29 13:45:00", "2024-02-29 13:45:00", "2024-02-29 11:45:00",
                      "2024-03-01 03:45:00", "2024-02-29 13:45:00", "2024-02-29 13:45:00.25",
                      "2024-01-01 00:00:00", "1969-12-31 23:59:59"), tz = "UTC"))
  )
  for (case in cases) {
    got <- expect_silent(convert(case[[2]], case[[1]]))
    expect_identical(got, case[[3]], label = paste(case[[1]], "column"))
  }
})

test_that("values a type refuses become NA with a warning naming column, row and value", {
  cases <- list(
    list("integer", c("1", "2147483648", "-2147483648", "1.0", "1e3", "0x10", "- 1", "+", "NA")),
    list("double", c("1", "Inf", "inf", "nan", "NAN", "1e", "e5", ".", "1.2.3", "0x1p3", "1,5", "++1", "INFINITY")),
    list("logical", c("true", "TRUE", "T", "yes", "2", "False")),
    list("date", c("2024-02-29", "2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10",
                   "2024-04-31", "24-01-01", "2024-1-01", "2024-01-01T00:00:00",
                   "2024-01-01+15:00", "2024-01-01+05", "02024-01-01")),
    list("datetime", c("2024-01-01T00:00:00", "2024-01-01", "2024-01-01T24:00:01",
                       "2024-01-01T23:60:00", "2024-01-01T23:00:60", "2024-01-01T1:00:00",
                       "2024-01-01T10:00", "2024-01-01T10:00:00.", "2024-01-01T10:00:00+14:30",
                       "2024-01-01t10:00:00", "2024-01-01T24:00:00.5"))
  )
  for (case in cases) {
    type <- case[[1]]
    values <- case[[2]]
    w <- NULL
    got <- withCallingHandlers(convert(values, type), qel_warning_type = function(cnd) {
      w <<- cnd
      invokeRestart("muffleWarning")
    })
    expect_false(is.na(got[1]), label = paste(type, "first value"))
    expect_true(all(is.na(got[-1])), label = paste(type, "refused values"))
    expect_s3_class(w, "qel_warning")
    expect_identical(w$column, "x")
    expect_identical(w$rows, as.numeric(seq_along(values)[-1]))
    expect_identical(w$values, values[-1])
    expect_true(startsWith(conditionMessage(w), sprintf(
      "Column `x`: %d values could not be read as %s and became NA: row 2 \"%s\"",
      length(values) - 1, type, values[2])), label = conditionMessage(w))
  }
})

test_that("the warning lists five values and counts the rest", {
  expect_warning(convert(c(letters[1:7], "1"), "integer"),
                 "7 values could not be read as integer and became NA: row 1 \"a\", row 2 \"b\", row 3 \"c\", row 4 \"d\", row 5 \"e\" and 2 more.",
                 fixed = TRUE, class = "qel_warning_type")
  expect_warning(convert(c(strrep("z", 100), "1"), "integer"),
                 paste0("1 value could not be read as integer and became NA: row 1 \"",
                        strrep("z", 37), "...\"."), fixed = TRUE)
})

test_that("missing and empty values are NA in every type without a warning", {
  doc <- qel_read("<r><v x=''/><v x=' &#9;'/><v/></r>")
  set <- qel_find(doc, "v")
  for (type in c("integer", "double", "logical", "date", "datetime")) {
    got <- expect_silent(qel_records(set, c(x = "@x"), types = c(x = type))$x)
    expect_identical(is.na(got), rep(TRUE, 3), label = type)
  }
  expect_identical(qel_records(set, c(x = "@x"), types = "character")$x,
                   c("", " \t", NA))
})

test_that("guessing picks the narrowest type every value reads as", {
  cases <- list(
    list(c("1", "-2", ""), c(1L, -2L, NA)),
    list(c("1", "2147483648"), c(1, 2147483648)),
    list(c("1", "2.5", "INF"), c(1, 2.5, Inf)),
    list(c("true", "false", ""), c(TRUE, FALSE, NA)),
    list(c("0", "1"), c(0L, 1L)),
    list(c("2024-02-29", "2024-03-01Z"), as.Date(c("2024-02-29", "2024-03-01"))),
    list(c("2024-02-29T00:00:00Z", "2024-03-01 12:00:00"),
         as.POSIXct(c("2024-02-29 00:00:00", "2024-03-01 12:00:00"), tz = "UTC")),
    list(c("2024-02-29", "2024-03-01T00:00:00"), c("2024-02-29", "2024-03-01T00:00:00")),
    list(c("1", "2023-02-29"), c("1", "2023-02-29")),
    list(c("true", "1"), c("true", "1")),
    list(c("", ""), c(NA, NA))
  )
  for (case in cases) {
    set <- values_set(case[[1]])
    got <- expect_silent(qel_records(set, c(x = "@x"), types = "guess")$x)
    expect_identical(got, case[[2]], label = paste(case[[1]], collapse = ","))
  }
})

test_that("types apply to the named columns; guessing mixes with explicit types", {
  doc <- qel_read(sample_path("records.xml"))
  items <- qel_find(doc, "item")
  df <- qel_records(items, c("@sku", "@stock", "price"),
                    types = c(stock = "integer", price = "guess"))
  expect_identical(df$sku, c("A-100", "A-101", "B-200", "B-201"))
  expect_identical(df$stock, c(12L, 0L, NA, 3L))
  expect_identical(df$price, c(14.5, 39.9, 649, NA))
  all <- qel_records(items, c("@sku", "@stock", "price"), types = "guess")
  expect_identical(vapply(all, function(x) class(x)[1], ""),
                   c(sku = "character", stock = "integer", price = "numeric"))
  trimmed <- qel_records(qel_read("<r><v> 1 </v></r>") |> qel_find("v"), ".",
                         trim = TRUE, types = "integer")
  expect_identical(trimmed$text, 1L)
})

test_that("bad types arguments are refused with argument errors", {
  items <- qel_find(qel_read(sample_path("records.xml")), "item")
  bad <- list(
    list(1, "must be NULL"),
    list(NA_character_, "must be NULL"),
    list(character(), "must be NULL"),
    list(c("integer", "double"), "must be NULL"),
    list("number", "Unknown column type \"number\""),
    list(c(stock = "int"), "Unknown column type \"int\""),
    list(c(nope = "integer"), "`types` names `nope`, not among the columns"),
    list(c(stock = "integer", stock = "double"), "must name a different column"),
    list(c(stock = "integer", "double"), "must name a different column")
  )
  for (case in bad) {
    expect_error(qel_records(items, c("@sku", "@stock"), types = case[[1]]),
                 case[[2]], fixed = TRUE, class = "qel_error_argument")
  }
})

test_that("conversion routines refuse what is not a character column", {
  expect_error(.Call(qelml:::C_qel_convert_column, 1:3, "integer"), "character vector")
  expect_error(.Call(qelml:::C_qel_convert_column, "1", "number"), "unknown column type")
  expect_error(.Call(qelml:::C_qel_guess_type, list("1")), "character vector")
})

test_that("doubles are read correctly rounded, as XPath's number() reads them", {
  # The largest double written to 17 digits; a value exactly halfway
  # between 1 and the next double (ties go to even); and just above a
  # halfway point, by a digit far out.
  values <- c("1.7976931348623158e308",
              "1.00000000000000011102230246251565404236316680908203125",
              "9007199254740993.0000000001", "0.1", "-2.5E-3")
  want <- c(1.7976931348623157e308, 1, 9007199254740994, 0.1, -0.0025)
  expect_identical(convert(values, "double"), want)
  set <- values_set(values[2:5])
  expect_identical(qel_xpath_num(set, "number(@x)")[1:3], want[2:4])
})
