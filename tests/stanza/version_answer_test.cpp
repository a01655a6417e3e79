// The version poll's answer: its record, and what it leaves behind for the whole library
// (server time base, WAN IP, restore-session token).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/http/EngineSettings.h"
#include "core/transport/LibraryState.h"
#include "core/transport/LoginResults.h"
#include "core/transport/RestoreToken.h"
#include "records/NWOS.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {
namespace version_answer_test {
namespace {

std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : "<null>"; }

// The inner text is pasted in as it is, so callers must escape it as XML themselves. The second
// argument lets a test send the same content under a foreign namespace.
std::string VersionAnswer(const std::string& inner, const std::string& xmlns = "eicms:version") {
  return "<iq type='result' id='WIN_12'><query xmlns='" + xmlns + "'><version>" + inner + "</version></query></iq>";
}

// A version answer writes to state shared by the whole process, not just to its own record.
// TearDown puts the time base, token and client info back, so the tests don't depend on their
// order.
class VersionAnswerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    NWO_SetServerTimeBase(0);
    NWO_FreeRestoreSessionToken();
    NWO_ResetClientInfo();
  }
  // The record is reached through the request, so the caller declares the request first and keeps
  // it for as long as it reads.
  const NWOS_EicmsVerInfo* Read(CIqSyncPollVersion& request, const std::string& answer) {
    ParsedStanza stanza(answer);
    request.IqResult(stanza.node(), &proc);
    return request.result ? static_cast<const NWOS_EicmsVerInfo*>(request.result->GetValue()) : nullptr;
  }
  TestProc proc;
};

