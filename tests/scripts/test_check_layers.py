"""scripts/check-layers on small trees of its own: which includes it lets through and which it refuses."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

# Lowest first. `net/proxy` sits above `core`, though its parent folder `net` sits below it.
ORDER = """# a comment, then the layers
base
net

core
net/proxy
app
"""


class CheckLayers(unittest.TestCase):
    def tree(self, files: dict[str, str]) -> pathlib.Path:
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory(prefix="qen-check-layers-")))
        (root / "cmake").mkdir()
        (root / "cmake" / "layers.txt").write_text(ORDER, encoding="utf-8")
        for folder in ("base", "net/proxy", "core", "app", "tests/support", "bench"):
            (root / folder).mkdir(parents=True, exist_ok=True)
        (root / "base" / "b.h").write_text("#pragma once\n", encoding="utf-8")
        for rel, text in files.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text, encoding="utf-8")
        return root

    def run_on(self, root: pathlib.Path) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True,
                              timeout=60)

    def test_includes_that_go_down_or_sideways_pass(self):
        root = self.tree({
            "core/c.cpp": '#include "core/c.h"\n#include "base/b.h"\n#include "net/n.h"\n#include <vector>\n',
            "core/c.h": '#pragma once\n#include "local.h"\n',
            "net/proxy/p.cpp": '#include "core/c.h"\n#include "net/n.h"\n',
            "app/main.cpp": '#include "net/proxy/p.h"\n#include "gtest/gtest.h"\n',
            "core/fuzz/entries.cpp": '#include "tests/support/fixtures.h"\n',
            "tests/core/c_test.cpp": '#include "core/c.h"\n#include "tests/support/temp_dir.h"\n',
            "tests/support/helper.h": '#include "app/main.h"\n',
            "bench/b_bench.cpp": '#include "app/main.h"\n#include "bench/support/peers.h"\n',
            "build/core/generated.h": '#include "app/main.h"\n',
        })
        r = self.run_on(root)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_refusals_name_the_file_the_line_and_the_include(self):
        cases = [
            ("base/b.cpp", '#include "base/b.h"\n#include "core/c.h"\n',
             'base/b.cpp:2: includes "core/c.h" (core), a layer above its own (base)'),
            ("net/n.h", '#pragma once\n# include "net/proxy/p.h"\n',
             'net/n.h:2: includes "net/proxy/p.h" (net/proxy), a layer above its own (net)'),
            ("tests/net/n_test.cpp", '#include "core/c.h"\n',
             'tests/net/n_test.cpp:1: includes "core/c.h" (core), a layer above its own (net)'),
            ("core/c.cpp", '#include "tests/support/temp_dir.h"\n',
             'core/c.cpp:1: includes "tests/support/temp_dir.h": program code includes no test or benchmark code'),
            ("core/c.cpp", '#include "ui/page.h"\n',
             'core/c.cpp:1: includes "ui/page.h", whose folder is not in cmake/layers.txt'),
            ("extra/e.cpp", '#include "base/b.h"\n', "extra/e.cpp:1: the file's folder is not in cmake/layers.txt"),
        ]
        for rel, text, message in cases:
            with self.subTest(rel=rel, message=message):
                root = self.tree({rel: text})
                (root / "ui").mkdir(exist_ok=True)
                r = self.run_on(root)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.splitlines(), [message])

    def test_every_fault_of_a_tree_is_named(self):
        root = self.tree({
            "base/b.cpp": '#include "app/main.h"\n#include "core/c.h"\n',
            "core/c.cpp": '#include "net/proxy/p.h"\n',
        })
        r = self.run_on(root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.splitlines()), 3, r.stderr)

    def test_a_missing_layer_file_is_its_own_failure(self):
        root = self.tree({})
        os.remove(root / "cmake" / "layers.txt")
        r = self.run_on(root)
        self.assertEqual(r.returncode, 2)
        self.assertIn("cmake/layers.txt cannot be read", r.stderr)

    def test_the_repository_itself_passes(self):
        r = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
