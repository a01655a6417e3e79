#include "stanza/AppPayload.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "basewell/basewell.h"
#include "core/dispatch/MessageKinds.h"
#include "core/readers/ReaderText.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"
#include "shared/TypedRows.h"
#include "stanza/PushMessages.h"

namespace wirelane {

using namespace readers;

namespace {

// What a row does with the text (or element) its path names.
enum class FieldKind : uint8_t {
  Text,           // owned wide text, converted exactly
  TextResolved,   // owned wide text, references left in the text resolved
  PartyName,      // owned text of an attribute, read only when its element has text (an id)
  Fit,            // inline wide text, cut to the member
  Narrow,         // inline narrow text widened and cut to the member; left as it is when absent
  Number,         // a number of the member's width
  Flag,           // 1 when the number is not 0
  Shown,          // 1 unless the number is 0; absent counts as 1
  Present,        // 1 when the element is there
  Time,           // an ISO stamp
  TimeIfText,     // an ISO stamp, only when there is text
  TimeOrStamp,    // an ISO stamp when there is text; a time of 0 takes the envelope's stamp
  TimeElseStamp,  // an ISO stamp; a time of 0 (or none) takes the envelope's stamp
  Custom,         // a reader of its own
  NeedsPayload,   // a call without a payload is logged and dropped
};

// Which member types a kind writes: owned text a pointer, inline text an array, numbers and
// times by the width their reading writes.
template <auto kKind, class M> struct Takes : std::bool_constant<false> {};
template <class M> struct Takes<FieldKind::Text, M> : std::is_same<M, WCHAR*> {};
template <class M> struct Takes<FieldKind::TextResolved, M> : std::is_same<M, WCHAR*> {};
template <class M> struct Takes<FieldKind::PartyName, M> : std::is_same<M, WCHAR*> {};
template <class M> struct Takes<FieldKind::Fit, M> : std::bool_constant<rows::kInlineTextOf<M, WCHAR>> {};
template <class M> struct Takes<FieldKind::Narrow, M> : std::bool_constant<rows::kInlineTextOf<M, WCHAR>> {};
template <class M> struct Takes<FieldKind::Number, M> : std::bool_constant<rows::kIntegerOf<M, 1, 4, 8>> {};
template <class M> struct Takes<FieldKind::Flag, M> : std::bool_constant<rows::kIntegerOf<M, 1>> {};
template <class M> struct Takes<FieldKind::Shown, M> : std::bool_constant<rows::kIntegerOf<M, 1>> {};
template <class M> struct Takes<FieldKind::Present, M> : std::bool_constant<rows::kIntegerOf<M, 1>> {};
template <class M> struct Takes<FieldKind::Time, M> : std::bool_constant<rows::kIntegerOf<M, 8>> {};
template <class M> struct Takes<FieldKind::TimeIfText, M> : std::bool_constant<rows::kIntegerOf<M, 8>> {};
template <class M> struct Takes<FieldKind::TimeOrStamp, M> : std::bool_constant<rows::kIntegerOf<M, 8>> {};
template <class M> struct Takes<FieldKind::TimeElseStamp, M> : std::bool_constant<rows::kIntegerOf<M, 8>> {};

struct PayloadField {
  const char* path;
  FieldKind kind;
  uint16_t offset;
  uint16_t width;
  void (*custom)(void* record, const XmlNode* payload);
};

template <class R, void (*Read)(R&, const XmlNode*)> void Erased(void* record, const XmlNode* payload) {
  Read(*static_cast<R*>(record), payload);
}

// The element a row's path ends at and the text it names. A child's text under a missing
// element is looked up as the readers always have, so its log line stays where it was.
struct Located {
  const XmlNode* element = nullptr;
  const char* text = nullptr;
};

Located Locate(const XmlNode* payload, const char* path, bool ownedText) {
  char name[64];
  Located at;
  const XmlNode* parent = payload;
  const char* step = path;
  for (;;) {
    const size_t length = std::strcspn(step, "/@");
    const size_t kept = std::min(length, sizeof name - 1);
    std::memcpy(name, step, kept);
    name[kept] = '\0';
    const char end = step[length];
    if (end == '/') {
      parent = xml_GetChild(parent, name);
      step += length + 1;
      continue;
    }
    if (end == '@') {
      at.element = xml_GetChild(parent, name);
      at.text = xml_GetAttr(at.element, step + length + 1);
    } else {
      at.element = xml_GetChild(parent, name);
      at.text = ownedText ? (at.element ? at.element->text : nullptr) : xml_GetChildText(parent, name);
    }
    return at;
  }
}

template <class T> void Put(char* member, T value) { std::memcpy(member, &value, sizeof value); }

void PutNumber(char* member, size_t width, const char* text) {
  if (width == sizeof(int64_t)) return Put<int64_t>(member, TextToInt64(text));
  const int32_t value = TextToInt(text);
  if (width == sizeof(int32_t)) return Put<int32_t>(member, value);
  Put<BYTE>(member, static_cast<BYTE>(value));
}

void PutTime(char* member, const char* text, bool onlyWithText, bool stampWhenZero, int64_t stamp) {
  if (onlyWithText && !HasText(text)) return;
  int64_t time = IsoTime(text);
  if (stampWhenZero && time == 0) time = stamp;
  Put<int64_t>(member, time);
}

// Walks a payload's rows into its record.
void ReadFields(void* record, const XmlNode* payload, std::span<const PayloadField> rows, int64_t stamp) {
  for (const PayloadField& row : rows) {
    if (row.kind == FieldKind::Custom) {
      row.custom(record, payload);
      continue;
    }
    if (row.kind == FieldKind::NeedsPayload) continue;
    char* member = static_cast<char*>(record) + row.offset;
    const bool owned = row.kind == FieldKind::Text || row.kind == FieldKind::TextResolved;
    const Located at = Locate(payload, row.path, owned || row.kind == FieldKind::PartyName);
    switch (row.kind) {
      case FieldKind::Text:
      case FieldKind::TextResolved:
        Put<WCHAR*>(member, OwnedDecoded(at.text, row.kind == FieldKind::TextResolved ? 1 : 0));
        break;
      case FieldKind::PartyName:
        if (at.element && HasText(at.element->text)) Put<WCHAR*>(member, OwnedDecoded(at.text));
        break;
      case FieldKind::Fit:
        FitDecoded(reinterpret_cast<WCHAR*>(member), row.width / sizeof(WCHAR), at.text, 0);
        break;
      case FieldKind::Narrow:
        if (at.text) FitNarrow(reinterpret_cast<WCHAR*>(member), row.width / sizeof(WCHAR), at.text);
        break;
      case FieldKind::Number:
        PutNumber(member, row.width, at.text);
        break;
      case FieldKind::Flag:
        Put<BYTE>(member, TextToInt(at.text) != 0 ? 1 : 0);
        break;
      case FieldKind::Shown:
        Put<BYTE>(member, (at.text ? TextToInt(at.text) : 1) != 0 ? 1 : 0);
        break;
      case FieldKind::Present:
        Put<BYTE>(member, at.element ? 1 : 0);
        break;
      case FieldKind::Time:
      case FieldKind::TimeIfText:
      case FieldKind::TimeOrStamp:
      case FieldKind::TimeElseStamp:
        PutTime(member, at.text, row.kind == FieldKind::TimeIfText || row.kind == FieldKind::TimeOrStamp,
                row.kind == FieldKind::TimeOrStamp || row.kind == FieldKind::TimeElseStamp, stamp);
        break;
      case FieldKind::Custom:
      case FieldKind::NeedsPayload:
        break;
    }
  }
}

// Builds the notice: the common part moves into the record, the rows fill the rest, the
// notice is raised and freed. The embedded place keeps the empty header New gave it: a
// stamped one would let an application's Cast take it for a record of its own, and a
// Release that reached 0 would free memory inside the notice.
template <class R>
void DeliverNotice(NWOS_CMNMsg_PubInfo& common, const XmlNode* payload, CNetworkProc* proc, int32_t kind,
                   std::span<const PayloadField> rows) {
  if (!payload && !rows.empty() && rows.front().kind == FieldKind::NeedsPayload) {
    WL_LOG("unkown_error", "payloadNode is null");
    records::RecordOps<NWOS_CMNMsg_PubInfo>::FreeMember(&common);
    return;
  }
  R* record = NewRecord<R>();
  if (!record) {
    records::RecordOps<NWOS_CMNMsg_PubInfo>::FreeMember(&common);
    return;
  }
  const NWOS_Header empty = record->stPubInfo.header;
  std::memcpy(static_cast<void*>(&record->stPubInfo), &common, sizeof common);
  record->stPubInfo.header = empty;
  std::memset(static_cast<void*>(&common), 0, sizeof common);
  ReadFields(record, payload, rows, record->stPubInfo.stMsgBaseInfo.llStamp);
  Report(proc, kind, record);
}

// What the rows cannot say.

void ReadDocumentFiles(NWOS_CMNMsg_ZF_Doc& record, const XmlNode* payload) {
  const XmlNode* files = xml_GetChild(payload, "files");
  if (files && files->child_count > 0)
    record.pFileInfo = records::RecordOps<NWOS_Mgt_ZF_FileInfo>::New(static_cast<uint32_t>(files->child_count));
  for (int32_t i = 0; record.pFileInfo && i < files->child_count; ++i) {
    const XmlNode* file = files->children[i];
    if (!IsNoCase(file->name, "file")) continue;
    NWOS_Mgt_ZF_FileInfo& entry = record.pFileInfo[record.nFileInfoNum++];
    FitDecoded(entry.szName, xml_GetChildText(file, "name"));
    entry.llSize = TextToInt64(xml_GetChildText(file, "size"));
    FitDecoded(entry.szPath, xml_GetChildText(file, "path"));
  }
}

void ReadCabinetAction(NWOS_CMNMsg_FileCabInfo& record, const XmlNode* payload) {
  static const char* const kActions[] = {"newcab", "updatecab", "newfile", "updatefile", "share_link"};
  // The action is decoded, then compared without letter case.
  const std::string action = WideFieldUtf8(Decoded(xml_GetChildText(payload, "action")));
  for (int32_t i = 0; i < 5; ++i) {
    if (IsNoCase(action.c_str(), kActions[i])) record.nAction = i + 1;
  }
}

void ReadLocalCompany(NWOS_CMNMsg_CalendarInfo& record, const XmlNode* payload) {
  const XmlNode* local = xml_GetChild(xml_GetChild(payload, "staff"), "local");
  if (!local) return;
  const std::u16string company = Decoded(xml_GetAttr(local, "company"));
  if (company == u"1") {
    record.stLocalTos.nCompany = 1;
  } else if (!company.empty()) {
    record.stLocalTos.nCompany = 0;
  }
}

void LogMissingCreatorOrAction(NWOS_CMNMsg_OrgMangeInfo&, const XmlNode* payload) {
  if (!xml_GetChild(payload, "creator")) WL_LOG("gs2client", "Not found creator");
  if (!xml_GetChild(payload, "action")) WL_LOG("gs2client", "Not found action");
}

// The rows of each payload type.
#define APP_PAYLOAD(Name, type, Record, kind) \
  namespace Name##Rows {                      \
  using R = Record;                           \
  constexpr PayloadField kRows[] = {
#define FIELD(path, how, member) \
  {path, FieldKind::how, ROW_OFFSET(Takes, FieldKind::how, R, member), sizeof(std::declval<R&>().member), nullptr},
#define FIELD_IN(path, how, outer, member)                                                           \
  {path, FieldKind::how, ROW_OFFSET_IN(Takes, FieldKind::how, R, outer, member), sizeof(std::declval<R&>().outer.member), \
   nullptr},
#define CUSTOM(reader) {nullptr, FieldKind::Custom, 0, 0, &Erased<R, reader>},
#define NEEDS_PAYLOAD() {nullptr, FieldKind::NeedsPayload, 0, 0, nullptr},
#define END_PAYLOAD() \
  }                   \
  ;                   \
  }
#include "stanza/AppPayloads.def"

}  // namespace

