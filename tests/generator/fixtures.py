"""Inline XBRL reports and taxonomy packages made for the generator's tests.

The example taxonomy lives at https://example.test/tax/2024/: "entry.xsd" (the entry point, declaring
ex:Revenue, ex:Assets and ex:CompanyName) imports "more.xsd" (ex:Description, ex:Employees,
ex:SegmentAxis, ex:RetailMember, ex:CustomerAxis, ex:Hidden) and the XBRL instance schema; the entry
refers to Dutch, English and German label linkbases and to a presentation linkbase. Concepts without a
label: ex:Employees.

Run as a script, `fixtures.py inputs <dir>` writes the inputs of the browser and client tests into <dir>
(see `write_inputs`).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # run as a script under -I

from support import write_zip  # noqa: E402

TAXONOMY = "https://example.test/tax/2024/"
NAMESPACE = "https://example.test/tax/2024"
IX = "http://www.xbrl.org/2013/inlineXBRL"

HEADER_CONTEXTS = """
<xbrli:context id="c1"><xbrli:entity><xbrli:identifier scheme="http://www.kvk.nl/kvk-id">12345678</xbrli:identifier></xbrli:entity>
  <xbrli:period><xbrli:startDate>2024-01-01</xbrli:startDate><xbrli:endDate>2024-12-31</xbrli:endDate></xbrli:period></xbrli:context>
<xbrli:context id="c2"><xbrli:entity><xbrli:identifier scheme="http://www.kvk.nl/kvk-id">12345678</xbrli:identifier></xbrli:entity>
  <xbrli:period><xbrli:instant>2024-12-31</xbrli:instant></xbrli:period>
  <xbrli:segment><xbrldi:explicitMember dimension="ex:SegmentAxis">ex:RetailMember</xbrldi:explicitMember></xbrli:segment></xbrli:context>
<xbrli:context id="c3"><xbrli:entity><xbrli:identifier scheme="http://www.kvk.nl/kvk-id">12345678</xbrli:identifier></xbrli:entity>
  <xbrli:period><xbrli:instant>2024-12-31</xbrli:instant></xbrli:period>
  <xbrli:scenario><xbrldi:typedMember dimension="ex:CustomerAxis"><ex:CustomerDomain>ACME 7</ex:CustomerDomain></xbrldi:typedMember></xbrli:scenario></xbrli:context>
<xbrli:unit id="EUR"><xbrli:measure>iso4217:EUR</xbrli:measure></xbrli:unit>
<xbrli:unit id="EURperShare"><xbrli:divide><xbrli:unitNumerator><xbrli:measure>iso4217:EUR</xbrli:measure></xbrli:unitNumerator>
  <xbrli:unitDenominator><xbrli:measure>xbrli:shares</xbrli:measure></xbrli:unitDenominator></xbrli:divide></xbrli:unit>
"""

STANDARD_BODY = """
<h1>Jaarrekening <ix:nonNumeric name="ex:CompanyName" contextRef="c1" id="name">Voorbeeld B.V.</ix:nonNumeric></h1>
<table>
  <tr><td>Omzet</td><td id="revenue-cell"><ix:nonFraction name="ex:Revenue" contextRef="c1" unitRef="EUR" decimals="-3" scale="3" format="ixt:num-comma-decimal" id="revenue">1.234</ix:nonFraction></td></tr>
  <tr><td>Activa</td><td><ix:nonFraction name="ex:Assets" contextRef="c2" unitRef="EUR" decimals="0" sign="-" format="ixt:num-comma-decimal" id="assets">2.500,50</ix:nonFraction></td></tr>
  <tr><td>Per aandeel</td><td><ix:nonFraction name="ex:Assets" contextRef="c3" unitRef="EURperShare" decimals="2" id="pershare">1.25</ix:nonFraction></td></tr>
  <tr><td>Werknemers</td><td><ix:nonFraction name="ex:Employees" contextRef="c1" unitRef="EUR" decimals="0" xsi:nil="true" id="employees"/>-</td></tr>
