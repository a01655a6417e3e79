// The answers of the network-disk requests. Every parser attaches its record before reading,
// so an answer without the expected keys still yields an empty record; "error_code" and
// "error" go to the output and never stop the reading.
#include "DiskAnswers.h"

#include <algorithm>

#include "AnswerParsers.h"

namespace webhall {
namespace {

// "create_user": a new person filled from "jid" and "name" (an earlier one is replaced).
void ReadCreateUser(HTTPS_User** member, const Json::Value& value) {
  ReleaseRecord(*member);
  *member = HTTPS_User_New();
  if (*member) ReadFields(*member, {WH_FIELD(HTTPS_User, "jid", Text, jid), WH_FIELD(HTTPS_User, "name", Text, name)}, value);
}

void ReadPaths(HTTPS_DiskFolderPath*** paths, int32_t* count, const Json::Value& value) {
  ReadRecordArray(value, paths, count, HTTPS_DiskFolderPath_New,
                  [](HTTPS_DiskFolderPath* path, const Json::Value& element) {
                    ReadFields(path,
                               {WH_FIELD(HTTPS_DiskFolderPath, "id", Text, id),
                                WH_FIELD(HTTPS_DiskFolderPath, "index", UInt32, index),
                                WH_FIELD(HTTPS_DiskFolderPath, "id_type", Text, idType),
                                WH_FIELD(HTTPS_DiskFolderPath, "name", Text, name)},
                               element);
                  }, false);
  SortFolderPaths(*count, *paths);
}

// The members of a file that file answers and history entries share.
bool ReadFileField(HTTPS_DiskFileInfo* file, const std::string& key, const Json::Value& value) {
  if (key == "create_user") {
    ReadCreateUser(&file->createUser, value);
    return true;
  }
  return ReadField(file,
                   {WH_FIELD(HTTPS_DiskFileInfo, "id", Text, id), WH_FIELD(HTTPS_DiskFileInfo, "type", Text, type),
                    WH_FIELD(HTTPS_DiskFileInfo, "name", Text, name),
                    WH_FIELD(HTTPS_DiskFileInfo, "version", Text, version),
                    WH_FIELD(HTTPS_DiskFileInfo, "create_time", Int64, createTime),
                    WH_FIELD(HTTPS_DiskFileInfo, "update_time", Int64, updateTime),
                    WH_FIELD(HTTPS_DiskFileInfo, "space", Int64, space)},
                   key, value);
}

void ReadRights(HTTPS_DiskRights* rights, const Json::Value& value) {
  std::vector<std::string> codes;
  SplitUniqueText(JsonValueToString(value), ',', &codes);
  auto has = [&](const char* code) { return std::find(codes.begin(), codes.end(), code) != codes.end() ? 1 : 0; };
  rights->code1 = has("1");
  rights->code6 = has("6");
  rights->code2 = has("2");
  rights->code3 = has("3");
  rights->code4 = has("4");
  rights->code5 = has("5");
  rights->code7 = has("7");
}

void ReadDiskNodes(HTTPS_DiskGetSubList* list, const Json::Value& value, bool withRights) {
  ReadRecordArray(value, &list->nodes, &list->nodeCount, HTTPS_DiskNode_New,
                  [withRights](HTTPS_DiskNode* node, const Json::Value& element) {
                    WalkMembers(element, [&](const std::string& key, const Json::Value& v) {
                      if (withRights && key == "rights") return ReadRights(&node->rights, v);
                      ReadField(node,
                                {WH_FIELD(HTTPS_DiskNode, "id", Text, id),
                                 WH_FIELD(HTTPS_DiskNode, "id_type", Text, idType),
                                 WH_FIELD(HTTPS_DiskNode, "name", Text, name)},
                                key, v);
                    });
                  }, false);
}

}  // namespace

void SplitUniqueText(const std::string& text, char separator, std::vector<std::string>* out) {
  out->clear();
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find(separator, position);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(position, end - position);
    const size_t first = piece.find_first_not_of(' ');
    piece = first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of(' ') - first + 1);
    if (std::find(out->begin(), out->end(), piece) == out->end()) out->push_back(piece);
    position = end + 1;
  }
}

void SortFolderPaths(int32_t count, HTTPS_DiskFolderPath** paths) {
  if (!paths || count <= 1) return;
  std::stable_sort(paths, paths + count, [](const HTTPS_DiskFolderPath* a, const HTTPS_DiskFolderPath* b) {
    return (a ? a->index : 0) < (b ? b->index : 0);
  });
}

