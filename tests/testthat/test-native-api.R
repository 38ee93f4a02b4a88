# The function table as another package sees it: a small C library built
# against the installed header fetches the table through R's registry of
# callables and parses, reads and serializes a document through it.

probe_source <- '
#include <stdlib.h>
#include <string.h>
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include "qelml.h"

SEXP api_probe(SEXP raw) {
  qel_api_fn get = (qel_api_fn) R_GetCCallable("qelml", "qelml_api_v2");
  const qel_api *api = get();
  qel_document *doc = NULL;
  qel_error err;
  memset(&err, 0xAB, sizeof err);
  qel_status st = api->tree_parse(&doc, (const char *) RAW(raw),
                                  (uint64_t) XLENGTH(raw), NULL, &err);
  uint32_t root = api->root(doc);
  qel_qname name = api->node_name(doc, root);
  char *text = NULL;
  size_t len = 0;
  qel_status sst = api->serialize(doc, 0, &text, &len);
  qel_error msg;
  api->set_message(&msg, "set through the table");

  SEXP out = PROTECT(allocVector(VECSXP, 9));
  SET_VECTOR_ELT(out, 0, ScalarReal((double) api->size));
  SET_VECTOR_ELT(out, 1, ScalarLogical(get() == api));
  SET_VECTOR_ELT(out, 2, ScalarInteger((int) st));
  SET_VECTOR_ELT(out, 3, mkString(err.message));
  SET_VECTOR_ELT(out, 4, ScalarInteger((int) api->node_count(doc)));
  SET_VECTOR_ELT(out, 5, ScalarString(mkCharLen(name.local.data, (int) name.local.len)));
  SET_VECTOR_ELT(out, 6, ScalarString(mkCharLen(text ? text : "", (int) len)));
  SET_VECTOR_ELT(out, 7, mkString(msg.message));
  SET_VECTOR_ELT(out, 8, ScalarInteger((int) sst));
  free(text);
  api->document_free(doc);
  UNPROTECT(1);
  return out;
}
'

test_that("another package can fetch the table and parse through it", {
  skip_on_cran()
  include <- system.file("include", package = "qelml")
  skip_if(include == "", "the installed package has no include directory")
  dir <- tempfile("qelml-probe-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(probe_source, file.path(dir, "probe.c"))
  writeLines(sprintf("PKG_CPPFLAGS = -I'%s'", include), file.path(dir, "Makevars"))
  owd <- setwd(dir)
  on.exit(setwd(owd), add = TRUE, after = FALSE)
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", "probe.so", "probe.c"), stdout = TRUE, stderr = TRUE))
  so <- file.path(dir, "probe.so")
  if (!file.exists(so)) stop("building the probe failed:\n", paste(log, collapse = "\n"))

  dll <- dyn.load(so)
  on.exit(dyn.unload(so), add = TRUE, after = FALSE)
  probe <- getNativeSymbolInfo("api_probe", dll)
  res <- .Call(probe, charToRaw("<!--x--><root a='1'><k/></root>"))
  if (.Machine$sizeof.pointer == 8) expect_identical(res[[1]], 216)
  expect_true(res[[2]]) # the same table on every call
  expect_identical(res[[3]], 0L)
  expect_identical(res[[4]], "ok")
  expect_identical(res[[5]], 4L)
  expect_identical(res[[6]], "root")
  expect_identical(res[[7]], "<!--x--><root a=\"1\"><k/></root>")
  expect_identical(res[[8]], "set through the table") # the last slot
  expect_identical(res[[9]], 0L)
})
