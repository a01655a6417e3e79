// Several application threads call the engine at once (signature, presence and room queries,
// chat and room messages, status presences, file uploads and their stops, log-outs and
// log-ins, closes and opens of the library) while the protocol server drops every session and
// refuses connections for a while at seeded points, and the library is closed (and sometimes
// opened again) from inside a callback. The seed comes from QV_STORM_SEED (or the clock) and
// the rounds from QV_STORM_ROUNDS; both are printed.
// Every query gets one callback at most, and exactly one unless the library was closed or
// opened between its call and the end of its round: each round ends logged in, with a last
// drop of the connection, which completes whatever is still pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/MessagingOperations.h"
#include "api/NWOA.h"
#include "api/PresenceOperations.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/MainControlService.h"
#include "testkit/Storm.h"
#include "testkit/xmpp/XmppServer.h"
#include "win32/textconv.h"

extern "C" {
NWOA_RESULT NWOA_FS_NewTask(const NWOS_FT_SendOneFile* record, int32_t unused);
NWOA_RESULT NWOA_FT_StopTask(const WCHAR* taskId, int32_t status);
}

namespace wirelane {
namespace storm_test {
namespace {

using testing::LoginEnvironment;
using testkit::xmpp::XmppServer;
using testkit::xmpp::XmppServerOptions;
namespace act = testkit::xmpp::act;
namespace match = testkit::xmpp::match;

constexpr const char* kSalt = "storm-salt";
constexpr const char* kLocationSalt = "storm-location-salt";
constexpr auto kGuard = std::chrono::seconds(60);
// [SERVER] waitlogin_time: a failed reconnection tries again at once (the countdown of a
// second ends before its first step).
constexpr int kWaitLoginSeconds = 1;
// Once the server takes connections again, the session is back within the reconnection's
// wait and the bounds of one log-in attempt: the connect and the TLS handshake (5 s each)
// and the authentication answer (30 s).
constexpr auto kLoginGuard = std::chrono::seconds(kWaitLoginSeconds + 5 + 5 + 30);
// The log-in thread's first report.
constexpr int32_t kLoginStarted = 6;
// How long an application thread waits for the session before it calls anyway.
constexpr auto kCallerPatience = std::chrono::seconds(3);

// A query that the server answers: its callback kind, and the text it carries as input,
// which names the call.
using Tag = std::pair<int32_t, std::string>;

struct Call {
  Tag tag;
  // Library changes (closes, opens) begun and ended when the call started.
  uint64_t begun = 0;
  uint64_t ended = 0;
};

class WirelaneStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.Open("wirelane-storm");
    // A log-in that fails after its connection was lost asks the location service for the
    // servers again, as in every deployment; it names the same protocol server.
    location_.Mount(environment_.Web(), "/mc");
    environment_.WriteTestIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt +
                              "\n[SERVER]\nwaitlogin_time=" + std::to_string(kWaitLoginSeconds) +
                              "\nmc_salt_string=" + kLocationSalt +
                              "\nmain_control=" + environment_.Web().BaseUrl() + "/mc\n");
    file_ = environment_.Folder() / "upload.bin";
    std::ofstream(file_, std::ios::binary) << std::string(4096, 'x');
  }

  void TearDown() override {
    LoginEnvironment::CloseLibrary();
    xmpp_.reset();
    environment_.Close();
  }

