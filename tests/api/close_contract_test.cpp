// An application that follows the close's contract to the letter: it gives each session a
// context of its own and frees it as soon as the contract allows, once the call that ended
// the session (the close, or an open with another account) has returned and no callback it
// had entered with that context still runs. AddressSanitizer watches the freed contexts.
// Every message the library accepted is reported once, with the context of its session or,
// when that session could no longer report, with the application's next session's.
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "api/GroupSessionOperations.h"
#include "api/MessagingOperations.h"
#include "api/OperationFrame.h"
#include "core/dispatch/AppCall.h"
#include "core/net/BriefMessagesCache.h"
#include "core/util/LibraryThreads.h"
#include "tests/api/EndingCallCheck.h"
#include "tests/api/LoggedInSession.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

// The close's total ([TEST] close_wait_ms), and how long a test waits for an event that a
// loaded machine may hold up.
constexpr auto kContractCloseTotal = std::chrono::milliseconds(1500);
constexpr auto kContractWait = std::chrono::seconds(60);
// The close's whole total, for the tests of calls that must not wait their bound out: one
// that does takes at least this long.
constexpr auto kWholeCloseTotal = std::chrono::milliseconds(5000);
using Clock = std::chrono::steady_clock;

// What the application keeps for one session: what its callbacks report.
struct Context {
  std::vector<std::string> failedIds;
};

// The application: one lock around every callback, the callbacks each context has entered and
// not yet left (kept outside the contexts, which go), and the ids each freed context had been
// told of.
class ContractApplication {
 public:
  static ContractApplication& Get() {
    static ContractApplication* const application = new ContractApplication;
    return *application;
  }

  static void Callback(int32_t kind, int32_t, void*, void* result, void*, void* userData) {
    ContractApplication& app = Get();
    app.Enter(userData);
    {
      std::lock_guard<std::mutex> lock(app.appLock);
      auto* context = static_cast<Context*>(userData);
      if (kind == NW_MSG_MESSAGE_FAILED) {
        const auto* failed = static_cast<const NWOS_FailedMessages*>(result);
        const std::string text = failed && failed->failedMsgIDs ? qv::Utf16ToUtf8(qv::WideView(failed->failedMsgIDs)) : "";
        size_t begin = 0;
        for (size_t end = text.find(';'); end != std::string::npos; end = text.find(';', begin)) {
          context->failedIds.push_back(text.substr(begin, end - begin));
          begin = end + 1;
        }
      }
    }
    if (kind == NW_MSG_MESSAGE_FAILED) {
      std::function<void()> act;
      {
        std::lock_guard<std::mutex> lock(app.ledgerLock_);
        act = std::exchange(app.onFailed_, {});
      }
      if (act) act();
    }
    app.Leave(userData);
  }

  // What the next callback told of failed messages does next, outside the application's lock.
  void OnFailedOnce(std::function<void()> act) {
    std::lock_guard<std::mutex> lock(ledgerLock_);
    onFailed_ = std::move(act);
  }
  // Waits until a callback has entered with `context`.
  bool WaitEntered(const Context* context) {
    std::unique_lock<std::mutex> lock(ledgerLock_);
    return changed_.wait_for(lock, kContractWait, [&] { return inside_[const_cast<Context*>(context)] > 0; });
  }

  // A session's context: as the contract allows, once the call that ended the session has
  // returned, the callbacks the context had entered end and then it goes.
  void Free(Context* context) {
    {
      std::unique_lock<std::mutex> lock(ledgerLock_);
      const bool left = changed_.wait_for(lock, kContractWait, [&] { return inside_[context] == 0; });
      EXPECT_TRUE(left) << "a callback entered before the session ended never returned";
    }
    std::lock_guard<std::mutex> lock(appLock);
    told_.insert(told_.end(), context->failedIds.begin(), context->failedIds.end());
    delete context;
  }

  // The ids reported to the freed contexts and to `live`, in order.
  std::vector<std::string> Told(const Context* live = nullptr) {
    std::lock_guard<std::mutex> lock(appLock);
    std::vector<std::string> all = told_;
    if (live) all.insert(all.end(), live->failedIds.begin(), live->failedIds.end());
    return all;
  }
  // Waits until `live` has been told of `count` ids, or (`withFreed`) `live` and the freed
  // contexts together.
  bool WaitTold(const Context* live, size_t count, bool withFreed = false) {
    const auto end = std::chrono::steady_clock::now() + kContractWait;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(appLock);
        if ((withFreed ? told_.size() : 0) + live->failedIds.size() >= count) return true;
      }
      std::unique_lock<std::mutex> lock(ledgerLock_);
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return false;
  }
  void Reset() {
    {
      std::lock_guard<std::mutex> lock(ledgerLock_);
      onFailed_ = {};
    }
    std::lock_guard<std::mutex> lock(appLock);
    told_.clear();
  }

  std::mutex appLock;

 private:
  void Enter(void* context) {
    {
      std::lock_guard<std::mutex> lock(ledgerLock_);
      ++inside_[context];
    }
    changed_.notify_all();
  }
  void Leave(void* context) {
    {
      std::lock_guard<std::mutex> lock(ledgerLock_);
      --inside_[context];
    }
    changed_.notify_all();
  }

  std::mutex ledgerLock_;
  std::condition_variable changed_;
  std::map<void*, int> inside_;
  std::vector<std::string> told_;
  std::function<void()> onFailed_;
};

