// A network object that records what the TCP transport reports, and a transport wired to
// the protocol test server, for the transport and stream log-in tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/net/EIMNetworkProc.h"
#include "core/util/RefenceWrap.h"
#include "core/tcp/WirelaneTcp.h"
#include "records/NWOS.h"
#include "testkit/xmpp/XmppServer.h"
#include "win32/textconv.h"

namespace wirelane::test {

// One report of the transport or of a request, with what the tests read of its record.
struct Report {
  int32_t kind = 0;
  int32_t code = 0;
  std::u16string jid;       // pszJID of an NWOS_LoginRes, szJid of an NWOS_ExistSessionInfo
  std::u16string resource;  // szResource of an NWOS_ExistSessionInfo
  bool hasServers = false;  // an NWOS_LoginRes with a server set
  std::u16string tcpHost;   // its TCP entry
  uint16_t tcpPort = 0;
  std::string messageId;    // a message a writer gave up (kind 80)
};

class RecordingProc : public CEIMNetworkProc {
 public:
  explicit RecordingProc(const NWOS_StartLoginInfo* info, std::u16string token)
      : CEIMNetworkProc(info), m_token(std::move(token)) {}

  void NWO_CallbackProc(int32_t kind, int32_t code, void*, void* result, void*, NWOS_CallbackFucInfo*) override {
    Report report;
    report.kind = kind;
    report.code = code;
    if (result && (kind == 8 || kind == 10 || kind == 12 || kind == 14 || kind == 15)) {
      const auto* login = static_cast<const NWOS_LoginRes*>(result);
      if (login->pszJID) report.jid = login->pszJID;
      if (login->pVUVServer) {
        report.hasServers = true;
        report.tcpHost = login->pVUVServer->stTcp.szHost;
        report.tcpPort = login->pVUVServer->stTcp.wPort;
      }
    }
    if (result && kind == 16) {
      const auto* exist = static_cast<const NWOS_ExistSessionInfo*>(result);
      report.jid = exist->szJid;
      report.resource = exist->szResource;
    }
    std::function<void(const Report&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_reports.push_back(report);
      m_changed.notify_all();
      hook = m_hook;
    }
    if (hook) hook(report);
  }
  // Called with each report after it was recorded, on the reporting thread.
  void SetHook(std::function<void(const Report&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }
  // A message a writer gave up, recorded as its report (kind 80, by its id): a transport's
  // network object has no application to tell.
  void ReportMessageFailed(const CElement& element, int32_t code) override {
    Report report;
    report.kind = NW_MSG_MESSAGE_FAILED;
    report.code = code;
    if (!UnsentMessageId(element, &report.messageId)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back(report);
    m_changed.notify_all();
  }
  const char16_t* GetAuthToken() override { return m_token.empty() ? nullptr : m_token.c_str(); }
  void AddLoginLogA(const char* format, ...) override {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.emplace_back(line);
  }

  // The first report of a kind (waiting for it), skipping `skip` earlier ones.
  std::optional<Report> WaitReport(int32_t kind, size_t skip = 0) {
    return WaitReportFor(kind, std::chrono::seconds(10), skip);
  }
  std::optional<Report> WaitReportFor(int32_t kind, std::chrono::milliseconds wait, size_t skip = 0) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Report> found;
    m_changed.wait_for(lock, wait, [&] {
      size_t seen = 0;
      for (const auto& r : m_reports) {
        if (r.kind == kind && seen++ == skip) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t CountReports(int32_t kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& r : m_reports) n += r.kind == kind;
    return n;
  }
  std::vector<std::string> LoginLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
  }

 private:
  std::u16string m_token;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
  std::function<void(const Report&)> m_hook;
  std::vector<std::string> m_log;
};

inline bool ContainsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const auto& line : lines) {
    if (at < expected.size() && line == expected[at]) ++at;
  }
  return at == expected.size();
}

// Plays a close of the owner that lands after the log-in thread looked at `closing` and
// before it reset the transport for its next connection: the owner is marked closing and the
// transport stopped, then the log-in thread's reset and connect run. Checks that the stop
// holds: Connect fails, the transport stays stopping, and it can be released.
template <class Transport>
void ExpectAStopBeforeTheResetHolds(RecordingProc& proc, Transport& transport) {
  transport.Close();
  proc.closing = true;
  transport.Stop();
  transport.ResetCounters();
  EXPECT_FALSE(transport.Connect());
  EXPECT_TRUE(transport.IsStopping());
  EXPECT_TRUE(transport.CanClose()) << "the transport stays up on a closed object";
}

// Closes the transport from this thread and another at the same moment, as the
// reconnection's reset (on a task) and a log-in thread's close before its connect may.
template <class Transport>
void CloseFromTwoThreadsAtOnce(Transport& transport) {
  std::atomic<int> ready{0};
  auto close = [&] {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    transport.Close();
  };
  std::thread other(close);
  close();
  other.join();
}

}  // namespace wirelane::test