TEST_F(VersionAnswerTest, EveryChildFillsItsFieldAndTheLibraryState) {
  // An older token is set first, so the later check shows that the answer replaces it.
  NWO_SetRestoreSessionToken("old-token");
  CIqSyncPollVersion request(&proc);
  const NWOS_EicmsVerInfo* info = Read(
      request, VersionAnswer("<mgt-site>https://mgt.example/\xe7\xae\xa1\xe7\x90\x86</mgt-site>"
                             "<server-time>1700000000000</server-time><wan-ip>203.0.113.7</wan-ip>"
                             "<adpost-url>https://ad.example/post?a=1&amp;b=2</adpost-url>"
                             "<session id='restore-42'/><group service='Error-Version' ver='v3.1'/>"
                             "<maillist-site>mail1.example,mail2.example</maillist-site>"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(request.errorCode, 0);
  EXPECT_STREQ(request.result->ClassName(), "CParam_NWOS_EicmsVerInfo");
  EXPECT_EQ(Utf8(info->szMgtSite), "https://mgt.example/\xe7\xae\xa1\xe7\x90\x86");
  EXPECT_EQ(info->llServerTime, 1700000000000);
  EXPECT_EQ(Utf8(info->szWanIp), "203.0.113.7");
  EXPECT_EQ(Utf8(info->szAdpostUrl), "https://ad.example/post?a=1&b=2");
  // The service name Error-Version raises this flag; the test of missing children sends 'ok' and
  // expects 0.
  EXPECT_EQ(info->nErrorVersion, 1);
  EXPECT_EQ(Utf8(info->szGroupVer), "v3.1");
  ASSERT_EQ(info->nMailListSiteNum, 2u);
  EXPECT_EQ(Utf8(info->ppMailListSite[0]), "mail1.example");
  EXPECT_EQ(Utf8(info->ppMailListSite[1]), "mail2.example");

  EXPECT_EQ(NWO_GetRestoreSessionToken(), "restore-42");
  EXPECT_EQ(Utf8(NWO_GetClientInfo().szPubIp), "203.0.113.7");
  // The library's clock now runs on from the server time, in milliseconds. The upper limit leaves
  // the test 60000 ms, one minute, to get from the answer to this call.
  const uint64_t now = NWO_GetCurrentTimeMs();
  EXPECT_GE(now, 1700000000000u);
  EXPECT_LT(now, 1700000000000u + 60000u);
}

TEST_F(VersionAnswerTest, AServerTimeOfZeroMeansTheSystemTime) {
  // The first answer moves the clock to one second after 1970. Without it the later check would
  // also hold if the zero were simply ignored.
  CIqSyncPollVersion earlier(&proc);
  Read(earlier, VersionAnswer("<server-time>1000</server-time>"));
  EXPECT_LT(NWO_GetCurrentTimeMs(), 1000u + 60000u);
  CIqSyncPollVersion request(&proc);
  Read(request, VersionAnswer("<server-time>0</server-time>"));
  const auto system = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The minute of tolerance is added on the left; subtracting it from an unsigned time could wrap
  // around.
  EXPECT_GE(NWO_GetCurrentTimeMs() + 60000u, system);
}

struct MailCase {
  const char* text;
  std::vector<std::string> items;
};

TEST_F(VersionAnswerTest, MailSitesSplitAtEveryComma) {
  // Each comma separates, even at the end or next to another, so n commas give n + 1 items: "x,,y"
  // has two commas and yields "x", "" and "y".
  const MailCase cases[] = {
      {"a.example,b.example,", {"a.example", "b.example", ""}},
      {"only.example", {"only.example"}},
      {",", {"", ""}},
      {"x,,y", {"x", "", "y"}},
  };
  for (const MailCase& c : cases) {
    CIqSyncPollVersion request(&proc);
    const NWOS_EicmsVerInfo* info = Read(request, VersionAnswer(std::string("<maillist-site>") + c.text + "</maillist-site>"));
    ASSERT_NE(info, nullptr) << c.text;
    ASSERT_EQ(info->nMailListSiteNum, c.items.size()) << c.text;
    for (size_t i = 0; i < c.items.size(); ++i) {
      // An empty item must still be a string of its own, not a null pointer.
      ASSERT_NE(info->ppMailListSite[i], nullptr) << c.text;
      EXPECT_EQ(Utf8(info->ppMailListSite[i]), c.items[i]) << c.text;
    }
  }
}

TEST_F(VersionAnswerTest, MissingChildrenLeaveTheirFieldsEmpty) {
  // No <session> in the answer means no change: the token set here has to survive, while the
  // record's own fields stay empty.
  NWO_SetRestoreSessionToken("kept");
  CIqSyncPollVersion request(&proc);
  const NWOS_EicmsVerInfo* info = Read(request, VersionAnswer("<group service='ok'/>"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->szMgtSite[0], 0);
  EXPECT_EQ(info->llServerTime, 0);
  EXPECT_EQ(info->nErrorVersion, 0);
  EXPECT_EQ(info->szGroupVer[0], 0);
  EXPECT_EQ(info->nMailListSiteNum, 0u);
  EXPECT_EQ(NWO_GetRestoreSessionToken(), "kept");
}

struct ShapeCase {
  const char* what;
  std::string answer;
  bool done;
  int32_t code;
};

TEST_F(VersionAnswerTest, AnswersOfAnotherShape) {
  // A foreign or missing namespace leaves the request open, as if the answer were meant for
  // someone else. The right namespace without <version>, or no query at all, ends it with the
  // no-information code, and an error passes on its own code, 503.
  const ShapeCase cases[] = {
      {"no query", "<iq type='result'/>", true, 0x7FFFFFFF},
      {"query without version", "<iq type='result'><query xmlns='eicms:version'/></iq>", true, 0x7FFFFFFF},
      {"another namespace", VersionAnswer("<wan-ip>1.2.3.4</wan-ip>", "eicms:other"), false, 0},
      {"no namespace", "<iq type='result'><query><version/></query></iq>", false, 0},
      {"error", "<iq type='error'><error code='503'/></iq>", true, 503},
      {"another type", "<iq type='set'><query xmlns='eicms:version'><version/></query></iq>", false, 0},
      {"no type", "<iq><query xmlns='eicms:version'><version/></query></iq>", false, 0},
  };
  for (const ShapeCase& c : cases) {
    CIqSyncPollVersion request(&proc);
    EXPECT_EQ(Read(request, c.answer), nullptr) << c.what;
    EXPECT_EQ(request.done, c.done) << c.what;
    EXPECT_EQ(request.errorCode, c.code) << c.what;
  }
  // One of the cases carries a <wan-ip> under the foreign namespace. It must not reach the shared
  // client info, which this checks after all the cases have run.
  EXPECT_EQ(NWO_GetClientInfo().szPubIp[0], 0);
}

}  // namespace
}  // namespace version_answer_test
}  // namespace wirelane
