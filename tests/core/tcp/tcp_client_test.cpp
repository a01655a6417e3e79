#include "core/tcp/TcpClient.h"
#include "core/tcp/SocketAcks.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/LibraryThreads.h"
#include "core/util/RefenceWrap.h"
#include "core/tcp/TlsSettings.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "testkit/HostilePeers.h"
#include "testkit/Proxies.h"
#include "testkit/TcpServer.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "win32/joiner.h"
#include "win32/textconv.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace wirelane {
namespace {

using testkit::Connection;
using testkit::TcpServer;
using testkit::TestCA;

// What the receive thread handed over.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::string data;
  int closed = 0;
  int32_t answer = 0;  // what the data callback answers
  std::function<void()> onData;

  static int32_t OnData(const char* bytes, int32_t length, void* user) {
    auto* self = static_cast<Inbox*>(user);
    if (self->onData) self->onData();
    std::lock_guard<std::mutex> lock(self->mutex);
    self->data.append(bytes, static_cast<size_t>(length));
    self->changed.notify_all();
    return self->answer;
  }
  static void OnClosed(void* user) {
    auto* self = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->closed;
    self->changed.notify_all();
  }
  bool WaitFor(const std::string& piece) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return data.find(piece) != std::string::npos; });
  }
  bool WaitSize(size_t size) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return data.size() >= size; });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return closed > 0; });
  }
};

CRefPtr<CTcpClient> NewClient() { return CRefPtr<CTcpClient>::Adopt(CTcpClient::Create("TcpClientTest")); }

std::string ReadExactly(CTcpClient& client, size_t count) {
  std::string out;
  char buffer[512];
  while (out.size() < count) {
    const int32_t n = client.Recv(buffer, static_cast<int32_t>(std::min(sizeof buffer, count - out.size())));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

int32_t SendText(CTcpClient& client, const std::string& text) {
  return client.Send(text.data(), static_cast<int32_t>(text.size()));
}

void SetWide(WCHAR* out, size_t capacity, const std::string& text) {
  const std::u16string wide = qv::Utf8ToUtf16(text);
  ASSERT_LT(wide.size(), capacity);
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
}

// A loopback port that refuses connections while the object lives.
class RefusingPort {
 public:
  RefusingPort() {
    m_server = std::make_unique<TcpServer>();
    m_port = m_server->Port();
    m_server.reset();
  }
  uint16_t Port() const { return m_port; }

 private:
  std::unique_ptr<TcpServer> m_server;
  uint16_t m_port = 0;
};

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    urlatlas::Reset();
    journo::ClearRecent();
    TlsSettings settings;
    settings.caFile = TestCA::Shared().CaPemPath().string();
    NWO_SetTlsSettings(settings);
  }
  void TearDown() override { NWO_ReloadTlsSettings(); }
};

TEST_F(TcpClientTest, ExchangesBytesAndReportsThePeersEndOnce) {
  struct Case {
    bool reset;
    const char* reason;
  };
  for (const Case c : {Case{false, "TCP not receive data"}, Case{true, "Socket closed"}}) {
    TcpServer server([&](Connection& peer) {
      if (!peer.ReadUntil("hello")) return;
      peer.Write("world");
      peer.ReadUntil("bye");
      if (c.reset) {
        peer.Reset();
      } else {
        peer.Close();
      }
    });
    auto client = NewClient();
    ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
    EXPECT_EQ(u"127.0.0.1", client->ConnectedIp());
    char local[32] = "untouched";
    client->GetLocalIp(local, sizeof local);
    EXPECT_STREQ("127.0.0.1", local);

    Inbox inbox;
    ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
    EXPECT_FALSE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
    EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "hello"));
    ASSERT_TRUE(inbox.WaitFor("world"));
    EXPECT_EQ("", client->EndReason());
    EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "bye"));
    ASSERT_TRUE(inbox.WaitClosed());
    client->Close(true);
    EXPECT_EQ(1, inbox.closed);
    EXPECT_EQ("world", inbox.data);
    EXPECT_EQ(c.reason, client->EndReason());
    EXPECT_EQ(u"", client->ConnectedIp());
  }
}

TEST_F(TcpClientTest, ReconnectedClientReceivesAgain) {
  int served = 0;
  TcpServer server([&](Connection& peer) {
    const int n = ++served;
    peer.Write("greeting " + std::to_string(n) + ";");
    if (n == 1) {
      peer.Close();
    } else {
      peer.WaitClosed();
    }
  });
  auto client = NewClient();
  Inbox first;
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &first));
  ASSERT_TRUE(first.WaitClosed());
  EXPECT_EQ("TCP not receive data", client->EndReason());

  // The first loop's end does not end the next one.
  Inbox second;
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &second));
  ASSERT_TRUE(second.WaitFor("greeting 2;"));
  EXPECT_EQ("", client->EndReason());
  EXPECT_EQ(0, second.closed);
  client->Close(true);
  EXPECT_EQ(0, second.closed);
}

TEST_F(TcpClientTest, RefusedChunkEndsReceivingWithoutClosedCallback) {
  TcpServer server([](Connection& peer) {
    peer.Write("first");
    peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  Inbox inbox;
  inbox.answer = 1;
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
  ASSERT_TRUE(inbox.WaitFor("first"));
  client->Close(true);
  EXPECT_EQ(0, inbox.closed);
  EXPECT_TRUE(journo::Contains("process buffer failed, tcp used: TcpClientTest"));
}

TEST_F(TcpClientTest, CloseFromInsideACallbackEndsTheThread) {
  TcpServer server([](Connection& peer) {
    peer.Write("data");
    peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  Inbox inbox;
  inbox.onData = [&] { client->Close(false); };
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
  ASSERT_TRUE(inbox.WaitFor("data"));
  EXPECT_EQ(TCP_SEND_NO_SOCKET, SendText(*client.get(), "late"));
  client->Close(true);
  EXPECT_EQ(0, inbox.closed);
}

TEST_F(TcpClientTest, CloseWaitsForARunningCallback) {
  TcpServer server([](Connection& peer) {
    peer.Write("data");
    peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> inCallback{false};
  std::atomic<bool> callbackDone{false};
  Inbox inbox;
  inbox.onData = [&] {
    inCallback = true;
    std::lock_guard<std::mutex> wait(gate);
    callbackDone = true;
  };
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
  while (!inCallback) std::this_thread::yield();
  std::thread closer([&] { client->Close(true); });
  held.unlock();
  closer.join();
  EXPECT_TRUE(callbackDone);
  EXPECT_EQ(0, inbox.closed);
}

// The library's close waits for the library's threads, since the application may unload it
// next: a receive thread counts among them until it has wholly ended, also when its client
// was closed from inside its own callback and its owner's end still runs on it.
TEST_F(TcpClientTest, AReceiveThreadCountsAmongTheLibrarysThreadsUntilItHasEnded) {
  // From here the client's receive thread is the only library thread that can be counted.
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::seconds(20))) << "a library thread runs already";
  TcpServer server([](Connection& peer) {
    peer.Write("data");
    peer.WaitClosed();
  });
  std::promise<void> ownerGoing;
  std::promise<void> letOwnerGo;
  // An owner whose end, on the receive thread, waits until the test lets it go.
  struct Owner : CRefenceWrap<IRefenceInterface> {
    std::promise<void>* going = nullptr;
    std::shared_future<void> letGo;
    ~Owner() override {
      going->set_value();
      letGo.wait();
    }
  };
  auto* owner = new Owner;
  owner->going = &ownerGoing;
  owner->letGo = letOwnerGo.get_future().share();
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  // The thread holds the last reference: it closes its client only once the test has let
  // go of its own (a thread that ended first left the owner's end to the test's thread).
  std::promise<void> released;
  const std::shared_future<void> testLetGo = released.get_future().share();
  Inbox inbox;
  inbox.onData = [&client, testLetGo] {
    testLetGo.wait();
    client->Close(false);
  };
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox, owner));
  owner->Release();
  released.set_value();
  ASSERT_EQ(ownerGoing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::milliseconds(50)));
  letOwnerGo.set_value();
  EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::seconds(20)));
}

