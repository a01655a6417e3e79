// Operations of presence, status and signature.
#include "api/PresenceOperations.h"

#include <string>

#include "api/OperationFrame.h"
#include "basewell/basewell.h"
#include "core/net/IqText.h"
#include "core/http/EngineSettings.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/NetworkUtil.h"
#include "heapwell/heapwell.h"

using namespace wirelane;

namespace {


// Matches exact ids, not ranges: 23 passes, while 24 or 0 gives false and NWOA_SetUserStatus then
// returns NWOA_RESULT_ENCODING_FAILED.
bool IsKnownStatus(int32_t id) {
  switch (id) {
    case 1: case 10: case 20: case 21: case 22: case 23: case 30: case 31: case 40: case 50: return true;
    default: return false;
  }
}

// The narrow status text escaped for element content.
std::string EscapedStatus(const std::string& narrow) {
  char* escaped = nullptr;
  // Needs both a zero result and a buffer. A failed encoding gives an empty text, so the presence
  // still goes out, with an empty status element.
  if (PALA_TextEncode1(narrow.c_str(), &escaped) != 0 || !escaped) {
    PALA_FreeMemory(escaped);
    return {};
  }
  // The copy is made before the encoder's buffer is released, since the returned string must not
  // point into it.
  std::string out(escaped);
  PALA_FreeMemory(escaped);
  return out;
}

}  // namespace

namespace wirelane {

// The user's presence in `proc`, the session the operation checked (not looked up again: by
// now it may be another account's); status 1 ends that session instead.
void NWO_SendStatusPresence(CEIMNetworkProc* proc, int32_t statusId, const char* text, int32_t newLogin) {
  if (!proc) return;
  // The current time is passed only for a new login. Otherwise 0 is passed, and the session's own
  // answer decides whether a stamp is sent.
  const int64_t loginStamp = proc->LoginStamp(newLogin ? static_cast<int64_t>(NWO_GetCurrentTimeMs()) : 0);
  std::string stamp;
  if (loginStamp > 0) {
    char formatted[128] = {};
    // The stamp is kept in milliseconds and formatted from whole seconds: 1700000000123 becomes
    // 1700000000.
    NWO_FormatUTCStamp(loginStamp / 1000, formatted);
    stamp = std::string("<stamp>") + formatted + "</stamp>";
  }
  const std::string status = "<status id='" + std::to_string(statusId) + "'>" +
                             (text && *text ? EscapedStatus(text) : std::string()) + "</status>";
  // Logging out writes no presence: the texts built above are dropped. The nested frame logs a
  // failure under NWOA_LogOut, and its result is ignored, so NWOA_SetUserStatus still returns OK.
  if (statusId == 1) {
    NWO_RunOperation("NWOA_LogOut", [proc] {
      proc->Logout(false);
      return NWOA_RESULT_OK;
    });
    return;
  }
  std::string presence = "<presence>" + status;
  if (newLogin)
    presence += "<new_login>" + NWO_MeFrom(proc) + "</new_login>";
  // The stamp comes last and is an empty string when the session has none, so the element is then
  // absent rather than empty.
  presence += stamp + "</presence>";
  proc->WritePackage(presence.c_str(), ELEMENT_STANZA);
}

}  // namespace wirelane

