"""The layer check over a small module tree built in a temporary folder: a
clean tree passes, and each way of breaking the rule fails naming it."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_layers.py")


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run(src):
    return subprocess.run([sys.executable, CHECKER, src], capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def tree(self):
        """util <- db <- lib, and a sub-module db/extra (below db) with its own
        CMakeLists: the shape of the real src/."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        src = os.path.join(tmp.name, "src")
        write(src, "util/CMakeLists.txt", "km_module(util DEPS PkgConfig::OPENSSL)\n")
        write(src, "db/CMakeLists.txt", "add_subdirectory(extra)\n# km_module(fake DEPS km_lib)\n"
              "km_module(db DEPS km_db_extra\n  km_util)\n")
        write(src, "db/extra/CMakeLists.txt", "km_module(db_extra DEPS km_util)\n")
        write(src, "lib/CMakeLists.txt", "km_module(lib DEPS km_db)\n")
        write(src, "util/text.h", "#pragma once\n")
        write(src, "db/extra/rows.h", '#include "util/text.h"\n')
        write(src, "db/store.h", '#include "db/extra/rows.h"\n#include "util/text.h"\n#include <vector>\n')
        write(src, "lib/commands.cpp", '#include "db/store.h"\n#include "util/text.h"\n#include "km_version.h"\n')
        write(src, "main.cpp", '#include "lib/commands.h"\n')
        return src

    def test_a_tree_that_keeps_the_rule_passes(self):
        result = run(self.tree())
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_upward_include_fails_naming_file_line_and_rule(self):
        cases = [
            # (file, text, the module it reaches)
            ("db/store.h", '#pragma once\n#include "lib/commands.h"\n', "lib"),
            ("util/text.cpp", '#include "db/store.h"\n', "db"),
            # a sub-module sits below its parent folder's module
            ("db/extra/rows.cpp", '#include "db/store.h"\n', "db"),
            # spacing after the hash is still an include
            ("util/more.h", '#  include "lib/commands.h"\n', "lib"),
        ]
        for rel, text, target in cases:
            with self.subTest(rel=rel):
                src = self.tree()
                write(src, rel, text)
                result = run(src)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"src/{rel}:", result.stderr)
                self.assertIn(f"of module `{target}`", result.stderr)
                self.assertIn("layer rule", result.stderr)

    def test_a_commented_out_declaration_grants_nothing(self):
        # db's CMakeLists carries "# km_module(fake DEPS km_lib)": were the
        # comment read, db/ would be a module allowed to include lib.
        src = self.tree()
        write(src, "db/store.cpp", '#include "lib/commands.h"\n')
        self.assertEqual(run(src).returncode, 1)

    def test_a_cycle_in_the_declared_dependencies_fails(self):
        src = self.tree()
        write(src, "util/CMakeLists.txt", "km_module(util DEPS km_lib)\n")
        result = run(src)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cycle", result.stderr)


if __name__ == "__main__":
    unittest.main()
