// What a main client does to the engine, all at once, over each stream transport (TCP,
// WebSocket, the HTTP binding): several application threads call it (signature, presence
// and room queries, chat and room messages, status presences, file uploads and their stops,
// log-outs and log-ins, closes and opens of the library) while the protocol server drops
// every session, refuses connections for a while, or stops reading (sends pile up unread),
// and the clock jumps past the engine's time limits (requests time out, keep-alives go
// unanswered, a stalled send is given up). The library is closed (and sometimes opened again)
// from inside a callback: the n-th one, whatever thread it comes on, and one of a chosen kind
// (an answer on the receive thread, a time-out on the request time-out thread, a lost
// connection, a failed message, a transfer's report on its task). In some rounds the
// application serialises its callbacks with one lock and closes from its own thread while
// holding it, and between rounds it unloads the library and loads it again.
// The seed comes from QV_STORM_SEED (or the clock), the rounds from QV_STORM_ROUNDS (else as
// many as fit in the storm's time, QV_STORM_SECONDS); seed and rounds are printed. A longer
// run by hand: scripts/storm (docs/STORM.md).
// Every query gets one callback at most, and exactly one unless the library was closed or
// opened between its call and the end of its round: each round ends logged in, with a last
// drop of the connection, which completes whatever is still pending. Every chat message the
// library took is reported failed (kind 80) at most once, reaches the server at most once,
// and never both; every upload ends at most once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/MessagingOperations.h"
#include "api/NWOA.h"
#include "api/PresenceOperations.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/MainControlService.h"
#include "testkit/Storm.h"
#include "testkit/xmpp/XmppServer.h"
#include "win32/clock.h"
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
// Jumps of the clock: past a request's time limit (120 s), and past the time a send may
// make no progress and a keep-alive may go unanswered (30 s).
constexpr uint64_t kPastRequestLimitMs = 121000;
constexpr uint64_t kPastStalledSendMs = 31000;
// What the application sends while the server has stopped reading: about what the sockets'
// buffers on the way hold, so that the writer is often left inside a send (the send watch
// gives the connection up) and otherwise the unanswered keep-alives do.
constexpr size_t kStalledMessages = 4;
constexpr size_t kStalledMessageBytes = 1u << 20;
// An upload's last report: done, failed, stopped.
constexpr int32_t kUploadEnds[] = {104, 105, 106};
// The code of the answer to a stop.
constexpr int32_t kStoppedCode = 211;

// The storm's time in each sanitizer stage of CI, per transport.
constexpr auto kStormTime = std::chrono::seconds(30);

struct Transport {
  const char* name;
  int32_t connectType;
};

// A query that the server answers: its callback kind, and the text it carries as input,
// which names the call.
using Tag = std::pair<int32_t, std::string>;

struct Call {
  Tag tag;
  // Library changes (closes, opens) begun and ended when the call started.
  uint64_t begun = 0;
  uint64_t ended = 0;
};

// The callbacks the library may be closed from inside, each raised on one of the engine's
// threads: an answer (receive), a request's time-out (the time-out thread), a lost
// connection (receive, writer, send watch), a failed message (log-in, close), a transfer's
// report (its task).
struct CloseOn {
  const char* name;
  std::function<bool(int32_t kind, int32_t code)> matches;
};
const std::vector<CloseOn>& CloseOnKinds() {
  static const std::vector<CloseOn> kinds = {
      {"answer", [](int32_t kind, int32_t code) { return kind == GC_QUERYROOM && code == 0; }},
      {"time-out", [](int32_t kind, int32_t code) { return kind == SIGN_GETSIGN && code != 0; }},
      {"lost connection", [](int32_t kind, int32_t) { return kind == NWM_OFFLINE || kind == NWM_OFFLINE_WAITING; }},
      {"failed message", [](int32_t kind, int32_t) { return kind == NW_MSG_MESSAGE_FAILED; }},
      {"transfer", [](int32_t kind, int32_t) { return kind == FT_SENDFILE_STATUS || kind == FT_SENDFILE_RES; }},
  };
  return kinds;
}

