"""The taxonomy files a report needs, where they are, and the concept labels they give.

The generator reads only what the viewer uses: the schemas reached from the report's schema references
(through their imports and includes), which declare the report's concepts, and the label linkbases those
schemas refer to, in Dutch and English. Presentation, calculation, definition, reference and formula
linkbases are not read, and nothing is validated. The schemas of the XBRL specifications themselves
(instance, linkbase, dimensions, the type registries, LEI), which declare no concept of a report and no
label, are known without being read.

A file is looked for, in this order, in the report package (through its own catalog), in the given
taxonomy packages (through their catalogs, or by host and path when a package has no catalog), in the
cache directory (under its cache path), and in proxy mode on the network (stored into the cache). A file
found nowhere is missing; what it would have led to is not known until it is there, which is why the
application fetches what is missing and asks again.
"""

import os
import posixpath
import re
import urllib.parse
import xml.etree.ElementTree as ET

from . import archive, cache_paths, errors, files

XS = "{http://www.w3.org/2001/XMLSchema}"
LINK = "{http://www.xbrl.org/2003/linkbase}"
XLINK = "{http://www.w3.org/1999/xlink}"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
CATALOG = "{urn:oasis:names:tc:entity:xmlns:xml:catalog}"

LABEL_ROLE = "http://www.xbrl.org/2003/role/label"
LABEL_LINKBASE_REF = "http://www.xbrl.org/2003/role/labelLinkbaseRef"
LANGUAGES = ("nl", "en")

_SPECIFICATION_HOSTS = {"www.xbrl.org", "xbrl.org"}
_LANGUAGE_SUFFIX = re.compile(r"[-_]([a-z]{2})\.xml$", re.IGNORECASE)


