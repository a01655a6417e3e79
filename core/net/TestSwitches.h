// The test switches of eimtest.ini that the open loads for the whole library, and the
// test server setting the log-in reads.
#pragma once

#include <cstdint>

#include "records/NWOS.h"

namespace wirelane {

// Loads [MEDIA] file_send_waiting (negative becomes 0), http_send_disabled,
// http_recv_disabled, subaccount_info_disabled, [TEST] msg_nosend_enabled and [LOG]
// TraceMessage; returns the raw TraceMessage value. A missing file gives the defaults.
int32_t NWO_LoadTestSwitches();

// Seconds the native HTTP file sender waits before it sends.
int32_t NWO_TestFileSendWaiting();
bool NWO_TestHttpSendDisabled();
bool NWO_TestHttpRecvDisabled();
// The message sends send nothing and report success.
bool NWO_TestMsgNoSendEnabled();
// Every callback to the application is logged with its message name.
bool NWO_TestTraceMessage();

// True when [FT] http_send_use_native is set and the feature flag does not ask for curl.
bool NWO_UseNativeHttpForFileSend();

// Fills the server set from [SERVER] vuv_server ("host[:tcp[:http[:https[:ws]]]]");
// nothing when the key is missing or empty, or for a null set.
void NWO_ReadTestVUVServer(NWOS_VUVServer* servers);

}  // namespace wirelane
