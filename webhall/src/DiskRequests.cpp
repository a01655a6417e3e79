/*
 * Turns exported C calls into POST requests with JSON bodies. Inside Guarded, a builder checks the
 * arguments and fills the body, either from a record through a table of rows or from single texts,
 * and a null request means the arguments were refused. The builders end in BuildDiskRequest, which
 * writes out the body and sets the service, address, user data and answer handler.
 * QueueDiskRequest hands a finished request to the queue, while the two token functions return
 * theirs to the caller.
 */
#include "transfer/DiskRequests.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/AnswerParsers.h"
#include "common/RequestQueue.h"
#include "webhall/webhall.h"

namespace webhall {
namespace {

constexpr const WCHAR* kDiskService = u"129";
constexpr const WCHAR* kCommonService = u"105";

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
std::string CutUtf8(std::string piece, size_t limit) {
  if (piece.size() <= limit) return piece;
  // The text is longer than `limit`, so `piece[end]` is the first byte to be dropped. While that
  // byte continues a character, the cut moves back to where the character starts: "aé" is 3 bytes,
  // and with a limit of 2 the cut moves from 2 to 1 and leaves "a".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
  piece.resize(end);
  return piece;
}

// How a body member is written.
enum class Put { Text, Required, TextIfAny, CommaList, Int64, Flag, Int32 };

// A member of a request record written under its key.
struct BodyRow {
  const char* key;
  Put put;
  // Must name a member whose type fits `put`: PutMembers copies 8 bytes for Int64, 4 for Flag and
  // Int32, and a text pointer for the rest.
  size_t offset;
};

// BODY, its MEMBER rows and END_BODY together define one table. The namespace per table lets each
// call its array `kRows` and its record `R`, and END_BODY publishes the rows as `k` plus the name,
// which is what RECORD_BODY pastes together.
#define BODY(Name, Record) \
  namespace Name##Body {   \
  using R = Record;        \
  constexpr BodyRow kRows[] = {
#define MEMBER(key, put, member) {key, Put::put, offsetof(R, member)},
#define END_BODY(Name) \
  }                    \
  ;                    \
  }                    \
  constexpr std::span<const BodyRow> k##Name = Name##Body::kRows;
#include "DiskRequests.def"

// Writes the record's members by the rows; false (the request is refused) when a Required
// text is empty.
bool PutMembers(Json::Value& body, const void* record, std::span<const BodyRow> rows) {
  const char* base = static_cast<const char*>(record);
  for (const BodyRow& row : rows) {
    const char* member = base + row.offset;
    if (row.put == Put::Int64) {
      int64_t value = 0;
      // The row knows the member by its offset alone, so the bytes are copied into a variable of
      // the right type.
      std::memcpy(&value, member, sizeof value);
      PutInt64(body, row.key, value);
    } else if (row.put == Put::Flag || row.put == Put::Int32) {
      int32_t value = 0;
      std::memcpy(&value, member, sizeof value);
      if (row.put == Put::Flag) PutFlag(body, row.key, value);
      else body[row.key] = value;
    } else {
      const WCHAR* text = nullptr;
      std::memcpy(&text, member, sizeof text);
      // The rows before this one have already written their keys when the record is refused.
      if (row.put == Put::Required && IsEmptyText(text)) return false;
      // An empty text is treated differently by each kind: Text still writes the key with an empty
      // string, while TextIfAny and CommaList leave the key out.
      if (row.put == Put::TextIfAny) PutTextIfAny(body, row.key, text);
      else if (row.put == Put::CommaList) PutCommaList(body, row.key, text);
      else PutText(body, row.key, text);
    }
  }
  return true;
}

// A request whose body is the record's members (and what `body` holds already) and whose
// user data is a copy of the record; null for a null record or one the rows refuse.
template <class T>
CEMHttpRequest* RecordRequest(int type, const char* name, const WCHAR* serviceId, const WCHAR* path, const T* record,
                              std::span<const BodyRow> rows, T* (*dup)(const T*),
                              Json::Value body = Json::Value(Json::objectValue)) {
  // The null test must come first, because PutMembers reads through the pointer. The record is
  // duplicated after both tests, so a refusal has no copy to release.
  if (!record || !PutMembers(body, record, rows)) return nullptr;
  return BuildDiskRequest(type, name, serviceId, path, &body, dup(record));
}

// A text of an export's arguments: `required` refuses the request when it is empty.
struct TextArgument {
  const char* key;
  const WCHAR* text;
  // False lets an empty text through, but its key is still written, with an empty string.
  bool required = true;
};

// A request whose body is the texts (and what `body` holds already) and whose user data is
// the first text; null when a required text is empty.
CEMHttpRequest* TextsRequest(int type, const char* name, const WCHAR* serviceId, const WCHAR* path,
                             std::initializer_list<TextArgument> texts,
                             Json::Value body = Json::Value(Json::objectValue)) {
  // The required texts are checked before the first one is written or a request is built.
  for (const TextArgument& argument : texts)
    if (argument.required && IsEmptyText(argument.text)) return nullptr;
  for (const TextArgument& argument : texts) PutText(body, argument.key, argument.text);
  // The list must hold at least one text, since its first entry is read here without a test.
  return BuildDiskRequest(type, name, serviceId, path, &body, Alloc_StringW(texts.begin()->text));
}

// The details and the access records of a file differ only in "has_record".
CEMHttpRequest* FileDetailRequest(int type, const char* name, const WCHAR* id, bool withRecords) {
  Json::Value body(Json::objectValue);
  body["has_record"] = withRecords;
  return TextsRequest(type, name, kDiskService, u"/api/disk/v1/file/detail.cjson", {{"id", id}}, body);
}

}  // namespace

