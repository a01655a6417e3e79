// The proxies the proxy tables run against: the test kit's own and one of another make,
// behind one interface, so that a typed suite shows where the clients meet them alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testkit/Proxies.h"
#include "testkit/RealServer.h"

namespace peers {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "s3cret";

struct ProxySetup {
  bool demandLogin = false;  // basic credentials alice:s3cret
  bool refuseTargetPort = false;  // CONNECT to the target's port is not allowed
};

// The test kit's HTTP proxy.
struct KitHttpProxy {
  static constexpr const char* kName = "testkit";
  static constexpr unsigned kWrongLoginStatus = 407;
  static std::string Missing() { return {}; }
  std::string Start(const ProxySetup& setup) {
    testkit::HttpProxyOptions options;
    if (setup.demandLogin) options.credentials = testkit::ProxyCredentials{kUser, kPassword};
    if (setup.refuseTargetPort) options.forcedStatus = 403;
    proxy = std::make_unique<testkit::HttpConnectProxy>(options);
    return {};
  }
  std::uint16_t Port() const { return proxy->Port(); }
  std::unique_ptr<testkit::HttpConnectProxy> proxy;
};

// tinyproxy, configured for the case.
struct Tinyproxy {
  static constexpr const char* kName = "tinyproxy";
  // tinyproxy answers credentials it does not know with 401 and WWW-Authenticate, as if
  // the server had asked; the client still sees a refusal before the tunnel.
  static constexpr unsigned kWrongLoginStatus = 401;
  static std::string Missing() { return testkit::MissingFor(testkit::TinyproxySetup()); }
  std::string Start(const ProxySetup& setup) {
    std::optional<testkit::Login> login;
    if (setup.demandLogin) login = testkit::Login{kUser, kPassword};
    // Port 1 is the only one allowed when the target's must be refused.
    std::optional<std::uint16_t> only;
    if (setup.refuseTargetPort) only = 1;
    server = std::make_unique<testkit::RealServer>(testkit::TinyproxySetup(login, only));
    return server->Started() ? std::string() : server->Error() + "\n" + server->Log();
  }
  std::uint16_t Port() const { return server->Port(); }
  std::unique_ptr<testkit::RealServer> server;
};

// The test kit's SOCKS5 proxy.
struct KitSocksProxy {
  static constexpr const char* kName = "testkit";
  static std::string Missing() { return {}; }
  std::string Start(bool demandLogin) {
    testkit::Socks5Options options;
    if (demandLogin) options.credentials = testkit::ProxyCredentials{kUser, kPassword};
    proxy = std::make_unique<testkit::Socks5Proxy>(options);
    return {};
  }
  std::uint16_t Port() const { return proxy->Port(); }
  std::unique_ptr<testkit::Socks5Proxy> proxy;
};

// microsocks.
struct Microsocks {
  static constexpr const char* kName = "microsocks";
  static std::string Missing() { return testkit::MissingFor(testkit::MicrosocksSetup()); }
  std::string Start(bool demandLogin) {
    std::optional<testkit::Login> login;
    if (demandLogin) login = testkit::Login{kUser, kPassword};
    server = std::make_unique<testkit::RealServer>(testkit::MicrosocksSetup(login));
    return server->Started() ? std::string() : server->Error() + "\n" + server->Log();
  }
  std::uint16_t Port() const { return server->Port(); }
  std::unique_ptr<testkit::RealServer> server;
};

struct ProxyTypeName {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

}  // namespace peers

// In SetUp: skips (fails under CI) when the proxy of type P cannot run here.
#define PEERS_NEED_PROXY(P)                                   \
  do {                                                        \
    const std::string peersMissing = P::Missing();            \
    if (!peersMissing.empty()) {                              \
      if (::testkit::UnderCI()) FAIL() << peersMissing;       \
      GTEST_SKIP() << peersMissing;                           \
    }                                                         \
  } while (0)
