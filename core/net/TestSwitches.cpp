/*
 * Loads a set of switches from the test settings into process-wide atomics, which small getters
 * then return to whichever thread asks. The native HTTP choice and the server override are not
 * cached: they read the settings at the time of the call. Until the load has run, the getters give
 * 0 or false.
 */
#include "core/net/TestSwitches.h"

#include <atomic>

#include "core/maincontrol/ControlContentParser.h"
#include "core/transport/LibraryState.h"
#include "togglebox/togglebox.h"
#include "core/http/EngineSettings.h"

namespace wirelane {
namespace {

std::atomic<int32_t> g_fileSendWaiting{0};
std::atomic<bool> g_httpSendDisabled{false};
std::atomic<bool> g_httpRecvDisabled{false};
std::atomic<bool> g_msgNoSend{false};
std::atomic<bool> g_traceMessage{false};

constexpr int32_t kVuvServerChars = 1024;

}  // namespace

int32_t NWO_LoadTestSwitches() {
  const int32_t waiting = NWO_ReadTestInt(u"MEDIA", u"file_send_waiting", 0);
  g_fileSendWaiting = waiting < 0 ? 0 : waiting;
  g_httpSendDisabled = NWO_ReadTestInt(u"MEDIA", u"http_send_disabled", 0) != 0;
  g_httpRecvDisabled = NWO_ReadTestInt(u"MEDIA", u"http_recv_disabled", 0) != 0;
  // This flag is declared outside this file and is kept as 1 or 0, so a setting of 5 becomes 1.
  g_subaccountInfoDisabled = NWO_ReadTestInt(u"MEDIA", u"subaccount_info_disabled", 0) != 0 ? 1 : 0;
  g_msgNoSend = NWO_ReadTestInt(u"TEST", u"msg_nosend_enabled", 0) != 0;
  const int32_t trace = NWO_ReadTestInt(u"LOG", u"TraceMessage", 0);
  g_traceMessage = trace != 0;
  return trace;
}

int32_t NWO_TestFileSendWaiting() { return g_fileSendWaiting; }
bool NWO_TestHttpSendDisabled() { return g_httpSendDisabled; }
bool NWO_TestHttpRecvDisabled() { return g_httpRecvDisabled; }
bool NWO_TestMsgNoSendEnabled() { return g_msgNoSend; }
bool NWO_TestTraceMessage() { return g_traceMessage; }

bool NWO_UseNativeHttpForFileSend() {
  // The feature flag is asked only when the setting is nonzero, and a yes from it overrules the
  // setting.
  return NWO_ReadTestInt(u"FT", u"http_send_use_native", 0) != 0 && !TOGGLEBOXA_FTUsingCURL();
}

void NWO_ReadTestVUVServer(NWOS_VUVServer* servers) {
  if (!servers) return;
  WCHAR text[kVuvServerChars] = {};
  if (NWO_ReadTestString(u"SERVER", u"vuv_server", text, kVuvServerChars) == 0) return;
  NWO_ApplyVUVServerText(text, servers);
}

}  // namespace wirelane
