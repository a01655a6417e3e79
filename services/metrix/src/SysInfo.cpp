/*
 * Supplies the texts that records are filled with: identities set by the host, kept as heap
 * copies, and descriptions of the machine read from the system. One shared instance holds both
 * kinds under one mutex, and its getters return copies. The machine getters go through Cached,
 * which runs the matching Compute function on first need. Destroy must come after the last use,
 * because a reference from Instance does not keep the object alive.
 */
#include "SysInfo.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "heapwell/heapwell.h"
#include "winui/winui.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace metrix {
namespace {

constexpr const char* kModule = "Metrix";

// An empty field means "not known yet", so a compute that returns "" is tried again at the next
// call. It runs with the lock held and must not call back into CSysInfo, since std::mutex is not
// recursive.
std::string Cached(std::mutex& mutex, std::string& field, std::string (*compute)()) {
  std::lock_guard<std::mutex> lock(mutex);
  if (field.empty()) field = compute();
  return field;
}

// A file that is missing or unreadable gives "".
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Guards only the pointer below; the texts inside the instance have their own mutex.
std::mutex g_instanceLock;
CSysInfo* g_instance = nullptr;

}  // namespace

CSysInfo& CSysInfo::Instance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (!g_instance) g_instance = new CSysInfo;
  return *g_instance;
}

void CSysInfo::Destroy() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  delete g_instance;
  g_instance = nullptr;
}

CSysInfo::~CSysInfo() {
  for (char*& text : m_identity)
    PALA_FreeMemory2(reinterpret_cast<void**>(&text), __FILE__, __LINE__, __func__, kModule);
}

void CSysInfo::SetIdentity(enum Identity which, const char* text) {
  if (!text || which < 0 || which >= kIdentityCount) return;
  char* copy = nullptr;
  // The copy is made before the lock and before the old text is freed, so a failed allocation
  // leaves the former value in place.
  if (!PALA_StrdupA2(&copy, text, __FILE__, __LINE__, __func__, kModule)) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  PALA_FreeMemory2(reinterpret_cast<void**>(&m_identity[which]), __FILE__, __LINE__, __func__, kModule);
  m_identity[which] = copy;
}

std::string CSysInfo::GetIdentity(enum Identity which) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The returned string is built before the lock is released, so a setter cannot free the text
  // during the copy.
  return which >= 0 && which < kIdentityCount && m_identity[which] ? m_identity[which] : "";
}

std::string CSysInfo::OsVersion() { return Cached(m_mutex, m_osVersion, ComputeOsVersion); }
std::string CSysInfo::Cpu() { return Cached(m_mutex, m_cpu, ComputeCpu); }
std::string CSysInfo::OsMemory() { return Cached(m_mutex, m_osMemory, ComputeOsMemory); }
std::string CSysInfo::NetworkAdapter() { return Cached(m_mutex, m_networkAdapter, ComputeNetworkAdapter); }
std::string CSysInfo::Resolution() { return Cached(m_mutex, m_resolution, ComputeResolution); }

// No user-account control on this platform.
std::string CSysInfo::EnableUac() { return "0"; }

// With PRETTY_NAME="Some Linux 3" and kernel release "6.1.0-5-x" the result is " Linux 3 6.1.0",
// leading space included. A one-word name leaves just " 6.1.0".
std::string ComputeOsVersion() {
  utsname name{};
  if (uname(&name) != 0) return {};
  int major = 0, minor = 0, build = 0;
  // Parts that cannot be read stay 0, so "6.1-x" becomes 6.1.0.
  std::sscanf(name.release, "%d.%d.%d", &major, &minor, &build);
  char version[64];
  std::snprintf(version, sizeof version, "%d.%d.%d", major, minor, build);
  // The product name's words after the first, then the version, as the client shows it.
  std::string product;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    product = line.substr(12);
    if (product.size() >= 2 && product.front() == '"' && product.back() == '"')
      product = product.substr(1, product.size() - 2);
    break;
  }
  if (product.empty()) return std::string(name.sysname) + " " + version;
  const size_t space = product.find(' ');
  return (space == std::string::npos ? std::string() : product.substr(space)) + " " + version;
}

std::string ComputeCpu() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int brand[12] = {};
  unsigned int top = __get_cpuid_max(0x80000000u, nullptr);
  // The processor name spans three leaves of 16 bytes each. When the highest leaf is lower,
  // /proc/cpuinfo is read instead.
  if (top >= 0x80000004u) {
    for (unsigned int leaf = 0; leaf < 3; ++leaf)
      __get_cpuid(0x80000002u + leaf, &brand[leaf * 4], &brand[leaf * 4 + 1], &brand[leaf * 4 + 2],
                  &brand[leaf * 4 + 3]);
    // One byte more than the 48 copied, so the text always ends with a zero.
    char text[49] = {};
    std::memcpy(text, brand, 48);
    return text;
  }
#endif
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      // Skips the colon and the space after it.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return {};
}

std::string ComputeOsMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return {};
  // Multiplied as doubles because the byte count can exceed a 32-bit long. 4194304 pages of 4096
  // bytes make 16384 MB, shown as "16.00 GB".
  double megabytes = static_cast<double>(pages) * static_cast<double>(pageSize) / (1024.0 * 1024.0);
  char text[64];
  if (megabytes < 1024)
    std::snprintf(text, sizeof text, "%0.2f MB", megabytes);
  else
    std::snprintf(text, sizeof text, "%0.2f GB", megabytes / 1024.0);
  return text;
}

std::string ComputeNetworkAdapter() {
  // The first adapter the system lists, loopback excepted, by its hardware kind.
  struct if_nameindex* names = if_nameindex();
  if (!names) return {};
  std::string kind;
  // The system ends the list with an entry whose index is 0.
  for (struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
    const std::string type = ReadFirstLine(std::string("/sys/class/net/") + entry->if_name + "/type");
    if (type.empty()) continue;
    const int hardware = std::atoi(type.c_str());
    if (hardware == ARPHRD_LOOPBACK) continue;
    switch (hardware) {
      case ARPHRD_ETHER: kind = "ETHERNET"; break;
      case ARPHRD_IEEE802_TR: kind = "TOKENRING"; break;
      case ARPHRD_FDDI: kind = "FDDI"; break;
      case ARPHRD_PPP: kind = "PPP"; break;
      case ARPHRD_SLIP: kind = "SLIP"; break;
      default: kind = "OTHER"; break;
    }
    // Leaves the loop, not the switch: the first adapter with a readable type other than loopback
    // decides.
    break;
  }
  // Every path out of the loop comes through here, so the list is freed once.
  if_freenameindex(names);
  return kind;
}

std::string ComputeResolution() {
  // Width and height joined by the multiplication sign, in the ANSI code page.
  return std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "\xC3\x97" + std::to_string(GetSystemMetrics(SM_CYSCREEN));
}

}  // namespace metrix
