#!/usr/bin/env python3
# The session table check over small trees: the table the page holds is the one the .def
# makes; a cell changed in the .def, a page left as it was, a row with a state too few, a
# page without its markers, a log-out package changed in the code or no longer found there
# are each refused.
#   tests/scripts/sessiontable_test.py scripts/sessiontable
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "scripts",
                                                                   "sessiontable")

DEF = """SESSION_STATE(kIdle, "idle", "no session")
SESSION_STATE(kEstablished, "established", "the session stands")
SESSION_ANSWER(kNothing, "nothing more")
SESSION_ANSWER(kStartAttempt, "a new attempt starts")
SESSION_ANSWER(kJoin, "returns 0")
SESSION_INPUT(kLogIn, "login", "`NWOA_StartLogin`",
  C(kStartAttempt, kEstablished), C(kJoin, kSame))
SESSION_INPUT(kLoss, "loss", "the connection lost",
  C(kNothing, kSame), C(kNothing, kIdle))
"""
PROC = """void CEIMNetworkProc::Logout(bool report) {
      WritePackage(connectType == CONNECT_TCP ? "</stream:stream>" : "<body type='terminate'/>", ELEMENT_LOGOUT);
}
"""
PAGE = """# The close

<!-- the session's table: made by scripts/sessiontable from core/net/SessionStates.def -->
<!-- end of the session's table -->
"""


def run(root, *arguments):
    return subprocess.run([sys.executable, SCRIPT, "--root", root, *arguments], capture_output=True, text=True)


class SessionTable(unittest.TestCase):
    def tree(self, definition=DEF, page=PAGE):
        root = tempfile.mkdtemp()
        os.makedirs(os.path.join(root, "core", "net"))
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "core", "net", "SessionStates.def"), "w") as out:
            out.write(definition)
        with open(os.path.join(root, "docs", "CLOSE.md"), "w") as out:
            out.write(page)
        with open(os.path.join(root, "core", "net", "EIMNetworkProc.cpp"), "w") as out:
            out.write(PROC)
        return root

    def test_a_written_table_passes_and_names_each_group_of_states(self):
        root = self.tree()
        self.assertEqual(run(root, "--write").returncode, 0)
        self.assertEqual(run(root).returncode, 0)
        page = open(os.path.join(root, "docs", "CLOSE.md")).read()
        self.assertIn("| `NWOA_StartLogin` | `idle` | a new attempt starts | `established` |", page)
        self.assertIn("| the connection lost | `idle` | nothing more | the same |", page)
        self.assertIn("| TCP | `</stream:stream>` |", page)
        self.assertIn("| WebSocket, HTTP binding | `<body type='terminate'/>` |", page)

    def test_the_log_out_package_is_the_codes(self):
        cases = [
            ("a package changed in the code", PROC.replace("</stream:stream>", "<close/>"), 1),
            ("the log-out's line gone", PROC.replace("ELEMENT_LOGOUT", "ELEMENT_OTHER"), 2),
        ]
        for name, proc, status in cases:
            with self.subTest(name):
                root = self.tree()
                self.assertEqual(run(root, "--write").returncode, 0)
                with open(os.path.join(root, "core", "net", "EIMNetworkProc.cpp"), "w") as out:
                    out.write(proc)
                self.assertEqual(run(root).returncode, status, name)

    def test_each_wrong_tree_is_refused(self):
        cases = [
            ("a cell changed in the code", DEF.replace("C(kJoin, kSame))", "C(kNothing, kSame))"), None, 1),
            ("a row with a state too few", DEF.replace("  C(kNothing, kSame), C(kNothing, kIdle))",
                                                       "  C(kNothing, kSame))"), None, 2),
            ("an answer the file does not name", DEF.replace("C(kJoin, kSame))", "C(kWait, kSame))"), None, 2),
            ("a page without its markers", DEF, "# The close\n", 2),
        ]
        for name, definition, page, status in cases:
            with self.subTest(name):
                root = self.tree()
                self.assertEqual(run(root, "--write").returncode, 0)
                with open(os.path.join(root, "core", "net", "SessionStates.def"), "w") as out:
                    out.write(definition)
                if page is not None:
                    with open(os.path.join(root, "docs", "CLOSE.md"), "w") as out:
                        out.write(page)
                self.assertEqual(run(root).returncode, status, name)


if __name__ == "__main__":
    unittest.main()
