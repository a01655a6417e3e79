// The feature-switch client: asks the switch service which features are on for the user,
// the client and its version, and hands the answer to the application as SWITCH_INFO.
#pragma once

#include <cstdint>
#include <string>

#include "core/http/HttpManager.h"
#include "core/switch/SwitchData.h"

struct NWOS_SwitchData;

namespace wirelane {

class CNetworkProc;
class CKTTasksManager;

inline constexpr int32_t kSwitchInfoKind = 293;  // SWITCH_INFO

class CSwitchHttpPro : public CHttpManager {
 public:
  // The owner (may be null) receives the answer through its callback procedure.
  explicit CSwitchHttpPro(CNetworkProc* owner);

  // Queues the request; false without an application version. A null version text leaves
  // the module list out; an empty one leaves its module out.
  bool SetSwitch(const char* adVersion, const char* httpDnsVersion, const SwitchUser& user, const char* appVersion);

  int32_t OnRequestSuccess(const HttpTaskInfo* task, const char* reply) override;
  int32_t OnRequestFailed(const HttpTaskInfo* task, const char* reply, int32_t code) override;

 private:
  void Report(int32_t code, NWOS_SwitchData* data);

  CNetworkProc* m_owner;
};

// Starts the switch query for the owner on a task of its own and returns 0. The task is
// listed in `tasks` when given, so that the owner outlives it.
int32_t NWO_StartSwitchQuery(CNetworkProc* owner, CKTTasksManager* tasks, const SwitchUser& user,
                             const char* appVersion, const char* adVersion, const char* httpDnsVersion);

}  // namespace wirelane
