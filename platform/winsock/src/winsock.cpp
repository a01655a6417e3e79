/*
 * Maps Winsock calls onto POSIX descriptors: the last error is read from errno, and a process-wide
 * counter pairs startups with cleanups.
 */
#include "winsock/winsock2.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_startups{0};
}

extern "C" {

int WSAStartup(WORD version, LPWSADATA data) {
  if (data) {
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
  }
  ++g_startups;
  return 0;
}

int WSACleanup() {
  if (g_startups.load() <= 0) return SOCKET_ERROR;
  --g_startups;
  return 0;
}

int WSAGetLastError() { return errno; }

int closesocket(SOCKET socket) { return close(socket) == 0 ? 0 : SOCKET_ERROR; }

int ioctlsocket(SOCKET socket, long command, unsigned long* value) {
  if (command != FIONBIO || !value) return SOCKET_ERROR;
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return SOCKET_ERROR;
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is changed.
  const int wanted = *value ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(socket, F_SETFL, wanted) == 0 ? 0 : SOCKET_ERROR;
}

}
