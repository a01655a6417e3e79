// The identity texts every record carries and the cached texts about the machine.
#pragma once

#include <mutex>
#include <string>

namespace metrix {

class CSysInfo {
 public:
  // The one instance; created on first use, also when two threads come at once.
  static CSysInfo& Instance();
  // Frees the instance when the library is unloaded, after the uploader has stopped.
  static void Destroy();
  virtual ~CSysInfo();

  enum Identity { kSysId, kSessionId, kUid, kCid, kNewUid, kClientVersion, kClientLang, kClientFont, kIdentityCount };

  // A null text changes nothing.
  void SetIdentity(Identity which, const char* text);
  // "" when not set.
  std::string GetIdentity(Identity which);

  // Each is computed on first need and then kept (the adapter kind only once found).
  std::string OsVersion();
  std::string Cpu();
  std::string OsMemory();
  std::string NetworkAdapter();
  std::string Resolution();
  // Computed every time.
  std::string EnableUac();

 private:
  CSysInfo() = default;

  std::mutex m_mutex;  // guards every text below
  std::string m_osVersion;
  std::string m_cpu;
  std::string m_osMemory;
  std::string m_networkAdapter;
  std::string m_resolution;
  char* m_identity[kIdentityCount] = {};  // heap copies; null when unset
};

// The machine texts, computed afresh (CSysInfo caches them).
std::string ComputeOsVersion();
std::string ComputeCpu();
std::string ComputeOsMemory();
std::string ComputeNetworkAdapter();
std::string ComputeResolution();

}  // namespace metrix