  // Every log-in takes a new access token from the OAuth service.
  void StartServer(int rounds) {
    XmppServerOptions options;
    for (int serial = 1; serial <= 2000 + rounds * 1000; ++serial)
      options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
    xmpp_ = std::make_unique<XmppServer>(options);
    xmpp_->Expect({match::Iq("get", "eicms:u_sign"),
                   {act::Send("<iq type='result' from='es' id='{id}'><query xmlns='eicms:u_sign'/></iq>")}, 0});
    xmpp_->Expect({match::Iq("get", "eicms:presence"),
                   {act::Send("<iq type='result' from='es' id='{id}'><query xmlns='eicms:presence'/></iq>")}, 0});
    // Room answers come a little later, so that some are still due when a session drops.
    xmpp_->Expect({match::Iq("get", "http://jabber.org/protocol/disco#info"),
                   {act::Pause(std::chrono::milliseconds(5)),
                    act::Send("<iq type='result' id='{id}'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>")},
                   0});
    info_ = LoginEnvironment::AliceOverTcp(xmpp_->Port());
    testkit::MainControlAnswer located;
    located.servers = std::vector<testkit::MainControlServer>{{"127.0.0.1", std::to_string(xmpp_->Port()), "tcp"}};
    location_.AddAccount("alice@corp", "pa55", located);
  }

  // --- the application's callback ---
  static void OnCallback(int32_t kind, int32_t code, void* input, void*, void*, void* self) {
    static_cast<WirelaneStorm*>(self)->Seen(kind, code, input);
  }

