// The client's proxy settings, asked for by name ("Option.dll") by every library that makes
// network connections. The records it fills are laid out as the messaging library's proxy and
// credential records (a record header, then the members), so callers pass their own records.
// Tests (playing the main client's options dialog) set the proxy through the C++ interface.
#pragma once

#include <cstdint>
#include <string>

#include "win32/wintypes.h"

struct OPNA_RecordHeader {
  void* vt;
  int32_t refCount;
};

struct OPNA_ProxyInfo {
  OPNA_RecordHeader header;
  int32_t nSetting;
  int32_t nProxyType;  // 0 none, 2 HTTP, 3 SOCKS5, 4 UDP socket
  WCHAR szHost[100];
  WCHAR szAddress[20];
  int32_t nPort;
  int32_t nAuth;
  WCHAR szUser[100];
  WCHAR szPassword[100];
};

struct OPNA_AuthInfo {
  OPNA_RecordHeader header;
  WCHAR szUser[128];
  WCHAR szPassword[128];
};

// The block of configuration item 1004 (proxy credentials): 772 bytes, user name at byte 260
// and password at byte 516.
struct OPNA_ProxyCredentialBlock {
  WCHAR szServer[130];
  WCHAR szUser[128];
  WCHAR szPassword[128];
};
static_assert(sizeof(OPNA_ProxyCredentialBlock) == 772);

extern "C" {
// Fills the members (never the headers) of either record that is given; 0 on success,
// -1 when both are null. The records are the caller's own, laid out as OPNA_ProxyInfo and
// OPNA_AuthInfo, so callers that bind it by name call it with these parameter types.
int OPNA_GetProxyInfo(void* proxy, void* credentials);
// Fills the block of a configuration item; 0 on success, -1 for a null block or an item this
// library does not know. Item 1004 is the proxy credential block above.
int OPNA_GetConfig(int item, void* block);
}

namespace option {

constexpr int kProxyCredentials = 1004;

struct ProxySettings {
  int type = 0;
  std::u16string host;
  std::u16string address;
  int port = 0;
  bool needsAuth = false;
  std::u16string user;
  std::u16string password;
};

void SetProxy(const ProxySettings& settings);
void ClearProxy();
ProxySettings CurrentProxy();

}  // namespace option
