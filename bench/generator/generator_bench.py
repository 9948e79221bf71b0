"""Benchmark of the bundled generator's generate: wall time and peak memory (resident set of the
generator process) on the sample reports and on documents of 2, 20 and 200 MB made here, and the ratios
of both from one size to the next (ten times the document: linear growth is a ratio of about 10).

    generator_bench.py <samples dir> [--sizes 2,20,200] [--runs N]

Each figure is the best of N runs (default 3 for the samples, 1 for the large documents). The generator
is run as the application runs it: a child process of the interpreter this script runs in, one request
on standard input.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

MB = 1000 * 1000

HEAD = """<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:ix="http://www.xbrl.org/2013/inlineXBRL"
 xmlns:ixt="http://www.xbrl.org/inlineXBRL/transformation/2020-02-12" xmlns:xbrli="http://www.xbrl.org/2003/instance"
 xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink"
 xmlns:iso4217="http://www.xbrl.org/2003/iso4217" xmlns:ex="https://example.test/tax/2024" xml:lang="en">
<head><title>Benchmark report</title></head>
<body>
<div style="display:none"><ix:header><ix:references><link:schemaRef xlink:type="simple" xlink:href="https://example.test/tax/2024/entry.xsd"/></ix:references>
<ix:resources><xbrli:context id="c1"><xbrli:entity><xbrli:identifier scheme="http://www.kvk.nl/kvk-id">12345678</xbrli:identifier></xbrli:entity>
<xbrli:period><xbrli:startDate>2024-01-01</xbrli:startDate><xbrli:endDate>2024-12-31</xbrli:endDate></xbrli:period></xbrli:context>
<xbrli:unit id="EUR"><xbrli:measure>iso4217:EUR</xbrli:measure></xbrli:unit></ix:resources></ix:header></div>
"""
TAIL = "</body>\n</html>\n"


def block(number):
    """About 2 KB of report: a table of figures with three numeric facts and a paragraph of text, one in
    five of them tagged as a text fact (about one fact per 700 bytes, the density of a 10-K)."""
    rows = "".join(
        '<tr><td class="label">Line item %d.%d of the statement of financial position</td><td class="note">%d</td>'
        '<td class="figure"><ix:nonFraction name="ex:Item%d" contextRef="c1" unitRef="EUR" decimals="-3" scale="3" '
        'format="ixt:num-dot-decimal" id="n%d_%d">%s</ix:nonFraction></td><td class="figure">%s</td></tr>\n'
        % (number, i, i + 3, i, number, i, "{:,}".format(number * 7 + i * 1234), "{:,}".format(number * 5 + i))
        for i in range(3)
    )
    text = ("The company recognises revenue when control of the goods passes to the customer, which is "
            "usually on delivery; amounts are shown net of value added tax, rebates and discounts. ") * 3
    if number % 5 == 0:
        text = '<ix:nonNumeric name="ex:Policy" contextRef="c1" id="t%d">%s</ix:nonNumeric>' % (number, text)
    return '<table class="statement">\n%s</table>\n<p>%s</p>\n' % (rows, text)


def write_document(path, size):
    written = 0
    number = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(HEAD)
        written += len(HEAD)
        while written < size - len(TAIL):
            piece = block(number)
            f.write(piece)
            written += len(piece)
            number += 1
        f.write(TAIL)
    return number


def run_generate(params):
    """(seconds, peak resident megabytes, reply) of one generate run in a child process."""
    request = json.dumps({"method": "generate", "id": 1, "jsonrpc": "2.0", "params": params}) + "\n"
    started = time.monotonic()
    child = subprocess.Popen([sys.executable, "-I", "-B", "-m", "qen_sidecar", "--mode", "offline"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    child.stdin.write(request.encode())
    child.stdin.close()
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = status
    child.stdout.close()
    seconds = time.monotonic() - started
    reply = json.loads(output.decode().strip().split("\n")[-1])
    if "result" not in reply:
        raise SystemExit("generate failed: %r" % (reply,))
    return seconds, usage.ru_maxrss / 1024, reply["result"]


def measure(params, runs, work):
    best = None
    for _ in range(runs):
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        seconds, megabytes, _ = run_generate(dict(params, outputDir=out))
        if best is None or seconds < best[0]:
            best = (seconds, megabytes if best is None else min(best[1], megabytes))
        else:
            best = (best[0], min(best[1], megabytes))
    return best


def inspect(path, kind):
    request = json.dumps({"method": "inspect", "id": 1, "jsonrpc": "2.0", "params": {"kind": kind, "path": path}})
    completed = subprocess.run([sys.executable, "-I", "-B", "-m", "qen_sidecar", "--mode", "offline"],
                               input=(request + "\n").encode(), capture_output=True)
    return json.loads(completed.stdout.decode().strip().split("\n")[-1])["result"]["reports"][0]["path"]


def samples(directory, runs, work):
    dutch = [os.path.join(directory, "tp-nl-%s-2024.zip" % t) for t in ("kvk", "rj", "jenv", "wnt")]
    cases = [
        ("nl-kvk-micro-nl-2023.zip", "package", dutch),
        ("nl-kvk-groot-en-ifrs-2023.zip", "package", dutch),
        ("xii-financial-statements-2018.zip", "package", [os.path.join(directory, "tp-xii-20180630-repackaged.zip")]),
        ("uk-ch-Prod223_2911_09835877_20191231.html", "document", []),
        ("sec-aapl-10k-20200926.htm", "document", []),
    ]
    rows = []
    for name, kind, packages in cases:
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            continue
        params = {"acceptMissing": True, "cacheDir": os.path.join(work, "cache"), "kind": kind, "path": path,
                  "reportPath": inspect(path, kind), "taxonomyPackages": packages}
        seconds, megabytes = measure(params, runs, work)
        rows.append((name, os.path.getsize(path) / MB, seconds, megabytes))
    return rows


def main(arguments):
    directory = arguments[0] if arguments and not arguments[0].startswith("-") else ""
    sizes = [2, 20, 200]
    runs = 3
    for index, argument in enumerate(arguments):
        if argument == "--sizes":
            sizes = [int(s) for s in arguments[index + 1].split(",")]
        elif argument == "--runs":
            runs = int(arguments[index + 1])
    work = tempfile.mkdtemp(prefix="qen-generator-bench-")
    os.makedirs(os.path.join(work, "cache"))
    try:
        print("generate on the samples (best of %d)" % runs)
        print("%-44s %9s %9s %9s" % ("report", "MB", "seconds", "peak MB"))
        if directory and os.path.isdir(directory):
            for name, size, seconds, megabytes in samples(directory, runs, work):
                print("%-44s %9.2f %9.2f %9.0f" % (name, size, seconds, megabytes))
        else:
            print("(the samples folder is absent: %r)" % directory)
        print()
        print("generate on made documents")
        print("%-44s %9s %9s %9s" % ("document", "facts", "seconds", "peak MB"))
        measured = []
        for size in sizes:
            path = os.path.join(work, "report-%d.xhtml" % size)
            blocks = write_document(path, size * MB)
            params = {"acceptMissing": True, "cacheDir": os.path.join(work, "cache"), "kind": "document",
                      "path": path, "reportPath": os.path.basename(path), "taxonomyPackages": []}
            seconds, megabytes = measure(params, 1 if size >= 100 else runs, work)
            measured.append((size, seconds, megabytes))
            facts = blocks * 3 + (blocks + 4) // 5
            print("%-44s %9d %9.2f %9.0f" % ("%d MB" % size, facts, seconds, megabytes))
            os.unlink(path)
        print()
        for (small, t1, m1), (large, t2, m2) in zip(measured, measured[1:]):
            print("%d -> %d MB (x%d): time x%.1f, peak memory x%.1f" % (small, large, large // small, t2 / t1, m2 / m1))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