TEST_F(TcpClientTest, CallsWithoutAConnectionOrWithBadArguments) {
  auto client = NewClient();
  char buffer[16];
  EXPECT_EQ(TCP_SEND_NO_SOCKET, SendText(*client.get(), "x"));
  EXPECT_EQ(-2, client->Recv(buffer, sizeof buffer));
  EXPECT_EQ(-2, client->RecvTimeout(buffer, sizeof buffer, 0));
  EXPECT_EQ(-1, client->StartTLS());
  EXPECT_EQ(0, client->Connect(nullptr, 1, nullptr));
  EXPECT_EQ(0, client->Connect(u"", 1, nullptr));
  char local[16] = "untouched";
  client->GetLocalIp(local, sizeof local);
  EXPECT_STREQ("untouched", local);

  TcpServer server([](Connection& peer) { peer.WaitClosed(); });
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  EXPECT_EQ(TCP_SEND_BAD_ARGUMENT, client->Send(nullptr, 4));
  EXPECT_EQ(TCP_SEND_BAD_ARGUMENT, client->Send("x", 0));
  EXPECT_EQ(0, client->RecvTimeout(buffer, sizeof buffer, 0));
}

// A write into a connection the peer reset fails and the process goes on, plain or with
// TLS: SIGPIPE keeps its default action here, which would end the test program.
TEST_F(TcpClientTest, SendAfterThePeerResetFailsWithoutEndingTheProcess) {
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    testkit::TcpServerOptions options;
    options.tls = tls;
    TcpServer server(
        [](Connection& peer) {
          if (peer.ReadSome()) peer.Reset();
        },
        options);
    auto client = NewClient();
    ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
    if (tls) {
      ASSERT_EQ(0, client->StartTLS());
    }
    ASSERT_EQ(TCP_SEND_DONE, SendText(*client.get(), "x"));
    char buffer[8];
    // The reset is read first, so that the writes below meet a connection already broken.
    EXPECT_LT(client->Recv(buffer, sizeof buffer), 0);
    const std::string block(64 * 1024, 'x');
    int32_t result = TCP_SEND_DONE;
    for (int i = 0; i < 50 && result == TCP_SEND_DONE; ++i) result = SendText(*client.get(), block);
    EXPECT_EQ(TCP_SEND_FAILED, result);
  }
  std::signal(SIGPIPE, previous);
}

// Address choice: the address resolved now against the one remembered for the domain.
TEST_F(TcpClientTest, ChoosesBetweenTheResolvedAndTheRememberedAddress) {
  TcpServer server([](Connection& peer) { peer.WaitClosed(); });
  struct Case {
    const char* name;
    std::u16string host;
    std::string remembered;  // "" none
    bool useIp;
    int32_t connected;
    std::u16string reached;
    bool useIpAfter;
    std::vector<std::string> logs;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"address_host", u"127.0.0.1", "", false, 1, u"127.0.0.1", false,
       {"auto connect succeed, DNS IP: 127.0.0.1, LAST IP: 127.0.0.1"}, {"failed"}},
      {"address_host_use_ip", u"127.0.0.1", "", true, 1, u"127.0.0.1", true,
       {"use last ip connect succeed, DNS IP: 127.0.0.1, LAST IP: 127.0.0.1"}, {"failed"}},
      {"remembered_fails_dns_works", u"localhost", "127.0.0.2", true, 1, u"127.0.0.1", true,
       {"use last ip connect failed, DNS IP: 127.0.0.1, LAST IP: 127.0.0.2",
        "auto connect succeed, DNS IP: 127.0.0.1, LAST IP: 127.0.0.2"},
       {}},
      {"dns_first", u"localhost", "127.0.0.2", false, 1, u"127.0.0.1", false,
       {"auto connect succeed, DNS IP: 127.0.0.1, LAST IP: 127.0.0.2"}, {"use last ip"}},
      {"unresolvable_uses_remembered", u"nothing.invalid", "127.0.0.1", false, 1, u"127.0.0.1", true,
       {"Host IP is null.", "use last ip connect succeed, DNS IP: , LAST IP: 127.0.0.1"}, {}},
      {"nothing_to_try", u"nothing.invalid", "", false, 0, u"", false, {"Host IP is null.", "Local IP is null."}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    urlatlas::Reset();
    journo::ClearRecent();
    ADDRA_SetUseIPConnect(c.useIp ? 1 : 0);
    if (!c.remembered.empty()) ADDRA_SetDnsHostIP(c.host.c_str(), qv::Utf8ToUtf16(c.remembered).c_str());
    auto client = NewClient();
    EXPECT_EQ(c.connected, client->Connect(c.host.c_str(), server.Port(), nullptr));
    EXPECT_EQ(c.reached, client->ConnectedIp());
    EXPECT_EQ(c.useIpAfter, ADDRA_IsUseIPConnect() != 0);
    for (const auto& line : c.logs) EXPECT_TRUE(journo::Contains(line)) << line;
    for (const auto& piece : c.absent) EXPECT_FALSE(journo::Contains(piece)) << piece;
  }
}

TEST_F(TcpClientTest, EqualAddressesMakeOneAttempt) {
  RefusingPort refusing;
  ADDRA_SetUseIPConnect(1);
  ADDRA_SetDnsHostIP(u"localhost", u"127.0.0.1");
  auto client = NewClient();
  EXPECT_EQ(0, client->Connect(u"localhost", refusing.Port(), nullptr));
  EXPECT_TRUE(journo::Contains("use last ip connect failed, DNS IP: 127.0.0.1, LAST IP: 127.0.0.1"));
  EXPECT_FALSE(journo::Contains("auto connect"));
  int attempts = 0;
  for (const auto& line : journo::RecentLines()) attempts += line.text.find("Tcp connect failed") != std::string::npos;
  EXPECT_EQ(1, attempts);
}

// A target behind the proxies: answers "ping" with "pong", or speaks first.
struct Target {
  explicit Target(bool speaksFirst = false)
      : server([speaksFirst](Connection& peer) {
          if (speaksFirst) peer.Write("hello from target;");
          if (peer.ReadUntil("ping")) peer.Write("pong");
          peer.WaitClosed();
        }) {}
  TcpServer server;
};

NWOS_ProxyInfo ProxyRecord(int32_t kind, uint16_t port, const std::string& user = {}, const std::string& password = {}) {
  NWOS_ProxyInfo proxy{};
  proxy.nProxyType = kind;
  SetWide(proxy.szHost, 100, "127.0.0.1");
  proxy.nPort = port;
  if (!user.empty() || !password.empty()) {
    proxy.nAuth = 1;
    SetWide(proxy.szUser, 100, user);
    SetWide(proxy.szPassword, 100, password);
  }
  return proxy;
}

