"""Writing the viewer: the report's documents with the viewer's marks and elements added, the viewer
script and style sheets, the facts as data, and the files beside the report (images, style sheets,
fonts).

A report may be a set of documents: contexts, units, continuations and the facts that hidden elements
show are looked up across the whole set, so a fact whose context is declared in another document of the
set has its period and entity, and a continuation in another document is marked as part of its fact.

Every document is written in UTF-8 (the application serves HTML as UTF-8), its encoding declarations
changed to say so; everything else in it stays as the author wrote it. No file of the package takes the
name of a viewer file, or of another file, in any case: on a volume that ignores case they would be one
file.
"""

import json
import os
import re
import unicodedata
import urllib.parse

from . import archive, files, ixbrl, transforms

WEB_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
SCRIPT = "brindle.js"
STYLE = "brindle.css"
PANEL_STYLE = "brindle-panel.css"
DATA = "brindle-data.json"
WEB_FILES = (SCRIPT, STYLE, PANEL_STYLE)
# Names the application adds when it finishes the viewer (its configuration and the branding style
# sheet), kept free as well.
FINISHING_FILES = ("brindle.config.json", "branding.css")

# Documents whose text stays in memory between reading the report and writing the viewer, together; a
# larger report is read again when it is written.
KEEP_TEXT_CHARACTERS = 64 * 1024 * 1024

_XML_DECLARATION_ENCODING = re.compile(r"""^\ufeff?\s*<\?xml[^>]*?encoding\s*=\s*["']([^"']*)["']""")


def head_markup(prefix):
    return '<{p}link rel="stylesheet" href="{style}"/><{p}script src="{script}" defer="defer"></{p}script>'.format(
        p=prefix, style=STYLE, script=SCRIPT
    )


def name_key(name):
    """A file name as a volume that ignores case and normalisation compares it."""
    return unicodedata.normalize("NFC", name).casefold()


def _omit_empty(record):
    """The record without its absent members: None, empty texts and lists, and false flags (a zero
    stays)."""
    return {
        k: v
        for k, v in record.items()
        if k in ("value",) or not (v is None or v is False or (isinstance(v, (str, list, dict)) and not v))
    }


def _mark(fact):
    return ' %s="%s" %s="%s"' % (ixbrl.FACT_ATTRIBUTE, fact.id, ixbrl.KIND_ATTRIBUTE, "n" if fact.numeric else "t")


class FactValue:
    """What the viewer shows of one fact: its value, the text as shown where that differs, and why a
    value could not be read."""

    __slots__ = ("cut", "note", "shown", "value")

    def __init__(self, fact, parts):
        self.cut = any(p.cut for p in parts)
        raw = "\n".join(p.text for p in parts)
        if len(raw) > ixbrl.MAX_TEXT:
            raw = raw[: ixbrl.MAX_TEXT]
            self.cut = True
        self.note = None
        self.shown = None
        if fact.numeric:
            self.shown = ixbrl.normalise_space(raw)
            self.value = self._number(fact)
        else:
            text = ixbrl.block_text(raw)
            self.value = text
            if fact.format:
                transformed = self._transform(fact, text)
                if transformed is not None:
                    self.value = transformed
                    self.shown = ixbrl.normalise_space(text)
        if fact.nil:
            self.value = ""
            self.note = None

    def _transform(self, fact, text):
        namespace, local = transforms.split_format(fact.format_clark or fact.format)
        if transforms.parser(namespace, local) is None:
            self.note = "unknown-format"
            return None
        value = transforms.transform(namespace, local, text)
        if value is None:
            self.note = "not-in-format"
        return value

    def _number(self, fact):
        shown = self.shown
        if fact.format:
            number = self._transform(fact, shown)
            if number is None:
                return shown
        else:
            number = shown
        value = transforms.scaled(number, fact.scale, fact.sign)
        if value is None:
            self.note = self.note or "not-a-number"
            return shown
        return value


