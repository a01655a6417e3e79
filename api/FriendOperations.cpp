// Operations of the friends (the eicms:friend: namespaces).
#include "api/FriendOperations.h"

#include <memory>
#include <utility>
#include <string>

#include "api/OperationFrame.h"
#include "core/net/IqText.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/WirelaneLog.h"

using namespace wirelane;

namespace {

// Returned when an operation registered nothing; real request ids are above 10, so a caller can
// tell the two apart by value alone.
constexpr int32_t kNoRequest = -1;

// The logged-in process object, or null (logged).
CEIMNetworkProc* GetProc() {
  // Two states give null: no process object at all, and one that exists but has not finished its
  // log-in. Each writes its own line under the name GetProc, and RunFriend then adds one under the
  // operation's name, so a refused call leaves two log lines.
  CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
  if (!proc) {
    LOGA_logA("Wirelane", __FILE__, __LINE__, "GetProc", "nontrace", "client2es", 0, "nw not instanced");
    return nullptr;
  }
  if (!proc->authenticated) {
    LOGA_logA("Wirelane", __FILE__, __LINE__, "GetProc", "nontrace", "client2es", 0, "Not authored yet");
    return nullptr;
  }
  return proc;
}

// A required text; logged under the operation when it is missing.
bool Required(const char* operation, const WCHAR* text, const char* category, const char* missing) {
  // A null and an empty text are treated alike, as missing. The message goes through "%s", so it
  // is never read as a format itself.
  if (NWO_HasText(text)) return true;
  LOGA_logA("Wirelane", __FILE__, __LINE__, operation, "nontrace", category, 0, "%s", missing);
  return false;
}

// What differs between the friend stanzas; QueueFriend adds the envelope. The body goes into the
// query as it stands, so whoever fills it must have escaped the caller's texts already. The two
// pointers are borrowed and must outlive the call, which the literals used here do. The operations
// fill it by position, so a new field belongs at the end.
struct FriendStanza {
  const char* type;
  const char* xmlns;
  std::string body;
  bool bareFrom = false;  // from carries the user's JID alone
};

// Queues the stanza of the registered request `id`; returns the id.
int32_t QueueFriend(CEIMNetworkProc* proc, int32_t id, const FriendStanza& stanza) {
  // By the time this runs the request is already registered: the callers make the NWO_AddRequest
  // call inside the argument list, and its result is the id here. The record therefore exists
  // before the stanza that can bring its answer is queued.
  const std::string from =
      stanza.bareFrom ? proc->UserJidUtf8() : NWO_MeFrom(proc);
  // The id attribute is made from the registered id, which ties the stanza to its record. With
  // type "get", xmlns "eicms:friend:setting" and the poll body this gives <iq type='get'
  // ...><query xmlns='eicms:friend:setting'><action type='poll'/></query></iq>.
  const std::string text = std::string("<iq type='") + stanza.type + "' from='" + from + "' to='es' id='" +
                           NWO_StanzaIdOf(id) + "'><query xmlns='" + stanza.xmlns + "'>" + stanza.body +
                           "</query></iq>";
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return id;
}

// The frame of every friend operation: timing scope, connection, then the operation's own
// checks and request (`body` gives -1 when a check fails).
template <class Body> int32_t RunFriend(const char* operation, Body&& body) {
  // The body is called only with a process object that is there and logged in, so the operations
  // below use it without a test of their own. Its result goes back through NWO_RunOperation as the
  // operation's result.
  return NWO_RunOperation(operation, [&]() -> int32_t {
    CEIMNetworkProc* proc = GetProc();
    if (!proc) {
      LOGA_logA("Wirelane", __FILE__, __LINE__, operation, "nontrace", "client2es", 0, "nw not instanced");
      return kNoRequest;
    }
    return body(proc);
  });
}

// Wraps the caller's context in the input carrier of a request; the unique_ptr hands the carrier
// over to the NWO_AddRequest call that takes it.
std::unique_ptr<CParam_WString> Context(const WCHAR* context) { return std::make_unique<CParam_WString>(context); }

// The three contact operations share one stanza, the add action included.
template <int32_t Kind>
int32_t SendContacts(const char* operation, const char* action, const WCHAR* contacts, const WCHAR* deviceId,
                     const WCHAR* code) {
  // The message kind is a template parameter because NWO_AddRequestOfKind takes it at compile
  // time, while the action word is an ordinary argument. The three texts are tested from left to
  // right and the first missing one ends the test, so one call logs at most one of them.
  return RunFriend(operation, [&](CEIMNetworkProc* proc) {
    if (!Required(operation, contacts, "es2client", "contacts is null or empty") ||
        !Required(operation, deviceId, "es2client", "deviceId is null or empty") ||
        !Required(operation, code, "es2client", "code is null or emtpy"))
      return kNoRequest;
    // Device id and code stand in attributes, so they are escaped; the contacts are markup.
    const std::string body = std::string("<action type='") + action + "'/><contacts deviceId='" + NWO_EncodeOrEmpty(deviceId) + "' code='" +
                             NWO_EncodeOrEmpty(code) + "'>" + NWO_Utf8Text(contacts) + "</contacts>";
    // Registered only after the checks have passed, so a refused call leaves no record waiting for
    // an answer. The add operation gives <action type='add'/><contacts deviceId='...'
    // code='...'>...</contacts> as the body.
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, Kind>(proc), {"set", "eicms:friend:contact", body});
  });
}

