"""Writing files whole: each file is written to a temporary sibling and moved over its name, so that a
reader never sees half a file."""

import os
import secrets

from . import errors


def write_replacing(path, data, what):
    directory = os.path.dirname(path)
    temporary = os.path.join(directory, ".qen-%s.tmp" % secrets.token_hex(6))
    try:
        os.makedirs(directory, exist_ok=True)
        with open(temporary, "xb") as f:
            f.write(data)
        os.replace(temporary, path)
    except OSError as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise errors.from_os_error(e, what)
