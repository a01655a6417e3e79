// What the two HTTP-binding transports (WinInet and libcurl) share: the dispatch of a
// reply's stanzas and the local address of the connection.
#pragma once

#include <cstdint>
#include <string>

#include "core/xml/XmlNode.h"

namespace wirelane {

class CEIMNetworkProc;
class CWirelane;

// Hands each child of a reply's <body> to its dispatcher (message, presence, iq), noting
// the receive time; other names are logged in `category`.
void NWO_DispatchBodyChildren(XmlNode* root, CWirelane* transport, CEIMNetworkProc* owner, const char* category);

// The local IPv4 address a connection to the server gets, learnt over a side connection
// (through the system proxy when one is set); the buffer stays as it is on failure.
void NWO_HttpTransportLocalIp(const std::string& host, uint16_t port, char* buffer, int32_t size);

}  // namespace wirelane
