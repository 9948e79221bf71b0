"""The exchange: what the generator reads and writes on its standard streams, whatever happens."""

import json
import os
import unittest

import fixtures
import support
from support import GeneratorTest


class RequestHandling(GeneratorTest):
    def setUp(self):
        super().setUp()
        self.document = self.path("report.xhtml")
        with open(self.document, "w", encoding="utf-8") as f:
            f.write(fixtures.document())

    def raw(self, line, arguments=("--mode", "offline")):
        completed = support.run_raw(line, arguments, support.sandbox_env(self.root), cwd=self.root)
        return completed, support.Run(completed)

    def test_malformed_requests_get_an_error_reply_with_the_right_codes(self):
        # (request line, expected reply id, JSON-RPC code)
        cases = [
            (b"not json\n", 0, -32700),
            (b"\xff\xfe{}\n", 0, -32700),
            (b"[1,2]\n", 0, -32600),
            (b'{"method":"hash","jsonrpc":"2.0","params":{"path":"x"}}\n', 0, -32600),
            (b'{"method":"hash","id":-1,"jsonrpc":"2.0","params":{"path":"x"}}\n', 0, -32600),
            (b'{"method":"hash","id":3,"jsonrpc":"1.0","params":{"path":"x"}}\n', 3, -32600),
            (b'{"method":"hash","id":3,"jsonrpc":"2.0","params":[]}\n', 3, -32600),
            (b'{"method":"validate","id":4,"jsonrpc":"2.0","params":{}}\n', 4, -32601),
            (b'{"method":"hash","id":5,"jsonrpc":"2.0","params":{"path":"x","extra":1}}\n', 5, -32602),
            (b'{"method":"hash","id":6,"jsonrpc":"2.0","params":{}}\n', 6, -32602),
            (b'{"method":"inspect","id":7,"jsonrpc":"2.0","params":{"kind":"Package","path":"x"}}\n', 7, -32602),
            (b'{"method":"discover","id":8,"jsonrpc":"2.0","params":{"cacheDir":"c","kind":"package","path":"p","reportPath":"r","taxonomyPackages":"t"}}\n', 8, -32602),
            (b"", 0, -32700),
        ]
        for line, request_id, rpc_code in cases:
            with self.subTest(line=line):
                completed, run = self.raw(line)
                self.assertEqual(len(run.lines), 1, completed.stdout)
                self.assertEqual(run.reply["id"], request_id)
                self.assertEqual(run.reply["error"]["code"], rpc_code)
                self.assertEqual(run.error_code, "PROCESSING_FAILED")
                self.assertNotIn(b"Traceback", completed.stdout)

    def test_the_reply_carries_the_request_id(self):
        run = self.call("hash", {"path": self.document}, request_id=7)
        self.assertEqual(run.reply["id"], 7)

    def test_a_bad_command_line_is_answered_with_an_error_reply(self):
        request = json.dumps({"method": "hash", "id": 1, "jsonrpc": "2.0", "params": {"path": self.document}}).encode() + b"\n"
        for arguments in ([], ["--mode", "online"], ["--mode", "proxy"], ["--mode", "proxy", "--proxy-port", "0"],
                          ["--mode", "proxy", "--proxy-port", "65536"], ["--mode", "offline", "--extra"]):
            with self.subTest(arguments=arguments):
                completed, run = self.raw(request, arguments)
                self.assertEqual(run.reply["id"], 1)
                self.assertEqual(run.error_code, "PROCESSING_FAILED")

    def test_only_the_first_line_is_read_and_a_line_end_may_be_crlf(self):
        request = json.dumps({"method": "hash", "id": 2, "jsonrpc": "2.0", "params": {"path": self.document}}).encode()
        completed, run = self.raw(request + b"\r\n" + b"garbage that is never read\n")
        self.assertEqual(run.reply["id"], 2)
        self.assertIn("result", run.reply)

    def test_progress_steps_come_in_order_before_the_reply(self):
        packages = [fixtures.taxonomy_package(self.path("tax.zip"))]
        params = {"cacheDir": self.cache, "kind": "document", "path": self.document, "reportPath": "report.xhtml",
                  "taxonomyPackages": packages}
        cases = [
            ("inspect", {"kind": "document", "path": self.document}, ["loadingReport"]),
            ("hash", {"path": self.document}, []),
            ("detect", {"kind": "document", "path": self.document, "reportPath": "report.xhtml"}, ["loadingReport"]),
            ("discover", params, ["loadingReport", "loadingTaxonomy"]),
            ("generate", dict(params, outputDir=self.out),
             ["loadingReport", "loadingTaxonomy", "buildingViewer", "writingViewer"]),
        ]
        for method, method_params, steps in cases:
            with self.subTest(method=method):
                run = self.call(method, method_params)
                self.assertIn("result", run.reply, run.stderr)
                self.assertEqual(run.steps, steps)


class UnexpectedFailures(GeneratorTest):
    """A failure nobody foresaw still ends in one error reply; what a library prints goes to standard
    error, never to the exchange."""

    def run_patched(self, body):
        code = (
            "import sys\n"
            "import qen_sidecar.__main__ as entry\n"
            "import qen_sidecar.methods as methods\n"
            "def broken(params, context):\n" + "".join("    " + line + "\n" for line in body) +
            "methods.METHODS['hash'] = broken\n"
            "sys.argv = ['qen_sidecar', '--mode', 'offline']\n"
            "sys.exit(entry.main())\n"
        )
        request = b'{"method":"hash","id":9,"jsonrpc":"2.0","params":{"path":"x"}}\n'
        completed = support.run_raw(request, ["--mode", "offline"], support.sandbox_env(self.root), cwd=self.root, python_code=code)
        return completed, support.Run(completed)

    def test_an_exception_is_an_error_reply_and_its_traceback_goes_to_standard_error(self):
        completed, run = self.run_patched(["print('noise from a library')", "os_write = __import__('os').write",
                                           "os_write(1, b'raw noise on descriptor 1\\n')", "raise ValueError('boom')"])
        self.assertEqual(len(run.lines), 1, completed.stdout)
        self.assertEqual(run.reply["id"], 9)
        self.assertEqual(run.error_code, "PROCESSING_FAILED")
        self.assertIn("Traceback", run.stderr)
        self.assertIn("noise from a library", run.stderr)
        self.assertIn("raw noise on descriptor 1", run.stderr)

    def test_running_out_of_memory_or_recursion_is_an_error_reply(self):
        for body in (["raise MemoryError()"], ["def f(): return f()", "f()"]):
            with self.subTest(body=body):
                completed, run = self.run_patched(body)
                self.assertEqual(run.error_code, "PROCESSING_FAILED")


class ErrorMapping(unittest.TestCase):
    def test_a_full_disk_or_quota_is_disk_full_and_other_io_errors_fail_processing(self):
        import errno

        from qen_sidecar import errors

        for number, code in ((errno.ENOSPC, "DISK_FULL"), (errno.EDQUOT, "DISK_FULL"), (errno.EACCES, "PROCESSING_FAILED"),
                             (errno.EIO, "PROCESSING_FAILED")):
            with self.subTest(errno=number):
                self.assertEqual(errors.from_os_error(OSError(number, os.strerror(number)), "write").code, code)


if __name__ == "__main__":
    unittest.main()
