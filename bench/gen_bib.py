"""A bibliographic-style dump for the linked-tables benchmark.

    python3 bench/gen_bib.py OUT.xml MEGABYTES [SEED]

Writes <articles> with one <article> after another until the file holds the
given number of megabytes: 0-12 authors each with 0-3 affiliations, 0-15
subject headings each with 0-3 qualifiers, 0-8 keywords, 1-4 abstract parts,
titles with mixed content.  The same seed gives the same bytes.
"""
import random
import sys

WORDS = ("gene protein cell tissue model network signal pathway cohort trial "
         "dose response risk factor outcome survival marker expression "
         "receptor kinase variant analysis method sample control patient "
         "study effect human mouse liver brain heart blood").split()


def words(rng, lo, hi):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def article(rng, i):
    out = [f'<article id="A{i}" year="{rng.randint(1950, 2025)}">']
    t = words(rng, 3, 8)
    if rng.random() < 0.3:
        t += f" <i>{words(rng, 1, 2)}</i> {words(rng, 1, 3)}"
    if rng.random() < 0.1:
        t += f" H<sub>{rng.randint(2, 9)}</sub>O"
    out.append(f"<title>{t}</title>")
    out.append(f'<journal><name>{words(rng, 2, 4).title()}</name>'
               f'<issn type="print">{rng.randint(1000, 9999)}-'
               f'{rng.randint(1000, 9999)}</issn></journal>')
    out.append("<authors>")
    for a in range(rng.choice([0, 1, 2, 3, 3, 4, 5, 6, 8, 10, 12])):
        out.append(f'<author id="P{i}.{a}"><name>{rng.choice(WORDS).title()}, '
                   f'{rng.choice("ABCDEFGHJKLMNPRST")}.</name>')
        for f in range(rng.randint(0, 3)):
            out.append(f'<affiliation ref="O{rng.randint(1, 5000)}">'
                       f'{words(rng, 2, 6)}</affiliation>')
        out.append("</author>")
    out.append("</authors><subjects>")
    for s in range(rng.randint(0, 15)):
        major = "Y" if rng.random() < 0.3 else "N"
        out.append(f'<subject major="{major}"><descriptor>{words(rng, 1, 3)}'
                   f'</descriptor>')
        for q in range(rng.randint(0, 3)):
            out.append(f"<qualifier>{rng.choice(WORDS)}</qualifier>")
        out.append("</subject>")
    out.append("</subjects><keywords>")
    for k in range(rng.randint(0, 8)):
        out.append(f"<keyword>{words(rng, 1, 2)}</keyword>")
    out.append("</keywords><abstract>")
    for p in range(rng.randint(1, 4)):
        label = rng.choice(["BACKGROUND", "METHODS", "RESULTS", "CONCLUSIONS"])
        out.append(f'<part label="{label}">{words(rng, 10, 40)}.</part>')
    out.append("</abstract></article>\n")
    return "".join(out)


def main():
    path, mb = sys.argv[1], float(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 26
    rng = random.Random(seed)
    limit = int(mb * 1e6)
    size = 0
    with open(path, "w", encoding="utf-8") as f:
        head = '<?xml version="1.0" encoding="UTF-8"?>\n<articles>\n'
        f.write(head)
        size += len(head)
        i = 0
        while size < limit:
            a = article(rng, i)
            f.write(a)
            size += len(a.encode("utf-8"))
            i += 1
        f.write("</articles>\n")
    print(f"{i} articles, {size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
