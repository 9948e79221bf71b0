"""The five methods: inspect, hash, detect, discover and generate.

Each takes the request's parameters (checked exactly: a missing, unknown or mistyped member fails the
request) and a `progress` function that sends one notification, and returns the result record.
"""

import base64
import hashlib

from . import archive, errors, taxonomy, viewer
from .fetch import ProxyFetcher

KINDS = ("package", "document")


TEXT, KIND, TEXTS, FLAG = "text", "kind", "texts", "flag"


class Params:
    """A parameter record checked whole before any work starts: every required member present, no
    unknown member, every value of its type."""

    def __init__(self, params, required, optional=None):
        optional = optional or {}
        unknown = sorted(set(params) - set(required) - set(optional))
        if unknown:
            raise errors.invalid_params("unknown parameter %s" % unknown[0])
        for name in required:
            if name not in params:
                raise errors.invalid_params("missing parameter %s" % name)
        self._values = {}
        for name, kind in list(required.items()) + list(optional.items()):
            value = params.get(name)
            if name in optional and value is None:
                continue
            if kind == FLAG and not isinstance(value, bool):
                raise errors.invalid_params("parameter %s is not a boolean" % name)
            if kind in (TEXT, KIND) and not isinstance(value, str):
                raise errors.invalid_params("parameter %s is not a string" % name)
            if kind == KIND and value not in KINDS:
                raise errors.invalid_params("parameter kind is neither package nor document")
            if kind == TEXTS and (not isinstance(value, list) or not all(isinstance(v, str) for v in value)):
                raise errors.invalid_params("parameter %s is not a list of strings" % name)
            self._values[name] = value

    def __getitem__(self, name):
        return self._values.get(name)


def _open(params):
    return archive.Input(params["path"])


def inspect(params, context):
    params = Params(params, {"kind": KIND, "path": TEXT})
    context.progress("loadingReport")
    source = _open(params)
    try:
        return {"kind": source.kind, "reports": [{"path": r.path} for r in source.reports()]}
    finally:
        source.close()


def package_hash(path):
    """Base64 of the first 12 bytes of the file's SHA-256: 16 characters."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 16), b""):
                digest.update(block)
    except OSError as e:
        raise errors.from_os_error(e, "read the report package")
    return base64.b64encode(digest.digest()[:12]).decode("ascii")


def hash_method(params, context):
    params = Params(params, {"path": TEXT})
    return {"reportPackageHash": package_hash(params["path"])}


def detect(params, context):
    params = Params(params, {"kind": KIND, "path": TEXT, "reportPath": TEXT})
    context.progress("loadingReport")
    source = _open(params)
    try:
        report = source.report(params["reportPath"])
        references = viewer.Assembled(report).schema_references()
        # Only the report package is looked in: no taxonomy packages, no cache, no network.
        resources = taxonomy.Resources(source.zip, [], None)
        try:
            return {"entrypoints": taxonomy.entry_points(resources, references)}
        finally:
            resources.close()
    finally:
        source.close()


def _taxonomy(params, source, assembled, context):
    cache_dir = params["cacheDir"]
    packages = params["taxonomyPackages"]
    context.progress("loadingTaxonomy")
    fetcher = ProxyFetcher() if context.mode == "proxy" else None
    resources = taxonomy.Resources(source.zip, packages, cache_dir, fetcher)
    try:
        return taxonomy.discover(resources, assembled.schema_references(), assembled.concept_names())
    finally:
        resources.close()


DISCOVER_PARAMS = {"cacheDir": TEXT, "kind": KIND, "path": TEXT, "reportPath": TEXT, "taxonomyPackages": TEXTS}


def discover(params, context):
    params = Params(params, DISCOVER_PARAMS)
    context.progress("loadingReport")
    source = _open(params)
    try:
        assembled = viewer.Assembled(source.report(params["reportPath"]))
        found = _taxonomy(params, source, assembled, context)
        return {"missing": found.missing}
    finally:
        source.close()


def generate(params, context):
    params = Params(params, dict(DISCOVER_PARAMS, outputDir=TEXT), {"acceptMissing": FLAG})
    accept_missing = params["acceptMissing"] is True
    output_dir = params["outputDir"]
    context.progress("loadingReport")
    source = _open(params)
    try:
        assembled = viewer.Assembled(source.report(params["reportPath"]))
        found = _taxonomy(params, source, assembled, context)
        result = {"missing": found.missing, "viewerFiles": []}
        title = assembled.title()
        if title:
            result["title"] = title
        if found.missing and not accept_missing:
            return result
        context.progress("buildingViewer")
        built = viewer.build(source, assembled, found)
        context.progress("writingViewer")
        result["viewerFiles"] = viewer.write(built, output_dir)
        return result
    finally:
        source.close()


METHODS = {
    "inspect": inspect,
    "hash": hash_method,
    "detect": detect,
    "discover": discover,
    "generate": generate,
}