void ParseUsers(const Json::Value& array, HTTPS_User*** users, int32_t* count) {
  ReadRecordArray(array, users, count, HTTPS_User_New,
                  [](HTTPS_User* user, const Json::Value& element) {
                    ReadFields(user, {WH_FIELD(HTTPS_User, "jid", Text, jid), WH_FIELD(HTTPS_User, "name", Text, name)},
                               element);
                  }, false);
}

void ReadDocReadRecords(const Json::Value& array, HTTPS_DocReadRecord*** records, int32_t* count) {
  ReadRecordArray(array, records, count, HTTPS_DocReadRecord_New,
                  [](HTTPS_DocReadRecord* record, const Json::Value& element) {
                    ReadFields(record,
                               {WH_FIELD(HTTPS_DocReadRecord, "type", UInt32, type),
                                WH_FIELD(HTTPS_DocReadRecord, "time", Int64, time),
                                WH_FIELD(HTTPS_DocReadRecord, "jid", Text, jid),
                                WH_FIELD(HTTPS_DocReadRecord, "username", Text, username)},
                               element);
                  }, false);
}

// ---- Disks ----
int ParseHttpJsonWebDiskManager(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DiskManager_New,
                         [](HTTPS_DiskManager* record, const std::string& key, const Json::Value& value) {
                           ReadField(record,
                                     {WH_FIELD(HTTPS_DiskManager, "manager", UInt32, manager),
                                      WH_FIELD(HTTPS_DiskManager, "redirect_url", Text, redirectUrl)},
                                     key, value);
                         });
}

int ParseHttpJsonWebDiskDetail(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DiskDetail_New,
                         [](HTTPS_DiskDetail* disk, const std::string& key, const Json::Value& value) {
                           struct UserList {
                             const char* key;
                             HTTPS_User*** users;
                             int32_t* count;
                           };
                           const UserList lists[] = {
                               {"preview_users", &disk->previewUsers, &disk->previewUserCount},
                               {"edit_users", &disk->editUsers, &disk->editUserCount},
                               {"upload_users", &disk->uploadUsers, &disk->uploadUserCount},
                               {"download_users", &disk->downloadUsers, &disk->downloadUserCount},
                               {"delete_users", &disk->deleteUsers, &disk->deleteUserCount},
                               {"link_users", &disk->linkUsers, &disk->linkUserCount},
                               {"responsible_users", &disk->responsibleUsers, &disk->responsibleUserCount}};
                           for (const UserList& list : lists)
                             if (key == list.key) return ParseUsers(value, list.users, list.count);
                           if (key == "create_user") return ReadCreateUser(&disk->createUser, value);
                           ReadField(disk,
                                     {WH_FIELD(HTTPS_DiskDetail, "id", Text, id),
                                      WH_FIELD(HTTPS_DiskDetail, "id_type", Text, idType),
                                      WH_FIELD(HTTPS_DiskDetail, "name", Text, name),
                                      WH_FIELD(HTTPS_DiskDetail, "desc", Text, desc),
                                      WH_FIELD(HTTPS_DiskDetail, "sort", UInt32, sort),
                                      WH_FIELD(HTTPS_DiskDetail, "space", Int64, space),
                                      WH_FIELD(HTTPS_DiskDetail, "file_size", Int64, fileSize),
                                      WH_FIELD(HTTPS_DiskDetail, "folder_size", Int64, folderSize),
                                      WH_FIELD(HTTPS_DiskDetail, "create_time", Int64, createTime),
                                      WH_FIELD(HTTPS_DiskDetail, "update_time", Int64, updateTime)},
                                     key, value);
                         });
}

int ParseHttpJsonWebDiskGetList(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(
      output, root, HTTPS_DiskGetList_New, [](HTTPS_DiskGetList* list, const std::string& key, const Json::Value& value) {
        if (key == "disks") {
          ReadRecordArray(value, &list->disks, &list->diskCount, HTTPS_DiskInfo_New,
                          [](HTTPS_DiskInfo* disk, const Json::Value& element) {
                            WalkMembers(element, [&](const std::string& k, const Json::Value& v) {
                              if (k == "rights") return ReadRights(&disk->rights, v);
                              if (k == "create_user") return ReadCreateUser(&disk->createUser, v);
                              ReadField(disk,
                                        {WH_FIELD(HTTPS_DiskInfo, "id", Text, id),
                                         WH_FIELD(HTTPS_DiskInfo, "id_type", Text, idType),
                                         WH_FIELD(HTTPS_DiskInfo, "name", Text, name),
                                         WH_FIELD(HTTPS_DiskInfo, "desc", Text, desc),
                                         WH_FIELD(HTTPS_DiskInfo, "sort", UInt32, sort),
                                         WH_FIELD(HTTPS_DiskInfo, "version", Text, version),
                                         WH_FIELD(HTTPS_DiskInfo, "create_time", Int64, createTime),
                                         WH_FIELD(HTTPS_DiskInfo, "update_time", Int64, updateTime)},
                                        k, v);
                            });
                          }, false);
          return;
        }
        ReadField(list,
                  {WH_FIELD(HTTPS_DiskGetList, "total", Int64, total),
                   WH_FIELD(HTTPS_DiskGetList, "page_no", UInt32, pageNo),
                   WH_FIELD(HTTPS_DiskGetList, "page_size", UInt32, pageSize),
                   WH_FIELD(HTTPS_DiskGetList, "version", Text, version)},
                  key, value);
      });
}

