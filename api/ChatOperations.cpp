// One-to-one chat, notices that ask for a reply and broadcast notices.
#include <memory>
#include <string>

#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "api/OperationText.h"
#include "core/dispatch/ExtensionXml.h"
#include "core/net/IqText.h"
#include "core/dispatch/StanzaId.h"
#include "core/kit/KTString.h"
#include "core/dispatch/Carriers.h"
#include "core/transport/LibraryState.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/SendQueue.h"
#include "core/net/TestSwitches.h"
#include "core/util/TextFit.h"
#include "core/util/XmlEncode.h"
#include "win32/textconv.h"

using namespace wirelane;

namespace {


// The form of a broadcast: a room's notice or a plain multi-notice.
struct FormText {
  // Stays empty for the multi form; the broadcast stanzas still write the roomid attribute then,
  // with no value.
  std::string roomId;
  // The word placed inside the form element, either muc or multi.
  std::string form;
};
// Only the exact value 1 selects the room form. With 0 or 2 the result is multi and roomId is not
// read, even if the record has it filled in.
FormText FormOf(uint8_t room, const WCHAR* roomId) {
  if (room == 1) return {NWO_Narrow(roomId, 200), "muc"};
  return {"", "multi"};
}

// Leaves the iq element open, so the caller has to append the query and the closing tag. The id
// must be the one returned when the request was registered, as the stanza carries it.
std::string IqHead(CEIMNetworkProc* proc, int32_t id) {
  return "<iq type='set' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) + "'>";
}

// The kept copy of a broadcast: the room form is not kept.
template <class T> std::unique_ptr<T, void (*)(T*)> BroadcastCopy(const T* record) {
  // The room flag and id are cleared on the duplicate only. The stanza's form must therefore be
  // taken from the caller's record: FormOf on the copy would see bRoom 0 and give multi even for a
  // room notice.
  T* copy = records::RecordOps<T>::Dup(record);
  if (copy) {
    copy->bRoom = 0;
    copy->szRoomId[0] = 0;
  }
  // The deleter is a plain function pointer, so one return type serves every record type. It frees
  // the copy through RecordOps if the operation ends before release() passes the copy on.
  return {copy, [](T* r) { records::RecordOps<T>::Free(r); }};
}

// Takes the pointer by reference so that the record's own field becomes null once its text is
// freed. Null and non-empty texts are left as they are. It is meant for text owned by a duplicate,
// not for the caller's strings, since it calls NWO_free.
void DropEmpty(WCHAR*& text) {
  if (text && !*text) {
    NWO_free(text);
    text = nullptr;
  }
}

// One addressee block of a broadcast.
std::string BuddyBlock(const NWOS_BuddyTosInfo& buddy) {
  // The id is written even when it is empty, whereas a list without text gets no element. A buddy
  // with only cUsers filled gives one block holding a single users element.
  std::string text = "<buddy id='" + NWO_EncodeOrEmpty(buddy.cBudID) + "'>";
  const std::pair<const char*, const WCHAR*> parts[] = {
      {"depts", buddy.cDepts}, {"titles", buddy.cTitles}, {"users", buddy.cUsers}};
  for (const auto& [tag, value] : parts)
    if (NWO_HasText(value)) text += std::string("<") + tag + ">" + NWO_EncodeOrEmpty(value) + "</" + tag + ">";
  return text + "</buddy>";
}

}  // namespace