</table>
<p><ix:nonNumeric name="ex:Description" contextRef="c1" continuedAt="cont1" id="description">Eerste deel </ix:nonNumeric></p>
<p><ix:continuation id="cont1">en tweede deel <ix:exclude>(weggelaten)</ix:exclude>met <ix:nonFraction name="ex:Revenue" contextRef="c2" unitRef="EUR" decimals="0" id="inner">7</ix:nonFraction> euro</ix:continuation></p>
<p>Verborgen: <span style="-ix-hidden: hidden1">zichtbaar</span></p>
"""

HIDDEN = '<ix:hidden><ix:nonNumeric name="ex:Hidden" contextRef="c1" id="hidden1">geheim</ix:nonNumeric></ix:hidden>'


def document(body=STANDARD_BODY, lang="nl", title="Voorbeeld jaarrekening 2024", schema_refs=(TAXONOMY + "entry.xsd",),
             hidden=HIDDEN, encoding="utf-8", ix_namespace=IX, declaration=True):
    refs = "".join('<link:schemaRef xlink:type="simple" xlink:href="%s"/>' % r for r in schema_refs)
    head = '<?xml version="1.0" encoding="%s"?>\n' % encoding if declaration else ""
    return head + """<html xmlns="http://www.w3.org/1999/xhtml" xmlns:ix="{ix}" xmlns:ixt="http://www.xbrl.org/inlineXBRL/transformation/2020-02-12"
 xmlns:xbrli="http://www.xbrl.org/2003/instance" xmlns:xbrldi="http://xbrl.org/2006/xbrldi" xmlns:link="http://www.xbrl.org/2003/linkbase"
 xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:iso4217="http://www.xbrl.org/2003/iso4217" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
 xmlns:ex="{ns}" xml:lang="{lang}">
<head><meta http-equiv="Content-Type" content="text/html; charset={encoding}"/><title>{title}</title></head>
<body>
<div style="display:none"><ix:header>{hidden}<ix:references>{refs}</ix:references><ix:resources>{contexts}</ix:resources></ix:header></div>
{body}
</body>
</html>
""".format(ix=ix_namespace, ns=NAMESPACE, lang=lang, title=title, refs=refs, contexts=HEADER_CONTEXTS, hidden=hidden,
           body=body, encoding=encoding)


PLAIN_HTML = """<!DOCTYPE html>
<html lang="nl"><head><title>Geen inline XBRL</title></head>
<body><h1>Jaarrekening</h1><p>Omzet: 1.234</p></body></html>
"""


def _schema(elements, imports=(), linkbases=()):
    refs = "".join(
        '<link:linkbaseRef xlink:type="simple" xlink:href="%s"%s xlink:arcrole="http://www.w3.org/1999/xlink/properties/linkbase"/>'
        % (href, ' xlink:role="%s"' % role if role else "")
        for href, role in linkbases
    )
    return """<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink"
 xmlns:xbrli="http://www.xbrl.org/2003/instance" targetNamespace="{ns}" elementFormDefault="qualified">
<xs:annotation><xs:appinfo>{refs}</xs:appinfo></xs:annotation>
{imports}
{elements}
</xs:schema>
""".format(
        ns=NAMESPACE,
        refs=refs,
        imports="".join('<xs:import namespace="%s" schemaLocation="%s"/>' % (n, l) for n, l in imports),
        elements="".join(
            '<xs:element name="%s" id="ex_%s" type="xbrli:monetaryItemType" substitutionGroup="xbrli:item"/>' % (e, e)
            for e in elements
        ),
    )


LABEL_ROLE = "http://www.xbrl.org/2003/role/labelLinkbaseRef"


def label_linkbase(languages, schema="entry.xsd"):
    """A label linkbase with, for each (language, [(concept, text)]), a standard and a terse label."""
    body = "".join(
        """<link:loc xlink:type="locator" xlink:href="{schema}#ex_{c}" xlink:label="loc_{c}_{lang}"/>
