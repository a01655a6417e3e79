#!/usr/bin/env python3
# The plants' table (tests/plants/plants.txt) as scripts/plants reads it, over small trees:
# each case writes a table and a source file, runs the script's --check or --list with
# --root, and reads its exit code and report. Then whole runs of the script over a small git
# tree of stand-ins (FAKE_TREE): a build command that copies a test program in (a script that
# prints as GoogleTest does, its tests failing as the source file asks), a ctest file of two
# checks, and scripts/isolated; each case plants one row and reads the verdict. Nothing is
# compiled.
#   plants_test.py path/to/scripts/plants
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

from checkcases import run_table, write_tree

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


# A test program as GoogleTest prints: its filter (patterns, '-' before those left out), its
# listing, fail-fast, and tests that fail as core/a.cpp asks: FAIL_CHECK a failed assertion
# (also in a table's case), CRASH an abort, GIVE_UP a failed assertion and then the program's
# end, HANG a test that never ends, ASAN a sanitizer's report, LEAK one at the program's end
# (in no test). Suite.FailsAlways fails whatever the source says; Suite.Skips always skips.
FAKE_GTEST = r"""#!/usr/bin/env python3
import fnmatch, os, sys, time
source = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "a.cpp")).read()
TESTS = ["Suite.Passes", "Suite.Checks", "Suite.Crashes", "Suite.Hangs", "Suite.Reports", "Suite.FailsAlways",
         "Suite.Skips", "Table/Cases.Check/0", "Table/Cases.Check/1", "Other.Passes", "Other.DISABLED_Off"]
pattern = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--gtest_filter=")), "*")
good, _, bad = pattern.partition("-")
picks = lambda name, patterns: any(fnmatch.fnmatchcase(name, p) for p in patterns.split(":") if p)
chosen = [t for t in TESTS if picks(t, good) and not picks(t, bad)]
if "--gtest_list_tests" in sys.argv:
    suite = None
    for test in chosen:
        head, name = test.split(".")
        if head != suite:
            print(head + ".")
            suite = head
        print("  " + name + ("  # GetParam() = " + name[-1] if head.startswith("Table/") else ""))
    sys.exit(0)
chosen = [t for t in chosen if "DISABLED_" not in t]
say = lambda text: (print(text), sys.stdout.flush())
say(f"[==========] Running {len(chosen)} tests from 1 test suite.")
failed = []
fail_fast = "--gtest_fail_fast" in sys.argv
for test in chosen:
    say(f"[ RUN      ] {test}")
    # GoogleTest's fail-fast: each test after a failure begins and is skipped.
    if failed and fail_fast:
        say(f"[  SKIPPED ] {test} (0 ms)")
        continue
    fails = test == "Suite.FailsAlways" or (test in ("Suite.Checks", "Table/Cases.Check/1") and "FAIL_CHECK" in source)
    if test == "Suite.Crashes" and "CRASH" in source:
        os.abort()
    if test == "Suite.Crashes" and "GIVE_UP" in source:
        say("core/a.cpp:4: Failure\nFailed the call did not return")
        sys.exit(1)
    if test == "Suite.Hangs" and "HANG" in source:
        time.sleep(3600)
    if test == "Suite.Reports" and "ASAN" in source:
        sys.stderr.write("==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n")
        sys.exit(1)
    # A failed case of a table names its parameter.
    where = ", where GetParam() = " + test[-1] if test.startswith("Table/") else ""
    if test == "Suite.Skips":
        say(f"[  SKIPPED ] {test} (0 ms)")
    elif fails:
        say("core/a.cpp:3: Failure\nExpected equality of these values:\n  0\n  1")
        say(f"[  FAILED  ] {test}{where} (0 ms)")
        failed.append(test + where)
    else:
        say(f"[       OK ] {test} (0 ms)")
say(f"[==========] {len(chosen)} tests ran.")
for test in failed:
    say(f"[  FAILED  ] {test}")
if "LEAK" in source:
    sys.stderr.write("==1==ERROR: LeakSanitizer: detected memory leaks\n")
    sys.exit(1)
sys.exit(1 if failed else 0)
"""
# The build: fails on a source that says NO_BUILD, else puts fake_tests in build-asan/bin and
# writes a ctest file of three checks (Check fails on FAIL_CHECK, Passing never, DocLinks on
# the copy's pages) and a build log.
FAKE_BUILD = r"""#!/usr/bin/env python3
import os, shutil, sys
source = open("core/a.cpp").read()
if "NO_BUILD" in source:
    print("core/a.cpp:2:3: error: use of undeclared identifier 'NO_BUILD'")
    sys.exit(1)
os.makedirs("build-asan/bin", exist_ok=True)
shutil.copy("tests/fake_gtest.py", "build-asan/bin/fake_tests")
check = os.path.abspath("tests/fake_check.py")
tree = os.path.abspath(".")
# DocLinks as tests/scripts/CMakeLists.txt registers it: over the copy, whose build folder
# holds the copy's own paths, as a real build's files do.
with open("build-asan/CTestTestfile.cmake", "w") as out:
    out.write(f'add_test(Check "{sys.executable}" "{check}")\nadd_test(Passing "{sys.executable}" "-c" "pass")\n'
              f'add_test(DocLinks "{sys.executable}" "{tree}/scripts/doclinks" "--root" "{tree}")\n')
with open("build-asan/.ninja_log", "w") as out:
    out.write(f"1\t2\t0\t{tree}/build-asan/core/a.o\n")
"""
FAKE_CHECK = r"""import os, sys
if "FAIL_CHECK" in open(os.path.join(os.path.dirname(__file__), "..", "core", "a.cpp")).read():
    print("core/a.cpp:3: a wait outside the helper")
    sys.exit(1)
"""
# scripts/isolated: runs the command, unless the source says NO_ISOLATION (its namespace
# cannot be made).
FAKE_ISOLATED = """#!/bin/sh
if grep -q NO_ISOLATION "$(dirname "$0")/../core/a.cpp"; then
  echo "scripts/isolated: no private network namespace can be made here; the tests are not run" >&2
  exit 1
fi
exec "$@"
"""
BROKEN_ISOLATED = """#!/bin/sh
echo "scripts/isolated: no private network namespace can be made here; the tests are not run" >&2
exit 1
"""
FAKE_SOURCE = "int Wait() {\n  Join();\n  return 0;\n}\n"
# The copy's pages, which the copy's own scripts/doclinks reads.
README = "# Front\n\nThe build is on [its page](docs/BUILD.md).\n"


