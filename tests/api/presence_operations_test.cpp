// Presence, status and signature operations end to end against the protocol test server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/PresenceOperations.h"
#include "core/http/EngineSettings.h"
#include "core/util/NetworkUtil.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace presence_operations_test {
namespace {

using testkit::xmpp::match::Iq;
using testkit::xmpp::match::Name;

// Runs status, signature and presence calls in a logged-in session and compares what the server
// received with exact stanza text. SetUp logs in through the base and then notes how many
// presences are already out, so that Presence(0) is the first one the test itself causes. Queries
// are matched by the id taken just before the call. For the way back, a scripted answer is
// registered first, then the call is made, and WaitFor yields the record that the callback was
// given.
class PresenceOperationsTest : public testing::LoggedInSession {
 protected:
  void SetUp() override {
    testing::LoggedInSession::SetUp();
    // A fatal failure in the base SetUp only returns to this function, so without the check the
    // count would be taken on a session that did not come up.
    if (!HasFatalFailure()) before_ = SentCount(Name("presence"));
  }
  // The n-th presence the client sent since the test began.
  std::string Presence(size_t skip) {
    // The second argument is how many matches to pass over: with two presences sent at log-in,
    // Presence(1) passes over three and returns the fourth. If nothing arrives, the result is an
    // empty string, so the caller's comparison fails with a readable text instead of reading an
    // empty optional.
    const auto presence = WaitSent(Name("presence"), before_ + skip);
    return presence ? presence->Xml() : std::string();
  }
  size_t before_ = 0;
  // Drops the milliseconds before formatting, so two calls within the same second give the same
  // text. It is only comparable with a stamp made by the client while the virtual clock stands
  // still.
  static std::string StampNow() {
    char text[128] = {};
    NWO_FormatUTCStamp(static_cast<int64_t>(NWO_GetCurrentTimeMs() / 1000), text);
    return text;
  }
};

const std::string kMe = "from='alice@corp/PC' to='es'";

// Compares whole stanzas, so the order of attributes and the escaping count too: c<1> must arrive
// as c&lt;1&gt; and c'2 as c&apos;2.
TEST_F(PresenceOperationsTest, EachQuerySendsItsStanza) {
  struct Case {
    const char* name;
    std::function<NWOA_RESULT()> call;
    std::string query;  // inside <query ...>
  };
  const std::vector<Case> cases = {
      {"signatures of a company", [] { return NWOA_GetUserSign(u"c<1>"); },
       "<query xmlns='eicms:u_sign'><cid>c&lt;1&gt;</cid></query>"},
      {"all signatures", [] { return NWOA_GetUserSign(u""); }, "<query xmlns='eicms:u_sign'></query>"},
      {"all signatures, null", [] { return NWOA_GetUserSign(nullptr); }, "<query xmlns='eicms:u_sign'></query>"},
      {"mobile push", [] { return NWOA_GetUserMobilePush(u"c&1"); },
       "<query xmlns='eicms:mobile_push'><action type='poll'/><cid>c&amp;1</cid></query>"},
      {"users online", [] { return NWOA_GetUserStatus(u"a@c,b@c"); },
       "<query xmlns='eicms:presence'><action type='user_online'/><users>a@c,b@c</users></query>"},
      {"companies online", [] { return NWOA_GetUserStatusByCompanyId(u"c1;c'2"); },
       "<query xmlns='eicms:presence'><action type='corp_online'/><cids>c1;c&apos;2</cids></query>"},
      {"several users", [] { return NWOA_GetUserStatusMulti(u"a@c"); },
       "<query xmlns='eicms:presence'><action type='poll'/><users>a@c</users></query>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids are handed out one after another, so this must stay directly before the call; a request
    // made in between would take the id.
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(c.call(), NWOA_RESULT_OK);
    EXPECT_EQ(SentById(id), "<iq type='get' " + kMe + " id='" + StanzaId(id) + "'>" + c.query + "</iq>");
  }
}

// Each row ends with the result expected with a connection and then without one. A missing
// argument gives 1 in both columns, so arguments are checked before the connection. A refused
// status gives 3 and then 2, so there the connection is checked first.
TEST_F(PresenceOperationsTest, BadArgumentsAndNoConnection) {
  ExpectResults({
      {"sign", [] { return NWOA_SetUserSign(u"s"); }, 0, 2},
      {"signatures", [] { return NWOA_GetUserSign(nullptr); }, 0, 2},
      {"mobile push without company", [] { return NWOA_GetUserMobilePush(nullptr); }, 1, 1},
      {"mobile push with empty company", [] { return NWOA_GetUserMobilePush(u""); }, 1, 1},
      {"mobile push", [] { return NWOA_GetUserMobilePush(u"c"); }, 0, 2},
      {"users without list", [] { return NWOA_GetUserStatus(nullptr); }, 1, 1},
      {"users", [] { return NWOA_GetUserStatus(u"a"); }, 0, 2},
      {"companies without list", [] { return NWOA_GetUserStatusByCompanyId(u""); }, 1, 1},
      {"companies", [] { return NWOA_GetUserStatusByCompanyId(u"c"); }, 0, 2},
      {"several without list", [] { return NWOA_GetUserStatusMulti(nullptr); }, 1, 1},
      {"several", [] { return NWOA_GetUserStatusMulti(u"a"); }, 0, 2},
      {"status outside the set", [] { return NWOA_SetUserStatus(2, nullptr, 0); }, 3, 2},
      {"status 100", [] { return NWOA_SetUserStatus(100, nullptr, 0); }, 3, 2},
      {"status", [] { return NWOA_SetUserStatus(40, u"away", 0); }, 0, 2},
  });
}

TEST_F(PresenceOperationsTest, StatusPresencesCarryTheStampOfTheLastNewLogin) {
  // The clock must stand still before the first call, or the stamp formatted here and the one the
  // client sends could fall in different seconds.
  UseVirtualClock();
  ASSERT_EQ(NWOA_SetUserStatus(30, u"lunch", 0), NWOA_RESULT_OK);
  EXPECT_EQ(Presence(0), "<presence><status id='30'>lunch</status></presence>");

  const std::string stamp = StampNow();
  // The last argument 1 announces a new log-in: the presence names the full JID and a stamp, and
  // the client keeps that stamp for later statuses.
  ASSERT_EQ(NWOA_SetUserStatus(10, nullptr, 1), NWOA_RESULT_OK);
  EXPECT_EQ(Presence(1), "<presence><status id='10'/><new_login>alice@corp/PC</new_login><stamp>" + stamp +
                             "</stamp></presence>");
  // Xml() writes an element without content in its short form, while the text as sent has an
  // opening and a closing tag. Both forms are checked, here through SentText.
  EXPECT_NE(SentText("<new_login>", "presence").find("<status id='10'></status>"), std::string::npos);

  // Five seconds later the current time no longer equals the stamp, so the next presence can only
  // match if the remembered stamp is sent, not a new one.
  AdvanceSeconds(5);
  ASSERT_EQ(NWOA_SetUserStatus(20, u"busy <&> \u5fd9", 0), NWOA_RESULT_OK);
  EXPECT_EQ(Presence(2), "<presence><status id='20'>busy &lt;&amp;&gt; \xe5\xbf\x99</status><stamp>" + stamp +
                             "</stamp></presence>");
  ASSERT_EQ(NWOA_SetUserStatus(2, u"x", 0), NWOA_RESULT_ENCODING_FAILED);
  ASSERT_EQ(NWOA_SetUserSign(u"one"), NWOA_RESULT_OK);
  // Nothing went out for the refused status: the next presence is the signature.
  EXPECT_EQ(Presence(3), "<presence><x xmlns='eicms:u_sign'><sign>one</sign></x></presence>");
}

// The stamp of a new log-in is set by one application thread while another sends a status
// with it.
TEST_F(PresenceOperationsTest, StatusesSentFromTwoThreadsAtOnceEachGoOut) {
  // Both threads add to this counter, so it has to be atomic.
  std::atomic<int> refused{0};
  std::thread other([&] {
    for (int i = 0; i < 50; ++i)
      if (NWOA_SetUserStatus(10, nullptr, 1) != NWOA_RESULT_OK) ++refused;
  });
  for (int i = 0; i < 50; ++i)
    if (NWOA_SetUserStatus(20, u"busy", 0) != NWOA_RESULT_OK) ++refused;
  // After the join the new log-ins of the other thread are done, so the count is final and a stamp
  // is certain to exist for the status sent below.
  other.join();
  EXPECT_EQ(refused, 0);
  // Once a new log-in was announced, every status carries its stamp.
  ASSERT_EQ(NWOA_SetUserStatus(30, u"after", 0), NWOA_RESULT_OK);
  // The stamp must follow the status directly: a new_login element between them would break the
  // match, so this also shows that the last status announces no log-in.
  EXPECT_NE(SentText("<status id='30'>after</status><stamp>", "presence"), "");
}

TEST_F(PresenceOperationsTest, SignaturesAreSetAndCleared) {
  ASSERT_EQ(NWOA_SetUserSign(u"Hi <all> & 'you'"), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("eicms:u_sign", "presence"),
            "<presence><x xmlns='eicms:u_sign'><sign>Hi &lt;all&gt; &amp; &apos;you&apos;</sign></x></presence>");
  // This call and the null one below are expected to clear the signature with the same stanza, an
  // x element without a sign inside.
  ASSERT_EQ(NWOA_SetUserSign(u""), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_SetUserSign(nullptr), NWOA_RESULT_OK);
  EXPECT_EQ(Presence(1), "<presence><x xmlns='eicms:u_sign'/></presence>");
  EXPECT_EQ(Presence(2), "<presence><x xmlns='eicms:u_sign'/></presence>");
  EXPECT_NE(Session().Transcript().find("<presence><x xmlns='eicms:u_sign'></x></presence>"), std::string::npos);
}

TEST_F(PresenceOperationsTest, StatusOneLogsOut) {
  ASSERT_EQ(NWOA_SetUserStatus(1, u"bye", 0), NWOA_RESULT_OK);
  // Waiting for the end of the stream first means that a presence sent before it would already be
  // counted below. Status 1 must close the session without sending one, and its text goes nowhere.
  EXPECT_TRUE(Session().WaitEvent("end"));
  EXPECT_EQ(SentCount(Name("presence")), before_);
}

// Without a connection there is nothing to close, yet the application still gets NWM_OFFLINE
// besides the error result, so code waiting for that event is not left hanging.
TEST_F(PresenceOperationsTest, StatusOneWithoutConnectionReportsOffline) {
  SetConnected(false);
  EXPECT_EQ(NWOA_SetUserStatus(1, nullptr, 0), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_TRUE(WaitFor(NWM_OFFLINE).has_value());
}

TEST_F(PresenceOperationsTest, AnswersReachTheCallback) {
  // The answers have to be in place before the calls, because the server replies as soon as a
  // query arrives. The {id} in the text stands for the id of the query being answered.
  AnswerIq("get", "eicms:presence",
           "<iq type='result' id='{id}'><query xmlns='eicms:presence'><status user='bob@corp/pc' id='20'>busy</status>"
           "</query></iq>");
  AnswerIq("get", "eicms:mobile_push",
           "<iq type='result' id='{id}'><query xmlns='eicms:mobile_push'><action type='poll'/><ids>x,y</ids></query></iq>");
  AnswerIq("get", "eicms:u_sign",
           "<iq type='result' id='{id}'><query xmlns='eicms:u_sign'><u i='bob'>hello</u></query></iq>");
  ASSERT_EQ(NWOA_GetUserStatusByCompanyId(u"c1"), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_GetUserMobilePush(u"c1"), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_GetUserSign(u""), NWOA_RESULT_OK);

  const auto status = WaitFor(GETCORPUSERSTATUS);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->input.Text(), "c1");
  const auto* users = status->result.As<NWOS_UsersStatus>();
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(users->nStatusNum, 1u);
  EXPECT_EQ(users->status[0].nStatus, 20);

  const auto push = WaitFor(SC_MOBILE_PUSH);
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->code, 0);
  EXPECT_EQ(push->result.Text(), "x,y");

  const auto signs = WaitFor(SIGN_GETSIGN);
  ASSERT_TRUE(signs.has_value());
  // A query that names no company comes back with a null input, so a callback must check the input
  // before reading it.
  EXPECT_TRUE(signs->input.IsNull());
  ASSERT_NE(signs->result.As<NWOS_UserSign>(), nullptr);
  EXPECT_EQ(signs->result.As<NWOS_UserSign>()->nSignsNum, 1u);
}

TEST_F(PresenceOperationsTest, AnUnansweredQueryTimesOut) {
  // The server stays silent on this namespace, so only the time-out can complete the request.
  IgnoreIq("get", "eicms:presence");
  UseVirtualClock();
  ASSERT_EQ(NWOA_GetUserStatus(u"bob@corp"), NWOA_RESULT_OK);
  // Makes sure the query really went out, so that the time-out seen below is due to the missing
  // answer and not to a failed send.
  ASSERT_TRUE(WaitSent(Iq("get", "eicms:presence")).has_value());
  const auto seen = AfterTimeOut(GETUSERSTATUS);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
  EXPECT_EQ(seen->input.Text(), "bob@corp");
}

}  // namespace
}  // namespace presence_operations_test
}  // namespace wirelane