// The replay tests send the kept room messages again through here: `before` runs first, on
// the log-in thread, for the first message only (a later session's replay may come here
// too), and then the operation the library registers.
std::function<void()>& RoomSendHold() {
  static auto* const hold = new std::function<void()>;
  return *hold;
}
int32_t HeldRoomSend(CEIMNetworkProc& owner, const NWOS_MUC_MsgSendInfo* message) {
  if (const std::function<void()> before = std::exchange(RoomSendHold(), {})) before();
  return NWO_MUC_SendKept(owner, message);
}

class CloseContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.Open("wirelane-close-contract");
    environment_.WriteTestIni("[TEST]\nclose_wait_ms=" + std::to_string(kContractCloseTotal.count()) + "\n");
    ContractApplication::Get().Reset();
  }
  void TearDown() override {
    NetSetHandedCallStart({});
    NetRefuseTaskThreads(false);
    testing::LoginEnvironment::CloseLibrary();
    EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), kContractWait));
    CBriefMessagesCache::RegisterSenders(&NWO_MUC_SendKept, &NWO_GS_SendKept);
    RoomSendHold() = {};
    xmpp_.reset();
    for (Context* context : live_) ContractApplication::Get().Free(context);
    EXPECT_EQ(CBriefMessagesCache::CarriedCount(), 0u) << "reports left for a session that never came";
    environment_.Close();
  }

  // A session of `account` with a context of its own, whose log-in is under way as far as
  // sending goes: what the application sends is kept.
  Context* OpenOffline(const char16_t* account) {
    auto* context = new Context;
    live_.push_back(context);
    NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
    CopyWideFit(info.stAccount.szAccount, account);
    EXPECT_EQ(NWOA_OpenAPI(&info, &ContractApplication::Callback, context), NWOA_RESULT_OK);
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (proc) proc->SetSessionStateForTest(SessionState::kWaiting);
    return context;
  }
  // The session's context goes, once the call that ended it has returned.
  void Free(Context* context) {
    {
      std::lock_guard<std::mutex> lock(liveLock_);
      live_.erase(std::remove(live_.begin(), live_.end(), context), live_.end());
    }
    ContractApplication::Get().Free(context);
  }
  static NWOA_RESULT SendChat(const char16_t* id) {
    NWOS_SUC_MsgSendInfo* chat = NWOS_SUC_MsgSendInfo_New(1);
    chat->sessionmsg = NWO_str_dup_w(u"hello");
    chat->to_jid = NWO_str_dup_w(u"bob@corp");
    CopyWideFit(chat->szMsgId, id);
    const NWOA_RESULT result = NWOA_SUC_SendMsg(chat);
    NWOS_SUC_MsgSendInfo_Free(chat);
    return result;
  }
  // Opens another account's session over the current one; the open's result. Safe to call
  // from two threads at once.
  // With a port, the session logs in to the protocol test server there once the application
  // starts its log-in.
  NWOA_RESULT Switch(Context* next, const char16_t* account = u"carol@corp", uint16_t port = 0) {
    NWOS_StartLoginInfo info =
        port ? testing::LoginEnvironment::AliceOverTcp(port) : testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
    CopyWideFit(info.stAccount.szAccount, account);
    {
      std::lock_guard<std::mutex> lock(liveLock_);
      live_.push_back(next);
    }
    return NWOA_OpenAPI(&info, &ContractApplication::Callback, next);
  }
  // A session of alice@corp that logs in to the protocol test server with a room message
  // (r-1) kept before its log-in: once established, the log-in thread sends it again through
  // HeldRoomSend, which runs `before` first.
  Context* LogInWithAKeptRoomMessage(std::function<void()> before) {
    testkit::xmpp::XmppServerOptions options;
    // carol@corp may log in after alice; the tokens' serials count both.
    for (int serial = 1; serial <= 8; ++serial) {
      options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
      options.accounts.push_back({"at-carol@corp-" + std::to_string(serial), "carol@corp"});
    }
    xmpp_ = std::make_unique<testkit::xmpp::XmppServer>(options);
    testkit::OAuthUser carol;
    carol.login = "carol@corp";
    carol.password = "pa55";
    environment_.OAuth().AddUser(carol);
    environment_.WriteTestIni("[WEBSERVICE]\nenabled=1\nkelda_salt_string=" + std::string(kContractSalt) +
                              "\n[TEST]\nclose_wait_ms=" + std::to_string(kContractCloseTotal.count()) + "\n");
    auto* context = new Context;
    live_.push_back(context);
    const NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceOverTcp(xmpp_->Port());
    EXPECT_EQ(NWOA_OpenAPI(&info, &ContractApplication::Callback, context), NWOA_RESULT_OK);
    if (CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current()) proc->SetSessionStateForTest(SessionState::kWaiting);
    NWOS_MUC_MsgSendInfo* room = NWOS_MUC_MsgSendInfo_New(1);
    room->body = NWO_str_dup_w(u"to the room");
    room->stFont.nDefaultFont = 1;
    CopyWideFit(room->szRoomJid, u"r1@muc.corp");
    CopyWideFit(room->szResp, u"r-1");
    EXPECT_EQ(NWOA_MUC_SendMsg(room), NWOA_RESULT_OK);
    NWOS_MUC_MsgSendInfo_Free(room);
    RoomSendHold() = std::move(before);
    CBriefMessagesCache::RegisterSenders(&HeldRoomSend, &NWO_GS_SendKept);
    // The countdown the test put the session in has no task: the log-in starts from idle.
    if (CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current()) proc->SetSessionStateForTest(SessionState::kIdle);
    EXPECT_EQ(NWOA_StartLogin(0), 0);
    return context;
  }
  // LogInWithAKeptRoomMessage whose replay, once it has begun, waits until Let() (or the
  // contract's wait): the test acts while the replaced session's log-in thread is in it.
  struct HeldReplay {
    std::future<void> replaying;
    std::shared_ptr<std::promise<void>> let = std::make_shared<std::promise<void>>();
    Context* first = nullptr;
    void Let() { let->set_value(); }
  };
  HeldReplay LogInAndHoldTheReplay() {
    HeldReplay held;
    auto replaying = std::make_shared<std::promise<void>>();
    held.replaying = replaying->get_future();
    held.first = LogInWithAKeptRoomMessage([replaying, let = held.let->get_future().share()] {
      replaying->set_value();
      let.wait_for(kContractWait);
    });
    return held;
  }
  // The context of the session the application has now, or null.
  static Context* Current() {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    return proc ? static_cast<Context*>(proc->userData) : nullptr;
  }
  // The next call handed to a task is held back before it begins until Let(); the calls
  // handed after it are not.
  class HeldHandedCall {
   public:
    HeldHandedCall() : handed_(started_->get_future()) {
      auto first = std::make_shared<std::atomic<bool>>(true);
      NetSetHandedCallStart([first, started = started_, let = let_->get_future().share()] {
        if (!first->exchange(false)) return;
        started->set_value();
        let.wait();
      });
    }
    // A test that stopped early lets the call go, so that the close after it can end.
    ~HeldHandedCall() {
      NetSetHandedCallStart({});
      if (!let) Let();
    }
    // Whether the call has been handed over and its task waits.
    bool WaitHanded() { return handed_.wait_for(kContractWait) == std::future_status::ready; }
    void Let() {
      let = true;
      let_->set_value();
    }

   private:
    std::shared_ptr<std::promise<void>> started_ = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> let_ = std::make_shared<std::promise<void>>();
    std::future<void> handed_;
    bool let = false;
  };
  // A call into the application in progress on a thread of its own, neither the session's nor
  // the library's (a callback at work, as far as the close can tell), from its construction
  // until Leave(). Nested() makes a call inside it, there and then.
  class CallInProgress {
   public:
    CallInProgress() {
      thread_ = std::thread([in = &in_, nest = nest_.get_future(), nested = &nested_, leave = leave_.get_future()]() mutable {
        const CAppCall call;
        in->set_value();
        if (nest.wait_for(kContractWait) == std::future_status::ready && nest.get()) {
          const CAppCall inner;
          nested->set_value(inner.Allowed());
        }
        leave.wait_for(kContractWait);
      });
      in_.get_future().wait();
    }
    ~CallInProgress() { Leave(); }
    // Whether the gate let a call made inside this one through.
    bool Nested() {
      nest_.set_value(true);
      asked_ = true;
      std::future<bool> allowed = nested_.get_future();
      return allowed.wait_for(kContractWait) == std::future_status::ready && allowed.get();
    }
    void Leave() {
      if (!thread_.joinable()) return;
      if (!asked_) nest_.set_value(false);
      leave_.set_value();
      thread_.join();
    }

   private:
    std::promise<void> in_;
    std::promise<bool> nest_;
    std::promise<bool> nested_;
    std::promise<void> leave_;
    bool asked_ = false;
    std::thread thread_;
  };
  // The application's next exported call finds what was carried over; `live` and the freed
  // contexts together are told of `id` once.
  static void ExpectToldOnce(Context* live, const std::string& id) {
    NWOA_IsAuthReady();
    ASSERT_TRUE(ContractApplication::Get().WaitTold(live, 1, true));
    EXPECT_EQ(ContractApplication::Get().Told(live), std::vector<std::string>{id});
  }

  // Waits until the session's log-in thread has ended.
  static bool WaitLoginThreadEnded(const CProcHold& session) {
    const auto end = std::chrono::steady_clock::now() + kContractWait;
    while (session->loginThreadRunning && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !session->loginThreadRunning;
  }

  // Another account's session (`*next`) replaces one whose context then goes, and a writer
  // caught mid-send as the replaced session's connection stopped puts a message back into it:
  // only the sweep that releases it finds the message.
  void ReplaceAndPutBack(Context** next) {
    Context* first = OpenOffline(u"alice@corp");
    CProcHold held = CNetworkProcMgr::Instance()->HoldCurrent();
    CEIMNetworkProc* const replaced = held.get();
    *next = new Context;
    ASSERT_EQ(Switch(*next), NWOA_RESULT_OK);
    Free(first);
    ASSERT_EQ(replaced->WritePackage("<message id='s-9' to='bob@corp' type='chat'><body>hi</body></message>",
                                     ELEMENT_SUC_CHAT),
              QUEUE_WRITTEN);
  }

  // The close's total from here on: `total`, or the whole 5 s when zero.
  void CloseTotal(std::chrono::milliseconds total) {
    environment_.WriteTestIni(total.count() > 0 ? "[TEST]\nclose_wait_ms=" + std::to_string(total.count()) + "\n"
                                                : std::string("[TEST]\n"));
  }

  static constexpr const char* kContractSalt = "close-contract-salt";
  testing::LoginEnvironment environment_{kContractSalt};
  std::unique_ptr<testkit::xmpp::XmppServer> xmpp_;
  std::mutex liveLock_;
  std::vector<Context*> live_;
};

