#include "core/readers/NoticeReaders.h"

#include <type_traits>

#include "core/dispatch/MessageKinds.h"
#include "core/readers/MessageReaders.h"
#include "core/readers/ReaderText.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"

namespace wirelane {

using namespace readers;

namespace {

// The query of a notice and the type of its action; null (logged) when either is missing.
const XmlNode* NoticeQuery(const XmlNode* iq, const char** actionType) {
  if (!iq) {
    WL_LOG("client_debug", "node is null");
    return nullptr;
  }
  const XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    WL_LOG("client_debug", "query nod is null");
    return nullptr;
  }
  *actionType = xml_GetChildAttr(query, "action", "type");
  if (!*actionType) {
    WL_LOG("client_debug", "action is null");
    return nullptr;
  }
  return query;
}

// The members every unread entry shares after its first two or three.
template <class Item> void ReadUnreadCommon(const XmlNode* item, Item& entry) {
  entry.stamp = TextToInt64(xml_GetAttr(item, "stamp"));
  entry.last_id = OwnedDecoded(xml_GetAttr(item, "last_id"));
  entry.last_unread_id = OwnedDecoded(xml_GetAttr(item, "last_unread_id"), 1);
  Parse_SimpleMessage(xml_GetChild(item, "message"), &entry.message);
}

void ReadUnreadItem(const XmlNode* item, NWOS_SUCUnreadMessageItem& entry) {
  entry.jid = OwnedDecoded(xml_GetAttr(item, "jid"));
  entry.name = OwnedDecoded(xml_GetAttr(item, "name"), 1);
  entry.num = TextToInt(xml_GetAttr(item, "num"));
  ReadUnreadCommon(item, entry);
}

void ReadUnreadItem(const XmlNode* item, NWOS_MUCUnreadMessageItem& entry) {
  entry.roomID = OwnedDecoded(xml_GetAttr(item, "id"));
  entry.at = TextToInt(xml_GetAttr(item, "at"));
  entry.num = TextToInt(xml_GetAttr(item, "num"));
  ReadUnreadCommon(item, entry);
}

void ReadUnreadItem(const XmlNode* item, NWOS_GSUnreadMessageItem& entry) {
  entry.groupID = OwnedDecoded(xml_GetAttr(item, "id"));
  entry.num = TextToInt(xml_GetAttr(item, "num"));
  entry.at = TextToInt(xml_GetAttr(item, "at")) != 0 ? 1 : 0;
  ReadUnreadCommon(item, entry);
}

template <class List> void ReportUnreadList(XmlNode* list, CNetworkProc* proc, int32_t kind) {
  using Item = std::remove_pointer_t<decltype(List::messages)>;
  if (!list) return;
  List* record = NewRecord<List>();
  if (!record) return;
  record->last = TextToInt(xml_GetAttr(list, "last")) != 0 ? 1 : 0;
  if (list->child_count > 0)
    record->messages = records::RecordOps<Item>::New(static_cast<uint32_t>(list->child_count));
  for (int32_t i = 0; record->messages && i < list->child_count; ++i) {
    const XmlNode* item = list->children[i];
    if (!Is(item->name, "item")) continue;
    ReadUnreadItem(item, record->messages[record->messages_count++]);
  }
  Report(proc, kind, record);
}

template <class Read> void ReportRead(const XmlNode* msg, CNetworkProc* proc, int32_t kind, const char* peer,
                                      WCHAR* Read::*peerMember) {
  Read* record = NewRecord<Read>();
  if (!record) return;
  record->msgID = OwnedDecoded(xml_GetAttr(msg, "id"));
  record->*peerMember = OwnedDecoded(xml_GetAttr(msg, peer));
  Report(proc, kind, record);
}

}  // namespace

void ENR_ParseSUCUnreadList(XmlNode* list, CNetworkProc* proc) {
  ReportUnreadList<NWOS_SUCUnreadMessages>(list, proc, MSG_MESSAGE_SUC_UNREAD_MESSAGES);
}

void ENR_ParseMUCUnreadList(XmlNode* list, CNetworkProc* proc) {
  ReportUnreadList<NWOS_MUCUnreadMessages>(list, proc, MSG_MESSAGE_MUC_UNREAD_MESSAGES);
}

