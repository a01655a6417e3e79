// Readers of the pushed notices that the IQ dispatcher hands over by namespace: unread
// message lists, read notices, dialog sticks and user-configuration changes.
#pragma once

#include "core/xml/XmlNode.h"

namespace wirelane {

class CNetworkProc;

void ENR_ProcesserUnreadMessage(XmlNode* iq, CNetworkProc* proc);
void ENR_ProcesserMsgReadStatus(XmlNode* iq, CNetworkProc* proc);
void ENR_ProcesserDialogStick(XmlNode* iq, CNetworkProc* proc);
void ENR_ProcesserUConfig(XmlNode* iq, CNetworkProc* proc);
// The three unread lists ("list" element of the notice).
void ENR_ParseSUCUnreadList(XmlNode* list, CNetworkProc* proc);
void ENR_ParseMUCUnreadList(XmlNode* list, CNetworkProc* proc);
void ENR_ParseGSUnreadList(XmlNode* list, CNetworkProc* proc);

}  // namespace wirelane
