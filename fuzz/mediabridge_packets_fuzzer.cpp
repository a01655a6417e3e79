// Mediabridge's packets as a peer or the relay sends them: binding messages, service packets
// in both layouts, the ping and the media headers of both conferences. Every service packet
// that parses is encoded again and must parse back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "WireFormat.h"
#include "fuzz/FuzzCheck.h"

using namespace mediabridge;

namespace {

bool SamePacket(const ServicePacket& a, const ServicePacket& b, bool tcpLayout) {
  return a.type == b.type && (!tcpLayout || a.sequence == b.sequence) && a.from == b.from && a.to == b.to &&
         a.packageId == b.packageId && a.action == b.action && a.values[0] == b.values[0] &&
         a.values[1] == b.values[1] && a.busy == b.busy && a.payload == b.payload;
}

void PacketRoundTrip(const uint8_t* data, size_t size, bool tcpLayout) {
  ServicePacket packet;
  if (!ParsePacket(data, size, tcpLayout, packet)) return;
  const Bytes again = tcpLayout ? EncodeTcp(packet) : EncodeUdp(packet);
  ServicePacket back;
  FUZZ_CHECK(ParsePacket(again.data(), again.size(), tcpLayout, back));
  FUZZ_CHECK(SamePacket(packet, back, tcpLayout));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BindingMessage binding;
  if (DecodeBinding(data, size, binding)) {
    FUZZ_CHECK(binding.attributes.size() <= kMaxBindingAttributes);
    for (const BindingAttribute& attribute : binding.attributes)
      FUZZ_CHECK(attribute.value.size() <= kMaxAttributeValue);
    const std::string user = binding.Username();
    uint8_t family = 0;
    uint16_t port = 0;
    uint32_t address = 0;
    binding.MappedAddress(&family, &port, &address);
    // A request made of what was read carries the same name back.
    const Bytes request = EncodeBindingRequest(binding.transactionId, user);
    BindingMessage back;
    FUZZ_CHECK(DecodeBinding(request.data(), request.size(), back));
    FUZZ_CHECK(back.transactionId == binding.transactionId && back.Username() == user);
  }

  PacketRoundTrip(data, size, false);
  PacketRoundTrip(data, size, true);
  uint16_t nonce = 0;
  IsPing(data, size, kPingRequest, &nonce);

  // The media converters change the packet they are given: each works on its own copy of
  // exactly the input's size.
  std::vector<uint8_t> copy(data, data + size);
  Bytes out;
  if (MediaTcpToUdp(copy.empty() ? nullptr : copy.data(), copy.size(), 7, 1234, out)) {
    FUZZ_CHECK(out.size() >= 16 && out.size() - 16 <= size - kTcpHeaderSize);
  }
  copy.assign(data, data + size);
  if (MediaUdpToTcp(copy.empty() ? nullptr : copy.data(), copy.size(), 7, out)) {
    FUZZ_CHECK(out.size() >= kTcpHeaderSize && out.size() - kTcpHeaderSize <= size - 16);
    // The TCP form reads back as a TCP media packet of the same payload.
    Bytes udp;
    FUZZ_CHECK(MediaTcpToUdp(out.data(), out.size(), 7, 0, udp));
    FUZZ_CHECK(udp.size() - 16 == out.size() - kTcpHeaderSize);
  }
  return 0;
}
