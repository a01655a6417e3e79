#!/usr/bin/env python3
# The wait check (scripts/waits) run over small trees: each case writes its files and a list
# of allowed waits, runs the check with --root and --allowed, and reads its exit code and
# report.
#   waits_test.py path/to/scripts/waits
import os
import subprocess
import sys
import tempfile
import unittest

from checkcases import assert_refuses_unknown_argument, run_table

CHECK = None
RULE = "every wait of one engine thread for another goes through core/util/TurnWait.h"

# Each case: files (path -> text), allowed waits (file, text), the exit code, texts the
# report must hold, and texts it must not.
CASES = [
    ("a join outside the helper fails, named by file, line and rule",
     {"core/tcp/Writer.cpp": "void End(std::thread& t) {\n  t.join();\n}\n"}, [], 1,
     [f"core/tcp/Writer.cpp:2: {RULE}: a thread joined outside the helper (NetJoinEngineThread): t.join();",
      "1 waits outside the helper"], []),
    ("a join through a pointer and a spaced call fail too",
     {"filetrans/Task.cpp": "void End() {\n  m_thread->join( );\n  std::this_thread::sleep_for (kStep);\n}\n"},
     [], 1, ["filetrans/Task.cpp:2: ", "filetrans/Task.cpp:3: ", "a sleep"], []),
    ("a condition wait and a poll by sleep fail",
     {"api/Close.cpp": "void Wait() {\n  done.wait(lock);\n  while (!flag) Sleep(100);\n  usleep(5);\n}\n"},
     [], 1, ["api/Close.cpp:2: ", "a condition wait", "api/Close.cpp:3: ", "api/Close.cpp:4: "], []),
    ("a join, a wait on a handle, a semaphore's and a spin, each of another form, fail",
     {"core/net/Other.cpp": "void End() {\n  pthread_join(handle, nullptr);\n"
                            "  WaitForSingleObject(thread, INFINITE);\n  ready.acquire();\n"
                            "  gate.arrive_and_wait();\n  while (!done) std::this_thread::yield();\n}\n"},
     [], 1, ["core/net/Other.cpp:2: ", "a thread joined outside the helper", "core/net/Other.cpp:3: ", "a wait on a handle",
             "core/net/Other.cpp:4: ", "core/net/Other.cpp:5: ", "a semaphore, latch or barrier wait",
             "core/net/Other.cpp:6: ", "a spin on yield", "5 waits outside the helper"], []),
    ("the same words in comments are no wait",
     {"core/net/Proc.cpp": "// the writer's thread.join() happens in Stop\n"
                           "int x; /* a sleep_for(1s) here would\n   hold the wake.wait(lock) */ int y;\n"
                           "/** Sleep(5) */\n"},
     [], 0, ["every wait for another engine thread goes through the helper"], ["Proc.cpp"]),
    ("the same words in string and character literals are no wait",
     {"stanza/Log.cpp": 'const char* a = "t.join() and Sleep(5)";\n'
                        'const char* b = R"x(m.wait(lock) "quoted")x";\n'
                        "char c = '\\''; const char* d = \"escaped \\\" .wait(\";\n"
                        "int big = 1'000'000; auto e = u8\"sleep_for(1)\";\n"},
     [], 0, [], ["Log.cpp"]),
    ("code after a comment or a string on the same line is still checked",
     {"core/util/Mixed.cpp": 'Log("x"); t.join();  // joined\n/* note */ cv.wait_for(lock, step);\n'},
     [], 1, ["core/util/Mixed.cpp:1: ", "core/util/Mixed.cpp:2: "], []),
    ("a listed wait passes and its listing is used",
     {"core/tcp/Client.cpp": "void Pause() {\n  m_wake.wait_for(lock, kPause);\n}\n"},
     [("core/tcp/Client.cpp", "m_wake.wait_for(lock, kPause")], 0, [], []),
    ("a listed wait no longer in the tree is a stale entry",
     {"core/tcp/Client.cpp": "void Pause() {}\n"},
     [("core/tcp/Client.cpp", "m_wake.wait_for(lock, kPause")], 1,
     ["core/tcp/Client.cpp: listed wait not found (drop it from the list in scripts/waits): m_wake.wait_for(lock, kPause",
      "1 stale list entries"], []),
    ("the helper itself and folders outside the engine are not checked",
     {"core/util/TurnWait.cpp": "void J(std::thread& t) { t.join(); }\n",
      "testkit/Server.cpp": "void J(std::thread& t) { t.join(); }\n",
      "core/util/Uses.cpp": "void J(std::thread& t) { NetJoinEngineThread(t); }\n"},
     [], 0, [], []),
]


def run_case(files, allowed):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
        listing = os.path.join(root, "allowed.list")
        with open(listing, "w") as out:
            for file, text in allowed:
                out.write(f"{file}\t{text}\n")
        result = subprocess.run([sys.executable, CHECK, "--root", root, "--allowed", listing],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


class WaitCheck(unittest.TestCase):
    def test_cases(self):
        run_table(self, CASES, run_case)

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument '--rot'")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
