// The friend answers, the pushed friend events and the friend part of sync answers.
#include "stanza/FriendResults.h"

#include <cstring>
#include <string>

#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "stanza/RequestClasses.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"
#include "records/types/ImageDecode.h"
#include "stanza/AnswerText.h"

namespace wirelane {
namespace {

// One row links the name of an error condition to the result code reported for it. The order of
// the rows matters when CFriendRequest::IqError probes the children of an error element: if
// several known conditions are present, the earliest row wins. An error holding both
// friend-already and user-not-exist gives 708, not 703.
struct FriendCondition {
  const char* name;
  int32_t code;
};

// Looked up in this order.
constexpr FriendCondition kFriendConditions[] = {
    {"friend-none", 700},
    {"user-not-exist", 708},
    {"illegal-operation", 709},
    {"friend-user-stop", 701},
    {"friend-not-allow", 702},
    {"friend-already", 703},
    {"friend-confirmation", 704},
    {"friend-request-timeout", 705},
    {"friend-request-not-find", 706},
    {"friend-request-rejected", 707},
    {"friend-over-limit", 710},
    {"invitee-friend-over-limit", 711},
    {"not-allow-add-colleague", 712},
};

// Replaces an owned text, releasing the one it held.
void Replace(WCHAR*& member, WCHAR* text) {
  // The old text goes first, so text must be a separate allocation; passing the pointer already
  // held would leave the member dangling. A null text simply clears the member.
  NWO_free(member);
  member = text;
}

// The copy is made before Replace releases the old text, and the member then owns it. Every caller
// here relies on the default mode of 1.
void ReplaceChildText(WCHAR*& member, XmlNode* node, const char* child, int mode = 1) {
  Replace(member, xml_DupChildTextW(node, child, mode));
}

// The type is replaced even when the element carries no data. Missing or empty data skips the
// decoding, so the bytes the image already held are not touched here.
void ReadImage(NWOS_ImageBuffer2& image, XmlNode* element, const char* typeChild, const char* dataChild) {
  Replace(image.pstrType, xml_DupChildTextW(element, typeChild, 0));
  const char* data = ChildText(element, dataChild);
  if (data && *data) NWOS_ImageBuffer2_DecodeFromBase64(data, &image);
}

// A user of a list, a sync element or an accepted request: attributes i, n, m, c, status.
void ReadFriendUser(NWOS_FriendUserInfo& user, XmlNode* element) {
  Replace(user.uid, xml_DupAttrStringW(element, "i", 1));
  Replace(user.name, xml_DupAttrStringW(element, "n", 1));
  Replace(user.mobile, xml_DupAttrStringW(element, "m", 1));
  Replace(user.cid, xml_DupAttrStringW(element, "c", 1));
  user.nStatus = xml_GetAttrIntValue(element, "status", 0);
}

// The list and blacklist answers, which differ only in namespace and log texts.
void ReadFriendList(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* xmlns, bool list) {
  // Three checks come before any record is built: the query, its namespace and an action type of
  // poll. Failing one hands the whole answer to IqError and stops, so the request is not settled
  // again further down.
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    request.IqError(iq, proc);
    return;
  }
  const char* found = xml_GetAttr(query, "xmlns");
  if (!found || std::strcmp(found, xmlns) != 0) {
    // Only the friend list logs a foreign namespace, because the wording names that list; the
    // blacklist goes to IqError silently.
    if (list) WL_LOG("client_debug", "the xmlns is %s, not eicms:friend:list", found ? found : "");
    request.IqError(iq, proc);
    return;
  }
  const char* action = xml_GetChildAttr(query, "action", "type");
  if (!action || std::strcmp(action, "poll") != 0) {
    WL_LOG("client_debug", "action type is %s but not poll", action ? action : "");
    request.IqError(iq, proc);
    return;
  }
  NWOS_FriendUsers* users = NWOS_FriendUsers_New(1);
  if (!users) return;
  users->version = xml_DupChildTextW(query, "version", 0);
  XmlNode* entries = xml_GetChild(query, "list");
  // A missing or empty list is still a success. The result then carries the version and no
  // friends, so its consumers must accept a count of zero.
  if (!entries) {
    WL_LOG("client_debug", list ? "the eicms:friend:list has no list data." : "Friend list not found");
  } else if (entries->child_count <= 0) {
    WL_LOG("client_debug", "List child numb is 0");
  } else {
    // The count is set only once the array exists, so nFriendsNum does not promise entries that
    // were never allocated. Each child of the list becomes one user whatever its element name;
    // five children give five records.
    users->friends = NWOS_FriendUserInfo_New(static_cast<uint32_t>(entries->child_count));
    if (users->friends) {
      users->nFriendsNum = static_cast<uint32_t>(entries->child_count);
      for (int32_t i = 0; i < entries->child_count; ++i) ReadFriendUser(users->friends[i], entries->children[i]);
    }
  }
  // The carrier takes over the users record; nothing here frees it afterwards.
  request.SetResult(REQUEST_OK, new CParam_NWOS_FriendUsers(users), true);
}

// The query of a poll answer of that namespace; null after handing the answer to the error
// reader.
XmlNode* PollQuery(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* xmlns) {
  XmlNode* query = xml_GetChild(iq, "query");
  if (!AttrEquals(query, "xmlns", xmlns)) {
    // Callers return at once on null. The answer has already gone to the error reader by then, and
    // a further SetResult would settle the request twice.
    request.IqError(iq, proc);
    return nullptr;
  }
  return query;
}

// The event is released as soon as the callback handler returns, through the operations of its own
// record type, so a caller must not touch it after this call. A null proc is only logged; the
// event is dispatched all the same.
template <class Record> void Deliver(CNetworkProc* proc, int32_t kind, Record* event) {
  if (!proc) WL_LOG("es2client", "ntProc is null");
  APF_CallbackHandler(proc, kind, 0, nullptr, event, nullptr);
  records::RecordOps<Record>::Free(event);
}

// The version members of an add, remove or user sync element.
void ReadSyncVersion(XmlNode* element, NWOS_SyncInfo* sync) {
  // The prev attribute goes to preVersion and the element's own text to version. Both replace what
  // an earlier element of the same sync answer left.
  XmlNode* version = xml_GetChild(element, "version");
  Replace(sync->preVersion, xml_DupAttrStringW(version, "prev", 0));
  Replace(sync->version, xml_DupTextW(version, 0));
}

// Releases the texts inside each user, then the array, then resets pointer and count together. The
// pointer is tested in the loop condition, so a count without an array is never used as an index.
void ReleaseUpdatedUsers(NWOS_SyncInfo* sync) {
  for (uint32_t i = 0; sync->friendUpdatedUsers && i < sync->nFriendUpdatedUsersNum; ++i)
    NWOS_FriendUserInfo_FreeMember(&sync->friendUpdatedUsers[i]);
  NWO_free(sync->friendUpdatedUsers);
  sync->friendUpdatedUsers = nullptr;
  sync->nFriendUpdatedUsersNum = 0;
}

// Reads the user child, whose text is the JID. The add element uses a u child with attributes
// instead, yet both write friendName, so the element read last decides it.
void ReadSyncUser(XmlNode* element, NWOS_SyncInfo* sync) {
  XmlNode* user = xml_GetChild(element, "user");
  Replace(sync->friendName, xml_DupAttrStringW(user, "name", 1));
  Replace(sync->friendJID, xml_DupTextW(user, 0));
}

}  // namespace