// The library's operations as the storm calls them: those linked into this program, or
// those of libWirelane.so loaded by name, as the main client binds them; the main client
// unloads the library after closing it and loads it again.
#define STORM_OPERATIONS(X)                                                                              \
  X(NWOA_OpenAPI) X(NWOA_CloseAPI) X(NWOA_LogOut) X(NWOA_StartLogin) X(NWOA_IsAuthReady) X(NWOA_GetUserSign) \
  X(NWOA_GetUserStatus) X(NWOA_MUC_QueryRoom) X(NWOA_SUC_SendMsg) X(NWOA_MUC_SendMsg) X(NWOA_SetUserStatus)  \
  X(NWOA_FS_NewTask) X(NWOA_FT_StopTask)

struct Engine {
#define STORM_LINKED(name) decltype(&::name) name = &::name;
  STORM_OPERATIONS(STORM_LINKED)
#undef STORM_LINKED

  // Binds every operation from the library beside this program (by its full path: under the
  // sanitizers the loader would search from the sanitizer's runtime).
  bool Load() {
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string folder = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
    folder = folder.substr(0, folder.find_last_of('/') + 1);
    library = dlopen((folder + "libWirelane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    bool bound = true;
#define STORM_LOADED(name)                                                   \
  name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  bound = bound && name != nullptr;
    STORM_OPERATIONS(STORM_LOADED)
#undef STORM_LOADED
    return bound;
  }
  // Back to the linked operations; the loaded library is unloaded.
  void Unload() {
    void* loaded = std::exchange(library, nullptr);
    if (!loaded) return;
    *this = Engine();
    dlclose(loaded);
  }

  void* library = nullptr;
};

// The process clock for the storm: virtual, moved on at the pace of real time by a thread of
// its own, and jumped forward when the storm says so.
class StormClock {
 public:
  StormClock() {
    qv::clock::UseVirtual(qv::NowMs());
    thread_ = std::thread([this] { Run(); });
  }
  ~StormClock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    qv::clock::UseReal();
  }
  StormClock(const StormClock&) = delete;
  StormClock& operator=(const StormClock&) = delete;

  static void Jump(uint64_t ms) { qv::clock::Advance(ms); }

 private:
  void Run() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(5));
      const auto now = std::chrono::steady_clock::now();
      const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (passed.count() <= 0) continue;
      last += passed;
      lock.unlock();
      qv::clock::Advance(static_cast<uint64_t>(passed.count()));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class WirelaneStorm : public ::testing::TestWithParam<Transport> {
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
    if (engine_.library) {
      engine_.NWOA_CloseAPI();
      engine_.Unload();
    }
    LoginEnvironment::CloseLibrary();
    clock_.reset();
    xmpp_.reset();
    environment_.Close();
  }