def plant(replace, tests, find="  return 0;"):
    return row(1, "p", find, replace, tests)


# Each case: the row, the script's arguments beyond the tree's, whether scripts/isolated works
# at all, the exit code, texts the report must hold, and texts it must not.
RUNS = [
    ("a failed assertion is caught", plant("FAIL_CHECK", "fake_tests:Suite.*"), [], True, 1,
     ["caught  rule  1 p: by fake_tests:Suite.Checks: a failed assertion: core/a.cpp:3: Failure",
      "fails unplanted  fake_tests:Suite.FailsAlways: a failed assertion"], ["missed", "FailsAlways: a failed"
                                                                             " assertion (no"]),
    ("a failed case of a table is caught, after a case that passed",
     plant("FAIL_CHECK", "fake_tests:Table/Cases.*:Suite.Passes"), [], True, 0,
     ["caught  rule  1 p: by fake_tests:Table/Cases.Check/1: a failed assertion: core/a.cpp:3: Failure"], []),
    ("a crash in a test is caught", plant("CRASH", "fake_tests:Suite.Passes:Suite.Crashes"), [], True, 0,
     ["caught  rule  1 p: by fake_tests:Suite.Crashes: a crash: the program ended with signal 6 (SIGABRT) in this test"], []),
    ("a test that fails and then ends the program failed an assertion",
     plant("GIVE_UP", "fake_tests:Suite.Crashes"), [], True, 0,
     ["caught  rule  1 p: by fake_tests:Suite.Crashes: a failed assertion: core/a.cpp:4: Failure Failed the call did "
      "not return (then the program ended with status 1 in this test)"], []),
    ("a sanitizer's report in a test is caught", plant("ASAN", "fake_tests:Suite.Reports"), [], True, 0,
     ["by fake_tests:Suite.Reports: a sanitizer report: ==1==ERROR: AddressSanitizer: heap-use-after-free"], []),
    ("a test that never ends is caught as a time-out", plant("HANG", "fake_tests:Suite.Hangs"), ["--timeout", "5"],
     True, 0, ["caught  rule  1 p: by fake_tests:Suite.Hangs: a time-out: no end within 5.0 s"], []),
    ("a failed check of ctest is caught", plant("FAIL_CHECK", "ctest:Passing,ctest:Check"), [], True, 0,
     ["caught  rule  1 p: by Check: a failed check: core/a.cpp:3: a wait outside the helper"], []),
    ("a row that changes nothing is refused", plant("  return 0;", "fake_tests:Suite.Checks"), [], True, 1,
     ["refused  rule  1 p: its replacement is its text: the row changes nothing"], ["caught"]),
    ("a filter that picks no test is refused", plant("FAIL_CHECK", "fake_tests:Suite.Checks,fake_tests:NoSuch.*"),
     [], True, 1, ["refused  rule  1 p: fake_tests:NoSuch.*: the filter picks no test"], ["caught"]),
    ("a filter that picks only disabled tests is refused", plant("FAIL_CHECK", "fake_tests:Other.DISABLED_*"), [],
     True, 1, ["the filter picks no test"], ["caught"]),
    ("a ctest name not found is refused", plant("FAIL_CHECK", "ctest:Check,ctest:NoSuchCheck"), [], True, 1,
     ["refused  rule  1 p: ctest:NoSuchCheck: no such test"], ["caught"]),
    ("a program that is not built is refused", plant("FAIL_CHECK", "nosuch_tests:Suite.*"), [], True, 1,
     ["refused  rule  1 p: nosuch_tests: no such test program"], ["caught"]),
    ("a test that fails without the plant catches nothing", plant("FAIL_CHECK", "fake_tests:Suite.FailsAlways"), [],
     True, 1, ["fails unplanted  fake_tests:Suite.FailsAlways: a failed assertion",
               "refused  rule  1 p: none of its tests passes without the plant"], ["caught"]),
    ("a test that skips without the plant catches nothing", plant("FAIL_CHECK", "fake_tests:Suite.Skips"), [],
     True, 1, ["refused  rule  1 p: none of its tests passes without the plant; 1 skipped unplanted, not counted"],
     ["caught", "fails unplanted"]),
    ("a test that skips beside others is no fault", plant("FAIL_CHECK", "fake_tests:Suite.Checks:Suite.Skips"), [],
     True, 0, ["caught  rule  1 p: by fake_tests:Suite.Checks"], ["fails unplanted"]),
    ("a missed plant names the tests that skipped",
     plant("CRASH", "fake_tests:Suite.Passes:Suite.Skips"), [], True, 1,
     ["missed  rule  1 p: every test that passes without it passed with it (1 test of fake_tests:Suite.Passes:"
      "Suite.Skips); 1 skipped unplanted, not counted"], ["caught"]),
    ("a wider filter counts only the tests that passed unplanted",
     plant("CRASH", "fake_tests:Suite.Passes:Suite.FailsAlways"), [], True, 1,
     ["missed  rule  1 p: every test that passes without it passed with it (1 test of"], ["caught"]),
    ("a report at the program's end is in no test", plant("LEAK", "fake_tests:Suite.Passes"), [], True, 1,
     ["missed  rule  1 p:", "not counted, fake_tests:Suite.Passes: it ended with status 1 outside any test: "
      "==1==ERROR: LeakSanitizer"], ["caught"]),
    ("a plant that does not build is broken", plant("NO_BUILD", "fake_tests:Suite.Checks"), [], True, 1,
     ["broken  rule  1 p: the build fails: core/a.cpp:2:3: error:"], ["caught"]),
    ("a harness that cannot run the planted copy is broken", plant("NO_ISOLATION", "fake_tests:Suite.Checks"), [],
     True, 1, ["broken  rule  1 p: the harness: fake_tests ended before its first test (status 1): "
               "scripts/isolated: no private network namespace"], ["caught"]),
    ("a harness that cannot run the planted copy's ctest is broken", plant("NO_ISOLATION", "ctest:Check"), [],
     True, 1, ["broken  rule  1 p: the harness: ctest did not run (status 1)"], ["caught"]),
    ("a harness that runs nothing is broken", plant("FAIL_CHECK", "fake_tests:Suite.Checks"), [], False, 1,
     ["broken  rule  1 p: fake_tests's tests could not be listed (status 1): scripts/isolated:"], ["caught"]),
    ("a harness that runs no ctest is broken", plant("FAIL_CHECK", "ctest:Check"), [], False, 1,
     ["broken  rule  1 p: ctest did not run (status 1)"], ["caught"]),
    ("the unplanted run left out says so", plant("FAIL_CHECK", "fake_tests:Suite.Checks"), ["--no-baseline"], True, 0,
     ["caught  rule  1 p: by fake_tests:Suite.Checks: a failed assertion: core/a.cpp:3: Failure",
      "(no unplanted run: --no-baseline)"], []),
    ("without the unplanted run a test failing anyway catches, and the line says so",
     plant("FAIL_CHECK", "fake_tests:Suite.FailsAlways"), ["--no-baseline"], True, 0,
     ["by fake_tests:Suite.FailsAlways: a failed assertion", "(no unplanted run: --no-baseline)"], []),
    ("the unplanted run alone refuses a filter that picks no test",
     plant("FAIL_CHECK", "fake_tests:Suite.Passes,fake_tests:NoSuch.*"), ["--baseline"], True, 1,
     ["refused  fake_tests:NoSuch.*: the filter picks no test"], ["baseline  every named test passes"]),
    ("the unplanted run alone", plant("FAIL_CHECK", "fake_tests:Suite.Passes,ctest:Check"), ["--baseline"], True, 0,
     ["baseline  every named test passes"], ["caught"]),
    ("DocLinks is a check a row may name: it passes in the copy beside its build outputs",
     row(1, "p", "(docs/BUILD.md)", "(docs/BIULD.md)", "ctest:DocLinks", file="README.md"), [], True, 0,
     ["caught  rule  1 p: by DocLinks: a failed check: README.md:3: a link: no such file: docs/BIULD.md"],
     ["fails unplanted", "a path of the machine"]),
]


