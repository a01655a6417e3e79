// The process-wide queue of web requests: arrival order (the web login first), tokens from
// the web login or from the main client, hand-over to the pool or the single processor, and
// the finish path that repeats a request rejected for its token or posts its output.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "HttpRequest.h"
#include "WorkerThread.h"

namespace webhall {

class CHttpRequestMQ;

class CHttpRequestProc {
 public:
  CHttpRequestProc(HttpFinishCallback finish, void* context) : m_finish(finish), m_context(context) {}
  virtual ~CHttpRequestProc() = default;
  // 0 when accepted, -1 when refused.
  virtual int AddRequest(IHttpRequestIntf* request) = 0;
  // Starts the processor; `keeper` keeps the finish context (and with it this processor)
  // alive, and a request runs only while it is held.
  virtual bool Start(const std::shared_ptr<void>& keeper) = 0;
  // Refuses requests from now on and waits until `deadline` for the running one to end; a
  // thread still in an exchange then is handed over. True when every thread was joined.
  virtual bool Stop(std::chrono::steady_clock::time_point deadline) = 0;

  // The finish function both processors give their requests.
  static int OnRequestFinished(IHttpRequestIntf* request, int state, HTTPS_Output* output, void* processor);

 protected:
  HttpFinishCallback m_finish;
  void* m_context;
};

class CHttpRequestMultiProc : public CHttpRequestProc {
 public:
  CHttpRequestMultiProc(HttpFinishCallback finish, void* context);
  ~CHttpRequestMultiProc() override;
  int AddRequest(IHttpRequestIntf* request) override;
  bool Start(const std::shared_ptr<void>& keeper) override;
  bool Stop(std::chrono::steady_clock::time_point deadline) override;

 private:
  // Taken for each request put on the pool, which holds it while the request runs.
  std::weak_ptr<void> m_keeper;
  IThreadPool* m_pool = nullptr;
};

class CHttpRequestSingleProc : public CHttpRequestProc {
 public:
  CHttpRequestSingleProc(HttpFinishCallback finish, void* context);
  ~CHttpRequestSingleProc() override;
  int AddRequest(IHttpRequestIntf* request) override;
  bool Start(const std::shared_ptr<void>& keeper) override;
  bool Stop(std::chrono::steady_clock::time_point deadline) override;

 private:
  void Loop();

  std::atomic<bool> m_stop{false};
  std::list<IHttpRequestIntf*>* m_list;
  COSEvent m_event;
  COSMutex m_lock;
  CWorkerThread m_thread;
};

class CHttpRequestMQ : public std::enable_shared_from_this<CHttpRequestMQ> {
 public:
  struct Entry {
    IHttpRequestIntf* request;
    bool pool;
    int dispatched;
    bool valid;
    // Names this entry in a token context: a freed entry's address can come back as a new
    // entry, its serial never does.
    uint64_t serial = 0;
    // When the main client was last asked for a token that has not arrived yet; 0 when none is awaited.
    uint64_t tokenAskedAt = 0;
  };

  // What the main client hands back with a token (Heapwell memory, freed by the callback).
  struct TokenContext {
    CHttpRequestMQ* queue;
    Entry* entry;
    uint64_t serial;
  };

  // How long a request waits for the main client's token before it fails (status 2), so
  // that the requests behind it are not held for good.
  static constexpr uint64_t kHostTokenWait = 30000;

  // The queue, built on first use (and again after a Stop by HTTPA_Init_Mgt). A caller's
  // reference keeps the queue it got alive while a Restart replaces it on another thread.
  static std::shared_ptr<CHttpRequestMQ> GetInstance();
  static std::shared_ptr<CHttpRequestMQ> Restart();

  LONG AddRequest(IHttpRequestIntf* request, bool pool);
  bool IsRequesting(int type, LONG* id);
  void StopRequest(LONG id);
  // Whether a request holds a non-empty token.
  bool HoldsToken(IHttpRequestIntf* request);
  void StopAllRequest();
  void FailWebTokenRequests();
  // How long a stop waits for the queue's threads (its own, the single processor's and the
  // pool's, together) before it hands over those still in an exchange.
  static constexpr std::chrono::milliseconds kStopWait{5000};
  // Ends the queue for good: its requests are disabled and released, nothing more is posted,
  // and its threads are waited for until `deadline`. A thread still in an exchange then is
  // handed to the joiner; it keeps the queue alive until its exchange ends and reports
  // nothing. True when every thread was joined. A second call waits for the first.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  // Start function the main client calls with the token result (record) and the context.
  static int HTTP_ProcGetToken(void* tokenResult, void* context);
  static int GetResult(IHttpRequestIntf* request, int state, HTTPS_Output* output, void* context);

  CHttpRequestMQ(const CHttpRequestMQ&) = delete;
  CHttpRequestMQ& operator=(const CHttpRequestMQ&) = delete;

 private:
  // What the queue does outside itself (posting results and failures, asking the main client
  // for a token, starting a web login) is collected while its lock is held and done once the
  // lock is left: the main client may answer a token request at once, on the asking thread.
  class Later {
   public:
    Later() = default;
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;
    ~Later();
    void Add(std::function<void()> action) { m_actions.push_back(std::move(action)); }

   private:
    std::vector<std::function<void()>> m_actions;
  };

  CHttpRequestMQ();
  ~CHttpRequestMQ();
  // A new queue with its threads started.
  static std::shared_ptr<CHttpRequestMQ> Make();
  void Loop();
  // What a web login's end changes: its token is kept, or the requests that wait for it fail.
  void OnWebLoginResult(IHttpRequestIntf* request, HTTPS_Output* output);
  // Asks the main client for the entry's token once the lock is left; a request that cannot
  // be given one fails (the entry may be gone when this returns).
  void GetVUVToken(Entry* entry, Later& later);
  Entry* Find(uint64_t serial) const;
  void ProcGetToken(const void* tokenResult, const TokenContext& context);
  // Fails the requests whose token from the main client did not come in time.
  void FailLateTokens(Later& later);
  // Fails the entry's request with status 2 (posted once the lock is left) and drops it.
  void FailEntry(Entry* entry, Later& later);
  // The same for the entry of that serial, if it is still there.
  void FailEntryOf(uint64_t serial);
  // Lets the pool take the entry of that serial again, if it is still there.
  void Redispatch(uint64_t serial);
  void DropEntry(Entry* entry);
  void OnResult(IHttpRequestIntf* request, int state, HTTPS_Output* output);

  std::atomic<bool> m_stop{false};
  std::mutex m_stopGuard;
  bool m_joined = true;  // under m_stopGuard: what the stop gave
  bool m_stopped = false;  // under m_stopGuard
  CPostGate m_gate;
  std::list<Entry*>* m_list;
  CWorkerThread m_thread;
  COSMutex m_lock;
  COSEvent m_event;
  CHttpRequestSingleProc* m_single = nullptr;
  CHttpRequestMultiProc* m_multi = nullptr;
};

// Result delivery (ResultWindow.cpp).
int PostHttpResult(HTTPS_Output* output, int type);
void PostRequestFailure(IHttpRequestIntf* request);

}  // namespace webhall
