// The library-wide settings of the operation interface and the exported operations that
// set and read them.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/FolderShareOperations.h"
#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "basewell/basewell.h"
#include "core/transport/LibraryState.h"
#include "core/dispatch/Request.h"
#include "core/util/TextFit.h"
#include "iphlpapi/iphlpapi.h"
#include "journo/journo.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Turns a stored wide field into UTF-8, so the checks below can compare it with plain narrow
// literals.
std::string StoredUtf8(const WCHAR* text) { return qv::Utf16ToUtf8(text); }

// One text and the set it should leave behind. Both port arrays run in the order of the entries
// array in the test: TCP, HTTP, HTTPS, WebSocket. Where applied is false, the host and ports are
// those the set held before the call.
struct VuvCase {
  const char* what;
  const char16_t* text;
  uint16_t startPorts[4];  // ports the set held before
  bool applied;
  const char* host;
  uint16_t ports[4];
};

// Each row starts from a filled set, so a kept value can be told from a written one. The defaults
// 5222, 80, 443 and 445 replace only ports that were zero: "im.example:9" over {1, 2, 3, 4} gives
// {9, 2, 3, 4}. A port text that is no number stores 0 rather than the default, and the texts
// after it still count, while an empty one stops the reading. 65537 is stored in 16 bits as 65537
// - 65536 = 1.
TEST(ServerSetting, TheTestServerTextFillsEveryEntry) {
  const VuvCase cases[] = {
      {"host alone", u"im.example", {0, 0, 0, 0}, true, "im.example", {5222, 80, 443, 445}},
      {"two ports", u"im.example:1:2", {0, 0, 0, 0}, true, "im.example", {1, 2, 443, 445}},
      {"four ports", u"im.example:5:6:7:8", {0, 0, 0, 0}, true, "im.example", {5, 6, 7, 8}},
      {"an empty port ends the list", u"im.example::3", {0, 0, 0, 0}, true, "im.example", {5222, 80, 443, 445}},
      {"a port that is no number", u"im.example:abc:81", {0, 0, 0, 0}, true, "im.example", {0, 81, 443, 445}},
      {"earlier ports stay unless replaced", u"im.example:9", {1, 2, 3, 4}, true, "im.example", {9, 2, 3, 4}},
      {"extra port texts are ignored", u"h:1:2:3:4:5", {0, 0, 0, 0}, true, "h", {1, 2, 3, 4}},
      {"a port above 16 bits wraps as stored", u"h:65537", {0, 0, 0, 0}, true, "h", {1, 80, 443, 445}},
      {"empty text", u"", {0, 0, 0, 0}, false, "old.example", {0, 0, 0, 0}},
  };
  for (const VuvCase& c : cases) {
    NWOS_VUVServer servers{};
    // Set beforehand because an applied text must clear the redirect flag, while a refused one
    // must leave it at 1.
    servers.bRedirect = 1;
    NWOS_ServerInfo* entries[] = {&servers.stTcp, &servers.stHttp, &servers.stHttps, &servers.stWs};
    for (int i = 0; i < 4; ++i) {
      CopyWideFit(entries[i]->szHost, u"old.example");
      CopyWideFit(entries[i]->szAddress, u"10.0.0.1");
      entries[i]->wPort = c.startPorts[i];
    }
    EXPECT_EQ(NWO_ApplyVUVServerText(c.text, &servers), c.applied) << c.what;
    EXPECT_EQ(servers.bRedirect, c.applied ? 0 : 1) << c.what;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(StoredUtf8(entries[i]->szHost), c.host) << c.what << " entry " << i;
      // The old address belongs to the old host, so applying a text empties it in every entry.
      EXPECT_EQ(StoredUtf8(entries[i]->szAddress), c.applied ? "" : "10.0.0.1") << c.what << " entry " << i;
      EXPECT_EQ(entries[i]->wPort, c.ports[i]) << c.what << " entry " << i;
    }
  }
}

TEST(ServerSetting, AHostTooLongForTheEntryLeavesTheSetAndIsLogged) {
  journo::ClearRecent();
  // The longest host that is accepted: 511 units.
  std::u16string text(511, u'h');
  NWOS_VUVServer servers{};
  EXPECT_TRUE(NWO_ApplyVUVServerText(text.c_str(), &servers));
  EXPECT_EQ(qv::WideLength(servers.stWs.szHost), 511u);
  // Appending "h:1" makes the host 512 units with port 1, one unit too many. The refusal must come
  // before anything is written, so the port stays 0 as well as the host.
  text += u"h:1";
  NWOS_VUVServer untouched{};
  EXPECT_FALSE(NWO_ApplyVUVServerText(text.c_str(), &untouched));
  EXPECT_EQ(untouched.stTcp.szHost[0], 0);
  EXPECT_EQ(untouched.stTcp.wPort, 0);
  EXPECT_TRUE(journo::Contains("vuv_server host is too long", "client_debug"));
}

