/*
 * Turns host names into dotted IPv4 text, tells whether the machine has an adapter with an
 * address, and maps protocol names to numbers. The wide-name functions share ResolveFirst, which
 * narrows the name to UTF-8 and goes through NWO_HostToIPText; NWO_ResolveHostLast fetches the
 * whole address list itself. A failed look-up leaves the caller's buffer untouched, so a caller
 * that reads it regardless must preset it.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/NetworkUtil.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"
#include "iphlpapi/iphlpapi.h"
#include "records/NWOS.h"
#include "win32/namelookup.h"
#include "win32/textconv.h"

namespace wirelane {

void NWO_HostToIPText(const char* host, char* out, int size) {
  if (!host || !*host || !out || size <= 0) return;
  const std::string address = qv::LookUpIPv4(host, kNameLookupWait);
  if (!address.empty()) std::snprintf(out, static_cast<size_t>(size), "%s", address.c_str());
}

BYTE NWO_ResolveHostLast(const char* host, char* out, std::chrono::milliseconds bound,
                         const std::function<bool()>& abandoned) {
  if (!host || !*host || !out) return 0;
  // An address stands for itself; the look-up gives it back without asking the resolver.
  const std::vector<std::string> addresses = qv::LookUpIPv4All(host, bound, abandoned);
  if (addresses.empty()) return 0;
  std::snprintf(out, 16, "%s", addresses.back().c_str());
  return 1;
}

int32_t IsIPAvailable() {
  // Room for a machine's usual adapters, so that one listing (which reads every interface)
  // answers instead of a first one that only tells the size.
  ULONG size = 16 * sizeof(IP_ADAPTER_INFO);
  void* block = NWO_alloc(size);
  if (!block) return 0;
  DWORD result = GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(block), &size);
  // The failed call has put the needed size into `size`, so the second block fits the list unless
  // adapters were added in between; then the answer stays 0.
  if (result == ERROR_BUFFER_OVERFLOW) {
    NWO_free(block);
    block = NWO_alloc(size);
    if (!block) return 0;
    result = GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(block), &size);
  }
  int32_t available = 0;
  if (result == ERROR_SUCCESS) {
    for (const IP_ADAPTER_INFO* adapter = static_cast<PIP_ADAPTER_INFO>(block); adapter; adapter = adapter->Next) {
      switch (adapter->Type) {
        case MIB_IF_TYPE_ETHERNET:
        case MIB_IF_TYPE_PPP:
        case IF_TYPE_IEEE80211:
        case IF_TYPE_WWANPP:
        case IF_TYPE_WWANPP2:
          if (TextToInt(adapter->IpAddressList.IpAddress.String) > 0) available = 1;
          break;
        default:
          WL_LOG("login_error", "Unsupport Adapter type : %d", static_cast<int>(adapter->Type));
          break;
      }
      // The breaks above leave only the switch; this one ends the walk at the first hit.
      if (available) break;
    }
  }
  NWO_free(block);
  return available;
}

int32_t NWO_GetServerProtoType(const char* proto) {
  if (!proto) return 0;
  if (strcasecmp(proto, "tcp") == 0) return 1;
  if (strcasecmp(proto, "http") == 0) return 2;
  if (strcasecmp(proto, "https") == 0) return 3;
  if (strcasecmp(proto, "ws") == 0) return 4;
  return 0;
}

namespace {
// The first IPv4 address of a wide host name, or "".
std::string ResolveFirst(const char16_t* host) {
  if (!host || !*host) return {};
  std::string narrow = qv::Utf16ToUtf8(qv::WideView(host));
  if (narrow.size() > 511) narrow.resize(511);
  // Zeroed because NWO_HostToIPText writes nothing on failure; the result is then "".
  char address[32] = {};
  NWO_HostToIPText(narrow.c_str(), address, sizeof address);
  return address;
}
}  // namespace

void NWO_HostToIPW(const char16_t* host, char16_t* out, int32_t capacity) {
  if (!out || capacity <= 0) return;
  const std::string address = ResolveFirst(host);
  if (address.empty()) return;
  const std::u16string wide = qv::Utf8ToUtf16(address);
  // Leaves room for the terminator, which copy does not write: with capacity 8, a ten-character
  // address is cut to 7.
  const size_t n = wide.size() < static_cast<size_t>(capacity) ? wide.size() : static_cast<size_t>(capacity) - 1;
  wide.copy(out, n);
  out[n] = 0;
}

void NWO_HostToIPA(char* out, const char16_t* host) {
  if (!out) return;
  const std::string address = ResolveFirst(host);
  if (address.empty()) return;
  address.copy(out, address.size() < 254 ? address.size() : 254);
  out[address.size() < 254 ? address.size() : 254] = 0;
}

}  // namespace wirelane
