// Readers of the answers to the notice, history, advert, sync, user-configuration, pinned
// dialog, chat poll and recent-dialog requests.
#include <cstring>
#include <vector>

#include "api/RequestClasses.h"
#include "core/dispatch/IqDispatch.h"
#include "core/net/NetworkProc.h"
#include "core/readers/MessageReaders.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "stanza/Carriers.h"
#include "stanza/FriendResults.h"
#include "stanza/LoginResults.h"
#include "core/readers/ReaderText.h"
#include "records/types/ImageDecode.h"
#include "stanza/ReaderText.h"
#include "stanza/SyncResults.h"
#include "stanza/FriendResults.h"

// Log lines under a named function (the readers log under their class's name).
#define LOG_IN(function, ...) \
  LOGA_logA("Wirelane", __FILE__, __LINE__, function, "nontrace", "client_debug", 0, __VA_ARGS__)

namespace wirelane {
namespace {

const char* Printable(const char* text) { return text ? text : "(null)"; }

// The first family's type test: "result" (and "set" where pushes are read) goes on,
// "error" to the error reader, anything else leaves the request as it stands.
bool ReadableAnswer(CRequest& request, XmlNode* iq, CNetworkProc* proc, bool acceptSet) {
  const char* type = xml_GetAttr(iq, "type");
  if (type && (std::strcmp(type, "result") == 0 || (acceptSet && std::strcmp(type, "set") == 0))) return true;
  if (type && std::strcmp(type, "error") == 0) request.IqError(iq, proc);
  return false;
}

XmlNode* QueryOf(XmlNode* iq) { return xml_GetChild(iq, "query"); }

WCHAR* NarrowText(const char* text) { return text ? NWO_mb_to_oschar(text) : nullptr; }

// The checks that the user-configuration and recent-dialog readers share: a result with
// a query in xmlns and an action of the given type. Null (logged) when any fails.
XmlNode* CheckedQuery(const char* function, XmlNode* iq, const char* xmlns, const char* action,
                      bool logActionType = true) {
  if (!iq) {
    LOG_IN(function, "iqNode is null");
    return nullptr;
  }
  const char* type = xml_GetAttr(iq, "type");
  if (!type || std::strcmp(type, "result") != 0) {
    LOG_IN(function, "type is %s but not result", Printable(type));
    return nullptr;
  }
  XmlNode* query = QueryOf(iq);
  if (!query) {
    LOG_IN(function, "query node is null");
    return nullptr;
  }
  const char* ns = xml_GetAttr(query, "xmlns");
  if (!ns || std::strcmp(ns, xmlns) != 0) {
    LOG_IN(function, "xmlns is %s but not %s", Printable(ns), xmlns);
    return nullptr;
  }
  XmlNode* actionNode = xml_GetChild(query, "action");
  if (!actionNode) {
    LOG_IN(function, "action node is null");
    return nullptr;
  }
  const char* actionType = xml_GetAttr(actionNode, "type");
  if (!actionType || std::strcmp(actionType, action) != 0) {
    if (logActionType)
      LOG_IN(function, "action type is %s but not %s", Printable(actionType), action);
    else
      LOG_IN(function, "the action is %s, expected %s", Printable(actionType), action);
    return nullptr;
  }
  return query;
}

// The checks of the chat-history and pinned-dialog polls.
XmlNode* CheckedPollQuery(const char* function, XmlNode* iq, const char* xmlns, const char* action) {
  const char* type = xml_GetAttr(iq, "type");
  if (!type || std::strcmp(type, "result") != 0) {
    LOG_IN(function, "the iq type is %s but should be result", Printable(type));
    return nullptr;
  }
  XmlNode* query = QueryOf(iq);
  if (!query) {
    LOG_IN(function, "not found query node");
    return nullptr;
  }
  const char* ns = xml_GetAttr(query, "xmlns");
  if (!ns || std::strcmp(ns, xmlns) != 0) {
    LOG_IN(function, "the xmlns is %s but should be %s", Printable(ns), xmlns);
    return nullptr;
  }
  XmlNode* actionNode = xml_GetChild(query, "action");
  if (!actionNode) {
    LOG_IN(function, "not found action node");
    return nullptr;
  }
  const char* actionType = xml_GetAttr(actionNode, "type");
  if (!actionType || std::strcmp(actionType, action) != 0) {
    LOG_IN(function, "the action is %s but should be %s", Printable(actionType), action);
    return nullptr;
  }
  return query;
}

// The children of a list element that pass `wanted`, read into a new array by `fill`;
// the array holds only the entries read.
template <class Item, class Wanted, class Fill>
Item* ReadItems(XmlNode* list, uint32_t* count, Wanted wanted, Fill fill) {
  *count = 0;
  std::vector<XmlNode*> picked;
  for (int32_t i = 0; list && i < list->child_count; ++i)
    if (wanted(list->children[i])) picked.push_back(list->children[i]);
  if (picked.empty()) return nullptr;
  Item* items = records::RecordOps<Item>::New(static_cast<uint32_t>(picked.size()));
  if (!items) return nullptr;
  for (XmlNode* child : picked) fill(items[(*count)++], child);
  return items;
}

void ReadUConfItems(XmlNode* list, NWOS_UConfResults* out, const char* function) {
  out->results = ReadItems<NWOS_UConfItem>(
      list, &out->resultCount,
      [&](XmlNode* child) {
        if (NodeNamed(child, "item")) return true;
        LOG_IN(function, "the %s node is not item node", Printable(child->text));
        return false;
      },
      [](NWOS_UConfItem& item, XmlNode* child) {
        item.key = xml_DupChildTextW(child, "key", 1);
        item.value = xml_DupChildTextW(child, "value", 1);
      });
}

void ReadUConf(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* function, bool update) {
  XmlNode* query = CheckedQuery(function, iq, "eicms:uconf", update ? "update" : "poll", !update);
  if (!query) {
    request.IqError(iq, proc);
    return;
  }
  XmlNode* list = xml_GetChild(query, update ? "errorlist" : "uconf");
  if (!list) {
    if (!update) {
      LOG_IN(function, "uconf node is null");
      request.IqError(iq, proc);
      return;
    }
    LOG_IN(function, "errorlist node is null");
    request.SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  NWOS_UConfResults* results = NWOS_UConfResults_New(1);
  if (results) ReadUConfItems(list, results, function);
  request.SetResult(REQUEST_OK, results ? new CParam_NWOS_UConfResults(results) : nullptr, true);
}

// The ids child's text of a sync element, as a new wide text or null.
WCHAR* IdsOf(XmlNode* element, const char* child = "ids") {
  XmlNode* ids = xml_GetChild(element, child);
  return ids && readers::HasText(ids->text) ? NarrowText(ids->text) : nullptr;
}

void ReplaceOwned(WCHAR*& member, WCHAR* text) {
  NWO_free(member);
  member = text;
}

template <size_t N> void NarrowInto(WCHAR (&out)[N], XmlNode* element, const char* child) {
  XmlNode* node = xml_GetChild(element, child);
  CopyNarrow(out, node ? node->text : nullptr);
}

uint8_t UdefActionOf(const char* action) {
  if (!action) return 0;
  static const char* const kActions[] = {"add", "delete", "modify", "group-rank", "move-user-cross"};
  for (uint8_t i = 0; i < 5; ++i)
    if (std::strcmp(action, kActions[i]) == 0) return static_cast<uint8_t>(i + 1);
  return 0;
}

void ReadSyncChild(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2* second) {
  const char* name = child->name ? child->name : "";
  auto is = [&](const char* n) { return std::strcmp(name, n) == 0; };
  if (is("version")) {
    info.nVersion = 1;
  } else if (is("dept")) {
    info.nDept = 1;
    if (second) ReplaceOwned(info.deptVersion, NarrowText(xml_GetAttr(child, "ver")));
  } else if (is("gconf")) {
    info.nGconf = 1;
  } else if (is("perm")) {
    info.nPerm = 1;
  } else if (is("advert")) {
    info.nAdvert = 1;
  } else if (is("corp_info")) {
    info.nCorpInfo = 1;
    const char* type = xml_GetAttr(child, "type");
    const char* kind = "";
    if (type && std::strcmp(type, "resource") == 0) kind = "r";
    if (type && std::strcmp(type, "space") == 0) kind = "s";
    if (type && std::strcmp(type, "addr") == 0) kind = "a";
    CopyNarrow(info.szCorpInfoType, kind);
  } else if (is("msg")) {
    if (!second) {
      info.nMsg = 1;
      info.nMsgCount = NumberOf(xml_GetAttr(child, "count"));
      ReplaceOwned(info.cMsgIds, IdsOf(child));
      return;
    }
    if (XmlNode* general = xml_GetChild(child, "general")) {
      second->bGeneral = 1;
      ReplaceOwned(second->generalMsgIds, IdsOf(general));
    }
    XmlNode* offline = xml_GetChild(child, "offline_suc");
    XmlNode* users = offline ? xml_GetChild(offline, "users") : nullptr;
    if (users && users->child_count > 0) {
      second->bOfflineSuc = 1;
      records::RecordOps<NWOS_SyncMsgOfflineSUC>::Free(second->cUserOffLines);
      second->cUserOffLines = ReadItems<NWOS_SyncMsgOfflineSUC>(
          users, &second->nUserOffLinesNum, [](XmlNode*) { return true; },
          [](NWOS_SyncMsgOfflineSUC& item, XmlNode* user) {
            item.cUserJID = NarrowText(xml_GetAttr(user, "jid"));
            item.cMsgIds = NarrowText(xml_GetAttr(user, "ids"));
          });
    }
    XmlNode* event = xml_GetChild(child, "event");
    if (event && event->child_count > 0) {
      second->bEvent = 1;
      records::RecordOps<NWOS_SyncMsgEvent>::Free(second->syncEvents);
      second->syncEvents = ReadItems<NWOS_SyncMsgEvent>(
          event, &second->nSyncEventsNum, [](XmlNode*) { return true; },
          [](NWOS_SyncMsgEvent& item, XmlNode* entry) {
            item.cTypeID = NarrowText(xml_GetAttr(entry, "id"));
            item.cMsgIds = IdsOf(entry);
          });
    }
  } else if (is("sms")) {
    const char* type = xml_GetAttr(child, "type");
    int32_t* flag = nullptr;
    int32_t* count = nullptr;
    WCHAR** ids = nullptr;
    if (!type || std::strcmp(type, "res") == 0) {
      flag = &info.nSmsRes, count = &info.nSmsResCount, ids = &info.cSmsIds;
    } else if (std::strcmp(type, "zf") == 0) {
      flag = &info.nSmsZF, count = &info.nSmsZFCount, ids = &info.cSms_ZFIds;
    } else if (std::strcmp(type, "reply") == 0) {
      flag = &info.nSmsReply, count = &info.nSmsReplyCount, ids = &info.cSms_replyIds;
    } else {
      return;
    }
    *flag = 1;
    *count = NumberOf(xml_GetAttr(child, "count"));
    ReplaceOwned(*ids, IdsOf(child));
  } else if (is("mail")) {
    info.nMail = 1;
    info.nMailCount = NumberOf(xml_GetAttr(child, "count"));
    info.nMailUserNum = NumberOf(xml_GetAttr(child, "u_num"));
    const char* type = xml_GetAttr(child, "type");
    CopyNarrow(info.szMailType, type ? type : "new");
    ReplaceOwned(info.cMailIds, IdsOf(child));
  } else if (is("ft")) {
    info.nFt = 1;
    info.nFtCount = NumberOf(xml_GetAttr(child, "count"));
    ReplaceOwned(info.cSids, IdsOf(child));
  } else if (is("un_list")) {
    info.nUnList = 1;
    if (second) ReplaceOwned(info.unlistVersion, NarrowText(xml_GetAttr(child, "ver")));
  } else if (is("un_org_buddy")) {
    info.nUnOrgBuddy = 1;
    NarrowInto(info.szUnOrgBuddyId, child, "id");
  } else if (is("un_org_local")) {
    info.nUnOrgLocal = 1;
    NarrowInto(info.szUnOrgLocalId, child, "id");
  } else if (is("un_info_buddy")) {
    info.nUnInfoBuddy = 1;
    NarrowInto(info.szUnInfoBuddyId, child, "id");
  } else if (is("un_info_card")) {
    info.nUnInfoCard = 1;
    NarrowInto(info.szUnInfoCardId, child, "id");
  } else if (is("un_group")) {
    info.nUnGroup = 1;
  } else if (is("udef")) {
    if (second) ReplaceOwned(info.udfVersion, NarrowText(xml_GetAttr(child, "ver")));
    if (!AttrEquals(child, "type", "contacts")) return;
    info.nUdefContacts = 1;
    info.byUdefAction = UdefActionOf(xml_GetAttr(child, "action"));
    ReplaceOwned(info.udef_contacts_gids, IdsOf(child, "gid"));
  } else if (is("info_card")) {
    info.nInfoCard = 1;
    NarrowInto(info.szInfoCardId, child, "id");
  } else if (is("friend")) {
    SYNC_FriendProcess(child, &info);
  }
}

// Both sync readers: the query's children in document order into a new record.
template <class Record, class Carrier>
void ReadSync(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* xmlns) {
  if (!ReadableAnswer(request, iq, proc, true)) return;
  XmlNode* query = QueryOf(iq);
  if (!query) {
    request.SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  const char* ns = xml_GetAttr(query, "xmlns");
  if (!ns || std::strcmp(ns, xmlns) != 0) {
    request.IqError(iq, proc);
    return;
  }
  Record* record = records::RecordOps<Record>::New(1);
  if (record) {
    for (int32_t i = 0; i < query->child_count; ++i) {
      if constexpr (std::is_same_v<Record, NWOS_SyncInfo2>)
        ReadSyncChild(query->children[i], record->stSyncInfo, record);
      else
        ReadSyncChild(query->children[i], *record, nullptr);
    }
  }
  request.SetResult(REQUEST_OK, record ? new Carrier(record) : nullptr, false);
}

// A sync set the server pushes is read by a fresh request, as if it answered one.
CRequest* MakePushedSync(CNetworkProc* proc) { return new CIqSync(proc); }
CRequest* MakePushedSync2(CNetworkProc* proc) { return new CIqSync2(proc); }
struct SyncRegistration {
  SyncRegistration() {
    ENR_RegisterSyncRequest("eicms:sync", &MakePushedSync);
    ENR_RegisterSyncRequest("eicms:m_sync", &MakePushedSync2);
  }
} g_syncRegistration;

}  // namespace

XmlNode* GetIQQueryNode(XmlNode* iq) {
  return CheckedPollQuery("GetIQQueryNode", iq, "eicms:chat:history", "poll_list");
}

XmlNode* GetIQNode(XmlNode* iq) {
  XmlNode* query = CheckedPollQuery("GetIQNode", iq, "eicms:dialog_stick", "poll");
  return query ? xml_GetChild(query, "list") : nullptr;
}

void Parse_LastDialog(NWOS_LastDialog* dialog, XmlNode* node) {
  if (!dialog || !node) return;
  dialog->type = xml_DupAttrStringW(node, "type", 0);
  const char* type = xml_GetAttr(node, "type");
  if (!dialog->type) {
    LOG_IN("Parse_LastDialog", "type is null");
  } else if (std::strcmp(type, "chat") == 0) {
    dialog->fromID = xml_DupAttrStringW(node, "jid", 0);
    dialog->nameOrSubject = xml_DupAttrStringW(node, "name", 1);
  } else if (std::strcmp(type, "muc") == 0) {
    dialog->fromID = xml_DupAttrStringW(node, "room_id", 0);
    dialog->nameOrSubject = xml_DupAttrStringW(node, "subject", 1);
    dialog->creator = xml_DupAttrStringW(node, "creator", 1);
    dialog->creator_name = xml_DupAttrStringW(node, "creator_name", 1);
  } else if (std::strcmp(type, "group") == 0) {
    dialog->fromID = xml_DupAttrStringW(node, "group_id", 0);
    dialog->nameOrSubject = xml_DupAttrStringW(node, "name", 1);
  } else {
    LOG_IN("Parse_LastDialog", "fromID is not found");
  }
  if (const char* stamp = xml_GetAttr(node, "stamp")) dialog->stamp = Number64Of(stamp);
  dialog->last_id = xml_DupAttrStringW(node, "last_id", 0);
  if (XmlNode* message = xml_GetChild(node, "message")) Parse_SimpleMessage(message, &dialog->message);
}

void CIqSendMsgMulti::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!ReadableAnswer(*this, iq, proc, false)) return;
  XmlNode* query = QueryOf(iq);
  if (!query) {
    IqError(iq, proc);
    return;
  }
  XmlNode* mid = xml_GetChild(query, "mid");
  if (!mid || !readers::HasText(mid->text)) {
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  NWOS_BRT_MsgServerBack* back = NWOS_BRT_MsgServerBack_New(1);
  if (back) CopyNarrow(back->szMid, mid->text);
  SetResult(REQUEST_OK, back ? new CParam_NWOS_BRT_MsgServerBack(back) : nullptr, true);
}

void CIqGetChatHistory::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!ReadableAnswer(*this, iq, proc, false)) return;
  XmlNode* query = QueryOf(iq);
  if (!query || !AttrEquals(query, "xmlns", "eicms:chat_history")) {
    IqError(iq, proc);
    return;
  }
  NWOS_SCHistory* history = NWOS_SCHistory_New(1);
  if (history) {
    XmlNode* number = xml_GetChild(query, "msg-num");
    history->nMsgNum = NumberOf(number ? number->text : nullptr);
  }
  SetResult(REQUEST_OK, history ? new CParam_NWOS_SCHistory(history) : nullptr, true);
}

