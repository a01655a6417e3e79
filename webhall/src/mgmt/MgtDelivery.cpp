/*
 * Carries request results from worker threads to the client's callbacks on the window's thread.
 * TransferRecord wraps a duplicated record in an envelope and posts it; OnJabber receives it, runs
 * ErrorStep or the step of the type's row, then frees envelope and record. ErrorStep reports
 * through NotifyWebResult, which builds the status block and hands it to CallWebResultCallbacks.
 * The registrations are shared state guarded by g_callbackMutex. WEBPA_SetRequestResultCallback
 * installs the message handlers before it adds its first registration.
 */
#include "mgmt/MgtDelivery.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/ResultWindow.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtParse.h"
#include "mgmt/MgtRequest.h"
#include "shared/WebCommon.h"
#include "win32/windows.h"
#include "winui/winui.h"

namespace webhall {
namespace {

constexpr UINT kErrorMessage = 2117;

struct Registration {
  WebResultCallback callback;
  intptr_t context;
};

// Registrations change on the window's thread; offline notices call them from workers.
std::mutex g_callbackMutex;
// Pointers, because an entry's address is the handle given to the client; entries held by value
// would move when the vector grows.
std::vector<Registration*> g_callbacks;

void FreeErrorRecord(void* record) { WEBPS_Mgt_ErrorInfo_Free(static_cast<WEBPS_Mgt_ErrorInfo*>(record)); }

// The error record's step: the merged poll fans its failure out to the polls it covers.
void ErrorStep(WEBPS_Mgt_ErrorInfo* record, int type, int requestId) {
  // Comes before the null check, so an error that arrives without a record still clears the poll.
  ClearPendingMergedPoll(requestId);
  if (!record) return;
  if (!CurrentUserOnline()) return NotifyWebResult(nullptr, nullptr, type, requestId, 20);
  const int status = MapWebErrorInfoCode(record->code);
  if (type != GET_COLLECTION_INFO) return NotifyWebResult(nullptr, record->message, type, requestId, status);
  // For an online user the merged type itself is not reported, only the types it covers, all under
  // the merged poll's request id.
  for (int covered : {ATTENDANCE_INFO, WORKLOG_SCET_GET, CHANNEL_VER_THIRD, CHANNEL_VER, FS_GET_USERNODE,
                      FS_GET_USERALLDIR})
    NotifyWebResult(nullptr, record->message, covered, requestId, status);
}

void FreeEnvelope(void* block) {
  auto* envelope = static_cast<WebResultEnvelope*>(block);
  if (!envelope) return;
  if (envelope->record && envelope->free) envelope->free(envelope->record);
  TrackedFree(envelope);
}

void OnJabber(UINT message, void* block, WPARAM wParam) {
  auto* envelope = static_cast<WebResultEnvelope*>(block);
  if (!envelope) return;
  if (message == kErrorMessage) {
    ErrorStep(static_cast<WEBPS_Mgt_ErrorInfo*>(envelope->record), envelope->type, envelope->requestId);
    const auto* record = static_cast<const WEBPS_Mgt_ErrorInfo*>(envelope->record);
    // Reads the record's texts, so it has to run before FreeEnvelope.
    LOGA_logA("HttpProtocol", __FILE__, __LINE__, __func__, "nontrace", "client_debug", 0,
              "http reqest faile! type:%d,reqId:%d,ReturnId:%s,ErrorInfo:%s", envelope->type, envelope->requestId,
              record ? Narrow(record->code).c_str() : "", record ? Narrow(record->message).c_str() : "");
  } else if (const MgtTypeRow* row = MgtRowOf(envelope->type)) {
    // The envelope's type picks the step, not the message number; a type without a row reaches no
    // callback and is only freed.
    row->step(envelope->record, envelope->type, wParam, envelope->requestId);
  }
  FreeEnvelope(envelope);
}

// The handler's arguments do not include the message number, so each message gets an instantiation
// that supplies it.
template <UINT Message>
void OnJabberMessage(void* envelope, WPARAM wParam) {
  OnJabber(Message, envelope, wParam);
}

template <UINT... Messages>
void RegisterAll(std::integer_sequence<UINT, Messages...>) {
  (SetMgtMessageHandler(2111 + Messages, OnJabberMessage<2111 + Messages>), ...);
}

}  // namespace

// Takes ownership of `duplicate` in every outcome: after a successful post the envelope belongs to
// the handler, otherwise both are freed here. A null duplicate is still posted.
void TransferRecord(UINT message, WPARAM wParam, int type, int requestId, void* duplicate,
                    void (*free)(void* record)) {
  auto* envelope = static_cast<WebResultEnvelope*>(WH_ALLOC(sizeof(WebResultEnvelope)));
  HWND window = ResultWindow();
  if (envelope) *envelope = {type, requestId, duplicate, free};
  if (envelope && window && IsWindow(window) &&
      PostMessageW(window, message, wParam, reinterpret_cast<LPARAM>(envelope)))
    return;
  if (duplicate && free) free(duplicate);
  TrackedFree(envelope);
}

void TransferWebErrorInfo(int type, int status, int requestId, WEBPS_Mgt_ErrorInfo* record) {
  TransferRecord(kErrorMessage, static_cast<WPARAM>(status), type, requestId, WEBPS_Mgt_ErrorInfo_Dup(record),
                 FreeErrorRecord);
}

void NotifyWebResult(void* record, const WCHAR* errorText, int type, int requestId, int status) {
  // Lives on the stack and starts zeroed: a text of 2000 characters is cut to 1023, and the zero
  // after them ends it.
  WebResultStatus block{};
  block.status = status;
  if (errorText && *errorText) {
    const size_t n = std::min<size_t>(TextLengthW(errorText), 1023);
    std::memcpy(block.text, errorText, n * sizeof(WCHAR));
  }
  CallWebResultCallbacks(type, requestId, &block, record);
}

void CallWebResultCallbacks(int type, int requestId, WebResultStatus* status, void* record) {
  // Copies let the callbacks run without the lock. The mutex is not recursive, so a callback that
  // registers or unregisters would otherwise deadlock.
  std::vector<Registration> snapshot;
  {
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    // Walks backwards: registrations A, B, C are called as C, B, A.
    for (auto it = g_callbacks.rbegin(); it != g_callbacks.rend(); ++it)
      if (*it && (*it)->callback) snapshot.push_back(**it);
  }
  for (const Registration& registration : snapshot)
    registration.callback(type, requestId, status, record, registration.context);
}

void ClearWebResultCallbacks() {
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  for (Registration* registration : g_callbacks) TrackedFree(registration);
  g_callbacks.clear();
}

void RegisterMgtHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The sequence runs from 0 to 57, which covers messages 2111 to 2168, the error message
    // included.
    RegisterAll(std::make_integer_sequence<UINT, 2168 - 2111 + 1>());
    SetMgtEnvelopeDrop(FreeEnvelope);
  });
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API void WINAPI WEBPA_SetRequestResultCallback(WebResultCallback callback, intptr_t context, void** handle) {
  // Exceptions must not cross the C interface; on one, `*handle` keeps the caller's value.
  try {
    if (!callback) return;
    WEBPA_Init();
    RegisterMgtHandlers();
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    for (auto it = g_callbacks.rbegin(); it != g_callbacks.rend(); ++it) {
      // The same callback and context share one registration: two calls return the same handle,
      // each result is delivered once, and a single unset ends it for both.
      if ((*it)->callback == callback && (*it)->context == context) {
        if (handle) *handle = *it;
        return;
      }
    }
    auto* registration = static_cast<Registration*>(WH_ALLOC(sizeof(Registration)));
    if (!registration) return;
    *registration = {callback, context};
    g_callbacks.push_back(registration);
    if (handle) *handle = registration;
  } catch (...) {
  }
}

WEBHALL_API void WINAPI WEBPA_UnsetRequestResultCallback(void* handle) {
  try {
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    // The handle is only compared until it is found in the list, so an unknown or null one is
    // ignored without being dereferenced.
    auto it = std::find(g_callbacks.begin(), g_callbacks.end(), static_cast<Registration*>(handle));
    if (it == g_callbacks.end()) return;
    TrackedFree(*it);
    g_callbacks.erase(it);
  } catch (...) {
  }
}
}
