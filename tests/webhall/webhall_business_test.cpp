// Business data end to end (built with the library's objects, so that the test can sign as the
// service does): the signed GET of a business message's address and its Base64 answer read into
// the messaging library's business-data record.
#include "common/AnswerParsers.h"
#include "DiskFixture.h"
#include "basewell/basewell.h"
#include "recordhub/recordhub.h"
#include "records/NWOS.h"

namespace webhalltest {
namespace webhall_business_test {
namespace {

// A copy of what one business result held, taken inside the callback, so that the checks do not
// depend on the output after the callback has returned. The defaults stand for a result without a
// record.
struct BusinessSeen {
  int status = 0;
  long requestId = 0;
  bool hasResult = false;
  std::u16string action, moduleName, title, firstJid;
  int32_t moduleId = 0;
  int32_t targets = 0;
};

// The callback is a plain function and cannot capture the fixture, so both share this one list. It
// outlives a single test, which is why SetUp empties it.
std::vector<BusinessSeen>& BusinessResults() {
  static std::vector<BusinessSeen> seen;
  return seen;
}

// Null and empty text become the same here. Whether there was a record at all is told by hasResult
// instead.
std::u16string Text(const WCHAR* text) { return text ? text : u""; }

void CollectBusiness(HTTPE_REQUESTTYPE type, HTTPS_Output* output) {
  // Results of other request types are passed over, so the size of the list counts business
  // results alone.
  if (type != HTTP_BUSINESS_TO_IM || !output) return;
  BusinessSeen seen;
  seen.status = output->status;
  seen.requestId = output->requestId;
  seen.hasResult = output->result != nullptr;
  if (auto* record = reinterpret_cast<NWOS_BusinessDataInfo*>(output->result)) {
    seen.action = Text(record->action);
    seen.moduleName = Text(record->module_name);
    seen.title = Text(record->title);
    seen.moduleId = record->module_id;
    if (record->target_persons) {
      seen.targets = static_cast<int32_t>(record->target_persons->target_person_count);
      // A target slot can be null even when it is counted, so the first one is checked before its
      // jid is read.
      if (seen.targets > 0 && record->target_persons->target_person[0])
        seen.firstJid = Text(record->target_persons->target_person[0]->jid);
    }
  }
  BusinessResults().push_back(seen);
}

std::string Sha1(const std::string& text) {
  char* digest = nullptr;
  EXPECT_EQ(0, PALA_Sha1(text.c_str(), &digest));
  std::string result = digest ? digest : "";
  // The digest is copied into the string first, because the library's buffer is given back here.
  PALA_FreeMemory(digest);
  return result;
}

std::string Base64(const std::string& bytes) {
  char* text = nullptr;
  // The size is passed along, so the bytes may contain zeros.
  EXPECT_EQ(0, PALA_Base64Encode1(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<INT>(bytes.size()), &text));
  std::string result = text ? text : "";
  PALA_FreeMemory(text);
  return result;
}

// The "x-" header lines of a request, in the order they were sent.
std::vector<std::string> SignedHeaders(const testkit::HttpRequest& request) {
  std::vector<std::string> lines;
  // Finding the prefix at position 0 is a case-sensitive "starts with" test, so a name sent as
  // "X-" would not be listed.
  for (const auto& [name, value] : request.headers)
    if (name.rfind("x-", 0) == 0) lines.push_back(name + ": " + value);
  return lines;
}

// Adds a business callback and a fixed clock to the disk fixture. The callback is registered after
// the base has set up and removed before the base tears down.
class BusinessTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The clock is set in milliseconds and signed in seconds: 1700000000000 becomes the 1700000000
    // in x-ts and in the signature.
    recordhub::SetFixedTime(1700000000000LL);
    BusinessResults().clear();
    HTTPA_SetRequestResultCallback_Mgt(CollectBusiness, 0, &businessHandle_);
  }
  void TearDown() override {
    HTTPA_UnsetRequestResultCallback_Mgt(businessHandle_);
    DiskTest::TearDown();
  }

  static BusinessSeen WaitForBusiness(long requestId) { return WaitForId(BusinessResults(), requestId); }

  // The header lines the service expects for a signed text and a web token.
  static std::vector<std::string> ExpectedHeaders(const std::string& signedUrl, const std::string& token) {
    char sysId[256] = {};
    PALA_GetSysID(sysId, sizeof sysId);
    WCHAR version[512] = {};
    PALA_GetAppVersion(version, 512);
    // The parts are joined without separators. For "/dory/data?id=7" the digest is taken over the
    // salt followed by GET/dory/data?id=71700000000.
    const std::string sign = Sha1(std::string(webhall::WebhallSignSalt()) + "GET" + signedUrl + "1700000000");
    // The lists are compared whole, so a header that is added, missing or sent in another order
    // fails the test.
    return {std::string("x-did: ") + sysId,
            "x-app-version: " + qv::Utf16ToUtf8(qv::WideView(version)),
            "x-uid: U1",
            "x-cid: C1",
            "x-client: win",
            "x-source: client",
            "x-ts: 1700000000",
            "x-sign: " + sign,
            "x-sid: " + token};
  }

