// Small helpers shared by the Windows stand-in tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "win32/windows.h"

namespace qvtest {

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

}  // namespace qvtest
