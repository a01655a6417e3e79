// Readers of the answers to the offline-message, token, vCard and SMS requests.
#include <strings.h>

#include <cstring>

#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "stanza/RequestClasses.h"
#include "core/readers/MessageReaders.h"
#include "stanza/AnswerGate.h"
#include "core/readers/ReaderText.h"
#include "records/types/ImageDecode.h"
#include "stanza/ReaderText.h"

namespace wirelane {
namespace {

constexpr const char* kOfflineNode = "http://jabber.org/protocol/offline";

// A missing query and a query for another node both give null, so callers need just one check.
XmlNode* OfflineQuery(XmlNode* iq) {
  XmlNode* query = xml_GetChild(iq, "query");
  return AttrEquals(query, "node", kOfflineNode) ? query : nullptr;
}

// The token text (narrow, as the server sent it) as a new wide text.
WCHAR* TokenText(const char* text) {
  // A token of 3 bytes gets room for 10 wide characters. The first one is cleared before the
  // conversion, so the text is a valid empty string if nothing is written. The caller stores the
  // block in its record.
  const size_t chars = 2 * std::strlen(text) + 4;
  auto* wide = static_cast<WCHAR*>(NWO_alloc(static_cast<uint32_t>(chars * sizeof(WCHAR))));
  if (wide) {
    wide[0] = 0;
    PALA_MB2WC(wide, text, static_cast<INT>(chars));
  }
  return wide;
}

// Both token readers: a query with a token text is required.
NWOS_TokenInfo* ReadToken(CRequest& request, XmlNode* iq, CNetworkProc* proc, XmlNode** query) {
  // Null tells the caller to return at once, because the answer was not admitted or has been dealt
  // with here: a missing token goes to IqError, and a failed allocation completes the request
  // without a record. On success the request is still open, so that the caller can add its own
  // fields before completing it.
  if (!AdmitAnswer(request, iq, proc, AnswerGate::MissingIsError)) return nullptr;
  *query = xml_GetChild(iq, "query");
  XmlNode* token = *query ? xml_GetChild(*query, "token") : nullptr;
  if (!token || !token->text) {
    request.IqError(iq, proc);
    return nullptr;
  }
  NWOS_TokenInfo* info = NWOS_TokenInfo_New(1);
  if (info) info->pszToken = TokenText(token->text);
  if (!info) request.SetResult(REQUEST_OK, nullptr, true);
  return info;
}

template <size_t N> void ChildInto(WCHAR (&out)[N], XmlNode* parent, const char* child) {
  XmlNode* node = xml_GetChild(parent, child);
  readers::FitDecoded(out, node ? node->text : nullptr);
}

}  // namespace

void CIqGetOfflineNum::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingLeavesAlone)) return;
  XmlNode* query = OfflineQuery(iq);
  XmlNode* form = query ? xml_GetChild(query, "x") : nullptr;
  if (!form) {
    IqError(iq, proc);
    return;
  }
  // The count sits in a data form, as the value of the field whose var is "number_of_messages".
  // Fields without a value element are passed over.
  for (int32_t i = 0; i < form->child_count; ++i) {
    XmlNode* field = form->children[i];
    if (!AttrEquals(field, "var", "number_of_messages")) continue;
    XmlNode* value = xml_GetChild(field, "value");
    if (!value) continue;
    if (!value->text) {
      // An empty count completes without a record; a later field may still give one.
      SetResult(REQUEST_OK, nullptr, true);
      continue;
    }
    // The count is handed on as text, not as a number. Returning here makes the first field with a
    // text decide.
    SetResult(REQUEST_OK, new CParam_String(value->text), true);
    return;
  }
}

void CIqGetOfflineHead::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingLeavesAlone)) return;
  XmlNode* query = OfflineQuery(iq);
  // The items are matched against the user's own JID, which only this process type with its log-in
  // information can give. Without it the answer is treated like a malformed one.
  auto* eim = dynamic_cast<CEIMNetworkProc*>(proc);
  if (!query || !eim || !eim->GetLoginInfo()) {
    IqError(iq, proc);
    return;
  }
  NWOS_Offline_Head* heads = NWOS_Offline_Head_New(1);
  if (heads && query->child_count > 0) {
    // There is room for every child, while read counts only the accepted ones. Of 5 items with 2
    // for another JID, the first 3 entries are filled and nHeadListNum is 3.
    heads->pHeadList = NWOS_Offline_HeadInfo_New(static_cast<uint32_t>(query->child_count));
    const std::string jid = eim->UserJidUtf8();
    const char* me = jid.c_str();
    uint32_t read = 0;
    for (int32_t i = 0; heads->pHeadList && i < query->child_count; ++i) {
      XmlNode* item = query->children[i];
      const char* node = xml_GetAttr(item, "node");
      const char* name = xml_GetAttr(item, "name");
      const char* id = xml_GetAttr(item, "id");
      if (!NodeNamed(item, "item") || !AttrEquals(item, "jid", me) || !node || !name || !id) continue;
      NWOS_Offline_HeadInfo& head = heads->pHeadList[read++];
      CopyNarrow(head.szId, id);
      // A name with a slash is split at the first one: for "a@b/pc", the resource field gets "pc".
      // A name without a slash goes whole into szFrom.
      if (const char* slash = std::strchr(name, '/')) {
        CopyBare(head.szFrom, name);
        CopyNarrow(head.szFromResource, slash + 1);
      } else {
        CopyNarrow(head.szFrom, name);
      }
      // The time of the message comes from the node attribute, so an item without one was skipped
      // above.
      head.llStamp = readers::IsoTime(node);
    }
    heads->nHeadListNum = read;
  }
  SetResult(REQUEST_OK, heads ? new CParam_OfflineHead(heads) : nullptr, true);
}

