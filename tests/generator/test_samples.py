"""The generator on real, published reports and taxonomy packages (the samples folder; see its README)."""

import json
import os
import unittest

import support
from support import GeneratorTest, needs_samples, sample

DUTCH_TAXONOMIES = ["tp-nl-kvk-2024.zip", "tp-nl-rj-2024.zip", "tp-nl-jenv-2024.zip", "tp-nl-wnt-2024.zip"]


@needs_samples
class Samples(GeneratorTest):
    def only_report(self, path, kind="package"):
        result = self.ok("inspect", {"kind": kind, "path": path})
        self.assertEqual(len(result["reports"]), 1, result)
        return result["reports"][0]["path"]

    def viewer_data(self):
        with open(os.path.join(self.out, "brindle-data.json"), encoding="utf-8") as f:
            return json.load(f)

    def labelled(self, data, language, namespace_prefix):
        """Whether every fact of a concept in the namespaces starting with the prefix has a label in the
        language, and how many such facts there are."""
        facts = [f for f in data["facts"] if f.get("key", "").startswith("{" + namespace_prefix)]
        unlabelled = [f["concept"] for f in facts if not data["concepts"][f["key"]].get("labels", {}).get(language)]
        return len(facts), unlabelled

    def test_dutch_packages_with_the_dutch_taxonomies_give_labels_offline(self):
        packages = [sample(p) for p in DUTCH_TAXONOMIES]
        # The IFRS report also imports the IFRS taxonomy, which is not among the samples.
        cases = [
            ("nl-kvk-micro-nl-2023.zip", "nl", 62, [], 62),
            ("nl-kvk-klein-nl-2023.zip", "nl", 149, [], 144),
            ("nl-kvk-groot-en-ifrs-2023.zip", "en", 333, ["https://www.nltaxonomie.nl/ifrs/2024-03-31/ifrs-cor.xsd"], 8),
        ]
        for name, language, facts, missing, dutch_taxonomy_facts in cases:
            with self.subTest(name):
                path = sample(name)
                report = self.only_report(path)
                self.out = self.path("out-" + name)
                result = self.ok("generate", self.generate_params(path, report, packages, accept_missing=True))
                self.assertEqual([m["url"] for m in result["missing"]], missing)
                self.assertTrue(result["viewerFiles"])
                data = self.viewer_data()
                self.assertEqual(len(data["facts"]), facts)
                self.assertTrue(data["language"].startswith(language))
                count, unlabelled = self.labelled(data, language, "https://www.nltaxonomie.nl/")
                self.assertEqual(unlabelled, [])
                self.assertEqual(count, dutch_taxonomy_facts)

    def test_a_dutch_filing_names_the_kvk_entry_point_its_extension_schema_imports(self):
        path = sample("nl-kvk-micro-nl-2023.zip")
        report = self.only_report(path)
        entry = self.ok("detect", {"kind": "package", "path": path, "reportPath": report})
        self.assertEqual(entry["entrypoints"], [
            "https://www.demicrobv.nl/xbrl/2023-12-31/demicrobv-2023-12-31.xsd",
            "https://www.nltaxonomie.nl/kvk/2024-03-31/kvk-annual-report-nlgaap-ext.xsd",
        ])

    def test_the_package_without_inline_xbrl_is_refused(self):
        path = sample("nl-kvk-middelgroot-detail-2023-NOIX.zip")
        self.assertEqual(self.failing("inspect", {"kind": "package", "path": path}), "NOT_AN_IXBRL_REPORT")

    def test_the_sec_report_reports_its_absent_extension_schema_missing(self):
        path = sample("sec-aapl-10k-20200926.htm")
        report = self.only_report(path, "document")
        result = self.ok("discover", self.discover_params(path, report, kind="document"))
        self.assertEqual([m["url"] for m in result["missing"]], ["aapl-20200926.xsd"])
        entry = self.ok("detect", {"kind": "document", "path": path, "reportPath": report})
        self.assertEqual(entry["entrypoints"], ["aapl-20200926.xsd"])
        result = self.ok("generate", self.generate_params(path, report, kind="document", accept_missing=True))
        self.assertEqual([m["url"] for m in result["missing"]], ["aapl-20200926.xsd"])
        self.assertEqual(len(self.viewer_data()["facts"]), 1388)

    def test_the_xbrl_international_package_with_its_taxonomy(self):
        path = sample("xii-financial-statements-2018.zip")
        report = self.only_report(path)
        self.assertEqual(report, "xii-financial-statements-2018/reports/xii-financial-statements-2018.html")
        result = self.ok("generate", self.generate_params(path, report, [sample("tp-xii-20180630-repackaged.zip")],
                                                          accept_missing=True))
        # The taxonomy refers to US GAAP and DEI, which the package does not hold.
        self.assertEqual({m["url"].split("/")[2] for m in result["missing"]}, {"xbrl.fasb.org", "xbrl.sec.gov"})
        files = result["viewerFiles"]
        for asset in ("styles.css", "img/xii-logo.svg", "fonts/GothamLight.woff", "fonts/example.html"):
            self.assertIn(asset, files)
        data = self.viewer_data()
        self.assertEqual(len(data["facts"]), 101)  # 103 tags, two of them inside a comment
        count, unlabelled = self.labelled(data, "en", "http://www.xbrl.org/taxonomy/xii/")
        self.assertEqual(unlabelled, [])
        self.assertGreater(count, 0)

    def test_uk_documents_build_a_viewer_when_their_taxonomy_is_accepted_as_missing(self):
        cases = [("uk-ch-GB-COH-05969206-2017-10-31.html", 40), ("uk-ch-Prod223_2911_09835877_20191231.html", 296)]
        for name, facts in cases:
            with self.subTest(name):
                path = sample(name)
                report = self.only_report(path, "document")
                result = self.ok("generate", self.generate_params(path, report, kind="document", out=self.path("out-" + name)))
                self.assertTrue(result["missing"])
                self.assertEqual(result["viewerFiles"], [])
                result = self.ok("generate", self.generate_params(path, report, kind="document", accept_missing=True,
                                                                  out=self.path("out-" + name)))
                self.assertIn(name, result["viewerFiles"])
                self.out = self.path("out-" + name)
                self.assertEqual(len(self.viewer_data()["facts"]), facts)

    def test_every_fact_of_the_lone_documents_has_its_value(self):
        # (document, concept, text as shown, value): the formats that once gave the shown text as value.
        cases = [
            ("uk-ch-Prod223_2911_09835877_20191231.html", "f:DateResignation", "21 September 2020", "2020-09-21"),
            ("uk-ch-Prod223_2911_09835877_20191231.html", "d:ProfitLoss", "401,734", "-401734"),
            ("uk-ch-GB-COH-05969206-2017-10-31.html", "uk-bus:BalanceSheetDate", "31 October 2017", "2017-10-31"),
            ("sec-aapl-10k-20200926.htm", "aapl:NumberOfCustomersWithSignificantAccountsReceivableBalance", "no", "0"),
            ("sec-aapl-10k-20200926.htm", "aapl:NumberOfSignificantVendors", "two", "2"),
            ("sec-aapl-10k-20200926.htm", "dei:EntityShellCompany", "\u2610", "false"),
            ("sec-aapl-10k-20200926.htm", "dei:DocumentAnnualReport", "\u2612", "true"),
            ("sec-aapl-10k-20200926.htm", "us-gaap:DebtInstrumentTerm", "nine months", "P9M"),
            ("sec-aapl-10k-20200926.htm", "us-gaap:MaximumLengthOfTimeForeignCurrencyCashFlowHedge", "22", "P22Y"),
            ("sec-aapl-10k-20200926.htm", "us-gaap:MaximumLengthOfTimeForeignCurrencyCashFlowHedge", "12", "P12M"),
            ("sec-aapl-10k-20200926.htm", "dei:SecurityExchangeName", "The Nasdaq Stock Market LLC", "NASDAQ"),
            ("sec-aapl-10k-20200926.htm", "dei:EntityIncorporationStateCountryCode", "California", "CA"),
            ("sec-aapl-10k-20200926.htm", "dei:EntityFilerCategory", "Large accelerated filer", "Large Accelerated Filer"),
        ]
        facts = {}
        for name in sorted({c[0] for c in cases}):
            path = sample(name)
            self.out = self.path("out-" + name)
            self.ok("generate", self.generate_params(path, self.only_report(path, "document"), kind="document",
                                                     accept_missing=True))
            facts[name] = self.viewer_data()["facts"]
            self.assertEqual([f for f in facts[name] if f.get("valueNote")], [], name + ": facts without a value")
        for name, concept, shown, value in cases:
            with self.subTest(document=name, concept=concept, shown=shown):
                found = {f["value"] for f in facts[name] if f["concept"] == concept and f.get("shown", f["value"]) == shown}
                self.assertEqual(found, {value})

    def test_a_document_set_of_two_documents(self):
        path = sample("nl-kvk-de-other-gaap-2023-2docs.zip")
        report = self.only_report(path)
        result = self.ok("generate", self.generate_params(path, report, [sample(p) for p in DUTCH_TAXONOMIES], accept_missing=True))
        documents = [f for f in result["viewerFiles"] if f.endswith(".html")]
        self.assertEqual(len(documents), 2)
        data = self.viewer_data()
        self.assertEqual(len(data["documents"]), 2)
        self.assertEqual({f["doc"] for f in data["facts"]}, {0})


if __name__ == "__main__":
    unittest.main()
