// The readers of the answers that open and keep a session: the sign-in (non-SASL over TCP,
// and the HTTP, curl and WebSocket forms) with its error codes and redirect server list,
// the resource bind, the password change and the kick.
#pragma once

#include <cstdint>

#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/Request.h"
#include "core/xml/XmlNode.h"

struct NWOS_VUVServer;

namespace wirelane {

// The sign-in refusal conditions and their codes, in the order a SASL failure's children
// are looked for (the first one found decides).
struct LoginCondition {
  const char* name;
  int32_t code;
};
inline constexpr LoginCondition kLoginConditions[] = {
    {"client-version-lower", 107}, {"password-weakest", 108}, {"not-authorized", 100},
    {"item-not-found", 101},       {"service-busy", 102},     {"service-unavailable", 103},
    {"user-deleted", 104},         {"company-inactive", 105}, {"service-error", 106},
};

// The code of a sign-in refusal condition, compared without case: 100 to 108 for the
// known ones, 109 for any other text, 0x7FFFFFFF for none.
int32_t NWO_LoginErrorCode(const char* condition);

// The servers of a redirect's "eimserver" element: each "item" with a proto and a host
// fills the entry of its protocol (a later one of the same protocol wins). Null for a null
// node or when no item had both a proto and a host.
NWOS_VUVServer* ParseAuthItemNotFindServerNode(XmlNode* eimserver);

// Reports SESSIONEXIST to proc with the bare JID and the resource of a full JID (split at
// the first '/'; without one the whole text is the bare JID).
void NWO_ReportSessionExists(CNetworkProc* proc, const char* jid);

// The non-SASL token sign-in over TCP.
class CIqAuth : public CRequest {
 public:
  static constexpr int32_t kKind = NONSASL_SESSION;
  explicit CIqAuth(CNetworkProc* owner) : CRequest(owner, NONSASL_SESSION) {}
  // A result addressed "to" the user completes with the bare JID; one that names only a
  // "jid" reports an existing session instead, and the request is dropped.
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
  void IqError(XmlNode* iq, CNetworkProc* proc) override;
};

// The sign-in over the HTTP, curl and WebSocket transports, which wait 20 s for it.
class CIqHttpSign : public CRequest {
 public:
  static constexpr int32_t kKind = HTTP_LOGIN;
  explicit CIqHttpSign(CNetworkProc* owner, int32_t kind = HTTP_LOGIN) : CRequest(owner, kind, kSignTimeoutSeconds) {}
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
  void IqError(XmlNode* iq, CNetworkProc* proc) override;
  static constexpr int32_t kSignTimeoutSeconds = 20;
};

class CIqWSSign : public CIqHttpSign {
 public:
  static constexpr int32_t kKind = WS_LOGIN;
  explicit CIqWSSign(CNetworkProc* owner) : CIqHttpSign(owner, WS_LOGIN) {}
};

// The resource bind; its result carries the bound bare JID as a wide text.
class CIqResBind : public CRequest {
 public:
  static constexpr int32_t kKind = RESBIND_RES;
  explicit CIqResBind(CNetworkProc* owner) : CRequest(owner, RESBIND_RES) {}
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
};

// The session start; its result carries the user's full JID and whether the server asks
// for a password change.
class CIqSession : public CRequest {
 public:
  static constexpr int32_t kKind = SASL_SESSION;
  explicit CIqSession(CNetworkProc* owner) : CRequest(owner, SASL_SESSION) {}
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
};

// The password change; its result carries no record.
class CIqSyncSetPswd : public CRequest {
 public:
  static constexpr int32_t kKind = MODIFYPSWD;
  explicit CIqSyncSetPswd(CNetworkProc* owner, int32_t kind = MODIFYPSWD) : CRequest(owner, kind) {}
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
};

// The kick of another session of the user, read as the password change is.
class CIqKickUser : public CIqSyncSetPswd {
 public:
  static constexpr int32_t kKind = KICK_USER;
  explicit CIqKickUser(CNetworkProc* owner) : CIqSyncSetPswd(owner, KICK_USER) {}
};

// The version poll: management site, server time (the library's time base from now on),
// WAN IP, advert URL, restore-session token, group service state and mail sites.
class CIqSyncPollVersion : public CRequest {
 public:
  static constexpr int32_t kKind = VERSION_VERPOLL;
  explicit CIqSyncPollVersion(CNetworkProc* owner) : CRequest(owner, VERSION_VERPOLL) {}
  void IqResult(XmlNode* iq, CNetworkProc* proc) override;
};

// What the "type" attribute of an answer says.
enum class AnswerType { Result, Error, Other, Missing };
AnswerType AnswerTypeOf(const XmlNode* iq);

}  // namespace wirelane
