// Notices of the company's applications inside pushed eicms:msg deliveries of category
// "event": the envelope shared by all of them, and one reader per payload type that builds
// the type's notice record and raises it with the type's message kind.
#pragma once

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;

void ENR_ExtMsg_ProEvent(XmlNode* iq, CNetworkProc* proc);

// Each reader takes the common part (whose owned members move into the notice), the
// payload element and the process object.
using EventPayloadReader = void (*)(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Portal(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Task(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_WorkLog(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_MyPlan(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_MyWork(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Telex(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Union(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Job(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_ZFDoc(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_FileCab(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Memo(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Calendar(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_OpenApp(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Auditing(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_MainLine(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_WeiBo(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Client(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Gate(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Operation(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_College(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_Ecircle(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_CorpCert(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);
void ENR_RecvIQ_ProEventPayload_orgmanage(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc);

}  // namespace wirelane
