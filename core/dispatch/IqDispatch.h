// The IQ dispatcher: every complete "iq" stanza goes, in a fixed order, to the pending
// request it answers, to the disco/browse query handlers, or to the handler of its pushed
// namespace. Push handlers live with the stanza handlers and plug in through the
// registration table here; whatever matches nothing is dropped without an answer.
#pragma once

#include <cstdint>

#include "core/xml/XmlNode.h"

namespace wirelane {

class CNetworkProc;
class CRequest;

using IqHandler = void (*)(XmlNode* iq, CNetworkProc* proc);
using IqQueryHandler = void (*)(int32_t requestId, XmlNode* iq, CNetworkProc* proc);
using SyncRequestMaker = CRequest* (*)(CNetworkProc* proc);

// Routes pushed "set" IQs of one namespace to a handler (null unregisters). The namespaces
// are those the engine knows: eicms:msg, eicms:stop_service, eicms:ft, eicms:sys_msg,
// eicms:event, eicms:gs:ft, eicms:login_notice and, searched last, eicms:friend:event,
// eicms:chat:history, eicms:msg_status, eicms:dialog_stick and eicms:uconf. False for any
// other namespace.
bool ENR_RegisterIqHandler(const char* xmlns, IqHandler handler);
// eicms:media: a query with a "signal" child goes to signal, one with a "data" child to data.
void ENR_RegisterMediaHandlers(IqHandler signal, IqHandler data);
// A pushed eicms:sync or eicms:m_sync "set" is read by a new request of this maker, which
// is registered and completed at once with the pushed stanza. False for other namespaces.
bool ENR_RegisterSyncRequest(const char* xmlns, SyncRequestMaker make);

// The queries answered for any IQ type: disco (matched up to its '#' fragment) and
// jabber:iq:browse. Null for anything else.
IqQueryHandler VUV_FindXmlnsHandler(const char* xmlns);
// Answers a disco#info "get" with the client's identity and features, and any other
// disco "get" with an empty query of the same namespace.
void VUV_XmlnsDisco(int32_t requestId, XmlNode* iq, CNetworkProc* proc);
// A jabber:iq:browse query is accepted and left unanswered.
void VUV_XmlnsBrowse(int32_t requestId, XmlNode* iq, CNetworkProc* proc);

void ENR_ProcessIq(XmlNode* iq, CNetworkProc* proc);

}  // namespace wirelane
