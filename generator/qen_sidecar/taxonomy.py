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

import collections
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


# Most address rewrites one catalog may hold; real catalogs hold a handful.
MAX_REWRITES = 10_000


class Catalog:
    """The address rewrites of a package: its META-INF/catalog.xml at the top or one folder down. A
    package without one is searched by host and path below its top folder. Rewrites are found by the
    start of an address up to each "/", so a lookup costs the length of the address, not the number of
    rewrites."""

    def __init__(self, zipped):
        self.zip = zipped
        self._rewrites = {}  # start of address ending in "/" -> target folder
        self._other_rewrites = []  # (start, target) of starts that do not end in "/", longest first
        self.top = ""
        catalogs = []
        tops = set()
        for n in zipped.names():
            if n.endswith("META-INF/catalog.xml") and n.count("/") <= 2:
                catalogs.append(n)
            if "/" in n and len(tops) < 2:
                tops.add(n.split("/", 1)[0] + "/")
        catalogs.sort(key=lambda n: (len(n), n))
        if catalogs:
            name = catalogs[0]
            self.top = name[: -len("META-INF/catalog.xml")]
            root = _xml(zipped.read(name))
            if root is not None:
                base = posixpath.dirname(name)
                count = 0
                for element in root.iter():
                    if element.tag not in (CATALOG + "rewriteURI", CATALOG + "rewriteSystem"):
                        continue
                    start = element.get("uriStartString") or element.get("systemIdStartString")
                    prefix = element.get("rewritePrefix")
                    if not start or prefix is None:
                        continue
                    count += 1
                    if count > MAX_REWRITES:
                        break
                    target = posixpath.normpath(posixpath.join(base, prefix))
                    if target.startswith("..") or target.startswith("/"):
                        continue
                    target = "" if target == "." else target + "/"
                    if start.endswith("/"):
                        self._rewrites.setdefault(start, target)
                    else:
                        self._other_rewrites.append((start, target))
            self._other_rewrites.sort(key=lambda r: -len(r[0]))
        else:
            self.top = tops.pop() if len(tops) == 1 else ""
        self.has_catalog = bool(catalogs)

    def _rewrite_candidates(self, url):
        """(start, target) of the rewrites that apply to the address, longest start first."""
        candidates = []
        slash = url.rfind("/")
        while slash >= 0:
            target = self._rewrites.get(url[: slash + 1])
            if target is not None:
                candidates.append((url[: slash + 1], target))
            slash = url.rfind("/", 0, slash)
        candidates += [(start, target) for start, target in self._other_rewrites if url.startswith(start)]
        candidates.sort(key=lambda r: -len(r[0]))
        return candidates

    def member(self, url):
        """The archive member that holds the address, or None."""
        for start, target in self._rewrite_candidates(url):
            rest = urllib.parse.unquote(url[len(start):])
            name = posixpath.normpath(target + rest) if rest else None
            if name and not name.startswith("..") and not name.startswith("/") and self.zip.has(name):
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

    def locate(self, url, reference):
        """Where the file of an address lies, as (identity, reader): the identity names the file itself
        (the archive and member, or the cache file), so two addresses of one file are one file. None
        when it is not found without the network."""
        if url.startswith(archive.PACKAGE_URL):
            name = urllib.parse.unquote(url[len(archive.PACKAGE_URL):])
            if self.report_zip is not None and self.report_zip.has(name):
                return ("report", name), lambda: self.report_zip.read(name)
            return self._cached(reference)
        if url.startswith(archive.DOCUMENT_URL):
            return self._cached(reference)
        if self.report_catalog is not None:
            name = self.report_catalog.member(url)
            if name is not None:
                return ("report", name), lambda: self.report_zip.read(name)
        for index, package in enumerate(self.packages):
            name = package.member(url)
            if name is not None:
                return ("package", index, name), lambda package=package: package.zip.read(name)
        return self._cached(url)

    def load(self, url, reference):
        """(identity, bytes) of the file, fetched in proxy mode when it is found nowhere else; None when
        it is not found."""
        located = self.locate(url, reference)
        if located is not None:
            identity, read = located
            return identity, read()
        if self.fetcher is None:
            return None
        data = self.fetcher.fetch(url)
        if data is None:
            return None
        self._store(url, data)
        return ("cache", cache_paths.cache_path(url)), data

    def _cache_file(self, address):
        if not self.cache_dir:
            return None
        return os.path.join(self.cache_dir, *cache_paths.cache_path(address).split("/"))

    def _cached(self, address):
        path = self._cache_file(address)
        if path is None:
            return None
        if not os.path.isfile(path):
            return None

        def read():
            try:
                with open(path, "rb") as f:
                    return f.read(archive.MAX_MEMBER_BYTES + 1)[: archive.MAX_MEMBER_BYTES]
            except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
                return b""
            except OSError as e:
                raise errors.from_os_error(e, "read the cache directory")

        return ("cache", cache_paths.cache_path(address)), read

    def _store(self, url, data):
        if not self.cache_dir:
            return
        files.write_replacing(self.cache_dir, cache_paths.cache_path(url), data,
                              "store a fetched file in the cache directory")


