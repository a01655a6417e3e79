#include "core/dispatch/NetworkProc.h"

#include "core/dispatch/AppCall.h"
#include "core/util/WirelaneLog.h"
#include "records/NWOS.h"

namespace wirelane {
namespace {

thread_local int t_callingOut = 0;
// The objects this thread is inside a call for, outermost first (trivially destructible: a
// thread-local with a destructor would keep the library from being unloaded). Deeper calls
// are the same object's again in practice; past the last slot they are not noted.
constexpr int kCallingForSlots = 8;
thread_local CNetworkProc* t_callingFor[kCallingForSlots] = {};
thread_local int t_callingForDepth = 0;

}  // namespace

CCallingOut::CCallingOut(CNetworkProc* proc) {
  ++t_callingOut;
  if (t_callingForDepth < kCallingForSlots) t_callingFor[t_callingForDepth] = proc;
  ++t_callingForDepth;
}

CCallingOut::~CCallingOut() {
  --t_callingForDepth;
  --t_callingOut;
}

bool NetInsideCallback() { return t_callingOut > 0; }

void NetCountBehindTheTurn(int change) {
  for (int i = 0; i < t_callingForDepth && i < kCallingForSlots; ++i)
    if (CNetworkProc* proc = t_callingFor[i]) proc->threadsBehindTheTurn.fetch_add(change);
}

void APF_CallbackHandler(CNetworkProc* proc, int32_t kind, int32_t code, void* input, void* result,
                         NWOS_CallbackFucInfo* info) {
  if (!proc) {
    WL_LOG("client_debug", "ntProc is null");
    return;
  }
  proc->NWO_CallbackProc(kind, code, input, result, nullptr, info);
}

void NWO_DispatchCallback(NWOS_CallbackFucInfo* info, void* input, void* extra, void* result, CNetworkProc* proc,
                          int32_t kind, int32_t code) {
  if (!proc) {
    WL_LOG("client_debug", "ntProc is null");
    return;
  }
  const CSessionCall call(*proc);
  call.Dispatch(info, kind, code, input, result, extra);
}

CNetworkProc::CNetworkProc() : sendQueue(new CQueue) {
  // A stream carries the application's messages only once it is authenticated.
  sendQueue->HoldMessagesUntil(&authenticated);
}

CNetworkProc::~CNetworkProc() {
  sendQueue->HoldMessagesUntil(nullptr);
  sendQueue->Clear();
  sendQueue->Release();
}

int32_t CNetworkProc::Init(NWO_AppCallback callback, void* data) {
  appCallback_ = callback;
  userData = data;
  reportClose = true;
  valid = true;
  return 1;
}

void CNetworkProc::Release() { valid = false; }

bool CNetworkProc::CanRelease() { return valid; }

std::string CNetworkProc::GetStateText() { return {}; }

uint8_t CNetworkProc::WritePackage(const char* text, int32_t elementKind) {
  return WriteTaggedPackage(text, nullptr, elementKind);
}

uint8_t CNetworkProc::WriteTaggedPackage(const char* text, const char16_t* tag, int32_t elementKind) {
  if (!sendQueue || !text) return QUEUE_BAD;
  return sendQueue->WriteString(text, elementKind, tag);
}

}  // namespace wirelane
