// Cloud-message history: the stored messages of a conversation, read into the same message
// records that live messages become. The message parts (location, images, cards, mentions...)
// are read by the messaging library's own readers, built into this library too.
#include "mgmt/MgtCloud.h"

#include <strings.h>

#include <cstring>

#include "core/readers/ExtensionReaders.h"
#include "core/readers/MessageParts.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"
#include "mgmt/MgtRequest.h"
#include "recordhub/recordhub.h"
#include "win32/textconv.h"

using namespace wirelane;
using namespace wirelane::readers;

namespace webhall {
namespace {

// The parts each kind of conversation may carry, handed to the shared readers as a mask.
// One-to-one messages have no mentions; group messages have them, but no business data or uploaded
// files.
constexpr uint32_t kOneToOneParts = kLocation | kThumb | kImageFormat | kFriendcard | kBusiness | kUploadFile | kRevoked;
constexpr uint32_t kRoomParts = kOneToOneParts | kMentions;
constexpr uint32_t kGroupParts = kLocation | kThumb | kImageFormat | kFriendcard | kMentions | kRevoked;

bool NameIsNoCase(const XmlNode* node, const char* name) {
  return node && node->name && strcasecmp(node->name, name) == 0;
}

// The entries of the items: one message record per "item" child, taken before anything is
// read, so an item that is skipped later keeps an empty entry.
template <class T, class Read>
int ReadItems(XmlNode* root, T** messages, int32_t* count, Read read) {
  // The record is expected fresh from its _New: the array pointer is overwritten without a free,
  // and count is raised from the value it already has.
  if (!root || !messages || !count) return 0;
  if (root->child_count <= 0) return 1;
  // Sized by all children, though just the "item" ones take an entry, plus one spare. Three
  // children of which two are items give four records and a count of 2.
  T* array = records::RecordOps<T>::New(static_cast<uint32_t>(root->child_count + 1));
  if (!array) return 1;
  *messages = array;
  for (int32_t i = 0; i < root->child_count; ++i) {
    const XmlNode* item = root->children[i];
    if (!NameIsNoCase(item, "item")) continue;
    // The count goes up before anything is read, so FreeMessages also covers an entry whose reader
    // stopped half way.
    T* entry = &array[(*count)++];
    // The stamp as the wide text converts it.
    entry->llStamp = TextToInt64(qv::Utf16ToUtf8(Decoded(xml_GetAttr(item, "stamp"))).c_str());
    read(item, entry);
  }
  return 1;
}

// The item's message child: found without regard to case, but then named exactly "message".
const XmlNode* MessageOf(const XmlNode* item) {
  const XmlNode* message = ChildNoCase(item, "message");
  return message && Is(message->name, "message") ? message : nullptr;
}

void ReadClientId(const XmlNode* message, WCHAR (&field)[200]) {
  const char* clientId = xml_GetAttr(message, "client_id");
  // A missing client id is logged and the field left as it is; the message itself is still read.
  if (!HasText(clientId)) {
    LOGA_logA("HttpProtocol", __FILE__, __LINE__, __func__, "nontrace", "client_debug", 0,
              "can not parse clientId from XmlNode sent by server");
    return;
  }
  FitDecoded(field, clientId);
}

// The x children: the history marks here, everything else through the shared readers.
struct Extensions {
  // Holds the parts read so far; the message readers release them into the entry, and what is not
  // released goes with this object.
  Attachments parts;
  bool history = false;
  // Stays 1 unless a room's history mark says all="n".
  uint16_t all = 1;
};
// The flags name the caller: exactX is true just for group messages and room just for room
// messages. They also decide whose history mark is recognised; a one-to-one message passes false
// for both, so its history flag stays false.
void ReadExtensions(const XmlNode* message, bool exactX, bool room, uint32_t parts, Extensions* out) {
  for (int32_t i = 0; i < message->child_count; ++i) {
    const XmlNode* x = message->children[i];
    if (!IsExtension(x, !exactX)) continue;
    const char* xmlns = xml_GetAttr(x, "xmlns");
    if (!xmlns) continue;
    // A mention element without children names nobody, so it is dropped before the shared reader
    // sees it.
    if ((parts & kMentions) && (Is(xmlns, "eicms:at_to") || Is(xmlns, "eicms:at_all")) && x->child_count <= 0)
      continue;
    if (Is(xmlns, "eicms:muc_history") && room) {
      out->history = true;
      const char* all = xml_GetAttr(x, "all");
      if (Is(all, "y")) out->all = 1;
      if (Is(all, "n")) out->all = 0;
    } else if (Is(xmlns, "eicms:gs:history") && exactX) {  // only group messages name x exactly
      out->history = true;
    } else if ((parts & kBusiness) && Is(xmlns, "eicms:app_summary")) {
      // Stored history keeps every application summary, whatever its module id.
      out->parts.business.reset(ReadBusinessInfo(x, false));
    } else if (!Is(xmlns, "jabber:x:delay")) {
      // The delay mark is left out: an entry's time comes from the item's stamp, set in ReadItems.
      out->parts.Read(xmlns, x, parts);
    }
  }
}

void ReadOneToOne(const XmlNode* item, NWOS_UserRecvSession* entry) {
  // Taken from the item before the message is checked, so an entry keeps its server id and stamp
  // even when the message is refused.
  FitDecoded(entry->szMsgId, xml_GetAttr(item, "serv_id"));
  const XmlNode* message = MessageOf(item);
  if (!message) return;
  const char* from = xml_GetAttr(message, "from");
  const char* to = xml_GetAttr(message, "to");
  const char* type = xml_GetAttr(message, "type");
  // A message without a type passes as a chat; any other type than "chat" is refused.
  if (!from || !to || (type && !Is(type, "chat"))) return;
  ReadClientId(message, entry->szClientId);
  FitNarrow(entry->szFromJid, BareJid(from));
  FitNarrow(entry->szToJid, BareJid(to));
  FitNarrow(entry->szLastId, xml_GetAttr(message, "id") ? xml_GetAttr(message, "id") : "");
  entry->nComposing = 0;
  const XmlNode* body = xml_GetChild(message, "body");
  if (HasText(body)) entry->buf = OwnedText(body);
  entry->bFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
  ReadBodyFont(body, &entry->stFont);
  Extensions extensions;
  ReadExtensions(message, false, false, kOneToOneParts, &extensions);
  entry->nRevoked = extensions.parts.revoked ? 1 : 0;
  // Each release hands the part to the entry, whose members FreeMessages frees later. Keeping a
  // part in the extensions as well would free it twice.
  entry->pLocation = extensions.parts.location.release();
  entry->pImageInfo = extensions.parts.image.release();
  entry->pFriendcard = extensions.parts.friendcard.release();
  entry->pBusinessData = extensions.parts.business.release();
  entry->pUploadFile = extensions.parts.upload.release();
}

void ReadRoom(const XmlNode* item, NWOS_MUC_GroupChatInfo* entry) {
  const XmlNode* message = MessageOf(item);
  // A message with a subject child is not taken as a chat message; its entry keeps just the stamp.
  if (!message || xml_GetChild(message, "subject")) return;
  const char* from = xml_GetAttr(message, "from");
  if (!from || !xml_GetAttr(message, "type")) return;
  // In a room the sender's address is the room's own plus a nickname: from "room@host/anna" the
  // nickname is "anna" and the room "room@host". Without a nickname the sender is unknown and the
  // message is skipped.
  const char* nickname = ResourceOf(from);
  if (!HasText(nickname)) return;
  const XmlNode* body = xml_GetChild(message, "body");
  Extensions extensions;
  // Read before the body is tested, because a location or a revocation makes a message without
  // text worth keeping.
  ReadExtensions(message, false, true, kRoomParts, &extensions);
  Attachments& parts = extensions.parts;
  // A message without a body, a place or a revocation keeps only its stamp.
  if (!HasText(body) && !parts.location && !parts.revoked) return;
  ReadClientId(message, entry->szClientId);
  const std::u16string nick = Decoded(nickname);
  FitNarrow(entry->szRoomJid, BareJid(from));
  CopyWideFit(entry->szFromUser, nick);
  CopyWideFit(entry->szFromUser2, nick);
  FitDecoded(entry->szMsgId, xml_GetAttr(message, "id"));
  EDMC_CContact* user = CurrentUserContact();
  EDMC_COrg* org = user ? user->GetOrg() : nullptr;
  // The room address does not show the sender's account, so the nickname is compared with the
  // user's organisation id. Without a contact, an organisation or an id the message counts as
  // someone else's.
  entry->nIsSelf = org && org->GetID() && nick == org->GetID() ? 1 : 0;
  if (HasText(body)) entry->pszText = OwnedText(body);
  entry->bFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
  ReadBodyFont(body, &entry->stFont);
  FitDecoded(entry->szResp, xml_GetAttr(body, "resp"));
  entry->nComposing = 0;
  entry->nHistory = extensions.history ? 1 : 0;
  entry->wAll = extensions.all;
  entry->nRevoked = parts.revoked ? 1 : 0;
  entry->pLocation = parts.location.release();
  entry->pImageInfo = parts.image.release();
  // Mentions are a list, so the array and its length move to the entry together.
  parts.TakeMentions(&entry->pAtBuddies, &entry->nAtBuddiesNum);
  entry->pFriendcard = parts.friendcard.release();
  entry->pBusinessData = parts.business.release();
  entry->pUploadFile = parts.upload.release();
}

void ReadGroup(const XmlNode* item, NWOS_GS_MessageInfo* entry) {
  const XmlNode* message = MessageOf(item);
  if (!message) return;
  const char* from = xml_GetAttr(message, "from");
  // The type has to be present, but its value is not looked at, unlike in ReadOneToOne.
  if (!from || !xml_GetAttr(message, "type")) return;
  ReadClientId(message, entry->szClientId);
  // These are kept even for a message that carries nothing else.
  FitDecoded(entry->szMsgId, xml_GetAttr(message, "id"));
  FitDecoded(entry->szGroupId, xml_GetAttr(message, "gid"));
  // The sender's name is in a child element called "from", apart from the attribute of that name,
  // which holds the address.
  FitDecoded(entry->szFromName, xml_GetAttr(xml_GetChild(message, "from"), "name"));
  const XmlNode* body = xml_GetChild(message, "body");
  entry->bFace = static_cast<BYTE>(TextToInt(xml_GetAttr(body, "face")));
  ReadBodyFont(body, &entry->stFont);
  FitDecoded(entry->szResp, xml_GetAttr(body, "resp"));
  Extensions extensions;
  // Group messages pass exactX, which matches the x name exactly and lets the group history mark
  // through.
  ReadExtensions(message, true, false, kGroupParts, &extensions);
  Attachments& parts = extensions.parts;
  // Unlike ReadRoom, this test comes after the ids, name and font are stored. The sender, the text
  // and the parts are what such an entry lacks.
  if (!HasText(body) && !parts.location && !parts.revoked) return;
  // Has to be stored before the self test below, which compares the field and not the attribute.
  FitNarrow(entry->szFromJid, BareJid(from));
  EDMC_CContact* user = CurrentUserContact();
  const WCHAR* jid = user ? user->GetJID() : nullptr;
  // Group messages carry the sender's own address, so the user's JID is compared here, not a
  // nickname as in a room. An empty or missing JID gives 0.
  entry->nIsSelf = jid && *jid && std::u16string(entry->szFromJid) == jid ? 1 : 0;
  if (HasText(body)) entry->body = OwnedText(body);
  entry->nHistory = extensions.history ? 1 : 0;
  entry->nRevoked = parts.revoked ? 1 : 0;
  entry->pLocation = parts.location.release();
  entry->pImageInfo = parts.image.release();
  parts.TakeMentions(&entry->pAtBuddies, &entry->nAtBuddiesNum);
  entry->pFriendcard = parts.friendcard.release();
  entry->pUploadFile = parts.upload.release();
}

// The message array of a result: each entry's members, then the array.
template <class T>
void FreeMessages(T* messages, int32_t count) {
  if (!messages) return;
  // The entries lie in one array, so FreeMember releases what an entry owns and the array itself
  // goes in one piece afterwards.
  for (int32_t i = 0; i < count; ++i) records::RecordOps<T>::FreeMember(&messages[i]);
  NWO_free(messages);
}

template <class T>
T* CopyMessages(const T* messages, int32_t count) {
  if (!messages) return nullptr;
  // Keeps the spare entry that ReadItems allocates, so a count of 0 still asks for one record.
  T* copy = records::RecordOps<T>::New(static_cast<uint32_t>(count + 1));
  if (!copy) return nullptr;
  for (int32_t i = 0; i < count; ++i) records::RecordOps<T>::Copy(&copy[i], &messages[i]);
  return copy;
}

template <class R>
R* NewResult(int count) {
  if (count < 1) count = 1;
  auto* record = static_cast<R*>(PALA_MallocMemory(sizeof(R) * static_cast<size_t>(count)));
  // The zeroes are relied on: ReadItems counts up from count, and FreeResult and DupResult test
  // the pointers for null.
  if (record) std::memset(static_cast<void*>(record), 0, sizeof(R) * static_cast<size_t>(count));
  return record;
}

template <class R>
void FreeResult(R* record) {
  if (!record) return;
  FreeMessages(record->messages, record->count);
  PALA_FreeMemory(record->key);
  PALA_FreeMemory(record);
}

template <class R>
R* DupResult(const R* record) {
  if (!record) return nullptr;
  R* copy = NewResult<R>(1);
  if (!copy) return nullptr;
  copy->messages = CopyMessages(record->messages, record->count);
  // When the array could not be copied the count is 0 too, so it does not promise entries that are
  // not there.
  copy->count = copy->messages ? record->count : 0;
  if (record->key) {
    size_t n = 0;
    while (record->key[n]) ++n;
    // The length is counted in WCHAR units and the terminator copied along: for "ab" n is 2 and
    // three units are copied. When this allocation fails the duplicate is still returned, with a
    // null key.
    copy->key = static_cast<WCHAR*>(PALA_MallocMemory((n + 1) * sizeof(WCHAR)));
    if (copy->key) std::memcpy(copy->key, record->key, (n + 1) * sizeof(WCHAR));
  }
  return copy;
}

}  // namespace

int ParseCloudMessageSUC(XmlNode* root, WEBPS_CloudMessageSUCInfo* record) {
  // The record is tested before its members' addresses are taken; ReadItems checks the root. Which
  // messages a record gets is decided by the reader passed in.
  return record ? ReadItems(root, &record->messages, &record->count, ReadOneToOne) : 0;
}
int ParseCloudMessageMUC(XmlNode* root, WEBPS_CloudMessageMUCInfo* record) {
  return record ? ReadItems(root, &record->messages, &record->count, ReadRoom) : 0;
}
int ParseCloudMessageGroup(XmlNode* root, WEBPS_CloudMessageGroupInfo* record) {
  return record ? ReadItems(root, &record->messages, &record->count, ReadGroup) : 0;
}

}  // namespace webhall

// Expanded outside the namespace, since the header declares these functions globally. The record
// types share the three templates, which rely on their members messages, count and key.
#define WEBHALL_CLOUD_RECORD(T)                                                      \
  T* T##_New(int count) { return webhall::NewResult<T>(count); }                     \
  void T##_Free(T* record) { webhall::FreeResult(record); }                          \
  T* T##_Dup(const T* record) { return webhall::DupResult(record); }
WEBHALL_CLOUD_RECORD(WEBPS_CloudMessageSUCInfo)
WEBHALL_CLOUD_RECORD(WEBPS_CloudMessageMUCInfo)
WEBHALL_CLOUD_RECORD(WEBPS_CloudMessageGroupInfo)
#undef WEBHALL_CLOUD_RECORD
