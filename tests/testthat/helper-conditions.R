# The condition classes the package's code can raise, and those ?qel_errors
# documents.  The code's are read from the installed namespace (so this works
# in R CMD check, where the R sources are not at hand): every string
# "qel_error_..." or "qel_warning_..." in the deparsed functions and data of
# the namespace, plus the class parse_condition() makes from every error
# status of the engine ("QEL_ERR_DEPTH_LIMIT" -> "qel_error_depth_limit").

raised_condition_classes <- function() {
  ns <- asNamespace("qelml")
  objs <- mget(ls(ns, all.names = TRUE), envir = ns)
  objs <- Filter(function(x) !is.environment(x), objs)
  text <- unlist(lapply(objs, deparse), use.names = FALSE)
  literal <- unlist(regmatches(text, gregexpr(
    "qel_(error|warning)_[a-z0-9_]+", text)))
  statuses <- .Call(C_qel_status_names)
  statuses <- statuses[startsWith(statuses, "QEL_ERR_")]
  parse <- paste0("qel_error_", tolower(sub("^QEL_ERR_", "", statuses)))
  sort(unique(c(literal, parse)))
}

documented_condition_classes <- function() {
  rd <- tools::Rd_db("qelml")[["qel_errors.Rd"]]
  text <- paste(utils::capture.output(tools::Rd2txt(rd)), collapse = "\n")
  sort(unique(unlist(regmatches(text, gregexpr(
    "qel_(error|warning)_[a-z0-9_]+", text)))))
}
