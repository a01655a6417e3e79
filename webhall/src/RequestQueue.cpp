#include "common/RequestQueue.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "WebToken.h"
#include "bellhop/bellhop.h"
#include "mgmt/MgtRequest.h"
#include "recordhub/recordhub.h"
#include "win32/windows.h"

namespace webhall {
namespace {

using TokenContext = CHttpRequestMQ::TokenContext;

std::atomic<uint64_t> g_nextSerial{1};

std::mutex g_instanceGuard;
// Never destroyed: the process's last queue lives on to its exit, as its threads do.
std::shared_ptr<CHttpRequestMQ>& Instance() {
  static auto* instance = new std::shared_ptr<CHttpRequestMQ>;
  return *instance;
}

std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

// A request on the pool: it holds the queue (and so the processor, the request's finish
// context) while it runs, also on a thread that the queue's stop let go of.
class CPooledRun final : public ITask {
 public:
  CPooledRun(IHttpRequestIntf* request, std::shared_ptr<void> keeper) : m_request(request), m_keeper(std::move(keeper)) {
    m_request->AddRef();
  }
  LONG AddRef() override { return ++m_refs; }
  LONG Release() override {
    const LONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  INT GetState() override { return m_request->GetState(); }
  void SetState(INT state) override { m_request->SetState(state); }
  void Run() override { m_request->Run(); }

 private:
  ~CPooledRun() override { m_request->Release(); }

  std::atomic<LONG> m_refs{1};
  IHttpRequestIntf* m_request;
  std::shared_ptr<void> m_keeper;
};

}  // namespace

// ---------------------------------------------------------------- processors

int CHttpRequestProc::OnRequestFinished(IHttpRequestIntf* request, int state, HTTPS_Output* output, void* processor) {
  auto* self = static_cast<CHttpRequestProc*>(processor);
  if (self->m_finish && self->m_context) self->m_finish(request, state, output, self->m_context);
  return 0;
}

CHttpRequestMultiProc::CHttpRequestMultiProc(HttpFinishCallback finish, void* context)
    : CHttpRequestProc(finish, context) {
  THRDA_ThreadPoolInit();
  THRDA_CreateThreadPool(&m_pool, 2);
}

CHttpRequestMultiProc::~CHttpRequestMultiProc() {
  if (m_pool) THRDA_RemoveThreadPool(m_pool);
  THRDA_ThreadPoolRelease();
}

bool CHttpRequestMultiProc::Start(const std::shared_ptr<void>& keeper) {
  m_keeper = keeper;
  return m_pool != nullptr;
}

bool CHttpRequestMultiProc::Stop(std::chrono::steady_clock::time_point deadline) {
  // Only the queue's thread adds requests, and it has stopped doing so.
  IThreadPool* pool = m_pool;
  m_pool = nullptr;
  return basewell::RemoveThreadPool(pool, Remaining(deadline));
}

int CHttpRequestMultiProc::AddRequest(IHttpRequestIntf* request) {
  const std::shared_ptr<void> keeper = m_keeper.lock();
  if (!m_pool || !keeper) return -1;
  const bool login = request->GetType() == WEB_LOGIN;
  if (!login && request->NeedToken() && request->UseWebToken()) {
    const std::u16string token = CWebToken::GetInstance()->GetToken();
    if (token.empty()) {
      HTTPA_WebLogin();
      return -1;
    }
    request->SetToken(token.c_str());
  }
  request->SetFinishCallback(OnRequestFinished, this);
  request->SetEnable(1);
  auto* run = new CPooledRun(request, keeper);
  const BOOL added = m_pool->AddTask(run, login ? 1 : 0);
  run->Release();
  return added ? 0 : -1;
}

CHttpRequestSingleProc::CHttpRequestSingleProc(HttpFinishCallback finish, void* context)
    : CHttpRequestProc(finish, context), m_list(new std::list<IHttpRequestIntf*>) {
  m_event.Create();
  m_lock.Init();
}

CHttpRequestSingleProc::~CHttpRequestSingleProc() {
  COSMutex::Lock lock(m_lock);
  for (IHttpRequestIntf* request : *m_list) request->Release();
  delete m_list;
  m_list = nullptr;
}

bool CHttpRequestSingleProc::Start(const std::shared_ptr<void>& keeper) {
  return m_thread.Start([this, keeper] { Loop(); });
}

bool CHttpRequestSingleProc::Stop(std::chrono::steady_clock::time_point deadline) {
  {
    COSMutex::Lock lock(m_lock);
    m_stop = true;
  }
  m_event.Set();
  return m_thread.Stop(deadline);
}

int CHttpRequestSingleProc::AddRequest(IHttpRequestIntf* request) {
  COSMutex::Lock lock(m_lock);
  if (m_stop) return -1;
  request->AddRef();
  request->SetEnable(1);
  m_list->push_back(request);
  m_event.Set();
  return 0;
}

void CHttpRequestSingleProc::Loop() {
  while (!m_stop) {
    WaitForSingleObject(m_event.Handle(), INFINITE);
    if (m_stop) break;
    IHttpRequestIntf* request = nullptr;
    {
      COSMutex::Lock lock(m_lock);
      if (m_list->empty())
        m_event.Reset();
      else
        request = m_list->front();
    }
    if (!request) continue;
    if (!request->GetState()) {
      // Stopped, or its token could not be had: it never runs.
      {
        COSMutex::Lock lock(m_lock);
        m_list->remove(request);
      }
      request->Release();
      continue;
    }
    auto* queue = static_cast<CHttpRequestMQ*>(m_context);
    if (request->NeedToken() && !request->UseWebToken() && !queue->HoldsToken(request)) {
      // A token from the main client is on its way (again, after a rejection).
      Sleep(50);
      continue;
    }
    if (request->NeedToken() && request->UseWebToken()) {
      const std::u16string token = CWebToken::GetInstance()->GetToken();
      if (token.empty()) {
        HTTPA_WebLogin();
        Sleep(50);
        continue;
      }
      request->SetToken(token.c_str());
    }
    HTTPS_Output* output = HTTPS_Output_New();
    WH_LOG("client_debug", "Start http request(Single): id=%d, type=[%d:%s], Retry=[%d/%d]",
           static_cast<int>(request->GetRequestId()), request->GetType(), request->GetTypeName(),
           request->GetTryCount(), request->GetMaxTryCount());
    const int state = request->StartRequest(output);
    OnRequestFinished(request, state, output, this);
    if (!(state == kStateTokenRejected && request->GetTryCount() <= request->GetMaxTryCount())) {
      {
        COSMutex::Lock lock(m_lock);
        m_list->remove(request);
      }
      request->Release();
    }
    ReleaseRecord(output);
  }
}

// ---------------------------------------------------------------- queue

std::shared_ptr<CHttpRequestMQ> CHttpRequestMQ::Make() {
  std::shared_ptr<CHttpRequestMQ> queue(new CHttpRequestMQ, [](CHttpRequestMQ* gone) { delete gone; });
  // Each thread holds the queue: one that a stop lets go of still finds it.
  queue->m_single->Start(queue);
  queue->m_multi->Start(queue);
  queue->m_thread.Start([queue] { queue->Loop(); });
  return queue;
}

std::shared_ptr<CHttpRequestMQ> CHttpRequestMQ::GetInstance() {
  std::lock_guard<std::mutex> guard(g_instanceGuard);
  std::shared_ptr<CHttpRequestMQ>& instance = Instance();
  if (!instance) instance = Make();
  return instance;
}

std::shared_ptr<CHttpRequestMQ> CHttpRequestMQ::Restart() {
  // A stopped queue is let go outside the guard: its last reference may be this one.
  std::shared_ptr<CHttpRequestMQ> stopped;
  std::lock_guard<std::mutex> guard(g_instanceGuard);
  std::shared_ptr<CHttpRequestMQ>& instance = Instance();
  if (instance && instance->m_stop) stopped = std::move(instance);
  if (!instance) instance = Make();
  return instance;
}

CHttpRequestMQ::CHttpRequestMQ() : m_list(new std::list<Entry*>) {
  m_event.Create();
  m_lock.Init();
  m_single = new CHttpRequestSingleProc(GetResult, this);
  m_multi = new CHttpRequestMultiProc(GetResult, this);
}

CHttpRequestMQ::~CHttpRequestMQ() {
  // The last thread that held the queue has let go of it (it may be running this), so the
  // stop has been made: nothing runs a request of it any more.
  delete m_single;
  delete m_multi;
  for (Entry* entry : *m_list) {
    entry->request->Release();
    delete entry;
  }
  delete m_list;
  WH_LOG("client_debug", "[%s] Gone once its last thread let go of it", "HttpRequestMQ");
}

CHttpRequestMQ::Later::~Later() {
  for (auto& action : m_actions) action();
}

LONG CHttpRequestMQ::AddRequest(IHttpRequestIntf* request, bool pool) {
  if (!request) return -1;
  Later later;
  COSMutex::Lock lock(m_lock);
  if (m_stop) return -1;
  auto* entry = new Entry{request, pool, 0, true, g_nextSerial++, 0};
  const LONG id = request->GetRequestId();
  if (request->GetType() == WEB_LOGIN) {
    m_list->push_front(entry);
    m_event.Set();
  } else {
    m_list->push_back(entry);
    // A request waiting for the main client's token wakes the thread too, which watches the
    // time the token may take.
    if (request->NeedToken() && !request->UseWebToken()) GetVUVToken(entry, later);
    m_event.Set();
  }
  return id;
}

bool CHttpRequestMQ::HoldsToken(IHttpRequestIntf* request) {
  // Tokens from the main client are given under this lock.
  COSMutex::Lock lock(m_lock);
  const WCHAR* token = request->GetToken();
  return token && token[0];
}

bool CHttpRequestMQ::IsRequesting(int type, LONG* id) {
  COSMutex::Lock lock(m_lock);
  for (Entry* entry : *m_list) {
    if (entry->valid && entry->request->GetType() == type) {
      if (id) *id = entry->request->GetRequestId();
      return true;
    }
  }
  return false;
}

void CHttpRequestMQ::StopRequest(LONG id) {
  COSMutex::Lock lock(m_lock);
  for (Entry* entry : *m_list) {
    if (entry->request->GetRequestId() == id) {
      entry->valid = false;
      entry->request->SetEnable(0);
    }
  }
}

void CHttpRequestMQ::StopAllRequest() {
  COSMutex::Lock lock(m_lock);
  for (Entry* entry : *m_list) {
    entry->valid = false;
    entry->request->SetEnable(0);
  }
}

void CHttpRequestMQ::DropEntry(Entry* entry) {
  entry->request->Release();
  m_list->remove(entry);
  delete entry;
}

void CHttpRequestMQ::FailEntry(Entry* entry, Later& later) {
  IHttpRequestIntf* request = entry->request;
  entry->valid = false;
  request->SetEnable(0);
  request->AddRef();
  later.Add([this, request] {
    m_gate.Post([request] { PostRequestFailure(request); });
    request->Release();
  });
  DropEntry(entry);
}

void CHttpRequestMQ::FailEntryOf(uint64_t serial) {
  Later later;
  COSMutex::Lock lock(m_lock);
  if (Entry* entry = Find(serial)) FailEntry(entry, later);
}

void CHttpRequestMQ::Redispatch(uint64_t serial) {
  COSMutex::Lock lock(m_lock);
  Entry* entry = Find(serial);
  if (!entry || !entry->pool) return;
  entry->dispatched = 0;
  m_event.Set();
}

void CHttpRequestMQ::FailWebTokenRequests() {
  Later later;
  COSMutex::Lock lock(m_lock);
  for (auto it = m_list->begin(); it != m_list->end();) {
    Entry* entry = *it++;
    IHttpRequestIntf* request = entry->request;
    if (!entry->valid || request->GetType() == WEB_LOGIN || !request->UseWebToken()) continue;
    FailEntry(entry, later);
  }
}

bool CHttpRequestMQ::Stop(std::chrono::steady_clock::time_point deadline) {
  // A second caller waits until the first has waited for the threads.
  std::lock_guard<std::mutex> once(m_stopGuard);
  if (m_stopped) return m_joined;
  m_stopped = true;
  {
    COSMutex::Lock lock(m_lock);
    m_stop = true;
    // A running request that waits (the web login for its OAuth grant) gives up, and one that
    // ends later finds its entry gone.
    for (Entry* entry : *m_list) {
      entry->valid = false;
      entry->request->SetEnable(0);
    }
    m_event.Set();
  }
  m_gate.Close();
  bool joined = m_thread.Stop(deadline);
  joined = m_single->Stop(deadline) && joined;
  joined = m_multi->Stop(deadline) && joined;
  if (!joined)
    WH_LOG("client_debug", "[%s] A request is still in its exchange: its thread is let go", "HttpRequestMQ");
  std::list<Entry*> entries;
  {
    COSMutex::Lock lock(m_lock);
    entries.swap(*m_list);
  }
  for (Entry* entry : entries) {
    entry->request->Release();
    delete entry;
  }
  m_joined = joined;
  return joined;
}

void CHttpRequestMQ::FailLateTokens(Later& later) {
  const uint64_t now = qv::NowMs();
  for (auto it = m_list->begin(); it != m_list->end();) {
    Entry* entry = *it++;
    if (!entry->valid || !entry->tokenAskedAt || now - entry->tokenAskedAt < kHostTokenWait) continue;
    IHttpRequestIntf* request = entry->request;
    const WCHAR* token = request->GetToken();
    if (token && token[0]) {
      entry->tokenAskedAt = 0;
      continue;
    }
    WH_LOG("client_debug", "[%s] No token for request[%d : %s] in time", "HttpRequestMQ",
           static_cast<int>(request->GetRequestId()), request->GetTypeName());
    // A late token finds no entry of this serial and changes nothing.
    FailEntry(entry, later);
  }
}

void CHttpRequestMQ::Loop() {
  while (!m_stop) {
    WaitForSingleObject(m_event.Handle(), INFINITE);
    if (m_stop) break;
    bool pause = false;
    {
      Later later;
      COSMutex::Lock lock(m_lock);
      if (m_stop) break;
      FailLateTokens(later);
      if (m_list->empty()) {
        m_event.Reset();
        continue;
      }
      Entry* head = nullptr;
      for (Entry* entry : *m_list) {
        if (entry->valid && !entry->dispatched) {
          head = entry;
          break;
        }
      }
      if (!head) {
        pause = true;
      } else {
        IHttpRequestIntf* request = head->request;
        int accepted = -1;
        if (request->GetType() == WEB_LOGIN) {
          accepted = m_multi->AddRequest(request);
        } else {
          const WCHAR* token = request->GetToken();
          const bool ready = !request->NeedToken() || request->UseWebToken() || (token && token[0]);
          if (ready) accepted = head->pool ? m_multi->AddRequest(request) : m_single->AddRequest(request);
        }
        if (accepted == 0)
          head->dispatched = 1;
        else
          pause = true;
      }
    }
    if (pause) Sleep(50);
  }
}

CHttpRequestMQ::Entry* CHttpRequestMQ::Find(uint64_t serial) const {
  for (Entry* e : *m_list)
    if (e->serial == serial) return e;
  return nullptr;
}

void CHttpRequestMQ::GetVUVToken(Entry* entry, Later& later) {
  IHttpRequestIntf* request = entry->request;
  const int type = request->GetType();
  const bool cloud = type == CM_GET_SUC_MESSAGE || type == CM_GET_MUC_MESSAGE || type == CM_GET_GROUP_MESSAGE;
  KT_CloudTokenBlock block{};
  if (!bellhop::DescribeFunction(reinterpret_cast<const void*>(&CHttpRequestMQ::HTTP_ProcGetToken), &block.block))
    return;
  if (cloud) {
    const auto* conversation = static_cast<const WCHAR*>(request->GetExtraInfo());
    if (!conversation) {
      // Nothing to ask a token for: the request would hold the head of the queue for good.
      FailEntry(entry, later);
      return;
    }
    LOGA_logW(u"HttpProtocol", u"RequestQueue.cpp", __LINE__, u"GetVUVToken", u"nontrace", u"client_debug", 0,
              u"start request cloud message requestID = %d cloudID = %s\n", static_cast<int>(request->GetRequestId()),
              conversation);
    block.chatKind = type - CM_GET_SUC_MESSAGE;
    const size_t n = std::min<size_t>(TextLengthW(conversation), 511);
    std::copy(conversation, conversation + n, block.conversationId);
  }
  auto* context = static_cast<TokenContext*>(WH_ALLOC(sizeof(TokenContext)));
  if (!context) return;
  *context = {this, entry, entry->serial};
  block.block.argument = context;
  entry->tokenAskedAt = std::max<uint64_t>(qv::NowMs(), 1);
  const uint64_t serial = entry->serial;
  later.Add([this, block, cloud, serial, context]() mutable {
    if (KT_StartFunctionNotify(cloud ? KT_NOTIFY_CLOUD_TOKEN : KT_NOTIFY_TOKEN, CurrentUserId().c_str(), &block) == 0)
      return;
    // The main client will never call back: the request cannot get its token and would hold
    // the head of the queue for good.
    TrackedFree(context);
    FailEntryOf(serial);
  });
}

int CHttpRequestMQ::HTTP_ProcGetToken(void* tokenResult, void* context) {
  auto* token = static_cast<TokenContext*>(context);
  if (!token) return 0;
  std::shared_ptr<CHttpRequestMQ> current;
  {
    std::lock_guard<std::mutex> guard(g_instanceGuard);
    current = Instance();
  }
  // A context of a queue that was stopped and replaced names nothing any more.
  if (token->queue && token->queue == current.get()) current->ProcGetToken(tokenResult, *token);
  TrackedFree(token);
  return 0;
}

void CHttpRequestMQ::ProcGetToken(const void* tokenResult, const TokenContext& context) {
  Later later;
  COSMutex::Lock lock(m_lock);
  Entry* entry = Find(context.serial);
  // The address alone may name a newer entry that took the freed one's place.
  if (!entry || entry != context.entry) return;
  IHttpRequestIntf* request = entry->request;
  if (!entry->valid) {
    WH_LOG("client_debug", "[%s] Get token for request[%d : %s], but the related task is invalid", "HttpRequestMQ",
           static_cast<int>(request->GetRequestId()), request->GetTypeName());
    return;
  }
  const auto* result = static_cast<const HTTP_TokenResult*>(tokenResult);
  if (result && result->errorCode == 0 && result->token[0]) {
    entry->tokenAskedAt = 0;
    request->SetToken(result->token);
    m_event.Set();
    return;
  }
  FailEntry(entry, later);
}

int CHttpRequestMQ::GetResult(IHttpRequestIntf* request, int state, HTTPS_Output* output, void* context) {
  auto* queue = static_cast<CHttpRequestMQ*>(context);
  if (request->GetType() == WEB_LOGIN) queue->OnWebLoginResult(request, output);
  queue->OnResult(request, state, output);
  return 0;
}

void CHttpRequestMQ::OnWebLoginResult(IHttpRequestIntf* request, HTTPS_Output* output) {
  // A login that ends after the stop changes nothing: the requests it would fail are gone.
  if (m_stop || KeepWebLoginToken(output)) return;
  FailWebTokenRequests();
  m_gate.Post([request] { PostRequestFailure(request); });
}

void CHttpRequestMQ::OnResult(IHttpRequestIntf* request, int state, HTTPS_Output* output) {
  Later later;
  COSMutex::Lock lock(m_lock);
  if (m_stop) {
    WH_LOG("client_debug", "[%s] Result of request[%d : %s] after the close: dropped", "HttpRequestMQ",
           static_cast<int>(request->GetRequestId()), request->GetTypeName());
    return;
  }
  Entry* entry = nullptr;
  for (Entry* e : *m_list) {
    if (e->request == request && e->request->GetRequestId() == request->GetRequestId()) {
      entry = e;
      break;
    }
  }
  if (!entry) return;
  if (!entry->valid) {
    WH_LOG("client_debug", "[%s] Get result from request[%d : %s], but the related task is invalid", "HttpRequestMQ",
           static_cast<int>(request->GetRequestId()), request->GetTypeName());
    DropEntry(entry);
    return;
  }
  WH_LOG("client_debug", "[%s] Get result from request[%d : %s]", "HttpRequestMQ",
         static_cast<int>(request->GetRequestId()), request->GetTypeName());
  if (state == kStateTokenRejected && request->GetTryCount() <= request->GetMaxTryCount()) {
    request->SetToken(u"");
    if (request->UseWebToken()) {
      // The token is forgotten, and the new login queued, before the request may be sent
      // again: it then waits for that login's token.
      CWebToken::GetInstance()->SetToken(u"");
      const uint64_t serial = entry->serial;
      later.Add([this, serial] {
        HTTPA_WebLogin();
        Redispatch(serial);
      });
    } else {
      if (entry->pool) entry->dispatched = 0;
      GetVUVToken(entry, later);
    }
    return;
  }
  // The output lives until the processor's finish returns, after this call.
  if (output) {
    const int type = request->GetType();
    later.Add([this, output, type] { m_gate.Post([output, type] { PostHttpResult(output, type); }); });
  }
  DropEntry(entry);
}

}  // namespace webhall
