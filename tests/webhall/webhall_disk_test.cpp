// The disk requests end to end: the exact request each export sends, refusals that send
// nothing, and answers delivered on the caller's thread.
#include <functional>

#include "DiskFixture.h"

namespace webhalltest {
namespace {

TEST_F(DiskTest, EachDiskExportSendsItsPathBodyAndTokenAndCarriesItsUserData) {
  static const WCHAR kEmpty[] = u"";
  ExpectRequests({
      {"manager", [] { return HTTPS_Disk_IsDiskManager(); }, DISK_ISMANAGER, "/api/disk/v1/ismanager.cjson", "", u""},
      {"new",
       [] {
         HTTPS_DiskOperate* disk = HTTPS_DiskOperate_New();
         disk->name = nullptr;
         disk->desc = const_cast<WCHAR*>(u"desc");
         disk->readUsers = const_cast<WCHAR*>(u"a,b");
         disk->principalUsers = const_cast<WCHAR*>(u"p,,q,");
         disk->writeUsers = const_cast<WCHAR*>(kEmpty);
         const LONG id = HTTPS_Disk_NewDisk(disk);
         *disk = HTTPS_DiskOperate{disk->head, nullptr, nullptr, nullptr, nullptr, nullptr};
         disk->head.release(disk);
         return id;
       },
       DISK_NEW, "/api/disk/v1/new.cjson",
       "{\"desc\":\"desc\",\"principal_users\":[\"p\",\"\",\"q\"],\"read_users\":[\"a\",\"b\"]}\n", u""},
      {"edit",
       [] {
         HTTPS_DiskOperate* disk = HTTPS_DiskOperate_New();
         disk->name = const_cast<WCHAR*>(u"N\u00e9");
         const LONG id = HTTPS_Disk_EditDisk(u"d1", disk);
         disk->name = nullptr;
         disk->head.release(disk);
         return id;
       },
       DISK_EDIT, "/api/disk/v1/edit.cjson", "{\"id\":\"d1\",\"name\":\"N\xC3\xA9\"}\n", u"d1"},
      {"remove", [] { return HTTPS_Disk_RemoveDisk(u"d2"); }, DISK_REMOVE, "/api/disk/v1/remove.cjson",
       "{\"id\":\"d2\"}\n", u"d2"},
      {"list", [] { return HTTPS_Disk_GetDiskList(u"123", 1, 20); }, DISK_GETLIST, "/api/disk/v1/list.cjson",
       "{\"page_no\":1,\"page_size\":20,\"version\":123.0}\n", u""},
      {"list without version", [] { return HTTPS_Disk_GetDiskList(nullptr, 0, 5); }, DISK_GETLIST,
       "/api/disk/v1/list.cjson", "{\"page_no\":0,\"page_size\":5,\"version\":0.0}\n", u""},
      {"sub list", [] { return HTTPS_Disk_GetSubDiskList(); }, DISK_GETSUBLIST, "/api/disk/v1/listall.cjson", "", u""},
      {"order up", [] { return HTTPS_Disk_DiskOrder(u"d3", 2); }, DISK_ORDER, "/api/disk/v1/order.cjson",
       "{\"direction\":true,\"id\":\"d3\"}\n", u"d3"},
      {"order down", [] { return HTTPS_Disk_DiskOrder(u"d3", 0); }, DISK_ORDER, "/api/disk/v1/order.cjson",
       "{\"direction\":false,\"id\":\"d3\"}\n", u"d3"},
      {"detail", [] { return HTTPS_Disk_GetDiskDetail(u"d4"); }, DISK_DETAIL, "/api/disk/v1/detail.cjson",
       "{\"id\":\"d4\"}\n", u"d4"},
  });
  EXPECT_EQ(1u, RequestsTo("/common/Login.cjson").size());
}

TEST_F(DiskTest, RefusedArgumentsReturnMinusOneAndSendNothing) {
  HTTPS_DiskOperate* disk = HTTPS_DiskOperate_New();
  const std::function<LONG()> calls[] = {
      [] { return HTTPS_Disk_NewDisk(nullptr); },
      [&] { return HTTPS_Disk_EditDisk(u"", disk); },
      [&] { return HTTPS_Disk_EditDisk(nullptr, disk); },
      [] { return HTTPS_Disk_EditDisk(u"x", nullptr); },
      [] { return HTTPS_Disk_RemoveDisk(nullptr); },
      [] { return HTTPS_Disk_DiskOrder(u"", 1); },
      [] { return HTTPS_Disk_GetDiskDetail(u""); },
  };
  for (const auto& call : calls) EXPECT_EQ(-1, call());
  disk->head.release(disk);
  // A later request runs alone: nothing of the refused ones was queued.
  Answer("/api/disk/v1/listall.cjson", "{}");
  ASSERT_EQ(DISK_GETSUBLIST, WaitFor(HTTPS_Disk_GetSubDiskList()).type);
  EXPECT_EQ(2u, server_.Requests().size());
  EXPECT_EQ(1u, DiskResults().size());
}

TEST_F(DiskTest, AListAnswerReachesTheCallerThreadAsItsRecord) {
  Answer("/api/disk/v1/list.cjson",
         R"({"error_code":5,"total":42,"page_no":1,"page_size":2,"disks":[{"id":"a"},{"id":"b","rights":"1"}]})");
  const LONG id = HTTPS_Disk_GetDiskList(u"1", 1, 2);
  const DiskResult result = WaitFor(id);
  ASSERT_EQ(DISK_GETLIST, result.type);
  EXPECT_EQ(5, result.status);
  EXPECT_TRUE(result.hasResult);
  EXPECT_EQ(42, result.total);
  EXPECT_EQ(2, result.count);
  EXPECT_EQ(GetCurrentThreadId(), result.threadId);
}

TEST_F(DiskTest, ATokenRejectedTwiceIsSentWithTwoTokensAndDeliveredOnceWithItsStatus) {
  Answer("/api/disk/v1/detail.cjson", R"({"error_code":1001})");
  const LONG id = HTTPS_Disk_GetDiskDetail(u"d");
  ASSERT_TRUE(PumpUntil([] { return DiskResults().size() == 1 && CountOf(WEB_LOGIN) == 2; }));
  const auto sent = RequestsTo("/api/disk/v1/detail.cjson");
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("WT1", sent[0].Query("token"));
  EXPECT_EQ("WT2", sent[1].Query("token"));
  const DiskResult result = DiskResults()[0];
  EXPECT_EQ(id, result.requestId);
  EXPECT_EQ(1001, result.status);
  EXPECT_TRUE(result.hasResult);
  EXPECT_EQ(u"d", result.userData);
}

TEST_F(DiskTest, AFailedExchangeDeliversNoRecord) {
  server_.Route("POST", "/api/disk/v1/ismanager.cjson",
                [](const testkit::HttpRequest&) { return testkit::HttpResponse{500, {}, "{}"}; });
  const DiskResult result = WaitFor(HTTPS_Disk_IsDiskManager());
  ASSERT_EQ(DISK_ISMANAGER, result.type);
  EXPECT_FALSE(result.hasResult);
}

}  // namespace
}  // namespace webhalltest
