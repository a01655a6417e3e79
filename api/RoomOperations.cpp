// Chat-room operations: room messages and notices, the room list and subject, creating,
// joining, leaving and destroying rooms, members, invitations, room history and the copy
// of a one-to-one chat into a room.
#include <memory>
#include <string>

#include "api/MessagingOperations.h"
#include "api/OperationFrame.h"
#include "api/OperationText.h"
#include "core/dispatch/ExtensionXml.h"
#include "core/net/IqText.h"
#include "core/kit/KTString.h"
#include "core/dispatch/Carriers.h"
#include "core/transport/LibraryState.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/TestSwitches.h"
#include "core/util/TextFit.h"
#include "core/util/XmlEncode.h"

using namespace wirelane;

namespace {


std::string Extras(const NWOS_MsgImageInfo* image, const NWOS_Friendcard* card, const NWOS_BusinessDataInfo* business,
                   const NWOS_UploadFileInfo* file) {
  // Blocks are appended in a fixed order (image, card, business data, file), and each null pointer
  // is skipped, so a plain text message gives an empty string.
  CKTStringA extras;
  if (image) NPF_AppendMsgImageXInfo(image, &extras);
  if (card) NPF_AppendCreateFriendcardXInfo(card, &extras);
  if (business) NPF_AppendAppSummaryXInfo(business, &extras);
  if (file) NPF_AppendUploadFileXInfo(file, &extras);
  // The string's buffer may be null when nothing was appended, and a std::string must not be built
  // from a null pointer.
  return extras.c_str() ? extras.c_str() : "";
}

// The mention blocks of a room message: persons first, then everybody; an empty block is
// left out, and so is a person mention without a JID.
std::string Mentions(const NWOS_GS_AtBuddy* buddies, uint32_t count) {
  std::string to, all;
  // A null list with a non-zero count is read as no mentions instead of being dereferenced.
  for (uint32_t i = 0; buddies && i < count; ++i) {
    const NWOS_GS_AtBuddy& buddy = buddies[i];
    // Only the value 1 means everybody, and the JID is then ignored. An entry with position 0 and
    // length 4 adds pos='0' length='4' to the eicms:at_all block.
    if (buddy.bAtAll == 1) {
      all += "<position pos='" + std::to_string(buddy.nPos) + "' length='" + std::to_string(buddy.nLength) + "'/>";
    } else if (NWO_HasText(buddy.pszJID)) {
      to += "<to pos='" + std::to_string(buddy.nPos) + "' length='" + std::to_string(buddy.nLength) + "'>" +
            NWO_EncodeOrEmpty(buddy.pszJID) + "</to>";
    }
  }
  std::string text;
  if (!to.empty()) text += "<x xmlns='eicms:at_to'>" + to + "</x>";
  if (!all.empty()) text += "<x xmlns='eicms:at_all'>" + all + "</x>";
  return text;
}

// The room texts: "room/nick" as one wide text, escaped.
std::string RoomAndNick(const WCHAR* room, std::u16string_view nick) {
  // The parts are joined before escaping, so the result is one escaped address: room r1@muc and
  // nick tom give r1@muc/tom. A null room counts as empty and leaves only the slash and the nick.
  std::u16string joined = room ? std::u16string(room) : std::u16string();
  joined += u'/';
  joined += nick;
  return NWO_EncodeOrEmpty(joined.c_str());
}


// A history poll's room id must encode; so must the body and sender of a copied message.
bool Encodes(const WCHAR* text) {
  if (!text) return false;
  // An empty text counts as encodable without asking the encoder, so an empty message body is
  // accepted; a null text is not.
  return !*text || CXMLEncodeString(text).get() != nullptr;
}

// A room message's send in `proc`, the session it belongs to: kept while that session's
// log-in is under way (sent again after it, or reported as failed), else queued.
NWOA_RESULT SendRoomMessage(CEIMNetworkProc* proc, const NWOS_MUC_MsgSendInfo* msg) {
  // With this test switch on, the call reports success before it looks at the message or the
  // session, and nothing is queued or kept.
  if (NWO_TestMsgNoSendEnabled()) return NWOA_RESULT_OK;
  // The message is checked before the session, so the offline cache is never asked to keep one
  // without a body or a room. An empty body passes, a null one does not.
  if (!msg || !msg->body || !msg->szRoomJid[0]) return NWOA_RESULT_BAD_ARGUMENT;
  // A null session cannot keep anything, so this must come before the authenticated flag and the
  // cache are reached through proc.
  if (!proc) return NWOA_RESULT_NOT_CONNECTED;
  // Kept while a log-in is under way: sent again after it, or reported as failed.
  if (!proc->authenticated.load()) return NWO_KeptResult(proc->briefCache.KeepRoomMessage(*proc, msg), 4);
  // The encoders own the escaped texts, so they are named locals that live until the stanza has
  // been put together.
  CXMLEncodeString body(msg->body);
  CXMLEncodeString room(msg->szRoomJid);
  // The two tests differ on purpose of use: the body goes through Encodes, which lets an empty
  // text pass, while the room, already known not to be empty, must have an encoded form.
  if (!Encodes(msg->body) || !room.get()) return NWOA_RESULT_ENCODING_FAILED;
  // The resp attribute is left out altogether when the field is empty, so no empty attribute is
  // sent.
  const std::string resp = msg->szResp[0] ? "resp='" + NWO_EncodeOrEmpty(msg->szResp) + "'" : "";
  const std::string extras = Extras(msg->pImageInfo, msg->pFriendcard, msg->pBusinessData, msg->pUploadFile);
  const std::string mentions = msg->nAtBuddiesNum ? Mentions(msg->pAtBuddies, msg->nAtBuddiesNum) : "";
  // The client id is cut to fit 500 bytes with its terminator and then escaped, so the escaped
  // form in the stanza can be longer than that.
  std::string text = "<message to='" + std::string(room.c_str()) + "' type='groupchat' client_id='" +
                     NWO_Narrow(msg->szClientId, 500) + "'><body " + NWO_FaceText(msg->bFace) + " " +
                     NWO_FontText(msg->stFont) + " " + resp + ">" + body.c_str() + "</body>";
  if (!msg->pUploadFile) text += "<x xmlns='eicms:chat_notify'><composing/></x>";
  // The extra blocks and the mentions follow the body inside the same message. No request is
  // registered, so OK means queued, or kept on the path above, not delivered.
  NWO_Queue(proc, text + extras + mentions + "</message>");
  return NWOA_RESULT_OK;
}

}  // namespace

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_MUC_SendMsgEvent(int32_t type, const WCHAR* room) {
  return NWO_RunOperation("NWOA_MUC_SendMsgEvent", [&] {
    static const char* const kEvents[] = {"<composing/>", "<composing type='begin'/>", "<flash/>"};
    // The type is narrowed to its low byte before the range check, so -1 becomes 255 and is
    // refused; the check keeps the index inside the three entries of kEvents.
    const uint8_t event = static_cast<uint8_t>(type);
    if (!NWO_HasText(room) || event > 2) return NWOA_RESULT_BAD_ARGUMENT;
    // Unlike a message, an event is never kept: while a log-in is under way it is refused as not
    // connected.
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    NWO_Queue(proc, "<message to='" + NWO_Narrow(room, 1024) + "' type='groupchat'><x xmlns='eicms:chat_notify'>" +
                        kEvents[event] + "</x></message>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_SendMsg(const NWOS_MUC_MsgSendInfo* msg) {
  // Takes the current session even when it is not authenticated, because SendRoomMessage needs it
  // to keep the message. NWO_SendingProc would give null here and the offline cache would never be
  // reached.
  return NWO_RunOperation("NWOA_MUC_SendMsg", [&] { return SendRoomMessage(NWO_CurrentProc(), msg); });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoomList(int32_t value) {
  return NWO_RunOperation("NWOA_MUC_QueryRoomList", [&] {
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The caller's value is stored only as the request's input; it does not go into the stanza.
    const int32_t id = NWO_AddRequest<CIqQueryRoomList>(proc, std::make_unique<CParam_Int>(value));
    NWO_Queue(proc, "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='eicms:muc'><action type='room_list'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoomNewMsgByStamp(const NWOS_MUC_GetNewMsgByStamp* query) {
  return NWO_RunOperation("NWOA_MUC_QueryRoomNewMsgByStamp", [&] {
    if (!query || !query->szRoomId[0]) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Checked before the request is registered, so a room id that cannot be encoded leaves no
    // request waiting for an answer. The result is NWOA_RESULT_FAILED here, not the encoding
    // result.
    if (!Encodes(query->szRoomId)) return NWOA_RESULT_FAILED;
    // This query and NWOA_MUC_QueryRoomNewMsg share CIqMUCGetNewMsg, and the kind tells them
    // apart. The input is built from a duplicate, so the request does not depend on the caller's
    // structure after the call.
    const int32_t id = NWO_AddRequestOfKind<CIqMUCGetNewMsg, GC_QUERYROOMNEWMSGBYSTAMP>(
        proc, std::make_unique<CParam_NWOS_MUC_GetNewMsgByStamp>(NWOS_MUC_GetNewMsgByStamp_Dup(query)));
    NWO_Queue(proc, "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='eicms:muc:history'><action type='poll_list'/><roomid>" +
                        NWO_EncodeOrEmpty(query->szRoomId) + "</roomid><record time='" + std::to_string(query->llTime) +
                        "' number='" + std::to_string(query->nNumber) + "'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoomNewMsg(const NWOS_MUC_GetNewMsg* query) {
  return NWO_RunOperation("NWOA_MUC_QueryRoomNewMsg", [&] {
    if (!query || !query->szRoomId[0]) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    if (!Encodes(query->szRoomId)) return NWOA_RESULT_FAILED;
    // The kind has to match the input type: this one goes with NWOS_MUC_GetNewMsg, which starts
    // from a message id, where the query by stamp starts from a time.
    const int32_t id = NWO_AddRequestOfKind<CIqMUCGetNewMsg, GC_QUERYROOMNEWMSG>(
        proc, std::make_unique<CParam_NWOS_MUC_GetNewMsg>(NWOS_MUC_GetNewMsg_Dup(query)));
    // The action is poll_list2 and the record carries msgid; the query by stamp sends poll_list
    // with time. An empty message id still gives the attribute, with no value.
    NWO_Queue(proc, "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='eicms:muc:history'><action type='poll_list2'/><roomid>" +
                        NWO_EncodeOrEmpty(query->szRoomId) + "</roomid><record msgid='" + NWO_EncodeOrEmpty(query->szMsgId) + "' number='" +
                        std::to_string(query->nNumber) + "'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_CheckRoomNewMsg(const NWOS_MUC_CheckNewMsg* check) {
  return NWO_RunOperation("NWOA_MUC_CheckRoomNewMsg", [&] {
    // Only the count is tested. A null pIds with a non-zero count still registers the request and
    // sends an empty list.
    if (!check || check->nIdsNum == 0) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqMUCCheckNewMsg>(proc, std::make_unique<CParam_MUCCheckNewMsg>(
                                                                   NWOS_MUC_CheckNewMsg_Dup(check)));
    std::string text = "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                       "'><query xmlns='eicms:muc:history'><action type='check_new_record'/><list>";
    for (uint32_t i = 0; check->pIds && i < check->nIdsNum; ++i) {
      const NWOS_MUC_MsgId& room = check->pIds[i];
      // A room whose id cannot be encoded is left out and the others are still asked about, so the
      // list sent may be shorter than nIdsNum.
      if (!Encodes(room.szRoomId)) continue;
      // Each room has its own recv_id, but nLast is a single value repeated for every room.
      text += "<room id='" + NWO_EncodeOrEmpty(room.szRoomId) + "' recv_id='" + NWO_EncodeOrEmpty(room.szRecvId) + "' last='" +
              std::to_string(check->nLast) + "'/>";
    }
    NWO_Queue(proc, text + "</list></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoom(const WCHAR* room) {
  return NWO_RunOperation("NWOA_MUC_QueryRoom", [&] {
    if (!NWO_HasText(room)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqQueryRoom>(proc, std::make_unique<CParam_WString>(room));
    // Addressed to the room itself, not to 'es' as the list and history queries are, so the room
    // text becomes an escaped attribute value.
    NWO_Queue(proc, "<iq type='get' from='" + NWO_MeFrom(proc) + "' to='" + NWO_EncodeOrEmpty(room) + "' id='" + NWO_StanzaIdOf(id) +
                        "'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_CreateRoom(const WCHAR* room) {
  return NWO_RunOperation("NWOA_MUC_CreateRoom", [&] {
    if (!NWO_HasText(room)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The answer is to a presence rather than an iq, so a CNonRequest is registered with the kind
    // that names the operation.
    const int32_t id = NWO_AddRequestOfKind<CNonRequest, GC_CREATETEMPROOM>(proc, std::make_unique<CParam_WString>(room));
    const std::u16string jid = proc->UserJid();
    // The nick is the part of the user's JID before the @: tom@corp gives tom. Without an @ the
    // search gives npos, and substr then takes the whole JID.
    NWO_Queue(proc, "<presence id='" + NWO_StanzaIdOf(id) + "' from='" + NWO_MeFrom(proc) + "' to='" +
                        RoomAndNick(room, jid.substr(0, jid.find(u'@'))) +
                        "'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_ModifySubject(const NWOS_MUC_ModifySubject* subject) {
  return NWO_RunOperation("NWOA_MUC_ModifySubject", [&] {
    // Only a null structure is refused. Room and subject are not checked for content, so an empty
    // subject is sent as an empty element.
    if (!subject) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CNonRequest, GC_MODIFYROOMSUBJECT>(
        proc, std::make_unique<CParam_NWOS_MUC_ModifySubject>(NWOS_MUC_ModifySubject_Dup(subject)));
    // The request's id travels on a groupchat message. An nEdit of 0 marks the first setting of
    // the subject with init, and any other value marks a change with edit.
    NWO_Queue(proc, "<message id='" + NWO_StanzaIdOf(id) + "' to='" + NWO_EncodeOrEmpty(subject->szRoomJid) +
                        "' type='groupchat'><subject action='" + (subject->nEdit == 0 ? "init" : "edit") + "'>" +
                        NWO_EncodeOrEmpty(subject->szSubject) + "</subject></message>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_DestroyRoom(const WCHAR* room, const WCHAR* reason) {
  return NWO_RunOperation("NWOA_MUC_DestroyRoom", [&] {
    if (!NWO_HasText(room)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, GC_MEDESTROYROOM>(proc, std::make_unique<CParam_WString>(room));
    // The reason element is always written, even with no text in it. The request keeps only the
    // room, so the reason cannot be read back from its input.
    NWO_Queue(proc, "<iq id='" + NWO_StanzaIdOf(id) + "' from='" + NWO_MeFrom(proc) + "' to='" + NWO_EncodeOrEmpty(room) +
                        "' type='set'><query xmlns='http://jabber.org/protocol/muc#owner'><destroy><reason>" +
                        NWO_EncodeOrEmpty(reason) + "</reason></destroy></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_IJoinRoom(const NWOS_MUC_IJoinRoom* join) {
  return NWO_RunOperation("NWOA_MUC_IJoinRoom", [&] {
    if (!join) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Built by hand instead of through NWO_AddRequestOfKind, because the 60-second limit has to be
    // set before the request enters the list.
    auto request = std::make_unique<CNonRequest>(proc, ME_JOINROOM);
    request->timeoutSeconds = 60;
    request->input = new CParam_NWOS_MUC_IJoinRoom(NWOS_MUC_IJoinRoom_Dup(join));
    // Checks at compile time that the catalogue lists this input type for ME_JOINROOM. Without it,
    // a change of kind or input on this hand-built path could go wrong unnoticed.
    static_assert(RequestTakesInput<CNonRequest, CParam_NWOS_MUC_IJoinRoom>(ME_JOINROOM));
    // The id is copied out while this function still owns the request. After release and Add the
    // pointer belongs to the list and must not be used here.
    const int32_t id = request->id;
    CRequestList::Add(request.release());
    // Room and nick are escaped separately around a plain slash. The record element is always
    // sent, so with llTime and nNumber at 0 it reads time='0' number='0'; lookat appears only when
    // nLookAt is set.
    NWO_Queue(proc, "<presence id='" + NWO_StanzaIdOf(id) + "' from='" + NWO_MeFrom(proc) + "' to='" + NWO_EncodeOrEmpty(join->szRoomJid) +
                        "/" + NWO_EncodeOrEmpty(join->szNick) + "'><x xmlns='http://jabber.org/protocol/muc'>" +
                        (join->nLookAt ? "<lookat/>" : "") + "<record time='" + std::to_string(join->llTime) +
                        "' number='" + std::to_string(join->nNumber) + "'/></x></presence>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_IQuitRoom(const NWOS_MUC_IJoinRoom* quit) {
  return NWO_RunOperation("NWOA_MUC_IQuitRoom", [&] {
    if (!quit) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The join structure serves for leaving too. All of it is duplicated into the request, but the
    // stanza uses only the room and the nick.
    const int32_t id = NWO_AddRequestOfKind<CNonRequest, ME_QUITROOM>(
        proc, std::make_unique<CParam_NWOS_MUC_IJoinRoom>(NWOS_MUC_IJoinRoom_Dup(quit)));
    // An unavailable presence sent to room/nick is how XMPP leaves a room, so the nick must be the
    // one the user has in it. The field is passed as a view and joined to the room before
    // escaping.
    NWO_Queue(proc, "<presence id='" + NWO_StanzaIdOf(id) + "' from='" + NWO_MeFrom(proc) + "' to='" +
                        RoomAndNick(quit->szRoomJid, WideFieldView(quit->szNick)) +
                        "' type='unavailable'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_KickoutUser(const NWOS_MUC_Kickout* kick) {
  return NWO_RunOperation("NWOA_MUC_KickoutUser", [&] {
    if (!kick) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // No request is registered and the stanza has no id, so the result tells only that the message
    // was queued, not that the user was removed.
    NWO_Queue(proc, "<message from='" + NWO_MeFrom(proc) + "' to='" + NWO_EncodeOrEmpty(kick->szRoomJid) +
                        "'><x xmlns='http://jabber.org/protocol/muc'><kickout to='" + NWO_EncodeOrEmpty(kick->szUserJid) +
                        "'/></x></message>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MUC_AddUserToRoom(const NWOS_MUC_AddUserToRoom* add) {
  return NWO_RunOperation("NWOA_MUC_AddUserToRoom", [&] {
    if (!add || add->nUserJIDListNum == 0) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Escaped once here, since every message that flush sends goes to the same room.
    const std::string room = NWO_EncodeOrEmpty(add->szRoomJid);
    std::string invites;
    int32_t pending = 0;
    // Sends the invitations gathered so far as one message and resets both counters of the batch.
    // It takes a fresh id for each message but registers no request under it.
    auto flush = [&] {
      int32_t id = 0;
      NWO_GetNextRequestId(&id);
      NWO_Queue(proc, "<message id='" + NWO_StanzaIdOf(id) + "' from='" + NWO_MeFrom(proc) + "' to='" + room +
                          "'><x xmlns='http://jabber.org/protocol/muc#user'>" + invites + "</x></message>");
      invites.clear();
      pending = 0;
    };
    // A null list with a non-zero count sends nothing and still returns OK, because pending stays
    // 0.
    for (uint32_t i = 0; add->userJIDList && i < add->nUserJIDListNum; ++i) {
      const NWOS_MUC_AddUserToRoom_UserInfo& user = add->userJIDList[i];
      invites += "<invite to='" + NWO_EncodeOrEmpty(user.szUserJid) + "'><reason>MUC</reason>" +
                 (user.nContinue ? "<continue/>" : "") + "</invite>";
      // At most 51 invitations go in one message.
      if (++pending > 50) flush();
    }
    // Sends what the loop left over: 60 users go as 51 and then 9. With exactly 51 the loop has
    // already sent them, and the test prevents an empty message.
    if (pending > 0) flush();
    return NWOA_RESULT_OK;
  });
}

// Same behaviour and same structure as NWOA_MUC_AddUserToRoom, under whose name its failures are
// logged and its time is measured.
WIRELANE_API NWOA_RESULT NWOA_MUC_InviteUserToRoom(const NWOS_MUC_AddUserToRoom* add) { return NWOA_MUC_AddUserToRoom(add); }

WIRELANE_API NWOA_RESULT NWOA_ChatToMuc_GetHistoryRecord(const WCHAR* room, const WCHAR* peer, int32_t count) {
  return NWO_RunOperation("NWOA_ChatToMuc_GetHistoryRecord", [&] {
    if (!NWO_HasText(room) || !NWO_HasText(peer)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // Only the room is kept as the request's input; the peer and the count go into the stanza
    // alone.
    const int32_t id = NWO_AddRequest<CIqSUCToMUCHistory>(proc, std::make_unique<CParam_WString>(room));
    // The peer's address is completed with the user's own resource, not one of the peer's. The
    // count is passed on unchecked, as the caller gave it.
    NWO_Queue(proc, "<iq id='" + NWO_StanzaIdOf(id) + "' from='" + NWO_MeFrom(proc) + "' to='" + NWO_EncodeOrEmpty(room) +
                        "' type='set'><query xmlns='http://jabber.org/protocol/muc#owner'><chat-history peer='" +
                        NWO_EncodeOrEmpty(peer) + "/" + NWO_MyResource(proc) + "' count='" + std::to_string(count) +
                        "'/></query></iq>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_ChatToMuc_SendMsg(const NWOS_MUC_ChatToMucMsgSendInfo* history) {
  return NWO_RunOperation("NWOA_ChatToMuc_SendMsg", [&] {
    if (!history || history->nItemsNum == 0) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The request is registered first: a text that cannot be encoded later leaves it to
    // time out.
    const int32_t id = NWO_AddRequest<CIqSendSUCToMUCMsg>(
        proc, std::make_unique<CParam_SendSUCToMUCMsg>(NWOS_MUC_ChatToMucMsgSendInfo_Dup(history)));
    if (!Encodes(history->szRoomId)) return NWOA_RESULT_ENCODING_FAILED;
    std::string text = "<iq type='set' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
                       "'><query xmlns='eicms:muc'><action type='push_history'/><room_id>" +
                       NWO_EncodeOrEmpty(history->szRoomId) + "</room_id><list>";
    for (uint32_t i = 0; history->pItems && i < history->nItemsNum; ++i) {
      const NWOS_MUC_ChatToMucItem& item = history->pItems[i];
      // One item that cannot be encoded ends the whole call. Nothing of the list has been queued
      // by then, since the stanza is sent in one piece after the loop.
      if (!Encodes(item.sessionmsg) || !Encodes(item.cFromJID)) return NWOA_RESULT_ENCODING_FAILED;
      CXMLEncodeString body(item.sessionmsg);
      CXMLEncodeString from(item.cFromJID);
      CKTStringA element;
      // An item carries at most one extra block, and image ids win over business data, which wins
      // over a file. With image ids but a bFace other than 1, no block is added, and the other two
      // are not looked at.
      if (item.pszImageIds) {
        if (item.bFace == 1) NPF_CreateMsgImageFromatXml(item.pszImageIds, static_cast<uint8_t>(item.nImageFormat), &element);
      } else if (item.pBusinessData) {
        NPF_AppendAppSummaryXInfo(item.pBusinessData, &element);
      } else if (item.pUploadFile) {
        NPF_AppendUploadFileXInfo(item.pUploadFile, &element);
      }
      // The sender is the item's own JID with the current user's resource added, and the stamp is
      // the item's llStamp, so the copied message keeps the author and time given for it.
      text += "<message from='" + std::string(from.c_str()) + "/" + NWO_MyResource(proc) + "' stamp='" +
              std::to_string(item.llStamp) + "' client_id='" + NWO_EncodeOrEmpty(item.szClientId) + "'><body " +
              NWO_FaceText(item.bFace) + " " + NWO_FontText(item.stFont) + ">" + body.c_str() + "</body>" +
              (element.c_str() ? element.c_str() : "") + "</message>";
    }
    // All items travel in one stanza, however many there are; unlike invitations, they are not
    // split into batches.
    NWO_Queue(proc, text + "</list></query></iq>");
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"

namespace wirelane {

NWOA_RESULT NWO_MUC_SendKept(CEIMNetworkProc& owner, const NWOS_MUC_MsgSendInfo* msg) {
  // The owner is passed on instead of looking up the current session, so the message stays with
  // the account that kept it. The checks of SendRoomMessage run again, and if the owner is valid
  // but no longer authenticated, the message is offered to its cache once more.
  return NWO_RunInSession("NWOA_MUC_SendMsg", owner, [&] { return SendRoomMessage(&owner, msg); });
}

}  // namespace wirelane
