#include "core/readers/PresenceReaders.h"

#include <climits>
#include <string>

#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/RequestList.h"
#include "core/readers/ReaderText.h"
#include "core/util/NumberText.h"
#include "core/dispatch/Request.h"

namespace wirelane {

using namespace readers;

namespace {

const char* FirstExtensionXmlns(const XmlNode* node) { return xml_GetAttr(xml_GetChild(node, "x"), "xmlns"); }

bool HasMobilePush(const XmlNode* node) {
  for (int32_t i = 0; i < node->child_count; ++i) {
    const XmlNode* child = node->children[i];
    if (IsExtension(child, true) && Is(xml_GetAttr(child, "xmlns"), "eicms:mobile_push")) return true;
  }
  return false;
}

void Complete(int32_t requestId, int32_t code, CParameter* result = nullptr) {
  if (requestId != -1) {
    CRequestList::Complete(requestId, code, result, true);
  } else {
    delete result;
  }
}

}  // namespace

void ENR_ProcessPresence(XmlNode* node, CNetworkProc* proc) {
  if (!node || !Is(node->name, "presence")) return;
  const char* xmlns = FirstExtensionXmlns(node);
  if (Is(xmlns, kMucUserXmlns)) return ENR_ProcessMucPresence(node, proc);
  if (Is(xmlns, "eicms:u_sign")) return ENR_ProcessSignPresence(node, proc);

  const char* from = xml_GetAttr(node, "from");
  if (!from) return;
  const int32_t requestId = RequestIdOfStanza(node);
  if (requestId != -1) CRequestList::Complete(requestId, 0, nullptr, true);
  const std::string_view bare = Utf8Prefix(BareJid(from), 99);
  const char* resource = ResourceOf(from);

  const char* type = xml_GetAttr(node, "type");
  int32_t status = 10;
  if (Is(type, "unavailable")) {
    status = HasMobilePush(node) ? 100 : 1;
  } else if (type && !Is(type, "available")) {
    return;
  }
  NWOS_UserStatus* record = NewRecord<NWOS_UserStatus>();
  if (!record) return;
  FitNarrow(record->szJid, bare);
  FitNarrow(record->szFullJid, from);
  if (resource) FitNarrow(record->szResource, resource);
  if (status == 10) {
    const char* show = xml_GetChildText(node, "show");
    if (Is(show, "away")) status = 20;
    if (Is(show, "dnd")) status = 40;
    if (const XmlNode* statusNode = xml_GetChild(node, "status")) {
      record->cDisplayStatus = OwnedText(statusNode);
      if (const char* id = xml_GetAttr(statusNode, "id")) status = TextToInt(id);
    }
    record->llStamp = IsoTime(xml_GetChildText(node, "stamp"));
    record->cLoginModel = OwnedChildText(node, "model");
  }
  record->nStatus = status;
  Report(proc, SC_STATUS, record);
}

void ENR_ProcessMucPresence(XmlNode* node, CNetworkProc* proc) {
  if (!node || !Is(node->name, "presence")) return;
  const char* from = xml_GetAttr(node, "from");
  const char* nickname = ResourceOf(from);
  if (!HasText(nickname)) return;
  const std::string_view room = Utf8Prefix(BareJid(from), 99);
  if (room.empty()) return;
  const int32_t requestId = RequestIdOfStanza(node);
  const XmlNode* x = xml_GetChild(node, "x");
  if (!Is(xml_GetAttr(x, "xmlns"), kMucUserXmlns)) return;
  const XmlNode* item = xml_GetChild(x, "item");
  const char* affiliation = xml_GetAttr(item, "affiliation");
  const char* role = xml_GetAttr(item, "role");
  if (!affiliation || !role) return;

  const char* type = xml_GetAttr(node, "type");
  if (Is(type, "unavailable")) {
    Complete(requestId, 0);
    if (const XmlNode* destroy = xml_GetChild(x, "destroy")) {
      NWOS_MUC_RoomDestroyed* record = NewRecord<NWOS_MUC_RoomDestroyed>();
      if (!record) return;
      FitNarrow(record->szRoomJid, room);
      record->cReason = OwnedChildText(destroy, "reason");
      Report(proc, GC_ROOMDESTROYED, record);
    } else {
      NWOS_MUC_QuitRoom* record = NewRecord<NWOS_MUC_QuitRoom>();
      if (!record) return;
      FitNarrow(record->szRoomJid, room);
      FitNarrow(record->szUser, nickname);
      record->bKickout = xml_GetChild(x, "kickout") ? 1 : 0;
      Report(proc, GC_OTHERUSER_QUIT, record);
    }
    return;
  }
  if (Is(type, "error")) {
    const int32_t code = TextToInt(xml_GetChildAttr(node, "error", "code"));
    Complete(requestId, code != 0 ? code : INT_MAX);
    return;
  }
  if (type && !Is(type, "available")) return;

  if (const XmlNode* status = xml_GetChild(x, "status")) {
    // The answer to this client's own room creation; any other status fails the request.
    if (Is(affiliation, "owner") && Is(role, "moderator") && Is(xml_GetAttr(status, "code"), "201")) {
      const char* roomId = xml_GetChildAttr(x, "room", "id");
      CParameter* result = nullptr;
      if (roomId) {
        WCHAR id[100] = {};
        FitNarrow(id, roomId);
        result = new CParam_WString(id);
      }
      Complete(requestId, 0, result);
    } else {
      Complete(requestId, INT_MAX);
    }
    return;
  }
  Complete(requestId, 0);
  NWOS_MUC_GCRoom_OtherUser* record = NewRecord<NWOS_MUC_GCRoom_OtherUser>();
  if (!record) return;
  record->nOwner = Is(affiliation, "owner") ? 1 : 0;
  FitNarrow(record->szRoomJid, room);
  FitNarrow(record->szUser, nickname);
  // The member's company id and name are kept to 100 characters whatever their member holds.
  CopyWideFit(record->szCid, 100, Decoded(xml_GetAttr(item, "cid")));
  CopyWideFit(record->szName, 100, Decoded(xml_GetAttr(item, "name")));
  Report(proc, GC_OTHERUSER_JOIN, record);
}

void ENR_ProcessSignPresence(XmlNode* node, CNetworkProc* proc) {
  if (!node || !Is(node->name, "presence")) return;
  const std::string_view bare = Utf8Prefix(BareJid(xml_GetAttr(node, "from")), 99);
  if (bare.empty() || !Is(FirstExtensionXmlns(node), "eicms:u_sign")) return;
  NWOS_UserSignInfo* record = NewRecord<NWOS_UserSignInfo>();
  if (!record) return;
  FitNarrow(record->szUserId, bare);
  const XmlNode* x = xml_GetChild(node, "x");
  record->pszSign = OwnedChildText(x, "sign");
  if (!record->pszSign) record->pszSign = NWO_str_dup_w(u"");
  Report(proc, SIGN_USERSIGN, record);
}

}  // namespace wirelane