int ParseHttpJsonWebDiskGetSubDiskList(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DiskGetSubList_New,
                         [](HTTPS_DiskGetSubList* list, const std::string& key, const Json::Value& value) {
                           if (key == "disks") ReadDiskNodes(list, value, true);
                         });
}

int ParseHttpJsonWebDiskOrder(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) { ReadOutputStatus(output, key, value); });
  return 0;
}

// ---- Transfer tokens ----
int ParseHttpJsonWebDiskUploadToken(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_FS_StartInfo_New,
                         [](HTTPS_FS_StartInfo* info, const std::string& key, const Json::Value& value) {
                           ReadField(info,
                                     {WH_FIELD(HTTPS_FS_StartInfo, "fsid", Text, fsid),
                                      WH_FIELD(HTTPS_FS_StartInfo, "token", Text, token),
                                      WH_FIELD(HTTPS_FS_StartInfo, "upload_url", Text, uploadUrl),
                                      WH_FIELD(HTTPS_FS_StartInfo, "query_url", Text, queryUrl)},
                                     key, value);
                         });
}

int ParseHttpJsonWebDiskDownloadToken(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_FR_StartInfo_New,
                         [](HTTPS_FR_StartInfo* info, const std::string& key, const Json::Value& value) {
                           ReadField(info,
                                     {WH_FIELD(HTTPS_FR_StartInfo, "fsid", Text, fsid),
                                      WH_FIELD(HTTPS_FR_StartInfo, "token", Text, token),
                                      WH_FIELD(HTTPS_FR_StartInfo, "down_url", Text, downUrl),
                                      WH_FIELD(HTTPS_FR_StartInfo, "md5_url", Text, md5Url)},
                                     key, value);
                         });
}

// ---- Folders ----
int ParseHttpJsonWebDiskFolder(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DiskFolder_New,
                         [](HTTPS_DiskFolder* folder, const std::string& key, const Json::Value& value) {
                           ReadField(folder,
                                     {WH_FIELD(HTTPS_DiskFolder, "id", Text, id),
                                      WH_FIELD(HTTPS_DiskFolder, "id_type", Text, idType),
                                      WH_FIELD(HTTPS_DiskFolder, "name", Text, name)},
                                     key, value);
                         });
}

int ParseHttpJsonWebDiskFolderGetList(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(
      output, root, HTTPS_DiskFolderList_New,
      [](HTTPS_DiskFolderList* list, const std::string& key, const Json::Value& value) {
        if (key == "disk_rights") return ReadRights(&list->diskRights, value);
        if (key == "files") {
          ReadRecordArray(value, &list->files, &list->fileCount, HTTPS_DiskFolderInfo_New,
                          [](HTTPS_DiskFolderInfo* item, const Json::Value& element) {
                            WalkMembers(element, [&](const std::string& k, const Json::Value& v) {
                              if (k == "create_user") return ReadCreateUser(&item->createUser, v);
                              ReadField(item,
                                        {WH_FIELD(HTTPS_DiskFolderInfo, "id", Text, id),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "id_type", Text, idType),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "name", Text, name),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "file", UInt32, file),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "type", Text, type),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "version", Text, version),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "create_time", Int64, createTime),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "update_time", Int64, updateTime),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "folder_size", UInt32, folderSize),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "file_size", UInt32, fileSize),
                                         WH_FIELD(HTTPS_DiskFolderInfo, "space", Int64, space)},
                                        k, v);
                            });
                          }, false);
          return;
        }
        ReadField(list,
                  {WH_FIELD(HTTPS_DiskFolderList, "total", Int64, total),
                   WH_FIELD(HTTPS_DiskFolderList, "page_no", UInt32, pageNo),
                   WH_FIELD(HTTPS_DiskFolderList, "page_size", UInt32, pageSize)},
                  key, value);
      });
}

int ParseHttpJsonWebDiskGetSubFolderList(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DiskGetSubList_New,
                         [](HTTPS_DiskGetSubList* list, const std::string& key, const Json::Value& value) {
                           if (key == "folders") ReadDiskNodes(list, value, false);
                         });
}

