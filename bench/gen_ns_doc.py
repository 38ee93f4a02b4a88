#!/usr/bin/env python3
"""A SOAP-encoded response of about SIZE megabytes (default 20), namespaced
the way RPC services write them: prefixed elements, xsi:type on every value,
xsd:/ns2: QNames in attribute values.  Writes it to PATH.

    python3 bench/gen_ns_doc.py PATH [SIZE_MB]
"""
import sys

path = sys.argv[1]
size = float(sys.argv[2]) * 1e6 if len(sys.argv) > 2 else 20e6
head = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
    ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
    ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
    ' xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/">'
    '<soapenv:Body><ns1:listOrdersResponse xmlns:ns1="urn:example:orders:service"'
    ' xmlns:ns2="urn:example:orders">\n'
)
tail = '</ns1:listOrdersResponse></soapenv:Body></soapenv:Envelope>\n'
with open(path, "w") as out:
    out.write(head)
    written = len(head)
    i = 0
    while written < size:
        rec = (
            '<ns2:order xsi:type="ns2:Order" id="%d">'
            '<placed xsi:type="xsd:dateTime">2026-12-%02dT09:%02d:00Z</placed>'
            '<customer xsi:type="ns2:PartyRef">C-%05d</customer>'
            '<lines xsi:type="soapenc:Array" soapenc:arrayType="ns2:Line[2]">'
            '<item xsi:type="ns2:Line"><sku xsi:type="xsd:string">A-%d</sku>'
            '<quantity xsi:type="xsd:int">%d</quantity></item>'
            '<item xsi:type="ns2:Line"><sku xsi:type="xsd:string">B-%d</sku>'
            '<quantity xsi:type="xsd:int">1</quantity></item>'
            '</lines><note xsi:nil="true"/></ns2:order>\n'
        ) % (i, 1 + i % 28, i % 60, i % 99991, i % 977, 1 + i % 9, i % 1291)
        out.write(rec)
        written += len(rec)
        i += 1
    out.write(tail)