void CIqGetAdvert::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!ReadableAnswer(*this, iq, proc, false)) return;
  XmlNode* query = QueryOf(iq);
  XmlNode* advert = query && AttrEquals(query, "xmlns", "eicms:advert") ? xml_GetChild(query, "advert") : nullptr;
  XmlNode* home = advert ? xml_GetChild(advert, "home-page") : nullptr;
  if (!home || !home->text) {
    IqError(iq, proc);
    return;
  }
  NWOS_AdvertInfo* info = NWOS_AdvertInfo_New(1);
  if (info) readers::FitDecoded(info->szHomePage, home->text);
  SetResult(REQUEST_OK, info ? new CParam_NWOS_AdvertInfo(info) : nullptr, true);
}

void CIqSync::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadSync<NWOS_SyncInfo, CParam_SyncInfo>(*this, iq, proc, "eicms:sync");
}

void CIqSync2::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadSync<NWOS_SyncInfo2, CParam_SyncInfo2>(*this, iq, proc, "eicms:m_sync");
}

void CUConfPollIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadUConf(*this, iq, proc, "CUConfPollIQ::IqResult", false);
}

void CUConfUpdateIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadUConf(*this, iq, proc, "CUConfUpdateIQ::IqResult", true);
}

void CDialogStickIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  constexpr const char* kFunction = "CDialogStickIQ::IqResult";
  if (!iq) {
    LOG_IN(kFunction, "iqNode is null");
    IqError(iq, proc);
    return;
  }
  XmlNode* list = GetIQNode(iq);
  if (!list) {
    LOG_IN(kFunction, "not found list node");
    IqError(iq, proc);
    return;
  }
  NWOS_DialogSticks* sticks = NWOS_DialogSticks_New(1);
  if (sticks) {
    sticks->stickDialgs = ReadItems<NWOS_DialogStickItem>(
        list, &sticks->stickDialgsCount, [](XmlNode* child) { return NodeNamed(child, "dialog"); },
        [](NWOS_DialogStickItem& item, XmlNode* dialog) {
          item.type = xml_DupAttrStringW(dialog, "type", 0);
          item.sID = xml_DupAttrStringW(dialog, "id", 0);
          item.stamp = xml_GetAttrInt64Value(dialog, "stamp");
        });
  }
  SetResult(REQUEST_OK, sticks ? new CParam_NWOS_DialogSticks(sticks) : nullptr, true);
}

void CChatMessagePollListIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  constexpr const char* kFunction = "CChatMessagePollListIQ::IqResult";
  if (!iq) {
    LOG_IN(kFunction, "iqNode is null");
    IqError(iq, proc);
    return;
  }
  XmlNode* query = GetIQQueryNode(iq);
  if (!query) {
    LOG_IN(kFunction, "not found list node");
    IqError(iq, proc);
    return;
  }
  XmlNode* list = xml_GetChild(query, "list");
  if (!list) {
    LOG_IN(kFunction, "list node is null");
    IqError(iq, proc);
    return;
  }
  NWOS_ChatMessageList* messages = NWOS_ChatMessageList_New(1);
  if (messages) {
    messages->jid = xml_DupChildAttrStringW(query, "user", "jid", 0);
    messages->messages = ReadItems<NWOS_ChatMessageItem>(
        list, &messages->messageCount, [](XmlNode* child) { return NodeNamed(child, "item"); },
        [&](NWOS_ChatMessageItem& item, XmlNode* entry) {
          item.stamp = xml_GetAttrInt64Value(entry, "stamp");
          item.message.llStamp = item.stamp;
          item.serv_id = xml_DupAttrStringW(entry, "serv_id", 0);
          XmlNode* message = xml_GetChild(entry, "message");
          if (!message) {
            LOG_IN(kFunction, "not found message node");
            return;
          }
          parse_SUCMessage(message, &item.message);
          if (item.message.szMsgId[0] == 0 && item.serv_id && *item.serv_id)
            CopyWideFit(item.message.szMsgId, std::u16string_view(item.serv_id));
        });
  }
  SetResult(REQUEST_OK, messages ? new CParam_NWOS_ChatMessageList(messages) : nullptr, true);
}

void CLastDialogIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  constexpr const char* kFunction = "CLastDialogIQ::IqResult";
  XmlNode* query = CheckedQuery(kFunction, iq, "eicms:history", "poll_last_dialog");
  if (!query) {
    IqError(iq, proc);
    return;
  }
  XmlNode* list = xml_GetChild(query, "list");
  if (!list) {
    LOG_IN(kFunction, "list node is null");
    IqError(iq, proc);
    return;
  }
  NWOS_LastDialogList* dialogs = NWOS_LastDialogList_New(1);
  if (dialogs) {
    dialogs->lastDialogs = ReadItems<NWOS_LastDialog>(
        list, &dialogs->lastDialogCount,
        [&](XmlNode* child) {
          if (NodeNamed(child, "dialog")) return true;
          LOG_IN(kFunction, "the %s node is not dialog node", Printable(child->name));
          return false;
        },
        [](NWOS_LastDialog& dialog, XmlNode* node) { Parse_LastDialog(&dialog, node); });
  }
  SetResult(REQUEST_OK, dialogs ? new CParam_NWOS_LastDialogList(dialogs) : nullptr, true);
}

}  // namespace wirelane
