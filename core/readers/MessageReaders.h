// Readers of message stanzas: one-to-one messages and their notices, chat-room messages
// and subjects, group-session messages, and the message forms inside history, offline and
// unread results. Each pushed message becomes one record and one callback.
#pragma once

#include <cstdint>

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;

// Every "message" stanza of a transport.
void ENR_ProcessMessage(XmlNode* node, CNetworkProc* proc);
// A chat-room message without a subject.
void ENR_GCProcessMessage(XmlNode* node, CNetworkProc* proc);
// A chat-room message with a subject.
void ENR_ProModifyMucSubject(XmlNode* node, CNetworkProc* proc);
// A group-session message as a new record, or null; it reports nothing itself.
NWOS_GS_MessageInfo* ENR_GSProcessMessage2(CNetworkProc* proc, const XmlNode* node);
// One message of a chat history; 1 when filled.
int32_t parse_SUCMessage(const XmlNode* node, NWOS_UserRecvSession* record);
// The one-to-one messages of an offline poll result into list; 1 (0 for a null argument).
int32_t ENR_ParseOfflineMsgofSUC(NWOS_Offline_SUCInfoList* list, const XmlNode* listNode);
// The short message form of dialog and unread results.
void Parse_SimpleMessage(const XmlNode* node, NWOS_SimpleMessage* record);

}  // namespace wirelane
