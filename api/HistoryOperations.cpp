// History, message store, sync and advert polls; recent and pinned dialogs, read marks,
// unread checks, user configuration, revokes, event receipts and two switches.
#include <memory>
#include <string>
#include <vector>

#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "api/OperationText.h"
#include "core/net/IqText.h"
#include "core/dispatch/Carriers.h"
#include "core/transport/LibraryState.h"
#include "core/net/NetworkProcMgr.h"
#include "core/util/WirelaneLog.h"
#include "stanza/GroupSessionRequests.h"
#include "urlatlas/urlatlas.h"

using namespace wirelane;

namespace {


// The function name is an argument, so a shared helper can log under the operation it serves,
// while the line number is that of the place of use. The first of the variable arguments is the
// format.
#define LOG_AS(function, category, ...) \
  LOGA_logA("Wirelane", __FILE__, __LINE__, function, "nontrace", category, 0, __VA_ARGS__)

// Opens the stanza and leaves it open: each caller adds the query and the closing iq tag. With
// toMe the stanza is addressed to the user's own address, as the dialog, unread and configuration
// operations do; without it, to 'es'.
std::string Head(CEIMNetworkProc* proc, const char* type, int32_t id, bool toMe) {
  const std::string me = NWO_MeFrom(proc);
  return std::string("<iq type='") + type + "' from='" + me + "' to='" + (toMe ? me : std::string("es")) + "' id='" +
         NWO_StanzaIdOf(id) + "'>";
}

// The range test comes first, so a byte above 10 never indexes the table. Null means no category:
// with kIdsCategories, 10 gives "normal", while 7 and 200 both give null. The table is taken by
// reference to an array of 11, so one of another size does not compile.
const char* CategoryText(uint8_t category, const char* const (&table)[11]) {
  return category <= 10 && table[category] ? table[category] : nullptr;
}

// The category element of the message-store requests by the caller's byte (index 10 is
// the byte 10, 6 to 9 have none).
constexpr const char* kDelCategories[11] = {"general", "general", "event", "sms", "smszf", "sms-reply",
                                            nullptr,   nullptr,   nullptr, nullptr, "general"};
// Unlike the table above, 0 and 10 have no name here, so such a request is sent without a
// category.
constexpr const char* kNumCategories[11] = {nullptr, "general", "event", "sms", "smszf", "sms-reply",
                                            nullptr, nullptr,   nullptr, nullptr, nullptr};
// Differs from kNumCategories only in the entry for 10. The entry for 0 is never looked up, as
// NWOA_Msg_GetMsgByIds leaves the category out for it.
constexpr const char* kIdsCategories[11] = {nullptr, "general", "event", "sms", "smszf", "sms-reply",
                                            nullptr, nullptr,   nullptr, nullptr, "normal"};

// Null gives an empty string, so callers can add the result without a test. The name is not
// escaped; it has to be one of the fixed table words or a literal.
std::string CategoryElement(const char* name) {
  return name ? std::string("<category>") + name + "</category>" : std::string();
}

// The process object of the dialog and configuration operations: there and authenticated,
// else null with the lines the application's log expects.
CEIMNetworkProc* LoggedInProc() {
  CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
  if (!proc) {
    LOG_AS("GetProc", "client2es", "nw not instanced");
    return nullptr;
  }
  if (!proc->authenticated.load()) {
    LOG_AS("GetProc", "client2es", "Not authored yet");
    return nullptr;
  }
  return proc;
}

// A refusal leaves two log lines: LoggedInProc writes the cause under the name GetProc, then this
// one follows under the operation's name with the same text for either cause.
CEIMNetworkProc* GetProcFor(const char* operation) {
  CEIMNetworkProc* proc = LoggedInProc();
  if (!proc) LOG_AS(operation, "client2es", "nw not instanced");
  return proc;
}

// The three unread checks share this stanza and the kind MSG_MESSAGE_CHATUNREAD; the action word
// alone says which sort of dialog is meant. The value is written as a number and not reduced to 0
// or 1, so a 2 is sent as 2.
NWOA_RESULT CheckUnreadMessage(int32_t value, const char* action) {
  CEIMNetworkProc* proc = GetProcFor("CheckUnreadMessage");
  if (!proc) return NWOA_RESULT_FAILED;
  const int32_t id = NWO_AddRequestOfKind<CIqResult, MSG_MESSAGE_CHATUNREAD>(proc);
  NWO_Queue(proc, Head(proc, "get", id, true) + "<query xmlns='eicms:chat:history'><action type='" + action +
                      "'/><include_last_msg>" + std::to_string(value) + "</include_last_msg></query></iq>");
  return NWOA_RESULT_OK;
}

// Shared by the three read marks. The setter is a pointer to a member function of CEIMNetworkProc,
// and its type is deduced, so any member that takes two texts and a stamp and gives a result will
// do.
template <class Setter>
NWOA_RESULT SetLastMessage(const char* operation, const char* emptyKeyLine, const WCHAR* key, const WCHAR* messageId,
                           int64_t stamp, Setter setter) {
  return NWO_RunOperation(operation, [&]() -> NWOA_RESULT {
    // The texts are tested before the session, so an empty key is reported as that even when
    // nobody is logged in. Only the first missing text is logged.
    if (!NWO_HasText(key)) {
      LOG_AS(operation, "client_debug", "%s", emptyKeyLine);
      return NWOA_RESULT_FAILED;
    }
    if (!NWO_HasText(messageId)) {
      LOG_AS(operation, "client_debug", "msgID empty");
      return NWOA_RESULT_FAILED;
    }
    CEIMNetworkProc* proc = GetProcFor(operation);
    if (!proc) return NWOA_RESULT_FAILED;
    // The converted texts are temporaries that live until this full statement ends, which covers
    // the setter's run but nothing after it. The setter's own answer becomes the operation's
    // result.
    return (proc->*setter)(NWO_Utf8Text(key).c_str(), NWO_Utf8Text(messageId).c_str(), stamp);
  });
}

// The record revokes: a process object is enough.
template <class Record, class Carrier, int32_t Kind>
NWOA_RESULT Revoke(const char* operation, const Record* record, const WCHAR* target, const char* xmlns,
                   const char* targetTag) {
  // The template parameters tie together the record type, the carrier that holds its copy and the
  // kind of the answer; the namespace and target tag are what differs in the stanza. Being logged
  // in is not asked for, only a process object.
  return NWO_RunOperation(operation, [&]() -> NWOA_RESULT {
    if (!record) return NWOA_RESULT_FAILED;
    const std::string targetText = NWO_Narrow(target, 300);
    const std::string clientId = NWO_Narrow(record->clientId, 500);
    // The copy is made before the session is known, so from here on each way out has to settle who
    // owns it: it is freed when there is no process object, and otherwise handed to the carrier.
    Record* copy = records::RecordOps<Record>::Dup(record);
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!proc) {
      records::RecordOps<Record>::Free(copy);
      LOG_AS(operation, "client2es", "nw not instanced");
      return NWOA_RESULT_FAILED;
    }
    // The carrier now holds the copy and the request holds the carrier, so the copy must not be
    // freed or used below this line.
    const int32_t id = NWO_AddRequestOfKind<CIqResult, Kind>(proc, std::make_unique<Carrier>(copy));
    // The target tag is used for both the opening and the closing element. For a revoke in
    // eicms:chat with the tag jid the query holds the action, then <jid>...</jid>, then
    // <client_id>...</client_id>.
    NWO_Queue(proc, "<iq type='set' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='" + xmlns + "'><action type='revoke'/><" + targetTag + ">" + targetText + "</" +
                        targetTag + "><client_id>" + clientId + "</client_id></query></iq>");
    return NWOA_RESULT_OK;
  });
}