int ParseHttpJsonWebDiskFolderDetail(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DiskFolderDetail_New,
                         [](HTTPS_DiskFolderDetail* folder, const std::string& key, const Json::Value& value) {
                           if (key == "create_user") return ReadCreateUser(&folder->createUser, value);
                           if (key == "paths") return ReadPaths(&folder->paths, &folder->pathCount, value);
                           ReadField(folder,
                                     {WH_FIELD(HTTPS_DiskFolderDetail, "id", Text, id),
                                      WH_FIELD(HTTPS_DiskFolderDetail, "id_type", Text, idType),
                                      WH_FIELD(HTTPS_DiskFolderDetail, "name", Text, name),
                                      WH_FIELD(HTTPS_DiskFolderDetail, "create_time", Int64, createTime),
                                      WH_FIELD(HTTPS_DiskFolderDetail, "update_time", Int64, updateTime),
                                      WH_FIELD(HTTPS_DiskFolderDetail, "folder_size", UInt32, folderSize),
                                      WH_FIELD(HTTPS_DiskFolderDetail, "file_size", UInt32, fileSize),
                                      WH_FIELD(HTTPS_DiskFolderDetail, "space", Int64, space)},
                                     key, value);
                         });
}

// ---- Files ----
int ParseHttpJsonWebDiskFileUpdate(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(
      output, root, HTTPS_DiskFileInfo_New, [](HTTPS_DiskFileInfo* file, const std::string& key, const Json::Value& value) {
        if (key == "paths") return ReadPaths(&file->paths, &file->pathCount, value);
        if (key == "records") return ReadDocReadRecords(value, &file->records, &file->recordCount);
        if (!ReadFileField(file, key, value)) ReadField(file, {WH_FIELD(HTTPS_DiskFileInfo, "remark", Text, remark)}, key, value);
      });
}

int ParseHttpJsonWebDiskFileHistory(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DiskFileHistory_New,
                         [](HTTPS_DiskFileHistory* history, const std::string& key, const Json::Value& value) {
                           if (key != "files") return;
                           ReadRecordArray(value, &history->files, &history->fileCount, HTTPS_DiskFileInfo_New,
                                           [](HTTPS_DiskFileInfo* file, const Json::Value& element) {
                                             WalkMembers(element, [&](const std::string& k, const Json::Value& v) {
                                               ReadFileField(file, k, v);
                                             });
                                           }, false);
                         });
}

int ParseHttpJsonWebDiskFileSearch(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(
      output, root, HTTPS_SearchDiskList_New, [](HTTPS_SearchDiskList* list, const std::string& key, const Json::Value& value) {
        if (key == "files") {
          ReadRecordArray(value, &list->files, &list->fileCount, HTTPS_DiskFileInfo_New,
                          [](HTTPS_DiskFileInfo* file, const Json::Value& element) {
                            // Every result names a person, empty when the answer names nobody.
                            file->createUser = HTTPS_User_New();
                            WalkMembers(element, [&](const std::string& k, const Json::Value& v) {
                              if (k == "rights") return ReadRights(&file->rights, v);
                              if (k == "paths") return ReadPaths(&file->paths, &file->pathCount, v);
                              if (file->createUser &&
                                  ReadField(file->createUser,
                                            {WH_FIELD(HTTPS_User, "jid", Text, jid),
                                             WH_FIELD(HTTPS_User, "create_username", Text, name)},
                                            k, v))
                                return;
                              ReadField(file,
                                        {WH_FIELD(HTTPS_DiskFileInfo, "id", Text, id),
                                         WH_FIELD(HTTPS_DiskFileInfo, "type", Text, type),
                                         WH_FIELD(HTTPS_DiskFileInfo, "filename", Text, name),
                                         WH_FIELD(HTTPS_DiskFileInfo, "version", Text, version),
                                         WH_FIELD(HTTPS_DiskFileInfo, "create_time", Int64, createTime),
                                         WH_FIELD(HTTPS_DiskFileInfo, "size", Int64, space)},
                                        k, v);
                            });
                          }, false);
          return;
        }
        ReadField(list,
                  {WH_FIELD(HTTPS_SearchDiskList, "total", Int64, total),
                   WH_FIELD(HTTPS_SearchDiskList, "next_start", Int64, nextStart)},
                  key, value);
      });
}

int ParseHttpJsonWebDiskFileCheck(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (ReadOutputStatus(output, key, value) || key != "id") return;
    WCHAR* id = JsonValueOSStringDup(value);
    PayloadStringW* payload = Alloc_StringW(id ? id : u"");
    TrackedFree(id);
    if (payload) AttachResult(output, payload);
  });
  return 0;
}

}  // namespace webhall
