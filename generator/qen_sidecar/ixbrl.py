"""Reading one inline XBRL document: its facts, contexts, units, taxonomy references, language and title,
and where in its text the viewer marks each fact.

The document is read with the standard library's tolerant HTML tokenizer, so an .html report that is
not well-formed XML is read as well as an XHTML one. The tokenizer folds tag and attribute names to
lower case; namespace prefixes are therefore resolved without regard to case, and QNames in attribute
values and text (concept names, dimensions, measures) keep the case the author wrote.

Nothing here changes the document: `ScannedDocument.rewrite` returns its text with the markers inserted
(an attribute after the tag name of every fact's start tag and its continuations, and the viewer's
script and style sheet at the start of the head), leaving every other character as it was.
"""

import codecs
import html.parser
import re

from . import transforms

IX_NAMESPACES = {"http://www.xbrl.org/2013/inlineXBRL", "http://www.xbrl.org/2008/inlineXBRL"}
XBRLI = "http://www.xbrl.org/2003/instance"
XBRLDI = "http://xbrl.org/2006/xbrldi"
LINK = "http://www.xbrl.org/2003/linkbase"
XLINK = "http://www.w3.org/1999/xlink"
XHTML = "http://www.w3.org/1999/xhtml"
XSI = "http://www.w3.org/2001/XMLSchema-instance"

# Prefixes as conventionally bound, for documents that use them without declaring them.
_CONVENTIONAL = {
    "ix": "http://www.xbrl.org/2013/inlineXBRL",
    "xbrli": XBRLI,
    "xbrldi": XBRLDI,
    "link": LINK,
    "xlink": XLINK,
    "xsi": XSI,
}

_VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr"}

FACT_ATTRIBUTE = "data-brindle-fact"

# Longest text kept of one fact: long text blocks are cut for the viewer's panel and list.
MAX_TEXT = 4000

_IX_DECLARATION = re.compile(
    r"""xmlns(?::([A-Za-z_][\w.\-]*))?\s*=\s*["']http://www\.xbrl\.org/(?:2013|2008)/inlineXBRL["']"""
)
_HIDDEN_STYLE = re.compile(r"-(?:sec-)?ix-hidden\s*:\s*([^;\s]+)", re.IGNORECASE)
_XML_ENCODING = re.compile(rb"""^<\?xml[^>]*?encoding\s*=\s*["']([A-Za-z0-9._\-]+)["']""")
_META_CHARSET = re.compile(rb"""<meta[^>]+charset\s*=\s*["']?([A-Za-z0-9._\-]+)""", re.IGNORECASE)


# ---- Text and encoding ----------------------------------------------------------------------------------


def decode(data):
    """(text, codec): the document's text by its byte-order mark, XML declaration or meta charset, else
    UTF-8. Bytes that do not decode are kept as escapes, so that `encode` gives the same bytes back."""
    if data.startswith(codecs.BOM_UTF8):
        codec = "utf-8-sig"
    elif data.startswith(codecs.BOM_UTF16_LE) or data.startswith(codecs.BOM_UTF16_BE):
        codec = "utf-16"
    else:
        codec = "utf-8"
        match = _XML_ENCODING.match(data[:256].lstrip()) or _META_CHARSET.search(data[:4096])
        if match:
            try:
                codec = codecs.lookup(match.group(1).decode("ascii")).name
            except LookupError:
                codec = "utf-8"
    errors = "strict" if codec.startswith("utf-16") else "surrogateescape"
    try:
        return data.decode(codec, errors), codec
    except UnicodeDecodeError:
        return data.decode("utf-8", "surrogateescape"), "utf-8"


def encode(text, codec):
    errors = "strict" if codec.startswith("utf-16") else "surrogateescape"
    try:
        return text.encode(codec, errors)
    except UnicodeEncodeError:
        return text.encode(codec, "xmlcharrefreplace")


def looks_like_ixbrl(text):
    """Whether the text is an inline XBRL document: it binds the inline XBRL namespace and uses a header
    or a fact element under that prefix."""
    prefixes = {m.group(1) for m in _IX_DECLARATION.finditer(text)}
    for prefix in prefixes:
        if not prefix:
            continue
        if re.search(r"<%s:(?:header|nonFraction|nonNumeric)\b" % re.escape(prefix), text, re.IGNORECASE):
            return True
    return False


def normalise_space(text):
    return " ".join(text.split())


def _cut(text):
    return text if len(text) <= MAX_TEXT else text[: MAX_TEXT - 1] + "\u2026"


# ---- Records --------------------------------------------------------------------------------------------


