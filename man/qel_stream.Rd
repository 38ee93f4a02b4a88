% Please edit documentation in R/stream.R
\name{qel_stream}
\alias{qel_stream}
\title{Stream records from a document of any size into data frames}
\usage{
qel_stream(
  x,
  record,
  fields,
  ns = NULL,
  chunk = 10000L,
  callback = NULL,
  ...,
  progress = interactive()
)
}
\arguments{
\item{x}{The input, as for \code{\link[=qel_read]{qel_read()}}: a file path (compressed files
are decompressed on the fly), a connection, a raw vector or a string of
XML text.}

\item{record}{Which elements are records: a location path, see below.}

\item{fields}{A character vector of XPath expressions, as for
\code{\link[=qel_records]{qel_records()}}; its names name the columns.}

\item{ns}{\code{NULL}, or a named character vector binding prefixes to
namespace URIs, e.g. \code{c(a = "http://www.w3.org/2005/Atom")}.}

\item{chunk}{Most rows per data frame given to \code{callback}.}

\item{callback}{\code{NULL} to return one data frame of all records, or a
function called with each data frame of at most \code{chunk} rows, in
document order.}

\item{...}{Limits and switches of \code{\link[=qel_read]{qel_read()}} (\code{max_depth}, ...,
\code{options}).}

\item{progress}{Show bytes read and records so far on the console?
Defaults to \code{TRUE} only in interactive sessions.}
}
\value{
With \code{callback = NULL}, a data frame with one row per record and
one character column per field, identical to
\code{qel_records(qel_find(qel_read(x), "record"), fields)} for a document
that fits in memory. With a callback, the number of records,
invisibly.
}
\description{
\code{qel_stream()} reads a document piece by piece and turns every record (an
element that \code{record} selects) into one row of a data frame, without ever
holding the document. Each record is built into a small document of its
own, its fields are evaluated there, and its memory is reused for the next
record, so memory stays flat however large the file is.
}
\section{Records}{

\code{record} is a location path of child and descendant steps: \code{"record"}
matches elements named \code{record} at any depth (as does \code{"//record"}),
\code{"/dataset/record"} only those directly under the root \code{dataset},
\code{"catalog/item"} any \code{item} whose parent is a \code{catalog}. Names follow
qelml's convention: an unprefixed name matches the local name in any
namespace, \code{p:name} the local name in the namespace bound to \code{p} in \code{ns}.
The last step may carry predicates, tested once the record is complete:
\code{"record[@type='customer']"}. A record inside a record belongs to the
outer one.
}

\section{Fields}{

Fields are XPath expressions evaluated on each record exactly as
\code{\link[=qel_records]{qel_records()}} evaluates them: \code{string()} of the result, \code{NA} where a
path selects nothing. Predicates on the record are XPath expressions
tested as \code{boolean()}; a number, which would test the record's position,
is refused. A record's ancestors are present with their names and
attributes (not their other children), so \code{"ancestor::dataset/@version"}
and \code{"../@id"} work, while \verb{preceding::}, \verb{following::} and the sibling
axes see only the record itself.

Nested records: where \code{qel_records(qel_find(doc, "record"), ...)} makes a
row for every \code{record}, the stream makes one for the outermost only (a
record's inner records are part of it); the tree equivalent is
\code{qel_xpath(doc, "//record[not(ancestor::record)]")}.
}

\section{Limits}{

\code{max_depth}, \code{max_attrs} and \code{max_text} apply to the whole stream as in
\code{\link[=qel_read]{qel_read()}}. Each evaluation of a field or predicate has the XPath work
budget of \code{\link[=qel_xpath]{qel_xpath()}} (option \code{qelml.xpath_budget}); a record that
exhausts it stops the stream with an error of class
\code{qel_error_xpath_budget} that keeps the records before it. \code{max_nodes} and \code{max_memory} apply to each record (so a
file of any size streams under the default budget, while one runaway
record is refused); content outside records is not kept and not counted.
}

\section{Failures lose nothing}{

When the input turns out malformed or a limit trips, the error is the
usual \code{qel_parse_error} (with \code{line}, \code{column} and \code{byte_offset}) and
carries the records completed before the fault in its field \code{records}, a
data frame. With a callback, every full chunk before the fault has
already been delivered and \code{records} holds the partial last chunk. An
error raised by the callback stops the stream and propagates unchanged.
}

\examples{
path <- system.file("extdata", "records.xml", package = "qelml")
qel_stream(path, "item", c(sku = "@sku", "name", "price",
                           currency = "price/@currency"))

# In chunks, each written out as it arrives
out <- tempfile(fileext = ".csv")
n <- qel_stream(path, "item", c(sku = "@sku", "name"), chunk = 2,
  callback = function(df) {
    write.table(df, out, sep = ",", row.names = FALSE,
                col.names = !file.exists(out), append = file.exists(out))
  })
n
read.csv(out)
}
\seealso{
\code{\link[=qel_records]{qel_records()}} for documents that fit in memory.
}
