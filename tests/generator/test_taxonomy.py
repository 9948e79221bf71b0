"""discover (and generate's view of it): which taxonomy files the report needs that neither the taxonomy
packages, the report package nor the cache directory hold, and where each goes in the cache."""

import os
import unittest

import fixtures
from support import GeneratorTest, write_zip

T = fixtures.TAXONOMY
ENTRY = T + "entry.xsd"


def cache_file(cache, cache_path):
    return os.path.join(cache, *cache_path.split("/"))


class Missing(GeneratorTest):
    def setUp(self):
        super().setUp()
        self.report = fixtures.report_package(self.path("report.zip"), [("jaarrekening/verslag.xhtml", fixtures.document())])
        self.report_path = "voorbeeld-2024/reports/jaarrekening/verslag.xhtml"

    def missing(self, packages=()):
        return self.ok("discover", self.discover_params(self.report, self.report_path, packages))["missing"]

    def urls(self, packages=()):
        return [m["url"] for m in self.missing(packages)]

    def test_without_packages_the_entry_point_is_missing(self):
        self.assertEqual(self.missing(), [{"cachePath": "https/example.test/tax/2024/entry.xsd", "url": ENTRY}])

    def test_a_taxonomy_package_that_holds_everything_leaves_nothing_missing(self):
        package = fixtures.taxonomy_package(self.path("tax.zip"))
        self.assertEqual(self.missing([package]), [])

    def test_only_schemas_and_dutch_or_english_label_linkbases_are_needed(self):
        cases = [
            ("more.xsd", [T + "more.xsd"]),
            ("entry-lab-en.xml", [T + "entry-lab-en.xml"]),
            ("more-lab.xml", [T + "more-lab.xml"]),
            ("entry-lab-de.xml", []),  # another language
            ("entry-pre.xml", []),  # not a label linkbase
        ]
        for absent, expected in cases:
            with self.subTest(absent=absent):
                package = fixtures.taxonomy_package(self.path("tax-%s.zip" % absent), without=[absent])
                self.assertEqual(self.urls([package]), expected)

    def test_files_found_in_the_cache_are_not_missing_and_lead_further(self):
        # The first answer names the entry point; once it is in the cache, what it refers to is missing.
        first = self.missing()
        files = dict(fixtures.taxonomy_files())
        path = cache_file(self.cache, first[0]["cachePath"])
        os.makedirs(os.path.dirname(path))
        with open(path, "w", encoding="utf-8") as f:
            f.write(files["entry.xsd"])
        second = self.urls()
        self.assertEqual(second, [T + "more.xsd", T + "entry-lab-nl.xml", T + "entry-lab-en.xml"])
        for entry in self.missing():
            path = cache_file(self.cache, entry["cachePath"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(files[entry["url"][len(T):]])
        self.assertEqual(self.urls(), [T + "more-lab.xml"])

    def test_the_specification_schemas_are_never_missing(self):
        # entry.xsd imports the XBRL instance schema and more.xsd the type registry: neither is asked for.
        package = fixtures.taxonomy_package(self.path("tax.zip"))
        self.assertEqual(self.missing([package]), [])
        self.assertNotIn("xbrl-instance", " ".join(self.urls()))

    def test_later_packages_and_the_report_packages_own_catalog_are_searched(self):
        # The entry point in the report package (found through its catalog), the rest in a taxonomy package
        # without a catalog, laid out by host and path.
        files = fixtures.taxonomy_files()
        report = fixtures.report_package(
            self.path("own.zip"),
            [("jaarrekening/verslag.xhtml", fixtures.document())],
            extra=[("META-INF/catalog.xml", fixtures.CATALOG.replace("../example.test/tax/", "../ext/")),
                   ("ext/2024/entry.xsd", dict(files)["entry.xsd"])],
        )
        plain = write_zip(self.path("plain.zip"), [("bundle/example.test/tax/2024/" + n, c) for n, c in files if n != "entry.xsd"])
        empty = write_zip(self.path("unrelated.zip"), [("other/META-INF/catalog.xml", fixtures.CATALOG.replace("example.test", "elsewhere.test"))])
        result = self.ok("discover", self.discover_params(report, self.report_path, [empty, plain]))
        self.assertEqual(result["missing"], [])

    def test_a_reference_without_an_address_is_reported_as_written(self):
        document = self.path("input")
        with open(document, "w", encoding="utf-8") as f:
            f.write(fixtures.document(schema_refs=("company-2024.xsd",)))
        result = self.ok("discover", self.discover_params(document, "input", kind="document"))
        self.assertEqual(len(result["missing"]), 1)
        self.assertEqual(result["missing"][0]["url"], "company-2024.xsd")
        self.assertTrue(result["missing"][0]["cachePath"].startswith("other/"))
        self.assertTrue(result["missing"][0]["cachePath"].endswith("/company-2024.xsd"))

    def test_a_damaged_taxonomy_package_fails_as_a_bad_download(self):
        good = fixtures.taxonomy_package(self.path("tax.zip"))
        with open(good, "rb") as f:
            data = f.read()
        bad = self.path("bad.zip")
        with open(bad, "wb") as f:
            f.write(data[: len(data) // 3])
        for packages in ([bad], [self.path("absent.zip")], [self.root]):
            with self.subTest(packages=packages):
                params = self.discover_params(self.report, self.report_path, packages)
                self.assertEqual(self.failing("discover", params), "TAXONOMY_DOWNLOAD_FAILED")

    def test_unreadable_taxonomy_files_are_skipped(self):
        package = fixtures.taxonomy_package(self.path("tax.zip"), without=["more.xsd"])
        broken = write_zip(self.path("broken.zip"), [("b/example.test/tax/2024/more.xsd", "<xs:schema this is not xml")])
        self.assertEqual(self.missing([package, broken]), [])


class CachePaths(unittest.TestCase):
    def test_cache_paths_are_safe_relative_paths(self):
        from qen_sidecar.cache_paths import cache_path

        cases = [
            ("https://www.xbrl.org/2003/xbrl-instance-2003-12-31.xsd", "https/www.xbrl.org/2003/xbrl-instance-2003-12-31.xsd"),
            ("http://Example.TEST:8080/a/b.xsd#frag", "http/example.test_8080/a/b.xsd"),
            ("https://h.example/dir/", "https/h.example/dir/index"),
            ("https://h.example", "https/h.example/index"),
            ("https://h.example/a/../../etc/passwd", None),
            ("https://h.example/a//b/./c", None),
            ("https://h.example/%2e%2e/x", None),
            ("https://h.example/sp ace/ü.xsd", None),
            ("https://h.example/trailing./dot ", None),
            ("../../outside.xsd", None),
            ("/absolute/path.xsd", None),
            ("file:///etc/passwd", None),
            ("C:\\\\windows\\\\x.xsd", None),
            ("https://h.example:99999/x.xsd", None),
            ("https://h.example/" + "x" * 400 + ".xsd", None),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                path = cache_path(url)
                if expected is not None:
                    self.assertEqual(path, expected)
                self.assertFalse(path.startswith("/"))
                for part in path.split("/"):
                    self.assertNotIn(part, ("", ".", ".."))
                    self.assertRegex(part, r"^[A-Za-z0-9._~+=,@%-]{1,120}$")
                    self.assertFalse(part.endswith("."))

    def test_addresses_that_differ_get_different_paths(self):
        from qen_sidecar.cache_paths import cache_path

        pairs = [
            ("https://h.example/x.xsd?a=1", "https://h.example/x.xsd?a=2"),
            ("https://h.example/x.xsd?a=1", "https://h.example/x.xsd"),
            ("http://h.example/x.xsd", "https://h.example/x.xsd"),
            ("one/x.xsd", "two/x.xsd"),
        ]
        for a, b in pairs:
            with self.subTest(a=a, b=b):
                self.assertNotEqual(cache_path(a), cache_path(b))


if __name__ == "__main__":
    unittest.main()
