// The partner-company requests and the download by URL end to end.
#include <functional>

#include "DiskFixture.h"
#include "journo/journo.h"

namespace webhalltest {
namespace {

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

TEST_F(DiskTest, PartnerRefusalsAreLoggedInTheirOrderAndSendNothing) {
  struct Refusal {
    std::function<LONG()> call;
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
    journo::ClearRecent();
    EXPECT_EQ(-1, refusal.call());
    if (!refusal.logged.empty()) {
      EXPECT_TRUE(journo::Contains(refusal.logged)) << refusal.logged;
    }
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DiskTest, ADownloadByUrlGetsTheAddressWithoutTokenAndKeepsTheBytes) {
  const std::string bytes("\x00\x01payload\xff", 10);
  server_.Route("GET", "/files/a.bin",
                [bytes](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, bytes}; });
  server_.Route("GET", "/files/empty", [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, ""}; });
  const std::u16string base = Wide(server_.BaseUrl());
  SUrlDownloadInputInfo* info = SUrlDownloadInputInfo_New();
  const std::u16string first = base + u"/files/a.bin?x=1";
  info->url = const_cast<WCHAR*>(first.c_str());
  const DiskResult result = WaitFor(HTTPS_DownloadFileByUrl(info));
  const std::u16string second = base + u"/files/empty";
  info->url = const_cast<WCHAR*>(second.c_str());
  const DiskResult empty = WaitFor(HTTPS_DownloadFileByUrl(info));
  info->url = nullptr;
  info->head.release(info);

  ASSERT_EQ(HTTP_URL_DOWNLOAD, result.type);
  EXPECT_TRUE(result.hasResult);
  EXPECT_EQ(bytes, result.bytes);
  const auto sent = RequestsTo("/files/a.bin");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("x=1", sent[0].query);
  EXPECT_FALSE(sent[0].HasHeader("x-sid"));
  ASSERT_EQ(HTTP_URL_DOWNLOAD, empty.type);
  EXPECT_FALSE(empty.hasResult);
  // No token was asked for.
  EXPECT_TRUE(RequestsTo("/common/Login.cjson").empty());
}

}  // namespace
}  // namespace webhalltest
