"""The job's input: a report package (a ZIP archive) or a single report document, and the reports in it.

A report package holds its reports in a "reports" folder, at the top of the archive or one folder down
("<name>/reports/..."), usually beside "META-INF/reportPackage.json". A document directly in "reports" is
a report of its own; when "reports" holds no document directly, each folder in it is one report, made of
the documents at its top (several documents are one document set). Only reports with inline XBRL are
listed. A single document is its own report.

Damage to the input archive is INVALID_ARCHIVE; an input without an inline XBRL report is
NOT_AN_IXBRL_REPORT.
"""

import codecs
import json
import os
import posixpath
import urllib.parse
import xml.parsers.expat
import zipfile
import zlib

from . import errors, ixbrl

HTML_EXTENSIONS = (".xhtml", ".html", ".htm")
# Largest member read into memory: far above any real report or taxonomy file.
MAX_MEMBER_BYTES = 512 * 1024 * 1024
# Largest report document read: real filings are a few megabytes, the largest a few tens.
MAX_DOCUMENT_BYTES = 256 * 1024 * 1024
# The pieces in which a document is read when only its start matters.
_CHUNK = 1 << 20

_ZIP_ERRORS = (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError, ValueError)


def is_html_name(name):
    return name.lower().endswith(HTML_EXTENSIONS)


def is_zip_file(path):
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError as e:
        raise errors.from_os_error(e, "read the input")
    return head in (b"PK\x03\x04", b"PK\x05\x06")


def safe_relative(name):
    """Whether an archive name is a plain relative path that can be written below a directory."""
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        return False
    return all(part not in ("", ".", "..") for part in name.split("/"))


class Zip:
    """A ZIP archive read member by member; `damaged` is the error code of a damaged archive."""

    def __init__(self, path, damaged, what):
        self.path = path
        self._damaged = damaged
        self._what = what
        try:
            self._zip = zipfile.ZipFile(path)
            self.infos = {}
            for info in self._zip.infolist():
                if not info.is_dir():
                    self.infos.setdefault(info.filename, info)
        except OSError as e:
            raise errors.from_os_error(e, "read %s" % what)
        except _ZIP_ERRORS:
            raise errors.Failure(damaged, "%s is not a readable ZIP archive" % what)

    def names(self):
        return self.infos.keys()

    def has(self, name):
        return name in self.infos

    def size(self, name):
        return self.infos[name].file_size

    def read(self, name, limit=MAX_MEMBER_BYTES):
        info = self.infos[name]
        if info.file_size > limit:
            raise errors.Failure(self._damaged, "%s holds a member that is too large" % self._what)
        try:
            return self._zip.read(info)
        except OSError as e:
            raise errors.from_os_error(e, "read %s" % self._what)
        except _ZIP_ERRORS:
            raise errors.Failure(self._damaged, "%s is damaged" % self._what)

    def chunks(self, name):
        """The member's bytes in pieces, read as they are asked for."""
        try:
            with self._zip.open(self.infos[name]) as f:
                while True:
                    chunk = f.read(_CHUNK)
                    if not chunk:
                        return
                    yield chunk
        except OSError as e:
            raise errors.from_os_error(e, "read %s" % self._what)
        except _ZIP_ERRORS:
            raise errors.Failure(self._damaged, "%s is damaged" % self._what)

    def close(self):
        self._zip.close()


def _file_chunks(path):
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(_CHUNK)
                if not chunk:
                    return
                yield chunk
    except OSError as e:
        raise errors.from_os_error(e, "read the document")


class Document:
    """One document of a report: where its bytes come from, its address for relative references and its
    file name in the viewer. Nothing of it is kept in memory: `load` reads it whole when the viewer is
    built, `is_ixbrl` reads only as far as it needs."""

    def __init__(self, name, base_url, output_name, size, reader, chunks):
        self.name = name
        self.base_url = base_url
        self.output_name = output_name
        self.size = size
        self._reader = reader
        self._chunks = chunks
        self._is_ixbrl = None

    @property
    def xml(self):
        """Whether the viewer serves the document as XHTML (so a browser reads it as XML)."""
        return self.output_name.lower().endswith(".xhtml")

    def load(self):
        """(text, codec) of the whole document; a document above MAX_DOCUMENT_BYTES is refused."""
        if self.size > MAX_DOCUMENT_BYTES:
            raise errors.Failure(
                errors.PROCESSING_FAILED,
                "the report document %s is larger than %d MiB" % (posixpath.basename(self.name), MAX_DOCUMENT_BYTES >> 20),
            )
        data = self._reader()
        return ixbrl.decode(data)

    def is_ixbrl(self):
        if self._is_ixbrl is None:
            self._is_ixbrl = self._sniff()
        return self._is_ixbrl

    def _sniff(self):
        sniffer = ixbrl.IxbrlSniffer()
        decoder = None
        for chunk in self._chunks():
            if decoder is None:
                codec = ixbrl.sniff_codec(chunk[:4096])
                decoder = codecs.getincrementaldecoder(codec)("replace")
            if sniffer.feed(decoder.decode(chunk)):
                return True
        return False


class Report:
    def __init__(self, path, documents, folder):
        self.path = path
        self.documents = documents
        self.folder = folder  # the report's folder in the package, for the files beside it; None for a lone document


PACKAGE_URL = "file:///package/"
DOCUMENT_URL = "file:///document/"


def package_url(name):
    return PACKAGE_URL + urllib.parse.quote(name, safe="/")


