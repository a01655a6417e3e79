/*
 * Checks the exported surface of the two libraries at run time, the way a client binds it. The
 * first test loads each library by file name, looks up its exports one by one and makes sure a
 * mangled C++ method name cannot be found. The second calls a linked export directly and checks
 * which advert records it accepts. The two tests share no state.
 */
#include <gtest/gtest.h>

#include "webhall/webhall.h"
#include "win32/module.h"

namespace {

// The names the main client binds, looked up in the library as it loads it.
TEST(WebhallExports, TheLibrariesExportTheNamesTheirCallersBind) {
  // One row per library: the file name to load and the names that must resolve in it. A new export
  // that a client binds by name belongs in the row of its library, spelled exactly as exported,
  // because the lookup goes by text and the compiler cannot catch a misspelling.
  const struct {
    const WCHAR* library;
    std::vector<const char*> names;
  } libraries[] = {
      {u"Webhall.dll",
       {"HTTPA_Init_Mgt", "HTTPA_Release_Mgt", "HTTPA_SetRequestResultCallback_Mgt",
        "HTTPA_UnsetRequestResultCallback_Mgt", "HTTPA_IsRequesting", "HTTPA_StopRequest", "HTTPA_StopAllRequest",
        "HTTPA_WebLogin", "HTTPA_WebLogoff", "HTTPA_GetUrlConfig", "HTTPA_SetAdvertRequestInfo",
        "HTTPS_EMail_GetPermissions", "HTTPS_EMail_NotifyNewEmail", "HTTPS_EMail_SyncStatus",
        "HTTPS_EMail_FreePermissions", "HTTPS_EMail_SetToken", "HTTPS_EMail_TokenExist", "HTTPS_EMail_RemoveAllTask",
        "HTTPS_GetH5WebKeldaAuthInfo", "HTTPS_CreateKeldaHeadersInfo",
        // Documents and the network disk.
        "HTTPS_Doc_GetDocList", "HTTPS_Doc_GetDocAttribute", "HTTPS_Doc_GetDocAccessRecord",
        "HTTPS_Doc_GetDocPreviewUrl", "HTTPS_Doc_GetDocDownloadUrl", "HTTPS_Doc_DocSearchList",
        "HTTPS_Doc_TransferFiles", "HTTPS_Doc_ToDisk", "HTTPS_Disk_IsDiskManager", "HTTPS_Disk_NewDisk",
        "HTTPS_Disk_EditDisk", "HTTPS_Disk_RemoveDisk", "HTTPS_Disk_GetDiskList", "HTTPS_Disk_GetSubDiskList",
        "HTTPS_Disk_DiskOrder", "HTTPS_Disk_GetDiskDetail", "HTTPS_Disk_NewFolder", "HTTPS_Disk_RenameFolder",
        "HTTPS_Disk_RemoveFolder", "HTTPS_Disk_MoveFolder", "HTTPS_Disk_GetFolderList",
        "HTTPS_Disk_GetSubFolderList", "HTTPS_Disk_FolderDetail", "HTTPS_Disk_UploadFileOK",
        "HTTPS_Disk_UpdateFile", "HTTPS_Disk_RenameFile", "HTTPS_Disk_DeleteFile", "HTTPS_Disk_MoveFile",
        "HTTPS_Disk_CutFile", "HTTPS_Disk_CopyFile", "HTTPS_Disk_FileDetail", "HTTPS_Disk_FileAccessRecord",
        "HTTPS_Disk_HistoryFile", "HTTPS_Disk_DeleteFileHistory", "HTTPS_Disk_TransferFiles",
        "HTTPS_Disk_SearchDocList", "HTTPS_Disk_GetPreviewURL", "HTTPS_Disk_CheckFile",
        // The network-disk transfer.
        "HTTPS_Disk_UploadFile", "HTTPS_Disk_UploadFile_Pause", "HTTPS_Disk_UploadFile_Remove",
        "HTTPS_Disk_DownloadFile", "HTTPS_Disk_DownloadFile_Pause", "HTTPS_Disk_DownloadFile_Remove",
        // Portal, configuration, business data, group QR code, switches, helper pages, adverts.
        "HTTPS_MSG_Portal_Browse", "HTTPS_GetDDSConfig", "HTTPS_GetBusinessData", "HTTPS_GetGroupQR",
        "HTTPS_GetSwitchInfo", "HTTPS_QuorvelHelper", "HTTPS_GetAdvert", "HTTPS_DisplayTextAdvertRpy",
        "HTTPS_ClickTextAdvertRpy",
        // Partner companies and download by URL.
        "HTTPS_GetPartnerApplyJoinOpenUser", "HTTPS_PartnerAgreeOrReject", "HTTPS_PartnerGetCompanySettings",
        "HTTPS_PartnerGetFriendCompanyList", "HTTPS_DownloadFileByUrl"}},
      {u"Rollcall.dll",
       {"HTTPA_AccountInit", "HTTPA_AccountRelease", "HTTPA_AccountSetRequestResultCallback",
        "HTTPA_AccountUnsetRequestResultCallback", "HTTPA_AccountIsRequesting", "HTTPA_AccountStopRequest",
        "HTTPA_AccountStopAllRequest", "HTTPA_AccountLogin", "HTTPS_AccountInvitationList",
        "HTTPS_AccountAgreeInvitation", "HTTPS_AccountAccountInfo", "HTTPS_AccountUpdateInfo",
        "HTTPS_AccountTakeToken"}},
  };
  for (const auto& library : libraries) {
    // The module handle is needed for the lookups below, so a failed load ends the test here
    // instead of reporting each name as missing.
    HMODULE module = LoadLibraryW(library.library);
    ASSERT_NE(nullptr, module);
    // A missing name does not stop the loop, so one run lists them all; the name is streamed
    // because the pointer comparison alone would not tell which one failed.
    for (const char* name : library.names) EXPECT_NE(nullptr, GetProcAddress(module, name)) << name;
    // Internal classes stay inside.
    EXPECT_EQ(nullptr, GetProcAddress(module, "_ZN7webhall14CEMHttpRequest3RunEv"));
    // Balances the LoadLibraryW of this round.
    FreeLibrary(module);
  }
}

// A return of 1 is a refusal and 0 is acceptance. A null record and a fresh record whose text is
// not set are both refused; setting the text alone is enough to turn the answer into 0.
TEST(WebhallExports, AdvertRequestInformationNeedsItsFirstText) {
  SAdvertRequestInfo* info = SAdvertRequestInfo_New();
  EXPECT_EQ(1, HTTPA_SetAdvertRequestInfo(nullptr));
  EXPECT_EQ(1, HTTPA_SetAdvertRequestInfo(info));
  WCHAR text[] = u"slot";
  info->text = text;
  EXPECT_EQ(0, HTTPA_SetAdvertRequestInfo(info));
  // The text is a stack array that the record does not own, so the pointer is taken out before the
  // record is released.
  info->text = nullptr;
  info->head.release(info);
}

}  // namespace
