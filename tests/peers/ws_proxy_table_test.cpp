// The WebSocket transport logging in through HTTP and SOCKS5 proxies, each against the test
// kit's proxy and one of another make (tinyproxy, microsocks) in typed tables.
#include <gtest/gtest.h>

#include <string>

#include "../core/ws/TransportFixture.h"
#include "PeerProxies.h"
#include "core/ws/WirelaneWS.h"

namespace wirelane::test {
namespace {

using peers::kPassword;
using peers::kUser;
using testkit::xmpp::XmppServer;
using testkit::xmpp::XmppServerOptions;

XmppServerOptions WsOptions() {
  XmppServerOptions options = FramedTransportTest<CWirelaneWS>::ServerOptions();
  options.webSocket = true;
  return options;
}

struct Row {
  const char* name;
  peers::ProxySetup setup;
  const char* user;
  const char* password;
  bool loggedIn;
};

template <class P>
class WsProxyTable : public FramedTransportTest<CWirelaneWS> {
 protected:
  void SetUp() override {
    PEERS_NEED_PROXY(P);
    FramedTransportTest<CWirelaneWS>::SetUp();
  }
  void TearDown() override {
    NWOS_ProxyInfo none{};
    NWO_SetProxySettings(&none, nullptr);
    FramedTransportTest<CWirelaneWS>::TearDown();
  }

  void UseProxy(int32_t kind, uint16_t port, const Row& row) {
    NWOS_ProxyInfo proxy{};
    proxy.nProxyType = kind;
    std::u16string(u"127.0.0.1").copy(proxy.szHost, 99);
    proxy.nPort = port;
    if (*row.user) {
      proxy.nAuth = 1;
      qv::Utf8ToUtf16(row.user).copy(proxy.szUser, 99);
      qv::Utf8ToUtf16(row.password).copy(proxy.szPassword, 99);
    }
    NWO_SetProxySettings(&proxy, nullptr);
  }

  // Logs in over the proxy; whether the log-in answer came with code 0.
  bool LogInThrough(XmppServer& server) {
    if (!Connect(server.WebSocketPort())) return false;
    if (m_transport->StartAuth() != 0) return false;
    const auto answer = m_proc->WaitReport(WS_LOGIN);
    return answer && answer->code == 0;
  }
};

template <class P>
using WsHttpProxyTable = WsProxyTable<P>;
using HttpProxies = ::testing::Types<peers::KitHttpProxy, peers::Tinyproxy>;
TYPED_TEST_SUITE(WsHttpProxyTable, HttpProxies, peers::ProxyTypeName);

TYPED_TEST(WsHttpProxyTable, LogsInThroughTheTunnel) {
  const Row rows[] = {
      {"tunnel", {}, "", "", true},
      {"credentials", {.demandLogin = true}, kUser, kPassword, true},
      {"no_credentials", {.demandLogin = true}, "", "", false},
      {"wrong_credentials", {.demandLogin = true}, kUser, "wrong", false},
      {"port_refused", {.refuseTargetPort = true}, "", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    XmppServer server(WsOptions());
    TypeParam proxy;
    ASSERT_EQ("", proxy.Start(row.setup));
    this->UseProxy(2, proxy.Port(), row);
    EXPECT_EQ(row.loggedIn, this->LogInThrough(server));
    EXPECT_TRUE(this->LogContains("Start websocket connect, proxy:2"));
    if (!row.loggedIn) {
      EXPECT_EQ(0u, server.SessionCount());
    }
    this->Finish();
  }
}

template <class P>
using WsSocksTable = WsProxyTable<P>;
using SocksProxies = ::testing::Types<peers::KitSocksProxy, peers::Microsocks>;
TYPED_TEST_SUITE(WsSocksTable, SocksProxies, peers::ProxyTypeName);

TYPED_TEST(WsSocksTable, LogsInThroughTheTunnel) {
  const Row rows[] = {
      {"open", {}, "", "", true},
      {"login", {.demandLogin = true}, kUser, kPassword, true},
      {"wrong_password", {.demandLogin = true}, kUser, "wrong", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    XmppServer server(WsOptions());
    TypeParam proxy;
    ASSERT_EQ("", proxy.Start(row.setup.demandLogin));
    this->UseProxy(3, proxy.Port(), row);
    EXPECT_EQ(row.loggedIn, this->LogInThrough(server));
    if (!row.loggedIn) {
      EXPECT_EQ(0u, server.SessionCount());
    }
    this->Finish();
  }
}

}  // namespace
}  // namespace wirelane::test
