// The texts of the feature-switch request and the reading of its answer.
#pragma once

#include <string>

struct NWOS_SwitchData;

namespace wirelane {

// The ids the service is asked about: the user and domain parts of the user's JID.
struct SwitchUser {
  std::u16string user;
  std::u16string domain;
};

// "?appId=quorvel&client=win&uid=..&cid=..&appVersion=.." with the values URL-encoded.
std::string SwitchQuery(const SwitchUser& user, const char* appVersion);
// The JSON description of the client and its known module versions. Both versions given:
// a "modules" list with an entry for each non-empty one; otherwise no list.
std::string SwitchBody(const char* adVersion, const char* httpDnsVersion);
// The answer as a new record (NWOS_SwitchData_Free), or null when it lists no module.
NWOS_SwitchData* ParseSwitchData(const char* reply);

}  // namespace wirelane
