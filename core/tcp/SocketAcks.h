// What the peer's system has acknowledged of a connected TCP socket's stream, which is all
// that is known to have reached it: bytes the socket sent may still be lost with the
// connection, and a message counts as sent only once its last byte is acknowledged.
//
//   const int64_t known = SocketAcknowledgedBytes(fd, streamEnd);
//   if (known >= 0 && static_cast<uint64_t>(known) >= messageEnd) ...  // the message arrived
#pragma once

#include <cstdint>

namespace wirelane {

// The bytes of the stream the socket was given (`streamEnd` in all, counted from the
// connection's first byte) that the peer has acknowledged; -1 when the socket cannot say.
// Read at any time, before or after a shutdown or a reset: the connection's own SYN and FIN
// are not counted.
int64_t SocketAcknowledgedBytes(int fd, uint64_t streamEnd);
// Whether the connection can acknowledge nothing more: reset, or closed at both ends. Only a
// state the socket told says so: one whose state cannot be read may still acknowledge, so
// that what it holds stays in doubt (and is put back at its end), never taken as settled.
bool SocketAcknowledgesNoMore(int fd);

// A test's stand-in for a kernel that refuses TCP_INFO (true), for both reads above (the
// count then comes from what the socket still queues); false (the default) asks the kernel.
void NWO_RefuseTcpInfoForTest(bool refuse);

}  // namespace wirelane