def run_plants(table, arguments, isolation):
    """A whole run of the script over a git tree of stand-ins."""
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, {"tests/plants/plants.txt": table, "core/a.cpp": FAKE_SOURCE,
                          "tests/fake_gtest.py": FAKE_GTEST, "tests/fake_check.py": FAKE_CHECK,
                          "scripts/fakebuild": FAKE_BUILD, "README.md": README, "docs/BUILD.md": "# Build\n",
                          **{f"scripts/{name}": open(os.path.join(os.path.dirname(SCRIPT), name)).read()
                             for name in ("doclinks", "treefiles.py")},
                          "scripts/isolated": FAKE_ISOLATED if isolation else BROKEN_ISOLATED})
        for name in ("tests/fake_gtest.py", "scripts/fakebuild", "scripts/isolated"):
            os.chmod(os.path.join(root, name), 0o755)
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "."], check=True)
        result = subprocess.run([sys.executable, SCRIPT, "--root", root, "--build-command",
                                 f"{sys.executable} scripts/fakebuild", *arguments], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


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

    def test_runs(self):
        # Each case in a tree of its own, side by side: the time-out's case waits its 5 s.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            runs = {(table, tuple(arguments), isolation): pool.submit(run_plants, table, arguments, isolation)
                    for _, table, arguments, isolation, *_ in RUNS}
        run_table(self, RUNS, lambda table, arguments, isolation: runs[(table, tuple(arguments), isolation)].result())

    def test_the_trees_own_table_applies(self):
        root = os.path.join(os.path.dirname(SCRIPT), "..")
        result = subprocess.run([sys.executable, SCRIPT, "--root", root, "--check"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    SCRIPT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
