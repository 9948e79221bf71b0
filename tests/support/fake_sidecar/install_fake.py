"""Points the tests' virtual environment at the fake sidecar: run with the environment's own interpreter,
it writes a .pth file into the environment's site-packages naming the folder that holds `qen_sidecar`."""

import os
import site
import sys

source_dir = sys.argv[1]
site_dir = site.getsitepackages()[0]
os.makedirs(site_dir, exist_ok=True)
with open(os.path.join(site_dir, "qen_fake_sidecar.pth"), "w", encoding="utf-8") as f:
    f.write(source_dir + "\n")
