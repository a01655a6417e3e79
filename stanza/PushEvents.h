// Pushed events of group sessions, company membership and a few other services
// (eicms:event), and the group file-share announcements (eicms:gs:ft).
#pragma once

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;

void ENR_ProEicmsEvent(XmlNode* iq, CNetworkProc* proc);
void ENR_ProEicmsGSFT(XmlNode* iq, CNetworkProc* proc);

// The event readers: each takes the event's "payload" element and gives a new record or
// null (nothing is raised then).
NWOS_GS_GroupInfo* ENR_ProEicmsEvent_GSUpdate(const XmlNode* payload);
NWOS_GS_Invite* ENR_ProEicmsEvent_GSInviteRequest(const XmlNode* payload);
NWOS_GS_JoinParam* ENR_ProEicmsEvent_MPOPInviteAccept(const XmlNode* payload);
NWOS_GS_RejectInvite* ENR_ProEicmsEvent_GSInviteReject(const XmlNode* payload);
NWOS_GS_DestroyGroup* ENR_ProEicmsEvent_GSDestroy(const XmlNode* payload);
NWOS_GS_MemberUpdate* ENR_ProEicmsEvent_GSUserUpdate(const XmlNode* payload);
NWOS_GS_Resource* ENR_ProEicmsEvent_GSResourceUpdate(const XmlNode* payload);
NWOS_CMNMsg_DDSInfo* ENR_ProEicmsEvent_DDS(const XmlNode* payload);
NWOS_Account_CorpInvite* ENR_ProEicmsEvent_AccountCorpInvite(const XmlNode* payload);
NWOS_Account_CorpAdd* ENR_ProEicmsEvent_AccountCorpAdd(const XmlNode* payload);
NWOS_Account_Update* ENR_ProEicmsEvent_AccountUpdate(const XmlNode* payload);
NWOS_GS_MPOP_JoinAccept* ENR_ProEicmsEvent_MPOPJoinAccept(const XmlNode* payload);
NWOS_GS_MPOP_JoinReject* ENR_ProEicmsEvent_MPOPJoinReject(const XmlNode* payload);
NWOS_GS_JoinAccept* ENR_ProEicmsEvent_GSJoinAccept(const XmlNode* payload);
NWOS_GS_JoinReject* ENR_ProEicmsEvent_GSJoinReject(const XmlNode* payload);
NWOS_GS_Assign* ENR_ProEicmsEvent_GSAssign(const XmlNode* payload);
NWOS_GS_JoinRequest* ENR_ProEicmsEvent_GSJoinRequest(const XmlNode* payload);
NWOS_GS_CreateUpdate* ENR_ProEicmsEvent_GSCreate(const XmlNode* payload);
NWOS_GS_PassiveJoin* ENR_ProEicmsEvent_GSPassiveJoin(const XmlNode* payload);
NWOS_QuorvelAppMsg* ENR_ProEicmsEvent_QuorvelAppMsg(const XmlNode* payload);

}  // namespace wirelane
