// A close made from inside a log-in report, on the log-in thread, retires the object whose
// log-in that thread runs. The application may open the library again right there, with a
// new callback and a new context, and free the first context once the close has returned:
// the retired log-in goes on to its end on that thread, and reports nothing more.
#include <atomic>
#include <mutex>
#include <vector>

#include "api/PresenceOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

// The log-in's report that the service's token answer has come; the company account it
// picks (kind 1) is reported next, on the same thread.
constexpr int32_t kInternalToken = 3;

// An account with a company: its log-in picks it after the token answer.
NWOS_StartLoginInfo BobWithACompany(testkit::OAuthService& oauth, uint16_t port) {
  testkit::OAuthUser user;
  user.login = "bob@corp";
  user.password = "pa55";
  user.companies = {{"bob@c1.example", "bob.c1", 1700000000000, 0, "c1", "C1", "Company One", "One"}};
  oauth.AddUser(user);
  NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceOverTcp(port);
  CopyWideFit(info.stAccount.szAccount, u"bob@corp");
  return info;
}

class LoginReportsAfterClose : public testing::LoggedInSession {
 protected:
  void OnApplicationCallback(int32_t kind, int32_t, void*, void*) override {
    if (closed_.load()) {
      std::lock_guard<std::mutex> lock(lateLock_);
      late_.push_back(kind);
      return;
    }
    if (kind != closeOnKind_ || !armed_.exchange(false)) return;
    NWOA_CloseAPI();
    closed_ = true;
    const NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceOverTcp(Server().Port());
    reopened_ = NWOA_OpenAPI(&info, &LoginReportsAfterClose::SecondCallback, &second_) == 0;
  }

  static void FirstCallback(int32_t kind, int32_t code, void* input, void* result, void*, void* self) {
    static_cast<LoginReportsAfterClose*>(self)->OnApplicationCallback(kind, code, input, result);
  }
  static void SecondCallback(int32_t, int32_t, void*, void*, void*, void* calls) {
    ++*static_cast<std::atomic<int>*>(calls);
  }

  // The report inside which the application closes and opens the library.
  int32_t closeOnKind_ = kInternalToken;
  std::atomic<bool> armed_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> reopened_{false};
  std::atomic<int> second_{0};
  std::mutex lateLock_;
  std::vector<int32_t> late_;
};

TEST_F(LoginReportsAfterClose, TheRetiredLogInReportsNothingToTheFirstCallback) {
  // A log-in of its own, whose token report closes and opens the library.
  testing::LoginEnvironment::CloseLibrary();
  const NWOS_StartLoginInfo info = BobWithACompany(OAuth(), Server().Port());
  ASSERT_EQ(NWOA_OpenAPI(&info, &LoginReportsAfterClose::FirstCallback, this), 0);
  armed_ = true;
  ASSERT_EQ(NWOA_StartLogin(0), 0);
  // The retired object goes once its log-in thread has ended.
  bool released = false;
  for (int i = 0; i < 6000 && !released; ++i) {
    if (closed_.load()) {
      NWOA_IsAuthReady();
      released = CNetworkProcMgr::Instance()->RetiredCount() == 0;
    }
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(closed_.load()) << "no token report came";
  ASSERT_TRUE(reopened_.load());
  ASSERT_TRUE(released) << "the retired object was never released";
  std::lock_guard<std::mutex> lock(lateLock_);
  EXPECT_TRUE(late_.empty()) << "the first callback was called after its close, first kind " << late_.front();
}

// The same for a log-out without a session: it reports the kept messages on the calling
// thread, and the application closes and opens the library inside that report. The log-out's
// own report (offline) comes from a task of the retired object after that, and reaches no
// one.
class LogOutReportAfterClose : public LoginReportsAfterClose {
 protected:
  LogOutReportAfterClose() { closeOnKind_ = NW_MSG_MESSAGE_FAILED; }
};

TEST_F(LogOutReportAfterClose, TheRetiredLogOutReportsNothingToTheFirstCallback) {
  // Out of reach: what the application sends now is kept.
  Server().Expect({testkit::xmpp::match::Name("starttls"), {testkit::xmpp::act::Reset()}, 0});
  Session().Reset();
  ASSERT_TRUE(WaitFor(NWM_OFFLINE).has_value());
  ASSERT_EQ(SendChat(u"bob@corp", u"hello", u"s-1"), NWOA_RESULT_OK);
  armed_ = true;
  NWOA_SetUserStatus(1, nullptr, 0);
  ASSERT_TRUE(closed_.load()) << "the kept message was not reported during the log-out";
  ASSERT_TRUE(reopened_.load());
  // The retired object goes once the log-out's task has ended.
  bool released = false;
  for (int i = 0; i < 6000 && !released; ++i) {
    NWOA_IsAuthReady();
    released = CNetworkProcMgr::Instance()->RetiredCount() == 0;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(released) << "the retired object was never released";
  std::lock_guard<std::mutex> lock(lateLock_);
  EXPECT_TRUE(late_.empty()) << "the first callback was called after its close, first kind " << late_.front();
}

}  // namespace
}  // namespace wirelane
