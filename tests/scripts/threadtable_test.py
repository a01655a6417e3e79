#!/usr/bin/env python3
# The thread table's check (scripts/threadtable) run over small trees: each case writes a
# list of thread names and a table page, runs the check with --root, and reads its exit code
# and report.
#   threadtable_test.py path/to/scripts/threadtable
import os
import subprocess
import sys
import tempfile
import unittest

from checkcases import assert_refuses_unknown_argument, run_table

CHECK = None


def names_header(*names, comment=""):
    quoted = ", ".join(f'"{name}"' for name in names)
    return (f"#pragma once\n{comment}\ninline constexpr const char* kEngineThreadNames[] = {{\n"
            f"    {quoted},\n}};\n")


def page(*names, heading="## The engine's threads", after=""):
    rows = "".join(f"| `{name}` | does | starts | ends | none | 5 s |\n" for name in names)
    return (f"# Threads\n\n{heading}\n\n| thread | what | started | ended | callbacks | wait |\n"
            f"|---|---|---|---|---|---|\n{rows}\n{after}")


# Each case: the list's file (None: absent), the page (None: absent), the exit code, texts the
# report must hold, and texts it must not.
CASES = [
    ("every name with one row passes",
     names_header("qv-a", "qv-b"), page("qv-a", "qv-b"), 0,
     ["every thread the library names has one row in docs/THREADS.md (2 threads)"], []),
    ("a name without a row fails, naming it",
     names_header("qv-a", "qv-b", "qv-new"), page("qv-a", "qv-b"), 1,
     ["core/util/ThreadName.h: qv-new: a thread the library names with no row in docs/THREADS.md",
      "1 faults"], ["qv-a:", "qv-b:"]),
    ("a row for no listed thread fails, naming its line",
     names_header("qv-a"), page("qv-a", "qv-gone"), 1,
     ["docs/THREADS.md:8: qv-gone: a row for no thread kEngineThreadNames lists"], []),
    ("a second row for one thread fails",
     names_header("qv-a"), page("qv-a", "qv-a"), 1,
     ["docs/THREADS.md:8: qv-a: a second row (the first is at line 7)"], []),
    ("a name in a comment beside the list is no name",
     names_header("qv-a", comment='// "qv-old" went'), page("qv-a"), 0, [], ["qv-old"]),
    ("rows of another section are not the table's",
     names_header("qv-a", "qv-b"), page("qv-a", after="## Other\n\n| `qv-b` | x |\n"), 1,
     ["qv-b: a thread the library names with no row"], []),
    ("a page without the section cannot be checked",
     names_header("qv-a"), page("qv-a", heading="## Threads"), 2,
     ["docs/THREADS.md: no section headed \"## The engine's threads\""], []),
    ("a tree without the list cannot be checked",
     "#pragma once\n", page("qv-a"), 2, ["core/util/ThreadName.h: no kEngineThreadNames list"], []),
    ("a tree without the page cannot be checked",
     names_header("qv-a"), None, 2, ["docs/THREADS.md: cannot be read"], []),
]


def run_case(header, table):
    with tempfile.TemporaryDirectory() as root:
        files = {"core/util/ThreadName.h": header, "docs/THREADS.md": table}
        for path, text in files.items():
            if text is None:
                continue
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
        result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


class ThreadTableCheck(unittest.TestCase):
    def test_cases(self):
        run_table(self, CASES, run_case)

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument --rot")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