class Fact:
    def __init__(self, kind, attrs, scope, hidden):
        self.kind = kind  # "nonFraction", "nonNumeric" or "fraction"
        self.ix_id = attrs.get("id")
        self.name = (attrs.get("name") or "").strip()
        self.clark = resolve_qname(self.name, scope)
        self.context_ref = (attrs.get("contextref") or "").strip()
        self.unit_ref = (attrs.get("unitref") or "").strip() or None
        self.decimals = attrs.get("decimals")
        self.precision = attrs.get("precision")
        self.scale = attrs.get("scale")
        self.format = (attrs.get("format") or "").strip() or None
        self.format_clark = resolve_qname(self.format, scope) if self.format else None
        self.sign = attrs.get("sign")
        self.continued_at = attrs.get("continuedat")
        self.escape = attrs.get("escape")
        self.nil = _attr_ns(attrs, scope, XSI, "nil") in ("true", "1")
        self.hidden = hidden
        self.parts = []
        self.exclusions = 0
        self.id = None  # the viewer's id, given when the report is assembled

    def shown(self, continuations):
        parts = list(self.parts)
        seen = set()
        ref = self.continued_at
        while ref and ref not in seen and ref in continuations:
            seen.add(ref)
            parts.extend(continuations[ref].parts)
            ref = continuations[ref].continued_at
        return "".join(parts)

    def value(self, shown):
        if self.nil:
            return ""
        if self.kind == "nonNumeric":
            if self.format:
                transformed = transforms.transform(self.format, shown)
                return transformed if transformed is not None else normalise_space(shown)
            return normalise_space(shown)
        number = transforms.transform(self.format, shown) if self.format else shown.strip()
        if number is None:
            return normalise_space(shown)
        result = transforms.scaled(number, self.scale, self.sign)
        return result if result is not None else normalise_space(shown)


class Continuation:
    def __init__(self, attrs):
        self.id = attrs.get("id")
        self.continued_at = attrs.get("continuedat")
        self.parts = []
        self.exclusions = 0
        self.positions = []


class Context:
    def __init__(self, context_id):
        self.id = context_id
        self.scheme = None
        self.identifier = None
        self.instant = None
        self.start = None
        self.end = None
        self.forever = False
        self.dimensions = []  # (dimension QName, dimension Clark, member QName or None, member Clark, typed text)

    def period(self):
        if self.instant is not None:
            return {"instant": self.instant}
        if self.start is not None or self.end is not None:
            return {"start": self.start or "", "end": self.end or ""}
        if self.forever:
            return {"forever": True}
        return None


class Unit:
    def __init__(self, unit_id):
        self.id = unit_id
        self.numerator = []
        self.denominator = []
        self.in_denominator = False

    def text(self):
        numerator = " \u00d7 ".join(self.numerator)
        if self.denominator:
            return "%s / %s" % (numerator, " \u00d7 ".join(self.denominator))
        return numerator


def resolve_qname(qname, scope):
    """'{namespace}local' of a prefixed name, resolved in the element's namespace scope; the name as
    written when its prefix is unknown."""
    if not qname:
        return None
    qname = qname.strip()
    if ":" in qname:
        prefix, local = qname.split(":", 1)
        uri = scope.get(prefix.lower()) or _CONVENTIONAL.get(prefix.lower())
        return "{%s}%s" % (uri, local) if uri else qname
    uri = scope.get("")
    return "{%s}%s" % (uri, qname) if uri else qname


def _attr_ns(attrs, scope, namespace, local):
    for name, value in attrs.items():
        if ":" in name:
            prefix, attr_local = name.split(":", 1)
            if attr_local == local and (scope.get(prefix) or _CONVENTIONAL.get(prefix)) == namespace:
                return value
    return None


# The context member each text element of a context fills.
_CONTEXT_FIELDS = {"identifier": "identifier", "instant": "instant", "startdate": "start", "enddate": "end"}


# ---- The scanner ----------------------------------------------------------------------------------------


class _Element:
    __slots__ = ("tag", "ns", "local", "scope", "collector", "capture", "exclude", "kind", "dimension")

    def __init__(self, tag, ns, local, scope):
        self.tag = tag
        self.ns = ns
        self.local = local
        self.scope = scope
        self.collector = None
        self.capture = None
        self.exclude = False
        self.kind = None
        self.dimension = None