<link:label xlink:type="resource" xlink:label="lab_{c}_{lang}" xlink:role="http://www.xbrl.org/2003/role/terseLabel" xml:lang="{lang}">kort {c}</link:label>
<link:label xlink:type="resource" xlink:label="lab_{c}_{lang}" xlink:role="http://www.xbrl.org/2003/role/label" xml:lang="{lang}">{text}</link:label>
<link:labelArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/concept-label" xlink:from="loc_{c}_{lang}" xlink:to="lab_{c}_{lang}"/>
""".format(schema=schema, c=c, lang=lang, text=text)
        for lang, labels in languages
        for c, text in labels
    )
    return """<?xml version="1.0" encoding="UTF-8"?>
<link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink">
<link:labelLink xlink:type="extended" xlink:role="http://www.xbrl.org/2003/role/link">{body}</link:labelLink>
</link:linkbase>
""".format(body=body)


DUTCH = [("Revenue", "Omzet"), ("Assets", "Activa"), ("CompanyName", "Naam van de onderneming")]
ENGLISH = [("Revenue", "Revenue"), ("Assets", "Assets"), ("CompanyName", "Name of the company")]
MORE_DUTCH = [("Description", "Omschrijving"), ("SegmentAxis", "Segment"), ("RetailMember", "Detailhandel"),
              ("CustomerAxis", "Klant"), ("Hidden", "Verborgen gegeven")]
MORE_ENGLISH = [("Description", "Description"), ("SegmentAxis", "Segment"), ("RetailMember", "Retail"),
                ("CustomerAxis", "Customer"), ("Hidden", "Hidden item")]


def taxonomy_files(without=()):
    """(path below https://example.test/tax/2024/, content) of the example taxonomy, leaving out the
    named files."""
    files = [
        ("entry.xsd", _schema(
            ["Revenue", "Assets", "CompanyName"],
            imports=[(NAMESPACE, "more.xsd"), ("http://www.xbrl.org/2003/instance", "http://www.xbrl.org/2003/xbrl-instance-2003-12-31.xsd")],
            linkbases=[("entry-lab-nl.xml", LABEL_ROLE), ("entry-lab-en.xml", LABEL_ROLE), ("entry-lab-de.xml", LABEL_ROLE),
                       ("entry-pre.xml", "http://www.xbrl.org/2003/role/presentationLinkbaseRef")],
        )),
        ("more.xsd", _schema(
            ["Description", "Employees", "SegmentAxis", "RetailMember", "CustomerAxis", "Hidden"],
            imports=[("http://www.xbrl.org/dtr/type/2022-03-31", "https://www.xbrl.org/dtr/type/2022-03-31/types.xsd")],
            linkbases=[("more-lab.xml", None)],
        )),
        ("entry-lab-nl.xml", label_linkbase([("nl", DUTCH)])),
        ("entry-lab-en.xml", label_linkbase([("en", ENGLISH)])),
        ("entry-lab-de.xml", label_linkbase([("de", [("Revenue", "Umsatz")])])),
        ("entry-pre.xml", '<?xml version="1.0"?><link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase"/>'),
        ("more-lab.xml", label_linkbase([("nl", MORE_DUTCH), ("en", MORE_ENGLISH)], "more.xsd")),
    ]
    return [(name, content) for name, content in files if name not in without]


CATALOG = """<?xml version="1.0" encoding="UTF-8"?>
<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">
  <rewriteURI uriStartString="https://example.test/tax/" rewritePrefix="../example.test/tax/"/>
</catalog>
"""

TAXONOMY_PACKAGE = """<?xml version="1.0" encoding="UTF-8"?>
<tp:taxonomyPackage xmlns:tp="http://xbrl.org/2016/taxonomy-package" xml:lang="en">
  <tp:identifier>https://example.test/tax/2024</tp:identifier><tp:name>Example taxonomy</tp:name>
  <tp:entryPoints><tp:entryPoint><tp:name>Entry</tp:name><tp:entryPointDocument href="https://example.test/tax/2024/entry.xsd"/></tp:entryPoint></tp:entryPoints>
</tp:taxonomyPackage>
"""


def taxonomy_package(path, without=(), catalog=True):
    members = [("example-tax/META-INF/taxonomyPackage.xml", TAXONOMY_PACKAGE)]
    if catalog:
        members.append(("example-tax/META-INF/catalog.xml", CATALOG))
    members += [("example-tax/example.test/tax/2024/" + name, content) for name, content in taxonomy_files(without)]
    return write_zip(path, members)


REPORT_PACKAGE_JSON = '{"documentInfo": {"documentType": "https://xbrl.org/report-package/2023/xbri"}}'


def report_package(path, reports, root="voorbeeld-2024/", extra=(), package_json=True):
    """A report package: `reports` are (name below reports/, content) pairs."""
    members = []
    if package_json:
        members.append((root + "META-INF/reportPackage.json", REPORT_PACKAGE_JSON))
    members += [(root + "reports/" + name, content) for name, content in reports]
    members += [(root + name, content) for name, content in extra]
    return write_zip(path, members)


# Facts where the report's layout puts them out of reach of a plain reflow: in an absolutely positioned
# box beyond everything else, at the end of a table wider than the window, in a paragraph twice as wide.
POSITIONED_BODY = """
<div style="position:absolute; left:2900px; top:40px; width:90px"><ix:nonFraction name="ex:Revenue" contextRef="c1" unitRef="EUR" decimals="0" id="far-right">5</ix:nonFraction></div>
<table style="width:1600px"><tr><td style="width:1500px">Activa</td><td><ix:nonFraction name="ex:Assets" contextRef="c2" unitRef="EUR" decimals="0" id="wide-table">6</ix:nonFraction></td></tr></table>
<p style="width:2400px"><ix:nonNumeric name="ex:Description" contextRef="c1" id="very-wide">Een alinea die breder is dan elk venster.</ix:nonNumeric></p>
"""

# A 1x1 PNG.
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a5f7a0a30000000049454e44ae426082"
)


def write_inputs(directory):
    """The inputs of the browser and client tests: "report.zip" (one report with an image beside it),
    "two-reports.zip", "taxonomy.zip", "input" (a lone document that is HTML but not well-formed XML),
    "plain.html" (no inline XBRL), "damaged.zip" (a truncated package) and "positioned.xhtml" (facts laid
    out beyond the window)."""
    os.makedirs(directory, exist_ok=True)
    body = STANDARD_BODY.replace("<h1>", '<p><img src="img/logo.png" alt="logo"/></p><h1>')
    report = report_package(
        os.path.join(directory, "report.zip"),
        [("jaarrekening/verslag.xhtml", document(body=body)), ("jaarrekening/img/logo.png", PNG)],
    )
    report_package(
        os.path.join(directory, "two-reports.zip"),
        [("2023/verslag-2023.xhtml", document(title="2023")), ("2024/verslag-2024.xhtml", document(title="2024"))],
    )
    taxonomy_package(os.path.join(directory, "taxonomy.zip"))
    with open(os.path.join(directory, "input"), "w", encoding="utf-8") as f:
        f.write(document(declaration=False).replace("<title>", "<title>&nbsp;"))
    with open(os.path.join(directory, "plain.html"), "w", encoding="utf-8") as f:
        f.write(PLAIN_HTML)
    with open(os.path.join(directory, "positioned.xhtml"), "w", encoding="utf-8") as f:
        f.write(document(body=POSITIONED_BODY, hidden=""))
    with open(report, "rb") as f:
        data = f.read()
    with open(os.path.join(directory, "damaged.zip"), "wb") as f:
        f.write(data[: len(data) // 2])


if __name__ == "__main__":
    if sys.argv[1:2] == ["inputs"] and len(sys.argv) == 3:
        write_inputs(sys.argv[2])
    else:
        sys.exit("usage: fixtures.py inputs <dir>")