class Input:
    """The opened input. `kind` is "package" or "document" by what the file is."""

    def __init__(self, path):
        self.path = path
        self._package_reports_found = None
        self._document_report_found = None
        if is_zip_file(path):
            self.kind = "package"
            self.zip = Zip(path, errors.INVALID_ARCHIVE, "the report package")
        else:
            self.kind = "document"
            self.zip = None

    def close(self):
        if self.zip is not None:
            self.zip.close()

    # -- reports

    def reports(self):
        """Every inline XBRL report of the input, in a stable order; NOT_AN_IXBRL_REPORT when there is
        none."""
        if self.kind == "document":
            reports = [self._document_report()]
        else:
            reports = self._package_reports()
        found = [r for r in reports if any(d.is_ixbrl() for d in r.documents)]
        if not found:
            raise errors.Failure(errors.NOT_AN_IXBRL_REPORT, "the input holds no inline XBRL report")
        return found

    def report(self, report_path):
        """The report named by an inspect reply's path. A lone document is its own report whatever the
        path says."""
        if self.kind == "document":
            report = self._document_report()
            if not any(d.is_ixbrl() for d in report.documents):
                raise errors.Failure(errors.NOT_AN_IXBRL_REPORT, "the document is not an inline XBRL report")
            return report
        for report in self._package_reports():
            if report.path == report_path:
                if not any(d.is_ixbrl() for d in report.documents):
                    raise errors.Failure(errors.NOT_AN_IXBRL_REPORT, "the report holds no inline XBRL")
                return report
        raise errors.Failure(errors.PROCESSING_FAILED, "the package has no report at that path")

    def _document_report(self):
        if self._document_report_found is None:
            self._document_report_found = self._read_document_report()
        return self._document_report_found

    def _read_document_report(self):
        name = os.path.basename(self.path) or "report"
        try:
            size = os.stat(self.path).st_size
        except OSError as e:
            raise errors.from_os_error(e, "read the document")

        def load():
            try:
                with open(self.path, "rb") as f:
                    return f.read()
            except OSError as e:
                raise errors.from_os_error(e, "read the document")

        if is_html_name(name):
            output = name
        else:
            output = "report.xhtml" if _is_well_formed_xml(self.path) else "report.html"
        document = Document(name, DOCUMENT_URL + output, output, size, load, lambda: _file_chunks(self.path))
        return Report(name, [document], None)

    def _package_layout(self):
        """The package's roots ("" or "<name>/": the folders of a META-INF/reportPackage.json or a
        reports folder) in order, each with the names below its reports folder: one pass over the
        archive's names."""
        roots = {}
        for name in self.zip.names():
            head, slash, rest = name.partition("/")
            for root, inside in (("", name), (head + "/", rest if slash else None)):
                if inside is None:
                    continue
                if inside.startswith("reports/"):
                    roots.setdefault(root, []).append(inside[len("reports/"):])
                elif inside == "META-INF/reportPackage.json":
                    roots.setdefault(root, [])
        return [(root, sorted(roots[root])) for root in sorted(roots, key=lambda r: (r != "", r))]

    def _package_reports(self):
        if self._package_reports_found is None:
            self._package_reports_found = self._find_package_reports()
        return self._package_reports_found

    def _find_package_reports(self):
        reports = []
        for root, inside in self._package_layout():
            manifest = root + "META-INF/reportPackage.json"
            if self.zip.has(manifest):
                try:
                    json.loads(self.zip.read(manifest, limit=1 << 20).decode("utf-8-sig"))
                except (UnicodeDecodeError, ValueError, RecursionError):
                    raise errors.Failure(errors.INVALID_ARCHIVE, "the package's reportPackage.json is not JSON")
            base = root + "reports/"
            direct = [n for n in inside if "/" not in n and is_html_name(n)]
            if direct:
                for n in direct:
                    reports.append(Report(base + n, [self._package_document(base + n)], base))
                continue
            folders = {}
            for n in inside:
                if n.count("/") == 1 and is_html_name(n):
                    folders.setdefault(n.split("/", 1)[0], []).append(base + n)
            for folder in sorted(folders):
                documents = [self._package_document(n) for n in sorted(folders[folder])]
                path = documents[0].name if len(documents) == 1 else base + folder + "/"
                reports.append(Report(path, documents, base + folder + "/"))
        return reports

    def _package_document(self, name):
        return Document(name, package_url(name), posixpath.basename(name), self.zip.size(name),
                        lambda: self.zip.read(name, MAX_DOCUMENT_BYTES), lambda: self.zip.chunks(name))

    def report_assets(self, report):
        """(archive name, relative name) of the files beside the report's documents that the viewer
        copies: everything below the report's folder except other reports' documents at its top."""
        if report.folder is None:
            return []
        own = {d.name for d in report.documents}
        assets = []
        for name in sorted(self.zip.names()):
            if not name.startswith(report.folder) or name in own:
                continue
            relative = name[len(report.folder):]
            if "/" not in relative and is_html_name(relative):
                continue
            if safe_relative(relative):
                assets.append((name, relative))
        return assets


def _is_well_formed_xml(path):
    parser = xml.parsers.expat.ParserCreate()
    try:
        with open(path, "rb") as f:
            parser.ParseFile(f)
        return True
    except xml.parsers.expat.ExpatError:
        return False
    except OSError as e:
        raise errors.from_os_error(e, "read the document")
