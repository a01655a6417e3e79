// The WebSocket framing of the messaging stream: the decoder that turns the received byte
// stream into frame payloads, the encoders of the client's masked text frames, the random
// texts of the handshake key and the mask keys, and the reason phrases of HTTP statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wirelane {

// Frames longer than this cannot be held (the stream parser holds no more at once either);
// such a frame ends the connection as malformed input.
constexpr uint32_t kWSMaxPayload = 32u * 1024 * 1024;
// The largest payload of one client frame (the 16-bit length form, 0xFFFF excluded).
constexpr size_t kWSMaxClientPayload = 65534;

class CWS_FrameDecoder {
 public:
  CWS_FrameDecoder() { Reset(); }

  // Takes bytes of the stream: what is consumed belongs to the current frame's header or
  // payload; it stops at the end of a frame, so that the caller can take the payload
  // (`finished`) before the next frame begins. At least 1 when length > 0, unless the
  // frame is too large (`oversized`), which consumes nothing.
  size_t SetBuffer(const uint8_t* data, size_t length);
  // Appends payload bytes of the current frame, unmasking them.
  void AppendNakeBuffer(const uint8_t* data, size_t count);
  // Forgets the current frame (after its payload was taken).
  void Reset();

  bool finished() const { return m_finished; }
  bool oversized() const { return m_oversized; }
  const char* payload() const { return m_payload.data(); }
  uint32_t payloadSize() const { return m_payloadSize; }
  // The first header byte (FIN, RSV, opcode) of the current frame.
  uint8_t firstByte() const { return m_header[0]; }

 private:
  // Length of the whole header from its second byte: 2, 4 or 10, plus 4 when masked.
  void HeaderLength();
  void ParsePayloadLength();

  uint32_t m_payloadSize = 0;
  uint32_t m_payloadIndex = 0;
  std::vector<char> m_payload;  // payloadSize + 1 bytes: always NUL-terminated
  bool m_finished = false;
  bool m_masked = false;
  bool m_oversized = false;
  uint8_t m_maskKey[4] = {};
  bool m_inPayload = false;
  uint8_t m_header[16] = {};
  int32_t m_headerCollected = 0;
  int32_t m_headerLength = 0;
};

// Client frames (FIN, text) masked with the key: up to 125 bytes of payload, and 126 to
// 65534 bytes. Both append to `out`.
void WS_EncodeFrame7(const char* payload, size_t length, const uint8_t mask[4], std::string& out);
void WS_EncodeFrame16(const char* payload, size_t length, const uint8_t mask[4], std::string& out);
// The frame of one piece of at most 65534 bytes, with a fresh mask key.
std::string WS_EncodeFrame(const char* payload, size_t length);

// WebSocket opcodes (the low four bits of a frame's first byte).
enum WSOpcode : uint8_t {
  WS_OP_CONTINUATION = 0x0,
  WS_OP_TEXT = 0x1,
  WS_OP_BINARY = 0x2,
  WS_OP_CLOSE = 0x8,
  WS_OP_PING = 0x9,
  WS_OP_PONG = 0xA,
};
// A control frame of the client (FIN, the opcode, masked with a fresh key); a control
// payload holds at most 125 bytes, longer ones are cut.
std::string WS_EncodeControlFrame(uint8_t opcode, const char* payload, size_t length);

// `count` characters drawn from 'A'-'Z', 'a'-'z' and '0'-'9'.
std::string genRandomString(size_t count);

// The reason phrase of an HTTP status; "Unknown error" for codes without one (101 too).
const char* HttpStatusReason(int32_t code);

}  // namespace wirelane
