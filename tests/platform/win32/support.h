// Small helpers shared by the Windows stand-in tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "win32/windows.h"

namespace qvtest {

// Marks `*seen` from the destructor of a thread-local, which runs among the thread's exit
// handlers, after its function returned; the destructor first takes a while, so that whoever
// takes a thread for ended before those handlers finished reads `*seen` before it is set.
// `seen` is a plain int: under ThreadSanitizer such a read is also a reported race.
struct ExitMark {
  int* seen = nullptr;
  ~ExitMark() {
    if (!seen) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    *seen = 1;
  }
};
inline thread_local ExitMark t_exitMark;

// Closes a handle at scope end.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  operator HANDLE() const { return handle_; }

 private:
  HANDLE handle_;
};

// Runs a callable on a thread made with CreateThread; the handle is the thread's.
inline HANDLE StartThread(std::function<DWORD()> body, DWORD flags = 0, DWORD* threadId = nullptr) {
  auto* owned = new std::function<DWORD()>(std::move(body));
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        std::unique_ptr<std::function<DWORD()>> routine(static_cast<std::function<DWORD()>*>(parameter));
        return (*routine)();
      },
      owned, flags, threadId);
  if (!thread) delete owned;
  return thread;
}

// Tests that move time themselves run on the virtual clock and give the real one back.
class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::clock::UseVirtual(); }
  void TearDown() override { qv::clock::UseReal(); }
};

// A fresh folder for one test, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-win32-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      unsetenv(name_);
    } else {
      setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  const char* name_;
  std::string old_;
};

inline std::u16string Wide(const std::string& utf8) { return qv::Utf8ToUtf16(utf8); }

}  // namespace qvtest
