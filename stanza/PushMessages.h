// Pushed eicms:msg messages that are not chat: receipts, general deliveries (another user's
// notice, a forward from the management site, a system text), SMS results, forwarded SMS
// and SMS replies. Application notices ("event") are read by AppPayload.h.
#pragma once

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;

void ENR_ProEicmsMsg(XmlNode* iq, CNetworkProc* proc);
void ENR_ExtMsg_ProGeneral(XmlNode* iq, CNetworkProc* proc);
void ENR_ExtMsg_ProSms(XmlNode* iq, CNetworkProc* proc);
void ENR_ExtMsg_ProSmsResult(XmlNode* iq, CNetworkProc* proc);
void ENR_ExtMsg_ProSmsZF(XmlNode* iq, CNetworkProc* proc);
void ENR_ExtMsg_ProSmsReply(XmlNode* iq, CNetworkProc* proc);

// The addressees of a "to" element into tos; children that are not buddies are logged
// "not found buddy node" when logOthers is set.
void ENR_ReadTos(const XmlNode* to, NWOS_TosInfo* tos, bool logOthers);
// The stanza id into a message base's 500-byte id, cut on a character boundary.
void ENR_CopyIqId(char (&out)[500], const char* id);

}  // namespace wirelane
