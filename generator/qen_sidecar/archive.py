"""The job's input: a report package (a ZIP archive) or a single report document, and the reports in it.

A report package holds its reports in a "reports" folder, at the top of the archive or one folder down
("<name>/reports/..."), usually beside "META-INF/reportPackage.json". A document directly in "reports" is
a report of its own; when "reports" holds no document directly, each folder in it is one report, made of
the documents at its top (several documents are one document set). Only reports with inline XBRL are
listed. A single document is its own report.

Damage to the input archive is INVALID_ARCHIVE; an input without an inline XBRL report is
NOT_AN_IXBRL_REPORT.
"""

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

    def read(self, name):
        info = self.infos[name]
        if info.file_size > MAX_MEMBER_BYTES:
            raise errors.Failure(self._damaged, "%s holds a member that is too large" % self._what)
        try:
            return self._zip.read(info)
        except OSError as e:
            raise errors.from_os_error(e, "read %s" % self._what)
        except _ZIP_ERRORS:
            raise errors.Failure(self._damaged, "%s is damaged" % self._what)

    def close(self):
        self._zip.close()


class Document:
    """One document of a report: where its bytes come from, its address for relative references and its
    file name in the viewer."""

    def __init__(self, name, base_url, output_name, loader):
        self.name = name
        self.base_url = base_url
        self.output_name = output_name
        self._loader = loader
        self._data = None
        self._text = None

    def data(self):
        if self._data is None:
            self._data = self._loader()
        return self._data

    def text(self):
        """(text, codec) of the document."""
        if self._text is None:
            self._text = ixbrl.decode(self.data())
        return self._text

    def is_ixbrl(self):
        return ixbrl.looks_like_ixbrl(self.text()[0])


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

        def load():
            try:
                with open(self.path, "rb") as f:
                    return f.read()
            except OSError as e:
                raise errors.from_os_error(e, "read the document")

        data = load()
        if is_html_name(name):
            output = name
        else:
            output = "report.xhtml" if _is_well_formed_xml(data) else "report.html"
        document = Document(name, DOCUMENT_URL + output, output, lambda: data)
        return Report(name, [document], None)

    def package_root(self):
        """The folder of the package's META-INF and reports: "" or "<name>/"."""
        roots = self._roots()
        return roots[0] if roots else ""

    def _roots(self):
        names = list(self.zip.names())
        candidates = [""] + sorted({n.split("/", 1)[0] + "/" for n in names if "/" in n})
        roots = []
        for root in candidates:
            if self.zip.has(root + "META-INF/reportPackage.json") or any(
                n.startswith(root + "reports/") for n in names
            ):
                roots.append(root)
        return roots

    def _package_reports(self):
        if self._package_reports_found is None:
            self._package_reports_found = self._find_package_reports()
        return self._package_reports_found

    def _find_package_reports(self):
        names = sorted(self.zip.names())
        reports = []
        for root in self._roots():
            manifest = root + "META-INF/reportPackage.json"
            if self.zip.has(manifest):
                try:
                    json.loads(self.zip.read(manifest).decode("utf-8-sig"))
                except (UnicodeDecodeError, ValueError):
                    raise errors.Failure(errors.INVALID_ARCHIVE, "the package's reportPackage.json is not JSON")
            base = root + "reports/"
            inside = [n[len(base):] for n in names if n.startswith(base)]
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
        return Document(name, package_url(name), posixpath.basename(name), lambda: self.zip.read(name))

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


def _is_well_formed_xml(data):
    parser = xml.parsers.expat.ParserCreate()
    try:
        parser.Parse(data, True)
        return True
    except xml.parsers.expat.ExpatError:
        return False
