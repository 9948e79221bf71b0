"""Helpers of the generator's tests: running the assembled generator as the application runs it, checking
every line it writes against the messages the application reads, and building reports and taxonomy
packages in a temporary directory.

The tests run with the interpreter of the assembled resource directory (CTest starts them with it), so
`sys.executable` is that environment's python3 and `qen_sidecar` is the copy in its site-packages.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

PYTHON = sys.executable
SAMPLES = os.environ.get("QEN_SAMPLES_DIR", "")

STEPS = ("loadingReport", "loadingTaxonomy", "buildingViewer", "writingViewer")
ERROR_CODES = (
    "NOT_AN_IXBRL_REPORT",
    "INVALID_ARCHIVE",
    "TAXONOMY_DOWNLOAD_FAILED",
    "TAXONOMY_UNAVAILABLE",
    "TAXONOMY_INCOMPLETE",
    "PROCESSING_FAILED",
    "DISK_FULL",
    "UPDATE_REQUIRED",
    "JOBS_RUNNING",
    "INTERNAL_ERROR",
)
HASH = re.compile(r"^[A-Za-z0-9+/=]{16}$")


def sandbox_env(root, proxy=None):
    """The environment the application gives the generator: a few system variables and private
    directories under `root`; in proxy mode the proxy variables."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for names, sub in (
        (("HOME", "USERPROFILE"), "home"),
        (("TMPDIR", "TEMP", "TMP"), "tmp"),
        (("APPDATA", "LOCALAPPDATA"), "appdata"),
        (("XDG_CONFIG_HOME",), "xdg/config"),
        (("XDG_CACHE_HOME",), "xdg/cache"),
        (("XDG_DATA_HOME",), "xdg/data"),
        (("XDG_STATE_HOME",), "xdg/state"),
    ):
        path = os.path.join(root, "env", sub)
        os.makedirs(path, exist_ok=True)
        for name in names:
            env[name] = path
    if proxy is not None:
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
            env[name] = proxy
        env["NO_PROXY"] = ""
        env["no_proxy"] = ""
    return env


class Run:
    def __init__(self, completed):
        self.stdout = completed.stdout
        self.stderr = completed.stderr.decode("utf-8", "replace")
        self.returncode = completed.returncode
        self.lines = [json.loads(line) for line in completed.stdout.decode("utf-8").splitlines()]
        self.steps = [m["params"]["step"] for m in self.lines if "method" in m]
        self.reply = self.lines[-1] if self.lines else None

    @property
    def result(self):
        return self.reply.get("result")

    @property
    def error_code(self):
        error = self.reply.get("error")
        return error["data"]["errorCode"] if error else None


def _check_keys(test, value, required, optional=()):
    test.assertIsInstance(value, dict)
    test.assertTrue(set(required) <= set(value), "missing members in %r" % (value,))
    test.assertTrue(set(value) <= set(required) | set(optional), "unknown members in %r" % (value,))


def _check_missing(test, missing):
    test.assertIsInstance(missing, list)
    for entry in missing:
        _check_keys(test, entry, ("cachePath", "url"))
        test.assertIsInstance(entry["url"], str)
        path = entry["cachePath"]
        test.assertIsInstance(path, str)
        test.assertFalse(path.startswith("/"), path)
        for part in path.split("/"):
            test.assertNotIn(part, ("", ".", ".."), path)
            test.assertRegex(part, r"^[A-Za-z0-9._~+=,@%-]+$")


RESULT_CHECKS = {
    "hash": lambda t, r: (_check_keys(t, r, ("reportPackageHash",)), t.assertRegex(r["reportPackageHash"], HASH)),
    "inspect": lambda t, r: (
        _check_keys(t, r, ("kind", "reports")),
        t.assertIn(r["kind"], ("package", "document")),
        [(_check_keys(t, ref, ("path",)), t.assertIsInstance(ref["path"], str)) for ref in r["reports"]],
    ),
    "detect": lambda t, r: (
        _check_keys(t, r, ("entrypoints",)),
        [t.assertIsInstance(e, str) for e in r["entrypoints"]],
    ),
    "discover": lambda t, r: (_check_keys(t, r, ("missing",)), _check_missing(t, r["missing"])),
    "generate": lambda t, r: (
        _check_keys(t, r, ("missing", "viewerFiles"), ("title",)),
        _check_missing(t, r["missing"]),
        [t.assertIsInstance(f, str) for f in r["viewerFiles"]],
        t.assertIsInstance(r.get("title", ""), str),
    ),
}


