// The TCP client through a SOCKS5 proxy, against the test kit's proxy and microsocks in one
// typed table: no authentication, user and password, a wrong password, and a proxy that
// wants a login from a client that has none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PeerProxies.h"
#include "core/util/RefenceWrap.h"
#include "core/tcp/TcpClient.h"
#include "records/NWOS.h"
#include "testkit/TcpServer.h"
#include "win32/textconv.h"

namespace wirelane {
namespace socks_table_test {
namespace {

using peers::kPassword;
using peers::kUser;

template <class P>
class SocksTable : public ::testing::Test {
 protected:
  void SetUp() override { PEERS_NEED_PROXY(P); }
};

using SocksProxies = ::testing::Types<peers::KitSocksProxy, peers::Microsocks>;
TYPED_TEST_SUITE(SocksTable, SocksProxies, peers::ProxyTypeName);

void SetWide(WCHAR* out, size_t capacity, const std::string& text) {
  const std::u16string wide = qv::Utf8ToUtf16(text);
  ASSERT_LT(wide.size(), capacity);
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
}

std::string ReadExactly(CTcpClient& client, size_t count) {
  std::string out;
  char buffer[64];
  while (out.size() < count) {
    const int32_t n = client.Recv(buffer, static_cast<int32_t>(std::min(sizeof buffer, count - out.size())));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TYPED_TEST(SocksTable, TcpClient) {
  struct Row {
    const char* name;
    bool demandLogin;
    const char* user;
    const char* password;
    bool tunnelled;
  };
  const Row rows[] = {
      {"open", false, "", "", true},
      {"login", true, kUser, kPassword, true},
      {"wrong_password", true, kUser, "wrong", false},
      {"no_login_configured", true, "", "", false},
      {"login_configured_but_not_asked", false, kUser, kPassword, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TcpServer target([](testkit::Connection& peer) {
      peer.Write("hello;");
      if (peer.ReadUntil("ping")) peer.Write("pong");
      peer.WaitClosed();
    });
    TypeParam proxy;
    const std::string error = proxy.Start(row.demandLogin);
    ASSERT_EQ("", error);
    NWOS_ProxyInfo record{};
    record.nProxyType = 3;
    SetWide(record.szHost, 100, "127.0.0.1");
    record.nPort = proxy.Port();
    if (*row.user) {
      record.nAuth = 1;
      SetWide(record.szUser, 100, row.user);
      SetWide(record.szPassword, 100, row.password);
    }
    auto client = CRefPtr<CTcpClient>::Adopt(CTcpClient::Create("PeersTest"));
    const int32_t connected = client->Connect(u"127.0.0.1", target.Port(), &record);
    EXPECT_EQ(row.tunnelled ? 1 : 0, connected);
    if (connected == 1) {
      // The target speaks first, then answers: both directions pass the tunnel.
      EXPECT_EQ("hello;", ReadExactly(*client.get(), 6));
      EXPECT_EQ(TCP_SEND_DONE, client->Send("ping", 4));
      EXPECT_EQ("pong", ReadExactly(*client.get(), 4));
    } else {
      EXPECT_EQ(0u, target.AcceptedCount());
    }
    client->Close(true);
  }
}

}  // namespace
}  // namespace socks_table_test
}  // namespace wirelane
