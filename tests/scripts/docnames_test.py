#!/usr/bin/env python3
# The docs' name check (scripts/docnames) run over small trees: each case writes its files,
# runs the check with --root, and reads its exit code and report. The trees are plain
# folders, so the check reads every file of them as tracked.
#   docnames_test.py path/to/scripts/docnames
import subprocess
import sys
import tempfile
import unittest

import checkcases
from checkcases import assert_refuses_unknown_argument, run_tree_table, write_tree

CHECK = None

# A small tree that passes: pages naming a function, a class, a constant, a file's stem, a
# folder, a prefix and CMake's made names, all of which the code holds.
BASE = {
    "README.md": "# Front\n\nOpen with `NWOA_OpenAPI`; every export is `NWOA_*`.\n",
    "docs/CLOSE.md": "# Close\n\n`CTcpClient::Close` waits `kBoundedCloseWait`; the test is "
                     "`tests/api/close_test.cpp` (`close_test`), the folder `core/tcp_parts`.\n"
                     "```\nNotInTheCode_AtAll fenced\n```\n",
    "docs/FUZZ.md": "# Fuzz\n\n`fuzz_replay_stanza`, `_ws_frame`; `libWirelane.so`, `-DQV_TSAN=ON`, "
                    "`-LEx`, `LD_DEBUG=libs`; plain words like `demo` and `Text` are not names.\n",
    "api/NWOA.cpp": "int NWOA_OpenAPI();\nint NWOA_CloseAPI();\n",
    "core/tcp_parts/TcpClient.h": "class CTcpClient { void Close(); };\n"
                                  "constexpr auto kBoundedCloseWait = 5;\n",
    "tests/api/close_test.cpp": "\n",
    "fuzz/CMakeLists.txt": "add_test(NAME fuzz_replay_${name} COMMAND x)\noption(QV_TSAN \"\" OFF)\n",
    "fuzz/corpus/stanza/a.xml": "<a/>\n",
    "fuzz/corpus/ws_frame/a.bin": "\n",
    "CMakeLists.txt": "add_library(Wirelane SHARED x.cpp)\n",
}

# Each case: files added to (or replacing those of) the base tree, the exit code, texts the
# report must hold, and texts it must not.
CASES = [
    ("a tree whose every name is in the code passes", {}, 0,
     ["every name of the code that the docs give is in the code"], ["does not hold"]),
    ("a name the code no longer holds fails, named by page and line",
     {"docs/CLOSE.md": "# Close\n\nThe close waits `kBoundedCloseWaits` for `CTcpClient::ShutNow`.\n"}, 1,
     ["docs/CLOSE.md:3: a name the code does not hold: kBoundedCloseWaits",
      "docs/CLOSE.md:3: a name the code does not hold: ShutNow",
      "2 names of the docs that the code does not hold"], []),
    ("a name that only another page holds fails: pages are not the code",
     {"docs/OTHER.md": "# Other\n\n`NWOA_LogOutAll`\n",
      "docs/MORE.md": "# More\n\nSee `NWOA_LogOutAll`.\n"}, 1,
     ["docs/OTHER.md:3: a name the code does not hold: NWOA_LogOutAll",
      "docs/MORE.md:3: a name the code does not hold: NWOA_LogOutAll"], []),
    ("a prefix no word of the code begins with fails",
     {"README.md": "# Front\n\nEvery export is `NWOB_*`.\n"}, 1,
     ["README.md:3: a name the code does not hold: NWOB_"], []),
    ("a made name whose part after CMake's prefix names nothing fails",
     {"docs/FUZZ.md": "# Fuzz\n\n`fuzz_replay_stanzas` and `libWirelanes.so`.\n"}, 1,
     ["docs/FUZZ.md:3: a name the code does not hold: fuzz_replay_stanzas",
      "docs/FUZZ.md:3: a name the code does not hold: libWirelanes"], []),
    ("a CMake option the build does not have fails; other options of a command are not names",
     {"docs/FUZZ.md": "# Fuzz\n\n`-DQV_TSAM=ON`, `-LEx`, `--gtest_filter=X`.\n"}, 1,
     ["docs/FUZZ.md:3: a name the code does not hold: DQV_TSAM"], ["LEx", "gtest_filter"]),
    ("a name outside backticks, or in a fenced block, is not read",
     {"docs/CLOSE.md": "# Close\n\nNot code: NWOA_Gone here.\n```\n`NWOA_GoneToo`\n```\n"}, 0,
     [], ["does not hold"]),
]


def run_check(root):
    return checkcases.run_check(CHECK, root)


class DocNames(unittest.TestCase):
    def test_cases(self):
        run_tree_table(self, CASES, CHECK, BASE)

    def test_only_tracked_files_count_as_the_code_in_a_git_checkout(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, BASE)
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["git", "-C", root, "add", "."], check=True)
            write_tree(root, {"docs/NEW.md": "# New\n\n`NWOA_Fresh`\n", "api/Fresh.cpp": "int NWOA_Fresh();\n"})
            subprocess.run(["git", "-C", root, "add", "docs/NEW.md"], check=True)
            returned, report = run_check(root)  # the source that holds it is not tracked yet
            self.assertEqual(returned, 1, report)
            self.assertIn("docs/NEW.md:3: a name the code does not hold: NWOA_Fresh", report)
            subprocess.run(["git", "-C", root, "add", "api/Fresh.cpp"], check=True)
            returned, report = run_check(root)
            self.assertEqual(returned, 0, report)

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument '--rot'")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
