// The portal, DDS configuration, group QR code, switch and helper requests end to end.
#include <json/json.h>

#include "DiskFixture.h"

namespace webhalltest {
namespace {

// Points the service names these requests look up at the local server. The first two get only the
// base address and the request adds its own path, such as /qr/generate.json. The other three get a
// complete address, and each has its own path so that the tests can tell their requests apart.
class PortalTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    urlatlas::SetServiceUrls(u"103", {Wide(server_.BaseUrl())});
    urlatlas::SetServiceUrls(u"group_qr", {Wide(server_.BaseUrl())});
    urlatlas::SetServiceUrls(u"dds_config_info", {Wide(server_.BaseUrl() + "/dds")});
    urlatlas::SetServiceUrls(u"switch_info", {Wide(server_.BaseUrl() + "/switch")});
    urlatlas::SetServiceUrls(u"quorvel_helper", {Wide(server_.BaseUrl() + "/helper")});
  }
};

// Both requests carry the common query with the web token and a JSON body. The single text of each
// answer, msgId or qrCode, becomes the result text, and the portal result also brings back the
// page address it was called with.
TEST_F(PortalTest, PortalViewAndGroupQrSendJsonWithTheWebTokenAndAnswerTheirTexts) {
  Answer("/eg/msg/addMessageView.do", R"({"msgId":"m7"})");
  Answer("/qr/generate.json", R"({"code":0,"value":{"qrCode":"QR","timeline":99}})");
  const DiskResult view = WaitFor(HTTPS_MSG_Portal_Browse(u"https://page/1"));
  const DiskResult qr = WaitFor(HTTPS_GetGroupQR(u"g1"));

  ASSERT_EQ(MSG_PORTAL_BROWSE, view.type);
  EXPECT_EQ(u"m7", view.resultText);
  EXPECT_EQ(u"https://page/1", view.userData);
  const auto views = RequestsTo("/eg/msg/addMessageView.do");
  ASSERT_EQ(1u, views.size());
  EXPECT_EQ(kQuery, views[0].query);
  EXPECT_EQ("{\"url\":\"https://page/1\"}\n", views[0].body);

  ASSERT_EQ(HTTP_GROUP_QR, qr.type);
  EXPECT_EQ(0, qr.status);
  EXPECT_EQ(u"QR", qr.resultText);
  const auto qrs = RequestsTo("/qr/generate.json");
  ASSERT_EQ(1u, qrs.size());
  EXPECT_EQ(kQuery, qrs[0].query);
  EXPECT_EQ("{\"groupId\":\"g1\",\"type\":\"group_vcard\"}\n", qrs[0].body);

  // Refused without sending: the export answers 0.
  EXPECT_EQ(0, HTTPS_MSG_Portal_Browse(u""));
  EXPECT_EQ(0, HTTPS_GetGroupQR(nullptr));
  // Still the one request from above, so the refused call sent nothing.
  EXPECT_EQ(1u, RequestsTo("/eg/msg/addMessageView.do").size());
}

// The service's code is not passed on: 5 becomes status 4. The record is there but empty, even
// though the answer contains a qrCode, so receivers must go by the status and not by the presence
// of a record.
TEST_F(PortalTest, AGroupQrCodeOtherThanZeroGivesStatusFourAndAnEmptyRecord) {
  Answer("/qr/generate.json", R"({"code":5,"value":{"qrCode":"QR"}})");
  const DiskResult qr = WaitFor(HTTPS_GetGroupQR(u"g1"));
  ASSERT_EQ(HTTP_GROUP_QR, qr.type);
  EXPECT_EQ(4, qr.status);
  EXPECT_TRUE(qr.hasResult);
  EXPECT_EQ(u"", qr.resultText);
}

// The token travels in the x-sid header here, with user and company beside it, so the query stays
// empty and the body is a plain form. The code in this answer is the text "0", not a number.
TEST_F(PortalTest, DdsConfigurationPostsItsFormWithTheTokenAndSessionHeaders) {
  Answer("/dds", R"({"code":"0","value":{"ddsUrl":"https://dds"}})");
  const DiskResult result = WaitFor(HTTPS_GetDDSConfig());
  ASSERT_EQ(DDS_CONFIG_INFO, result.type);
  EXPECT_TRUE(result.hasResult);
  const auto sent = RequestsTo("/dds");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("", sent[0].query);
  EXPECT_EQ("api=dds.config.pc", sent[0].body);
  EXPECT_EQ("WT1", sent[0].Header("x-sid"));
  EXPECT_EQ("U1", sent[0].Header("x-uid"));
  EXPECT_EQ("C1", sent[0].Header("x-cid"));
  EXPECT_EQ("win", sent[0].Header("x-client"));
  // The time changes from run to run, so only its presence is checked.
  EXPECT_TRUE(sent[0].HasHeader("x-ts"));
}

TEST_F(PortalTest, SwitchAndHelperGoToTheirOwnQueriesWithoutToken) {
  Answer("/switch", "{}");
  server_.Route("GET", "/helper", [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, "{}"}; });
  // The version is given as text but goes into the body as the number 12.
  ASSERT_EQ(HTTP_SWITCH_INFO, WaitFor(HTTPS_GetSwitchInfo(u"12")).type);
  ASSERT_EQ(HTTP_QUORVEL_HELPER, WaitFor(HTTPS_QuorvelHelper()).type);
  // Each call is waited for before the next, so the first switch request still has the uid and the
  // second is sent without it.
  session_->SetUID(u"");
  ASSERT_EQ(HTTP_SWITCH_INFO, WaitFor(HTTPS_GetSwitchInfo(nullptr)).type);

  const auto switches = RequestsTo("/switch");
  ASSERT_EQ(2u, switches.size());
  EXPECT_EQ("win", switches[0].Query("client"));
  EXPECT_EQ("C1", switches[0].Query("cid"));
  EXPECT_EQ("U1", switches[0].Query("uid"));
  EXPECT_EQ("quorvel", switches[0].Query("appId"));
  // The address carries the ids but no token, in line with the check at the end that no login was
  // made.
  EXPECT_EQ("", switches[0].Query("token"));
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(switches[0].body, body));
  EXPECT_EQ("Windows", body["osName"].asString());
  EXPECT_EQ("PC", body["deviceModel"].asString());
  EXPECT_EQ("ad", body["modules"][0]["key"].asString());
  EXPECT_EQ(12, body["modules"][0]["ver"].asInt());
  // Without a uid the bare address, and a missing version is 0.
  EXPECT_EQ("", switches[1].query);
  ASSERT_TRUE(Json::Reader().parse(switches[1].body, body));
  EXPECT_EQ(0, body["modules"][0]["ver"].asInt());

  const auto helpers = RequestsTo("/helper");
  ASSERT_EQ(1u, helpers.size());
  EXPECT_EQ("U1", helpers[0].Query("uid"));
  EXPECT_EQ("quorvel", helpers[0].Query("appId"));
  // Two parameters are checked by value, the others only by their number.
  EXPECT_TRUE(helpers[0].queryParams.size() >= 6u);
  EXPECT_TRUE(RequestsTo("/common/Login.cjson").empty());
}

}  // namespace
}  // namespace webhalltest
