"""The failures the generator reports, each with the application's error code.

A `Failure` raised anywhere below the request loop becomes one JSON-RPC error reply whose data carries
`code` (one of the spellings below). Anything else that escapes is unexpected and is reported as
PROCESSING_FAILED; nothing is ever printed on standard output but the reply.
"""

import errno

NOT_AN_IXBRL_REPORT = "NOT_AN_IXBRL_REPORT"
INVALID_ARCHIVE = "INVALID_ARCHIVE"
TAXONOMY_DOWNLOAD_FAILED = "TAXONOMY_DOWNLOAD_FAILED"
PROCESSING_FAILED = "PROCESSING_FAILED"
DISK_FULL = "DISK_FULL"

# JSON-RPC error codes of the reply's "code" member.
RPC_PARSE_ERROR = -32700
RPC_INVALID_REQUEST = -32600
RPC_METHOD_NOT_FOUND = -32601
RPC_INVALID_PARAMS = -32602
RPC_SERVER_ERROR = -32000


class Failure(Exception):
    """A failure with the error code the application shows and a short English sentence."""

    def __init__(self, code, message, rpc_code=RPC_SERVER_ERROR):
        super().__init__(message)
        self.code = code
        self.message = message
        self.rpc_code = rpc_code


def invalid_params(message):
    return Failure(PROCESSING_FAILED, message, RPC_INVALID_PARAMS)


_DISK_FULL_ERRNOS = {errno.ENOSPC, errno.EDQUOT}


def from_os_error(error, what):
    """An OSError while reading or writing: a full disk or quota is DISK_FULL, anything else fails the
    processing."""
    if error.errno in _DISK_FULL_ERRNOS:
        return Failure(DISK_FULL, "the disk is full")
    return Failure(PROCESSING_FAILED, "could not %s: %s" % (what, error.strerror or error))
