// The answers with an acknowledgement-board notice and its replies, users' signatures, a
// company's mobile-push setting and users' presence.
#include <cstring>
#include <string>

#include "core/dispatch/Carriers.h"
#include "stanza/RequestClasses.h"
#include "core/util/NetworkUtil.h"
#include "records/NWOS.h"
#include "stanza/AnswerGate.h"
#include "stanza/AnswerText.h"

namespace wirelane {
namespace {

// Each reader in these answers calls this first and returns at once on false, so a refused answer
// never reaches the parsing code.
bool AcceptResult(CRequest& request, XmlNode* iq, CNetworkProc* proc) {
  return AdmitAnswer(request, iq, proc, AnswerGate::MissingLeavesAlone);
}

// The query of an answer whose namespace is `xmlns` (any namespace when null, but one
// must be there); null after handing the answer to the error reader.
XmlNode* QueryOf(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* xmlns) {
  XmlNode* query = xml_GetChild(iq, "query");
  const char* found = xml_GetAttr(query, "xmlns");
  // The null test on the attribute has to come before strcmp, which must not be given a null
  // pointer. A mismatch is passed to IqError here, so a caller that gets null only returns and
  // sets no result of its own.
  if (!found || (xmlns && std::strcmp(found, xmlns) != 0)) {
    request.IqError(iq, proc);
    return nullptr;
  }
  return query;
}

// The payload of a notice or a reply: its form, room, subject, body, face and font.
struct Payload {
  // The pointers refer to fields of a record that the caller holds, so ReadPayload writes straight
  // into it. That lets one reader serve both the board and its replies, whose records are of
  // different types.
  uint8_t* form;
  WCHAR* room;
  // Counted in characters, not bytes; the callers pass std::size of the room array.
  size_t roomChars;
  WCHAR** subject;
  WCHAR** body;
  uint8_t* face;
  NWOS_FontInfo* font;
};

void ReadPayload(XmlNode* payload, const Payload& out) {
  if (!payload) return;
  if (XmlNode* form = xml_GetChild(payload, "form")) {
    // The words chat, multi and muc become 1, 2 and 3; another word leaves the byte as the record
    // had it. The room id is read for muc alone.
    const char* kind = TextOf(form);
    if (std::strcmp(kind, "chat") == 0) {
      *out.form = 1;
    } else if (std::strcmp(kind, "multi") == 0) {
      *out.form = 2;
    } else if (std::strcmp(kind, "muc") == 0) {
      *out.form = 3;
      NarrowIntoFixed(out.room, out.roomChars, xml_GetAttr(form, "roomid"));
    }
  }
  *out.subject = DecodedText(ChildText(payload, "subject"));
  XmlNode* body = xml_GetChild(payload, "body");
  // A missing or empty body ends the reading here: the subject is already stored, while body, face
  // and font stay as they were in the new record.
  if (!body || !body->text || !*body->text) return;
  *out.body = DecodedText(body->text);
  *out.face = static_cast<uint8_t>(xml_GetAttrIntValue(body, "face", 0));
  const char* font = xml_GetAttr(body, "font");
  // A body that names a font clears the default flag and has the text parsed into the struct; a
  // missing or empty font attribute sets the flag to 1 instead.
  if (font && *font) {
    out.font->nDefaultFont = 0;
    APF_Font_UTF8ToStruct(font, out.font);
  } else {
    out.font->nDefaultFont = 1;
  }
}

void ReadAddressees(XmlNode* to, NWOS_TosInfo* tos) {
  if (!to) return;
  // With company "1" the flag stands in for the four lists, which are then not read. The none list
  // and the buddy entries below are read in both cases.
  if (std::strcmp(TextOf(xml_GetChild(to, "company")), "1") == 0) {
    tos->stLocalTos.nCompany = 1;
  } else {
    tos->stLocalTos.cDepts = NarrowOwnedText(ChildText(to, "depts"));
    tos->stLocalTos.cTitles = NarrowOwnedText(ChildText(to, "titles"));
    tos->stLocalTos.cGroups = NarrowOwnedText(ChildText(to, "groups"));
    tos->stLocalTos.cUsers = NarrowOwnedText(ChildText(to, "users"));
  }
  tos->cTo_none = NarrowOwnedText(ChildText(to, "none"));
  if (to->child_count <= 0) return;
  // The child count is an upper bound, because the lists above are children of the same element.
  // With depts, users and two buddy children, four entries are allocated and nToBudListNum ends at
  // 2.
  tos->pToBudList = NWOS_BuddyTosInfo_New(static_cast<uint32_t>(to->child_count));
  if (!tos->pToBudList) return;
  for (int32_t i = 0; i < to->child_count; ++i) {
    XmlNode* buddy = to->children[i];
    if (!NodeNamedNoCase(buddy, "buddy")) continue;
    NWOS_BuddyTosInfo& entry = tos->pToBudList[tos->nToBudListNum++];
    entry.cBudID = xml_DupAttrStringW(buddy, "id", 0);
    entry.cDepts = NarrowOwnedText(ChildText(buddy, "depts"));
    entry.cTitles = NarrowOwnedText(ChildText(buddy, "titles"));
    entry.cUsers = NarrowOwnedText(ChildText(buddy, "users"));
  }
}

// A template because two request classes share the same answer format; it needs nothing from them
// beyond what AcceptResult, QueryOf and SetResult use.
template <class Status> void ReadPresence(Status& request, XmlNode* iq, CNetworkProc* proc) {
  if (!AcceptResult(request, iq, proc)) return;
  XmlNode* query = QueryOf(request, iq, proc, "eicms:presence");
  if (!query) return;
  NWOS_UsersStatus* users = NWOS_UsersStatus_New(1);
  if (!users) return;
  if (query->child_count > 0) users->status = NWOS_UserStatus_New(static_cast<uint32_t>(query->child_count));
  // If the array is missing, through an empty query or a failed allocation, the loop is skipped
  // and the answer is still delivered with no entries.
  for (int32_t i = 0; users->status && i < query->child_count; ++i) {
    XmlNode* status = query->children[i];
    if (!NodeNamedNoCase(status, "status")) continue;
    NWOS_UserStatus& entry = users->status[users->nStatusNum++];
    if (const char* user = xml_GetAttr(status, "user")) {
      const std::string jid(user);
      // The split is at the first slash: "anna/pc/2" gives the id "anna" and the resource "pc/2".
      // Without a slash, find returns npos, substr then takes the whole string, and the resource
      // is left alone.
      const size_t slash = jid.find('/');
      CopyDecoded(entry.szJid, jid.substr(0, slash).c_str());
      if (slash != std::string::npos) CopyDecoded(entry.szResource, jid.substr(slash + 1).c_str());
    }
    // The type "available" wins over an id attribute and gives 1. For other types the id decides,
    // and 1 is also the value when there is no id.
    if (AttrEquals(status, "type", "available"))
      entry.nStatus = 1;
    else
      entry.nStatus = xml_GetAttrIntValue(status, "id", 1);
    entry.cDisplayStatus = DecodedText(status->text);
    entry.cLoginModel = DecodedText(xml_GetAttr(status, "model"));
    entry.llStamp = IsoTimeOf(xml_GetAttr(status, "stamp"));
  }
  request.SetResult(REQUEST_OK, new CParam_UsersStatus(users), true);
}

}  // namespace

void CIqGetAckBoard::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AcceptResult(*this, iq, proc)) return;
  // The null namespace accepts whichever one the query carries, unlike the other readers here,
  // which insist on their own.
  XmlNode* query = QueryOf(*this, iq, proc, nullptr);
  if (!query) return;
  NWOS_ExtMsg_ACKBoardInfo* board = NWOS_ExtMsg_ACKBoardInfo_New(1);
  if (!board) return;
  if (XmlNode* notice = xml_GetChild(query, "require-msg")) {
    board->llStamp = IsoTimeOf(ChildText(notice, "stamp"));
    CopyNarrow(board->szMid, ChildText(notice, "mid"));
    ReadPayload(xml_GetChild(notice, "payload"),
                {&board->byForm, board->szRoomId, std::size(board->szRoomId), &board->cRequire_Subject,
                 &board->cRequire_Body, &board->byFace, &board->stFont});
    ReadAddressees(xml_GetChild(notice, "to"), &board->stTos);
  }
  XmlNode* replies = xml_GetChild(query, "revert-list");
  if (replies && replies->child_count > 0) {
    board->pReplayItems = NWOS_ExtMsg_ReplayInfo_New(static_cast<uint32_t>(replies->child_count));
    // The count is set only once the array exists, so after a failed allocation the loop below
    // does not run and the board goes out without replies.
    if (board->pReplayItems) board->nReplayItemsNum = static_cast<uint32_t>(replies->child_count);
    for (uint32_t i = 0; i < board->nReplayItemsNum; ++i) {
      // Children are not filtered by name here, so reply i always lands in entry i and the count
      // equals the number of children.
      XmlNode* reply = replies->children[i];
      NWOS_ExtMsg_ReplayInfo& entry = board->pReplayItems[i];
      entry.llStamp = IsoTimeOf(ChildText(reply, "stamp"));
      CopyNarrow(entry.szMid, ChildText(reply, "mid"));
      if (XmlNode* from = xml_GetChild(reply, "from")) {
        CopyNarrow(entry.szFrom, from->text);
        CopyNarrow(entry.szFromName, xml_GetAttr(from, "name"));
      }
      ReadPayload(xml_GetChild(reply, "payload"), {&entry.byForm, entry.szRoomId, std::size(entry.szRoomId),
                                                   &entry.cSubject, &entry.cBody, &entry.byFace, &entry.stFont});
    }
  }
  SetResult(REQUEST_OK, new CParam_ACKBoardMsg(board), true);
}