namespace {

// The three presence queries: the list text goes out as the caller gives it, escaped.
template <class Request, int32_t Kind>
NWOA_RESULT QueryPresence(const char* operation, const WCHAR* list, const char* action, const char* element) {
  // The argument is checked before the session, so an empty list gives the bad-argument result
  // even when there is no connection.
  if (!NWO_HasText(list)) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation(operation, [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    int32_t id = 0;
    // A request class that leaves its kind open takes it from the Kind argument, which is how the
    // user and company queries share CIqGetUsersStatus. For a class with a fixed kind, Kind is not
    // used.
    if constexpr (Request::kKind == kKindGiven)
      id = NWO_AddRequestOfKind<Request, Kind>(proc, std::make_unique<CParam_WString>(list));
    else
      id = NWO_AddRequest<Request>(proc, std::make_unique<CParam_WString>(list));
    const std::string body = std::string("<action type='") + action + "'/><" + element + ">" +
                             NWO_EncodeOrEmpty(list) + "</" + element + ">";
    // The request is registered before this write, so an answer that arrives at once already finds
    // its id in the list.
    proc->WritePackage(NWO_QueryIq(proc, "get", id, "eicms:presence", body).c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

}  // namespace

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_SetUserStatus(int32_t statusId, const WCHAR* text, int32_t newLogin) {
  return NWO_RunOperation("NWOA_SetUserStatus", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // A session that is not authenticated can still be logged out with status 1, but the call
    // returns NWOA_RESULT_NOT_CONNECTED even then. This test precedes the id check, so an unknown
    // id also gives that result here.
    if (!proc->authenticated) {
      if (statusId == 1) proc->Logout(true);
      return NWOA_RESULT_NOT_CONNECTED;
    }
    if (!IsKnownStatus(statusId)) return NWOA_RESULT_ENCODING_FAILED;
    // The whole text: its narrow form may take three bytes for a character.
    const std::string narrow = NWO_Utf8Text(text);
    // The session checked above is passed on, and the narrow text outlives the call because it is
    // a local of this body. A null and an empty text both end as an empty status element.
    NWO_SendStatusPresence(proc, statusId, text ? narrow.c_str() : nullptr, newLogin);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_SetUserSign(const WCHAR* sign) {
  return NWO_RunOperation("NWOA_SetUserSign", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // Without a signature the x element is still sent, but empty, which is what clears the
    // signature. No request is registered, so the result tells only that the presence was queued.
    const std::string inner = NWO_HasText(sign) ? "<sign>" + NWO_EncodeOrEmpty(sign) + "</sign>" : std::string();
    const std::string text = "<presence><x xmlns='eicms:u_sign'>" + inner + "</x></presence>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetUserSign(const WCHAR* companyId) {
  return NWO_RunOperation("NWOA_GetUserSign", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // The encoded form decides both the stanza and the request's input: if it is empty, the cid
    // element is left out and the request holds a null text, so the two agree.
    const std::string cid = NWO_HasText(companyId) ? NWO_EncodeOrEmpty(companyId) : std::string();
    // Without a company id the request carries no input text.
    const int32_t id =
        NWO_AddRequest<CIqGetSign>(proc, std::make_unique<CParam_WString>(cid.empty() ? nullptr : companyId));
    const std::string body = cid.empty() ? std::string() : "<cid>" + cid + "</cid>";
    proc->WritePackage(NWO_QueryIq(proc, "get", id, "eicms:u_sign", body).c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetUserMobilePush(const WCHAR* companyId) {
  // Unlike NWOA_GetUserSign, this query requires a company id and refuses a null or empty one
  // before the session is looked up.
  if (!NWO_HasText(companyId)) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_GetUserMobilePush", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqGetMobliePush>(proc, std::make_unique<CParam_WString>(companyId));
    // The stanza carries the escaped company id, while the request keeps the text as the caller
    // gave it.
    const std::string body = "<action type='poll'/><cid>" + NWO_EncodeOrEmpty(companyId) + "</cid>";
    proc->WritePackage(NWO_QueryIq(proc, "get", id, "eicms:mobile_push", body).c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetUserStatus(const WCHAR* users) {
  return QueryPresence<CIqGetUsersStatus, GETUSERSTATUS>("NWOA_GetUserStatus", users, "user_online", "users");
}

WIRELANE_API NWOA_RESULT NWOA_GetUserStatusByCompanyId(const WCHAR* companies) {
  // Differs from NWOA_GetUserStatus in the request kind, the action and the element name; the
  // company list travels in cids instead of users.
  return QueryPresence<CIqGetUsersStatus, GETCORPUSERSTATUS>("NWOA_GetUserStatusByCompanyId", companies,
                                                              "corp_online", "cids");
}

WIRELANE_API NWOA_RESULT NWOA_GetUserStatusMulti(const WCHAR* users) {
  return QueryPresence<CIqGetUsersStatusMulti, GETUSERSTATUSMULTI>("NWOA_GetUserStatusMulti", users, "poll", "users");
}

}  // extern "C"
