// The abstract network object: connection flags, the application's callback and the
// outgoing stanza queue. The process object derives from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/dispatch/SendQueue.h"
#include "records/runtime/Record.h"

struct NWOS_CallbackFucInfo;

namespace wirelane {

// The application's callback: (message kind, error code, input record, result record,
// extra record, user data).
typedef NWO_CALLBACK NWO_AppCallback;

// Connect types.
enum ConnectType : int32_t {
  CONNECT_NULL = 0,
  CONNECT_ALL = 1,
  CONNECT_TCP = 2,
  CONNECT_HTTPS = 3,
  CONNECT_HTTP = 4,
  CONNECT_WS = 5,
};

class CNetworkProc {
 public:
  CNetworkProc();
  CNetworkProc(const CNetworkProc&) = delete;
  CNetworkProc& operator=(const CNetworkProc&) = delete;
  virtual ~CNetworkProc();

  // Stores the callback and its user data and marks the object live; 1.
  virtual int32_t Init(NWO_AppCallback callback, void* userData);
  // Clears valid; the process object also stops and frees what it runs.
  virtual void Release();
  // Whether the manager may delete the retired object now.
  virtual bool CanRelease();
  // One line of diagnostics for the list of retired objects.
  virtual std::string GetStateText();
  // What a retired object still waits for before it can go, for the same list; empty when
  // nothing.
  virtual std::string ReleaseWaitText() { return std::string(); }
  // A retired object that outlived the last close's bound: what it still holds of the
  // application's messages goes to the carried reports, for that close to report.
  virtual void CarryWhatIsLeft() {}
  // Every completion and push reaches the application through here.
  virtual void NWO_CallbackProc(int32_t kind, int32_t code, void* input, void* result, void* extra,
                                NWOS_CallbackFucInfo* info) = 0;

  // Queues a NUL-terminated stanza; 2 when queued, 6 for a null text.
  uint8_t WritePackage(const char* text, int32_t elementKind);
  // The same with a wide tag kept in the element (group sends tag it with the group id).
  uint8_t WriteTaggedPackage(const char* text, const char16_t* tag, int32_t elementKind);

  CQueue* queue() const { return sendQueue; }

  std::atomic<int32_t> connectType{CONNECT_TCP};
  std::atomic<bool> connected{false};
  std::atomic<bool> authenticated{false};
  std::atomic<bool> valid{true};
  // Threads inside a call for this object that wait for the ending calls' turn: the object
  // cannot go before they have come back, and the turn's holder does not wait for them.
  std::atomic<int> threadsBehindTheTurn{0};
  // Whether the application gave a callback; only CSessionCall and CHandedContext
  // (core/dispatch/AppCall.h) call it.
  bool HasAppCallback() const { return appCallback_ != nullptr; }
  void* userData = nullptr;
  std::atomic<bool> reportClose{true};
  std::atomic<bool> serviceStopped{false};

 protected:
  CQueue* sendQueue = nullptr;

 private:
  // Called with the session named for the whole call, or on a task its ending call hands
  // it to: a call made anywhere else does not compile.
  friend class CSessionCall;
  friend class CHandedContext;
  NWO_AppCallback appCallback_ = nullptr;
};

// Marks the calling thread, for the marker's lifetime, as one of the library's own inside a
// call into the application: what the application calls from there must not wait for the
// library's threads, since this one is among them. With the object the call is for: while
// the thread waits there for the ending calls' turn, that object counts it
// (threadsBehindTheTurn).
class CCallingOut {
 public:
  explicit CCallingOut(CNetworkProc* proc = nullptr);
  ~CCallingOut();
  CCallingOut(const CCallingOut&) = delete;
  CCallingOut& operator=(const CCallingOut&) = delete;
};
// Whether the calling thread is inside such a call.
bool NetInsideCallback();
// The calling thread begins (+1) or ends (-1) its wait for the ending calls' turn: each object
// it is inside a call for counts it meanwhile.
void NetCountBehindTheTurn(int change);

// The engine's callback entry for transports and stanza handlers: a null object is logged.
void APF_CallbackHandler(CNetworkProc* proc, int32_t kind, int32_t code, void* input, void* result,
                         NWOS_CallbackFucInfo* info);
// The per-request callback (when given) and then the application's, with the same values.
void NWO_DispatchCallback(NWOS_CallbackFucInfo* info, void* input, void* extra, void* result, CNetworkProc* proc,
                          int32_t kind, int32_t code);

}  // namespace wirelane