// The three message operations of eicms:friend:event.
int32_t SendMessageAction(const char* operation, const WCHAR* ids, const char* type, const char* action) {
  // Only the stanza type and the action word differ between the callers. All three register the
  // kind NW_MSG_FRIEND_SYNCPROCESS, so the kind alone does not tell their answers apart; the
  // returned id does.
  return RunFriend(operation, [&](CEIMNetworkProc* proc) {
    if (!Required(operation, ids, "client2es", "The ids is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_SYNCPROCESS>(proc),
        {type, "eicms:friend:event",
         std::string("<action type='") + action + "'/><ids>" + NWO_EncodeOrEmpty(ids) + "</ids>"});
  });
}

}  // namespace

extern "C" {

// Uses a request class of its own instead of CFriendRequest with a kind, because the class already
// settles how the answer is taken. The key is required; the context is passed on without a test.
WIRELANE_API int32_t NWOA_FriendSearch(const WCHAR* key, const WCHAR* context) {
  return RunFriend("NWOA_FriendSearch", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendSearch", key, "client2es", "The key is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequest<CFriendSearceIQ>(proc, Context(context)),
        {"set", "eicms:friend:search", "<action type='match_search'/><key>" + NWO_EncodeOrEmpty(key) + "</key>"});
  });
}

// Sends only the user, under the action 'add'. NWOA_FriendApply uses the same namespace with the
// action 'request' and a description, and registers another kind.
WIRELANE_API int32_t NWOA_FriendAdd(const WCHAR* user, const WCHAR* context) {
  return RunFriend("NWOA_FriendAdd", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendAdd", user, "client2es", "The key is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_ADD>(proc, Context(context)),
        {"set", "eicms:friend:manage", "<action type='add'/><user>" + NWO_EncodeOrEmpty(user) + "</user>"});
  });
}

// Only the user is required. The description is not tested, so the desc element is part of the
// stanza in any case, empty when there is nothing to put in it.
WIRELANE_API int32_t NWOA_FriendApply(const WCHAR* user, const WCHAR* description, const WCHAR* context) {
  return RunFriend("NWOA_FriendApply", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendApply", user, "client2es", "The key is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_REQUEST>(proc, Context(context)),
        {"set", "eicms:friend:manage",
         "<action type='request'/><user>" + NWO_EncodeOrEmpty(user) + "</user><desc>" +
             NWO_EncodeOrEmpty(description) + "</desc>"});
  });
}

