/*
 * Checks which route a connection attempt takes and what it leaves in the caller's buffer. The
 * fixture keeps a listening loopback server as the target, and the helpers supply a port that
 * nothing serves and a proxy record. Each test fills the buffer with "unchanged" first, so a
 * written address can be told from an untouched buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "basewell/basewell.h"
#include "core/tcp/ConnectLocalIp.h"
#include "core/util/NetworkUtil.h"
#include "records/NWOS.h"
#include "testkit/Proxies.h"
#include "testkit/TcpServer.h"

namespace {

// The port is read while the server still holds it, and the server's destructor runs on return, so
// a later connect finds no listener there.
uint16_t ClosedPort() {
  testkit::TcpServer server([](testkit::Connection&) {});
  return server.Port();  // closed again when the server goes
}

NWOS_ProxyInfo HttpProxy(uint16_t port) {
  NWOS_ProxyInfo proxy{};
  proxy.nProxyType = 1;
  std::u16string address = u"127.0.0.1";
  // The copied size counts the terminator: 9 characters plus one, 20 bytes.
  std::memcpy(proxy.szAddress, address.c_str(), (address.size() + 1) * sizeof(char16_t));
  proxy.nPort = port;
  return proxy;
}

class ConnectLocalIp : public ::testing::Test {
 protected:
  // The override outlives a test, so it is cleared here to keep one test's network kind from
  // steering the next.
  void TearDown() override { basewell::SetPublicNetworkOverride(std::nullopt); }
  testkit::TcpServer server_{[](testkit::Connection&) {}};
};

TEST_F(ConnectLocalIp, DirectConnectionWritesTheLocalAddress) {
  char out[32] = "unchanged";
  wirelane::GetConnectLocalIp(server_.Port(), u"127.0.0.1", out, sizeof out, nullptr);
  EXPECT_STREQ(out, "127.0.0.1");
}

TEST_F(ConnectLocalIp, NoConnectionLeavesTheOutputAlone) {
  char out[32] = "unchanged";
  wirelane::GetConnectLocalIp(ClosedPort(), u"127.0.0.1", out, sizeof out, nullptr);
  EXPECT_STREQ(out, "unchanged");
  // The port is live here, so only the missing address can stop the connection.
  wirelane::GetConnectLocalIp(server_.Port(), nullptr, out, sizeof out, nullptr);
  wirelane::GetConnectLocalIp(server_.Port(), u"", out, sizeof out, nullptr);
  EXPECT_STREQ(out, "unchanged");
}

TEST_F(ConnectLocalIp, OnAPublicNetworkTheDirectRouteIsTriedBeforeTheProxy) {
  basewell::SetPublicNetworkOverride(true);
  const NWOS_ProxyInfo deadProxy = HttpProxy(ClosedPort());
  char out[32] = "unchanged";
  // The proxy is dead, so an address in the buffer can only come from the direct route.
  wirelane::GetConnectLocalIp(server_.Port(), u"127.0.0.1", out, sizeof out, &deadProxy);
  EXPECT_STREQ(out, "127.0.0.1");
}

TEST_F(ConnectLocalIp, OnAPrivateNetworkOnlyTheProxyIsUsed) {
  basewell::SetPublicNetworkOverride(false);
  const NWOS_ProxyInfo deadProxy = HttpProxy(ClosedPort());
  char out[32] = "unchanged";
  // The server could be reached directly, so an untouched buffer shows that no direct attempt was
  // made.
  wirelane::GetConnectLocalIp(server_.Port(), u"127.0.0.1", out, sizeof out, &deadProxy);
  EXPECT_STREQ(out, "unchanged");

  testkit::HttpConnectProxy proxy;
  const NWOS_ProxyInfo liveProxy = HttpProxy(proxy.Port());
  wirelane::GetConnectLocalIp(server_.Port(), u"127.0.0.1", out, sizeof out, &liveProxy);
  EXPECT_STREQ(out, "127.0.0.1");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
}

}  // namespace