// Connects through the proxy; when connected, checks the tunnel carries bytes both ways.
int32_t ConnectThrough(const NWOS_ProxyInfo& proxy, uint16_t targetPort, const std::string& greeting = {}) {
  auto client = NewClient();
  const int32_t connected = client->Connect(u"127.0.0.1", targetPort, &proxy);
  if (connected != 1) return connected;
  if (!greeting.empty()) {
    EXPECT_EQ(greeting, ReadExactly(*client.get(), greeting.size()));
  }
  EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "ping"));
  EXPECT_EQ("pong", ReadExactly(*client.get(), 4));
  return connected;
}

TEST_F(TcpClientTest, HttpProxyTunnels) {
  using testkit::HttpProxyOptions;
  struct Case {
    const char* name;
    int32_t kind;
    HttpProxyOptions options;
    std::string user;
    std::string password;
    bool speaksFirst;
    int32_t connected;
    bool authorized;
  };
  auto with = [](auto edit) {
    HttpProxyOptions o;
    edit(o);
    return o;
  };
  const Case cases[] = {
      {"system_proxy", 2, {}, "", "", false, 1, false},
      {"own_proxy", 1, {}, "", "", false, 1, false},
      {"credentials", 2, with([](HttpProxyOptions& o) { o.credentials = testkit::ProxyCredentials{"alice", "s3cret"}; }),
       "alice", "s3cret", false, 1, true},
      {"credentials_missing", 2,
       with([](HttpProxyOptions& o) { o.credentials = testkit::ProxyCredentials{"alice", "s3cret"}; }), "", "", false,
       0, false},
      {"refused", 2, with([](HttpProxyOptions& o) { o.forcedStatus = 403; }), "", "", false, 0, false},
      {"http_10_reply", 2, with([](HttpProxyOptions& o) { o.replyVersion = 10; }), "", "", false, 1, false},
      {"reply_in_pieces", 2, with([](HttpProxyOptions& o) { o.splitReplies = true; }), "", "", false, 1, false},
      {"target_bytes_behind_reply", 2, with([](HttpProxyOptions& o) { o.coalesceTargetGreeting = true; }), "", "",
       true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target(c.speaksFirst);
    testkit::HttpConnectProxy proxy(c.options);
    const NWOS_ProxyInfo record = ProxyRecord(c.kind, proxy.Port(), c.user, c.password);
    EXPECT_EQ(c.connected, ConnectThrough(record, target.server.Port(), c.speaksFirst ? "hello from target;" : ""));
    const auto requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ("CONNECT", requests.back().method);
    EXPECT_EQ("127.0.0.1:" + std::to_string(target.server.Port()), requests.back().target);
    bool sentCredentials = false;
    for (const auto& [name, value] : requests.back().headers) {
      if (name == "Proxy-Authorization") sentCredentials = value == "Basic YWxpY2U6czNjcmV0";
    }
    EXPECT_EQ(c.authorized, sentCredentials);
  }
}

TEST_F(TcpClientTest, Socks5ProxyTunnels) {
  using testkit::Socks5Options;
  struct Case {
    const char* name;
    Socks5Options options;
    std::string user;
    std::string password;
    bool speaksFirst;
    int32_t connected;
    bool loginSent;
  };
  auto with = [](auto edit) {
    Socks5Options o;
    edit(o);
    return o;
  };
  const auto demand = [](Socks5Options& o) { o.credentials = testkit::ProxyCredentials{"bob", "pa55"}; };
  const Case cases[] = {
      {"open", {}, "", "", false, 1, false},
      {"login", with(demand), "bob", "pa55", false, 1, true},
      {"wrong_password", with(demand), "bob", "nope", false, 0, true},
      {"login_not_configured", with(demand), "", "", false, 0, false},
      {"login_configured_but_not_asked", {}, "bob", "pa55", false, 1, false},
      {"no_acceptable_method", with([](Socks5Options& o) { o.forcedMethod = 0xFF; }), "", "", false, 0, false},
      {"connect_refused", with([](Socks5Options& o) { o.forcedReply = 5; }), "", "", false, 0, false},
      {"replies_in_pieces", with([](Socks5Options& o) { o.splitReplies = true; }), "", "", false, 1, false},
      {"target_bytes_behind_reply", with([](Socks5Options& o) { o.coalesceTargetGreeting = true; }), "", "", true, 1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target(c.speaksFirst);
    testkit::Socks5Proxy proxy(c.options);
    const NWOS_ProxyInfo record = ProxyRecord(3, proxy.Port(), c.user, c.password);
    EXPECT_EQ(c.connected, ConnectThrough(record, target.server.Port(), c.speaksFirst ? "hello from target;" : ""));
    const auto requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(std::string("\x05\x02\x00\x02", 4), requests.back().greeting);
    EXPECT_EQ(c.loginSent, requests.back().login.has_value());
    if (c.connected == 1) {
      EXPECT_EQ(1, requests.back().addressType);
      EXPECT_EQ("127.0.0.1", requests.back().host);
      EXPECT_EQ(target.server.Port(), requests.back().port);
    }
  }
}

TEST_F(TcpClientTest, Socks5CredentialsThatDoNotFitAreRefusedBeforeConnecting) {
  testkit::Socks5Proxy proxy;
  Target target;
  // 90 characters of three UTF-8 bytes each: 270 bytes, more than one length byte holds.
  std::string longName;
  for (int i = 0; i < 90; ++i) longName += "\xE4\xB8\xAD";
  const NWOS_ProxyInfo record = ProxyRecord(3, proxy.Port(), longName, "pw");
  auto client = NewClient();
  EXPECT_EQ(0, client->Connect(u"127.0.0.1", target.server.Port(), &record));
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(TcpClientTest, UnsupportedProxyKindsFail) {
  Target target;
  for (int32_t kind : {4, 5, -1}) {
    SCOPED_TRACE(kind);
    const NWOS_ProxyInfo record = ProxyRecord(kind, target.server.Port());
    auto client = NewClient();
    EXPECT_EQ(0, client->Connect(u"127.0.0.1", target.server.Port(), &record));
    char buffer[4];
    EXPECT_EQ(-2, client->Recv(buffer, sizeof buffer));
  }
  EXPECT_EQ(0u, target.server.AcceptedCount());
}

// STARTTLS over a line protocol: "starttls" is answered with "proceed", then TLS.
TEST_F(TcpClientTest, TlsVerifiesTheServer) {
  struct Case {
    const char* name;
    std::u16string host;
    bool otherName;  // the server's certificate names another host
    bool trustCa;
    bool allowInsecure;
    bool secured;
  };
  const Case cases[] = {
      {"by_address", u"127.0.0.1", false, true, false, true},
      {"by_name", u"localhost", false, true, false, true},
      {"untrusted_ca", u"localhost", false, false, false, false},
      {"wrong_name", u"localhost", true, true, false, false},
      {"wrong_address", u"127.0.0.1", true, true, false, false},
      {"relaxed_for_test_servers", u"localhost", true, false, true, true},
  };
  testkit::CertRequest other;
  other.commonName = "other.example";
  other.dnsNames = {"other.example"};
  other.ipAddresses = {"10.9.8.7"};
  const testkit::ServerCert otherCert = TestCA::Shared().Issue(other);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings settings;
    if (c.trustCa) settings.caFile = TestCA::Shared().CaPemPath().string();
    settings.allowInsecure = c.allowInsecure;
    NWO_SetTlsSettings(settings);
    testkit::TcpServerOptions options;
    if (c.otherName) options.cert = otherCert;
    TcpServer server(
        [](Connection& peer) {
          if (!peer.ReadUntil("starttls\n") || !peer.Write("proceed\n") || !peer.StartTls()) return;
          if (peer.ReadUntil("secret\n")) peer.Write("ok\n");
        },
        options);
    auto client = NewClient();
    ASSERT_EQ(1, client->Connect(c.host.c_str(), server.Port(), nullptr));
    EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "starttls\n"));
    EXPECT_EQ("proceed\n", ReadExactly(*client.get(), 8));
    const int32_t result = client->StartTLS();
    EXPECT_EQ(c.secured, result == 0) << result;
    EXPECT_EQ(c.secured, client->IsTlsActive());
    if (c.secured) {
      EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "secret\n"));
      EXPECT_EQ("ok\n", ReadExactly(*client.get(), 3));
    }
  }
}

