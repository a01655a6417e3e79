// The updater's LAN packets as a neighbour sends them: the header, then the payload read by
// the reader its type names (over the bytes that arrived, whatever the header's length
// says). Every packet that reads is written again and must read back to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "updater/lan/Packets.h"

using namespace rnv::lan;

namespace {

bool SameQuery(const QueryPayload& a, const QueryPayload& b) {
  return a.layer == b.layer && a.udpIp == b.udpIp && a.udpPort == b.udpPort && a.tcpIp == b.tcpIp &&
         a.tcpPort == b.tcpPort && a.file == b.file && a.offered == b.offered;
}

Header HeaderOf(const Packet& packet) {
  Header header;
  FUZZ_CHECK(ParseHeader(packet.data(), packet.size(), &header));
  FUZZ_CHECK(header.length == packet.size() - kHeaderSize);
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Header header;
  if (!ParseHeader(data, size, &header)) return 0;
  const uint8_t* payload = data + kHeaderSize;
  const size_t length = size - kHeaderSize;

  QueryPayload query;
  if (ParseQuery(payload, length, header.pt, &query)) {
    // Both query forms; class 2 carries the offered file only in responses.
    const Packet again = header.type == kQueryResponse ? BuildQueryResponse(query, header.pt)
                                                       : BuildQuery(query, header.pt);
    const Header written = HeaderOf(again);
    QueryPayload back;
    FUZZ_CHECK(ParseQuery(again.data() + kHeaderSize, again.size() - kHeaderSize, written.pt, &back));
    if (header.type != kQueryResponse || header.pt != 2) {
      back.offered = query.offered;  // only the class-2 response writes it
    } else if (!query.offered) {
      // A class-2 response always carries the offered file: an absent one goes out empty.
      FUZZ_CHECK(back.offered == FileId{});
      back.offered.reset();
    }
    FUZZ_CHECK(SameQuery(query, back));
  }

  RequestPayload request;
  if (ParseRequestSendFile(payload, length, &request)) {
    const Packet again = BuildRequestSendFile(request);
    HeaderOf(again);
    RequestPayload back;
    FUZZ_CHECK(ParseRequestSendFile(again.data() + kHeaderSize, again.size() - kHeaderSize, &back));
    FUZZ_CHECK(back.file == request.file && back.key == request.key && back.begin == request.begin &&
               back.end == request.end);
  }

  DataPayload fileData;
  if (ParseFileData(payload, length, &fileData)) {
    FUZZ_CHECK(fileData.data.size() <= kMaxData);
    const Packet again = BuildFileData(fileData.key, fileData.data.data(), fileData.data.size());
    HeaderOf(again);
    DataPayload back;
    FUZZ_CHECK(ParseFileData(again.data() + kHeaderSize, again.size() - kHeaderSize, &back));
    FUZZ_CHECK(back.key == fileData.key && back.data == fileData.data);
  }

  std::string key;
  uint32_t status = 0;
  if (ParseFileStatus(payload, length, &key, &status)) {
    const Packet again = BuildFileStatus(key);
    HeaderOf(again);
    std::string backKey;
    uint32_t backStatus = 1;
    FUZZ_CHECK(ParseFileStatus(again.data() + kHeaderSize, again.size() - kHeaderSize, &backKey, &backStatus));
    FUZZ_CHECK(backKey == key && backStatus == 0);
  }

  uint32_t value = 0;
  ParseHeart(payload, length, &value);
  return 0;
}
