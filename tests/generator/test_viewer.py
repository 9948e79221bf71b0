"""generate: the viewer it writes (documents, script, data, files beside the report) and when it writes
one at all."""

import json
import os
import re
import unittest
import xml.etree.ElementTree as ET

import fixtures
from support import GeneratorTest, write_zip

REPORT = "voorbeeld-2024/reports/jaarrekening/verslag.xhtml"
VIEWPORT = b'<meta name="viewport" content="width=device-width, initial-scale=1">'
MARK = re.compile(r' data-brindle-fact="(f\d+)" data-brindle-kind="[nt]"')
HEAD = '<link rel="stylesheet" href="brindle.css"/><script src="brindle.js" defer="defer"></script>'


def listing(directory):
    found = []
    for base, _, files in os.walk(directory):
        for name in files:
            found.append(os.path.relpath(os.path.join(base, name), directory).replace(os.sep, "/"))
    return sorted(found)


class Generate(GeneratorTest):
    def setUp(self):
        super().setUp()
        self.taxonomy = fixtures.taxonomy_package(self.path("tax.zip"))

    def package(self, reports=None, extra=(), name="report.zip"):
        reports = reports or [("jaarrekening/verslag.xhtml", fixtures.document())]
        return fixtures.report_package(self.path(name), reports, extra=extra)

    def generate(self, path=None, report=REPORT, packages=None, **kwargs):
        path = path or self.package()
        packages = [self.taxonomy] if packages is None else packages
        return self.ok("generate", self.generate_params(path, report, packages, **kwargs))

    def data(self):
        with open(os.path.join(self.out, "brindle-data.json"), encoding="utf-8") as f:
            return json.load(f)

    def facts(self):
        return {f.get("ixId"): f for f in self.data()["facts"]}

    def test_the_viewer_files_are_listed_and_nothing_else_is_written(self):
        result = self.generate()
        self.assertEqual(result["missing"], [])
        self.assertEqual(result["title"], "Voorbeeld jaarrekening 2024")
        self.assertEqual(sorted(result["viewerFiles"]), listing(self.out))
        self.assertEqual(sorted(result["viewerFiles"]),
                         ["brindle-data.json", "brindle-panel.css", "brindle.css", "brindle.js", "verslag.xhtml"])

    def test_the_viewer_script_holds_the_viewport_tag_that_finishing_patches(self):
        self.generate()
        with open(os.path.join(self.out, "brindle.js"), "rb") as f:
            script = f.read()
        self.assertEqual(len(VIEWPORT), 68)
        self.assertIn(VIEWPORT, script)

    def test_with_resources_missing_nothing_is_written_unless_missing_is_accepted(self):
        result = self.generate(packages=[])
        self.assertEqual([m["url"] for m in result["missing"]], [fixtures.TAXONOMY + "entry.xsd"])
        self.assertEqual(result["viewerFiles"], [])
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out))
        result = self.generate(packages=[], accept_missing=True)
        self.assertEqual([m["url"] for m in result["missing"]], [fixtures.TAXONOMY + "entry.xsd"])
        self.assertIn("verslag.xhtml", result["viewerFiles"])
        # Without the taxonomy there are no labels: the viewer shows concept names and says why.
        data = self.data()
        self.assertTrue(all("labels" not in c for c in data["concepts"].values()))
        self.assertEqual({c["noLabel"] for c in data["concepts"].values()}, {"unavailable"})
        self.assertEqual(data["taxonomyMissing"], [fixtures.TAXONOMY + "entry.xsd"])

    def test_a_concept_without_a_label_says_why(self):
        self.generate()
        concepts = self.data()["concepts"]
        ns = "{%s}" % fixtures.NAMESPACE
        # Declared in the taxonomy that was read, but it gives no Dutch or English label.
        self.assertEqual(concepts[ns + "Employees"].get("noLabel"), "none")
        self.assertNotIn("noLabel", concepts[ns + "Revenue"])
        self.assertNotIn("taxonomyMissing", self.data())

    def test_the_document_changes_only_by_the_marks_and_the_viewer_elements(self):
        original = fixtures.document()
        self.generate(self.package([("jaarrekening/verslag.xhtml", original)]))
        with open(os.path.join(self.out, "verslag.xhtml"), encoding="utf-8") as f:
            written = f.read()
        self.assertEqual(MARK.sub("", written).replace(HEAD, "", 1), original)
        self.assertEqual(written.count(HEAD), 1)
        self.assertLess(written.index(HEAD), written.index("<title>"))
        ET.fromstring(written.encode("utf-8"))  # still well-formed XML, so it can be served as XHTML

    def test_every_fact_and_its_continuations_are_marked_with_the_facts_id(self):
        self.generate()
        with open(os.path.join(self.out, "verslag.xhtml"), encoding="utf-8") as f:
            written = f.read()
        facts = self.facts()
        root = ET.fromstring(written.encode("utf-8"))
        marked = {}
        for element in root.iter():
            fact_id = element.get("data-brindle-fact")
            if fact_id:
                marked.setdefault(fact_id, []).append(element.tag.split("}")[-1])
        expected = {
            "name": ["nonNumeric"], "revenue": ["nonFraction"], "assets": ["nonFraction"], "pershare": ["nonFraction"],
            "employees": ["nonFraction"], "description": ["nonNumeric", "continuation"], "inner": ["nonFraction"],
            "hidden1": ["nonNumeric", "span"],  # the hidden fact and the element that shows it
        }
        self.assertEqual({ix: marked.get(fact["id"]) for ix, fact in facts.items()}, expected)

    def test_facts_carry_their_values_contexts_units_and_labels(self):
        self.generate()
        facts = self.facts()
        cases = [
            ("revenue", {"value": "1234000", "shown": "1.234", "unit": "iso4217:EUR", "decimals": "-3", "scale": "3",
                         "period": {"start": "2024-01-01", "end": "2024-12-31"}, "format": "ixt:num-comma-decimal",
                         "entity": {"scheme": "http://www.kvk.nl/kvk-id", "identifier": "12345678"}}),
            ("assets", {"value": "-2500.5", "shown": "2.500,50", "sign": "-", "period": {"instant": "2024-12-31"},
                        "dimensions": [{"dimension": "ex:SegmentAxis", "dimensionKey": "{%s}SegmentAxis" % fixtures.NAMESPACE,
                                        "member": "ex:RetailMember", "memberKey": "{%s}RetailMember" % fixtures.NAMESPACE}]}),
            ("pershare", {"value": "1.25", "unit": "iso4217:EUR / xbrli:shares",
                          "dimensions": [{"dimension": "ex:CustomerAxis", "dimensionKey": "{%s}CustomerAxis" % fixtures.NAMESPACE,
                                          "typed": "ACME 7"}]}),
            ("employees", {"value": "", "nil": True}),
            # The fact and its continuation are paragraphs of their own: a line apart.
            ("description", {"value": "Eerste deel\nen tweede deel met 7 euro", "kind": "nonNumeric"}),
            ("inner", {"value": "7", "period": {"instant": "2024-12-31"}}),
            ("hidden1", {"value": "geheim", "hidden": True}),
            ("name", {"value": "Voorbeeld B.V.", "concept": "ex:CompanyName", "key": "{%s}CompanyName" % fixtures.NAMESPACE}),
        ]
        for ix_id, expected in cases:
            with self.subTest(fact=ix_id):
                fact = facts[ix_id]
                for key, value in expected.items():
                    self.assertEqual(fact.get(key), value, key)
        concepts = self.data()["concepts"]
        ns = "{%s}" % fixtures.NAMESPACE
        # The standard label wins over the terse one; German labels are not read; ex:Employees has none.
        self.assertEqual(concepts[ns + "Revenue"]["labels"], {"nl": "Omzet", "en": "Revenue"})
        self.assertEqual(concepts[ns + "RetailMember"]["labels"], {"nl": "Detailhandel", "en": "Retail"})
        self.assertNotIn("labels", concepts[ns + "Employees"])
        self.assertEqual(concepts[ns + "Employees"]["name"], "ex:Employees")
        self.assertEqual(self.data()["language"], "nl")

    def test_a_document_set_resolves_contexts_units_and_continuations_across_its_documents(self):
        # The first document declares every context and unit and starts a fact that continues in the
        # second; the second declares none and uses the first's.
        first_body = ('<p><ix:nonNumeric name="ex:Description" contextRef="c1" continuedAt="in-second" id="split">'
                      'Eerste helft</ix:nonNumeric></p>')
        second_body = ('<p><ix:nonFraction name="ex:Revenue" contextRef="c2" unitRef="EUR" decimals="0" scale="3" '
                       'sign="-" format="ixt:num-dot-decimal" id="from-second">144,097</ix:nonFraction></p>'
                       '<div><ix:continuation id="in-second">tweede <ix:exclude>(weg)</ix:exclude>helft</ix:continuation></div>'
                       '<p>Zie <span style="-ix-hidden: hidden1">hier</span></p>')
        first = fixtures.document(body=first_body)
        second = fixtures.document(body=second_body, hidden="", title="Bijlage").replace(fixtures.HEADER_CONTEXTS, "")
        path = self.package([("set/a.xhtml", first), ("set/b.xhtml", second)])
        self.generate(path, report="voorbeeld-2024/reports/set/")
        facts = self.facts()
        self.assertEqual(facts["from-second"]["doc"], 1)
        self.assertEqual(facts["from-second"]["period"], {"instant": "2024-12-31"})
        self.assertEqual(facts["from-second"]["entity"], {"scheme": "http://www.kvk.nl/kvk-id", "identifier": "12345678"})
        self.assertEqual(facts["from-second"]["unit"], "iso4217:EUR")
        self.assertEqual(facts["from-second"]["value"], "-144097000")
        self.assertEqual(facts["from-second"]["dimensions"][0]["member"], "ex:RetailMember")
        self.assertEqual(facts["split"]["value"], "Eerste helft\ntweede helft")
        # The continuation and the element showing the hidden fact are marked in the second document.
        with open(os.path.join(self.out, "b.xhtml"), encoding="utf-8") as f:
            root = ET.fromstring(f.read().encode("utf-8"))
        marked = {e.get("data-brindle-fact"): e.tag.split("}")[-1] for e in root.iter() if e.get("data-brindle-fact")}
        self.assertEqual(marked.get(facts["split"]["id"]), "continuation")
        self.assertEqual(marked.get(facts["hidden1"]["id"]), "span")

    def test_text_keeps_its_block_boundaries_and_values_say_why_they_are_missing(self):
        body = """
<div><ix:nonNumeric name="ex:Description" contextRef="c1" escape="true" id="block"><p>Presentation</p><p>Organization</p>
<table><tr><td>Omzet</td><td>1.234</td></tr></table>Slot<br/>regel</ix:nonNumeric></div>
<p><ix:nonFraction name="ex:Revenue" contextRef="c1" unitRef="EUR" decimals="0" format="ixt:no-such-format" id="unknown">7</ix:nonFraction></p>
<p><ix:nonFraction name="ex:Revenue" contextRef="c1" unitRef="EUR" decimals="0" id="no-format">1,234</ix:nonFraction></p>
<p><ix:nonNumeric name="ex:Description" contextRef="c1" format="ixt:date-day-monthname-year-nl" id="misfit">31 febtember 2024</ix:nonNumeric></p>
<p><ix:nonNumeric name="ex:Description" contextRef="c1" format="ixt:date-day-monthname-year-nl" id="date">31 december 2024</ix:nonNumeric></p>
"""
        self.generate(self.package([("jaarrekening/verslag.xhtml", fixtures.document(body=body, hidden=""))]))
        facts = self.facts()
        cases = [
            ("block", {"value": "Presentation\nOrganization\nOmzet 1.234\nSlot\nregel"}),
            ("unknown", {"value": "7", "valueNote": "unknown-format"}),
            ("no-format", {"value": "1,234", "valueNote": "not-a-number"}),
            ("misfit", {"value": "31 febtember 2024", "valueNote": "not-in-format"}),
            ("date", {"value": "2024-12-31", "shown": "31 december 2024", "valueNote": None}),
        ]
        for ix_id, expected in cases:
            with self.subTest(fact=ix_id):
                for key, value in expected.items():
                    self.assertEqual(facts[ix_id].get(key), value, key)

    def test_a_document_set_becomes_one_viewer_with_every_document(self):
        second = fixtures.document(body='<p><ix:nonNumeric name="ex:CompanyName" contextRef="c1" id="again">Tweede</ix:nonNumeric></p>',
                                   title="Bijlage", hidden="")
        path = self.package([("set/a-main.xhtml", fixtures.document()), ("set/b-appendix.xhtml", second)])
        result = self.generate(path, report="voorbeeld-2024/reports/set/")
        self.assertIn("a-main.xhtml", result["viewerFiles"])
        self.assertIn("b-appendix.xhtml", result["viewerFiles"])
        data = self.data()
        self.assertEqual([d["file"] for d in data["documents"]], ["a-main.xhtml", "b-appendix.xhtml"])
        ids = [f["id"] for f in data["facts"]]
        self.assertEqual(len(ids), len(set(ids)))  # unique across the set
        self.assertEqual([f["doc"] for f in data["facts"] if f.get("ixId") == "again"], [1])

    def test_files_beside_the_report_are_copied_and_other_reports_are_not(self):
        path = self.package(
            [("one.xhtml", fixtures.document()), ("two.xhtml", fixtures.document(title="Ander")),
             ("img/logo.png", fixtures.PNG), ("styles/site.css", "body{}"), ("brindle.js", "evil()")],
            extra=[("META-INF/catalog.xml", fixtures.CATALOG)],
        )
        result = self.generate(path, report="voorbeeld-2024/reports/one.xhtml")
        files = sorted(result["viewerFiles"])
        self.assertIn("img/logo.png", files)
        self.assertIn("styles/site.css", files)
        self.assertNotIn("two.xhtml", files)
        self.assertEqual(files.count("brindle.js"), 1)
        with open(os.path.join(self.out, "brindle.js"), encoding="utf-8") as f:
            self.assertNotIn("evil()", f.read())
        with open(os.path.join(self.out, "img", "logo.png"), "rb") as f:
            self.assertEqual(f.read(), fixtures.PNG)

    def test_non_ascii_names_reach_the_viewer_unchanged(self):
        path = fixtures.report_package(self.path("zeeën.zip"), [("één/verslag-ä.xhtml", fixtures.document()),
                                                                 ("één/beeld/logo €.png", fixtures.PNG)],
                                       root="Jaarrekening Zeeën/")
        report = self.ok("inspect", {"kind": "package", "path": path})["reports"][0]["path"]
        self.assertEqual(report, "Jaarrekening Zeeën/reports/één/verslag-ä.xhtml")
        result = self.generate(path, report=report)
        self.assertIn("verslag-ä.xhtml", result["viewerFiles"])
        self.assertIn("beeld/logo €.png", result["viewerFiles"])
        self.assertEqual(sorted(result["viewerFiles"]), listing(self.out))

    def test_documents_are_written_in_utf8_whatever_their_encoding(self):
        text = fixtures.document(encoding="windows-1252", title="Caf\u00e9 \u20ac jaarrekening")
        path = self.path("input")
        with open(path, "wb") as f:
            f.write(text.encode("windows-1252"))
        result = self.generate(path, report="input", kind="document")
        self.assertEqual(result["title"], "Caf\u00e9 \u20ac jaarrekening")
        [name] = [f for f in result["viewerFiles"] if f.startswith("report.")]
        self.assertEqual(name, "report.xhtml")  # well-formed XML keeps being XHTML
        with open(os.path.join(self.out, name), "rb") as f:
            written = f.read().decode("utf-8")
        self.assertIn("Caf\u00e9 \u20ac jaarrekening", written)
        self.assertTrue(written.startswith('<?xml version="1.0" encoding="utf-8"?>'))
        self.assertIn("charset=utf-8", written)
        self.assertNotIn("windows-1252", written)

    def test_a_document_that_is_not_xml_is_written_as_html(self):
        text = fixtures.document(declaration=False).replace("<title>", "<title>&nbsp;").replace("<br/>", "<br>")
        text = text.replace('<p>Verborgen', '<p>Los<br>Verborgen')
        path = self.path("input")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        result = self.generate(path, report="input", kind="document")
        self.assertIn("report.html", result["viewerFiles"])
        self.assertEqual(len(self.data()["facts"]), 8)

    def test_an_output_directory_that_cannot_be_made_fails_processing(self):
        blocker = self.path("blocker")
        with open(blocker, "w") as f:
            f.write("a file")
        params = self.generate_params(self.package(), REPORT, [self.taxonomy], out=os.path.join(blocker, "out"))
        self.assertEqual(self.failing("generate", params), "PROCESSING_FAILED")


if __name__ == "__main__":
    unittest.main()