  void Seen(int32_t kind, int32_t code, void* input) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if ((kind == SIGN_GETSIGN || kind == GETUSERSTATUS || kind == GC_QUERYROOM) && input)
        ++results_[{kind, qv::Utf16ToUtf8(qv::WideView(static_cast<const WCHAR*>(input)))}];
      // A failed log-in is the application's to ask for again (a lost session's
      // reconnection is the library's own), until the next one has started.
      if (kind == NWM_LOGIN_RESULT && code != 0) askLogin_ = true;
      if (kind == kLoginStarted) askLogin_ = false;
      changed_.notify_all();
    }
    // The main client closes the library from inside a callback, of whatever kind, and
    // sometimes opens it again right there.
    if (closeCountdown_.fetch_sub(1) == 1) {
      CloseLibrary();
      if (openInside_) {
        OpenLibrary();
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        needsOpen_ = true;
        changed_.notify_all();
      }
    }
  }

  // --- library changes ---
  void CloseLibrary() {
    ++begun_;
    NWOA_CloseAPI();
    ++ended_;
  }
  void OpenLibrary() {
    ++begun_;
    if (NWOA_OpenAPI(&info_, &WirelaneStorm::OnCallback, this) == 0) NWOA_StartLogin(0);
    ++ended_;
  }

  // --- the application's threads ---
  std::string NextTag(const char* prefix) { return prefix + std::to_string(++tagSerial_) + "@corp"; }

  // One tracked query: counted when the call took it.
  void Query(int32_t kind, const std::function<NWOA_RESULT(const WCHAR*)>& call, const char* prefix) {
    Call record;
    record.begun = begun_;
    record.ended = ended_;
    record.tag = {kind, NextTag(prefix)};
    const std::u16string wide = qv::Utf8ToUtf16(record.tag.second);
    if (call(wide.c_str()) != NWOA_RESULT_OK) return;
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(record);
  }

  void Caller(uint64_t seed, int operations) {
    std::mt19937_64 random(seed);
    std::vector<std::u16string> tasks;
    for (int i = 0; i < operations; ++i) {
      // Mostly the main client calls while logged in; the rest comes in whatever state the
      // session is (logging in, reconnecting, closed).
      if (random() % 5 != 0 && !WaitUntil([] { return NWOA_IsAuthReady() == 1; }, kCallerPatience))
        NWOA_StartLogin(0);
      const uint64_t pick = random() % 100;
      if (pick < 18) {
        Query(SIGN_GETSIGN, [](const WCHAR* tag) { return NWOA_GetUserSign(tag); }, "sign-");
      } else if (pick < 36) {
        Query(GETUSERSTATUS, [](const WCHAR* tag) { return NWOA_GetUserStatus(tag); }, "status-");
      } else if (pick < 54) {
        Query(GC_QUERYROOM, [](const WCHAR* tag) { return NWOA_MUC_QueryRoom(tag); }, "room-");
      } else if (pick < 64) {
        NWOS_SUC_MsgSendInfo* msg = NWOS_SUC_MsgSendInfo_New(1);
        msg->sessionmsg = NWO_str_dup_w(u"storm");
        msg->to_jid = NWO_str_dup_w(u"bob@corp");
        NWOA_SUC_SendMsg(msg);
        NWOS_SUC_MsgSendInfo_Free(msg);
      } else if (pick < 72) {
        NWOS_MUC_MsgSendInfo* msg = NWOS_MUC_MsgSendInfo_New(1);
        msg->body = NWO_str_dup_w(u"storm");
        CopyWideFit(msg->szRoomJid, u"r1@muc.corp");
        NWOA_MUC_SendMsg(msg);
        NWOS_MUC_MsgSendInfo_Free(msg);
      } else if (pick < 80) {
        NWOA_SetUserStatus(random() % 2 ? 40 : 30, u"away", 0);
      } else if (pick < 88) {
        const std::u16string taskId = qv::Utf8ToUtf16(NextTag("task-"));
        NWOS_FT_SendOneFile record{};
        CopyWideFit(record.szTaskId, taskId);
        CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(file_.string()));
        CopyWideFit(record.szFileName, u"upload.bin");
        record.llFileSize = 4096;
        record.bFormType = 1;
        if (NWOA_FS_NewTask(&record, 0) == NWOA_RESULT_OK) tasks.push_back(taskId);
      } else if (pick < 94) {
        if (!tasks.empty()) NWOA_FT_StopTask(tasks[random() % tasks.size()].c_str(), 106);
      } else if (pick < 98) {
        NWOA_StartLogin(0);
      } else if (pick < 99) {
        // The main client's log-out ends the object; it logs in again with a new one.
        NWOA_LogOut(0);
        CloseLibrary();
        OpenLibrary();
      } else {
        CloseLibrary();
        OpenLibrary();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ++made_;
      changed_.notify_all();
    }
  }

  // Waits (woken by the callbacks, within the guard time) until `done` holds; `done` runs
  // without the test's lock, since it may call the library.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds guard = kGuard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Log-in states are not callbacks of their own: looked at again every 20 ms.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

  // The queries that must have their callback by now, as "kind:text".
  std::vector<std::string> Missing() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> missing;
    for (const Call& call : calls_)
      if (call.begun == call.ended && call.begun == begun_ && results_[call.tag] == 0)
        missing.push_back(std::to_string(call.tag.first) + ":" + call.tag.second);
    return missing;
  }

  // As the main client's window thread does after a failed log-in: asks for another one,
  // again at each look until it has started (the failed attempt's thread may still be ending).
  void AskAgainIfFailed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!askLogin_) return;
    }
    NWOA_StartLogin(0);
  }

  // Opens the library if a callback left it closed, and waits until the session stands.
  bool LoggedIn() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (std::exchange(needsOpen_, false)) {
        lock.unlock();
        OpenLibrary();
      }
    }
    if (WaitUntil([this] { return AskAgainIfFailed(), NWOA_IsAuthReady() == 1; }, kLoginGuard)) return true;
    std::cout << "no session after " << kLoginGuard.count() << " s" << std::endl;
    return false;
  }

  // The library's last log lines, for a failure.
  static std::string RecentLog() {
    const std::vector<journo::Line> lines = journo::RecentLines();
    std::string text;
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += "\n  " + lines[i].text;
    return text;
  }

  testkit::MainControlService location_{kLocationSalt};
  LoginEnvironment environment_{kSalt};
  std::unique_ptr<XmppServer> xmpp_;
  NWOS_StartLoginInfo info_{};
  std::filesystem::path file_;
  std::atomic<uint64_t> begun_{0};
  std::atomic<uint64_t> ended_{0};
  std::atomic<uint64_t> tagSerial_{0};
  std::atomic<int> closeCountdown_{0};
  std::atomic<bool> openInside_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool needsOpen_ = false;
  bool askLogin_ = false;
  uint64_t made_ = 0;
  std::vector<Call> calls_;
  std::map<Tag, int> results_;
};

