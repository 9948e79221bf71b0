"""Entry point: `python3 -I -B -m qen_sidecar --mode offline` or `--mode proxy --proxy-port N`.

One run answers one request: it reads one JSON-RPC request line from standard input, sends progress
notifications while it works and ends with one reply, a result or an error whose data names the error
code. Every failure becomes an error reply; a traceback, if any, goes to standard error only.
"""

import sys
import traceback

from . import errors, methods, protocol


class Context:
    def __init__(self, channel, mode):
        self._channel = channel
        self.mode = mode

    def progress(self, step):
        self._channel.progress(step)


def parse_arguments(arguments):
    """"offline" or "proxy"; a `Failure` for any other command line."""
    if arguments == ["--mode", "offline"]:
        return "offline"
    if len(arguments) == 4 and arguments[:3] == ["--mode", "proxy", "--proxy-port"]:
        port = arguments[3]
        if port.isascii() and port.isdigit() and 1 <= int(port) <= 65535:
            return "proxy"
    raise errors.Failure(errors.PROCESSING_FAILED, "usage: --mode offline | --mode proxy --proxy-port N")


def run(channel, arguments):
    request_id = 0
    try:
        try:
            line = channel.read_request_line()
            request = protocol.parse_request(line)
        except errors.Failure as failure:
            request_id = getattr(failure, "request_id", 0)
            raise
        request_id = request.id
        mode = parse_arguments(arguments)
        method = methods.METHODS.get(request.method)
        if method is None:
            raise errors.Failure(errors.PROCESSING_FAILED, "unknown method", errors.RPC_METHOD_NOT_FOUND)
        result = method(request.params, Context(channel, mode))
        channel.result(request_id, result)
        return 0
    except BrokenPipeError:
        return 0
    except errors.Failure as failure:
        return _reply_error(channel, request_id, failure)
    except Exception:
        traceback.print_exc(file=sys.stderr)
        return _reply_error(channel, request_id, errors.Failure(errors.PROCESSING_FAILED, "the viewer could not be built"))


def _reply_error(channel, request_id, failure):
    try:
        channel.error(request_id, failure)
    except OSError:
        pass
    return 1


def main():
    channel = protocol.Channel.open()
    return run(channel, sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
