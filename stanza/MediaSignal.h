// Media signalling as it arrives: the answers of the media requests, the signals that
// peers push (one reader per action, each raising its callback kind) and the answers that
// carry an error back to a peer. A signal addressed to the user itself is never sent:
// its answer completes the pending request locally.
#pragma once

#include <cstdint>

#include "core/xml/XmlNode.h"

struct NWOS_Media_Error;

namespace wirelane {

class CNetworkProc;
class CRequest;

// The media error code (300 to 323) that the children of element's <error> name, or
// 0x7FFFFFFF when it has none or they name no known condition.
int32_t MediaErrorCode(const XmlNode* element);

// The push handlers of eicms:media signals, registered with the IQ dispatcher.
void ENR_ProEicmsMediaSignal(XmlNode* iq, CNetworkProc* proc);
void ENR_ParseSessionInitiate(XmlNode* iq, CNetworkProc* proc);
void ENR_ParseTMInfo(XmlNode* iq, CNetworkProc* proc);
void ENR_ParseTMAccept(XmlNode* iq, CNetworkProc* proc);
void ENR_ParseSessionAccept(XmlNode* iq, CNetworkProc* proc);
void ENR_ParseSessionTerminate(XmlNode* iq, CNetworkProc* proc);
void ENR_ParseSessionCompleted(XmlNode* iq, CNetworkProc* proc);
void ENR_ParseSessionInfo(XmlNode* iq, CNetworkProc* proc);

// The answers with error conditions. Addresses and ids are narrow UTF-8 as received;
// they are escaped where they go into the stanza. Nothing happens without a process
// object that has its user information.
void ENR_ReplyMediaError(const char* to, const char* iqId, int32_t code, const char* from, int32_t detail,
                         CNetworkProc* proc);
void ENR_ReplyMediaSessionInitiate(const char* to, const char* iqId, const char* from, const NWOS_Media_Error* answer,
                                   CNetworkProc* proc);
void ENR_ReplyMediaSignal(const char* to, const char* iqId, const char* from, const char* action,
                          const NWOS_Media_Error* answer, CNetworkProc* proc);

// True when the JID part of to (before its first '/') is the user's own JID.
bool NWO_IsSelfAddressed(const char* to, CNetworkProc* proc);

}  // namespace wirelane
