#!/usr/bin/python3
"""The text catalogue's one tool: checks ui/src/lib/i18n/catalogue.json and generates its two forms.

    catalogue.py check [<catalogue.json>]
    catalogue.py ts <out.ts> [<catalogue.json>]
    catalogue.py cpp <out.cpp> [<catalogue.json>]

The catalogue is one JSON object whose members are sorted by key in byte order, each
"key": {"nl": "...", "en": "..."}. A key is a dot-separated path of lowerCamelCase words
("error.diskFull.title"); a text may hold placeholders written as a name in braces ("{count}"), and the
Dutch and English text of one key hold the same placeholders. Every command checks the catalogue first
and exits with status 1 and one line per fault on standard error when it is not sound, so a build that
runs it fails on a bad catalogue.

"ts" writes the interface's text functions: one exported function per key (dots become underscores),
taking the placeholder values and an optional locale. "cpp" writes the backend's table: a constexpr array
of {key, nl, en} sorted by key, which a C++ source includes and searches by binary search.

Standard library only; run with /usr/bin/python3.
"""

import json
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CATALOGUE = os.path.join(HERE, "..", "src", "lib", "i18n", "catalogue.json")

KEY = re.compile(r"^[a-z][a-zA-Z0-9]*(\.[a-z][a-zA-Z0-9]*)+$")
PLACEHOLDER = re.compile(r"\{([A-Za-z][A-Za-z0-9]*)\}")
LANGUAGES = ("nl", "en")


class CatalogueError(Exception):
    def __init__(self, faults):
        super().__init__("\n".join(faults))
        self.faults = faults


class Members(list):
    """A JSON object's members as (name, value) pairs, so that a repeated key is seen instead of
    silently replaced, and an object is told apart from an array."""


def _pairs_keeping_duplicates(pairs):
    return Members(pairs)


def placeholders(text):
    return set(PLACEHOLDER.findall(text))


def stray_braces(text):
    """Braces that are not part of a placeholder."""
    return "{" in PLACEHOLDER.sub("", text) or "}" in PLACEHOLDER.sub("", text)


