#!/usr/bin/env python3
"""Runs one ctest test of a GoogleTest program and fails it for anything the program's exit
status alone would hide (cmake/TestGroups.cmake registers every test through it).

  RunTestGroup.py --timeout S --tests A.x:A.y:B.z -- PROGRAM   a group, or one test alone
  RunTestGroup.py --timeout S --share N/M -- PROGRAM           share N of M (GoogleTest sharding)
  RunTestGroup.py --fail TEXT                                  a test that only fails, with TEXT
  RunTestGroup.py --list -- PROGRAM                            the program's list of tests
  RunTestGroup.py --gtest-variables                            GoogleTest's variables set here

The program runs without any of GoogleTest's variables (GTEST_*, and those it reads under other
names): they change what it runs (a filter, shares, repeats, shuffling, disabled tests, failing
fast, the temporary folder) or what it prints (brief, colour, times, a file of results), and the
runner reads its plain output line by line; a share's own two are set from --share.

The run passes only if the program exits with 0, names no failed test, prints a result line of
its own ([       OK ], [  FAILED  ], [  SKIPPED ]) for each of the tests it was given and for
nothing else, its last line of results says that all of them ran, and it left no failure that
no test's result counts ([ FAILURE  ], tests/Isolation.cpp: after the tests, in a forked child
or a death test's child), on its output or in the run's folder (below); a share must run at
least one test, and start every test it said it would run. A program that ends early,
whatever its status, fails, naming the test that was running. Every sanitizer's report of the
process and of every program it starts goes to a folder of the run's own (log_path), and any
report there fails the run, with the report shown; an abort and an illegal instruction leave
one too. A failure that no test's result counts is left there as well (QV_TEST_FAILURES), for
an output that nobody reads.
A group that fails without naming a test (a sanitizer's report, a leak at exit, a crash between
tests) runs again one test a process, within the time it has left, and the run names the tests
that fail alone, or says that the failure comes only when the group's tests share a process; a
group cut for time is not run again. A program whose output stops for longer than its tests'
own alarm (QV_TEST_TIMEOUT) is ended here.
Exit status: 0 passed, 77 every test skipped (ctest's SKIP_RETURN_CODE), 1 failed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

RAN = re.compile(r"^\[==========\] (\d+) tests? from \d+ test suites? ran\.")
RUNNING = re.compile(r"^\[==========\] Running (\d+) tests?")
STARTED = re.compile(r"^\[ RUN      \] (\S+)")
ENDED = re.compile(r"^\[ +(?:OK|FAILED|SKIPPED) +\] ([A-Za-z_][^ ,]*)(?:,| \()")
# A test's own result line, with its time (the list at the end of a run has none); after
# whatever another thread wrote without ending its line.
RESULT = re.compile(r"\[ {7}(OK) \] ([A-Za-z_][^ ,]*)(?:, where .*)? \(\d+ ms\)$|"
                    r"\[  (FAILED|SKIPPED)  ?\] ([A-Za-z_][^ ,]*)(?:, where .*)? \(\d+ ms\)$")
FAILED = re.compile(r"^\[  FAILED  \] ([A-Za-z_][^ ,]*)")
TIMEOUT = re.compile(r"^\[ TIMEOUT  \] ")
# A failure that no test's result counts (after the tests, in a forked child, in a suite's or
# the environment's set-up or tear-down), with its process and stage (tests/Isolation.cpp);
# after whatever another thread wrote without ending its line.
UNCOUNTED = re.compile(r"\[ FAILURE  \] (in .*)$")
SKIPPED_STATUS = 77
# GoogleTest's variables: GTEST_<flag> for each of its flags, the shares' and their status file,
# and those it reads for Bazel (a filter, failing fast, a file of results, a file it removes at its
# end, the folder of ::testing::TempDir()). TMPDIR, which TempDir() reads after TEST_TMPDIR, is
# every program's, and kept.
GOOGLETEST_VARIABLE = re.compile(
    r"GTEST_\w*|TESTBRIDGE_\w*|XML_OUTPUT_FILE|TEST_PREMATURE_EXIT_FILE|TEST_TMPDIR")
# Only the main variables: a sanitizer reads its other options (UBSAN_OPTIONS, LSAN_OPTIONS)
# after these, so a test that sends a child's reports elsewhere says so here.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "TSAN_OPTIONS")
# The sanitizers leave an abort and an illegal instruction to the system, without a report: a
# program that the code under test starts and nobody reaps (the launcher's client, whatever
# goes through the CreateProcessW stand-in) would end so unseen. With these, each leaves a
# report in the run's folder, which fails the test. Before the options the run was given, so
# that those (the stage's, a developer's) still win: later options win. (A test that sets a
# child's options adds them after all of these anyway.)
DEADLY_SIGNALS = "handle_abort=1:handle_sigill=1"
REPORT_NAME = "report"
# A failure that no test's result counts, in the same folder (tests/Isolation.cpp writes it
# beside the line on its output), as failure.<pid>.
FAILURE_NAME = "failure"
FAILURE_FOLDER = "QV_TEST_FAILURES"


def test_timeout():
    try:
        return max(1, int(os.environ.get("QV_TEST_TIMEOUT", "")))
    except ValueError:
        return 300


def googletest_variables(env):
    return sorted(name for name in env if GOOGLETEST_VARIABLE.fullmatch(name))


def program_environment(share=None):
    """The runner's environment without GoogleTest's variables, and with the share's, if any."""
    env = {name: value for name, value in os.environ.items()
           if not GOOGLETEST_VARIABLE.fullmatch(name)}
    if share:
        number, total = share
        env["GTEST_SHARD_INDEX"] = str(number - 1)
        env["GTEST_TOTAL_SHARDS"] = str(total)
    return env