// The application holds the lock its callback takes over the close, which returns at its
// total with the report waiting for that lock: the report has begun, so the application
// lets its lock go and frees the context once the report has returned.
TEST_F(CloseContractTest, TheCallbackLockHeldOverTheClosePastItsDeadline) {
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  {
    std::lock_guard<std::mutex> held(ContractApplication::Get().appLock);
    NWOA_CloseAPI();
  }
  Free(first);
  EXPECT_EQ(ContractApplication::Get().Told(), std::vector<std::string>{"s-1"});
}

// The report's task begins only after the close has returned and the application has freed
// the context: the report is not made with it, but with the next session's.
TEST_F(CloseContractTest, AReportWhoseTaskBeginsLateGoesToTheNextSession) {
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  ASSERT_EQ(SendChat(u"s-2"), NWOA_RESULT_OK);
  auto freed = std::make_shared<std::promise<void>>();
  std::shared_future<void> let = freed->get_future().share();
  NetSetHandedCallStart([let] { let.wait(); });
  NWOA_CloseAPI();
  NetSetHandedCallStart({});
  Free(first);
  freed->set_value();
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), kContractWait));

  Context* next = OpenOffline(u"alice@corp");
  ASSERT_TRUE(ContractApplication::Get().WaitTold(next, 2));
  EXPECT_EQ(ContractApplication::Get().Told(next), (std::vector<std::string>{"s-1", "s-2"}));
}

