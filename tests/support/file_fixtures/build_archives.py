#!/usr/bin/env python3
"""Builds the test archives: ordinary ones that must pass inspection and hostile ones that must not.

    build_archives.py OUTDIR [CASE ...]

writes OUTDIR/CASE.zip for every named case (all cases when none is named). Archives come from Python's
zipfile, from Info-ZIP's zip command, and from bytes patched by hand where no tool writes them.
"""

import io
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


TEXT = b"<html><body>" + b"The quick brown fox jumps over the lazy dog. " * 20 + b"</body></html>\n"


def info(name, mode=None, system=3, attr=None, method=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
    zi.compress_type = method
    zi.create_system = system
    if attr is not None:
        zi.external_attr = attr
    elif mode is not None:
        zi.external_attr = mode << 16
    elif name.endswith("/"):
        zi.external_attr = (0o040755 << 16) | 0x10
    else:
        zi.external_attr = 0o100644 << 16
    return zi


def write_zip(path, members, method=zipfile.ZIP_DEFLATED, comment=b""):
    """members: (name or ZipInfo, bytes) pairs, written in order."""
    with zipfile.ZipFile(path, "w", method) as zf:
        for name, data in members:
            zi = name if isinstance(name, zipfile.ZipInfo) else info(name, method=method)
            zf.writestr(zi, data)
        zf.comment = comment


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


# --- raw structure helpers -------------------------------------------------------------------------------

def end_record_offset(data):
    return data.rindex(b"PK\x05\x06")


def central_records(data):
    """Offsets of the central-directory records, in order."""
    eocd = end_record_offset(data)
    count = struct.unpack_from("<H", data, eocd + 10)[0]
    pos = struct.unpack_from("<I", data, eocd + 16)[0]
    out = []
    for _ in range(count):
        assert data[pos:pos + 4] == b"PK\x01\x02"
        out.append(pos)
        n, m, k = struct.unpack_from("<HHH", data, pos + 28)
        pos += 46 + n + m + k
    return out


def local_offset(data, record):
    return struct.unpack_from("<I", data, record + 42)[0]


def patch_sizes(path, index, compressed=None, uncompressed=None):
    """Sets the declared sizes of one entry in both its central record and its local header."""
    data = bytearray(open(path, "rb").read())
    rec = central_records(data)[index]
    loc = local_offset(data, rec)
    if compressed is not None:
        struct.pack_into("<I", data, rec + 20, compressed)
        struct.pack_into("<I", data, loc + 18, compressed)
    if uncompressed is not None:
        struct.pack_into("<I", data, rec + 24, uncompressed)
        struct.pack_into("<I", data, loc + 22, uncompressed)
    open(path, "wb").write(data)


# --- ordinary archives -----------------------------------------------------------------------------------

@case
def plain(out):
    write_zip(out, [(info("reports/"), b""), ("reports/report.html", TEXT), ("reports/style.css", b"body{}"),
                    ("META-INF/reportPackage.json", b'{"documentInfo":{}}')])


@case
def stored_and_deflated(out):
    with zipfile.ZipFile(out, "w") as zf:
        zf.writestr(info("a.html", method=zipfile.ZIP_STORED), TEXT)
        zf.writestr(info("b.html", method=zipfile.ZIP_DEFLATED), TEXT)
        zf.writestr(info("empty.txt", method=zipfile.ZIP_STORED), b"")


@case
def zip64(out):
    # With the limit at zero every size and offset goes through ZIP64 extra fields and the archive ends
    # with the ZIP64 end record and locator, as streaming writers produce.
    saved = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = 0
    try:
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr(info("reports/report.html"), TEXT)
            zf.writestr(info("reports/second.html"), TEXT * 2)
    finally:
        zipfile.ZIP64_LIMIT = saved
    assert b"PK\x06\x06" in open(out, "rb").read()


class Unseekable(io.RawIOBase):
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


@case
def data_descriptors(out):
    with open(out, "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr(info("report.html"), TEXT)
            with zf.open(info("streamed.css"), "w") as w:
                w.write(b"p { color: red }\n" * 50)


def tree(root, files):
    for name, data in files.items():
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)


@case
def infozip(out):
    with tempfile.TemporaryDirectory() as d:
        tree(d, {"reports/report.html": TEXT, "reports/img/logo.svg": b"<svg/>", "META-INF/catalog.xml": b"<c/>"})
        run(["zip", "-q", "-r", os.path.abspath(out), "reports", "META-INF"], cwd=d)


@case
def infozip_streamed(out):
    # Read from standard input and written to a pipe: sizes unknown in advance, so Info-ZIP writes ZIP64
    # local extra fields and data descriptors.
    with tempfile.TemporaryDirectory() as d:
        tree(d, {"report.html": TEXT})
        with open(out, "wb") as f:
            zipper = subprocess.Popen(["zip", "-q", "-", "report.html"], cwd=d, stdout=subprocess.PIPE)
            shutil.copyfileobj(zipper.stdout, f)
            assert zipper.wait() == 0


@case
def stored_zeros(out):
    # Stored, so far below the ratio; deflated, far above it.
    write_zip(out, [("zeros.bin", bytes(1 << 20))], method=zipfile.ZIP_STORED)


@case
def dos_made(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(info("REPORTS/", system=0, attr=0x10), b"")
        zf.writestr(info("REPORTS/REPORT.HTM", system=0, attr=0x20), TEXT)
        zf.writestr(info("REPORTS/READONLY.TXT", system=0, attr=0x21), b"read only")


@case
def unicode_names(out):
    write_zip(out, [("rapport/jaarrekening-\u00e9\u00e8.html", TEXT), ("\u65e5\u672c/\u5831\u544a.html", TEXT),
                    ("conference.txt", b"a stem that only begins with a device name"), (".hidden", b"dot")])


@case
def infozip_unicode(out):
    # Info-ZIP keeps the name in the local character set and adds a Unicode path extra field.
    with tempfile.TemporaryDirectory() as d:
        tree(d, {"caf\u00e9/r\u00e9sum\u00e9.html": TEXT})
        run(["zip", "-q", "-r", os.path.abspath(out), "caf\u00e9"], cwd=d,
            env=dict(os.environ, LC_ALL="C.UTF-8"))


@case
def with_comment(out):
    write_zip(out, [("report.html", TEXT)], comment=b"made for the tests")


SAME_FILES = {"report.html": TEXT, "sub/style.css": b"body { margin: 0 }\n" * 30, "sub/empty.txt": b""}


@case
def same_files_python(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        zf.writestr(info("report.html", mode=0o100755), SAME_FILES["report.html"])
        zf.writestr(info("sub/"), b"")
        zf.writestr(info("sub/style.css"), SAME_FILES["sub/style.css"])
        zf.writestr(info("sub/empty.txt", method=zipfile.ZIP_STORED), b"")
        zf.comment = b"a comment that the copy leaves out"


@case
def same_files_infozip(out):
    # Stored, with Info-ZIP's time and owner extra fields and the files' own times.
    with tempfile.TemporaryDirectory() as d:
        tree(d, SAME_FILES)
        os.utime(os.path.join(d, "report.html"), (1234567890, 1234567890))
        run(["zip", "-q", "-0", os.path.abspath(out), "report.html", "sub/style.css", "sub/empty.txt"], cwd=d)


@case
def empty_archive(out):
    write_zip(out, [])


@case
def only_directories(out):
    write_zip(out, [(info("a/"), b""), (info("a/b/"), b"")])


@case
def xbri_package(out):
    write_zip(out, [(info("package/"), b""),
                    ("package/META-INF/reportPackage.json",
                     b'{"documentInfo":{"documentType":"https://xbrl.org/report-package/2023/xbri"}}'),
                    ("package/reports/report.xhtml", TEXT)])


def many(out, n):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as zf:
        for i in range(n):
            zf.writestr(info("f/%05d.txt" % i, method=zipfile.ZIP_STORED), b"")


@case
def entries_20000(out):
    many(out, 20000)


@case
def dir_and_file_below(out):
    write_zip(out, [(info("a/"), b""), ("a/b.txt", b"b")])


# --- hostile archives ------------------------------------------------------------------------------------

def one_name(name):
    def build(out):
        write_zip(out, [("ok.txt", b"ok"), (name, b"x")])
    return build


for _case, _name in {
    "traversal": "../evil.txt",
    "traversal_inner": "reports/../../evil.txt",
    "absolute": "/etc/passwd",
    "double_slash": "reports//report.html",
    "dot_component": "./report.html",
    "device_con": "con.txt",
    "device_nul_upper": "reports/NUL",
    "device_com_mixed": "Com1.xml",
    "device_superscript": "lpt\u00b9.txt",
    "device_trailing_space_stem": "aux .txt",
    "colon": "c:evil.txt",
    "trailing_dot": "reports/report.",
    "trailing_space": "reports /report.html",
    "right_to_left_override": "report\u202elmth.exe",
    "backslash": "reports\\report.html",
    "control_character": "rep\x01ort.html",
    "zero_width_space": "re\u200bport.html",
    "fullwidth_slash": "reports\uff0freport.html",
}.items():
    CASES[_case] = one_name(_name)


@case
def nul_in_name(out):
    # A reader that stops names at the NUL would see "report.html".
    write_zip(out, [("report.html\x01.exe", TEXT)])
    data = open(out, "rb").read().replace(b"report.html\x01.exe", b"report.html\x00.exe")
    open(out, "wb").write(data)


@case
def case_duplicate(out):
    write_zip(out, [("Report.html", TEXT), ("report.HTML", TEXT)])


@case
def nfc_duplicate(out):
    write_zip(out, [("caf\u00e9.html", TEXT), ("cafe\u0301.html", TEXT)])


@case
def directory_and_file_same_name(out):
    write_zip(out, [(info("x/"), b""), ("x", b"file")])


@case
def raw_duplicate(out):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        write_zip(out, [("report.html", TEXT), ("report.html", TEXT)])


@case
def file_used_as_directory(out):
    write_zip(out, [("a", b"file"), ("a/b.txt", b"below a file")])


@case
def symlink_mode(out):
    write_zip(out, [("ok.txt", b"ok"), (info("link", mode=0o120777), b"/etc/passwd")])


@case
def symlink_infozip(out):
    with tempfile.TemporaryDirectory() as d:
        tree(d, {"report.html": TEXT})
        os.symlink("/etc/passwd", os.path.join(d, "link"))
        run(["zip", "-q", "-y", os.path.abspath(out), "report.html", "link"], cwd=d)


@case
def pipe_mode(out):
    write_zip(out, [(info("fifo", mode=0o010644), b"")])


@case
def device_mode(out):
    write_zip(out, [(info("disk", mode=0o060644), b"")])


@case
def encrypted_infozip(out):
    with tempfile.TemporaryDirectory() as d:
        tree(d, {"report.html": TEXT})
        run(["zip", "-q", "-P", "secret", os.path.abspath(out), "report.html"], cwd=d)


@case
def bzip2(out):
    write_zip(out, [("report.html", TEXT)], method=zipfile.ZIP_BZIP2)


@case
def lzma(out):
    write_zip(out, [("report.html", TEXT)], method=zipfile.ZIP_LZMA)


STUB = b"MZ" + b"\x90" * 4094  # stands in for a self-extractor program


@case
def self_extractor(out):
    body = io.BytesIO()
    write_zip(body, [("report.html", TEXT)])
    open(out, "wb").write(STUB + body.getvalue())


@case
def self_extractor_adjusted(out):
    # Info-ZIP's -A moves every offset past the stub, so the archive reads as if it began at zero.
    with tempfile.TemporaryDirectory() as d:
        tree(d, {"report.html": TEXT})
        inner = os.path.join(d, "inner.zip")
        run(["zip", "-q", inner, "report.html"], cwd=d)
        open(out, "wb").write(STUB + open(inner, "rb").read())
        run(["zip", "-q", "-A", os.path.abspath(out)])


@case
def concatenated(out):
    # Two archives one after the other: the second one's end record is found, with data before it.
    first, second = io.BytesIO(), io.BytesIO()
    write_zip(first, [("first.html", TEXT)])
    write_zip(second, [("second.html", TEXT)])
    open(out, "wb").write(first.getvalue() + second.getvalue())


@case
def concatenated_adjusted(out):
    concatenated(out)
    run(["zip", "-q", "-A", os.path.abspath(out)])


@case
def declares_much_larger(out):
    # 1,000 bytes deflated, declared as 200,000.
    write_zip(out, [("report.html", TEXT[:1000])])
    patch_sizes(out, 0, uncompressed=200000)


@case
def declares_one_byte_more(out):
    write_zip(out, [("report.html", TEXT[:1000])])
    patch_sizes(out, 0, uncompressed=1001)


@case
def declares_smaller(out):
    write_zip(out, [("report.html", TEXT[:1000])])
    patch_sizes(out, 0, uncompressed=10)


@case
def stored_declares_smaller(out):
    write_zip(out, [("report.html", TEXT[:1000])], method=zipfile.ZIP_STORED)
    patch_sizes(out, 0, compressed=10, uncompressed=10)


@case
def ratio_bomb(out):
    write_zip(out, [("zeros.bin", bytes(50 << 20))])


@case
def measured_bomb(out):
    # Declared sizes that pass, data that inflates to far more than 100 times the file.
    write_zip(out, [("zeros.bin", bytes(30 << 20))])
    patch_sizes(out, 0, uncompressed=1000)


@case
def honest_then_lying(out):
    write_zip(out, [("first.bin", bytes(2 << 20)), ("second.bin", bytes(2 << 20))])
    patch_sizes(out, 1, uncompressed=1000)


@case
def entries_20001(out):
    many(out, 20001)


@case
def count_lowered(out):
    # The end record counts one record fewer than the directory holds.
    write_zip(out, [("a.txt", b"a"), ("b.txt", b"b"), ("c.txt", b"c")])
    data = bytearray(open(out, "rb").read())
    eocd = end_record_offset(data)
    struct.pack_into("<HH", data, eocd + 8, 2, 2)
    open(out, "wb").write(data)


@case
def truncated(out):
    write_zip(out, [("report.html", TEXT), ("second.html", TEXT)])
    data = open(out, "rb").read()
    open(out, "wb").write(data[:len(data) // 2])


@case
def crc_mismatch(out):
    write_zip(out, [("report.html", TEXT)], method=zipfile.ZIP_STORED)
    data = bytearray(open(out, "rb").read())
    data[30 + len("report.html") + 5] ^= 0xFF
    open(out, "wb").write(data)


@case
def empty_entry_crc(out):
    # An empty stored file whose CRC-32 fields (central record and local header) are not the CRC-32 of no
    # bytes, which is 0. (libzip checks the CRC-32 of a deflated empty entry, whose data is not empty.)
    write_zip(out, [("report.html", TEXT), ("empty.txt", b"")], method=zipfile.ZIP_STORED)
    data = bytearray(open(out, "rb").read())
    rec = central_records(data)[1]
    struct.pack_into("<I", data, rec + 16, 0x1234ABCD)
    struct.pack_into("<I", data, local_offset(data, rec) + 14, 0x1234ABCD)
    open(out, "wb").write(data)


@case
def bad_local_header(out):
    write_zip(out, [("a.html", TEXT), ("b.html", TEXT)])
    data = bytearray(open(out, "rb").read())
    second = local_offset(data, central_records(data)[1])
    data[second:second + 4] = b"XXXX"
    open(out, "wb").write(data)


@case
def not_a_zip(out):
    open(out, "wb").write(b"PK\x03\x04" + os.urandom(2000))


def main():
    outdir = sys.argv[1]
    names = sys.argv[2:] or sorted(CASES)
    os.makedirs(outdir, exist_ok=True)
    for name in names:
        CASES[name](os.path.join(outdir, name + ".zip"))


if __name__ == "__main__":
    main()