// A server's second "proceed" on a secured stream asks a second handshake of the client. It is
// refused: made, it would go out in clear under the first's records and drop what the first
// wrote from the stream's count, so that the messages noted after it would seem to end before
// those noted ahead of it. The secured stream goes on as it was.
TEST_F(TcpClientTest, ASecondTlsStartOnASecuredStreamIsRefusedAndItsCountStays) {
  TcpServer server([](Connection& peer) {
    if (!peer.ReadUntil("starttls\n") || !peer.Write("proceed\n") || !peer.StartTls()) return;
    if (peer.ReadUntil("after\n")) peer.Write("ok\n");
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
  ASSERT_EQ(TCP_SEND_DONE, SendText(*client.get(), "starttls\n"));
  ASSERT_EQ("proceed\n", ReadExactly(*client.get(), 8));
  ASSERT_EQ(0, client->StartTLS());
  ASSERT_EQ(TCP_SEND_DONE, SendText(*client.get(), std::string(16 * 1024, 'a')));
  const uint64_t end = client->HandedBytes();
  EXPECT_NE(0, client->StartTLS());
  EXPECT_EQ(client->HandedBytes(), end) << "the stream's count went back";
  EXPECT_TRUE(client->IsTlsActive());
  EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "after\n"));
  EXPECT_EQ("ok\n", ReadExactly(*client.get(), 3)) << "the secured stream did not go on";
  EXPECT_GT(client->HandedBytes(), end);
}

// A reconnection resumes the session its server gave the connection before, and only
// that server's, and only while the settings that checked it hold.
TEST_F(TcpClientTest, TlsResumesTheLastSessionOfTheSameServerOnly) {
  const auto line = [](Connection& peer) {
    if (!peer.ReadUntil("starttls\n") || !peer.Write("proceed\n") || !peer.StartTls()) return;
    while (peer.ReadUntil("ping\n"))
      if (!peer.Write("pong\n")) return;
  };
  TcpServer first(line);
  TcpServer second(line);
  testkit::TcpServerOptions tls12;
  tls12.maxTlsVersion = TLS1_2_VERSION;
  TcpServer older(line, tls12);
  // One secured exchange; the reply comes after the server's session tickets, so they have
  // been read once it arrives. Whether the handshake resumed, by the client's log.
  const auto secure = [](uint16_t port) {
    journo::ClearRecent();
    auto client = NewClient();
    EXPECT_EQ(1, client->Connect(u"localhost", port, nullptr));
    EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "starttls\n"));
    EXPECT_EQ("proceed\n", ReadExactly(*client.get(), 8));
    EXPECT_EQ(0, client->StartTLS());
    EXPECT_EQ(TCP_SEND_DONE, SendText(*client.get(), "ping\n"));
    EXPECT_EQ("pong\n", ReadExactly(*client.get(), 5));
    client->Close(true);
    bool resumed = false;
    for (const journo::Line& logged : journo::RecentLines())
      resumed = resumed || logged.text.find("TLS session resumed") != std::string::npos;
    return resumed;
  };
  TlsSettings other;
  other.caFile = TestCA::Shared().CaPemPath().string();
  other.allowInsecure = true;
  struct Step {
    const char* name;
    TcpServer* server;
    bool changeSettings;
    bool resumed;
  };
  const Step steps[] = {
      {"first_contact", &first, false, false},
      {"again", &first, false, true},
      {"another_server", &second, false, false},
      {"the_first_again", &first, false, true},
      {"other_settings", &first, true, false},
      {"again_under_them", &first, false, true},
      // TLS 1.2 gives a resumed connection no new session: the kept one must outlast it.
      {"tls12_first_contact", &older, false, false},
      {"tls12_again", &older, false, true},
      {"tls12_once_more", &older, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.changeSettings) NWO_SetTlsSettings(other);
    EXPECT_EQ(step.resumed, secure(step.server->Port()));
  }
}

TEST_F(TcpClientTest, TlsCarriesConcurrentSendsAndReceivesIntact) {
  testkit::TcpServerOptions options;
  options.tls = true;
  TcpServer server(
      [](Connection& peer) {
        while (auto bytes = peer.ReadSome()) {
          if (!peer.Write(*bytes)) return;
        }
      },
      options);
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
  ASSERT_EQ(0, client->StartTLS());
  Inbox inbox;
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
  std::string sent;
  for (int i = 0; sent.size() < 400000; ++i) sent += "<message id='" + std::to_string(i) + "'><body>payload</body></message>";
  // The echo comes back on the receive thread while this thread is still sending.
  for (size_t at = 0; at < sent.size(); at += 1500) {
    const auto length = static_cast<int32_t>(std::min<size_t>(1500, sent.size() - at));
    ASSERT_EQ(TCP_SEND_DONE, client->Send(sent.data() + at, length));
  }
  ASSERT_TRUE(inbox.WaitSize(sent.size()));
  client->Close(true);
  std::lock_guard<std::mutex> lock(inbox.mutex);
  EXPECT_EQ(sent, inbox.data);
}

// A connect step against a peer that misbehaves, run on a thread of its own so that a step
// that never ends fails the test instead of hanging it: the client is closed after the
// bound, which ends any wait on its socket.
struct BoundedStep {
  int32_t result = -100;
  std::chrono::milliseconds took{0};
  bool inTime = false;
};

BoundedStep RunBounded(CTcpClient& client, std::chrono::seconds bound, std::function<int32_t()> step) {
  const auto started = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] { return step(); });
  BoundedStep out;
  out.inTime = done.wait_for(bound) == std::future_status::ready;
  if (!out.inTime) client.Close(true);
  out.result = done.get();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return out;
}

