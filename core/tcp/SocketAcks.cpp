#include "core/tcp/SocketAcks.h"

#include <linux/sockios.h>
#include <netinet/in.h>
// After the C library headers that define the protocol numbers; the kernel header alone
// brings the full tcp_info.
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace wirelane {
namespace {

std::atomic<bool> g_refuseTcpInfo{false};

bool ReadTcpInfo(int fd, tcp_info& info, socklen_t& size) {
  if (g_refuseTcpInfo.load()) return false;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
}

}  // namespace

void NWO_RefuseTcpInfoForTest(bool refuse) { g_refuseTcpInfo = refuse; }

int64_t SocketAcknowledgedBytes(int fd, uint64_t streamEnd) {
  if (fd < 0) return -1;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (ReadTcpInfo(fd, info, size) &&
      size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    // The count holds the SYN once the connection is made, and the FIN once every byte
    // before it is acknowledged as well; neither is the stream's. It stays as it was after a
    // reset, which purges the bytes still queued but not what was acknowledged.
    const uint64_t acknowledged = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
    return static_cast<int64_t>(std::min(acknowledged, streamEnd));
  }
  // A kernel without the count, or one that refuses TCP_INFO: what is still queued, which a
  // shutdown's FIN makes one more, so that a message may be taken as unsent when it was not,
  // never the reverse. A reset by the peer purges the queue but leaves this as it was.
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
  return static_cast<int64_t>(streamEnd - std::min<uint64_t>(streamEnd, static_cast<uint64_t>(queued)));
}

bool SocketAcknowledgesNoMore(int fd) {
  if (fd < 0) return true;
  tcp_info info{};
  socklen_t size = sizeof info;
  // Without the state the connection may still acknowledge: what it holds stays in doubt until
  // the count says otherwise, and a drain waits for it instead of ending at once.
  if (!ReadTcpInfo(fd, info, size)) return false;
  // The kernel's state numbers are part of its interface; the header that names them is not.
  constexpr uint8_t kTcpClose = 7;
  return info.tcpi_state == kTcpClose;
}

}  // namespace wirelane
