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

# --- the streaming targets --------------------------------------------------
# Record-shaped documents (the fixtures above are mostly one-record shapes):
# a dataset of records with attributes, fields and a missing field; records
# inside records; a record inside an element that fails the predicates;
# namespaced records; repeated children for child tables; mixed content
# with CDATA and references; ancestors with attributes; deep records; a
# document cut short; one in the encoding "x-fuzz" that fuzz_pipe's hook
# knows.  Each goes to every streaming target behind control bytes drawn
# from a fixed generator, so that the seeds start from different record
# paths, fields, layouts, pieces and switches (layouts at the top of each
# target).
def dataset(n):
    out = "<dataset version='3'>"
    for i in range(n):
        out += "<record id='%d' type='t%d'><name>n%d</name>" % (i, i % 3, i % 11)
        if i % 7:
            out += "<value>%d</value>" % (i * 31 % 1000)
        out += "</record>"
    return (out + "</dataset>").encode()
records = {
    'dataset': dataset(12),
    'nested': b"<r><record id='1'><a>x</a><record id='2'><a>y</a></record></record>"
              b"<record id='3'><record id='4'/></record></r>",
    'failed_outer': b"<r><item type='a'><item type='b'><v>1</v></item><v>2</v></item>"
                    b"<item type='b'><v>3</v></item></r>",
    'namespaced': b"<d:root xmlns:d='urn:d' xmlns:q='urn:q'><d:rec q:k='1' id='a'>"
                  b"<q:v>one</q:v></d:rec><rec id='b'><v>two</v></rec></d:root>",
    'children': b"<catalog><book id='1'><title>A</title><author>x</author><author>y</author>"
                b"<tag k='a'/><tag k='b'/></book><book id='2'><title>B</title>"
                b"<author>z</author></book></catalog>",
    'mixed': b"<doc><p id='1'>one <b>bold</b> &amp; <![CDATA[<raw>]]> end</p>"
             b"<p id='2'>  </p><p>&#x41;&lt;</p></doc>",
    'ancestors': b"<a x='1'><b y='2' x='3'><c id='c1'>t</c><c id='c2'/></b><c id='c3'>u</c></a>",
    'deep': b"<a><b><c><d><e><f id='1'>x</f></e></d></c></b><b><c><d><e><f id='2'>y</f>"
            b"</e></d></c></b></a>",
    'typed': b"<rows><row><n>1</n><d>2.5</d><b>true</b><t>2024-01-02</t>"
             b"<dt>2024-01-02T03:04:05Z</dt></row><row><n>-7</n><d>1e3</d><b>false</b>"
             b"<t>2023-12-31</t><dt>2023-12-31 23:59:59</dt></row></rows>",
    'truncated': dataset(6)[:-40],
    'malformed': b"<r><record id='1'><a>x</a></record><record id='2'><a>y</b></record></r>",
    'x_fuzz': b"<?xml version='1.0' encoding='x-fuzz'?><r><record v='\xe9'>caf\xe9</record>"
              b"<record v='b'>b</record></r>",
    'comments_pis': b"<r><!-- c --><record id='1'><?pi data?><a>x<!--y-->z</a></record></r>",
}
for name in ('attrs_many', 'ns_default_and_prefix', 'text_cdata_refs', 'tree_deep',
             'tree_wide', 'enc_utf16', 'enc_latin1', 'doctype_external', 'err_unclosed'):
    if name in docs:
        records['fx_' + name] = docs[name]
state = [12345]
def rnd():
    state[0] = (state[0] * 1103515245 + 12345) & 0x7fffffff
    return (state[0] >> 16) & 0xff
def ctl(n):
    return [rnd() for _ in range(n)]
