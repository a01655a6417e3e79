// How a program that a test started ended. Every program a test starts is reaped and its end
// checked, so that its crash, or the status a sanitizer gives it after a report, fails the test
// (the test run also fails on the report itself: cmake/RunTestGroup.py).
//
//   EXPECT_TRUE(testkit::EndedCleanly(pclose(pipe))) << output;
//   EXPECT_TRUE(testkit::EndedCleanly(testkit::Reap(pid, std::chrono::seconds(30))));
//   EXPECT_TRUE(testkit::EndedCleanly(status, SIGTERM));  // the test stopped it with SIGTERM
// Header only: test programs use it without linking the test kit.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace testkit {

// A status as waitpid() and pclose() give it: passes when the program exited with 0, or was
// ended by `stopSignal`, a signal the test itself sent it to stop it (0: none).
inline ::testing::AssertionResult EndedCleanly(int status, int stopSignal = 0) {
  if (status == -1) return ::testing::AssertionFailure() << "the program was not reaped (no status)";
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the program exited with status " << WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    if (stopSignal != 0 && WTERMSIG(status) == stopSignal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the program was ended by signal " << WTERMSIG(status) << " ("
                                         << strsignal(WTERMSIG(status)) << ")";
  }
  return ::testing::AssertionFailure() << "the program ended with status " << status;
}

// Waits for the child `pid` to end and returns its status; one still running after `limit`
// (a guard against a hung test only) is killed and reaped, and its status says so.
inline int Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = -1;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testkit
