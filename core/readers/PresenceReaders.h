// Readers of presence stanzas: contact status, chat-room presence and signature changes.
#pragma once

#include "core/xml/XmlNode.h"

namespace wirelane {

class CNetworkProc;

// Every "presence" stanza of a transport.
void ENR_ProcessPresence(XmlNode* node, CNetworkProc* proc);
void ENR_ProcessMucPresence(XmlNode* node, CNetworkProc* proc);
void ENR_ProcessSignPresence(XmlNode* node, CNetworkProc* proc);

}  // namespace wirelane
