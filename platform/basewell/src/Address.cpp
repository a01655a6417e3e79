// Address helpers: classification of address texts, name resolution, the machine's own
// adapters and the system proxy.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Output.h"
#include "win32/namelookup.h"
#include "win32/textconv.h"

using namespace basewell;
using namespace basewell::detail;

namespace {

bool IsDottedIPv4(std::string_view text) {
  // inet_pton accepts exactly four decimal parts of 0-255, without leading zeros' octal
  // reading, which is what "dotted IPv4" means here.
  if (text.empty() || text.size() > 15) return false;
  in_addr address{};
  // The view is copied because inet_pton needs a NUL-terminated string. It returns 1 only for a
  // parsed address and 0 for bad text, hence the exact comparison.
  return inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool IsIPv6(std::string_view text) {
  // The bracketed form used in URLs is accepted too: "[::1]" is tested as "::1". A bare "[]"
  // becomes empty and is refused by the next line.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // 45 is the longest text form: six groups of four hex digits with their colons (30) followed by
  // a dotted IPv4 tail (15).
  if (text.empty() || text.size() > 45) return false;
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Host names: labels of letters, digits, '-' and '_' (1-63 characters, not starting or
// ending with '-'), separated by dots, at most 253 characters, one trailing dot allowed.
// A name made only of digits and dots is a broken address, not a name.
bool IsDomainName(std::string_view text) {
  // Only one dot is removed, so "a.." is left as "a." and its empty last label is refused in the
  // loop.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  bool allNumeric = true;
  size_t start = 0;
  // The comparison includes the end position so that an empty label after a final dot is still
  // looked at. With "a.b" start goes 0, 2, 4 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!IsLabelChar(c)) return false;
      if (c < '0' || c > '9') allNumeric = false;
    }
    start = end + 1;
  }
  return !allNumeric;
}

INT Classify(std::string_view text) {
  if (IsDottedIPv4(text)) return 0;
  if (IsDomainName(text)) return 2;
  if (IsIPv6(text)) return 3;
  return 1;
}

// How long a name's look-up may take: a name server that does not answer must not hold the
// caller for as long as the system's resolver settings would.
constexpr std::chrono::seconds kLookupWait{5};

// The first IPv4 address of a host, or empty (also when none came within the wait).
std::string ResolveIPv4(const std::string& host) {
  if (host.empty()) return {};
  // An address is its own answer, so it costs neither a look-up nor a wait.
  if (IsDottedIPv4(host)) return host;
  return qv::LookUpIPv4(host, kLookupWait);
}

using Interfaces = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// On failure the list is null, which callers walk as an empty one. The entries and the addresses
// they point to belong to the list, so the returned object must outlive every use of an entry.
Interfaces ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) list = nullptr;
  return Interfaces(list, &freeifaddrs);
}

// An interface may have no address at all. The null test comes first here because callers read
// ifa_addr->sa_family right after this check.
bool IsUsable(const ifaddrs* entry) {
  return entry->ifa_addr && (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK);
}

// IPv4 addresses of the adapters that are up, loopback excluded, in the system's order.
std::vector<std::string> AdapterAddresses() {
  std::vector<std::string> addresses;
  const Interfaces list = ListInterfaces();
  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    // The system lists an interface once per address, so an adapter with two IPv4 addresses
    // contributes two texts.
    if (!IsUsable(entry) || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  return addresses;
}

// -1 means no override, 0 forces "not public" and 1 forces "public". It is atomic so that it can
// be set while another thread asks.
std::atomic<int> g_publicOverride{-1};

struct Proxy {
  std::string host;
  int port = 0;
};

// http_proxy as curl and most tools read it: [scheme://][user[:password]@]host[:port][/]
std::optional<Proxy> SystemProxy() {
  const char* value = std::getenv("http_proxy");
  // The lower-case variable wins, and one that is set but empty counts as unset.
  if (!value || !*value) value = std::getenv("HTTP_PROXY");
  if (!value || !*value) return std::nullopt;
  std::string_view text(value);
  int port = 80;
  if (const size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    if (text.substr(0, scheme) == "https") port = 443;
    text.remove_prefix(scheme + 3);
  }
  // The path is cut only after the scheme is gone; otherwise the slashes of "://" would end the
  // text too early.
  text = text.substr(0, text.find('/'));
  // Searching from the right keeps an '@' inside a password with the credentials: "u:p@q@host:81"
  // leaves "host:81".
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string_view host = text;
  // The colons inside brackets belong to the IPv6 address, so the port is looked for only behind
  // the ']': "[::1]:3128" gives host "::1" and leaves ":3128".
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    text.remove_prefix(close + 1);
  } else {
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!text.empty() && text.front() == ':') {
    text.remove_prefix(1);
    int value = 0;
    for (const char c : text) {
      // The bound is tested before the multiplication, so value stays below 655360 and cannot
      // overflow however many digits follow. "70000" passes the loop and is refused by the range
      // check below.
      if (c < '0' || c > '9' || value > 65535) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // A colon with nothing behind it, as in "proxy:", makes the whole setting unusable and does
    // not fall back to the default port.
    if (text.empty() || value < 1 || value > 65535) return std::nullopt;
    port = value;
  }
  if (host.empty()) return std::nullopt;
  return Proxy{std::string(host), port};
}

}  // namespace