class Assembled:
    """The scanned documents of one report, with the viewer's fact ids given and what the documents
    declare gathered across the set."""

    def __init__(self, report):
        self.report = report
        self.budget = ixbrl.TextBudget()
        self.scans = []  # (document, scanned, codec, text or None)
        self.contexts = {}
        self.units = {}
        self.continuations = {}
        kept = 0
        number = 0
        for index, document in enumerate(report.documents):
            text, codec = document.load()
            scanned = ixbrl.ScannedDocument(text, index, self.budget, xml=document.xml)
            for fact in scanned.facts:
                number += 1
                fact.id = "f%d" % number
            if kept + len(text) <= KEEP_TEXT_CHARACTERS:
                kept += len(text)
            else:
                text = None
            self.scans.append((document, scanned, codec, text))
            for source, target in ((scanned.contexts, self.contexts), (scanned.units, self.units),
                                   (scanned.continuations, self.continuations)):
                for key, value in source.items():
                    target.setdefault(key, value)
        self.facts = [fact for _, scanned, _, _ in self.scans for fact in scanned.facts]
        self.continuation_owner = {}
        self.values = {}
        for fact in self.facts:
            chain = self._chain(fact)
            for continuation in chain:
                self.continuation_owner.setdefault(continuation.id, fact)
            self.values[fact.id] = FactValue(fact, [fact.collected] + [c.collected for c in chain])
        self.by_ix_id = {}
        for fact in self.facts:
            if fact.ix_id:
                self.by_ix_id.setdefault(fact.ix_id, fact)

    def _chain(self, fact):
        """The continuations of a fact, in order, each once."""
        chain = []
        seen = set()
        ref = fact.continued_at
        while ref and ref not in seen and ref in self.continuations:
            seen.add(ref)
            continuation = self.continuations[ref]
            chain.append(continuation)
            ref = continuation.continued_at
        return chain

    def schema_references(self):
        """(absolute address, address as written) of every schema reference, in order, once each."""
        seen = set()
        references = []
        for document, scanned, _, _ in self.scans:
            for href in scanned.schema_refs:
                url = urllib.parse.urljoin(document.base_url, href).split("#", 1)[0]
                if url not in seen:
                    seen.add(url)
                    references.append((url, href))
        return references

    def concept_names(self):
        """The Clark names of every concept, dimension and member the facts use."""
        names = set()
        for fact in self.facts:
            if fact.clark:
                names.add(fact.clark)
        for context in self.contexts.values():
            for _, dimension_clark, _, member_clark, _ in context.dimensions:
                names.add(dimension_clark)
                if member_clark:
                    names.add(member_clark)
        names.discard(None)
        return names

    def title(self):
        for _, scanned, _, _ in self.scans:
            if scanned.title:
                return scanned.title
        return None

    def language(self):
        for _, scanned, _, _ in self.scans:
            if scanned.lang:
                return scanned.lang
        return None

    # -- the viewer's data

    def data(self, taxonomy):
        """The viewer's data: the report's facts and the concepts they use, with their labels (or why
        there are none) from `taxonomy` (what discovery found)."""
        concepts = {}

        def concept(qname, clark):
            if clark and clark not in concepts:
                labels = taxonomy.labels.get(clark)
                record = {"name": qname, "labels": labels or None}
                if not labels:
                    record["noLabel"] = taxonomy.no_label_reason(clark)
                concepts[clark] = _omit_empty(record)
            return clark

        facts = []
        for fact in self.facts:
            context = self.contexts.get(fact.context_ref)
            unit = self.units.get(fact.unit_ref) if fact.unit_ref else None
            dimensions = []
            if context is not None:
                for dimension, dimension_clark, member, member_clark, typed in context.dimensions:
                    dimensions.append(_omit_empty({
                        "dimension": dimension,
                        "dimensionKey": concept(dimension, dimension_clark),
                        "member": member,
                        "memberKey": concept(member, member_clark) if member else None,
                        "typed": typed,
                    }))
            value = self.values[fact.id]
            facts.append(_omit_empty({
                "id": fact.id,
                "doc": fact.document,
                "concept": fact.name,
                "key": concept(fact.name, fact.clark),
                "kind": fact.kind,
                "value": value.value,
                "shown": value.shown if value.shown != value.value else None,
                "valueNote": value.note,
                "textCut": value.cut,
                "context": fact.context_ref,
                "period": context.period() if context is not None else None,
                "entity": _omit_empty({"scheme": context.scheme, "identifier": context.identifier})
                if context is not None and context.identifier else None,
                "unit": unit.text() if unit is not None else fact.unit_ref,
                "decimals": fact.decimals,
                "precision": fact.precision,
                "scale": fact.scale,
                "format": fact.format,
                "sign": fact.sign,
                "dimensions": dimensions,
                "hidden": fact.hidden,
                "nil": fact.nil,
                "ixId": fact.ix_id,
            }))
        documents = [_omit_empty({"file": document.output_name, "title": scanned.title})
                     for document, scanned, _, _ in self.scans]
        return _omit_empty({
            "language": self.language(),
            "title": self.title(),
            "documents": documents,
            "concepts": concepts,
            "facts": facts,
            "taxonomyMissing": [m["url"] for m in taxonomy.missing],
        })

    # -- the documents as the viewer writes them

    def inserts(self, index, scanned):
        """Position -> text of the marks and viewer elements of one document."""
        inserts = {}
        for position, fact in scanned.marks:
            inserts.setdefault(position, _mark(fact))
        for position, continuation in scanned.continuation_marks:
            owner = self.continuation_owner.get(continuation.id)
            if owner is not None:
                inserts.setdefault(position, _mark(owner))
        for position, ix_id in scanned.hidden_refs:
            fact = self.by_ix_id.get(ix_id)
            if fact is not None:
                inserts.setdefault(position, _mark(fact))
        head_at, prefix = scanned.head_insert()
        inserts[head_at] = inserts.get(head_at, "") + head_markup(prefix)
        return inserts

    def document_chunks(self, index):
        """The bytes of one document as the viewer writes it, in pieces."""
        document, scanned, codec, text = self.scans[index]
        if text is None:
            text, codec = document.load()
        replacements = []
        if codec not in ("utf-8", "utf-8-sig"):
            match = _XML_DECLARATION_ENCODING.match(text[:1024])
            if match:
                replacements.append((match.start(1), match.end(1), "utf-8"))
            for start, end in scanned.encoding_spans:
                replacements.append((start, end, "utf-8"))
            codec = "utf-8"
        for piece in ixbrl.rewrite(text, self.inserts(index, scanned), replacements):
            yield ixbrl.encode(piece, codec)


