#include "DiskRequests.h"

#include <cstdlib>
#include <cstring>

#include "AnswerParsers.h"
#include "RequestQueue.h"
#include "webhall/webhall.h"

namespace webhall {
namespace {

constexpr const WCHAR* kDiskService = u"129";
constexpr const WCHAR* kCommonService = u"105";

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
std::string CutUtf8(std::string piece, size_t limit) {
  if (piece.size() <= limit) return piece;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
  piece.resize(end);
  return piece;
}

// Runs a builder's body, turning an exception into a refusal.
template <class Fn>
LONG Guarded(Fn build) {
  try {
    CEMHttpRequest* request = build();
    return request ? QueueDiskRequest(request) : -1;
  } catch (...) {
    return -1;
  }
}

// A request whose body is {"id": id} and whose user data is the id.
CEMHttpRequest* IdRequest(int type, const char* name, const WCHAR* serviceId, const WCHAR* path, const WCHAR* id) {
  if (IsEmptyText(id)) return nullptr;
  Json::Value body(Json::objectValue);
  PutText(body, "id", id);
  return BuildDiskRequest(type, name, serviceId, path, &body, Alloc_StringW(id));
}

void PutDiskFields(Json::Value& body, const HTTPS_DiskOperate* disk) {
  PutTextIfAny(body, "name", disk->name);
  PutTextIfAny(body, "desc", disk->desc);
  PutCommaList(body, "read_users", disk->readUsers);
  PutCommaList(body, "write_users", disk->writeUsers);
  PutCommaList(body, "principal_users", disk->principalUsers);
}

}  // namespace

void PutText(Json::Value& body, const char* key, const WCHAR* text) { body[key] = text ? Narrow(text) : std::string(); }

void PutTextIfAny(Json::Value& body, const char* key, const WCHAR* text) {
  if (!IsEmptyText(text)) body[key] = Narrow(text);
}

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
  ReleaseRecord(payload);
  WCHAR query[512];
  std::u16string subUrl = std::u16string(path) + FillCommonQuery(query);
  if (subUrl.size() > 1023) subUrl.resize(1023);
  request->SetNeedToken(true);
  request->SetWebservoName(serviceId);
  request->SetSubUrl(subUrl.c_str());
  request->SetResponseHandler(OnHttpReceive);
  return request;
}

LONG QueueDiskRequest(CEMHttpRequest* request) {
  const LONG added = CHttpRequestMQ::GetInstance()->AddRequest(request, true);
  if (added < 0) request->Release();
  return added;
}

IHttpRequestIntf* CreateDiskUploadTokenRequest(const HTTPS_FT_UploadFile* upload) {
  if (!upload) return nullptr;
  Json::Value body(Json::objectValue);
  PutText(body, "fsid", upload->sid);
  return BuildDiskRequest(DISK_KIND(DISK_FILE_UPLOAD_TOKEN), kDiskService, u"/api/disk/v1/file/token.cjson", &body,
                          HTTPS_FT_UploadFile_Dup(upload));
}

IHttpRequestIntf* CreateDiskDownloadTokenRequest(const HTTPS_FT_DownloadFile* download) {
  if (!download) return nullptr;
  Json::Value body(Json::objectValue);
  PutText(body, "id", download->fileId);
  return BuildDiskRequest(DISK_KIND(DISK_FILE_DOWNLOAD_TOKEN), kCommonService, u"/api/v1/common/getdownlaodurl.cjson",
                          &body, HTTPS_FT_DownloadFile_Dup(download));
}

}  // namespace webhall

using namespace webhall;

extern "C" {

// ---- Disks ----
WEBHALL_API LONG WINAPI HTTPS_Disk_IsDiskManager() {
  return Guarded([] {
    return BuildDiskRequest(DISK_KIND(DISK_ISMANAGER), kDiskService, u"/api/disk/v1/ismanager.cjson", nullptr, nullptr);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_NewDisk(const HTTPS_DiskOperate* disk) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!disk) return nullptr;
    Json::Value body(Json::objectValue);
    PutDiskFields(body, disk);
    return BuildDiskRequest(DISK_KIND(DISK_NEW), kDiskService, u"/api/disk/v1/new.cjson", &body,
                            HTTPS_DiskOperate_Dup(disk));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_EditDisk(const WCHAR* id, const HTTPS_DiskOperate* disk) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!disk || IsEmptyText(id)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", id);
    PutDiskFields(body, disk);
    return BuildDiskRequest(DISK_KIND(DISK_EDIT), kDiskService, u"/api/disk/v1/edit.cjson", &body, Alloc_StringW(id));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_RemoveDisk(const WCHAR* id) {
  return Guarded([&] { return IdRequest(DISK_KIND(DISK_REMOVE), kDiskService, u"/api/disk/v1/remove.cjson", id); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_GetDiskList(const WCHAR* version, int pageNo, int pageSize) {
  return Guarded([&] {
    Json::Value body(Json::objectValue);
    PutInt64(body, "version", version ? std::strtoll(Narrow(version).c_str(), nullptr, 10) : 0);
    body["page_no"] = pageNo;
    body["page_size"] = pageSize;
    return BuildDiskRequest(DISK_KIND(DISK_GETLIST), kDiskService, u"/api/disk/v1/list.cjson", &body, nullptr);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_GetSubDiskList() {
  return Guarded([] {
    return BuildDiskRequest(DISK_KIND(DISK_GETSUBLIST), kDiskService, u"/api/disk/v1/listall.cjson", nullptr, nullptr);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_DiskOrder(const WCHAR* id, int direction) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (IsEmptyText(id)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", id);
    PutFlag(body, "direction", direction);
    return BuildDiskRequest(DISK_KIND(DISK_ORDER), kDiskService, u"/api/disk/v1/order.cjson", &body, Alloc_StringW(id));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_GetDiskDetail(const WCHAR* id) {
  return Guarded([&] { return IdRequest(DISK_KIND(DISK_DETAIL), kDiskService, u"/api/disk/v1/detail.cjson", id); });
}

}  // extern "C"
