// Readers of a proxy's replies over the bytes received so far: the connect code receives
// more until they can tell. Header-only and in the shared parts, so that the
// messaging library and the other deliverables that open tunnels (Mediabridge) read the
// replies the same way.
//
//   size_t need = 4;
//   int64_t length;
//   while ((length = TCP_Socks5ConnectReplyLength(received, &need)) == 0) ReceiveUpTo(need);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wirelane {

// The length of the SOCKS5 connect reply at the start of `received`: 0 while more bytes are
// needed (`*need` is then how many in all), -1 when the proxy refused or names an address
// type it cannot have.
inline int64_t TCP_Socks5ConnectReplyLength(std::string_view received, size_t* need) {
  *need = 4;
  if (received.size() < 4) return 0;
  if (received[1] != 0) return -1;
  // The reply ends with the proxy's bound address, whose length its type tells.
  size_t length = 0;
  switch (static_cast<uint8_t>(received[3])) {
    case 0x01:
      length = 4 + 4 + 2;
      break;
    case 0x04:
      length = 4 + 16 + 2;
      break;
    case 0x03:
      *need = 5;
      if (received.size() < 5) return 0;
      length = 4 + 1 + static_cast<uint8_t>(received[4]) + 2;
      break;
    default:
      return -1;
  }
  *need = length;
  return received.size() < length ? 0 : static_cast<int64_t>(length);
}

// The length of an HTTP CONNECT reply's head (status line and headers, up to the blank
// line): 0 while the blank line has not arrived, -1 when the status is not 200.
inline int64_t TCP_HttpProxyReplyLength(std::string_view received) {
  const size_t blank = received.find("\r\n\r\n");
  if (blank == std::string_view::npos) return 0;
  // The status is read from the status line only: bytes past the head may not have arrived,
  // and belong to the tunnel when they have.
  const size_t lineEnd = received.find("\r\n");
  if (received.compare(0, 5, "HTTP/") != 0 || lineEnd < 12 || received.compare(9, 3, "200") != 0) return -1;
  return static_cast<int64_t>(blank + 4);
}

}  // namespace wirelane
