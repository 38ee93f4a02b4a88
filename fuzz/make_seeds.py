#!/usr/bin/env python3
"""Writes the committed seed corpora of the fuzz targets.

The seed documents are the fixture files of tests/files (listed in its
README).  Every one goes to all three targets: as it is to fuzz_tree, behind
four control bytes to fuzz_events and behind six to fuzz_budget (the layouts
are described at the top of each target).  The control bytes rotate through a
few settings so that the seeds start from different options, budgets and
chunkings.  Run it again after adding or changing a fixture; the output is
stable.  Inputs a target once failed on (found_*, and others named for the
fault) are committed directly into the corpus folders and left alone here.
"""
import os, struct
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, 'corpus')
files = os.path.join(os.path.dirname(here), 'tests', 'files')
docs = {}
for name in sorted(os.listdir(files)):
    if name.endswith('.xml'):
        with open(os.path.join(files, name), 'rb') as f:
            docs[name[:-4]] = f.read()
def w(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)
# events: 4 control bytes: flags, seed, chunk a, chunk b
ev_ctl = [bytes([0x06, 0, 0, 0]), bytes([0x0E, 9, 1, 1]), bytes([0x07, 40, 7, 3]),
          bytes([0x86, 3, 5, 2]), bytes([0x16, 0, 13, 0]), bytes([0x26, 0, 2, 5])]
for i, (name, doc) in enumerate(sorted(docs.items())):
    w('events', name + '.bin', ev_ctl[i % len(ev_ctl)] + doc)
    w('tree', name + '.xml', doc)
    # budget: 2 bytes budget, flags, seed, chunk a, chunk b
    budget = [0x0000, 0x0a00, 0x3000, 0xffff, 0x1500][i % 5]
    flags = [0x07, 0x03, 0x0f, 0x47, 0x87, 0x17][i % 6]
    w('budget', name + '.bin', struct.pack('<H', budget) + bytes([flags, 20 + i, 1 + 3 * i, i % 7]) + doc)
# xpath: 1 control byte (budget), the expression, NUL, the document (an
# empty document part falls back to the target's built-in document).
exprs = [
    b'//b', b'/r/a[@id="1"]/b[2]', b'//*[count(*) > 1]', b'count(//node())',
    b'//c/ancestor::*[1]', b'//b/preceding::node()[last()]',
    b'(//a | //q:a)/@id', b'//d:a/following::*', b'//@xml:lang',
    b'string(//a)', b'sum(//@id) div 3', b'concat(name(/*), "-", local-name(//q:a))',
    b'substring("abcdef", 2, 3)', b'translate(normalize-space(" a  b "), "ab", "AB")',
    b'//*[contains(., "y")][not(self::r)]', b'//text()[starts-with(., "t")]',
    b'//comment() | //processing-instruction("pi")', b'-(-1) mod 2 = 1 or false()',
    b'//*[count(//*[count(//*) > 0]) > 0]', b'//a[', b'foo(', b'$x', b'1 +',
    b'((((1))))', b'//b[position() = last()]/preceding-sibling::*',
]
for i, e in enumerate(exprs):
    doc = list(sorted(docs.items()))[i % len(docs)][1] if i % 3 == 0 else b''
    data = bytes([(i * 37) % 256]) + e + (b'\0' + doc if doc else b'')
    w('xpath', 'x%02d.bin' % i, data)
