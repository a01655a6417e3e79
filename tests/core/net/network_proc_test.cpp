#include "core/net/EIMNetworkProc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/IqText.h"
#include "core/dispatch/AppCall.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "journo/journo.h"
#include "core/http/TempLog.h"
#include "core/util/TextFit.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TurnWait.h"
#include "core/transport/LibraryState.h"
#include "kelda/kelda.h"
#include "testkit/RefusingPort.h"
#include "tests/core/net/TestGate.h"
#include "tests/core/net/NetFakes.h"
#include "tests/core/net/NetTestSupport.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

using test::AppRecorder;
using test::FakeTransport;
using test::StartInfo;

using test::Gate;

std::vector<std::pair<std::string, int32_t>> Drain(CNetworkProc& proc) {
  std::vector<std::pair<std::string, int32_t>> out;
  while (CElement* element = proc.queue()->ReadMsg()) {
    out.emplace_back(std::string(reinterpret_cast<const char*>(element->data()),
                                 static_cast<size_t>(element->length())),
                     element->kind());
    element->Release();
  }
  return out;
}

class NetworkProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::clock::UseVirtual();
    journo::ClearRecent();
    AppRecorder::Get().Clear();
  }
  void TearDown() override {
    CRequestList::Clear();
    qv::clock::UseReal();
  }

  std::unique_ptr<CEIMNetworkProc> MakeProc() {
    auto proc = std::make_unique<CEIMNetworkProc>(info.get());
    EXPECT_EQ(proc->Init(&AppRecorder::Callback, &AppRecorder::Get()), 1);
    return proc;
  }

  test::AppFolder folder;
  StartInfo info;
};

TEST_F(NetworkProcTest, ANewObjectIsIdleWithItsOwnCopyOfTheLogInInformation) {
  auto proc = MakeProc();
  EXPECT_NE(proc->startInfo, info.get());
  EXPECT_EQ(std::u16string(proc->startInfo->stAccount.szAccount), u"alice@corp");
  EXPECT_EQ(proc->connectType.load(), CONNECT_TCP);
  EXPECT_FALSE(proc->connected);
  EXPECT_FALSE(proc->authenticated);
  EXPECT_TRUE(proc->valid);
  EXPECT_TRUE(proc->useCurl);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_IDLE);
  EXPECT_EQ(proc->GetStateText(),
            "closeing: false; connected: false; NetworkTcp can close: true; NetworkHttp can close: true; "
            "NetworkCurl can close: true; NetworkWS can close: true; tasksManager running: false");
  EXPECT_TRUE(proc->CanRelease());
}

TEST_F(NetworkProcTest, TheKeepAliveIntervalComesFromTheTestSettings) {
  struct Case {
    const char* ini;
    int32_t interval;
  };
  const Case cases[] = {
      {"", 0},
      {"[PING]\ninterval=0\n", 0},
      {"[PING]\ninterval=5\n", 20},
      {"[PING]\ninterval=19\n", 20},
      {"[PING]\ninterval=45\n", 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    folder.WriteTestIni(c.ini);
    auto proc = MakeProc();
    EXPECT_EQ(NetConfiguredPingInterval(), c.interval);
  }
}

TEST_F(NetworkProcTest, TheUserStartsWithTheAccountAndTakesNames) {
  auto proc = MakeProc();
  NWOS_UserInfo* user = proc->GetLoginInfo();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::u16string(user->stLoginAccount.szAccount), u"alice@corp");
  EXPECT_EQ(std::u16string(user->stLoginAccount.szResource), u"pc");
  EXPECT_EQ(user->szJid[0], 0);

  proc->UpdateUserName(u"Zh\u00e0ng \u4E09");
  EXPECT_EQ(std::u16string(user->szUserName), u"Zh\u00e0ng \u4E09");
  EXPECT_STREQ(user->szUserNameUtf8, "Zh\xC3\xA0ng \xE4\xB8\x89");
  const std::u16string longName(600, u'\u4E09');
  proc->UpdateUserName(longName.c_str());
  EXPECT_EQ(std::u16string(user->szUserName).size(), 511u);
  const std::string utf8 = user->szUserNameUtf8;
  EXPECT_EQ(utf8.size(), 510u);  // whole characters only
  proc->UpdateUserName(u"");
  EXPECT_EQ(user->szUserName[0], 0);
  EXPECT_EQ(user->szUserNameUtf8[0], 0);
}

// Each reconnection's authentication answer names the user's JID again, on a receive thread,
// while the application's threads build stanzas from the user's names: the names stay as
// they are, and a repeated open reads the JID meanwhile.
TEST_F(NetworkProcTest, AReconnectionWithTheSameJidLeavesTheNamesTheApplicationReads) {
  auto proc = MakeProc();
  NWOS_UserInfo* user = proc->GetLoginInfo();
  ASSERT_NE(user, nullptr);
  // The resource's forms are there before any log-in.
  EXPECT_STREQ(ProcUserResourceUtf8(user), "pc");
  EXPECT_EQ(std::u16string(user->szResourceLower), u"pc");
  proc->FillUserInfoFromJID(u"alice@corp");
  std::atomic<bool> done{false};
  std::thread receive([&] {
    for (int i = 0; i < 300; ++i) proc->FillUserInfoFromJID(u"alice@corp");
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    const std::string from = std::string(user->szJidUtf8) + "/" + ProcUserResourceUtf8(user) + " " +
                             qv::Utf16ToUtf8(WideFieldView(user->szUserId)) + "@" +
                             qv::Utf16ToUtf8(WideFieldView(user->szCorpId));
    ASSERT_EQ(from, "alice@corp/pc alice@corp");
    ASSERT_EQ(proc->UserJid(), u"alice@corp");
    ++reads;
  }
  receive.join();
}

// Calls write(i) for i = 0..1999 on another thread while read() runs here, at least once and
// until the writes have ended or a read has failed.
template <class Write, class Read> void WriteWhileReading(Write write, Read read) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) write(i);
    done = true;
  });
  int reads = 0;
  while ((!done || reads == 0) && !::testing::Test::HasFailure()) {
    read();
    ++reads;
  }
  writer.join();
}

