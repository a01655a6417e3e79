#!/usr/bin/env python3
"""The test run's own tests: runs a test program that misbehaves in one way (QV_TESTRUN_CASE,
tests/testrun/misbehaving_test.cpp) through ctest as the test command does, in a folder of its
own, and checks that the run fails and says which program, test or stage failed, and how, or
that a run passes that should. Some cases run the test command itself (scripts/test, with its
stages, scripts/test-stages), on build folders that hold the programs they name: with arguments
it takes or refuses, one after the other, two at once in the same folders, and stopped midway.

  testrun_test.py --ctest CTEST --ctest-options FILE --groups <program>_groups.cmake --case CASE
  testrun_test.py ... --source ROOT --groups A_groups.cmake --groups B_groups.cmake... --case CASE
"""
import argparse
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

# The case, what ctest must end with (False: failed, True: passed, a number: that status), the
# texts its output must hold, and (optionally) texts it must not hold. A case of the command
# may also name the failed tests each stage's folder must keep afterwards (COMMANDS' `saved`).
CASES = {
    "crash-at-start-once": (False, [
        r"misbehaving_tests\.list \(Failed\)",
        r"misbehaving_tests: its tests could not be listed when ctest started",
    ]),
    "lists-nothing": (False, [
        r"misbehaving_tests\.empty \(Failed\)",
        r"misbehaving_tests: \S+ lists no test to run",
    ]),
    "declared-to-have-none": (True, []),
    "hang-in-suite-set-up": (False, [
        r"\[ TIMEOUT  \] the set-up of suite Misbehaving did not end within its time",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "hang-in-suite-tear-down": (False, [
        r"\[ TIMEOUT  \] the tear-down of suite Misbehaving \(after Misbehaving\.Third\) did not end",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "hang-at-exit": (False, [
        r"\[ TIMEOUT  \] the program's end: global destructors and the sanitizers' checks at exit "
        r"\(after Misbehaving\.Third\) did not end",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "report-after-pass": (False, [
        r"\[ REPORT   \] in misbehaving_tests \(process \d+\) during the program's end: global "
        r"destructors and the sanitizers' checks at exit \(after Misbehaving\.Third\)",
        r"\[ AGAIN    \] the output names no failing test",
        r"\[ ALONE OK \] Misbehaving\.First",
        r"\[  FAILED  \] Misbehaving\.Second fails alone",
        r"\[ ALONE OK \] Misbehaving\.Third",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "report-only-when-shared": (False, [
        r"\[ REPORT   \] in misbehaving_tests \(process \d+\) during ",
        r"\[ ALONE OK \] Misbehaving\.First",
        r"\[ ALONE OK \] Misbehaving\.Second",
        r"\[ ALONE OK \] Misbehaving\.Third",
        r"\[  FAILED  \] every test passes alone: the failure comes only when these tests share a "
        r"process, run in this order: Misbehaving\.First, Misbehaving\.Second, Misbehaving\.Third",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "exit-early": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: ended before its last test had "
        r"finished \(no line of results\), while Misbehaving\.Second was running, with status 0",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    # Hangs that ThreadSanitizer's held-back signal cannot cut: the watchdog does.
    "hang-on-mutex": (False, [
        r"\[ TIMEOUT  \] Misbehaving\.Second did not end within its time",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "spin-in-suite-tear-down": (False, [
        r"\[ TIMEOUT  \] the tear-down of suite Misbehaving \(after Misbehaving\.Third\) did not end",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "spin-at-exit": (False, [
        r"\[ TIMEOUT  \] the program's end: global destructors and the sanitizers' checks at exit "
        r"\(after Misbehaving\.Third\) did not end",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    # A process that no alarm of its own can end (stopped whole): cut for time, and not run
    # again, which would only take as long again.
    "stopped": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: ended by the test run after "
        r"\d+ s without output, while Misbehaving\.Second was running",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ], [r"\[ AGAIN    \]", r"\[ ALONE OK \]"]),
    "failure-then-exit-0": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: .*its output names failed tests: "
        r"Misbehaving\.Second",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "environment-skips": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: .*no result of its own: "
        r"Misbehaving\.First, Misbehaving\.Second, Misbehaving\.Third",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "count-printed": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: .*no result of its own: "
        r"Misbehaving\.Second, Misbehaving\.Third",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "shares-list-nothing": (False, [
        r"misbehaving_shares\.share1of2 \(Failed\)",
        r"misbehaving_shares\.share2of2 \(Failed\)",
        r"ran no test",
    ]),
    "share-environment-skips": (False, [
        r"\[ PROCESS  \] misbehaving_shares \(process \d+\) failed: .*started 0 of the \d+ tests it "
        r"said it would run",
        r"misbehaving_shares\.share1of2 \(Failed\)",
        r"misbehaving_shares\.share2of2 \(Failed\)",
    ]),
    # Checks that the framework no longer counts: the process's status stays 0 and every test
    # has its OK line.
    "failure-at-exit": (False, [
        r"a check at the program's end",
        r"\[ FAILURE  \] in misbehaving_tests \(process \d+\) during the program's end: global "
        r"destructors and the sanitizers' checks at exit \(after Misbehaving\.Third\), after the "
        r"tests had ended",
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: a failure that no test's result "
        r"counts: in misbehaving_tests",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "failure-in-forked-child": (False, [
        r"a check in a forked child",
        r"\[ FAILURE  \] in misbehaving_tests \(process (\d+), a child forked from process \d+\) "
        r"during Misbehaving\.Second\n",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    # A run with GoogleTest's filter set makes the list of tests; the next run, without it,
    # still runs every test.
    "listed-under-a-filter": (True, [
        r"Misbehaving\.First \.+ +Passed",
        r"Misbehaving\.Second \.+ +Passed",
        r"Misbehaving\.Third \.+ +Passed",
    ]),
    # A check that fails in a death test's child, which then ends as the test expects.
    "failure-in-death-test-child": (False, [
        r"\[ FAILURE  \] in misbehaving_tests \(process \d+, a death test's child of process \d+\) "
        r"during Misbehaving\.Second\n",
        r"a check in a death test's child",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    # A program that a test starts fails a check that no test counts, and its output goes where
    # nobody reads it (a test that reads a child's output itself).
    "failure-in-unread-child": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: .*a failure that no test's result "
        r"counts: in misbehaving_tests \(process \d+\) during the program's end",
        r"a check at the program's end",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    # A program that a test starts outlives the test's process and fails a check once the ctest
    # run has ended: the stage's look at its folder afterwards fails it.
    "failure-after-the-run": (False, [
        r"\[ FAILURE  \] in misbehaving_tests \(process \d+\) during the program's end",
        r"a check after the test run had ended",
        r"scripts/test: failed: a-reports",
    ]),
    # The same in the first of two stages, with a failure of more lines than a pipe holds: the
    # first lines are shown, the second stage runs and the verdict comes.
    "reports-larger-than-a-pipe": (False, [
        r"== sanitizers' reports and failures that no test counts \(1 files in \S+/a/reports\)\n",
        r"== \.\.\. \d+ more lines in \S+/a/reports\n[\s\S]*\d+/\d+ Test +#\d+: "
        r"misbehaving_tests\.Misbehaving \.+ +Passed[\s\S]*scripts/test: failed: a-reports\n",
    ], [r"line 19999 of a long report"]),
    "own-process-matches-nothing": (False, [
        r"misbehaving_own_process\.OWN_PROCESS \(Failed\)",
        r"misbehaving_own_process: its OWN_PROCESS pattern \"Misbehaving\.Renamed\*\" matches none "
        r"of the tests",
    ], [r"misbehaving_own_process\.Misbehaving\.Second \(Failed\)",
        r"misbehaving_own_process\.Misbehaving \(Failed\)"]),
    # A program that the code under test starts, and does not reap, ends by abort() or an
    # illegal instruction.
    "child-aborts": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: .*a program it started \(process "
        r"\d+\) made a sanitizer's report",
        r"Sanitizer:? ?\S* ?ABRT",
        r"\[ REPORT   \] in misbehaving_tests \(process \d+\) during Misbehaving\.Second",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    "child-traps": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: .*a program it started \(process "
        r"\d+\) made a sanitizer's report",
        r"Sanitizer:? ?\S* ?ILL",
        r"\[ REPORT   \] in misbehaving_tests \(process \d+\) during Misbehaving\.Second",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
    # A program that a test starts makes a sanitizer's report, and the test looks no further.
    "child-reports": (False, [
        r"\[ PROCESS  \] misbehaving_tests \(process \d+\) failed: .*a program it started \(process "
        r"\d+\) made a sanitizer's report",
        r"\[ REPORT   \] in misbehaving_tests \(process \d+\) during the program's end",
        r"\[ ALONE OK \] Misbehaving\.First",
        r"\[  FAILED  \] Misbehaving\.Second fails alone",
        r"\[  FAILED  \] failing alone: Misbehaving\.Second\n",
        r"misbehaving_tests\.Misbehaving \(Failed\)",
    ]),
}

# What the runs of the test command below print when every test of misbehaving_tests and of
# misbehaving_shares ran.
ALL_SIX_RAN = r"6 GoogleTest tests ran: 6 passed, 0 skipped, 0 failed\n"
BOTH_PROGRAMS = {"asan": ["misbehaving_tests", "misbehaving_shares"]}
# A filter of GoogleTest's that matches no test.
NO_TEST = "NoSuchTest.*"
# Every variable that GoogleTest (1.12) reads, each set so that it would change what a process
# runs or prints, or fail it (FOLDER: the case's folder, where `flags` holds a filter).
GOOGLETEST_VARIABLES = {
    "GTEST_ALSO_RUN_DISABLED_TESTS": "1", "GTEST_BREAK_ON_FAILURE": "1", "GTEST_BRIEF": "1",
    "GTEST_CATCH_EXCEPTIONS": "0", "GTEST_COLOR": "yes", "GTEST_DEATH_TEST_STYLE": "fast",
    "GTEST_DEATH_TEST_USE_FORK": "1", "GTEST_FAIL_FAST": "1", "GTEST_FILTER": NO_TEST,
    "GTEST_FLAGFILE": "FOLDER/flags", "GTEST_INSTALL_FAILURE_SIGNAL_HANDLER": "1",
    "GTEST_OUTPUT": "json:FOLDER/results/", "GTEST_PRINT_TIME": "0", "GTEST_PRINT_UTF8": "0",
    "GTEST_RANDOM_SEED": "7", "GTEST_RECREATE_ENVIRONMENTS_WHEN_REPEATING": "1",
    "GTEST_REPEAT": "2", "GTEST_SHUFFLE": "1", "GTEST_STACK_TRACE_DEPTH": "0",
    "GTEST_STREAM_RESULT_TO": "127.0.0.1:9", "GTEST_THROW_ON_FAILURE": "1",
    "GTEST_TOTAL_SHARDS": "5", "GTEST_SHARD_INDEX": "4",
    "GTEST_SHARD_STATUS_FILE": "FOLDER/shard-status", "TESTBRIDGE_TEST_ONLY": NO_TEST,
    "TESTBRIDGE_TEST_RUNNER_FAIL_FAST": "1", "XML_OUTPUT_FILE": "FOLDER/results.xml",
    "TEST_PREMATURE_EXIT_FILE": "FOLDER/premature-exit", "TEST_TMPDIR": "/nonexistent/qv",
}
# A test of one stage, beside a program of the other stage that could not be registered.
UNREGISTERED = {
    "list": ("misbehaving_tests:cannot-list",
             r"misbehaving_tests\.list fails, whatever the filter: misbehaving_tests: its "
             r"tests could not be listed when ctest started \(\S+ --gtest_list_tests: 66\)"),
    "empty": ("misbehaving_tests:lists-nothing",
              r"misbehaving_tests\.empty fails, whatever the filter: misbehaving_tests: \S+ "
              r"lists no test to run"),
    "not-built": ("misbehaving_tests:not-built",
                  r"misbehaving_tests_NOT_BUILT fails, whatever the filter: misbehaving_tests: "
                  r"\S+ was not built"),
    "shares-empty": ("misbehaving_shares:lists-nothing",
                     r"misbehaving_shares\.empty fails, whatever the filter: misbehaving_shares: \S+ "
                     r"lists no test to run, so its shares would run none"),
    "own-process": ("misbehaving_own_process",
                    r"misbehaving_own_process\.OWN_PROCESS fails, whatever the filter: "
                    r"misbehaving_own_process: its OWN_PROCESS pattern"),
}
# Tests that a build folder holds beside the programs' (the fuzz replays, the test run's own),
# registered as they are and not by their programs' listing, and their status.
OTHER_TESTS = {"other.passes": "raise SystemExit(0)", "other.fails": "raise SystemExit(1)",
               # Passes; while the case's folder holds `hold`, first says so in `held` (with its
               # process id) and waits there until the case makes `release`.
               "other.holds": "\n".join([
                   "import os, time",
                   "folder = os.path.dirname(os.environ['QV_TESTRUN_MARKER'])",
                   "if os.path.exists(os.path.join(folder, 'hold')):",
                   "    with open(os.path.join(folder, 'held.new'), 'w') as held:",
                   "        held.write(str(os.getpid()))",
                   "    os.rename(os.path.join(folder, 'held.new'), os.path.join(folder, 'held'))",
                   "    deadline = time.monotonic() + 200",
                   "    while not os.path.exists(os.path.join(folder, 'release')) and time.monotonic() < deadline:",
                   "        time.sleep(0.05)"])}
# What the output of a command that refused to run holds none of: the set-up's word, a stage's
# start, a test.
NOTHING_RAN = [r"the set-up ran", r"== \d\d:\d\d:\d\d", r"Test +#\d+: "]
OPTIONS_NAMED = (r"scripts/test: the options are -R/--tests-regex REGEX, .*, --wait, -h/--help "
                 r"\(docs/TESTING\.md\); nothing was run\n")
# Arguments the command refuses before anything is set up (status 2), and what it says.
TEST_NUMBERS = (r"scripts/test: -I is refused: a test's number depends on the filter of the run that "
                r"printed it .*give the name that run printed to -R instead \(-R '\^<name>\$'\)")
POSITIVE = r"needs a positive whole number \(how many tests run at once\)"
REFUSED = {
    "unknown": (["--bogus"], r"scripts/test: unknown option '--bogus'\n"),
    "misspelled": (["--rerun-faild"], r"scripts/test: unknown option '--rerun-faild'\n"),
    "unknown-with-value": (["--bogus=1"], r"scripts/test: unknown option '--bogus=1'\n"),
    "union": (["-U", "-R", "x"], r"scripts/test: unknown option '-U'\n"),
    "word": (["Login"], r"scripts/test: unexpected argument 'Login' \(the command takes options only\)\n"),
    "R-without-value": (["-R"], r"scripts/test: -R needs a value\n"),
    "exclude-without-value": (["-R", "x", "--exclude-regex"], r"scripts/test: --exclude-regex needs a value\n"),
    "label-without-value": (["-LE"], r"scripts/test: -LE needs a value\n"),
    "R-empty": (["--tests-regex="], r"scripts/test: --tests-regex needs a regular expression, not an empty one\n"),
    "flag-with-value": (["--rerun-failed=yes"], r"scripts/test: --rerun-failed takes no value: '--rerun-failed=yes'\n"),
    "N-attached": (["-Nx"], r"scripts/test: unknown option '-Nx'\n"),
    "show-only-format": (["--show-only=xml"], r"scripts/test: --show-only takes human or json-v1, not 'xml'\n"),
    "repeat-without-mode": (["--repeat", "3"], r"scripts/test: --repeat needs until-fail:N, until-pass:N or "
                                                r"after-timeout:N, not '3'\n"),
    "I": (["-I", "1,1"], TEST_NUMBERS), "I-attached": (["-I1,1"], TEST_NUMBERS),
    "I-long": (["--tests-information", "1,1"], TEST_NUMBERS),
    "I-long-equals": (["--tests-information=1,1"], TEST_NUMBERS),
    "j-word": (["-j", "abc"], r"scripts/test: -j " + POSITIVE + ", not 'abc'\n"),
    "j-zero": (["-j", "0"], r"scripts/test: -j " + POSITIVE + ", not '0'\n"),
    "j-negative": (["-j", "-2"], r"scripts/test: -j " + POSITIVE + ", not '-2'\n"),
    "j-trailing": (["-j", "1x"], r"scripts/test: -j " + POSITIVE + ", not '1x'\n"),
    "j-attached-zero": (["-j0"], r"scripts/test: -j " + POSITIVE + ", not '0'\n"),
    "j-long-equals": (["--parallel=two"], r"scripts/test: --parallel " + POSITIVE + ", not 'two'\n"),
    "j-alone": (["-R", "x", "-j"], r"scripts/test: -j " + POSITIVE + r", and none was given\n"),
}
# The cases that run the test command itself, as a user would: the programs in each stage's
# build folder (a program's name, or name:how for a stand-in that cannot be registered there),
# the command's arguments and the environment added. What their output must hold, and must
# not, is in CASES.
COMMANDS = {
    "filter-matches-nothing": {
        "stages": {"asan": ["misbehaving_tests"]}, "arguments": ["-R", "NoSuchTest"]},
    # A program built in one stage only: the filter matches a test of one stage.
    "filter-in-one-stage": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": ["declared_empty_tests"]},
        "arguments": ["-R", "^Misbehaving.First$"]},
    "filter-in-no-stage": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": ["declared_empty_tests"]},
        "arguments": ["-R", "NoSuchTest"]},
    **{f"unregistered-under-a-filter.{kind}": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": [program]},
        "arguments": ["-R", "^Misbehaving.First$"]} for kind, (program, _) in UNREGISTERED.items()},
    **{f"stage-names.{name}": {"stages": {"asan": ["misbehaving_tests"]},
                               "environment": {"QV_TEST_STAGES": value}}
       for name, value in (("asn", "asn"), ("ASAN", "ASAN"), ("none", ","))},
    "stage-names.comma": {"stages": {"asan": ["misbehaving_tests"], "tsan": ["misbehaving_tests"]},
                          "environment": {"QV_TEST_STAGES": "tsan,asan"}},
    # The names that a run without a filter prints, given back.
    "group-name-given-back": {"stages": BOTH_PROGRAMS,
                              "arguments": ["-R", "misbehaving_tests.Misbehaving"]},
    "share-name-given-back": {"stages": BOTH_PROGRAMS,
                              "arguments": ["-R", "misbehaving_shares.share1of2"]},
    "program-name-given-back": {"stages": BOTH_PROGRAMS, "arguments": ["-R", "misbehaving_tests"]},
    "test-name-given-back": {"stages": BOTH_PROGRAMS,
                             "arguments": ["-R", "misbehaving_tests.Misbehaving.Second"]},
    "test-of-shares-alone": {"stages": {"asan": ["misbehaving_shares"]},
                             "arguments": ["-R", "^Misbehaving.Second$"]},
    "one-test-left-out": {"stages": BOTH_PROGRAMS, "arguments": ["-E", "Misbehaving.Second"]},
    "gtest-filter-to-group-and-share": {"stages": BOTH_PROGRAMS,
                                        "environment": {"GTEST_FILTER": NO_TEST}},
    "gtest-variables": {"stages": BOTH_PROGRAMS, "environment": GOOGLETEST_VARIABLES},
    "gtest-output-variable": {"stages": BOTH_PROGRAMS, "environment": {"GTEST_BRIEF": "1"}},
    # GoogleTest's temporary folder, where a test writes a file (::testing::TempDir()).
    "gtest-temporary-folder": {"stages": BOTH_PROGRAMS, "environment": {"TEST_TMPDIR": "/nonexistent/qv"}},
    # The tests that failed, run again by the names the run printed, whatever filter either run
    # had: ctest numbers the tests in the order they were registered, which a filter changes.
    # Here the shares come first, so that a full run's first test is a share that passes.
    "rerun-failed-after-a-filtered-run": {
        "stages": {"asan": ["misbehaving_shares", "misbehaving_tests"]},
        "environment": {"QV_TESTRUN_CASE": "second-fails"},
        "runs": [["-R", "^misbehaving_tests.Misbehaving.Second$"], ["--rerun-failed"]]},
    # A filter given with --rerun-failed is set aside, as ctest's own does: the failed group and
    # share run again, not the test that the filter names.
    "rerun-failed-sets-a-filter-aside": {
        "stages": BOTH_PROGRAMS, "environment": {"QV_TESTRUN_CASE": "second-fails"},
        "runs": [[], ["--rerun-failed", "-R", "^misbehaving_tests.Misbehaving.First$"]]},
    # Beside tests that registration does not make: those that failed run again, and only they.
    "rerun-failed-beside-other-tests": {
        "stages": {"asan": ["misbehaving_tests", "other.passes", "other.fails"]},
        "environment": {"QV_TESTRUN_CASE": "second-fails"}, "runs": [[], ["--rerun-failed"]]},
    # A program that could not be listed: run again, its tests run.
    "rerun-failed-of-a-program-not-listed": {
        "stages": {"asan": ["misbehaving_tests:cannot-list", "misbehaving_shares"]},
        "runs": [[], {"arguments": ["--rerun-failed"],
                      "stages": {"asan": ["misbehaving_tests", "misbehaving_shares"]}}]},
    # A saved name that names no test in the next run (its program is gone).
    "rerun-failed-name-gone": {
        "stages": {"asan": ["misbehaving_tests"]}, "environment": {"QV_TESTRUN_CASE": "second-fails"},
        "runs": [[], {"arguments": ["--rerun-failed"], "stages": {"asan": ["misbehaving_shares"]}}]},
    # Nothing failed in either stage's last run; no run at all; a run of one stage only.
    "rerun-failed-with-nothing-saved": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": ["misbehaving_tests"]},
        "runs": [[], ["--rerun-failed"]]},
    "rerun-failed-before-any-run": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": ["misbehaving_tests"]},
        "arguments": ["--rerun-failed"]},
    "rerun-failed-after-one-stage-ran": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": ["misbehaving_tests"]},
        "runs": [{"arguments": [], "environment": {"QV_TEST_STAGES": "asan"}}, ["--rerun-failed"]]},
    # A choice that picks nothing keeps the stage's saved failures: a filter that matches no test
    # anywhere (no-test-matched), and one that matches a test of the other stage only.
    "no-test-matched-keeps-the-list": {
        "stages": {"asan": ["misbehaving_tests"]}, "environment": {"QV_TESTRUN_CASE": "second-fails"},
        "runs": [[], ["-R", "NoSuchTest"]], "saved": {"asan": ["misbehaving_tests.Misbehaving"]}},
    "filter-in-the-other-stage-keeps-the-list": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": ["misbehaving_shares"]},
        "environment": {"QV_TESTRUN_CASE": "second-fails"},
        "runs": [[], ["-R", "^misbehaving_shares.share1of2$"]],
        "saved": {"asan": ["misbehaving_tests.Misbehaving"], "tsan": []}},
    **{f"spelling.{name}": {"stages": {"asan": ["misbehaving_tests"], "tsan": ["declared_empty_tests"]},
                            "arguments": arguments}
       for name, arguments in (("R-attached", ["-R^Misbehaving.First$"]),
                               ("R-long", ["--tests-regex", "^Misbehaving.First$"]),
                               ("R-long-equals", ["--tests-regex=^Misbehaving.First$", "--parallel=3"]),
                               ("R-jobs-attached", ["-j3", "-R", "^Misbehaving.First$", "--output-on-failure"]))},
    **{f"spelling.{name}": {"stages": BOTH_PROGRAMS, "arguments": arguments}
       for name, arguments in (("E-attached", ["-EMisbehaving.Second"]),
                               ("E-long", ["--exclude-regex", "Misbehaving.Second"]),
                               ("E-long-equals", ["--exclude-regex=Misbehaving.Second", "--parallel", "2"]))},
    **{f"spelling.{name}": {"stages": {"asan": ["misbehaving_tests"]}, "arguments": arguments}
       for name, arguments in (("L-attached", ["-Lfuzz"]), ("L-long-equals", ["--label-regex=fuzz"]),
                               ("LE-attached", ["-LEfuzz", "-R", "^Misbehaving.First$"]),
                               ("LE-long-equals", ["--label-exclude=fuzz", "-R", "^Misbehaving.First$"]),
                               ("N-long", ["--show-only", "-R", "^Misbehaving.First$"]))},
    **{f"refused.{name}": {"stages": {"asan": ["misbehaving_tests"]}, "arguments": arguments}
       for name, (arguments, _) in REFUSED.items()},
    # A number that a filtered run printed, given to -I in a run without that filter.
    "test-number-given-back": {
        "stages": {"asan": ["misbehaving_shares", "misbehaving_tests"]},
        "runs": [["-R", "^misbehaving_tests.Misbehaving.Second$"], ["-I", "1,1"]]},
    **{f"listing-with-a-filter.{form}": {
        "stages": {"asan": ["misbehaving_tests"], "tsan": ["declared_empty_tests"]},
        "arguments": [option, "-R", "^Misbehaving.First$"]}
       for form, option in (("human", "-N"), ("json", "--show-only=json-v1"))},
    "listing-matches-nothing": {"stages": {"asan": ["misbehaving_tests"]},
                                "arguments": ["-N", "-R", "NoSuchTest"]},
    "help": {"stages": {"asan": ["misbehaving_tests"]}, "arguments": ["--help"]},
}
CASES.update({
    "filter-matches-nothing": (False, [
        r"== asan: the name filter matches no test of this stage\n",
        r"scripts/test: the name filter matches no test in any stage \(asan\)",
    ]),
    "filter-in-one-stage": (True, [
        r"\d+/\d+ Test +#\d+: Misbehaving\.First \.+ +Passed",
        r"== tsan: the name filter matches no test of this stage\n",
        r"scripts/test: every stage passed \(asan tsan\)",
    ]),
    "filter-in-no-stage": (False, [
        r"== asan: the name filter matches no test of this stage\n",
        r"== tsan: the name filter matches no test of this stage\n",
        r"scripts/test: the name filter matches no test in any stage \(asan tsan\)",
        r"scripts/test: failed: no-test-matched",
    ]),
    **{f"unregistered-under-a-filter.{kind}": (False, [
        r"\d+/\d+ Test +#\d+: Misbehaving\.First \.+ +Passed",
        r"== tsan: " + text,
        r"scripts/test: failed: tsan:" + text.split(" ")[0] + r"\n",
    ], [r"== tsan: the name filter matches no test", r"every stage passed"])
       for kind, (_, text) in UNREGISTERED.items()},
    **{f"stage-names.{name}": (False, [
        r"scripts/test: QV_TEST_STAGES: " + refusal + r"; the stages are asan tsan",
    ], [r"== \d\d:\d\d:\d\d", r"every stage passed"])
       for name, refusal in (("asn", "no stage 'asn'"), ("ASAN", "no stage 'ASAN'"),
                             ("none", "no stage named"))},
    # Both stages run, in their order.
    "stage-names.comma": (True, [
        r"tests under AddressSanitizer(.|\n)*tests under ThreadSanitizer",
        r"scripts/test: every stage passed \(asan tsan\)",
    ]),
    "group-name-given-back": (True, [
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        r"\n3 GoogleTest tests ran: 3 passed, 0 skipped, 0 failed\n",
    ]),
    "share-name-given-back": (True, [
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share1of2 \.+ +Passed",
        r"\n2 GoogleTest tests ran: 2 passed, 0 skipped, 0 failed\n",
    ], [r"share2of2"]),
    "program-name-given-back": (True, [
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        r"\n3 GoogleTest tests ran: 3 passed, 0 skipped, 0 failed\n",
    ], [r"misbehaving_shares"]),
    # A test's name after its program's (as a test with a process of its own is named).
    "test-name-given-back": (True, [
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving\.Second \.+ +Passed",
        r"\n1 GoogleTest tests? ran: 1 passed, 0 skipped, 0 failed\n",
    ]),
    # One test of a program in shares, by its GoogleTest name, alone.
    "test-of-shares-alone": (True, [
        r"\d+/\d+ Test +#\d+: Misbehaving\.Second \.+ +Passed",
        r"\n1 GoogleTest tests? ran: 1 passed, 0 skipped, 0 failed\n",
    ]),
    # Leaving a test out keeps the groups and shares, without it.
    "one-test-left-out": (True, [
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share1of2 \.+ +Passed",
        r"\n4 GoogleTest tests ran: 4 passed, 0 skipped, 0 failed\n",
    ], [r"\[ RUN      \] Misbehaving\.Second", r"share2of2"]),
    # GoogleTest's filter means the same to a group and to a share: nothing.
    "gtest-filter-to-group-and-share": (True, [
        r"scripts/test: not passed to the test programs \(pick tests with -R and -E\): GTEST_FILTER\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share1of2 \.+ +Passed",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share2of2 \.+ +Passed",
        ALL_SIX_RAN,
    ]),
    # One of GoogleTest's variables that change what a process prints (no result line for a
    # test that passed).
    "gtest-output-variable": (True, [
        r"scripts/test: not passed to the test programs \(pick tests with -R and -E\): GTEST_BRIEF\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        ALL_SIX_RAN,
    ]),
    "gtest-temporary-folder": (True, [
        r"scripts/test: not passed to the test programs \(pick tests with -R and -E\): TEST_TMPDIR\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        ALL_SIX_RAN,
    ], [r"reached the test program", r"Failure"]),
    "rerun-failed-after-a-filtered-run": (False, [
        r"== asan: --rerun-failed: the tests that failed in the last run of this stage: "
        r"misbehaving_tests\.Misbehaving\.Second\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving\.Second \.+\*\*\*Failed",
        r"\n1 GoogleTest tests? ran: 0 passed, 0 skipped, 1 failed\n",
        r"scripts/test: failed: asan\n",
    ], [r"share1of2", r"every stage passed"]),
    "rerun-failed-sets-a-filter-aside": (False, [
        r"== asan: --rerun-failed sets aside the other choice of tests, as ctest's own does: -R "
        r"\^misbehaving_tests\.Misbehaving\.First\$\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+\*\*\*Failed",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share2of2 \.+\*\*\*Failed",
        r"\n4 GoogleTest tests ran: 2 passed, 0 skipped, 2 failed\n",
    ], [r"share1of2", r"Test +#\d+: misbehaving_tests\.Misbehaving\.First ", r"every stage passed"]),
    "rerun-failed-beside-other-tests": (False, [
        r"== asan: --rerun-failed: the tests that failed in the last run of this stage: "
        r"(misbehaving_tests\.Misbehaving other\.fails|other\.fails misbehaving_tests\.Misbehaving)\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+\*\*\*Failed",
        r"\d+/\d+ Test +#\d+: other\.fails \.+\*\*\*Failed",
        r"scripts/test: failed: asan\n",
    ], [r"Test +#\d+: other\.passes ", r"no longer the name of a test"]),
    "rerun-failed-of-a-program-not-listed": (True, [
        r"== asan: --rerun-failed: the tests that failed in the last run of this stage: "
        r"misbehaving_tests\.list\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        r"\n3 GoogleTest tests ran: 3 passed, 0 skipped, 0 failed\n",
        r"scripts/test: every stage passed \(asan\)",
    ], [r"misbehaving_shares", r"no longer the name of a test"]),
    "rerun-failed-name-gone": (False, [
        r"== asan: --rerun-failed: saved as failed by the last run of this stage, and no longer the "
        r"name of a test here: misbehaving_tests\.Misbehaving\n",
        r"scripts/test: failed: asan:rerun-failed\n",
    ], [r"share1of2", r"every stage passed"]),
    # Said before the set-up and the builds.
    "rerun-failed-with-nothing-saved": (1, [
        r"scripts/test: --rerun-failed: the last run passed \(asan tsan\): it saved no failed test, so "
        r"nothing runs again\n",
    ], NOTHING_RAN),
    "rerun-failed-before-any-run": (1, [
        r"scripts/test: --rerun-failed: no run has saved anything yet \(asan tsan\), so nothing runs "
        r"again; a run of the tests saves what failed\n",
    ], NOTHING_RAN),
    "rerun-failed-after-one-stage-ran": (1, [
        r"scripts/test: --rerun-failed: the last run passed in asan, and no run has saved anything yet "
        r"in tsan, so nothing runs again\n",
    ], NOTHING_RAN),
    "no-test-matched-keeps-the-list": (1, [
        r"scripts/test: the name filter matches no test in any stage \(asan\)",
        r"scripts/test: failed: no-test-matched\n",
    ]),
    "filter-in-the-other-stage-keeps-the-list": (0, [
        r"== asan: the name filter matches no test of this stage\n",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share1of2 \.+ +Passed",
        r"scripts/test: every stage passed \(asan tsan\)",
    ]),
    **{f"spelling.{name}": (0, [
        r"\d+/\d+ Test +#\d+: Misbehaving\.First \.+ +Passed",
        r"== tsan: the name filter matches no test of this stage\n",
        r"scripts/test: every stage passed \(asan tsan\)",
    ], [r"Misbehaving\.Second"]) for name in ("R-attached", "R-long", "R-long-equals", "R-jobs-attached")},
    **{f"spelling.{name}": (0, [
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share1of2 \.+ +Passed",
        r"\n4 GoogleTest tests ran: 4 passed, 0 skipped, 0 failed\n",
    ], [r"\[ RUN      \] Misbehaving\.Second", r"share2of2"]) for name in ("E-attached", "E-long", "E-long-equals")},
    # Only the fuzz replays carry a label.
    **{f"spelling.{name}": (1, [
        r"== asan: the name filter matches no test of this stage\n",
        r"scripts/test: failed: no-test-matched\n",
    ], [r"Test +#\d+: "]) for name in ("L-attached", "L-long-equals")},
    **{f"spelling.{name}": (0, [
        r"\d+/\d+ Test +#\d+: Misbehaving\.First \.+ +Passed",
        r"scripts/test: every stage passed \(asan\)",
    ], [r"Misbehaving\.Second"]) for name in ("LE-attached", "LE-long-equals")},
    "spelling.N-long": (0, [r"  Test +#1: Misbehaving\.First\n\s*Total Tests: 1\n"], [r"\[ RUN      \]"]),
    **{f"refused.{name}": (2, [text] + ([] if text == TEST_NUMBERS else [OPTIONS_NAMED]), NOTHING_RAN)
       for name, (_, text) in REFUSED.items()},
    "help": (0, [r"usage: bash scripts/test \[options\]\n", r"\n  --wait +wait for another run"], NOTHING_RAN),
    "test-number-given-back": (False, [
        r"scripts/test: -I is refused: a test's number depends on the filter of the run that "
        r"printed it .*give the name that run printed to -R instead \(-R '\^<name>\$'\)",
    ], [r"== \d\d:\d\d:\d\d", r"Test +#\d+: ", r"every stage passed"]),
    **{f"listing-with-a-filter.{form}": (True, [
        listed,
        r"== tsan: the name filter matches no test of this stage\n",
        r"scripts/test: every stage passed \(asan tsan\)",
    ], [r"\[ RUN      \]", r"matches no test in any stage"])
       for form, listed in (("human", r"  Test +#1: Misbehaving\.First\n\s*Total Tests: 1\n"),
                            ("json", r'\n      "name" : "Misbehaving\.First",\n'))},
    "listing-matches-nothing": (False, [
        r"== asan: the name filter matches no test of this stage\n",
        r"scripts/test: the name filter matches no test in any stage \(asan\)",
    ]),
    "gtest-variables": (True, [
        r"scripts/test: not passed to the test programs \(pick tests with -R and -E\): "
        + " ".join(sorted(GOOGLETEST_VARIABLES)) + r"\n",
        r"\d+/\d+ Test +#\d+: misbehaving_tests\.Misbehaving \.+ +Passed",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share1of2 \.+ +Passed",
        r"\d+/\d+ Test +#\d+: misbehaving_shares\.share2of2 \.+ +Passed",
        ALL_SIX_RAN,
    ], [r"reached the test program"]),
})

# The environment ctest is given (a process for each test).
ENVIRONMENT = {"listed-under-a-filter": {"QV_TEST_EACH": "1"}}
# ctest runs one after the other in the same folder, each with these variables added; the texts
# are looked for in the last one's output.
RUNS = {"listed-under-a-filter": [{"GTEST_FILTER": "Misbehaving.First"}, {}]}
# The cases that run the test command's stages themselves, one for each --groups, named a, b...
STAGE_CASES = {"failure-after-the-run", "reports-larger-than-a-pipe"}
# The stage's ctest ends, then the case's program that outlived its test fails a check, then the
# stage looks at its folder (misbehaving_test.cpp waits for run-ended, and makes
# failed-after-the-run once it has failed).
AFTER_THE_RUN = {"failure-after-the-run", "reports-larger-than-a-pipe"}
# The case of each stage's programs, where the stages differ (by default the case's own name).
STAGE_PROGRAM_CASES = {"reports-larger-than-a-pipe": ["long-failure-after-the-run"]}
# A program that has no tests stands beside others' in the test command's run, where ctest
# fails a run of no test at all.
BESIDE_OTHERS = {"declared-to-have-none"}

# The tests' alarm (QV_TEST_TIMEOUT): short where the program hangs, so that the run ends in
# seconds; elsewhere long enough for a sanitizer's report on a loaded machine.
HANG_SECONDS = 5
OTHER_SECONDS = 120
HANGS = {"hang-in-suite-set-up", "hang-in-suite-tear-down", "hang-at-exit", "hang-on-mutex",
         "spin-in-suite-tear-down", "spin-at-exit", "stopped"}
# Every hang is cut well within this; a group's limit of an hour is not.
RUN_LIMIT = 240
# How much of each report file the case shows and looks in, in characters.
REPORT_SHOWN = 64 * 1024


def stage_script(stages_file, folders, arguments, after_the_run, program_cases=()):
    """The test command's stages, one in each folder, as scripts/test runs them, and its verdict.
    `after_the_run`: the case's folder, where the stage's ctest run says that it ended and
    then waits until a program that outlived its test has failed. `program_cases`: the case of
    the programs of each of the first stages."""
    lines = ["set -euo pipefail", f"source {shlex.quote(stages_file)}"]
    if after_the_run:
        ended = shlex.quote(os.path.join(after_the_run, "run-ended"))
        failed = shlex.quote(os.path.join(after_the_run, "failed-after-the-run"))
        lines += ['then_wait() { local status=0; "$@" || status=$?; touch ' + ended + "; "
                  "for _ in $(seq 1000); do [ -e " + failed + " ] && break; sleep 0.1; done; "
                  "return $status; }",
                  "stage_wrapper=(then_wait)"]
    for number, (name, folder) in enumerate(folders):
        program_case = (f"QV_TESTRUN_CASE={shlex.quote(program_cases[number])} "
                        if number < len(program_cases) else "")
        lines += [f"cd {shlex.quote(folder)}",
                  f"{program_case}run_stage {name} 2 {' '.join(shlex.quote(a) for a in arguments)}"]
    lines.append("stages_verdict")
    return "\n".join(lines) + "\n"


# Stand-ins for the test command's set-up, build, layer check and namespace (the case already
# runs inside the run's namespace): the build folders are made by the case.
STAND_INS = {"setup": "echo 'the set-up ran'\n", "layers": "exit 0\n", "isolated": 'exec "$@"\n',
             # The ThreadSanitizer build, while the case's folder holds `hold`, lasts until it is
             # ended (its process id in `tsan-build`), and ignores SIGINT, as a background job of
             # a script may start.
             "build": 'root="$(dirname "$0")/.."\nmkdir -p "$root/$1"\n'
                      'if [ "$1" = build-tsan ] && [ -z "${QV_CONFIGURE_ONLY:-}" ] && [ -e "$root/hold" ]; then\n'
                      '  trap "" INT\n  echo $$ > "$root/tsan-build.new"; mv "$root/tsan-build.new" "$root/tsan-build"\n'
                      '  exec sleep 600\nfi\n'}
# Programs that cannot be registered: one whose listing fails with a start-up error, one that
# lists nothing, one that was not built.
PROGRAMS = {"cannot-list": "echo 'a start-up error' >&2\nexit 66\n", "lists-nothing": "exit 0\n",
            # What a program of no test prints when it runs (its shares do not list it first).
            "runs-nothing": "echo '[==========] Running 0 tests from 0 test suites.'\n"
                            "echo '[==========] 0 tests from 0 test suites ran. (0 ms total)'\n"
                            "echo '[  PASSED  ] 0 tests.'\n"}
# The cases whose program is such a stand-in.
STAND_IN = {"shares-list-nothing": "runs-nothing"}


def stand_in(text, place, program, how):
    """A program's registration, with a stand-in for the program (or none, where it was not
    built)."""
    built = re.search(r'if\(EXISTS "([^"]+)"\)', text).group(1)
    path = os.path.join(place, "stand-ins", program)
    if how in PROGRAMS:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\n" + PROGRAMS[how])
        os.chmod(path, 0o755)
    return text.replace(built, path)


def command_root(folder, source, groups_files, stages):
    """A copy of the test command (scripts/test and what it reads of this tree) under `folder`,
    with stand-ins for what it runs before the tests, and a build folder for each stage that
    holds the named programs' tests (stage_folders)."""
    for path in ("scripts/test", "scripts/test-stages", "scripts/tree-options", "cmake/CTestOptions.txt",
                 "cmake/RunTestGroup.py"):
        os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
        shutil.copy(os.path.join(source, path), os.path.join(folder, path))
    for name, text in STAND_INS.items():
        with open(os.path.join(folder, "scripts", name), "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\n" + text)
        os.chmod(os.path.join(folder, "scripts", name), 0o755)
    stage_folders(folder, groups_files, stages)


def stage_folders(folder, groups_files, stages):
    """Each stage's build folder, made or kept, holding the named programs' tests (the folder's
    other files stay, as a build folder's do between runs)."""
    by_program = {os.path.basename(path)[:-len("_groups.cmake")]: path for path in groups_files}
    for stage, programs in stages.items():
        place = os.path.join(folder, f"build-{stage}")
        os.makedirs(place, exist_ok=True)
        texts = []
        for entry in programs:
            if entry in OTHER_TESTS:
                texts.append(f"add_test({entry} [==[{sys.executable}]==] -c "
                             f"[==[{OTHER_TESTS[entry]}]==])")
                continue
            program, _, how = entry.partition(":")
            with open(by_program[program], encoding="utf-8") as groups:
                text = list_files_here(groups.read(), place)
            if how:
                text = stand_in(text, place, program, how)
            texts.append(text)
        with open(os.path.join(place, "CTestTestfile.cmake"), "w", encoding="utf-8") as testfile:
            testfile.write("\n".join(texts))


def list_files_here(text, place):
    """A program's registration, with its list of tests in `place` (the cases run in parallel)."""
    return re.sub(r"\[==\[[^]]*/([^/\]]*_list\.txt)\]==\]", f"[==[{place}/\\1]==]", text)


def saved_problems(folder, stage, names):
    """What differs between the failed tests that a stage's folder keeps and `names`."""
    path = os.path.join(folder, f"build-{stage}", "failed-tests")
    try:
        with open(path, encoding="utf-8") as saved:
            kept = saved.read().split()
    except OSError:
        kept = None
    if kept != names:
        return [f"build-{stage}/failed-tests holds {kept}, not {names}"]
    return []


# The cases that run the test command while another run of it is under way, or stop it midway:
# the stages' programs (other.holds holds the run while the case's folder holds `hold`), and
# what the case does.
HELD = {"asan": ["misbehaving_tests", "other.holds"]}
CONCURRENT = {
    # A run started as soon as the last one has ended (its output to a file, as to a terminal:
    # nothing waits for the last holder of a pipe) finds the folder free, every time of several.
    "one-run-after-another": {"stages": {"asan": ["misbehaving_tests"]}, "after": 8},
    # A run in a terminal that stops a background group's writes (`stty tostop`): the run's
    # groups, which are not the terminal's foreground, still write there, and the run ends.
    "terminal-that-stops-background-writers": {"stages": {"asan": ["misbehaving_tests"]}, "terminal": True},
    # A second run in the same folder is refused at once and names the first; the first's
    # verdict and list are its own.
    "two-runs-at-once": {"stages": HELD, "second": ["-R", "^Misbehaving.First$"]},
    # Or waits, when asked, and then runs (a choice that picks nothing, which keeps the list).
    "two-runs-at-once.waiting": {"stages": HELD, "second": ["--wait", "-R", "NoSuchTest"]},
    # A run killed whole (SIGKILL to its group) leaves nothing that holds the folder for long:
    # what it left running is ended, and the next run that waits for it runs.
    "killed-run-leaves-no-lock": {"stages": HELD, "kill": (signal.SIGKILL, "group"),
                                  "second": ["--wait", "-R", "^Misbehaving.First$"]},
    # Stopped midway through the first stage, with the ThreadSanitizer build beside it: every
    # process ends, the second stage never runs, and both stages' saved lists stay as before.
    **{f"stopped.{name}": {"stages": {**HELD, "tsan": ["misbehaving_tests"]}, "kill": (number, to),
                           "status": status}
       for name, number, to, status in (("INT-to-the-group", signal.SIGINT, "group", 130),
                                        ("TERM-to-the-command", signal.SIGTERM, "command", 143),
                                        ("HUP-to-the-group", signal.SIGHUP, "group", 129))},
}


def wait_for(condition, limit, what, problems):
    """Waits (within `limit` seconds) until condition() holds; says so in `problems` if not."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            problems.append(f"{what} did not come within {limit} s")
            return False
        time.sleep(0.05)
    return True


def end_what_is_left(folder):
    """Ends every process that a failed case left in its folder."""
    for entry in left_running(folder):
        try:
            os.kill(int(entry.split()[0]), signal.SIGKILL)
        except OSError:
            pass


def left_running(folder):
    """The processes (not zombies) that run in the case's folder or name it."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as command:
                line = command.read().replace(b"\0", b" ").decode("utf-8", "replace")
            place = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if folder in line or place == folder or place.startswith(folder + "/"):
            found.append(f"{entry} ({line.strip()})")
    return found


def in_a_terminal(command, folder, env):
    """Runs the command as the foreground of a terminal of its own with `tostop` set; the
    problems found."""
    child, terminal = pty.fork()
    if child == 0:
        try:
            attributes = termios.tcgetattr(0)
            attributes[3] |= termios.TOSTOP
            termios.tcsetattr(0, termios.TCSANOW, attributes)
            os.chdir(folder)
            os.execve("/bin/bash", command, env)
        finally:
            os._exit(127)
    output = b""
    deadline = time.monotonic() + 60
    problems = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            problems.append("the run in the terminal did not end within 60 s")
            os.killpg(child, signal.SIGKILL)
            end_what_is_left(folder)
            break
        if select.select([terminal], [], [], left)[0]:
            try:
                data = os.read(terminal, 65536)
            except OSError:
                data = b""
            if not data:
                break
            output += data
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    os.close(terminal)
    text = output.decode("utf-8", "replace").replace("\r\n", "\n")
    print("\n".join("  | " + line for line in text.splitlines()))
    if status != 0:
        problems.append(f"the run in the terminal ended with status {status}, not 0")
    if not re.search(r"scripts/test: every stage passed \(asan\)", text):
        problems.append("the run in the terminal did not say that every stage passed")
    return problems


def concurrent(case, folder, env, groups_files):
    """Runs the test command (a copy in `folder`) as CONCURRENT[case] says; the output shown and
    the problems found."""
    row = CONCURRENT[case]
    command = ["bash", os.path.join(folder, "scripts", "test")]
    problems = []
    shown = []
    stage_folders(folder, groups_files, row["stages"])
    env = {**env, "QV_TEST_STAGES": " ".join(row["stages"])}
    stopping = case.startswith("stopped.")
    if row.get("terminal"):
        return in_a_terminal(command, folder, env)
    if row.get("after"):
        statuses = []
        for number in range(row["after"]):
            with open(os.path.join(folder, f"run{number}.out"), "w+b") as output:
                statuses.append(subprocess.run(command, cwd=folder, env=env, stdout=output,
                                               stderr=subprocess.STDOUT, timeout=RUN_LIMIT).returncode)
                output.seek(0)
                text = output.read().decode("utf-8", "replace")
            print(f"== run {number + 1}, status {statuses[-1]}:")
            print("\n".join("  | " + line for line in text.splitlines()))
        return [] if set(statuses) == {0} else [f"the runs ended with {statuses}, not all with 0"]
    if stopping:
        # The lists that the stop must leave as they are.
        before = subprocess.run(command, cwd=folder, env={**env, "QV_TESTRUN_CASE": "second-fails"},
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_LIMIT)
        shown.append(("a run that saves a failure in each stage", before.stdout.decode("utf-8", "replace")))
        for stage in row["stages"]:
            problems += saved_problems(folder, stage, ["misbehaving_tests.Misbehaving"])
    else:
        env["QV_TESTRUN_CASE"] = "second-fails"
    open(os.path.join(folder, "hold"), "w").close()
    first_output = open(os.path.join(folder, "first.out"), "w+b")
    # In a process group of its own, as a shell starts a command in a terminal.
    first = subprocess.Popen(command, cwd=folder, env=env, stdout=first_output, stderr=subprocess.STDOUT,
                             start_new_session=True)
    second = second_output = None
    try:
        held = os.path.join(folder, "held")
        started = wait_for(lambda: os.path.exists(held) or first.poll() is not None, 60,
                           "the first run's test", problems) and os.path.exists(held)
        if stopping and started:
            started = wait_for(lambda: os.path.exists(os.path.join(folder, "tsan-build")), 60,
                               "the ThreadSanitizer build beside the first stage", problems)
        if not started:
            problems.append("the first run did not get to its held test")
        elif "kill" in row:
            number, to = row["kill"]
            if to == "group":
                os.killpg(first.pid, number)
            else:
                os.kill(first.pid, number)
        if started and "second" in row:
            second_output = open(os.path.join(folder, "second.out"), "w+b")
            second = subprocess.Popen([*command, *row["second"]], cwd=folder, env=env,
                                      stdout=second_output, stderr=subprocess.STDOUT)
            if "--wait" in row["second"] and "kill" not in row:
                def read_second():
                    second_output.seek(0)
                    return second_output.read().decode("utf-8", "replace")
                wait_for(lambda: "waiting for it to end (--wait)" in read_second() or second.poll() is not None,
                         60, "the second run's word that it waits", problems)
            elif "--wait" not in row["second"]:
                second.wait(timeout=60)
        open(os.path.join(folder, "release"), "w").close()
        first_status = first.wait(timeout=RUN_LIMIT)
        second_status = second.wait(timeout=RUN_LIMIT) if second else None
    except subprocess.TimeoutExpired:
        problems.append("a run did not end in time")
        first_status = second_status = None
    finally:
        open(os.path.join(folder, "release"), "w").close()
        for run in (first, second):
            if run and run.poll() is None:
                os.killpg(first.pid, signal.SIGKILL) if run is first else run.kill()
                run.wait()
    first_output.seek(0)
    first_text = first_output.read().decode("utf-8", "replace")
    shown.append(("the first run", first_text))
    second_text = ""
    if second_output:
        second_output.seek(0)
        second_text = second_output.read().decode("utf-8", "replace")
        shown.append(("the second run, " + shlex.join(row["second"]), second_text))
    for title, text in shown:
        print(f"== {title}:")
        print("\n".join("  | " + line for line in text.splitlines()))

    def expect(text, pattern, who):
        if not re.search(pattern, text):
            problems.append(f"{who}'s output lacks /{pattern}/")

    def expect_not(text, pattern, who):
        if re.search(pattern, text):
            problems.append(f"{who}'s output holds /{pattern}/")

    if stopping:
        name = signal.Signals(row["kill"][0]).name
        if first_status != row["status"]:
            problems.append(f"the stopped run ended with status {first_status}, not {row['status']}")
        expect(first_text, rf"scripts/test: stopped by {name}: every program of the run was ended, and "
                           r"no stage's saved failed tests were replaced\n", "the stopped run")
        for pattern in (r"tests under ThreadSanitizer", r"every stage passed", r"scripts/test: failed"):
            expect_not(first_text, pattern, "the stopped run")
        for stage in row["stages"]:
            problems += saved_problems(folder, stage, ["misbehaving_tests.Misbehaving"])
    elif "kill" in row:
        if second_status != 0:
            problems.append(f"the run after the killed one ended with status {second_status}, not 0")
        expect(second_text, r"\d+/\d+ Test +#\d+: Misbehaving\.First \.+ +Passed", "the run after the killed one")
        expect(second_text, r"scripts/test: every stage passed \(asan\)", "the run after the killed one")
    else:
        if first_status != 1:
            problems.append(f"the first run ended with status {first_status}, not 1")
        expect(first_text, r"\d+/\d+ Test +#\d+: other\.holds \.+ +Passed", "the first run")
        expect(first_text, r"scripts/test: failed: asan\n", "the first run")
        expect_not(first_text, r"no longer the name of a test|rerun-failed", "the first run")
        holder = (rf"build-asan is in use by another test run \(process {first.pid}, started "
                  r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+: scripts/test\); ")
        if "--wait" in row["second"]:
            if second_status != 1:
                problems.append(f"the second run ended with status {second_status}, not 1")
            expect(second_text, "scripts/test: " + holder + r"waiting for it to end \(--wait\)\n"
                   r"[\s\S]*scripts/test: failed: no-test-matched\n", "the second run")
        else:
            if second_status != 75:
                problems.append(f"the second run ended with status {second_status}, not 75")
            expect(second_text, "scripts/test: " + holder + "nothing was run. Wait for it to end, or give "
                   r"--wait to wait for it\n", "the second run")
            for pattern in NOTHING_RAN:
                expect_not(second_text, pattern, "the second run")
        problems += saved_problems(folder, "asan", ["misbehaving_tests.Misbehaving"])
    # Nothing of any run is left, once the runs have ended (the last of their processes may
    # take a moment to end after the command).
    wait_for(lambda: not left_running(folder), 30, "the end of every process of the runs", problems)
    problems += [f"left running: {entry}" for entry in left_running(folder)]
    end_what_is_left(folder)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--groups", required=True, action="append",
                        help="a program's <name>_groups.cmake (one a stage, for the stages' cases)")
    parser.add_argument("--case", required=True, choices=sorted([*CASES, *CONCURRENT]))
    parser.add_argument("--ctest-options", required=True,
                        help="the test command's options of ctest, one a line (cmake/CTestOptions.txt)")
    parser.add_argument("--stages", help="the test command's stages (scripts/test-stages)")
    parser.add_argument("--source", help="the source tree, whose test command a case runs")
    args = parser.parse_args()
    with open(args.ctest_options, encoding="utf-8") as given:
        ctest_options = [line.rstrip("\n") for line in given if line.strip() and not line.startswith("#")]
    passes, texts, *absent = CASES.get(args.case, (True, []))

    folder = tempfile.mkdtemp(prefix="qv-testrun-")
    try:
        staged = args.case in STAGE_CASES
        folders = []
        staged_groups = [] if args.case in COMMANDS else args.groups if staged else args.groups[:1]
        for number, groups_file in enumerate(staged_groups):
            place = os.path.join(folder, chr(ord("a") + number)) if staged else folder
            os.makedirs(place, exist_ok=True)
            with open(groups_file, encoding="utf-8") as groups:
                text = groups.read()
            text = list_files_here(text, place)
            if args.case in STAND_IN:
                program = os.path.basename(groups_file)[:-len("_groups.cmake")]
                text = stand_in(text, place, program, STAND_IN[args.case])
            if args.case in BESIDE_OTHERS:
                text += f"\nadd_test(another_program [==[{sys.executable}]==] -c pass)\n"
            with open(os.path.join(place, "CTestTestfile.cmake"), "w", encoding="utf-8") as testfile:
                testfile.write(text)
            folders.append((chr(ord("a") + number), place))

        env = dict(os.environ)
        # The run that runs this case may pick tests by name, or one a process, and its user may
        # have set GoogleTest's variables, which the cases set themselves.
        for variable in list(env):
            if variable in ("QV_TEST_EACH", "QV_TEST_REGEX", "QV_TEST_EXCLUDE_REGEX",
                            "QV_TEST_UNREGISTERED", "QV_TEST_STAGES", "QV_TEST_RERUN",
                            "QV_TEST_RERUN_FOUND") or \
                    re.fullmatch(r"GTEST_\w*|TESTBRIDGE_\w*|XML_OUTPUT_FILE|TEST_PREMATURE_EXIT_FILE|"
                                 r"TEST_TMPDIR", variable):
                env.pop(variable)
        env["QV_TESTRUN_CASE"] = args.case
        env["QV_TESTRUN_MARKER"] = os.path.join(folder, "started-once")
        env["QV_TEST_TIMEOUT"] = str(HANG_SECONDS if args.case in HANGS else OTHER_SECONDS)
        # The stages run the ctest of this tree.
        env["PATH"] = os.path.dirname(os.path.abspath(args.ctest)) + os.pathsep + env.get("PATH", "")
        # The reports that these programs make on purpose are kept in this run's folder, not
        # among the stage's (a stage keeps its own, in its folder).
        env["QV_TEST_REPORTS"] = os.path.join(folder, "reports")
        env.update(ENVIRONMENT.get(args.case, {}))

        if args.case in CONCURRENT:
            command_root(folder, args.source, args.groups, {})
            problems = concurrent(args.case, folder, env, args.groups)
            print(f"case {args.case}")
            for problem in problems:
                print(f"FAILED: {problem}")
            return 1 if problems else 0
        if args.case in COMMANDS:
            case = COMMANDS[args.case]
            command_root(folder, args.source, args.groups, case["stages"])
            env["QV_TEST_STAGES"] = " ".join(case["stages"])
            with open(os.path.join(folder, "flags"), "w", encoding="utf-8") as flags:
                flags.write(f"--gtest_filter={NO_TEST}\n")
            env.update({name: value.replace("FOLDER", folder)
                        for name, value in case.get("environment", {}).items()})
            # One run, or several one after the other in the same build folders, each with its
            # arguments (and the programs registered in each stage, where they change).
            runs = [run if isinstance(run, dict) else {"arguments": run}
                    for run in case.get("runs", [{"arguments": case.get("arguments", [])}])]
            commands = [(["bash", os.path.join(folder, "scripts", "test"), *run["arguments"]],
                         run.get("environment", {}), run.get("stages")) for run in runs]
        elif staged:
            script = stage_script(args.stages, folders, [],
                                  folder if args.case in AFTER_THE_RUN else None,
                                  STAGE_PROGRAM_CASES.get(args.case, ()))
            commands = [(["bash", "-c", script], {}, None)]
        else:
            commands = [([args.ctest, *ctest_options], added, None)
                        for added in RUNS.get(args.case, [{}])]
        started = time.monotonic()
        output = ""
        status = None
        for number, (command, added, stages) in enumerate(commands):
            if stages:
                stage_folders(folder, args.groups, stages)
            try:
                run = subprocess.run(command, cwd=folder, env={**env, **added}, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT,
                                     timeout=max(1, RUN_LIMIT - (time.monotonic() - started)))
                this, status = run.stdout.decode("utf-8", "replace"), run.returncode
            except subprocess.TimeoutExpired as expired:
                this = (expired.stdout or b"").decode("utf-8", "replace")
                status = None
            if len(commands) > 1:
                print(f"== run {number + 1} of {len(commands)}: {shlex.join(command[1:])}, "
                      f"with {added or 'nothing added'}, status {status}:")
                print("\n".join("  | " + line for line in this.splitlines()))
            output = this
            if status is None:
                break
        took = time.monotonic() - started
        for place, _, names in sorted(os.walk(folder)):
            if os.path.basename(place) != "reports" and "/reports/" not in place + "/":
                continue
            for name in sorted(names):
                with open(os.path.join(place, name), encoding="utf-8", errors="replace") as report:
                    # A report's first part (a sanitizer's is far shorter than this).
                    output += f"\n(report file {name})\n" + report.read(REPORT_SHOWN)

        # Indented, so that what the misbehaving program printed is not counted as the stage's
        # own results.
        if len(commands) == 1:
            print("\n".join("  | " + line for line in output.splitlines()))
        problems = []
        if status is None:
            problems.append(f"the run did not end within {RUN_LIMIT} s")
        elif passes is not True and passes is not False:
            if status != passes:
                problems.append(f"the run ended with status {status}; it should end with {passes}")
        elif passes and status != 0:
            problems.append(f"the run failed (status {status}); it should pass")
        elif not passes and status == 0:
            problems.append("the run passed; it should fail")
        for stage, names in (COMMANDS.get(args.case, {}).get("saved") or {}).items():
            problems += saved_problems(folder, stage, names)
        for pattern in texts:
            if not re.search(pattern, output):
                problems.append(f"the output lacks /{pattern}/")
        for pattern in (absent[0] if absent else []):
            if re.search(pattern, output):
                problems.append(f"the output holds /{pattern}/")
        print(f"case {args.case}: status {status} after {took:.1f} s")
        for problem in problems:
            print(f"FAILED: {problem}")
        return 1 if problems else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
