// The test program session_peer run as a second process of the test's session: commands go
// to its standard input, its answers and what its windows receive come back as lines.
//
//   SessionPeer peer;
//   peer.Say("window QvPeer Title");
//   HWND window = peer.Handle(peer.Expect("window "));
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include "testkit/ChildProcess.h"
#include "win32/module.h"

extern char** environ;

namespace qvtest {

class SessionPeer {
 public:
  SessionPeer() {
    const std::string program =
        (std::filesystem::path(qv::ProgramPath()).parent_path() / "session_peer").string();
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    in_ = input[1];
    out_ = output[0];
    const std::string ready = Expect("ready ");
    if (ready.empty()) Kill();
  }
  // Without its input the peer ends by itself, with 0: a crash or a sanitizer's status fails
  // the test.
  ~SessionPeer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      EXPECT_TRUE(testkit::EndedCleanly(testkit::Reap(pid_, std::chrono::seconds(30)))) << "session_peer";
      pid_ = 0;
    }
    if (out_ >= 0) close(out_);
  }
  SessionPeer(const SessionPeer&) = delete;
  SessionPeer& operator=(const SessionPeer&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  void Say(const std::string& command) {
    const std::string line = command + "\n";
    if (in_ >= 0) (void)!write(in_, line.data(), line.size());
  }
  // The first line (kept or still to come) that starts with `prefix`, without the prefix;
  // empty when none came within the bound (a guard against a hung test only).
  std::string Expect(const std::string& prefix, int boundMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
          std::string rest = it->substr(prefix.size());
          lines_.erase(it);
          return rest;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count()))) return {};
    }
  }
  // Asks and waits for the answer.
  std::string Ask(const std::string& command, const std::string& prefix) {
    Say(command);
    return Expect(prefix);
  }
  static HWND Handle(const std::string& text) {
    return text.empty() ? nullptr : reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(text)));
  }
  static std::string Text(HWND window) { return std::to_string(reinterpret_cast<uintptr_t>(window)); }

  // Ends the process at once (as a crash would) and waits until it is gone.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  // Waits for the process to end by itself; its exit code, or -1.
  int Reap() {
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool ReadMore(int boundMs) {
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, boundMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  std::string partial_;
  std::deque<std::string> lines_;
};

}  // namespace qvtest
