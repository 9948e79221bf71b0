"""Where a resource fetched for the generator lies in the cache directory.

A cache path is relative, uses "/" and holds only plain components: no empty, "." or ".." component, no
component that ends in a space or a full stop, no character outside a small safe set, none longer than
120 characters. An http or https address keeps its scheme, host (with a port, if any) and path, so the
cache reads like a mirror; any other address (a relative reference of a lone document, a file URL) goes
under "other/" with a digest of the whole address. A query string is folded into the last component by
its digest, so two addresses that differ only in their query never share a file.
"""

import hashlib
import re
import urllib.parse

_UNSAFE = re.compile(r"[^A-Za-z0-9._~+=,@%-]")
MAX_COMPONENT = 120


def _digest(text, length=16):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:length]


def _component(text):
    safe = _UNSAFE.sub("_", text)
    if len(safe) > MAX_COMPONENT:
        safe = safe[: MAX_COMPONENT - 17] + "_" + _digest(text)
    safe = safe.rstrip(". ")
    if safe in ("", ".", ".."):
        safe = "_"
    return safe


def cache_path(url):
    url = url.split("#", 1)[0]
    parts = urllib.parse.urlsplit(url)
    try:
        port = parts.port
    except ValueError:
        port = None
        parts = parts._replace(scheme="")
    if parts.scheme.lower() in ("http", "https") and parts.hostname:
        host = parts.hostname.lower()
        if port is not None:
            host = "%s_%d" % (host, port)
        segments = parts.path.split("/")[1:] if parts.path.startswith("/") else parts.path.split("/")
        if not segments or segments[-1] == "":
            segments = (segments[:-1] if segments else []) + ["index"]
        if parts.query:
            segments[-1] = segments[-1] + "_q" + _digest(parts.query, 12)
        components = [parts.scheme.lower(), _component(host)] + [_component(s) for s in segments]
    else:
        last = url.rstrip("/").rsplit("/", 1)[-1] or "resource"
        components = ["other", _digest(url), _component(last)]
    return "/".join(components)
