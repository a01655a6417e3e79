// An application that closes the library from inside the callback of a push, and calls an
// export there, on each connect type: the network object stays until the receive thread
// has come back from the callback, and goes afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/NWOA.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/Wirelane.h"
#include "core/util/TextFit.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/xmpp/XmppServer.h"

namespace wirelane {
namespace close_in_push_test {
namespace {

using testing::LoginEnvironment;
using testkit::xmpp::XmppServer;
using testkit::xmpp::XmppServerOptions;

constexpr const char* kSalt = "close-in-push-salt";
constexpr auto kGuard = std::chrono::seconds(20);

// Waits (polling, within the guard time) until `done` holds.
template <class Predicate>
bool Eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether nothing but the push being dispatched still keeps a retired object: its tasks,
// its log-in thread, request deliveries and the transport's own threads are done.
bool OnlyThePushKeepsIt(CEIMNetworkProc* proc, CWirelane* transport) {
  return !proc->loginThreadRunning && proc->Tasks().AllFinished() && !CRequestList::IsDelivering(proc) &&
         transport->CanClose();
}

// The application: records the kinds and message ids it gets, and closes the library from
// inside the chat push with the id "close".
class Application {
 public:
  static void Callback(int32_t kind, int32_t, void*, void* result, void*, void* self) {
    static_cast<Application*>(self)->OnCallback(kind, result);
  }

  // Set before the push comes: whether to wait inside the callback until the object could
  // go but for the callback itself (false where the transport's own thread dispatches).
  bool waitForOthers = false;
  // Set before the push comes: the callback tells `came` and closes only once the
  // application's own close on another thread has its turn, and notes how long it took.
  std::promise<void>* came = nullptr;
  std::chrono::steady_clock::duration insideClose{};

  bool WaitLoggedIn() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kGuard, [&] { return m_loggedIn; });
  }
  bool WaitClosedInside() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kGuard, [&] { return m_closedInside; });
  }
  std::vector<std::string> MessageIds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messageIds;
  }
  bool OthersEnded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_othersEnded;
  }

 private:
  void OnCallback(int32_t kind, void* result) {
    if (kind == NWM_LOGIN_RESULT) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_loggedIn = true;
      m_changed.notify_all();
      return;
    }
    if (kind != SC_RECVSESSION || !result) return;
    const std::string id = WideFieldUtf8(static_cast<const NWOS_UserRecvSession*>(result)->szMsgId);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messageIds.push_back(id);
    }
    if (id != "close") return;
    if (came) {
      came->set_value();
      // The application's close has its turn once it has marked the library closed.
      Eventually([] { return NWO_IsApiClosed() != 0; });
      const auto start = std::chrono::steady_clock::now();
      NWOA_CloseAPI();
      std::lock_guard<std::mutex> lock(m_mutex);
      insideClose = std::chrono::steady_clock::now() - start;
      m_closedInside = true;
      m_changed.notify_all();
      return;
    }
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    CRefPtr<CWirelane> transport = CRefPtr<CWirelane>::Adopt(proc ? proc->GetWirelane() : nullptr);
    NWOA_CloseAPI();
    const bool othersEnded = !waitForOthers || (transport && Eventually([&] { return OnlyThePushKeepsIt(proc, transport.get()); }));
    transport.reset();
    // Any export asks the manager, which releases what it can.
    NWOA_IsAuthReady();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_othersEnded = othersEnded;
    m_closedInside = true;
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_loggedIn = false;
  bool m_closedInside = false;
  bool m_othersEnded = false;
  std::vector<std::string> m_messageIds;
};

