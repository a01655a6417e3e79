/*
 * Bounds each look-up of a host name by one wait that a test setting can shorten, and logs the
 * ones that bring no address.
 */
#include "core/http/NameLookup.h"

#include "core/http/EngineSettings.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "win32/namelookup.h"

namespace wirelane {

std::chrono::milliseconds NWO_LookupWait() {
  const auto bound = static_cast<int32_t>(kNameLookupWait.count());
  return std::chrono::milliseconds(NWO_TestBound(u"tcp_connect_wait_ms", bound));
}

std::string NWO_LookUpIPv4(const std::string& host, const std::function<bool()>& abandoned) {
  const std::chrono::milliseconds bound = NWO_LookupWait();
  std::string address = qv::LookUpIPv4(host, bound, abandoned);
  // Logged for a timeout and an abandoned look-up alike; an empty host stays silent.
  if (address.empty() && !host.empty()) {
    WL_LOG("client_debug", "no address of %s came within %lld ms", host.c_str(), static_cast<long long>(bound.count()));
  }
  return address;
}

}  // namespace wirelane
