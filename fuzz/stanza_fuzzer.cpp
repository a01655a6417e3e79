// Feeds arbitrary bytes to the stream parser as a live stream would arrive (after the
// stream head, in pieces whose sizes the input chooses) and hands every completed stanza
// to the readers and to the IQ dispatcher, with one request pending, as the transports do.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/NetworkProc.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "core/xml/XMLParse.h"

namespace {

using namespace wirelane;

const char kStreamHead[] =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' from='es' id='f'>";

void ReadEverything(const XmlNode* node, int depth) {
  if (!node || depth > 64) return;
  xml_GetAttr(node, "id");
  xml_GetAttrIntValue(node, "type", 0);
  xml_GetAttrInt64Value(node, "size");
  xml_GetIntValue(node);
  xml_GetChildText(node, "body");
  xml_GetChildAttrIntValue(node, "query", "xmlns", -1);
  for (int i = 0; i < node->child_count; ++i) {
    xml_GetChildAtIndex("item", node, i);
    ReadEverything(node->children[i], depth + 1);
  }
}

class FuzzProc : public CNetworkProc {
 public:
  void NWO_CallbackProc(int32_t, int32_t, void*, void*, void*, NWOS_CallbackFucInfo*) override {}
};

void OnStanza(XmlNode* node, void* proc) {
  ReadEverything(node, 0);
  ENR_DispatchStanza(node, static_cast<FuzzProc*>(proc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the piece size (1 to 256 bytes) so that stanzas split anywhere.
  const size_t piece = size ? static_cast<size_t>(data[0]) + 1 : 1;
  const char* text = reinterpret_cast<const char*>(data) + (size ? 1 : 0);
  size_t left = size ? size - 1 : 0;

  static FuzzProc proc;
  // One generic request waits as "WIN_11", so answers and error answers are read too.
  auto* pending = new CIqResult(&proc, 5);
  pending->id = 11;
  CRequestList::Add(pending);

  CXMLParse parser;
  if (parser.Create()) {
    parser.SetLimits(1 << 20, 64);
    parser.SetCallback(1, 1, &OnStanza, &proc);
    bool ok = parser.Parse(kStreamHead, -1, false);
    while (ok && left > 0) {
      const size_t n = left < piece ? left : piece;
      ok = parser.Parse(text, static_cast<int>(n), false);
      text += n;
      left -= n;
    }
  }
  CRequestList::RemoveByOwner(&proc);
  proc.queue()->Clear();
  return 0;
}
