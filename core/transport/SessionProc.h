// The network object of a log-in session as the code below the process object sees it: what
// the transports, the sign-in answers and the readers ask of the session. The process object
// (CEIMNetworkProc, core/net) implements it, so nothing below core/net names that class.
//
//   class CEIMNetworkProc : public CSessionProc { ... overrides ... };
//   owner->AddLoginLogA("tcp connected, %s", host);  // a transport, on its owner
//   if (owner->closing) ...                           // the owner's close has begun
#pragma once

#include <atomic>
#include <string>

#include "core/dispatch/NetworkProc.h"

struct NWOS_UserInfo;

namespace wirelane {

class CElement;
class CWirelane;

class CSessionProc : public CNetworkProc {
 public:
  // Appends a printf-style line to the login log.
  virtual void AddLoginLogA(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // The user record of the log-in (null before one).
  virtual NWOS_UserInfo* GetLoginInfo() = 0;
  // The access token to sign in with, or null.
  virtual const char16_t* GetAuthToken() = 0;
  // Registers a resource bind request and queues it.
  virtual void ProcessResBind() = 0;
  // The user's bare JID and its user part, copied under the object's lock ("" before a log-in).
  virtual std::u16string UserJid() = 0;
  virtual std::u16string UserId() = 0;
  // Sends the pending read reports (at most once a second unless forced).
  virtual void SendReadReports(bool force) = 0;
  // Queue a keep-alive or a clock query bound to the transport that sends it.
  virtual void SendPing(CWirelane* transport) = 0;
  virtual void SendTimeSync(CWirelane* transport) = 0;
  // Reports failed, once, an application's message that a writer took off the queue for good
  // without its peer taking it (kind 80, by its id); nothing for any other element.
  virtual void ReportMessageFailed(const CElement& element, int32_t code) = 0;

  // Set by the object's close before it stops the transports.
  std::atomic<bool> closing{false};
};

}  // namespace wirelane
