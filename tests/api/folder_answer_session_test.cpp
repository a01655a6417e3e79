// A folder-share answer goes out only in the session it was asked of: the application's pool
// may run the answer task after another account's open, and the answer is then not sent at
// all, never from the next account.
#include <future>
#include <memory>

#include "api/FolderShareOperations.h"
#include "core/http/ThreadTask.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

constexpr auto kWait = std::chrono::seconds(60);

// Takes a thread of the application's pool until let go (at once without `let`).
class PoolBlocker : public CThreadTask {
 public:
  PoolBlocker(std::shared_ptr<std::promise<void>> started, std::shared_future<void> let = {})
      : started_(std::move(started)), let_(std::move(let)) {}
  void Run() override {
    started_->set_value();
    if (let_.valid()) let_.wait_for(kWait);
  }

 private:
  std::shared_ptr<std::promise<void>> started_;
  std::shared_future<void> let_;
};

void IgnoreCallback(int32_t, int32_t, void*, void*, void*, void*) {}

// Queues a blocker; its start, waited for.
bool Block(std::shared_future<void> let) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  auto* task = new PoolBlocker(started, std::move(let));
  const bool accepted = NWO_AddAppPoolTask(task);
  task->Release();
  return accepted && running.wait_for(kWait) == std::future_status::ready;
}

class FolderAnswerSessionTest : public testing::LoggedInSession {
 protected:
  void BeforeLogIn() override {
    for (int serial = 1; serial <= 8; ++serial)
      Server().AddAccount({"at-carol@corp-" + std::to_string(serial), "carol@corp"});
    testkit::OAuthUser carol;
    carol.login = "carol@corp";
    carol.password = "pa55";
    OAuth().AddUser(carol);
  }
  void TearDown() override {
    letFirst_->set_value();
    LoggedInSession::TearDown();
  }

  // The first of the pool's two threads stays taken until the test ends.
  std::shared_ptr<std::promise<void>> letFirst_ = std::make_shared<std::promise<void>>();
};

TEST_F(FolderAnswerSessionTest, AnAnswerQueuedBeforeAnAccountSwitchNeverLeavesFromTheNextAccount) {
  // The pool's threads are both taken: the answer waits behind them.
  ASSERT_TRUE(Block(letFirst_->get_future().share()));
  std::promise<void> letSecond;
  ASSERT_TRUE(Block(letSecond.get_future().share()));
  NWOS_FShare_QueryResult answer{};
  CopyWideFit(answer.szJid, u"bob@corp");
  CopyWideFit(answer.szResource, u"PC2");
  CopyWideFit(answer.szVer, u"1");
  CopyWideFit(answer.szId, u"fa-1");
  answer.nErrorCode = 1;  // the error answer: sent at once, without a scan
  ASSERT_EQ(NWOA_FShare_GetFolderIqResult(&answer), NWOA_RESULT_OK);
  // Behind it on the one thread that will be free: once it has run, the answer task has.
  auto after = std::make_shared<std::promise<void>>();
  std::future<void> answered = after->get_future();
  auto* marker = new PoolBlocker(after);
  ASSERT_TRUE(NWO_AddAppPoolTask(marker));
  marker->Release();

  // carol@corp's session replaces alice's and logs in.
  NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceOverTcp(Server().Port());
  CopyWideFit(info.stAccount.szAccount, u"carol@corp");
  ASSERT_EQ(NWOA_OpenAPI(&info, &IgnoreCallback, nullptr), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_StartLogin(0), 0);
  {
    CProcHold carols = CNetworkProcMgr::Instance()->HoldCurrent();
    ASSERT_TRUE(carols);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while ((carols->loginThreadRunning || !carols->authenticated) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(carols->authenticated.load()) << "carol's log-in failed";
  }

  letSecond.set_value();
  ASSERT_EQ(answered.wait_for(kWait), std::future_status::ready) << "the answer task never ran";
  // Carol's marker goes out after anything her session queued before it.
  ASSERT_EQ(SendChat(u"bob@corp", u"hello", u"m-1"), NWOA_RESULT_OK);
  std::shared_ptr<testkit::xmpp::XmppSession> carol = Server().Session(Server().SessionCount() - 1);
  ASSERT_TRUE(carol);
  ASSERT_TRUE(carol->WaitFor(testkit::xmpp::match::Contains("m-1"), kWait)) << "carol's marker never came";
  EXPECT_EQ(carol->Jid().rfind("carol@corp", 0), 0u) << carol->Jid();
  EXPECT_EQ(carol->Transcript().find("fa-1"), std::string::npos) << "alice's answer went out from carol";
}

}  // namespace
}  // namespace wirelane