// A log-in with another account rewrites the user's names on the receive thread while the
// application's threads build stanzas from them: every read is one whole JID, its parts and
// its UTF-8 form, never a mix of the two.
TEST_F(NetworkProcTest, ALogInWithAnotherAccountNeverShowsAHalfWrittenJid) {
  auto proc = MakeProc();
  const std::u16string shortJid = u"alice@corp";
  const std::u16string longJid = u"bartholomew.\u00e9tienne@subsidiary.example.corp";
  proc->FillUserInfoFromJID(shortJid.c_str());
  const std::string shortUtf8 = qv::Utf16ToUtf8(shortJid), longUtf8 = qv::Utf16ToUtf8(longJid);
  WriteWhileReading([&](int i) { proc->FillUserInfoFromJID((i % 2 ? shortJid : longJid).c_str()); },
                    [&] {
                      const UserNames names = proc->GetUserNames();
                      ASSERT_TRUE(names.jid == shortJid || names.jid == longJid) << qv::Utf16ToUtf8(names.jid);
                      ASSERT_EQ(names.jidUtf8, qv::Utf16ToUtf8(names.jid));
                      ASSERT_EQ(names.userId + u"@" + names.corpId, names.jid);
                      const std::u16string jid = proc->UserJid();
                      ASSERT_TRUE(jid == shortJid || jid == longJid) << qv::Utf16ToUtf8(jid);
                      const std::u16string userId = proc->UserId();
                      ASSERT_TRUE(userId == u"alice" || userId == u"bartholomew.\u00e9tienne")
                          << qv::Utf16ToUtf8(userId);
                      // The from of every request stanza.
                      const std::string from = NWO_MeFrom(proc.get());
                      ASSERT_TRUE(from == shortUtf8 + "/pc" || from == longUtf8 + "/pc") << from;
                    });
}

// The application sets the display name on one thread while a file upload's sender element
// reads it on another: each read is one whole name.
TEST_F(NetworkProcTest, ANameSetWhileAnotherThreadReadsItIsReadWhole) {
  auto proc = MakeProc();
  const std::u16string shortName = u"Al";
  const std::u16string longName = u"Bartholom\u00e4us Zh\u00e0ng \u4E09 of the Subsidiary";
  proc->UpdateUserName(shortName.c_str());
  WriteWhileReading([&](int i) { proc->UpdateUserName((i % 2 ? shortName : longName).c_str()); },
                    [&] {
                      const std::u16string name = proc->UserName();
                      ASSERT_TRUE(name == shortName || name == longName) << qv::Utf16ToUtf8(name);
                    });
}

TEST_F(NetworkProcTest, TheRefreshAnswersTokenComesFirst) {
  auto proc = MakeProc();
  EXPECT_EQ(proc->GetAuthToken(), nullptr);
  proc->verifyAnswer = NWOS_VerifyAccountResponse_New(1);
  proc->verifyAnswer->accessToken = NWO_str_dup_w(u"internal");
  EXPECT_EQ(std::u16string(proc->GetAuthToken()), u"internal");
  proc->grantAnswer = NWOS_GrantOauthTokenResponse_New(1);
  proc->grantAnswer->accessToken = NWO_str_dup_w(u"");
  EXPECT_EQ(std::u16string(proc->GetAuthToken()), u"internal");  // an empty one does not count
  NWO_free(proc->grantAnswer->accessToken);
  proc->grantAnswer->accessToken = NWO_str_dup_w(u"refreshed");
  EXPECT_EQ(std::u16string(proc->GetAuthToken()), u"refreshed");
}

TEST_F(NetworkProcTest, ATokenChangeOfTheSessionReachesTheUser) {
  auto proc = MakeProc();
  IKeldaSession* session = nullptr;
  ASSERT_EQ(KELDA_GetSession(&session), 0);
  session->SetRefreshToken(u"rotated-1");
  session->NotifyDelegates(1);
  EXPECT_EQ(std::u16string(proc->GetLoginInfo()->stLoginAccount.szToken), u"rotated-1");
  session->SetRefreshToken(u"rotated-2");
  session->NotifyDelegates(2);  // the session's own grant rotated the token
  EXPECT_EQ(std::u16string(proc->GetLoginInfo()->stLoginAccount.szToken), u"rotated-2");
  proc.reset();
  session->NotifyDelegates(1);  // a deleted object is no longer told
}

