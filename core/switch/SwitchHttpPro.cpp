/*
 * Runs one switch query on a background task and reports the outcome through the owner's callback.
 * NWO_StartSwitchQuery creates the client and has SetSwitch queue the request on the calling
 * thread; the task then runs the query, waits for it and releases the client. Answers arrive in
 * OnRequestSuccess or OnRequestFailed, and both pass them on through Report.
 */
#include "core/switch/SwitchHttpPro.h"

#include <chrono>
#include <thread>

#include "basewell/basewell.h"
#include "core/dispatch/NetworkProc.h"
#include "core/util/AsyncTask.h"
#include "core/util/NetLog.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

constexpr int32_t kRequestTypeSwitch = 1;
constexpr int32_t kNoModules = 4;
constexpr int32_t kRequestFailed = 2147483647;

std::string FirstServiceUrl() {
  ADDRA_WebservoEntry* entries = nullptr;
  INT count = 0;
  ADDRA_GetWebservoUrls(u"switch_info", &entries, &count);
  if (!entries) {
    NET_LOG_AS("CSwitchHttpPro::SetSwitch", "client_debug", "No location service info");
    return std::string();
  }
  // Terminates the fixed-size field before it is read as a string, so a URL that fills it is not
  // read past its end.
  entries[0].url[1023] = 0;
  std::string url = qv::Utf16ToUtf8(qv::WideView(entries[0].url));
  PALA_FreeMemory(entries);
  return url;
}

}  // namespace

CSwitchHttpPro::CSwitchHttpPro(CNetworkProc* owner) : m_owner(owner) { m_result = 53; }

bool CSwitchHttpPro::SetSwitch(const char* adVersion, const char* httpDnsVersion, const SwitchUser& user,
                               const char* appVersion) {
  if (!appVersion || !*appVersion) return false;
  HttpTaskInfo task;
  task.requestType = kRequestTypeSwitch;
  task.url = FirstServiceUrl() + SwitchQuery(user, appVersion);
  task.AddHeaderLine("Content-Type: application/json; charset=utf-8");
  task.body = SwitchBody(adVersion, httpDnsVersion);
  AddTask(std::move(task));
  return true;
}

void CSwitchHttpPro::Report(int32_t code, NWOS_SwitchData* data) {
  APF_CallbackHandler(m_owner, kSwitchInfoKind, code, nullptr, data, nullptr);
}

int32_t CSwitchHttpPro::OnRequestSuccess(const HttpTaskInfo*, const char* reply) {
  if (!reply || !*reply) return 0;
  NWOS_SwitchData* data = ParseSwitchData(reply);
  // A reply such as {"modules":[]} parses to null and is reported as kNoModules without data; an
  // empty reply was dropped above without a report.
  Report(data ? 0 : kNoModules, data);
  NWOS_SwitchData_Free(data);
  return 0;
}

int32_t CSwitchHttpPro::OnRequestFailed(const HttpTaskInfo* task, const char*, int32_t) {
  if (task) Report(kRequestFailed, nullptr);
  return 0;
}

int32_t NWO_StartSwitchQuery(CNetworkProc* owner, CKTTasksManager* tasks, const SwitchUser& user,
                             const char* appVersion, const char* adVersion, const char* httpDnsVersion) {
  NET_LOG_AS("CEIMNetworkProc::GetSwitch", "client_debug", "%s begin to query maincontrol info...",
             "[connect_main_control]");
  auto* client = new CSwitchHttpPro(owner);
  client->SetSwitch(adVersion, httpDnsVersion, user, appVersion);
  // SetSwitch has already built the request texts, so the task captures only the client and the
  // caller's strings need not outlive this call.
  RunAsyncTask(tasks, [client] {
    if (client->Query()) {
      // The worker reports its answer to the application before it is done: whoever waits
      // for this task sees it wait for the worker.
      client->WaitDone();
    }
    client->Release();
  });
  return 0;
}

}  // namespace wirelane