class CloseInsidePush : public ::testing::Test {
 protected:
  void SetUp() override {
    m_environment.Open("wirelane-close-in-push");
    m_environment.WriteTestIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt + "\n");
  }
  void TearDown() override {
    LoginEnvironment::CloseLibrary();
    m_xmpp.reset();
    m_environment.Close();
  }

  struct Case {
    const char* name;
    int32_t connectType;
    bool waitForOthers;
  };
  // Over HTTP the push comes on the long poll's thread, which is one of the transport's own:
  // nothing else to wait for there.
  static constexpr Case kCases[] = {Case{"tcp", CONNECT_TCP, true}, Case{"websocket", CONNECT_WS, true},
                                    Case{"https", CONNECT_HTTPS, false}};

  // Logs `app` in over the case's connect type; the server's session, or null.
  std::shared_ptr<testkit::xmpp::XmppSession> LogIn(const Case& c, Application& app) {
    XmppServerOptions options;
    options.webSocket = true;
    options.httpBinding = true;
    for (int serial = 1; serial <= 4; ++serial)
      options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
    m_xmpp = std::make_unique<XmppServer>(options);

    NWOS_StartLoginInfo info{};
    info.nConnectType = c.connectType;
    info.bTls = 1;
    CopyWideFit(info.stAccount.szAccount, u"alice@corp");
    CopyWideFit(info.stAccount.szPassword, u"pa55");
    CopyWideFit(info.stAccount.szResource, u"PC");
    // The TCP entry makes the set count as given; only the requested type is tried.
    CopyWideFit(info.stServers.stTcp.szHost, u"127.0.0.1");
    info.stServers.stTcp.wPort = m_xmpp->Port();
    info.stServers.stTcp.nProto = 1;
    CopyWideFit(info.stServers.stWs.szHost, u"localhost");
    info.stServers.stWs.wPort = m_xmpp->WebSocketPort();
    CopyWideFit(info.stServers.stHttps.szHost, u"localhost");
    info.stServers.stHttps.wPort = m_xmpp->HttpBindingPort();

    app.waitForOthers = c.waitForOthers;
    EXPECT_EQ(NWOA_OpenAPI(&info, &Application::Callback, &app), 0);
    EXPECT_EQ(NWOA_StartLogin(0), 0);
    if (!app.WaitLoggedIn() || !LoginEnvironment::WaitForLoginThread()) return nullptr;
    return m_xmpp->Session(0);
  }

  LoginEnvironment m_environment{kSalt};
  std::unique_ptr<XmppServer> m_xmpp;
};

TEST_F(CloseInsidePush, TheObjectOutlivesTheCallbackOnEveryConnectType) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Application app;
    auto session = LogIn(c, app);
    ASSERT_TRUE(session);

    // Both pushes arrive in one piece: the receive thread goes on to the second one after the
    // first one's callback has closed the library.
    ASSERT_TRUE(session->Send(
        "<message type='chat' from='bob@corp/pc' to='alice@corp/PC' id='close'><body>one</body></message>"
        "<message type='chat' from='bob@corp/pc' to='alice@corp/PC' id='after'><body>two</body></message>"));
    ASSERT_TRUE(app.WaitClosedInside());
    EXPECT_TRUE(app.OthersEnded());
    // The closed library reports nothing more, and the retired object goes once the receive
    // thread has left it.
    EXPECT_TRUE(Eventually([] {
      NWOA_IsAuthReady();
      return CNetworkProcMgr::Instance()->RetiredCount() == 0;
    }));
    EXPECT_EQ(app.MessageIds(), std::vector<std::string>{"close"});
    m_xmpp.reset();
  }
}

// The push's callback closes while the application's own close on another thread has the
// turn: that close does not wait for the callback (the application knows it is in it), and
// the callback's close comes right after it. Neither waits its bound out.
TEST_F(CloseInsidePush, WhileTheApplicationClosesNeitherWaitsItsBoundOut) {
  constexpr auto kTotal = std::chrono::milliseconds(3000);
  m_environment.WriteTestIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt +
                             "\n[TEST]\nclose_wait_ms=" + std::to_string(kTotal.count()) + "\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Application app;
    std::promise<void> came;
    app.came = &came;
    auto session = LogIn(c, app);
    ASSERT_TRUE(session);
    std::future<std::chrono::steady_clock::duration> closing =
        std::async(std::launch::async, [arrived = came.get_future()]() mutable {
          if (arrived.wait_for(kGuard) != std::future_status::ready) return std::chrono::steady_clock::duration{};
          const auto start = std::chrono::steady_clock::now();
          NWOA_CloseAPI();
          return std::chrono::steady_clock::now() - start;
        });
    // A second push right behind the first: the ended session gets no callback for it.
    ASSERT_TRUE(session->Send(
        "<message type='chat' from='bob@corp/pc' to='alice@corp/PC' id='close'><body>one</body></message>"
        "<message type='chat' from='bob@corp/pc' to='alice@corp/PC' id='after'><body>two</body></message>"));
    const auto applicationClose = closing.get();
    ASSERT_TRUE(app.WaitClosedInside());
    EXPECT_LT(applicationClose, kTotal) << "the close waited its bound out for the callback behind it";
    EXPECT_LT(app.insideClose, kTotal) << "the callback's close waited out the other's bound";
    EXPECT_TRUE(Eventually([] {
      NWOA_IsAuthReady();
      return CNetworkProcMgr::Instance()->RetiredCount() == 0;
    }));
    EXPECT_EQ(app.MessageIds(), std::vector<std::string>{"close"});
    m_xmpp.reset();
  }
}

}  // namespace
}  // namespace close_in_push_test
}  // namespace wirelane
