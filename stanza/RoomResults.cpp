// Readers of the answers to the room requests: the room's subject, the room list, the
// chat history copied into a room, room history and the check of several rooms.
#include "stanza/RoomResults.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "stanza/RequestClasses.h"
#include "core/readers/MessageParts.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "stanza/AnswerGate.h"
#include "core/readers/ReaderText.h"
#include "records/types/ImageDecode.h"
#include "stanza/ReaderText.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// The children of a room list: items with a room (id and jid) and a creator with text.
bool ReadRoomItem(XmlNode* item, NWOS_MUC_RoomInfo& room) {
  XmlNode* roomNode = xml_GetChild(item, "room");
  XmlNode* creator = xml_GetChild(item, "creator");
  const char* id = xml_GetAttr(roomNode, "id");
  const char* jid = xml_GetAttr(roomNode, "jid");
  // Tested before the first write, so a refused item leaves its room entry untouched. The subject,
  // status, creator's name and last message id are optional, and a creator text that is empty but
  // not null passes.
  if (!roomNode || !id || !jid || !creator || !creator->text) return false;
  readers::FitDecoded(room.szRoomJid, jid);
  readers::FitDecoded(room.szRoomId, id);
  readers::FitDecoded(room.szSubject, xml_GetAttr(roomNode, "subject"), 1);
  room.nStatus = NumberOf(xml_GetAttr(roomNode, "status"));
  readers::FitDecoded(room.szCreator, creator->text);
  readers::FitDecoded(room.szCreatorName, xml_GetAttr(creator, "name"));
  if (XmlNode* record = xml_GetChild(item, "record")) readers::FitDecoded(room.szLastMsgId, xml_GetAttr(record, "id"));
  return true;
}

// The caller owns the returned text. A missing child gives null, so assigning the result clears
// the member rather than keeping its old value.
WCHAR* ChildText(XmlNode* node, const char* child) {
  XmlNode* found = xml_GetChild(node, child);
  return found ? readers::OwnedDecoded(found->text) : nullptr;
}


}  // namespace

// Gives the part of the login's JID before the "@", or all of it when there is no "@", since
// substr then runs to the end. A null proc, one of another class or one without login info gives
// an empty string.
std::u16string UserNodeOf(CNetworkProc* proc) {
  auto* eim = dynamic_cast<CEIMNetworkProc*>(proc);
  if (!eim || !eim->GetLoginInfo()) return {};
  const std::u16string jid = eim->UserJid();
  return jid.substr(0, jid.find(u'@'));
}

// Can be used on a record that already holds texts, as old ones are freed before they are
// replaced. The type is overwritten each time, with 0 when it is missing. Without an info or map
// element the fields of that part keep their values, but inside a present info each missing child
// sets its member to null.
void ENR_ProcessLocation(XmlNode* location, NWOS_UserLocation* record) {
  if (!location || !record) return;
  XmlNode* type = xml_GetChild(location, "type");
  record->type = NumberOf(type ? type->text : nullptr);
  if (XmlNode* info = xml_GetChild(location, "info")) {
    // Pairs an element name with the record member that takes its text, so one loop can serve them
    // all. A member listed here must be an owned text, because the loop frees it before assigning.
    struct Member {
      const char* name;
      WCHAR* NWOS_UserLocation::*member;
    };
    static const Member kMembers[] = {
        {"longitude", &NWOS_UserLocation::longitude},
        {"latitude", &NWOS_UserLocation::latitude},
        {"altitude", &NWOS_UserLocation::altitude},
        {"horizontal_accuracy", &NWOS_UserLocation::horizontal_accuracy},
        {"vertical_accuracy", &NWOS_UserLocation::vertical_accuracy},
        {"speed", &NWOS_UserLocation::speed},
        {"direction", &NWOS_UserLocation::direction},
        {"timestamp", &NWOS_UserLocation::timestamp},
        {"country_code", &NWOS_UserLocation::country_code},
        {"province_code", &NWOS_UserLocation::province_code},
        {"city_code", &NWOS_UserLocation::city_code},
        {"district_code", &NWOS_UserLocation::district_code},
        {"tel_area_code", &NWOS_UserLocation::tel_area_code},
        {"country", &NWOS_UserLocation::country},
        {"province", &NWOS_UserLocation::province},
        {"city", &NWOS_UserLocation::city},
        {"district", &NWOS_UserLocation::district},
        {"street", &NWOS_UserLocation::street},
        {"postal_code", &NWOS_UserLocation::postal_code},
        {"text", &NWOS_UserLocation::text},
    };
    for (const Member& m : kMembers) {
      NWO_free(record->*m.member);
      record->*m.member = ChildText(info, m.name);
    }
    // The provider is stored as a number, so it cannot be a row of the table above.
    XmlNode* provider = xml_GetChild(info, "location_provider");
    record->location_provider = NumberOf(provider ? provider->text : nullptr);
  }
  if (XmlNode* map = xml_GetChild(location, "map")) {
    NWO_free(record->url);
    record->url = ChildText(map, "url");
    XmlNode* pic = xml_GetChild(map, "pic");
    records::DecodeBase64Block(pic ? pic->text : nullptr, &record->pic, &record->pic_len);
  }
}

