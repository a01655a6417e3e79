/*
 * Translates between raw bytes and the messages of the channels: binding messages, service
 * packets, the TCP handshake and ping, and media packets. ClassOf sorts a datagram by its first
 * byte, after which DecodeBinding or ParsePacket reads it. Service packets exist in a UDP and a
 * TCP layout with different headers; BodyOf writes the bodies that ParsePacket reads, so the two
 * must change together. The functions keep no state between calls. The two media converters may
 * write the sender id into their input buffer.
 */
#include "WireFormat.h"

#include <cstring>

#include "MediaLog.h"

namespace mediabridge {

// The top two bits of the first byte decide: 0x00-0x3f is binding, 0x40-0x7f ignored, 0x80 and
// above service. Fewer than 2 bytes have no class.
int ClassOf(const uint8_t* data, size_t length) {
  if (!data || length < 2) return kClassNone;
  const uint8_t top = data[0] >> 6;
  if (top == 0) return kClassBinding;
  if (top == 1) return kClassIgnored;
  return kClassService;
}

// The first match wins. The pointer leads into attributes, so it is valid only while the message
// lives and its list is unchanged.
const BindingAttribute* BindingMessage::Find(uint16_t wanted) const {
  for (const BindingAttribute& attribute : attributes)
    if (attribute.type == wanted) return &attribute;
  return nullptr;
}

std::string BindingMessage::Username() const {
  const BindingAttribute* attribute = Find(kAttrUsername);
  if (!attribute) return {};
  std::string text(attribute->value.begin(), attribute->value.end());
  // The padding is zero bytes; the text itself never holds one.
  const size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool BindingMessage::MappedAddress(uint8_t* family, uint16_t* port, uint32_t* address) const {
  const BindingAttribute* attribute = Find(kAttrMappedAddress);
  // The address ends at byte 8 of the value; anything shorter is refused before an output is
  // written. Outputs the caller passes as null are skipped.
  if (!attribute || attribute->value.size() < 8) return false;
  const uint8_t* value = attribute->value.data();
  if (family) *family = value[1];
  if (port) *port = Get16(value + 2);
  if (address) *address = Get32(value + 4);
  return true;
}

// False only for input without a class. True does not mean a complete binding message: other
// classes fill in just cls, fewer than 8 bytes just cls and type, and a cut attribute list keeps
// what was read before the cut. Callers have to check cls and look for the attributes they need.
bool DecodeBinding(const uint8_t* data, size_t length, BindingMessage& message) {
  message = BindingMessage();
  message.cls = ClassOf(data, length);
  if (message.cls == kClassNone) return false;
  if (message.cls != kClassBinding) return true;
  message.type = Get16(data);
  if (length < 8) return true;
  message.length = Get16(data + 2);
  message.transactionId = Get32(data + 4);
  size_t offset = 8;
  // Taken from the declared length, which may exceed the datagram, so each attribute is checked
  // against the real length as well.
  const size_t end = 8 + size_t(message.length);
  while (offset < end && message.attributes.size() < kMaxBindingAttributes) {
    if (offset + 4 > length) {
      DebugLine("Ser_BufToStruct:解析包不合法");
      break;
    }
    BindingAttribute attribute;
    attribute.type = Get16(data + offset);
    attribute.length = Get16(data + offset + 2);
    offset += 4;
    if (offset + attribute.length > length) {
      // The attribute runs past the datagram: it counts with no value and reading stops.
      DebugLine("Ser_BufToStruct:解析包不合法");
      attribute.length = 0;
      message.attributes.push_back(std::move(attribute));
      break;
    }
    const size_t kept = attribute.length < kMaxAttributeValue ? attribute.length : kMaxAttributeValue;
    attribute.value.assign(data + offset, data + offset + kept);
    // Moves on by the full declared length even when the kept value was capped, or the next
    // attribute would be read from the middle of this one. No padding is skipped: padding counts
    // as part of the length.
    offset += attribute.length;
    message.attributes.push_back(std::move(attribute));
  }
  return true;
}

Bytes EncodeBindingRequest(uint32_t transactionId, std::string_view username) {
  // The cap keeps both 16-bit lengths from wrapping: the largest value is 65522 bytes, and 65526
  // with its attribute header.
  const size_t n = username.size() > 0xfff0 ? 0xfff0 : username.size();
  // Adds n & 3 zero bytes: 4 stays 4, 5 becomes 6, 6 becomes 8 and 7 becomes 10. The declared
  // length includes them, and Username cuts them off again.
  const uint16_t valueLength = static_cast<uint16_t>(n + (n & 3));
  Bytes out(8 + 4 + valueLength, 0);
  Put16(out.data(), kBindingRequest);
  Put16(out.data() + 2, static_cast<uint16_t>(4 + valueLength));
  Put32(out.data() + 4, transactionId);
  Put16(out.data() + 8, kAttrUsername);
  Put16(out.data() + 10, valueLength);
  std::memcpy(out.data() + 12, username.data(), n);
  return out;
}

Bytes EncodeBindingResponse(uint32_t transactionId, uint32_t address, uint16_t port, uint16_t type) {
  Bytes out(8 + 4 + 20, 0);
  Put16(out.data(), type);
  // Counts what follows the 8-byte header: 4 bytes of attribute header and 20 of value, 32 bytes
  // in all. MappedAddress reads the first 8 value bytes; the other 12 stay zero.
  Put16(out.data() + 2, 24);
  Put32(out.data() + 4, transactionId);
  Put16(out.data() + 8, kAttrMappedAddress);
  Put16(out.data() + 10, 20);
  out[13] = 0x01;
  Put16(out.data() + 14, port);
  Put32(out.data() + 16, address);
  return out;
}

bool IsTcpKindChannel(int channelType) {
  return channelType == 2 || channelType == 3 || channelType == 6 || channelType == 8;
}

// Reads one packet in the layout the caller names; the bytes do not tell which it is. After false,
// packet may be partly filled and must not be used.
bool ParsePacket(const uint8_t* data, size_t length, bool tcpLayout, ServicePacket& packet) {
  packet = ServicePacket();
  if (!data || length < 8) return false;
  packet.type = PacketTypeOf(data);
  size_t bodyLength = 0;
  const uint8_t* body = nullptr;
  if (tcpLayout) {
    if (length < kTcpHeaderSize) return false;
    const uint32_t declared = Get32(data + 4);
    // The length counts from byte 8 on and includes the two ids, hence at least 4. A body of 10
    // bytes declares 14 in a 22-byte packet; bytes beyond the declared end are ignored.
    if (declared < 4 || declared > length - 8) return false;
    packet.sequence = Get16(data + 2);
    packet.from = Get16(data + 8);
    packet.to = Get16(data + 10);
    body = data + kTcpHeaderSize;
    bodyLength = declared - 4;
  } else {
    const uint16_t declared = Get16(data + 2);
    // Here the length counts from byte 4 on: a body of 10 bytes again declares 14, but in an
    // 18-byte packet.
    if (declared < 4 || declared > length - 4) return false;
    packet.from = Get16(data + 4);
    packet.to = Get16(data + 6);
    body = data + kUdpHeaderSize;
    bodyLength = size_t(declared) - 4;
  }
  switch (packet.type) {
    case kPacketWbdData:
      // Data in the TCP layout carries no package id; in the UDP layout the id takes the first 4
      // body bytes.
      if (tcpLayout) {
        packet.payload.assign(body, body + bodyLength);
        return true;
      }
      if (bodyLength < 4) return false;
      packet.packageId = Get32(body);
      packet.payload.assign(body + 4, body + bodyLength);
      return true;
    case kPacketAck:
    case kPacketAck43:
    case kPacketAck51:
      if (bodyLength < 4) return false;
      packet.packageId = Get32(body);
      // The busy word is optional, so a 4-byte ack is a plain one. The other two ack types never
      // read as busy.
      packet.busy = packet.type == kPacketAck && bodyLength >= 8 && Get32(body + 4) == 1;
      return true;
    case kPacketFloor:
      if (bodyLength < 8) return false;
      packet.packageId = Get32(body);
      packet.action = Get32(body + 4);
      return true;
    case kPacketWbdControl:
      // In the TCP layout a body-less type 31 is the channel ping.
      if (bodyLength < 8) return false;
      packet.packageId = Get32(body);
      packet.values[0] = Get16(body + 4);
      packet.values[1] = Get16(body + 6);
      return true;
    default:
      return false;
  }
}

namespace {

Bytes BodyOf(const ServicePacket& packet, bool tcpLayout) {
  Bytes body;
  auto put32 = [&body](uint32_t value) {
    const size_t at = body.size();
    body.resize(at + 4);
    Put32(body.data() + at, value);
  };
  switch (packet.type) {
    case kPacketWbdData:
      if (!tcpLayout) put32(packet.packageId);
      body.insert(body.end(), packet.payload.begin(), packet.payload.end());
      break;
    case kPacketAck:
    case kPacketAck43:
    case kPacketAck51:
      put32(packet.packageId);
      if (packet.busy) put32(1);
      break;
    case kPacketFloor:
      put32(packet.packageId);
      put32(packet.action);
      break;
    case kPacketWbdControl:
      put32(packet.packageId);
      body.resize(body.size() + 4);
      // put32 has filled bytes 0-3, so the two values land at 4 and 6, where ParsePacket looks for
      // them.
      Put16(body.data() + 4, packet.values[0]);
      Put16(body.data() + 6, packet.values[1]);
      break;
    default:
      body = packet.payload;
      break;
  }
  return body;
}

}  // namespace

Bytes EncodeUdp(const ServicePacket& packet) {
  if (packet.type == kPacketKeepAlive) return KeepAlivePacket();
  const Bytes body = BodyOf(packet, false);
  Bytes out(kUdpHeaderSize + body.size());
  Put16(out.data(), static_cast<uint16_t>(0x8000 | (packet.type & 0x7f)));
  // Sixteen bits hold this length for bodies of up to 65531 bytes.
  Put16(out.data() + 2, static_cast<uint16_t>(out.size() - 4));
  Put16(out.data() + 4, packet.from);
  Put16(out.data() + 6, packet.to);
  if (!body.empty()) std::memcpy(out.data() + kUdpHeaderSize, body.data(), body.size());
  return out;
}

Bytes EncodeTcp(const ServicePacket& packet) {
  if (packet.type == kPacketKeepAlive) return KeepAlivePacket();
  const Bytes body = BodyOf(packet, true);
  Bytes out(kTcpHeaderSize + body.size());
  Put16(out.data(), static_cast<uint16_t>(0x8000 | (packet.type & 0x7f)));
  Put16(out.data() + 2, packet.sequence);
  Put32(out.data() + 4, static_cast<uint32_t>(out.size() - 8));
  Put16(out.data() + 8, packet.from);
  Put16(out.data() + 10, packet.to);
  if (!body.empty()) std::memcpy(out.data() + kTcpHeaderSize, body.data(), body.size());
  return out;
}

// Its length field is 0, below the minimum of 4, so ParsePacket turns it down in both layouts;
// receivers have to recognise it before parsing.
Bytes KeepAlivePacket() {
  Bytes out(8, 0);
  out[0] = 0x80;
  return out;
}

// A TCP header without a body, hence the length 4. Direction and nonce sit where other packets
// carry from and to.
Bytes PingPacket(uint16_t direction, uint16_t nonce) {
  Bytes out(12, 0);
  out[0] = 0x80;
  out[1] = kPacketPing;
  Put32(out.data() + 4, 4);
  Put16(out.data() + 8, direction);
  Put16(out.data() + 10, nonce);
  return out;
}

bool IsPing(const uint8_t* data, size_t length, uint16_t direction, uint16_t* nonce) {
  if (!data || length < 12) return false;
  if (PacketTypeOf(data) != kPacketPing || Get16(data + 8) != direction) return false;
  if (nonce) *nonce = Get16(data + 10);
  return true;
}

Bytes HandshakeGreeting() { return {0x05, 0x01, 0x00}; }

// A shorter id is filled up with zeros and a longer one cut. LinkProc compares all
// kSessionIdLength bytes, zeros included, so only an id of exactly that length finds its
// registration.
Bytes HandshakeRequest(std::string_view sessionId) {
  Bytes out(kHandshakeRequestSize, 0);
  out[0] = 0x05;
  out[1] = 0x01;
  out[2] = 0x28;
  std::memcpy(out.data() + 3, sessionId.data(), sessionId.size() < kSessionIdLength ? sessionId.size() : kSessionIdLength);
  return out;
}

// LinkProc sends 0 for a matched session, 1 for a short request or a stopping server, and 2 when
// no registration matches or the server stops after the lookup.
Bytes HandshakeReply(uint8_t status) { return {0x05, status, 0x00, 0x00, 0x00}; }

// Replaces the 12-byte TCP header with a 16-byte one that adds the tick at byte 8. A packet of 112
// bytes declaring 104 has 100 bytes of payload and becomes 116 bytes.
bool MediaTcpToUdp(uint8_t* data, size_t length, uint16_t from, uint32_t tick, Bytes& out) {
  if (!data || length < kTcpHeaderSize) return false;
  size_t total = size_t(Get32(data + 4)) + 8;
  // An implausible declared length does not reject the packet; everything received is then taken
  // as the packet.
  if (total > length || total < kTcpHeaderSize) total = length;
  if (Get16(data + 8) == 0) Put16(data + 8, from);
  const size_t payload = total - kTcpHeaderSize;
  out.assign(16 + payload, 0);
  out[0] = 0x80;
  out[1] = PacketTypeOf(data);
  Put16(out.data() + 2, Get16(data + 2));
  Put16(out.data() + 4, Get16(data + 8));
  Put16(out.data() + 6, Get16(data + 10));
  Put32(out.data() + 8, tick);
  if (payload) std::memcpy(out.data() + 16, data + kTcpHeaderSize, payload);
  return true;
}

bool MediaUdpToTcp(uint8_t* data, size_t length, uint16_t from, Bytes& out) {
  if (!data || length < 16) return false;
  // The low four bits of the first byte count extra 4-byte words after the 16-byte header. With
  // 0x82 the header is 24 bytes, so a 124-byte packet yields 100 of payload and 112 bytes out. The
  // tick and the extra words are dropped.
  const size_t header = 16 + 4 * size_t(data[0] & 0x0f);
  if (header > length) return false;
  if (Get16(data + 4) == 0) Put16(data + 4, from);
  const size_t payload = length - header;
  out.assign(kTcpHeaderSize + payload, 0);
  Put16(out.data(), static_cast<uint16_t>(0x8000 | (data[1] & 0x7f)));
  Put16(out.data() + 2, Get16(data + 2));
  Put32(out.data() + 4, static_cast<uint32_t>(out.size() - 8));
  Put16(out.data() + 8, Get16(data + 4));
  Put16(out.data() + 10, Get16(data + 6));
  if (payload) std::memcpy(out.data() + kTcpHeaderSize, data + header, payload);
  return true;
}

}  // namespace mediabridge
