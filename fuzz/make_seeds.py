#!/usr/bin/env python3
"""Writes the committed seed corpora of the three fuzz targets.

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
