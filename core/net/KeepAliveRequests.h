// The requests a transport sends on its own schedule: the keep-alive and the clock query.
// Each keeps the transport that sent it.
#pragma once

#include "core/dispatch/Request.h"

namespace wirelane {

class CEIMNetworkProc;
class CWirelane;

constexpr int32_t kKindPing = 245;      // EICMS_PING
constexpr int32_t kKindTimeSync = 292;  // EICMS_TIME_SYNC

class CIqPing : public CRequest {
 public:
  CIqPing(CEIMNetworkProc* owner, CWirelane* transport);
  // An "eicms:ping" result tells the transport its keep-alive was answered; anything
  // else clears that and goes to the error reader.
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
  CWirelane* transport() const { return m_transport; }

 private:
  CWirelane* m_transport;
};

class CIqTimeSync : public CRequest {
 public:
  CIqTimeSync(CEIMNetworkProc* owner, CWirelane* transport);
  // An "eicms:time" result gives the server's request and response times; anything else
  // goes to the error reader.
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
  CWirelane* transport() const { return m_transport; }

 private:
  CWirelane* m_transport;
};

// Queue a keep-alive or a clock query from the transport (element kind 5), with its
// request registered. 1 for a missing argument, else 0.
int32_t NPF_SendPing(CEIMNetworkProc* proc, CWirelane* transport);
int32_t NPF_SendTimeSync(CEIMNetworkProc* proc, CWirelane* transport);

}  // namespace wirelane
