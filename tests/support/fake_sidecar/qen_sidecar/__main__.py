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

Without a script it reads the request and answers with a hash result. Before anything else it records its
arguments, initial environment (in order), working directory and process group in "fake-record.json".
"""

import json
import os
import select
import subprocess
import sys
import time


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


def main():
    record()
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
