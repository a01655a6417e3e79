/*
 * Pins down the bytes of the LAN packets and what the parsers accept. Builders return a header
 * with its payload; ParseHeader takes the whole packet, while the payload parsers take what
 * follows kHeaderSize and its length. ParseQuery also needs the class from the header, because a
 * class-2 response holds a second file. The tests compare built packets with fixed bytes and
 * sizes, read them back, and then feed the parsers cut and altered ones.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "updater/lan/Packets.h"

namespace {

using namespace rnv::lan;

const std::string kHash = "0123456789abcdef0123456789abcdef";

TEST(LanPackets, AHeartbeatIsTwelveExactBytes) {
  const Packet heart = BuildHeart();
  // Eight header bytes, with the payload length 4 in the last four of them, low byte first, then
  // the payload itself.
  const Packet expected = {0xC1, 0x81, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(heart, expected);
}

TEST(LanPackets, AClassOneQueryHasTheDocumentedLayout) {
  QueryPayload query;
  query.layer = 2;
  query.udpIp = 0xC0A80105;  // 192.168.1.5
  query.udpPort = 34101;
  query.tcpIp = 0xC0A80105;
  query.tcpPort = 35101;
  query.file = {"a.zip", 5000, kHash};
  const Packet packet = BuildQuery(query, 1);
  // 8 for the header, 6 for "a.zip" with its NUL and 61 for the other fields. The length in the
  // header leaves the header out, hence 67.
  ASSERT_EQ(packet.size(), 75u);
  EXPECT_EQ(packet[0], 0x41);
  EXPECT_EQ(packet[1], 0x80);
  EXPECT_EQ(packet[2], 0x01);
  uint32_t length = 0;
  std::memcpy(&length, packet.data() + 4, 4);
  EXPECT_EQ(length, 67u);
  // The payload starts at byte 8 with the four bytes of the layer, so the UDP address fills bytes
  // 12 to 15.
  EXPECT_EQ(packet[12], 0x05);  // the address travels with its first number last
  EXPECT_EQ(packet[15], 0xC0);

  Header header;
  ASSERT_TRUE(ParseHeader(packet.data(), packet.size(), &header));
  EXPECT_EQ(header.pt, 1);
  EXPECT_EQ(header.type, kQuery);
  QueryPayload parsed;
  ASSERT_TRUE(ParseQuery(packet.data() + kHeaderSize, header.length, 1, &parsed));
  EXPECT_EQ(parsed.layer, 2);
  EXPECT_EQ(parsed.udpIp, 0xC0A80105u);
  EXPECT_EQ(parsed.tcpPort, 35101);
  EXPECT_EQ(parsed.file, query.file);
  EXPECT_FALSE(parsed.offered.has_value());
}

TEST(LanPackets, ClassTwoResponsesCarryTheOfferedFile) {
  QueryPayload response;
  response.layer = 1;
  response.file = {"asked.zip", 10, kHash};
  response.offered = FileId{"other.zip", 20, std::string(32, 'f')};
  const Packet packet = BuildQueryResponse(response, 2);
  // 8 + 10 + 10 + 106 = 134. Besides its name, the second file adds 45 bytes to the 61 of a
  // class-1 query.
  EXPECT_EQ(packet.size(), kHeaderSize + std::string("asked.zip").size() + 1 + std::string("other.zip").size() + 1 + 106);
  EXPECT_EQ(packet[0], 0x82);
  EXPECT_EQ(packet[1], 0x80);
  QueryPayload parsed;
  ASSERT_TRUE(ParseQuery(packet.data() + kHeaderSize, packet.size() - kHeaderSize, 2, &parsed));
  ASSERT_TRUE(parsed.offered.has_value());
  EXPECT_EQ(*parsed.offered, *response.offered);
}

TEST(LanPackets, TransferPacketsRoundTrip) {
  const RequestPayload request{{"pkg.zip", 31000, kHash}, "pkg.zip_6F9619FF-8B86-D011-B42D-00C04FC964FF", 1000, 31000};
  const Packet packet = BuildRequestSendFile(request);
  // N is 8 for "pkg.zip" and K is 45 for the key of 44 characters, both with their NUL: 126 bytes
  // in total.
  EXPECT_EQ(packet.size(), kHeaderSize + 8 + 45 + 65);  // N + K + 65
  EXPECT_EQ(packet[0], 0xC1);
  EXPECT_EQ(packet[1], 0x80);
  RequestPayload parsed;
  ASSERT_TRUE(ParseRequestSendFile(packet.data() + kHeaderSize, packet.size() - kHeaderSize, &parsed));
  EXPECT_EQ(parsed.file, request.file);
  EXPECT_EQ(parsed.key, request.key);
  EXPECT_EQ(parsed.begin, 1000);
  EXPECT_EQ(parsed.end, 31000);

  const std::string bytes(10240, '\x7f');
  const Packet data = BuildFileData("k", bytes.data(), bytes.size());
  // The 2 is the key "k" with its NUL; the 8 are two length fields of four bytes, one before the
  // key and one before the data.
  EXPECT_EQ(data.size(), kHeaderSize + 2 + 10240 + 8);
  EXPECT_EQ(data[1], 0x81);
  DataPayload got;
  ASSERT_TRUE(ParseFileData(data.data() + kHeaderSize, data.size() - kHeaderSize, &got));
  EXPECT_EQ(got.data, bytes);

  const Packet status = BuildFileStatus("k");
  EXPECT_EQ(status[0], 0x41);
  EXPECT_EQ(status[1], 0x81);
  std::string key;
  // Starts at a value other than 0, so the 0 checked below must come from the parser.
  uint32_t code = 9;
  ASSERT_TRUE(ParseFileStatus(status.data() + kHeaderSize, status.size() - kHeaderSize, &key, &code));
  EXPECT_EQ(key, "k");
  EXPECT_EQ(code, 0u);
}

TEST(LanPackets, BadHeadersAndShortPayloadsAreRejected) {
  Packet heart = BuildHeart();
  Header header;
  heart[1] |= 0x40;  // bit 14
  EXPECT_FALSE(ParseHeader(heart.data(), heart.size(), &header));
  heart = BuildHeart();
  heart[1] &= 0x7F;  // bit 15
  EXPECT_FALSE(ParseHeader(heart.data(), heart.size(), &header));
  // One byte less than a header.
  EXPECT_FALSE(ParseHeader(heart.data(), 7, &header));

  QueryPayload query;
  query.file = {"name.zip", 1, kHash};
  const Packet packet = BuildQuery(query, 1);
  QueryPayload parsed;
  // The payload has 70 bytes. Cuts at 0 and 10 end before the name's length field, 20 ends right
  // after it, 25 falls inside the name and 69 lacks the last byte. The bytes past the cut are
  // still in memory, so the parser must go by the length it is given.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{20}, size_t{25}, packet.size() - kHeaderSize - 1})
    EXPECT_FALSE(ParseQuery(packet.data() + kHeaderSize, cut, 1, &parsed)) << cut;
  // A name length pointing past the end.
  Packet forged = packet;
  const uint32_t huge = 0x7FFFFFFF;
  // The name's length field is at payload offset 16, after the layer and the two addresses with
  // their ports.
  std::memcpy(forged.data() + kHeaderSize + 16, &huge, 4);
  EXPECT_FALSE(ParseQuery(forged.data() + kHeaderSize, forged.size() - kHeaderSize, 1, &parsed));
  DataPayload data;
  Packet oversized = BuildFileData("k", "abc", 3);
  const uint32_t claimed = 20000;
  // Offset 6 follows the key's length field and "k" with its NUL. The packet claims 20000 bytes of
  // data and holds 3.
  std::memcpy(oversized.data() + kHeaderSize + 6, &claimed, 4);
  EXPECT_FALSE(ParseFileData(oversized.data() + kHeaderSize, oversized.size() - kHeaderSize, &data));
}

TEST(LanPackets, ANameTooLongForItsFieldTravelsEmpty) {
  QueryPayload query;
  // 512 characters and the NUL would need 513 bytes. An empty name still takes its NUL, which is
  // the 1 in the size below, and the packet stays readable; with 511 characters the name is sent
  // whole.
  query.file = {std::string(512, 'n'), 1, kHash};
  const Packet packet = BuildQuery(query, 1);
  EXPECT_EQ(packet.size(), kHeaderSize + 1 + 61);
  QueryPayload parsed;
  ASSERT_TRUE(ParseQuery(packet.data() + kHeaderSize, packet.size() - kHeaderSize, 1, &parsed));
  EXPECT_EQ(parsed.file.name, "");
  query.file.name = std::string(511, 'n');
  EXPECT_EQ(BuildQuery(query, 1).size(), kHeaderSize + 512 + 61);
}

// Receivers size their buffers for this: a class-2 response whose two names fill their fields.
TEST(LanPackets, TheLargestDatagramIsAClassTwoResponseWithTwoFullNames) {
  // 8 + 512 + 512 + 106. A change of the layout has to change this constant too, or receive
  // buffers no longer fit the largest answer.
  EXPECT_EQ(kMaxDatagram, 1138u);
  QueryPayload response;
  response.file = {std::string(511, 'a'), 1, kHash};
  response.offered = FileId{std::string(511, 'o'), 2, kHash};
  const Packet packet = BuildQueryResponse(response, 2);
  EXPECT_EQ(packet.size(), kMaxDatagram);
  QueryPayload parsed;
  ASSERT_TRUE(ParseQuery(packet.data() + kHeaderSize, packet.size() - kHeaderSize, 2, &parsed));
  EXPECT_EQ(parsed.file, response.file);
  EXPECT_EQ(*parsed.offered, *response.offered);
}

}  // namespace
