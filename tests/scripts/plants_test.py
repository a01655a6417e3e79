#!/usr/bin/env python3
# The plants' table (tests/plants/plants.txt) as scripts/plants reads it, over small trees:
# each case writes a table and a source file, runs the script's --check or --list with
# --root, and reads its exit code and report. Nothing is built.
#   plants_test.py path/to/scripts/plants
import os
import subprocess
import sys
import tempfile
import unittest

from checkcases import run_table

SCRIPT = None
SOURCE = "int Wait() {\n  Join();\n  return 0;\n}\nvoid Twice() { Join(); }\nconst char* kText = \"a\\n\";\n"


def row(rule, name, find, replace="", tests="prog:Suite.*", file="core/a.cpp"):
    return f"{rule} {name} {file} '{find}' '{replace}' '{tests}'\n"


# Each case: the table, the arguments, the exit code, texts the report must hold, and texts it
# must not.
CASES = [
    ("a text found once applies", row(1, "p", "  return 0;"), ["--check"], 0, ["applies  rule 1 p"], []),
    ("a line break is written \\n", row(2, "p", "  Join();\\n  return 0;"), ["--check"], 0, ["applies  rule 2 p"], []),
    ("a backslash is written \\\\", row(2, "p", 'a\\\\n'), ["--check"], 0, ["applies  rule 2 p"], []),
    ("a text found twice does not apply", row(3, "p", "Join();"), ["--check"], 1,
     ["not applied  rule 3 p: its text occurs 2 times in core/a.cpp, not once"], []),
    ("a text not found does not apply", row(3, "p", "Gone();"), ["--check"], 1, ["occurs 0 times"], []),
    ("a file that is not there", row(3, "p", "x", file="core/b.cpp"), ["--check"], 1,
     ["core/b.cpp does not exist"], []),
    ("a row of five fields is refused, naming its line", "# a comment\n1 p core/a.cpp 'x' 'y'\n", ["--check"], 2,
     ["plants.txt:2: 5 fields, not 6"], []),
    ("a name given twice is refused", row(1, "p", "Join();") + row(2, "p", "x"), ["--check"], 2,
     ["plants.txt:2: plant 'p' is named again (first at line 1)"], []),
    ("a test without its program is refused", row(1, "p", "x", tests="Suite.*"), ["--check"], 2,
     ["test 'Suite.*' is not program:filter or ctest:NAME"], []),
    ("a rule that is no number is refused", row("x", "p", "x"), ["--check"], 2, ["rule 'x' is not a number"], []),
    ("an empty text to find is refused", row(1, "p", ""), ["--check"], 2, ["p: the text to find is empty"], []),
    ("a rule's number picks its plants", row(1, "a", "x") + row(2, "b", "x") + row(2, "c", "x", tests="ctest:T,p:S.*"),
     ["--list", "2"], 0, ["rule  2  b ", "rule  2  c ", "ctest:T,p:S.*"], ["rule  1"]),
    ("a name picks its plant", row(1, "a", "x") + row(2, "b", "x"), ["--list", "a"], 0, ["rule  1  a "], [" b "]),
    ("an unknown word is refused", row(1, "a", "x"), ["--list", "nothing"], 2, ["no plant or rule 'nothing'"], []),
]


def run_case(table, arguments):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "tests", "plants"))
        os.makedirs(os.path.join(root, "core"))
        with open(os.path.join(root, "tests", "plants", "plants.txt"), "w") as out:
            out.write(table)
        with open(os.path.join(root, "core", "a.cpp"), "w") as out:
            out.write(SOURCE)
        result = subprocess.run([sys.executable, SCRIPT, "--root", root, *arguments], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


class PlantsTable(unittest.TestCase):
    def test_cases(self):
        run_table(self, CASES, run_case)

    def test_the_trees_own_table_applies(self):
        root = os.path.join(os.path.dirname(SCRIPT), "..")
        result = subprocess.run([sys.executable, SCRIPT, "--root", root, "--check"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    SCRIPT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
