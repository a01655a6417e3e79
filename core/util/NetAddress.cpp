#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "core/util/NetworkUtil.h"

namespace wirelane {

namespace {

// Calls visit with each IPv4 address the resolver gives for the host, in order.
template <typename Visit>
bool ForEachIPv4(const char* host, Visit visit) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || !answer) return false;
  bool any = false;
  for (const addrinfo* entry = answer; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address->sin_addr);
    any = true;
    if (!visit(bytes)) break;
  }
  freeaddrinfo(answer);
  return any;
}

}  // namespace

void NWO_HostToIPText(const char* host, char* out, int size) {
  if (!host || !*host || !out || size <= 0) return;
  ForEachIPv4(host, [&](const unsigned char* b) {
    std::snprintf(out, static_cast<size_t>(size), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return false;
  });
}

BYTE NWO_ResolveHostLast(const char* host, char* out) {
  if (!host || !*host || !out) return 0;
  // An address stands for itself; asking the resolver for its name would add nothing.
  in_addr numeric{};
  if (inet_pton(AF_INET, host, &numeric) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&numeric);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 1;
  }
  const bool found = ForEachIPv4(host, [&](const unsigned char* b) {
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return true;
  });
  return found ? 1 : 0;
}

int32_t NWO_GetServerProtoType(const char* proto) {
  if (!proto) return 0;
  if (strcasecmp(proto, "tcp") == 0) return 1;
  if (strcasecmp(proto, "http") == 0) return 2;
  if (strcasecmp(proto, "https") == 0) return 3;
  if (strcasecmp(proto, "ws") == 0) return 4;
  return 0;
}

}  // namespace wirelane
