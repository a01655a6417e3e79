#!/usr/bin/env python3
"""The test run's own tests: runs a test program that misbehaves in one way (QV_TESTRUN_CASE,
tests/testrun/misbehaving_test.cpp) through ctest as the test command does, in a folder of its
own, and checks that the run fails and says which program, test or stage failed, and how.

  testrun_test.py --ctest CTEST --groups <program>_groups.cmake --case CASE
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The case, what ctest must end with (failed or passed), the texts its output must hold, and
# (optionally) texts it must not hold.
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
    # The test command's name filter, as scripts/test passes it to ctest, matching no test.
    "filter-matches-nothing": (False, [r"No tests were found"]),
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

# What ctest is given beyond the test command's own options, and the environment the test
# command gives it then (scripts/test: a run that picks tests by name runs each alone).
CTEST_ARGUMENTS = {"filter-matches-nothing": ["-R", "NoSuchTest"]}
ENVIRONMENT = {"filter-matches-nothing": {"QV_TEST_EACH": "1"}}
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--groups", required=True, help="a program's <name>_groups.cmake")
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--ctest-options", required=True,
                        help="the test command's options of ctest, one a line (cmake/CTestOptions.txt)")
    args = parser.parse_args()
    with open(args.ctest_options, encoding="utf-8") as given:
        ctest_options = [line.rstrip("\n") for line in given if line.strip() and not line.startswith("#")]
    passes, texts, *absent = CASES[args.case]

    folder = tempfile.mkdtemp(prefix="qv-testrun-")
    try:
        with open(args.groups, encoding="utf-8") as groups:
            text = groups.read()
        # The list of tests goes to this run's folder: the cases run in parallel.
        text = re.sub(r"\[==\[[^]]*_list\.txt\]==\]", f"[==[{folder}/list.txt]==]", text)
        if args.case in BESIDE_OTHERS:
            text += f"\nadd_test(another_program [==[{sys.executable}]==] -c pass)\n"
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w", encoding="utf-8") as testfile:
            testfile.write(text)

        env = dict(os.environ)
        env.pop("QV_TEST_EACH", None)
        env["QV_TESTRUN_CASE"] = args.case
        env["QV_TESTRUN_MARKER"] = os.path.join(folder, "started-once")
        env["QV_TEST_TIMEOUT"] = str(HANG_SECONDS if args.case in HANGS else OTHER_SECONDS)
        if args.case in ("lists-nothing", "shares-list-nothing"):
            env["GTEST_FILTER"] = "NoSuchSuite.*"
        # The reports that these programs make on purpose are kept in this run's folder, not
        # among the stage's.
        reports = os.path.join(folder, "reports")
        env["QV_TEST_REPORTS"] = reports
        env.update(ENVIRONMENT.get(args.case, {}))

        started = time.monotonic()
        try:
            run = subprocess.run([args.ctest, *ctest_options, *CTEST_ARGUMENTS.get(args.case, [])],
                                 cwd=folder, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=RUN_LIMIT)
            output, status = run.stdout.decode("utf-8", "replace"), run.returncode
        except subprocess.TimeoutExpired as expired:
            output = (expired.stdout or b"").decode("utf-8", "replace")
            status = None
        took = time.monotonic() - started
        for place, _, names in sorted(os.walk(reports)):
            for name in sorted(names):
                with open(os.path.join(place, name), encoding="utf-8", errors="replace") as report:
                    output += f"\n(report file {name})\n" + report.read()

        # Indented, so that what the misbehaving program printed is not counted as the stage's
        # own results.
        print("\n".join("  | " + line for line in output.splitlines()))
        problems = []
        if status is None:
            problems.append(f"the run did not end within {RUN_LIMIT} s")
        elif passes and status != 0:
            problems.append(f"the run failed (ctest's status {status}); it should pass")
        elif not passes and status == 0:
            problems.append("the run passed; it should fail")
        for pattern in texts:
            if not re.search(pattern, output):
                problems.append(f"the output lacks /{pattern}/")
        for pattern in (absent[0] if absent else []):
            if re.search(pattern, output):
                problems.append(f"the output holds /{pattern}/")
        print(f"case {args.case}: ctest's status {status} after {took:.1f} s")
        for problem in problems:
            print(f"FAILED: {problem}")
        return 1 if problems else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
