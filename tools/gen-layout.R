# The source layout of CONTRIBUTING.md, written from each file's opening
# comment, so that the table says what the files say about themselves and
# cannot drift from them.
#
#   Rscript tools/gen-layout.R           rewrite the layout in CONTRIBUTING.md
#   Rscript tools/gen-layout.R --check   only compare; ends with "N passed,
#                                        N failed" and fails when stale
#
# Files are those git knows or would add (tracked, or untracked and not
# ignored), so a new file shows up before it is committed; outside a git
# checkout every file under the folders below is listed.  A file's line is
# the first sentence of its opening comment (after a #! line): a block of
# //, # or #' lines, a /* */ or <!-- --> block or a Python docstring, up to its first
# empty comment line; for a vignette, its title.  To change a line, change
# the file's comment and run this again.

args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
root <- normalizePath(file.path(dirname(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
setwd(root)
target <- "CONTRIBUTING.md"
begin_mark <- "<!-- layout: begin (written by tools/gen-layout.R from each file's opening comment; do not edit by hand) -->"
end_mark <- "<!-- layout: end -->"

# Folders in the order shown, each with what it is for.
sections <- list(
  list(".", "Top level: the package's build scripts and the engine's CMake build",
       "^(configure|cleanup|CMakeLists\\.txt)$"),
  list("inst/include", "The engine's public C header, installed with the package", "[.]h$"),
  list("src/engine", "The engine: plain C++17 over Expat, knowing nothing of R", "[.](cpp|h)$"),
  list("src", "The R binding's entry point and build templates", "^(init\\.cpp|Makevars\\.in|Makevars\\.win)$"),
  list("src/rbind", "The R binding: the routines R calls through .Call", "[.](cpp|h)$"),
  list("src/harness", "Routines for the tests that render events and documents as text", "[.](cpp|h)$"),
  list("R", "The R functions users call, one file per verb family", "[.]R$"),
  list("vignettes", "The vignettes (articles of the reference site)", "[.]Rmd$"),
  list("tests/testthat", "R tests, one file per R source file, plus tests of the native routines", "[.]R$"),
  list("tests/native", "GoogleTest suites for the engine, one file per concern", "[.](cpp|h)$"),
  list("tests/conformance", "The runner of the W3C XML conformance suite", "[.](cpp|h)$"),
  list("fuzz", "libFuzzer targets and their seed writers", "[.](cpp|h|py|dict)$"),
  list("bench", "Benchmarks, one program per purpose; tools/bench.sh runs them all", "[.](cpp|h|py|R)$|^CMakeLists\\.txt$"),
  list("tools", "Scripts: the test command, dependencies, checks, fuzzing, benchmarks, the site", "[.](sh|R|cpp|py|js|mjs)$"),
  list(".ci", "Continuous integration's entry point", "^run$"),
  list("pkgdown", "The reference site's own pieces (see tools/site.sh)", "^sidebar[.]html$"),
  list("pkgdown/templates", "The reference site's page head: local assets only", "[.]html$"),
  list("pkgdown/assets", "The reference site's script and styles", "[.](js|css)$")
)

known_files <- function() {
  git <- suppressWarnings(tryCatch(
    system2("git", c("ls-files", "--cached", "--others", "--exclude-standard"),
            stdout = TRUE, stderr = FALSE),
    error = function(e) character()))
  if (length(git) && is.null(attr(git, "status"))) return(git[file.exists(git)])
  list.files(".", recursive = TRUE)
}

# The first sentence of a file's opening comment; NA without one.
opening_comment <- function(path) {
  lines <- readLines(path, n = 80L, warn = FALSE, encoding = "UTF-8")
  if (grepl("[.]Rmd$", path)) {
    title <- grep("^title:", lines, value = TRUE)[1]
    return(if (is.na(title)) NA_character_ else
      gsub("^title:\\s*\"?|\"\\s*$", "", title))
  }
  if (length(lines) && startsWith(lines[[1]], "#!")) lines <- lines[-1]
  while (length(lines) && !nzchar(trimws(lines[[1]]))) lines <- lines[-1]
  if (!length(lines)) return(NA_character_)
  first <- trimws(lines[[1]])
  take <- function(prefix) {
    out <- character()
    for (l in lines) {
      l <- trimws(l)
      if (!startsWith(l, prefix)) break
      body <- trimws(substring(l, nchar(prefix) + 1L))
      if (!nzchar(body)) {
        if (length(out)) break else next
      }
      out <- c(out, body)
    }
    out
  }
  text <- if (startsWith(first, "#'")) {
    take("#'")
  } else if (startsWith(first, "//")) {
    take("//")
  } else if (startsWith(first, "#")) {
    take("#")
  } else if (startsWith(first, "/*")) {
    out <- character()
    for (l in lines) {
      done <- grepl("*/", l, fixed = TRUE)
      body <- trimws(gsub("^\\s*/?\\*+/?|\\*/.*$", "", l))
      if (!nzchar(body) && length(out)) break
      if (nzchar(body)) out <- c(out, body)
      if (done) break
    }
    out
  } else if (startsWith(first, "<!--")) {
    out <- character()
    for (l in lines) {
      done <- grepl("-->", l, fixed = TRUE)
      body <- trimws(gsub("<!--|-->.*$", "", l))
      if (nzchar(body)) out <- c(out, body)
      if (done) break
    }
    out
  } else if (startsWith(first, "\"\"\"")) {
    out <- character()
    for (l in c(sub("^\"\"\"", "", first), lines[-1])) {
      l <- trimws(l)
      if (!nzchar(l) && length(out)) break
      end <- grepl("\"\"\"", l, fixed = TRUE)
      l <- trimws(sub("\"\"\".*$", "", l))
      if (nzchar(l)) out <- c(out, l)
      if (end) break
    }
    out
  } else {
    character()
  }
  if (!length(text)) return(NA_character_)
  text <- gsub("\\s+", " ", paste(text, collapse = " "))
  # The first sentence: up to a full stop followed by a space (not one
  # inside a name such as qelml.h or a number such as 2.6.0).
  m <- regexpr("^.*?[.!?](?= [A-Z(`\"]|$)", text, perl = TRUE)
  if (m > 0) text <- regmatches(text, m)
  if (nchar(text) > 220) text <- paste0(substr(text, 1, 217), "...")
  text
}

cell <- function(x) gsub("|", "\\|", x, fixed = TRUE)

layout_lines <- function() {
  files <- sort(known_files(), method = "radix")
  out <- character()
  for (s in sections) {
    dir <- s[[1]]
    here <- if (dir == ".") files[!grepl("/", files)] else
      files[dirname(files) == dir]
    here <- here[grepl(s[[3]], basename(here))]
    if (!length(here)) next
    what <- vapply(here, opening_comment, "")
    what[is.na(what)] <- "(no opening comment)"
    heading <- if (dir == ".") "Top level" else paste0("`", dir, "/`")
    out <- c(out, "", sprintf("### %s", heading), "", paste0(s[[2]], "."), "",
             "| File | What it holds |", "|---|---|",
             sprintf("| `%s` | %s |", basename(here), cell(what)))
  }
  c(begin_mark, out, "", end_mark)
}

current <- readLines(target, warn = FALSE, encoding = "UTF-8")
b <- match(begin_mark, current)
e <- match(end_mark, current)
if (is.na(b) || is.na(e) || e < b) {
  cat(sprintf("gen-layout: %s has no layout markers\n", target))
  if (check) cat("0 passed, 1 failed\n")
  quit(status = 1)
}
fresh <- layout_lines()
old <- current[b:e]
if (check) {
  if (identical(old, fresh)) {
    cat("gen-layout: the layout in CONTRIBUTING.md is current\n1 passed, 0 failed\n")
    quit(status = 0)
  }
  gone <- setdiff(old, fresh)
  new <- setdiff(fresh, old)
  cat("gen-layout: the layout in CONTRIBUTING.md is stale; run Rscript tools/gen-layout.R\n")
  if (length(gone)) cat(paste0("- ", gone), sep = "\n")
  if (length(new)) cat(paste0("+ ", new), sep = "\n")
  cat("0 passed, 1 failed\n")
  quit(status = 1)
}
if (!identical(old, fresh)) {
  writeLines(c(current[seq_len(b - 1L)], fresh,
               current[seq_along(current) > e]), target, useBytes = TRUE)
  cat("gen-layout: CONTRIBUTING.md layout rewritten\n")
} else {
  cat("gen-layout: CONTRIBUTING.md layout already current\n")
}