def listed(names):
    return ", ".join(names)


class Run:
    """One process of the program: its output, passed through as it comes, and its end."""

    def __init__(self, command, deadline, echo, share=None):
        self.lines = []
        self.status = None
        self.cut = None
        # The sanitizers' reports of this process and of every program it starts (they inherit
        # the options; later options win): a folder of this run's own, kept under
        # QV_TEST_REPORTS where the test command gives one.
        kept = os.environ.get("QV_TEST_REPORTS")
        if kept:
            os.makedirs(kept, exist_ok=True)
        self.reports = tempfile.mkdtemp(prefix=os.path.basename(command[0]) + "-", dir=kept or None)
        self.keep_reports = bool(kept)
        env = program_environment(share)
        for variable in SANITIZER_OPTIONS:
            path = os.path.join(self.reports, REPORT_NAME)
            given = f"{env[variable]}:" if env.get(variable) else ""
            env[variable] = f"{DEADLY_SIGNALS}:{given}log_path={path}"
        env[FAILURE_FOLDER] = self.reports
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env)
        self.pid = process.pid
        last_output = [time.monotonic()]

        def read():
            for raw in process.stdout:
                line = raw.decode("utf-8", "replace")
                self.lines.append(line.rstrip("\n"))
                last_output[0] = time.monotonic()
                if echo:
                    sys.stdout.write(line)
                    sys.stdout.flush()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # The program's own alarm ends a stage that does not end; this is for a program that
        # cannot be ended that way (the alarm's signal blocked or its handler stuck).
        # (A minute more, or as much again where the alarm is shorter.)
        silence = test_timeout() + min(60, test_timeout())
        while True:
            try:
                self.status = process.wait(timeout=1)
                break
            except subprocess.TimeoutExpired:
                now = time.monotonic()
                if now > deadline or now - last_output[0] > silence:
                    self.cut = ("its group's time" if now > deadline
                                else f"{silence} s without output")
                    process.kill()
        # Whatever the program started may hold the output open after it ended.
        reader.join(timeout=5)
        self.report_files, self.failure_files = self.collect_reports()

    def collect_reports(self):
        """(process id, text) of every sanitizer's report, the program's own first; and the
        texts of the failures that no test's result counts."""
        found = []
        failures = []
        for name in sorted(os.listdir(self.reports)):
            with open(os.path.join(self.reports, name), encoding="utf-8", errors="replace") as report:
                text = report.read()
            if re.fullmatch(re.escape(FAILURE_NAME) + r"\.\d+", name):
                failures.append(text)
                continue
            match = re.fullmatch(re.escape(REPORT_NAME) + r"\.(\d+)", name)
            found.append((int(match.group(1)) if match else None, text))
        # A kept folder stays, empty or not: a program that outlives the test that started it
        # may still report there, and the test command looks for that afterwards.
        if not self.keep_reports:
            shutil.rmtree(self.reports, ignore_errors=True)
        found.sort(key=lambda report: report[0] != self.pid)
        return found, failures

    def uncounted(self):
        """Each failure that no test's result counts, once, from the output and the files."""
        lines = self.lines + [line for text in self.failure_files for line in text.splitlines()]
        found = []
        for match in map(UNCOUNTED.search, lines):
            if match and match.group(1) not in found:
                found.append(match.group(1))
        return found

    def running(self):
        """The test that had started and not ended when the output stopped, if any."""
        started = None
        for line in self.lines:
            match = STARTED.match(line)
            if match:
                started = match.group(1)
            elif ENDED.match(line):
                started = None
        return started

    def last_ended(self):
        for line in reversed(self.lines):
            match = ENDED.match(line)
            if match:
                return match.group(1)
        return None

    def named(self):
        """The failures the output names: failed tests and stages that timed out."""
        names = []
        for line in self.lines:
            match = FAILED.match(line)
            if match and match.group(1) not in names:
                names.append(match.group(1))
            elif TIMEOUT.match(line):
                names.append(line)
        return names

    def problems(self, tests):
        """What is wrong with this run; empty when it passed. `tests`: the tests it was given,
        or None for a share, whose tests the program picks."""
        found = []
        where = self.running()
        during = (f"while {where} was running" if where
                  else f"after {self.last_ended()}" if self.last_ended() else "before any test")
        if self.cut:
            found.append(f"ended by the test run after {self.cut}, {during}")
        elif self.status < 0:
            found.append(f"ended by signal {-self.status}, {during}")
        elif self.status != 0:
            found.append(f"exited with status {self.status}, {during}")
        failed = [name for name in self.named() if not TIMEOUT.match(name)]
        if failed:
            found.append(f"its output names failed tests: {listed(failed)}")
        uncounted = self.uncounted()
        if uncounted:
            found.append(f"a failure that no test's result counts: {'; '.join(uncounted)}")
        for pid, _ in self.report_files:
            found.append("a sanitizer's report" if pid == self.pid else
                         f"a program it started (process {pid}) made a sanitizer's report")
        results = {}
        for outcome, test in self.results():
            results.setdefault(test, []).append(outcome)
        ran = [int(m.group(1)) for m in map(RAN.match, self.lines) if m]
        running = [int(m.group(1)) for m in map(RUNNING.match, self.lines) if m]
        if tests is None:
            # A share: the tests the program said it would run, each started once.
            tests = [m.group(1) for m in map(STARTED.match, self.lines) if m]
            expected = running[-1] if running else None
            if not running or running[-1] == 0:
                found.append("ran no test (a program in shares that lists none, or fewer tests "
                             "than shares)")
            elif len(set(tests)) != expected:
                # Its last line counts what it said it would run, not what started (a global
                # set-up that skips starts none).
                found.append(f"started {len(set(tests))} of the {expected} tests it said it "
                             "would run")
        else:
            expected = len(tests)
        if not ran:
            found.append("ended before its last test had finished (no line of results), "
                         f"{during}, with status {self.status}")
        elif expected is not None and ran[-1] != expected:
            found.append(f"ran {ran[-1]} of its {expected} tests")
        missing = [test for test in tests if test not in results]
        if missing:
            found.append(f"no result of its own: {listed(missing)}")
        twice = [test for test, outcomes in results.items() if len(outcomes) > 1]
        if twice:
            found.append(f"more than one result: {listed(twice)}")
        others = [test for test in results if test not in tests]
        if others:
            found.append(f"results of tests it was not given: {listed(others)}")
        return found

    def results(self):
        """(outcome, test) of each test's own result line."""
        found = []
        for match in map(RESULT.search, self.lines):
            if match:
                found.append((match.group(1), match.group(2)) if match.group(1)
                             else (match.group(3), match.group(4)))
        return found

    def all_skipped(self):
        outcomes = [outcome for outcome, _ in self.results()]
        return bool(outcomes) and all(outcome == "SKIPPED" for outcome in outcomes)

    def show_sanitizer_reports(self, indent=""):
        """The reports that went to the run's folder, with the run that made them, and the
        failures left there."""
        for pid, text in self.report_files:
            whose = "" if pid == self.pid else ", a program it started"
            print(f"{indent}== the sanitizer's report of process {pid}{whose}:")
            sys.stdout.write("".join(indent + line + "\n" for line in text.splitlines()[:300]))
        for text in self.failure_files:
            print(f"{indent}== a failure that no test's result counts, left in the run's folder:")
            sys.stdout.write("".join(indent + line + "\n" for line in text.splitlines()[:300]))


