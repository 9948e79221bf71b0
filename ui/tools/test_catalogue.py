"""Tests of tools/catalogue.py: the checks that make the build fail, and the two generated forms.

    /usr/bin/python3 -m unittest discover -s ui/tools -p 'test_*.py'

The C++ round trip needs g++ (skipped without it); the TypeScript form is exercised by the interface's
own Vitest suite, which imports the generated module.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import catalogue  # noqa: E402


def write(directory, text):
    path = os.path.join(directory, "catalogue.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_the_catalogue_of_the_interface_is_sound(self):
        entries = catalogue.load(catalogue.DEFAULT_CATALOGUE)
        keys = [k for k, _, _ in entries]
        self.assertEqual(keys, sorted(keys, key=lambda k: k.encode()))
        # Texts the pages quote by key, in both languages.
        texts = {k: (nl, en) for k, nl, en in entries}
        self.assertEqual(texts["error.close"], ("Sluiten", "Close"))
        self.assertEqual(texts["progress.queue"][0], "Wacht… {count} rapport voor je")
        self.assertEqual(texts["network.export.fileName"][1], "network-activity.csv")

    def test_faults_fail_the_check(self):
        ok = '"nl": "Sluiten", "en": "Close"'
        cases = [
            ("unsorted", '{"b.a": {%s}, "a.b": {%s}}' % (ok, ok), "not sorted"),
            ("sorted by letters but not by bytes", '{"error.b": {%s}, "errorReport.a": {%s}, "error.c": {%s}}' % (ok, ok, ok), "not sorted"),
            ("repeated key", '{"a.b": {%s}, "a.b": {%s}}' % (ok, ok), "more than once"),
            ("no Dutch", '{"a.b": {"en": "Close"}}', "exactly the members"),
            ("empty English", '{"a.b": {"nl": "Sluiten", "en": " "}}', "en text is missing or empty"),
            ("extra member", '{"a.b": {"nl": "x", "en": "y", "de": "z"}}', "exactly the members"),
            ("text not a string", '{"a.b": {"nl": 1, "en": "y"}}', "nl text is missing"),
            ("placeholder only in English", '{"a.b": {"nl": "Sluiten", "en": "Close {title}"}}', "placeholders differ"),
            ("placeholders renamed", '{"a.b": {"nl": "{name} weg", "en": "Remove {title}"}}', "placeholders differ"),
            ("stray brace", '{"a.b": {"nl": "{count rapporten", "en": "{count reports"}}', "brace outside"),
            ("key without a dot", '{"close": {%s}}' % ok, "lowerCamelCase"),
            ("key with an underscore", '{"a.b_c": {%s}}' % ok, "lowerCamelCase"),
            ("value not an object", '{"a.b": "Close"}', "not an object"),
            ("not an object", '["a.b"]', "not a JSON object"),
            ("not JSON", '{"a.b": ', "not valid JSON"),
        ]
        for name, text, fault in cases:
            with self.subTest(name):
                with self.assertRaises(catalogue.CatalogueError) as caught:
                    catalogue.load(write(self.dir, text))
                self.assertIn(fault, "\n".join(caught.exception.faults))

    def test_every_fault_is_reported_and_the_command_fails(self):
        path = write(self.dir, '{"b.a": {"nl": "x {n}", "en": "y"}, "a.b": {"nl": "x"}}')
        run = subprocess.run([sys.executable, os.path.join(HERE, "catalogue.py"), "check", path],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        lines = run.stderr.strip().splitlines()
        self.assertEqual(len(lines), 4, run.stderr)
        self.assertTrue(all(line.startswith("catalogue: ") for line in lines))

    def test_a_failed_check_writes_no_output(self):
        path = write(self.dir, '{"a.b": {"nl": "x"}}')
        out = os.path.join(self.dir, "out.ts")
        run = subprocess.run([sys.executable, os.path.join(HERE, "catalogue.py"), "ts", out, path],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertFalse(os.path.exists(out))


@unittest.skipIf(shutil.which("g++") is None, "g++ is not installed")
class CppTableTest(unittest.TestCase):
    """The generated table compiled and read back: every text arrives byte for byte (the escapes of
    quotes, backslashes and non-ASCII text are right) and every key is found by binary search."""

    def test_round_trip_and_binary_search(self):
        with tempfile.TemporaryDirectory() as d:
            texts = {
                "a.quote": {"nl": 'Zeg "hoi"', "en": 'Say "hi"'},
                "a.slash": {"nl": "C:\\pad\\", "en": "C:\\path\\"},
                "b.hexAfterEscape": {"nl": "…abc", "en": "·Fade"},
                "b.marks": {"nl": "⌘O ™ ’s", "en": "⌘O ™ ’s"},
                "c.placeholder": {"nl": "{count} van {total}", "en": "{count} of {total}"},
            }
            source = write(d, json.dumps(texts, ensure_ascii=False))
            table = os.path.join(d, "catalogue_table.cpp")
            self.assertEqual(catalogue.main(["cpp", table, source]), 0)
            program = os.path.join(d, "main.cpp")
            with open(program, "w") as f:
                f.write(
                    '#include "catalogue_table.cpp"\n'
                    "#include <cstdio>\n"
                    "int main() {\n"
                    "  for (const auto& e : qen::i18n::kCatalogue) {\n"
                    "    auto it = std::ranges::lower_bound(qen::i18n::kCatalogue, e.key, {},\n"
                    "                                       &qen::i18n::CatalogueEntry::key);\n"
                    "    if (it == qen::i18n::kCatalogue.end() || it->key != e.key) return 3;\n"
                    "    std::printf(\"%.*s\\t%.*s\\t%.*s\\n\", int(e.key.size()), e.key.data(),\n"
                    "                int(e.nl.size()), e.nl.data(), int(e.en.size()), e.en.data());\n"
                    "  }\n"
                    "}\n")
            binary = os.path.join(d, "main")
            subprocess.run(["g++", "-std=c++23", "-Wall", "-Werror", "-o", binary, program], check=True)
            run = subprocess.run([binary], capture_output=True, check=True)
            rows = [line.split("\t") for line in run.stdout.decode("utf-8").splitlines()]
            self.assertEqual(rows, [[k, v["nl"], v["en"]] for k, v in texts.items()])

    def test_the_interface_catalogue_compiles(self):
        with tempfile.TemporaryDirectory() as d:
            table = os.path.join(d, "catalogue_table.cpp")
            self.assertEqual(catalogue.main(["cpp", table]), 0)
            subprocess.run(["g++", "-std=c++23", "-Wall", "-Werror", "-fsyntax-only", table], check=True)


if __name__ == "__main__":
    unittest.main()
