/*
 * Turns the extension elements of a message into new records, or fills a record that the caller
 * supplies. The readers look up children and attributes by name and store texts that the record
 * owns. A null element gives null or leaves the supplied record alone, and most absent children
 * leave a gap in the record instead of failing the read. The two mention readers share one loop
 * and differ in the child name they accept and the flag they set.
 */
#include "core/readers/ExtensionReaders.h"

#include "core/readers/ReaderText.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"
#include "records/types/ImageDecode.h"

namespace wirelane {

using namespace readers;

void ENR_ParseLocation(const XmlNode* location, NWOS_UserLocation* record) {
  if (!location || !record) return;
  // The type is stored before info is looked for, so a location without info changes the type and
  // keeps its earlier texts, provider and picture.
  record->type = xml_GetChildIntValue(location, "type");
  const XmlNode* info = xml_GetChild(location, "info");
  if (!info) return;
  // Pairs an element name with the record member that takes its text, so one loop can fill them. A
  // new text field needs a row here and nothing more in the loop.
  struct Field {
    const char* name;
    WCHAR* NWOS_UserLocation::*member;
  };
  static const Field kFields[] = {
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
      {"url", &NWOS_UserLocation::url},
  };
  for (const Field& field : kFields) {
    WCHAR*& member = record->*field.member;
    // The old text is freed first, so a record can be filled a second time without leaking. Once
    // info is there, a field it lacks does not keep its old text.
    NWO_free(member);
    member = OwnedChildText(info, field.name);
  }
  record->location_provider = xml_GetChildIntValue(info, "location_provider");
  records::DecodeBase64Block(xml_GetChildText(info, "pic"), &record->pic, &record->pic_len);
}

NWOS_MsgImageThumb* ENR_ParseMsgImageThumb(const XmlNode* x) {
  if (!x) return nullptr;
  NWOS_MsgImageThumb* thumb = NewRecord<NWOS_MsgImageThumb>();
  if (!thumb) return nullptr;
  thumb->pImageBuffer = NewRecord<NWOS_ImageBuffer>();
  // If the buffer cannot be allocated, the thumbnail is still returned with its id and photo flag,
  // so users of the record must expect a null pImageBuffer.
  if (thumb->pImageBuffer) {
    thumb->pImageBuffer->pstrType = OwnedChildText(x, "type");
    records::DecodeBase64Block(xml_GetChildText(x, "binval"), &thumb->pImageBuffer->pBuffer,
                               &thumb->pImageBuffer->length);
  }
  thumb->pszImageID = OwnedChildText(x, "imgid");
  thumb->bIncludePhoto = xml_GetChildIntValue(x, "include_photo") > 0 ? 1 : 0;
  return thumb;
}

// Returns 0 just for a null argument; an item with no known children still counts as read.
// Pointers in the entry are overwritten without being freed, so the entry must be a new one.
int32_t parse_FriendcardItem(const XmlNode* item, NWOS_FriendcardItem* entry) {
  if (!item || !entry) return 0;
  entry->jid = OwnedChildText(item, "jid");
  entry->account = OwnedChildText(item, "account");
  entry->name = OwnedChildText(item, "name", 1);
  entry->corp_name = OwnedDecoded(xml_GetChildAttr(item, "corp", "name"), 1);
  entry->corp_id = OwnedDecoded(xml_GetChildAttr(item, "corp", "cid"));
  if (const XmlNode* photo = xml_GetChild(item, "photo")) {
    entry->photo.pstrType = OwnedChildText(photo, "type");
    if (const char* binval = xml_GetChildText(photo, "binval")) NWOS_ImageBuffer2_DecodeFromBase64(binval, &entry->photo);
  }
  return 1;
}

NWOS_Friendcard* parse_Friendcard(const XmlNode* x) {
  if (!x) {
    WL_LOG("client_debug", "The friend card info node is null");
    return nullptr;
  }
  NWOS_Friendcard* card = NewRecord<NWOS_Friendcard>();
  if (!card) return nullptr;
  if (x->child_count > 0) {
    // Room is made for as many cards as there are children, the upper bound, since some may turn
    // out to be other nodes.
    card->friendcards = records::RecordOps<NWOS_FriendcardItem>::New(static_cast<uint32_t>(x->child_count));
  }
  uint32_t read = 0;
  for (int32_t i = 0; card->friendcards && i < x->child_count; ++i) {
    const XmlNode* child = x->children[i];
    if (Is(child->name, "friend_card")) {
      // The index moves on only for a friend card, so the entries stay packed at the front: with
      // three children of which the second is foreign, slots 0 and 1 are filled and the count is
      // 2.
      parse_FriendcardItem(child, &card->friendcards[read++]);
    } else {
      WL_LOG("client_debug", "the %s node is not item node", child->name);
    }
  }
  // With no children, or when the array could not be allocated, the loop does not run and the card
  // is returned with a count of 0.
  card->friendcard_count = read;
  return card;
}

NWOS_BusinessDataInfo* ParseBusinessInfo(const XmlNode* x) { return ReadBusinessInfo(x, true); }

NWOS_BusinessDataInfo* ReadBusinessInfo(const XmlNode* x, bool requireModuleId) {
  if (!x) {
    WL_LOG("client_debug", "The app info node is null");
    return nullptr;
  }
  const XmlNode* module = xml_GetChild(x, "module");
  const int32_t moduleId = TextToInt(xml_GetAttr(module, "id"));
  // Checked before the record is made, so a refusal has nothing to free. With requireModuleId
  // false, an id of 0 or below is stored as it is.
  if (requireModuleId && moduleId <= 0) {
    WL_LOG("client_debug", "Invalid module id");
    return nullptr;
  }
  NWOS_BusinessDataInfo* info = NewRecord<NWOS_BusinessDataInfo>();
  if (!info) return nullptr;
  info->module_name = OwnedText(module, 1);
  info->module_id = moduleId;
  info->title = OwnedChildText(x, "title", 1);
  info->content = OwnedChildText(x, "content", 1);
  info->owner = OwnedChildText(x, "owner", 1);
  info->room_id = OwnedChildText(x, "room_id");
  info->muc_subject = OwnedChildText(x, "muc_subject", 1);
  const XmlNode* query = xml_GetChild(x, "url_query_parameter");
  if (!query) {
    WL_LOG("es2client", "Not found url_query_parameter node");
    return info;
  }
  info->url_query_parameter = NewRecord<NWOS_URLQueryPara>();
  // What has been read so far is still useful to the caller, so neither a failed allocation here
  // nor a missing query node throws the record away.
  if (!info->url_query_parameter) return info;
  info->url_query_parameter->relative_url = OwnedChildText(query, "relative_url");
  if (const XmlNode* local = xml_GetChild(query, "local_config")) {
    NWOS_LocalConfig* config = NewRecord<NWOS_LocalConfig>();
    if (config) {
      config->relative_url_key = OwnedChildText(local, "relative_url_key");
      config->query_parameter = OwnedChildText(local, "query_parameter");
    }
    info->url_query_parameter->local_config = config;
  }
  return info;
}

NWOS_UploadFileInfo* ENR_ParseUploadFile(const XmlNode* x) {
  const XmlNode* file = xml_GetChild(x, "file");
  if (!file) return nullptr;
  NWOS_UploadFileInfo* info = NewRecord<NWOS_UploadFileInfo>();
  if (!info) return nullptr;
  info->sid = OwnedDecoded(xml_GetAttr(file, "sid"), 1);
  info->filename = OwnedDecoded(xml_GetAttr(file, "name"), 1);
  info->hash = OwnedDecoded(xml_GetAttr(file, "hash"), 1);
  // Read as 64 bits, so a file of 3000000000 bytes, too large for a signed 32-bit number, keeps
  // its size.
  info->size = TextToInt64(xml_GetAttr(file, "size"));
  return info;
}

namespace {

// A child with another name leaves its slot unfilled instead of closing the gap, because callers
// take the element's child count as the array's length. Children "to", "b", "to" fill slots 0 and
// 2 of an array of 3.
NWOS_GS_AtBuddy* ParseMentions(const XmlNode* x, const char* childName, BYTE atAll) {
  if (!x || x->child_count <= 0) {
    WL_LOG("client_debug", "not any at child node");
    return nullptr;
  }
  NWOS_GS_AtBuddy* entries = records::RecordOps<NWOS_GS_AtBuddy>::New(static_cast<uint32_t>(x->child_count));
  if (!entries) return nullptr;
  for (int32_t i = 0; i < x->child_count; ++i) {
    const XmlNode* child = x->children[i];
    if (!IsNoCase(child->name, childName)) {
      WL_LOG("client_debug", "not found to node");
      continue;
    }
    NWOS_GS_AtBuddy& entry = entries[i];
    entry.bAtAll = atAll;
    const char* pos = xml_GetAttr(child, "pos");
    const char* length = xml_GetAttr(child, "length");
    // A missing attribute becomes -1, which keeps it apart from a real position of 0.
    entry.nPos = pos ? TextToInt(pos) : -1;
    entry.nLength = length ? TextToInt(length) : -1;
    entry.pszJID = OwnedText(child);
  }
  return entries;
}

}  // namespace

NWOS_GS_AtBuddy* ENR_ParseAtBuddy(const XmlNode* x) { return ParseMentions(x, "to", 0); }

// Here the accepted children are named "position" and the entries are marked as addressing
// everyone; position, length and text are read just as for a single mention.
NWOS_GS_AtBuddy* ENR_ParseAtAll(const XmlNode* x) { return ParseMentions(x, "position", 1); }

}  // namespace wirelane