def load(path):
    """Reads and checks the catalogue; returns a list of (key, nl, en) in file order."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise CatalogueError([f"{path}: cannot be read: {e.strerror}"])
    try:
        text = raw.decode("utf-8")
        doc = json.loads(text, object_pairs_hook=_pairs_keeping_duplicates)
    except (UnicodeDecodeError, ValueError) as e:
        raise CatalogueError([f"{path}: not valid JSON in UTF-8: {e}"])
    if not isinstance(doc, Members):
        raise CatalogueError([f"{path}: the catalogue is not a JSON object"])

    faults = []
    entries = []
    previous = None
    seen = set()
    for key, value in doc:
        where = f"{path}: {key!r}"
        if key in seen:
            faults.append(f"{where}: the key appears more than once")
        seen.add(key)
        if not KEY.match(key):
            faults.append(f"{where}: a key is dot-separated lowerCamelCase words")
        if previous is not None and key.encode("utf-8") <= previous.encode("utf-8"):
            faults.append(f"{where}: not sorted by key in byte order (comes after {previous!r})")
        previous = key
        if not isinstance(value, Members):
            faults.append(f'{where}: the value is not an object {{"nl": ..., "en": ...}}')
            continue
        members = dict(value)
        names = [name for name, _ in value]
        if sorted(names) != sorted(LANGUAGES) or len(names) != len(LANGUAGES):
            faults.append(f"{where}: needs exactly the members \"nl\" and \"en\", has {names}")
        texts = {}
        for language in LANGUAGES:
            t = members.get(language)
            if not isinstance(t, str) or not t.strip():
                faults.append(f"{where}: the {language} text is missing or empty")
                continue
            if stray_braces(t):
                faults.append(f"{where}: the {language} text has a brace outside a placeholder")
            texts[language] = t
        if len(texts) == len(LANGUAGES):
            nl, en = placeholders(texts["nl"]), placeholders(texts["en"])
            if nl != en:
                faults.append(f"{where}: the placeholders differ (nl {sorted(nl)}, en {sorted(en)})")
            entries.append((key, texts["nl"], texts["en"]))
    if faults:
        raise CatalogueError(faults)
    return entries


def write_replacing(path, content):
    """Writes the file through a temporary sibling and a rename, and only when its content changes, so
    that an unchanged catalogue does not make its users rebuild."""
    try:
        with open(path, "r", encoding="utf-8") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(content)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def function_name(key):
    return key.replace(".", "_")


def ts_source(entries):
    lines = [
        "// Generated from catalogue.json by tools/catalogue.py; do not edit.",
        "// One function per catalogue key. Each answers in the locale of its options, else in the",
        "// interface's current locale: English for \"en\", Dutch otherwise.",
        "import { fill, textLocale, type TextOptions } from './locale';",
        "",
    ]
    for key, nl, en in entries:
        names = sorted(placeholders(en))
        if names:
            fields = "; ".join(f"{n}: string | number" for n in names)
            params = f"params: {{ {fields} }}"
            body_nl = f"fill({json.dumps(nl, ensure_ascii=False)}, params)"
            body_en = f"fill({json.dumps(en, ensure_ascii=False)}, params)"
        else:
            params = "params?: Record<string, never>"
            body_nl = json.dumps(nl, ensure_ascii=False)
            body_en = json.dumps(en, ensure_ascii=False)
        lines.append(f"/** {key} */")
        lines.append(f"export function {function_name(key)}({params}, options?: TextOptions): string {{")
        if not names:
            lines.append("  void params;")
        lines.append(f"  return textLocale(options) === 'en' ? {body_en} : {body_nl};")
        lines.append("}")
    lines.append("")
    lines.append(f"export const keys = {json.dumps([k for k, _, _ in entries])} as const;")
    lines.append("")
    return "\n".join(lines)


def cpp_literal(text):
    """A C++ narrow string literal holding the UTF-8 bytes of text. Bytes outside printable ASCII are
    octal escapes (never hexadecimal ones, which would swallow a following hex digit)."""
    out = ['"']
    for b in text.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append(f"\\{b:03o}")
    out.append('"')
    return "".join(out)


def cpp_source(entries):
    lines = [
        "// Generated from ui/src/lib/i18n/catalogue.json by ui/tools/catalogue.py; do not edit.",
        "// The text catalogue for the backend's native texts: every key with its Dutch and English text,",
        "// sorted by key in byte order so that a lookup can search it by binary search. Include this file",
        "// in the source that holds the lookup.",
        "",
        "#include <algorithm>",
        "#include <array>",
        "#include <string_view>",
        "",
        "namespace qen::i18n {",
        "",
        "struct CatalogueEntry {",
        "  std::string_view key;",
        "  std::string_view nl;",
        "  std::string_view en;",
        "};",
        "",
        f"inline constexpr std::array<CatalogueEntry, {len(entries)}> kCatalogue{{{{",
    ]
    for key, nl, en in entries:
        lines.append(f"    {{{cpp_literal(key)},")
        lines.append(f"     {cpp_literal(nl)},")
        lines.append(f"     {cpp_literal(en)}}},")
    lines += [
        "}};",
        "",
        "static_assert(std::ranges::is_sorted(kCatalogue, {}, &CatalogueEntry::key),",
        '              "the catalogue is sorted by key");',
        "",
        "}  // namespace qen::i18n",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    usage = "usage: catalogue.py check [<catalogue.json>] | ts <out.ts> [<catalogue.json>] | cpp <out.cpp> [<catalogue.json>]"
    if not argv or argv[0] not in ("check", "ts", "cpp"):
        print(usage, file=sys.stderr)
        return 2
    command = argv[0]
    rest = argv[1:]
    if command == "check":
        if len(rest) > 1:
            print(usage, file=sys.stderr)
            return 2
        out = None
        source = rest[0] if rest else DEFAULT_CATALOGUE
    else:
        if len(rest) not in (1, 2):
            print(usage, file=sys.stderr)
            return 2
        out = rest[0]
        source = rest[1] if len(rest) == 2 else DEFAULT_CATALOGUE
    try:
        entries = load(source)
    except CatalogueError as e:
        for fault in e.faults:
            print(f"catalogue: {fault}", file=sys.stderr)
        return 1
    if command == "ts":
        write_replacing(out, ts_source(entries))
    elif command == "cpp":
        write_replacing(out, cpp_source(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