void ENR_ParseGSUnreadList(XmlNode* list, CNetworkProc* proc) {
  ReportUnreadList<NWOS_GSUnreadMessages>(list, proc, MSG_MESSAGE_GS_UNREAD_MESSAGES);
}

void ENR_ProcesserUnreadMessage(XmlNode* iq, CNetworkProc* proc) {
  const char* type = nullptr;
  const XmlNode* query = NoticeQuery(iq, &type);
  if (!query) return;
  void (*reader)(XmlNode*, CNetworkProc*) = nullptr;
  if (Is(type, "chat_check_unread")) reader = ENR_ParseSUCUnreadList;
  if (Is(type, "muc_check_unread")) reader = ENR_ParseMUCUnreadList;
  if (Is(type, "group_check_unread")) reader = ENR_ParseGSUnreadList;
  if (!reader) {
    WL_LOG("client_debug", "%s is not chat_check_unread, muc_check_unread or group_check_unread", type);
    return;
  }
  XmlNode* list = xml_GetChild(query, "list");
  if (!list) {
    WL_LOG("client_debug", "msgListNode is null");
    return;
  }
  reader(list, proc);
}

void ENR_ProcesserMsgReadStatus(XmlNode* iq, CNetworkProc* proc) {
  const char* type = nullptr;
  const XmlNode* query = NoticeQuery(iq, &type);
  if (!query) return;
  const bool known = Is(type, "chat_read") || Is(type, "muc_read") || Is(type, "group_read");
  if (!known) {
    WL_LOG("client_debug", "%s is not chat_read, muc_read or group_read", type);
    return;
  }
  const XmlNode* msg = xml_GetChild(query, "msg");
  if (!msg) {
    WL_LOG("client_debug", "msgNode is null");
    return;
  }
  if (Is(type, "chat_read")) {
    ReportRead(msg, proc, MSG_MESSAGE_SUC_MESSAGES_READ, "from_jid", &NWOS_SUCChatMessageRead::from_jid);
  } else if (Is(type, "muc_read")) {
    ReportRead(msg, proc, MSG_MESSAGE_MUC_MESSAGES_READ, "room_id", &NWOS_MUCChatMessageRead::room_id);
  } else {
    ReportRead(msg, proc, MSG_MESSAGE_GS_MESSAGES_READ, "group_id", &NWOS_GSChatMessageRead::group_id);
  }
}

void ENR_ProcesserDialogStick(XmlNode* iq, CNetworkProc* proc) {
  const char* type = nullptr;
  const XmlNode* query = NoticeQuery(iq, &type);
  if (!query) return;
  NWOS_DialogStickEvent* event = NewRecord<NWOS_DialogStickEvent>();
  if (!event) return;
  event->action = OwnedDecoded(type);
  const XmlNode* dialog = xml_GetChild(query, "dialog");
  event->dialog.type = OwnedDecoded(xml_GetAttr(dialog, "type"));
  event->dialog.sID = OwnedDecoded(xml_GetAttr(dialog, "id"));
  Report(proc, MSG_DIALOG_STICK_EVENT, event);
}

void ENR_ProcesserUConfig(XmlNode* iq, CNetworkProc* proc) {
  const char* type = nullptr;
  const XmlNode* query = NoticeQuery(iq, &type);
  if (!query) return;
  const XmlNode* uconf = xml_GetChild(query, "uconf");
  if (!uconf) {
    WL_LOG("client_debug", "uconf node is null");
    return;
  }
  NWOS_UConfResults* results = NewRecord<NWOS_UConfResults>();
  if (!results) return;
  if (uconf->child_count > 0) {
    results->results = records::RecordOps<NWOS_UConfItem>::New(static_cast<uint32_t>(uconf->child_count));
  }
  uint32_t read = 0;
  for (int32_t i = 0; results->results && i < uconf->child_count; ++i) {
    const XmlNode* item = uconf->children[i];
    if (!Is(item->name, "item")) {
      WL_LOG("client_debug", "the %s node is not item node", item->name);
      continue;
    }
    results->results[read].key = OwnedChildText(item, "key", 1);
    results->results[read].value = OwnedChildText(item, "value", 1);
    ++read;
  }
  if (read != results->resultCount) {
    WL_LOG("client_debug", "The result count is %d but should be %d", static_cast<int>(read),
           static_cast<int>(results->resultCount));
    results->resultCount = read;
  }
  Report(proc, MSG_UCONF_CHANGED, results);
}

}  // namespace wirelane