// The user is the one whose request is being accepted. For "bob" the body is <action
// type='accept_request'/><user>bob</user>.
WIRELANE_API int32_t NWOA_FriendRequestAccept(const WCHAR* user, const WCHAR* context) {
  return RunFriend("NWOA_FriendRequestAccept", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendRequestAccept", user, "client2es", "The jid is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_REQUEST_ACCEPT>(proc, Context(context)),
        {"set", "eicms:friend:manage", "<action type='accept_request'/><user>" + NWO_EncodeOrEmpty(user) + "</user>"});
  });
}

// Takes no context, so the request is registered without an input carrier, unlike the add, apply
// and accept operations of the same namespace.
WIRELANE_API int32_t NWOA_FriendRemove(const WCHAR* user) {
  return RunFriend("NWOA_FriendRemove", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendRemove", user, "client2es", "The jid is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_REMOVE>(proc),
        {"set", "eicms:friend:manage", "<action type='remove'/><user>" + NWO_EncodeOrEmpty(user) + "</user>"});
  });
}

WIRELANE_API int32_t NWOA_FriendDeleteMessage(const WCHAR* ids) {
  return SendMessageAction("NWOA_FriendDeleteMessage", ids, "set", "delete_msg");
}

WIRELANE_API int32_t NWOA_FriendSetMessageReceived(const WCHAR* ids) {
  return SendMessageAction("NWOA_FriendSetMessageReceived", ids, "set", "msg_received");
}

// The one of the three message operations that is sent as a 'get'. The ids are required here as
// well, so a poll without them is refused.
WIRELANE_API int32_t NWOA_FriendPollMessage(const WCHAR* ids) {
  return SendMessageAction("NWOA_FriendPollMessage", ids, "get", "poll_msg");
}

// The version is optional: there is no required text here, and a missing one still sends the poll
// with its version element. The only refusal is the missing or unfinished log-in.
WIRELANE_API int32_t NWOA_FriendPollList(const WCHAR* version) {
  return RunFriend("NWOA_FriendPollList", [&](CEIMNetworkProc* proc) {
    return QueueFriend(proc, NWO_AddRequest<CFriendListPollIQ>(proc),
        {"get", "eicms:friend:list", "<action type='poll'/><version>" + NWO_EncodeOrEmpty(version) + "</version>"});
  });
}

// The query holds just the id element; unlike most friend stanzas it has no action element.
WIRELANE_API int32_t NWOA_FriendPollVCard(const WCHAR* jid) {
  return RunFriend("NWOA_FriendPollVCard", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendPollVCard", jid, "client2es", "The jid is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequest<CFriendVCardPollIQ>(proc),
                                          {"get", "eicms:friend:vcard", "<id>" + NWO_EncodeOrEmpty(jid) + "</id>"});
  });
}

// The trailing true sets bareFrom, so the from attribute is the user's JID from UserJidUtf8 and
// not the address NWO_MeFrom gives. No other operation here does this.
WIRELANE_API int32_t NWOA_FriendPollCorpInfo(const WCHAR* companyId) {
  return RunFriend("NWOA_FriendPollCorpInfo", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendPollCorpInfo", companyId, "client2es", "The cid is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequest<CFriendCorpInfoPollIQ>(proc), {"get", "eicms:friend:corp_info", "<id>" + NWO_EncodeOrEmpty(companyId) + "</id>", true});
  });
}

// Both numbers are flags and any value but 0 becomes "1". With canBeFound 5 and byMobile 0 the
// body ends in <can_found by_mobile='0'>1</can_found>. The first literal is made a std::string
// because a literal cannot be joined to a plain char pointer with +.
WIRELANE_API int32_t NWOA_FriendSetting(int32_t canBeFound, int32_t byMobile) {
  return RunFriend("NWOA_FriendSetting", [&](CEIMNetworkProc* proc) {
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_SETTINGS>(proc),
        {"set", "eicms:friend:setting",
         std::string("<action type='update'/><can_found by_mobile='") + (byMobile ? "1" : "0") + "'>" +
             (canBeFound ? "1" : "0") + "</can_found>"});
  });
}

