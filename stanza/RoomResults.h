// Readers of one room message and of a shared location, used by the room-history answers.
#pragma once

#include <string>

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;

// Fills a zeroed room-message record from one <message> element; a subject change, a
// message without body text or location, or one without its sender stays untouched.
void AnalyzeMUCMsgXmlNode(CNetworkProc* proc, XmlNode* message, NWOS_MUC_GroupChatInfo* record);
// Fills a location record from a <location> element.
void ENR_ProcessLocation(XmlNode* location, NWOS_UserLocation* record);

// The node of the signed-in user's JID (its part before '@'), wide; empty when unknown.
std::u16string UserNodeOf(CNetworkProc* proc);

}  // namespace wirelane
