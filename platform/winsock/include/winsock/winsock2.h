// Winsock 2 over BSD sockets: the handful of calls whose names or shapes differ. Calls that
// are the same on both (socket, bind, listen, accept, connect, send, recv, sendto,
// recvfrom, select, setsockopt, getsockopt, shutdown, gethostname, getprotobyname) are used
// as they are.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "win32/wintypes.h"

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR
#ifndef FIONBIO
#define FIONBIO 0x5421
#endif

struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
};
typedef WSAData WSADATA;
typedef WSADATA* LPWSADATA;

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))
#endif

extern "C" {
// Always succeeds; counts the calls so WSACleanup can pair them.
int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
int closesocket(SOCKET socket);
// FIONBIO with a nonzero value switches the socket to non-blocking mode.
int ioctlsocket(SOCKET socket, long command, unsigned long* value);
}