namespace basewell {

bool IsPublicIPv4(std::string_view address) {
  in_addr parsed{};
  if (!IsDottedIPv4(address) || inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return false;
  const uint32_t a = ntohl(parsed.s_addr);
  struct Range {
    uint32_t base;
    int bits;
  };
  static constexpr Range kNotPublic[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved and broadcast
  };
  for (const auto& range : kNotPublic) {
    const uint32_t mask = ~0u << (32 - range.bits);
    if ((a & mask) == range.base) return false;
  }
  return true;
}

// Passing nullopt goes back to judging by the adapters' addresses.
void SetPublicNetworkOverride(std::optional<bool> isPublic) {
  g_publicOverride = isPublic ? (*isPublic ? 1 : 0) : -1;
}

}  // namespace basewell

extern "C" {

INT PALA_CheckIPAddr(const char* text) {
  return Guard<INT>(kFailed, [&] { return text ? Classify(text) : kFailed; });
}

INT PALA_CheckIPAddrW(const WCHAR* text) {
  return Guard<INT>(kFailed, [&] { return text ? Classify(qv::Utf16ToUtf8(qv::WideView(text))) : kFailed; });
}

INT PALA_IPStr2Int(const WCHAR* text, INT numbers[4]) {
  return Guard<INT>(kFailed, [&] {
    if (!text || !numbers) return kFailed;
    in_addr parsed{};
    const std::string narrow = qv::Utf16ToUtf8(qv::WideView(text));
    if (!IsDottedIPv4(narrow) || inet_pton(AF_INET, narrow.c_str(), &parsed) != 1) return kFailed;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&parsed.s_addr);
    for (int i = 0; i < 4; ++i) numbers[i] = bytes[i];
    return kOk;
  });
}

INT PALA_GetIPByHost(const char* host, char* out, INT bytes) {
  return Guard<INT>(kFailed, [&] {
    // A null host is handled like a failed look-up, so the caller's buffer still gets the empty
    // text.
    const std::string address = host ? ResolveIPv4(host) : std::string();
    return address.empty() ? Fail(out, bytes) : CopyWhole(address, out, bytes);
  });
}

INT PALA_GetIPByHostW(const WCHAR* host, WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    const std::string address = host ? ResolveIPv4(qv::Utf16ToUtf8(qv::WideView(host))) : std::string();
    return address.empty() ? Fail(out, chars) : CopyWhole(qv::Utf8ToUtf16(address), out, chars);
  });
}

INT PALA_GetLocalIpW(WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    const auto addresses = AdapterAddresses();
    return addresses.empty() ? Fail(out, chars) : CopyWhole(qv::Utf8ToUtf16(addresses.front()), out, chars);
  });
}

INT PALA_GetAdapterMac(WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    const Interfaces list = ListInterfaces();
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
      if (!IsUsable(entry) || entry->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // Only six-byte hardware addresses fit the format below; links with other lengths are passed
      // over.
      if (link->sll_halen != 6) continue;
      bool allZero = true;
      for (int i = 0; i < 6; ++i) allZero = allZero && link->sll_addr[i] == 0;
      if (allZero) continue;
      // Six pairs of digits, five dashes and the NUL make exactly 18.
      char text[18];
      std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", link->sll_addr[0], link->sll_addr[1],
                    link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
      return CopyWhole(qv::Utf8ToUtf16(text), out, chars);
    }
    return Fail(out, chars);
  });
}

// The answer is 0 for yes and 1 for no, so a forced value of 1 is returned as 0. An exception also
// counts as "not public".
INT PALA_IsOnPublicNetwork() {
  return Guard<INT>(1, [&] {
    const int forced = g_publicOverride;
    if (forced >= 0) return forced ? 0 : 1;
    for (const auto& address : AdapterAddresses())
      if (IsPublicIPv4(address)) return 0;
    return 1;
  });
}

INT PALA_GetIEProxyInfo(WCHAR* host, INT chars, INT* port, BOOL* enabled) {
  return Guard<INT>(kFailed, [&] {
    // The optional results get their "no proxy" values first, so each later failure leaves port 0
    // and enabled FALSE.
    if (port) *port = 0;
    if (enabled) *enabled = FALSE;
    const auto proxy = SystemProxy();
    if (!proxy) {
      Fail(host, chars);
      return kOk;  // no proxy is a valid setting
    }
    // The host is copied before the port and flag are set, so a host that does not fit is never
    // reported as enabled.
    if (CopyWhole(qv::Utf8ToUtf16(proxy->host), host, chars) != kOk) return kFailed;
    if (port) *port = proxy->port;
    if (enabled) *enabled = TRUE;
    return kOk;
  });
}

}  // extern "C"
