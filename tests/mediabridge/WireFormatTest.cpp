// Byte-exact layouts of everything Mediabridge writes on a channel, and the readers.
#include <gtest/gtest.h>

#include <string>

#include "WireFormat.h"
#include "journo/journo.h"

namespace mediabridge {
namespace {

// Checks encoders against bytes written out in hexadecimal, and decoders against the same or
// deliberately damaged bytes. Hex turns a spaced literal into bytes, so the groups in a literal
// can follow the fields of the layout; multi-byte numbers stand high byte first. The tests go from
// binding messages through the class of a datagram to service packets in their UDP and TCP forms,
// and end with media converted between the two. They work in memory and share no state but the
// journal.
Bytes Hex(const std::string& text) {
  Bytes out;
  // Two characters are needed for a byte, so a single digit left at the end is dropped. Spaces may
  // stand only between whole pairs: "0006 002a" gives 00 06 00 2a.
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The padding is the name's length & 3 in zero bytes, so a padded value need not be a multiple of
// four: 41 becomes 42, while 6 becomes 8.
TEST(BindingMessage, RequestCarriesPaddedUsername) {
  // 41 characters: 41 & 3 = 1 byte of padding, value length 42.
  const std::string name(41, 'a');
  const Bytes request = EncodeBindingRequest(0x01020304, name);
  ASSERT_EQ(request.size(), 8u + 4 + 42);
  // The message length leaves out the 8-byte header: 0x2e is 46, the attribute's 4-byte head plus
  // 42. The attribute's own length, 0x2a or 42, includes the padding.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 12), Hex("0001 002e 01020304 0006 002a"));
  EXPECT_EQ(request.back(), 0);
  EXPECT_EQ(request[12 + 40], 'a');

  // 40 hexadecimal characters: no padding.
  const std::string sid = "0123456789abcdef0123456789abcdef01234567";
  const Bytes plain = EncodeBindingRequest(7, sid);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 12), Hex("0001 002c 00000007 0006 0028"));
  EXPECT_EQ(std::string(plain.begin() + 12, plain.end()), sid);

  // 6 characters: 6 & 3 = 2 bytes (not the distance to a multiple of 4).
  EXPECT_EQ(EncodeBindingRequest(1, "abcdef"), Hex("0001 000c 00000001 0006 0008 616263646566 0000"));
}

TEST(BindingMessage, ResponseHasOneMappedAddress) {
  const Bytes response = EncodeBindingResponse(0xa0b0c0d0, 0x7f000001, 34101);
  // The value is 0x14 or 20 bytes: a zero, the family, the port (0x8535 is 34101), four address
  // bytes and twelve zeros. With the attribute's 4-byte head that makes the message length 0x18,
  // 24.
  EXPECT_EQ(response, Hex("0101 0018 a0b0c0d0 0001 0014 00 01 8535 7f000001 000000000000000000000000"));
  BindingMessage message;
  ASSERT_TRUE(DecodeBinding(response.data(), response.size(), message));
  EXPECT_EQ(message.cls, kClassBinding);
  EXPECT_EQ(message.type, kBindingResponse);
  EXPECT_EQ(message.transactionId, 0xa0b0c0d0u);
  uint8_t family = 0;
  uint16_t port = 0;
  uint32_t address = 0;
  ASSERT_TRUE(message.MappedAddress(&family, &port, &address));
  EXPECT_EQ(family, 1);
  EXPECT_EQ(port, 34101);
  EXPECT_EQ(address, 0x7f000001u);
}

TEST(BindingMessage, DecodesItsOwnRequest) {
  const Bytes request = EncodeBindingRequest(42, "abcde");
  BindingMessage message;
  ASSERT_TRUE(DecodeBinding(request.data(), request.size(), message));
  EXPECT_EQ(message.type, kBindingRequest);
  EXPECT_EQ(message.transactionId, 42u);
  // Five characters are sent with one padding byte and an attribute length of 6, yet the name
  // comes back without the zero.
  EXPECT_EQ(message.Username(), "abcde");
}

TEST(BindingMessage, AttributeRunningPastTheDatagramIsCutThere) {
  journo::ClearRecent();
  // A USERNAME of 4, then an attribute that claims 100 bytes with only 2 present.
  const Bytes data = Hex("0001 0070 00000009 0006 0004 61626364 0001 0064 0000");
  BindingMessage message;
  // Decoding succeeds although the header claims 0x70, 112 bytes, and 14 follow it. What was read
  // before the damage stays usable.
  ASSERT_TRUE(DecodeBinding(data.data(), data.size(), message));
  ASSERT_EQ(message.attributes.size(), 2u);
  EXPECT_EQ(message.Username(), "abcd");
  // The overlong attribute stays in the list with its length set to 0, so looking for a mapped
  // address in it fails instead of reading past the data.
  EXPECT_EQ(message.attributes[1].length, 0);
  EXPECT_FALSE(message.MappedAddress(nullptr, nullptr, nullptr));
  EXPECT_TRUE(journo::Contains("Ser_BufToStruct:"));
}

TEST(BindingMessage, AtMost32AttributesAreTaken) {
  Bytes data = Hex("0001 0000 00000001");
  for (int i = 0; i < 40; ++i) {
    const Bytes attribute = Hex("0006 0000");
    data.insert(data.end(), attribute.begin(), attribute.end());
  }
  data[2] = 0;
  // Forty empty attributes of 4 bytes make 160. The header is set to match, so that the limit of
  // 32 is what stops the decoder and not a wrong length.
  data[3] = 160;
  BindingMessage message;
  ASSERT_TRUE(DecodeBinding(data.data(), data.size(), message));
  EXPECT_EQ(message.attributes.size(), 32u);
}

// First bytes 00, 40, 80 and c0 have top bits 00, 01, 10 and 11; the last two both mean service. A
// single byte is too short to have a class, even though its top bits are 00.
TEST(DatagramClass, TopTwoBitsSelectTheClass) {
  struct Case {
    std::string bytes;
    int cls;
  } cases[] = {
      {"0001 0000", kClassBinding}, {"4000 0000", kClassIgnored}, {"8000 0000", kClassService},
      {"c000 0000", kClassService}, {"00", kClassNone},
  };
  for (const Case& c : cases) {
    const Bytes data = Hex(c.bytes);
    EXPECT_EQ(ClassOf(data.data(), data.size()), c.cls) << c.bytes;
  }
}

TEST(ServicePacket, FixedPacketsAreByteExact) {
  EXPECT_EQ(KeepAlivePacket(), Hex("80 00 00 00 00 00 00 00"));
  // The 32-bit length of 4 covers the last four bytes, which end in the nonce, for 12 bytes in
  // all.
  EXPECT_EQ(PingPacket(kPingRequest, 0xbeef), Hex("80 1f 00 00 00 00 00 04 00 01 be ef"));
  EXPECT_EQ(HandshakeGreeting(), Hex("05 01 00"));
  const std::string sid(40, 'f');
  const Bytes request = HandshakeRequest(sid);
  // Three leading bytes, the 40 characters of the sid and two zeros; the third byte, 0x28, is the
  // sid's length.
  ASSERT_EQ(request.size(), 45u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 3), Hex("05 01 28"));
  EXPECT_EQ(std::string(request.begin() + 3, request.begin() + 43), sid);
  EXPECT_EQ(Bytes(request.end() - 2, request.end()), Hex("00 00"));
  EXPECT_EQ(HandshakeReply(2), Hex("05 02 00 00 00"));
}

