# What the tests of the tree checks (scripts/waits, scripts/threadtable, scripts/doclinks,
# scripts/docnames, scripts/proselimits, scripts/settingkeys) share: a table of cases run over
# small trees, and the refusal of an argument a check does not know.
#   from checkcases import run_table, assert_refuses_unknown_argument, write_tree
#   write_tree(root, {"docs/X.md": "text"})  # a small tree's files, folders made as needed
#   run_table(self, CASES, run_case)   # each case: name, run_case's inputs, code, texts, absent
#   run_tree_table(self, CASES, CHECK, BASE)  # each case's files over BASE, the check at its root
import os
import subprocess
import sys
import tempfile


def run_table(test, cases, run_case):
    """Each case: its name, the inputs run_case takes, the exit code, the texts the report must
    hold and the texts it must not."""
    for name, *inputs, code, texts, absent in cases:
        with test.subTest(name):
            returned, report = run_case(*inputs)
            test.assertEqual(returned, code, report)
            for text in texts:
                test.assertIn(text, report)
            for text in absent:
                test.assertNotIn(text, report)


def run_check(check, root):
    """The check run over the tree at root: its exit code and all it printed."""
    result = subprocess.run([sys.executable, check, "--root", root], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def run_tree_table(test, cases, check, base):
    """run_table over small trees: each case's files written over base, the check run at the
    tree's root."""
    def run_case(files):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**base, **files})
            return run_check(check, root)

    run_table(test, cases, run_case)


def assert_refuses_unknown_argument(test, check, said):
    result = subprocess.run([sys.executable, check, "--rot", "."], capture_output=True, text=True)
    test.assertEqual(result.returncode, 2)
    test.assertIn(said, result.stderr)


def write_tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as out:
            out.write(text)
