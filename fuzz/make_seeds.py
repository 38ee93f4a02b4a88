#!/usr/bin/env python3
"""Writes the committed seed corpora of the three fuzz targets.

Every seed document goes to all three targets: as it is to fuzz_tree, behind
four control bytes to fuzz_events and behind six to fuzz_budget (the layouts
are described at the top of each target).  The control bytes rotate through a
few settings so that the seeds start from different options, budgets and
chunkings.  Run it again after changing a document; the output is stable.
"""
import os, struct
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
docs = {
 'basic': b'<a>x<!--c-->y</a>',
 'empty_root': b'<a/>',
 'xmldecl': b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<doc a="1" b=\'2\'>text</doc>\n',
 'ns': b'<a:root xmlns:a="urn:a" xmlns="urn:d" x="1"><child a:y="2"/><plain xmlns=""/></a:root>',
 'ns_deep': b'<r xmlns="urn:r" xmlns:p="urn:p"><p:a p:k="v"><b><c xmlns="" p:z="1">t</c></b></p:a></r>',
 'xml_prefix': b'<doc xml:lang="en" xml:space="preserve"><p xml:lang="fr">bonjour</p></doc>',
 'pi_comment': b'<!--c--><?p x?><a><?target data with ? mark?><!-- - --></a><?after?><!--end-->',
 'cdata_refs': b'<a><![CDATA[<not>&a tag;]]> &lt;&gt;&amp;&quot;&apos; &#65;&#x42;&#x10000; ]]&gt;</a>',
 'escapes': b'<a t="tab\there" n="line&#10;feed" q="&quot;\'&lt;&gt;">cr&#13;lf\r\nend ]]&gt; &amp;</a>',
 'doctype': b'<!DOCTYPE a SYSTEM "a.dtd"><a>ok</a>',
 'doctype_subset': b'<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>ok</a>',
 'undefined_entity': b'<a>&nope;</a>',
 'mismatched': b'<a><b></a></b>',
 'unclosed': b'<a><b>text',
 'deep': b'<d>' * 80 + b'x' + b'</d>' * 80,
 'wide': b'<w>' + b''.join(b'<c%d/>' % (i % 7) for i in range(100)) + b'</w>',
 'names': b'<n>' + b''.join(b'<e%d a%d="%d"/>' % (i, i, i) for i in range(60)) + b'</n>',
 'attrs': b'<e ' + b' '.join(b'k%d="v%d"' % (i, i) for i in range(40)) + b'/>',
 'long_text': b'<t>' + b'abcdefghij' * 500 + b'<i/>' + b'z' * 5000 + b'</t>',
 'utf16': '<?xml version="1.0" encoding="UTF-16"?><a b="\u00e9">\u4e2d\u6587</a>'.encode('utf-16'),
 'latin1': '<?xml version="1.0" encoding="ISO-8859-1"?><a>caf\u00e9 \u00ff</a>'.encode('latin-1'),
 'utf8_multibyte': '<\u00e9l\u00e9ment attr="\U0001F600">\u4e2d\u6587 \u00e9</\u00e9l\u00e9ment>'.encode('utf-8'),
 'whitespace': b'\n  <?xml-stylesheet href="x"?>\n<a>\n  <b> </b>\n</a>\n\n',
 'bad_comment': b'<a><!-- a -- b --></a>',
 'dup_attr_ns': b'<a xmlns:p="u" xmlns:q="u" p:x="1" q:x="2"/>',
 'unbound_prefix': b'<p:a/>',
}
tree_only = {'noroot_text': b'just text', 'empty': b''}
def w(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)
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
for name, doc in tree_only.items():
    w('tree', name + '.xml', doc)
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