// Encodes each packet for UDP, compares the bytes and parses them back, then does the same for TCP
// where a row has that form. UDP has a 16-bit length after the type; TCP has a zero word there and
// a 32-bit length. Both count from `from` onward.
TEST(ServicePacket, LayoutsOfEachType) {
  struct Case {
    const char* name;
    ServicePacket packet;
    std::string udp;
    std::string tcp;
  };
  ServicePacket data;
  data.type = kPacketWbdData;
  data.from = 1;
  data.to = 2;
  data.packageId = 0x10;
  data.payload = {0xaa, 0xbb};
  ServicePacket ack;
  ack.type = kPacketAck;
  ack.from = 2;
  ack.to = 1;
  ack.packageId = 5;
  // Busy is an acknowledgement with one more 4-byte word of 1, so the length grows from 8 to 12.
  ServicePacket busy = ack;
  busy.busy = true;
  ServicePacket floor;
  floor.type = kPacketFloor;
  floor.from = 3;
  floor.packageId = 9;
  floor.action = kFloorGranted;
  ServicePacket control;
  control.type = kPacketWbdControl;
  control.from = 1;
  control.to = 0;
  control.packageId = 4;
  control.values[0] = 0x0102;
  control.values[1] = 0x0304;
  // Data loses its package id over TCP: length 10 (2 + 2 + 4 + 2) becomes 6 (2 + 2 + 2). Floor and
  // control keep theirs, 12 in both forms. An empty last column skips the TCP half.
  const Case cases[] = {
      {"data", data, "8002 000a 0001 0002 00000010 aabb", "8002 0000 00000006 0001 0002 aabb"},
      {"ack", ack, "8015 0008 0002 0001 00000005", ""},
      {"busy ack", busy, "8015 000c 0002 0001 00000005 00000001", ""},
      {"floor", floor, "801e 000c 0003 0000 00000009 00000001", "801e 0000 0000000c 0003 0000 00000009 00000001"},
      {"control", control, "801f 000c 0001 0000 00000004 0102 0304",
       "801f 0000 0000000c 0001 0000 00000004 0102 0304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes udp = EncodeUdp(c.packet);
    EXPECT_EQ(udp, Hex(c.udp));
    ServicePacket parsed;
    ASSERT_TRUE(ParsePacket(udp.data(), udp.size(), false, parsed));
    EXPECT_EQ(parsed.type, c.packet.type);
    EXPECT_EQ(parsed.from, c.packet.from);
    EXPECT_EQ(parsed.to, c.packet.to);
    EXPECT_EQ(parsed.packageId, c.packet.packageId);
    EXPECT_EQ(parsed.busy, c.packet.busy);
    EXPECT_EQ(parsed.action, c.packet.action);
    EXPECT_EQ(parsed.payload, c.packet.payload);
    if (c.tcp.empty()) continue;
    const Bytes tcp = EncodeTcp(c.packet);
    EXPECT_EQ(tcp, Hex(c.tcp));
    ASSERT_TRUE(ParsePacket(tcp.data(), tcp.size(), true, parsed));
    EXPECT_EQ(parsed.from, c.packet.from);
    EXPECT_EQ(parsed.values[0], c.packet.values[0]);
    EXPECT_EQ(parsed.values[1], c.packet.values[1]);
    EXPECT_EQ(parsed.payload, c.packet.payload);
  }
}

TEST(ServicePacket, RejectsWhatDoesNotTravelBetweenMembers) {
  struct Case {
    const char* name;
    std::string bytes;
    bool tcp;
  } cases[] = {
      {"shorter than 8", "8002 0004 0001", false},
      {"length past the data", "8002 0010 0001 0002 00000001", false},
      {"tcp length past the data", "8002 0000 00000010 0001 0002", true},
      {"unknown type", "8005 0004 0001 0002", false},
      {"tcp ping is not control", "801f 0000 00000004 0001 1234", true},
      {"data without package id", "8002 0004 0001 0002", false},
  };
  // The length rows claim 16 bytes where 8 (UDP) and 4 (TCP) follow the length. The ping shares
  // type byte 1f with control, but its length of 4 leaves no room for a package id. The last row's
  // length is right, yet data over UDP needs that id.
  for (const Case& c : cases) {
    const Bytes data = Hex(c.bytes);
    ServicePacket packet;
    EXPECT_FALSE(ParsePacket(data.data(), data.size(), c.tcp, packet)) << c.name;
  }
  const Bytes ping = PingPacket(kPingResponse, 77);
  uint16_t nonce = 0;
  EXPECT_TRUE(IsPing(ping.data(), ping.size(), kPingResponse, &nonce));
  EXPECT_EQ(nonce, 77);
  EXPECT_FALSE(IsPing(ping.data(), ping.size(), kPingRequest, &nonce));
  // A ping is 12 bytes; at 11 the nonce is incomplete and the packet is no longer taken for one.
  EXPECT_FALSE(IsPing(ping.data(), 11, kPingResponse, &nonce));
}

TEST(MediaPacket, TcpToUdpAndBack) {
  // TCP layout: payload type 96, sequence 0x0102, from 0 (filled with 7), to 3, payload 3 bytes.
  Bytes tcp = Hex("8060 0102 00000007 0000 0003 010203");
  Bytes udp;
  // The id 7 replaces a `from` of 0, and 0x11223344 becomes the stamp, which TCP does not carry.
  // The source is zero. The 12-byte TCP header becomes one of 16, with the 3 payload bytes
  // unchanged.
  ASSERT_TRUE(MediaTcpToUdp(tcp.data(), tcp.size(), 7, 0x11223344, udp));
  EXPECT_EQ(udp, Hex("80 60 0102 0007 0003 11223344 00000000 010203"));
  EXPECT_EQ(tcp, Hex("8060 0102 00000007 0007 0003 010203")) << "the received packet gets the from too";

  // RTP-like with marker, two contributing sources and from 0.
  Bytes rtp = Hex("92 e0 0203 0000 0004 0a0b0c0d 01020304 11111111 22222222 abcd");
  Bytes back;
  // The low four bits of 0x92 count two sources, so the payload starts at 16 + 2 * 4 = 24. The
  // sources and the marker are dropped (e0 becomes 60), and the new length is 4 + 2 = 6.
  ASSERT_TRUE(MediaUdpToTcp(rtp.data(), rtp.size(), 9, back));
  EXPECT_EQ(back, Hex("8060 0203 00000006 0009 0004 abcd"));
  // Bytes 4 and 5 hold `from`; the id 9 is written into the input as well as the result.
  EXPECT_EQ(rtp[5], 9);

  // A count of 3 needs 16 + 12 = 28 bytes, and the packet has 16.
  Bytes shortRtp = Hex("83 00 0000 0000 0000 00000000 00000000");
  EXPECT_FALSE(MediaUdpToTcp(shortRtp.data(), shortRtp.size(), 1, back)) << "sources past the end";
}

}  // namespace
}  // namespace mediabridge