// The match is exact and case-sensitive: friend-over-limit gives 710, Friend-Over-Limit gives 0.
// No row has the code 0, so callers can use it to tell an unknown name.
int32_t FriendErrorCode(const char* condition) {
  if (!condition) return 0;
  for (const FriendCondition& c : kFriendConditions)
    if (std::strcmp(condition, c.name) == 0) return c.code;
  return 0;
}

void CFriendRequest::IqError(XmlNode* iq, CNetworkProc* proc) {
  // An error inside the query takes precedence over one placed directly under the iq.
  XmlNode* error = xml_GetChild(xml_GetChild(iq, "query"), "error");
  if (!error) error = xml_GetChild(iq, "error");
  if (!error) {
    SetResult(REQUEST_NO_ERROR_INFO, nullptr, true);
    return;
  }
  XmlNode* condition = nullptr;
  // Once a condition node is found, its name alone decides. A name such as friend-already gives
  // 703; one not in the table gives REQUEST_NO_ERROR_INFO, without trying the children below or
  // the base class.
  if (NWO_FindStanzaErrorNode(error, &condition)) {
    const int32_t code = FriendErrorCode(condition->name);
    SetResult(code ? code : REQUEST_NO_ERROR_INFO, nullptr, true);
    return;
  }
  // Reached only when no condition node was found. The table names are then tried as direct
  // children of the error, and the base class gets the answer if none is there.
  for (const FriendCondition& c : kFriendConditions) {
    if (xml_GetChild(error, c.name)) {
      SetResult(c.code, nullptr, true);
      return;
    }
  }
  CRequest::IqError(iq, proc);
}

void CFriendSearceIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    IqError(iq, proc);
    return;
  }
  // Only the presence of the action type is checked here, neither its value nor the namespace of
  // the query.
  if (!xml_GetChildAttr(query, "action", "type")) {
    WL_LOG("es2client", "action type is missed");
    IqError(iq, proc);
    return;
  }
  XmlNode* user = xml_GetChild(query, "user");
  // Finding nobody is a valid outcome: the result is REQUEST_OK with a null parameter, which the
  // receiver must tell apart from a filled one.
  if (!user) {
    WL_LOG("es2client", "Not found friend");
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  NWOS_FriendSearchResult* found = NWOS_FriendSearchResult_New(1);
  if (!found) {
    WL_LOG("es2client", "NWOS_FriendSearchResult alloc failed");
    IqError(iq, proc);
    return;
  }
  found->name = xml_DupAttrStringW(user, "name", 1);
  found->company_name = xml_DupAttrStringW(user, "company_name", 1);
  found->key_type = xml_DupAttrStringW(user, "key_type", 0);
  found->jid = xml_DupTextW(user, 0);
  SetResult(REQUEST_OK, new CParam_NWOS_FriendSearchResult(found), true);
}

void CFriendListPollIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadFriendList(*this, iq, proc, "eicms:friend:list", true);
}

// Shares its reader with the friend list; false selects the blacklist's log wording.
void CFriendBlacklistPollIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadFriendList(*this, iq, proc, "eicms:friend:blacklist", false);
}

void CFriendVCardPollIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = PollQuery(*this, iq, proc, "eicms:friend:vcard");
  if (!query) return;
  XmlNode* vcard = xml_GetChild(query, "vCard");
  // The right namespace without a vCard counts as a failed answer, unlike a search without a user,
  // which succeeds.
  if (!vcard) {
    WL_LOG("es2client", "vCard list not found");
    IqError(iq, proc);
    return;
  }
  NWOS_FriendVCard* card = NWOS_FriendVCard_New(1);
  if (!card) return;
  Friend_ParseVCardInfo(card, vcard);
  SetResult(REQUEST_OK, new CParam_NWOS_FriendVCard(card), true);
}

void CFriendCorpInfoPollIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = PollQuery(*this, iq, proc, "eicms:friend:corp_info");
  if (!query) return;
  NWOS_FriendCorpInfo* corp = NWOS_FriendCorpInfo_New(1);
  if (!corp) return;
  // The query itself serves as the company element, so id, code and addr are its direct children.
  // In a pushed request they sit under corp_info instead.
  Friend_ParseCorpInfo(corp, query);
  SetResult(REQUEST_OK, new CParam_NWOS_FriendCorpInfo(corp), true);
}

void CFriendSettingPollIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = PollQuery(*this, iq, proc, "eicms:friend:setting");
  if (!query) return;
  NWOS_FriendSettingInfo* setting = NWOS_FriendSettingInfo_New(1);
  if (!setting) return;
  // One element supplies both settings: its value is nCanFound and its by_mobile attribute is
  // nByMobile.
  setting->nCanFound = xml_GetChildIntValue(query, "can_found");
  setting->nByMobile = xml_GetChildAttrIntValue(query, "can_found", "by_mobile", 0);
  SetResult(REQUEST_OK, new CParam_NWOS_FriendSettingInfo(setting), true);
}

