"""Puts the generator into the resource directory's virtual environment. Run with the environment's own
interpreter: install_package.py <package folder> <notices source> <notices file>.

It copies the `qen_sidecar` package into the environment's site-packages (replacing an earlier copy;
no package index is involved) and writes the resource directory's notices file: the notices source
followed by the licence of the Python interpreter that the environment copies.
"""

import glob
import os
import shutil
import site
import sys


def main(package_dir, notices_source, notices_file):
    site_dir = site.getsitepackages()[0]
    target = os.path.join(site_dir, "qen_sidecar")
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(package_dir, target, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))

    with open(notices_source, encoding="utf-8") as f:
        notices = f.read()
    licences = glob.glob(os.path.join(sys.base_prefix, "lib", "python%d.%d" % sys.version_info[:2], "LICENSE.txt"))
    if licences:
        with open(licences[0], encoding="utf-8") as f:
            notices += "\n\n" + "=" * 78 + "\nPython %d.%d\n" % sys.version_info[:2] + "=" * 78 + "\n\n" + f.read()
    os.makedirs(os.path.dirname(notices_file), exist_ok=True)
    temporary = notices_file + ".part"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(notices)
    os.replace(temporary, notices_file)


if __name__ == "__main__":
    main(*sys.argv[1:4])
