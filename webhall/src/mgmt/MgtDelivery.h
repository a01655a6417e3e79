// Delivery of management-site results: a worker thread posts a duplicate of its record in an
// envelope to the result window; on the window's thread the type's result step computes the
// status (and stores), then every registered result callback is called, newest first.
#pragma once

#include "webhall/webpa.h"

namespace webhall {

// The posted block; the handler frees the record with `free` and the envelope.
struct WebResultEnvelope {
  int type;
  int requestId;
  void* record;
  void (*free)(void* record);
};

// Posts a duplicate of `record` as `message` (nothing and the duplicate freed when there is no
// window or the post fails).
void TransferRecord(UINT message, WPARAM wParam, int type, int requestId, void* duplicate,
                    void (*free)(void* record));
// The error callback of every request: posts message 2117 with wParam = status.
void TransferWebErrorInfo(int type, int status, int requestId, WEBPS_Mgt_ErrorInfo* record);

void NotifyWebResult(void* record, const WCHAR* errorText, int type, int requestId, int status);
void CallWebResultCallbacks(int type, int requestId, WebResultStatus* status, void* record);
void ClearWebResultCallbacks();

// Registers the window handlers of every management-site message (once).
void RegisterMgtHandlers();

}  // namespace webhall
