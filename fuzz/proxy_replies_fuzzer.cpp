// The TCP client's readers of a proxy's replies, over the bytes as they arrive in pieces
// whose size the input chooses: the SOCKS5 connect reply and the HTTP CONNECT reply's head.
// A reader never claims more than has arrived, asks for more than it holds when it waits,
// and gives the same answer however the bytes were cut.
//
// Input: a byte whose bit 0 picks the reader (0: SOCKS5, 1: HTTP), the piece size less one,
// then the proxy's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tcp/TcpClient.h"
#include "fuzz/FuzzCheck.h"

using namespace wirelane;

namespace {

// Fills `received` piece by piece as the connect code does, until the reader can tell or the
// bytes run out; the reader's last answer.
int64_t Socks5(std::string_view bytes, size_t piece) {
  std::string received;
  size_t need = 0;
  int64_t length;
  while ((length = TCP_Socks5ConnectReplyLength(received, &need)) == 0) {
    // Waiting always asks for more than there is, so receiving goes on.
    FUZZ_CHECK(need > received.size());
    if (received.size() == bytes.size()) return 0;
    while (received.size() < need && received.size() < bytes.size())
      received.append(bytes.substr(received.size(), piece));
  }
  FUZZ_CHECK(length < 0 || static_cast<size_t>(length) <= received.size());
  return length;
}

int64_t Http(std::string_view bytes, size_t piece, size_t limit) {
  std::string received;
  int64_t length;
  while ((length = TCP_HttpProxyReplyLength(received)) == 0) {
    FUZZ_CHECK(received.find("\r\n\r\n") == std::string::npos);
    if (received.size() == bytes.size() || received.size() >= limit) return 0;
    received.append(bytes.substr(received.size(), piece));
  }
  FUZZ_CHECK(length < 0 || static_cast<size_t>(length) <= received.size());
  if (length > 0) {
    // The head ends with the blank line, and what follows it is left for the stream.
    FUZZ_CHECK(received.compare(static_cast<size_t>(length) - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(received.compare(0, 5, "HTTP/") == 0);
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool http = data[0] & 1;
  const size_t piece = static_cast<size_t>(data[1]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (http) {
    // The connect code reads no more than 16 KiB of head.
    const int64_t cut = Http(bytes, piece, 16384);
    const int64_t whole = Http(bytes, bytes.size() + 1, bytes.size() + 1);
    if (cut != 0 && whole != 0) FUZZ_CHECK(cut == whole);
  } else {
    const int64_t cut = Socks5(bytes, piece);
    const int64_t whole = Socks5(bytes, bytes.size() + 1);
    FUZZ_CHECK(cut == whole);
  }
  return 0;
}
