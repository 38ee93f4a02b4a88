"""lxml's iterparse with element clearing: the six linked tables of
bench/tables.R in ordinary Python (iterfind, findtext, itertext).

    python3 bench/tables_lxml.py FILE [OUTDIR]

Prints the seconds the extraction took (elapsed, then CPU) and the record
count; with OUTDIR it also writes each table as OUTDIR/NAME.tsv (NA for a
missing value) so the caller can compare them.
"""
import os
import sys
import time

from lxml import etree


def text(elem):
    return None if elem is None else "".join(elem.itertext())


def tables(path):
    records, author, affiliation = [], [], []
    subject, qualifier, keyword = [], [], []
    ids = {"author": 0, "subject": 0}
    n = 0
    for _, art in etree.iterparse(path, events=("end",), tag="article"):
        n += 1
        records.append((n, art.get("id"), art.get("year"),
                        text(art.find("title")),
                        art.findtext("journal/name"),
                        art.findtext("journal/issn"),
                        text(art.find("abstract"))))
        for au in art.iterfind("authors/author"):
            ids["author"] += 1
            a = ids["author"]
            author.append((a, n, art.get("id"), au.get("id"),
                           au.findtext("name")))
            for af in au.iterfind("affiliation"):
                affiliation.append((len(affiliation) + 1, a, art.get("id"),
                                    af.get("ref"), text(af)))
        for su in art.iterfind("subjects/subject"):
            ids["subject"] += 1
            s = ids["subject"]
            subject.append((s, n, art.get("id"), su.get("major"),
                            su.findtext("descriptor")))
            for q in su.iterfind("qualifier"):
                qualifier.append((len(qualifier) + 1, s, art.get("id"),
                                  text(q)))
        for k in art.iterfind("keywords/keyword"):
            keyword.append((len(keyword) + 1, n, art.get("id"), text(k)))
        # The usual clearing: the element, then the siblings already done.
        art.clear()
        while art.getprevious() is not None:
            del art.getparent()[0]
    return n, {"records": records, "author": author,
               "affiliation": affiliation, "subject": subject,
               "qualifier": qualifier, "keyword": keyword}


def main():
    path = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else None
    start = time.perf_counter()
    cpu = time.process_time()
    n, tabs = tables(path)
    elapsed = time.perf_counter() - start
    cpu = time.process_time() - cpu
    if out:
        for name, rows in tabs.items():
            with open(os.path.join(out, name + ".tsv"), "w",
                      encoding="utf-8") as f:
                for r in rows:
                    f.write("\t".join("NA" if v is None else str(v)
                                      for v in r) + "\n")
    print(f"{elapsed:.6f} {cpu:.6f} {n}")


if __name__ == "__main__":
    main()