// Works on a newly made card as well as on the one embedded in a request event. Sections that are
// absent, such as org or EMAIL, leave their members as they were, and parsing goes on with the
// next section.
void Friend_ParseVCardInfo(NWOS_FriendVCard* card, XmlNode* vcard) {
  if (!card || !vcard) return;
  ReplaceChildText(card->jid, vcard, "id");
  ReplaceChildText(card->account, vcard, "account");
  ReplaceChildText(card->name, vcard, "FN");
  ReplaceChildText(card->gender, vcard, "GENDER");
  if (XmlNode* org = xml_GetChild(vcard, "org")) {
    ReplaceChildText(card->c_name, org, "name");
    ReplaceChildText(card->d_name, org, "dept");
    const char* title = ChildText(org, "title");
    // The literal text undefined counts as no title: it stores null, while a title such as Manager
    // is copied.
    Replace(card->title, title && std::strcmp(title, "undefined") != 0 ? xml_DupChildTextW(org, "title", 1) : nullptr);
  } else {
    WL_LOG("client_debug", "org node not found");
  }
  for (int32_t i = 0; i < vcard->child_count; ++i) {
    XmlNode* tel = vcard->children[i];
    if (!NodeNamed(tel, "TEL")) continue;
    // The kind of a number is given by a marker child, tested in the order CELL, VOICE, EXT. A TEL
    // with both CELL and VOICE therefore fills only mobile, and a later TEL of the same kind
    // replaces the earlier number.
    if (xml_GetChild(tel, "CELL"))
      ReplaceChildText(card->mobile, tel, "NUMBER");
    else if (xml_GetChild(tel, "VOICE"))
      ReplaceChildText(card->telephone, tel, "NUMBER");
    else if (xml_GetChild(tel, "EXT"))
      ReplaceChildText(card->phone_ext, tel, "NUMBER");
    else
      WL_LOG("es2client", "Not valid tel type");
  }
  if (XmlNode* email = xml_GetChild(vcard, "EMAIL")) {
    card->nBinding = xml_GetChildAttrIntValue(email, "USERID", "binding", 0);
    ReplaceChildText(card->email, email, "USERID");
  } else {
    WL_LOG("es2client", "Not found EMAIL node");
  }
  if (XmlNode* photo = xml_GetChild(vcard, "PHOTO"))
    ReadImage(card->stPhoto, photo, "TYPE", "BINVAL");
  else
    WL_LOG("es2client", "Not found PHOTO node");
  ReplaceChildText(card->remark, vcard, "REMARK");
}

// Only id and code are read from the company element itself; the rest lies below addr. Without
// addr the function returns early with just those two updated.
void Friend_ParseCorpInfo(NWOS_FriendCorpInfo* corp, XmlNode* company) {
  if (!corp || !company) return;
  ReplaceChildText(corp->cid, company, "id");
  ReplaceChildText(corp->code, company, "code");
  XmlNode* addr = xml_GetChild(company, "addr");
  if (!addr) {
    WL_LOG("client_debug", "addr node not found");
    return;
  }
  if (XmlNode* name = xml_GetChild(addr, "name")) {
    ReplaceChildText(corp->full_name, name, "full");
    ReplaceChildText(corp->short_name, name, "short");
  } else {
    WL_LOG("es2client", "name node not found");
  }
  // The adr element holds the postal parts and sits inside addr, despite the similar names.
  if (XmlNode* adr = xml_GetChild(addr, "adr")) {
    ReplaceChildText(corp->street, adr, "street");
    ReplaceChildText(corp->locality, adr, "locality");
    ReplaceChildText(corp->region, adr, "region");
    ReplaceChildText(corp->pcode, adr, "pcode");
    ReplaceChildText(corp->ctry, adr, "ctry");
  }
  for (int32_t i = 0; i < addr->child_count; ++i) {
    XmlNode* tel = addr->children[i];
    if (!NodeNamed(tel, "tel")) continue;
    // Same rule as for cards, but the marker names are lower case here, and voice is tested before
    // fax.
    if (xml_GetChild(tel, "voice"))
      ReplaceChildText(corp->tel, tel, "number");
    else if (xml_GetChild(tel, "fax"))
      ReplaceChildText(corp->fax, tel, "number");
    else
      WL_LOG("es2client", "Not valid tel type");
  }
  ReplaceChildText(corp->url, addr, "url");
  if (XmlNode* logo = xml_GetChild(addr, "logo"))
    ReadImage(corp->stLogo, logo, "type", "binval");
  else
    WL_LOG("es2client", "Not found logo node");
  corp->nCert = xml_GetChildIntValue(addr, "cert");
}