# ---- Discovery ------------------------------------------------------------------------------------------


# Most files discovery reads, addresses it looks at, and label entries it keeps for one report: far
# above any real taxonomy (the Dutch sets read a few hundred files), low enough that a package whose
# references lead on for ever ends soon, with a clear error.
MAX_FILES = 20_000
MAX_ADDRESSES = 200_000
MAX_LABEL_ENTRIES = 2_000_000


def _too_many(what, limit):
    return errors.Failure(errors.PROCESSING_FAILED, "the taxonomy refers to more than %d %s" % (limit, what))


def normalise_url(url):
    """The address without its fragment, with the dots of its path resolved also where they are written
    as escapes ("%2e%2e"), so that every spelling of one address is one address."""
    url = url.split("#", 1)[0]
    parts = urllib.parse.urlsplit(url)
    if not parts.scheme or "%" not in parts.path and "/." not in parts.path:
        return url
    path = re.sub(r"%2[eE]", ".", parts.path)
    segments = []
    for segment in path.split("/"):
        if segment == "..":
            if len(segments) > 1:
                segments.pop()
        elif segment != ".":
            segments.append(segment)
    if path.endswith(("/.", "/..")):
        segments.append("")
    return urllib.parse.urlunsplit(parts._replace(path="/".join(segments)))


class Walk:
    """The addresses and files one walk over a taxonomy has met: each address once, each file once
    whatever address led to it, and no more than the caps allow."""

    def __init__(self, resources):
        self.resources = resources
        self.queue = collections.deque()
        self._addresses = set()
        self._files = set()
        self.identities = {}  # address -> identity of its file, for the addresses read

    def add(self, url, reference, kind=None):
        url = normalise_url(url)
        if url in self._addresses:
            return
        if len(self._addresses) >= MAX_ADDRESSES:
            raise _too_many("addresses", MAX_ADDRESSES)
        self._addresses.add(url)
        self.queue.append((url, reference, kind))

    def read(self, url, reference):
        """(identity, bytes) of a file not read before; None when it was read already or is not found
        (then `missing` is True)."""
        loaded = self.resources.load(url, reference)
        if loaded is None:
            return None, True
        identity, data = loaded
        self.identities[url] = identity
        if identity in self._files:
            return None, False
        if len(self._files) >= MAX_FILES:
            raise _too_many("files", MAX_FILES)
        self._files.add(identity)
        return (identity, data), False

    def identity(self, url):
        """The identity of the file an address names, without reading it; None when it is not found."""
        url = normalise_url(url)
        if url not in self.identities:
            located = self.resources.locate(url, url)
            self.identities[url] = located[0] if located is not None else None
        return self.identities[url]


class Taxonomy:
    """What discovery found: the missing files, the labels of concepts by Clark name and language, and
    the concepts the schemas read declare."""

    def __init__(self):
        self.missing = []
        self.labels = {}
        self.declared = set()
        self.schemas_read = 0
        self.label_linkbases_read = 0

    def no_label_reason(self, clark):
        """Why a concept has no Dutch or English label: "none" (its taxonomy has none), "unavailable"
        (its taxonomy was not found offline), "undeclared" (no schema read declares it)."""
        if clark in self.declared:
            return "none"
        return "unavailable" if self.missing else "undeclared"


