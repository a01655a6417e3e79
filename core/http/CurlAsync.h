// libcurl exchanges on threads of their own: a download streamed into a sink
// (CCURLDownload), one GET (CCURLGetAsync) and the long-poll loop of POSTs that the curl
// transport receives its traffic through (CCURLPostAsyncEx). The download and the GET own
// their thread (COwnedWorker): the last release abandons the transfer in progress and
// returns once the thread has ended; the long poll holds a reference to itself while its
// thread runs and its owner joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/http/CurlRequest.h"
#include "core/util/RefenceWrap.h"
#include "core/util/ThreadName.h"

namespace wirelane {

// The thread of a counted object that runs its work on one, owned by the object: started
// once, and joined by the object's last release, which first makes the work end soon
// (abandons its transfer). A last release made on the thread itself (from inside one of its
// callbacks) cannot wait for it: the object is then left to the thread, which disposes of
// it once its work has returned.
class COwnedWorker {
 public:
  COwnedWorker() = default;
  COwnedWorker(const COwnedWorker&) = delete;
  COwnedWorker& operator=(const COwnedWorker&) = delete;
  ~COwnedWorker();

  // Runs `work` on a thread named `name` (at most 15 characters) and then, when the object
  // was left to it, `dispose`. False (logged under `function`) when the system refuses one.
  bool Start(const char* function, CThreadName name, std::function<void()> work, std::function<void()> dispose);
  // For the object's last release, after setting `abandon` (when given) for the work to end
  // soon: true when the caller deletes the object now (the thread, if any, has ended), false
  // on the thread itself, which then disposes of the object.
  bool JoinForRelease(std::atomic<bool>* abandon = nullptr);
  // The thread while the object holds it (none before its start, or once left to it).
  std::thread::id Thread();

 private:
  std::mutex m_lock;
  std::thread m_thread;
  bool m_leftToWorker = false;  // set and read on the thread only
};

// Makes a transfer of the handle end (aborted by its progress function) once `flag` is set.
void NWO_CurlAbortOn(CURL* handle, const std::atomic<bool>* flag);

class ICURLDownloadStream : public IRefenceInterface {
 public:
  // How many bytes the sink took; fewer than offered aborts the transfer.
  virtual int32_t OnRecvData(const uint8_t* data, int32_t count) = 0;
  virtual bool IsStopped() = 0;
};

class CCURLDownload : public CCURLBase {
 public:
  // The most of a JSON answer (the file server's refusal) that is kept; a longer one ends the
  // download as a failure.
  static constexpr int64_t kMostJsonReply = 64 * 1024;

  CCURLDownload() { m_reply.setLimit(static_cast<uint32_t>(kMostJsonReply)); }

  int32_t AddRef() { return m_refCount.fetch_add(1) + 1; }
  // The last release abandons a download in progress and returns once its thread has ended.
  int32_t Release();

  // Makes the handle; the download aborts once the last reference goes. A caller that
  // sets a progress function of its own afterwards takes the abort over: it ends the
  // download itself before the last release.
  bool Open(bool withRead, CURLCompletionCallback callback, void* context) override;
  // Runs the download once on a thread of its own; 0.
  int32_t Start(ICURLDownloadStream* stream);
  // The answer's content type; empty without a handle, null when the answer had none.
  const char* GetContentType();
  int32_t SwitchToIP();
  // The request asks for the file from this byte on (a range header of the caller's). A
  // server that honours ranges answers 206 with a Content-Range from that byte, which is
  // then taken like the 200 of a server that sends the bytes from the offset itself.
  void SetRangeStart(int64_t offset) { m_rangeStart = offset; }

  int32_t on_recv_data(const uint8_t* data, int32_t count) override;
  int32_t on_send_data(uint8_t*, int32_t) override { return 0; }

  bool running() const { return m_running.load(); }
  // Returns once the download's thread has ended (at once when none runs).
  void WaitEnd();
  // 300 before any download, then the libcurl result of the last one (22 for a status
  // other than 200).
  int32_t result() const { return m_result.load(); }
  const CStreamBuffer& reply() const { return m_reply; }

 protected:
  ~CCURLDownload() override;

 private:
  void DownloadProc();
  // Whether the answer so far is the file's bytes: 200, or 206 from the asked byte.
  bool AnswerIsFile(long status);

  std::atomic<int32_t> m_refCount{1};
  ICURLDownloadStream* m_stream = nullptr;
  CStreamBuffer m_reply;
  std::atomic<bool> m_running{false};
  std::atomic<int32_t> m_result{300};
  std::atomic<bool> m_abandon{false};
  bool m_started = false;
  bool m_switched = false;
  int64_t m_rangeStart = -1;
  COwnedWorker m_worker;
};

class CCURLGetAsync : public CRefenceWrap<IRefenceInterface> {
 public:
  // The last release abandons a GET in progress and returns once its thread has ended.
  int32_t Release() override;
  // Starts the GET once in the object's life; a second call is logged and ignored.
  void Get(const char* url);

  CKTStringA extraHeader;
  int32_t timeout = 0;           // seconds; 0 or less keeps the default
  int32_t connectTimeoutMs = 0;  // 0 or less keeps the default

  bool done() const { return m_done.load(); }
  // Waits until done() or `stop` is set (core/util/TurnWait.h); false when stopped first.
  bool WaitDone(const std::atomic<bool>& stop);
  int32_t result() const { return m_result; }
  const CKTStringA& reply() const { return m_reply; }

 private:
  void PostProc();

  bool m_started = false;
  CKTStringA m_url;
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_abandon{false};
  CKTStringA m_reply;
  int32_t m_result = 0;
  COwnedWorker m_worker;
};

class ICURLPostAsyncExDelegate : public IRefenceInterface {
 public:
  virtual bool IsStopped() = 0;
  // Non-zero ends the poll.
  virtual int32_t OnResult(int32_t code, const char* reply) = 0;
  virtual int32_t OnFailed(int32_t code) = 0;
  virtual ~ICURLPostAsyncExDelegate() = default;
};

class CCURLPostAsyncEx : public CRefenceWrap<IRefenceInterface> {
 public:
  explicit CCURLPostAsyncEx(ICURLPostAsyncExDelegate* delegate);
  ~CCURLPostAsyncEx() override;

  // Starts the loop of POSTs of "<body/>" to (secure ? https : http)://host:port + path.
  void StartPost(const char* host, uint16_t port, bool secure, const char* path);

  bool idle() const { return m_idle.load(); }
  bool finished() const { return m_finished.load(); }
  // Joins the loop's thread once it has ended, waiting at most `bound`; true when it was
  // joined (or never ran). From the thread itself, or when it has not ended in time, the
  // thread is let go and ends by itself.
  bool Join(std::chrono::milliseconds bound);
  // The POST object of the loop once the thread made it; the owner may set its stopping.
  CCURLPost* post() const { return m_post.load(); }

 private:
  void PostProc();

  ICURLPostAsyncExDelegate* m_delegate = nullptr;
  bool m_started = false;
  CKTStringA m_host;
  uint16_t m_port = 0;
  bool m_secure = false;
  CKTStringA m_path;
  CKTStringA m_body;
  std::atomic<bool> m_idle{true};
  std::atomic<bool> m_finished{false};
  std::atomic<CCURLPost*> m_post{nullptr};
  std::mutex m_threadLock;
  std::condition_variable m_ended;  // m_finished set, under m_threadLock
  std::thread m_thread;
};

// Starts a detached thread running `work`; false (logged) when the system refuses one. The
// thread's owner waits for its end by other means.
bool StartWorkerThread(const char* function, std::function<void()> work);

}  // namespace wirelane