// Reads one room message in two stages: the stanza is first checked and gathered into locals, then
// the record is filled. A message refused in the first stage leaves the record as it came in. The
// function returns nothing, so a caller cannot tell from the call whether the message was taken.
void AnalyzeMUCMsgXmlNode(CNetworkProc* proc, XmlNode* message, NWOS_MUC_GroupChatInfo* record) {
  if (!message || !record || !NodeNamed(message, "message")) return;
  const char* from = xml_GetAttr(message, "from");
  if (!from || !xml_GetAttr(message, "type")) return;
  const char* senderJid = xml_GetAttr(message, "jid");
  // The sender's JID is required, whereas a missing client_id is only logged and the message is
  // read on.
  if (!senderJid) {
    WL_LOG("client_debug", "can not parse jid from MUCMsgXmlNode sent by server");
    return;
  }
  const char* clientId = xml_GetAttr(message, "client_id");
  if (!clientId) WL_LOG("client_debug", "can not parse client_id from MUCMsgXmlNode sent by server");
  // A subject change is no chat message.
  if (xml_GetChild(message, "subject")) return;
  XmlNode* body = xml_GetChild(message, "body");
  const uint8_t face = static_cast<uint8_t>(NumberOf(xml_GetAttr(body, "face")));
  const char* font = xml_GetAttr(body, "font");
  const char* resp = xml_GetAttr(body, "resp");
  // The address is split at its first slash into room and nick. The nick may contain slashes
  // itself: "room/a/b" gives the room "room" and the nick "a/b". An address with no slash, or with
  // nothing after it, is refused.
  const char* slash = std::strchr(from, '/');
  if (!slash || !slash[1]) return;
  const std::string room(from, slash);
  const char* nick = slash + 1;

  int64_t time = 0;
  bool timeSet = false;
  // A message counts as "all" unless an element below says "n".
  uint16_t all = 1;
  readers::Attachments parts;
  NWOS_UserLocation* location = nullptr;
  for (int32_t i = 0; i < message->child_count; ++i) {
    XmlNode* x = message->children[i];
    if (!NodeNamedNoCase(x, "x")) continue;
    const char* ns = xml_GetAttr(x, "xmlns");
    if (!ns) continue;
    if (std::strcmp(ns, "jabber:x:delay") == 0 || std::strcmp(ns, "eicms:muc_history") == 0) {
      // The first stamp that can be read wins. An unreadable one gives 0 and leaves timeSet false,
      // so a later delay or history element can still supply the time. The "all" flag works the
      // other way: each y or n replaces the one before, and other values change nothing.
      if (!timeSet) {
        time = readers::IsoTime(xml_GetAttr(x, "stamp"));
        timeSet = time != 0;
      }
      if (const char* flag = xml_GetAttr(x, "all")) {
        if (strcasecmp(flag, "y") == 0) all = 1;
        if (strcasecmp(flag, "n") == 0) all = 0;
      }
    } else if (std::strcmp(ns, "eicms:location") == 0) {
      // A room's location carries its map beside the info: read here, not by the
      // one-to-one reader.
      if (XmlNode* place = xml_GetChild(x, "location")) {
        // If the location is repeated the last one counts, and the earlier record is freed here so
        // that it is not lost.
        NWOS_UserLocation_Free(location);
        location = NWOS_UserLocation_New(1);
        ENR_ProcessLocation(place, location);
      }
    } else if (std::strcmp(ns, "eicms:at_to") == 0 && x->child_count == 0) {
      WL_LOG("client_debug", "not any at child node");
    } else {
      // The flags name the kinds of attachment wanted from this element. Location is not among
      // them, because the branch above has dealt with it.
      parts.Read(ns, x,
                 readers::kThumb | readers::kImageFormat | readers::kFriendcard | readers::kBusiness |
                     readers::kUploadFile | readers::kRevoked | readers::kMentions);
      // Room history gives the image format on the element itself.
      if (std::strcmp(ns, "eicms:img_format") == 0 && parts.image) {
        // This must come after Read, which supplies parts.image. A format of "orig" in any letter
        // case gives 1 and any other text gives 0; without the attribute the value from Read
        // stays.
        const char* format = xml_GetAttr(x, "format");
        if (format) parts.image->bOrigFormat = strcasecmp(format, "orig") == 0 ? 1 : 0;
      }
    }
  }
  const bool hasBody = body && readers::HasText(body->text);
  // A message needs a text or a location; an image or card alone is not enough. The location is
  // null on this exit, so there is nothing to free by hand.
  if (!hasBody && !location) return;
  std::u16string nickWide = qv::Utf8ToUtf16(nick);

  // From here the record owns the location and the attachments. Their pointers are assigned
  // without freeing what was there, so the record must come in fresh.
  record->pLocation = location;
  record->pImageInfo = parts.image.release();
  record->pFriendcard = parts.friendcard.release();
  record->pBusinessData = parts.business.release();
  record->pUploadFile = parts.upload.release();
  parts.TakeMentions(&record->pAtBuddies, &record->nAtBuddiesNum);
  record->bFace = face;
  if (font) {
    record->stFont.nDefaultFont = 0;
    APF_Font_UTF8ToStruct(font, &record->stFont);
  } else {
    record->stFont.nDefaultFont = 1;
  }
  readers::FitDecoded(record->szResp, resp);
  readers::FitDecoded(record->szRoomJid, room.c_str());
  CopyWideFit(record->szFromUser, nickWide);
  CopyWideFit(record->szFromUser2, nickWide);
  readers::FitDecoded(record->szMsgId, xml_GetAttr(message, "id"));
  // With no readable stamp the leading digits of the message id serve as the time: an id of
  // "1500-2" gives 1500, and one that starts with a letter gives 0.
  if (!timeSet) time = Number64Of(xml_GetAttr(message, "id"));
  readers::FitDecoded(record->szJid, senderJid);
  record->nRevoked = parts.revoked ? 1 : 0;
  record->pszText = body ? readers::OwnedDecoded(body->text) : nullptr;
  if (!record->pszText) return;
  // A message is the user's own when the nick equals the node of the login JID exactly, letter
  // case included.
  record->nIsSelf = nickWide == UserNodeOf(proc) ? 1 : 0;
  readers::FitDecoded(record->szClientId, clientId);
  record->wAll = all;
  record->nComposing = 0;
  record->llStamp = time;
  record->nHistory = 1;
}

