"""Writing the viewer: the report's documents with the viewer's marks and elements added, the viewer
script and style sheets, the facts as data, and the files beside the report (images, style sheets,
fonts).

Every document is written in UTF-8 (the application serves HTML as UTF-8), its encoding declarations
changed to say so; everything else in it stays as the author wrote it. The viewer files never overwrite
each other: a file of the package that bears the name of a viewer file is left out.
"""

import json
import os
import re
import urllib.parse

from . import archive, errors, files, ixbrl

WEB_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
SCRIPT = "brindle.js"
STYLE = "brindle.css"
PANEL_STYLE = "brindle-panel.css"
DATA = "brindle-data.json"
WEB_FILES = (SCRIPT, STYLE, PANEL_STYLE)

_XML_DECLARATION_ENCODING = re.compile(r"""(^\ufeff?\s*<\?xml[^>]*?encoding\s*=\s*)(["'])[^"']*\2""")
_META_CHARSET = re.compile(r"""(<meta\b[^>]*?charset\s*=\s*["']?)([A-Za-z0-9._\-]+)""", re.IGNORECASE)


def head_markup(prefix):
    return '<{p}link rel="stylesheet" href="{style}"/><{p}script src="{script}" defer="defer"></{p}script>'.format(
        p=prefix, style=STYLE, script=SCRIPT
    )


def as_utf8(text, codec):
    """The document's bytes in UTF-8, with an XML declaration or meta charset that names another
    encoding made to name UTF-8."""
    if codec not in ("utf-8", "utf-8-sig"):
        text = _XML_DECLARATION_ENCODING.sub(lambda m: m.group(1) + m.group(2) + "utf-8" + m.group(2), text, count=1)
        text = _META_CHARSET.sub(lambda m: m.group(1) + "utf-8", text, count=1)
        codec = "utf-8"
    return ixbrl.encode(text, codec)


def _omit_empty(record):
    """The record without its absent members: None, empty texts and lists, and false flags (a zero
    stays)."""
    return {
        k: v
        for k, v in record.items()
        if k in ("value", "shown") or not (v is None or v is False or (isinstance(v, (str, list)) and not v))
    }


class Assembled:
    """The scanned documents of one report, with the viewer's fact ids given."""

    def __init__(self, report):
        self.report = report
        self.scans = []
        number = 0
        for document in report.documents:
            text, codec = document.text()
            scanned = ixbrl.ScannedDocument(text)
            for fact in scanned.facts:
                number += 1
                fact.id = "f%d" % number
            self.scans.append((document, scanned, codec))

    def schema_references(self):
        """(absolute address, address as written) of every schema reference, in order, once each."""
        seen = set()
        references = []
        for document, scanned, _ in self.scans:
            for href in scanned.schema_refs:
                url = urllib.parse.urljoin(document.base_url, href).split("#", 1)[0]
                if url not in seen:
                    seen.add(url)
                    references.append((url, href))
        return references

    def concept_names(self):
        """The Clark names of every concept, dimension and member the facts use."""
        names = set()
        for _, scanned, _ in self.scans:
            for fact in scanned.facts:
                if fact.clark:
                    names.add(fact.clark)
            for context in scanned.contexts.values():
                for _, dimension_clark, _, member_clark, _ in context.dimensions:
                    names.add(dimension_clark)
                    if member_clark:
                        names.add(member_clark)
        names.discard(None)
        return names

    def title(self):
        for _, scanned, _ in self.scans:
            if scanned.title:
                return scanned.title
        return None

    def language(self):
        for _, scanned, _ in self.scans:
            if scanned.lang:
                return scanned.lang
        return None

    def data(self, labels):
        concepts = {}

        def concept(qname, clark):
            if clark and clark not in concepts:
                concepts[clark] = _omit_empty({"name": qname, "labels": labels.get(clark) or None})
            return clark

        facts = []
        documents = []
        for index, (document, scanned, _) in enumerate(self.scans):
            documents.append(_omit_empty({"file": document.output_name, "title": scanned.title}))
            for fact, shown, value in scanned.fact_records():
                context = scanned.contexts.get(fact.context_ref)
                unit = scanned.units.get(fact.unit_ref) if fact.unit_ref else None
                dimensions = []
                if context is not None:
                    for dimension, dimension_clark, member, member_clark, typed in context.dimensions:
                        dimensions.append(
                            _omit_empty(
                                {
                                    "dimension": dimension,
                                    "dimensionKey": concept(dimension, dimension_clark),
                                    "member": member,
                                    "memberKey": concept(member, member_clark) if member else None,
                                    "typed": typed,
                                }
                            )
                        )
                record = {
                    "id": fact.id,
                    "doc": index,
                    "concept": fact.name,
                    "key": concept(fact.name, fact.clark),
                    "kind": fact.kind,
                    "value": ixbrl._cut(value),
                    "shown": ixbrl._cut(ixbrl.normalise_space(shown)),
                    "context": fact.context_ref,
                    "period": context.period() if context is not None else None,
                    "entity": _omit_empty({"scheme": context.scheme, "identifier": context.identifier})
                    if context is not None and context.identifier
                    else None,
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
                }
                facts.append(_omit_empty(record))
        return {
            "language": self.language(),
            "title": self.title(),
            "documents": documents,
            "concepts": concepts,
            "facts": facts,
        }


def build(input_file, assembled, labels):
    """The viewer's files, relative with "/" separators, each with a function that gives its bytes."""
    built = []
    taken = set(WEB_FILES) | {DATA}
    for document, scanned, codec in assembled.scans:
        taken.add(document.output_name)
        data = as_utf8(scanned.rewrite(head_markup), codec)
        built.append((document.output_name, lambda data=data: data))
    for name in WEB_FILES:
        built.append((name, lambda name=name: _web_file(name)))
    data = json.dumps(assembled.data(labels), ensure_ascii=False, separators=(",", ":")).encode("utf-8", "replace")
    built.append((DATA, lambda: data))
    if input_file.kind == "package":
        for name, relative in input_file.report_assets(assembled.report):
            if relative in taken or not archive.safe_relative(relative):
                continue
            taken.add(relative)
            built.append((relative, lambda name=name: input_file.zip.read(name)))
    return built


def _web_file(name):
    with open(os.path.join(WEB_DIR, name), "rb") as f:
        return f.read()


def write(built, output_dir):
    """Writes the built files into `output_dir` and returns their names."""
    try:
        os.makedirs(output_dir, exist_ok=True)
    except OSError as e:
        raise errors.from_os_error(e, "create the output directory")
    for relative, content in built:
        files.write_replacing(os.path.join(output_dir, *relative.split("/")), content(), "write the viewer")
    return [relative for relative, _ in built]