def run_alone(program, tests, deadline):
    """Each test in a process of its own; the names of those that fail so."""
    failing = []
    for number, test in enumerate(tests):
        if time.monotonic() > deadline:
            print(f"[ NOT RUN  ] no time left to run alone: {', '.join(tests[number:])}")
            break
        run = Run([program, f"--gtest_filter={test}"], deadline, echo=False)
        problems = run.problems([test])
        if problems:
            failing.append(test)
            # Indented: its lines are not the group's own results.
            print(f"---- {test}, alone:")
            sys.stdout.write("".join("  | " + line + "\n" for line in run.lines))
            run.show_sanitizer_reports("  | ")
            print(f"[  FAILED  ] {test} fails alone: {'; '.join(problems)}")
        else:
            print(f"[ ALONE OK ] {test}")
    return failing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", help="the tests of the group, in order, joined with ':'")
    parser.add_argument("--share", help="N/M: share N of M of the program's tests")
    parser.add_argument("--list", action="store_true", help="list the program's tests")
    parser.add_argument("--gtest-variables", action="store_true",
                        help="name GoogleTest's variables set in this environment")
    parser.add_argument("--timeout", type=float, default=3600.0, help="the group's limit, s")
    parser.add_argument("--fail", help="fail at once, with this text")
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    if args.fail is not None:
        print(args.fail)
        return 1
    if args.gtest_variables:
        print(" ".join(googletest_variables(os.environ)))
        return 0
    if args.list:
        program = args.command[0]
        os.execve(program, [program, "--gtest_list_tests"], program_environment())

    start = time.monotonic()
    program = args.command[0]
    tests = args.tests.split(":") if args.tests else None
    command = list(args.command) + ([f"--gtest_filter={args.tests}"] if tests else [])
    share = tuple(int(part) for part in args.share.split("/")) if args.share else None
    run = Run(command, start + args.timeout, echo=True, share=share)
    problems = run.problems(None if share else tests or [])
    if not problems:
        return SKIPPED_STATUS if run.all_skipped() else 0

    run.show_sanitizer_reports()
    print(f"\n[ PROCESS  ] {os.path.basename(program)} (process {run.pid}) failed: "
          f"{'; '.join(problems)}")
    if run.cut:
        # What hung would hang again, and take as long.
        return 1
    if run.named() or not tests or len(tests) < 2:
        return 1
    print(f"[ AGAIN    ] the output names no failing test: the group's {len(tests)} tests run "
          "again, one a process")
    # Within the time ctest gives the whole run: the group's limit twice (cmake/TestGroups.cmake).
    failing = run_alone(program, tests, start + 2 * args.timeout)
    if failing:
        print(f"[  FAILED  ] failing alone: {', '.join(failing)}")
    else:
        print("[  FAILED  ] every test passes alone: the failure comes only when these tests "
              f"share a process, run in this order: {', '.join(tests)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