// Sorts a push by its action type, fills a record of the matching type and passes it to Deliver. A
// push without a query, an action or a needed mid is logged and dropped.
void ENR_ProFriendEvent(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    WL_LOG("es2client", "query is not found");
    return;
  }
  const char* action = xml_GetChildAttr(query, "action", "type");
  if (!action || !*action) {
    WL_LOG("es2client", "action type is not found");
    return;
  }
  const std::string type(action);
  if (type == "request" || type == "accept_request") {
    const char* mid = ChildText(query, "mid");
    if (!mid || !*mid) {
      WL_LOG("es2client", "mid type is not found");
      return;
    }
    const char* stamp = ChildText(query, "stamp");
    if (type == "request") {
      NWOS_FriendRequestEvent* event = NWOS_FriendRequestEvent_New(1);
      if (!event) return;
      event->mid = NWO_utf8_to_oschar(mid, 0);
      // A missing user, vCard or corp_info is only logged. The event still goes out, so receivers
      // must expect a partly filled record.
      if (XmlNode* user = xml_GetChild(query, "user")) {
        if (XmlNode* vcard = xml_GetChild(user, "vCard"))
          Friend_ParseVCardInfo(&event->stVCard, vcard);
        else
          WL_LOG("es2client", "Not vCard info");
        if (XmlNode* corp = xml_GetChild(user, "corp_info"))
          Friend_ParseCorpInfo(&event->stCorpInfo, corp);
        else
          WL_LOG("es2client", "Not Corp info");
      } else {
        WL_LOG("es2client", "Not User node");
      }
      if (stamp && *stamp) event->llStamp = TextToInt64(stamp);
      event->desc = xml_DupChildTextW(query, "desc", 1);
      Deliver(proc, NW_MSG_FRIEND_REQUEST_EVENT, event);
      return;
    }
    NWOS_FriendRequestAcceptEvent* event = NWOS_FriendRequestAcceptEvent_New(1);
    if (!event) return;
    event->mid = NWO_utf8_to_oschar(mid, 0);
    if (XmlNode* user = xml_GetChild(query, "u")) {
      event->uid = xml_DupAttrStringW(user, "i", 0);
      event->user_name = xml_DupAttrStringW(user, "n", 1);
      event->mobile = xml_DupAttrStringW(user, "m", 1);
      event->cid = xml_DupAttrStringW(user, "c", 0);
      event->nStatus = xml_GetAttrIntValue(user, "status", 0);
    } else {
      WL_LOG("es2client", "user node is not found for accept_request");
    }
    if (stamp && *stamp) event->llStamp = TextToInt64(stamp);
    XmlNode* version = xml_GetChild(query, "version");
    event->preVersion = xml_DupAttrStringW(version, "prev", 0);
    event->version = xml_DupTextW(version, 0);
    Deliver(proc, NW_MSG_FRIEND_REQUEST_ACCEPT_EVENT, event);
    return;
  }
  // The three actions share one record, and the copied action text is what tells them apart for
  // the receiver. The ids are passed on as a single text, not split.
  if (type == "msg_received" || type == "poll_msg" || type == "delete_msg") {
    NWOS_FriendMesasgeActionEvent* event = NWOS_FriendMesasgeActionEvent_New(1);
    if (!event) return;
    event->action = NWO_utf8_to_oschar(action, 0);
    event->mids = xml_DupChildTextW(query, "ids", 0);
    Deliver(proc, NW_MSG_FRIEND_MESSAGE_EVENT, event);
    return;
  }
  WL_LOG("es2client", "Unsupport action %s", action);
}