for i, (name, doc) in enumerate(sorted(records.items())):
    for v in range(3):
        k = i * 3 + v
        # stream: 28 generator bytes, 2 pieces, flags, knob
        c = ctl(32)
        c[0] = k % 9            # record path shape
        c[3] = v                # predicates
        c[30] = [0x00, 0x81, 0x0c, 0x02, 0x01, 0x10, 0x20, 0x40, 0x80][k % 9]
        if c[30] == 0x20:
            c[31] = k % 3       # a work budget of 1 to 9 units
        if c[30] == 0x02 and v == 1:
            c[31] |= 0x80       # a small memory limit
        if c[30] & 0x80:
            c[29] |= 0x80 * (v & 1)  # drop the older half
        w('stream', '%s_%d.bin' % (name, v), bytes(c) + doc)
        # tables: 16 path bytes, 12 layout bytes, 2 pieces, flags, sample
        c = ctl(32)
        c[0] = k % 9
        c[3] = 0 if v else 1
        c[30] = [0x02, 0x03, 0x00, 0x04, 0x0a, 0x01, 0x06, 0x08][k % 8]
        c[31] = v
        w('tables', '%s_%d.bin' % (name, v), bytes(c) + doc)
        # survey: 16 path bytes, max_records, max_paths, 2 pieces, flags
        c = ctl(24)
        c[0] = k % 9
        c[3] = 0
        c[16] = [0, 0, 2][v]
        c[17] = [0xff, 0x03, 0xff][v]
        c[20] = [0x00, 0x02, 0x01, 0x0c, 0x03, 0x00][k % 6]
        w('survey', '%s_%d.bin' % (name, v), bytes(c) + doc)
        # pipe: 16 path and field bytes, chunk, batch, piece, cancel,
        # release, flags
        c = ctl(24)
        c[0] = k % 6
        c[3] = 0
        c[18] = [0x00, 0x50, 0x90][v]
        c[19] = [0, 0, 0, 2][k % 4]
        c[20] = [0, 0, 1, 0][k % 4]
        c[21] = ([0, 2, 4, 6][k % 4] | (8 if name == 'x_fuzz' else 0) |
                 [0, 1, 0x10, 0x21][v])
        w('pipe', '%s_%d.bin' % (name, v), bytes(c) + doc)
# decoders: 2 control bytes, then a file: each format whole, as two
# concatenated members, cut short, with one byte changed, with bytes after
# the end, an empty member; and a plain file.
import gzip, bz2, lzma
text = dataset(30)
other = records['children']
packers = {
    'gz': lambda b: gzip.compress(b, mtime=0),
    'bz2': bz2.compress,
    'xz': lambda b: lzma.compress(b, format=lzma.FORMAT_XZ),
}
for j, (ext, pack) in enumerate(sorted(packers.items())):
    whole = pack(text)
    files = {
        'whole': whole,
        'concatenated': whole + pack(other),
        'empty_member': pack(b'') + pack(other),
        'truncated': whole[:len(whole) * 2 // 3],
        'damaged': whole[:len(whole) // 2] + bytes([whole[len(whole) // 2] ^ 0x55]) + whole[len(whole) // 2 + 1:],
        'trailing': whole + b'junk',
        'magic_only': whole + whole[:1],
    }
    for m, (name, f) in enumerate(sorted(files.items())):
        flags = [0x00, 0x01, 0x02, 0x04, 0x03][(j + m) % 5]
        w('decoders', '%s_%s.bin' % (ext, name), bytes([flags, (j * 7 + m * 3) % 256]) + f)
w('decoders', 'plain.bin', bytes([0x01, 4]) + text)
# The pipe with many records: hand-overs of whole chunks while more rows
# wait, in every mode.
big = dataset(60)
for m in range(4):
    c = ctl(24)
    c[0], c[3] = 0, 0
    c[16], c[17], c[18], c[19], c[20] = 2, 5, [0, 0x60][m % 2], 0, 0
    c[21] = 2 * m | (0x10 if m == 2 else 0)
    w('pipe', 'big_%d.bin' % m, bytes(c) + big)
w('decoders', 'empty.bin', bytes([0x00, 0]))
# The survey over values of every type (whole document, and records
# "row"), with a value longer than the 256 bytes examined, and over more
# paths than max_paths allows.
typed = records['typed'].replace(b'<n>-7</n>', b'<n>-7</n><long>' + b'9' * 300 + b'</long>')
for m, (flags, maxp, rec) in enumerate([(0x02, 0xff, 0), (0x00, 0xff, 1),
                                        (0x02, 0x01, 0), (0x01, 0xff, 1)]):
    c = [0] * 24
    c[0], c[1], c[3] = 0, rec, 0   # record path "row" (the second name)
    c[17], c[20] = maxp, flags
    w('survey', 'typed_values_%d.bin' % m, bytes(c) + typed)
