// The partner-company requests and the download by URL end to end.
#include <functional>

#include "DiskFixture.h"
#include "journo/journo.h"
#include "win32/module.h"

namespace webhalltest {
namespace {

// Each row gives a call and the request it must cause. The bodies have their keys in alphabetical
// order and end in a newline, as the JSON writer produces them, so they are compared as whole
// texts. The settings request sends an empty body although it is given a company, and the text
// "kept" passed to the agree call does not appear in its body.
TEST_F(DiskTest, EachPartnerExportSendsItsPathAndBody) {
  ExpectRequests({
      {"apply", [] { return HTTPS_GetPartnerApplyJoinOpenUser(u"c1"); }, PARTNERS_APPLY_JOIN_OPENUSER,
       "/enc/applyJoinOpenUser.json", "{\"targetCid\":\"c1\"}\n", u"c1"},
      {"agree", [] { return HTTPS_PartnerAgreeOrReject(u"c2", 2, u"u2", u"kept"); }, PARTNERS_AGREE_OR_REJECT,
       "/enc/agreeOrReject.json", "{\"requestUid\":\"u2\",\"status\":2,\"targetCid\":\"c2\"}\n", u"c2"},
      {"settings", [] { return HTTPS_PartnerGetCompanySettings(u"c3"); }, PARTNERS_COMPANY_SETTINGS,
       "/enc/companySettings.json", "", u"c3"},
      {"friends", [] { return HTTPS_PartnerGetFriendCompanyList(1, 20, u"u", 2, 7); }, PARTNERS_FRIEND_COMPANY_LIST,
       "/enc/friendCompanyList.json", "{\"currPage\":1,\"index\":7,\"pageSize\":20,\"type\":2,\"uid\":\"u\"}\n", u""},
  });
}

// The rows also fix the order of the checks. An empty company together with status 3 logs the
// company, so that test comes before the one for the status; status 3 with a valid company logs
// the status. A missing requestUid is shown with status 1, which is accepted.
TEST_F(DiskTest, PartnerRefusalsAreLoggedInTheirOrderAndSendNothing) {
  struct Refusal {
    std::function<LONG()> call;
    // With an empty text the loop skips the look at the log and checks only the return value.
    std::string logged;  // empty: not logged
  };
  const Refusal refusals[] = {
      {[] { return HTTPS_GetPartnerApplyJoinOpenUser(u""); }, ""},
      {[] { return HTTPS_PartnerGetCompanySettings(nullptr); }, ""},
      {[] { return HTTPS_PartnerAgreeOrReject(u"c", 3, u"u", nullptr); }, "Invalid status : 3"},
      {[] { return HTTPS_PartnerAgreeOrReject(u"", 3, u"u", nullptr); }, "targetCid is empty"},
      {[] { return HTTPS_PartnerAgreeOrReject(u"c", 1, nullptr, nullptr); }, "requestUid is empty"},
      {[] { return HTTPS_PartnerGetFriendCompanyList(1, 1, u"", 2, 0); }, "The uid is empty"},
      {[] { return HTTPS_PartnerGetFriendCompanyList(1, 1, u"u", 3, 0); }, "The type is invalid: 3"},
      {[] { return HTTPS_DownloadFileByUrl(nullptr); }, "pInfo is null. "},
  };
  for (const Refusal& refusal : refusals) {
    // Messages of the row before are removed, since one of them could otherwise satisfy the check.
    journo::ClearRecent();
    EXPECT_EQ(-1, refusal.call());
    if (!refusal.logged.empty()) {
      EXPECT_TRUE(journo::Contains(refusal.logged)) << refusal.logged;
    }
  }
  // Looked at once after all the rows: not even a login may have gone out for a refused call.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DiskTest, ADownloadByUrlGetsTheAddressWithoutTokenAndKeepsTheBytes) {
  // The length is given because the text begins with a zero byte and would otherwise be empty: two
  // bytes, the seven letters of payload and the last byte make 10. Comparing all of them later
  // shows that the download is not cut at a zero.
  const std::string bytes("\x00\x01payload\xff", 10);
  server_.Route("GET", "/files/a.bin",
                [bytes](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, bytes}; });
  server_.Route("GET", "/files/empty", [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, ""}; });
  const std::u16string base = Wide(server_.BaseUrl());
  // One record serves both downloads. Its url only points into the strings below, which must live
  // until each call has been waited for.
  SUrlDownloadInputInfo* info = SUrlDownloadInputInfo_New();
  const std::u16string first = base + u"/files/a.bin?x=1";
  info->url = const_cast<WCHAR*>(first.c_str());
  const DiskResult result = WaitFor(HTTPS_DownloadFileByUrl(info));
  const std::u16string second = base + u"/files/empty";
  info->url = const_cast<WCHAR*>(second.c_str());
  const DiskResult empty = WaitFor(HTTPS_DownloadFileByUrl(info));
  // The address belongs to a std::u16string, so the record must not still point to it when it is
  // released.
  info->url = nullptr;
  info->head.release(info);