// The type chooses which flag is set to 1 and which members are filled. Flags are not cleared
// here, so several elements of one answer add up in the same record. An unknown type returns -1
// with sync unchanged.
int32_t SYNC_FriendProcess(XmlNode* friendNode, NWOS_SyncInfo* sync) {
  if (!friendNode || !sync) return -1;
  const char* typeText = xml_GetAttr(friendNode, "type");
  if (!typeText) {
    WL_LOG("es2client", "Not found type for friend sync");
    return -1;
  }
  const std::string type(typeText);
  if (type == "event") {
    sync->nFriendEvent = 1;
    Replace(sync->friendSIDs, xml_DupChildTextW(friendNode, "ids", 0));
    return 0;
  }
  if (type == "add") {
    sync->nFriendAdd = 1;
    ReadSyncVersion(friendNode, sync);
    if (XmlNode* user = xml_GetChild(friendNode, "u")) {
      Replace(sync->friendUID, xml_DupAttrStringW(user, "i", 0));
      Replace(sync->friendName, xml_DupAttrStringW(user, "n", 1));
      Replace(sync->friendMobile, xml_DupAttrStringW(user, "m", 1));
      Replace(sync->friendCID, xml_DupAttrStringW(user, "c", 1));
      sync->nFriendStatus = xml_GetAttrIntValue(user, "status", 0);
    } else {
      WL_LOG("es2client", "Not u for friend sync add");
    }
    return 0;
  }
  // Both types carry the same content and differ only in the flag they raise.
  if (type == "remove" || type == "remove_me") {
    (type == "remove" ? sync->nFriendRemove : sync->nFriendRemoveMe) = 1;
    ReadSyncVersion(friendNode, sync);
    ReadSyncUser(friendNode, sync);
    return 0;
  }
  const bool stop = type == "user_stop";
  if (stop || type == "user_update" || type == "user_start") {
    (stop ? sync->nFriendUserStop : type == "user_update" ? sync->nFriendUserUpdate : sync->nFriendUserStart) = 1;
    ReadSyncVersion(friendNode, sync);
    XmlNode* users = xml_GetChild(friendNode, "users");
    // Without a users element the list of an earlier element stays; with an empty one it is
    // cleared.
    if (!users) {
      WL_LOG("es2client", "Users node is not found");
    } else if (users->child_count <= 0) {
      // The users of an earlier element go with their count.
      ReleaseUpdatedUsers(sync);
      WL_LOG("es2client", "Users node is empty");
    } else {
      NWOS_FriendUserInfo* list = NWOS_FriendUserInfo_New(static_cast<uint32_t>(users->child_count));
      // The new list is filled completely before the old one is released, so a failed allocation
      // leaves the earlier list and its count intact.
      if (list) {
        for (int32_t i = 0; i < users->child_count; ++i) {
          XmlNode* child = users->children[i];
          // Stopped users come as a JID text with a name attribute; updated and started users have
          // the attribute form that ReadFriendUser reads.
          if (stop) {
            list[i].jid = xml_DupTextW(child, 0);
            list[i].name = xml_DupAttrStringW(child, "name", 1);
          } else {
            ReadFriendUser(list[i], child);
          }
        }
        ReleaseUpdatedUsers(sync);
        sync->friendUpdatedUsers = list;
        sync->nFriendUpdatedUsersNum = static_cast<uint32_t>(users->child_count);
      }
    }
    ReadSyncUser(friendNode, sync);
    return 0;
  }
  return -1;
}

namespace {

struct FriendEventRegistration {
  FriendEventRegistration() { ENR_RegisterIqHandler("eicms:friend:event", &ENR_ProFriendEvent); }
};
// Exists for the side effect of its constructor, which runs during static initialization. Although
// nothing refers to it, removing it would leave eicms:friend:event without this handler.
const FriendEventRegistration g_friendEvents;

}  // namespace

}  // namespace wirelane
