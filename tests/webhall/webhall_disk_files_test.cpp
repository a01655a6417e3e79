// The folder, file, hand-over, search and name-check requests end to end: the exact request
// each export sends and the refusals that send nothing.
#include <functional>

#include "DiskFixture.h"

namespace webhalltest {
namespace {

LONG UploadOk() {
  HTTPS_DiskFileOperate* file = HTTPS_DiskFileOperate_New();
  file->id = W(u"folder1");
  file->name = W(u"a.txt");
  file->fileSize = 3;
  file->fsid = W(u"fs");
  const LONG id = HTTPS_Disk_UploadFileOK(file);
  ReleaseBorrowed(file);
  return id;
}

LONG Update(const char16_t* receivers) {
  HTTPS_DiskFileOperate* file = HTTPS_DiskFileOperate_New();
  file->id = W(u"f1");
  file->name = W(u"b.txt");
  file->fileSize = 1048576;
  file->token = W(u"tk");
  file->msgReceivers = W(receivers);
  file->sendEmail = 4;
  file->remark = W(u"r");
  const LONG id = HTTPS_Disk_UpdateFile(file);
  ReleaseBorrowed(file);
  return id;
}

LONG Copy(LONG (*call)(const HTTPS_DiskFileCopy*), const char16_t* targetType) {
  HTTPS_DiskFileCopy* copy = HTTPS_DiskFileCopy_New();
  copy->id = W(u"f2");
  copy->targetId = W(u"t2");
  copy->targetType = W(targetType);
  copy->forceReplace = 1;
  const LONG id = call(copy);
  ReleaseBorrowed(copy);
  return id;
}

LONG Transfer(const char16_t* comment) {
  HTTPS_DocTransferItem* first = HTTPS_DocTransferItem_New();
  first->id = W(u"i1");
  first->type = W(u"file");
  HTTPS_DocTransferItem* second = HTTPS_DocTransferItem_New();
  second->id = W(u"i2");
  HTTPS_DocTransferItem* items[] = {first, nullptr, second};
  HTTPS_DocTransfer* transfer = HTTPS_DocTransfer_New();
  transfer->users = W(u"u1,u2");
  transfer->depts = W(u"");
  transfer->comment = W(comment);
  transfer->items = items;
  transfer->itemCount = 3;
  const LONG id = HTTPS_Disk_TransferFiles(transfer);
  ReleaseBorrowed(transfer);
  ReleaseBorrowed(first);
  ReleaseBorrowed(second);
  return id;
}

LONG Search() {
  HTTPS_SearchDisk* search = HTTPS_SearchDisk_New();
  search->startCount = 40;
  search->pageSize = 10;
  search->isTitle = 1;
  search->from = W(u"me");
  const LONG id = HTTPS_Disk_SearchDocList(search);
  ReleaseBorrowed(search);
  return id;
}

LONG Check() {
  HTTPS_DiskFileCheck* check = HTTPS_DiskFileCheck_New();
  check->parentId = W(u"p");
  check->fileName = W(u"n.doc");
  check->fileSize = 7;
  const LONG id = HTTPS_Disk_CheckFile(check);
  ReleaseBorrowed(check);
  return id;
}

TEST_F(DiskTest, EachFolderAndFileExportSendsItsPathAndBody) {
  ExpectRequests({
      {"new folder", [] { return HTTPS_Disk_NewFolder(u"p", u"disk", u"F"); }, DISK_FOLDER_NEW,
       "/api/disk/v1/folder/newfolder.cjson", "{\"name\":\"F\",\"parent\":\"p\",\"parent_type\":\"disk\"}\n", u"p"},
      {"rename folder", [] { return HTTPS_Disk_RenameFolder(u"f", u"G"); }, DISK_FOLDER_RENAME,
       "/api/disk/v1/folder/rename.cjson", "{\"id\":\"f\",\"name\":\"G\"}\n", u"f"},
      {"remove folder", [] { return HTTPS_Disk_RemoveFolder(u"f"); }, DISK_FOLDER_RMOVE,
       "/api/disk/v1/folder/remove.cjson", "{\"id\":\"f\"}\n", u"f"},
      {"move folder", [] { return HTTPS_Disk_MoveFolder(u"f", u"q", u"folder"); }, DISK_FOLDER_MOVE,
       "/api/disk/v1/folder/move.cjson", "{\"id\":\"f\",\"parent\":\"q\",\"parent_type\":\"folder\"}\n", u"f"},
      {"folder list", [] { return HTTPS_Disk_GetFolderList(u"f", nullptr, 2, 30); }, DISK_FOLDER_GETLIST,
       "/api/disk/v1/folder/list.cjson", "{\"id\":\"f\",\"id_type\":\"\",\"page_no\":2,\"page_size\":30}\n", u"f"},
      {"sub folders", [] { return HTTPS_Disk_GetSubFolderList(u"f", u"disk"); }, DISK_FOLDER_GETSUBLIST,
       "/api/disk/v1/folder/listall.cjson", "{\"id\":\"f\",\"id_type\":\"disk\"}\n", u"f"},
      {"folder detail", [] { return HTTPS_Disk_FolderDetail(u"f"); }, DISK_FOLDER_DETAIL,
       "/api/disk/v1/folder/detail.cjson", "{\"id\":\"f\"}\n", u"f"},
      {"upload ok", UploadOk, DISK_FILE_UPLOADOK, "/api/disk/v1/folder/uploadfile.cjson",
       "{\"file_size\":3.0,\"force_replace\":false,\"fsid\":\"fs\",\"name\":\"a.txt\",\"target_id\":\"folder1\","
       "\"target_type\":\"\",\"token\":\"\"}\n",
       u"folder1"},
      {"update", [] { return Update(u"a,b"); }, DISK_FILE_UPDATE, "/api/disk/v1/file/update.cjson",
       "{\"file_size\":1048576.0,\"fsid\":\"\",\"id\":\"f1\",\"msg_receivers\":[\"a\",\"b\"],\"name\":\"b.txt\","
       "\"remark\":\"r\",\"send_email\":true,\"send_vuv\":false,\"token\":\"tk\"}\n",
       u"f1"},
      {"update without receivers", [] { return Update(nullptr); }, DISK_FILE_UPDATE, "/api/disk/v1/file/update.cjson",
       "{\"file_size\":1048576.0,\"fsid\":\"\",\"id\":\"f1\",\"name\":\"b.txt\",\"remark\":\"r\",\"send_email\":true,"
       "\"send_vuv\":false,\"token\":\"tk\"}\n",
       u"f1"},
      {"rename file", [] { return HTTPS_Disk_RenameFile(u"f1", u"c"); }, DISK_FILE_RENAME,
       "/api/disk/v1/file/rename.cjson", "{\"id\":\"f1\",\"name\":\"c\"}\n", u"f1"},
      {"delete file", [] { return HTTPS_Disk_DeleteFile(u"f1"); }, DISK_FILE_DELETE, "/api/disk/v1/file/delete.cjson",
       "{\"id\":\"f1\"}\n", u"f1"},
      {"move file", [] { return Copy(HTTPS_Disk_MoveFile, nullptr); }, DISK_FILE_MOVE, "/api/disk/v1/file/move.cjson",
       "{\"force_replace\":true,\"id\":\"f2\",\"target_id\":\"t2\",\"target_type\":\"\"}\n", u"f2"},
      {"cut file", [] { return Copy(HTTPS_Disk_CutFile, u"folder"); }, DISK_FILE_CUT, "/api/disk/v1/file/move.cjson",
       "{\"force_replace\":true,\"id\":\"f2\",\"target_id\":\"t2\",\"target_type\":\"folder\"}\n", u"f2"},
      {"copy file", [] { return Copy(HTTPS_Disk_CopyFile, u"disk"); }, DISK_FILE_COPY, "/api/disk/v1/file/copy.cjson",
       "{\"force_replace\":true,\"id\":\"f2\",\"target_id\":\"t2\",\"target_type\":\"disk\"}\n", u"f2"},
      {"file detail", [] { return HTTPS_Disk_FileDetail(u"f3"); }, DISK_FILE_DETAIL, "/api/disk/v1/file/detail.cjson",
       "{\"has_record\":false,\"id\":\"f3\"}\n", u"f3"},
      {"access records", [] { return HTTPS_Disk_FileAccessRecord(u"f3"); }, DISK_FILE_ACCESSRECORD,
       "/api/disk/v1/file/detail.cjson", "{\"has_record\":true,\"id\":\"f3\"}\n", u"f3"},
      {"history", [] { return HTTPS_Disk_HistoryFile(u"f4"); }, DISK_FILE_HISTORY, "/api/disk/v1/file/history.cjson",
       "{\"id\":\"f4\"}\n", u"f4"},
      {"history delete", [] { return HTTPS_Disk_DeleteFileHistory(u"h"); }, DISK_FILE_RECORD_DELETE,
       "/api/disk/v1/file/record/delete.cjson", "{\"id\":\"h\"}\n", u"h"},
      {"transfer", [] { return Transfer(u""); }, DISK_FILE_TRANSFER, "/api/v1/common/transferfiles.cjson",
       "{\"comment\":\"\",\"ids\":[{\"id\":\"i1\",\"type\":\"file\"},{\"id\":\"i2\",\"type\":\"\"}],"
       "\"users\":[\"u1\",\"u2\"]}\n",
       u""},
      {"transfer without comment", [] { return Transfer(nullptr); }, DISK_FILE_TRANSFER,
       "/api/v1/common/transferfiles.cjson",
       "{\"ids\":[{\"id\":\"i1\",\"type\":\"file\"},{\"id\":\"i2\",\"type\":\"\"}],\"users\":[\"u1\",\"u2\"]}\n", u""},
      {"search", Search, DISK_FILE_SEARCH, "/api/disk/v1/file/search.cjson",
       "{\"cabinet_id\":\"\",\"file_type\":\"\",\"from\":\"me\",\"is_title\":true,\"key\":\"\",\"page_size\":10,"
       "\"start_count\":40.0}\n",
       u""},
      {"preview address", [] { return HTTPS_Disk_GetPreviewURL(u"f5"); }, DISK_FILE_GETPREVIEWURL,
       "/api/v1/common/getpreviewurl.cjson", "{\"id\":\"f5\"}\n", u"f5"},
      {"check", Check, DISK_FILE_CHECK, "/api/disk/v1/file/validate.cjson",
       "{\"file_name\":\"n.doc\",\"file_size\":7.0,\"parent_id\":\"p\",\"parent_type\":\"\"}\n", u"p"},
  });
}

TEST_F(DiskTest, FolderAndFileRefusalsSendNothing) {
  HTTPS_DiskFileCopy* copy = HTTPS_DiskFileCopy_New();
  copy->id = W(u"f");
  HTTPS_DocTransfer* transfer = HTTPS_DocTransfer_New();
  const std::function<LONG()> calls[] = {
      [] { return HTTPS_Disk_NewFolder(u"p", u"disk", u""); },
      [] { return HTTPS_Disk_MoveFolder(u"f", u"q", u""); },
      [] { return HTTPS_Disk_RenameFolder(nullptr, u"n"); },
      [] { return HTTPS_Disk_GetFolderList(u"", u"t", 1, 1); },
      [] { return HTTPS_Disk_GetSubFolderList(nullptr, nullptr); },
      [] { return HTTPS_Disk_UploadFileOK(nullptr); },
      [] { return HTTPS_Disk_UpdateFile(nullptr); },
      [] { return HTTPS_Disk_RenameFile(u"f", u""); },
      [&] { return HTTPS_Disk_MoveFile(copy); },
      [] { return HTTPS_Disk_CopyFile(nullptr); },
      [] { return HTTPS_Disk_FileAccessRecord(u""); },
      [&] { return HTTPS_Disk_TransferFiles(transfer); },
      [] { return HTTPS_Disk_SearchDocList(nullptr); },
      [] { return HTTPS_Disk_GetPreviewURL(nullptr); },
      [] { return HTTPS_Disk_CheckFile(nullptr); },
  };
  for (const auto& call : calls) EXPECT_EQ(-1, call());
  ReleaseBorrowed(copy);
  transfer->head.release(transfer);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DiskTest, AHistoryDeleteIsDeliveredWithoutStatusWhateverTheServerSaid) {
  Answer("/api/disk/v1/file/record/delete.cjson", R"({"error_code":12,"error":"gone"})");
  const DiskResult result = WaitFor(HTTPS_Disk_DeleteFileHistory(u"h"));
  ASSERT_EQ(DISK_FILE_RECORD_DELETE, result.type);
  EXPECT_EQ(0, result.status);
  EXPECT_FALSE(result.hasResult);
}

}  // namespace
}  // namespace webhalltest
