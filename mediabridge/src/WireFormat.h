// Every byte Mediabridge puts on a channel: binding messages over UDP, service packets in
// their UDP and TCP layouts, the media header of the audio and video conferences, the
// channel handshake, the ping and the keep-alive. Multi-byte numbers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mediabridge {

using Bytes = std::vector<uint8_t>;

// Classes of a UDP datagram by the two top bits of its first word.
enum DatagramClass : int { kClassNone = 0, kClassBinding = 1, kClassIgnored = 2, kClassService = 3 };
int ClassOf(const uint8_t* data, size_t length);

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint16_t kBindingErrorResponse = 0x0111;
constexpr uint16_t kAttrMappedAddress = 1;
constexpr uint16_t kAttrUsername = 6;
constexpr size_t kMaxBindingAttributes = 32;
constexpr size_t kMaxAttributeValue = 1024;

struct BindingAttribute {
  uint16_t type = 0;
  uint16_t length = 0;
  Bytes value;
};

struct BindingMessage {
  int cls = kClassNone;
  uint16_t type = 0;
  uint16_t length = 0;
  uint32_t transactionId = 0;
  std::vector<BindingAttribute> attributes;

  const BindingAttribute* Find(uint16_t type) const;
  // The USERNAME text without its padding; empty when absent.
  std::string Username() const;
  // The MAPPED-ADDRESS (address in host order); false when absent or short.
  bool MappedAddress(uint8_t* family, uint16_t* port, uint32_t* address) const;
};

// Decodes the header and, for class 1, the attributes. False for fewer than 2 bytes; a class
// 1 datagram shorter than its 8-byte header decodes with no attributes.
bool DecodeBinding(const uint8_t* data, size_t length, BindingMessage& message);
Bytes EncodeBindingRequest(uint32_t transactionId, std::string_view username);
// A response of the given type (Binding Response or Binding Error Response) with one
// MAPPED-ADDRESS (address in host order).
Bytes EncodeBindingResponse(uint32_t transactionId, uint32_t address, uint16_t port,
                            uint16_t type = kBindingResponse);

// Service packets.
constexpr size_t kUdpHeaderSize = 8;
constexpr size_t kTcpHeaderSize = 12;
constexpr uint8_t kPacketKeepAlive = 0;
constexpr uint8_t kPacketWbdData = 2;
constexpr uint8_t kPacketAck = 21;
constexpr uint8_t kPacketFloor = 30;
constexpr uint8_t kPacketWbdControl = 31;
constexpr uint8_t kPacketAck43 = 43;
constexpr uint8_t kPacketAck51 = 51;
constexpr uint8_t kPacketPing = 31;
constexpr uint16_t kPingRequest = 1;
constexpr uint16_t kPingResponse = 2;
constexpr uint32_t kFloorGranted = 1;
constexpr uint32_t kFloorFree = 2;
constexpr uint32_t kFloorRequest = 3;

struct ServicePacket {
  uint8_t type = 0;
  uint16_t sequence = 0;  // TCP layout's second word
  uint16_t from = 0;
  uint16_t to = 0;
  uint32_t packageId = 0;
  uint32_t action = 0;        // type 30
  uint16_t values[2] = {0, 0};  // type 31
  bool busy = false;          // the 16-byte form of type 21
  Bytes payload;              // type 2
};

// True for channel types whose packets use the TCP layout (2, 3, 6, 8).
bool IsTcpKindChannel(int channelType);
// Parses a packet in one layout; false for a short packet, a length that runs past the data
// or a type that does not travel between members (a TCP ping included).
bool ParsePacket(const uint8_t* data, size_t length, bool tcpLayout, ServicePacket& packet);
Bytes EncodeUdp(const ServicePacket& packet);
Bytes EncodeTcp(const ServicePacket& packet);

// Low 7 bits of the first word.
inline uint8_t PacketTypeOf(const uint8_t* data) { return static_cast<uint8_t>(data[1] & 0x7f); }

Bytes KeepAlivePacket();
Bytes PingPacket(uint16_t direction, uint16_t nonce);
// A 12-byte (or longer) TCP ping of that direction; its nonce goes out.
bool IsPing(const uint8_t* data, size_t length, uint16_t direction, uint16_t* nonce);

// Channel handshake.
constexpr size_t kSessionIdLength = 40;
constexpr size_t kHandshakeRequestSize = 45;
Bytes HandshakeGreeting();
Bytes HandshakeRequest(std::string_view sessionId);
Bytes HandshakeReply(uint8_t status);

// Media packets of the audio and video conferences. `from` replaces the packet's from
// field when that is 0 (the received packet is changed too). The UDP form gets `tick` as
// its timestamp. False when the packet is too short for its header.
bool MediaTcpToUdp(uint8_t* data, size_t length, uint16_t from, uint32_t tick, Bytes& out);
bool MediaUdpToTcp(uint8_t* data, size_t length, uint16_t from, Bytes& out);

// Big-endian helpers.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace mediabridge
