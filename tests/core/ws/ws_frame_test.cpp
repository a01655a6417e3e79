/*
 * Checks the WebSocket frame encoder and decoder on bytes held in memory, with no socket involved.
 * Encoder tests cut a frame at its computed offsets or compare it with literal bytes. Most decoder
 * input goes through Decode, which repeats the cycle a receiver needs: offer bytes, take the
 * payload once the frame is finished, reset, then offer what was left over. Masked serves both
 * sides, to build masked input and to unmask the encoder's output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ws/WSFrame.h"

namespace wirelane {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Feeds the chunks in turn and collects every finished payload.
std::vector<std::string> Decode(const std::vector<std::string>& chunks) {
  CWS_FrameDecoder decoder;
  std::vector<std::string> payloads;
  for (const auto& chunk : chunks) {
    const auto* data = reinterpret_cast<const uint8_t*>(chunk.data());
    size_t left = chunk.size();
    while (left > 0) {
      // SetBuffer may take fewer bytes than offered, because it stops at the end of a frame. The
      // rest is offered again after Reset, which is how two frames in one chunk give two payloads.
      // A result of 0 would repeat forever, hence the early return.
      const size_t used = decoder.SetBuffer(data, left);
      EXPECT_GT(used, 0u);
      if (used == 0) return payloads;
      if (decoder.finished()) {
        // The payload is copied out with its explicit size before Reset, so zero bytes inside it
        // are kept.
        payloads.emplace_back(decoder.payload(), decoder.payloadSize());
        EXPECT_EQ('\0', decoder.payload()[decoder.payloadSize()]);
        decoder.Reset();
      }
      data += used;
      left -= used;
    }
  }
  return payloads;
}

std::string Masked(const std::string& payload, const std::string& key) {
  std::string out = payload;
  // XOR undoes itself, so the same call masks and unmasks. The key index restarts at the payload's
  // first byte, not at the frame's.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % 4]);
  return out;
}

TEST(WSFrameEncoder, LengthFormsAndMasking) {
  struct Case {
    size_t length;
    size_t frameSize;
    int second;           // byte 1
    std::string lengthBytes;  // bytes 2-3 when present
  };
  // The frame size is 2 header bytes, 0 or 2 length bytes, 4 key bytes and the payload: 125 gives
  // 2+4+125 = 131, and 126 gives 2+2+4+126 = 134. The second byte is the mask bit 0x80 plus 125
  // (0xFD), or plus the marker 126 (0xFE).
  const Case cases[] = {
      {0, 6, 0x80, ""},
      {125, 131, 0xFD, ""},
      {126, 134, 0xFE, Bytes({0x00, 0x7E})},
      {65534, 65542, 0xFE, Bytes({0xFF, 0xFE})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const std::string frame = WS_EncodeFrame(payload.data(), payload.size());
    ASSERT_EQ(c.frameSize, frame.size());
    EXPECT_EQ(0x81, static_cast<uint8_t>(frame[0]));
    EXPECT_EQ(c.second, static_cast<uint8_t>(frame[1]));
    EXPECT_EQ(c.lengthBytes, frame.substr(2, c.lengthBytes.size()));
    const size_t keyAt = 2 + c.lengthBytes.size();
    const std::string key = frame.substr(keyAt, 4);
    for (char k : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(k))) << k;
    EXPECT_EQ(payload, Masked(frame.substr(keyAt + 4), key));
  }
}

TEST(WSFrameEncoder, FixedMaskGivesTheExpectedBytes) {
  const uint8_t mask[4] = {'A', 'b', '1', 'z'};
  std::string frame;
  WS_EncodeFrame7("<a/>", 4, mask, frame);
  EXPECT_EQ(Bytes({0x81, 0x84, 'A', 'b', '1', 'z', '<' ^ 'A', 'a' ^ 'b', '/' ^ '1', '>' ^ 'z'}), frame);
}

TEST(WSFrameEncoder, RandomTextsUseLettersAndDigitsAndDiffer) {
  const std::string a = genRandomString(16);
  const std::string b = genRandomString(16);
  ASSERT_EQ(16u, a.size());
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // Two keys made in the same second must not be the same.
  EXPECT_NE(a, b);
}

TEST(WSFrameDecoder, FramesInAnyChunking) {
  const std::string hello = "<iq id='1'/>";
  const std::string plain = Bytes({0x81, static_cast<int>(hello.size())}) + hello;
  const std::string key = "k3Y!";
  const std::string masked = Bytes({0x81, 0x80 | static_cast<int>(hello.size())}) + key + Masked(hello, key);
  const std::string big(300, 'b');
  const std::string form16 = Bytes({0x81, 126, 0x01, 0x2C}) + big;
  // The 64-bit form: only the lower four length bytes count.
  const std::string form64 = Bytes({0x81, 127, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C}) + big;
  const std::string form64High = Bytes({0x81, 127, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x05}) + "hello";
  const std::string empty = Bytes({0x81, 0x00});
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> payloads;
  };
  // The masked frame has 2 header bytes and 4 key bytes, so a cut at 4 falls after two key bytes
  // and a cut at 9 after three payload bytes. The decoder must carry its key position across
  // calls.
  const Case cases[] = {
      {"one_frame", {plain}, {hello}},
      {"two_frames_one_chunk", {plain + plain}, {hello, hello}},
      {"split_after_first_header_byte", {plain.substr(0, 1), plain.substr(1)}, {hello}},
      {"split_inside_the_mask_key", {masked.substr(0, 4), masked.substr(4)}, {hello}},
      {"split_inside_the_payload", {masked.substr(0, 9), masked.substr(9)}, {hello}},
      {"byte_by_byte", {}, {hello}},
      {"length_16", {form16.substr(0, 3), form16.substr(3)}, {big}},
      {"length_64", {form64}, {big}},
      {"length_64_upper_half_ignored", {form64High}, {"hello"}},
      {"empty_then_text", {empty + plain}, {"", hello}},
      {"close_frame_payload_too", {Bytes({0x88, 0x02, 0x03, 0xE8})}, {Bytes({0x03, 0xE8})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks = c.chunks;
    // An empty chunk list stands for the masked frame sent one byte at a time.
    if (chunks.empty()) {
      for (char b : masked) chunks.emplace_back(1, b);
    }
    EXPECT_EQ(c.payloads, Decode(chunks));
  }
}

TEST(WSFrameDecoder, AFrameTooLargeToHoldIsRefused) {
  // The announced lengths are 0xFFFFFFFF and 0x02000001 (33554433). No payload follows, so the
  // refusal must come from the header alone.
  for (const std::string& header : {Bytes({0x81, 127, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
                                    Bytes({0x81, 127, 0, 0, 0, 0, 0x02, 0x00, 0x00, 0x01})}) {
    CWS_FrameDecoder decoder;
    const size_t used = decoder.SetBuffer(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    EXPECT_EQ(header.size(), used);
    EXPECT_TRUE(decoder.oversized());
    EXPECT_FALSE(decoder.finished());
    // After a refusal the decoder takes nothing more, so a caller has to look at oversized()
    // instead of offering the bytes again.
    EXPECT_EQ(0u, decoder.SetBuffer(reinterpret_cast<const uint8_t*>("x"), 1));
  }
}

TEST(WSFrameStatus, ReasonPhrases) {
  EXPECT_STREQ("OK", HttpStatusReason(200));
  EXPECT_STREQ("Request Time-out", HttpStatusReason(408));
  EXPECT_STREQ("Gateway Time-out", HttpStatusReason(504));
  EXPECT_STREQ("Temporary Redirect", HttpStatusReason(307));
  EXPECT_STREQ("Unknown error", HttpStatusReason(101));
  EXPECT_STREQ("Unknown error", HttpStatusReason(306));
}

}  // namespace
}  // namespace wirelane
