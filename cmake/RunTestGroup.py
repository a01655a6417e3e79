#!/usr/bin/env python3
"""Runs one ctest test of a GoogleTest program and fails it for anything the program's exit
status alone would hide (cmake/TestGroups.cmake registers every test through it).

  RunTestGroup.py --timeout S --tests A.x:A.y:B.z -- PROGRAM   a group, or one test alone
  RunTestGroup.py --timeout S --share -- PROGRAM               a share (GoogleTest sharding)
  RunTestGroup.py --fail TEXT                                  a test that only fails, with TEXT

The run passes only if the program exits with 0 and its last line of results says that all
its tests ran: a program that ends early, whatever its status, fails, naming the test that was
running. A group that fails without naming a test (a sanitizer's report, a leak at exit, a
crash between tests) runs again one test a process, and the run names the tests that fail
alone, or says that the failure comes only when the group's tests share a process. A program
whose output stops for longer than its tests' own alarm (QV_TEST_TIMEOUT) is ended here.
Exit status: 0 passed, 77 every test skipped (ctest's SKIP_RETURN_CODE), 1 failed.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

RAN = re.compile(r"^\[==========\] (\d+) tests? from \d+ test suites? ran\.")
RUNNING = re.compile(r"^\[==========\] Running (\d+) tests?")
STARTED = re.compile(r"^\[ RUN      \] (\S+)")
ENDED = re.compile(r"^\[ +(?:OK|FAILED|SKIPPED) +\] ([A-Za-z_][^ ,]*)(?:,| \()")
FAILED = re.compile(r"^\[  FAILED  \] ([A-Za-z_][^ ,]*)")
SKIPPED = re.compile(r"^\[  SKIPPED \] ([A-Za-z_][^ ,]*) \(")
TIMEOUT = re.compile(r"^\[ TIMEOUT  \] ")
SKIPPED_STATUS = 77


def test_timeout():
    try:
        return max(1, int(os.environ.get("QV_TEST_TIMEOUT", "")))
    except ValueError:
        return 300


class Run:
    """One process of the program: its output, passed through as it comes, and its end."""

    def __init__(self, command, deadline, echo):
        self.lines = []
        self.status = None
        self.cut = None
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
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
        silence = test_timeout() + 60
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

    def problems(self, expected):
        """What is wrong with this run; empty when it passed."""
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
        ran = [int(m.group(1)) for m in map(RAN.match, self.lines) if m]
        running = [int(m.group(1)) for m in map(RUNNING.match, self.lines) if m]
        if expected is None and running:
            expected = running[-1]
        if not ran:
            found.append("ended before its last test had finished (no line of results), "
                         f"{during}, with status {self.status}")
        elif expected is not None and ran[-1] != expected:
            found.append(f"ran {ran[-1]} of its {expected} tests")
        return found

    def all_skipped(self, expected):
        skipped = {m.group(1) for m in map(SKIPPED.match, self.lines) if m}
        return expected is not None and expected > 0 and len(skipped) == expected

    def show_sanitizer_reports(self):
        """Reports that went to files (log_path) are shown with the run that made them."""
        for variable in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            match = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get(variable, ""))
            if not match:
                continue
            path = f"{match.group(1)}.{self.pid}"
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as report:
                    text = report.readlines()
                print(f"== the sanitizer's report of process {self.pid}, {path}:")
                sys.stdout.write("".join(text[:300]))


def run_alone(program, tests, deadline):
    """Each test in a process of its own; the names of those that fail so."""
    failing = []
    for number, test in enumerate(tests):
        if time.monotonic() > deadline:
            print(f"[ NOT RUN  ] no time left to run alone: {', '.join(tests[number:])}")
            break
        run = Run([program, f"--gtest_filter={test}"], deadline, echo=False)
        problems = run.problems(1)
        if problems:
            failing.append(test)
            # Indented: its lines are not the group's own results.
            print(f"---- {test}, alone:")
            sys.stdout.write("".join("  | " + line + "\n" for line in run.lines))
            run.show_sanitizer_reports()
            print(f"[  FAILED  ] {test} fails alone: {'; '.join(problems)}")
        else:
            print(f"[ ALONE OK ] {test}")
    return failing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", help="the tests of the group, in order, joined with ':'")
    parser.add_argument("--share", action="store_true", help="a share of the program's tests")
    parser.add_argument("--timeout", type=float, default=3600.0, help="the group's limit, s")
    parser.add_argument("--fail", help="fail at once, with this text")
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    if args.fail is not None:
        print(args.fail)
        return 1

    start = time.monotonic()
    program = args.command[0]
    tests = args.tests.split(":") if args.tests else []
    command = list(args.command) + ([f"--gtest_filter={args.tests}"] if tests else [])
    expected = len(tests) if tests else None
    run = Run(command, start + args.timeout, echo=True)
    problems = run.problems(expected)
    if not problems:
        return SKIPPED_STATUS if run.all_skipped(expected) else 0

    run.show_sanitizer_reports()
    print(f"\n[ PROCESS  ] {os.path.basename(program)} (process {run.pid}) failed: "
          f"{'; '.join(problems)}")
    named = run.named()
    if named or len(tests) < 2:
        return 1
    print(f"[ AGAIN    ] the output names no failing test: the group's {len(tests)} tests run "
          "again, one a process")
    # A re-run has as much time again as the group had.
    failing = run_alone(program, tests, time.monotonic() + args.timeout)
    if failing:
        print(f"[  FAILED  ] failing alone: {', '.join(failing)}")
    else:
        print("[  FAILED  ] every test passes alone: the failure comes only when these tests "
              f"share a process, run in this order: {', '.join(tests)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
