// The HTTP binding over libcurl: every queued stanza is POSTed inside a <body> by a writer
// thread of its own, the server's pushes arrive as the children of the replies to a long
// poll that runs once the server has named a session, and a keep-alive thread runs the
// keep-alive, the network test and the read reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/http/CurlAsync.h"
#include "core/http/CurlRequest.h"
#include "core/httptrans/HttpBinding.h"
#include "core/kit/StreamBuffer.h"
#include "core/dispatch/SendQueue.h"
#include "core/transport/Wirelane.h"
#include "core/tcp/CallGate.h"
#include "core/xml/XMLParse.h"

namespace wirelane {

class CWirelaneCurl;

// What the curl writer asks of its transport.
class IWirelaneCurlWriterDelegate : public IRefenceInterface {
 public:
  virtual void Ping() = 0;
  virtual void OnError(int32_t code) = 0;
  // The send queue, with a reference for the caller; null when there is none.
  virtual CQueue* GetQueue() = 0;
  // 0 when the POST was accepted; -1 without a transport.
  virtual int32_t OnPostResult(int32_t code, int32_t kind, const char* reply, int32_t length) = 0;
  virtual bool IsAlive() = 0;
  // Reports a message the writer gave up; false once the transport is detached.
  virtual bool OnMessageFailed(const CElement& element) = 0;
  virtual ~IWirelaneCurlWriterDelegate() = default;
};

class CWirelaneCurlWriterDelegate : public CRefenceWrap<IWirelaneCurlWriterDelegate> {
 public:
  explicit CWirelaneCurlWriterDelegate(CWirelaneCurl* transport) : m_transport(transport) {}
  ~CWirelaneCurlWriterDelegate() override;

  void Ping() override {}
  void OnError(int32_t code) override;
  CQueue* GetQueue() override;
  int32_t OnPostResult(int32_t code, int32_t kind, const char* reply, int32_t length) override;
  bool IsAlive() override;
  bool OnMessageFailed(const CElement& element) override;
  // Nothing reaches the transport afterwards: waits for a call in progress on the writer's
  // thread (unless this is that thread).
  void Detach();

 private:
  CCallGate m_gate;
  CWirelaneCurl* const m_transport;
};

// Posts the queued stanzas one by one on one curl handle.
class CWirelaneCurlWriter : public CRefenceWrap<IRefenceInterface> {
 public:
  explicit CWirelaneCurlWriter(IWirelaneCurlWriterDelegate* delegate);
  ~CWirelaneCurlWriter() override;

  void Start();
  // Detaches the delegate; with waitMs > 0 waits (real time) that long for the thread.
  void Stop(int32_t waitMs);
  // Moves the following POSTs to the base URL followed by `path`; only on the writer's
  // own thread (from inside a result it reports).
  void UsePath(const char* path);
  bool running() const { return m_running.load(); }
  // Whether a logout is being posted (from its start to the end of its result's handling).
  bool PostingLogout() const { return m_postingLogout.load(); }

  std::string host;
  uint16_t port = 0;
  bool secure = false;
  bool useProxy = false;
  std::string proxyHost;
  uint16_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;

 private:
  void NetworkWriteThreadProc();
  // 5 accepted, 3 nothing to post, 1 refused after a 200, 4 failed, 6 a stanza the server
  // answered otherwise (PostFate); `fate` says what its POST's answer, if any, came to.
  int32_t NetworkWriteProc(CElement* element, std::optional<PostFate>* fate = nullptr);
  void SendTerminate();
  CRefPtr<IWirelaneCurlWriterDelegate> CurrentDelegate();

  CRefPtr<CQueue> m_queue;
  std::string m_bodyPrefix;
  std::atomic<bool> m_stopRequested{false};
  std::string m_streamBuffer;
  std::recursive_mutex m_lock;
  CRefPtr<IWirelaneCurlWriterDelegate> m_delegate;
  std::atomic<bool> m_running{false};
  // The writer's thread, once it runs.
  std::atomic<std::thread::id> m_thread{};
  std::atomic<bool> m_postingLogout{false};
  bool m_terminatePending = false;
  std::mutex m_wakeLock;
  std::condition_variable m_wake;
  CCURLPost m_post;
};

// Receives the replies of the long poll.
class CNOCURLPostAsyncExDelegate : public CRefenceWrap<ICURLPostAsyncExDelegate> {
 public:
  explicit CNOCURLPostAsyncExDelegate(CWirelaneCurl* transport) : m_transport(transport) {}
  bool IsStopped() override;
  int32_t OnResult(int32_t code, const char* reply) override;
  int32_t OnFailed(int32_t code) override;
  // No reply reaches the transport afterwards; `wait` also waits for a reply being handled
  // on the poll's thread (unless this is that thread).
  void Stop(bool wait);

 private:
  // The poll ends: the transport reports its connection lost, unless it is stopping.
  void ReportPollEnded();

  CCallGate m_gate;
  CWirelaneCurl* const m_transport;
  // Only the poll's thread counts.
  int32_t m_failures = 0;
};

class CWirelaneCurl : public CHttpBindingTransport {
 public:
  explicit CWirelaneCurl(CSessionProc* owner);
  ~CWirelaneCurl() override;

  // Prepares and starts the writer; always true (problems show at the first POST).
  bool Connect() override;
  void Stop() override;
  void Close() override;
  bool CanClose() override;
  std::string CloseWaitText() override;

  int32_t ProcessPostResult(int32_t code, int32_t kind, const char* reply, int32_t length);
  int32_t processPollResult(int32_t code, const char* reply);
  // The long poll has ended of itself (failed polls, or a reply it could not take): the
  // connection is reported lost, unless the transport is stopping.
  void OnPollEnded();

  bool KeepAliveRunning() const { return pingRunning.load() != 0; }
  // The long poll of the established session (null before it and after Close).
  CRefPtr<CCURLPostAsyncEx> Poll() {
    std::lock_guard<std::mutex> lock(posterLock);
    return poster;
  }

 private:
  void Configure();
  // Drops what comes once the transport stops; a server version it does not support ends it.
  void OnBody(XmlNode* root) override;
  bool StartSession() override { return StartPing() && StartPoll(); }
  bool StartPing();
  void WakeKeepAlive();
  bool StartPoll();
  void KeepAliveThreadProc();

  std::recursive_mutex writerLock;
  CRefPtr<CWirelaneCurlWriter> writer;
  CRefPtr<CWirelaneCurlWriterDelegate> writerDelegate;
  // The writer of this connection, used only on its own thread (inside its results).
  std::atomic<CWirelaneCurlWriter*> activeWriter{nullptr};
  // The keep-alive thread, which the writer's thread starts and Stop or Close joins; its
  // lock also guards its waits.
  std::thread pingThread;
  std::atomic<int32_t> pingRunning{0};
  std::mutex pingWakeLock;
  std::condition_variable pingWake;
  std::mutex posterLock;
  CRefPtr<CCURLPostAsyncEx> poster;
  CRefPtr<CNOCURLPostAsyncExDelegate> pollDelegate;
};

}  // namespace wirelane
