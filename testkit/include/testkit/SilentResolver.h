// A name resolver that does not answer until the test lets it: a name server that has gone
// silent, without asking one. Put in for the whole process (every library's bounded look-up
// asks it, win32/namelookup.h) while the object lives; its end lets every held look-up
// answer "" and puts the system's resolver back.
//
//   testkit::SilentResolver silent;
//   ... a connect by name gives up within its bound ...
//   EXPECT_TRUE(silent.WaitAsked(1));
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "win32/namelookup.h"

namespace testkit {

class SilentResolver {
 public:
  SilentResolver() {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().released = false;
    State().asked.clear();
    qv::SetNameResolver(&Resolve);
  }
  ~SilentResolver() {
    qv::SetNameResolver(nullptr);
    Release();
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Whether at least `count` look-ups have asked within `within`.
  bool WaitAsked(size_t count, std::chrono::milliseconds within = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(State().mutex);
    return State().changed.wait_for(hold, within, [&] { return State().asked.size() >= count; });
  }
  // The names asked so far, in order.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> hold(State().mutex);
    std::vector<std::string> names;
    for (const Asked& asked : State().asked) names.push_back(asked.host);
    return names;
  }
  // The kernel's id of the thread of the look-up asked `index`-th.
  pid_t ThreadOf(size_t index) {
    std::lock_guard<std::mutex> hold(State().mutex);
    return index < State().asked.size() ? State().asked[index].thread : 0;
  }
  // Every held look-up (and every later one) answers "".
  void Release() {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().released = true;
    State().changed.notify_all();
  }

 private:
  struct Asked {
    std::string host;
    pid_t thread;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<Asked> asked;
  };
  // Never freed: a look-up left running may answer after the test has ended.
  static Shared& State() {
    static Shared* const shared = new Shared;
    return *shared;
  }
  static std::string Resolve(const std::string& host) {
    std::unique_lock<std::mutex> hold(State().mutex);
    State().asked.push_back({host, static_cast<pid_t>(syscall(SYS_gettid))});
    State().changed.notify_all();
    State().changed.wait(hold, [] { return State().released; });
    return {};
  }
};

}  // namespace testkit
