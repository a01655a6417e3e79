// A close that meets what the server holds: the HTTP binding's poll and POST that a stalled
// server leaves unanswered (held 30 s, and then until the session ends), and a socket whose
// peer stopped reading while it still takes bytes, with bytes of a message unsent in it. The
// close cuts the requests and closes the socket without lingering: it returns within its
// total, having let go of the session it retired, and the message it took is reported once.
#include <algorithm>
#include <chrono>
#include <string>

#include "core/net/NetworkProcMgr.h"
#include "core/transport/Wirelane.h"
#include "journo/journo.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using Clock = std::chrono::steady_clock;

// The close's total ([TEST] close_wait_ms), and what a loaded machine may add to it: less than
// the socket's linger time (10 s), which a close that lingered would wait out.
constexpr auto kCloseTotal = std::chrono::milliseconds(3000);
constexpr auto kLoadMargin = std::chrono::milliseconds(2500);

class HeldRequestsCloseTest : public testing::LoggedInSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t ConnectType() const override { return GetParam(); }
  // The client's socket takes the whole message while the server's buffer takes a few
  // kilobytes of it: bytes stay unsent in a socket whose send buffer is not full.
  std::string ExtraTestIni() const override {
    return "[SERVER]\nwaitlogin_time=3600\n[TEST]\nclose_wait_ms=" + std::to_string(kCloseTotal.count()) +
           "\nsend_buffer_bytes=4194304\n";
  }
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override {
    options.httpPollHold = std::chrono::milliseconds(30000);
    options.httpHoldWhenStalled = true;
    options.receiveBufferBytes = 4096;
  }
};

TEST_P(HeldRequestsCloseTest, TheCloseCutsWhatTheServerHoldsAndReportsTheMessage) {
  Server().StallSessions();
  const std::string id = "held-" + std::to_string(GetParam());
  const std::u16string body(256u << 10, u'h');
  ASSERT_EQ(SendChat(u"bob@corp", body.c_str(), qv::Utf8ToUtf16(id).c_str()), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0; }, std::chrono::seconds(60)))
      << "the writer took nothing";

  const auto started = Clock::now();
  NWOA_CloseAPI();
  const auto took = Clock::now() - started;
  EXPECT_LE(took, kCloseTotal + kLoadMargin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0) << "the close left its session to a later sweep";
  // The server read none of it: over the socket its last bytes were never acknowledged, so the
  // close resets the connection for it instead of leaving it to the kernel.
  const std::vector<std::string> failed = AllFailedIds();
  EXPECT_EQ(std::count(failed.begin(), failed.end(), id), 1) << "the held message was not reported once";
}

INSTANTIATE_TEST_SUITE_P(StalledServer, HeldRequestsCloseTest, ::testing::Values(CONNECT_TCP, CONNECT_HTTPS),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == CONNECT_TCP ? "tcp" : "binding");
                         });

// A close that resets a stalled connection throws away what its socket held: the messages
// the socket took whole but the server's system never acknowledged are reported with the one
// the writer was blocked in, each once, and none twice. The server stops reading at its socket,
// on every framing, so the small message's last bytes never arrive.
class DiscardedAtTheResetTest : public testing::LoggedInSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t ConnectType() const override { return GetParam(); }
  // The socket takes a small message whole while the stalled server's buffer takes a few
  // kilobytes: its bytes wait, unacknowledged, in a socket that a large message then fills.
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=3600\n[TEST]\nsend_buffer_bytes=262144\n"; }
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override { options.receiveBufferBytes = 4096; }
};

TEST_P(DiscardedAtTheResetTest, TheMessagesTheSocketHeldAreReported) {
  Session().Stall();
  const std::u16string small(60u << 10, u's');
  const std::u16string large(4u << 20, u'l');
  ASSERT_EQ(SendChat(u"bob@corp", small.c_str(), u"held-in-the-socket"), NWOA_RESULT_OK);
  ASSERT_EQ(SendChat(u"bob@corp", large.c_str(), u"blocked-in-its-send"), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitUntil([] { return WriterBlocked(); }, std::chrono::seconds(60))) << "the writer never blocked";
  NWOA_CloseAPI();
  std::vector<std::string> failed = AllFailedIds();
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"blocked-in-its-send", "held-in-the-socket"}));
  EXPECT_TRUE(journo::Contains("bytes unacknowledged: the connection is reset", "client_debug"));
}

INSTANTIATE_TEST_SUITE_P(StalledServer, DiscardedAtTheResetTest, ::testing::Values(CONNECT_TCP, CONNECT_WS),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == CONNECT_TCP ? "tcp" : "ws");
                         });

}  // namespace
}  // namespace wirelane
