// The WebSocket frame decoder over the bytes a server sends, cut into pieces whose size the
// input chooses, as the transport feeds it; and the round trip of the client's own frames:
// whatever payload is encoded decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/ws/WSFrame.h"
#include "fuzz/FuzzCheck.h"

using namespace wirelane;

namespace {

void DecodeStream(const uint8_t* data, size_t size) {
  const size_t piece = size ? static_cast<size_t>(data[0]) + 1 : 1;
  const uint8_t* at = size ? data + 1 : data;
  size_t left = size ? size - 1 : 0;
  CWS_FrameDecoder decoder;
  while (left > 0) {
    const size_t offered = left < piece ? left : piece;
    const size_t used = decoder.SetBuffer(at, offered);
    FUZZ_CHECK(used <= offered);
    if (decoder.oversized()) {
      // The transport ends the connection; nothing was taken for the frame's body.
      FUZZ_CHECK(decoder.payloadSize() > kWSMaxPayload);
      return;
    }
    FUZZ_CHECK(used > 0);
    if (decoder.finished()) {
      FUZZ_CHECK(decoder.payloadSize() <= kWSMaxPayload);
      // The payload is handed to the stream parser as a NUL-terminated text.
      FUZZ_CHECK(decoder.payload()[decoder.payloadSize()] == '\0');
      decoder.Reset();
    }
    at += used;
    left -= used;
  }
}

void RoundTrip(const uint8_t* data, size_t size) {
  const size_t length = size < kWSMaxClientPayload ? size : kWSMaxClientPayload;
  const char* payload = reinterpret_cast<const char*>(data);
  const std::string frame = WS_EncodeFrame(payload, length);
  FUZZ_CHECK(!frame.empty());
  CWS_FrameDecoder decoder;
  const size_t used = decoder.SetBuffer(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  FUZZ_CHECK(used == frame.size());
  FUZZ_CHECK(decoder.finished());
  FUZZ_CHECK(decoder.firstByte() == 0x81);
  FUZZ_CHECK(decoder.payloadSize() == length);
  FUZZ_CHECK(length == 0 || std::memcmp(decoder.payload(), payload, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeStream(data, size);
  RoundTrip(data, size);
  return 0;
}