void PutText(Json::Value& body, const char* key, const WCHAR* text) { body[key] = text ? Narrow(text) : std::string(); }

void PutTextIfAny(Json::Value& body, const char* key, const WCHAR* text) {
  if (!IsEmptyText(text)) body[key] = Narrow(text);
}

// Empty pieces inside the list are kept, but a comma at the very end adds none: "a,,b," becomes
// ["a","","b"]. Spaces and repeated pieces stay as they are, unlike in SplitUniqueText. Each piece
// is cut to `itemBytes` bytes of UTF-8.
void PutCommaList(Json::Value& body, const char* key, const WCHAR* text, size_t itemBytes) {
  if (IsEmptyText(text)) return;
  const std::string list = Narrow(text);
  Json::Value items(Json::arrayValue);
  size_t start = 0;
  for (size_t comma = list.find(','); comma != std::string::npos; comma = list.find(',', start)) {
    items.append(CutUtf8(list.substr(start, comma - start), itemBytes));
    start = comma + 1;
  }
  if (start < list.size()) items.append(CutUtf8(list.substr(start), itemBytes));
  body[key] = items;
}

// Takes over `payload` and releases it on failure as well as on success, so callers pass a fresh
// copy and must not use it afterwards. A null `body` sends the request without one.
CEMHttpRequest* BuildDiskRequest(int type, const char* typeName, const WCHAR* serviceId, const WCHAR* path,
                                 const Json::Value* body, void* payload) {
  CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_POST);
  if (!service) {
    ReleaseRecord(payload);
    return nullptr;
  }
  if (body) {
    const std::string text = WriteJsonCompact(*body);
    service->SetBody(text.c_str(), static_cast<int>(text.size()), 1);
  }
  auto* request = new CEMHttpRequest(type, typeName, service);
  request->SetUserData(payload);
  // Must follow SetUserData; the other way round, the request would be given a record already let
  // go.
  ReleaseRecord(payload);
  WCHAR query[512];
  // FillCommonQuery begins with "?", so `path` must not carry a query of its own. It also needs
  // the full 512 characters of `query`.
  std::u16string subUrl = std::u16string(path) + FillCommonQuery(query);
  // The query has at most 511 characters, so the cut is reached when the path is longer than 512.
  if (subUrl.size() > 1023) subUrl.resize(1023);
  request->SetNeedToken(true);
  request->SetWebservoName(serviceId);
  request->SetSubUrl(subUrl.c_str());
  // The handler finds the parser by the request type, so `type` must lie in a range of the parser
  // table for its answer to be read.
  request->SetResponseHandler(OnHttpReceive);
  return request;
}

