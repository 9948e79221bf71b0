"""Packs an application directory into the update package: a ZIP of its regular files.

    python3 pack_application.py <application directory> <package.zip>

Entries are the files' paths relative to the directory, in sorted order, deflated, dated 1980-01-01
00:00 and made on Unix with the file's executable bit kept (mode 0755 or 0644 in the external
attributes), so that the same tree always gives the same bytes. Directories are not stored (extraction
makes them from the file paths). A symbolic link that points inside the tree is left out (the venv's
"lib64 -> lib" is one: the interpreter finds its packages through "lib"); one that points outside the
tree, and anything that is neither a file nor a directory, stops the packing.
"""

import os
import stat
import sys
import zipfile


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: pack_application.py <application directory> <package.zip>\n")
        return 2
    root = os.path.realpath(argv[1])
    target = argv[2]
    files = []
    for current, dirs, names in os.walk(root, followlinks=False):
        for name in sorted(dirs + names):
            path = os.path.join(current, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                resolved = os.path.realpath(path)
                if resolved == root or resolved.startswith(root + os.sep):
                    sys.stderr.write(f"pack: leaving out the link {relative} (it points inside the tree)\n")
                    continue
                sys.stderr.write(f"pack: {relative} links outside the application directory\n")
                return 1
            if stat.S_ISDIR(info.st_mode):
                continue
            if not stat.S_ISREG(info.st_mode):
                sys.stderr.write(f"pack: {relative} is not a regular file\n")
                return 1
            files.append((relative, info.st_mode))
    files.sort()
    partial = target + ".partial"
    with zipfile.ZipFile(partial, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for relative, mode in files:
            entry = zipfile.ZipInfo(relative.replace(os.sep, "/"), date_time=(1980, 1, 1, 0, 0, 0))
            entry.create_system = 3
            entry.external_attr = (stat.S_IFREG | (0o755 if mode & 0o111 else 0o644)) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(root, relative), "rb") as source, archive.open(entry, "w") as sink:
                while True:
                    piece = source.read(1 << 20)
                    if not piece:
                        break
                    sink.write(piece)
    os.replace(partial, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