def missing_entry(url, reference):
    address = url if urllib.parse.urlsplit(url).scheme in ("http", "https") else reference
    return {"cachePath": cache_paths.cache_path(address), "url": address}


def discover(resources, references, wanted):
    """Follows the schema references (pairs of the absolute address and the address as written) through
    the schemas and label linkbases. `wanted` holds the Clark names whose labels are kept."""
    result = Taxonomy()
    walk = Walk(resources)
    for url, reference in references:
        walk.add(url, reference, "schema")
    concept_ids = {}  # identity of a schema -> {id: Clark name}
    raw_labels = []  # (schema address, id, language, role, text)
    missing_seen = set()
    while walk.queue:
        url, reference, kind = walk.queue.popleft()
        if kind == "schema" and is_specification_schema(url):
            continue
        read, missing = walk.read(url, reference)
        if missing:
            entry = missing_entry(url, reference)
            if entry["url"] not in missing_seen:
                missing_seen.add(entry["url"])
                result.missing.append(entry)
            continue
        if read is None:
            continue
        identity, data = read
        root = _xml(data)
        if root is None:
            continue
        if kind == "schema":
            result.schemas_read += 1
            ids = concept_ids.setdefault(identity, {})
            _read_schema(root, url, ids, walk)
            result.declared.update(ids.values())
            for linkbase in root.iter(LINK + "linkbase"):
                _read_labels(linkbase, url, raw_labels)
        else:
            result.label_linkbases_read += 1
            _read_labels(root, url, raw_labels)
    for schema_url, element_id, language, role, text in raw_labels:
        clark = concept_ids.get(walk.identity(schema_url), {}).get(element_id)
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
    walk = Walk(resources)
    for url, reference in references:
        walk.add(url, reference)
    while walk.queue:
        url, reference, _ = walk.queue.popleft()
        if is_specification_schema(url):
            continue
        read, missing = walk.read(url, reference)
        if missing:
            if urllib.parse.urlsplit(url).scheme in ("http", "https"):
                add(url)
            continue
        if read is None:
            continue
        root = _xml(read[1])
        if root is None:
            continue
        for child in root:
            if child.tag in (XS + "import", XS + "include", XS + "redefine"):
                location = (child.get("schemaLocation") or "").strip()
                if location:
                    walk.add(urllib.parse.urljoin(url, location), location)
    return points


def _read_schema(root, url, ids, walk):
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
                walk.add(urllib.parse.urljoin(url, location), location, "schema")
    for ref in root.iter(LINK + "linkbaseRef"):
        href = (ref.get(XLINK + "href") or "").strip()
        if href and _is_label_linkbase(href, ref.get(XLINK + "role")):
            walk.add(urllib.parse.urljoin(url, href), href, "linkbase")


def _read_labels(root, url, raw_labels):
    for link in root.iter(LINK + "labelLink"):
        locators = {}
        resources = {}
        arcs = {}
        for child in link:
            label = child.get(XLINK + "label")
            if child.tag == LINK + "loc":
                href = child.get(XLINK + "href")
                if label and href:
                    locators.setdefault(label, {})[urllib.parse.urljoin(url, href.strip())] = None
            elif child.tag == LINK + "label":
                language = (child.get(XML_LANG) or "").lower().split("-")[0]
                if label and language in LANGUAGES:
                    text = " ".join("".join(child.itertext()).split())
                    resources.setdefault(label, []).append((language, child.get(XLINK + "role") or LABEL_ROLE, text))
            elif child.tag == LINK + "labelArc":
                arcs[(child.get(XLINK + "from"), child.get(XLINK + "to"))] = None
        for source, target in arcs:
            for href in locators.get(source, ()):
                schema_url, _, element_id = href.partition("#")
                if not element_id:
                    continue
                for language, role, text in resources.get(target, ()):
                    if len(raw_labels) >= MAX_LABEL_ENTRIES:
                        raise _too_many("labels", MAX_LABEL_ENTRIES)
                    raw_labels.append((schema_url, element_id, language, role, text))
