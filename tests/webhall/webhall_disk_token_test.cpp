// The upload and download tokens of the disk transfer: the requests their builders make and
// the outputs the transfer's hook sees before any callback of the main client.
#include "DiskFixture.h"
#include "transfer/DiskRequests.h"
#include "common/RequestQueue.h"
#include "common/ResultWindow.h"

namespace webhalltest {
namespace {

struct HookSeen {
  int type = 0;
  int status = 0;
  std::u16string fsid;
  std::u16string address;  // upload: its upload URL; download: its download URL
  std::u16string token;
  std::u16string inputText;  // the copied input record's text at the token request's member
};

std::vector<HookSeen>& Seen() {
  static std::vector<HookSeen> seen;
  return seen;
}

std::u16string Text(const WCHAR* text) { return text ? text : u"<null>"; }

int TakeTokenResult(int type, HTTPS_Output* output) {
  HookSeen seen;
  seen.type = type;
  seen.status = output->status;
  if (type == DISK_FILE_UPLOAD_TOKEN) {
    if (auto* info = reinterpret_cast<HTTPS_FS_StartInfo*>(output->result)) {
      seen.fsid = Text(info->fsid);
      seen.address = Text(info->uploadUrl);
      seen.token = Text(info->token);
    }
    if (auto* upload = reinterpret_cast<HTTPS_FT_UploadFile*>(output->userData)) seen.inputText = Text(upload->sid);
  } else {
    if (auto* info = reinterpret_cast<HTTPS_FR_StartInfo*>(output->result)) {
      seen.fsid = Text(info->fsid);
      seen.address = Text(info->downUrl);
      seen.token = Text(info->token);
    }
    if (auto* download = reinterpret_cast<HTTPS_FT_DownloadFile*>(output->userData))
      seen.inputText = Text(download->fileId);
  }
  Seen().push_back(seen);
  return 1;
}

class DiskTokenTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    Seen().clear();
    webhall::SetDiskResultHook(TakeTokenResult);
  }
  void TearDown() override {
    webhall::SetDiskResultHook(nullptr);
    DiskTest::TearDown();
  }
  static LONG Queue(webhall::IHttpRequestIntf* request) {
    if (!request) return -1;
    return webhall::CHttpRequestMQ::GetInstance()->AddRequest(request, true);
  }
};

TEST_F(DiskTokenTest, UploadTokenAsksWithTheServerFileIdAndTheHookTakesTheAnswer) {
  Answer("/api/disk/v1/file/token.cjson", R"({"fsid":"F1","upload_url":"https://up","query_url":"q","token":"T"})");
  HTTPS_FT_UploadFile* upload = HTTPS_FT_UploadFile_New();
  upload->taskId = const_cast<WCHAR*>(u"task");
  upload->sid = const_cast<WCHAR*>(u"S1");
  webhall::IHttpRequestIntf* request = webhall::CreateDiskUploadTokenRequest(upload);
  // The request keeps its own copy.
  upload->taskId = upload->sid = nullptr;
  upload->head.release(upload);
  ASSERT_GT(Queue(request), 0);
  ASSERT_TRUE(PumpUntil([] { return Seen().size() == 1; }));

  const auto sent = RequestsTo("/api/disk/v1/file/token.cjson");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(kQuery, sent[0].query);
  EXPECT_EQ("{\"fsid\":\"S1\"}\n", sent[0].body);
  EXPECT_EQ(DISK_FILE_UPLOAD_TOKEN, Seen()[0].type);
  EXPECT_EQ(u"F1", Seen()[0].fsid);
  EXPECT_EQ(u"https://up", Seen()[0].address);
  EXPECT_EQ(u"T", Seen()[0].token);
  EXPECT_EQ(u"S1", Seen()[0].inputText);
  // Taken by the hook: the main client's callbacks never see it.
  EXPECT_TRUE(DiskResults().empty());
}

TEST_F(DiskTokenTest, DownloadTokenAsksTheCommonServiceByFileIdAndAMissingIdIsSentEmpty) {
  Answer("/api/v1/common/getdownlaodurl.cjson", R"({"error_code":3,"down_url":"https://down","md5_url":"m"})");
  HTTPS_FT_DownloadFile* download = HTTPS_FT_DownloadFile_New();
  download->fileId = const_cast<WCHAR*>(u"file-9");
  webhall::IHttpRequestIntf* request = webhall::CreateDiskDownloadTokenRequest(download);
  download->fileId = nullptr;
  ASSERT_GT(Queue(request), 0);
  ASSERT_GT(Queue(webhall::CreateDiskDownloadTokenRequest(download)), 0);
  download->head.release(download);
  ASSERT_TRUE(PumpUntil([] { return Seen().size() == 2; }));

  const auto sent = RequestsTo("/api/v1/common/getdownlaodurl.cjson");
  ASSERT_EQ(2u, sent.size());
  std::vector<std::string> bodies{sent[0].body, sent[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ((std::vector<std::string>{"{\"id\":\"\"}\n", "{\"id\":\"file-9\"}\n"}), bodies);
  for (const HookSeen& seen : Seen()) {
    EXPECT_EQ(DISK_FILE_DOWNLOAD_TOKEN, seen.type);
    EXPECT_EQ(3, seen.status);
    EXPECT_EQ(u"https://down", seen.address);
    EXPECT_EQ(u"<null>", seen.token);
  }
  EXPECT_EQ(nullptr, webhall::CreateDiskDownloadTokenRequest(nullptr));
  EXPECT_EQ(nullptr, webhall::CreateDiskUploadTokenRequest(nullptr));
}

}  // namespace
}  // namespace webhalltest