TEST_F(NetworkProcTest, LoginLogLinesGoToTheLogInLogAndTheLog) {
  auto proc = MakeProc();
  proc->AddLoginLog(u"connect %s:%d", u"server", 5222);
  proc->AddLoginLogA("bind %s 100%%", "ok");
  const std::u16string text = proc->loginLog->Text();
  EXPECT_NE(text.find(u"]: \r\nconnect server:5222\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"]: \r\nbind ok 100%\r\n"), std::u16string::npos);
  EXPECT_TRUE(journo::Contains("LOGIN INFO LOG: connect server:5222", "client_debug"));
  EXPECT_FALSE(journo::Contains("LOGIN INFO LOG: bind"));  // the narrow form adds no log line
}

TEST_F(NetworkProcTest, ServerEntriesGoInAndOutByConnectType) {
  auto proc = MakeProc();
  struct Case {
    int32_t type;
    NWOS_ServerInfo NWOS_VUVServer::*entry;
  };
  const Case cases[] = {
      {CONNECT_TCP, &NWOS_VUVServer::stTcp},
      {CONNECT_HTTPS, &NWOS_VUVServer::stHttps},
      {CONNECT_HTTP, &NWOS_VUVServer::stHttp},
      {CONNECT_WS, &NWOS_VUVServer::stWs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    NWOS_ServerInfo in{};
    in.nProto = c.type;
    const std::u16string host = u"host" + std::u16string(1, static_cast<char16_t>(u'0' + c.type));
    host.copy(in.szHost, 511);
    std::u16string(u"10.0.0.1").copy(in.szAddress, 19);
    in.wPort = static_cast<uint16_t>(5000 + c.type);
    proc->SetServerInfo(c.type, &in);
    EXPECT_EQ(std::u16string((proc->servers.*c.entry).szHost), host);
    NWOS_ServerInfo out{};
    ASSERT_TRUE(proc->GetServerInfo(c.type, &out));
    EXPECT_EQ(std::u16string(out.szHost), host);
    EXPECT_EQ(out.wPort, 5000 + c.type);
  }
  NWOS_ServerInfo other{};
  std::u16string(u"ignored").copy(other.szHost, 511);
  proc->SetServerInfo(CONNECT_ALL, &other);
  proc->SetServerInfo(CONNECT_TCP, nullptr);
  EXPECT_EQ(std::u16string(proc->servers.stTcp.szHost), u"host2");
  EXPECT_FALSE(proc->GetServerInfo(CONNECT_NULL, &other));
  EXPECT_FALSE(proc->GetServerInfo(CONNECT_TCP, nullptr));
}

TEST_F(NetworkProcTest, TheTransportOfTheConnectTypeOrALogLine) {
  auto proc = MakeProc();
  struct Case {
    int32_t type;
    const char* missing;
  };
  const Case cases[] = {
      {CONNECT_TCP, "Current connection type is TCP but the TCP connection is null"},
      {CONNECT_HTTPS, "Current connection type is HTTPS but the curl connection is null"},
      {CONNECT_HTTP, "Current connection type is HTTP but the curl connection is null"},
      {CONNECT_WS, "Current connection type is Websocket but the Websocket connection is null"},
      {9, "Unknown connection type: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    journo::ClearRecent();
    proc->connectType = c.type;
    EXPECT_EQ(proc->GetWirelane(), nullptr);
    EXPECT_TRUE(journo::Contains(c.missing, "client_debug"));
  }
  auto* tcp = new FakeTransport(proc.get(), TRANSPORT_TCP);
  auto* curl = new FakeTransport(proc.get(), TRANSPORT_CURL);
  proc->tcpTransport = CRefPtr<CWirelane>::Adopt(tcp);
  proc->curlTransport = CRefPtr<CWirelane>::Adopt(curl);
  proc->connectType = CONNECT_HTTPS;
  CWirelane* taken = proc->GetWirelane();
  EXPECT_EQ(taken, curl);
  EXPECT_EQ(taken->Release(), 1);  // the reference GetWirelane added
  proc->connectType = CONNECT_TCP;
  taken = proc->GetWirelane();
  EXPECT_EQ(taken, tcp);
  taken->Release();
}

TEST_F(NetworkProcTest, LastReadTablesKeepTheNewestStamp) {
  auto proc = MakeProc();
  EXPECT_EQ(proc->SetLastSUCMsgID("bob@corp", "m1", 100), 0);
  EXPECT_EQ(proc->SetLastSUCMsgID("bob@corp", "m2", 100), 0);  // equal stamp: the first stays
  EXPECT_EQ(proc->SetLastSUCMsgID("carol@corp", "c1", 5), 0);
  EXPECT_EQ(proc->SetLastMUCMsgID("room7", "r1", 10), 0);
  EXPECT_EQ(proc->SetLastMUCMsgID("room7", "r2", 11), 0);  // greater stamp replaces
  EXPECT_EQ(proc->SetLastGSMsgID("g1", "x'<", 1), 0);

  struct Bad {
    std::function<int32_t()> call;
    const char* log;
  };
  const Bad bad[] = {
      {[&] { return proc->SetLastSUCMsgID("", "m", 1); }, "from_jid is empty"},
      {[&] { return proc->SetLastMUCMsgID(nullptr, "m", 1); }, "room_id is empty"},
      {[&] { return proc->SetLastGSMsgID("g", "", 1); }, "msgID is emtpy"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(b.call(), -1);
    EXPECT_TRUE(journo::Contains(b.log)) << b.log;
  }

  proc->EstablishForTest();
  proc->SendReadReports(false);
  const auto sent = Drain(*proc);
  ASSERT_EQ(sent.size(), 4u);
  const char* expected[] = {
      "<action type='chat_read'/><msg id='m1' from_jid='bob@corp'/>",
      "<action type='chat_read'/><msg id='c1' from_jid='carol@corp'/>",
      "<action type='muc_read'/><msg id='r2' room_id='room7'/>",
      "<action type='group_read'/><msg id='x&apos;&lt;' group_id='g1'/>",
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].first.find(expected[i]), std::string::npos) << sent[i].first;
    EXPECT_NE(sent[i].first.find("<query xmlns='eicms:msg_status'>"), std::string::npos);
    EXPECT_EQ(sent[i].first.rfind("<iq type='set' from='", 0), 0u);
    EXPECT_EQ(sent[i].second, ELEMENT_STANZA);
  }
  // Every report waits for its answer as a pending request.
  EXPECT_EQ(CRequestList::Count(), 4);

  // At most once a second, each entry once.
  proc->SetLastSUCMsgID("bob@corp", "m3", 200);
  proc->SendReadReports(false);
  EXPECT_TRUE(Drain(*proc).empty());
  qv::clock::Advance(1000);
  proc->SendReadReports(false);
  ASSERT_EQ(Drain(*proc).size(), 1u);
  proc->SendReadReports(true);
  EXPECT_TRUE(Drain(*proc).empty());
}

TEST_F(NetworkProcTest, ReadReportsNeedASession) {
  auto proc = MakeProc();
  proc->SetLastSUCMsgID("bob@corp", "m1", 1);
  proc->SendReadReports(true);
  EXPECT_TRUE(Drain(*proc).empty());
}

TEST_F(NetworkProcTest, LogoutOfASessionQueuesTheEndOfStreamOnce) {
  struct Case {
    int32_t connectType;
    const char* package;
  };
  const Case cases[] = {
      {CONNECT_TCP, "</stream:stream>"},
      {CONNECT_WS, "<body type='terminate'/>"},
      {CONNECT_HTTPS, "<body type='terminate'/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    AppRecorder::Get().Clear();
    auto proc = MakeProc();
    proc->connectType = c.connectType;
    proc->EstablishForTest();
    proc->SetLastSUCMsgID("bob@corp", "m1", 1);
    proc->Logout(true);
    proc->Logout(true);  // the first package is still pending: nothing more
    const auto sent = Drain(*proc);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].first.find("chat_read"), std::string::npos);  // forced read reports first
    EXPECT_EQ(sent[1].first, c.package);
    EXPECT_EQ(sent[1].second, ELEMENT_LOGOUT);
    const auto calls = AppRecorder::Get().WaitFor(1);
    EXPECT_EQ(calls[0].kind, kKindOffline);
    EXPECT_EQ(calls[0].intResult, -1);
    while (!proc->Tasks().AllFinished()) std::this_thread::yield();
  }
}

TEST_F(NetworkProcTest, LogoutWithoutSessionStopsTheObject) {
  auto proc = MakeProc();
  proc->Logout(false);
  EXPECT_TRUE(proc->closing);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_STOPPED);
  EXPECT_TRUE(Drain(*proc).empty());
  auto reported = MakeProc();
  reported->Logout(true);
  EXPECT_EQ(AppRecorder::Get().WaitFor(1)[0].kind, kKindOffline);
  while (!reported->Tasks().AllFinished()) std::this_thread::yield();
}