void CIqGetSign::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AcceptResult(*this, iq, proc)) return;
  XmlNode* query = QueryOf(*this, iq, proc, "eicms:u_sign");
  if (!query) return;
  NWOS_UserSign* signs = NWOS_UserSign_New(1);
  if (!signs) return;
  if (query->child_count > 0) signs->pSigns = NWOS_UserSignInfo_New(static_cast<uint32_t>(query->child_count));
  for (int32_t i = 0; signs->pSigns && i < query->child_count; ++i) {
    XmlNode* user = query->children[i];
    // Other elements are skipped without using up an entry, so the signatures stay contiguous and
    // nSignsNum counts just the "u" children.
    if (!NodeNamedNoCase(user, "u")) continue;
    NWOS_UserSignInfo& entry = signs->pSigns[signs->nSignsNum++];
    CopyDecoded(entry.szUserId, xml_GetAttr(user, "i"));
    entry.pszSign = DecodedText(user->text);
  }
  SetResult(REQUEST_OK, new CParam_UserSign(signs), true);
}

void CIqGetMobliePush::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AcceptResult(*this, iq, proc)) return;
  XmlNode* query = QueryOf(*this, iq, proc, "eicms:mobile_push");
  if (!query) return;
  // Only an answer whose action is of type "poll" holds the setting; another type goes to the
  // error reader and produces no result.
  if (!AttrEquals(xml_GetChild(query, "action"), "type", "poll")) {
    IqError(iq, proc);
    return;
  }
  WCHAR* ids = DecodedText(ChildText(query, "ids"));
  // An answer without ids is still a success and carries a null parameter. The decoded text
  // belongs to this method, which releases it after the result is set.
  SetResult(REQUEST_OK, ids ? new CParam_WString(ids) : nullptr, true);
  NWO_free(ids);
}

void CIqGetUsersStatus::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadPresence(*this, iq, proc); }

void CIqGetUsersStatusMulti::IqResult(XmlNode* iq, CNetworkProc* proc) { ReadPresence(*this, iq, proc); }

}  // namespace wirelane