void PutTransferBody(Json::Value& body, const HTTPS_DocTransfer* transfer, size_t listBytes, size_t usersBytes) {
  PutTextIfAny(body, "cid", transfer->cid);
  PutCommaList(body, "depts", transfer->depts, listBytes);
  PutCommaList(body, "dutys", transfer->dutys, listBytes);
  PutCommaList(body, "users", transfer->users, usersBytes);
  Json::Value ids(Json::arrayValue);
  for (int32_t i = 0; i < transfer->itemCount; ++i) {
    const HTTPS_DocTransferItem* item = transfer->items[i];
    // Empty places in the array are skipped, so "ids" can be shorter than `itemCount`.
    if (!item) continue;
    Json::Value entry(Json::objectValue);
    PutText(entry, "id", item->id);
    PutText(entry, "type", item->type);
    ids.append(entry);
  }
  body["ids"] = ids;
  // Tested for null and not for emptiness: an empty comment is still sent, whereas an empty "cid"
  // is left out.
  if (transfer->comment) PutText(body, "comment", transfer->comment);
}

CEMHttpRequest* TransferRequest(int type, const char* typeName, const WCHAR* serviceId,
                                const HTTPS_DocTransfer* transfer, size_t listBytes, size_t usersBytes) {
  // PutTransferBody reads `items` up to `itemCount` without testing either, so both are checked
  // here.
  if (!transfer || !transfer->items || transfer->itemCount < 1) return nullptr;
  Json::Value body(Json::objectValue);
  PutTransferBody(body, transfer, listBytes, usersBytes);
  return BuildDiskRequest(type, typeName, serviceId, u"/api/v1/common/transferfiles.cjson", &body,
                          HTTPS_DocTransfer_Dup(transfer));
}

// A negative result means the queue did not take the request, which is then released here; the
// caller must not touch `request` after the call in either case.
LONG QueueDiskRequest(CEMHttpRequest* request, bool pool) {
  const LONG added = CHttpRequestMQ::GetInstance()->AddRequest(request, pool);
  if (added < 0) request->Release();
  return added;
}

// The request is returned and not queued, so the caller has to send and release it. Null means a
// null record or one refused by the rows of `kUploadToken`.
IHttpRequestIntf* CreateDiskUploadTokenRequest(const HTTPS_FT_UploadFile* upload) {
  return RecordRequest(DISK_KIND(DISK_FILE_UPLOAD_TOKEN), kDiskService, u"/api/disk/v1/file/token.cjson", upload,
                       kUploadToken, HTTPS_FT_UploadFile_Dup);
}

IHttpRequestIntf* CreateDiskDownloadTokenRequest(const HTTPS_FT_DownloadFile* download) {
  return RecordRequest(DISK_KIND(DISK_FILE_DOWNLOAD_TOKEN), kCommonService, u"/api/v1/common/getdownlaodurl.cjson",
                       download, kDownloadToken, HTTPS_FT_DownloadFile_Dup);
}

}  // namespace webhall

using namespace webhall;

