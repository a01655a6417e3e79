// The two sides of a close made while a callback acts: the application's thread that closes
// once the callback has come, and the callback that closes or opens once that close has its
// turn. Shared by the close rows of every engine thread.
//
//   auto closing = CloseOnceCame(came_.get_future(), kGuard);        // the application's thread
//   std::tie(result_, took_) = ActOnceTheApplicationCloses(reopen);  // inside the callback
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "tests/api/LoggedInSession.h"

namespace wirelane::testing {

// Inside a callback: once the application's own close on another thread has its turn (it has
// marked the library closed), closes, or opens another account's session. The call's result
// and how long it took.
inline std::pair<int32_t, std::chrono::steady_clock::duration> ActOnceTheApplicationCloses(
    bool reopen, std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  for (const auto end = std::chrono::steady_clock::now() + guard;
       !NWO_IsApiClosed() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  int32_t result = -1;
  if (reopen) {
    NWOS_StartLoginInfo info = LoginEnvironment::AliceLogin(CONNECT_TCP);
    CopyWideFit(info.stAccount.szAccount, u"bob@corp");
    result = NWOA_OpenAPI(&info, [](int32_t, int32_t, void*, void*, void*, void*) {}, nullptr);
  } else {
    result = NWOA_CloseAPI();
  }
  return {result, std::chrono::steady_clock::now() - start};
}

// The application's thread: closes once `came` is ready, and says how long the close took;
// nothing when the callback never came within `guard`.
inline std::future<std::optional<std::chrono::steady_clock::duration>> CloseOnceCame(
    std::future<void> came, std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  return std::async(std::launch::async,
                    [came = std::move(came), guard]() mutable -> std::optional<std::chrono::steady_clock::duration> {
                      if (came.wait_for(guard) != std::future_status::ready) return std::nullopt;
                      const auto start = std::chrono::steady_clock::now();
                      NWOA_CloseAPI();
                      return std::chrono::steady_clock::now() - start;
                    });
}

// A callback that acts once (`acted` picks the first of its kind), and what it left: its
// thread's name, then, once `done` is ready, its call's result and how long the call took.
struct CallbackThatActs {
  // On the callback's thread: says it came, then closes (or opens) once the application's
  // close has its turn.
  void Act(bool reopen, std::chrono::milliseconds guard) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread = name;
    came.set_value();
    std::tie(result, took) = ActOnceTheApplicationCloses(reopen, guard);
    done.set_value();
  }

  std::atomic<bool> acted{false};
  std::promise<void> came;
  std::promise<void> done;
  std::string thread;
  int32_t result = -1;
  std::chrono::steady_clock::duration took{};
};

}  // namespace wirelane::testing
