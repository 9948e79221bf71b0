"""Hostile inputs that an archive check would accept: each is built here, run through the assembled
generator in a child with a memory limit, and must be answered (a result or a clean error reply) within
its time and memory budget. The budgets are generous bounds for "does not hang or explode", far above
what the generator needs; they are not speed goals."""

import json
import os
import resource
import struct
import subprocess
import zipfile
import zlib

import fixtures
import support
from support import GeneratorTest, write_zip

MB = 1024 * 1024
REPORT = "p/reports/r/r.xhtml"


def nested(open_tag, close_tag, depth, inner="x"):
    return open_tag * depth + inner + close_tag * depth


def fact_text(body):
    return '<p><ix:nonNumeric name="ex:Description" contextRef="c1">%s</ix:nonNumeric></p>' % body


def stored_zip(path, members):
    """A ZIP archive of (name, deflated bytes, CRC-32, size) members written by hand, so that one
    compressed body can stand for several large members without compressing it again."""
    with open(path, "wb") as f:
        directory = []
        for name, body, crc, size in members:
            encoded = name.encode("utf-8")
            offset = f.tell()
            f.write(struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 20, 0x800, 8, 0, 0x21, crc, len(body), size,
                                len(encoded), 0))
            f.write(encoded)
            f.write(body)
            directory.append(struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", 20, 20, 0x800, 8, 0, 0x21, crc,
                                         len(body), size, len(encoded), 0, 0, 0, 0, 0, offset) + encoded)
        start = f.tell()
        for entry in directory:
            f.write(entry)
        f.write(struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, len(directory), len(directory),
                            f.tell() - start, start, 0))
    return path


