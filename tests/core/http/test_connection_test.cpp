/*
 * Checks that the connection test reports 1 or 0 for a reachable or unreachable server, and that
 * it holds at most one connection, which lasts until the next run or Close.
 */
#include "core/tcp/TestConnection.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/TcpServer.h"

namespace {

using wirelane::CTestConnection;

NWOS_ServerInfo ServerAt(uint16_t port) {
  NWOS_ServerInfo server = {};
  std::u16string host = u"127.0.0.1";
  // The record was zeroed above, so the copied host stays terminated.
  std::copy(host.begin(), host.end(), server.szHost);
  server.wPort = port;
  return server;
}

TEST(TestConnectionTest, EachRunReplacesTheLastConnection) {
  testkit::TcpServer server;
  NWOS_ServerInfo target = ServerAt(server.Port());
  ASSERT_EQ(1, CTestConnection::Run(&target, nullptr));
  auto first = server.NextConnection();
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(first->IsOpen());

  // The second attempt lets the first connection go before it connects again.
  ASSERT_EQ(1, CTestConnection::Run(&target, nullptr));
  EXPECT_TRUE(first->WaitClosed());
  auto second = server.NextConnection();
  ASSERT_NE(nullptr, second);

  CTestConnection::Close();
  EXPECT_TRUE(second->WaitClosed());
  // A second Close with nothing left open must be harmless.
  CTestConnection::Close();
}

TEST(TestConnectionTest, UnreachableServerIsNotConnected) {
  uint16_t closedPort;
  {
    testkit::TcpServer gone;
    // The server's scope ends right after this, leaving a port number on which it no longer
    // listens.
    closedPort = gone.Port();
  }
  NWOS_ServerInfo target = ServerAt(closedPort);
  EXPECT_EQ(0, CTestConnection::Run(&target, nullptr));
  EXPECT_EQ(0, CTestConnection::Run(nullptr, nullptr));
  CTestConnection::Close();
}

}  // namespace
