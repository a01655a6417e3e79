// The IP Helper adapter list: one entry per network interface of the machine, with its
// type and its IPv4 addresses, in the Windows record shapes.
#pragma once

#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/wintypes.h"

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8

#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define MIB_IF_TYPE_PPP 23
#define MIB_IF_TYPE_LOOPBACK 24
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_WWANPP 243
#define IF_TYPE_WWANPP2 244

struct IP_ADDRESS_STRING {
  char String[16];
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  int64_t LeaseObtained;
  int64_t LeaseExpires;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;

extern "C" {
// Fills the caller's block with the adapter list (entries linked through Next, all inside
// the block). ERROR_BUFFER_OVERFLOW, with the size needed in *size, when it is too small;
// ERROR_NO_DATA when the machine has no adapter.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);
}

namespace iphlpapi {

struct Adapter {
  std::string name;
  UINT type = MIB_IF_TYPE_OTHER;
  std::vector<std::string> addresses;  // dotted IPv4; none gives "0.0.0.0"
};

// Tests replace the machine's list by their own; UseMachineAdapters restores it.
void SetAdaptersForTest(const std::vector<Adapter>& adapters);
void UseMachineAdapters();
// The list GetAdaptersInfo reports.
std::vector<Adapter> CurrentAdapters();

}  // namespace iphlpapi