TEST(ServerSetting, ClearingEmptiesEveryEntryInPlace) {
  NWOS_VUVServer servers{};
  servers.bRedirect = 1;
  ASSERT_TRUE(NWO_ApplyVUVServerText(u"im.example:1:2:3:4", &servers));
  servers.stHttps.nProto = 3;
  // The call hands back the pointer it was given, and null for null, so a caller can pass it a set
  // it may not have.
  EXPECT_EQ(NWO_ClearVUVServer(&servers), &servers);
  EXPECT_EQ(servers.bRedirect, 0);
  for (const NWOS_ServerInfo* entry : {&servers.stTcp, &servers.stHttp, &servers.stHttps, &servers.stWs}) {
    EXPECT_EQ(entry->szHost[0], 0);
    EXPECT_EQ(entry->szAddress[0], 0);
    EXPECT_EQ(entry->wPort, 0);
  }
  EXPECT_EQ(NWO_ClearVUVServer(nullptr), nullptr);
}

// Requests and callers draw from one counter: if the first request gets n, the caller gets n + 1
// and the second request n + 2. This holds only while nothing else in the process takes an id in
// between.
TEST(RequestIds, AnIdTakenBetweenTwoRequestsIsTheNumberBetweenThem) {
  CIqResult first(nullptr, PUSH_NOTIFY_MSG);
  int32_t between = 0;
  EXPECT_EQ(NWO_GetNextRequestId(&between), 0);
  CIqResult second(nullptr, PUSH_NOTIFY_MSG);
  EXPECT_EQ(between, first.id + 1);
  EXPECT_EQ(second.id, between + 1);
  EXPECT_EQ(NWO_GetNextRequestId(nullptr), 1);
}

TEST(ClientInformation, TheWholeRecordIsStoredAndReleasingEmptiesIt) {
  NWOS_ClientInfo given{};
  // An unusual count, to show that the header is stored along with the texts.
  given.header.refCount = 7;
  CopyWideFit(given.szNatType, u"desktop");
  CopyWideFit(given.szPubIp, u"203.0.113.9");
  CopyWideFit(given.szPriIp, u"192.168.1.20");
  EXPECT_EQ(NWOA_SetCurUserClientInfo(given), 0);
  NWOS_ClientInfo stored = NWO_GetClientInfo();
  EXPECT_EQ(stored.header.refCount, 7);
  EXPECT_EQ(StoredUtf8(stored.szNatType), "desktop");
  EXPECT_EQ(StoredUtf8(stored.szPubIp), "203.0.113.9");
  EXPECT_EQ(StoredUtf8(stored.szPriIp), "192.168.1.20");

  // Each setter replaces its own address alone; the NAT type checked below must survive both.
  NWO_SetClientWanIp(u"198.51.100.1");
  NWO_SetClientLocalIp(u"10.1.2.3");
  stored = NWO_GetClientInfo();
  EXPECT_EQ(StoredUtf8(stored.szPubIp), "198.51.100.1");
  EXPECT_EQ(StoredUtf8(stored.szPriIp), "10.1.2.3");
  EXPECT_EQ(StoredUtf8(stored.szNatType), "desktop");

  EXPECT_EQ(NWOA_ReleaseItem(), 0);
  stored = NWO_GetClientInfo();
  // The release does not leave a zeroed record: the header gets its function table and a count of
  // 2 again, and only the texts are empty.
  EXPECT_EQ(stored.header.vt, NWOS_ClientInfo_GetVT());
  EXPECT_EQ(stored.header.refCount, 2);
  EXPECT_EQ(stored.szNatType[0], 0);
  EXPECT_EQ(stored.szPubIp[0], 0);
  EXPECT_EQ(stored.szPriIp[0], 0);
}

TEST(ClientInformation, AnAddressLongerThanItsFieldIsCut) {
  // The text has 39 characters, more than the field can hold; the cut keeps room for the
  // terminator, hence the size less one.
  NWO_SetClientLocalIp(u"1111:2222:3333:4444:5555:6666:7777:8888");
  const NWOS_ClientInfo stored = NWO_GetClientInfo();
  EXPECT_EQ(qv::WideLength(stored.szPriIp), std::size(stored.szPriIp) - 1);
  // The record is shared by the whole process, so the cut address must not stay for later tests.
  NWO_ResetClientInfo();
}

struct ReachabilityCase {
  int32_t reported;
  bool adapterUp;
  int32_t available;
};

// A reported 0 wins even with an adapter up, and any other value leaves the decision to the
// adapters. With 5 reported, the setter answers 5 unchanged, but the availability is still 1.
TEST(Reachability, TheReportedValueGatesTheAdapterCheck) {
  const ReachabilityCase cases[] = {{0, true, 0}, {0, false, 0}, {1, true, 1}, {1, false, 0}, {5, true, 1}};
  for (const ReachabilityCase& c : cases) {
    if (c.adapterUp)
      iphlpapi::SetAdaptersForTest({{"eth0", MIB_IF_TYPE_ETHERNET, {"192.168.7.2"}}});
    else
      iphlpapi::SetAdaptersForTest({{"eth0", MIB_IF_TYPE_ETHERNET, {}}});
    EXPECT_EQ(NWOA_SetInternetReachability(c.reported), c.reported);
    EXPECT_EQ(NWOA_IsInternetAvailable(), c.available) << c.reported << " " << c.adapterUp;
  }
  // Both the adapter list and the reported value outlive the test, so they are put back here.
  iphlpapi::UseMachineAdapters();
  NWOA_SetInternetReachability(1);
}

