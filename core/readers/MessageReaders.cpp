/*
 * Turns message stanzas into records and hands live ones to the application through Report.
 * ENR_ProcessMessage is the entry: it completes the request that an error or echo answers, passes
 * group and room messages to their own readers and treats the rest as one-to-one. The live readers
 * walk the extension children first, gathering parts in an Attachments, and fill the message
 * record afterwards, so the order of the children matters little. The readers of stored messages
 * fill records for their caller and report nothing.
 */
#include "core/readers/MessageReaders.h"

#include <climits>
#include <string>
#include <utility>

#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/RequestList.h"
#include "core/readers/ExtensionReaders.h"
#include "core/readers/MessageParts.h"
#include "core/util/NetworkUtil.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"

namespace wirelane {

// Defined here rather than with the other text helpers: those are built into Webhall as well,
// which has no process object.
CSessionProc* readers::LoggedInEngineOf(CNetworkProc* proc) {
  // The cast gives null for a null proc and for a process object of another class, so callers need
  // to test one pointer to know that there is an engine and that it has log-in data.
  auto* engine = dynamic_cast<CSessionProc*>(proc);
  return engine && engine->GetLoginInfo() ? engine : nullptr;
}

using namespace readers;

namespace {

constexpr const char* kOfflineXmlns = "http://jabber.org/protocol/offline";

const char* ClientIdOf(const XmlNode* node) {
  const char* clientId = xml_GetAttr(node, "client_id");
  // A missing id is just logged. Callers go on with null, and in ENR_ProcessMessage that null
  // decides whether a message without content is reported.
  if (!clientId) WL_LOG("client_debug", "can not parse client_id from XmlNode sent by server");
  return clientId;
}

// The state of a typing or flash notice, or -1 when the element carries neither.
int32_t NotifyState(const XmlNode* notify) {
  // Typing is looked for first, so it wins over a flash in the same notice. A type of "begin"
  // gives 1 and another type gives 0, the end of typing.
  if (const XmlNode* composing = xml_GetChild(notify, "composing"))
    return IsNoCase(xml_GetAttr(composing, "type"), "begin") ? 1 : 0;
  if (xml_GetChild(notify, "flash")) return 2;
  return -1;
}

// An image delivery notice ("ft" child of a chat notice): kind 81.
void ReportImageNotice(CNetworkProc* proc, const XmlNode* notify, BYTE chatType, std::string_view sender,
                       const char* to) {
  const XmlNode* ft = xml_GetChild(notify, "ft");
  const char* action = xml_GetAttr(ft, "action");
  int query = -1;
  if (IsNoCase(action, "notify")) query = 0;
  if (IsNoCase(action, "query")) query = 1;
  // An action other than these two leaves query at -1, and nothing is reported.
  if (query < 0) return;
  NWOS_ImageMsg_Recv* notice = NewRecord<NWOS_ImageMsg_Recv>();
  if (!notice) return;
  const XmlNode* image = xml_GetChild(ft, "image");
  const char* status = xml_GetAttr(image, "status");
  notice->bChatType = chatType;
  notice->bQuery = static_cast<BYTE>(query);
  notice->bStatus = IsNoCase(status, "failed") ? 1 : IsNoCase(status, "sending") ? 2 : 0;
  FitNarrow(notice->szFrom, sender);
  FitNarrow(notice->stTo.szJID, BareJid(to));
  if (const char* resource = ResourceOf(to)) FitNarrow(notice->stTo.szResource, resource);
  FitDecoded(notice->szImageId, xml_GetAttr(image, "id"));
  Report(proc, 81, notice);
}

// What the invitation extensions say, collected over the whole walk because the choice of record
// comes after it. The plain pointers are borrowed from the stanza, so this must not outlive the
// node; the reason is a decoded copy.
struct Invitation {
  bool invited = false;     // muc#user invite or lookat
  bool conference = false;  // jabber:x:conference
  bool lookAt = false;
  bool continued = false;
  const char* inviter = nullptr;
  const char* roomId = nullptr;
  const char* password = nullptr;
  const char* conferenceRoom = nullptr;
  std::u16string reason;
};

// A record text owned until a record takes it.
struct OwnedWide {
  OwnedWide() = default;
  OwnedWide(const OwnedWide&) = delete;
  OwnedWide& operator=(const OwnedWide&) = delete;
  ~OwnedWide() { NWO_free(text); }
  // Leaves null behind, so the destructor frees nothing once a record holds the text.
  WCHAR* Take() { return std::exchange(text, nullptr); }
  WCHAR* text = nullptr;
};

// Owns the member array until a room record takes it. Whoever takes it must clear entries and
// count, as ENR_ProcessMessage does, or the destructor frees the array under the record.
class MemberList {
 public:
  ~MemberList() { Reset(); }
  void Reset() {
    if (entries) {
      for (uint32_t i = 0; i < count; ++i) records::RecordOps<NWOS_MUC_MemberInfo>::FreeMember(&entries[i]);
      NWO_free(entries);
    }
    entries = nullptr;
    count = 0;
  }
  NWOS_MUC_MemberInfo* entries = nullptr;
  uint32_t count = 0;
};

void ReadMucUser(const XmlNode* x, Invitation& invitation, MemberList& members) {
  const XmlNode* invite = xml_GetChild(x, "invite");
  bool look = false;
  if (!invite) {
    // A "lookat" is tried only when there is no "invite", and is then read as an invitation with
    // its own flag.
    invite = xml_GetChild(x, "lookat");
    look = invite != nullptr;
  }
  if (const char* roomId = xml_GetChildAttr(x, "room", "id")) invitation.roomId = roomId;
  if (const XmlNode* member = xml_GetChild(x, "member"); member && member->child_count > 0) {
    // A second member list replaces the first, so the earlier array has to be freed here.
    members.Reset();
    members.entries = records::RecordOps<NWOS_MUC_MemberInfo>::New(static_cast<uint32_t>(member->child_count));
    if (members.entries) {
      // The count is set once the array exists and covers children that are not items as well,
      // whose slots stay as New left them. Three children with one foreign among them give a count
      // of 3.
      members.count = static_cast<uint32_t>(member->child_count);
      for (int32_t i = 0; i < member->child_count; ++i) {
        const XmlNode* item = member->children[i];
        if (!IsNoCase(item->name, "item")) continue;
        members.entries[i].pszJID = OwnedText(item);
        members.entries[i].pszUserName = OwnedDecoded(xml_GetAttr(item, "name"));
        members.entries[i].nStatus = TextToInt(xml_GetAttr(item, "status"));
      }
    }
  }
  // Leaving here keeps an element without an invitation from wiping the inviter, reason and
  // password that an earlier element gave. The room id and the members above are taken in either
  // case.
  if (!invite) return;
  invitation.invited = true;
  invitation.lookAt = invitation.lookAt || look;
  invitation.inviter = xml_GetAttr(invite, "from");
  invitation.reason = Decoded(xml_GetChildText(invite, "reason"));
  invitation.continued = xml_GetChild(invite, "continue") != nullptr;
  invitation.password = xml_GetChildText(x, "password");
}

// Room and inviter are passed in because the two kinds of invitation carry them in different
// places. With muc#user the sender is the room and the invite names the inviter; with
// jabber:x:conference the element names the room and the sender is the inviter.
void ReportInvitation(CNetworkProc* proc, int32_t kind, const Invitation& invitation, std::string_view room,
                      std::string_view inviter) {
  NWOS_MUC_MemberAddedToRoomInfo* info = NewRecord<NWOS_MUC_MemberAddedToRoomInfo>();
  if (!info) return;
  FitNarrow(info->szRoomJid, room);
  if (invitation.roomId) FitNarrow(info->szRoomId, invitation.roomId);
  FitNarrow(info->szInviter, inviter);
  CopyWideFit(info->szReason, invitation.reason);
  if (invitation.password) FitNarrow(info->szPassword, invitation.password);
  info->nContinue = invitation.continued ? 1 : 0;
  info->nLookAt = invitation.lookAt ? 1 : 0;
  Report(proc, kind, info);
}

// The one-to-one parts a received session can carry.
constexpr uint32_t kSessionParts =
    kLocation | kThumb | kImageFormat | kFriendcard | kBusiness | kUploadFile | kRevoked | kAutoReply;

// Moves the parts by release, so the Attachments free nothing afterwards. The session's pointers
// are overwritten without being freed, so it must not hold parts already.
void GiveParts(Attachments& parts, NWOS_UserRecvSession* session) {
  session->pLocation = parts.location.release();
  session->pImageInfo = parts.image.release();
  session->pFriendcard = parts.friendcard.release();
  session->pBusinessData = parts.business.release();
  session->pUploadFile = parts.upload.release();
  session->nAutoReply = parts.autoReply ? 1 : 0;
  session->nRevoked = parts.revoked ? 1 : 0;
}

// Sets present for an offline child even when its namespace is another one or its item is missing.
// The caller can so tell a message that is not offline from one that is but cannot be read.
const XmlNode* OfflineItem(const XmlNode* node, bool* present) {
  const XmlNode* offline = xml_GetChild(node, "offline");
  *present = offline != nullptr;
  if (!offline || !Is(xml_GetAttr(offline, "xmlns"), kOfflineXmlns)) return nullptr;
  return xml_GetChild(offline, "item");
}

}  // namespace

// The order of the tests after the walk decides the record: invitation, conference, member list,
// offline message, then ordinary session. The first that fits ends the method, so a stanza gives
// at most one of these records, besides the typing and image notices reported during the walk.
void ENR_ProcessMessage(XmlNode* node, CNetworkProc* proc) {
  if (!node || !Is(node->name, "message")) return;
  const int32_t requestId = RequestIdOfStanza(node);
  const char* clientId = ClientIdOf(node);
  const char* lastId = xml_GetAttr(node, "last_id");
  const char* type = xml_GetAttr(node, "type");
  if (Is(type, "error")) {
    // An error completes the request with INT_MAX where an echo completes it with 0, and it is not
    // shown as a message. An id of -1 means that the stanza answers no request.
    if (requestId != -1) CRequestList::Complete(requestId, INT_MAX, nullptr, true);
    return;
  }
  if (Is(type, "group")) {
    Report(proc, GS_RECVEDMESSAGE, ENR_GSProcessMessage2(proc, node));
    return;
  }
  if (Is(type, "groupchat")) {
    // A subject child makes this a change of the room's subject, even when the message has a body
    // too.
    if (xml_GetChild(node, "subject")) {
      ENR_ProModifyMucSubject(node, proc);
    } else {
      ENR_GCProcessMessage(node, proc);
    }
    return;
  }
  // The server's echo of a message this client sent.
  if (requestId != -1) CRequestList::Complete(requestId, 0, nullptr, true);

  const char* from = xml_GetAttr(node, "from");
  const char* to = xml_GetAttr(node, "to");
  const std::string_view sender = BareJid(from);
  const XmlNode* body = xml_GetChild(node, "body");
  const bool hasBody = HasText(body);
  // The body's record text, made once and handed to the record that keeps it.
  OwnedWide text;
  if (hasBody) {
    const char* subject = xml_GetChildText(node, "subject");
    // The subject is put in front before decoding, so both texts are decoded together and once:
    // subject "Hi" and body "Yes" become "Subject: Hi", a line break and "Yes".
    text.text = HasText(subject) ? OwnedDecoded(("Subject: " + std::string(subject) + "\r\n" + body->text).c_str())
                                 : OwnedDecoded(body->text);
    if (!text.text || !*text.text) return;  // a body that decodes to nothing is no message
  }

  Attachments parts;
  Invitation invitation;
  MemberList members;
  int64_t stamp = 0;
  bool stamped = false;
  bool composing = false;
  for (int32_t i = 0; i < node->child_count; ++i) {
    const XmlNode* x = node->children[i];
    if (!IsExtension(x, true)) continue;
    const char* xmlns = xml_GetAttr(x, "xmlns");
    if (!xmlns) continue;
    if (Is(xmlns, "jabber:x:delay")) {
      // The first delay element settles the time, even if it has no stamp; later ones are ignored.
      if (!stamped) {
        stamp = IsoTime(xml_GetAttr(x, "stamp"));
        stamped = true;
      }
    } else if (Is(xmlns, "eicms:chat_notify")) {
      // Noted before the body test, because typing that comes with a body goes into the session
      // record below, while a notice without a body is reported at once as an event of its own.
      composing = composing || xml_GetChild(x, "composing");
      if (hasBody) continue;
      const int32_t state = NotifyState(x);
      if (state >= 0) {
        NWOS_MsgEvent_SC* event = NewRecord<NWOS_MsgEvent_SC>();
        if (!event) continue;
        event->byEvent = static_cast<BYTE>(state);
        event->cSendJID = OwnedFit(sender, 200);
        Report(proc, MSGEVENT_SC, event);
      } else {
        // The 1 marks the notice as one-to-one; the room reader passes 2.
        ReportImageNotice(proc, x, 1, sender, to);
      }
    } else if (Is(xmlns, kMucUserXmlns)) {
      ReadMucUser(x, invitation, members);
    } else if (Is(xmlns, "jabber:x:conference")) {
      invitation.conference = true;
      invitation.conferenceRoom = xml_GetAttr(x, "jid");
      // This kind of invitation has its reason in the message body. It is decoded separately, as
      // the text made above stays reserved for a message record.
      invitation.reason = Decoded(body ? body->text : nullptr);
    } else if (!parts.Read(xmlns, x, kSessionParts)) {
      WL_LOG("client_debug", "Attr: %s is not handled", xmlns);
    }
  }

  // Tested before the conference form, so a stanza that carries both is reported once, as
  // GC_ME_ADDED.
  if (invitation.invited) {
    ReportInvitation(proc, GC_ME_ADDED, invitation, sender, invitation.inviter ? invitation.inviter : "");
    return;
  }
  if (invitation.conference) {
    ReportInvitation(proc, GC_ME_INVITED, invitation, invitation.conferenceRoom ? invitation.conferenceRoom : "",
                     Utf8Prefix(BareJid(from), 99));
    return;
  }
  if (members.count > 0) {
    NWOS_MUC_Members* list = NewRecord<NWOS_MUC_Members>();
    if (!list) return;
    FitNarrow(list->szRoomJid, sender);
    list->pMembers = members.entries;
    list->nMembersNum = members.count;
    // The record owns the array from here on. If these two were not cleared, members would free it
    // when the method returns.
    members.entries = nullptr;
    members.count = 0;
    Report(proc, GC_MEMBER, list);
    return;
  }
  bool offlinePresent = false;
  // A stored message needs both attributes of its item, the node that holds its time and the id.
  // An offline child without them ends in the branch below, so the message is dropped instead of
  // passing for a live one.
  if (const XmlNode* item = OfflineItem(node, &offlinePresent);
      item && xml_GetAttr(item, "node") && xml_GetAttr(item, "id")) {
    NWOS_Offline_MsgInfo* offline = NewRecord<NWOS_Offline_MsgInfo>();
    if (!offline) return;
    offline->byFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
    ReadBodyFont(body, &offline->stFont);
    FitNarrow(offline->szId, xml_GetAttr(item, "id"));
    FitNarrow(offline->szFrom, sender);
    offline->cMsgbody = text.Take();
    // The time comes from the item's node attribute; a stamp read from a delay element is not used
    // for this record.
    offline->llStamp = IsoTime(xml_GetAttr(item, "node"));
    offline->pLocation = parts.location.release();
    offline->pImageInfo = parts.image.release();
    offline->pFriendcard = parts.friendcard.release();
    offline->nAutoReply = parts.autoReply ? 1 : 0;
    offline->pBusinessDataInfo = parts.business.release();
    offline->pUploadFileInfo = parts.upload.release();
    Report(proc, SC_RECVOFFLINEMSG, offline);
    return;
  } else if (offlinePresent) {
    return;
  }

  const char* id = xml_GetAttr(node, "id");
  // A location counts as content by itself, so a session can arrive with a null buf.
  if (hasBody || parts.location) {
    NWOS_UserRecvSession* session = NewRecord<NWOS_UserRecvSession>();
    if (!session) return;
    session->bFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
    // The received session keeps the font's first member 0 even without a font.
    APF_Font_UTF8ToStruct(xml_GetAttr(body, "font"), &session->stFont);
    FitNarrow(session->szFromJid, sender);
    if (from) FitNarrow(session->szFrom, from);
    if (to) FitNarrow(session->szToJid, BareJid(to));
    session->buf = text.Take();
    session->llStamp = stamp;
    session->nComposing = composing ? 1 : 0;
    if (HasText(id)) FitNarrow(session->szMsgId, id);
    if (HasText(lastId)) FitNarrow(session->szLastId, lastId);
    FitDecoded(session->szClientId, clientId);
    GiveParts(parts, session);
    Report(proc, SC_RECVSESSION, session);
  } else if (clientId) {
    // With neither body nor location, a client id is still enough for a report. The record then
    // carries the sender and the ids but no text, parts or time.
    NWOS_UserRecvSession* session = NewRecord<NWOS_UserRecvSession>();
    if (!session) return;
    FitNarrow(session->szFromJid, sender);
    if (from) FitNarrow(session->szFrom, from);
    if (HasText(id)) FitNarrow(session->szMsgId, id);
    FitDecoded(session->szClientId, clientId);
    Report(proc, SC_RECVSESSION, session);
  }
}

void ENR_GCProcessMessage(XmlNode* node, CNetworkProc* proc) {
  if (!node || !Is(node->name, "message")) return;
  const char* from = xml_GetAttr(node, "from");
  const char* type = xml_GetAttr(node, "type");
  if (!from || !type) return;
  const char* to = xml_GetAttr(node, "to");
  const char* clientId = ClientIdOf(node);
  if (Is(type, "error")) return;
  const XmlNode* body = xml_GetChild(node, "body");
  // A room message comes from the room's address with the speaker's nickname as its resource:
  // "room@host/ann" is ann speaking in room@host. Without a nickname there is no speaker to name
  // and the message is dropped.
  const char* nickname = ResourceOf(from);
  if (!HasText(nickname)) return;
  const std::string_view room = BareJid(from);
  const bool hasBody = HasText(body);

  Attachments parts;
  int64_t stamp = 0;
  bool stamped = false;
  bool history = false;
  bool composing = false;
  // Stays 1 unless a history element says "n"; if several elements say "y" or "n", the last one
  // counts.
  uint16_t all = 1;
  for (int32_t i = 0; i < node->child_count; ++i) {
    const XmlNode* x = node->children[i];
    if (!IsExtension(x, true)) continue;
    const char* xmlns = xml_GetAttr(x, "xmlns");
    if (!xmlns) continue;
    if (Is(xmlns, "jabber:x:delay") || Is(xmlns, "eicms:muc_history")) {
      history = true;
      // Unlike the one-to-one walk, an element without a stamp does not settle the time, so a
      // later one can still give it. The message is marked as history either way.
      if (const char* value = xml_GetAttr(x, "stamp"); value && !stamped) {
        stamp = IsoTime(value);
        stamped = true;
      }
      const char* allText = xml_GetAttr(x, "all");
      if (IsNoCase(allText, "y")) all = 1;
      if (IsNoCase(allText, "n")) all = 0;
    } else if (Is(xmlns, "eicms:chat_notify")) {
      // The notice is passed over entirely when there is a body, so nComposing can become 1 only
      // in a message that has a location or a revocation in place of text.
      if (hasBody) continue;
      const int32_t state = NotifyState(x);
      composing = composing || xml_GetChild(x, "composing");
      if (state >= 0) {
        NWOS_MsgEvent_GC* event = NewRecord<NWOS_MsgEvent_GC>();
        if (!event) continue;
        event->byEvent = static_cast<BYTE>(state);
        FitNarrow(event->szRoomJid, room);
        FitNarrow(event->szSender, nickname);
        Report(proc, MSGEVENT_GC, event);
      } else {
        ReportImageNotice(proc, x, 2, room, to);
      }
    } else if (!parts.Read(xmlns, x,
                           kLocation | kThumb | kImageFormat | kMentions | kFriendcard | kBusiness | kUploadFile |
                               kRevoked)) {
      WL_LOG("client_debug", "Attr: %s is not handled", xmlns);
    }
  }
  // A revocation counts as content: it may come without a body, and the application still has to
  // learn of it.
  if (!hasBody && !parts.location && !parts.revoked) return;
  const std::u16string nick = Decoded(nickname);
  if (nick.empty()) return;
  const char* id = xml_GetAttr(node, "id");

  NWOS_MUC_GroupChatInfo* chat = NewRecord<NWOS_MUC_GroupChatInfo>();
  if (!chat) return;
  chat->bFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
  ReadBodyFont(body, &chat->stFont);
  FitNarrow(chat->szRoomJid, room);
  if (hasBody) chat->pszText = OwnedText(body);
  CopyWideFit(chat->szFromUser, nick);
  CopyWideFit(chat->szFromUser2, nick);
  FitDecoded(chat->szMsgId, id);
  CSessionProc* engine = LoggedInEngineOf(proc);
  // A room message shows its speaker by nickname, so the user's own messages are found by
  // comparing the nickname with the user id. Without a logged-in engine the answer is 0.
  chat->nIsSelf = engine && engine->UserId() == nick ? 1 : 0;
  // A live message usually has no delay element; its id is then read as a number and serves as the
  // time, so an id of "1700000000000" gives that stamp.
  chat->llStamp = stamped ? stamp : TextToInt64(id);
  chat->nComposing = composing ? 1 : 0;
  chat->nHistory = history ? 1 : 0;
  chat->wAll = all;
  FitDecoded(chat->szResp, xml_GetAttr(body, "resp"));
  FitDecoded(chat->szClientId, clientId);
  chat->nRevoked = parts.revoked ? 1 : 0;
  chat->pLocation = parts.location.release();
  chat->pImageInfo = parts.image.release();
  parts.TakeMentions(&chat->pAtBuddies, &chat->nAtBuddiesNum);
  chat->pFriendcard = parts.friendcard.release();
  chat->pBusinessData = parts.business.release();
  chat->pUploadFile = parts.upload.release();
  Report(proc, GC_RECVSESSION, chat);
}

void ENR_ProModifyMucSubject(XmlNode* node, CNetworkProc* proc) {
  if (!node) {
    WL_LOG("client_debug", "node is null!");
    return;
  }
  const char* from = xml_GetAttr(node, "from");
  const char* type = xml_GetAttr(node, "type");
  const XmlNode* subject = xml_GetChild(node, "subject");
  const char* nickname = ResourceOf(from);
  // These tests come before the record is made, so a stanza that fails one of them leaves nothing
  // to free.
  if (!Is(node->name, "message") || !from || Is(type, "error") || !subject || !HasText(nickname)) return;
  const std::u16string nick = Decoded(nickname);
  if (nick.empty()) return;
  std::u16string text;
  // An empty subject is a valid change and is reported with a null subject. A text that is there
  // but decodes to nothing is dropped, so that it does not look like a cleared subject.
  if (HasText(subject)) {
    text = Decoded(subject->text);
    if (text.empty()) return;
  }
  NWOS_MUC_RecvModifySubject* change = NewRecord<NWOS_MUC_RecvModifySubject>();
  if (!change) return;
  FitNarrow(change->szRoomJid, BareJid(from));
  change->subject = text.empty() ? nullptr : NWO_str_dup_w(text.c_str());
  CopyWideFit(change->szFromUser, nick);
  const char* id = xml_GetAttr(node, "id");
  FitDecoded(change->szMsgId, id);
  change->llMsgId = TextToInt64(id);
  const char* action = xml_GetAttr(subject, "action");
  // "edit" gives 1. "init", a missing action and an unknown one leave nAction as the new record
  // has it, and the unknown one is also logged.
  if (IsNoCase(action, "edit")) {
    change->nAction = 1;
  } else if (action && !IsNoCase(action, "init")) {
    WL_LOG("es2client", "UNKNOWN MUC SUBJECT ACTION TYPE: %s", action);
  }
  Report(proc, GC_MODIFYROOMSUBJECT, change);
}

// Hands the record back without reporting it, and the caller then owns it; ENR_ProcessMessage
// passes it to Report. The result is null when the sender is missing, when there is nothing to
// show or when allocation fails.
NWOS_GS_MessageInfo* ENR_GSProcessMessage2(CNetworkProc* proc, const XmlNode* node) {
  if (!proc || !node || !Is(node->name, "message")) return nullptr;
  const char* from = xml_GetAttr(node, "from");
  if (!from) return nullptr;
  const char* clientId = ClientIdOf(node);
  const XmlNode* body = xml_GetChild(node, "body");

  Attachments parts;
  bool history = false;
  for (int32_t i = 0; i < node->child_count; ++i) {
    const XmlNode* x = node->children[i];
    if (!IsExtension(x, false)) continue;
    const char* xmlns = xml_GetAttr(x, "xmlns");
    if (Is(xmlns, "eicms:gs:history")) {
      history = true;
    } else {
      // The result is ignored, so an extension that is not wanted here passes without the log line
      // that the other walks write.
      parts.Read(xmlns, x, kLocation | kThumb | kImageFormat | kMentions | kFriendcard | kUploadFile | kRevoked);
    }
  }
  // One of the three must be there: a revocation, a text or a location. Mentions or a thumbnail
  // alone make no message.
  if (!parts.revoked && !HasText(body) && !parts.location) return nullptr;

  NWOS_GS_MessageInfo* message = NewRecord<NWOS_GS_MessageInfo>();
  if (!message) return nullptr;
  message->bFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
  ReadBodyFont(body, &message->stFont);
  FitNarrow(message->szFromJid, BareJid(from));
  FitDecoded(message->szFromName, xml_GetChildAttr(node, "from", "name"));
  if (const char* resource = ResourceOf(from)) FitNarrow(message->szFromResource, resource);
  FitDecoded(message->szGroupId, xml_GetAttr(node, "gid"));
  FitDecoded(message->szMsgId, xml_GetAttr(node, "id"));
  CSessionProc* engine = LoggedInEngineOf(proc);
  // A group message names its sender by JID, so JIDs are compared here, where the room reader
  // compares nicknames.
  message->nIsSelf = engine && engine->UserJid() == WideFieldView(message->szFromJid) ? 1 : 0;
  // The time is a number in the stanza's own "t" attribute, so the walk above looks for no delay
  // element.
  message->llStamp = TextToInt64(xml_GetAttr(node, "t"));
  message->nHistory = history ? 1 : 0;
  FitDecoded(message->szResp, xml_GetAttr(body, "resp"));
  FitDecoded(message->szClientId, clientId);
  message->nRevoked = parts.revoked ? 1 : 0;
  message->body = HasText(body) ? OwnedText(body) : nullptr;
  message->pLocation = parts.location.release();
  message->pImageInfo = parts.image.release();
  parts.TakeMentions(&message->pAtBuddies, &message->nAtBuddiesNum);
  message->pFriendcard = parts.friendcard.release();
  message->pUploadFile = parts.upload.release();
  return message;
}

namespace {

// What the history and offline forms of a one-to-one message share: the three JIDs, the
// body, face and font, the ids and the offline stamp.
void ReadStoredMessage(const XmlNode* node, NWOS_UserRecvSession* record, int bodyMode) {
  // Both callers have checked that "from" and "to" are there, and a new caller must do the same,
  // since they are used here without a test.
  const char* from = xml_GetAttr(node, "from");
  FitNarrow(record->szFromJid, BareJid(from));
  FitNarrow(record->szFrom, from);
  FitNarrow(record->szToJid, BareJid(xml_GetAttr(node, "to")));
  const XmlNode* body = xml_GetChild(node, "body");
  record->buf = HasText(body) ? OwnedText(body, bodyMode) : nullptr;
  ReadBodyFont(body, &record->stFont);
  record->nComposing = 0;
  if (const char* id = xml_GetAttr(node, "id"); HasText(id)) {
    // The message's own id serves as its last id too; no "last_id" attribute is read for a stored
    // message.
    FitNarrow(record->szMsgId, id);
    FitNarrow(record->szLastId, id);
  }
  bool present = false;
  if (const XmlNode* item = OfflineItem(node, &present)) {
    // Only an offline item gives the time. Without one, llStamp keeps the value it had.
    if (const char* stamp = xml_GetAttr(item, "node")) record->llStamp = IsoTime(stamp);
  }
}

}  // namespace

// The tests for type, sender and receiver come before the first write, so a return of 0 means that
// the record is untouched. A missing body is just logged, and buf is then null.
int32_t parse_SUCMessage(const XmlNode* node, NWOS_UserRecvSession* record) {
  if (!node || !record) return 0;
  const char* type = xml_GetAttr(node, "type");
  if (!Is(type, "chat")) {
    WL_LOG("client_debug", "type is %s but should be chat", type ? type : "");
    return 0;
  }
  if (!xml_GetAttr(node, "from")) {
    WL_LOG("client_debug", "from is null");
    return 0;
  }
  if (!xml_GetAttr(node, "to")) {
    WL_LOG("client_debug", "to is null");
    return 0;
  }
  FitDecoded(record->szClientId, ClientIdOf(node));
  const XmlNode* body = xml_GetChild(node, "body");
  if (!body) WL_LOG("client_debug", "bodyNode null");
  ReadStoredMessage(node, record, 1);
  // Reduced to 0 or 1 here, while the list reader below keeps the low byte: a face of 5 gives 1
  // here and 5 there.
  record->bFace = TextToInt(xml_GetAttr(body, "face")) != 0 ? 1 : 0;
  Attachments parts;
  for (int32_t i = 0; i < node->child_count; ++i) {
    const XmlNode* x = node->children[i];
    if (!IsExtension(x, true)) continue;
    const char* xmlns = xml_GetAttr(x, "xmlns");
    if (!xmlns) {
      WL_LOG("client_debug", "xmlns is null");
    } else if (Is(xmlns, "eicms:chat_notify")) {
      // A notice stored with a message is only logged, so reading history raises no typing event.
      WL_LOG("client_debug", "eicms:chat_notify trigger");
    } else if (!parts.Read(xmlns, x, kSessionParts)) {
      WL_LOG("client_debug", "Attr: %s is not handled", xmlns);
    }
  }
  GiveParts(parts, record);
  return 1;
}

int32_t ENR_ParseOfflineMsgofSUC(NWOS_Offline_SUCInfoList* list, const XmlNode* listNode) {
  if (!list || !listNode) return 0;
  // One slot more than there are children, so that an empty list still asks for an array of one.
  // If the allocation fails, the method returns 1 all the same and pItems is null.
  list->pItems = records::RecordOps<NWOS_UserRecvSession>::New(static_cast<uint32_t>(listNode->child_count) + 1);
  if (!list->pItems) return 1;
  uint32_t taken = 0;
  for (int32_t i = 0; i < listNode->child_count; ++i) {
    const XmlNode* message = listNode->children[i];
    if (!IsNoCase(message->name, "message")) continue;
    NWOS_UserRecvSession* record = &list->pItems[taken++];
    // The slot is counted before the message is checked, so one that fails stays in the list as an
    // unfilled record. Three messages of which the second lacks "from" give a count of 3 with
    // nothing read into slot 1.
    list->nItemsNum = taken;
    const char* type = xml_GetAttr(message, "type");
    // A message without a type passes here, whereas parse_SUCMessage insists on "chat".
    if ((type && !Is(type, "chat")) || !xml_GetAttr(message, "from") || !xml_GetAttr(message, "to")) continue;
    ReadStoredMessage(message, record, 0);
    record->bFace = static_cast<BYTE>(TextToInt(xml_GetAttr(xml_GetChild(message, "body"), "face")));
    // Made anew for every message, so that a part of one cannot end up in the record of the next.
    Attachments parts;
    for (int32_t j = 0; j < message->child_count; ++j) {
      const XmlNode* x = message->children[j];
      if (!IsExtension(x, true)) continue;
      const char* xmlns = xml_GetAttr(x, "xmlns");
      // Revocation is left out of the wanted parts, so its extension is logged as not handled and
      // nRevoked is 0 in these records.
      if (xmlns && !parts.Read(xmlns, x, kSessionParts & ~kRevoked))
        WL_LOG("client_debug", "Attr: %s is not handled", xmlns);
    }
    GiveParts(parts, record);
  }
  return 1;
}

void Parse_SimpleMessage(const XmlNode* node, NWOS_SimpleMessage* record) {
  if (!node) {
    WL_LOG("client_debug", "message node not found");
    return;
  }
  if (!record) return;
  // The sender's texts are overwritten without being freed, so the record must not hold earlier
  // ones.
  record->msgFrom = OwnedDecoded(xml_GetAttr(node, "from"));
  record->msgFromName = OwnedDecoded(xml_GetAttr(node, "name"));
  FitDecoded(record->clientId, xml_GetAttr(node, "client_id"));
  const XmlNode* body = xml_GetChild(node, "body");
  // The sender and the client id are already stored at this point. A message without a body
  // therefore leaves a partly filled record, and the caller gets no result that tells it so.
  if (!body) {
    WL_LOG("client_debug", "body node not found");
    return;
  }
  record->face = TextToInt(xml_GetAttr(body, "face"));
  record->body = OwnedText(body, 1);
  // A single "x" child is looked at, so a message gives either a location or a revocation here,
  // not both.
  const XmlNode* x = xml_GetChild(node, "x");
  const char* xmlns = xml_GetAttr(x, "xmlns");
  if (Is(xmlns, "eicms:location")) {
    // A location the record already holds is filled again instead of replaced; ENR_ParseLocation
    // frees its old texts as it goes.
    if (!record->location) record->location = NewRecord<NWOS_UserLocation>();
    ENR_ParseLocation(xml_GetChild(x, "location"), record->location);
  } else if (Is(xmlns, "eicms:revoked")) {
    record->revoked = 1;
  }
}

}  // namespace wirelane