TEST_F(NetworkProcTest, StoppingDropsOnlyThisObjectsRequestsAndStopsTransports) {
  auto proc = MakeProc();
  auto other = MakeProc();
  auto* tcp = new FakeTransport(proc.get(), TRANSPORT_TCP);
  proc->tcpTransport = CRefPtr<CWirelane>::Adopt(tcp);
  proc->connected = true;
  proc->EstablishForTest();
  std::u16string(u"server").copy(proc->servers.stTcp.szHost, 511);
  proc->servers.stTcp.wPort = 5222;
  proc->WritePackage("<presence/>", ELEMENT_STANZA);
  CRequestList::Add(new CIqResult(proc.get(), 50));
  CRequestList::Add(new CIqResult(other.get(), 51));

  proc->StopConnections();
  EXPECT_TRUE(proc->closing);
  EXPECT_FALSE(proc->connected);
  EXPECT_FALSE(proc->authenticated);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_STOPPED);
  EXPECT_EQ(proc->queue()->Count(), 0);
  EXPECT_EQ(proc->servers.stTcp.szHost[0], 0);
  EXPECT_EQ(proc->servers.stTcp.wPort, 0);
  EXPECT_EQ(tcp->stops.load(), 1);
  EXPECT_EQ(CRequestList::Count(), 1);  // the other object's request stays
  EXPECT_TRUE(AppRecorder::Get().Calls().empty());
}

// A redirect answer, on a receive thread, replaces the server set while the application
// reads its entries and a close clears it: every reader sees one whole entry.
TEST_F(NetworkProcTest, TheServerSetIsReadWholeWhileARedirectReplacesItAndACloseClearsIt) {
  auto proc = MakeProc();
  struct Server {
    const char16_t* host;
    uint16_t port;
  };
  const Server choices[] = {{u"first.example", 5222}, {u"second.example", 5223}};
  std::vector<NWOS_LoginRes*> answers;
  for (const Server& server : choices) {
    NWOS_LoginRes* answer = NWOS_LoginRes_New(1);
    answer->pVUVServer = NWOS_VUVServer_New(1);
    std::u16string(server.host).copy(answer->pVUVServer->stTcp.szHost, 511);
    answer->pVUVServer->stTcp.wPort = server.port;
    answers.push_back(answer);
  }
  std::atomic<bool> done{false};
  std::thread receive([&] {
    for (int i = 0; i < 400; ++i) {
      proc->loginPhase = LOGIN_AUTHENTICATING;
      proc->NWO_CallbackProc(SASL_RES, 101, nullptr, answers[i % 2], nullptr, nullptr);
    }
    done = true;
  });
  int torn = 0;
  int reads = 0;
  while (!done || reads == 0) {
    NWOS_ServerInfo entry{};
    ASSERT_TRUE(proc->GetServerInfo(CONNECT_TCP, &entry));
    const std::u16string host(entry.szHost);
    const bool whole = (host.empty() && entry.wPort == 0) ||
                       std::any_of(std::begin(choices), std::end(choices), [&](const Server& server) {
                         return host == server.host && entry.wPort == server.port;
                       });
    torn += whole ? 0 : 1;
    ++reads;
  }
  receive.join();
  // The close clears the set while a redirect may still be replacing it.
  std::thread late([&] {
    proc->loginPhase = LOGIN_AUTHENTICATING;
    proc->NWO_CallbackProc(SASL_RES, 101, nullptr, answers[0], nullptr, nullptr);
  });
  proc->StopConnections();
  late.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (NWOS_LoginRes* answer : answers) NWOS_LoginRes_Free(answer);
}

// The log-in thread makes the TCP transport and puts it in its slot while a close on the
// application's thread stops the object's transports: the stop takes each transport it
// finds, and a transport placed after it is not connected.
TEST_F(NetworkProcTest, AStopDuringTheFirstConnectEitherStopsTheNewTransportOrKeepsItUnconnected) {
  // The connect, when it is tried, is refused at once.
  const testkit::RefusingPort refusing;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto proc = MakeProc();
    NWOS_ServerInfo entry{};
    std::u16string(u"127.0.0.1").copy(entry.szHost, 511);
    entry.wPort = refusing.Port();
    proc->SetServerInfo(CONNECT_TCP, &entry);
    std::thread login([&] { EXPECT_FALSE(proc->ConnectTcp()); });
    proc->StopConnections();
    login.join();
    proc->Release();
  }
}

TEST_F(NetworkProcTest, ResettingAfterALossFailsPendingRequestsWithCode3) {
  auto proc = MakeProc();
  auto* tcp = new FakeTransport(proc.get(), TRANSPORT_TCP);
  proc->tcpTransport = CRefPtr<CWirelane>::Adopt(tcp);
  tcp->keepAliveOn = true;
  tcp->pingRetries = 2;
  proc->EstablishForTest();
  CRequestList::Add(new CIqResult(proc.get(), 50));
  CRequestList::Add(new CIqResult(proc.get(), 51));
  proc->ResetConnection();
  const auto calls = AppRecorder::Get().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, 50);
  EXPECT_EQ(calls[0].code, 3);
  EXPECT_EQ(calls[1].kind, 51);
  EXPECT_FALSE(proc->closing);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_STOPPED);
  EXPECT_EQ(tcp->closes.load(), 1);
  EXPECT_FALSE(tcp->keepAliveOn);
  EXPECT_EQ(tcp->pingRetries.load(), 0);
}

