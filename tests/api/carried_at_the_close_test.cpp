// A message that an ended session's writer puts back only during the close of the session
// after it: an open of another account handed that writer over (it held the message past the
// open's bound), and the writer ends once the next close has begun. The close's sweep
// releases the ended session, whose report can no longer be made with its own context: it
// goes with the closing session's before the close returns, since no session follows.
#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/PresenceOperations.h"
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

// A close whose wait for the session's release runs out: an export on another thread keeps
// the session past the close's (shortened) bound. The stalled server left the session's
// messages unread: over a socket they are put back as the close resets what the server did
// not acknowledge, over the HTTP binding the writer puts back the POST the stop cut, after
// the close's own report of the queue. The release that would report them comes after the
// close has returned, when no session is left to take a carried report: the close reports
// them.
class OutlivedCloseTest : public testing::LoggedInSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t ConnectType() const override { return GetParam(); }
  std::string ExtraTestIni() const override {
    return "[TEST]\nclose_wait_ms=2000\ncut_answer_wait_ms=100\nsend_buffer_bytes=4194304\n";
  }
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override {
    options.receiveBufferBytes = 4096;
    options.httpHoldWhenStalled = true;
  }

  void TearDown() override {
    CNetworkProcMgr::SetAfterLookupForTest({});
    closeReturned_.set_value();
    if (exporter_.joinable()) exporter_.join();
    LoggedInSession::TearDown();
  }

  std::promise<void> closeReturned_;
  std::thread exporter_;
};

TEST_P(OutlivedCloseTest, WhatTheSessionHeldIsReportedBeforeTheCloseReturns) {
  const std::string row = testing::TransportRowName(GetParam());
  Server().Session(0)->Stall();
  // Taken by the writer and left unread: large on a socket, whose buffers take a small one.
  const std::u16string large(GetParam() == CONNECT_HTTPS ? 100u : 256u << 10, u'o');
  const std::vector<std::string> ids = {"unread-" + row, "queued-" + row};
  ASSERT_EQ(SendChat(u"bob@corp", large.c_str(), qv::Utf8ToUtf16(ids[0]).c_str()), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0; })) << "the writer never took the message";
  ASSERT_EQ(SendChat(u"bob@corp", u"behind it", qv::Utf8ToUtf16(ids[1]).c_str()), NWOA_RESULT_OK);

  // The export holds the session from its look-up until the close has returned.
  std::promise<void> lookedUp;
  std::shared_future<void> returned = closeReturned_.get_future().share();
  exporter_ = std::thread([&lookedUp, returned] {
    const std::thread::id self = std::this_thread::get_id();
    bool first = true;
    CNetworkProcMgr::SetAfterLookupForTest([&](CEIMNetworkProc* proc) {
      if (std::this_thread::get_id() != self || !proc || !std::exchange(first, false)) return;
      lookedUp.set_value();
      returned.wait();
    });
    NWOA_SetUserSign(u"away");
  });
  lookedUp.get_future().wait();

  EXPECT_EQ(NWOA_CloseAPI(), NWOA_RESULT_OK);
  for (const std::string& id : ids)
    EXPECT_EQ(DeliveredTimes(id) + ReportedTimes(id), 1u)
        << "message " << id << " delivered " << DeliveredTimes(id) << " times, reported " << ReportedTimes(id)
        << " times by the close's return";
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, OutlivedCloseTest, ::testing::Values(CONNECT_TCP, CONNECT_WS, CONNECT_HTTPS),
                         [](const ::testing::TestParamInfo<int32_t>& info) { return testing::TransportRowName(info.param); });

}  // namespace
}  // namespace wirelane