// The tests of the switch operations and the group revoke, which log under their own names.
CEIMNetworkProc* SwitchProc(const char* operation) {
  // Writes a single line, directly under the operation's name, where GetProcFor writes two and
  // puts the cause under GetProc.
  CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
  if (!proc) {
    LOG_AS(operation, "client2es", "The proc is null");
    return nullptr;
  }
  if (!proc->authenticated.load()) {
    LOG_AS(operation, "client2es", "Not authoried");
    return nullptr;
  }
  return proc;
}

// Gives the complete attribute, quotes included, ready to be put inside the action element of
// NWOA_EventReceived. The codes are not contiguous: 2, 3, 9 and 12, for example, have no entry.
const char* EventAttribute(uint32_t code) {
  switch (code) {
    case 1: return "event='gs_group_update'";
    case 4: return "event='gs_user_invite_request'";
    case 5: return "event='gs_user_invite_reject'";
    case 6: return "event='gs_user_update'";
    case 7: return "event='gs_group_assign'";
    case 8: return "event='gs_group_destroy'";
    case 10: return "event='gs_resource_update'";
    case 11: return "event='gs_group_create'";
    case 13: return "event='passive_join_group'";
    case 14: return "event='gs_fs_list_new'";
    case 15: return "event='gs_fs_list_delete'";
    case 23: return "event='quorvel_app_msg'";
    case 25: return "event='gs_user_join_request'";
    case 26: return "event='gs_user_join_accept'";
    case 27: return "event='gs_user_join_reject'";
    case 28: return "event='gs_mpop_join_accept'";
    case 29: return "event='gs_mpop_join_reject'";
    // An unlisted code still produces a receipt, only without the event attribute. Code 9 gives
    // <action type='receive'  mid='...'/>, where the doubled space does no harm in XML.
    default: return "";
  }
}

}  // namespace