// Runs under both sanitizers; a failure names its seed (rerun it with QV_STORM_SEED).
TEST_F(WirelaneStorm, ApplicationThreadsDropsAndClosesInCallbacksCompleteEveryQueryOnce) {
  const testkit::Storm storm(6);
  std::mt19937_64 random(storm.seed);
  StartServer(storm.rounds);
  OpenLibrary();
  ASSERT_TRUE(LoggedIn()) << "seed " << storm.seed << RecentLog();

  const auto began = std::chrono::steady_clock::now();
  constexpr int kCallers = 4;
  constexpr int kOperations = 40;
  for (int round = 0; round < storm.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(storm.seed));
    openInside_ = random() % 2 == 0;
    closeCountdown_ = random() % 3 == 0 ? static_cast<int>(1 + random() % 60) : 0;
    // The server's disturbances come after so many calls of the round.
    struct Disturbance {
      uint64_t after;
      int refusals;  // connections refused after the drop
    };
    std::vector<Disturbance> disturbances;
    for (int d = 0, count = static_cast<int>(1 + random() % 3); d < count; ++d)
      disturbances.push_back({random() % (kCallers * kOperations), random() % 3 == 0 ? static_cast<int>(1 + random() % 2) : 0});
    std::sort(disturbances.begin(), disturbances.end(),
              [](const Disturbance& a, const Disturbance& b) { return a.after < b.after; });
    uint64_t start = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start = made_;
    }

    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) callers.emplace_back([this, seed = random()] { Caller(seed, kOperations); });
    // The test thread plays the server's network and the main client's window thread, which
    // opens the library again after a callback closed it.
    size_t next = 0;
    const uint64_t end = start + kCallers * kOperations;
    while (true) {
      bool open = false;
      bool disturb = false;
      bool done = false;
      bool ask = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool woken = changed_.wait_for(lock, kGuard, [&] {
          return needsOpen_ || askLogin_ || made_ >= end ||
                 (next < disturbances.size() && made_ - start >= disturbances[next].after);
        });
        // A caller stuck inside the library: said before the join hangs.
        if (!woken) {
          ADD_FAILURE() << "the application's threads made no call for a minute";
          break;
        }
        open = std::exchange(needsOpen_, false);
        ask = askLogin_;
        disturb = next < disturbances.size() && made_ - start >= disturbances[next].after;
        done = made_ >= end;
      }
      if (open) OpenLibrary();
      if (ask) {
        AskAgainIfFailed();
        // The next look, unless something happens first.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (disturb) {
        // A refusal turns away the next connections (a failed reconnection tries again at
        // once, a failed first log-in when the application asks).
        xmpp_->RefuseNext(disturbances[next].refusals);
        xmpp_->DropSessions();
        ++next;
      }
      if (done && !open && !disturb) break;
    }
    for (std::thread& caller : callers) caller.join();
    xmpp_->RefuseNext(0);
    closeCountdown_ = 0;

    // The round ends logged in; a last drop completes what is still pending.
    ASSERT_TRUE(LoggedIn()) << RecentLog();
    xmpp_->DropSessions();
    ASSERT_TRUE(WaitUntil([&] { return Missing().empty(); })) << [&] {
      std::string text = "queries never completed:";
      for (const std::string& name : Missing()) text += " " + name;
      return text + RecentLog();
    }();
    ASSERT_TRUE(LoggedIn()) << RecentLog();
    std::cout << "round " << round << " done after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms" << std::endl;
  }

  LoginEnvironment::CloseLibrary();
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0) << "seed " << storm.seed;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t answered = 0;
  for (const auto& entry : results_) answered += entry.second > 0;
  std::cout << "storm: " << made_ << " calls, " << calls_.size() << " queries taken, " << answered
            << " answered, " << begun_ << " opens and closes, " << xmpp_->SessionCount() << " sessions" << std::endl;
  for (const auto& [tag, count] : results_)
    EXPECT_LE(count, 1) << tag.first << ":" << tag.second << ", seed " << storm.seed;
}

}  // namespace
}  // namespace storm_test
}  // namespace wirelane
