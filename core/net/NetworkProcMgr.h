// The process-wide manager of network objects: the current object and the retired ones,
// which are deleted on a later call once they report that they may be released.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;
class CEIMNetworkProc;

class CNetworkProcMgr {
 public:
  // The manager; every call first deletes the retired objects that may be released.
  static CNetworkProcMgr* Instance();

  // Deletes the retired objects that may be released; the number that remain.
  int32_t RemoveInvalids();
  // Logs the retired objects with their state texts.
  void LogInvalids();
  // Retires the current object (if any) and makes a new one current.
  CEIMNetworkProc* CreateNetworkProc(const NWOS_StartLoginInfo* info);
  // Retires the current object and leaves none.
  void ReleaseNetworkProc();

  // The current object or null; not to be kept beyond the operation in hand.
  CEIMNetworkProc* Current();
  int32_t RetiredCount();
  std::recursive_mutex& Lock() { return m_mutex; }

 private:
  CNetworkProcMgr() = default;
  // Makes `next` current; the object that was.
  CEIMNetworkProc* Exchange(CEIMNetworkProc* next);
  // Stops an object that is no longer current and lists it as retired.
  void Retire(CEIMNetworkProc* proc);

  CEIMNetworkProc* m_current = nullptr;
  std::vector<CNetworkProc*> m_retired;
  std::recursive_mutex m_mutex;
};

// 1 when there is a current object and it is authenticated.
int32_t NWO_IsAuthReady();
// The first IPv4 address of a host name as wide text; the output stays as it is when the
// name does not resolve. Nothing for a null or empty host or a null output.
void NWO_HostToIPW(const char16_t* host, char16_t* out, int32_t capacity);
// The same into a narrow output of 255 bytes.
void NWO_HostToIPA(char* out, const char16_t* host);

}  // namespace wirelane
