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

# The threads with no name: each case's engine files (path -> text), the exit code, texts the
# report must hold, and texts it must not. The list and the page are whole.
UNNAMED_CASES = [
    ("a file that starts a thread and names it passes",
     {"core/a/Run.cpp": "void Start() {\n  m_thread = std::thread([this] {\n    NWO_NameThisThread(\"qv-a\");\n  });\n}\n"},
     0, ["(1 threads)"], []),
    ("a thread started with no name fails, naming its file and line",
     {"core/a/Run.cpp": "// a comment\nvoid Start() {\n  m_thread = std::thread([this] { Run(); });\n}\n"},
     1, ["core/a/Run.cpp:3: a thread started with no name (NWO_NameThisThread)", "1 faults"], []),
    ("every way of starting one counts",
     {"api/A.cpp": "auto t = std::make_unique<std::thread>([] {});\n",
      "stanza/B.cpp": "qv::StartJoinedThread([] {}, {}, count);\n",
      "filetrans/C.cpp": "StartWorkerThread(\"f\", [] {});\n",
      "core/D.cpp": "std::thread worker(Run);\n"},
     1, ["api/A.cpp:1: ", "stanza/B.cpp:1: ", "filetrans/C.cpp:1: ", "core/D.cpp:1: ", "4 faults"], []),
    ("a name in a comment names nothing, and a thread in a comment starts none",
     {"core/a/Run.cpp": "m_thread = std::thread(Run);  // NWO_NameThisThread(\"qv-a\") in Run\n",
      "core/a/Other.cpp": "/* m_thread = std::thread(Run); */\n"},
     1, ["core/a/Run.cpp:1: "], ["Other.cpp"]),
    ("a header, a thread id and a parameter start no thread",
     {"core/a/Run.h": "std::thread m_thread;\nbool StartWorkerThread(const char* f);\n",
      "core/a/Run.cpp": "std::thread::id Of(std::thread& t) { return t.get_id(); }\n"},
     0, [], ["Run"]),
    ("a listed file with no name passes, and one that names its thread now fails",
     {"core/maincontrol/MainControlRequest.cpp": "qv::StartJoinedThread([this] { RequestThread(); }, {}, count);\n",
      "filetrans/FTFileTcp.cpp": "m_thread = std::thread([] { NWO_NameThisThread(\"qv-a\"); });\n"},
     1, ["filetrans/FTFileTcp.cpp: listed as starting threads with no name, but it names one"], ["MainControlRequest"]),
]

# What a row says its thread runs: each case's row of `qv-a` (its "what it does" and
# "callbacks" cells), the engine's files (path -> text), the exit code, texts the report
# must hold, and texts it must not.
NAMING = "void CRun::Loop() {}\nvoid Start() { t = std::thread([] { NWO_NameThisThread(\"qv-a\"); }); }\n"
ROW_CASES = [
    ("a member defined in the file that names the thread passes, and so do names the sources hold",
     "runs `CRun::Loop`", "`KIND_DONE`, `qv::Joiner`",
     {"core/a/Run.cpp": NAMING, "core/a/Kinds.def": "NWO_KIND(KIND_DONE, 3)\n",
      "platform/win32/joiner.h": "namespace qv { class Joiner; }\n"}, 0, ["(1 threads)"], []),
    ("a member declared in its class inside the naming file passes",
     "runs `CRun::Step`", "none",
     {"core/a/Run.cpp": "class CRun {\n  void Step() {}\n};\n" + NAMING}, 0, [], ["CRun::Step"]),
    ("a member defined only in a file that does not name the thread fails",
     "runs `COther::Loop`", "none",
     {"core/a/Run.cpp": NAMING, "core/b/Other.cpp": "void COther::Loop() {}\n"}, 1,
     ["docs/THREADS.md:7: qv-a: `COther::Loop` is said to run on it, but no file that names the thread "
      "defines it (core/a/Run.cpp)", "1 faults"], []),
    ("a name no source holds fails, in any cell of the row",
     "runs `CRun::Loop`", "`KIND_GONE`",
     {"core/a/Run.cpp": NAMING}, 1, ["docs/THREADS.md:7: qv-a: `KIND_GONE` is no name of the sources"], []),
    ("a name held only in a comment is no name of the sources",
     "runs `CRun::Loop`", "`KIND_OLD`",
     {"core/a/Run.cpp": NAMING + "// KIND_OLD went\n"}, 1, ["`KIND_OLD` is no name of the sources"], []),
    ("a thread the walks name that the list does not fails, named by its line",
     "runs `CRun::Loop`", "none",
     {"core/a/Run.cpp": NAMING, "docs/WALKS.md": "# Walks\n\nOn \"qv-a\", then on `qv-gone`.\n"}, 1,
     ["docs/WALKS.md:3: qv-gone: a thread kEngineThreadNames does not list"], ["qv-a:"]),
]


def row_page(does, callbacks):
    return (f"# Threads\n\n## The engine's threads\n\n| thread | what | started | ended | callbacks | wait |\n"
            f"|---|---|---|---|---|---|\n| `qv-a` | {does} | starts | ends | {callbacks} | 5 s |\n")


def run_case(header, table, engine_files=None):
    with tempfile.TemporaryDirectory() as root:
        files = {"core/util/ThreadName.h": header, "docs/THREADS.md": table, **(engine_files or {})}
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

    def test_threads_with_no_name(self):
        run_table(self, UNNAMED_CASES, lambda files: run_case(names_header("qv-a"), page("qv-a"), files))

    def test_what_a_row_says_its_thread_runs(self):
        run_table(self, ROW_CASES, lambda does, callbacks, files: run_case(names_header("qv-a"),
                                                                           row_page(does, callbacks), files))

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument --rot")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
