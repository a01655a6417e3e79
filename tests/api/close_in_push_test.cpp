// An application that closes the library from inside the callback of a push, and calls an
// export there, on each connect type: the network object stays until the receive thread
// has come back from the callback, and goes afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

  LoginEnvironment m_environment{kSalt};
  std::unique_ptr<XmppServer> m_xmpp;
};

TEST_F(CloseInsidePush, TheObjectOutlivesTheCallbackOnEveryConnectType) {
  struct Case {
    const char* name;
    int32_t connectType;
    bool waitForOthers;
  };
  // Over HTTP the push comes on the long poll's thread, which is one of the transport's own:
  // nothing else to wait for there.
  for (const Case c : {Case{"tcp", CONNECT_TCP, true}, Case{"websocket", CONNECT_WS, true},
                       Case{"https", CONNECT_HTTPS, false}}) {
    SCOPED_TRACE(c.name);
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

    Application app;
    app.waitForOthers = c.waitForOthers;
    ASSERT_EQ(NWOA_OpenAPI(&info, &Application::Callback, &app), 0);
    ASSERT_EQ(NWOA_StartLogin(0), 0);
    ASSERT_TRUE(app.WaitLoggedIn());
    ASSERT_TRUE(LoginEnvironment::WaitForLoginThread());
    auto session = m_xmpp->Session(0);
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

}  // namespace
}  // namespace close_in_push_test
}  // namespace wirelane