// A session's stream carries the application's messages only once it stands: until then its
// writer takes the stream's own texts past them, and they wait in their order.
TEST_F(NetworkProcTest, TheApplicationsMessagesWaitForTheSessionToStand) {
  auto proc = MakeProc();
  proc->authenticated = false;
  ASSERT_EQ(proc->WritePackage("<message to='bob@corp' type='chat' id='early'><body>hi</body></message>",
                               ELEMENT_SUC_CHAT),
            QUEUE_WRITTEN);
  ASSERT_EQ(proc->WritePackage("<stream:stream to='corp'>", ELEMENT_STANZA), QUEUE_WRITTEN);
  CRefPtr<CElement> opening = CRefPtr<CElement>::Adopt(proc->queue()->ReadMsg());
  ASSERT_TRUE(opening);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opening->data()), opening->length()), "<stream:stream to='corp'>");
  EXPECT_FALSE(CRefPtr<CElement>::Adopt(proc->queue()->ReadMsg())) << "a message went out before the session stood";
  proc->EstablishForTest();
  CRefPtr<CElement> message = CRefPtr<CElement>::Adopt(proc->queue()->ReadMsg());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind(), ELEMENT_SUC_CHAT);
}

// The request list is the process's. A connection's end (the reset of a log-out's task or of
// a reconnection, and the receive side's end) fails its own session's requests and leaves
// another session's pending: one opened after an account switch goes on with its own
// connection while the old session's reset task still runs.
TEST_F(NetworkProcTest, AConnectionsEndFailsOnlyItsOwnSessionsRequests) {
  struct Case {
    const char* end;
    void (*run)(CEIMNetworkProc&);
  };
  const Case cases[] = {
      {"ResetConnection", [](CEIMNetworkProc& proc) { proc.ResetConnection(); }},
      {"the receive side's end",
       [](CEIMNetworkProc& proc) {
         proc.NWO_CallbackProc(kKindSocketClose, CLOSE_RECEIVE_CLOSED, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    AppRecorder::Get().Clear();
    auto ended = MakeProc();
    auto next = MakeProc();
    CRequestList::Add(new CIqResult(ended.get(), 50));
    auto* nextsRequest = new CIqResult(next.get(), 52);
    const int32_t nextsId = nextsRequest->id;
    CRequestList::Add(nextsRequest);
    CRequestList::Add(new CIqResult(ended.get(), 51));
    c.run(*ended);
    std::vector<int32_t> failed;
    for (const test::AppCall& call : AppRecorder::Get().Calls())
      if (call.kind >= 50 && call.kind <= 52) {
        failed.push_back(call.kind);
        EXPECT_EQ(call.code, 3);
      }
    EXPECT_EQ(failed, (std::vector<int32_t>{50, 51})) << "the ended session's requests, in order, and only those";
    EXPECT_EQ(CRequestList::Count(), 1);
    // The next session's request is still answered.
    EXPECT_EQ(CRequestList::Complete(nextsId, 0, nullptr, false), 0);
    ASSERT_FALSE(AppRecorder::Get().Calls().empty());
    EXPECT_EQ(AppRecorder::Get().Calls().back().kind, 52);
    EXPECT_EQ(AppRecorder::Get().Calls().back().code, 0);
    EXPECT_EQ(CRequestList::Count(), 0);
  }
}

// What a lost connection leaves on the send queue: the application's messages are kept for
// the next log-in, in their order and with their kinds and tags; the rest is dropped.
TEST_F(NetworkProcTest, ResettingKeepsOnlyTheApplicationsMessagesOfTheQueue) {
  auto proc = MakeProc();
  struct Queued {
    const char* text;
    int32_t kind;
    const char16_t* tag;
    bool kept;
  };
  const Queued queued[] = {
      {"<iq type='get' id='WIN_1'><query xmlns='eicms:org'/></iq>", ELEMENT_STANZA, nullptr, false},
      {"<message to='r1@muc.corp' type='groupchat' client_id=''><body resp='r-1'>to the room</body></message>",
       ELEMENT_STANZA, nullptr, true},
      {"<message to='r1@muc.corp' type='groupchat'><x xmlns='eicms:chat_notify'><composing/></x></message>",
       ELEMENT_STANZA, nullptr, false},
      {"<message to='bob@corp/PC'><x xmlns='eicms:chat_notify'><composing/></x></message>", ELEMENT_STANZA, nullptr,
       false},
      {"<message id='WIN_2' to='r1@muc.corp' type='groupchat'><subject action='edit'>s</subject></message>",
       ELEMENT_STANZA, nullptr, false},
      {"<message to='bob@corp/PC' type='chat' id='s-1'><body>hello</body></message>", ELEMENT_SUC_CHAT, nullptr,
       true},
      {"<iq type='get' id='WIN_3'><ping xmlns='urn:xmpp:ping'/></iq>", ELEMENT_KEEPALIVE, nullptr, false},
      {"<iq type='set' to='g1@gs' id='WIN_4'><query xmlns='eicms:gs:groups'/></iq>", ELEMENT_STANZA, u"g1", false},
      {"<message type='group' gid='g1' id='g-1'><body resp='g-1'>to the group</body></message>", ELEMENT_GS_CHAT,
       u"g1", true},
      {"<iq type='set' id='WIN_5'><query xmlns='jabber:iq:auth'/></iq>", ELEMENT_AUTH, nullptr, false},
      {"</stream:stream>", ELEMENT_LOGOUT, nullptr, false},
  };
  for (const Queued& element : queued)
    ASSERT_EQ(proc->WriteTaggedPackage(element.text, element.tag, element.kind), QUEUE_WRITTEN);
  proc->EstablishForTest();
  proc->ResetConnection();
  EXPECT_EQ(proc->queue()->Count(), 0);
  EXPECT_EQ(proc->briefCache.Count(), 3u);

  proc->briefCache.Replay(*proc);
  // As once the next connection's session stands: its writer takes them.
  proc->EstablishForTest();
  std::vector<const Queued*> expected;
  for (const Queued& element : queued)
    if (element.kept) expected.push_back(&element);
  for (const Queued* want : expected) {
    CRefPtr<CElement> element = CRefPtr<CElement>::Adopt(proc->queue()->ReadMsg());
    ASSERT_TRUE(element);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length())),
              want->text);
    EXPECT_EQ(element->kind(), want->kind);
    EXPECT_EQ(element->tag() ? std::u16string(element->tag()) : u"<none>", want->tag ? want->tag : u"<none>");
  }
  EXPECT_EQ(proc->queue()->Count(), 0);
  EXPECT_EQ(proc->briefCache.Count(), 0u);
}