  // Every log-in takes a new access token from the OAuth service.
  void StartServer(int accounts) {
    XmppServerOptions options;
    options.webSocket = true;
    options.httpBinding = true;
    for (int serial = 1; serial <= accounts; ++serial)
      options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
    xmpp_ = std::make_unique<XmppServer>(options);
    // Signature queries of the "lost-" kind are never answered: they end by their time-out
    // or with the connection.
    xmpp_->Expect({match::Contains("lost-"), {}, 0});
    xmpp_->Expect({match::Iq("get", "eicms:u_sign"),
                   {act::Send("<iq type='result' from='es' id='{id}'><query xmlns='eicms:u_sign'/></iq>")}, 0});
    xmpp_->Expect({match::Iq("get", "eicms:presence"),
                   {act::Send("<iq type='result' from='es' id='{id}'><query xmlns='eicms:presence'/></iq>")}, 0});
    // Room answers come a little later, so that some are still due when a session drops.
    xmpp_->Expect({match::Iq("get", "http://jabber.org/protocol/disco#info"),
                   {act::Pause(std::chrono::milliseconds(5)),
                    act::Send("<iq type='result' id='{id}'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>")},
                   0});
    info_ = LoginEnvironment::AliceLogin(GetParam().connectType);
    // The TCP entry makes the set count as given; only the requested type is tried.
    CopyWideFit(info_.stServers.stTcp.szHost, u"127.0.0.1");
    info_.stServers.stTcp.wPort = xmpp_->Port();
    info_.stServers.stTcp.nProto = 1;
    CopyWideFit(info_.stServers.stWs.szHost, u"localhost");
    info_.stServers.stWs.wPort = xmpp_->WebSocketPort();
    info_.stServers.stWs.nProto = 4;
    CopyWideFit(info_.stServers.stHttps.szHost, u"localhost");
    info_.stServers.stHttps.wPort = xmpp_->HttpBindingPort();
    info_.stServers.stHttps.nProto = 3;
    testkit::MainControlAnswer located;
    located.servers = std::vector<testkit::MainControlServer>{
        {"127.0.0.1", std::to_string(xmpp_->Port()), "tcp"},
        {"localhost", std::to_string(xmpp_->WebSocketPort()), "ws"},
        {"localhost", std::to_string(xmpp_->HttpBindingPort()), "https"}};
    location_.AddAccount("alice@corp", "pa55", located);
  }

  // --- the application's callback ---
  // An application that serialises its callbacks takes its one lock in each of them (a
  // recursive one, as a critical section is: a close inside a callback may call back).
  static void OnCallback(int32_t kind, int32_t code, void* input, void* result, void*, void* self) {
    auto* storm = static_cast<WirelaneStorm*>(self);
    if (!storm->serialised_) return storm->Seen(kind, code, input, result);
    std::lock_guard<std::recursive_mutex> serialised(storm->application_);
    storm->Seen(kind, code, input, result);
  }

