// A transport whose connection is played by the test, and a recorder of application
// callbacks, for the network object and transport tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/EIMNetworkProc.h"
#include "core/transport/Wirelane.h"

namespace wirelane::test {

// Counts the requests made of it and sends nothing. The counters and switches are atomic, so a
// test can use them while other threads call in; localIp is a plain string and needs setting
// before that.
class FakeTransport : public CWirelane {
 public:
  FakeTransport(CEIMNetworkProc* owner, TransportKind kind, std::atomic<int>* destroyed = nullptr)
      : CWirelane(owner, kind), m_destroyed(destroyed) {}
  // The counter belongs to the test, so it can be read after the transport is gone, and it must
  // outlive it.
  ~FakeTransport() override {
    if (m_destroyed) ++*m_destroyed;
  }

  bool Connect() override { return true; }
  void Stop() override {
    ++stops;
    stopping = true;
  }
  void Close() override {
    ++closes;
    stopping = true;
  }
  void GetLocalIp(char* buffer, int32_t size) override {
    if (!localIp.empty() && size > static_cast<int32_t>(localIp.size())) {
      localIp.copy(buffer, localIp.size());
      buffer[localIp.size()] = 0;
    }
  }
  int32_t StartAuth() override { return 0; }
  bool CanClose() override { return canClose; }

  void SendKeepAlive() override { ++pings; }
  void SendTimeSync() override { ++timeSyncs; }
  bool IsNetworkAvailable() override { return networkAvailable; }

  std::atomic<int> stops{0};
  std::atomic<int> closes{0};
  std::atomic<int> pings{0};
  std::atomic<int> timeSyncs{0};
  std::atomic<bool> canClose{true};
  std::atomic<bool> networkAvailable{true};
  std::string localIp;

 private:
  std::atomic<int>* m_destroyed;
};

struct AppCall {
  int32_t kind;
  int32_t code;
  bool hadResult;
  // Stays 0 for other kinds and for a null result, so hadResult is needed to tell a real 0 apart.
  int32_t intResult;  // the NWOS_Int32 value for kinds 18 to 20
};

// The application: one process-wide recorder behind a plain callback.
class AppRecorder {
 public:
  // Calls recorded by an earlier test stay until Clear, and WaitFor counts them too.
  static AppRecorder& Get() {
    static AppRecorder recorder;
    return recorder;
  }
  // The userData given at registration must be the recorder. The integer is read out during the
  // callback, so no pointer to the result is kept.
  static void Callback(int32_t kind, int32_t code, void*, void* result, void*, void* userData) {
    AppRecorder* self = static_cast<AppRecorder*>(userData);
    AppCall call{kind, code, result != nullptr, 0};
    if (result && kind >= 18 && kind <= 20) call.intResult = static_cast<NWOS_Int32*>(result)->nValue;
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_calls.push_back(call);
    self->m_cv.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }
  std::vector<AppCall> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Waits until n calls arrived (a guard of a minute against a hung test).
  std::vector<AppCall> WaitFor(size_t n) {
    // After a time-out the test goes on with fewer than n calls, so check the size before
    // indexing; there can also be more than n.
    std::unique_lock<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_cv.wait_for(lock, std::chrono::minutes(1), [&] { return m_calls.size() >= n; }));
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<AppCall> m_calls;
};

// Log-in information for an account.
class StartInfo {
 public:
  explicit StartInfo(const char16_t* account = u"alice@corp") : m_info(NWOS_StartLoginInfo_New(1)) {
    m_info->nConnectType = CONNECT_TCP;
    m_info->bTls = 1;
    // copy writes no terminating zero: the text ends where the new structure already holds zeros.
    // The limits cut longer text at 127 characters, or 63 for the resource.
    std::u16string(account).copy(m_info->stAccount.szAccount, 127);
    std::u16string(u"secret").copy(m_info->stAccount.szPassword, 127);
    std::u16string(u"pc").copy(m_info->stAccount.szResource, 63);
  }
  ~StartInfo() { NWOS_StartLoginInfo_Free(m_info); }
  // A copy would free the same structure twice.
  StartInfo(const StartInfo&) = delete;
  StartInfo& operator=(const StartInfo&) = delete;
  NWOS_StartLoginInfo* get() const { return m_info; }

 private:
  NWOS_StartLoginInfo* m_info;
};

}  // namespace wirelane::test
