"""Writing files whole below one directory, never through a link.

`Directory` opens the directory and every folder below it by descriptor, refusing a symbolic link (or a
file) where a folder is needed; each file is written to a fresh temporary sibling, opened so that it is
never an existing file or link, and then renamed over its name, which replaces a link of that name
instead of following it. So a link planted inside the output or cache directory can never make the
generator write elsewhere, and a reader never sees half a file.
"""

import errno
import os
import secrets

from . import errors

_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class Directory:
    def __init__(self, path, what):
        self.path = path
        self.what = what
        self._folders = {}

    def __enter__(self):
        try:
            os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
            try:
                os.mkdir(self.path, 0o755)
            except FileExistsError:
                pass
            self._folders[""] = os.open(self.path, _DIRECTORY_FLAGS)
        except OSError as e:
            raise self._failure(e)
        return self

    def __exit__(self, *exc):
        for descriptor in self._folders.values():
            os.close(descriptor)
        self._folders.clear()
        return False

    def _failure(self, error):
        if error.errno in (errno.ELOOP, errno.ENOTDIR):
            return errors.Failure(errors.PROCESSING_FAILED, "could not %s: a link or a file stands where a folder "
                                  "belongs" % self.what)
        return errors.from_os_error(error, self.what)

    def _folder(self, relative):
        """The descriptor of a folder below the directory (made when absent), by its relative path."""
        descriptor = self._folders.get(relative)
        if descriptor is not None:
            return descriptor
        parent_path, _, name = relative.rpartition("/")
        parent = self._folder(parent_path)
        try:
            os.mkdir(name, 0o755, dir_fd=parent)
        except FileExistsError:
            pass
        descriptor = os.open(name, _DIRECTORY_FLAGS, dir_fd=parent)
        self._folders[relative] = descriptor
        return descriptor

    def write(self, relative, chunks):
        """Writes the file at the relative path ("/" separators, plain components) from its pieces of
        bytes."""
        folder_path, _, name = relative.rpartition("/")
        temporary = ".qen-%s.tmp" % secrets.token_hex(6)
        folder = None
        try:
            folder = self._folder(folder_path)
            descriptor = os.open(temporary, _FILE_FLAGS, 0o644, dir_fd=folder)
            try:
                with os.fdopen(descriptor, "wb", closefd=True) as f:
                    for chunk in chunks:
                        f.write(chunk)
            except BaseException:
                os.unlink(temporary, dir_fd=folder)
                raise
            try:
                os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
            except OSError:
                os.unlink(temporary, dir_fd=folder)
                raise
        except OSError as e:
            raise self._failure(e)


def write_replacing(directory, relative, data, what):
    """Writes one file whole at `relative` below `directory`."""
    with Directory(directory, what) as target:
        target.write(relative, [data])
