// Account operations end to end against the protocol test server.
#include <gtest/gtest.h>

#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Iq;

class AccountOperationsTest : public testing::LoggedInSession {};

TEST_F(AccountOperationsTest, KickSendsTheEscapedTargetAndReportsTheAnswer) {
  AnswerIq("set", "eicms:stop_service", "<iq type='result' id='{id}'/>");
  const int32_t id = NextRequestId();
  ASSERT_EQ(NWOA_KickUser(u"mob'<&>"), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("eicms:stop_service"),
            "<iq type='set' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                "'><query xmlns='eicms:stop_service'><action>force-logout</action>"
                "<target>alice@corp/mob&apos;&lt;&amp;&gt;</target></query></iq>");
  const auto seen = WaitFor(KICK_USER);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  EXPECT_EQ(seen->input.Text(), "mob'<&>");
}

TEST_F(AccountOperationsTest, KickWithoutAnswerTimesOut) {
  IgnoreIq("set", "eicms:stop_service");
  UseVirtualClock();
  ASSERT_EQ(NWOA_KickUser(u"mobile"), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitSent(Iq("set", "eicms:stop_service")).has_value());
  AdvanceSeconds(121);
  const auto seen = WaitFor(KICK_USER);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
}

}  // namespace
}  // namespace wirelane
