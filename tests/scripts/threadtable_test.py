#!/usr/bin/env python3
# The thread table's check (scripts/threadtable) run over small trees: each case writes a
# list of thread names and a page (its table and its list of calls), runs the check with
# --root, and reads its exit code and report.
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


CALLS = "## What each thread may call the application with"


def calls(*names):
    """The list of what each thread may call the application with, a line a thread."""
    return f"{CALLS}\n\n" + "".join(f"- `{name}`: nothing.\n" for name in names) + "\n"


def page(*names, heading="## The engine's threads", after="", listed=None):
    rows = "".join(f"| `{name}` | does | starts | ends | none | 5 s |\n" for name in names)
    return (f"# Threads\n\n{heading}\n\n| thread | what | started | ended | callbacks | wait |\n"
            f"|---|---|---|---|---|---|\n{rows}\n{calls(*(names if listed is None else listed))}{after}")


# Each case: the list's file (None: absent), the page (None: absent), the exit code, texts the
# report must hold, and texts it must not.
CASES = [
    ("every name with one row passes",
     names_header("qv-a", "qv-b"), page("qv-a", "qv-b"), 0,
     ["every thread the library names has one row in docs/THREADS.md (2 threads)"], []),
    ("a name without a row fails, naming it",
     names_header("qv-a", "qv-b", "qv-new"), page("qv-a", "qv-b", listed=("qv-a", "qv-b", "qv-new")), 1,
     ["core/util/ThreadName.h: qv-new: a thread the library names with no row in docs/THREADS.md",
      "1 faults"], ["qv-a:", "qv-b:"]),
    ("a name without a line in the list of calls fails, naming it",
     names_header("qv-a", "qv-b"), page("qv-a", "qv-b", listed=("qv-a",)), 1,
     ["core/util/ThreadName.h: qv-b: a thread the library names with no line in docs/THREADS.md's list",
      "1 faults"], ["qv-a:"]),
    ("a line of the list for no listed thread, or a second line, fails, naming its line",
     names_header("qv-a"), page("qv-a", listed=("qv-a", "qv-gone", "qv-a")), 1,
     ["docs/THREADS.md:12: qv-gone: a line for no thread kEngineThreadNames lists",
      "docs/THREADS.md:13: qv-a: a second line in the list (the first is at line 11)"], []),
    ("a page without the list of calls fails",
     names_header("qv-a"), page("qv-a").replace(CALLS, "## Calls"), 1,
     [f"docs/THREADS.md: no section headed \"{CALLS}\""], []),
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


def row_page(does, callbacks, started="starts", item="nothing."):
    return (f"# Threads\n\n## The engine's threads\n\n| thread | what | started | ended | callbacks | wait |\n"
            f"|---|---|---|---|---|---|\n| `qv-a` | {does} | {started} | ends | {callbacks} | 5 s |\n\n"
            f"{CALLS}\n\n- `qv-a`: {item}\n")


# Who starts a thread, and what the list of calls names: each case's "started by" cell and
# list line of `qv-a`, the engine's files, the exit code, texts the report must hold, and
# texts it must not.
STARTS = "void CRun::Loop() {}\nbool CRun::Start() {\n  t = std::thread([] { NWO_NameThisThread(\"qv-a\"); });\n}\n"
STARTER_CASES = [
    ("a starter defined in the file that names the thread passes, beside one that is not",
     "`NWOA_Open` through `CRun::Start`", "`KIND_DONE`.",
     {"core/a/Run.cpp": STARTS, "api/Open.cpp": "int NWOA_Open() { return CRun().Start(); }\n",
      "core/a/Kinds.def": "NWO_KIND(KIND_DONE, 3)\n"}, 0, ["(1 threads)"], []),
    ("a plain function after its type, or a constructor, is a starter",
     "`RunTask`, or `CWatch`", "nothing.",
     {"core/a/Run.cpp": "void CRun::Loop() {}\nbool RunTask(std::function<void()> f) {\n  return true;\n}\n"
                        "CWatch::CWatch(int a)\n    : m_a(a) {\n  t = std::thread([] { NWO_NameThisThread(\"qv-a\"); });\n}\n"},
     0, ["(1 threads)"], []),
    ("a starter defined only in a file that does not name the thread fails",
     "`COther::Begin`", "nothing.",
     {"core/a/Run.cpp": STARTS, "core/b/Other.cpp": "void COther::Begin() { Run(); }\n"}, 1,
     ["docs/THREADS.md:7: qv-a: its \"started by\" names no function that a file naming the thread defines "
      "(core/a/Run.cpp): the thread starts elsewhere", "1 faults"], []),
    ("a function only called in the file that names the thread is no starter",
     "`Helper`", "nothing.",
     {"core/a/Run.cpp": STARTS + "void Go() {\n  if (Helper(1)) {\n  }\n}\n",
      "core/b/Helper.cpp": "bool Helper(int) { return true; }\n"}, 1,
     ["qv-a: its \"started by\" names no function"], []),
    ("a name in the list of calls that no source holds fails",
     "`CRun::Start`", "`KIND_GONE` and `CRun::Loop`.",
     {"core/a/Run.cpp": STARTS}, 1, ["docs/THREADS.md:11: qv-a: `KIND_GONE` is no name of the sources", "1 faults"],
     ["CRun::Loop`"]),
]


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

    def test_who_starts_a_thread_and_what_it_may_call(self):
        run_table(self, STARTER_CASES, lambda started, item, files: run_case(
            names_header("qv-a"), row_page("runs `CRun::Loop`", "none", started, item), files))

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument --rot")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
