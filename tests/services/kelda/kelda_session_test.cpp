/*
 * Checks the process-wide session: its stored texts, token expiry, delegates and use from several
 * threads. Since every test gets the same object, the fixture first resets the fields, expiry and
 * state flag. It doesn't remove delegates, so a test that adds some must take them out again
 * before they go out of scope. The table of setter and getter pairs lets the same checks run over
 * all the text fields.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelda/kelda.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"

namespace {

// Widens each char to one 16-bit unit, which is right for the plain ASCII field names it is given.
std::u16string qvtest_suffix(const char* name) { return std::u16string(name, name + std::char_traits<char>::length(name)); }

IKeldaSession* TheSession() {
  IKeldaSession* session = nullptr;
  EXPECT_EQ(0, KELDA_GetSession(&session));
  return session;
}

// Fills the buffer with '#' first, so the text can only end where the getter wrote a terminator.
// The getter must also return the very buffer it was given.
std::u16string Read(IKeldaSession* session, WCHAR* (IKeldaSession::*getter)(WCHAR*, int), int size = 512) {
  std::vector<WCHAR> buffer(size, u'#');
  WCHAR* returned = (session->*getter)(buffer.data(), size);
  EXPECT_EQ(buffer.data(), returned);
  return std::u16string(buffer.data());
}

// Holds pointers to members, so a loop can call each field's setter and getter on the session;
// keptByClear says whether the text must survive Clear.
struct TextField {
  const char* name;
  void (IKeldaSession::*set)(const WCHAR*);
  WCHAR* (IKeldaSession::*get)(WCHAR*, int);
  bool keptByClear;
};

const TextField kFields[] = {
    {"account", &IKeldaSession::SetAccount, &IKeldaSession::GetAccount, true},
    {"password", &IKeldaSession::SetPassword, &IKeldaSession::GetPassword, true},
    {"uid", &IKeldaSession::SetUID, &IKeldaSession::GetUID, false},
    {"cid", &IKeldaSession::SetCID, &IKeldaSession::GetCID, false},
    {"imid", &IKeldaSession::SetImid, &IKeldaSession::GetImid, false},
    {"refresh token", &IKeldaSession::SetRefreshToken, &IKeldaSession::GetRefreshToken, false},
    {"access token", &IKeldaSession::SetAccessToken, &IKeldaSession::GetAccessToken, false},
};

class KeldaSessionTest : public ::testing::Test {
 protected:
  // Passing null empties a text field, which gives each test the same start whatever the test
  // before it left behind.
  void SetUp() override {
    session_ = TheSession();
    for (const auto& field : kFields) (session_->*field.set)(nullptr);
    session_->SetAccessTokenExpiresAt(0);
    session_->SetStateFlag(0);
  }
  IKeldaSession* session_ = nullptr;
};

TEST_F(KeldaSessionTest, OneSessionPerProcessLentWithoutAReference) {
  // Without a place to put the session the call answers 1 instead of 0.
  EXPECT_EQ(1, KELDA_GetSession(nullptr));
  IKeldaSession* again = TheSession();
  EXPECT_EQ(session_, again);
  // The only reference is the library's: a caller's AddRef and Release balance around it.
  EXPECT_EQ(2, session_->AddRef());
  EXPECT_EQ(1, session_->Release());

  // RTLD_NOLOAD finds the library only if it is already loaded. The lookup by name therefore
  // reaches the instance the test is linked with, and must return the same session.
  void* module = dlopen("libKeldaService.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, module);
  auto getSession = reinterpret_cast<int (*)(IKeldaSession**)>(dlsym(module, "KELDA_GetSession"));
  ASSERT_NE(nullptr, getSession);
  IKeldaSession* viaName = nullptr;
  EXPECT_EQ(0, getSession(&viaName));
  EXPECT_EQ(session_, viaName);
  dlclose(module);
}

TEST_F(KeldaSessionTest, TextsAreCopiedInAndOut) {
  for (const auto& field : kFields) {
    SCOPED_TRACE(field.name);
    EXPECT_EQ(u"", Read(session_, field.get));
    std::u16string value = u"v\u4e2d-";
    value += qvtest_suffix(field.name);
    (session_->*field.set)(value.c_str());
    value[0] = u'x';  // the session keeps its own copy
    EXPECT_EQ(u"v\u4e2d-" + qvtest_suffix(field.name), Read(session_, field.get));
    (session_->*field.set)(nullptr);
    EXPECT_EQ(u"", Read(session_, field.get));
  }
}

TEST_F(KeldaSessionTest, SettingTheStoredTextAgainKeepsIt) {
  session_->SetUID(u"u-1");
  WCHAR buffer[64];
  session_->GetUID(buffer, 64);
  // A getter hands out a copy, so passing it back replaces the text with an equal one.
  session_->SetUID(buffer);
  EXPECT_EQ(u"u-1", Read(session_, &IKeldaSession::GetUID));
}

TEST_F(KeldaSessionTest, ShortBuffersGetATerminatedPrefix) {
  session_->SetAccount(u"alice@example");
  // A size counts the terminator: 5 leaves room for "alic", and 1 for the terminator alone. With
  // size 0 nothing may be written, and a null buffer is returned as null.
  EXPECT_EQ(u"alic", Read(session_, &IKeldaSession::GetAccount, 5));
  EXPECT_EQ(u"", Read(session_, &IKeldaSession::GetAccount, 1));
  WCHAR untouched = u'#';
  EXPECT_EQ(&untouched, session_->GetAccount(&untouched, 0));
  EXPECT_EQ(u'#', untouched);
  EXPECT_EQ(nullptr, session_->GetAccount(nullptr, 10));
}

// Account, password and the state flag stay, while the ids, the tokens and the expiry go. Setting
// every field to the same text first means that an empty one can only come from Clear.
TEST_F(KeldaSessionTest, ClearForgetsTheUserButKeepsTheLogIn) {
  for (const auto& field : kFields) (session_->*field.set)(u"set");
  session_->SetAccessTokenExpiresAt(12345);
  session_->SetStateFlag(7);
  session_->Clear();
  for (const auto& field : kFields) {
    SCOPED_TRACE(field.name);
    EXPECT_EQ(field.keptByClear ? u"set" : u"", Read(session_, field.get));
  }
  EXPECT_EQ(0, session_->GetAccessTokenExpiresAt());
  EXPECT_EQ(7, session_->GetStateFlag());
}

// The size of the value decides its unit. 16756732799 is stored as given, while one more,
// 16756732800, counts as milliseconds and is divided by 1000, dropping the rest, to 16756732. Zero
// and negative values stay as they are.
TEST_F(KeldaSessionTest, ExpiryInMillisecondsIsStoredInSeconds) {
  const struct {
    int64_t given;
    int64_t stored;
  } cases[] = {{16756732799LL, 16756732799LL},
               {16756732800LL, 16756732LL},
               {1603334398123LL, 1603334398LL},
               {1603334398LL, 1603334398LL},
               {-5, -5},
               {0, 0}};
  for (const auto& c : cases) {
    session_->SetAccessTokenExpiresAt(c.given);
    EXPECT_EQ(c.stored, session_->GetAccessTokenExpiresAt()) << c.given;
  }
}

// An expiry of 0 sets no limit, so any token that isn't empty is valid. Otherwise more than 300
// seconds must remain: now + 300 is already expired and now + 301 is still valid. The virtual
// clock keeps now from moving between the cases.
TEST_F(KeldaSessionTest, TokenCountsAsExpiredThreeHundredSecondsEarly) {
  qv::clock::UseVirtual();
  const int64_t now = KT_GetCurrentTime();
  const struct {
    const char16_t* token;
    int64_t expiresAt;
    bool valid;
  } cases[] = {
      {u"tok", 0, true},
      {u"", 0, false},
      {nullptr, now + 100000, false},
      {u"", now + 100000, false},
      {u"tok", now + 300, false},
      {u"tok", now + 301, true},
      {u"tok", now - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresAt - now);
    session_->SetAccessToken(c.token);
    session_->SetAccessTokenExpiresAt(c.expiresAt);
    EXPECT_EQ(c.valid, session_->IsAccessTokenValid());
  }
  // As the clock moves on, a valid token runs out.
  session_->SetAccessToken(u"tok");
  session_->SetAccessTokenExpiresAt(now + 400);
  EXPECT_TRUE(session_->IsAccessTokenValid());
  // The clock advances in milliseconds, so this is 100 seconds. Of the 400 seconds 300 are left,
  // which is the first value that counts as expired.
  qv::clock::Advance(100 * 1000);
  EXPECT_FALSE(session_->IsAccessTokenValid());
  qv::clock::UseReal();
}

// Counts references without ever deleting itself, because the tests keep it on the stack. The
// count starts at 1 for the test's own hold, so 2 means that the session holds it too.
class CountingDelegate : public IKeldaSessionDelegate {
 public:
  explicit CountingDelegate(std::vector<std::pair<CountingDelegate*, int>>* calls = nullptr) : calls_(calls) {}
  LONG AddRef() override { return ++refs; }
  LONG Release() override { return --refs; }
  void OnSessionNotify(IKeldaSession* session, int code) override {
    lastSession = session;
    ++notified;
    if (calls_) calls_->emplace_back(this, code);
    if (onNotify) onNotify();
  }
  std::atomic<int> refs{1};
  int notified = 0;
  IKeldaSession* lastSession = nullptr;
  std::function<void()> onNotify;

 private:
  std::vector<std::pair<CountingDelegate*, int>>* calls_;
};

TEST_F(KeldaSessionTest, DelegatesAreHeldOnceAndToldInPointerOrder) {
  std::vector<std::pair<CountingDelegate*, int>> calls;
  // Array elements lie at rising addresses, so the index order is the pointer order the session
  // must follow, although they are added as 2, 0, 1. Adding 0 a second time must take no further
  // reference.
  CountingDelegate delegates[3] = {CountingDelegate(&calls), CountingDelegate(&calls), CountingDelegate(&calls)};
  session_->AddDelegate(&delegates[2]);
  session_->AddDelegate(&delegates[0]);
  session_->AddDelegate(&delegates[1]);
  session_->AddDelegate(&delegates[0]);
  EXPECT_EQ(2, delegates[0].refs);
  EXPECT_EQ(2, delegates[2].refs);

  session_->NotifyDelegates(2);
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(&delegates[0], calls[0].first);
  EXPECT_EQ(&delegates[1], calls[1].first);
  EXPECT_EQ(&delegates[2], calls[2].first);
  for (const auto& call : calls) EXPECT_EQ(2, call.second);
  EXPECT_EQ(session_, delegates[1].lastSession);

  CountingDelegate stranger;
  // Removing a delegate that was never added must not release it, or its count would fall to 0.
  session_->RemoveDelegate(&stranger);
  EXPECT_EQ(1, stranger.refs);
  for (auto& delegate : delegates) session_->RemoveDelegate(&delegate);
  for (auto& delegate : delegates) EXPECT_EQ(1, delegate.refs);
  calls.clear();
  session_->NotifyDelegates(2);
  EXPECT_TRUE(calls.empty());
}

// The delegate told first removes the other during the round. The other is still told once, so the
// round covers those present at its start; its reference is gone when the round ends, and the next
// round leaves it out.
TEST_F(KeldaSessionTest, ADelegateMayLeaveWhileBeingTold) {
  CountingDelegate first, second;
  CountingDelegate* lower = &first < &second ? &first : &second;
  CountingDelegate* higher = lower == &first ? &second : &first;
  lower->onNotify = [&] { session_->RemoveDelegate(higher); };
  session_->AddDelegate(&first);
  session_->AddDelegate(&second);
  session_->NotifyDelegates(5);
  EXPECT_EQ(1, lower->notified);
  EXPECT_EQ(1, higher->notified);
  EXPECT_EQ(1, higher->refs);
  session_->NotifyDelegates(5);
  EXPECT_EQ(2, lower->notified);
  EXPECT_EQ(1, higher->notified);
  session_->RemoveDelegate(lower);
  EXPECT_EQ(1, lower->refs);
}

TEST_F(KeldaSessionTest, ManyThreadsReadAndWriteTheTokens) {
  std::vector<std::thread> threads;
  std::atomic<int> badReads{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::u16string mine = u"token-" + std::u16string(1, static_cast<char16_t>(u'a' + t));
      for (int i = 0; i < 500; ++i) {
        session_->SetAccessToken(mine.c_str());
        WCHAR buffer[64];
        const std::u16string seen = session_->GetAccessToken(buffer, 64);
        // The token read may be any thread's, not just this one's. Each has seven units, "token-"
        // and a letter, so another length or beginning would mean a read had met a half-done
        // write.
        if (seen.size() != 7 || seen.rfind(u"token-", 0) != 0) ++badReads;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, badReads);
}

}  // namespace