TEST(ClientGuid, MadeOnceAndKept) {
  NWO_InitClientGuid();
  // A copy, so the later comparison is with the first value even if the stored one were made anew.
  const std::string guid = NWO_GetClientGuid();
  EXPECT_FALSE(guid.empty());
  NWO_InitClientGuid();
  EXPECT_EQ(NWO_GetClientGuid(), guid);
}

TEST(AppThreadPool, MadeOnceAndReleasedByTheRelease) {
  NWO_EnsureAppThreadPool();
  IThreadPool* pool = NWO_GetAppThreadPool();
  ASSERT_NE(pool, nullptr);
  NWO_EnsureAppThreadPool();
  EXPECT_EQ(NWO_GetAppThreadPool(), pool);
  EXPECT_EQ(NWOA_ReleaseItem(), 0);
  EXPECT_EQ(NWO_GetAppThreadPool(), nullptr);
  // Releasing again with no pool left must succeed too.
  EXPECT_EQ(NWOA_ReleaseItem(), 0);
}

// The main client answers a folder question on one thread while another closes the library:
// the answer is queued on the pool or refused, never on a pool already freed.
TEST(AppThreadPool, AFolderAnswerRacesTheReleaseOfThePool) {
  NWOS_FShare_QueryResult* result = NWOS_FShare_QueryResult_New(1);
  CopyWideFit(result->szJid, u"bob@corp");
  CopyWideFit(result->szId, u"q1");
  result->nErrorCode = 311;
  NWO_EnsureAppThreadPool();
  std::atomic<bool> answering{true};
  // The answer's return value is ignored, since being queued and being refused are both allowed;
  // what counts is that no call touches a freed pool.
  std::thread answers([&] {
    while (answering) NWOA_FShare_GetFolderIqResult(result);
  });
  // Each round leaves a short gap without a pool, then makes a new one, so the answers meet both
  // states.
  for (int i = 0; i < 300; ++i) {
    NWO_ReleaseAppThreadPool();
    NWO_EnsureAppThreadPool();
  }
  answering = false;
  // The thread reads the result until it ends, so the join must come before the result is freed.
  // The last round left a pool behind, which is released in between.
  answers.join();
  NWO_ReleaseAppThreadPool();
  NWOS_FShare_QueryResult_Free(result);
}

TEST(KeepAlive, TheSwitchAndIntervalLiveInTheStoredConfiguration) {
  NWOS_CfgInfo answer{};
  answer.nSmsEnabled = 1;
  answer.nPngEnabled = 0;
  answer.nPngInterval = 0;
  NWO_SetGlobalCfgInfo(answer);
  // The switch goes from 0 to 1 and the interval from 0 to 60; the SMS flag set above must come
  // through, which shows that the rest of the configuration is not overwritten.
  NWO_SetKeepAlive(1, 60);
  const NWOS_CfgInfo stored = NWO_GetGlobalCfgInfo();
  EXPECT_EQ(stored.nPngEnabled, 1);
  EXPECT_EQ(stored.nPngInterval, 60);
  EXPECT_EQ(stored.nSmsEnabled, 1);
}

TEST(OperationFrame, NoExceptionLeavesAnOperation) {
  journo::ClearRecent();
  EXPECT_EQ(NWO_RunOperation("NWOA_Throwing", []() -> NWOA_RESULT { throw std::runtime_error("boom"); }), -1);
  EXPECT_EQ(NWO_RunOperation("NWOA_Throwing", []() -> NWOA_RESULT { throw std::bad_alloc(); }), -1);
  // A thrown int is not a std::exception, so a handler for that type alone would let it through.
  EXPECT_EQ(NWO_RunOperation("NWOA_Throwing", []() -> NWOA_RESULT { throw 7; }), -1);
  EXPECT_EQ(NWO_RunOperation("NWOA_Fine", []() -> NWOA_RESULT { return 3; }), 3);
  bool named = false;
  // The log line must carry both the operation's name and the exception's text, so that a bare -1
  // can be traced to its cause.
  for (const journo::Line& line : journo::RecentLines())
    if (line.function == "NWOA_Throwing" && line.text.find("boom") != std::string::npos) named = true;
  EXPECT_TRUE(named);
}

TEST(OperationExports, SettingOperationsWithoutEffectAnswerZero) {
  EXPECT_EQ(NWOA_FS_DelTaskFromServer(5), 0);
  EXPECT_EQ(NWOA_GS_GetVersion(5), 0);
  EXPECT_EQ(NWOA_SSL_Init(), 0);
  // The repeat shows that a second initialization is accepted like the first.
  EXPECT_EQ(NWOA_SSL_Init(), 0);
}

}  // namespace
}  // namespace wirelane
