// What the two HTTP-binding transports (WinInet and libcurl) share: the reading of a reply
// (whole, then parsed, its <body> read and its stanzas dispatched) and the local address of
// the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/xml/XMLParse.h"
#include "core/xml/XmlNode.h"

namespace wirelane {

class CNetworkProc;
class CWirelane;

// A reply is read whole up to this size (the stream parser holds no more at once).
constexpr size_t kMaxBindingReply = 32u * 1024 * 1024;

// Reads a whole reply into buffer (NUL-terminated) through `read`, which fills up to the given
// count and gives 0 at the end; `announced` is the reply's Content-Length (0 or less: none).
// Returns the reply's length.
size_t NWO_ReadWholeReply(int64_t announced, const std::function<uint32_t(char*, uint32_t)>& read,
                          std::vector<char>& buffer);

// Parses a whole reply with a created parser, handing its <body> to `onBody`; false when the
// reply is not well formed.
bool NWO_ParseBindingReply(CXMLParse& parser, const char* text, int32_t length, XmlCallback onBody, void* context);
// The same with a parser of its own: the writer's and the poll's threads may parse replies
// at once, and no lock is held while their stanzas are dispatched.
bool NWO_ParseBindingReply(const char* text, int32_t length, XmlCallback onBody, void* context);

// What a reply's <body> says of the session: its id (null without one) and whether the server
// ended it for an unsupported version.
struct BindingBody {
  const char* sid = nullptr;
  bool unsupportedVersion = false;
};
BindingBody NWO_ReadBindingBody(const XmlNode* root);

// Hands each child of a reply's <body> to its dispatcher (message, presence, iq), noting
// the receive time; other names are logged in `category`.
void NWO_DispatchBodyChildren(XmlNode* root, CWirelane* transport, CNetworkProc* owner, const char* category);

// The local IPv4 address a connection to the server gets, learnt over a side connection
// (through the system proxy when one is set); the buffer stays as it is on failure.
void NWO_HttpTransportLocalIp(const std::string& host, uint16_t port, char* buffer, int32_t size);

}  // namespace wirelane
