// Pushed notices about the service itself: system messages (upgrade, halt, general texts),
// the end of this client's log-in (stop service) and a log-in of the same account on
// another device of the same kind. Each becomes one record and one callback.
#pragma once

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;

void ENR_ProEicmsSysMsg(XmlNode* iq, CNetworkProc* proc);
void ENR_ProEicmsSysMsgService(NWOS_SysMsg_PubInfo pubInfo, const XmlNode* payload, CNetworkProc* proc);
void ENR_ProEicmsSysMsgGeneral(NWOS_SysMsg_PubInfo pubInfo, const XmlNode* payload, CNetworkProc* proc);
void ENR_ProEicmsStopService(XmlNode* iq, CNetworkProc* proc);
void ENR_ProEicmsLoginNotice(XmlNode* iq, CNetworkProc* proc);

}  // namespace wirelane
