// The file relay transports: both peers connect to the relay over TCP, introduce
// themselves with a handshake shaped like a SOCKS5 greeting and CONNECT, optionally switch
// to TLS; the sender streams the file while the relay acknowledges how much arrived, the
// receiver reads the file's bytes from the offset its active notice announced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "filetrans/FTFileTransfer.h"

namespace wirelane {

class CTcpClient;

// The relay handshake on a connected client; true when the relay accepted. `receiver`
// picks the request's last two bytes.
bool FT_RelayHandshake(CTcpClient* client, const std::u16string& sid, const std::u16string& userId, bool receiver,
                       const char* category);
// The 40 hexadecimal characters a peer introduces itself with.
std::string FT_RelayDigest(const std::u16string& sid, const std::u16string& userId);

// Reads acknowledgement messages (type 1, length 4, big-endian value) from the front of
// `held`; each one raises *acknowledged when higher. Messages of other types are skipped
// by their length. Answers whether any acknowledgement was read.
bool FT_TakeAcknowledgements(std::string& held, int64_t* acknowledged);

}  // namespace wirelane