extern "C" {

// Like the other message-store, sync and advert operations, it takes its session from
// NWO_SendingProc and answers NWOA_RESULT_NOT_CONNECTED without one; the dialog and configuration
// operations answer NWOA_RESULT_FAILED instead.
WIRELANE_API NWOA_RESULT NWOA_SUC_GetHistory() {
  return NWO_RunOperation("NWOA_SUC_GetHistory", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqGetChatHistory>(proc);
    NWO_Queue(proc, Head(proc, "get", id, false) +
                        "<query xmlns='eicms:chat_history'><action type='get-last-push'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Msg_DelMsg(uint8_t category, const WCHAR* messageId) {
  // Null has to be refused here because the length of the text is taken below. An empty text
  // passes and is sent as an empty mid.
  if (!messageId) return NWOA_RESULT_FAILED;
  return NWO_RunOperation("NWOA_Msg_DelMsg", [&] {
    // The size argument grows with the text, 2 × length + 4, so an id of ten characters gives 24;
    // the revokes pass fixed numbers instead. The length is found by running to the terminating
    // zero, which the caller must supply.
    const std::string mid = NWO_Narrow(messageId, 2 * std::char_traits<char16_t>::length(messageId) + 4);
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    int32_t id = 0;
    // Only an id is drawn and no request is registered, so nothing is left here to wait for an
    // answer. NWOA_EventReceived does the same.
    NWO_GetNextRequestId(&id);
    // A byte above 10 falls back to "general", while 6 to 9 are inside the table but have no name
    // and send no category. So 0, 1, 10 and 200 all give <category>general</category>, and 7 gives
    // none.
    NWO_Queue(proc, Head(proc, "set", id, false) + "<query xmlns='eicms:msg'><action type='receive'/>" +
                        CategoryElement(category <= 10 ? CategoryText(category, kDelCategories) : "general") + "<mid>" +
                        mid + "</mid></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Msg_GetMsgByNum(uint8_t category, int32_t number) {
  return NWO_RunOperation("NWOA_Msg_GetMsgByNum", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, MSG_GETMSG>(proc);
    // A negative number leaves the num element out altogether; 0 is a real value and is sent as
    // <num>0</num>.
    const std::string num = number >= 0 ? "<num>" + std::to_string(number) + "</num>" : "";
    NWO_Queue(proc, Head(proc, "get", id, false) + "<query xmlns='eicms:msg'><action type='poll'/>" + num +
                        CategoryElement(CategoryText(category, kNumCategories)) + "</query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Msg_GetMsgByIds(uint8_t category, const WCHAR* ids) {
  return NWO_RunOperation("NWOA_Msg_GetMsgByIds", [&] {
    // Category 0 needs no ids, so null is refused only for the others. This must come before the
    // length of ids is taken below.
    if (category != 0 && !ids) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, MSG_GETMSG>(proc);
    std::string text = Head(proc, "get", id, false) + "<query xmlns='eicms:msg'><action type='poll'/>";
    // For category 0 the query holds the poll action alone, and ids are ignored even when given.
    // For a byte without a name, such as 7, the category element is missing but the ids are still
    // sent.
    if (category != 0)
      text += CategoryElement(CategoryText(category, kIdsCategories)) + "<ids>" +
              NWO_Narrow(ids, 2 * std::char_traits<char16_t>::length(ids) + 2) + "</ids>";
    NWO_Queue(proc, text + "</query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Sync_QueryUpdate() {
  return NWO_RunOperation("NWOA_Sync_QueryUpdate", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The request carries the number 1 as its input; the stanza itself says nothing of it.
    const int32_t id = NWO_AddRequest<CIqSync>(proc, std::make_unique<CParam_Int>(1));
    NWO_Queue(proc, Head(proc, "get", id, false) + "<query xmlns='eicms:sync'/></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Sync_QueryUpdate2(uint16_t value) {
  return NWO_RunOperation("NWOA_Sync_QueryUpdate2", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The caller's value is placed above the low 16 bits, which hold the same 1 that
    // NWOA_Sync_QueryUpdate passes: 3 gives 3 × 65536 + 1 = 196609. The value travels only in the
    // request's input, not in the stanza.
    const int32_t id = NWO_AddRequest<CIqSync2>(proc, std::make_unique<CParam_Int>(value * 65536 + 1));
    NWO_Queue(proc, Head(proc, "get", id, false) + "<query xmlns='eicms:m_sync'/></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Ad_GetAdInfo() {
  return NWO_RunOperation("NWOA_Ad_GetAdInfo", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqGetAdvert>(proc);
    NWO_Queue(proc, Head(proc, "get", id, false) + "<query xmlns='eicms:advert'><action type='poll'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_EventReceived(uint32_t code, const WCHAR* messageId) {
  // A null or empty id is refused before the frame is entered and without a log line, since a
  // receipt has to name its message.
  if (!NWO_HasText(messageId)) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_EventReceived", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    int32_t id = 0;
    NWO_GetNextRequestId(&id);
    NWO_Queue(proc, Head(proc, "set", id, false) + "<query xmlns='eicms:event'><action type='receive' " +
                        EventAttribute(code) + " mid='" + NWO_EncodeOrEmpty(messageId) + "'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

// Start and count are written without a range test, while includeLast is a flag: 0, 20 and 5 give
// <start_idx>0</start_idx><count>20</count><include_last_msg>1</include_last_msg>.
WIRELANE_API NWOA_RESULT NWOA_PollLastDialog(int32_t start, int32_t count, int32_t includeLast) {
  return NWO_RunOperation("NWOA_PollLastDialog", [&] {
    CEIMNetworkProc* proc = GetProcFor("NWOA_PollLastDialog");
    if (!proc) return NWOA_RESULT_FAILED;
    const int32_t id = NWO_AddRequest<CLastDialogIQ>(proc);
    NWO_Queue(proc, Head(proc, "get", id, true) +
                        "<query xmlns='eicms:history'><action type='poll_last_dialog'/><start_idx>" +
                        std::to_string(start) + "</start_idx><count>" + std::to_string(count) +
                        "</count><include_last_msg>" + (includeLast ? "1" : "0") + "</include_last_msg></query></iq>");
    return NWOA_RESULT_OK;
  });
}

// The action word comes from the caller, and whichever it is the answer arrives under the one kind
// MSG_DIALOG_STICK_ADD_CANCEL. callerText is not sent; it goes with the request as its input. The
// other three texts are not tested for being empty, only encoded, because they stand in
// attributes.
WIRELANE_API NWOA_RESULT NWOA_DialogStick(const WCHAR* action, const WCHAR* type, const WCHAR* dialogId,
                                           const WCHAR* callerText) {
  return NWO_RunOperation("NWOA_DialogStick", [&] {
    CEIMNetworkProc* proc = GetProcFor("NWOA_DialogStick");
    if (!proc) return NWOA_RESULT_FAILED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, MSG_DIALOG_STICK_ADD_CANCEL>(
        proc, std::make_unique<CParam_WString>(callerText));
    NWO_Queue(proc, Head(proc, "set", id, true) + "<query xmlns='eicms:dialog_stick'><action type='" + NWO_EncodeOrEmpty(action) +
                        "'/><dialog type='" + NWO_EncodeOrEmpty(type) + "'  id='" + NWO_EncodeOrEmpty(dialogId) + "'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_DialogStickClear() {
  return NWO_RunOperation("NWOA_DialogStickClear", [&] {
    CEIMNetworkProc* proc = GetProcFor("NWOA_DialogStickClear");
    if (!proc) return NWOA_RESULT_FAILED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, MSG_DIALOG_STICK_CLEAR>(proc);
    NWO_Queue(proc, Head(proc, "set", id, true) +
                        "<query xmlns='eicms:dialog_stick'><action type='clear'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

// Polling has a request class of its own, CDialogStickIQ, where adding, cancelling and clearing
// use CIqResult with a kind.
WIRELANE_API NWOA_RESULT NWOA_DialogStickPoll() {
  return NWO_RunOperation("NWOA_DialogStickPoll", [&] {
    CEIMNetworkProc* proc = GetProcFor("NWOA_DialogStickPoll");
    if (!proc) return NWOA_RESULT_FAILED;
    const int32_t id = NWO_AddRequest<CDialogStickIQ>(proc);
    NWO_Queue(proc, Head(proc, "get", id, true) + "<query xmlns='eicms:dialog_stick'><action type='poll'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

// The three read marks differ in the log line for an empty key and in the session's setter. Their
// signatures are the same, so a wrong setter here would compile without complaint.
WIRELANE_API NWOA_RESULT NWOA_SetLastSUCMsgID(const WCHAR* peer, const WCHAR* messageId, int64_t stamp) {
  return SetLastMessage("NWOA_SetLastSUCMsgID", "from_jid empty", peer, messageId, stamp,
                        &CEIMNetworkProc::SetLastSUCMsgID);
}
WIRELANE_API NWOA_RESULT NWOA_SetLastMUCMsgID(const WCHAR* room, const WCHAR* messageId, int64_t stamp) {
  return SetLastMessage("NWOA_SetLastMUCMsgID", "room_id empty", room, messageId, stamp,
                        &CEIMNetworkProc::SetLastMUCMsgID);
}
WIRELANE_API NWOA_RESULT NWOA_SetLastGSMsgID(const WCHAR* group, const WCHAR* messageId, int64_t stamp) {
  return SetLastMessage("NWOA_SetLastGSMsgID", "group_id empty", group, messageId, stamp,
                        &CEIMNetworkProc::SetLastGSMsgID);
}

// Runs under NWO_RunUntimed, as do the two checks below it, and not under the NWO_RunOperation
// frame most operations use.
WIRELANE_API NWOA_RESULT NWOA_CheckUnreadSUCMessage(int32_t includeLast) {
  return NWO_RunUntimed("NWOA_CheckUnreadSUCMessage", [&] { return CheckUnreadMessage(includeLast, "chat_check_unread"); });
}
WIRELANE_API NWOA_RESULT NWOA_CheckUnreadMUCMessage(int32_t includeLast) {
  return NWO_RunUntimed("NWOA_CheckUnreadMUCMessage", [&] { return CheckUnreadMessage(includeLast, "muc_check_unread"); });
}
WIRELANE_API NWOA_RESULT NWOA_CheckUnreadGSMessage(int32_t includeLast) {
  return NWO_RunUntimed("NWOA_CheckUnreadGSMessage",
                        [&] { return CheckUnreadMessage(includeLast, "group_check_unread"); });
}

// Addressed to 'es', although the unread checks send the same eicms:chat:history namespace to the
// user's own address. The peer goes into the stanza and also with the request as its input, so it
// is still at hand when the answer is handled.
WIRELANE_API NWOA_RESULT NWOA_PollChatMessage(const WCHAR* peer, const WCHAR* messageId, int32_t number, int32_t option) {
  return NWO_RunUntimed("NWOA_PollChatMessage", [&] {
    CEIMNetworkProc* proc = GetProcFor("NWOA_PollChatMessage");
    if (!proc) return NWOA_RESULT_FAILED;
    const int32_t id = NWO_AddRequest<CChatMessagePollListIQ>(proc, std::make_unique<CParam_WString>(peer));
    NWO_Queue(proc, Head(proc, "get", id, false) + "<query xmlns='eicms:chat:history'><action type='poll_list'/><user jid='" +
                        NWO_EncodeOrEmpty(peer) + "'/><msg recv_id='" + NWO_EncodeOrEmpty(messageId) + "' num='" + std::to_string(number) +
                        "' option='" + std::to_string(option) + "'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_UConf_Poll2(const WCHAR* const* keys, int32_t count, const WCHAR* callerText) {
  return NWO_RunOperation("NWOA_UConf_Poll2", [&] {
    CEIMNetworkProc* proc = GetProcFor("NWOA_UConf_Poll2");
    if (!proc) return NWOA_RESULT_FAILED;
    // The session was tested first, so an empty key list is reported only to a logged-in caller. A
    // count of 0 or below is refused with a null list.
    if (!keys || count <= 0) {
      LOG_AS("NWOA_UConf_Poll2", "client2es", "The keys is emtpy");
      return NWOA_RESULT_FAILED;
    }
    const int32_t id = NWO_AddRequest<CUConfPollIQ>(proc, std::make_unique<CParam_WString>(callerText));
    std::string items;
    for (int32_t i = 0; i < count; ++i) {
      // A null key is logged with its index, counted from 0, and skipped; the others still go out.
      // The keys "a", null and "b" give two items. An empty text is not null and does get an item.
      if (!keys[i]) {
        LOG_AS("NWOA_UConf_Poll2", "client_debug", "the %d key is empyt", i);
        continue;
      }
      items += "<item><key>" + NWO_EncodeOrEmpty(keys[i]) + "</key></item>";
    }
    NWO_Queue(proc, Head(proc, "get", id, true) + "<query xmlns='eicms:uconf'><action type='poll'/><uconf>" + items +
                        "</uconf></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_UConf_PollOne(const WCHAR* key, const WCHAR* callerText) {
  // Lends the single key as an array of one. The array is never null, so a null key passes the
  // list test and is met by the skip inside the loop.
  const WCHAR* keys[] = {key};
  return NWOA_UConf_Poll2(keys, 1, callerText);
}

WIRELANE_API NWOA_RESULT NWOA_UConf_Poll(const WCHAR* keys, const WCHAR* callerText) {
  if (!NWO_HasText(keys)) {
    LOG_AS("NWOA_UConf_Poll", "client2es", "The key is emtpy");
    return NWOA_RESULT_FAILED;
  }
  // The keys up to the first empty piece: a trailing separator changes nothing, two in a
  // row end the list.
  std::vector<std::u16string> pieces;
  // A view of the caller's text, moved forward piece by piece without copying; the pieces kept are
  // copies.
  std::u16string_view rest(keys);
  while (true) {
    // When no separator is left, find gives npos and substr takes the whole rest. "a;b;" gives a
    // and b, then stops at the empty rest; "a;;b" gives only a; ";a" gives nothing.
    const size_t cut = rest.find(u';');
    const std::u16string_view piece = rest.substr(0, cut);
    if (piece.empty()) break;
    pieces.emplace_back(piece);
    // Needed before the step below: npos + 1 wraps round to 0, so remove_prefix would take nothing
    // off and the last piece would be added for ever.
    if (cut == std::u16string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // The pointers are collected only once all pieces are in place. A growing vector moves its
  // strings, and a short string keeps its characters inside itself, so a pointer taken earlier
  // could be left dangling. Both vectors live until the call below returns.
  std::vector<const WCHAR*> pointers;
  for (const std::u16string& piece : pieces) pointers.push_back(piece.c_str());
  // Without pieces this passes null and 0, so NWOA_UConf_Poll2 logs the empty list and refuses it.
  return NWOA_UConf_Poll2(pointers.empty() ? nullptr : pointers.data(), static_cast<int32_t>(pointers.size()),
                          callerText);
}

WIRELANE_API NWOA_RESULT NWOA_UConf_Update(const NWOS_UConfItem* items, int32_t count, int32_t sync,
                                            const WCHAR* callerText) {
  return NWO_RunOperation("NWOA_UConf_Update", [&] {
    CEIMNetworkProc* proc = GetProcFor("NWOA_UConf_Update");
    if (!proc) return NWOA_RESULT_FAILED;
    // Refused before the request is registered, so no record is left without a stanza.
    if (!items || count <= 0) {
      LOG_AS("NWOA_UConf_Update", "client2es", "The updateItems is emtpy");
      return NWOA_RESULT_FAILED;
    }
    const int32_t id = NWO_AddRequest<CUConfUpdateIQ>(proc, std::make_unique<CParam_WString>(callerText));
    std::string text;
    for (int32_t i = 0; i < count; ++i) {
      // A key needs at least one character, while the value below only has to be non-null: an
      // empty value is a valid setting and is sent. An item that fails either test is skipped and
      // does not stop the rest.
      if (!NWO_HasText(items[i].key)) {
        LOG_AS("NWOA_UConf_Update", "client_debug", "the key is empty");
        continue;
      }
      if (!items[i].value) {
        LOG_AS("NWOA_UConf_Update", "client_debug", "the value is empty");
        continue;
      }
      text += "<item><key>" + NWO_EncodeOrEmpty(items[i].key) + "</key><value>" + NWO_EncodeOrEmpty(items[i].value) + "</value></item>";
    }
    // The sync number is a flag: any value but 0 is sent as 1. It stands once, before the items,
    // and so applies to the whole update.
    NWO_Queue(proc, Head(proc, "set", id, true) + "<query xmlns='eicms:uconf'><action type='update'/><sync>" +
                        (sync ? "1" : "0") + "</sync><uconf>" + text + "</uconf></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_UConf_UpdateOne(const WCHAR* key, const WCHAR* value, int32_t sync, const WCHAR* callerText) {
  // The braces zero the record, so what is not set below is 0 or null. The casts are needed
  // because the record's text fields are not const; NWOA_UConf_Update takes the item as const and
  // only reads its key and value.
  NWOS_UConfItem item{};
  item.header.vt = NWOS_UConfItem_GetVT();
  item.key = const_cast<WCHAR*>(key);
  item.value = const_cast<WCHAR*>(value);
  return NWOA_UConf_Update(&item, 1, sync, callerText);
}

WIRELANE_API NWOA_RESULT NWOA_SUC_MsgRevoke(const NWOS_SUCSendRevoke* record) {
  // The target is picked out before Revoke can test the record, so the argument needs its own null
  // test; Revoke then refuses the null record.
  return Revoke<NWOS_SUCSendRevoke, CParam_SUC_MsgRevoke, SC_MSG_REVOKE>(
      "NWOA_SUC_MsgRevoke", record, record ? record->jid : nullptr, "eicms:chat", "jid");
}

WIRELANE_API NWOA_RESULT NWOA_MUC_MsgRevoke(const NWOS_MUCSendRevoke* record) {
  // Same path as the single chat revoke, with the room id as the target, the eicms:muc namespace
  // and the kind GC_MSG_REVOKE for the answer.
  return Revoke<NWOS_MUCSendRevoke, CParam_MUC_MsgRevoke, GC_MSG_REVOKE>(
      "NWOA_MUC_MsgRevoke", record, record ? record->room_id : nullptr, "eicms:muc", "room_id");
}

// Unlike the two revokes above, it asks for a finished log-in and leaves both the record and the
// stanza to the GS_MsgRevoke builder.
WIRELANE_API NWOA_RESULT NWOA_GS_MsgRevoke(const NWOS_GSSendRevoke* record) {
  return NWO_RunUntimed("NWOA_GS_MsgRevoke", [&] {
    CEIMNetworkProc* proc = SwitchProc("NWOA_GS_MsgRevoke");
    if (!proc) return NWOA_RESULT_FAILED;
    return GS_MsgRevoke(proc, record);
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetSwitch(const WCHAR* appVersion, const WCHAR* adVersion, const WCHAR* dnsVersion) {
  return NWO_RunUntimed("NWOA_GetSwitch", [&] {
    CEIMNetworkProc* proc = SwitchProc("NWOA_GetSwitch");
    if (!proc) return NWOA_RESULT_FAILED;
    // The three converted texts are temporaries that last until GetSwitch has returned. What
    // GetSwitch answers is the operation's result.
    return proc->GetSwitch(NWO_Utf8Text(appVersion).c_str(), NWO_Utf8Text(adVersion).c_str(), NWO_Utf8Text(dnsVersion).c_str());
  });
}

WIRELANE_API NWOA_RESULT NWOA_SetFTHttpDNSEnable(uint8_t enable) {
  return NWO_RunUntimed("NWOA_SetFTHttpDNSEnable", [&] {
    // The session is only a gate here: its pointer is not kept, and the setting goes to the
    // address library and not into the session.
    if (!SwitchProc("NWOA_SetFTHttpDNSEnable")) return NWOA_RESULT_FAILED;
    ADDRA_SetUseHttpDNS(enable);
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"

// This file's own macros end with it (a unity build compiles the next file after it).
#undef LOG_AS
