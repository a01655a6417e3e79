// Where a transport hands each received stanza: "iq" to the IQ dispatcher, "message" and
// "presence" to the readers that the stanza handlers register (dropped until they do).
#pragma once

#include "core/xml/XmlNode.h"

namespace wirelane {

class CNetworkProc;

using StanzaReader = void (*)(XmlNode* stanza, CNetworkProc* proc);

// Null unregisters.
void ENR_RegisterStanzaReaders(StanzaReader message, StanzaReader presence);
// False for an element that is none of the three.
bool ENR_DispatchStanza(XmlNode* stanza, CNetworkProc* proc);

}  // namespace wirelane