void CIqQueryRoom::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingLeavesAlone)) return;
  const char* from = xml_GetAttr(iq, "from");
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* form = query ? xml_GetChild(query, "x") : nullptr;
  // The sender's address becomes the room JID of the result, so an answer without it is handled as
  // an error, as is one without a form.
  if (!from || !form) {
    IqError(iq, proc);
    return;
  }
  for (int32_t i = 0; i < form->child_count; ++i) {
    XmlNode* field = form->children[i];
    // The element name may be in any letter case, but var must match exactly. The first matching
    // field ends the search, since both ways on from here return.
    if (!NodeNamedNoCase(field, "field") || !AttrEquals(field, "var", "muc#roominfo_subject")) continue;
    XmlNode* value = xml_GetChild(field, "value");
    if (!value) return;
    NWOS_MUC_QueryRoomRes* room = NWOS_MUC_QueryRoomRes_New(1);
    if (room) {
      CopyNarrow(room->szRoomJid, from);
      readers::FitDecoded(room->szSubject, value->text);
    }
    // If the record could not be allocated, the request still ends as REQUEST_OK but with a null
    // result, so whoever takes the result must test it.
    SetResult(REQUEST_OK, room ? new CParam_NWOS_MUC_QueryRoomRes(room) : nullptr, true);
    return;
  }
}

void CIqQueryRoomList::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingLeavesAlone)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* list = query ? xml_GetChild(query, "room_list") : nullptr;
  if (!list) {
    IqError(iq, proc);
    return;
  }
  // An empty list is a valid answer and gives a CParam_RoomList that holds null. That differs from
  // the failed allocation below, where the result itself is null.
  if (list->child_count == 0) {
    SetResult(REQUEST_OK, new CParam_RoomList(nullptr), true);
    return;
  }
  NWOS_MUC_RoomList* rooms = NWOS_MUC_RoomList_New(1);
  if (!rooms) {
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  // There is a place for every child, though not all need be items. The count starts at the full
  // size and is cut to the rooms read after the loop: three children with one foreign element end
  // at 2. If this allocation fails, it ends at 0.
  rooms->rooms = NWOS_MUC_RoomInfo_New(static_cast<uint32_t>(list->child_count));
  rooms->nRoomsNum = static_cast<uint32_t>(list->child_count);
  uint32_t read = 0;
  for (int32_t i = 0; rooms->rooms && i < list->child_count; ++i) {
    XmlNode* item = list->children[i];
    if (!NodeNamedNoCase(item, "item")) continue;
    if (!ReadRoomItem(item, rooms->rooms[read])) {
      // One broken item fails the whole answer.
      NWOS_MUC_RoomList_Free(rooms);
      IqError(iq, proc);
      return;
    }
    // Moves on only after an accepted item, so the rooms stand without gaps.
    ++read;
  }
  rooms->nRoomsNum = read;
  SetResult(REQUEST_OK, new CParam_RoomList(rooms), true);
}

