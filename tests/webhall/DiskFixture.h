// The network-disk requests against a scripted web service: the disk service ("129") and the
// common document service ("105") are the fixture's HttpServer; the web login answers with
// tokens in turn; every disk result is copied while its output lives.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "WebhallFixture.h"

namespace webhalltest {

struct DiskResult {
  int type = 0;
  int status = 0;
  long requestId = 0;
  bool hasResult = false;
  std::u16string userData;  // the string payload, or the first text of a copied input record
  unsigned long threadId = 0;
  int64_t total = 0;  // disk list: its total
  int count = 0;      // disk list: its disks
  std::u16string resultText;  // a string payload result
  std::string bytes;          // download by URL: the bytes
};

inline std::vector<DiskResult>& DiskResults() {
  static std::vector<DiskResult> results;
  return results;
}

inline void CollectDiskResult(HTTPE_REQUESTTYPE type, HTTPS_Output* output) {
  const bool partner = type >= PARTNERS_APPLY_JOIN_OPENUSER && type <= HTTP_URL_DOWNLOAD;
  const bool portal = type == MSG_PORTAL_BROWSE || type == DDS_CONFIG_INFO || type == HTTP_GROUP_QR ||
                      type == HTTP_SWITCH_INFO || type == HTTP_QUORVEL_HELPER;
  if ((type < DOC_GETLIST || type > DISK_FILE_DOWNLOAD_TOKEN) && !partner && !portal) return;
  if (!output) return;
  DiskResult result;
  result.type = type;
  result.status = output->status;
  result.requestId = output->requestId;
  result.hasResult = output->result != nullptr;
  result.threadId = GetCurrentThreadId();
  // The string payloads and the copied input records begin with a text, except the searches'.
  const bool copiedRecord = type == DISK_NEW || type == DISK_FILE_UPLOADOK || type == DISK_FILE_UPDATE ||
                            (type >= DISK_FILE_MOVE && type <= DISK_FILE_COPY) || type == DISK_FILE_TRANSFER ||
                            type == DISK_FILE_CHECK || type == DOC_FILETRANSFER || type == DISK_FILE_SAVE_FROM_DOC ||
                            type == PARTNERS_AGREE_OR_REJECT;
  const bool textFirst = type != DISK_FILE_SEARCH && type != DOC_GETLIST && type != DOC_SEARCHLIST &&
                         type != PARTNERS_FRIEND_COMPANY_LIST && type != HTTP_URL_DOWNLOAD;
  if (output->userData && textFirst) {
    const size_t offset = copiedRecord ? sizeof(HTTPS_RecordHead) : 3 * sizeof(void*);
    const WCHAR* text = *reinterpret_cast<WCHAR**>(reinterpret_cast<char*>(output->userData) + offset);
    if (text) result.userData = text;
  }
  if (output->result && type == DISK_GETLIST) {
    auto* list = reinterpret_cast<HTTPS_DiskGetList*>(output->result);
    result.total = list->total;
    result.count = list->diskCount;
  }
  const bool textResult = type == DOC_GETFILEPREVIEWURL || type == DOC_GETDOWNLOADURL || type == DOC_FILETRANSFER ||
                          type == DISK_FILE_TRANSFER || type == DISK_FILE_GETPREVIEWURL || type == DISK_FILE_CHECK ||
                          type == MSG_PORTAL_BROWSE;
  if (output->result && textResult) {
    const WCHAR* text = *reinterpret_cast<WCHAR**>(reinterpret_cast<char*>(output->result) + 3 * sizeof(void*));
    if (text) result.resultText = text;
  }
  if (output->result && type == HTTP_GROUP_QR) {
    auto* qr = reinterpret_cast<HTTPS_GroupQR*>(output->result);
    if (qr->qrCode) result.resultText = qr->qrCode;
  }
  if (output->result && type == HTTP_URL_DOWNLOAD) {
    auto* download = reinterpret_cast<SUrlDownloadOutputInfo*>(output->result);
    result.bytes.assign(reinterpret_cast<const char*>(download->data), static_cast<size_t>(download->length));
  }
  DiskResults().push_back(result);
}

// One export call and the exact request it must send.
struct RequestCase {
  const char* name;
  std::function<LONG()> call;
  int type;
  std::string path;
  std::string body;
  std::u16string userData;
};

inline WCHAR* W(const char16_t* text) { return const_cast<WCHAR*>(text); }

// Releases an input record whose texts the test owns: they are cleared first.
template <class T>
void ReleaseBorrowed(T* record) {
  const HTTPS_RecordHead head = record->head;
  *record = T{};
  record->head = head;
  record->head.release(record);
}

class DiskTest : public WebhallTest {
 protected:
  void SetUp() override {
    WebhallTest::SetUp();
    urlatlas::SetServiceUrls(u"129", {Wide(server_.BaseUrl())});
    urlatlas::SetServiceUrls(u"105", {Wide(server_.BaseUrl())});
    urlatlas::SetServiceUrls(u"partners_request", {Wide(server_.BaseUrl())});
    DiskResults().clear();
    HTTPA_SetRequestResultCallback_Mgt(CollectDiskResult, 0, &diskHandle_);
    ServeLogins({"WT1", "WT2"});
  }
  void TearDown() override {
    HTTPA_UnsetRequestResultCallback_Mgt(diskHandle_);
    WebhallTest::TearDown();
  }

  void ServeLogins(std::vector<std::string> tokens) {
    server_.Route("POST", "/common/Login.cjson", [this, tokens](const testkit::HttpRequest&) {
      const size_t n = logins_++;
      return testkit::HttpResponse{200, {}, LoginAnswer(tokens[std::min(n, tokens.size() - 1)])};
    });
  }
  void Answer(const std::string& path, const std::string& body) {
    server_.Route("POST", path, [body](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, body}; });
  }

  // The result of one request among `results` (anything with a requestId), after pumping
  // until it came; a default one when none came.
  template <class Seen>
  static Seen WaitForId(const std::vector<Seen>& results, long requestId) {
    Seen found;
    bool came = false;
    PumpUntil([&] {
      for (const Seen& result : results)
        if (result.requestId == requestId) {
          found = result;
          came = true;
        }
      return came;
    });
    return found;
  }
  static DiskResult WaitFor(long requestId) { return WaitForId(DiskResults(), requestId); }

  // Runs each case against an answer of "{}": one POST with the common query, the web token in
  // the URL, the case's body, and a result carrying the case's user data.
  void ExpectRequests(const std::vector<RequestCase>& cases) {
    for (const RequestCase& c : cases) Answer(c.path, "{}");
    for (const RequestCase& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t before = RequestsTo(c.path).size();
      const LONG id = c.call();
      ASSERT_GT(id, 0);
      const DiskResult result = WaitFor(id);
      ASSERT_EQ(c.type, result.type);
      EXPECT_EQ(0, result.status);
      EXPECT_EQ(c.userData, result.userData);
      const auto sent = RequestsTo(c.path);
      ASSERT_EQ(before + 1, sent.size());
      EXPECT_EQ("POST", sent.back().method);
      EXPECT_EQ(kQuery, sent.back().query);
      EXPECT_EQ(c.body, sent.back().body);
      EXPECT_FALSE(sent.back().HasHeader("x-sid"));
    }
  }

  static constexpr char kQuery[] = "cid=C1&uid=U1&client=win&puse=win&token=WT1";
  std::atomic<size_t> logins_{0};
  void* diskHandle_ = nullptr;
};

}  // namespace webhalltest