TEST_F(NetworkProcTest, TheLocalAddressIsFilledOnceAndNeverLoopback) {
  NetClearLocalIp();
  auto proc = MakeProc();
  auto* tcp = new FakeTransport(proc.get(), TRANSPORT_TCP);
  proc->tcpTransport = CRefPtr<CWirelane>::Adopt(tcp);
  tcp->localIp = "127.0.0.1";
  proc->FillConnectedLocalIp();
  EXPECT_TRUE(journo::Contains("fill connected local ip failed"));
  EXPECT_TRUE(NetLocalIp().empty());
  tcp->localIp = "10.20.30.40";
  proc->FillConnectedLocalIp();
  EXPECT_EQ(NetLocalIp(), u"10.20.30.40");
  tcp->localIp = "10.9.9.9";
  proc->FillConnectedLocalIp();
  EXPECT_EQ(NetLocalIp(), u"10.20.30.40");
  NetClearLocalIp();
}

TEST_F(NetworkProcTest, CallbacksGoToTheRequestsOwnCallbackThenTheApplication) {
  static std::vector<std::string> order;
  order.clear();
  auto own = [](int32_t kind, int32_t, void*, void*, void*, void* data) {
    order.push_back("own " + std::to_string(kind) + " " + static_cast<const char*>(data));
  };
  auto proc = MakeProc();
  NWOS_CallbackFucInfo info{};
  info.pfnCallback = own;
  info.pUserData = const_cast<char*>("mine");
  proc->NWO_CallbackProc(40, 0, nullptr, nullptr, nullptr, &info);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "own 40 mine");
  ASSERT_EQ(AppRecorder::Get().Calls().size(), 1u);
  EXPECT_EQ(AppRecorder::Get().Calls()[0].kind, 40);

  NWOS_CallbackFucInfo noFunction{};
  proc->NWO_CallbackProc(41, 0, nullptr, nullptr, nullptr, &noFunction);
  EXPECT_EQ(AppRecorder::Get().Calls().size(), 2u);

  proc->closing = true;  // a closing object swallows everything
  proc->NWO_CallbackProc(42, 0, nullptr, nullptr, nullptr, &info);
  EXPECT_EQ(order.size(), 1u);
  EXPECT_EQ(AppRecorder::Get().Calls().size(), 2u);

  APF_CallbackHandler(nullptr, 43, 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(journo::Contains("ntProc is null", "client_debug"));
}

// A thread that passed its object's own checks before a close retired it may reach the
// dispatch only after the close (and an open of the next session) began: its count there is
// what the close waits for, so the object is looked at after it, and a retired object's
// callback goes nowhere.
TEST_F(NetworkProcTest, ACallbackThatReachesTheDispatchAfterItsObjectRetiredGoesNowhere) {
  static int own = 0;
  own = 0;
  auto proc = MakeProc();
  NWOS_CallbackFucInfo info{};
  info.pfnCallback = [](int32_t, int32_t, void*, void*, void*, void*) { ++own; };
  NWO_DispatchCallback(&info, nullptr, nullptr, nullptr, proc.get(), 40, 0);
  EXPECT_EQ(own, 1);
  EXPECT_EQ(AppRecorder::Get().Calls().size(), 1u);

  proc->valid = false;  // as the retirement leaves it, after the thread's own checks
  NWO_DispatchCallback(&info, nullptr, nullptr, nullptr, proc.get(), 41, 0);
  EXPECT_EQ(own, 1) << "the retired session's request callback was called";
  EXPECT_EQ(AppRecorder::Get().Calls().size(), 1u) << "the retired session's application callback was called";
}

// The request's own callback may end the library (a close or an open made inside it) while
// another thread's close holds the turn: that close then no longer waits for this thread and
// retires the object, and the application may free the session's context once it returns. The
// session's callback of the same delivery must not follow with it.
TEST_F(NetworkProcTest, ASessionRetiredInsideTheRequestsCallbackGetsNoCallbackOfThatDelivery) {
  static CNetworkProc* retiring = nullptr;
  auto proc = MakeProc();
  retiring = proc.get();
  NWOS_CallbackFucInfo info{};
  info.pfnCallback = [](int32_t, int32_t, void*, void*, void*, void*) { retiring->valid = false; };
  NWO_DispatchCallback(&info, nullptr, nullptr, nullptr, proc.get(), 40, 0);
  EXPECT_TRUE(AppRecorder::Get().Calls().empty()) << "the retired session's application callback was called";
  retiring = nullptr;
}

// The manager, through the objects it makes and retires.
class NetworkProcMgrTest : public NetworkProcTest {
 protected:
  void TearDown() override {
    CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
    manager->ReleaseNetworkProc();
    while (manager->RemoveInvalids() > 0) std::this_thread::yield();
    NetworkProcTest::TearDown();
  }
  CEIMNetworkProc* Open() {
    CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
    if (manager->RemoveInvalids() > 0) manager->LogInvalids();
    CEIMNetworkProc* proc = manager->CreateNetworkProc(info.get());
    proc->Init(&AppRecorder::Get().Callback, &AppRecorder::Get());
    return proc;
  }
};