// No thread can be started for the close's report: the report is made by the next call that
// can start one, with the context of the application's next session.
TEST_F(CloseContractTest, AReportWhoseTaskCannotStartGoesToTheNextSession) {
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  NetRefuseTaskThreads(true);
  NWOA_CloseAPI();
  Free(first);
  Context* next = OpenOffline(u"alice@corp");
  EXPECT_EQ(ContractApplication::Get().Told(next), std::vector<std::string>{});
  NetRefuseTaskThreads(false);
  NWOA_IsAuthReady();
  ASSERT_TRUE(ContractApplication::Get().WaitTold(next, 1));
  EXPECT_EQ(ContractApplication::Get().Told(next), std::vector<std::string>{"s-1"});
}

// Another account's open while the session keeps a message: the replaced session's report
// comes with its context before the open returns, however late its task begins within the
// open's bound; the application then frees that context.
TEST_F(CloseContractTest, AnAccountSwitchWhileOffline) {
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  // The report's task begins once the first context is gone, or a while after its hand-over.
  auto freed = std::make_shared<std::promise<void>>();
  std::shared_future<void> let = freed->get_future().share();
  NetSetHandedCallStart([let] { let.wait_for(kContractCloseTotal / 3); });
  auto* next = new Context;
  ASSERT_EQ(Switch(next), NWOA_RESULT_OK);
  NetSetHandedCallStart({});
  Free(first);
  freed->set_value();
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), kContractWait));
  NWOA_IsAuthReady();
  EXPECT_EQ(ContractApplication::Get().Told(next), std::vector<std::string>{"s-1"});
}

// A replaced session that a writer put a message back into is released by a later call's
// sweep, long after the open returned and its context went: its report goes to the session
// the application has now, from a task.
TEST_F(CloseContractTest, TheSweepOfAReplacedSession) {
  Context* next = nullptr;
  ASSERT_NO_FATAL_FAILURE(ReplaceAndPutBack(&next));
  {
    // The calls come on a thread that holds the application's lock, which the report's
    // callback takes: it comes from a task, not on this thread.
    std::lock_guard<std::mutex> app(ContractApplication::Get().appLock);
    NWOA_IsAuthReady();  // the sweep
    ASSERT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0);
    NWOA_IsAuthReady();  // the next call
  }
  ASSERT_TRUE(ContractApplication::Get().WaitTold(next, 1));
  EXPECT_EQ(ContractApplication::Get().Told(next), std::vector<std::string>{"s-9"});
}

