"""lxml's iterparse with element clearing: the five fields of every record.

    python3 bench/stream_lxml.py FILE [OUT.tsv]

A FILE ending in .gz is read through Python's gzip module, as a Python user
would stream a compressed file into iterparse.

Prints the seconds the extraction took (elapsed, then CPU) and the record
count; with OUT it
also writes the rows (NA for a missing value) so the caller can compare them.
"""
import gzip
import sys
import time

from lxml import etree


def rows(path):
    source = gzip.open(path, "rb") if path.endswith(".gz") else path
    for _, elem in etree.iterparse(source, events=("end",), tag="record"):
        yield (elem.get("id"), elem.get("type"), elem.findtext("name"),
               elem.findtext("value"), elem.findtext("tags/tag"))
        # The usual clearing: the element, then the siblings already done.
        elem.clear()
        while elem.getprevious() is not None:
            del elem.getparent()[0]


def main():
    path = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else None
    start = time.perf_counter()
    cpu = time.process_time()
    got = list(rows(path)) if out else None
    n = len(got) if out else sum(1 for _ in rows(path))
    elapsed = time.perf_counter() - start
    cpu = time.process_time() - cpu
    if out:
        with open(out, "w", encoding="utf-8") as f:
            for r in got:
                f.write("\t".join("NA" if v is None else v for v in r) + "\n")
    print(f"{elapsed:.6f} {cpu:.6f} {n}")


if __name__ == "__main__":
    main()