  // Filled in by the registration and needed again to remove the same callback.
  void* businessHandle_ = nullptr;
};

TEST_F(BusinessTest, TheAddressIsFetchedSignedAndItsBase64AnswerBecomesTheBusinessRecord) {
  const std::string data =
      R"({"action":"open","moduleName":"crm","moduleId":12,"title":"Order 7","to":[{"jid":"a@x","name":"A"}]})";
  server_.Route("GET", "/app/dory/data", [&](const testkit::HttpRequest&) {
    // The business JSON is wrapped twice: it is Base64 text inside the "value" of an outer JSON
    // object.
    return testkit::HttpResponse{200, {}, "{\"value\":\"" + Base64(data) + "\"}"};
  });
  const std::u16string url = Wide(server_.Url("/app/dory/data?id=7"));
  const LONG id = HTTPS_GetBusinessData(url.c_str());
  ASSERT_GT(id, 0);
  const BusinessSeen seen = WaitForBusiness(id);
  ASSERT_EQ(id, seen.requestId);
  EXPECT_EQ(0, seen.status);
  EXPECT_EQ(u"open", seen.action);
  EXPECT_EQ(u"crm", seen.moduleName);
  EXPECT_EQ(12, seen.moduleId);
  EXPECT_EQ(u"Order 7", seen.title);
  EXPECT_EQ(1, seen.targets);
  EXPECT_EQ(u"a@x", seen.firstJid);

  const auto sent = RequestsTo("/app/dory/data");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("GET", sent[0].method);
  // The caller's address as it is: the token goes in a header, not into the query.
  EXPECT_EQ("id=7", sent[0].query);
  EXPECT_EQ("", sent[0].body);
  // The signed part of the address begins at the '/' before "dory".
  EXPECT_EQ(ExpectedHeaders("/dory/data?id=7", "WT1"), SignedHeaders(sent[0]));
  EXPECT_EQ(-1, HTTPS_GetBusinessData(nullptr));
}

TEST_F(BusinessTest, AnAnswerWithoutDataGivesStatusFourAndAnEmptyRecord) {
  // Three ways to have no data: an empty value, no value key, and a value that is not Base64.
  const struct {
    const char* answer;
  } cases[] = {{R"({"value":""})"}, {R"({"code":0})"}, {R"({"value":"!!not base64!!"})"}};
  server_.Route("GET", "/plain", [&](const testkit::HttpRequest& request) {
    // One route serves the three cases, and the number in the query picks the answer.
    return testkit::HttpResponse{200, {}, cases[std::stoi(request.Query("n"))].answer};
  });
  for (size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].answer);
    const std::u16string url = Wide(server_.Url("/plain?n=" + std::to_string(n)));
    const BusinessSeen seen = WaitForBusiness(HTTPS_GetBusinessData(url.c_str()));
    EXPECT_EQ(4, seen.status);
    // The callback still gets a record, with its fields empty, so the status has to be read to
    // tell this from a real message.
    EXPECT_TRUE(seen.hasResult);
    EXPECT_EQ(u"", seen.action);
    EXPECT_EQ(0, seen.targets);
  }
  // An address without "dory" signs the salt, the method and the time only.
  const auto sent = RequestsTo("/plain");
  ASSERT_EQ(std::size(cases), sent.size());
  EXPECT_EQ(ExpectedHeaders("", "WT1"), SignedHeaders(sent[0]));
}

TEST_F(BusinessTest, AnAnswerOf401FetchesANewWebTokenAndSendsTheRequestOnceMore) {
  std::atomic<int> calls{0};
  server_.Route("GET", "/dory", [&](const testkit::HttpRequest&) {
    // Only the first call is refused, so the repeated request meets a normal answer.
    if (calls++ == 0) return testkit::HttpResponse{401, {}, ""};
    return testkit::HttpResponse{200, {}, "{\"value\":\"" + Base64(R"({"action":"again"})") + "\"}"};
  });
  const std::u16string url = Wide(server_.Url("/dory"));
  const BusinessSeen seen = WaitForBusiness(HTTPS_GetBusinessData(url.c_str()));
  EXPECT_EQ(u"again", seen.action);
  const auto sent = RequestsTo("/dory");
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("WT1", sent[0].Header("x-sid"));
  EXPECT_EQ("WT2", sent[1].Header("x-sid"));
  // One login gave WT1 and the second WT2. The refused attempt is not reported on its own, so the
  // caller sees a single result.
  EXPECT_EQ(2u, RequestsTo("/common/Login.cjson").size());
  EXPECT_EQ(1u, BusinessResults().size());
}

}  // namespace
}  // namespace webhall_business_test
}  // namespace webhalltest