TEST_F(NetworkProcMgrTest, AReplacedObjectIsDeletedOnceItsTasksAndTransportsHaveStopped) {
  CEIMNetworkProc* first = Open();
  std::atomic<int> destroyed{0};
  auto* tcp = new FakeTransport(first, TRANSPORT_TCP, &destroyed);
  first->tcpTransport = CRefPtr<CWirelane>::Adopt(tcp);
  tcp->canClose = false;
  Gate gate;
  RunAsyncTask(&first->Tasks(), [&] { gate.Wait(); });
  CRequestList::Add(new CIqResult(first, 60));

  CEIMNetworkProc* second = Open();
  ASSERT_NE(second, first);
  EXPECT_EQ(CNetworkProcMgr::Instance()->Current(), second);
  EXPECT_FALSE(first->valid);
  EXPECT_TRUE(first->closing);
  EXPECT_EQ(tcp->stops.load(), 1);
  EXPECT_EQ(CRequestList::Count(), 0);  // the old object's request went with it
  CRequestList::Add(new CIqResult(second, 61));

  // Still running: it stays, and the listing shows why.
  journo::ClearRecent();
  CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
  EXPECT_EQ(manager->RetiredCount(), 1);
  manager->LogInvalids();
  const auto lines = journo::RecentLines();
  ASSERT_FALSE(lines.empty());
  const std::string listing = lines.back().text;
  EXPECT_EQ(listing.rfind("Invalid network object: \r\nInvalid network object(pid=", 0), 0u) << listing;
  EXPECT_NE(listing.find("closeing: true; connected: false; NetworkTcp can close: false;"), std::string::npos);
  EXPECT_NE(listing.find("tasksManager running: true\r\n"), std::string::npos);
  // And what the object still waits for, by name.
  EXPECT_NE(listing.find("waits for: its tasks; TCP: its threads\r\n"), std::string::npos) << listing;

  gate.Open();
  while (!first->Tasks().AllFinished()) std::this_thread::yield();
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 1);  // the transport still runs
  tcp->canClose = true;
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0);
  EXPECT_EQ(destroyed.load(), 1);  // closed and released with its object
  EXPECT_EQ(CRequestList::Count(), 1);  // the new object's request is untouched
}

TEST_F(NetworkProcMgrTest, ClosingLeavesNoCurrentObject) {
  CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
  manager->ReleaseNetworkProc();  // nothing to release
  EXPECT_EQ(manager->RemoveInvalids(), 0);
  EXPECT_FALSE(journo::Contains("Invalid network object"));
  CEIMNetworkProc* proc = Open();
  proc->EstablishForTest();
  EXPECT_EQ(NWO_IsAuthReady(), 1);
  CRequestList::Add(new CIqResult(proc, 62));
  manager->ReleaseNetworkProc();
  EXPECT_EQ(manager->Current(), nullptr);
  EXPECT_EQ(NWO_IsAuthReady(), 0);
  EXPECT_EQ(CRequestList::Count(), 0);
  EXPECT_TRUE(AppRecorder::Get().Calls().empty());
}

TEST_F(NetworkProcMgrTest, ARunningLoginThreadKeepsTheObject) {
  CEIMNetworkProc* first = Open();
  first->loginThreadRunning = true;
  Open();
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 1);
  first->loginThreadRunning = false;
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0);
}

// A transport whose threads end once the first sweep on one thread has found them running:
// that sweep has wholly looked at its object (the manager's lock is free again) before they
// end, so only a later sweep can release it.
class EndingAfterTheFirstSweep : public FakeTransport {
 public:
  EndingAfterTheFirstSweep(CEIMNetworkProc* owner, std::atomic<int>* destroyed)
      : FakeTransport(owner, TRANSPORT_TCP, destroyed) {
    canClose = false;
  }
  ~EndingAfterTheFirstSweep() override {
    if (m_ender.joinable()) m_ender.join();
  }

  // The first sweep is the next one on `sweeper`.
  void EndAfterTheFirstSweepOf(std::thread::id sweeper) {
    m_sweeper = sweeper;
    std::recursive_mutex& sweeping = CNetworkProcMgr::Instance()->Lock();
    m_ender = std::thread([this, &sweeping] {
      m_asked.Wait();
      { const std::lock_guard<std::recursive_mutex> swept(sweeping); }
      canClose = true;
    });
  }

  bool CanClose() override {
    const bool ended = canClose;
    if (!ended && m_sweeper.load() == std::this_thread::get_id()) m_asked.Open();
    return ended;
  }

 private:
  std::atomic<std::thread::id> m_sweeper{};
  Gate m_asked;
  std::thread m_ender;
};

// A callback that makes an ending call (a close or an open from inside it) while the test
// holds the ending calls' turn.
struct TurnWaiter {
  static void Callback(int32_t, int32_t, void*, void*, void*, void* userData) {
    static_cast<TurnWaiter*>(userData)->WaitForTheTurn();
  }
  void WaitForTheTurn() {
    entered.set_value(std::this_thread::get_id());
    { const CEndingCall ending(std::chrono::seconds(10)); }
    back.set_value();
  }
  // Until the waiter is behind the turn, counted by `proc` (when given) as its own.
  void WaitUntilBehindTheTurn(const CNetworkProc* proc) {
    const std::thread::id waiting = entered.get_future().get();
    while (!NetWaitsForTheTurn(waiting) || (proc && proc->threadsBehindTheTurn.load() == 0))
      std::this_thread::yield();
  }

  std::promise<std::thread::id> entered;
  std::promise<void> back;
};

// Generous: an object without a thread behind the turn is released within a few sweeps, and
// the give-up for one with such a thread comes at the first.
constexpr uint32_t kReleaseBound = 60000;

