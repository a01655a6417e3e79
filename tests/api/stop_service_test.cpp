// The server's stop-service push on a logged-in session: a conflict with this very device
// changes nothing; any other stop blocks the reconnection after the connection ends, and
// the reset action also keeps that end from being reported.
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

class StopServiceTest : public testing::LoggedInSession {
 protected:
  static std::string StopPush(const std::string& inside) {
    return "<iq type='set' from='es' to='alice@corp/PC' id='p1'><query xmlns='eicms:stop_service'>" + inside +
           "</query></iq>";
  }
  // The log-in thread sets the report of the close when it ends: the pushes come after.
  void SetUp() override {
    LoggedInSession::SetUp();
    for (int i = 0; i < 4000 && Proc() && Proc()->loginThreadRunning; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(Proc()->loginThreadRunning);
  }
  // A request the server leaves unanswered: its completion with 3 marks that the client
  // has handled the end of the connection.
  void PendingRequest() {
    NWO_AddRequest<CIqKickUser>(Proc(), std::make_unique<CParam_WString>(u"alice@corp/mobile"));
  }
};

TEST_F(StopServiceTest, AConflictWithThisVeryDeviceIsIgnoredAndTheSessionReconnects) {
  ASSERT_TRUE(Push(StopPush("<action>user-conflict</action><device_id>" + NWO_GetClientGuid() +
                            "</device_id><new_login>alice@corp/PC</new_login>")));
  Session().EndStream();
  ASSERT_TRUE(WaitFor(NWM_OFFLINEBRIEF));
  const auto again = WaitFor(NWM_LOGIN_RESULT, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 0);
  EXPECT_EQ(CountOf(STOP_SERVICE), 0u);
  EXPECT_FALSE(Proc()->serviceStopped);
}

TEST_F(StopServiceTest, AnotherStopBlocksTheReconnectionAndTheEndIsReported) {
  ASSERT_TRUE(Push(StopPush("<action>user-conflict</action><device_id>other-device</device_id>"
                            "<new_login>alice@corp/Mobile</new_login>")));
  const auto stop = WaitFor(STOP_SERVICE);
  ASSERT_TRUE(stop);
  ASSERT_NE(stop->result.As<NWOS_StopServiceInfo>(), nullptr);
  EXPECT_EQ(stop->result.As<NWOS_StopServiceInfo>()->byAction, 3);
  EXPECT_TRUE(Proc()->serviceStopped);

  Session().EndStream();
  const auto closed = WaitFor(SOCKNET_CLOSE);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 112);
  EXPECT_EQ(CountOf(NWM_OFFLINEBRIEF), 0u);
  EXPECT_EQ(Server().Session(1, std::chrono::milliseconds(1500)), nullptr) << "no reconnection";
  EXPECT_EQ(CountOf(NWM_OFFLINEBRIEF), 0u);
}

TEST_F(StopServiceTest, AResetBlocksTheReconnectionAndTheEndIsNotReported) {
  ASSERT_TRUE(Push(StopPush("<action>reset</action><orig-reset-info><wait-login>15</wait-login></orig-reset-info>")));
  const auto stop = WaitFor(STOP_SERVICE);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->result.As<NWOS_StopServiceInfo>()->byAction, 5);

  PendingRequest();
  Session().EndStream();
  const auto failed = WaitFor(KICK_USER);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 3);
  EXPECT_EQ(Server().Session(1, std::chrono::milliseconds(1500)), nullptr) << "no reconnection";
  EXPECT_EQ(CountOf(SOCKNET_CLOSE), 0u);
  EXPECT_EQ(CountOf(NWM_OFFLINEBRIEF), 0u);
}

}  // namespace
}  // namespace wirelane