void CIqGetOfflineMsgList::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingLeavesAlone)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* action = query ? xml_GetChild(query, "action") : nullptr;
  XmlNode* list = query ? xml_GetChild(query, "list") : nullptr;
  // The namespace, the action type and the list must all be right before anything is allocated.
  if (!AttrEquals(query, "xmlns", "eicms:offline") || !AttrEquals(action, "type", "poll_list") || !list) {
    IqError(iq, proc);
    return;
  }
  NWOS_Offline_SUCInfoList* messages = NWOS_Offline_SUCInfoList_New(1);
  if (messages) ENR_ParseOfflineMsgofSUC(messages, list);
  SetResult(REQUEST_OK, messages ? new CParam_OfflineMsgList(messages) : nullptr, true);
}

void CIqGetToken::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = nullptr;
  NWOS_TokenInfo* info = ReadToken(*this, iq, proc, &query);
  if (!info) return;
  // ReadToken has already made sure that the query and its token exist.
  info->nTtl = NumberOf(xml_GetChildAttr(query, "token", "ttl"));
  SetResult(REQUEST_OK, new CParam_TokenInfo(info), true);
}

void CIqGetCloudMessageToken::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = nullptr;
  NWOS_TokenInfo* info = ReadToken(*this, iq, proc, &query);
  if (!info) return;
  info->nTtl = 0;
  XmlNode* url = xml_GetChild(query, "url");
  // The address is optional; without it the token is still delivered.
  if (url && url->text) info->pszUrl = TokenText(url->text);
  SetResult(REQUEST_OK, new CParam_TokenInfo(info), true);
}

void CIqGetvCard::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* card = xml_GetChild(iq, "vCard");
  // This check comes before the gate, unlike in the other readers here, so an answer without a
  // vCard goes to IqError whatever its type.
  if (!AttrEquals(card, "xmlns", "vcard-temp")) {
    IqError(iq, proc);
    return;
  }
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingIsError)) return;
  NWOS_vCard_Info* info = NWOS_vCard_Info_New(1);
  if (!info) {
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  if (const char* from = xml_GetAttr(iq, "from")) {
    // A nonzero result means the JID could not be stripped; the sender's address is then kept as
    // it came.
    if (PALA_StripJidW1(from, info->szJid, static_cast<INT>(std::size(info->szJid))) != 0) CopyNarrow(info->szJid, from);
  }
  ChildInto(info->szFullName, card, "FN");
  ChildInto(info->szNickName, card, "NICKNAME");
  XmlNode* gender = xml_GetChild(card, "GENDER");
  CopyNarrow(info->szGender, gender ? gender->text : nullptr);
  // The kinds are tested independently, so one TEL marked both CELL and VOICE fills both fields.
  // When two TEL elements have the same kind, the later number is written over the earlier one.
  for (int32_t i = 0; i < card->child_count; ++i) {
    XmlNode* tel = card->children[i];
    if (!NodeNamedNoCase(tel, "TEL")) continue;
    // The kind is an empty element beside the number, as in every vCard.
    if (xml_GetChild(tel, "CELL")) ChildInto(info->szCell, tel, "NUMBER");
    if (xml_GetChild(tel, "EXT")) ChildInto(info->szExt, tel, "NUMBER");
    if (xml_GetChild(tel, "VOICE")) ChildInto(info->szVoice, tel, "NUMBER");
  }
  if (XmlNode* email = xml_GetChild(card, "EMAIL")) ChildInto(info->szEmail, email, "USERID");
  XmlNode* remark = xml_GetChild(card, "REMARK");
  info->pRemark = remark ? readers::OwnedDecoded(remark->text) : nullptr;
  if (XmlNode* photo = xml_GetChild(card, "PHOTO")) {
    ChildInto(info->szPhotoType, photo, "TYPE");
    XmlNode* binval = xml_GetChild(photo, "BINVAL");
    records::DecodeBase64Block(binval ? binval->text : nullptr, &info->cPhoto_Buffer, &info->nPhotoLength);
  }
  SetResult(REQUEST_OK, new CParam_vCardInfo(info), true);
}

void CIqSendSMS::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingIsError)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* action = query ? xml_GetChild(query, "action") : nullptr;
  XmlNode* answer = query ? xml_GetChild(query, "return") : nullptr;
  if (!AttrEquals(query, "xmlns", "eicms:sms") || !AttrEquals(action, "type", "mt") || !answer || !answer->text) {
    IqError(iq, proc);
    return;
  }
  // Cleared first, so the text is empty rather than undefined if the conversion writes nothing.
  WCHAR text[1000] = {};
  PALA_MB2WC(text, answer->text, static_cast<INT>(std::size(text)));
  SetResult(REQUEST_OK, new CParam_WString(text), true);
}

}  // namespace wirelane