void CIqSUCToMUCHistory::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingOrNoFromIsError)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  // An answer without a query is a success with nothing to tell. Once there is a query, though, it
  // must be complete, or the request fails.
  if (!query) {
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  XmlNode* history = xml_GetChild(query, "chat-history");
  const char* peer = xml_GetAttr(history, "peer");
  const char* count = xml_GetAttr(history, "count");
  // The "again" element is tested only for being there; its content is not read.
  if (!AttrEquals(query, "xmlns", "http://jabber.org/protocol/muc#owner") || !peer || !count ||
      !xml_GetChild(history, "again")) {
    IqError(iq, proc);
    return;
  }
  NWOS_ChatToMuc_GetHistory* record = NWOS_ChatToMuc_GetHistory_New(1);
  if (record) {
    CopyNarrow(record->szRoomJid, xml_GetAttr(iq, "from"));
    // The peer is cut to its bare JID, while the room address above is copied as it stands.
    CopyBare(record->szPeer, peer);
    record->nCount = NumberOf(count);
  }
  SetResult(REQUEST_OK, record ? new CParam_NWOS_ChatToMuc_GetHistory(record) : nullptr, true);
}

void CIqSendSUCToMUCMsg::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingOrNoFromIsError)) return;
  // Success is all this answer tells: nothing in its content is read, so the result is null.
  SetResult(REQUEST_OK, nullptr, true);
}

void CIqMUCGetNewMsg::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingOrNoFromIsError)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    IqError(iq, proc);
    return;
  }
  NWOS_MUC_NewMsg* history = NWOS_MUC_NewMsg_New(1);
  if (history) {
    // historyCount is the number the server states, and msgCount below is the number of list
    // entries received. The two are read separately and are not checked against each other.
    history->roomId = ChildText(query, "roomid");
    if (XmlNode* count = xml_GetChild(query, "muc-history"))
      history->historyCount = NumberOf(xml_GetAttr(count, "count"));
    XmlNode* list = xml_GetChild(query, "list");
    if (list && list->child_count > 0) {
      history->msgs = NWOS_MUC_GroupChatInfo_New(static_cast<uint32_t>(list->child_count));
      if (history->msgs) {
        // Every child is counted, including those AnalyzeMUCMsgXmlNode refuses. A list of five
        // with one subject change gives msgCount 5, and that entry stays as it was allocated, so
        // users of the array must accept blank entries.
        history->msgCount = static_cast<uint32_t>(list->child_count);
        for (int32_t i = 0; i < list->child_count; ++i)
          AnalyzeMUCMsgXmlNode(proc, list->children[i], &history->msgs[i]);
      }
    }
  }
  SetResult(REQUEST_OK, history ? new CParam_NWOS_MUC_GroupChatInfo(history) : nullptr, true);
}

void CIqMUCCheckNewMsg::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingOrNoFromIsError)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    IqError(iq, proc);
    return;
  }
  NOWS_MUC_NewMsgInfos* infos = NOWS_MUC_NewMsgInfos_New(1);
  XmlNode* list = xml_GetChild(query, "list");
  // A missing or empty list is no error: the result is then reported without any room entries.
  if (infos && list && list->child_count > 0) {
    infos->pNewMsgInfo = NOWS_MUC_NewMsgInfo_New(static_cast<uint32_t>(list->child_count));
    // The entries that stand after the rooms read stay zeroed and are counted out.
    uint32_t read = 0;
    for (int32_t i = 0; infos->pNewMsgInfo && i < list->child_count; ++i) {
      XmlNode* room = list->children[i];
      if (!NodeNamed(room, "room")) continue;
      // The entry is taken only after the name test, so foreign elements use up no place: with a
      // room, another element and a room, entries 0 and 1 are filled and the count is 2.
      NOWS_MUC_NewMsgInfo& entry = infos->pNewMsgInfo[read++];
      entry.pszRoomJID = readers::OwnedDecoded(xml_GetAttr(room, "id"));
      entry.nNewMsgNum = NumberOf(xml_GetAttr(room, "num"));
      if (XmlNode* message = xml_GetChild(room, "message")) {
        // The record is made before the message is checked, so a pointer that is not null does not
        // prove that a message was read. If the allocation fails, the reader gets null and returns
        // at once.
        entry.pGroupChatInfo = NWOS_MUC_GroupChatInfo_New(1);
        AnalyzeMUCMsgXmlNode(proc, message, entry.pGroupChatInfo);
      }
    }
    infos->nNewMsgInfoNum = read;
  }
  SetResult(REQUEST_OK, infos ? new CParam_NOWS_MUC_NewMsgInfos(infos) : nullptr, true);
}

}  // namespace wirelane