extern "C" {

// DISK_KIND fills two parameters at once, the request type and its name, which is why the calls
// seem to be one argument short.
#define NO_BODY(export, kind, path)                                                                       \
  WEBHALL_API LONG WINAPI export() {                                                                     \
    return Guarded([] { return BuildDiskRequest(DISK_KIND(kind), kDiskService, path, nullptr, nullptr); }); \
  }
// `parameters` is the whole parameter list in its parentheses, and the trailing arguments are
// {key, text} entries that use those parameter names; the lambda therefore captures by reference.
#define TEXTS(export, kind, service, path, parameters, ...)                                  \
  WEBHALL_API LONG WINAPI export parameters {                                               \
    return Guarded([&] { return TextsRequest(DISK_KIND(kind), service, path, {__VA_ARGS__}); }); \
  }
// Relies on naming: a table `k` plus `Body` and a function `Record` plus `_Dup` must both exist.
#define RECORD_BODY(export, kind, path, Record, Body)                                                          \
  WEBHALL_API LONG WINAPI export(const Record* record) {                                                      \
    return Guarded([&] { return RecordRequest(DISK_KIND(kind), kDiskService, path, record, k##Body, Record##_Dup); }); \
  }
#include "DiskRequests.def"

// ---- Disks ----
WEBHALL_API LONG WINAPI HTTPS_Disk_EditDisk(const WCHAR* id, const HTTPS_DiskOperate* disk) {
  // The return type is spelled out because the lambda returns both nullptr and a request pointer,
  // which would not deduce to one type.
  return Guarded([&]() -> CEMHttpRequest* {
    if (!disk) return nullptr;
    Json::Value body(Json::objectValue);
    // The disk's members enter the body first, then TextsRequest adds "id" and refuses an empty
    // one. The user data is thus the id and not a copy of `disk`.
    PutMembers(body, disk, kDiskFields);
    return TextsRequest(DISK_KIND(DISK_EDIT), kDiskService, u"/api/disk/v1/edit.cjson", {{"id", id}}, body);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_GetDiskList(const WCHAR* version, int pageNo, int pageSize) {
  return Guarded([&] {
    Json::Value body(Json::objectValue);
    // The version arrives as text but is sent as a number. Reading stops at the first character
    // that is no digit, so "12a" gives 12, and a null or non-numeric text gives 0.
    PutInt64(body, "version", version ? std::strtoll(Narrow(version).c_str(), nullptr, 10) : 0);
    body["page_no"] = pageNo;
    body["page_size"] = pageSize;
    return BuildDiskRequest(DISK_KIND(DISK_GETLIST), kDiskService, u"/api/disk/v1/list.cjson", &body, nullptr);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_DiskOrder(const WCHAR* id, int direction) {
  return Guarded([&] {
    Json::Value body(Json::objectValue);
    PutFlag(body, "direction", direction);
    return TextsRequest(DISK_KIND(DISK_ORDER), kDiskService, u"/api/disk/v1/order.cjson", {{"id", id}}, body);
  });
}

// ---- Folders ----
WEBHALL_API LONG WINAPI HTTPS_Disk_GetFolderList(const WCHAR* id, const WCHAR* idType, int pageNo, int pageSize) {
  return Guarded([&] {
    Json::Value body(Json::objectValue);
    body["page_no"] = pageNo;
    body["page_size"] = pageSize;
    return TextsRequest(DISK_KIND(DISK_FOLDER_GETLIST), kDiskService, u"/api/disk/v1/folder/list.cjson",
                        {{"id", id}, {"id_type", idType, false}}, body);
  });
}

// ---- Files ----
WEBHALL_API LONG WINAPI HTTPS_Disk_FileDetail(const WCHAR* id) {
  return Guarded([&] { return FileDetailRequest(DISK_KIND(DISK_FILE_DETAIL), id, false); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_FileAccessRecord(const WCHAR* id) {
  // Shares address and body layout with HTTPS_Disk_FileDetail; the separate type is what sends the
  // answer to its own row of the parser table.
  return Guarded([&] { return FileDetailRequest(DISK_KIND(DISK_FILE_ACCESSRECORD), id, true); });
}

// ---- Hand-over, search, preview address, name check ----
WEBHALL_API LONG WINAPI HTTPS_Disk_TransferFiles(const HTTPS_DocTransfer* transfer) {
  return Guarded([&] {
    // Department and duty items are cut to 126 bytes and user items to 127;
    // HTTPS_Doc_TransferFiles uses 127 for each of them.
    return TransferRequest(DISK_KIND(DISK_FILE_TRANSFER), kCommonService, transfer, 126, 127);
  });
}

}  // extern "C"

// This file's own macros end with it (a unity build compiles the next file after it).
#undef BODY
#undef MEMBER
#undef END_BODY
#undef NO_BODY
#undef TEXTS
#undef RECORD_BODY
