#include "iphlpapi/iphlpapi.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace iphlpapi {

namespace {

// Never destroyed, as the system's own tables are not: a thread still running while the
// process ends (a library's keep-alive, say) may list the adapters after static destruction.
std::mutex g_mutex;
std::optional<std::vector<Adapter>>& g_override = *new std::optional<std::vector<Adapter>>;

// Whether each interface of the last listing is a wireless one, by name and index: the
// listing runs at every network test (a lost connection, each idle writer pass), and a look
// into each interface's folder costs more than the rest of it. A device keeps its index for
// as long as it exists, so a pair seen before needs no new look; the map holds only the
// last listing's interfaces.
using WirelessLooks = std::map<std::pair<std::string, int>, bool>;
std::mutex g_wirelessMutex;
WirelessLooks& g_wireless = *new WirelessLooks;

// `kept` holds the last listing's looks; this listing's go into `seen`.
bool IsWireless(const std::string& name, int index, const WirelessLooks& kept, WirelessLooks& seen) {
  auto look = [&] { return access(("/sys/class/net/" + name + "/wireless").c_str(), F_OK) == 0; };
  if (index <= 0) return look();
  const auto known = kept.find({name, index});
  return seen[{name, index}] = known != kept.end() ? known->second : look();
}

// The Windows interface type of a Linux interface; `arpType` is its hardware type as the
// interface listing gave it (-1 when it gave none: then it is read from the interface's
// folder).
UINT TypeOf(const std::string& name, unsigned flags, int arpType, int index, const WirelessLooks& kept,
            WirelessLooks& seen) {
  if (flags & IFF_LOOPBACK) return MIB_IF_TYPE_LOOPBACK;
  if (flags & IFF_POINTOPOINT) return MIB_IF_TYPE_PPP;
  if (IsWireless(name, index, kept, seen)) return IF_TYPE_IEEE80211;
  if (arpType < 0) {
    std::ifstream type_file("/sys/class/net/" + name + "/type");
    if (!(type_file >> arpType)) arpType = 0;
  }
  return arpType == ARPHRD_ETHER ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
}

std::vector<Adapter> MachineAdapters() {
  struct Found {
    unsigned flags = 0;
    int arpType = -1;
    int index = 0;
  };
  std::vector<Adapter> adapters;
  std::vector<Found> found;
  std::map<std::string, size_t> index;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    const std::string name = entry->ifa_name;
    auto at = index.find(name);
    if (at == index.end()) {
      at = index.emplace(name, adapters.size()).first;
      adapters.push_back({name, MIB_IF_TYPE_OTHER, {}});
      found.push_back({entry->ifa_flags, -1});
    }
    if (!entry->ifa_addr) continue;
    // The link's own entry carries its hardware type, the one its folder's "type" file shows.
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      found[at->second].arpType = link->sll_hatype;
      found[at->second].index = link->sll_ifindex;
    }
    if (entry->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) adapters[at->second].addresses.push_back(text);
    }
  }
  freeifaddrs(list);
  // Taken out for the listing, so that no lock is held around the looks; a listing on another
  // thread meanwhile looks afresh.
  WirelessLooks kept, seen;
  {
    std::lock_guard<std::mutex> lock(g_wirelessMutex);
    kept.swap(g_wireless);
  }
  for (size_t i = 0; i < adapters.size(); ++i)
    adapters[i].type = TypeOf(adapters[i].name, found[i].flags, found[i].arpType, found[i].index, kept, seen);
  {
    std::lock_guard<std::mutex> lock(g_wirelessMutex);
    g_wireless.swap(seen);
  }
  return adapters;
}

}  // namespace

void CopyText(char* out, size_t capacity, const std::string& text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void SetAdaptersForTest(const std::vector<Adapter>& adapters) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = adapters;
}

void UseMachineAdapters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override.reset();
}

std::vector<Adapter> CurrentAdapters() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_override) return *g_override;
  }
  return MachineAdapters();
}

}  // namespace iphlpapi

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  const std::vector<iphlpapi::Adapter> adapters = iphlpapi::CurrentAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  // Each entry is followed by the extra address strings beyond its first.
  size_t needed = 0;
  for (const auto& adapter : adapters) {
    const size_t extra = adapter.addresses.size() > 1 ? adapter.addresses.size() - 1 : 0;
    needed += sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  }
  if (!info || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  auto* cursor = reinterpret_cast<unsigned char*>(info);
  IP_ADAPTER_INFO* previous = nullptr;
  DWORD number = 1;
  for (const auto& adapter : adapters) {
    auto* entry = reinterpret_cast<IP_ADAPTER_INFO*>(cursor);
    cursor += sizeof(IP_ADAPTER_INFO);
    if (previous) previous->Next = entry;
    previous = entry;
    entry->ComboIndex = entry->Index = number++;
    iphlpapi::CopyText(entry->AdapterName, sizeof entry->AdapterName, adapter.name);
    iphlpapi::CopyText(entry->Description, sizeof entry->Description, adapter.name);
    entry->Type = adapter.type;
    entry->CurrentIpAddress = &entry->IpAddressList;
    IP_ADDR_STRING* slot = &entry->IpAddressList;
    iphlpapi::CopyText(slot->IpAddress.String, sizeof slot->IpAddress.String,
                       adapter.addresses.empty() ? "0.0.0.0" : adapter.addresses[0]);
    for (size_t i = 1; i < adapter.addresses.size(); ++i) {
      auto* more = reinterpret_cast<IP_ADDR_STRING*>(cursor);
      cursor += sizeof(IP_ADDR_STRING);
      iphlpapi::CopyText(more->IpAddress.String, sizeof more->IpAddress.String, adapter.addresses[i]);
      slot->Next = more;
      slot = more;
    }
  }
  return ERROR_SUCCESS;
}