// The TLS handshake ends within the time a connect gets, whether the server says nothing
// or hands its bytes over one a second, directly or through a proxy's tunnel; a prompt
// server is not hurt by the limit. The cases run side by side.
TEST_F(TcpClientTest, TlsHandshakeEndsWithinTheConnectWaitAgainstHostilePeers) {
  testkit::TcpServerOptions tlsOptions;
  tlsOptions.tls = true;
  TcpServer tlsServer([](Connection& peer) { peer.WaitClosed(); }, tlsOptions);
  testkit::SilentServer silent;
  testkit::HostileRelay trickling(tlsServer.Port(), {std::chrono::milliseconds(1000)});
  testkit::HttpConnectProxy http;
  testkit::Socks5Proxy socks;
  struct Case {
    const char* name;
    uint16_t port;
    bool secured;
    int32_t proxyKind = 0;  // 0 none, 2 HTTP CONNECT, 3 SOCKS5
    uint16_t proxyPort = 0;
  };
  const Case cases[] = {
      {"silent", silent.Port(), false},
      {"one_byte_a_second", trickling.Port(), false},
      {"prompt", tlsServer.Port(), true},
      {"silent_through_http_proxy", silent.Port(), false, 2, http.Port()},
      {"silent_through_socks5_proxy", silent.Port(), false, 3, socks.Port()},
      {"one_byte_a_second_through_socks5_proxy", trickling.Port(), false, 3, socks.Port()},
  };
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      SCOPED_TRACE(c.name);
      auto client = NewClient();
      const NWOS_ProxyInfo record = ProxyRecord(c.proxyKind, c.proxyPort);
      const std::u16string host = c.proxyKind ? u"127.0.0.1" : u"localhost";
      ASSERT_EQ(1, client->Connect(host.c_str(), c.port, c.proxyKind ? &record : nullptr));
      const BoundedStep step = RunBounded(*client.get(), std::chrono::seconds(30), [&] { return client->StartTLS(); });
      EXPECT_TRUE(step.inTime) << step.took.count() << " ms";
      EXPECT_EQ(c.secured, step.result == 0) << step.result;
      EXPECT_EQ(c.secured, client->IsTlsActive());
      const auto closing = std::chrono::steady_clock::now();
      client->Close(true);
      EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
    }));
  }
  for (auto& run : runs) run.get();
  EXPECT_TRUE(journo::Contains("TLS handshake not done within 5000 ms"));
}

// Proxies that accept and say nothing, or hand their replies over one byte every two
// seconds: the connect fails within the proxies' waits. The cases run side by side.
TEST_F(TcpClientTest, ProxyHandshakesEndWithinTheirWaitsAgainstHostileProxies) {
  Target target;
  testkit::SilentServer silent;
  testkit::HttpConnectProxy http;
  testkit::Socks5Proxy socks;
  const testkit::HostileRelayOptions slow{std::chrono::milliseconds(2000)};
  testkit::HostileRelay slowHttp(http.Port(), slow);
  testkit::HostileRelay slowSocks(socks.Port(), slow);
  struct Case {
    const char* name;
    int32_t kind;
    uint16_t port;
  };
  const Case cases[] = {
      {"silent_http", 2, silent.Port()},
      {"silent_socks5", 3, silent.Port()},
      {"slow_http", 2, slowHttp.Port()},
      {"slow_socks5", 3, slowSocks.Port()},
  };
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      SCOPED_TRACE(c.name);
      const NWOS_ProxyInfo record = ProxyRecord(c.kind, c.port);
      auto client = NewClient();
      const BoundedStep step = RunBounded(*client.get(), std::chrono::seconds(40), [&] {
        return client->Connect(u"127.0.0.1", target.server.Port(), &record);
      });
      EXPECT_TRUE(step.inTime) << step.took.count() << " ms";
      EXPECT_EQ(0, step.result);
    }));
  }
  for (auto& run : runs) run.get();
  // The slow proxies did get their requests: it was their replies that were too slow.
  EXPECT_EQ(1u, http.Requests().size());
  EXPECT_EQ(1u, socks.Requests().size());
}