def check_exchange(test, run, method, request_id=1):
    """Standard output holds only compact JSON-RPC objects, one per line: progress notifications with a
    known step, then exactly one reply of the shape the application reads."""
    test.assertTrue(run.stdout.endswith(b"\n"), run.stdout[-200:])
    raw_lines = run.stdout.decode("utf-8").split("\n")[:-1]
    test.assertGreaterEqual(len(raw_lines), 1, run.stderr)
    for raw, message in zip(raw_lines, run.lines):
        test.assertEqual(raw, json.dumps(message, ensure_ascii=False, separators=(",", ":")))
    for message in run.lines[:-1]:
        _check_keys(test, message, ("jsonrpc", "method", "params"))
        test.assertEqual(message["method"], "progress")
        _check_keys(test, message["params"], ("step",))
        test.assertIn(message["params"]["step"], STEPS)
    reply = run.reply
    test.assertEqual(reply.get("jsonrpc"), "2.0")
    test.assertEqual(reply.get("id"), request_id)
    if "error" in reply:
        _check_keys(test, reply, ("jsonrpc", "id", "error"))
        _check_keys(test, reply["error"], ("code", "data", "message"))
        test.assertIsInstance(reply["error"]["code"], int)
        test.assertIsInstance(reply["error"]["message"], str)
        _check_keys(test, reply["error"]["data"], ("errorCode",))
        test.assertIn(reply["error"]["data"]["errorCode"], ERROR_CODES)
    else:
        _check_keys(test, reply, ("jsonrpc", "id", "result"))
        RESULT_CHECKS[method](test, reply["result"])
    test.assertNotIn(b"Traceback", run.stdout)


def run_raw(line, arguments=("--mode", "offline"), env=None, cwd=None, python_code=None):
    command = [PYTHON, "-I", "-B"] + (["-c", python_code] if python_code else ["-m", "qen_sidecar"]) + list(arguments)
    completed = subprocess.run(command, input=line, capture_output=True, env=env, cwd=cwd, timeout=120)
    return completed


class GeneratorTest(unittest.TestCase):
    """A test with a fresh sandbox directory, which runs the generator in it."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qen-generator-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.cache = self.path("cache")
        self.out = self.path("out")
        os.makedirs(self.cache)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def call(self, method, params, mode=("--mode", "offline"), env=None, request_id=1):
        request = {"method": method, "id": request_id, "jsonrpc": "2.0", "params": params}
        line = json.dumps(request, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"
        completed = run_raw(line, mode, env if env is not None else sandbox_env(self.root), cwd=self.root)
        run = Run(completed)
        check_exchange(self, run, method, request_id)
        return run

    def ok(self, method, params, **kwargs):
        run = self.call(method, params, **kwargs)
        self.assertIn("result", run.reply, "%s failed: %r\n%s" % (method, run.reply, run.stderr))
        return run.result

    def failing(self, method, params, **kwargs):
        run = self.call(method, params, **kwargs)
        self.assertIn("error", run.reply, "%s did not fail: %r" % (method, run.reply))
        return run.error_code

    def generate_params(self, path, report, packages=(), kind="package", accept_missing=None, out=None):
        params = {
            "cacheDir": self.cache,
            "kind": kind,
            "outputDir": out or self.out,
            "path": path,
            "reportPath": report,
            "taxonomyPackages": list(packages),
        }
        if accept_missing is not None:
            params["acceptMissing"] = accept_missing
        return params

    def discover_params(self, path, report, packages=(), kind="package"):
        return {"cacheDir": self.cache, "kind": kind, "path": path, "reportPath": report, "taxonomyPackages": list(packages)}


def sample(name):
    return os.path.join(SAMPLES, name)


def needs_samples(test_class):
    """Skips the class when the samples folder is absent."""
    if SAMPLES and os.path.isdir(SAMPLES):
        return test_class
    return unittest.skip("the samples folder is absent (QEN_SAMPLES_DIR=%r)" % SAMPLES)(test_class)


def write_zip(path, members, directories=True):
    """A ZIP archive of (name, text or bytes) members, with directory entries like real packages."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        seen = set()
        for name, content in members:
            if directories:
                parts = name.split("/")[:-1]
                for i in range(1, len(parts) + 1):
                    directory = "/".join(parts[:i]) + "/"
                    if directory not in seen:
                        seen.add(directory)
                        z.writestr(directory, b"")
            z.writestr(name, content.encode("utf-8") if isinstance(content, str) else content)
    return path
