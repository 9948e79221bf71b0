"""JSON-RPC 2.0 over standard input and output: one request line in; progress notifications and one reply
out, each one compact JSON object on a line of its own.

Standard output carries nothing else. `Channel.open` moves the process's standard output to a private
descriptor and points descriptor 1 (and `sys.stdout`) at standard error, so a stray print or a library's
warning can never corrupt the exchange.
"""

import json
import os
import sys

from . import errors

# A request is one short line; anything longer is refused before it is parsed.
MAX_REQUEST_BYTES = 16 * 1024 * 1024

STEPS = ("loadingReport", "loadingTaxonomy", "buildingViewer", "writingViewer")


def _clean(value):
    """Strings that hold lone surrogates (an undecodable file name) cannot be written as UTF-8: replace
    them so that every line is valid UTF-8 JSON."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            return value.encode("utf-8", "replace").decode("utf-8")
    if isinstance(value, dict):
        return {_clean(k): _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    return value


def encode_line(message):
    text = json.dumps(_clean(message), ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return text.encode("utf-8") + b"\n"


class Request:
    def __init__(self, method, request_id, params):
        self.method = method
        self.id = request_id
        self.params = params


def parse_request(line):
    """The request of one line, or a `Failure` with the JSON-RPC code of what is wrong with it. The id of
    an unreadable request is unknown; the reply then uses 0, since the application reads only unsigned
    ids."""
    try:
        text = line.decode("utf-8")
        message = json.loads(text)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise errors.Failure(errors.PROCESSING_FAILED, "the request is not JSON", errors.RPC_PARSE_ERROR)
    if not isinstance(message, dict):
        raise errors.Failure(errors.PROCESSING_FAILED, "the request is not an object", errors.RPC_INVALID_REQUEST)
    request_id = message.get("id")
    if isinstance(request_id, bool) or not isinstance(request_id, int) or request_id < 0 or request_id >= 2**64:
        raise errors.Failure(errors.PROCESSING_FAILED, "the request has no usable id", errors.RPC_INVALID_REQUEST)
    method = message.get("method")
    params = message.get("params")
    if message.get("jsonrpc") != "2.0" or not isinstance(method, str) or not isinstance(params, dict):
        failure = errors.Failure(errors.PROCESSING_FAILED, "the request is not JSON-RPC 2.0", errors.RPC_INVALID_REQUEST)
        failure.request_id = request_id
        raise failure
    return Request(method, request_id, params)


class Channel:
    def __init__(self, stdin, out_fd):
        self._stdin = stdin
        self._out_fd = out_fd

    @classmethod
    def open(cls):
        sys.stdout.flush()
        out_fd = os.dup(1)  # not inherited by children
        os.dup2(2, 1)
        sys.stdout = sys.stderr
        return cls(sys.stdin.buffer, out_fd)

    def read_request_line(self):
        """The first line of standard input, without its line end. Reads at most MAX_REQUEST_BYTES."""
        line = self._stdin.readline(MAX_REQUEST_BYTES + 1)
        if len(line) > MAX_REQUEST_BYTES:
            raise errors.Failure(errors.PROCESSING_FAILED, "the request is too long", errors.RPC_INVALID_REQUEST)
        return line.rstrip(b"\r\n")

    def _write(self, message):
        data = encode_line(message)
        view = memoryview(data)
        while view:
            written = os.write(self._out_fd, view)
            view = view[written:]

    def progress(self, step):
        assert step in STEPS
        self._write({"jsonrpc": "2.0", "method": "progress", "params": {"step": step}})

    def result(self, request_id, result):
        self._write({"jsonrpc": "2.0", "id": request_id, "result": result})

    def error(self, request_id, failure):
        self._write(
            {
                "jsonrpc": "2.0",
                "id": request_id,
                "error": {"code": failure.rpc_code, "message": failure.message, "data": {"errorCode": failure.code}},
            }
        )