// The same session released by a thread of the library (a receive thread's sweep, for a
// stop-service push or a keep-alive's answer) once the library is closing: the report is not
// lost with the session, and the close makes it with the context of the session it ends.
TEST_F(CloseContractTest, AReceiveThreadsSweepDuringTheClose) {
  Context* next = nullptr;
  ASSERT_NO_FATAL_FAILURE(ReplaceAndPutBack(&next));
  NWO_SetApiClosed(true);
  std::thread([] { CNetworkProcMgr::Instance(); }).join();
  ASSERT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0);
  NWOA_CloseAPI();
  ASSERT_TRUE(ContractApplication::Get().WaitTold(next, 1));
  Free(next);
  EXPECT_EQ(ContractApplication::Get().Told(), std::vector<std::string>{"s-9"});
}

// A close on one thread and another account's open on another end the same session, whose
// report of its kept message the close has handed to a task that is held back. The
// application frees the session's context as soon as the open has returned: nothing comes
// with it afterwards, and the message is reported once, to the next session.
TEST_F(CloseContractTest, ACloseAndAnotherAccountsOpenOnTwoThreads) {
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  HeldHandedCall held;
  std::thread closer([] { NWOA_CloseAPI(); });
  ASSERT_TRUE(held.WaitHanded()) << "the close handed over no report";
  auto* next = new Context;
  EXPECT_EQ(Switch(next), NWOA_RESULT_OK);
  Free(first);
  held.Let();
  closer.join();
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), kContractWait));

  // The close and the open ran one after the other; whichever came last decides whether a
  // session is open now.
  Context* live = Current();
  if (!live) {
    Free(next);
    live = OpenOffline(u"alice@corp");
  }
  ExpectToldOnce(live, "s-1");
}

// Two opens of other accounts on two threads at once end the same session, whose report the
// first open has handed to a task that is held back. The application frees that session's
// context as soon as the second open has returned, and the context of the first open's
// session once an open has ended that too: nothing comes with either afterwards, and the
// message is reported once.
TEST_F(CloseContractTest, TwoOpensAtOnce) {
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  HeldHandedCall held;
  auto* carols = new Context;
  auto* daves = new Context;
  std::future<NWOA_RESULT> opening = std::async(std::launch::async, [&] { return Switch(carols); });
  ASSERT_TRUE(held.WaitHanded()) << "the open handed over no report";
  EXPECT_EQ(Switch(daves, u"dave@corp"), NWOA_RESULT_OK);
  Free(first);
  held.Let();
  EXPECT_EQ(opening.get(), NWOA_RESULT_OK);
  // Both opens have returned: the session that is not the current one has ended.
  Context* live = Current();
  ASSERT_TRUE(live == carols || live == daves);
  Free(live == carols ? daves : carols);
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), kContractWait));

  ExpectToldOnce(live, "s-1");
}

// The log-in of a session sends its kept room message again once established, and another
// account's open ends the session meanwhile; the application frees its context when the
// open has returned. The replay sends in the session that kept the message, which has ended:
// it refuses the message there. The next session, whose log-in is under way, would keep it in
// its own cache if the send took the current session; it keeps nothing, and the refusal is
// reported once, to the next session, not with the freed context.
TEST_F(CloseContractTest, TheReplaysRefusedMessageDuringAnAccountSwitch) {
  HeldReplay held = LogInAndHoldTheReplay();
  Context* first = held.first;
  ASSERT_EQ(held.replaying.wait_for(kContractWait), std::future_status::ready) << "the kept message was never sent again";
  CProcHold replaced = CNetworkProcMgr::Instance()->HoldCurrent();
  auto* next = new Context;
  EXPECT_EQ(Switch(next), NWOA_RESULT_OK);
  CProcHold nextSession = CNetworkProcMgr::Instance()->HoldCurrent();
  ASSERT_TRUE(nextSession);
  nextSession->SetSessionStateForTest(SessionState::kWaiting);
  Free(first);
  held.Let();
  ASSERT_TRUE(WaitLoginThreadEnded(replaced)) << "the replaced session's log-in never ended";
  replaced.Reset();
  EXPECT_EQ(nextSession->briefCache.Count(), 0u) << "the next account's session kept the replaced one's message";
  nextSession.Reset();
  // The application's next call finds what the replay could not report.
  ExpectToldOnce(next, "r-1");
}

// What the application's next session, another account's, is doing when the replaced
// session's log-in thread sends its kept room message again.
enum class NextSession {
  kLoggedIn,   // carol@corp's log-in has succeeded
  kLoggingIn,  // carol@corp's log-in is due: what she sends is kept, and her log-in follows
};

class ReplayAccountSwitchTest : public CloseContractTest, public ::testing::WithParamInterface<NextSession> {
 protected:
  // Starts the current session's log-in and waits until it has succeeded and its log-in
  // thread has ended.
  static bool LogInTheCurrentSession() {
    // The countdown the test put the session in has no task: the log-in starts from idle.
    if (CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current(); proc && proc->State() == SessionState::kWaiting)
      proc->SetSessionStateForTest(SessionState::kIdle);
    if (NWOA_StartLogin(0) != 0) return false;
    CProcHold session = CNetworkProcMgr::Instance()->HoldCurrent();
    if (!session || !WaitLoginThreadEnded(session)) return false;
    return session->authenticated.load();
  }
};

