#!/usr/bin/env python3
# The docs' link check (scripts/doclinks) run over small trees: each case writes its files,
# runs the check with --root, and reads its exit code and report. The trees are plain
# folders, so the check reads every file of them but build outputs as the tree's own.
#   doclinks_test.py path/to/scripts/doclinks
import os
import subprocess
import sys
import tempfile
import unittest

import checkcases
from checkcases import assert_refuses_unknown_argument, run_tree_table, write_tree

CHECK = None
# Paths of a machine, put together here so that this file holds none itself.
WORK = "/" + "work/main"
HOME = "/" + "home/alice"

# README's map of the base tree's pages, for the cases that write a README of their own.
MAP = "\n- docs/BUILD.md\n- docs/TESTING.md\n"

# A small tree that passes: a page, the files it names, a heading its anchor names.
BASE = {
    "README.md": "# Front\n\nSee [the build](docs/BUILD.md#how-to-build) and `docs/TESTING.md`.\n"
                 "The host is `tools/host/Host.cpp`; run `scripts/test -R x`.\n",
    "docs/BUILD.md": "# Build\n\n## How to build\n\nText. Back to [the front](../README.md).\n",
    "docs/TESTING.md": "# Tests\n\nThe kit's `testkit/Server.h` and `updater/core/Client`.\n",
    "tools/host/Host.cpp": "int main() { return 0; }\n",
    "scripts/test": "#!/bin/sh\n",
    "testkit/include/testkit/Server.h": "#pragma once\n",
    "updater/core/Client.cpp": "\n",
}

# Each case: files added to (or replacing those of) the base tree, the exit code, texts the
# report must hold, and texts it must not.
CASES = [
    ("a tree whose every link and name exists passes", {}, 0,
     ["every link and file name of the docs exists"], ["no such file"]),
    ("a link to a missing page fails, named by page and line",
     {"docs/BUILD.md": "# Build\n\n## How to build\n\nSee [soak](SOAK.md).\n"}, 1,
     ["docs/BUILD.md:5: a link: no such file: SOAK.md", "1 links or file names that do not exist"], []),
    ("a link whose anchor names no heading fails",
     {"README.md": "# Front\n\nSee [x](docs/BUILD.md#how-to-built).\n" + MAP}, 1,
     ["README.md:3: a link: no heading for #how-to-built in docs/BUILD.md"], []),
    ("an anchor made from a heading with an apostrophe and marks is found",
     {"docs/CLOSE.md": "# Close\n\n## The close's `contract`\n",
      "README.md": "# Front\n\n[c](docs/CLOSE.md#the-closes-contract), docs/CLOSE.md#the-closes-contract\n" + MAP}, 0,
     [], ["no heading"]),
    ("a page's name in plain text that does not exist fails",
     {"docs/TESTING.md": "# Tests\n\nThe walks are on docs/WALKS.md, the glossary on docs/GLOSSARY.md#glossary.\n"}, 1,
     ["docs/TESTING.md:3: a file name: no such file: docs/WALKS.md",
      "docs/TESTING.md:3: a file name: no such file: docs/GLOSSARY.md#glossary"], []),
    ("a path in backticks under a folder of the tree's top that does not exist fails",
     {"docs/TESTING.md": "# Tests\n\nRun `scripts/tset` and read `tools/host/Hots.cpp`.\n"}, 1,
     ["docs/TESTING.md:3: a file name: no such file: scripts/tset",
      "docs/TESTING.md:3: a file name: no such file: tools/host/Hots.cpp"], []),
    ("a page of docs/ that README does not name fails",
     {"docs/SOAK.md": "# Soak\n"}, 1,
     ["README.md: a page its map of docs/ does not name: docs/SOAK.md"], []),
    ("a path in a fenced block is checked too",
     {"README.md": "# Front\n\n```\nbash scripts/mian\n```\n" + MAP}, 1,
     ["README.md:4: a file name: no such file: scripts/mian"], []),
    ("build folders, placeholders, web links and names outside the tree's top are not checked",
     {"README.md": "# Front\n\n`build/bin/rnv`, `build-asan/bin/<program>`, `tests/*.cpp`, "
                   "`scripts/...`, `$D/client`, `win32/elevation.h`, [web](https://example.org/x).\n" + MAP}, 0,
     [], ["no such file"]),
    ("a path of the machine in any file fails, named by file and line",
     {"tests/a_test.cpp": f'const char* p = "{HOME}/notes.txt";\n',
      "scripts/run": f"#!/bin/sh\ncd {WORK}\n"}, 1,
     ["tests/a_test.cpp:1: a path of the machine", "scripts/run:2: a path of the machine",
      "0 links or file names that do not exist, 2 paths of the machine"], []),
    ("a path of the machine on a page fails too",
     {"docs/BUILD.md": f"# Build\n\n## How to build\n\n`git -C {WORK} merge`\n"}, 1,
     ["docs/BUILD.md:5: a path of the machine"], []),
    ("folders that only look like a machine's pass",
     {"tests/b_test.cpp": 'const char* a = "/tmp/x"; const char* b = "/usr/bin/python3";\n'
                          'const char* c = "my/work/here"; const char* d = "~/home/x";\n'}, 0,
     [], [": a path of the machine"]),
]


def run_check(root):
    return checkcases.run_check(CHECK, root)


class DocLinks(unittest.TestCase):
    def test_cases(self):
        run_tree_table(self, CASES, CHECK, BASE)

    def test_the_trees_own_absolute_path_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**BASE, "scripts/env": f"ROOT={os.path.realpath(root)}/tools\n"})
            returned, report = run_check(os.path.realpath(root))
            self.assertEqual(returned, 1, report)
            self.assertIn("scripts/env:1: a path of the machine", report)

    def test_only_tracked_files_are_read_in_a_git_checkout(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, BASE)
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["git", "-C", root, "add", "."], check=True)
            write_tree(root, {"notes.txt": f"{HOME}/scratch\n"})  # untracked: not read
            returned, report = run_check(root)
            self.assertEqual(returned, 0, report)
            subprocess.run(["git", "-C", root, "add", "notes.txt"], check=True)
            returned, report = run_check(root)
            self.assertEqual(returned, 1, report)
            self.assertIn("notes.txt:1: a path of the machine", report)

    def test_a_copy_that_is_no_checkout_of_its_own_is_read_but_its_build_outputs(self):
        # As scripts/plants' copy stands: inside another checkout's ignored folder, its build
        # trees beside its sources.
        with tempfile.TemporaryDirectory() as outer:
            subprocess.run(["git", "init", "-q", outer], check=True)
            write_tree(outer, {".gitignore": "/build*/\n"})
            copy = os.path.join(outer, "build-plants", "tree")
            write_tree(copy, {**BASE, "build-asan/.ninja_log": f"1\t2\t0\t{WORK}/build-asan/a.o\n",
                              "build/CTestTestfile.cmake": f"add_test(A {os.path.realpath(copy)}/a)\n",
                              "tests/__pycache__/a.cpython-311.pyc": f"{HOME}/a.py\n"})
            returned, report = run_check(copy)
            self.assertEqual(returned, 0, report)
            write_tree(copy, {"notes.txt": f"{HOME}/scratch\n"})
            returned, report = run_check(copy)
            self.assertEqual(returned, 1, report)
            self.assertIn("notes.txt:1: a path of the machine", report)
            for output in (".ninja_log", "CTestTestfile.cmake", "__pycache__"):
                self.assertNotIn(output, report)

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument '--rot'")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
