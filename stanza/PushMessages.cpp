/*
 * Turns pushed eicms:msg stanzas into records and passes each on through Report. ENR_ProEicmsMsg
 * chooses by action and category: a receipt is read on the spot, while a delivery goes on to the
 * general, event or SMS reader, and the SMS reader chooses once more by the payload's type. A
 * reader that misses a required part returns without reporting; until then Owned holds the
 * unfinished record, and release() gives it up at the Report call. An SMS result is also
 * acknowledged to its sender, and that answer must be built while the record is still held.
 */
#include "stanza/PushMessages.h"

#include <cstring>
#include <string>

#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/NetworkProc.h"
#include "core/readers/MessageParts.h"
#include "core/readers/ReaderText.h"
#include "core/util/NetworkUtil.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "stanza/AppPayload.h"
#include "win32/textconv.h"

namespace wirelane {

using namespace readers;

// A null id counts as an empty one. One byte is kept back for the terminator, so at most 499 bytes
// are copied: a three-byte character starting at offset 498 would need offsets 498 to 500, so the
// copy then ends after 498 bytes.
void ENR_CopyIqId(char (&out)[500], const char* id) {
  const std::string_view text = Utf8Prefix(id ? id : "", sizeof out - 1);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
}

// Fills the addressees in two parts, the local lists and one entry for each buddy. With company at
// "1" the departments, titles, groups and users are not read at all, even if the element has them.
void ENR_ReadTos(const XmlNode* to, NWOS_TosInfo* tos, bool logOthers) {
  if (!to || !tos) return;
  NWOS_LocalTosInfo& local = tos->stLocalTos;
  if (Is(xml_GetChildText(to, "company"), "1")) {
    local.nCompany = 1;
  } else {
    local.cDepts = OwnedChildText(to, "depts");
    local.cTitles = OwnedChildText(to, "titles");
    local.cGroups = OwnedChildText(to, "groups");
    local.cUsers = OwnedChildText(to, "users");
  }
  tos->cTo_none = OwnedChildText(to, "none");
  if (to->child_count <= 0) return;
  // The array has room for every child because their kinds are not known yet, while nToBudListNum
  // counts the buddies alone. A "users" element followed by two buddies allocates three entries
  // and ends with a count of 2, so go by the count and not by the allocated size. If the
  // allocation fails the loop does not run and the count is not raised.
  tos->pToBudList = records::RecordOps<NWOS_BuddyTosInfo>::New(static_cast<uint32_t>(to->child_count));
  for (int32_t i = 0; tos->pToBudList && i < to->child_count; ++i) {
    const XmlNode* buddy = to->children[i];
    if (!IsNoCase(buddy->name, "buddy")) {
      if (logOthers) WL_LOG("client_debug", "not found buddy node");
      continue;
    }
    NWOS_BuddyTosInfo& entry = tos->pToBudList[tos->nToBudListNum++];
    entry.cBudID = OwnedDecoded(xml_GetAttr(buddy, "id"));
    entry.cDepts = OwnedChildText(buddy, "depts");
    entry.cTitles = OwnedChildText(buddy, "titles");
    entry.cUsers = OwnedChildText(buddy, "users");
  }
}

namespace {

// Gives 0 for a missing or unknown form. ENR_ExtMsg_ProGeneral drops a delivery whose own form
// gives 0, but a reverted message keeps the 0 in its record. Code 3 is the one that goes with a
// room id.
BYTE FormCode(const char* form) {
  if (Is(form, "chat")) return 1;
  if (Is(form, "multi")) return 2;
  if (Is(form, "muc")) return 3;
  return 0;
}

// The font of a general delivery's body: a non-empty attribute fills it, else it is the
// default one.
void ReadFont(const char* text, NWOS_FontInfo* font) {
  if (HasText(text)) {
    font->nDefaultFont = 0;
    APF_Font_UTF8ToStruct(text, font);
  } else {
    font->nDefaultFont = 1;
  }
}

// Reads the require-payload element into the record's separate Require fields, so the delivery's
// own subject, body and font stay untouched. Every part is optional here; nothing in it can make
// the delivery fail.
void ReadRevertedMessage(const XmlNode* require, NWOS_ExtMsg_ClientSendInfo* send) {
  send->llRequireStamp = IsoTime(xml_GetChildText(require, "stamp"));
  if (const char* mid = xml_GetChildText(require, "mid")) FitNarrow(send->szRequireMid, mid);
  const XmlNode* form = xml_GetChild(require, "form");
  send->byRequireForm = FormCode(form ? form->text : nullptr);
  // Code 3 can come only from the form's text, so form is not null inside this branch.
  if (send->byRequireForm == 3)
    if (const char* room = xml_GetAttr(form, "roomid")) FitNarrow(send->szRequireRoomId, room);
  send->cRequire_Subject = OwnedChildText(require, "subject");
  if (const XmlNode* body = xml_GetChild(require, "body")) {
    send->cRequire_Body = OwnedText(body);
    send->byRequireFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
    ReadFont(xml_GetAttr(body, "font"), &send->stRequireFont);
  }
}

// Collects the sender's values before it is settled which of two record types will take them. The
// text pointers are borrowed from the stanza's nodes, so a Sender is good only while the stanza
// lives.
struct Sender {
  const char* jid = nullptr;
  const char* name = nullptr;
  int32_t reliable = 0;
  const char* mid = nullptr;
  int64_t stamp = 0;
  const char* iqId = nullptr;
};

// Serves both the client message and the forward, which share this base. A null jid, mid or id
// skips its field, which then keeps what NewRecord gave it.
void FillBase(NWOS_MsgBaseInfo& base, const Sender& sender, const XmlNode* to) {
  if (sender.jid) FitNarrow(base.szFrom, sender.jid);
  FitDecoded(base.szFromName, sender.name);
  base.nReliable = sender.reliable;
  if (sender.mid) FitNarrow(base.szMid, sender.mid);
  base.llStamp = sender.stamp;
  if (sender.iqId) ENR_CopyIqId(base.szId, sender.iqId);
  ENR_ReadTos(to, &base.stTos, true);
}

}  // namespace

void ENR_ProEicmsMsg(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* category = xml_GetChildText(query, "category");
  const char* action = xml_GetChildAttr(query, "action", "type");
  if (!HasText(category) || !action) return;
  if (Is(action, "receive")) {
    NWOS_Msg_RecvInfo* receipt = NewRecord<NWOS_Msg_RecvInfo>();
    if (!receipt) return;
    FitDecoded(receipt->szMid, xml_GetChildText(query, "mid"));
    // The position in this table plus one is the reported category: "general" gives 1, "sms" gives
    // 3 and "sms-reply" gives 5. Reordering the names would change the codes. A category that is
    // not listed leaves nCategory as it was, and the receipt is still reported.
    static const char* const kCategories[] = {"general", "event", "sms", "smszf", "sms-reply"};
    for (int32_t i = 0; i < 5; ++i) {
      if (Is(category, kCategories[i])) receipt->nCategory = i + 1;
    }
    Report(proc, MSG_GENERAL_RECV, receipt);
  } else if (Is(action, "deliver")) {
    if (Is(category, "general")) {
      ENR_ExtMsg_ProGeneral(iq, proc);
    } else if (Is(category, "event")) {
      ENR_ExtMsg_ProEvent(iq, proc);
    } else if (Is(category, "sms") || Is(category, "smszf") || Is(category, "sms-reply")) {
      ENR_ExtMsg_ProSms(iq, proc);
    }
  }
}

// Reads the source, subject and body first, as all deliveries share them. A system text is
// reported from these alone; the client path goes on to need a delivery element and a form whose
// codes agree.
void ENR_ExtMsg_ProGeneral(XmlNode* iq, CNetworkProc* proc) {
  if (!xml_GetAttr(iq, "from") || !xml_GetAttr(iq, "to")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* source = xml_GetChildText(query, "source");
  const int sourceCode = Is(source, "client") ? 1 : Is(source, "system") ? 2 : Is(source, "external") ? 3 : 0;
  if (sourceCode == 0) return;
  Sender sender;
  sender.iqId = xml_GetAttr(iq, "id");
  sender.stamp = IsoTime(xml_GetChildText(query, "stamp"));
  const XmlNode* payload = xml_GetChild(query, "payload");
  if (!payload) return;
  const bool forward = Is(xml_GetAttr(payload, "type"), "forward");
  // A subject or body that is present but does not decode drops the delivery.
  const char* subjectText = xml_GetChildText(payload, "subject");
  const XmlNode* body = xml_GetChild(payload, "body");
  // Decoded gives an empty string for an absent text as well as for a broken one, so the test
  // below also looks at the raw text to tell the two apart.
  const std::u16string subject = Decoded(subjectText);
  const std::u16string bodyText = Decoded(body ? body->text : nullptr);
  if ((HasText(subjectText) && subject.empty()) || (HasText(body) && bodyText.empty())) return;

  // A system notice has no sender, addressees or form, so it is finished before those are looked
  // up.
  if (sourceCode == 2) {
    NWOS_CMNMsg_SysSendInfo* notice = NewRecord<NWOS_CMNMsg_SysSendInfo>();
    if (!notice) return;
    notice->llStamp = sender.stamp;
    notice->cSubject = subject.empty() ? nullptr : NWO_str_dup_w(subject.c_str());
    notice->cBody = bodyText.empty() ? nullptr : NWO_str_dup_w(bodyText.c_str());
    Report(proc, MSG_SYSSEND_RECV, notice);
    return;
  }
  if (sourceCode == 3) return;

  const XmlNode* delivery = xml_GetChild(query, "delivery");
  if (!delivery) return;
  const XmlNode* from = xml_GetChild(query, "from");
  sender.jid = from ? from->text : nullptr;
  sender.name = xml_GetAttr(from, "name");
  sender.reliable = TextToInt(xml_GetAttr(delivery, "reliable"));
  const int32_t nc = TextToInt(xml_GetAttr(delivery, "nc"));
  // The mid is taken only when reliable is exactly 1; otherwise it stays null and FillBase leaves
  // szMid alone.
  if (sender.reliable == 1) sender.mid = xml_GetChildText(query, "mid");
  const char* ncType = xml_GetChildText(query, "nc-type");
  const XmlNode* form = xml_GetChild(payload, "form");
  const char* formText = form ? form->text : nullptr;

  // A forward gets this record too, although it reports another one: the form checks and the
  // revert reader need a place to write. For a forward it is thrown away at the end.
  Owned<NWOS_ExtMsg_ClientSendInfo> send(NewRecord<NWOS_ExtMsg_ClientSendInfo>());
  if (!send) return;
  if (!forward) {
    // Set beforehand because ReadRevertedMessage touches this font only when the reverted message
    // has a body.
    send->stRequireFont.nDefaultFont = 1;
    send->cSubject = subject.empty() ? nullptr : NWO_str_dup_w(subject.c_str());
    send->cBody = bodyText.empty() ? nullptr : NWO_str_dup_w(bodyText.c_str());
    send->byFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
    ReadFont(xml_GetAttr(body, "font"), &send->stFont);
  }
  // A forward may come without a form, and then nc and nc-type are not compared. Any other
  // delivery needs one.
  if (!HasText(formText)) {
    if (!forward) return;
  } else {
    send->byForm = FormCode(formText);
    if (send->byForm == 0) return;
    if (const char* room = xml_GetAttr(form, "roomid")) FitNarrow(send->szRoomId, room);
    // The number nc and the text nc-type must agree. nc 1 with "require" gives byNcType 1, nc 0
    // with "revert" gives 2, and nc 0 with another type or none gives 0. nc 1 with "revert", nc 0
    // with "require" and every other number drop the delivery.
    if (nc == 1) {
      if (!Is(ncType, "require")) return;
      send->byNcType = 1;
    } else if (nc == 0) {
      if (Is(ncType, "require")) return;
      send->byNcType = Is(ncType, "revert") ? 2 : 0;
    } else {
      return;
    }
  }
  if (Is(ncType, "revert")) {
    if (const XmlNode* require = xml_GetChild(query, "require-payload")) ReadRevertedMessage(require, send.get());
  }
  const XmlNode* to = xml_GetChild(query, "to");
  if (!forward) {
    FillBase(send->stMsgBaseInfo, sender, to);
    Report(proc, MSG_CLIENTSEND_RECV, send.release());
    return;
  }
  // A plain pointer is enough here, since no path leaves the function between the null test and
  // Report. An early return added below would have to free the record.
  NWOS_ExtMsg_MgtForwardInfo* info = NewRecord<NWOS_ExtMsg_MgtForwardInfo>();
  if (!info) return;
  FillBase(info->stMsgBaseInfo, sender, to);
  const XmlNode* author = xml_GetChild(payload, "author");
  info->cAuthorUID = OwnedText(author);
  info->cAuthorName = OwnedDecoded(xml_GetAttr(author, "name"), 1);
  info->cMod = OwnedChildText(payload, "mod");
  info->llCreateTime = IsoTime(xml_GetChildText(payload, "createtime"));
  info->url = OwnedChildText(payload, "url");
  info->body = OwnedChildText(payload, "body");
  Report(proc, MSG_MGTFORWARD_RECV, info);
}

void ENR_ExtMsg_ProSms(XmlNode* iq, CNetworkProc* proc) {
  // The category is not looked at again: a stanza of category "sms" whose payload has type
  // "sms-zf" is read as a forwarded SMS. An unknown type reports nothing.
  const char* type = xml_GetAttr(xml_GetChild(xml_GetChild(iq, "query"), "payload"), "type");
  if (Is(type, "sms-res")) {
    ENR_ExtMsg_ProSmsResult(iq, proc);
  } else if (Is(type, "sms-zf")) {
    ENR_ExtMsg_ProSmsZF(iq, proc);
  } else if (Is(type, "sms-reply")) {
    ENR_ExtMsg_ProSmsReply(iq, proc);
  }
}

namespace {

// The first steps of the three SMS readers: the record with its reliability, mid, stamp
// and stanza id; null when the stanza lacks its addresses or its delivery element.
template <class T> T* NewSmsRecord(const XmlNode* iq, const XmlNode** payload) {
  if (!xml_GetAttr(iq, "from") || !xml_GetAttr(iq, "to")) return nullptr;
  const XmlNode* query = xml_GetChild(iq, "query");
  const XmlNode* delivery = xml_GetChild(query, "delivery");
  if (!delivery) return nullptr;
  // From here on a record is returned even if the payload element is missing; *payload is then
  // null, and the caller has to allow for that. It is not written when the return is null.
  T* record = NewRecord<T>();
  if (!record) return nullptr;
  record->nReliable = xml_GetAttr(delivery, "reliable") ? 1 : 0;
  FitDecoded(record->szMid, xml_GetChildText(query, "mid"));
  record->llStamp = IsoTime(xml_GetChildText(query, "stamp"));
  *payload = xml_GetChild(query, "payload");
  ENR_CopyIqId(record->szId, xml_GetAttr(iq, "id"));
  return record;
}

NWOS_Sms_SegmentInfo* ReadSegment(const XmlNode* segment) {
  NWOS_Sms_SegmentInfo* info = NewRecord<NWOS_Sms_SegmentInfo>();
  if (!info) return nullptr;
  const XmlNode* fail = xml_GetChild(segment, "fail");
  if (fail && fail->child_count > 0) {
    // An array of pointers with a slot for every child. The count moves only when an item has been
    // stored, so an item, a foreign element and another item fill slots 0 and 1 of three.
    info->FailItemInfo = static_cast<NWOS_Sms_FailItemInfo**>(
        NWO_alloc_ex(static_cast<uint32_t>(fail->child_count), sizeof(NWOS_Sms_FailItemInfo*)));
  }
  // FailItemInfo is allocated only when fail has children, so testing it also protects the use of
  // fail.
  for (int32_t i = 0; info->FailItemInfo && i < fail->child_count; ++i) {
    const XmlNode* item = fail->children[i];
    if (!IsNoCase(item->name, "item")) continue;
    NWOS_Sms_FailItemInfo* failed = NewRecord<NWOS_Sms_FailItemInfo>();
    if (!failed) continue;
    if (const char* no = xml_GetAttr(item, "no")) FitNarrow(failed->szNo, no);
    if (const char* code = xml_GetAttr(item, "code")) FitNarrow(failed->szCode, code);
    info->FailItemInfo[info->nFailItemInfoNum++] = failed;
  }
  // One unit for each byte and one for the terminator is always enough, as UTF-8 never takes fewer
  // bytes than UTF-16 takes units: a text of 11 digits asks for 12.
  if (const char* no = xml_GetChildText(xml_GetChild(segment, "success"), "no"); HasText(no))
    info->cSuccessMobileNo = OwnedFit(no, std::strlen(no) + 1);
  info->cMsg = OwnedChildText(segment, "msg");
  return info;
}

}  // namespace

void ENR_ExtMsg_ProSmsResult(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* payload = nullptr;
  Owned<NWOS_Sms_ResultInfo> result(NewSmsRecord<NWOS_Sms_ResultInfo>(iq, &payload));
  if (!result) return;
  result->nResNum = TextToInt(xml_GetChildText(payload, "res-num"));
  const char* requestTime = xml_GetChildText(payload, "request-time");
  const XmlNode* segments = xml_GetChild(payload, "segments");
  // A result without a request time or without segments is neither acknowledged nor reported.
  if (!HasText(requestTime) || !segments || segments->child_count <= 0) return;
  result->llRequestTime = IsoTime(requestTime);
  result->SegmentInfo = static_cast<NWOS_Sms_SegmentInfo**>(
      NWO_alloc_ex(static_cast<uint32_t>(segments->child_count), sizeof(NWOS_Sms_SegmentInfo*)));
  for (int32_t i = 0; result->SegmentInfo && i < segments->child_count; ++i) {
    if (!IsNoCase(segments->children[i]->name, "segment")) continue;
    if (NWOS_Sms_SegmentInfo* segment = ReadSegment(segments->children[i]))
      result->SegmentInfo[result->nSegmentInfoNum++] = segment;
  }
  // With no connection object there is nothing to write the answer to, but the result is still
  // reported.
  if (!proc) {
    Report(proc, SMS_GETRESULT, result.release());
    return;
  }
  // The answer carries the pushed stanza's own values, escaped: they come from the peer.
  const std::u16string mid(WideFieldView(result->szMid));
  // From and to change places and the id is sent back so that the peer can match the answer.
  // NewSmsRecord has already made sure that both addresses exist.
  const std::string ack = "<iq type='set' from='" + XmlEscaped(WidenedText(xml_GetAttr(iq, "to")).c_str()) +
                          "' to='" + XmlEscaped(WidenedText(xml_GetAttr(iq, "from")).c_str()) + "' id='" +
                          XmlEscaped(WidenedText(result->szId).c_str()) +
                          "'><query xmlns='eicms:msg'><action type='receive'/><category>sms</category><mid>" +
                          XmlEscaped(mid.c_str()) + "</mid></query></iq>";
  // The text had to be complete before release(), because it uses the mid and id held in the
  // record.
  proc->WritePackage(ack.c_str(), 0);
  Report(proc, SMS_GETRESULT, result.release());
}

void ENR_ExtMsg_ProSmsZF(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* payload = nullptr;
  Owned<NWOS_Sms_ZFInfo> info(NewSmsRecord<NWOS_Sms_ZFInfo>(iq, &payload));
  if (!info || !payload) return;
  if (const char* from = xml_GetChildText(xml_GetChild(iq, "query"), "from"))
    FitNarrow(info->szFrom, Utf8Prefix(from, 199));
  const XmlNode* sender = xml_GetChild(payload, "sender");
  const char* number = xml_GetAttr(sender, "no");
  // Either the number or the text is enough: a sender with a "no" attribute and no text passes,
  // and so does a text without a number. Only the part that is present is copied.
  if (!sender || (!number && !HasText(sender))) return;
  if (number) FitNarrow(info->szSenderMobileNo, number);
  if (HasText(sender)) FitNarrow(info->szSender, sender->text);
  const char* sendTime = xml_GetChildText(payload, "sendtime");
  const XmlNode* message = xml_GetChild(payload, "msg");
  // The send time must have text, while the msg element has only to exist.
  if (!HasText(sendTime) || !message) return;
  info->llSendTime = IsoTime(sendTime);
  info->cSMSMsg = OwnedText(message);
  Report(proc, SMS_GETZF, info.release());
}

void ENR_ExtMsg_ProSmsReply(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* payload = nullptr;
  Owned<NWOS_Sms_ReplyInfo> reply(NewSmsRecord<NWOS_Sms_ReplyInfo>(iq, &payload));
  if (!reply || !payload) return;
  const char* from = xml_GetChildText(xml_GetChild(iq, "query"), "from");
  // Only "es", in any letter case, is stored as the source. A reply from another source is still
  // reported, with szFrom left as it was.
  if (IsNoCase(from, "es")) FitNarrow(reply->szFrom, from);
  const XmlNode* body = xml_GetChild(payload, "body");
  if (!body) return;
  reply->cSMSMsg = OwnedText(body);
  FitDecoded(reply->szSenderMobileNo, xml_GetAttr(body, "no"));
  Report(proc, SMS_GETREPLY, reply.release());
}

}  // namespace wirelane