// The replay meets an account switch: the kept message never leaves from the next account,
// at once (it is logged in) or through its own cache and replay (its log-in is under way); it
// is reported failed by its id, once.
TEST_P(ReplayAccountSwitchTest, TheKeptMessageNeverLeavesFromTheNextAccount) {
  HeldReplay held = LogInAndHoldTheReplay();
  Context* first = held.first;
  ASSERT_EQ(held.replaying.wait_for(kContractWait), std::future_status::ready) << "the kept message was never sent again";
  CProcHold replaced = CNetworkProcMgr::Instance()->HoldCurrent();
  auto* carols = new Context;
  ASSERT_EQ(Switch(carols, u"carol@corp", xmpp_->Port()), NWOA_RESULT_OK);
  if (CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current()) proc->SetSessionStateForTest(SessionState::kWaiting);
  if (GetParam() == NextSession::kLoggedIn) ASSERT_TRUE(LogInTheCurrentSession()) << "carol's log-in failed";
  Free(first);
  held.Let();
  ASSERT_TRUE(WaitLoginThreadEnded(replaced)) << "the replaced session's log-in never ended";
  replaced.Reset();
  if (GetParam() == NextSession::kLoggingIn) ASSERT_TRUE(LogInTheCurrentSession()) << "carol's log-in failed";

  // Carol's marker goes out after anything her session queued before it.
  ASSERT_EQ(SendChat(u"m-1"), NWOA_RESULT_OK);
  const size_t carolsIndex = xmpp_->SessionCount() - 1;
  std::shared_ptr<testkit::xmpp::XmppSession> carol = xmpp_->Session(carolsIndex);
  ASSERT_TRUE(carol);
  ASSERT_TRUE(carol->WaitFor(testkit::xmpp::match::Contains("m-1"), kContractWait)) << "carol's marker never came";
  EXPECT_EQ(carol->Jid().rfind("carol@corp", 0), 0u) << carol->Jid();
  for (size_t index = 0; index < xmpp_->SessionCount(); ++index) {
    const std::shared_ptr<testkit::xmpp::XmppSession> session = xmpp_->Session(index);
    EXPECT_EQ(session->Transcript().find("to the room"), std::string::npos)
        << "the kept room message went out in the session of " << session->Jid();
  }
  ExpectToldOnce(carols, "r-1");
}

INSTANTIATE_TEST_SUITE_P(NextAccount, ReplayAccountSwitchTest,
                         ::testing::Values(NextSession::kLoggedIn, NextSession::kLoggingIn),
                         [](const ::testing::TestParamInfo<NextSession>& info) {
                           return info.param == NextSession::kLoggedIn ? "LoggedIn" : "LoggingIn";
                         });