// Reads what NWOA_FriendSetting writes: same namespace, but a 'get' with the action 'poll' and its
// own request class for the answer.
WIRELANE_API int32_t NWOA_FriendPollSetting() {
  return RunFriend("NWOA_FriendPollSetting", [&](CEIMNetworkProc* proc) {
    return QueueFriend(proc, NWO_AddRequest<CFriendSettingPollIQ>(proc), {"get", "eicms:friend:setting", "<action type='poll'/>"});
  });
}

// The blacklist operations name the person in an id element, where the friend management ones use
// user. Adding and removing differ only in the action word and the registered kind, and these two
// have to be changed together.
WIRELANE_API int32_t NWOA_FriendBlacklistAdd(const WCHAR* jid) {
  return RunFriend("NWOA_FriendBlacklistAdd", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendBlacklistAdd", jid, "client2es", "The jid is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_BLACKLIST_ADD>(proc),
        {"set", "eicms:friend:blacklist", "<action type='add'/><id>" + NWO_EncodeOrEmpty(jid) + "</id>"});
  });
}

WIRELANE_API int32_t NWOA_FriendBlacklistRemove(const WCHAR* jid) {
  return RunFriend("NWOA_FriendBlacklistRemove", [&](CEIMNetworkProc* proc) {
    if (!Required("NWOA_FriendBlacklistRemove", jid, "client2es", "The jid is emtpy")) return kNoRequest;
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_BLACKLIST_REMOVE>(proc),
        {"set", "eicms:friend:blacklist", "<action type='remove'/><id>" + NWO_EncodeOrEmpty(jid) + "</id>"});
  });
}

// A missing version is accepted and the version element is still sent, as in NWOA_FriendPollList.
WIRELANE_API int32_t NWOA_FriendBlacklistPoll(const WCHAR* version) {
  return RunFriend("NWOA_FriendBlacklistPoll", [&](CEIMNetworkProc* proc) {
    return QueueFriend(proc, NWO_AddRequest<CFriendBlacklistPollIQ>(proc),
        {"set", "eicms:friend:blacklist",
         "<action type='poll'/><version>" + NWO_EncodeOrEmpty(version) + "</version>"});
  });
}

// Has no arguments to refuse, so -1 here always means that there is no logged-in process object.
WIRELANE_API int32_t NWOA_FriendStatusPoll() {
  return RunFriend("NWOA_FriendStatusPoll", [&](CEIMNetworkProc* proc) {
    return QueueFriend(proc, NWO_AddRequestOfKind<CFriendRequest, NW_MSG_FRIEND_FRIENDS_STATUSPOLL>(proc), {"set", "eicms:friend:status", "<action type='poll'/>"});
  });
}

// The kind and the action word are given side by side and nothing checks that they belong
// together; a mismatch would send one action and report its answer under another.
WIRELANE_API int32_t NWOA_FriendContactAdd(const WCHAR* contacts, const WCHAR* deviceId, const WCHAR* code) {
  return SendContacts<NW_MSG_FRIEND_CONTACT_ADD>("NWOA_FriendContactAdd", "add", contacts, deviceId, code);
}

WIRELANE_API int32_t NWOA_FriendContactRemove(const WCHAR* contacts, const WCHAR* deviceId, const WCHAR* code) {
  return SendContacts<NW_MSG_FRIEND_CONTACT_REMOVE>("NWOA_FriendContactRemove", "remove", contacts, deviceId, code);
}

WIRELANE_API int32_t NWOA_FriendContactGet(const WCHAR* contacts, const WCHAR* deviceId, const WCHAR* code) {
  return SendContacts<NW_MSG_FRIEND_CONTACT_GET>("NWOA_FriendContactGet", "get", contacts, deviceId, code);
}

}  // extern "C"