  ASSERT_EQ(HTTP_URL_DOWNLOAD, result.type);
  EXPECT_TRUE(result.hasResult);
  EXPECT_EQ(bytes, result.bytes);
  const auto sent = RequestsTo("/files/a.bin");
  ASSERT_EQ(1u, sent.size());
  // The query is exactly the one in the address; neither the common parameters nor a token have
  // been added.
  EXPECT_EQ("x=1", sent[0].query);
  EXPECT_FALSE(sent[0].HasHeader("x-sid"));
  ASSERT_EQ(HTTP_URL_DOWNLOAD, empty.type);
  // An empty body still gives a result of the right type, but without a record, so receivers have
  // to check for the record before they read it.
  EXPECT_FALSE(empty.hasResult);
  // No token was asked for.
  EXPECT_TRUE(RequestsTo("/common/Login.cjson").empty());
}

}  // namespace
}  // namespace webhalltest

namespace webhalltest {
namespace {

// The main client binds the calls of these families by name.
TEST(WebhallFamilyExports, TheDiskDocumentPartnerAndPortalCallsAreExported) {
  // Add a call of these families here when a client binds it by name; the lookup is by text, so
  // neither the compiler nor the linker notices a name that was changed or left out of the
  // exports.
  const char* const names[] = {
      "HTTPS_Disk_IsDiskManager", "HTTPS_Disk_NewDisk", "HTTPS_Disk_EditDisk", "HTTPS_Disk_RemoveDisk",
      "HTTPS_Disk_GetDiskList", "HTTPS_Disk_GetSubDiskList", "HTTPS_Disk_DiskOrder", "HTTPS_Disk_GetDiskDetail",
      "HTTPS_Disk_NewFolder", "HTTPS_Disk_RenameFolder", "HTTPS_Disk_RemoveFolder", "HTTPS_Disk_MoveFolder",
      "HTTPS_Disk_GetFolderList", "HTTPS_Disk_GetSubFolderList", "HTTPS_Disk_FolderDetail",
      "HTTPS_Disk_UploadFileOK", "HTTPS_Disk_UpdateFile", "HTTPS_Disk_RenameFile", "HTTPS_Disk_DeleteFile",
      "HTTPS_Disk_MoveFile", "HTTPS_Disk_CutFile", "HTTPS_Disk_CopyFile", "HTTPS_Disk_FileDetail",
      "HTTPS_Disk_FileAccessRecord", "HTTPS_Disk_HistoryFile", "HTTPS_Disk_DeleteFileHistory",
      "HTTPS_Disk_TransferFiles", "HTTPS_Disk_SearchDocList", "HTTPS_Disk_GetPreviewURL", "HTTPS_Disk_CheckFile",
      "HTTPS_Doc_GetDocList", "HTTPS_Doc_DocSearchList", "HTTPS_Doc_GetDocPreviewUrl", "HTTPS_Doc_GetDocDownloadUrl",
      "HTTPS_Doc_GetDocAttribute", "HTTPS_Doc_GetDocAccessRecord", "HTTPS_Doc_TransferFiles", "HTTPS_Doc_ToDisk",
      "HTTPS_GetPartnerApplyJoinOpenUser", "HTTPS_PartnerAgreeOrReject", "HTTPS_PartnerGetCompanySettings",
      "HTTPS_PartnerGetFriendCompanyList", "HTTPS_DownloadFileByUrl", "HTTPS_MSG_Portal_Browse",
      "HTTPS_GetDDSConfig", "HTTPS_GetGroupQR", "HTTPS_GetSwitchInfo", "HTTPS_QuorvelHelper"};
  HMODULE module = LoadLibraryW(u"Webhall.dll");
  ASSERT_NE(nullptr, module);
  // Keeps going after a missing name, and the streamed text says which one it was.
  for (const char* name : names) EXPECT_NE(nullptr, GetProcAddress(module, name)) << name;
  // The token builders of the disk transfer stay inside.
  EXPECT_EQ(nullptr, GetProcAddress(module, "CreateDiskUploadTokenRequest"));
  FreeLibrary(module);
}

}  // namespace
}  // namespace webhalltest