  void Seen(int32_t kind, int32_t code, void* input, void* result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if ((kind == SIGN_GETSIGN || kind == GETUSERSTATUS || kind == GC_QUERYROOM) && input)
        ++results_[{kind, qv::Utf16ToUtf8(qv::WideView(static_cast<const WCHAR*>(input)))}];
      if (kind == NW_MSG_MESSAGE_FAILED && IsA(result, NWOS_FailedMessages_GetVT())) {
        const auto* failed = static_cast<const NWOS_FailedMessages*>(result);
        const std::string ids = failed->failedMsgIDs ? qv::Utf16ToUtf8(qv::WideView(failed->failedMsgIDs)) : "";
        for (size_t begin = 0, end = ids.find(';'); end != std::string::npos; begin = end + 1, end = ids.find(';', begin))
          ++reported_[ids.substr(begin, end - begin)];
      }
      if ((kind == FT_SENDFILE_STATUS || kind == FT_SENDFILE_RES) && IsA(result, NWOS_FT_TransStatus_GetVT())) {
        const auto* status = static_cast<const NWOS_FT_TransStatus*>(result);
        // The answer to the application's stop (code 211) is the stop's, not the upload's end.
        const bool stopAnswer = kind == FT_SENDFILE_RES && code == kStoppedCode;
        if (!stopAnswer && status->szTaskId[0] &&
            std::find(std::begin(kUploadEnds), std::end(kUploadEnds), status->nStatus) != std::end(kUploadEnds))
          uploadEnds_[qv::Utf16ToUtf8(WideFieldView(status->szTaskId))].push_back(
              std::to_string(kind) + "/" + std::to_string(status->nStatus) + "/" + std::to_string(code));
      }
      // A failed log-in is the application's to ask for again (a lost session's
      // reconnection is the library's own), until the next one has started.
      if (kind == NWM_LOGIN_RESULT && code != 0) askLogin_ = true;
      if (kind == kLoginStarted) askLogin_ = false;
      changed_.notify_all();
    }
    // The main client closes the library from inside a callback, of whatever kind, and
    // sometimes opens it again right there.
    int closeOn = closeOn_.load();
    const bool chosen = closeOn >= 0 && CloseOnKinds()[static_cast<size_t>(closeOn)].matches(kind, code) &&
                        closeOn_.compare_exchange_strong(closeOn, -1);
    if (chosen || closeCountdown_.fetch_sub(1) == 1) {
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

  // Whether a callback's record is of the type with that table.
  static bool IsA(const void* record, const NWOS_VT* vt) {
    return record && static_cast<const NWOS_Header*>(record)->vt == vt;
  }

  // --- library changes ---
  void CloseLibrary() {
    ++begun_;
    engine_.NWOA_CloseAPI();
    ++ended_;
  }
  void OpenLibrary() {
    ++begun_;
    if (engine_.NWOA_OpenAPI(&info_, &WirelaneStorm::OnCallback, this) == 0) engine_.NWOA_StartLogin(0);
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

  // One chat message with an id of its own; taken ones are counted.
  void SendChat(const std::string& body, const char* prefix) {
    const std::string id = prefix + std::to_string(++tagSerial_);
    NWOS_SUC_MsgSendInfo* msg = NWOS_SUC_MsgSendInfo_New(1);
    msg->sessionmsg = NWO_str_dup_w(qv::Utf8ToUtf16(body).c_str());
    msg->to_jid = NWO_str_dup_w(u"bob@corp");
    CopyWideFit(msg->szMsgId, qv::Utf8ToUtf16(id));
    const bool taken = engine_.NWOA_SUC_SendMsg(msg) == NWOA_RESULT_OK;
    NWOS_SUC_MsgSendInfo_Free(msg);
    std::lock_guard<std::mutex> lock(mutex_);
    (taken ? taken_ : refused_).insert(id);
  }

  void Caller(uint64_t seed, int operations) {
    std::mt19937_64 random(seed);
    std::vector<std::u16string> tasks;
    for (int i = 0; i < operations; ++i) {
      // Mostly the main client calls while logged in; the rest comes in whatever state the
      // session is (logging in, reconnecting, closed).
      if (random() % 5 != 0 && !WaitUntil([this] { return engine_.NWOA_IsAuthReady() == 1; }, kCallerPatience))
        engine_.NWOA_StartLogin(0);
      const uint64_t pick = random() % 100;
      if (pick < 14) {
        Query(SIGN_GETSIGN, [this](const WCHAR* tag) { return engine_.NWOA_GetUserSign(tag); }, "sign-");
      } else if (pick < 18) {
        Query(SIGN_GETSIGN, [this](const WCHAR* tag) { return engine_.NWOA_GetUserSign(tag); }, "lost-");
      } else if (pick < 36) {
        Query(GETUSERSTATUS, [this](const WCHAR* tag) { return engine_.NWOA_GetUserStatus(tag); }, "status-");
      } else if (pick < 54) {
        Query(GC_QUERYROOM, [this](const WCHAR* tag) { return engine_.NWOA_MUC_QueryRoom(tag); }, "room-");
      } else if (pick < 64) {
        SendChat("storm", "m-");
      } else if (pick < 72) {
        NWOS_MUC_MsgSendInfo* msg = NWOS_MUC_MsgSendInfo_New(1);
        msg->body = NWO_str_dup_w(u"storm");
        CopyWideFit(msg->szRoomJid, u"r1@muc.corp");
        engine_.NWOA_MUC_SendMsg(msg);
        NWOS_MUC_MsgSendInfo_Free(msg);
      } else if (pick < 80) {
        engine_.NWOA_SetUserStatus(random() % 2 ? 40 : 30, u"away", 0);
      } else if (pick < 88) {
        const std::u16string taskId = qv::Utf8ToUtf16(NextTag("task-"));
        NWOS_FT_SendOneFile record{};
        CopyWideFit(record.szTaskId, taskId);
        CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(file_.string()));
        CopyWideFit(record.szFileName, u"upload.bin");
        record.llFileSize = 4096;
        record.bFormType = 1;
        if (engine_.NWOA_FS_NewTask(&record, 0) == NWOA_RESULT_OK) tasks.push_back(taskId);
      } else if (pick < 94) {
        if (!tasks.empty()) engine_.NWOA_FT_StopTask(tasks[random() % tasks.size()].c_str(), 106);
      } else if (pick < 98) {
        engine_.NWOA_StartLogin(0);
      } else if (pick < 99) {
        // The main client's log-out ends the object; it logs in again with a new one.
        engine_.NWOA_LogOut(0);
        CloseLibrary();
        OpenLibrary();
      } else if (serialised_) {
        // Closed from a thread of the application's own while it holds the lock its
        // callbacks take.
        std::lock_guard<std::recursive_mutex> serialised(application_);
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
    engine_.NWOA_StartLogin(0);
  }

  // Opens the library if a callback left it closed.
  void OpenIfClosed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!std::exchange(needsOpen_, false)) return;
    }
    OpenLibrary();
  }

