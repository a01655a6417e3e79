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

CEMHttpRequest* FileCopyRequest(int type, const char* name, const WCHAR* path, const HTTPS_DiskFileCopy* copy) {
  if (!copy || IsEmptyText(copy->id) || IsEmptyText(copy->targetId)) return nullptr;
  Json::Value body(Json::objectValue);
  PutText(body, "id", copy->id);
  PutText(body, "target_id", copy->targetId);
  PutText(body, "target_type", copy->targetType);
  PutFlag(body, "force_replace", copy->forceReplace);
  return BuildDiskRequest(type, name, kDiskService, path, &body, HTTPS_DiskFileCopy_Dup(copy));
}

// The details and the access records of a file differ only in "has_record".
CEMHttpRequest* FileDetailRequest(int type, const char* name, const WCHAR* id, bool withRecords) {
  if (IsEmptyText(id)) return nullptr;
  Json::Value body(Json::objectValue);
  PutText(body, "id", id);
  body["has_record"] = withRecords;
  return BuildDiskRequest(type, name, kDiskService, u"/api/disk/v1/file/detail.cjson", &body, Alloc_StringW(id));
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

void PutTransferBody(Json::Value& body, const HTTPS_DocTransfer* transfer, size_t listBytes, size_t usersBytes) {
  PutTextIfAny(body, "cid", transfer->cid);
  PutCommaList(body, "depts", transfer->depts, listBytes);
  PutCommaList(body, "dutys", transfer->dutys, listBytes);
  PutCommaList(body, "users", transfer->users, usersBytes);
  Json::Value ids(Json::arrayValue);
  for (int32_t i = 0; i < transfer->itemCount; ++i) {
    const HTTPS_DocTransferItem* item = transfer->items[i];
    if (!item) continue;
    Json::Value entry(Json::objectValue);
    PutText(entry, "id", item->id);
    PutText(entry, "type", item->type);
    ids.append(entry);
  }
  body["ids"] = ids;
  if (transfer->comment) PutText(body, "comment", transfer->comment);
}

LONG QueueDiskRequest(CEMHttpRequest* request, bool pool) {
  const LONG added = CHttpRequestMQ::GetInstance()->AddRequest(request, pool);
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

// ---- Folders ----
WEBHALL_API LONG WINAPI HTTPS_Disk_NewFolder(const WCHAR* parent, const WCHAR* parentType, const WCHAR* name) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (IsEmptyText(parent) || IsEmptyText(parentType) || IsEmptyText(name)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "parent", parent);
    PutText(body, "parent_type", parentType);
    PutText(body, "name", name);
    return BuildDiskRequest(DISK_KIND(DISK_FOLDER_NEW), kDiskService, u"/api/disk/v1/folder/newfolder.cjson", &body,
                            Alloc_StringW(parent));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_RenameFolder(const WCHAR* id, const WCHAR* name) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (IsEmptyText(id) || IsEmptyText(name)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", id);
    PutText(body, "name", name);
    return BuildDiskRequest(DISK_KIND(DISK_FOLDER_RENAME), kDiskService, u"/api/disk/v1/folder/rename.cjson", &body,
                            Alloc_StringW(id));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_RemoveFolder(const WCHAR* id) {
  return Guarded(
      [&] { return IdRequest(DISK_KIND(DISK_FOLDER_RMOVE), kDiskService, u"/api/disk/v1/folder/remove.cjson", id); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_MoveFolder(const WCHAR* id, const WCHAR* parent, const WCHAR* parentType) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (IsEmptyText(id) || IsEmptyText(parent) || IsEmptyText(parentType)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", id);
    PutText(body, "parent", parent);
    PutText(body, "parent_type", parentType);
    return BuildDiskRequest(DISK_KIND(DISK_FOLDER_MOVE), kDiskService, u"/api/disk/v1/folder/move.cjson", &body,
                            Alloc_StringW(id));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_GetFolderList(const WCHAR* id, const WCHAR* idType, int pageNo, int pageSize) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (IsEmptyText(id)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", id);
    PutText(body, "id_type", idType);
    body["page_no"] = pageNo;
    body["page_size"] = pageSize;
    return BuildDiskRequest(DISK_KIND(DISK_FOLDER_GETLIST), kDiskService, u"/api/disk/v1/folder/list.cjson", &body,
                            Alloc_StringW(id));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_GetSubFolderList(const WCHAR* id, const WCHAR* idType) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (IsEmptyText(id)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", id);
    PutText(body, "id_type", idType);
    return BuildDiskRequest(DISK_KIND(DISK_FOLDER_GETSUBLIST), kDiskService, u"/api/disk/v1/folder/listall.cjson",
                            &body, Alloc_StringW(id));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_FolderDetail(const WCHAR* id) {
  return Guarded(
      [&] { return IdRequest(DISK_KIND(DISK_FOLDER_DETAIL), kDiskService, u"/api/disk/v1/folder/detail.cjson", id); });
}

// ---- Files ----
WEBHALL_API LONG WINAPI HTTPS_Disk_UploadFileOK(const HTTPS_DiskFileOperate* file) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!file) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "target_id", file->id);
    PutText(body, "target_type", file->targetType);
    PutText(body, "name", file->name);
    PutInt64(body, "file_size", file->fileSize);
    PutText(body, "fsid", file->fsid);
    PutText(body, "token", file->token);
    PutFlag(body, "force_replace", file->forceReplace);
    return BuildDiskRequest(DISK_KIND(DISK_FILE_UPLOADOK), kDiskService, u"/api/disk/v1/folder/uploadfile.cjson",
                            &body, HTTPS_DiskFileOperate_Dup(file));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_UpdateFile(const HTTPS_DiskFileOperate* file) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!file) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", file->id);
    PutText(body, "name", file->name);
    PutInt64(body, "file_size", file->fileSize);
    PutText(body, "fsid", file->fsid);
    PutText(body, "token", file->token);
    PutCommaList(body, "msg_receivers", file->msgReceivers);
    PutFlag(body, "send_email", file->sendEmail);
    PutFlag(body, "send_vuv", file->sendVuv);
    PutText(body, "remark", file->remark);
    return BuildDiskRequest(DISK_KIND(DISK_FILE_UPDATE), kDiskService, u"/api/disk/v1/file/update.cjson", &body,
                            HTTPS_DiskFileOperate_Dup(file));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_RenameFile(const WCHAR* id, const WCHAR* name) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (IsEmptyText(id) || IsEmptyText(name)) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "id", id);
    PutText(body, "name", name);
    return BuildDiskRequest(DISK_KIND(DISK_FILE_RENAME), kDiskService, u"/api/disk/v1/file/rename.cjson", &body,
                            Alloc_StringW(id));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_DeleteFile(const WCHAR* id) {
  return Guarded(
      [&] { return IdRequest(DISK_KIND(DISK_FILE_DELETE), kDiskService, u"/api/disk/v1/file/delete.cjson", id); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_MoveFile(const HTTPS_DiskFileCopy* copy) {
  return Guarded([&] { return FileCopyRequest(DISK_KIND(DISK_FILE_MOVE), u"/api/disk/v1/file/move.cjson", copy); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_CutFile(const HTTPS_DiskFileCopy* copy) {
  return Guarded([&] { return FileCopyRequest(DISK_KIND(DISK_FILE_CUT), u"/api/disk/v1/file/move.cjson", copy); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_CopyFile(const HTTPS_DiskFileCopy* copy) {
  return Guarded([&] { return FileCopyRequest(DISK_KIND(DISK_FILE_COPY), u"/api/disk/v1/file/copy.cjson", copy); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_FileDetail(const WCHAR* id) {
  return Guarded([&] { return FileDetailRequest(DISK_KIND(DISK_FILE_DETAIL), id, false); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_FileAccessRecord(const WCHAR* id) {
  return Guarded([&] { return FileDetailRequest(DISK_KIND(DISK_FILE_ACCESSRECORD), id, true); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_HistoryFile(const WCHAR* id) {
  return Guarded(
      [&] { return IdRequest(DISK_KIND(DISK_FILE_HISTORY), kDiskService, u"/api/disk/v1/file/history.cjson", id); });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_DeleteFileHistory(const WCHAR* id) {
  return Guarded([&] {
    return IdRequest(DISK_KIND(DISK_FILE_RECORD_DELETE), kDiskService, u"/api/disk/v1/file/record/delete.cjson", id);
  });
}

// ---- Hand-over, search, preview address, name check ----
WEBHALL_API LONG WINAPI HTTPS_Disk_TransferFiles(const HTTPS_DocTransfer* transfer) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!transfer || !transfer->items || transfer->itemCount < 1) return nullptr;
    Json::Value body(Json::objectValue);
    PutTransferBody(body, transfer, 126, 127);
    return BuildDiskRequest(DISK_KIND(DISK_FILE_TRANSFER), kCommonService, u"/api/v1/common/transferfiles.cjson", &body,
                            HTTPS_DocTransfer_Dup(transfer));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_SearchDocList(const HTTPS_SearchDisk* search) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!search) return nullptr;
    Json::Value body(Json::objectValue);
    PutInt64(body, "start_count", search->startCount);
    body["page_size"] = search->pageSize;
    PutText(body, "key", search->key);
    PutFlag(body, "is_title", search->isTitle);
    PutText(body, "from", search->from);
    PutText(body, "cabinet_id", search->cabinetId);
    PutText(body, "file_type", search->fileType);
    return BuildDiskRequest(DISK_KIND(DISK_FILE_SEARCH), kDiskService, u"/api/disk/v1/file/search.cjson", &body,
                            HTTPS_SearchDisk_Dup(search));
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_GetPreviewURL(const WCHAR* id) {
  return Guarded([&] {
    return IdRequest(DISK_KIND(DISK_FILE_GETPREVIEWURL), kCommonService, u"/api/v1/common/getpreviewurl.cjson", id);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Disk_CheckFile(const HTTPS_DiskFileCheck* check) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!check) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "parent_id", check->parentId);
    PutText(body, "parent_type", check->parentType);
    PutText(body, "file_name", check->fileName);
    PutInt64(body, "file_size", check->fileSize);
    return BuildDiskRequest(DISK_KIND(DISK_FILE_CHECK), kDiskService, u"/api/disk/v1/file/validate.cjson", &body,
                            HTTPS_DiskFileCheck_Dup(check));
  });
}

}  // extern "C"