def deflated(head, filler, size):
    """(deflated body, CRC-32, size) of `head` followed by `filler` repeated up to `size` bytes."""
    compressor = zlib.compressobj(1, zlib.DEFLATED, -15)
    crc = zlib.crc32(head)
    parts = [compressor.compress(head)]
    block = filler * (MB // len(filler))
    written = len(head)
    while written < size:
        piece = block[: size - written]
        crc = zlib.crc32(piece, crc)
        parts.append(compressor.compress(piece))
        written += len(piece)
    parts.append(compressor.flush())
    return b"".join(parts), crc, written


class Hostile(GeneratorTest):
    def run_limited(self, method, params, seconds, megabytes):
        """The generator's reply to one request, run with an address-space limit; fails when it takes
        longer than `seconds`."""
        request = json.dumps({"method": method, "id": 1, "jsonrpc": "2.0", "params": params}).encode() + b"\n"

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (megabytes * MB, megabytes * MB))

        try:
            completed = subprocess.run([support.PYTHON, "-I", "-B", "-m", "qen_sidecar", "--mode", "offline"],
                                       input=request, capture_output=True, env=support.sandbox_env(self.root),
                                       cwd=self.root, timeout=seconds, preexec_fn=limit)
        except subprocess.TimeoutExpired:
            self.fail("%s did not answer within %d s" % (method, seconds))
        run = support.Run(completed)
        support.check_exchange(self, run, method)
        self.assertNotIn("MemoryError", run.stderr)
        return run

    def package(self, document, extra=(), name="p.zip"):
        return write_zip(self.path(name), [(REPORT, document)] + list(extra))

    def generate(self, path, report=REPORT, out=None):
        return "generate", self.generate_params(path, report, out=out, accept_missing=True)

    # -- the inputs

    def catalog_loop(self):
        # The catalog maps a prefix to a local folder; the schema imports itself through "%2e%2e", a
        # new address on every hop that the catalog's normalised lookup finds as the same file.
        schema = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:loop">'
                  '<xs:import namespace="urn:loop" schemaLocation="x/%2e%2e/entry.xsd"/></xs:schema>')
        catalog = ('<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">'
                   '<rewriteURI uriStartString="https://loop.example/" rewritePrefix="../tax/"/></catalog>')
        document = fixtures.document(schema_refs=("https://loop.example/entry.xsd",))
        path = self.package(document, [("p/META-INF/catalog.xml", catalog), ("p/tax/entry.xsd", schema),
                                       ("p/tax/x/placeholder", "")])
        return path

    def cases(self):
        document = fixtures.document

        def nested_facts(depth):
            body = nested('<ix:nonNumeric name="ex:Description" contextRef="c1">', "</ix:nonNumeric>", depth)
            return self.package(document(body=body, hidden=""))

        def flat_excludes(count):
            return self.package(document(body=fact_text("<ix:exclude>x</ix:exclude>y" * count), hidden=""))

        def many_folders():
            members = [("d%05d/f.txt" % i, "x") for i in range(19990)]
            return write_zip(self.path("folders.zip"), members + [(REPORT, document())], directories=False)

        def large_reports(count, size):
            head = document(body="").encode()
            body, crc, written = deflated(head.replace(b"</body>", b""), b"<p>Lorem ipsum dolor sit amet.</p>\n", size)
            members = [("p/reports/r%d/r.xhtml" % i, body, crc, written) for i in range(count)]
            return stored_zip(self.path("large.zip"), members)

        def label_product():
            # One arc joins thousands of locators to thousands of labels.
            locators = "".join('<link:loc xlink:type="locator" xlink:href="entry.xsd#ex_%d" xlink:label="l"/>' % i
                               for i in range(3000))
            labels = "".join('<link:label xlink:type="resource" xlink:label="t" xml:lang="en">%d</link:label>' % i
                             for i in range(3000))
            linkbase = ('<link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink">'
                        '<link:labelLink xlink:type="extended">%s%s<link:labelArc xlink:type="arc" xlink:from="l" '
                        'xlink:to="t"/></link:labelLink></link:linkbase>' % (locators, labels))
            schema = ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:link="http://www.xbrl.org/2003/linkbase" '
                      'xmlns:xlink="http://www.w3.org/1999/xlink" targetNamespace="urn:x"><xs:annotation><xs:appinfo>'
                      '<link:linkbaseRef xlink:type="simple" xlink:href="lab.xml"/></xs:appinfo></xs:annotation></xs:schema>')
            return self.package(document(schema_refs=("entry.xsd",)),
                                [("p/reports/r/entry.xsd", schema), ("p/reports/r/lab.xml", linkbase)])

        def check_answered(reply_is, code=None):
            def check(run):
                if reply_is == "result":
                    self.assertIn("result", run.reply, run.reply)
                else:
                    self.assertEqual(run.error_code, code, run.reply)
            return check

        return [
            # (case, input, method and parameters, seconds, megabytes, check)
            ("a catalog loop through escaped dots: detect", self.catalog_loop,
             lambda path: ("detect", {"kind": "package", "path": path, "reportPath": REPORT}), 30, 256,
             lambda run: self.assertEqual(run.result["entrypoints"], ["https://loop.example/entry.xsd"])),
            ("a catalog loop through escaped dots: discover", self.catalog_loop,
             lambda path: ("discover", self.discover_params(path, REPORT)), 30, 256,
             lambda run: self.assertEqual(run.result["missing"], [])),
            ("a catalog loop through escaped dots: generate", self.catalog_loop,
             lambda path: self.generate(path), 30, 256, check_answered("result")),
            ("facts nested 30,000 deep (2 MB)", lambda: nested_facts(30000), self.generate, 30, 512,
             check_answered("error", "PROCESSING_FAILED")),
            ("facts nested 100,000 deep (7 MB)", lambda: nested_facts(100000), self.generate, 30, 512,
             check_answered("error", "PROCESSING_FAILED")),
            ("facts nested 1,000 deep, within the nesting limit", lambda: nested_facts(1000), self.generate, 60, 512,
             check_answered("result")),
            ("elements with text nested 40,000 deep in a fact (468 KB)",
             lambda: self.package(document(body=fact_text(nested("<div>x", "</div>", 40000)), hidden="")),
             self.generate, 30, 512, check_answered("error", "PROCESSING_FAILED")),
            ("a fact holding a million nested exclusions",
             lambda: self.package(document(body=fact_text(nested("<ix:exclude>", "</ix:exclude>", 1000000)), hidden="")),
             self.generate, 60, 768, check_answered("error", "PROCESSING_FAILED")),
            ("a fact holding 200,000 exclusions one after another", lambda: flat_excludes(200000), self.generate,
             60, 512, check_answered("result")),
            ("a package of 19,990 top-level folders", many_folders,
             lambda path: ("inspect", {"kind": "package", "path": path}), 30, 256,
             lambda run: self.assertEqual(run.result["reports"], [{"path": REPORT}])),
            ("a 56 MB package of five 400 MiB reports: inspect", lambda: large_reports(5, 400 * MB),
             lambda path: ("inspect", {"kind": "package", "path": path}), 60, 256,
             lambda run: self.assertEqual(len(run.result["reports"]), 5)),
            ("a 400 MiB report: generate refuses it", lambda: large_reports(1, 400 * MB),
             lambda path: self.generate(path, "p/reports/r0/r.xhtml"), 30, 256,
             check_answered("error", "PROCESSING_FAILED")),
            ("a label link joining 3,000 locators to 3,000 labels", label_product,
             lambda path: self.generate(path), 60, 512, check_answered("error", "PROCESSING_FAILED")),
        ]

    def test_hostile_inputs_are_answered_within_their_budgets(self):
        for name, build, request, seconds, megabytes, check in self.cases():
            with self.subTest(name):
                method, params = request(build())
                run = self.run_limited(method, params, seconds, megabytes)
                check(run)

    def test_nothing_is_written_through_a_link_in_the_output_folder(self):
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        target = os.path.join(elsewhere, "target")
        with open(target, "w") as f:
            f.write("untouched")
        path = self.package(fixtures.document(), [("p/reports/r/img/logo.png", fixtures.PNG)])
        cases = [
            ("a folder of the viewer is a link", "img", elsewhere, "error"),
            ("a file of the viewer is a link", "brindle.js", target, "result"),
        ]
        for name, link, points_to, outcome in cases:
            with self.subTest(name):
                out = self.path("out-" + link)
                os.makedirs(out)
                os.symlink(points_to, os.path.join(out, link))
                method, params = self.generate(path, out=out)
                run = self.run_limited(method, params, 30, 256)
                self.assertIn(outcome, run.reply)
                self.assertEqual(sorted(os.listdir(elsewhere)), ["target"])
                with open(target) as f:
                    self.assertEqual(f.read(), "untouched")
                if outcome == "result":
                    self.assertFalse(os.path.islink(os.path.join(out, link)))

    def test_no_package_file_takes_a_viewer_files_name_in_any_case(self):
        taken = ("BRINDLE.JS", "Brindle-Data.json", "brindle.CONFIG.json", "Branding.css", "brindle.js/x.png")
        path = self.package(fixtures.document(), [("p/reports/r/" + name, "evil()")
                                                  for name in taken + ("img/a.png", "IMG/a.png")])
        method, params = self.generate(path)
        result = self.run_limited(method, params, 30, 256).result
        keys = [name.casefold() for name in result["viewerFiles"]]
        self.assertEqual(len(keys), len(set(keys)), result["viewerFiles"])
        self.assertEqual(len({"img/a.png", "IMG/a.png"} & set(result["viewerFiles"])), 1, result["viewerFiles"])
        for name in taken:
            self.assertNotIn(name, result["viewerFiles"])
        with open(os.path.join(self.out, "brindle.js"), encoding="utf-8") as f:
            self.assertNotIn("evil()", f.read())
        # Two documents of a set whose names differ only in case both reach the viewer, apart.
        second = fixtures.document(title="Tweede", hidden="")
        path = write_zip(self.path("set.zip"), [(REPORT, fixtures.document()), ("p/reports/r/R.XHTML", second)])
        method, params = self.generate(path, "p/reports/r/", out=self.path("out-set"))
        files = self.run_limited(method, params, 30, 256).result["viewerFiles"]
        documents = [f for f in files if f.lower().endswith(".xhtml")]
        self.assertEqual(len({f.casefold() for f in documents}), 2, files)
        with open(os.path.join(self.path("out-set"), "brindle-data.json"), encoding="utf-8") as f:
            self.assertEqual(sorted(d["file"] for d in json.load(f)["documents"]), sorted(documents))

    def test_an_unterminated_comment_hides_the_rest_as_in_a_browser(self):
        body = ('<p><ix:nonNumeric name="ex:CompanyName" contextRef="c1" id="seen">Zichtbaar</ix:nonNumeric></p>'
                '<!-- a comment that never ends <p><ix:nonNumeric name="ex:Description" contextRef="c1" id="hidden">'
                'Verborgen</ix:nonNumeric></p>')
        path = self.package(fixtures.document(body=body, hidden=""))
        method, params = self.generate(path)
        self.run_limited(method, params, 30, 256)
        with open(os.path.join(self.out, "brindle-data.json"), encoding="utf-8") as f:
            facts = json.load(f)["facts"]
        self.assertEqual([f.get("ixId") for f in facts], ["seen"])
        with open(os.path.join(self.out, "r.xhtml"), encoding="utf-8") as f:
            written = f.read()
        self.assertIn('<ix:nonNumeric name="ex:Description" contextRef="c1" id="hidden">', written)


if __name__ == "__main__":
    import unittest

    unittest.main()
