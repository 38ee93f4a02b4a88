# Shared fixtures of the tests of the R interface (test-read.R and friends).

sample_path <- function(name) {
  system.file("extdata", name, package = "qelml", mustWork = TRUE)
}

atom_ns <- "http://www.w3.org/2005/Atom"

# One document with an element named item in each namespace situation:
# no namespace, a prefixed namespace, and a default namespace declared on an
# ancestor.
ns_fixture <- paste0(
  '<root xmlns:x="urn:x">',
  '<item n="1"/>',
  '<x:item n="2"/>',
  '<g xmlns="urn:d"><item n="3"/></g>',
  '</root>'
)