// A peer whose text never ends a piece of the stream (no chunk ends a tag): what the
// receive thread holds back for its log stays bounded while tens of megabytes pass.
TEST_F(TcpClientTest, TextHeldForTheLogStaysBoundedWhenNoChunkEndsAPiece) {
  constexpr size_t kTotal = 40u << 20;
  struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    size_t received = 0;
    size_t peakHeap = 0;
    static int32_t OnData(const char*, int32_t length, void* user) {
      auto* self = static_cast<Counter*>(user);
      const size_t heap = testkit::HeapBytesInUse();
      std::lock_guard<std::mutex> lock(self->mutex);
      self->received += static_cast<size_t>(length);
      self->peakHeap = std::max(self->peakHeap, heap);
      self->changed.notify_all();
      return 0;
    }
    static void OnClosed(void*) {}
  } counter;
  TcpServer server([](Connection& peer) {
    const std::string text(1 << 16, 'a');
    for (size_t sent = 0; sent < kTotal; sent += text.size())
      if (!peer.Write(text)) return;
    peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  const size_t before = testkit::HeapBytesInUse();
  ASSERT_TRUE(client->StartRecvData(&Counter::OnData, &Counter::OnClosed, &counter));
  {
    std::unique_lock<std::mutex> lock(counter.mutex);
    ASSERT_TRUE(counter.changed.wait_for(lock, std::chrono::seconds(120), [&] { return counter.received >= kTotal; }));
  }
  client->Close(true);
  EXPECT_LT(counter.peakHeap - std::min(counter.peakHeap, before), size_t(16) << 20);
}

// What the receive thread logs of the received text: a chunk that ends a piece is logged
// with the text held back before it, masked, under the socket's number.
TEST_F(TcpClientTest, LogsTheReceivedTextMaskedOnceAChunkEndsAPiece) {
  Inbox inbox;
  TcpServer server([&](Connection& peer) {
    // Each write waits until the one before it has arrived, so each is a chunk of its own.
    if (!peer.Write("<message to='a@b'><body>secret") || !inbox.WaitFor("secret")) return;
    if (!peer.Write(" words</body></message>") || !inbox.WaitFor("</message>")) return;
    if (peer.Write("<iq type='result' id='7'/>")) peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
  // Each chunk is logged before the callback hears of it.
  ASSERT_TRUE(inbox.WaitFor("<iq type='result' id='7'/>"));
  const std::string socket = "[SOCK: " + std::to_string(client->SocketNumber()) + "] ";
  client->Close(true);
  std::vector<std::string> logged;
  for (const journo::Line& line : journo::RecentLines())
    if (line.category == "es2client") logged.push_back(line.text.substr(line.text.find("]-[") + 2));
  EXPECT_EQ(logged, (std::vector<std::string>{socket + "<message to='a@b'><body>***</body></message>",
                                              socket + "<iq type='result' id='7'/>"}));
}

// A TLS server whose records the test lays out: the handshake runs over memory buffers on a
// plain connection, and what it encrypts reaches the connection only when the test writes
// it, so that several records go out in one write, or one record in pieces.
class RecordServer {
 public:
  explicit RecordServer(Connection& peer) : m_peer(peer) {}
  ~RecordServer() {
    if (m_tls) SSL_free(m_tls);
    if (m_context) SSL_CTX_free(m_context);
  }

  bool Handshake() {
    const testkit::ServerCert& cert = TestCA::Shared().LocalhostCert();
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context || !Use(cert)) return false;
    SSL_CTX_set_num_tickets(m_context, 0);
    m_tls = SSL_new(m_context);
    if (!m_tls) return false;
    SSL_set_bio(m_tls, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(m_tls);
    for (;;) {
      const int result = SSL_do_handshake(m_tls);
      const std::string out = Encrypted();
      if (!out.empty() && !m_peer.Write(out)) return false;
      if (result == 1) return true;
      if (SSL_get_error(m_tls, result) != SSL_ERROR_WANT_READ) return false;
      const auto in = m_peer.ReadSome();
      if (!in || BIO_write(SSL_get_rbio(m_tls), in->data(), static_cast<int>(in->size())) <= 0) return false;
    }
  }
  // One record for each piece, as they go on the wire.
  std::string Records(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) SSL_write(m_tls, piece.data(), static_cast<int>(piece.size()));
    return Encrypted();
  }

 private:
  bool Use(const testkit::ServerCert& cert) {
    BIO* certText = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    BIO* keyText = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    X509* leaf = certText ? PEM_read_bio_X509(certText, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyText ? PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr) : nullptr;
    const bool used = leaf && key && SSL_CTX_use_certificate(m_context, leaf) == 1 &&
                      SSL_CTX_use_PrivateKey(m_context, key) == 1;
    X509_free(leaf);
    EVP_PKEY_free(key);
    BIO_free(certText);
    BIO_free(keyText);
    return used;
  }
  std::string Encrypted() {
    std::string out;
    char chunk[16384];
    int n;
    while ((n = BIO_read(SSL_get_wbio(m_tls), chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
  }

  Connection& m_peer;
  SSL_CTX* m_context = nullptr;
  SSL* m_tls = nullptr;
};

// Records that arrive together are read together: a timed receive hands over each of them
// at once, though the socket shows nothing more once the first was read.
TEST_F(TcpClientTest, TimedReceivesHandOverTlsRecordsThatArrivedTogether) {
  std::promise<bool> handshaken;
  TcpServer server([&](Connection& peer) {
    RecordServer tls(peer);
    const bool secured = tls.Handshake();
    handshaken.set_value(secured);
    if (!secured || !peer.Write(tls.Records({"first", "second", "third"}))) return;
    peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
  ASSERT_EQ(0, client->StartTLS());
  ASSERT_TRUE(handshaken.get_future().get());
  std::string received;
  char buffer[64];
  for (int record = 0; record < 3; ++record) {
    const int32_t n = client->RecvTimeout(buffer, sizeof buffer, 5);
    ASSERT_GT(n, 0) << "record " << record << " after \"" << received << "\"";
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, "firstsecondthird");
}

// A record whose rest has not come yet is not data: a timed receive ends with its time,
// and hands the record over once the rest has come.
TEST_F(TcpClientTest, TimedReceiveEndsWithItsTimeWhileARecordIsIncomplete) {
  std::promise<bool> handshaken;
  std::promise<void> sendRest;
  TcpServer server([&](Connection& peer) {
    RecordServer tls(peer);
    const bool secured = tls.Handshake();
    handshaken.set_value(secured);
    if (!secured) return;
    const std::string first = tls.Records({"first"});
    const std::string second = tls.Records({"second"});
    if (!peer.Write(first + second.substr(0, second.size() / 2))) return;
    sendRest.get_future().wait();
    if (!peer.Write(second.substr(second.size() / 2))) return;
    peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
  ASSERT_EQ(0, client->StartTLS());
  ASSERT_TRUE(handshaken.get_future().get());
  char buffer[64];
  const BoundedStep first = RunBounded(*client.get(), std::chrono::seconds(30),
                                       [&] { return client->RecvTimeout(buffer, sizeof buffer, 5); });
  ASSERT_EQ(std::string(buffer, static_cast<size_t>(std::max(first.result, 0))), "first");
  const BoundedStep waiting = RunBounded(*client.get(), std::chrono::seconds(30),
                                         [&] { return client->RecvTimeout(buffer, sizeof buffer, 1); });
  sendRest.set_value();
  ASSERT_TRUE(waiting.inTime) << "the timed receive waited for the record's rest";
  EXPECT_EQ(waiting.result, 0);
  const BoundedStep second = RunBounded(*client.get(), std::chrono::seconds(30),
                                        [&] { return client->RecvTimeout(buffer, sizeof buffer, 10); });
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(second.result, 0))), "second");
}

// The receive thread hands over every record the server sent, however they were laid out
// on the wire, with no further traffic to wake it.
TEST_F(TcpClientTest, ReceiveThreadDeliversEveryTlsRecordWithoutFurtherTraffic) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    size_t writes;  // the records' bytes go out in this many writes of equal size
  };
  std::vector<std::string> stanzas;
  for (int i = 0; i < 300; ++i) stanzas.push_back("<message id='" + std::to_string(i) + "'><body>b</body></message>");
  std::vector<std::string> full;
  for (int i = 0; i < 9; ++i) full.push_back(std::string(16384, static_cast<char>('a' + i)));
  const Case cases[] = {
      {"small records in one write", stanzas, 1},
      {"full records, more than a read takes, in one write", full, 1},
      {"records split across writes", full, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox inbox;
    std::string sent;
    for (const std::string& record : c.records) sent += record;
    TcpServer server([&](Connection& peer) {
      RecordServer tls(peer);
      if (!tls.Handshake()) return;
      const std::string wire = tls.Records(c.records);
      const size_t piece = (wire.size() + c.writes - 1) / c.writes;
      for (size_t at = 0; at < wire.size(); at += piece)
        if (!peer.Write(std::string_view(wire).substr(at, piece))) return;
      peer.WaitClosed();
    });
    auto client = NewClient();
    ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
    ASSERT_EQ(0, client->StartTLS());
    ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
    EXPECT_TRUE(inbox.WaitSize(sent.size()));
    client->Close(true);
    std::lock_guard<std::mutex> lock(inbox.mutex);
    EXPECT_EQ(inbox.data.size(), sent.size());
    EXPECT_TRUE(inbox.data == sent);
  }
}

// eimtest.ini in a folder of its own, made the application folder while it lives.
class TestIni {
 public:
  explicit TestIni(const std::string& text) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tcp-ini-XXXXXX").string();
    EXPECT_NE(nullptr, mkdtemp(pattern.data()));
    m_folder = pattern;
    std::ofstream(m_folder / "eimtest.ini") << text;
    setenv("QV_APP_DIR", m_folder.c_str(), 1);
    NWO_ReloadTlsSettings();
  }
  ~TestIni() {
    unsetenv("QV_APP_DIR");
    NWO_ReloadTlsSettings();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

 private:
  std::filesystem::path m_folder;
};

TEST_F(TcpClientTest, TlsSettingsComeFromTheTestIni) {
  struct Case {
    std::string ini;
    std::string caFile;
    bool insecure;
    bool plainFallback;
  };
  const std::string ca = TestCA::Shared().CaPemPath().string();
  const Case cases[] = {
      {"", "", false, false},
      {"[TLS]\nca_file=" + ca + "\n", ca, false, false},
      {"[tls]\nallow_insecure=1\nallow_plain_fallback=1\n", "", true, true},
      {"[TLS]\nallow_insecure=0\n[SERVER]\nallow_plain_fallback=1\n", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    TestIni ini(c.ini);
    const TlsSettings settings = NWO_GetTlsSettings();
    EXPECT_EQ(c.caFile, settings.caFile);
    EXPECT_EQ(c.insecure, settings.allowInsecure);
    EXPECT_EQ(c.plainFallback, settings.allowPlainFallback);
  }
  // The CA file named there is trusted for the handshake.
  TestIni ini("[TLS]\nca_file=" + ca + "\n");
  testkit::TcpServerOptions options;
  options.tls = true;
  TcpServer server([](Connection& peer) { peer.WaitClosed(); }, options);
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
  EXPECT_EQ(0, client->StartTLS());
}

// The readers of the proxies' replies over the bytes received so far: the head's length,
// 0 while more must arrive, -1 for a refusal.
// A peer that stops reading: a send with a time limit fails within that limit once the
// connection takes nothing more, plain or under TLS, instead of blocking in the bytes that
// did not fit.
TEST_F(TcpClientTest, SendWithATimeLimitFailsWithinItWhenThePeerStopsReading) {
  struct Case {
    const char* name;
    bool tls;
  } cases[] = {{"plain", false}, {"tls", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TcpServerOptions options;
    options.tls = c.tls;
    TcpServer server(
        [](Connection& peer) {
          peer.SetTimeLimit(testkit::kNoLimit);
          peer.WaitClosed();
        },
        options);
    testkit::HostileRelay relay(server.Port());
    auto client = NewClient();
    ASSERT_EQ(1, client->Connect(u"localhost", relay.Port(), nullptr));
    if (c.tls) {
      ASSERT_EQ(0, client->StartTLS());
    }
    relay.StopReading();
    const std::string block(256 * 1024, 'x');
    std::chrono::milliseconds longest{0};
    const BoundedStep step = RunBounded(*client.get(), std::chrono::seconds(90), [&] {
      // At most 1 GiB: the buffers between the two hold a few MiB.
      for (int i = 0; i < 4096; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const int32_t result = client->SendTimeout(block.data(), static_cast<int32_t>(block.size()), 2);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - began));
        if (result != TCP_SEND_DONE) return result;
      }
      return static_cast<int32_t>(TCP_SEND_DONE);
    });
    EXPECT_TRUE(step.inTime) << step.took.count() << " ms";
    EXPECT_EQ(TCP_SEND_FAILED, step.result);
    EXPECT_LT(longest, std::chrono::seconds(15));
    client->Close(false);
  }
}

// A close that may wait gives up on a callback of the receive thread that does not end,
// and leaves the thread to end by itself; a close from inside the callback never waits for
// it.
TEST_F(TcpClientTest, PatientCloseGivesUpOnACallbackThatDoesNotEnd) {
  TcpServer server([](Connection& peer) {
    peer.Write("data");
    peer.WaitClosed();
  });
  auto client = NewClient();
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inCallback{false};
  Inbox inbox;
  inbox.onData = [&] {
    inCallback = true;
    released.wait_for(std::chrono::seconds(120));
  };
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &inbox));
  while (!inCallback) std::this_thread::yield();
  auto closing = std::async(std::launch::async, [&] { client->Close(true); });
  const bool returned = closing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  closing.get();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(journo::Contains("callback did not end in time"));
  // The thread still uses the inbox once the callback returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!client->ReceiveEnded() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(client->ReceiveEnded());

  // Closed from inside its own callback, it returns at once.
  ASSERT_EQ(1, client->Connect(u"127.0.0.1", server.Port(), nullptr));
  Inbox again;
  std::chrono::milliseconds took{0};
  again.onData = [&] {
    const auto began = std::chrono::steady_clock::now();
    client->Close(true);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  };
  ASSERT_TRUE(client->StartRecvData(&Inbox::OnData, &Inbox::OnClosed, &again));
  ASSERT_TRUE(again.WaitFor("data"));
  client->Close(true);
  EXPECT_LT(took, std::chrono::seconds(4));
}

// A name lookup that never ends (a name server that does not answer): the connect gives
// up within its wait, and the lookup is left to end by itself.
struct HangingLookups {
  static std::string Resolve(const std::string&) {
    std::unique_lock<std::mutex> hold(mutex);
    ++started;
    changed.notify_all();
    changed.wait_for(hold, std::chrono::seconds(120), [] { return released; });
    return "127.0.0.1";
  }
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool released = false;
  static inline int started = 0;
};

TEST_F(TcpClientTest, ConnectGivesUpOnANameWhoseLookupDoesNotEnd) {
  // Each case waits out the lookup's bound: 2 s instead of 5 s.
  const TestIni ini{"[TEST]\ntcp_connect_wait_ms=2000\n"};
  TcpServer server([](Connection& peer) { peer.WaitClosed(); });
  testkit::HttpConnectProxy http;
  CTcpClient::SetResolver(&HangingLookups::Resolve);
  struct Case {
    const char* name;
    int32_t proxyKind;
  } cases[] = {{"direct", 0}, {"proxy named by a host name", 2}};
  std::vector<bool> returned;
  for (const Case& c : cases) {
    auto client = NewClient();
    NWOS_ProxyInfo proxy = ProxyRecord(c.proxyKind, http.Port());
    SetWide(proxy.szHost, 100, "proxy.example");
    const std::u16string host = c.proxyKind ? u"127.0.0.1" : u"slow.example";
    auto connecting = std::async(std::launch::async, [&] {
      return client->Connect(host.c_str(), server.Port(), c.proxyKind ? &proxy : nullptr);
    });
    returned.push_back(connecting.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
    if (!returned.back()) {
      std::lock_guard<std::mutex> hold(HangingLookups::mutex);
      HangingLookups::released = true;
      HangingLookups::changed.notify_all();
    }
    EXPECT_EQ(0, connecting.get()) << c.name;
  }
  {
    std::lock_guard<std::mutex> hold(HangingLookups::mutex);
    EXPECT_EQ(HangingLookups::started, 2);
    HangingLookups::released = true;
    HangingLookups::changed.notify_all();
  }
  CTcpClient::SetResolver(nullptr);
  EXPECT_EQ(returned, (std::vector<bool>{true, true}));
}

TEST(ProxyReplyReaders, HttpConnectHead) {
  const struct {
    std::string received;
    int64_t length;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy\r\n\r\n", 63},
      {"HTTP/1.1 200\r\n\r\n<stream:stream>", 16},
      {"HTTP/1.0 200 OK\r\n", 0},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", -1},
      {"SSH-2.0\r\n\r\n", -1},
      // A status that only the bytes behind the head would make: refused however they arrive.
      {"HTTP/\r\n\r\n200", -1},
      {"HTTP/1.0 20\r\n\r\n0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(c.length, TCP_HttpProxyReplyLength(c.received));
  }
}

TEST(ProxyReplyReaders, Socks5ConnectReply) {
  const struct {
    std::string received;
    int64_t length;
    size_t need;
  } cases[] = {
      {std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10), 10, 10},
      {std::string("\x05\x00\x00\x01\x7f", 5), 0, 10},
      {std::string("\x05\x00\x00", 3), 0, 4},
      {std::string("\x05\x00\x00\x03", 4), 0, 5},
      {std::string("\x05\x00\x00\x03\x09localhost\x1f\x90tunnel", 22), 16, 16},
      {std::string("\x05\x00\x00\x04", 4), 0, 22},
      {std::string("\x05\x05\x00\x01", 4), -1, 4},
      {std::string("\x05\x00\x00\x07", 4), -1, 4},
  };
  for (const auto& c : cases) {
    size_t need = 0;
    EXPECT_EQ(c.length, TCP_Socks5ConnectReplyLength(c.received, &need)) << c.received.size();
    if (c.length == 0) {
      EXPECT_EQ(c.need, need) << c.received.size();
    }
  }
}

}  // namespace
}  // namespace wirelane

namespace wirelane {
namespace {

// A close records how much of the stream the peer's system acknowledged, which is all that
// is known to have arrived, and resets the connection whenever that is not all of it. The
// FIN of the close's own shutdown is not part of the stream: a peer that read every byte
// leaves nothing in doubt, on TLS as in clear, and the stream's end stays where it was once
// the TLS object is gone.
TEST_F(TcpClientTest, TheCloseRecordsWhatThePeerAcknowledgedAndResetsForTheRest) {
  enum class Peer { kReadsAll, kReadsAllThenDrops, kDropsEverything, kStopsReading };
  struct Case {
    const char* name;
    Peer peer;
    bool tls;
  } cases[] = {{"reads all", Peer::kReadsAll, false},
               {"reads all, tls", Peer::kReadsAll, true},
               // The close's FIN is then never acknowledged: it must not count as a byte in doubt.
               {"reads all, then drops every packet", Peer::kReadsAllThenDrops, false},
               {"drops every packet", Peer::kDropsEverything, false},
               {"stops reading", Peer::kStopsReading, false},
               {"stops reading, tls", Peer::kStopsReading, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Small enough for the socket's own buffer to take whole from a peer that takes nothing.
    const std::string text(8 * 1024, 'a');
    std::atomic<size_t> received{0};
    std::promise<void> ready;
    std::promise<void> clientClosed;
    std::shared_future<void> closedFuture = clientClosed.get_future().share();
    std::promise<void> readEnded;
    std::promise<void> readAll;
    testkit::TcpServerOptions options;
    options.tls = c.tls;
    options.receiveBufferBytes = 2048;
    TcpServer server(
        [&](Connection& peer) {
          peer.SetTimeLimit(testkit::kNoLimit);
          if (c.peer == Peer::kDropsEverything && !peer.DropIncoming(true)) return;
          ready.set_value();
          // A peer that stops reading reads again once the client has closed: what a socket
          // left to the kernel would still deliver arrives then, and a reset's rest never.
          const bool reads = c.peer == Peer::kReadsAll || c.peer == Peer::kReadsAllThenDrops;
          if (!reads) closedFuture.wait();
          if (c.peer == Peer::kDropsEverything) return;
          while (received < text.size()) {
            const auto bytes = peer.ReadSome();
            if (!bytes) break;
            received += bytes->size();
          }
          if (c.peer == Peer::kReadsAllThenDrops) peer.DropIncoming(true);
          readAll.set_value();
          // Open until the client has closed: a live peer, not one that went away.
          closedFuture.wait();
          readEnded.set_value();
        },
        options);
    auto client = NewClient();
    ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
    if (c.tls) ASSERT_EQ(0, client->StartTLS());
    ready.get_future().wait();
    const uint64_t before = client->HandedBytes();
    ASSERT_EQ(TCP_SEND_DONE, SendText(*client.get(), text));
    const uint64_t end = client->HandedBytes();
    EXPECT_GE(end - before, text.size());
    if (c.peer == Peer::kReadsAll || c.peer == Peer::kReadsAllThenDrops) {
      // The peer read it all: its system acknowledged every byte, however soon the close came.
      readAll.get_future().wait();
      while (!client->Drained()) std::this_thread::yield();
      EXPECT_EQ(client->AcknowledgedBytes(), end);
    }
    client->Close(true);
    clientClosed.set_value();
    EXPECT_EQ(client->HandedBytes(), end) << "the stream's end moved once the connection was gone";
    const std::optional<CTcpClient::Ended> ended = client->EndedAt();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->streamEnd, end);
    const bool reset = journo::Contains("bytes unacknowledged: the connection is reset", "client_debug");
    switch (c.peer) {
      case Peer::kReadsAll:
      case Peer::kReadsAllThenDrops:
        EXPECT_EQ(ended->acknowledged, end) << "the close's FIN counted, or the last byte was taken as unsent";
        EXPECT_FALSE(reset) << "a connection with nothing in doubt was reset";
        break;
      case Peer::kDropsEverything:
        // Sent, and none of the message acknowledged.
        EXPECT_LE(ended->acknowledged, before);
        EXPECT_TRUE(reset);
        break;
      case Peer::kStopsReading:
        EXPECT_LT(ended->acknowledged, end);
        EXPECT_TRUE(reset);
        readEnded.get_future().wait();
        EXPECT_LT(received.load(), text.size()) << "the kernel went on sending what the close left in doubt";
        break;
    }
    EXPECT_EQ(client->AcknowledgedBytes(), ended->acknowledged);
    journo::ClearRecent();
  }
}

// A kernel that refuses TCP_INFO tells the count only by what the socket still queues, and
// not the connection's state. Such a socket is never taken as settled by a state it could not
// read: a connection the peer reset with bytes unacknowledged stays in doubt until its close,
// which counts what the peer acknowledged as the kernel did and resets for the rest (so that a
// drain waits for it instead of ending at once, and a log-out ends the connection). A stream
// the count shows acknowledged whole is settled without the state.
TEST_F(TcpClientTest, ASocketThatCannotSayItsStateIsSettledOnlyByItsCount) {
  struct Refusal {
    ~Refusal() { NWO_RefuseTcpInfoForTest(false); }
  } refusal;
  for (const bool peerResets : {false, true}) {
    SCOPED_TRACE(peerResets ? "the peer took part and reset the connection" : "the peer read it all");
    // Small enough for the socket's own buffer to take whole from a peer that takes nothing.
    const std::string text(8 * 1024, 'a');
    std::promise<void> sent;
    std::shared_future<void> sentFuture = sent.get_future().share();
    std::promise<void> clientClosed;
    std::shared_future<void> closedFuture = clientClosed.get_future().share();
    testkit::TcpServerOptions options;
    options.receiveBufferBytes = 2048;
    TcpServer server(
        [&](Connection& peer) {
          peer.SetTimeLimit(testkit::kNoLimit);
          sentFuture.wait();
          if (peerResets) {
            peer.Reset();
            return;
          }
          size_t received = 0;
          while (received < text.size()) {
            const auto bytes = peer.ReadSome();
            if (!bytes) break;
            received += bytes->size();
          }
          closedFuture.wait();
        },
        options);
    auto client = NewClient();
    ASSERT_EQ(1, client->Connect(u"localhost", server.Port(), nullptr));
    ASSERT_EQ(TCP_SEND_DONE, SendText(*client.get(), text));
    const uint64_t end = client->HandedBytes();
    sent.set_value();
    // The kernel itself says when the stream settled: acknowledged whole, or ended by the reset.
    while (!client->Settled(end)) std::this_thread::yield();
    const uint64_t known = client->AcknowledgedBytes();
    if (peerResets) {
      ASSERT_LT(known, end) << "the peer's system took it all before the reset";
    } else {
      ASSERT_EQ(known, end);
    }
    NWO_RefuseTcpInfoForTest(true);
    EXPECT_EQ(client->AcknowledgedBytes(), known) << "the queue's count differs from the kernel's";
    EXPECT_EQ(client->Settled(end), !peerResets)
        << (peerResets ? "a reset the socket could not tell was taken as settled" : "a stream acknowledged whole stayed in doubt");
    EXPECT_TRUE(client->Settled(0)) << "nothing noted, and yet in doubt";
    if (peerResets) {
      client->Close(true);
      const std::optional<CTcpClient::Ended> ended = client->EndedAt();
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->streamEnd, end);
      EXPECT_EQ(ended->acknowledged, known) << "the close counted what the peer never acknowledged";
      EXPECT_TRUE(journo::Contains("bytes unacknowledged: the connection is reset", "client_debug"));
    }
    NWO_RefuseTcpInfoForTest(false);
    clientClosed.set_value();
    journo::ClearRecent();
  }
}

}  // namespace
}  // namespace wirelane
