"""inspect, hash and detect: which reports an input holds, its package hash, and its entry points."""

import base64
import hashlib
import os
import unittest

import fixtures
import support
from support import GeneratorTest, write_zip

DOC = fixtures.document()


class Inspect(GeneratorTest):
    def package(self, members, name="package.zip"):
        return write_zip(self.path(name), members)

    def inspect(self, path, kind="package"):
        return self.ok("inspect", {"kind": kind, "path": path})

    def test_packages_list_their_inline_xbrl_reports(self):
        root = "voorbeeld-2024/"
        pkg_json = (root + "META-INF/reportPackage.json", fixtures.REPORT_PACKAGE_JSON)
        cases = [
            ("one report one folder down",
             [pkg_json, (root + "reports/jaarrekening/verslag.xhtml", DOC)],
             [root + "reports/jaarrekening/verslag.xhtml"]),
            ("two reports, each in a folder of its own",
             [pkg_json, (root + "reports/b-2024/b.xhtml", DOC), (root + "reports/a-2023/a.html", DOC)],
             [root + "reports/a-2023/a.html", root + "reports/b-2024/b.xhtml"]),
            ("reports directly in reports, the folders beside them are not reports",
             [pkg_json, (root + "reports/one.xhtml", DOC), (root + "reports/two.htm", DOC),
              (root + "reports/fonts/example.html", DOC), (root + "reports/styles.css", "p{}")],
             [root + "reports/one.xhtml", root + "reports/two.htm"]),
            ("the common layout without reportPackage.json",
             [(root + "META-INF/taxonomyPackage.xml", "<x/>"), (root + "reports/r.xhtml", DOC)],
             [root + "reports/r.xhtml"]),
            ("a package whose reports folder is at the top",
             [("META-INF/reportPackage.json", fixtures.REPORT_PACKAGE_JSON), ("reports/r.xhtml", DOC)],
             ["reports/r.xhtml"]),
            ("a folder with two documents is one document set",
             [pkg_json, (root + "reports/set/main.xhtml", DOC), (root + "reports/set/appendix.html", fixtures.PLAIN_HTML)],
             [root + "reports/set/"]),
            ("plain HTML reports are left out",
             [pkg_json, (root + "reports/a/plain.html", fixtures.PLAIN_HTML), (root + "reports/b/ix.xhtml", DOC)],
             [root + "reports/b/ix.xhtml"]),
            ("non-ASCII names",
             [("Jaarrekening Zeeën €/META-INF/reportPackage.json", fixtures.REPORT_PACKAGE_JSON),
              ("Jaarrekening Zeeën €/reports/één/verslag-ä.xhtml", DOC)],
             ["Jaarrekening Zeeën €/reports/één/verslag-ä.xhtml"]),
            ("the 2008 inline XBRL namespace",
             [pkg_json, (root + "reports/old/r.html", fixtures.document(ix_namespace="http://www.xbrl.org/2008/inlineXBRL"))],
             [root + "reports/old/r.html"]),
        ]
        for name, members, reports in cases:
            with self.subTest(name):
                result = self.inspect(self.package(members))
                self.assertEqual(result["kind"], "package")
                self.assertEqual([r["path"] for r in result["reports"]], reports)

    def test_inputs_without_an_inline_xbrl_report_are_refused(self):
        root = "pkg/"
        cases = [
            ("a package whose only report is plain HTML",
             [(root + "META-INF/reportPackage.json", fixtures.REPORT_PACKAGE_JSON), (root + "reports/r/r.html", fixtures.PLAIN_HTML)]),
            ("a package without a reports folder", [(root + "verslag.xhtml", DOC)]),
            ("a package whose reports folder holds no document", [(root + "reports/data.json", "{}")]),
            ("an empty archive", []),
        ]
        for name, members in cases:
            with self.subTest(name):
                path = self.package(members)
                self.assertEqual(self.failing("inspect", {"kind": "package", "path": path}), "NOT_AN_IXBRL_REPORT")

    def test_a_document_is_its_own_report(self):
        path = self.path("verslag.xhtml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(DOC)
        self.assertEqual(self.inspect(path, "document"), {"kind": "document", "reports": [{"path": "verslag.xhtml"}]})

    def test_documents_that_are_not_inline_xbrl_are_refused(self):
        cases = [
            ("plain HTML", fixtures.PLAIN_HTML.encode()),
            ("XHTML declaring the inline XBRL namespace but tagging nothing",
             fixtures.document(body="<p>x</p>", hidden="").replace("<ix:header>", "<div>").replace("</ix:header>", "</div>")
             .replace("<ix:references>", "").replace("</ix:references>", "").replace("<ix:resources>", "").replace("</ix:resources>", "").encode()),
            ("text", b"just some text"),
            ("binary", bytes(range(256))),
            ("empty", b""),
        ]
        for name, data in cases:
            with self.subTest(name):
                path = self.path("input")
                with open(path, "wb") as f:
                    f.write(data)
                self.assertEqual(self.failing("inspect", {"kind": "document", "path": path}), "NOT_AN_IXBRL_REPORT")

    def test_damaged_packages_are_invalid_archives(self):
        good = self.package([("p/META-INF/reportPackage.json", fixtures.REPORT_PACKAGE_JSON),
                             ("p/reports/r/r.xhtml", DOC)], "good.zip")
        with open(good, "rb") as f:
            data = f.read()
        offset = data.index(b"p/reports/r/r.xhtml") + 40  # inside the member's compressed data
        corrupted = bytearray(data)
        corrupted[offset:offset + 8] = b"\x00" * 8
        bad_json = self.package([("p/META-INF/reportPackage.json", "{not json"), ("p/reports/r/r.xhtml", DOC)], "json.zip")
        cases = [
            ("truncated", data[: len(data) // 2]),
            ("cut before the end of its directory", data[:-10]),
            ("a damaged member", bytes(corrupted)),
            ("only the signature", b"PK\x03\x04"),
        ]
        for name, content in cases:
            with self.subTest(name):
                path = self.path("damaged.zip")
                with open(path, "wb") as f:
                    f.write(content)
                self.assertEqual(self.failing("inspect", {"kind": "package", "path": path}), "INVALID_ARCHIVE")
        with self.subTest("reportPackage.json that is not JSON"):
            self.assertEqual(self.failing("inspect", {"kind": "package", "path": bad_json}), "INVALID_ARCHIVE")

    def test_a_missing_input_fails_processing(self):
        for kind in ("package", "document"):
            with self.subTest(kind=kind):
                self.assertEqual(self.failing("inspect", {"kind": kind, "path": self.path("absent.zip")}), "PROCESSING_FAILED")


class Hash(GeneratorTest):
    def test_the_hash_is_base64_of_the_first_twelve_bytes_of_the_sha256(self):
        for content in (b"", b"package bytes", bytes(range(256)) * 1000):
            with self.subTest(size=len(content)):
                path = self.path("input.zip")
                with open(path, "wb") as f:
                    f.write(content)
                expected = base64.b64encode(hashlib.sha256(content).digest()[:12]).decode()
                self.assertEqual(len(expected), 16)
                self.assertEqual(self.ok("hash", {"path": path}), {"reportPackageHash": expected})

    def test_an_unreadable_path_fails_processing(self):
        self.assertEqual(self.failing("hash", {"path": self.path("absent")}), "PROCESSING_FAILED")
        self.assertEqual(self.failing("hash", {"path": self.root}), "PROCESSING_FAILED")


class Detect(GeneratorTest):
    def test_entry_points_are_the_schema_references_in_order_once_each(self):
        first = fixtures.document(schema_refs=("https://a.example/one.xsd", "https://b.example/two.xsd", "https://a.example/one.xsd"))
        second = fixtures.document(schema_refs=("https://c.example/three.xsd", "local.xsd"))
        path = write_zip(self.path("p.zip"), [("p/reports/set/1.xhtml", first), ("p/reports/set/2.xhtml", second)])
        result = self.ok("detect", {"kind": "package", "path": path, "reportPath": "p/reports/set/"})
        self.assertEqual(result["entrypoints"],
                         ["https://a.example/one.xsd", "https://b.example/two.xsd", "https://c.example/three.xsd", "local.xsd"])

    def test_an_extension_schema_in_the_package_reports_the_schemas_it_builds_on(self):
        ext = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:ext">'
               '<xs:import namespace="http://www.xbrl.org/2003/instance"'
               ' schemaLocation="http://www.xbrl.org/2003/xbrl-instance-2003-12-31.xsd"/>'
               '<xs:import namespace="urn:base" schemaLocation="https://tax.example/base/entry.xsd"/>'
               '<xs:include schemaLocation="part.xsd"/></xs:schema>')
        part = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:ext">'
                '<xs:import namespace="urn:two" schemaLocation="https://other.example/two.xsd"/>'
                '<xs:import namespace="urn:base" schemaLocation="https://tax.example/base/entry.xsd"/></xs:schema>')
        document = fixtures.document(schema_refs=("ext.xsd",))
        path = write_zip(self.path("p.zip"),
                         [("p/reports/r.xhtml", document), ("p/reports/ext.xsd", ext), ("p/reports/part.xsd", part)])
        report = self.ok("inspect", {"kind": "package", "path": path})["reports"][0]["path"]
        result = self.ok("detect", {"kind": "package", "path": path, "reportPath": report})
        self.assertEqual(result["entrypoints"],
                         ["ext.xsd", "https://tax.example/base/entry.xsd", "https://other.example/two.xsd"])

    def test_a_document_reports_its_references(self):
        path = self.path("input")
        with open(path, "w", encoding="utf-8") as f:
            f.write(fixtures.document())
        result = self.ok("detect", {"kind": "document", "path": path, "reportPath": "input"})
        self.assertEqual(result["entrypoints"], [fixtures.TAXONOMY + "entry.xsd"])

    def test_a_report_path_the_package_does_not_hold_fails(self):
        path = write_zip(self.path("p.zip"), [("p/reports/r/r.xhtml", DOC), ("p/reports/x/plain.html", fixtures.PLAIN_HTML)])
        cases = [("p/reports/other/r.xhtml", "PROCESSING_FAILED"), ("p/reports/x/plain.html", "NOT_AN_IXBRL_REPORT")]
        for report, code in cases:
            with self.subTest(report=report):
                self.assertEqual(self.failing("detect", {"kind": "package", "path": path, "reportPath": report}), code)


if __name__ == "__main__":
    unittest.main()
