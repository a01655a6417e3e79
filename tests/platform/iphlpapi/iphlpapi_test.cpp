/*
 * Checks GetAdaptersInfo, first against a list set by the test and then against the machine's own
 * interfaces. ReadList follows the Windows protocol of asking for the size and then filling a
 * block, and flattens the linked records into one text line per adapter. The chosen source of
 * adapters outlasts a test, so the machine tests begin by calling UseMachineAdapters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "iphlpapi/iphlpapi.h"

namespace {

// Reads the list the way callers do: ask for the size, then fill a block of it.
std::vector<std::string> ReadList(DWORD* result) {
  ULONG size = 0;
  *result = GetAdaptersInfo(nullptr, &size);
  // A null block gives the overflow status together with the size needed. Any other status, such
  // as no data, stays in *result and the list is empty.
  if (*result != ERROR_BUFFER_OVERFLOW) return {};
  std::vector<unsigned char> block(size);
  // Half a record cannot hold an adapter, so the call must refuse and replace this value with the
  // full size.
  ULONG small = sizeof(IP_ADAPTER_INFO) / 2;
  EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(block.data()), &small), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small, size);
  *result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(block.data()), &size);
  std::vector<std::string> out;
  // The records live in block, so their texts are copied out before it is freed on return.
  for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(block.data()); a; a = a->Next) {
    std::string line = std::string(a->AdapterName) + " " + std::to_string(a->Type);
    for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip; ip = ip->Next) line += std::string(" ") + ip->IpAddress.String;
    out.push_back(line);
  }
  return out;
}

TEST(AdapterList, ReportsTheListInWindowsShape) {
  iphlpapi::SetAdaptersForTest({
      {"lo", MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}},
      {"eth0", MIB_IF_TYPE_ETHERNET, {"192.0.2.7", "198.51.100.3"}},
      {"wwan0", IF_TYPE_WWANPP, {}},
  });
  DWORD result = 0;
  // Each line is the name, the type number and the addresses. An adapter without an address still
  // has one entry, 0.0.0.0.
  EXPECT_EQ(ReadList(&result),
            (std::vector<std::string>{"lo 24 127.0.0.1", "eth0 6 192.0.2.7 198.51.100.3", "wwan0 243 0.0.0.0"}));
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));

  iphlpapi::SetAdaptersForTest({});
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(AdapterList, MachineListHasLoopback) {
  iphlpapi::UseMachineAdapters();
  DWORD result = 0;
  const std::vector<std::string> list = ReadList(&result);
  ASSERT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
  bool loopback = false;
  // The leading space and the 24 match the line layout of ReadList, whatever the interface is
  // called.
  for (const std::string& line : list) loopback |= line.find(" 24 127.0.0.1") != std::string::npos;
  EXPECT_TRUE(loopback);
}

// The types come from the interface listing itself; they are the ones the interfaces'
// folders give (the test namespace has a veth pair besides loopback).
TEST(AdapterList, MachineTypesAreTheInterfaceFoldersOnes) {
  iphlpapi::UseMachineAdapters();
  const std::vector<iphlpapi::Adapter> adapters = iphlpapi::CurrentAdapters();
  int checked = 0;
  for (const iphlpapi::Adapter& adapter : adapters) {
    SCOPED_TRACE(adapter.name);
    const std::string folder = "/sys/class/net/" + adapter.name;
    std::ifstream typeFile(folder + "/type");
    int arpType = 0;
    // Loopback and PPP are left out of the comparison, as are interfaces whose type cannot be
    // read.
    if (adapter.type == MIB_IF_TYPE_LOOPBACK || adapter.type == MIB_IF_TYPE_PPP || !(typeFile >> arpType)) continue;
    // The wireless folder is looked at first, since wireless interfaces also report type 1, like
    // Ethernet.
    const UINT expected = access((folder + "/wireless").c_str(), F_OK) == 0 ? IF_TYPE_IEEE80211
                          : arpType == 1                                     ? MIB_IF_TYPE_ETHERNET
                                                                             : MIB_IF_TYPE_OTHER;
    EXPECT_EQ(expected, adapter.type);
    ++checked;
  }
  // Without this the test would pass with nothing compared.
  EXPECT_GT(checked, 0);
}

}  // namespace