  // Waits until the session stands. A close inside a callback that began before the round's
  // end may end at any time during the wait: the library is opened again then if the close
  // left it closed, as the main client's window thread does, and the guard starts over at
  // the end of every close or open, so that it always covers a whole log-in (a close waits
  // up to the sum of its bounds first when the application's callbacks wait for its lock).
  bool LoggedIn() {
    while (true) {
      OpenIfClosed();
      const uint64_t changes = ended_;
      bool session = false;
      const bool settled = WaitUntil(
          [&] {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (needsOpen_) return true;
            }
            if (ended_ != changes) return true;
            AskAgainIfFailed();
            return session = engine_.NWOA_IsAuthReady() == 1;
          },
          kLoginGuard);
      if (!settled) break;
      if (session) return true;
    }
    std::cout << "no session after " << kLoginGuard.count() << " s" << std::endl;
    return false;
  }

  // How many times each chat message reached the server, over every session so far.
  std::map<std::string, int> Delivered() const {
    std::map<std::string, int> delivered;
    for (size_t index = 0; index < xmpp_->SessionCount(); ++index) {
      const std::shared_ptr<testkit::xmpp::XmppSession> session = xmpp_->Session(index);
      if (!session) continue;
      for (const testkit::xmpp::Stanza& stanza : session->Received())
        if (stanza.name == "message" && stanza.Attr("type") == "chat") ++delivered[stanza.Attr("id")];
    }
    return delivered;
  }

  // The library's last log lines, for a failure: enough to show what its threads did since
  // the last lost connection, and whether anything ran after it.
  static std::string RecentLog() {
    const std::vector<journo::Line> lines = journo::RecentLines();
    std::string text;
    for (size_t i = lines.size() > 200 ? lines.size() - 200 : 0; i < lines.size(); ++i) text += "\n  " + lines[i].text;
    return text;
  }

  testkit::MainControlService location_{kLocationSalt};
  LoginEnvironment environment_{kSalt};
  std::unique_ptr<XmppServer> xmpp_;
  std::unique_ptr<StormClock> clock_;
  // Changed only between rounds, with the library closed.
  Engine engine_;
  NWOS_StartLoginInfo info_{};
  std::filesystem::path file_;
  std::atomic<uint64_t> begun_{0};
  std::atomic<uint64_t> ended_{0};
  std::atomic<uint64_t> tagSerial_{0};
  std::atomic<int> closeCountdown_{0};
  std::atomic<int> closeOn_{-1};
  std::atomic<bool> openInside_{false};
  std::atomic<bool> serialised_{false};
  std::recursive_mutex application_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool needsOpen_ = false;
  bool askLogin_ = false;
  uint64_t made_ = 0;
  std::vector<Call> calls_;
  std::map<Tag, int> results_;
  std::set<std::string> taken_;
  std::set<std::string> refused_;
  std::map<std::string, int> reported_;
  // Each upload's last reports, as "kind/status/code".
  std::map<std::string, std::vector<std::string>> uploadEnds_;
};

