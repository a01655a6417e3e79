/*
 * Builds masked client frames and rebuilds received WebSocket frames from bytes that may arrive
 * cut at any point. The decoder keeps its state between calls: it gathers the header until its
 * full length is known, sizes the payload buffer from it, then unmasks and stores the payload. It
 * handles one frame at a time and returns how many bytes it used, so the caller passes the rest
 * again. The encoders draw a new mask key for each frame.
 */
#include "core/ws/WSFrame.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/util/WirelaneLog.h"

namespace wirelane {

namespace {

// The FIN bit together with the text opcode 1: each text goes out as a single, unfragmented frame.
constexpr uint8_t kFinText = 0x81;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

// One random value below `bound`; the mask keys must not be predictable by the peer's
// neighbours, so they come from the TLS library's generator.
uint32_t Draw(uint32_t bound) {
  uint32_t value = 0;
  // RAND_bytes returns 1 on success; otherwise the system's random device supplies the value. The
  // bound must not be 0, since it divides the value.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    static thread_local std::random_device device;
    value = device();
  }
  return value % bound;
}

void AppendMasked(const char* payload, size_t length, const uint8_t mask[4], std::string& out) {
  // The header is already in out, so the masked bytes go behind it and the mask index starts at 0
  // with the payload.
  const size_t start = out.size();
  out.resize(start + length);
  for (size_t i = 0; i < length; ++i) out[start + i] = static_cast<char>(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Decoder

void CWS_FrameDecoder::Reset() {
  m_payloadSize = 0;
  m_payloadIndex = 0;
  m_payload.clear();
  m_payload.shrink_to_fit();
  m_finished = false;
  m_masked = false;
  m_oversized = false;
  std::memset(m_maskKey, 0, sizeof m_maskKey);
  m_inPayload = false;
  std::memset(m_header, 0, sizeof m_header);
  m_headerCollected = 0;
  m_headerLength = 0;
}

// Needs only the first two header bytes. A length field of 126 adds 2 bytes and 127 adds 8, and a
// mask key adds 4: a masked frame with field 126 has a header of 8 bytes, and the longest possible
// is 14.
void CWS_FrameDecoder::HeaderLength() {
  m_masked = (m_header[1] & kMaskBit) != 0;
  const uint8_t low = m_header[1] & 0x7F;
  m_headerLength = low == kLength16 ? 4 : low == kLength64 ? 10 : 2;
  if (m_masked) m_headerLength += 4;
}

// The mask key follows the length, so its place moves with the length's form. Bytes 0x81 0x7E 0x01
// 0x2C give a size of 0x012C, or 300, and a key would start at byte 4.
void CWS_FrameDecoder::ParsePayloadLength() {
  const uint8_t low = m_header[1] & 0x7F;
  int32_t keyAt = 2;
  if (low == kLength16) {
    m_payloadSize = (static_cast<uint32_t>(m_header[2]) << 8) | m_header[3];
    keyAt = 4;
  } else if (low == kLength64) {
    // Only the lower half of the 64-bit length counts.
    m_payloadSize = (static_cast<uint32_t>(m_header[6]) << 24) | (static_cast<uint32_t>(m_header[7]) << 16) |
                    (static_cast<uint32_t>(m_header[8]) << 8) | m_header[9];
    keyAt = 10;
  } else {
    m_payloadSize = low;
  }
  if (m_masked) std::memcpy(m_maskKey, m_header + keyAt, 4);
  m_finished = false;
  m_payloadIndex = 0;
  // Checked before the buffer is allocated, so a huge announced length costs no memory. The flag
  // then makes SetBuffer take nothing until Reset.
  if (m_payloadSize > kWSMaxPayload) {
    m_oversized = true;
    return;
  }
  // The extra byte is never overwritten and keeps the payload terminated as a C string.
  m_payload.assign(static_cast<size_t>(m_payloadSize) + 1, '\0');
  m_inPayload = true;
}

size_t CWS_FrameDecoder::SetBuffer(const uint8_t* data, size_t length) {
  if (length == 0 || !data || m_oversized) return 0;
  // The previous frame is dropped here, so its payload must be read before more data is passed in.
  if (m_finished) {
    WL_LOG("es2client", "m_finished is false");
    Reset();
  }
  size_t used = 0;
  if (!m_inPayload) {
    // The header's length is unknown until two bytes are in, hence the double test. A header cut
    // off by the end of the data is continued by the next call.
    while (used < length && (m_headerCollected < 2 || m_headerCollected < m_headerLength)) {
      m_header[m_headerCollected++] = data[used++];
      if (m_headerCollected == 2) HeaderLength();
    }
    if (m_headerCollected < 2 || m_headerCollected < m_headerLength) return used;
    ParsePayloadLength();
    if (m_oversized) return used;
  }
  // Never goes past the current frame; bytes of the next one stay with the caller. The append runs
  // even for 0 bytes, which is how a frame without payload gets finished.
  const size_t take = std::min<size_t>(length - used, m_payloadSize - m_payloadIndex);
  AppendNakeBuffer(data + used, take);
  return used + take;
}

void CWS_FrameDecoder::AppendNakeBuffer(const uint8_t* data, size_t count) {
  if (count > m_payloadSize - m_payloadIndex) {
    WL_LOG("es2client", "m_index is larger than m_size");
    count = m_payloadSize - m_payloadIndex;
  }
  char* out = m_payload.data() + m_payloadIndex;
  for (size_t i = 0; i < count; ++i) {
    // The key index counts from the start of the payload, not of this piece: a piece that begins
    // at payload byte 5 starts with key byte 1.
    out[i] = static_cast<char>(m_masked ? data[i] ^ m_maskKey[(m_payloadIndex + i) % 4] : data[i]);
  }
  m_payloadIndex += static_cast<uint32_t>(count);
  if (m_payloadIndex == m_payloadSize) {
    m_finished = true;
    m_inPayload = false;
    m_headerCollected = 0;
    // Byte 0, with the FIN bit and opcode, is left in place so that the finished frame's kind is
    // still known until the next Reset.
    std::memset(m_header + 1, 0, sizeof m_header - 1);
  }
}

// ---------------------------------------------------------------------------------------
// Encoders

void WS_EncodeFrame7(const char* payload, size_t length, const uint8_t mask[4], std::string& out) {
  // The length must be at most 125, since 126 and 127 in this field announce a longer length form.
  out.push_back(static_cast<char>(kFinText));
  out.push_back(static_cast<char>(kMaskBit | static_cast<uint8_t>(length)));
  out.append(reinterpret_cast<const char*>(mask), 4);
  AppendMasked(payload, length, mask, out);
}

void WS_EncodeFrame16(const char* payload, size_t length, const uint8_t mask[4], std::string& out) {
  out.push_back(static_cast<char>(kFinText));
  out.push_back(static_cast<char>(kMaskBit | kLength16));
  // High byte first, as the protocol orders it: 300 is written as 0x01 0x2C.
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
  out.append(reinterpret_cast<const char*>(mask), 4);
  AppendMasked(payload, length, mask, out);
}

std::string WS_EncodeFrame(const char* payload, size_t length) {
  const std::string key = genRandomString(4);
  uint8_t mask[4];
  std::memcpy(mask, key.data(), 4);
  std::string frame;
  // Eight bytes cover the longer header: two fixed, two of length and four of mask key.
  frame.reserve(length + 8);
  if (length <= 125) {
    WS_EncodeFrame7(payload, length, mask, frame);
  } else {
    WS_EncodeFrame16(payload, std::min(length, kWSMaxClientPayload), mask, frame);
  }
  return frame;
}

std::string WS_EncodeControlFrame(uint8_t opcode, const char* payload, size_t length) {
  const std::string key = genRandomString(4);
  uint8_t mask[4];
  std::memcpy(mask, key.data(), 4);
  // The protocol limits control frames to 125 payload bytes, so the one-byte length always
  // suffices.
  length = std::min<size_t>(length, 125);
  std::string frame;
  frame.reserve(length + 6);
  // Sets FIN and keeps the low four bits of the opcode: a ping, 9, becomes 0x89.
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  frame.push_back(static_cast<char>(kMaskBit | static_cast<uint8_t>(length)));
  frame.append(reinterpret_cast<const char*>(mask), 4);
  AppendMasked(payload, length, mask, frame);
  return frame;
}

std::string genRandomString(size_t count) {
  std::string text(count, '\0');
  for (char& c : text) {
    // The kind of character is drawn first, then the character, so about a third of the text is
    // digits.
    switch (Draw(3)) {
      case 0: c = static_cast<char>('A' + Draw(26)); break;
      case 1: c = static_cast<char>('a' + Draw(26)); break;
      default: c = static_cast<char>('0' + Draw(10)); break;
    }
  }
  return text;
}

// Returns literals that must not be freed. A code without a case, such as 306, gives the default
// text, never null.
const char* HttpStatusReason(int32_t code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version not supported";
    default: return "Unknown error";
  }
}

}  // namespace wirelane