class Names:
    """The file names taken in the viewer, compared as a volume that ignores case would: a name is free
    when no file has it and no folder has it, and none of its folders is a file."""

    def __init__(self, reserved):
        self._files = set()
        self._folders = set()
        for name in reserved:
            self.take(name)

    def free(self, relative):
        key = name_key(relative)
        if key in self._files or key in self._folders:
            return False
        parts = key.split("/")
        return not any("/".join(parts[:i]) in self._files for i in range(1, len(parts)))

    def take(self, relative):
        key = name_key(relative)
        self._files.add(key)
        parts = key.split("/")
        for i in range(1, len(parts)):
            self._folders.add("/".join(parts[:i]))


def _unique_document_name(names, name):
    if names.free(name):
        return name
    stem, dot, extension = name.rpartition(".")
    for number in range(2, 10000):
        candidate = "%s-%d.%s" % (stem, number, extension) if dot else "%s-%d" % (name, number)
        if names.free(candidate):
            return candidate
    raise ValueError("no free document name")


def build(input_file, assembled, taxonomy):
    """The viewer's files, relative with "/" separators, each with a function that gives its bytes (or
    its pieces)."""
    built = []
    names = Names(WEB_FILES + (DATA,) + FINISHING_FILES)
    for index, (document, _, _, _) in enumerate(assembled.scans):
        document.output_name = _unique_document_name(names, document.output_name)
        names.take(document.output_name)
    for index, (document, _, _, _) in enumerate(assembled.scans):
        built.append((document.output_name, lambda index=index: assembled.document_chunks(index)))
    for name in WEB_FILES:
        built.append((name, lambda name=name: [_web_file(name)]))
    data = assembled.data(taxonomy)

    def data_chunks():
        encoder = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
        pending = []
        size = 0
        for piece in encoder.iterencode(data):
            pending.append(piece)
            size += len(piece)
            if size >= 1 << 20:
                yield "".join(pending).encode("utf-8", "replace")
                pending, size = [], 0
        yield "".join(pending).encode("utf-8", "replace")

    built.append((DATA, data_chunks))
    if input_file.kind == "package":
        for name, relative in input_file.report_assets(assembled.report):
            if not archive.safe_relative(relative) or not names.free(relative):
                continue
            names.take(relative)
            built.append((relative, lambda name=name: [input_file.zip.read(name)]))
    return built


def _web_file(name):
    with open(os.path.join(WEB_DIR, name), "rb") as f:
        return f.read()


def write(built, output_dir):
    """Writes the built files into `output_dir` (never through a link inside it) and returns their
    names."""
    with files.Directory(output_dir, "write the viewer") as directory:
        for relative, content in built:
            directory.write(relative, content())
    return [relative for relative, _ in built]
