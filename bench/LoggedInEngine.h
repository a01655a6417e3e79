// The messaging library loaded by name and logged in over TLS to the test servers, as the
// main client does it: the set-up the burst (BurstBench.cpp) and the session's rows
// (SessionBench.cpp) share.
//   const fs::path folder = PrepareAppFolder("qv-bench-x", ca, salt);
//   LoggedInEngine engine({.login = "x@corp", .password = "pw", .resource = "x"});
//   if (engine.Start(gateway, port)) { ...; engine.WaitLogins(2); }  engine.Close();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch/MessageKinds.h"
#include "records/NWOS.h"
#include "tools/host/HostKit.h"

namespace wirelane::bench {

// The library's settings folder with its trust in the test authority `ca` and the signing
// `salt`, as the host program sets them up; empty when it could not be made.
inline std::filesystem::path PrepareAppFolder(const std::string& prefix, const std::string& ca,
                                              const std::string& salt) {
  const std::filesystem::path folder = qvhost::MakeAppFolder(prefix);
  if (!folder.empty()) qvhost::TrustTestServers(folder, ca, salt);
  return folder;
}

inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The engine of one account: loaded, opened and logged in by Start, closed by Close. Every
// log-in result it reports is kept in order; a benchmark that wants other callbacks derives
// and takes them in OnCallback.
class LoggedInEngine {
 public:
  struct Account {
    std::string login;
    std::string password;
    std::string resource;
  };

  explicit LoggedInEngine(Account account) : account_(std::move(account)) {}
  virtual ~LoggedInEngine() = default;
  LoggedInEngine(const LoggedInEngine&) = delete;
  LoggedInEngine& operator=(const LoggedInEngine&) = delete;

  // Loads the library and logs in to the protocol server on `port` with the OAuth gateway
  // at `gateway`; false when the first log-in did not succeed.
  bool Start(const std::string& gateway, uint16_t port) { return Open(gateway, port) && LogIn(); }
  // Loads the library and opens the session, not logged in yet; false when either failed.
  bool Open(const std::string& gateway, uint16_t port) {
    qvhost::SetGateway(gateway);
    if (!library_.Load()) return false;
    const NWOS_StartLoginInfo info = qvhost::TcpLogin(account_.login, account_.password, account_.resource, port);
    return library_.openApi(&info, &LoggedInEngine::Callback, this) == NWOA_RESULT_OK;
  }
  // Asks for a log-in and waits for its result; false when it did not succeed.
  bool LogIn() {
    const size_t before = Logins();
    library_.startLogin(0);
    return WaitLogins(before + 1) == std::optional<int32_t>(0);
  }
  void Close() { library_.closeApi(); }
  void LogOut() { library_.logOut(0); }

  size_t Logins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_.size();
  }
  // The code of the n-th log-in result, waiting up to a minute; none when it did not come.
  std::optional<int32_t> WaitLogins(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return codes_.size() >= count; })) return std::nullopt;
    return codes_[count - 1];
  }
  // When the n-th log-in result reached the callback (after WaitLogins(n) answered): the
  // moment the application has it, without this thread's wake-up after it.
  std::chrono::steady_clock::time_point LoginArrival(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.at(count - 1);
  }

 protected:
  // Any callback but a log-in result, on the engine's thread.
  virtual void OnCallback(int32_t /*kind*/, int32_t /*code*/) {}

 private:
  static void Callback(int32_t kind, int32_t code, void*, void*, void*, void* self) {
    auto* engine = static_cast<LoggedInEngine*>(self);
    if (kind != NWM_LOGIN_RESULT) return engine->OnCallback(kind, code);
    const auto arrived = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(engine->mutex_);
      engine->codes_.push_back(code);
      engine->arrivals_.push_back(arrived);
    }
    engine->changed_.notify_all();
  }

  const Account account_;
  qvhost::Wirelane library_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> codes_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace wirelane::bench
