// The account request, the queue with its one worker, and the stores the account login fills.
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "rollcall/rollcall.h"
#include "shared/ThreadWrappers.h"
#include "shared/WebCommon.h"

namespace rollcall {

using webhall::COSEvent;
using webhall::COSMutex;
using webhall::COSThread;

// A request goes from kIdle to kSending, then to kAnswered, kRefused or kLoginAgain. Worker puts
// kLoginAgain back to kIdle for a repeat, and kStopped comes from the queue's stop calls. A failed
// exchange leaves kSending.
enum RequestState : int {
  kIdle = 0,
  kSending = 1,
  kAnswered = 2,
  kStopped = 4,
  kLoginAgain = 5,
  kRefused = 10,
};

// (type, body, length, output) -> 0 when accepted.
using AccountResponseHandler = int (*)(int type, const char* body, int length, HTTPS_Output* output);

// One reference-counted web call. It is born with a count of 1, which AddRequest hands to the
// queue, and must be on the heap because Release deletes it.
class CEMHttpRequest {
 public:
  CEMHttpRequest(int type, const char* typeName, CKTWebservo* service);
  CEMHttpRequest(const CEMHttpRequest&) = delete;
  CEMHttpRequest& operator=(const CEMHttpRequest&) = delete;

  LONG AddRef() { return ++m_refCount; }
  LONG Release();
  virtual int TokenRequest(void* argument);
  virtual int StartRequest(HTTPS_Output* output);

  void SetUrl(const WCHAR* url) { Replace(&m_url, url); }
  void SetSubUrl(const WCHAR* url) { Replace(&m_subUrl, url); }
  int SetUserData(void* payload);
  int FillUrl();

  int Type() const { return m_type; }
  LONG Id() const { return m_requestId; }
  int State() const { return m_state; }
  void SetState(int state) { m_state = state; }
  // True also for kSending, so a stop during an exchange still reports a result; once an answer
  // has been taken, Worker delivers it instead.
  bool Unfinished() const { return m_state != kAnswered && m_state != kLoginAgain && m_state != kRefused; }
  void* UserData() const { return m_userData; }
  CKTWebservo* Service() { return m_service; }
  void SetHandler(AccountResponseHandler handler) { m_handler = handler; }
  unsigned RunCount() const { return m_runCount; }
  void CountRun() { ++m_runCount; }
  bool PostFlag() const { return m_postFlag != 0; }
  void SetPostFlag(int flag) { m_postFlag = flag; }
  bool HasUrl() const { return webhall::TextLengthW(m_url) > 0; }

 protected:
  virtual ~CEMHttpRequest();
  static void Replace(WCHAR** field, const WCHAR* text);

  std::atomic<LONG> m_refCount{1};
  int m_type;
  char* m_typeName;
  LONG m_requestId;
  WCHAR* m_url = nullptr;
  WCHAR* m_subUrl = nullptr;
  WCHAR* m_serviceId = nullptr;
  int m_useWebToken = 1;
  // Atomic because the worker moves it during an exchange while stop calls on other threads set
  // kStopped.
  std::atomic<int> m_state{kIdle};
  void* m_userData = nullptr;
  CKTWebservo* m_service;
  AccountResponseHandler m_handler = nullptr;
  // Completed StartRequest calls; Worker limits repeats with it, and a nonzero count lets the
  // session header be refreshed.
  unsigned m_runCount = 0;
  // 0 keeps Worker from posting the result, as for the logins it starts itself.
  int m_postFlag = 1;
};

// The queue is created with its thread on the first GetInstance call. Public calls may come from
// other threads, while PickRequest and RemoveRequest belong to the worker as a pair: one adds a
// reference, the other releases it.
class CEMHttpRequestProc {
 public:
  static CEMHttpRequestProc* GetInstance();

  void AddRequest(CEMHttpRequest* request);
  int PickRequest(CEMHttpRequest** request);
  void RemoveRequest(CEMHttpRequest* request);
  CEMHttpRequest* FindUnfinishedRequest(int type);
  void StopRequest(LONG id, unsigned status);
  void StopAllRequest(unsigned status);
  LONG StartAccountLogin(int postFlag);
  void Stop();

 private:
  CEMHttpRequestProc();
  static int ThreadProc(void* self);
  void Worker();

  // Set by Stop on the caller's thread, read by the worker between requests.
  std::atomic<bool> m_stop{false};
  COSThread m_thread;
  COSEvent m_event;
  COSMutex m_lock;
  // Guarded by m_lock; each entry owns one reference to its request.
  std::list<CEMHttpRequest*> m_list;
};

// The session text and the new uid of the latest account login answer.
std::u16string SessionText();
std::u16string NewUid();
void StoreLoginAnswer(const WCHAR* session, const WCHAR* newUid);

// Builders (AccountRequests.cpp): a request holding its constructor's reference, or null.
CEMHttpRequest* CreateRequestAccountLogin(const WCHAR* account, const WCHAR* accessToken);
CEMHttpRequest* CreateRequestAccountInvitationList();
CEMHttpRequest* CreateRequestAccountAgreeInvitation(const WCHAR* cid);
CEMHttpRequest* CreateRequestAccountAccountInfo();
CEMHttpRequest* CreateRequestUpdateAccountInfo(const WCHAR* uid, const WCHAR* username, const WCHAR* sex);
CEMHttpRequest* CreateRequestAccountTakeToken();
// Handler set on requests by BuildRequest; it runs on the worker inside StartRequest, and a
// nonzero return refuses the answer.
int OnAccountReceive(int type, const char* body, int length, HTTPS_Output* output);
const char* GetSignSalt();

// Delivery (RollcallWindow.cpp).
int PostHttpResult(HTTPS_Output* output, int type);
void PostNewResult(CEMHttpRequest* request, unsigned status);

}  // namespace rollcall
