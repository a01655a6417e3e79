// A message that an ended session's writer puts back only during the close of the session
// after it: an open of another account handed that writer over (it held the message past the
// open's bound), and the writer ends once the next close has begun. The close's sweep
// releases the ended session, whose report can no longer be made with its own context: it
// goes with the closing session's before the close returns, since no session follows.
#include <algorithm>
#include <string>
#include <thread>

#include "core/net/NetworkProcMgr.h"
#include "core/tcp/SocketTransport.h"
#include "core/transport/LibraryState.h"
#include "tests/HoldPoint.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

wirelane::test::HoldPoint& TakenHold() {
  static wirelane::test::HoldPoint point;
  return point;
}
void HoldTheTaken(CSocketTransport&) { TakenHold().Hold(); }

class CarriedAtTheCloseTest : public testing::LoggedInSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t ConnectType() const override { return GetParam(); }
  // The open hands the held writer over after its (shortened) bound.
  std::string ExtraTestIni() const override { return "[TEST]\nclose_wait_ms=1000\n"; }

  void TearDown() override {
    TakenHold().Release();
    NWO_HoldTakenForTest(nullptr);
    if (closer_.joinable()) closer_.join();
    LoggedInSession::TearDown();
  }

  std::thread closer_;
};

TEST_P(CarriedAtTheCloseTest, AMessagePutBackDuringTheNextSessionsCloseIsReportedBeforeItReturns) {
  TakenHold().Arm();
  NWO_HoldTakenForTest(&HoldTheTaken);
  const std::string id = std::string("carried-") + (GetParam() == CONNECT_TCP ? "tcp" : "ws");
  ASSERT_EQ(SendChat(u"bob@corp", u"held by its writer", qv::Utf8ToUtf16(id).c_str()), NWOA_RESULT_OK);
  ASSERT_TRUE(TakenHold().WaitReached()) << "the writer never took the message";

  // Another account's open ends the session; its writer stays held past the open's bound.
  NWOS_StartLoginInfo other = testing::LoginEnvironment::AliceLogin(GetParam());
  CopyWideFit(other.stAccount.szAccount, u"carol@corp");
  ASSERT_EQ(NWOA_OpenAPI(&other, &LoggedInSession::OnCallback, this), NWOA_RESULT_OK);
  EXPECT_EQ(ReportedTimes(id), 0u) << "reported while its writer still held it";

  // The close begins; only then does the writer let go of the message.
  closer_ = std::thread([] { NWOA_CloseAPI(); });
  ASSERT_TRUE(WaitUntil([] { return NWO_IsApiClosed(); }));
  TakenHold().Release();
  closer_.join();
  EXPECT_EQ(DeliveredTimes(id) + ReportedTimes(id), 1u)
      << "message " << id << " delivered " << DeliveredTimes(id) << " times, reported " << ReportedTimes(id)
      << " times by the close's return";
}

INSTANTIATE_TEST_SUITE_P(SocketTransports, CarriedAtTheCloseTest, ::testing::Values(CONNECT_TCP, CONNECT_WS),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == CONNECT_TCP ? "tcp" : "ws");
                         });

}  // namespace
}  // namespace wirelane
