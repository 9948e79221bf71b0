"""A scripted stand-in for the viewer generator, for tests.

It runs as `python3 -I -B -m qen_sidecar ...` from the virtual environment that the build makes for the
tests. Its behaviour comes from "fake-script.json" in its working directory (the sandbox root the test
chose): {"steps": [...]}, each step an object with a "do" member:

  read_request              read one line from standard input into "fake-request.txt", then read on to
                            the end of input (for at most 5 s) and record what came after it
  write {text}              write the text to standard output as it is
  write_hex {hex}           write raw bytes
  write_padded {size, prefix, suffix, newline}
                            write prefix + "a" * n + suffix, `size` bytes in all, plus a line feed when
                            `newline` is true (the default)
  stderr {bytes}            write that many bytes to standard error
  stderr_env                write the environment to standard error
  sleep {seconds}
  silent                    sleep until killed
  close_stdin               close standard input, then create "stdin-closed"
  grandchild                start a child process that sleeps; its pid goes to "grandchild.pid"
  exit {code}               end at once with that code

Without a script, a scenario may stand in "fake-scenario.json": the behaviour of a whole job's sequence
of calls, one entry per process started in this working directory (the job directory), used in order; once
they are used up the last one repeats. {"ca_file": <PEM file trusted for fetches>, "calls": [...]}, each
call an object with any of:

  method            the method the call expects; another one is answered with an error reply
  progress          steps sent as progress notifications before the reply ("buildingViewer", ...)
  write_files       {relative path: text} written into the request's "outputDir"
  fetch             URLs (or {url, cachePath}) fetched as a real generator does in proxy mode, through
                    HTTPS_PROXY / HTTP_PROXY from the environment; with a cachePath the body is stored under
                    the request's "cacheDir"; each outcome goes to "fake-fetches.jsonl"
  missing           [{cachePath, url}] reported missing (generate and discover replies)
  missing_if_absent when true, a reported resource whose file exists under "cacheDir" is left out
  viewer_files      the generate reply's "viewerFiles"
  title             the generate reply's "title"
  entrypoints       the detect reply's "entrypoints"
  result            a whole result object, sent as it is
  error             an error code ("PROCESSING_FAILED", ...): the call is answered with an error reply
  hold              when true, the call never answers (it sleeps until killed)
  hold_after_fetch  the same, once its fetches are done

Every call appends a line to "fake-calls.jsonl": its method, params, the files under "cacheDir" at the
time (sorted, relative), whether the proxy variables were set and its process id.

A test of a whole job, whose job directory the job names itself, puts the scenario into the directory
above (the jobs directory): it is read from there when the working directory has none, and each job then
starts at the scenario's first call. With "log_dir" set, every call line (with its working directory as
"job_dir") and every fetch outcome is also appended to "fake-calls.jsonl" and "fake-fetches.jsonl" in that
directory, which outlives the job directories.

Without either it reads the request and answers with a hash result. Before anything else it records its
arguments, initial environment (in order), working directory and process group in "fake-record.json".
"""

import json
import os
import select
import ssl
import subprocess
import sys
import time
import urllib.request


def write_file(name, data):
    tmp = name + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(data)
    os.replace(tmp, name)


def initial_environment():
    # The environment as the process was started with it: Python itself adds LC_CTYPE to os.environ
    # when it coerces the C locale, so os.environ is not what the parent gave.
    with open("/proc/self/environ", "rb") as f:
        entries = [e for e in f.read().split(b"\0") if e]
    return [e.decode("utf-8", "surrogateescape").split("=", 1) for e in entries]


def record():
    write_file(
        "fake-record.json",
        json.dumps(
            {
                "argv": sys.argv[1:],
                "orig_argv": sys.orig_argv,
                "env": initial_environment(),
                "cwd": os.getcwd(),
                "pid": os.getpid(),
                "pgid": os.getpgid(0),
            }
        ),
    )


def read_request():
    stdin = sys.stdin.buffer
    line = stdin.readline()
    write_file("fake-request.txt", line.decode("utf-8", "replace"))
    rest = b""
    deadline = time.monotonic() + 5
    ended = False
    fd = stdin.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            ended = True
            break
        rest += chunk
    write_file("fake-after-request.json", json.dumps({"rest": rest.decode("utf-8", "replace"), "ended": ended}))


