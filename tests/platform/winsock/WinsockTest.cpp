/*
 * Checks the socket calls against the descriptor beneath them: FIONBIO must switch O_NONBLOCK on
 * and off as fcntl sees it, an unknown command must fail, and so must a second close.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include "winsock/winsock2.h"

TEST(Winsock, NonBlockingSwitchAndClose) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  unsigned long on = 1;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
  EXPECT_NE(fcntl(s, F_GETFL, 0) & O_NONBLOCK, 0);
  unsigned long off = 0;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
  EXPECT_EQ(fcntl(s, F_GETFL, 0) & O_NONBLOCK, 0);
  EXPECT_EQ(ioctlsocket(s, 1234, &on), SOCKET_ERROR);
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSACleanup(), 0);
}
