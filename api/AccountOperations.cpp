// Operations of the account, the organisation and the configuration.
#include "api/AccountOperations.h"

#include <cctype>
#include <string>

#include "api/OperationFrame.h"
#include "basewell/basewell.h"
#include "core/net/IqText.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/TextFit.h"
#include "heapwell/heapwell.h"
#include "win32/process.h"
#include "win32/textconv.h"

using namespace wirelane;

namespace {


// Turns calls about the account, the organisation tree and the configuration into IQ stanzas for
// the current network proc. The operations run inside NWO_RunOperation, whose lambda checks
// arguments and connection, registers a request with NWO_AddRequest and then writes the query.
// Registration has to come first because the id it returns is written into the stanza. Caller
// input that must outlive the call is copied into a CParam object and handed over with the
// request. NWOA_RESULT_OK says that the lambda ran to its end, not that the server has answered.
bool HasQueue(const CEIMNetworkProc* proc) { return proc && proc->queue(); }

// A narrow platform text, escaped for an attribute value.
std::string EscapedNarrow(const char* text) {
  // Starts as null so that the failure path can hand it to PALA_FreeMemory whatever the encoder
  // did. A failed encoding gives an empty string, so the caller writes an empty attribute and the
  // operation goes on.
  char* escaped = nullptr;
  if (PALA_TextEncode1(text, &escaped) != 0 || !escaped) {
    PALA_FreeMemory(escaped);
    return {};
  }
  // The text is copied out before the encoder's buffer is freed, because the returned string must
  // not refer to that buffer.
  std::string out(escaped);
  PALA_FreeMemory(escaped);
  return out;
}

// The poll family: an IQ get of the namespace with an empty poll action.
template <class Request> NWOA_RESULT SendPoll(const char* operation, const char* xmlns) {
  // Request selects the class registered for the answer and xmlns the namespace asked, for example
  // CIqGetAllCfgInfo with eicms:gconf. These polls have no caller input, so the request is
  // registered without a CParam.
  return NWO_RunOperation(operation, [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<Request>(proc);
    proc->WritePackage(NWO_QueryIq(proc, "get", id, xmlns, "<action type='poll'/>").c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

}  // namespace

extern "C" {

// The order of the checks decides the result. Without a proc or a queue even null arguments give
// NOT_CONNECTED; with a queue, bad arguments are reported before a connection that cannot send. An
// empty password passes, an empty name does not.
WIRELANE_API NWOA_RESULT NWOA_SetUserPswd(const WCHAR* name, const WCHAR* password) {
  return NWO_RunOperation("NWOA_SetUserPswd", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!HasQueue(proc)) return NWOA_RESULT_NOT_CONNECTED;
    if (!NWO_HasText(name) || !password) return NWOA_RESULT_BAD_ARGUMENT;
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // Encoded before the request is registered, so a refusal leaves nothing pending.
    const auto encodedName = NWO_EncodeText(name);
    const auto encodedPassword = NWO_EncodeText(password);
    if (!encodedName || !encodedPassword) return NWOA_RESULT_ENCODING_FAILED;
    NWOS_ModifyPswdInfo* info = NWOS_ModifyPswdInfo_New(1);
    if (!info) return NWOA_RESULT_FAILED;
    // The kept record gets the texts as the caller wrote them, while the stanza gets the escaped
    // copies. Mixing the two would either break the markup or hand escaped text back with the
    // request.
    CopyWideFit(info->szUserName, qv::WideView(name));
    CopyWideFit(info->szPassword, qv::WideView(password));
    const int32_t id = NWO_AddRequest<CIqSyncSetPswd>(proc, std::make_unique<CParam_NWOS_ModifyPswdInfo>(info));
    const std::string text = "<iq type='set' id='" + NWO_StanzaIdOf(id) +
                             "' to='es'><query xmlns='jabber:iq:register'><username>" + *encodedName +
                             "</username><password>" + *encodedPassword + "</password></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

// Only version, deviceId and facts read from the platform reach the stanza. The value argument is
// not sent; it stays with the request as its CParam_Int.
WIRELANE_API NWOA_RESULT NWOA_GetClientVer(const WCHAR* version, const WCHAR* deviceId, int32_t value) {
  return NWO_RunOperation("NWOA_GetClientVer", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!HasQueue(proc)) return NWOA_RESULT_NOT_CONNECTED;
    if (!NWO_HasText(version)) return NWOA_RESULT_BAD_ARGUMENT;
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // The buffers are zero-filled, so a platform call that writes nothing leaves an empty string
    // and not stray stack bytes.
    char os[200] = {};
    char lang[100] = {};
    char region[100] = {};
    char charset[100] = {};
    PALA_GetOSVersion(os, sizeof os);
    PALA_GetOSLang(lang, sizeof lang);
    PALA_GetRegion(region, sizeof region, charset, sizeof charset);
    std::string device;
    // Only a null deviceId falls back to the platform's own id. An empty text from the caller
    // counts as given and is not replaced.
    if (deviceId) {
      device = NWO_EncodeOrEmpty(deviceId);
    } else {
      char platformId[256] = {};
      PALA_GetDeviceId(platformId, sizeof platformId);
      device = EscapedNarrow(platformId);
    }
    // The version goes into an attribute, so it is escaped like every other caller text.
    const std::string clientVersion = EscapedNarrow(NWO_NarrowFit(version, 1024).c_str());
    const int32_t id = NWO_AddRequest<CIqSyncPollVersion>(proc, std::make_unique<CParam_Int>(value));
    std::string text = "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                       "'><query xmlns='eicms:version'><version><client version='" + clientVersion + "' lang='" +
                       EscapedNarrow(lang) + "' os='" + EscapedNarrow(os) + "' region=\"" + EscapedNarrow(region) +
                       "\" charset='" + charset + "' timezone='" + std::to_string(PALA_GetTimeZone()) + "'";
    // Without an id the whole device_id attribute is left out, unlike lang or os, which are
    // written even when empty.
    if (!device.empty()) text += " device_id='" + device + "'";
    // Ends the client element begun above, adds the fixed group, multiend and muc entries, and
    // closes version, query and iq in that order.
    text += " pid='" + std::to_string(static_cast<int32_t>(GetCurrentProcessId())) +
            "'/><group ver='2.0'/><multiend ver='1.0'/><muc reliable='0'/></version></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetOrgMainVer(int32_t kind) {
  return NWO_RunOperation("NWOA_GetOrgMainVer", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!HasQueue(proc) || !NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqGetOrgMainVer>(proc, std::make_unique<CParam_Int>(kind));
    const char* xmlns = nullptr;
    const char* action = nullptr;
    // The kind picks both the namespace and the action word. Kind 2, for example, asks
    // eicms:un:list with an action of type org-ver. Both pointers are set in every case that
    // reaches the write below.
    switch (kind) {
      case 1: xmlns = "eicms:dept", action = "ver"; break;
      case 2: xmlns = "eicms:un:list", action = "org-ver"; break;
      case 3: xmlns = "eicms:udef", action = "group-ver"; break;
      // Another kind sends nothing: the request reaches the application with the time-out.
      default: return NWOA_RESULT_OK;
    }
    proc->WritePackage(NWO_QueryIq(proc, "get", id, xmlns, std::string("<action type='") + action + "'/>").c_str(),
                       ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

// Uses the same namespace as kind 1 of NWOA_GetOrgMainVer, but with the action poll where that one
// sends ver.
WIRELANE_API NWOA_RESULT NWOA_GetAllOrgInfo() { return SendPoll<CIqGetAllOrgInfo>("NWOA_GetAllOrgInfo", "eicms:dept"); }

WIRELANE_API NWOA_RESULT NWOA_GetAllCfgInfo() { return SendPoll<CIqGetAllCfgInfo>("NWOA_GetAllCfgInfo", "eicms:gconf"); }

WIRELANE_API NWOA_RESULT NWOA_GetAllUserPerm() { return SendPoll<CIqGetUserPerm>("NWOA_GetAllUserPerm", "eicms:perm"); }

// Sends the same form of query as SendPoll. It is written out because the request is the general
// CIqResult, told apart by the kind PUSH_NOTIFY_MSG, and SendPoll can pass on only a class.
WIRELANE_API NWOA_RESULT NWOA_PushNotifyMsg() {
  return NWO_RunOperation("NWOA_PushNotifyMsg", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, PUSH_NOTIFY_MSG>(proc);
    proc->WritePackage(NWO_QueryIq(proc, "get", id, "eicms:event", "<action type='poll'/>").c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetCorpInfo(const WCHAR* letters) {
  return NWO_RunOperation("NWOA_GetCorpInfo", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // Null or empty letters keep this bare poll, which names no parts at all, not even the
    // edition.
    std::string action = "<action type='poll'/>";
    if (NWO_HasText(letters)) {
      std::string asked = NWO_Utf8Text(letters);
      // The cast to unsigned char is needed because the UTF-8 bytes of non-ASCII text can be
      // negative as char, and tolower is undefined for such values.
      for (char& c : asked) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      action = "<action type='poll'>";
      // Letters are looked up, not walked through, so order and repeats do not matter and others
      // are ignored. "AxRa" asks for resource, addr and edition, in that order, and "x" for the
      // edition alone.
      if (asked.find('r') != std::string::npos) action += "<resource/>";
      if (asked.find('s') != std::string::npos) action += "<space/>";
      if (asked.find('a') != std::string::npos) action += "<addr/>";
      action += "<edition/></action>";
    }
    const int32_t id = NWO_AddRequest<CIqGetCorpInfo>(proc);
    proc->WritePackage(NWO_QueryIq(proc, "get", id, "eicms:corp_info", action).c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_KickUser(const WCHAR* resource) {
  return NWO_RunOperation("NWOA_KickUser", [&] {
    if (!NWO_HasText(resource)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // Encoding comes before registration, so a text that cannot be encoded leaves no pending
    // request behind.
    const auto target = NWO_EncodeText(resource);
    if (!target) return NWOA_RESULT_ENCODING_FAILED;
    // The input goes with the request before the list owns it.
    const int32_t id = NWO_AddRequest<CIqKickUser>(proc, std::make_unique<CParam_WString>(resource));
    // The target is the user's own JID, a slash and the given resource, so the caller chooses a
    // session of this account and cannot name another user.
    const std::string me = proc->UserJidUtf8();
    const std::string text = "<iq type='set' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                             "'><query xmlns='eicms:stop_service'><action>force-logout</action><target>" + me + "/" +
                             *target + "</target></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetAckBoardInfo(const NWOS_GetAckBoardInfo* info) {
  return NWO_RunOperation("NWOA_GetAckBoardInfo", [&] {
    if (!info || !NWO_HasText(info->pMid)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const auto mid = NWO_EncodeText(info->pMid);
    if (!mid) return NWOA_RESULT_ENCODING_FAILED;
    // Stays unset when the caller gives no filter, and recved-ids is then left out of the query. A
    // filter that is given but cannot be encoded ends the call, because dropping it would ask for
    // something else.
    std::optional<std::string> filter;
    if (info->pFilterReplayMsgIDS) {
      filter = NWO_EncodeText(info->pFilterReplayMsgIDS);
      if (!filter) return NWOA_RESULT_ENCODING_FAILED;
    }
    // The request outlives this call while the caller's record need not, so it gets a duplicate.
    // Duplicating after both encodings means their error returns have nothing to release.
    NWOS_GetAckBoardInfo* copy = NWOS_GetAckBoardInfo_Dup(info);
    if (!copy) return NWOA_RESULT_FAILED;
    const int32_t id = NWO_AddRequest<CIqGetAckBoard>(proc, std::make_unique<CParam_GS_GetAckBoardInfo>(copy));
    std::string body = "<action type='poll_nc_details'/><mid>" + *mid + "</mid><require>" +
                       std::to_string(static_cast<unsigned>(info->bRequire)) + "</require>";
    if (filter) body += "<recved-ids>" + *filter + "</recved-ids>";
    proc->WritePackage(NWO_QueryIq(proc, "get", id, "eicms:msg", body).c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"
