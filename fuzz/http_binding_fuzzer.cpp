// The HTTP-binding transports' reading of a server's reply. The WinInet transport reads the
// reply whole from the pieces the connection gives (after the length the reply announces);
// the curl transport collects curl's pieces in its stream buffer. Either way the whole reply
// is parsed, its <body> read for the session, and each stanza in it dispatched (one IQ
// pending), as the transports do. The reply read is exactly the bytes sent, NUL-terminated.
//
// Input: a mode byte (bit 0: curl, bit 1: the poll's reading, which stops at a NUL), the
// piece size less one, two bytes of announced length (little-endian, 0: none), the reply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/httptrans/HttpBinding.h"
#include "core/httptrans/WirelaneCurl.h"
#include "core/kit/StreamBuffer.h"
#include "core/dispatch/NetworkProc.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "core/xml/XMLParse.h"
#include "fuzz/FuzzCheck.h"

using namespace wirelane;

namespace {

class FuzzProc : public CNetworkProc {
 public:
  void NWO_CallbackProc(int32_t, int32_t, void*, void*, void*, NWOS_CallbackFucInfo*) override {}
};

struct Context {
  FuzzProc proc;
  // Only its receive time is touched; it never connects.
  CWirelane* transport = new CWirelaneCurl(nullptr);
  int bodies = 0;
};

Context& Shared() {
  static Context* context = new Context;  // used until the process ends
  return *context;
}

void OnBody(XmlNode* root, void* user) {
  auto* context = static_cast<Context*>(user);
  ++context->bodies;
  const BindingBody body = NWO_ReadBindingBody(root);
  if (body.sid) FUZZ_CHECK(std::strlen(body.sid) < (1u << 24));
  if (!body.unsupportedVersion) NWO_DispatchBodyChildren(root, context->transport, &context->proc, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool curl = data[0] & 1;
  const bool poll = data[0] & 2;
  const size_t piece = static_cast<size_t>(data[1]) + 1;
  const int64_t announced = data[2] | (data[3] << 8);
  const char* reply = reinterpret_cast<const char*>(data) + 4;
  const size_t length = size - 4;

  // The reply as the transport holds it once read.
  std::vector<char> winInetBuffer;
  CStreamBuffer curlBuffer;
  const char* text;
  size_t read;
  if (curl) {
    for (size_t at = 0; at < length; at += piece) {
      const size_t n = length - at < piece ? length - at : piece;
      FUZZ_CHECK(curlBuffer.appendBuffer(reply + at, static_cast<uint32_t>(n)) != nullptr);
    }
    read = curlBuffer.length();
    text = curlBuffer.data() ? curlBuffer.text() : "";
  } else {
    size_t at = 0;
    read = NWO_ReadWholeReply(
        announced,
        [&](char* into, uint32_t room) -> uint32_t {
          FUZZ_CHECK(room > 0);
          size_t n = length - at;
          if (n > piece) n = piece;
          if (n > room) n = room;
          std::memcpy(into, reply + at, n);
          at += n;
          return static_cast<uint32_t>(n);
        },
        winInetBuffer);
    FUZZ_CHECK(read < winInetBuffer.size());
    text = winInetBuffer.data();
  }
  FUZZ_CHECK(read == length);
  FUZZ_CHECK(text[read] == '\0');
  FUZZ_CHECK(length == 0 || std::memcmp(text, reply, length) == 0);

  Context& context = Shared();
  auto* pending = new CIqResult(&context.proc, 5);
  pending->id = 11;
  CRequestList::Add(pending);
  {
    CXMLParse parser;
    if (parser.Create()) {
      const int32_t parsed = static_cast<int32_t>(poll ? std::strlen(text) : read);
      context.bodies = 0;
      NWO_ParseBindingReply(parser, text, parsed, &OnBody, &context);
      // A reply is one document: one <body> at most.
      FUZZ_CHECK(context.bodies <= 1);
    }
  }
  CRequestList::RemoveByOwner(&context.proc);
  context.proc.queue()->Clear();
  return 0;
}