def out(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def run(step):
    do = step["do"]
    if do == "read_request":
        read_request()
    elif do == "write":
        out(step["text"].encode("utf-8"))
    elif do == "write_hex":
        out(bytes.fromhex(step["hex"]))
    elif do == "write_padded":
        prefix = step.get("prefix", "").encode("utf-8")
        suffix = step.get("suffix", "").encode("utf-8")
        fill = step["size"] - len(prefix) - len(suffix)
        data = prefix + b"a" * fill + suffix
        if step.get("newline", True):
            data += b"\n"
        out(data)
    elif do == "stderr":
        left = step["bytes"]
        chunk = b"e" * 65536
        while left > 0:
            n = min(left, len(chunk))
            sys.stderr.buffer.write(chunk[:n])
            left -= n
        sys.stderr.buffer.flush()
    elif do == "stderr_env":
        sys.stderr.buffer.write(repr(dict(os.environ)).encode("utf-8") + b"\n")
        sys.stderr.buffer.flush()
    elif do == "sleep":
        time.sleep(step["seconds"])
    elif do == "silent":
        while True:
            time.sleep(3600)
    elif do == "close_stdin":
        os.close(0)
        write_file("stdin-closed", "")
    elif do == "grandchild":
        child = subprocess.Popen([sys.executable, "-I", "-c", "import time; time.sleep(1000)"])
        write_file("grandchild.pid", str(child.pid))
    elif do == "exit":
        sys.stdout.flush()
        os._exit(step.get("code", 0))
    else:
        raise SystemExit("unknown step " + do)


def append_line(name, value):
    with open(name, "a", encoding="utf-8") as f:
        f.write(json.dumps(value) + "\n")


def files_under(root):
    found = []
    if root and os.path.isdir(root):
        for dirpath, _, names in os.walk(root):
            for n in names:
                found.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(found)


def fetch(item, params, ca_file, log_dir=None):
    if isinstance(item, str):
        item = {"url": item}
    outcome = {"url": item["url"]}
    try:
        context = ssl.create_default_context(cafile=ca_file) if ca_file else None
        with urllib.request.urlopen(item["url"], context=context, timeout=20) as r:
            body = r.read()
        outcome["status"] = r.status
        outcome["bytes"] = len(body)
        if item.get("cachePath"):
            target = os.path.join(params["cacheDir"], item["cachePath"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(body)
    except Exception as e:  # the outcome is recorded either way
        outcome["error"] = str(e)
    append_line("fake-fetches.jsonl", outcome)
    if log_dir:
        append_line(os.path.join(log_dir, "fake-fetches.jsonl"), outcome)


def reply(value):
    out((json.dumps(dict(value, jsonrpc="2.0", id=1)) + "\n").encode("utf-8"))


def scenario_call(scenario):
    calls = scenario["calls"]
    index = 0
    if os.path.exists("fake-calls.jsonl"):
        with open("fake-calls.jsonl", encoding="utf-8") as f:
            index = sum(1 for _ in f)
    call = calls[min(index, len(calls) - 1)]
    request = json.loads(sys.stdin.buffer.readline().decode("utf-8"))
    method = request.get("method")
    params = request.get("params", {})
    proxied = "HTTPS_PROXY" in os.environ or "HTTP_PROXY" in os.environ
    line = {
        "method": method,
        "params": params,
        "cache_files": files_under(params.get("cacheDir")),
        "proxied": proxied,
        "pid": os.getpid(),
    }
    append_line("fake-calls.jsonl", line)
    log_dir = scenario.get("log_dir")
    if log_dir:
        append_line(os.path.join(log_dir, "fake-calls.jsonl"), dict(line, job_dir=os.getcwd()))
    if call.get("hold"):
        while True:
            time.sleep(3600)
    if call.get("method") not in (None, method):
        reply({"error": {"code": -32601, "message": "unexpected method", "data": {"errorCode": "INTERNAL_ERROR"}}})
        return
    for step in call.get("progress", []):
        out((json.dumps({"jsonrpc": "2.0", "method": "progress", "params": {"step": step}}) + "\n").encode("utf-8"))
    for item in call.get("fetch", []):
        fetch(item, params, scenario.get("ca_file"), log_dir)
    if call.get("hold_after_fetch"):
        while True:
            time.sleep(3600)
    for name, text in call.get("write_files", {}).items():
        target = os.path.join(params["outputDir"], name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
    if "error" in call:
        reply({"error": {"code": -32000, "message": "failed", "data": {"errorCode": call["error"]}}})
        return
    if "result" in call:
        reply({"result": call["result"]})
        return
    missing = call.get("missing", [])
    if call.get("missing_if_absent"):
        cache = params.get("cacheDir", "")
        missing = [m for m in missing if not os.path.lexists(os.path.join(cache, m["cachePath"]))]
    if method == "generate":
        result = {"missing": missing, "viewerFiles": call.get("viewer_files", [])}
        if "title" in call:
            result["title"] = call["title"]
    elif method == "discover":
        result = {"missing": missing}
    elif method == "detect":
        result = {"entrypoints": call.get("entrypoints", [])}
    else:
        result = {"reportPackageHash": "AAAAAAAAAAAAAAAA"}
    reply({"result": result})


def scenario_file():
    for name in ("fake-scenario.json", os.path.join("..", "fake-scenario.json")):
        if os.path.exists(name):
            return name
    return None


def main():
    record()
    found = None if os.path.exists("fake-script.json") else scenario_file()
    if found:
        with open(found, encoding="utf-8") as f:
            scenario_call(json.load(f))
        return
    try:
        with open("fake-script.json", encoding="utf-8") as f:
            steps = json.load(f)["steps"]
    except FileNotFoundError:
        steps = [
            {"do": "read_request"},
            {"do": "write", "text": '{"jsonrpc":"2.0","id":1,"result":{"reportPackageHash":"AAAAAAAAAAAAAAAA"}}\n'},
        ]
    for step in steps:
        run(step)


main()
