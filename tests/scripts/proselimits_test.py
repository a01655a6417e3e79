#!/usr/bin/env python3
# The docs' prose check (scripts/proselimits) run over small trees: each case writes its
# pages, runs the check with --root, and reads its exit code and report.
#   proselimits_test.py path/to/scripts/proselimits
import sys
import unittest

import checkcases
from checkcases import assert_refuses_unknown_argument, run_tree_table

CHECK = None


def sentence(count):
    """One sentence of `count` words."""
    return " ".join(["Word"] + ["word"] * (count - 1)) + "."


def paragraph(count):
    """`count` words in sentences of ten words."""
    return " ".join([sentence(10)] * (count // 10) + ([sentence(count % 10)] if count % 10 else []))


def page(*blocks):
    return "# Page\n\n" + "\n\n".join(blocks) + "\n"


BASE = {
    "README.md": page("A front page. " + sentence(20)),
    "docs/BUILD.md": page(paragraph(120), "- " + sentence(30) + "\n- " + sentence(12)),
}

# Each case: pages added to (or replacing those of) the base tree, the exit code, texts the
# report must hold, and texts it must not.
CASES = [
    ("a tree within the limits passes", {}, 0,
     ["every paragraph and sentence of the docs within the limits"], ["words (at most"]),
    ("a paragraph of 251 words fails, named by page and line",
     {"docs/BUILD.md": page(paragraph(40), paragraph(251))}, 1,
     ["docs/BUILD.md:5: a paragraph of 251 words (at most 250)", "1 paragraphs or sentences over"], []),
    ("a paragraph of 250 words passes", {"docs/BUILD.md": page(paragraph(250))}, 0, [], ["a paragraph of"]),
    ("a paragraph wrapped over lines is one paragraph",
     {"README.md": page("\n".join([sentence(10)] * 26))}, 1,
     ["README.md:3: a paragraph of 260 words"], []),
    ("a sentence of 61 words fails, on README.md too",
     {"README.md": page(sentence(61))}, 1, ["README.md:3: a sentence of 61 words (at most 60)"], []),
    ("a sentence of 60 words passes", {"docs/BUILD.md": page(sentence(60))}, 0, [], ["a sentence of"]),
    ("a sentence ends at a full stop, a question mark or a bang before a capital",
     {"docs/BUILD.md": page(sentence(40)[:-1] + "? " + sentence(40)[:-1] + "! " + sentence(40)
                            + " `x` " + sentence(40))}, 0, [], ["a sentence of"]),
    ("no sentence ends before a small letter",
     {"docs/BUILD.md": page(sentence(40) + " " + sentence(40).lower())}, 1, ["a sentence of 80 words"], []),
    ("a code span is one word",
     {"docs/BUILD.md": page(" ".join(["Word"] + ["word"] * 58) + " `a b c d e f g h`.")}, 0, [], ["a sentence of"]),
    ("a full stop in a code span ends no sentence",
     {"docs/BUILD.md": page(" ".join(["Word"] + ["word"] * 30) + " `a. B` " + " ".join(["word"] * 29) + ".")}, 1,
     ["docs/BUILD.md:3: a sentence of 61 words"], []),
    ("each item of a list is a paragraph of its own, nested items too",
     {"docs/BUILD.md": page("- " + paragraph(200) + "\n  - " + paragraph(200) + "\n- " + paragraph(200))}, 0,
     [], ["a paragraph of"]),
    ("a long item of a list fails alone, named by its line",
     {"docs/BUILD.md": page("- " + paragraph(20) + "\n- " + paragraph(251))}, 1,
     ["docs/BUILD.md:4: a paragraph of 251 words"], []),
    ("a table's cell is read for its sentences",
     {"docs/BUILD.md": page("| a | b |\n|---|---|\n| x | " + sentence(61) + " |")}, 1,
     ["docs/BUILD.md:5: a sentence of 61 words"], ["a paragraph of"]),
    ("fenced blocks, indented blocks and headings are not prose",
     {"docs/BUILD.md": "# " + sentence(70) + "\n\n```\n" + paragraph(300) + "\n```\n\n    "
                       + sentence(70) + "\n\nText.\n"}, 0, [], ["words (at most"]),
    ("a page outside docs/ is not read", {"notes/LONG.md": page(sentence(90))}, 0, [], ["LONG.md"]),
]


def run_check(root):
    return checkcases.run_check(CHECK, root)


class ProseLimits(unittest.TestCase):
    def test_cases(self):
        run_tree_table(self, CASES, CHECK, BASE)

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument '--rot'")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