def is_specification_schema(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or (parts.hostname or "") not in _SPECIFICATION_HOSTS:
        return False
    segments = parts.path.lstrip("/").split("/")
    first = segments[0] if segments else ""
    return (len(first) == 4 and first.isdigit()) or first in ("dtr", "lrr", "utr") or parts.path.startswith(
        "/taxonomy/int/lei/"
    )


def _is_label_linkbase(href, role):
    """Whether a linkbase reference leads to concept labels the viewer can use: a label linkbase by its
    role (or, without a role, by its name), unless its name marks it as one of another language."""
    name = posixpath.basename(urllib.parse.urlsplit(href).path).lower()
    if role:
        if role != LABEL_LINKBASE_REF:
            return False
    elif "lab" not in name:
        return False
    match = _LANGUAGE_SUFFIX.search(name)
    return not match or match.group(1) in LANGUAGES


def _xml(data):
    try:
        return ET.fromstring(data)
    except (ET.ParseError, ValueError):
        return None


# ---- Packages -------------------------------------------------------------------------------------------


class Catalog:
    """The address rewrites of a package: its META-INF/catalog.xml at the top or one folder down. A
    package without one is searched by host and path below its top folder."""

    def __init__(self, zipped):
        self.zip = zipped
        self.rewrites = []
        self.top = ""
        catalogs = sorted(
            (n for n in zipped.names() if n.endswith("META-INF/catalog.xml") and n.count("/") <= 2), key=len
        )
        if catalogs:
            name = catalogs[0]
            self.top = name[: -len("META-INF/catalog.xml")]
            root = _xml(zipped.read(name))
            if root is not None:
                base = posixpath.dirname(name)
                for element in root.iter():
                    if element.tag in (CATALOG + "rewriteURI", CATALOG + "rewriteSystem"):
                        start = element.get("uriStartString") or element.get("systemIdStartString")
                        prefix = element.get("rewritePrefix")
                        if start and prefix is not None:
                            target = posixpath.normpath(posixpath.join(base, prefix))
                            if target.startswith("..") or target.startswith("/"):
                                continue
                            target = "" if target == "." else target + "/"
                            self.rewrites.append((start, target))
            self.rewrites.sort(key=lambda r: -len(r[0]))
        else:
            tops = {n.split("/", 1)[0] + "/" for n in zipped.names() if "/" in n}
            self.top = tops.pop() if len(tops) == 1 else ""
        self.has_catalog = bool(catalogs)

    def member(self, url):
        """The archive member that holds the address, or None."""
        for start, target in self.rewrites:
            if url.startswith(start):
                rest = urllib.parse.unquote(url[len(start):])
                name = posixpath.normpath(target + rest) if rest else None
                if name and not name.startswith("..") and self.zip.has(name):
                    return name
        if not self.has_catalog:
            parts = urllib.parse.urlsplit(url)
            if parts.hostname:
                name = self.top + parts.hostname + urllib.parse.unquote(parts.path)
                if self.zip.has(name):
                    return name
        return None


class TaxonomyPackage(Catalog):
    """A taxonomy package given by the application; one that cannot be opened or read is not a valid
    package."""

    def __init__(self, path):
        try:
            zipped = archive.Zip(path, errors.TAXONOMY_DOWNLOAD_FAILED, "a taxonomy package")
        except errors.Failure as failure:
            if failure.code == errors.PROCESSING_FAILED:
                raise errors.Failure(errors.TAXONOMY_DOWNLOAD_FAILED, "a taxonomy package cannot be read")
            raise
        super().__init__(zipped)


# ---- Finding and reading files --------------------------------------------------------------------------


class Resources:
    """Locates files by address: report package, taxonomy packages, cache directory, then (proxy mode)
    the network through `fetcher`."""

    def __init__(self, report_zip, taxonomy_packages, cache_dir, fetcher=None):
        self.report_catalog = Catalog(report_zip) if report_zip is not None else None
        self.report_zip = report_zip
        self.packages = [TaxonomyPackage(p) for p in taxonomy_packages]
        self.cache_dir = cache_dir
        self.fetcher = fetcher

    def close(self):
        for package in self.packages:
            package.zip.close()

    def load(self, url, reference):
        """The bytes of the file, or None when it is found nowhere. `reference` is the address as the
        report or taxonomy wrote it, which names a file that has no absolute address."""
        if url.startswith(archive.PACKAGE_URL):
            name = urllib.parse.unquote(url[len(archive.PACKAGE_URL):])
            if self.report_zip is not None and self.report_zip.has(name):
                return self.report_zip.read(name)
            return self._from_cache(reference)
        if url.startswith(archive.DOCUMENT_URL):
            return self._from_cache(reference)
        if self.report_catalog is not None:
            name = self.report_catalog.member(url)
            if name is not None:
                return self.report_zip.read(name)
        for package in self.packages:
            name = package.member(url)
            if name is not None:
                return package.zip.read(name)
        data = self._from_cache(url)
        if data is None and self.fetcher is not None:
            data = self.fetcher.fetch(url)
            if data is not None:
                self._store(url, data)
        return data

    def _cache_file(self, address):
        if not self.cache_dir:
            return None
        return os.path.join(self.cache_dir, *cache_paths.cache_path(address).split("/"))

    def _from_cache(self, address):
        path = self._cache_file(address)
        if path is None:
            return None
        try:
            with open(path, "rb") as f:
                return f.read()
        except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
            return None
        except OSError as e:
            raise errors.from_os_error(e, "read the cache directory")

    def _store(self, url, data):
        path = self._cache_file(url)
        if path is None:
            return
        files.write_replacing(path, data, "store a fetched file in the cache directory")


# ---- Discovery ------------------------------------------------------------------------------------------


class Taxonomy:
    """What discovery found: the missing files, and the labels of concepts by Clark name and language."""

    def __init__(self):
        self.missing = []
        self.labels = {}
        self.schemas_read = 0
        self.label_linkbases_read = 0


def missing_entry(url, reference):
    address = url if urllib.parse.urlsplit(url).scheme in ("http", "https") else reference
    return {"cachePath": cache_paths.cache_path(address), "url": address}


def discover(resources, references, wanted):
    """Follows the schema references (pairs of the absolute address and the address as written) through
    the schemas and label linkbases. `wanted` holds the Clark names whose labels are kept."""
    result = Taxonomy()
    queue = [(url, reference, "schema") for url, reference in references]
    seen = set()
    concept_ids = {}  # schema address -> {id: Clark name}
    raw_labels = []  # (schema address, id, language, role, text)
    missing_seen = set()
    while queue:
        url, reference, kind = queue.pop(0)
        url = url.split("#", 1)[0]
        if url in seen:
            continue
        seen.add(url)
        if kind == "schema" and is_specification_schema(url):
            continue
        data = resources.load(url, reference)
        if data is None:
            entry = missing_entry(url, reference)
            if entry["url"] not in missing_seen:
                missing_seen.add(entry["url"])
                result.missing.append(entry)
            continue
        root = _xml(data)
        if root is None:
            continue
        if kind == "schema":
            result.schemas_read += 1
            ids = concept_ids.setdefault(url, {})
            _read_schema(root, url, ids, queue)
            for linkbase in root.iter(LINK + "linkbase"):
                _read_labels(linkbase, url, raw_labels)
        else:
            result.label_linkbases_read += 1
            _read_labels(root, url, raw_labels)
    for schema_url, element_id, language, role, text in raw_labels:
        clark = concept_ids.get(schema_url, {}).get(element_id)
        if clark is None or clark not in wanted:
            continue
        by_language = result.labels.setdefault(clark, {})
        current = by_language.get(language)
        if current is None or (role == LABEL_ROLE and current[0] != LABEL_ROLE):
            by_language[language] = (role, text)
    result.labels = {c: {lang: t for lang, (_, t) in by.items()} for c, by in result.labels.items()}
    return result


def entry_points(resources, references):
    """The taxonomy entry points of a report: every schema reference as written, in order; and where a
    reference names a schema that the report package holds itself (a filing's extension taxonomy), the
    schemas outside the package that it builds on, found by following the imports and includes of the
    package's own schemas. Only the report package is read; the XBRL specifications' schemas are left out."""
    points = []
    listed = set()

    def add(point):
        if point not in listed:
            listed.add(point)
            points.append(point)

    for _, reference in references:
        add(reference)
    queue = list(references)
    seen = set()
    while queue:
        url, reference = queue.pop(0)
        url = url.split("#", 1)[0]
        if url in seen or is_specification_schema(url):
            continue
        seen.add(url)
        data = resources.load(url, reference)
        if data is None:
            if urllib.parse.urlsplit(url).scheme in ("http", "https"):
                add(url)
            continue
        root = _xml(data)
        if root is None:
            continue
        for child in root:
            if child.tag in (XS + "import", XS + "include", XS + "redefine"):
                location = (child.get("schemaLocation") or "").strip()
                if location:
                    queue.append((urllib.parse.urljoin(url, location), location))
    return points


def _read_schema(root, url, ids, queue):
    namespace = root.get("targetNamespace") or ""
    for child in root:
        if child.tag == XS + "element":
            name, element_id = child.get("name"), child.get("id")
            if name and element_id:
                ids[element_id] = "{%s}%s" % (namespace, name) if namespace else name
        elif child.tag in (XS + "import", XS + "include", XS + "redefine"):
            location = child.get("schemaLocation")
            if location:
                location = location.strip()
                queue.append((urllib.parse.urljoin(url, location), location, "schema"))
    for ref in root.iter(LINK + "linkbaseRef"):
        href = (ref.get(XLINK + "href") or "").strip()
        if href and _is_label_linkbase(href, ref.get(XLINK + "role")):
            queue.append((urllib.parse.urljoin(url, href), href, "linkbase"))


def _read_labels(root, url, raw_labels):
    for link in root.iter(LINK + "labelLink"):
        locators = {}
        resources = {}
        arcs = []
        for child in link:
            label = child.get(XLINK + "label")
            if child.tag == LINK + "loc":
                href = child.get(XLINK + "href")
                if label and href:
                    locators.setdefault(label, []).append(urllib.parse.urljoin(url, href.strip()))
            elif child.tag == LINK + "label":
                language = (child.get(XML_LANG) or "").lower().split("-")[0]
                if label and language in LANGUAGES:
                    text = " ".join("".join(child.itertext()).split())
                    resources.setdefault(label, []).append((language, child.get(XLINK + "role") or LABEL_ROLE, text))
            elif child.tag == LINK + "labelArc":
                arcs.append((child.get(XLINK + "from"), child.get(XLINK + "to")))
        for source, target in arcs:
            for href in locators.get(source, ()):
                schema_url, _, element_id = href.partition("#")
                if not element_id:
                    continue
                for language, role, text in resources.get(target, ()):
                    raw_labels.append((schema_url, element_id, language, role, text))