// The same replay while the application closes the library: the operation refuses the
// message once the close has taken the session away, and the refusal, which no thread but
// the close's may report now, is reported once, with the session's context or the next's.
TEST_F(CloseContractTest, TheReplaysRefusedMessageDuringAClose) {
  auto replaying = std::make_shared<std::promise<void>>();
  std::future<void> replayed = replaying->get_future();
  Context* first = LogInWithAKeptRoomMessage([replaying] {
    replaying->set_value();
    const auto end = std::chrono::steady_clock::now() + kContractWait;
    while (CNetworkProcMgr::Instance()->Current() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_EQ(replayed.wait_for(kContractWait), std::future_status::ready) << "the kept message was never sent again";
  NWOA_CloseAPI();
  Free(first);
  ExpectToldOnce(OpenOffline(u"alice@corp"), "r-1");
}

// The application closes on its own thread, and its callback, told of the kept message on the
// close's task, closes too. The close's turn holds the callback's close back, and the close
// does not wait for that callback (the application knows it is in it): neither waits its
// bound out, and the application frees the context once both have returned.
TEST_F(CloseContractTest, ACallbackClosesWhileTheApplicationCloses) {
  CloseTotal({});
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  std::promise<Clock::duration> callbackClose;
  ContractApplication::Get().OnFailedOnce([&callbackClose] {
    const auto start = Clock::now();
    NWOA_CloseAPI();
    callbackClose.set_value(Clock::now() - start);
  });
  const auto start = Clock::now();
  NWOA_CloseAPI();
  const auto applicationClose = Clock::now() - start;
  Free(first);
  EXPECT_LT(applicationClose, kWholeCloseTotal) << "the close waited its bound out for the callback behind it";
  std::future<Clock::duration> callback = callbackClose.get_future();
  ASSERT_EQ(callback.wait_for(kContractWait), std::future_status::ready) << "the callback never closed";
  EXPECT_LT(callback.get(), kWholeCloseTotal) << "the callback's close waited out the other's bound";
  EXPECT_EQ(ContractApplication::Get().Told(), std::vector<std::string>{"s-1"});
}

// The same callback opens another account's session instead: it comes after the close, and
// that session is the application's.
TEST_F(CloseContractTest, ACallbackOpensAnotherAccountWhileTheApplicationCloses) {
  CloseTotal({});
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  auto* next = new Context;
  std::promise<std::pair<NWOA_RESULT, Clock::duration>> callbackOpen;
  ContractApplication::Get().OnFailedOnce([this, next, &callbackOpen] {
    const auto start = Clock::now();
    const NWOA_RESULT result = Switch(next);
    callbackOpen.set_value({result, Clock::now() - start});
  });
  const auto start = Clock::now();
  NWOA_CloseAPI();
  const auto applicationClose = Clock::now() - start;
  Free(first);
  EXPECT_LT(applicationClose, kWholeCloseTotal) << "the close waited its bound out for the callback behind it";
  std::future<std::pair<NWOA_RESULT, Clock::duration>> opened = callbackOpen.get_future();
  ASSERT_EQ(opened.wait_for(kContractWait), std::future_status::ready) << "the callback never opened";
  const auto [result, callbackOpenTook] = opened.get();
  EXPECT_EQ(result, NWOA_RESULT_OK);
  EXPECT_LT(callbackOpenTook, kWholeCloseTotal) << "the callback's open waited out the close's bound";
  EXPECT_EQ(Current(), next);
  EXPECT_EQ(ContractApplication::Get().Told(next), std::vector<std::string>{"s-1"});
}

// A report carried over (no thread could start for it at the close) goes to the next session,
// which the application opens while it holds the lock its callback takes: the open hands the
// report to a task and returns at once, since nothing frees the live session's context then.
TEST_F(CloseContractTest, AnOpenUnderTheCallbackLockWithACarriedReport) {
  CloseTotal({});
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  NetRefuseTaskThreads(true);
  NWOA_CloseAPI();
  NetRefuseTaskThreads(false);
  Free(first);
  ASSERT_EQ(CBriefMessagesCache::CarriedCount(), 1u);
  Context* next = nullptr;
  Clock::duration open{};
  {
    std::lock_guard<std::mutex> held(ContractApplication::Get().appLock);
    const auto start = Clock::now();
    next = OpenOffline(u"alice@corp");
    open = Clock::now() - start;
  }
  EXPECT_LT(open, kWholeCloseTotal) << "the open waited its bound out for a report to the live session";
  ASSERT_TRUE(ContractApplication::Get().WaitTold(next, 1));
  EXPECT_EQ(ContractApplication::Get().Told(next), std::vector<std::string>{"s-1"});
}

// An open of another account waits its whole bound for the replaced session's report, which
// waits for the lock the application holds; a close made meanwhile, with a smaller total,
// comes after it. That close's bound starts with its turn: the report of the message kept by
// the session it ends is made with that session's context before it returns.
TEST_F(CloseContractTest, AnEndingCallBehindOneThatTookItsWholeBoundKeepsItsOwn) {
  CloseTotal({});
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  auto* carols = new Context;
  std::unique_lock<std::mutex> held(ContractApplication::Get().appLock);
  std::thread opener([this, carols] { EXPECT_EQ(Switch(carols), NWOA_RESULT_OK); });
  std::thread closer;
  // Joined however the test ends: the open returns by its bound.
  const std::shared_ptr<void> joins(nullptr, [&](void*) {
    if (opener.joinable()) opener.join();
    if (closer.joinable()) closer.join();
  });
  ASSERT_TRUE(ContractApplication::Get().WaitEntered(first)) << "the open made no report";
  // The open makes Carol's session current once it has retired the first.
  CProcHold carolsSession;
  for (const auto end = Clock::now() + kContractWait; Clock::now() < end;) {
    carolsSession = CNetworkProcMgr::Instance()->HoldCurrent();
    if (carolsSession && carolsSession->userData == carols) break;
    carolsSession.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(carolsSession) << "Carol's session never became current";
  carolsSession->SetSessionStateForTest(SessionState::kWaiting);
  carolsSession.Reset();
  ASSERT_EQ(SendChat(u"s-2"), NWOA_RESULT_OK);
  CloseTotal(std::chrono::milliseconds(2000));
  closer = std::thread([] { NWOA_CloseAPI(); });
  opener.join();
  held.unlock();
  Free(first);
  closer.join();
  EXPECT_EQ(ContractApplication::Get().Told(carols), (std::vector<std::string>{"s-1", "s-2"}))
      << "the close behind the open made no report with the context of the session it ended";
}

// A call in progress on another thread that does not return (a callback that waits for a lock
// the application holds, say) is waited for the close's whole total: the engine cannot tell it
// from a callback still at work. Only the close's wait for the calls in progress knows this
// thread, which is neither the session's nor the library's.
TEST_F(CloseContractTest, TheCloseWaitsItsTotalForACallInProgressThatDoesNotReturn) {
  OpenOffline(u"alice@corp");
  CallInProgress caller;
  const auto start = Clock::now();
  EXPECT_EQ(NWOA_CloseAPI(), NWOA_RESULT_OK);
  const auto took = Clock::now() - start;
  caller.Leave();
  EXPECT_GE(took, kContractCloseTotal) << "the close returned before its total with a call in progress";
}

// A report whose task begins once the close's deadline has passed, and whose callback waits
// for the lock the application holds over the close: the close waits for it the grace after
// its begin, so that the application sees the callback entered before it frees the context.
TEST_F(CloseContractTest, AReportThatBeginsPastTheDeadlineIsWaitedForTheGraceAfterItsBegin) {
  Context* first = OpenOffline(u"alice@corp");
  ASSERT_EQ(SendChat(u"s-1"), NWOA_RESULT_OK);
  // The deadline passes as the close begins: the report's task begins past it.
  CloseTotal(std::chrono::milliseconds(1));
  HeldHandedCall held;
  std::unique_lock<std::mutex> app(ContractApplication::Get().appLock);
  auto closing = std::async(std::launch::async, [] { return NWOA_CloseAPI(); });
  ASSERT_TRUE(held.WaitHanded());
  const auto let = Clock::now();
  held.Let();
  ASSERT_EQ(closing.wait_for(kContractWait), std::future_status::ready);
  const auto took = Clock::now() - let;
  EXPECT_TRUE(ContractApplication::Get().WaitEntered(first)) << "the report never entered the callback";
  app.unlock();
  Free(first);
  EXPECT_GE(took, kReportBeginGrace) << "the close did not wait the grace for the report that began past its deadline";
  EXPECT_EQ(ContractApplication::Get().Told(), std::vector<std::string>{"s-1"});
}

// The record the check of ending calls that ran long reads (rule 28): a close waits its whole
// total for a call in progress on one thread while another thread, inside a call of its own,
// waits for the close's turn. The close leaves one record, naming the thread behind it and the
// wait that ran out; the test takes it, so the check passes.
TEST_F(CloseContractTest, ACloseThatWaitsItsTotalOutWhileAThreadIsBehindItsTurnIsRecorded) {
  OpenOffline(u"alice@corp");
  NetTakeEndingCallsThatRanLong();
  CallInProgress caller;
  std::thread holder([] { NWOA_CloseAPI(); });
  // Once the holder has the turn, a call in progress on a third thread closes: it waits for
  // the turn from inside that call.
  for (const auto end = Clock::now() + kContractWait; !NWO_IsApiClosed() && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread behind([] {
    const CAppCall call;
    NWOA_CloseAPI();
  });
  holder.join();
  caller.Leave();
  behind.join();
  const std::vector<CEndingCallThatRanLong> records = NetTakeEndingCallsThatRanLong();
  ASSERT_FALSE(records.empty()) << "the close that waited its total out behind a thread left no record";
  const CEndingCallThatRanLong& record = records.front();
  EXPECT_EQ(record.total, kContractCloseTotal);
  EXPECT_GT(record.took * 2, record.total);
  EXPECT_EQ(record.behind.size(), 1u);
  ASSERT_FALSE(record.waitedFor.empty());
  EXPECT_EQ(record.waitedFor.front().what, "the calls into the application in progress");
  EXPECT_EQ(record.waitedFor.front().threads.size(), 1u) << "the thread in its call, and only it";
  EXPECT_NE(testing::DescribeEndingCall(record).find("the calls into the application in progress"), std::string::npos);
}

// Once the library is marked closed, the gate lets a call begin on the thread of an exported
// operation, on a task of NetCallOnTask and inside a call it let through on the same thread,
// and on no other thread. What a closing library's callbacks come through refuses them as
// well (a retired session, a stopped transport, a cut query), so only here does a gate that
// lets every thread through show.
TEST_F(CloseContractTest, TheGateOfAClosedLibraryLetsOnlyItsOwnCallsBegin) {
  const auto onAThreadOfItsOwn = [](const std::function<bool()>& body) {
    bool allowed = false;
    std::thread([&] { allowed = body(); }).join();
    return allowed;
  };
  const auto gate = [] {
    const CAppCall call;
    return call.Allowed();
  };
  NWO_SetApiClosed(false);
  CallInProgress before;
  NWO_SetApiClosed(true);
  const struct {
    const char* thread;
    std::function<bool()> allowed;
    bool expected;
  } cases[] = {
      {"another thread", [&] { return onAThreadOfItsOwn(gate); }, false},
      {"an exported operation's",
       [&] {
         return onAThreadOfItsOwn([&] {
           bool allowed = false;
           NWO_RunUntimed("gate", [&] {
             allowed = gate();
             return NWOA_RESULT_OK;
           });
           return allowed;
         });
       },
       true},
      {"a task of NetCallOnTask",
       [&] {
         auto made = std::make_shared<std::promise<bool>>();
         std::future<bool> allowed = made->get_future();
         NetCallOnTask([made, gate](const CHandedCall&) { made->set_value(gate()); },
                       [made] { made->set_value(false); }, HandedContext::kLiveSession);
         return allowed.wait_for(kContractWait) == std::future_status::ready && allowed.get();
       },
       true},
      {"inside a call let through before the mark", [&] { return before.Nested(); }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.allowed(), c.expected) << c.thread;
  before.Leave();
  NWO_SetApiClosed(false);
}

}  // namespace
}  // namespace wirelane
