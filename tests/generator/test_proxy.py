"""Proxy mode: the generator fetches what is missing through the proxy its environment names, with the
proxy credential, stores it in the cache directory, and never connects anywhere else."""

import base64
import http.server
import os
import threading
import unittest

import fixtures
from support import GeneratorTest, sandbox_env

ORIGIN = "http://files.example.test/tax/2024/"
PASSWORD = "0123456789abcdef" * 4


class Proxy(http.server.ThreadingHTTPServer):
    """A forward proxy on loopback for plain-HTTP requests in absolute form: it checks the Basic
    credential, answers from `files` (address -> bytes), refuses `refused` hosts with 403 and records
    every request."""

    daemon_threads = True

    def __init__(self, files, refused=()):
        self.files = files
        self.refused = set(refused)
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), ProxyHandler)

    @property
    def port(self):
        return self.server_address[1]


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            server.requests.append((self.command, self.path, self.headers.get("Proxy-Authorization")))
        expected = "Basic " + base64.b64encode(("qen:" + PASSWORD).encode()).decode()
        if self.headers.get("Proxy-Authorization") != expected:
            return self.answer(407, b"", [("Proxy-Authenticate", 'Basic realm="qen"')])
        host = self.path.split("/")[2] if self.path.startswith("http://") else ""
        if host in server.refused:
            return self.answer(403, b"host not allowed")
        body = server.files.get(self.path)
        if body is None:
            return self.answer(404, b"not found")
        self.answer(200, body)

    def do_CONNECT(self):
        with self.server.lock:
            self.server.requests.append((self.command, self.path, self.headers.get("Proxy-Authorization")))
        self.answer(403, b"")

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ProxyMode(GeneratorTest):
    def setUp(self):
        super().setUp()
        self.report = fixtures.report_package(
            self.path("report.zip"),
            [("jaarrekening/verslag.xhtml", fixtures.document(schema_refs=(ORIGIN + "entry.xsd",)))],
        )
        self.report_path = "voorbeeld-2024/reports/jaarrekening/verslag.xhtml"
        self.files = {ORIGIN + name: content.encode() for name, content in fixtures.taxonomy_files()}

    def start(self, refused=()):
        proxy = Proxy(self.files, refused)
        thread = threading.Thread(target=proxy.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(proxy.server_close)
        self.addCleanup(proxy.shutdown)
        return proxy

    def proxied(self, proxy, method="generate", accept_missing=None, with_variables=True):
        url = "http://qen:%s@127.0.0.1:%d" % (PASSWORD, proxy.port)
        env = sandbox_env(self.root, proxy=url if with_variables else None)
        if method == "generate":
            params = self.generate_params(self.report, self.report_path, accept_missing=accept_missing)
        else:
            params = self.discover_params(self.report, self.report_path)
        return self.ok(method, params, mode=("--mode", "proxy", "--proxy-port", str(proxy.port)), env=env)

    def test_missing_files_are_fetched_through_the_proxy_and_kept_in_the_cache(self):
        proxy = self.start()
        result = self.proxied(proxy)
        self.assertEqual(result["missing"], [])
        self.assertIn("verslag.xhtml", result["viewerFiles"])
        fetched = [path for method, path, auth in proxy.requests]
        expected = [ORIGIN + n for n in ("entry.xsd", "more.xsd", "entry-lab-nl.xml", "entry-lab-en.xml", "more-lab.xml")]
        self.assertEqual(sorted(fetched), sorted(expected))  # each once; nothing else
        self.assertTrue(all(auth for _, _, auth in proxy.requests))
        cached = os.path.join(self.cache, "http", "files.example.test", "tax", "2024", "entry.xsd")
        with open(cached, "rb") as f:
            self.assertEqual(f.read(), self.files[ORIGIN + "entry.xsd"])
        # A later offline run finds everything in the cache.
        offline = self.ok("discover", self.discover_params(self.report, self.report_path))
        self.assertEqual(offline["missing"], [])

    def test_what_the_proxy_refuses_stays_missing(self):
        self.files[ORIGIN + "more-lab.xml"] = None  # the proxy does not have it
        proxy = self.start()
        result = self.proxied(proxy)
        self.assertEqual([m["url"] for m in result["missing"]], [ORIGIN + "more-lab.xml"])
        self.assertEqual(result["viewerFiles"], [])
        self.cache = self.path("fresh-cache")  # the first run stored what it fetched
        refused = self.start(refused=["files.example.test"])
        result = self.proxied(refused, method="discover")
        self.assertEqual([m["url"] for m in result["missing"]], [ORIGIN + "entry.xsd"])

    def test_nothing_is_fetched_offline_or_without_proxy_variables(self):
        proxy = self.start()
        offline_env = sandbox_env(self.root, proxy="http://qen:%s@127.0.0.1:%d" % (PASSWORD, proxy.port))
        result = self.ok("discover", self.discover_params(self.report, self.report_path), env=offline_env)
        self.assertEqual([m["url"] for m in result["missing"]], [ORIGIN + "entry.xsd"])
        # Without proxy variables not even an address on loopback is reached directly.
        direct = "http://127.0.0.1:%d/tax/2024/entry.xsd" % proxy.port
        self.report = fixtures.report_package(
            self.path("direct.zip"), [("jaarrekening/verslag.xhtml", fixtures.document(schema_refs=(direct,)))])
        result = self.proxied(proxy, method="discover", with_variables=False)
        self.assertEqual([m["url"] for m in result["missing"]], [direct])
        self.assertEqual(proxy.requests, [])


if __name__ == "__main__":
    unittest.main()
