/*
 * Turns pushed service notices into records and reports each under its callback kind. A system
 * message takes two steps: the entry handler reads the category, time and id, puts the last two
 * into a common head, and passes that head by value to the service or general reader, which copies
 * it into a record of its own. Stop-service and log-in notices are read in one step. A notice
 * without the fields its handler requires is dropped without a callback, and so is one whose main
 * record cannot be allocated.
 */
#include "stanza/NoticeService.h"

#include "core/dispatch/MessageKinds.h"
#include "core/readers/ReaderText.h"
#include "core/util/NumberText.h"
#include "records/runtime/LocalRecord.h"

namespace wirelane {

using namespace readers;

namespace {

// The code is the position in the table plus one, so the order of the texts matters:
// "user-conflict" at index 2 gives 3, "reset" gives 5 and "force-logout" gives 7.
// ENR_ProEicmsStopService branches on these numbers, so a new action belongs at the end. An
// unknown action gives 0.
BYTE StopActionCode(const char* action) {
  static const char* const kActions[] = {"stop-now", "keep-to-logout", "user-conflict", "stopped",
                                         "reset",    "change-passwd",  "force-logout"};
  for (size_t i = 0; i < sizeof kActions / sizeof kActions[0]; ++i) {
    if (Is(action, kActions[i])) return static_cast<BYTE>(i + 1);
  }
  return 0;
}

// A log-in text ("jid/resource") into a bare JID and the resource after its first '/'.
template <size_t J, size_t R> void ReadLogin(const char* text, WCHAR (&jid)[J], WCHAR (&resource)[R]) {
  const std::u16string login = Decoded(text);
  const size_t slash = login.find(u'/');
  // Without a slash, find returns npos and substr takes the whole text, while resource is left as
  // the caller had it. "a@b/pc/1" splits into "a@b" and "pc/1", since only the first slash counts.
  CopyWideFit(jid, std::u16string_view(login).substr(0, slash));
  if (slash != std::u16string::npos) CopyWideFit(resource, std::u16string_view(login).substr(slash + 1));
}

// The upgrade and halt notices share their address and reason.
template <class T> void ReadUrlAndReason(const XmlNode* payload, T* notice) {
  FitDecoded(notice->szUrl, xml_GetChildText(payload, "url"));
  const char* reason = xml_GetChildText(payload, "reason");
  // A missing reason and an empty one are treated alike: both deliver the fixed word below.
  if (HasText(reason)) {
    FitDecoded(notice->szReason, reason);
  } else {
    CopyWideFit(notice->szReason, u"maintain");
  }
}

}  // namespace

void ENR_ProEicmsSysMsg(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* category = xml_GetChildText(query, "category");
  if (!HasText(category)) return;
  // Stamped with its table (reference count 2), so the head copied into the message lets
  // the client's Cast recognise it.
  records::LocalRecord<NWOS_SysMsg_PubInfo> pubInfo;
  pubInfo->llStamp = IsoTime(xml_GetChildText(query, "stamp"));
  if (const char* mid = xml_GetChildText(query, "mid")) FitNarrow(pubInfo->szMid, mid);
  const XmlNode* payload = xml_GetChild(query, "payload");
  // Any other category ends here without a callback. The payload may be null; both readers check
  // for that.
  if (Is(category, "service")) {
    ENR_ProEicmsSysMsgService(*pubInfo, payload, proc);
  } else if (Is(category, "general")) {
    ENR_ProEicmsSysMsgGeneral(*pubInfo, payload, proc);
  }
}

void ENR_ProEicmsSysMsgService(NWOS_SysMsg_PubInfo pubInfo, const XmlNode* payload, CNetworkProc* proc) {
  if (!payload) return;
  const char* type = xml_GetAttr(payload, "type");
  if (Is(type, "upgrade")) {
    NWOS_SysMsg_Service_Upgrade* notice = NewRecord<NWOS_SysMsg_Service_Upgrade>();
    if (!notice) return;
    records::CopyStamped(&notice->stPubInfo, &pubInfo);
    notice->llStartTime = IsoTime(xml_GetChildText(payload, "starttime"));
    notice->llEndTime = IsoTime(xml_GetChildText(payload, "endtime"));
    ReadUrlAndReason(payload, notice);
    Report(proc, SYSMSG_SERVICE_UPGRADE, notice);
  } else if (Is(type, "halt")) {
    NWOS_SysMsg_Service_Halt* notice = NewRecord<NWOS_SysMsg_Service_Halt>();
    if (!notice) return;
    records::CopyStamped(&notice->stPubInfo, &pubInfo);
    const char* timeout = xml_GetChildText(payload, "timeout");
    // An absent timeout is delivered as 0, the same as a timeout of "0".
    notice->llTimeout = timeout ? static_cast<int64_t>(TextToInt(timeout)) : 0;
    notice->llResumeTime = IsoTime(xml_GetChildText(payload, "resumetime"));
    ReadUrlAndReason(payload, notice);
    Report(proc, SYSMSG_SERVICE_HALT, notice);
  }
}

void ENR_ProEicmsSysMsgGeneral(NWOS_SysMsg_PubInfo pubInfo, const XmlNode* payload, CNetworkProc* proc) {
  if (!payload) return;
  NWOS_SysMsg_General* notice = NewRecord<NWOS_SysMsg_General>();
  if (!notice) return;
  records::CopyStamped(&notice->stPubInfo, &pubInfo);
  const uint32_t count = static_cast<uint32_t>(payload->child_count);
  // The extra element means that a payload without children still asks for an array of one. If the
  // allocation fails, the count becomes 0, the loop does not run, and the notice is still reported
  // with its head.
  notice->pPayloads = records::RecordOps<NWOS_SysMsg_GeneralPayload>::New(count + 1);
  notice->nPayloadsNum = notice->pPayloads ? count : 0;
  for (uint32_t i = 0; i < notice->nPayloadsNum; ++i) {
    const XmlNode* child = payload->children[i];
    const char* lang = xml_GetAttr(child, "lang");
    // A skipped child still uses up its index, so the entries match the children by position. With
    // an i18n, another element and a second i18n, the count is 3 and the middle entry stays
    // unfilled.
    if (!IsNoCase(child->name, "i18n") || !lang) continue;
    NWOS_SysMsg_GeneralPayload& entry = notice->pPayloads[i];
    entry.pszLang = OwnedDecoded(lang);
    entry.pszTitle = OwnedChildText(child, "title");
    entry.pszUrl = OwnedChildText(child, "url");
    entry.pszText = OwnedChildText(child, "text");
  }
  Report(proc, SYSMSG_GENERAL, notice);
}

void ENR_ProEicmsStopService(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* action = xml_GetChildText(query, "action");
  // The two addresses are only required to be present; neither is stored in the record.
  if (!xml_GetAttr(iq, "from") || !xml_GetAttr(iq, "to") || !HasText(action)) return;
  NWOS_StopServiceInfo* info = NewRecord<NWOS_StopServiceInfo>();
  if (!info) return;
  info->byAction = StopActionCode(action);
  // Only codes 3, 7 and 5 carry details. Other actions, including unknown ones with code 0, are
  // reported with the code alone, and a detail record that cannot be allocated is simply left out.
  if (info->byAction == 3) {
    info->pUserConflict = NewRecord<NWOS_UserConflict>();
    if (NWOS_UserConflict* conflict = info->pUserConflict) {
      FitDecoded(conflict->szDeviceId, xml_GetChildText(query, "device_id"));
      FitDecoded(conflict->szIp, xml_GetChildText(query, "ip"));
      ReadLogin(xml_GetChildText(query, "new_login"), conflict->szNewLoginJid, conflict->szNewLoginResource);
    }
  } else if (info->byAction == 7) {
    if (const XmlNode* fromEnd = xml_GetChild(query, "from_end")) {
      info->pOtherUserConflict = NewRecord<NWOS_OtherUserConflict>();
      if (NWOS_OtherUserConflict* other = info->pOtherUserConflict)
        ReadLogin(fromEnd->text, other->szFromEndJid, other->szFromEndResource);
    }
  } else if (info->byAction == 5) {
    if (const XmlNode* reset = xml_GetChild(query, "orig-reset-info")) {
      info->pResetInfo = NewRecord<NWOS_ServiceResetInfo>();
      if (NWOS_ServiceResetInfo* resetInfo = info->pResetInfo) {
        resetInfo->nWaitLogin = TextToInt(xml_GetChildText(reset, "wait-login"));
        resetInfo->nKeepStatus = TextToInt(xml_GetChildText(reset, "keep-status"));
        const XmlNode* servers = xml_GetChild(reset, "vuv-server");
        if (servers && servers->child_count > 0)
          resetInfo->pServices = records::RecordOps<NWOS_ServiceInfo>::New(static_cast<uint32_t>(servers->child_count));
        // The array has room for every child, but nServicesNum advances only for an "item", so the
        // filled entries are contiguous. Testing pServices first also covers a missing server
        // list, because servers is then never dereferenced.
        for (int32_t i = 0; resetInfo->pServices && i < servers->child_count; ++i) {
          const XmlNode* item = servers->children[i];
          if (!Is(item->name, "item")) continue;
          NWOS_ServiceInfo& service = resetInfo->pServices[resetInfo->nServicesNum++];
          service.cHost = OwnedDecoded(xml_GetAttr(item, "host"));
          service.cProto = OwnedDecoded(xml_GetAttr(item, "proto"));
          service.wPort = static_cast<uint16_t>(TextToInt(xml_GetAttr(item, "port")));
        }
      }
    }
  }
  Report(proc, STOP_SERVICE, info);
}

void ENR_ProEicmsLoginNotice(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* query = xml_GetChild(iq, "query");
  if (!Is(xml_GetChildText(query, "action"), "same-end-login")) return;
  const XmlNode* newLogin = xml_GetChild(query, "new_login");
  if (!newLogin) return;
  NWOS_LoginNotice* notice = NewRecord<NWOS_LoginNotice>();
  if (!notice) return;
  notice->llStamp = IsoTime(xml_GetChildText(query, "stamp"));
  ReadLogin(newLogin->text, notice->szJid, notice->szResource);
  Report(proc, MSG_LOGINNOTICE_RECV, notice);
  // The main client also expects the notice once more without a record.
  APF_CallbackHandler(proc, MSG_LOGINNOTICE_RECV, 0, nullptr, nullptr, nullptr);
}

}  // namespace wirelane