extern "C" {

// Addresses the whole company: the to element begins with company 1, then come the buddy blocks
// and at last the none list. The stanza is built from msg, while the copy goes with the request.
WIRELANE_API NWOA_RESULT NWOA_BRT_SendAll(const NWOS_BRT_MsgSendAll* msg) {
  return NWO_RunOperation("NWOA_BRT_SendAll", [&] {
    if (!msg) return NWOA_RESULT_BAD_ARGUMENT;
    // NWO_SendingProc joins finding the proc and checking that it can send, so a null result
    // covers both cases.
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    auto copy = BroadcastCopy(msg);
    const FormText form = FormOf(msg->bRoom, msg->szRoomId);
    // The number itself goes into the nc attribute, and any value but 0 also adds the nc-type
    // element. With nNc 0 the stanza has nc 0 and no nc-type; with 1 it has both.
    const std::string ncType = msg->nNc ? "<nc-type>require</nc-type>" : "";
    std::string to;
    // The list pointer is tested together with the count, so a count of 3 with a null list adds no
    // blocks and reads nothing.
    for (uint32_t i = 0; i < msg->nToBudListNum && msg->pToBudList; ++i)
      to += BuddyBlock(msg->pToBudList[i]);
    if (NWO_HasText(msg->cNone)) to += "<none>" + NWO_EncodeOrEmpty(msg->cNone) + "</none>";
    // release() gives the copy to the CParam, which travels with the request; the unique_ptr no
    // longer frees it afterwards. The id is needed before the stanza text can be started.
    const int32_t id = NWO_AddRequestOfKind<CIqSendMsgMulti, MSG_MULTI_SENDCOMPANY>(
        proc, std::make_unique<CParam_BRTMsgSendAll>(copy.release()));
    const std::string text = IqHead(proc, id) +
                             "<query xmlns='eicms:msg'><action type='deliver'/><category>general</category>"
                             "<delivery reliable='" + std::to_string(msg->nReliable) + "' nc='" + std::to_string(msg->nNc) +
                             "' multi='1'/>" + ncType + "<to><company>1</company>" + to +
                             "</to><payload><form roomid='" + form.roomId + "'>" + form.form + "</form><subject>" +
                             NWO_EncodeOrEmpty(msg->cSubject) + "</subject><body " + NWO_FontText(msg->stFont) + " " +
                             NWO_FaceText(msg->bFace) + ">" + NWO_EncodeOrEmpty(msg->cBody) + "</body></payload></query></iq>";
    NWO_Queue(proc, text);
    return NWOA_RESULT_OK;
  });
}

// Sends to chosen lists and not to the whole company, so there is no company element, and the
// request kind is MSG_MULTI_SENDGROUP. The rest of the stanza has the same build as in
// NWOA_BRT_SendAll.
WIRELANE_API NWOA_RESULT NWOA_BRT_SendPart(const NWOS_BRT_MsgSendPart* msg) {
  return NWO_RunOperation("NWOA_BRT_SendPart", [&] {
    if (!msg) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    auto copy = BroadcastCopy(msg);
    for (WCHAR** list : {&copy->cDepts, &copy->cTitles, &copy->cGroups, &copy->cUsers, &copy->cNone}) DropEmpty(*list);
    const FormText form = FormOf(msg->bRoom, msg->szRoomId);
    const std::string ncType = msg->nNc ? "<nc-type>require</nc-type>" : "";
    std::string to;
    // The table fixes both the tag of each list and the order in the stanza. The pointers come
    // from msg, so they stay valid whatever is done to the copy's own strings.
    const std::pair<const char*, const WCHAR*> lists[] = {{"depts", msg->cDepts},   {"titles", msg->cTitles},
                                                          {"groups", msg->cGroups}, {"users", msg->cUsers},
                                                          {"none", msg->cNone}};
    // Lists of names run long and CJK names take three bytes a character: the whole list
    // goes out, never a cut one.
    for (const auto& [tag, value] : lists)
      if (NWO_HasText(value)) to += std::string("<") + tag + ">" + NWO_EncodeOrEmpty(value) + "</" + tag + ">";
    // Buddy blocks follow the lists here, so none stands before them, the other way round from
    // NWOA_BRT_SendAll.
    for (uint32_t i = 0; i < msg->nToBudListNum && msg->pToBudList; ++i)
      to += BuddyBlock(msg->pToBudList[i]);
    const int32_t id = NWO_AddRequestOfKind<CIqSendMsgMulti, MSG_MULTI_SENDGROUP>(
        proc, std::make_unique<CParam_BRTMsgSendPart>(copy.release()));
    const std::string text = IqHead(proc, id) +
                             "<query xmlns='eicms:msg'><action type='deliver'/><category>general</category>"
                             "<delivery reliable='" + std::to_string(msg->nReliable) + "' nc='" + std::to_string(msg->nNc) +
                             "' multi='1'/>" + ncType + "<to>" + to + "</to><payload><form roomid='" + form.roomId + "'>" +
                             form.form + "</form><subject>" + NWO_EncodeOrEmpty(msg->cSubject) + "</subject><body " +
                             NWO_FontText(msg->stFont) + " " + NWO_FaceText(msg->bFace) + ">" + NWO_EncodeOrEmpty(msg->cBody) +
                             "</body></payload></query></iq>";
    NWO_Queue(proc, text);
    return NWOA_RESULT_OK;
  });
}

// Answers an earlier notice: szMid goes into the mid element and the nc-type is the fixed word
// revert. It goes to the one text in szTo, so there are no lists, and nc and multi are fixed at 0
// whatever the record holds.
WIRELANE_API NWOA_RESULT NWOA_BRT_Revert(const NWOS_BRT_MsgRevert* msg) {
  return NWO_RunOperation("NWOA_BRT_Revert", [&] {
    // szTo is tested by its first character, so an empty field is refused before the proc is
    // looked up.
    if (!msg || !msg->szTo[0]) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    auto copy = BroadcastCopy(msg);
    // Reads the room from msg because BroadcastCopy has already cleared it in the copy.
    const FormText form = FormOf(msg->bRoom, msg->szRoomId);
    const int32_t id = NWO_AddRequestOfKind<CIqSendMsgMulti, MSG_MULTI_REVERT>(
        proc, std::make_unique<CParam_BRTMsgRevert>(copy.release()));
    const std::string text = IqHead(proc, id) +
                             "<query xmlns='eicms:msg'><action type='deliver'/><category>general</category>"
                             "<delivery reliable='" + std::to_string(msg->nReliable) +
                             "' nc='0' multi='0'/><nc-type>revert</nc-type><mid>" + NWO_EncodeField(msg->szMid) + "</mid><to>" +
                             NWO_Narrow(msg->szTo, 300) + "</to><payload><form roomid='" + form.roomId + "'>" + form.form +
                             "</form><subject>" + NWO_EncodeOrEmpty(msg->cSubject) + "</subject><body " + NWO_FaceText(msg->bFace) +
                             " " + NWO_FontText(msg->stFont) + ">" + NWO_EncodeOrEmpty(msg->cBody) + "</body></payload></query></iq>";
    NWO_Queue(proc, text);
    return NWOA_RESULT_OK;
  });
}

// Asks a single addressee for a reply. It therefore fixes nc at 1 and nc-type at require, where
// the broadcasts take them from nNc, and its form is the word chat without a roomid.
WIRELANE_API NWOA_RESULT NWOA_SUC_SendMsg_RequireRevert(const NWOS_SUC_MsgSendReqRevert* msg) {
  return NWO_RunOperation("NWOA_SUC_SendMsg_RequireRevert", [&] {
    if (!msg || !msg->szTo[0]) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // This record is duplicated directly, since the clearing of room fields in BroadcastCopy does
    // not apply to one-to-one messages.
    const int32_t id = NWO_AddRequestOfKind<CIqSendMsgMulti, MSG_CHAT_SENDSINGLEUSER>(
        proc, std::make_unique<CParam_SUCMsgReqRevert>(NWOS_SUC_MsgSendReqRevert_Dup(msg)));
    // The runs of blanks inside the literals are part of the string and so are sent, as white
    // space between elements.
    const std::string text = IqHead(proc, id) +
                             "<query xmlns='eicms:msg'><action type='deliver'/>                <category>general</category>"
                             "<delivery reliable='" + std::to_string(msg->nReliable) +
                             "' nc='1' multi='0'/><nc-type>require</nc-type><to>" + NWO_Narrow(msg->szTo, 300) +
                             "</to>                <payload><form>chat</form><subject>" + NWO_EncodeOrEmpty(msg->cSubject) +
                             "</subject><body " + NWO_FontText(msg->stFont) + " " + NWO_FaceText(msg->bFace) + ">" +
                             NWO_EncodeOrEmpty(msg->cBody) + "</body></payload></query></iq>";
    NWO_Queue(proc, text);
    return NWOA_RESULT_OK;
  });
}

// The counterpart of NWOA_SUC_SendMsg_RequireRevert: nc drops to 0, nc-type becomes revert, and
// mid carries the id from szMid. The kind MSG_CHAT_REVERT keeps its request apart from that of a
// broadcast reply.
WIRELANE_API NWOA_RESULT NWOA_SUC_Revert(const NWOS_SUC_MsgRevert* msg) {
  return NWO_RunOperation("NWOA_SUC_Revert", [&] {
    if (!msg || !msg->szTo[0]) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqSendMsgMulti, MSG_CHAT_REVERT>(
        proc, std::make_unique<CParam_SUCMsgRevert>(NWOS_SUC_MsgRevert_Dup(msg)));
    const std::string text = IqHead(proc, id) +
                             "<query xmlns='eicms:msg'><action type='deliver'/>                <category>general</category>"
                             "<delivery reliable='" + std::to_string(msg->nReliable) +
                             "' nc='0' multi='0'/><nc-type>revert</nc-type><mid>" + NWO_EncodeField(msg->szMid) + "</mid><to>" +
                             NWO_Narrow(msg->szTo, 300) + "</to>                <payload><form>chat</form><subject>" +
                             NWO_EncodeOrEmpty(msg->cSubject) + "</subject><body " + NWO_FontText(msg->stFont) + " " +
                             NWO_FaceText(msg->bFace) + ">" + NWO_EncodeOrEmpty(msg->cBody) + "</body></payload></query></iq>";
    NWO_Queue(proc, text);
    return NWOA_RESULT_OK;
  });
}

// Sends a chat message without registering a request, so the message id comes from the caller or
// from the request counter. The text is either queued at once or kept by briefCache, depending on
// whether the proc is authenticated when the text is ready.
WIRELANE_API NWOA_RESULT NWOA_SUC_SendMsg(const NWOS_SUC_MsgSendInfo* msg) {
  return NWO_RunUntimed("NWOA_SUC_SendMsg", [&] {
    // The test switch comes before all checks, so with it on even a null msg gives NWOA_RESULT_OK
    // and nothing is sent.
    if (NWO_TestMsgNoSendEnabled()) return NWOA_RESULT_OK;
    if (!msg || !msg->sessionmsg || !NWO_HasText(msg->to_jid)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) {
      // While a log-in is under way the stanza is made now and kept until it ends.
      proc = CNetworkProcMgr::Instance()->Current();
      if (!proc || !proc->IsOffline()) return NWOA_RESULT_NOT_CONNECTED;
    }
    // The encoder object owns the escaped body and must live until text has been put together
    // below. A body that cannot be encoded ends the call before an id is drawn from the counter.
    CXMLEncodeString body(msg->sessionmsg);
    if (!body.get()) return NWOA_RESULT_ENCODING_FAILED;
    // The optional parts gather in one string in a fixed order: image, friend card, summary,
    // uploaded file. A null pointer leaves its part out.
    CKTStringA extras;
    if (msg->pImageInfo) NPF_AppendMsgImageXInfo(msg->pImageInfo, &extras);
    if (msg->pFriendcard) NPF_AppendCreateFriendcardXInfo(msg->pFriendcard, &extras);
    if (msg->pBusinessData) NPF_AppendAppSummaryXInfo(msg->pBusinessData, &extras);
    if (msg->pUploadFile) NPF_AppendUploadFileXInfo(msg->pUploadFile, &extras);
    // Two forms of the same id are needed: messageId is escaped for the attribute, plainId is
    // unescaped and names the kept text. For a caller id with an ampersand the two differ.
    std::string messageId;
    std::string plainId;
    if (msg->szMsgId[0]) {
      messageId = NWO_EncodeOrEmpty(msg->szMsgId);
      plainId = qv::Utf16ToUtf8(WideFieldView(msg->szMsgId));
    } else {
      // A number made here passes through NWO_StanzaIdOf like the id of a registered request, and
      // both forms share the result.
      int32_t next = 0;
      NWO_GetNextRequestId(&next);
      messageId = plainId = NWO_StanzaIdOf(next);
    }
    // Without a resource from the caller, the addressee gets the sender's own resource name, so
    // the address always has a part after the slash.
    const std::string resource = !NWO_HasText(msg->toResource) ? NWO_MyResource(proc) : NWO_EncodeOrEmpty(msg->toResource);
    std::string text = "<message to='" + NWO_EncodeOrEmpty(msg->to_jid) + "/" + resource + "' type='chat' id='" + messageId +
                       "' client_id='" + NWO_EncodeOrEmpty(msg->szClientId) + "'><body " + NWO_FaceText(msg->bFace) + " " +
                       NWO_FontText(msg->stFont) + ">" + body.c_str() + "</body>";
    // The composing notice goes along with ordinary messages and is left out when the message
    // carries an uploaded file.
    if (!msg->pUploadFile) text += "<x xmlns='eicms:chat_notify'><composing/></x>";
    // c_str() is tested because building a std::string from a null pointer is undefined, and
    // extras may have had nothing appended.
    text += std::string(extras.c_str() ? extras.c_str() : "") +
            (msg->nAutoReply ? "<x xmlns='eicms:auto_reply'></x>" : "") + "</message>";
    // The flag is read after the text is built, not remembered from the lookup above. A log-in
    // that completes in between thus sends the message directly; otherwise KeepRaw takes the
    // finished text under plainId and its outcome becomes the result.
    if (!proc->authenticated.load())
      return NWO_KeptResult(proc->briefCache.KeepRaw(*proc, plainId, text), NWOA_RESULT_NOT_CONNECTED);
    // ELEMENT_SUC_CHAT marks this entry as a chat message for the queue, where the other
    // operations here pass no element kind.
    NWO_Queue(proc, text, ELEMENT_SUC_CHAT);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_SUC_SendMsgEvent(uint8_t event, const WCHAR* jid, const WCHAR* resource) {
  return NWO_RunOperation("NWOA_SUC_SendMsgEvent", [&] {
    if (!NWO_HasText(jid) || !NWO_HasText(resource)) return NWOA_RESULT_BAD_ARGUMENT;
    // The event number is the index: 0 is composing, 1 is composing with type begin, 2 is flash. A
    // new entry also needs the limit below raised.
    static const char* const kEvents[] = {"<composing/>", "<composing type='begin'/>", "<flash/>"};
    // Keeps the index inside the table. The type is unsigned, so an upper limit is enough.
    if (event > 2) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    // The message has neither an id nor a registered request, so OK means only that it was passed
    // to the queue.
    NWO_Queue(proc, "<message to='" + NWO_EncodeOrEmpty(jid) + "/" + NWO_EncodeOrEmpty(resource) + "'><x xmlns='eicms:chat_notify'>" +
                        kEvents[event] + "</x></message>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_MSG_ImageStatus_Notify(const NWOS_ImageMsg_Send* image) {
  // These checks run before NWO_RunOperation, so a record without an image id or addressee is
  // refused without entering the operation frame.
  if (!image || !image->szImageId[0] || !image->szTo[0]) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_MSG_ImageStatus_Notify", [&] {
    static const char* const kStatus[] = {"success", "failed", "sending"};
    // bStatus indexes kStatus, so values above 2 must be refused before the element is built: 0 is
    // success, 1 failed, 2 sending. The chat type must be 1 or 2.
    if (image->bStatus > 2 || (image->bChatType != 1 && image->bChatType != 2)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    const std::string element =
        "<image id='" + NWO_EncodeOrEmpty(image->szImageId) + "' status='" + kStatus[image->bStatus] + "'/>";
    // Chat type 2 adds the groupchat type; type 1 writes no type attribute.
    NWO_Queue(proc, "<message to='" + NWO_EncodeOrEmpty(image->szTo) + "'" + (image->bChatType == 2 ? " type='groupchat'" : "") +
                        "><x xmlns='eicms:chat_notify'><ft action='notify'>" + element + "</ft></x></message>");
    return NWOA_RESULT_OK;
  });
}

// The asking side of NWOA_MSG_ImageStatus_Notify: the ft action is query and the image element has
// only an id. bStatus is not read, so its value does not matter here.
WIRELANE_API NWOA_RESULT NWOA_MSG_ImageStatus_Query(const NWOS_ImageMsg_Send* image) {
  if (!image || !image->szImageId[0] || !image->szTo[0]) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_MSG_ImageStatus_Query", [&] {
    if (image->bChatType != 1 && image->bChatType != 2) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_SendingProc();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    NWO_Queue(proc, "<message to='" + NWO_EncodeOrEmpty(image->szTo) + "'" + (image->bChatType == 2 ? " type='groupchat'" : "") +
                        "><x xmlns='eicms:chat_notify'><ft action='query'><image id='" + NWO_EncodeOrEmpty(image->szImageId) +
                        "'/></ft></x></message>");
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"
