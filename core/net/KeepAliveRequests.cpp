/*
 * Sends a transport's ping and clock queries and reads their answers. SendTransportIq creates the
 * request, lists it and queues its text under the request's id; the answer is later read by that
 * request's IqResult. A ping's answer updates the transport's pong state and the object's newest
 * answered tick, while a clock answer is passed on as the request's result.
 */
#include "core/net/KeepAliveRequests.h"

#include <cstring>

#include "core/dispatch/OutgoingIq.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LoginResults.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/Wirelane.h"
#include "core/util/NumberText.h"
#include "core/xml/XmlNode.h"

namespace wirelane {
namespace {

IqFrom SenderOf(CEIMNetworkProc* proc) {
  return IqFrom{proc->UserJidUtf8(), ProcUserResourceUtf8(proc->GetLoginInfo())};
}

// A null text, such as a missing attribute, counts as no match.
bool IsNamed(const char* text, const char* expected) { return text && std::strcmp(text, expected) == 0; }

}  // namespace

CIqPing::CIqPing(CEIMNetworkProc* proc, CWirelane* transport) : CRequest(proc, kKindPing), m_transport(transport) {}

void CIqPing::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const AnswerType type = AnswerTypeOf(iq);
  if (type == AnswerType::Other) return;
  if (type == AnswerType::Result && IsNamed(xml_GetAttr(xml_GetChild(iq, "query"), "xmlns"), "eicms:ping")) {
    if (m_transport) {
      m_transport->pongSeen = true;
      m_transport->pingRetries = 0;
    }
    SetResult(REQUEST_OK, nullptr, true);
    // Only the manager's current object keeps the tick; an answer for another object still counts
    // for its transport.
    if (auto* current = static_cast<CEIMNetworkProc*>(owner); current && current == CNetworkProcMgr::Instance()->Current()) {
      uint64_t answered = current->lastAnsweredPingTick;
      // Raises the tick and never lowers it: with 500 stored, a ping created at 700 stores 700,
      // and one created at 400 changes nothing. A failed exchange reloads answered, so the
      // comparison runs again with the value now stored.
      while (createTick > answered && !current->lastAnsweredPingTick.compare_exchange_weak(answered, createTick)) {
      }
    }
    return;
  }
  if (m_transport) m_transport->pongSeen = false;
  IqError(iq, proc);
}

CIqTimeSync::CIqTimeSync(CEIMNetworkProc* proc, CWirelane* transport)
    : CRequest(proc, kKindTimeSync), m_transport(transport) {}

void CIqTimeSync::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const AnswerType type = AnswerTypeOf(iq);
  // An error is finished by the next line, since its type is not Result either.
  if (type == AnswerType::Error) IqError(iq, proc);
  if (type != AnswerType::Result) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    IqError(iq, proc);
    return;
  }
  // A clock answer of another namespace is left to the timeout.
  if (!IsNamed(xml_GetAttr(query, "xmlns"), "eicms:time")) return;
  NWOS_EicmsTimeSync* times = NWOS_EicmsTimeSync_New(1);
  if (times) {
    if (const char* text = xml_GetChildText(query, "request_time")) times->request_time = TextToInt64(text);
    if (const char* text = xml_GetChildText(query, "response_time")) times->response_time = TextToInt64(text);
  }
  SetResult(REQUEST_OK, new CParam_NWOS_EicmsTimeSync(times), true);
}

namespace {

// Registers a request of class R for the transport and queues its text.
template <typename R>
int32_t SendTransportIq(CEIMNetworkProc* proc, CWirelane* transport,
                        std::string (*text)(const IqFrom& from, int32_t id)) {
  if (!proc || !transport) return 1;
  // With no queue nothing is created and the caller still gets 0, so 0 does not prove that a
  // request went out.
  if (!proc->queue()) return 0;
  auto* request = new R(proc, transport);
  const int32_t id = request->id;
  // Listed before the text is queued, so an answer cannot come in ahead of its request.
  CRequestList::Add(request);
  proc->WritePackage(text(SenderOf(proc), id).c_str(), ELEMENT_KEEPALIVE);
  return 0;
}

}  // namespace

int32_t NPF_SendPing(CEIMNetworkProc* proc, CWirelane* transport) {
  return SendTransportIq<CIqPing>(proc, transport, NPF_PingText);
}

int32_t NPF_SendTimeSync(CEIMNetworkProc* proc, CWirelane* transport) {
  return SendTransportIq<CIqTimeSync>(proc, transport, NPF_TimeSyncText);
}

void CEIMNetworkProc::SendPing(CWirelane* transport) { NPF_SendPing(this, transport); }

void CEIMNetworkProc::SendTimeSync(CWirelane* transport) { NPF_SendTimeSync(this, transport); }

}  // namespace wirelane
