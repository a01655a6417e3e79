/*
 * Fills in where to connect: a server's address and a service's port. The address is looked up
 * first in the table the caller passes, and only when no entry there serves is the host name
 * resolved within the given time bound. Both lookups read the server's szHost and write its
 * szAddress.
 */
#include <string>

#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

// Folds only A to Z, which is enough for ASCII host names; other letters must match exactly.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The first entry that both matches and has a usable address wins. A match with an empty or
// overlong address is passed over, so a later duplicate of the same domain can still serve.
BYTE NWO_FindIPInDNS(NWOS_ServerInfo* server, const NWOS_DNSInfo* dns, int32_t count) {
  if (!server) return 0;
  if (!dns || count <= 0) {
    WL_LOG("unkown_error", "dns is empty");
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const std::u16string_view domain = qv::WideView(dns[i].domain);
      const std::u16string_view ip = qv::WideView(dns[i].ip);
      if (domain.empty()) {
        WL_LOG("unkown_error", "dns domain is empty");
        continue;
      }
      if (ip.empty()) {
        WL_LOG("unkown_error", "ip for %s is empty", qv::Utf16ToUtf8(domain).c_str());
        continue;
      }
      if (!EqualsIgnoringCase(domain, qv::WideView(server->szHost))) continue;
      // A cut address would name another host; one that does not fit is not used.
      if (ip.size() >= std::size(server->szAddress)) {
        WL_LOG("unkown_error", "ip for %s is too long", qv::Utf16ToUtf8(domain).c_str());
        continue;
      }
      CopyWideFit(server->szAddress, ip);
      return 1;
    }
  }
  return 0;
}

BYTE NWO_GetIPFromDNS(NWOS_ServerInfo* server, const NWOS_DNSInfo* dns, int32_t count,
                      std::chrono::milliseconds bound, const std::function<bool()>& abandoned) {
  if (!server) return 0;
  if (NWO_FindIPInDNS(server, dns, count)) return 1;
  const std::string host = qv::Utf16ToUtf8(qv::WideView(server->szHost));
  // Sixteen bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
  char address[16] = {};
  if (NWO_ResolveHostLast(host.c_str(), address, bound, abandoned) && address[0]) {
    CopyWideFit(server->szAddress, qv::Utf8ToUtf16(address));
  }
  return 0;
}

// A port set in the record wins over the protocol's default: nProto 1 with wPort 0 gives 5222. An
// unknown protocol gives 0, as does a null service.
uint16_t NWO_GetServerInfoPort(const NWOS_ServiceInfo* service) {
  if (!service) return 0;
  if (service->wPort != 0) return service->wPort;
  switch (service->nProto) {
    case 1:
      return 5222;
    case 2:
      return 80;
    case 3:
      return 443;
    default:
      WL_LOG("client_debug", "Unsupport server type : %d", service->nProto);
      return 0;
  }
}

}  // namespace wirelane