class ScannedDocument(html.parser.HTMLParser):
    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.text = text
        self.lang = None
        self.title = None
        self.schema_refs = []
        self.facts = []
        self.contexts = {}
        self.units = {}
        self.continuations = {}
        self.has_header = False
        self._marks = []  # (position, fact or continuation or hidden reference)
        self._hidden_refs = []  # (position, ix id)
        self._head_at = None
        self._head_prefix = ""
        self._html_at = None
        self._stack = []
        self._collectors = []
        self._hidden = 0
        self._context = None
        self._unit = None
        self._title_parts = None
        self._line_starts = [0]
        for match in re.finditer("\n", text):
            self._line_starts.append(match.end())
        self.feed(text)
        self.close()
        self._stack.clear()

    # -- tokenizer callbacks

    def _position(self):
        line, column = self.getpos()
        return self._line_starts[line - 1] + column

    def _scope(self, attrs):
        parent = self._stack[-1].scope if self._stack else {}
        declared = None
        for name, value in attrs.items():
            if name == "xmlns" or name.startswith("xmlns:"):
                if declared is None:
                    declared = dict(parent)
                declared[name[6:] if ":" in name else ""] = (value or "").strip()
        return declared if declared is not None else parent

    def handle_starttag(self, tag, attr_list):
        attrs = {}
        for name, value in attr_list:
            attrs.setdefault(name, value if value is not None else "")
        scope = self._scope(attrs)
        prefix, _, local = tag.rpartition(":")
        ns = (scope.get(prefix) or _CONVENTIONAL.get(prefix)) if prefix else scope.get("")
        element = _Element(tag, ns, local, scope)
        position = self._position()
        self._start(element, attrs, position)
        if tag not in _VOID or prefix:
            self._stack.append(element)
        else:
            self._finish(element)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in _VOID or ":" in tag:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        for index in range(len(self._stack) - 1, -1, -1):
            if self._stack[index].tag == tag:
                while len(self._stack) > index:
                    self._finish(self._stack.pop())
                return

    def handle_data(self, data):
        for collector in self._collectors:
            if collector.exclusions == 0:
                collector.parts.append(data)
        if not self._stack:
            return
        top = self._stack[-1]
        if top.capture is not None:
            top.capture.append(data)
            return
        if self._title_parts is not None and top.kind == "title":
            self._title_parts.append(data)
            return
        for element in reversed(self._stack):
            if element.kind == "typed":
                element.capture.append(data)
                return

    def unknown_decl(self, data):
        if data.startswith("CDATA["):
            self.handle_data(data[6:])

    # -- elements

    def _start(self, element, attrs, position):
        ns, local = element.ns, element.local
        style = attrs.get("style")
        if style and "ix-hidden" in style.lower():
            match = _HIDDEN_STYLE.search(style)
            if match:
                self._hidden_refs.append((position + 1 + len(element.tag), match.group(1)))
        if ns in IX_NAMESPACES:
            self._start_ix(element, attrs, position)
        elif ns == XBRLI:
            self._start_xbrli(element, attrs)
        elif ns == XBRLDI:
            if local in ("explicitmember", "typedmember") and self._context is not None:
                element.kind = "explicit" if local == "explicitmember" else "typed"
                element.capture = []
                element.dimension = (attrs.get("dimension") or "").strip()
        elif ns == LINK and local == "schemaref":
            href = _attr_ns(attrs, element.scope, XLINK, "href")
            if href:
                self.schema_refs.append(href.strip())
        elif ns in (XHTML, None, ""):
            self._start_html(element, attrs, position)

    def _start_html(self, element, attrs, position):
        local = element.local
        if local == "html":
            if self._html_at is None:
                self._html_at = position + len(self.get_starttag_text() or "")
            self.lang = attrs.get("xml:lang") or attrs.get("lang") or self.lang
        elif local == "head" and self._head_at is None:
            self._head_at = position + len(self.get_starttag_text() or "")
            prefix = element.tag.rpartition(":")[0]
            self._head_prefix = prefix + ":" if prefix else ""
        elif local == "title" and self.title is None and self._title_parts is None:
            self._title_parts = []
            element.kind = "title"

    def _start_ix(self, element, attrs, position):
        local = element.local
        if local == "header":
            self.has_header = True
        elif local == "hidden":
            self._hidden += 1
            element.kind = "hidden"
        elif local in ("nonfraction", "nonnumeric", "fraction"):
            kind = {"nonfraction": "nonFraction", "nonnumeric": "nonNumeric", "fraction": "fraction"}[local]
            fact = Fact(kind, attrs, element.scope, self._hidden > 0)
            self.facts.append(fact)
            self._marks.append((position + 1 + len(element.tag), fact))
            element.collector = fact
            self._collectors.append(fact)
        elif local == "continuation":
            continuation = Continuation(attrs)
            if continuation.id:
                self.continuations.setdefault(continuation.id, continuation)
            continuation.positions.append(position + 1 + len(element.tag))
            element.collector = continuation
            self._collectors.append(continuation)
        elif local == "exclude":
            element.exclude = True
            for collector in self._collectors:
                collector.exclusions += 1

    def _start_xbrli(self, element, attrs):
        local = element.local
        if local == "context":
            self._context = Context((attrs.get("id") or "").strip())
            element.kind = "context"
        elif self._context is not None:
            if local == "identifier":
                self._context.scheme = (attrs.get("scheme") or "").strip()
                element.capture = []
                element.kind = "identifier"
            elif local in ("instant", "startdate", "enddate"):
                element.capture = []
                element.kind = local
            elif local == "forever":
                self._context.forever = True
        if local == "unit":
            self._unit = Unit((attrs.get("id") or "").strip())
            element.kind = "unit"
        elif self._unit is not None:
            if local == "unitdenominator":
                self._unit.in_denominator = True
                element.kind = "denominator"
            elif local == "measure":
                element.capture = []
                element.kind = "measure"

    def _finish(self, element):
        if element.collector is not None and element.collector in self._collectors:
            self._collectors.remove(element.collector)
        if element.exclude:
            for collector in self._collectors:
                collector.exclusions = max(0, collector.exclusions - 1)
        kind = element.kind
        if kind is None:
            return
        text = "".join(element.capture).strip() if element.capture is not None else None
        if kind == "title":
            self.title = normalise_space("".join(self._title_parts or [])) or None
            self._title_parts = None
        elif kind == "hidden":
            self._hidden = max(0, self._hidden - 1)
        elif kind == "context":
            if self._context.id:
                self.contexts.setdefault(self._context.id, self._context)
            self._context = None
        elif kind in _CONTEXT_FIELDS and self._context is not None:
            setattr(self._context, _CONTEXT_FIELDS[kind], text)
        elif kind in ("explicit", "typed") and self._context is not None:
            dimension = element.dimension
            dimension_clark = resolve_qname(dimension, element.scope)
            if kind == "explicit":
                self._context.dimensions.append((dimension, dimension_clark, text, resolve_qname(text, element.scope), None))
            else:
                self._context.dimensions.append((dimension, dimension_clark, None, None, normalise_space(text)))
        elif kind == "unit":
            if self._unit.id:
                self.units.setdefault(self._unit.id, self._unit)
            self._unit = None
        elif kind == "denominator" and self._unit is not None:
            self._unit.in_denominator = False
        elif kind == "measure" and self._unit is not None:
            (self._unit.denominator if self._unit.in_denominator else self._unit.numerator).append(text)

    # -- results

    def fact_records(self):
        """(fact, shown text, value) for every fact, in document order."""
        for fact in self.facts:
            shown = fact.shown(self.continuations)
            yield fact, shown, fact.value(shown)

    def rewrite(self, head_markup):
        """The document's text with each fact's marker attribute and `head_markup(prefix)` (the viewer's
        elements, written with the head's own prefix) at the start of the head."""
        inserts = {}
        by_ix_id = {}
        for position, fact in self._marks:
            inserts.setdefault(position, ' %s="%s"' % (FACT_ATTRIBUTE, fact.id))
            if fact.ix_id:
                by_ix_id.setdefault(fact.ix_id, fact)
            seen = set()
            ref = fact.continued_at
            while ref and ref not in seen and ref in self.continuations:
                seen.add(ref)
                for continuation_position in self.continuations[ref].positions:
                    inserts.setdefault(continuation_position, ' %s="%s"' % (FACT_ATTRIBUTE, fact.id))
                ref = self.continuations[ref].continued_at
        for position, ix_id in self._hidden_refs:
            fact = by_ix_id.get(ix_id)
            if fact is not None:
                inserts.setdefault(position, ' %s="%s"' % (FACT_ATTRIBUTE, fact.id))
        if self._head_at is not None:
            head_at, prefix = self._head_at, self._head_prefix
        elif self._html_at is not None:
            head_at, prefix = self._html_at, ""
        else:
            head_at, prefix = 0, ""
        inserts[head_at] = inserts.get(head_at, "") + head_markup(prefix)
        pieces = []
        last = 0
        for position in sorted(inserts):
            pieces.append(self.text[last:position])
            pieces.append(inserts[position])
            last = position
        pieces.append(self.text[last:])
        return "".join(pieces)


def scan(data):
    """(ScannedDocument, codec) of a document's bytes."""
    text, codec = decode(data)
    return ScannedDocument(text), codec