// An open (the ending call holding the turn) retires an object whose transport is still
// ending, while a callback that is not for a retired object (one for no object at all, or the
// new session's) waits for the turn: the open waits for the retired object and deletes it.
TEST_F(NetworkProcMgrTest, AThreadBehindTheTurnForNoRetiredObjectDoesNotStopTheRelease) {
  struct Case {
    const char* name;
    bool forTheNewSession;
  };
  const Case cases[] = {{"a callback for no object", false}, {"a callback for the new session", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
    CEIMNetworkProc* first = Open();
    std::atomic<int> destroyed{0};
    auto* tcp = new EndingAfterTheFirstSweep(first, &destroyed);
    first->tcpTransport = CRefPtr<CWirelane>::Adopt(tcp);

    std::optional<CEndingCall> turn(std::in_place, std::chrono::seconds(10));
    CEIMNetworkProc* second = Open();
    ASSERT_EQ(manager->RetiredCount(), 1);
    TurnWaiter waiter;
    std::thread noObject;
    if (c.forTheNewSession) {
      second->Init(&TurnWaiter::Callback, &waiter);
      ASSERT_TRUE(RunAsyncTask(&second->Tasks(),
                               [second] { second->NWO_CallbackProc(40, 0, nullptr, nullptr, nullptr, nullptr); }));
    } else {
      noObject = std::thread([&waiter] {
        const CAppCall call;
        waiter.WaitForTheTurn();
      });
    }
    waiter.WaitUntilBehindTheTurn(c.forTheNewSession ? second : nullptr);

    tcp->EndAfterTheFirstSweepOf(std::this_thread::get_id());
    EXPECT_TRUE(manager->ReleaseRetired(kReleaseBound)) << "the release was given up";
    EXPECT_EQ(manager->RetiredCount(), 0);
    EXPECT_EQ(destroyed.load(), 1) << "the retired object was not deleted in that release";

    turn.reset();
    waiter.back.get_future().wait();
    if (noObject.joinable()) noObject.join();
    while (!second->Tasks().AllFinished()) std::this_thread::yield();
    second->Init(&AppRecorder::Callback, &AppRecorder::Get());
    // Nothing of this round stays behind for the next, given up on or not.
    ASSERT_TRUE(manager->ReleaseRetired(kReleaseBound));
  }
}

// A callback of the retired object itself waits for the turn: the open gives it up and keeps
// it, and once that callback has come back the object goes.
TEST_F(NetworkProcMgrTest, ARetiredObjectWithAThreadBehindTheTurnIsKeptUntilThatThreadComesBack) {
  CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
  CEIMNetworkProc* first = Open();
  TurnWaiter waiter;
  first->Init(&TurnWaiter::Callback, &waiter);
  std::atomic<int> destroyed{0};
  first->tcpTransport = CRefPtr<CWirelane>::Adopt(new FakeTransport(first, TRANSPORT_TCP, &destroyed));

  std::optional<CEndingCall> turn(std::in_place, std::chrono::seconds(10));
  ASSERT_TRUE(
      RunAsyncTask(&first->Tasks(), [first] { first->NWO_CallbackProc(40, 0, nullptr, nullptr, nullptr, nullptr); }));
  waiter.WaitUntilBehindTheTurn(first);
  Open();

  EXPECT_FALSE(manager->ReleaseRetired(kReleaseBound)) << "the release waited for a thread that waits for it";
  EXPECT_EQ(manager->RetiredCount(), 1);
  EXPECT_EQ(destroyed.load(), 0);

  turn.reset();
  waiter.back.get_future().wait();
  EXPECT_TRUE(manager->ReleaseRetired(kReleaseBound));
  EXPECT_EQ(destroyed.load(), 1);
}

// Two retired objects: one kept by its own callback that waits for the turn, one whose
// transport is still ending. The release gives up the first only: the second is waited for and
// deleted in that release, not left for a call after this one.
TEST_F(NetworkProcMgrTest, AnObjectKeptBehindTheTurnDoesNotStopTheReleaseOfTheOthers) {
  CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
  CEIMNetworkProc* kept = Open();
  TurnWaiter waiter;
  kept->Init(&TurnWaiter::Callback, &waiter);
  std::atomic<int> keptDestroyed{0};
  kept->tcpTransport = CRefPtr<CWirelane>::Adopt(new FakeTransport(kept, TRANSPORT_TCP, &keptDestroyed));

  std::optional<CEndingCall> turn(std::in_place, std::chrono::seconds(10));
  ASSERT_TRUE(
      RunAsyncTask(&kept->Tasks(), [kept] { kept->NWO_CallbackProc(40, 0, nullptr, nullptr, nullptr, nullptr); }));
  waiter.WaitUntilBehindTheTurn(kept);
  CEIMNetworkProc* ending = Open();
  std::atomic<int> endingDestroyed{0};
  auto* tcp = new EndingAfterTheFirstSweep(ending, &endingDestroyed);
  ending->tcpTransport = CRefPtr<CWirelane>::Adopt(tcp);
  Open();
  ASSERT_EQ(manager->RetiredCount(), 2);

  tcp->EndAfterTheFirstSweepOf(std::this_thread::get_id());
  EXPECT_FALSE(manager->ReleaseRetired(kReleaseBound)) << "the release waited for a thread that waits for it";
  EXPECT_EQ(endingDestroyed.load(), 1) << "the object without a thread behind the turn was left to a later call";
  EXPECT_EQ(keptDestroyed.load(), 0);
  EXPECT_EQ(manager->RetiredCount(), 1);

  turn.reset();
  waiter.back.get_future().wait();
  EXPECT_TRUE(manager->ReleaseRetired(kReleaseBound));
  EXPECT_EQ(keptDestroyed.load(), 1);
}

TEST(HostToIpTest, ResolvesNamesToTheirFirstAddress) {
  char16_t wide[32] = u"untouched";
  NWO_HostToIPW(u"localhost", wide, 32);
  EXPECT_EQ(std::u16string(wide), u"127.0.0.1");
  char narrow[255] = "untouched";
  NWO_HostToIPA(narrow, u"127.0.0.1");
  EXPECT_STREQ(narrow, "127.0.0.1");

  char16_t kept[32] = u"kept";
  NWO_HostToIPW(u"", kept, 32);
  NWO_HostToIPW(nullptr, kept, 32);
  NWO_HostToIPW(u"no-such-host.invalid", kept, 32);
  EXPECT_EQ(std::u16string(kept), u"kept");
  NWO_HostToIPW(u"localhost", nullptr, 32);
}

}  // namespace
}  // namespace wirelane
