"""Reading one inline XBRL document: its facts, continuations, contexts, units, taxonomy references,
language and title, and where in its text the viewer marks each fact.

The document is read by a tokenizer of our own that follows what a browser does where it matters to the
viewer (an unterminated comment hides the rest of the document, script and style hold no elements, a
tag that never ends ends the document), so an .html report that is not well-formed XML is read as well
as an XHTML one. Tag and attribute names are folded to lower case; namespace prefixes are therefore
resolved without regard to case, and QNames in attribute values and text (concept names, dimensions,
measures) keep the case the author wrote.

Every step is linear in the document: the tokenizer moves forward only, the text of facts is kept once
(each fact remembers where its text starts and ends in one list of pieces), end tags are matched through
a count of the open elements of each name, and a fact's text is cut at a length of its own and within a
budget for the whole report. A document nested deeper than `MAX_DEPTH` elements is refused.

Nothing here changes the document: `rewrite` gives its text with the markers inserted (attributes after
the tag name of every fact's start tag and its continuations, and the viewer's script and style sheet at
the start of the head), leaving every other character as it was.
"""

import codecs
import html
import re

from . import errors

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
# Elements whose content is text up to their own end tag: raw text, and (with character references) the
# title and text areas.
_RAW_TEXT = {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"}
_ESCAPABLE_RAW_TEXT = {"title", "textarea"}
# Elements whose start and end separate the text of a fact into lines, and those that separate it by a
# space (table cells).
_BLOCKS = {
    "address", "article", "aside", "blockquote", "br", "caption", "center", "dd", "div", "dl", "dt", "fieldset",
    "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main",
    "nav", "ol", "p", "pre", "section", "table", "tbody", "tfoot", "thead", "tr", "ul",
}
_CELLS = {"td", "th"}
# A start tag of the key closes the nearest open element of the value's names, as a browser does, when it
# is found within a few levels; so an HTML report that never closes its paragraphs, items or cells does
# not seem deeply nested.
_IMPLIED_END = {
    "p": {"p"}, "div": {"p"}, "table": {"p"}, "ul": {"p"}, "ol": {"p"}, "h1": {"p"}, "h2": {"p"}, "h3": {"p"},
    "h4": {"p"}, "h5": {"p"}, "h6": {"p"}, "pre": {"p"}, "blockquote": {"p"}, "section": {"p"}, "hr": {"p"},
    "li": {"li", "p"}, "dt": {"dt", "dd", "p"}, "dd": {"dt", "dd", "p"}, "tr": {"tr", "td", "th"},
    "td": {"td", "th"}, "th": {"td", "th"}, "option": {"option"}, "tbody": {"tbody", "thead", "tr", "td", "th"},
    "thead": {"tbody", "thead", "tr", "td", "th"}, "tfoot": {"tbody", "thead", "tr", "td", "th"},
}
_IMPLIED_END_REACH = 8
# Plain HTML elements whose attributes the scanner reads.
_ATTRIBUTES_READ = {"html", "head", "title", "meta"}

FACT_ATTRIBUTE = "data-brindle-fact"
KIND_ATTRIBUTE = "data-brindle-kind"

# Deepest nesting of elements accepted: real filings nest a dozen deep, and a browser stops nesting at
# half this depth.
MAX_DEPTH = 1024
# Longest text kept of one text fact, and of the text shown for a number.
MAX_TEXT = 200_000
MAX_NUMBER_TEXT = 1_000
# Text kept of all facts of a report together; once spent, each further fact keeps only a short start.
TEXT_BUDGET = 32_000_000
SHORT_TEXT = 256

_IX_DECLARATION = re.compile(
    r"""xmlns(?::([A-Za-z_][\w.\-]*))?\s*=\s*["']http://www\.xbrl\.org/(?:2013|2008)/inlineXBRL["']"""
)
_IX_ELEMENT = re.compile(r"<([A-Za-z_][\w.\-]*):(?:header|nonfraction|nonnumeric)\b", re.IGNORECASE)
_HIDDEN_STYLE = re.compile(r"-(?:sec-)?ix-hidden\s*:\s*([^;\s]+)", re.IGNORECASE)
_XML_ENCODING = re.compile(rb"""^<\?xml[^>]*?encoding\s*=\s*["']([A-Za-z0-9._\-]+)["']""")
_META_CHARSET = re.compile(rb"""<meta[^>]+charset\s*=\s*["']?([A-Za-z0-9._\-]+)""", re.IGNORECASE)

# A start tag: its name and its attributes up to the closing ">"; a value quoted after "=" may hold ">".
_START_TAG = re.compile(
    r"""<([A-Za-z][^\t\n\f\r />]*)((?:[^>"'=]++|=[\t\n\f\r ]*+(?:"[^"]*+"|'[^']*+'|[^\t\n\f\r >]*+)|["'])*+)>"""
)
# The next markup: a whole start tag (groups 1 and "attrs"), a whole end tag ("end"), or any other "<"
# ("other", read by `_markup`).
_MARKUP = re.compile(
    r"""<(?:([A-Za-z][^\t\n\f\r />]*)(?P<attrs>(?:[^>"'=]++|=[\t\n\f\r ]*+(?:"[^"]*+"|'[^']*+'|[^\t\n\f\r >]*+)|["'])*+)>"""
    r"""|/(?P<end>[A-Za-z][^\t\n\f\r />]*)[^>]*+>)|(?P<other><)"""
)
_END_TAG = re.compile(r"""</([A-Za-z][^\t\n\f\r />]*)[^>]*+>""")
_ATTRIBUTE = re.compile(r"""([^\t\n\f\r "'>/=][^\t\n\f\r "'>/=]*)(?:[\t\n\f\r ]*=[\t\n\f\r ]*("[^"]*"|'[^']*'|[^\t\n\f\r >]*))?""")


_RAW_TEXT_ENDS = {}


def _raw_text_end(tag):
    pattern = _RAW_TEXT_ENDS.get(tag)
    if pattern is None:
        pattern = _RAW_TEXT_ENDS[tag] = re.compile(r"</%s[\t\n\f\r />]" % re.escape(tag), re.IGNORECASE)
    return pattern


# ---- Text and encoding ----------------------------------------------------------------------------------


def sniff_codec(head):
    """The codec of a document by the start of its bytes: byte-order mark, XML declaration or meta
    charset, else UTF-8."""
    if head.startswith(codecs.BOM_UTF8):
        return "utf-8-sig"
    if head.startswith(codecs.BOM_UTF16_LE) or head.startswith(codecs.BOM_UTF16_BE):
        return "utf-16"
    match = _XML_ENCODING.match(head[:256].lstrip()) or _META_CHARSET.search(head[:4096])
    if match:
        try:
            return codecs.lookup(match.group(1).decode("ascii")).name
        except LookupError:
            pass
    return "utf-8"


def _errors_for(codec):
    return "strict" if codec.startswith("utf-16") else "surrogateescape"


def decode(data):
    """(text, codec): the document's text by its byte-order mark, XML declaration or meta charset, else
    UTF-8. Bytes that do not decode are kept as escapes, so that `encode` gives the same bytes back."""
    codec = sniff_codec(data[:4096])
    try:
        return data.decode(codec, _errors_for(codec)), codec
    except UnicodeDecodeError:
        return data.decode("utf-8", "surrogateescape"), "utf-8"


def encode(text, codec):
    try:
        return text.encode(codec, _errors_for(codec))
    except UnicodeEncodeError:
        return text.encode(codec, "xmlcharrefreplace")


class IxbrlSniffer:
    """Whether a document is inline XBRL, from its text given in pieces: it binds the inline XBRL
    namespace and uses a header or a fact element under that prefix. Keeps only a short overlap of the
    text, so any size of document is checked in little memory."""

    OVERLAP = 512

    def __init__(self):
        self._declared = set()
        self._used = set()
        self._tail = ""
        self.found = False

    def feed(self, text):
        window = self._tail + text
        for match in _IX_DECLARATION.finditer(window):
            if match.group(1):
                self._declared.add(match.group(1).lower())
        for match in _IX_ELEMENT.finditer(window):
            if len(self._used) < 1000:
                self._used.add(match.group(1).lower())
        self._tail = window[-self.OVERLAP:]
        self.found = self.found or bool(self._declared & self._used)
        return self.found


def normalise_space(text):
    return " ".join(text.split())


def block_text(text):
    """The text with the white space of each line collapsed, empty lines dropped."""
    lines = (" ".join(line.split()) for line in text.split("\n"))
    return "\n".join(line for line in lines if line)


# ---- Records --------------------------------------------------------------------------------------------


class Collected:
    """Text gathered between a start and an end tag: the piece range, and the exclusion depth at the
    start (pieces inside an ix:exclude nested in the element are not its text)."""

    __slots__ = ("start", "end", "exclude_depth", "text", "cut")

    def __init__(self, start, exclude_depth):
        self.start = start
        self.end = start
        self.exclude_depth = exclude_depth
        self.text = ""
        self.cut = False


class Fact:
    __slots__ = ("kind", "document", "ix_id", "name", "clark", "context_ref", "unit_ref", "decimals", "precision",
                 "scale", "format", "format_clark", "sign", "continued_at", "escape", "nil", "hidden", "collected",
                 "id")

    def __init__(self, kind, attrs, scope, hidden, document_index):
        self.kind = kind  # "nonFraction", "nonNumeric" or "fraction"
        self.document = document_index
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
        self.continued_at = (attrs.get("continuedat") or "").strip() or None
        self.escape = attrs.get("escape")
        self.nil = _attr_ns(attrs, scope, XSI, "nil") in ("true", "1")
        self.hidden = hidden
        self.collected = None
        self.id = None  # the viewer's id, given when the report is assembled

    @property
    def numeric(self):
        return self.kind != "nonNumeric"


class Continuation:
    __slots__ = ("id", "document", "continued_at", "collected", "positions")

    def __init__(self, attrs, document_index):
        self.id = (attrs.get("id") or "").strip()
        self.document = document_index
        self.continued_at = (attrs.get("continuedat") or "").strip() or None
        self.collected = None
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


class TextBudget:
    """The text the facts of one report may keep together (`TEXT_BUDGET` characters)."""

    def __init__(self, total=TEXT_BUDGET):
        self.left = total

    def limit(self, wanted):
        return wanted if self.left >= wanted else min(wanted, SHORT_TEXT)

    def spend(self, used):
        self.left = max(0, self.left - used)


_NO_ATTRIBUTES = {}


def _attributes(attr_text):
    """The attributes of a start tag by lower-case name, the first of each name, character references
    resolved."""
    attrs = {}
    for attribute in _ATTRIBUTE.finditer(attr_text):
        name = attribute.group(1).lower()
        if name in attrs:
            continue
        value = attribute.group(2)
        if value is None:
            value = ""
        elif value[:1] in ("'", '"'):
            value = value[1:-1]
        attrs[name] = html.unescape(value) if "&" in value else value
    return attrs


# ---- The scanner ----------------------------------------------------------------------------------------


class _Element:
    __slots__ = ("tag", "ns", "local", "scope", "collector", "capture", "saved_capture", "exclude", "kind",
                 "dimension", "block")

    def __init__(self, tag, ns, local, scope):
        self.tag = tag
        self.ns = ns
        self.local = local
        self.scope = scope
        self.collector = None
        self.capture = None
        self.saved_capture = None
        self.exclude = False
        self.kind = None
        self.dimension = None
        self.block = None


class ScannedDocument:
    """What one document holds, read once from its text. `index` is the document's place in its report
    (facts and continuations remember it); `budget` is the report's `TextBudget`."""

    def __init__(self, text, index=0, budget=None, xml=False):
        self.index = index
        self.xml = xml
        self.lang = None
        self.title = None
        self.schema_refs = []
        self.facts = []
        self.contexts = {}
        self.units = {}
        self.continuations = {}
        self.has_header = False
        self.marks = []  # (position, fact): the start tags of facts
        self.continuation_marks = []  # (position, continuation)
        self.hidden_refs = []  # (position, ix id): elements that show a hidden fact
        self.head_at = None
        self.head_prefix = ""
        self.html_at = None
        self.encoding_spans = []  # (start, end) of the encoding names in the declarations
        self._budget = budget or TextBudget()
        self._stack = []
        self._plain = {}
        self._open_tags = {}
        self._pieces = []
        self._piece_depths = []
        self._collecting = 0
        self._exclude_depth = 0
        self._capture = None
        self._hidden = 0
        self._context = None
        self._unit = None
        self._scan(text)
        self._stack = self._pieces = self._piece_depths = self._plain = None

    # -- tokenizer

    def _scan(self, text):
        position = 0
        length = len(text)
        search = _MARKUP.search
        start_tag = self._start_tag
        end_tag = self._end_tag
        while position < length:
            match = search(text, position)
            if match is None:
                if self._collecting or self._capture is not None:
                    self._data(text[position:])
                return
            lt = match.start()
            if lt > position and (self._collecting or self._capture is not None):
                self._data(text[position:lt])
            kind = match.lastgroup
            if kind == "attrs":
                position = start_tag(text, match)
            elif kind == "end":
                end_tag(match.group("end").lower())
                position = match.end()
            else:
                position = self._markup(text, lt)

    def _markup(self, text, lt):
        """Reads the markup at `lt` ("<"), returns the position after it; the length of the text ends the
        scan."""
        following = text[lt + 1: lt + 2]
        if following.isascii() and following.isalpha():
            match = _START_TAG.match(text, lt)
            if match is None:
                return len(text)  # a tag that never ends: the browser drops the rest
            return self._start_tag(text, match)
        if following == "/":
            match = _END_TAG.match(text, lt)
            if match is not None:
                self._end_tag(match.group(1).lower())
                return match.end()
            if text.startswith("</>", lt):
                return lt + 3
            end = text.find(">", lt)
            return len(text) if end < 0 else end + 1
        if following == "!":
            if text.startswith("<!--", lt):
                for closed in ("<!-->", "<!--->"):
                    if text.startswith(closed, lt):
                        return lt + len(closed)
                end = text.find("-->", lt + 4)
                # An unterminated comment hides the rest of the document, as in a browser.
                return len(text) if end < 0 else end + 3
            if self.xml and text.startswith("<![CDATA[", lt):
                end = text.find("]]>", lt + 9)
                stop = len(text) if end < 0 else end
                self._data(text[lt + 9: stop], raw=True)
                return len(text) if end < 0 else end + 3
            end = text.find(">", lt)
            return len(text) if end < 0 else end + 1
        if following == "?":
            end = text.find("?>" if self.xml else ">", lt)
            return len(text) if end < 0 else end + (2 if self.xml else 1)
        self._data("<")
        return lt + 1

    def _start_tag(self, text, match):
        tag = match.group(1).lower()
        attr_text = match.group(2)
        prefix = ":" in tag
        # The attributes of a plain HTML element matter only when they declare namespaces or show a
        # hidden fact; most elements are read without them.
        if prefix or tag in _ATTRIBUTES_READ or "xmlns" in attr_text or "ix-hidden" in attr_text.lower():
            attrs = _attributes(attr_text)
        else:
            attrs = _NO_ATTRIBUTES
        self_closing = attr_text.rstrip().endswith("/")
        self._open(tag, attrs, match.start(), match.end(1), match.end(), text)
        if tag in _VOID and not prefix:
            self._close_top()
            return match.end()
        if self_closing and (prefix or self.xml):
            self._close_top()
            return match.end()
        if tag in _RAW_TEXT or tag in _ESCAPABLE_RAW_TEXT:
            end = _raw_text_end(tag).search(text, match.end())
            stop = len(text) if end is None else end.start()
            if tag in _ESCAPABLE_RAW_TEXT:
                self._data(text[match.end(): stop])
            if end is None:
                return len(text)
            close = text.find(">", end.start())
            self._end_tag(tag)
            return len(text) if close < 0 else close + 1
        return match.end()

    # -- elements

    def _scope(self, attrs):
        parent = self._stack[-1].scope if self._stack else {}
        declared = None
        for name, value in attrs.items():
            if name == "xmlns" or name.startswith("xmlns:"):
                if declared is None:
                    declared = dict(parent)
                declared[name[6:] if ":" in name else ""] = (value or "").strip()
        return declared if declared is not None else parent

    def _open(self, tag, attrs, position, name_end, tag_end, text):
        closers = _IMPLIED_END.get(tag)
        if closers and not self._open_tags.keys().isdisjoint(closers):
            for index in range(len(self._stack) - 1, max(-1, len(self._stack) - 1 - _IMPLIED_END_REACH), -1):
                if self._stack[index].tag in closers:
                    while len(self._stack) > index:
                        self._close_top()
                    break
        stack = self._stack
        if len(stack) >= MAX_DEPTH:
            raise errors.Failure(errors.PROCESSING_FAILED, "the report nests its elements more than %d deep" % MAX_DEPTH)
        if attrs is _NO_ATTRIBUTES and not self._collecting and ":" not in tag and tag not in _ATTRIBUTES_READ:
            # A plain HTML element outside any fact: one shared record per name and namespace scope.
            scope = stack[-1].scope if stack else _NO_ATTRIBUTES
            key = (tag, id(scope))
            element = self._plain.get(key)
            if element is None and scope.get("") in (XHTML, None, ""):
                element = self._plain[key] = _Element(tag, scope.get(""), tag, scope)
            if element is not None:
                stack.append(element)
                self._open_tags[tag] = self._open_tags.get(tag, 0) + 1
                return
        scope = self._scope(attrs)
        prefix, _, local = tag.rpartition(":")
        ns = (scope.get(prefix) or _CONVENTIONAL.get(prefix)) if prefix else scope.get("")
        element = _Element(tag, ns, local, scope)
        self._stack.append(element)
        self._open_tags[tag] = self._open_tags.get(tag, 0) + 1
        if self._collecting and not prefix:
            if tag in _BLOCKS:
                element.block = "\n"
            elif tag in _CELLS:
                element.block = " "
            if element.block:
                self._piece(element.block)
        style = attrs.get("style")
        if style and "ix-hidden" in style.lower():
            match = _HIDDEN_STYLE.search(style)
            if match:
                self.hidden_refs.append((name_end, match.group(1)))
        if ns in IX_NAMESPACES:
            self._start_ix(element, attrs, name_end)
        elif ns == XBRLI:
            self._start_xbrli(element, attrs)
        elif ns == XBRLDI:
            if local in ("explicitmember", "typedmember") and self._context is not None:
                element.kind = "explicit" if local == "explicitmember" else "typed"
                element.dimension = (attrs.get("dimension") or "").strip()
                self._begin_capture(element)
        elif ns == LINK and local == "schemaref":
            href = _attr_ns(attrs, element.scope, XLINK, "href")
            if href:
                self.schema_refs.append(href.strip())
        elif ns in (XHTML, None, ""):
            self._start_html(element, attrs, position, tag_end, text)

    def _end_tag(self, tag):
        if not self._open_tags.get(tag):
            return
        while self._stack:
            closed = self._stack[-1].tag
            self._close_top()
            if closed == tag:
                return

    def _close_top(self):
        element = self._stack.pop()
        count = self._open_tags[element.tag] - 1
        if count:
            self._open_tags[element.tag] = count
        else:
            del self._open_tags[element.tag]
        self._finish(element)

    def _piece(self, text):
        self._pieces.append(text)
        self._piece_depths.append(self._exclude_depth)

    def _data(self, data, raw=False):
        if not data:
            return
        if not raw and "&" in data and (self._collecting or self._capture is not None):
            data = html.unescape(data)
        if self._collecting:
            self._piece(data)
        if self._capture is not None:
            self._capture.append(data)

    def _begin_capture(self, element):
        element.capture = []
        element.saved_capture = self._capture
        self._capture = element.capture

    def _start_html(self, element, attrs, position, tag_end, text):
        local = element.local
        if local == "html":
            if self.html_at is None:
                self.html_at = tag_end
            self.lang = attrs.get("xml:lang") or attrs.get("lang") or self.lang
        elif local == "head" and self.head_at is None:
            self.head_at = tag_end
            prefix = element.tag.rpartition(":")[0]
            self.head_prefix = prefix + ":" if prefix else ""
        elif local == "title" and self.title is None:
            element.kind = "title"
            self._begin_capture(element)
        elif local == "meta" and self.head_at is not None and not self.encoding_spans:
            tag = text[position:tag_end]
            match = re.search(r"""charset\s*=\s*["']?([A-Za-z0-9._\-]+)""", tag, re.IGNORECASE)
            if match:
                self.encoding_spans.append((position + match.start(1), position + match.end(1)))

    def _begin_collecting(self, element, record):
        record.collected = Collected(len(self._pieces), self._exclude_depth)
        element.collector = record.collected
        self._collecting += 1

    def _start_ix(self, element, attrs, name_end):
        local = element.local
        if local == "header":
            self.has_header = True
        elif local == "hidden":
            self._hidden += 1
            element.kind = "hidden"
        elif local in ("nonfraction", "nonnumeric", "fraction"):
            kind = {"nonfraction": "nonFraction", "nonnumeric": "nonNumeric", "fraction": "fraction"}[local]
            fact = Fact(kind, attrs, element.scope, self._hidden > 0, self.index)
            self.facts.append(fact)
            self.marks.append((name_end, fact))
            self._begin_collecting(element, fact)
            element.kind = "numeric" if fact.numeric else "text"
        elif local == "continuation":
            continuation = Continuation(attrs, self.index)
            if continuation.id and continuation.id not in self.continuations:
                self.continuations[continuation.id] = continuation
                self.continuation_marks.append((name_end, continuation))
            self._begin_collecting(element, continuation)
            element.kind = "text"
        elif local == "exclude":
            element.exclude = True
            self._exclude_depth += 1

    def _start_xbrli(self, element, attrs):
        local = element.local
        if local == "context":
            self._context = Context((attrs.get("id") or "").strip())
            element.kind = "context"
        elif self._context is not None:
            if local == "identifier":
                self._context.scheme = (attrs.get("scheme") or "").strip()
                element.kind = "identifier"
                self._begin_capture(element)
            elif local in ("instant", "startdate", "enddate"):
                element.kind = local
                self._begin_capture(element)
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
                element.kind = "measure"
                self._begin_capture(element)

    def _gather(self, collected, limit):
        """The element's own text, at most `limit` characters, with the work bounded by the limit too."""
        pieces, depths = self._pieces, self._piece_depths
        depth = collected.exclude_depth
        parts = []
        size = 0
        steps = 0
        index = collected.start
        end = collected.end
        budget_steps = 4 * limit + 1024
        while index < end:
            if depths[index] == depth:
                piece = pieces[index]
                parts.append(piece)
                size += len(piece)
                if size > limit:
                    break
            index += 1
            steps += 1
            if steps > budget_steps:
                collected.cut = True
                break
        text = "".join(parts)
        if len(text) > limit:
            text = text[:limit]
            collected.cut = True
        collected.text = text

    def _finish(self, element):
        if element.block and self._collecting:
            self._piece(element.block)
        if element.collector is not None:
            collected = element.collector
            collected.end = len(self._pieces)
            self._collecting -= 1
            wanted = MAX_NUMBER_TEXT if element.kind == "numeric" else MAX_TEXT
            limit = self._budget.limit(wanted)
            self._gather(collected, limit)
            self._budget.spend(len(collected.text))
            if not self._collecting:
                self._pieces.clear()
                self._piece_depths.clear()
        if element.exclude:
            self._exclude_depth -= 1
        if element.capture is not None:
            self._capture = element.saved_capture
        kind = element.kind
        if kind is None or kind in ("numeric", "text"):
            return
        text = "".join(element.capture).strip() if element.capture is not None else None
        if kind == "title":
            self.title = normalise_space(text) or None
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

    def head_insert(self):
        """(position, prefix) where the viewer's elements go: the start of the head, else of the html
        element, else of the document."""
        if self.head_at is not None:
            return self.head_at, self.head_prefix
        if self.html_at is not None:
            return self.html_at, ""
        return 0, ""


def rewrite(text, inserts, replacements=()):
    """The text in pieces with `inserts` (position -> text) put in and `replacements` ((start, end, text))
    put in place of their spans; the pieces join to the rewritten text."""
    edits = sorted([(p, p, t) for p, t in inserts.items()] + list(replacements))
    last = 0
    for start, end, insert in edits:
        if start < last:
            continue
        if start > last:
            yield text[last:start]
        yield insert
        last = end
    if last < len(text):
        yield text[last:]