// What the server and the clock do to a round, after so many of its calls.
enum class Disturbance { kDrop, kStall, kTimeJump };

struct Event {
  uint64_t after;
  Disturbance what;
  int refusals;  // connections refused after a drop
};

// Runs under both sanitizers; a failure names its seed (rerun it with QV_STORM_SEED).
TEST_P(WirelaneStorm, ApplicationThreadsDropsStallsTimeOutsAndClosesInCallbacksCompleteEveryCallOnce) {
  const testkit::Storm storm(1, kStormTime);
  std::mt19937_64 random(storm.seed);
  StartServer(20000);
  clock_ = std::make_unique<StormClock>();
  OpenLibrary();
  ASSERT_TRUE(LoggedIn()) << "seed " << storm.seed << RecentLog();

  constexpr int kCallers = 4;
  constexpr int kOperations = 40;
  int round = 0;
  for (; storm.More(round); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(storm.seed));
    openInside_ = random() % 2 == 0;
    serialised_ = random() % 4 == 0;
    const bool unload = random() % 4 == 0;
    closeCountdown_ = random() % 3 == 0 ? static_cast<int>(1 + random() % 60) : 0;
    closeOn_ = random() % 3 == 0 ? static_cast<int>(random() % CloseOnKinds().size()) : -1;
    std::vector<Event> events;
    for (int d = 0, count = static_cast<int>(1 + random() % 3); d < count; ++d) {
      const uint64_t pick = random() % 8;
      const Disturbance what = pick < 5 ? Disturbance::kDrop : pick < 6 ? Disturbance::kStall : Disturbance::kTimeJump;
      events.push_back({random() % (kCallers * kOperations), what,
                        random() % 3 == 0 ? static_cast<int>(1 + random() % 2) : 0});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.after < b.after; });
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
                 (next < events.size() && made_ - start >= events[next].after);
        });
        // A caller stuck inside the library: said before the join hangs.
        if (!woken) {
          ADD_FAILURE() << "the application's threads made no call for a minute";
          break;
        }
        open = std::exchange(needsOpen_, false);
        ask = askLogin_;
        disturb = next < events.size() && made_ - start >= events[next].after;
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
        const Event& event = events[next++];
        switch (event.what) {
          case Disturbance::kDrop:
            // A refusal turns away the next connections (a failed reconnection tries again
            // at once, a failed first log-in when the application asks).
            xmpp_->RefuseNext(event.refusals);
            xmpp_->DropSessions();
            break;
          case Disturbance::kStall:
            // The server stops reading while the application sends more than the way
            // holds; the engine gives the connection up once the clock has passed its limit.
            xmpp_->StallSessions();
            for (size_t m = 0; m < kStalledMessages; ++m) SendChat(std::string(kStalledMessageBytes, 's'), "big-");
            StormClock::Jump(kPastStalledSendMs);
            break;
          case Disturbance::kTimeJump:
            StormClock::Jump(kPastRequestLimitMs);
            break;
        }
      }
      if (done && !open && !disturb) break;
    }
    for (std::thread& caller : callers) caller.join();
    xmpp_->RefuseNext(0);
    closeCountdown_ = 0;
    closeOn_ = -1;

    // The round ends logged in; a last drop completes what is still pending.
    ASSERT_TRUE(LoggedIn()) << RecentLog();
    xmpp_->DropSessions();
    ASSERT_TRUE(WaitUntil([&] { return Missing().empty(); })) << [&] {
      std::string text = "queries never completed:";
      for (const std::string& name : Missing()) text += " " + name;
      return text + RecentLog();
    }();
    ASSERT_TRUE(LoggedIn()) << RecentLog();

    std::string weather;
    for (const Event& event : events)
      weather += event.what == Disturbance::kDrop ? " drop" : event.what == Disturbance::kStall ? " stall" : " time-jump";
    if (serialised_) weather += " serialised";
    if (unload) weather += " unload";
    std::cout << "round " << round << " (" << weather.substr(1) << ") done after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - storm.started)
                     .count()
              << " ms" << std::endl;

    // The main client unloads the library right after closing it, and loads it again.
    if (unload) {
      CloseLibrary();
      engine_.Unload();
      ASSERT_TRUE(engine_.Load()) << dlerror();
      OpenLibrary();
      ASSERT_TRUE(LoggedIn()) << RecentLog();
    }
  }

  CloseLibrary();
  engine_.Unload();
  // A retired object goes at the sweep of a later call once its threads have ended (a long
  // poll of the HTTP binding ends within the server's hold).
  const bool released = WaitUntil([] {
    NWOA_IsAuthReady();
    return CNetworkProcMgr::Instance()->RetiredCount() == 0;
  });
  EXPECT_TRUE(released) << "a retired network object was never released, seed " << storm.seed << RecentLog();
  const std::map<std::string, int> delivered = Delivered();
  std::lock_guard<std::mutex> lock(mutex_);
  size_t answered = 0;
  for (const auto& entry : results_) answered += entry.second > 0;
  size_t failed = 0;
  for (const auto& entry : reported_) failed += entry.second > 0;
  std::cout << "storm: " << round << " rounds (QV_STORM_ROUNDS=" << round << " QV_STORM_SEED=" << storm.seed
            << " replays it), " << made_ << " calls, " << calls_.size() << " queries taken, " << answered
            << " answered, " << taken_.size() << " messages taken, " << delivered.size() << " delivered, " << failed
            << " reported failed, " << uploadEnds_.size() << " uploads ended, " << begun_ << " opens and closes, "
            << xmpp_->SessionCount() << " sessions" << std::endl;
  for (const auto& [tag, count] : results_)
    EXPECT_LE(count, 1) << tag.first << ":" << tag.second << ", seed " << storm.seed;
  for (const auto& [id, count] : reported_) {
    // Room messages carry no id of the application's.
    if (id.empty()) continue;
    EXPECT_LE(count, 1) << "message " << id << " reported failed " << count << " times, seed " << storm.seed;
    EXPECT_EQ(taken_.count(id), 1u) << "message " << id << " reported failed but never taken, seed " << storm.seed;
    const auto reached = delivered.find(id);
    EXPECT_TRUE(reached == delivered.end()) << "message " << id << " reported failed and delivered, seed " << storm.seed;
  }
  for (const auto& [id, count] : delivered) {
    if (id.rfind("m-", 0) != 0 && id.rfind("big-", 0) != 0) continue;
    EXPECT_LE(count, 1) << "message " << id << " delivered " << count << " times, seed " << storm.seed;
    EXPECT_EQ(taken_.count(id), 1u) << "message " << id << " delivered but never taken, seed " << storm.seed;
  }
  for (const auto& [task, ends] : uploadEnds_) {
    std::string seen;
    for (const std::string& end : ends) seen += " " + end;
    EXPECT_LE(ends.size(), 1u) << "upload " << task << " ended" << seen << ", seed " << storm.seed;
  }
}

// Each transport is a test of its own, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(Transports, WirelaneStorm,
                         ::testing::Values(Transport{"Tcp", CONNECT_TCP}, Transport{"WebSocket", CONNECT_WS},
                                           Transport{"HttpBinding", CONNECT_HTTPS}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

}  // namespace
}  // namespace storm_test
}  // namespace wirelane