#define APP_PAYLOAD(Name, type, Record, kind)                                                                \
  void ENR_RecvIQ_ProEventPayload_##Name(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) { \
    DeliverNotice<Record>(common, payload, proc, kind, Name##Rows::kRows);                                     \
  }
#include "stanza/AppPayloads.def"

namespace {

struct PayloadRow {
  const char* type;
  EventPayloadReader read;
};

#define APP_PAYLOAD(Name, type, Record, kind) {type, &ENR_RecvIQ_ProEventPayload_##Name},
const PayloadRow kPayloads[] = {
#include "stanza/AppPayloads.def"
};

}  // namespace

void ENR_ExtMsg_ProEvent(XmlNode* iq, CNetworkProc* proc) {
  if (!xml_GetAttr(iq, "from") || !xml_GetAttr(iq, "to")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* source = xml_GetChildText(query, "source");
  if (!Is(source, "client") && !Is(source, "system") && !Is(source, "external")) return;
  const XmlNode* payload = xml_GetChild(query, "payload");
  const char* type = xml_GetAttr(payload, "type");
  if (!type) return;

  NWOS_CMNMsg_PubInfo common;
  records::RecordOps<NWOS_CMNMsg_PubInfo>::Zero(&common, 1);
  NWOS_MsgBaseInfo& base = common.stMsgBaseInfo;
  ENR_CopyIqId(base.szId, xml_GetAttr(iq, "id"));
  if (const XmlNode* group = xml_GetChild(payload, "group")) {
    common.stGroup.nHasGroup = 1;
    FitDecoded(common.stGroup.szType, xml_GetChildText(group, "type"));
    FitDecoded(common.stGroup.szId, xml_GetChildText(group, "id"));
  }
  if (Is(source, "external")) {
    const XmlNode* delivery = xml_GetChild(query, "delivery");
    if (!delivery) return;
    base.nReliable = TextToInt(xml_GetAttr(delivery, "reliable"));
    if (const char* mid = xml_GetChildText(query, "mid"); mid && base.nReliable == 1) FitNarrow(base.szMid, mid);
    const XmlNode* from = xml_GetChild(query, "from");
    if (from && from->text) FitNarrow(base.szFrom, from->text);
    FitDecoded(base.szFromName, xml_GetAttr(from, "name"));
    base.llStamp = IsoTime(xml_GetChildText(query, "stamp"));
    ENR_ReadTos(xml_GetChild(query, "to"), &base.stTos, false);
  }
  for (const PayloadRow& row : kPayloads) {
    if (Is(type, row.type)) return row.read(common, payload, proc);
  }
  records::RecordOps<NWOS_CMNMsg_PubInfo>::FreeMember(&common);
}

}  // namespace wirelane

// This file's own macros end with it (a unity build compiles the next file after it).
#undef APP_PAYLOAD
#undef FIELD
#undef FIELD_IN
#undef CUSTOM
#undef NEEDS_PAYLOAD
#undef END_PAYLOAD
