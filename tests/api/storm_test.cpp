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
// library took reaches the server or is reported failed (kind 80), exactly once, whatever
// closes, opens, log-outs and reconnections came after it; the storm counts apart and prints
// only what the engine cannot know: over a stream, a message written into a connection that
// the test then cut (dropped or stalled) with its bytes unread, and over any transport, one
// sent again after a session that the test dropped had read it. A close that waits out more
// than half its total while a callback waits for its turn fails its round, unless its own
// record names the application's lock as what held it up. Every upload ends at most once,
// and exactly once (if not before, at the application's stop of it at its round's end) unless the library was closed
// or opened since it was taken; one that never ends, not even 30 s after its stop, fails the
// round with its reports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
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
#include <optional>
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
#include "core/maincontrol/MainControlRequest.h"
#include "core/net/NetworkProcMgr.h"
#include "core/transport/LibraryState.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "tests/api/EndingCallCheck.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/LoadedLibrary.h"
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
// Jumps of the clock: past a request's time limit (120 s); and a stall's steps, past the
// keep-alive's resend step (10 s) and short of its shortest interval (20 s). A writer's pass
// after each step resends an unanswered keep-alive or gives the connection up; after a step
// longer than the interval it would send a fresh one instead, each time, and never give up.
// Two steps pass the time a send may make no progress (30 s).
constexpr uint64_t kPastRequestLimitMs = 121000;
constexpr uint64_t kStallStepMs = 19000;
// What the application sends while the server has stopped reading: several times what the
// sockets' buffers on the way hold (kSocketBufferBytes), so that the writer is mostly left
// inside a send (the send watch gives the connection up) and otherwise the unanswered
// keep-alives do.
constexpr size_t kStalledMessages = 8;
// How many times a stall jumps the clock past those limits, waiting up to a second for the
// loss after each (under the sanitizers a writer takes seconds to format what it was given).
constexpr int kStallJumps = 20;
// [TEST] stall_seconds: a POST of the HTTP binding that the server holds unanswered is
// given up after this many (real) seconds, unless the keep-alive has given the session up.
constexpr int kStallSeconds = 10;
constexpr size_t kStalledMessageBytes = 128u << 10;
// The client's send buffer ([TEST] send_buffer_bytes) and the server's receive buffer: left
// to the kernel they grow to megabytes each, and a stall had to send 8 MB, which under
// ThreadSanitizer took seconds to format, and as long again to send after the loss.
constexpr int kSocketBufferBytes = 32 << 10;
// [TEST] close_wait_ms: a close made while the application holds the lock its callbacks take
// waits out its whole deadline for the threads held there; a shorter one hands them over
// sooner, as the longer one would, and spares the storm seconds at each.
constexpr int kCloseWaitMs = 2000;
// An upload's last report: done, failed, stopped.
constexpr int32_t kUploadEnds[] = {104, 105, 106};

// The storm's time in each sanitizer stage of CI, per transport: its rounds start within it,
// and the rounds that arrange what is still missing, the last unload and the checks follow
// (10 to 15 s more on two busy cores), within the 30 s a transport that CI gives the storm.
constexpr auto kStormTime = std::chrono::seconds(14);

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

// The engine's threads on which a close (and an open) inside a callback is arranged in every
// storm, by the names the library gives its threads; over the HTTP binding the poll is the
// receive thread. The location query's callback is a callback of its own (on a task). The
// send watch is the streams' (TCP, WebSocket), the keep-alive thread the HTTP binding's:
// each transport has one of the two (RoleApplies).
const std::vector<std::string>& Roles() {
  static const std::vector<std::string> roles = {"receive", "writer",         "send watch", "time-out",
                                                 "task",    "location query", "keep-alive"};
  return roles;
}
bool RoleApplies(const std::string& role, int32_t connectType) {
  const bool http = connectType == CONNECT_HTTPS;
  return role == "send watch" ? !http : role == "keep-alive" ? http : true;
}
std::string RoleOfThisThread() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  const std::string thread = name;
  if (thread == "qv-receive" || thread == "qv-poll") return "receive";
  if (thread == "qv-writer") return "writer";
  if (thread == "qv-send-watch") return "send watch";
  if (thread == "qv-keepalive") return "keep-alive";
  if (thread == "qv-timeouts") return "time-out";
  if (thread == "qv-task") return "task";
  if (thread == "qv-transfer") return "transfer";
  if (thread == "qv-login") return "log-in";
  // The application's own threads keep the program's name.
  return thread.rfind("qv-", 0) == 0 ? thread : "application";
}

// The library's operations as the storm calls them: those linked into this program, or
// those of libWirelane.so loaded by name, as the main client binds them; the main client
// unloads the library after closing it and loads it again.
#define STORM_OPERATIONS(X)                                                                              \
  X(NWOA_OpenAPI) X(NWOA_CloseAPI) X(NWOA_LogOut) X(NWOA_StartLogin) X(NWOA_IsAuthReady) X(NWOA_GetUserSign) \
  X(NWOA_GetUserStatus) X(NWOA_MUC_QueryRoom) X(NWOA_SUC_SendMsg) X(NWOA_MUC_SendMsg) X(NWOA_SetUserStatus)  \
  X(NWOA_FS_NewTask) X(NWOA_FT_StopTask) X(NWOA_RetrieveMaincontrol) X(NWOS_FailedMessages_GetVT)          \
  X(NWOS_FT_TransStatus_GetVT) X(NWOA_SetInternetReachability)

struct Engine {
#define STORM_LINKED(name) decltype(&::name) name = &::name;
  STORM_OPERATIONS(STORM_LINKED)
#undef STORM_LINKED

  // Binds every operation from a copy of the library beside this program, made at `copy`:
  // a copy of its own, so that an earlier copy that a close inside a callback keeps loaded
  // is not the one loaded again, and its unload can be seen in the mapped files. Loaded by
  // its full path (under the sanitizers the loader would search from their runtime).
  bool Load(const std::filesystem::path& copy) {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string folder = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
    folder = folder.substr(0, folder.find_last_of('/') + 1);
    // Each copy stays on the disk while a close pinned it: a full disk is said as such.
    std::error_code copied;
    std::filesystem::copy_file(folder + "libWirelane.so", copy, std::filesystem::copy_options::overwrite_existing, copied);
    if (copied) {
      error = "the library could not be copied to " + copy.string() + ": " + copied.message();
      return false;
    }
    library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      error = std::string("the copy could not be loaded: ") + (why ? why : "");
      return false;
    }
    path = copy.string();
    bool bound = true;
#define STORM_LOADED(name)                                                   \
  name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  bound = bound && name != nullptr;
    STORM_OPERATIONS(STORM_LOADED)
#undef STORM_LOADED
    if (!bound) error = "an operation is missing from the copy";
    return bound;
  }
  // Back to the linked operations; the loaded copy is unloaded. True when it is no longer
  // mapped (nothing keeps it loaded: no thread of it runs, no close pinned it).
  // Whether the copy is unmapped within `within`: a thread the close handed over holds the
  // copy until it has wholly ended, a moment after the close.
  bool Unload(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    void* loaded = std::exchange(library, nullptr);
    if (!loaded) return false;
    const std::string copy = path;
    *this = Engine();
    dlclose(loaded);
    const bool unmapped = testkit::UnmappedWithin(copy, within);
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    return unmapped;
  }

  void* library = nullptr;
  std::string path;
  // Why the last Load failed.
  std::string error;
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
    NetSetApplicationsHold([this](std::thread::id thread) { return HoldOf(thread); });
    // A log-in that fails after its connection was lost asks the location service for the
    // servers again, as in every deployment; it names the same protocol server.
    location_.Mount(environment_.Web(), "/mc");
    environment_.WriteTestIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt +
                              "\n[SERVER]\nwaitlogin_time=" + std::to_string(kWaitLoginSeconds) +
                              "\nmc_salt_string=" + kLocationSalt +
                              "\nmain_control=" + environment_.Web().BaseUrl() + "/mc\n[TEST]\nstall_seconds=" +
                              std::to_string(kStallSeconds) + "\nclose_wait_ms=" + std::to_string(kCloseWaitMs) +
                              "\nsend_buffer_bytes=" + std::to_string(kSocketBufferBytes) + "\n");
    // The stanzas' text is not logged: under the sanitizers the writer would take seconds to
    // log a stall's megabytes before it sends them.
    journo::SetCategoryEnabled("client2es", false);
    journo::SetCategoryEnabled("es2client", false);
    // The engine's record of what the server's system acknowledged, of every copy of the
    // library (they all log through the one log library): a message lost with its connection
    // is excused only when its bytes had arrived there.
    journo::KeepCategory("acknowledged");
    file_ = environment_.Folder() / "upload.bin";
    std::ofstream(file_, std::ios::binary) << std::string(4096, 'x');
  }

  void TearDown() override {
    if (engine_.library) {
      BeginUnload();
      engine_.NWOA_CloseAPI();
      engine_.Unload();
    }
    LoginEnvironment::CloseLibrary();
    NetSetApplicationsHold(nullptr);
    clock_.reset();
    xmpp_.reset();
    environment_.Close();
    journo::SetCategoryEnabled("client2es", true);
    journo::SetCategoryEnabled("es2client", true);
  }

  // Every log-in takes a new access token from the OAuth service.
  void StartServer(int accounts) {
    XmppServerOptions options;
    options.webSocket = true;
    options.httpBinding = true;
    options.httpHoldWhenStalled = true;
    options.receiveBufferBytes = kSocketBufferBytes;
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
    const Serialised serialised(*storm);
    storm->Seen(kind, code, input, result);
  }

  // The application's one lock over its callbacks, held for as long as it is in scope. The
  // threads waiting for it are known meanwhile: a close whose wait ran out on one of them was
  // held up by the application's own lock, which its record then names
  // (NetSetApplicationsHold), and which the engine cannot see.
  class Serialised {
   public:
    explicit Serialised(WirelaneStorm& storm) : storm_(storm) {
      const std::thread::id self = std::this_thread::get_id();
      {
        std::lock_guard<std::mutex> lock(storm_.lockWaitersMutex_);
        ++storm_.lockWaiters_[self];
      }
      storm_.application_.lock();
      std::lock_guard<std::mutex> lock(storm_.lockWaitersMutex_);
      if (--storm_.lockWaiters_[self] == 0) storm_.lockWaiters_.erase(self);
      // The lock is recursive: a callback on the holder's own thread takes it again.
      storm_.lockHolder_ = self;
      ++storm_.lockDepth_;
    }
    ~Serialised() {
      {
        std::lock_guard<std::mutex> lock(storm_.lockWaitersMutex_);
        if (--storm_.lockDepth_ == 0) storm_.lockHolder_ = std::thread::id();
      }
      storm_.application_.unlock();
    }
    Serialised(const Serialised&) = delete;
    Serialised& operator=(const Serialised&) = delete;

   private:
    WirelaneStorm& storm_;
  };
  // What the record of a close names as holding `thread`: the application's lock while the
  // thread waits for it.
  std::string HoldOf(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(lockWaitersMutex_);
    if (lockWaiters_.count(thread)) return "the application's callback lock";
    return thread == lockHolder_ ? "holds the application's callback lock" : "";
  }
  // Whether a close that waited out more than half its total while a callback waited for its
  // turn was held up by what the test itself held: each thread its waits ran out on waited for
  // the application's lock, by the record, and it names at least one.
  static bool HeldByTheApplication(const CEndingCallThatRanLong& record) {
    // Made under the application's own lock: it waits its whole bound for every callback that
    // waits for that lock, as the contract says.
    if (!record.callerHeld.empty()) return true;
    size_t named = 0;
    for (const CEndingWaitRanOut& wait : record.waitedFor) {
      for (const CEndingWaitRanOut::Thread& thread : wait.threads) {
        if (thread.heldBy.empty()) return false;
        ++named;
      }
    }
    return named > 0;
  }

  void Seen(int32_t kind, int32_t code, void* input, void* result) {
    const std::string role = RoleOfThisThread();
    bool cross = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++callbacksOn_[role];
      if (kind == FT_SENDFILE_STATUS || kind == FT_SENDFILE_RES) {
        const int32_t status = IsA(result, engine_.NWOS_FT_TransStatus_GetVT())
                                   ? static_cast<const NWOS_FT_TransStatus*>(result)->nStatus
                                   : -1;
        ++transferReports_[std::to_string(kind) + "/" + std::to_string(status) + "/" + std::to_string(code)];
      }
      kindsOn_[role].insert(kind);
      if (kind == NWM_OFFLINE || kind == NWM_OFFLINE_WAITING) ++losses_;
      if ((kind == SIGN_GETSIGN || kind == GETUSERSTATUS || kind == GC_QUERYROOM) && input)
        ++results_[{kind, qv::Utf16ToUtf8(qv::WideView(static_cast<const WCHAR*>(input)))}];
      if (kind == NW_MSG_MESSAGE_FAILED && IsA(result, engine_.NWOS_FailedMessages_GetVT())) {
        const auto* failed = static_cast<const NWOS_FailedMessages*>(result);
        const std::string ids = failed->failedMsgIDs ? qv::Utf16ToUtf8(qv::WideView(failed->failedMsgIDs)) : "";
        for (size_t begin = 0, end = ids.find(';'); end != std::string::npos; begin = end + 1, end = ids.find(';', begin)) {
          ++reported_[ids.substr(begin, end - begin)];
          if (end == begin) ++roomFailures_;
        }
        ++failedReports_;
      }
      // The answer to an upload's start request.
      if (kind == 118 && input) {
        const auto* sent = static_cast<const NWOS_FT_SendOneFile*>(input);
        uploadReports_[qv::Utf16ToUtf8(WideFieldView(sent->szTaskId))].push_back(role + ":" + std::to_string(kind) + "/" +
                                                                                std::to_string(code));
      }
      if ((kind == FT_SENDFILE_STATUS || kind == FT_SENDFILE_RES) && IsA(result, engine_.NWOS_FT_TransStatus_GetVT())) {
        const auto* status = static_cast<const NWOS_FT_TransStatus*>(result);
        if (status->szTaskId[0])
          uploadReports_[qv::Utf16ToUtf8(WideFieldView(status->szTaskId))].push_back(
              role + ":" + std::to_string(kind) + "/" + std::to_string(status->nStatus) + "/" + std::to_string(code));
        // An upload ends with its last report, or with the answer to the application's stop
        // (code 211) when that came first.
        if (status->szTaskId[0] &&
            std::find(std::begin(kUploadEnds), std::end(kUploadEnds), status->nStatus) != std::end(kUploadEnds))
          uploadEnds_[qv::Utf16ToUtf8(WideFieldView(status->szTaskId))].push_back(
              std::to_string(kind) + "/" + std::to_string(status->nStatus) + "/" + std::to_string(code));
      }
      // A failed log-in is the application's to ask for again (a lost session's
      // reconnection is the library's own), until the next one has started.
      if (kind == NWM_LOGIN_RESULT && code != 0) askLogin_ = true;
      if (kind == kLoginStarted) askLogin_ = false;
      // The callback that crosses the application's close (CrossTheClose).
      cross = role != "application" && std::exchange(crossing_, false);
      if (cross) crossedOn_ = role;
      changed_.notify_all();
    }
    if (cross) return CrossInside(role);
    // The main client closes the library from inside a callback, of whatever kind, and
    // sometimes opens it again right there.
    int closeOn = closeOn_.load();
    const bool chosen = closeOn >= 0 && CloseOnKinds()[static_cast<size_t>(closeOn)].matches(kind, code) &&
                        closeOn_.compare_exchange_strong(closeOn, -1);
    CloseInside(role, chosen || closeCountdown_.fetch_sub(1) == 1);
  }

  // A close inside a callback on the thread of `role`: the one arranged on it, or `close`.
  // The arranged one opens again right there; the rest when the round says so.
  void CloseInside(const std::string& role, bool close) {
    const auto found = std::find(Roles().begin(), Roles().end(), role);
    const unsigned bit = found == Roles().end() ? 0u : 1u << (found - Roles().begin());
    const bool arranged = bit != 0 && (closeOnRoles_.fetch_and(~bit) & bit) != 0;
    if (!arranged && !close) return;
    // Not while the test thread closes the copy to unload it: an open made here after its
    // close would bring the copy to life again, behind the application's back.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (unloading_) return;
      ++changingInside_;
    }
    struct Left {
      WirelaneStorm* storm;
      ~Left() {
        std::lock_guard<std::mutex> lock(storm->mutex_);
        --storm->changingInside_;
        storm->changed_.notify_all();
      }
    } left{this};
    CloseLibrary();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closedIn_[role];
    }
    if (arranged || openInside_) {
      OpenLibrary();
      std::lock_guard<std::mutex> lock(mutex_);
      ++openedIn_[role];
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      needsOpen_ = true;
      changed_.notify_all();
    }
  }

  // A close crossed by a callback's: the application closes while a callback on an engine
  // thread waits, and that callback closes too once the application's close has its turn
  // (the library is marked closed), so that it waits for the turn from inside a callback.
  // The application's close waits for nothing of that thread: one that takes more than half
  // its total then leaves a record that names no lock of the application's, and fails the
  // round. Only on the linked copy, whose closed mark the test can read. True once crossed.
  bool CrossTheClose() {
    if (engine_.library || !Settled()) return false;
    uint64_t crossed = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      crossedOn_.clear();
      crossed = crossed_;
      crossing_ = true;
    }
    if (AskRoom()) {
      WaitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return !crossing_;
          },
          std::chrono::seconds(10));
    }
    {
      // Taken by a callback, which waits for this close, or by none from now on.
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::exchange(crossing_, false)) return false;
    }
    CloseLibrary();
    const bool done = WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return crossed_ > crossed;
    });
    std::string on;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      on = crossedOn_;
    }
    std::cout << "a close crossed by a callback's close on the " << on << " thread"
              << (done ? "" : ": the callback's close never returned") << std::endl;
    return done && LoggedIn();
  }
  void CrossInside(const std::string& role) {
    for (const auto end = std::chrono::steady_clock::now() + kGuard;
         !NWO_IsApiClosed() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CloseInside(role, true);
    std::lock_guard<std::mutex> lock(mutex_);
    ++crossed_;
    changed_.notify_all();
  }

  // --- the location query (its callback of its own) ---
  void Locate() {
    const uint64_t serial = ++tagSerial_;
    NWOS_MaincontrolQuery query{};
    CopyWideFit(query.szAccount, u"alice@corp");
    CopyWideFit(query.szPassword, u"pa55");
    query.nValue = static_cast<int32_t>(serial);
    Call record;
    record.begun = begun_;
    record.ended = ended_;
    record.tag = {kLocated, std::to_string(serial)};
    // Counted before the call: its callback may come before the call returns.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      located_[record.tag.second] = record;
    }
    if (engine_.NWOA_RetrieveMaincontrol(&query, &WirelaneStorm::OnLocated, this) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      located_.erase(record.tag.second);
    }
  }
  static void WINAPI OnLocated(int32_t code, NWOS_MaincontrolQuery* query, NWOS_MainControlResult*, void* self) {
    auto* storm = static_cast<WirelaneStorm*>(self);
    std::optional<Serialised> serialised;
    if (storm->serialised_) serialised.emplace(*storm);
    {
      std::lock_guard<std::mutex> lock(storm->mutex_);
      ++storm->callbacksOn_["location query"];
      ++storm->results_[{kLocated, std::to_string(query ? query->nValue : -1)}];
      if (code != 0) ++storm->locatedFailed_;
      storm->changed_.notify_all();
    }
    storm->CloseInside("location query", false);
  }

  // Whether a callback's record is of the type with that table.
  static bool IsA(const void* record, const NWOS_VT* vt) {
    return record && static_cast<const NWOS_Header*>(record)->vt == vt;
  }

  // The writer's and the location query's bits among the roles (their places in Roles()).
  static constexpr unsigned kWriterBit = 1u << 1;
  static constexpr unsigned kLocationBit = 1u << 5;
  // The tag kind of a location query's callback (none of the engine's kinds).
  static constexpr int32_t kLocated = -1;

  // --- library changes ---
  // The test thread's unload, as the main client's window thread makes it: no callback opens
  // or closes the library from then on, and those doing so have ended.
  void BeginUnload() {
    std::unique_lock<std::mutex> lock(mutex_);
    unloading_ = true;
    if (!changed_.wait_for(lock, kGuard, [this] { return changingInside_ == 0; }))
      ADD_FAILURE() << "a close or open inside a callback never returned";
  }
  void EndUnload() {
    std::lock_guard<std::mutex> lock(mutex_);
    unloading_ = false;
  }
  void CloseLibrary() {
    Step("a close on the " + RoleOfThisThread() + " thread");
    ++begun_;
    engine_.NWOA_CloseAPI();
    ++ended_;
  }
  // What the application and the test did that may end a session or its connection, in
  // order, for a failure: what came after a lost message's taking.
  void Step(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(what));
  }
  // Whether the library was unloaded after the message was taken: a failure report that its
  // copy carried over to a next session that never came in that copy went with it.
  bool UnloadedAfter(const std::string& id) const {
    const auto at = stepsAt_.find(id);
    for (size_t step = at == stepsAt_.end() ? steps_.size() : at->second; step < steps_.size(); ++step)
      if (steps_[step] == "an unload") return true;
    return false;
  }
  std::string StepsAfter(const std::string& id) const {
    const auto at = stepsAt_.find(id);
    const size_t first = at == stepsAt_.end() ? steps_.size() : at->second;
    std::string text;
    for (size_t step = first; step < steps_.size() && step < first + 3; ++step)
      text += (text.empty() ? "" : ", then ") + steps_[step];
    return text.empty() ? "nothing" : text;
  }
  void OpenLibrary() {
    Step("an open");
    ++begun_;
    if (engine_.NWOA_OpenAPI(&info_, &WirelaneStorm::OnCallback, this) == 0) engine_.NWOA_StartLogin(0);
    ++ended_;
  }

  // --- the application's threads ---
  std::string NextTag(const char* prefix) { return prefix + std::to_string(++tagSerial_) + "@corp"; }

  // One tracked query: counted when the call took it; whether it did.
  bool Query(int32_t kind, const std::function<NWOA_RESULT(const WCHAR*)>& call, const char* prefix) {
    Call record;
    record.begun = begun_;
    record.ended = ended_;
    record.tag = {kind, NextTag(prefix)};
    const std::u16string wide = qv::Utf8ToUtf16(record.tag.second);
    if (call(wide.c_str()) != NWOA_RESULT_OK) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(record);
    return true;
  }
  // The three queries the storm asks, each tracked. A "lost-" signature query is never
  // answered (the server's rule): it ends by its time-out or with the connection.
  bool AskSign(const char* prefix) {
    return Query(SIGN_GETSIGN, [this](const WCHAR* tag) { return engine_.NWOA_GetUserSign(tag); }, prefix);
  }
  void AskStatus() {
    Query(GETUSERSTATUS, [this](const WCHAR* tag) { return engine_.NWOA_GetUserStatus(tag); }, "status-");
  }
  bool AskRoom() {
    return Query(GC_QUERYROOM, [this](const WCHAR* tag) { return engine_.NWOA_MUC_QueryRoom(tag); }, "room-");
  }

  // One chat message with an id of its own; taken ones are counted.
  bool SendChat(const std::string& body, const char* prefix) {
    const std::string id = prefix + std::to_string(++tagSerial_);
    // Read before the call: a change while it runs shows at the round's end.
    const uint64_t weather = SessionWeather();
    NWOS_SUC_MsgSendInfo* msg = NWOS_SUC_MsgSendInfo_New(1);
    msg->sessionmsg = NWO_str_dup_w(qv::Utf8ToUtf16(body).c_str());
    msg->to_jid = NWO_str_dup_w(u"bob@corp");
    CopyWideFit(msg->szMsgId, qv::Utf8ToUtf16(id));
    // Read before the call, as the weather: a close and an open both made while it runs would
    // otherwise look like none, though the message went to the object they retired.
    const std::pair<uint64_t, uint64_t> changes{begun_, ended_};
    size_t cuts = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cuts = cutEnded_.size();
    }
    // For a failure: whether the session stood when the message was handed over.
    const bool loggedIn = engine_.NWOA_IsAuthReady() == 1;
    const bool taken = engine_.NWOA_SUC_SendMsg(msg) == NWOA_RESULT_OK;
    NWOS_SUC_MsgSendInfo_Free(msg);
    std::lock_guard<std::mutex> lock(mutex_);
    (taken ? taken_ : refused_).insert(id);
    if (taken) {
      stepsAt_[id] = steps_.size();
      changesAt_[id] = changes;
      weatherAt_[id] = weather;
      cutsAt_[id] = cuts;
      takenIn_[id] = "taken in round " + std::to_string(round_) + (loggedIn ? ", logged in" : ", not logged in");
    }
    return taken;
  }

  // One room message with a client id of its own; taken ones are counted.
  void SendRoom() {
    const std::string id = "rm-" + std::to_string(++tagSerial_);
    NWOS_MUC_MsgSendInfo* msg = NWOS_MUC_MsgSendInfo_New(1);
    msg->body = NWO_str_dup_w(u"storm");
    CopyWideFit(msg->szRoomJid, u"r1@muc.corp");
    CopyWideFit(msg->szClientId, qv::Utf8ToUtf16(id));
    // Read before the call, as for a chat message; and the failure reports so far (a
    // room message's carries no id: any later one may be its).
    const uint64_t weather = SessionWeather();
    size_t failures = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failures = roomFailures_;
    }
    const bool taken = engine_.NWOA_MUC_SendMsg(msg) == NWOA_RESULT_OK;
    NWOS_MUC_MsgSendInfo_Free(msg);
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken) roomTaken_.insert(id);
    if (taken) rooms_[id] = {weather, failures};
  }

  // One status presence with a text of its own; taken ones are counted.
  void SetStatus(int32_t status) {
    const std::string text = "away-" + std::to_string(++tagSerial_);
    const uint64_t weather = SessionWeather();
    const bool taken = engine_.NWOA_SetUserStatus(status, qv::Utf8ToUtf16(text).c_str(), 0) == NWOA_RESULT_OK;
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken) presenceTaken_.insert(text);
    if (taken) presenceWeatherAt_[text] = weather;
  }

  // One upload; true (with its task id) when taken.
  bool Upload(std::u16string* taskId) {
    *taskId = qv::Utf8ToUtf16(NextTag("task-"));
    NWOS_FT_SendOneFile record{};
    CopyWideFit(record.szTaskId, *taskId);
    CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(file_.string()));
    CopyWideFit(record.szFileName, u"upload.bin");
    record.llFileSize = 4096;
    record.bFormType = 1;
    // Read before the call (as for a message): a close and an open both made while it runs
    // leave the upload with the object they retired, which reports nothing more.
    const std::pair<uint64_t, uint64_t> changes{begun_, ended_};
    if (engine_.NWOA_FS_NewTask(&record, 0) != NWOA_RESULT_OK) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    uploadsTaken_.insert(qv::Utf16ToUtf8(*taskId));
    changesAt_[qv::Utf16ToUtf8(*taskId)] = changes;
    return true;
  }

  // One item of each kind named (CheckedKinds()), taken by the test's thread. Past the
  // storm's time, once a round has ended logged in and nothing more disturbs it, this takes
  // what chance left unchecked: every item of a kind may have met a disturbed session.
  void TakeOneOfEach(const std::vector<std::string>& kinds) {
    for (const std::string& kind : kinds) {
      std::u16string taskId;
      if (kind == "chat message") SendChat("storm", "m-");
      if (kind == "room message") SendRoom();
      if (kind == "status presence") SetStatus(40);
      if (kind == "signature query") AskSign("sign-");
      if (kind == "presence query") AskStatus();
      if (kind == "room query") AskRoom();
      if (kind == "location query") Locate();
      if (kind == "upload") Upload(&taskId);
    }
  }

  void Caller(uint64_t seed, int operations) {
    std::mt19937_64 random(seed);
    std::vector<std::u16string> tasks;
    for (int i = 0; i < operations; ++i) {
      // Mostly the main client calls while logged in; the rest comes in whatever state the
      // session is (logging in, reconnecting, closed).
      if (random() % 5 != 0 && !WaitUntil([this] { return engine_.NWOA_IsAuthReady() == 1; }, kCallerPatience))
        engine_.NWOA_StartLogin(0);
      // The application's own location query, now and then.
      if (random() % 40 == 0) Locate();
      const uint64_t pick = random() % 100;
      if (pick < 14) {
        AskSign("sign-");
      } else if (pick < 18) {
        AskSign("lost-");
      } else if (pick < 36) {
        AskStatus();
      } else if (pick < 54) {
        AskRoom();
      } else if (pick < 64) {
        SendChat("storm", "m-");
      } else if (pick < 72) {
        SendRoom();
      } else if (pick < 80) {
        SetStatus(random() % 2 ? 40 : 30);
      } else if (pick < 88) {
        std::u16string taskId;
        if (Upload(&taskId)) tasks.push_back(taskId);
      } else if (pick < 94) {
        if (!tasks.empty()) engine_.NWOA_FT_StopTask(tasks[random() % tasks.size()].c_str(), 106);
      } else if (pick < 98) {
        Step(engine_.NWOA_IsAuthReady() == 1 ? "a log-in asked while logged in" : "a log-in asked");
        engine_.NWOA_StartLogin(0);
      } else if (pick < 99) {
        // The main client's log-out ends the object; it logs in again with a new one.
        Step("a log-out");
        engine_.NWOA_LogOut(0);
        CloseLibrary();
        OpenLibrary();
      } else if (serialised_) {
        // Closed from a thread of the application's own while it holds the lock its
        // callbacks take.
        const Serialised serialised(*this);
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
    for (const auto& [serial, call] : located_)
      if (call.begun == call.ended && call.begun == begun_ && results_[call.tag] == 0)
        missing.push_back("location query " + serial);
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

  // How many times each chat message (by its id), room message (by its client id) and
  // status presence (by its text) reached the server, over every session so far.
  struct Delivery {
    std::map<std::string, int> chats;
    // Of those, the times in a session that the test did not drop.
    std::map<std::string, int> chatsOutsideDrops;
    std::map<std::string, int> rooms;
    std::map<std::string, int> roomsOutsideDrops;
    std::map<std::string, int> presences;
  };
  Delivery Delivered() {
    Delivery delivered;
    std::set<size_t> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped = droppedSessions_;
    }
    for (size_t index = 0; index < xmpp_->SessionCount(); ++index) {
      const std::shared_ptr<testkit::xmpp::XmppSession> session = xmpp_->Session(index);
      if (!session) continue;
      for (const testkit::xmpp::Stanza& stanza : session->Received()) {
        if (stanza.name == "message" && stanza.Attr("type") == "chat") ++delivered.chats[stanza.Attr("id")];
        if (stanza.name == "message" && stanza.Attr("type") == "chat" && !dropped.count(index))
          ++delivered.chatsOutsideDrops[stanza.Attr("id")];
        if (stanza.name == "message" && stanza.Attr("type") == "groupchat") ++delivered.rooms[stanza.Attr("client_id")];
        if (stanza.name == "message" && stanza.Attr("type") == "groupchat" && !dropped.count(index))
          ++delivered.roomsOutsideDrops[stanza.Attr("client_id")];
        const testkit::xmpp::Stanza* status = stanza.name == "presence" ? stanza.Child("status") : nullptr;
        if (status && status->text.rfind("away-", 0) == 0) ++delivered.presences[status->text];
      }
    }
    return delivered;
  }

  // What has happened to the sessions so far, as one number that grows with each of: the
  // test's drops and stalls, the sessions the server saw begin and end, the library's closes
  // and opens. A chat message taken while it stays the same went into a session that is
  // still there: it reaches the server or is reported failed. One taken before a change may
  // have gone down with a lost connection, unseen by anyone (nothing acknowledges a chat
  // message).
  uint64_t SessionWeather() const {
    const size_t sessions = xmpp_->SessionCount();
    uint64_t ended = 0;
    for (size_t index = 0; index < sessions; ++index) {
      const std::shared_ptr<testkit::xmpp::XmppSession> session = xmpp_->Session(index);
      ended += session && !session->IsOpen();
    }
    return disturbances_ + begun_ + ended_ + sessions + ended;
  }

  // The test cuts the connections: a drop resets every open session (`drop`), a stall stops
  // reading them. A chat message written whole into such a connection, its bytes still unread
  // by the server, is gone, and the engine cannot know (nothing acknowledges a chat message):
  // each cut is kept with the library changes ended by then, so that a message neither
  // delivered nor reported is told apart when a cut came before any change begun after its
  // taking had ended (a close reports what its session still held). The sessions a drop
  // reset are kept too: one that read a send's stanzas and was reset before it answered
  // (over the HTTP binding) leaves the engine to send them again.
  void CutSessions(bool drop) {
    const size_t before = xmpp_->SessionCount();
    std::set<size_t> open;
    for (size_t index = 0; index < before; ++index) {
      const std::shared_ptr<testkit::xmpp::XmppSession> session = xmpp_->Session(index);
      if (session && session->IsOpen()) open.insert(index);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cutEnded_.push_back(ended_);
      steps_.push_back(drop ? "the test's drop" : "the test's stall");
    }
    if (!drop) return xmpp_->StallSessions();
    xmpp_->DropSessions();
    // A session that began as the drop did, and is no longer open, was reset by it too.
    for (size_t index = before; index < xmpp_->SessionCount(); ++index) {
      const std::shared_ptr<testkit::xmpp::XmppSession> session = xmpp_->Session(index);
      if (session && !session->IsOpen()) open.insert(index);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    droppedSessions_.insert(open.begin(), open.end());
  }
  // Whether a chat message taken with `cuts` cuts before it, and `begun` library changes begun,
  // may have been written into a connection that a cut then left unread (above).
  bool CutBeforeItsClose(size_t cuts, uint64_t begun) const {
    for (size_t cut = cuts; cut < cutEnded_.size(); ++cut)
      if (cutEnded_[cut] <= begun) return true;
    return false;
  }

  // What the library took while the sessions stayed as they are now, as "chat message: <id>",
  // "room message: <client id>" and "status presence: <text>", each with whether it has settled: a chat message
  // reached the server or was reported failed, a room message reached it or a failure report
  // (without ids) came after it was taken, a presence reached it.
  std::map<std::string, bool> TakenInThisWeather() {
    const uint64_t weather = SessionWeather();
    std::map<std::string, bool> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [id, at] : weatherAt_)
        if (at == weather) taken["chat message: " + id] = reported_.count(id) > 0;
      for (const auto& [id, at] : rooms_)
        if (at.first == weather) taken["room message: " + id] = roomFailures_ > at.second;
      for (const auto& [text, at] : presenceWeatherAt_)
        if (at == weather) taken["status presence: " + text] = false;
    }
    if (taken.empty()) return taken;
    const Delivery delivered = Delivered();
    for (auto& [item, settled] : taken) {
      const size_t colon = item.find(": ");
      const std::string kind = item.substr(0, colon);
      const std::string id = item.substr(colon + 2);
      const std::map<std::string, int>& reached = kind == "chat message"   ? delivered.chats
                                                  : kind == "room message" ? delivered.rooms
                                                                           : delivered.presences;
      settled = settled || reached.count(id) > 0;
    }
    return taken;
  }
  // Those of them that have not settled.
  std::vector<std::string> Unsettled() {
    std::vector<std::string> waiting;
    for (const auto& [item, settled] : TakenInThisWeather())
      if (!settled) waiting.push_back(item);
    return waiting;
  }

  // The uploads taken with no library change since that have not ended.
  std::vector<std::string> Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> running;
    for (const std::string& task : uploadsTaken_) {
      const auto at = changesAt_.find(task);
      if (unchanged_.count(task) || at == changesAt_.end()) continue;
      if (at->second.first == at->second.second && at->second.first == begun_ && !uploadEnds_.count(task))
        running.push_back(task);
    }
    return running;
  }
  // At a round's end: whether each message and upload it took saw no library change since.
  void Settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, at] : changesAt_) {
      if (unchanged_.count(id)) continue;
      unchanged_[id] = at.first == at.second && at.first == begun_ && begun_ == ended_;
      if (unchanged_[id] && uploadsTaken_.count(id) && !neverEnded_.count(id)) checked_.insert("upload: " + id);
    }
  }

  // The kinds of what the storm holds to exactly once; a run that checked none of a kind fails.
  static const std::vector<std::string>& CheckedKinds() {
    static const std::vector<std::string> kinds = {"chat message",   "room message", "status presence", "signature query",
                                                   "presence query", "room query",   "location query",  "upload"};
    return kinds;
  }
  static std::string QueryKind(int32_t kind) {
    return kind == SIGN_GETSIGN    ? "signature query"
           : kind == GETUSERSTATUS ? "presence query"
           : kind == GC_QUERYROOM  ? "room query"
                                   : "location query";
  }
  // Once every query has its callback: those that saw no library change were held to exactly one.
  void CheckQueries() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Call& call : calls_)
      if (call.begun == call.ended && call.begun == begun_ && results_[call.tag] > 0)
        checked_.insert(QueryKind(call.tag.first) + ": " + call.tag.second);
    for (const auto& [serial, call] : located_)
      if (call.begun == call.ended && call.begun == begun_ && results_[call.tag] > 0)
        checked_.insert("location query: " + serial);
  }
  // The kinds of which nothing was checked yet.
  std::vector<std::string> UncheckedKinds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> unchecked;
    for (const std::string& kind : CheckedKinds()) {
      const auto first = checked_.lower_bound(kind + ": ");
      if (first == checked_.end() || first->rfind(kind + ": ", 0) != 0) unchecked.push_back(kind);
    }
    return unchecked;
  }

  // The roles (bits) without a close and an open inside a callback on their thread yet.
  unsigned UncoveredRoles() {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned roles = 0;
    for (size_t index = 0; index < Roles().size(); ++index) {
      if (!RoleApplies(Roles()[index], GetParam().connectType)) continue;
      if (closedIn_[Roles()[index]] == 0 || openedIn_[Roles()[index]] == 0) roles |= 1u << index;
    }
    return roles;
  }

  // Whether a send has stalled yet: over a stream the send watch gave one up (a callback on
  // it); over the HTTP binding the server held a POST with stanzas in it, unread. A stall can
  // meet a session that a close inside a callback or a drop has just ended, and a quiet one
  // may hold only polls.
  bool SendStalled() {
    if (GetParam().connectType == CONNECT_HTTPS) return xmpp_->HeldHttpSends() > 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacksOn_["send watch"] > 0;
  }

  // The server stops reading (and answering) while something is pending, with or without
  // more sends than the way holds; the clock jumps past the limits until the engine has
  // given the connection up.
  void Stall(bool withSends) {
    // Stalled under a session, so that there is a send to stall.
    if (!LoggedIn()) return;
    uint64_t losses = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      losses = losses_;
    }
    journo::ClearRecent();
    // A session given up may be taken again before the test looks, without a report to the
    // application: a new session on the server tells it too.
    const size_t sessions = xmpp_->SessionCount();
    const size_t heldSends = xmpp_->HeldHttpSends();
    ++disturbances_;
    CutSessions(false);
    // Sent into the stalled session (over the HTTP binding its POST is held).
    AskSign("lost-");
    size_t taken = 0;
    if (withSends)
      for (size_t m = 0; m < kStalledMessages; ++m) taken += SendChat(std::string(kStalledMessageBytes, 's'), "big-");
    int jump = 0;
    bool lost = false;
    for (; jump < kStallJumps && !lost; ++jump) {
      // Something always pending for the thread that finds the loss to report (each query
      // times out after seven steps).
      if (jump % 3 == 2) AskSign("lost-");
      StormClock::Jump(kStallStepMs);
      lost = WaitUntil(
          [&] {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (losses_ != losses || needsOpen_) return true;
            }
            return engine_.NWOA_IsAuthReady() != 1 || xmpp_->SessionCount() != sessions;
          },
          std::chrono::seconds(1));
    }
    std::cout << "stall" << (withSends ? " with " + std::to_string(taken) + " big messages taken" : "")
              << (lost ? ": lost after " : ": not lost after ") << jump << " jumps"
              << (journo::Contains("send made no progress") ? ", a send stalled" : "")
              << (xmpp_->HeldHttpSends() > heldSends ? ", a send held unread" : "")
              << (journo::Contains("ping timeout") ? ", a keep-alive unanswered" : "") << std::endl;
    // Not an error by itself (a session can be taken again unseen), but worth the log.
    if (!lost) std::cout << "the library's last lines:" << RecentLog() << std::endl;
  }

  // Logged in on the session the server holds open last: no loss from before (a drop of the
  // round, a stall's end) is still on its way to the engine, which would take the session,
  // and what is pending in it, from under what comes next. A loss the engine has not seen
  // yet leaves it logged in for a moment.
  bool Settled() {
    for (int looks = 0; looks < 10; ++looks) {
      if (!LoggedIn()) return false;
      const bool stands = WaitUntil(
          [&] {
            const size_t sessions = xmpp_->SessionCount();
            const std::shared_ptr<testkit::xmpp::XmppSession> last =
                sessions > 0 ? xmpp_->Session(sessions - 1) : nullptr;
            return last && last->IsOpen() && !last->Jid().empty() && engine_.NWOA_IsAuthReady() == 1;
          },
          std::chrono::seconds(5));
      if (stands) return true;
    }
    return false;
  }

  // Makes the next callback on the thread of `role` come, with a close and an open inside it,
  // by what brings one there and nothing else, once the round's callers have ended: chance
  // brings most of them in passing, and a loaded machine may bring one of them in no round.
  // A thread's own weather: an answer (the receive thread; over the HTTP binding the poll);
  // a request's time limit passed by the clock (the time-out thread); a location query; a
  // stall with sends (the send watch); no network, with a request pending that the end fails
  // on the thread that sees it (the writer of TCP and WebSocket, the keep-alive thread of the
  // HTTP binding), and whose offline report comes on a task (the task thread); over the HTTP
  // binding, a session ended at the server with its polls held until released and a query
  // sent after it, so that the writer's POST meets the end first (its poll would otherwise
  // report the loss, and a hold of a set time can run out first on a loaded machine).
  // Each attempt arranges the close on that one thread only, so that a close elsewhere does
  // not retire the object before the callback comes. True once the close and the open came.
  bool Bring(const std::string& role) {
    const auto found = std::find(Roles().begin(), Roles().end(), role);
    const unsigned bit = 1u << (found - Roles().begin());
    const bool http = GetParam().connectType == CONNECT_HTTPS;
    for (int attempt = 1; attempt <= kBringAttempts; ++attempt) {
      if (!Settled()) return false;
      int callbacks = 0;
      int closed = 0;
      int opened = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks = callbacksOn_[role];
        closed = closedIn_[role];
        opened = openedIn_[role];
      }
      const auto arrived = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return callbacksOn_[role] > callbacks;
      };
      closeOnRoles_ = bit;
      ++disturbances_;
      journo::ClearRecent();
      // What each thread's callback needs pending: a query the engine took.
      bool asked = true;
      if (role == "receive") {
        if ((asked = AskRoom())) WaitUntil(arrived, kLoginGuard);
      } else if (role == "time-out") {
        if ((asked = AskSign("lost-"))) {
          StormClock::Jump(kPastRequestLimitMs);
          WaitUntil(arrived, kLoginGuard);
        }
      } else if (role == "location query") {
        // A close cancels the queries under way: asked again until one calls back.
        for (int tries = 0; tries < 20 && !arrived(); ++tries) {
          Locate();
          WaitUntil(arrived, std::chrono::seconds(2));
        }
      } else if (role == "send watch") {
        Stall(true);
      } else if (role == "writer" && http) {
        xmpp_->HoldEndedHttpPolls(true, true);
        CutSessions(true);
        asked = AskSign("sign-");
        if (asked) WaitUntil(arrived, kLoginGuard);
        xmpp_->HoldEndedHttpPolls(false);
      } else if ((asked = AskSign("lost-"))) {
        // The writer, the keep-alive thread, the task.
        Step("no network");
        engine_.NWOA_SetInternetReachability(0);
        WaitUntil(arrived, kLoginGuard);
        engine_.NWOA_SetInternetReachability(1);
      }
      // The callback comes within moments of what brings it (a send watch's may come just
      // after the stall saw the loss).
      if (asked) WaitUntil(arrived, std::chrono::seconds(10));
      const bool came = arrived();
      const bool covered = came && WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return closedIn_[role] > closed && openedIn_[role] > opened;
      });
      closeOnRoles_ = 0;
      std::cout << "the " << role << " thread's callback, brought: "
                << (covered ? "closed and opened inside"
                    : came  ? "came, no close and open inside"
                    : asked ? "did not come"
                            : "its query was not taken")
                << " (attempt " << attempt << ")" << (covered ? "" : "; the library's last lines:" + RecentLog())
                << std::endl;
      if (covered) return true;
    }
    return false;
  }
  static constexpr int kBringAttempts = 3;

  // Whether the copy the operations are bound to, closed, has released every network object
  // it retired. The linked copy says how many are left; a loaded one is asked by a close of
  // its own, which sweeps them and logs those that outlast its wait.
  bool RetiredReleased() {
    if (!engine_.library) {
      engine_.NWOA_IsAuthReady();
      return CNetworkProcMgr::Instance()->RetiredCount() == 0;
    }
    journo::ClearRecent();
    engine_.NWOA_CloseAPI();
    return !journo::Contains("Invalid network object");
  }

  // Loads a new copy of the library and binds the operations to it.
  bool LoadCopy() {
    return engine_.Load(environment_.Folder() / ("libWirelane-" + std::to_string(++copies_) + ".so"));
  }

  // The library's last log lines, for a failure: enough to show what its threads did since
  // the last lost connection, and whether anything ran after it.
  static std::string RecentLog() {
    const std::vector<journo::Line> lines = journo::RecentLines();
    std::string text;
    // The network adapters' look logs a line at each pass of the writer: left out.
    size_t kept = 0;
    for (size_t i = lines.size(); i > 0 && kept < 200; --i) {
      if (lines[i - 1].text.find("Unsupport Adapter type") != std::string::npos) continue;
      text.insert(0, "\n  " + lines[i - 1].text);
      ++kept;
    }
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
  // Under mutex_: the test thread unloads the copy; closes and opens inside callbacks under way.
  bool unloading_ = false;
  int changingInside_ = 0;
  std::atomic<bool> serialised_{false};
  // Under mutex_: the next callback on an engine thread crosses the application's close
  // (CrossTheClose); on which thread the last one came, and the crossed closes that returned.
  bool crossing_ = false;
  std::string crossedOn_;
  uint64_t crossed_ = 0;
  std::recursive_mutex application_;
  // The threads waiting for application_ (Serialised), each with how many times.
  std::mutex lockWaitersMutex_;
  std::map<std::thread::id, int> lockWaiters_;
  // The thread that holds the application's lock now (none: the default id), and how deep.
  std::thread::id lockHolder_;
  int lockDepth_ = 0;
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
  size_t failedReports_ = 0;
  std::set<std::string> roomTaken_;
  std::set<std::string> presenceTaken_;
  std::set<std::string> uploadsTaken_;
  std::set<std::string> neverEnded_;
  // The library changes (closes, opens) begun and ended when a message or upload was taken,
  // and those in force when its round was checked: exactly once when none came between.
  std::map<std::string, std::pair<uint64_t, uint64_t>> changesAt_;
  std::map<std::string, bool> unchanged_;
  // The library changes ended at each cut of the test (CutSessions), in order; the cuts made
  // before each chat message was taken; the sessions a drop reset, by their index.
  std::vector<uint64_t> cutEnded_;
  std::map<std::string, size_t> cutsAt_;
  std::set<size_t> droppedSessions_;
  // Where each chat message was taken, for a failure: its round, and whether logged in; and
  // the steps made before it (Step).
  std::map<std::string, std::string> takenIn_;
  std::map<std::string, size_t> stepsAt_;
  std::vector<std::string> steps_;
  std::atomic<int> round_{0};
  // Each chat message's SessionWeather() when it was taken.
  std::map<std::string, uint64_t> weatherAt_;
  // Each room message's SessionWeather() and failure reports without ids when it was taken.
  std::map<std::string, std::pair<uint64_t, size_t>> rooms_;
  size_t roomFailures_ = 0;
  // Each status presence's SessionWeather() when it was taken.
  std::map<std::string, uint64_t> presenceWeatherAt_;
  std::atomic<uint64_t> disturbances_{0};
  // What was held to exactly once, as "<kind>: <id>" (CheckedKinds()): chat messages, room
  // messages and presences whose sessions stood from their taking to their round's end; the
  // queries and uploads that saw no library change until their round's end.
  std::set<std::string> checked_;
  std::map<std::string, Call> located_;
  size_t locatedFailed_ = 0;
  // Callbacks, closes and opens inside callbacks, by the thread's role.
  std::map<std::string, int> callbacksOn_;
  std::map<std::string, std::set<int32_t>> kindsOn_;
  std::map<std::string, int> transferReports_;
  std::map<std::string, int> closedIn_;
  std::map<std::string, int> openedIn_;
  uint64_t losses_ = 0;
  // Unloads after which the copy was no longer mapped.
  int unmapped_ = 0;
  int copies_ = 0;
  // The roles (bits, in the order of Roles()) whose next callback closes and opens inside.
  std::atomic<unsigned> closeOnRoles_{0};
  // Each upload's last reports, as "kind/status/code".
  std::map<std::string, std::vector<std::string>> uploadEnds_;
  // Each upload's reports, as "thread:kind/status/code".
  std::map<std::string, std::vector<std::string>> uploadReports_;
};

// What the server and the clock do to a round, after so many of its calls.
// A stall with sends leaves the writer inside a send (the send watch gives the connection up);
// a quiet one leaves the keep-alive unanswered (the writer gives it up; over the HTTP binding
// the keep-alive thread, while the writer's POST waits for its answer).
enum class Disturbance { kDrop, kStall, kQuietStall, kTimeJump };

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
  // Every storm crosses a close by a callback's at least once, before its rounds (the linked
  // copy is bound then); its record, should it take one, is judged with round 0's.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (CrossTheClose()) break;

  copies_ = 0;
  constexpr int kCallers = 4;
  constexpr int kOperations = 40;
  // The rounds past the storm's time that arrange what is still missing make fewer calls.
  constexpr int kCoverageOperations = 10;
  int round = 0;
  // Past the storm's time only while something is still missing (a thread's close, a stalled
  // send, a kind with nothing checked), a few rounds, however many the storm's time held.
  constexpr int kCoverageRounds = 12;
  int coverageRounds = 0;
  // A round starts in the storm's time only when it would end in it, were it as long as the
  // longest so far (a round whose callbacks are serialised waits seconds for the closes).
  std::chrono::steady_clock::duration longestRound{};
  bool inTime = true;
  for (; (inTime = inTime && storm.More(round, longestRound)) ||
         ((UncoveredRoles() != 0 || !SendStalled() || !UncheckedKinds().empty()) && coverageRounds++ < kCoverageRounds);
       ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(storm.seed));
    round_ = round;
    const auto roundStarted = std::chrono::steady_clock::now();
    const int operations = inTime ? kOperations : kCoverageOperations;
    openInside_ = random() % 2 == 0;
    // The rounds past the storm's time serialise nothing: they are there for what is missing.
    serialised_ = random() % 4 == 0 && inTime;
    const bool unload = random() % 4 == 0;
    closeCountdown_ = random() % 3 == 0 ? static_cast<int>(1 + random() % 60) : 0;
    closeOn_ = random() % 3 == 0 ? static_cast<int>(random() % CloseOnKinds().size()) : -1;
    std::vector<Event> events;
    // A close and an open inside a callback on the thread of a role not covered yet, and the
    // weather that brings a callback there.
    const unsigned roles = UncoveredRoles();
    closeOnRoles_ = roles;
    // Over the HTTP binding a drop is met by the poll first (refused at once, and again),
    // by the writer only if a send of its falls in those moments: until the writer has had
    // its close, the server refuses an ended session's polls only after their hold (1 s),
    // and the test thread asks a query after each drop.
    const bool writerOverHttp = GetParam().connectType == CONNECT_HTTPS && (roles & kWriterBit) != 0;
    xmpp_->HoldEndedHttpPolls(writerOverHttp);
    std::set<Disturbance> arranged;
    for (size_t index = 0; index < Roles().size(); ++index) {
      if ((roles & (1u << index)) == 0) continue;
      const std::string& name = Roles()[index];
      const bool http = GetParam().connectType == CONNECT_HTTPS;
      arranged.insert(name == "send watch"          ? Disturbance::kStall
                      : name == "keep-alive"        ? Disturbance::kQuietStall
                      : name == "writer" && !http   ? Disturbance::kQuietStall
                      : name == "time-out"          ? Disturbance::kTimeJump
                                                    : Disturbance::kDrop);
      if (name == "location query") Locate();
    }
    // Every transport stalls a send at least once, in its first round, and again while no
    // stall has held one.
    if (round == 0 || !SendStalled()) arranged.insert(Disturbance::kStall);
    for (const Disturbance what : arranged) events.push_back({random() % (kCallers * operations / 2), what, 0});
    for (int d = 0, count = static_cast<int>(1 + random() % 3); d < count; ++d) {
      const uint64_t pick = random() % 8;
      const Disturbance what = pick < 5 ? Disturbance::kDrop : pick < 6 ? Disturbance::kStall : Disturbance::kTimeJump;
      const Event event{random() % (kCallers * operations), what,
                        random() % 3 == 0 ? static_cast<int>(1 + random() % 2) : 0};
      // The rounds past the storm's time bring only the weather arranged for what is missing
      // (a stall's megabytes take long under the sanitizers, and are sent again after it).
      if (inTime) events.push_back(event);
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.after < b.after; });
    uint64_t start = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start = made_;
    }

    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) callers.emplace_back([this, seed = random(), operations] { Caller(seed, operations); });
    // The test thread plays the server's network and the main client's window thread, which
    // opens the library again after a callback closed it.
    size_t next = 0;
    auto nextLocate = std::chrono::steady_clock::now();
    const uint64_t end = start + kCallers * operations;
    while (true) {
      bool open = false;
      bool disturb = false;
      bool done = false;
      bool ask = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool locating = (closeOnRoles_.load() & kLocationBit) != 0;
        const bool woken = changed_.wait_for(lock, locating ? std::chrono::milliseconds(300) : kGuard, [&] {
          if (locating && std::chrono::steady_clock::now() >= nextLocate) return true;
          return needsOpen_ || askLogin_ || made_ >= end ||
                 (next < events.size() && made_ - start >= events[next].after);
        });
        // A caller stuck inside the library: said before the join hangs.
        if (!woken && !locating) {
          ADD_FAILURE() << "the application's threads made no call for a minute";
          break;
        }
        open = std::exchange(needsOpen_, false);
        ask = askLogin_;
        disturb = next < events.size() && made_ - start >= events[next].after;
        done = made_ >= end;
      }
      if (open) OpenLibrary();
      // The location query's close is arranged until one of its callbacks came while the
      // library stayed open (a close cancels the queries under way).
      if ((closeOnRoles_.load() & kLocationBit) != 0 && std::chrono::steady_clock::now() >= nextLocate) {
        Locate();
        nextLocate = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      }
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
            ++disturbances_;
            CutSessions(true);
            if (writerOverHttp) AskSign("sign-");
            break;
          case Disturbance::kStall:
          case Disturbance::kQuietStall:
            Stall(event.what == Disturbance::kStall);
            break;
          case Disturbance::kTimeJump:
            // Something is pending, under a session, for the time-out thread to report.
            if (LoggedIn()) AskSign("lost-");
            StormClock::Jump(kPastRequestLimitMs);
            break;
        }
      }
      if (done && !open && !disturb) break;
    }
    // Where a slow round spent its time: each step of its end that took more than 5 s.
    auto phaseStart = roundStarted;
    const auto phase = [&](const char* what) {
      const auto now = std::chrono::steady_clock::now();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - phaseStart).count();
      if (took > 5000) std::cout << "round " << round << ": " << what << " took " << took << " ms" << std::endl;
      phaseStart = now;
    };
    phase("the calls and the disturbances");
    for (std::thread& caller : callers) caller.join();
    phase("the application's last calls");
    xmpp_->RefuseNext(0);
    xmpp_->HoldEndedHttpPolls(false);
    closeCountdown_ = 0;
    closeOn_ = -1;

    // The round ends logged in; a last drop completes what is still pending.
    ASSERT_TRUE(LoggedIn()) << RecentLog();
    phase("the log-in");
    // What chance left out of the round, made to happen: each thread's callback still missing,
    // and a stalled send.
    for (size_t index = 0; index < Roles().size(); ++index)
      if ((UncoveredRoles() & (1u << index)) != 0) Bring(Roles()[index]);
    if (!SendStalled()) Stall(true);
    ASSERT_TRUE(LoggedIn()) << RecentLog();
    phase("the callbacks brought");
    if (const std::vector<std::string> unchecked = inTime ? std::vector<std::string>{} : UncheckedKinds();
        !unchecked.empty()) {
      std::string kinds;
      for (const std::string& kind : unchecked) kinds += (kinds.empty() ? "" : ", ") + kind;
      std::cout << "round " << round << ": one of each kind still unchecked, taken at its end: " << kinds << std::endl;
      TakeOneOfEach(unchecked);
    }
    // Before it: the chat messages, room messages and presences taken while nothing happened
    // to the sessions reach the server (or the messages are reported failed).
    const bool settled = WaitUntil([&] { return Unsettled().empty(); }, std::chrono::seconds(30));
    phase("the messages' and presences' delivery or report");
    {
      const std::map<std::string, bool> checked = TakenInThisWeather();
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [item, ok] : checked) checked_.insert(item);
    }
    EXPECT_TRUE(settled) << [&] {
      std::string text = "taken with no drop, stall, session's end or library change since, and neither "
                         "delivered nor reported failed:";
      for (const std::string& item : Unsettled()) text += " " + item;
      return text + RecentLog();
    }();
    ++disturbances_;
    CutSessions(true);
    // A query owes its callback within its time limit, not within the test's guard: one still
    // pending after a while has its limit passed by a jump of the clock (counted and printed).
    phaseStart = std::chrono::steady_clock::now();
    bool completed = WaitUntil([&] { return Missing().empty(); }, std::chrono::seconds(30));
    phase("the queries' callbacks");
    if (!completed) {
      std::cout << "round " << round << ": " << Missing().size()
                << " queries pending 30 s after the round's last drop; the clock jumps past their limit" << std::endl;
      StormClock::Jump(kPastRequestLimitMs);
      completed = WaitUntil([&] { return Missing().empty(); });
    }
    ASSERT_TRUE(completed) << [&] {
      std::string text = "queries never completed:";
      for (const std::string& name : Missing()) text += " " + name;
      return text + RecentLog();
    }();
    CheckQueries();
    ASSERT_TRUE(LoggedIn()) << RecentLog();
    // The application stops the uploads still under way: each ends once, stopped if not before.
    // A stop is refused while no session is authenticated (a reconnection under way); the
    // application asks again once logged in.
    std::map<std::string, int> refusals;
    for (const std::string& task : Running()) {
      while (engine_.NWOA_FT_StopTask(qv::Utf8ToUtf16(task).c_str(), 106) != NWOA_RESULT_OK && refusals[task] < 5) {
        ++refusals[task];
        std::cout << "round " << round << ": the stop of " << task << " was refused; asked again once logged in"
                  << std::endl;
        ASSERT_TRUE(LoggedIn()) << RecentLog();
      }
    }
    // The stop's answer comes on the task's thread, which a serialised callback may hold for
    // a while.
    phase("the log-in after the last drop, and the uploads' stops");
    const bool uploadsEnded = WaitUntil([&] { return Running().empty(); }, std::chrono::seconds(30));
    phase("the uploads' ends");
    if (!uploadsEnded) {
      const std::vector<std::string> left = Running();
      std::string names;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& task : left) {
          names += " " + task + " (stop refused " + std::to_string(refusals[task]) + " times; reports:";
          for (const std::string& report : uploadReports_[task]) names += " " + report;
          names += ")";
        }
      }
      ADD_FAILURE() << "round " << round << ": uploads that never ended, not even 30 s after their stop:" << names
                    << ", seed " << storm.seed << RecentLog();
      std::lock_guard<std::mutex> lock(mutex_);
      neverEnded_.insert(left.begin(), left.end());
    }
    Settle();
    closeOnRoles_ = 0;

    std::string weather;
    for (const Event& event : events)
      weather += event.what == Disturbance::kDrop         ? " drop"
                 : event.what == Disturbance::kStall      ? " stall"
                 : event.what == Disturbance::kQuietStall ? " quiet-stall"
                                                          : " time-jump";
    if (serialised_) weather += " serialised";
    if (unload) weather += " unload";
    std::cout << "round " << round << " (" << (weather.empty() ? "calm" : weather.substr(1)) << ") done after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - storm.started)
                     .count()
              << " ms" << std::endl;

    // The main client unloads the library right after closing it, and loads it again.
    if (unload) {
      BeginUnload();
      CloseLibrary();
      Step("an unload");
      if (engine_.Unload()) ++unmapped_;
      EndUnload();
      ASSERT_TRUE(LoadCopy()) << engine_.error;
      OpenLibrary();
      ASSERT_TRUE(LoggedIn()) << RecentLog();
    }
    // The closes that went on for more than half their total while a callback waited for the
    // turn: each is judged by its own record. One held up by the application's own lock (a
    // serialised round's callbacks waiting for it, whichever of its threads holds it) is
    // printed. So is one none of whose waits ran out: every wait of an ending call goes through
    // the wait helper, which names in the record each one that runs out, so such a close waited
    // out no bound; it was slow (a loaded machine's), never held by a thread behind its turn.
    // Anything else it waited for fails the round.
    for (const CEndingCallThatRanLong& record : NetTakeEndingCallsThatRanLong()) {
      if (HeldByTheApplication(record)) {
        std::cout << "round " << round << " (held by the application's lock): " << testing::DescribeEndingCall(record)
                  << std::endl;
      } else if (record.waitedFor.empty()) {
        std::cout << "round " << round << " (slow, no wait ran out): " << testing::DescribeEndingCall(record)
                  << std::endl;
      } else {
        ADD_FAILURE() << "round " << round << ": an ending call waited out more than half its total for a "
                      << "callback behind its turn: " << testing::DescribeEndingCall(record) << ", seed "
                      << storm.seed;
      }
    }
    longestRound = std::max(longestRound, std::chrono::steady_clock::now() - roundStarted);
  }

  BeginUnload();
  CloseLibrary();
  // Every network object the copy closed last retired goes, at the sweep of a later call
  // once its threads have ended (a long poll of the HTTP binding ends within the server's
  // hold): read before the copy is unloaded. The linked copy too, if an unload round
  // retired it before.
  const bool loadedCopy = engine_.library != nullptr;
  const bool released = WaitUntil([&] { return RetiredReleased(); });
  EXPECT_TRUE(released) << "a retired network object of the " << (loadedCopy ? "loaded" : "linked")
                        << " copy closed last was never released, seed " << storm.seed << RecentLog();
  if (engine_.Unload()) ++unmapped_;
  EndUnload();
  if (loadedCopy) {
    EXPECT_TRUE(WaitUntil([&] { return RetiredReleased(); }))
        << "a retired network object of the linked copy was never released, seed " << storm.seed << RecentLog();
  }
  // A copy that no close inside a callback pinned unloads for good: logged in, a query
  // answered and a session dropped under it, then closed and unloaded, it is no longer
  // mapped (nothing of it runs, nothing it retired is left to run).
  bool unmappedLast = false;
  std::string lastLines;
  journo::ClearRecent();
  const std::set<std::string> mappedBefore = testkit::MappedFiles();
  if (LoadCopy()) {
    OpenLibrary();
    EXPECT_TRUE(LoggedIn()) << RecentLog();
    AskRoom();
    Locate();
    CutSessions(true);
    EXPECT_TRUE(WaitUntil([&] { return Missing().empty(); })) << RecentLog();
    EXPECT_TRUE(LoggedIn()) << RecentLog();
    BeginUnload();
    CloseLibrary();
    unmappedLast = engine_.Unload(std::chrono::seconds(20));
    if (unmappedLast) ++unmapped_;
    if (!unmappedLast) {
      // What the copy's time left mapped besides itself (a library it loaded that uses its
      // symbols keeps it), the threads left, and the copy's last lines.
      std::string added;
      for (const std::string& file : testkit::MappedFiles())
        if (!mappedBefore.count(file)) added += " " + file;
      lastLines = "; mapped since its load:" + added + "; the process's threads: " + testkit::ThreadNames() +
                  "; its last lines:" + RecentLog();
    }
    EndUnload();
  } else {
    lastLines = "; " + engine_.error;
  }

  const Delivery delivered = Delivered();
  const std::vector<std::string> unchecked = UncheckedKinds();
  std::set<std::string> acknowledged;
  for (const std::string& text : journo::TakeKept("acknowledged")) {
    constexpr std::string_view kHead = "message ";
    const size_t end = text.find(' ', kHead.size());
    if (text.rfind(kHead, 0) == 0 && end != std::string::npos)
      acknowledged.insert(text.substr(kHead.size(), end - kHead.size()));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::string checkedByKind;
  for (const std::string& kind : CheckedKinds()) {
    size_t count = 0;
    for (auto at = checked_.lower_bound(kind + ": "); at != checked_.end() && at->rfind(kind + ": ", 0) == 0; ++at)
      ++count;
    checkedByKind += ", " + kind + " " + std::to_string(count);
  }
  size_t answered = 0;
  for (const auto& entry : results_) answered += entry.second > 0;
  size_t failed = 0;
  for (const auto& entry : reported_) failed += entry.second > 0;
  std::string byThread;
  for (const auto& [role, count] : callbacksOn_)
    byThread += ", " + role + " " + std::to_string(count) + "/" + std::to_string(closedIn_[role]) + "/" +
                std::to_string(openedIn_[role]);
  std::cout << "storm: " << round << " rounds (QV_STORM_ROUNDS=" << round << " QV_STORM_SEED=" << storm.seed
            << " replays it), " << made_ << " calls, " << calls_.size() << " queries taken, " << answered
            << " answered, " << located_.size() << " location queries (" << locatedFailed_ << " failed), "
            << taken_.size() << " messages taken, " << delivered.chats.size() << " delivered, " << failed
            << " reported failed, "
            << roomTaken_.size() << " room messages taken, " << delivered.rooms.size()
            << " delivered, " << presenceTaken_.size() << " presences taken, " << delivered.presences.size()
            << " delivered, " << uploadsTaken_.size() << " uploads taken, " << uploadEnds_.size() << " ended, "
            << begun_ << " opens and closes, " << copies_ << " copies loaded, " << unmapped_ << " unmapped, "
            << xmpp_->HeldHttpSends() << " HTTP sends and " << xmpp_->HeldHttpPolls() << " polls held, "
            << xmpp_->SessionCount() << " sessions"
            << std::endl;
  std::cout << "storm: callbacks/closes/opens inside them by thread" << byThread << std::endl;
  std::cout << "storm: held to exactly once" << checkedByKind << std::endl;
  std::string kinds;
  for (const auto& [role, set] : kindsOn_) {
    kinds += "\n  " + role + ":";
    for (const int32_t kind : set) kinds += " " + std::to_string(kind);
  }
  for (const auto& [report, count] : transferReports_) kinds += "\n  transfer " + report + " x" + std::to_string(count);
  std::cout << "storm: kinds by thread" << kinds << std::endl;

  // What every storm must have done; a run that missed any of it fails, naming it.
  std::vector<std::string> misses;
  const bool http = GetParam().connectType == CONNECT_HTTPS;
  for (const std::string& role : Roles()) {
    if (!RoleApplies(role, GetParam().connectType)) continue;
    if (closedIn_[role] == 0) misses.push_back("no close inside a callback on the " + role + " thread");
    if (openedIn_[role] == 0) misses.push_back("no open inside a callback on the " + role + " thread");
  }
  if (http ? xmpp_->HeldHttpSends() == 0 : callbacksOn_["send watch"] == 0)
    misses.push_back(http ? "no send held unread" : "no send stalled");
  if (callbacksOn_["time-out"] == 0) misses.push_back("no request timed out");
  if (crossed_ == 0) misses.push_back("no close crossed by a callback's close");
  for (const std::string& kind : unchecked) misses.push_back("no " + kind + " held to exactly once");
  if (!unmappedLast)
    misses.push_back(std::string(engine_.error.empty() ? "the last unload left the library mapped"
                                                       : "the last copy was not loaded") +
                     (journo::Contains("outlived the close") ? " (its close pinned it)" : "") +
                     lastLines);
  std::string missed;
  for (const std::string& miss : misses) missed += "\n  " + miss;
  EXPECT_TRUE(misses.empty()) << "the storm missed:" << missed << "\nseed " << storm.seed;

  // Every call exactly once.
  for (const auto& [tag, count] : results_)
    EXPECT_LE(count, 1) << tag.first << ":" << tag.second << ", seed " << storm.seed;
  for (const auto& [id, count] : reported_) {
    // Room messages carry no id of the application's.
    if (id.empty()) continue;
    EXPECT_EQ(taken_.count(id), 1u) << "message " << id << " reported failed but never taken, seed " << storm.seed;
  }
  for (const auto& [id, count] : delivered.chats) {
    if (id.rfind("m-", 0) != 0 && id.rfind("big-", 0) != 0) continue;
    EXPECT_EQ(taken_.count(id), 1u) << "message " << id << " delivered but never taken, seed " << storm.seed;
  }
  // Every chat message the library took is delivered or reported failed, exactly once. The
  // one exception over each kind of transport is what the engine cannot know, counted apart
  // and printed: over a stream, a message neither delivered nor reported that was taken
  // before its connection ended, by the test's cut (a drop or a stall) or by the engine's own
  // close of it (a close, an open, a log-out, a log-in asked while logged in), and whose
  // bytes the server's system acknowledged (the engine's record says so): nothing says
  // whether the server read them before the end; over a stream too, one delivered and then
  // sent again or reported after such an end, which the server's system never acknowledged
  // (a message it did not acknowledge is sent again or reported); over any, a message
  // delivered again or reported failed after a copy reached a session that the test's drop
  // reset (its stanzas read, their acknowledgement or answer lost), even one whose own
  // session stood: the drop ends the connection, not the session; and over any, a message whose
  // library copy was unloaded after its taking, neither delivered nor reported: a report
  // carried over to the copy's next session goes with the copy (docs/CLOSE.md, what the
  // contract does not promise). A message whose session stood
  // until its round's end (checked_), and every message over the HTTP binding, whose writer
  // knows from the answer whether the server took it, have no other exception for a loss:
  // only the unloaded copy's.
  const bool stream = GetParam().connectType != CONNECT_HTTPS;
  std::vector<std::string> unknowable;
  std::vector<std::string> closedUnread;
  std::vector<std::string> carriedAway;
  std::vector<std::string> resent;
  std::vector<std::string> readUnacknowledged;
  for (const std::string& id : taken_) {
    const auto reached = delivered.chats.find(id);
    const auto outside = delivered.chatsOutsideDrops.find(id);
    const auto reported = reported_.find(id);
    const int arrived = reached == delivered.chats.end() ? 0 : reached->second;
    const int arrivedOutside = outside == delivered.chatsOutsideDrops.end() ? 0 : outside->second;
    const int failures = reported == reported_.end() ? 0 : reported->second;
    const int times = arrived + failures;
    const bool strict = checked_.count("chat message: " + id) > 0;
    const auto cuts = cutsAt_.find(id);
    const auto changes = changesAt_.find(id);
    const bool cut = cuts != cutsAt_.end() && changes != changesAt_.end() &&
                     CutBeforeItsClose(cuts->second, changes->second.first);
    if (times == 1) continue;
    const bool ended = StepsAfter(id) != "nothing";
    if (!strict && times == 0 && stream && (cut || ended) && acknowledged.count(id) > 0) {
      (cut ? unknowable : closedUnread).push_back(id);
      continue;
    }
    if (!strict && times == 0 && UnloadedAfter(id)) {
      carriedAway.push_back(id);
      continue;
    }
    // Whatever the message's session: the drop is of its connection.
    if (times > 1 && arrived > arrivedOutside && arrivedOutside + failures <= 1) {
      resent.push_back(id);
      continue;
    }
    // Read by the server, whose system never acknowledged it before the connection ended: a
    // peer that closes with bytes of ours unread resets instead of acknowledging, and an end
    // the engine makes at once (a log-in asked during a log-out) does not wait for it.
    if (!strict && stream && ended && times == 2 && arrived >= 1 && acknowledged.count(id) == 0) {
      readUnacknowledged.push_back(id);
      continue;
    }
    ADD_FAILURE() << "message " << id << (times == 0 ? " lost" : " more than once") << " (" << takenIn_[id]
                  << "): delivered " << arrived
                  << " times (" << arrived - arrivedOutside << " in sessions the test dropped), reported failed "
                  << failures << " times; "
                  << (strict ? "its session stood until its round's end"
                      : cut  ? "taken before the test cut its connection"
                             : "no cut of the test between its taking and its close's end")
                  << (acknowledged.count(id) > 0 ? "; the server's system acknowledged it"
                                                 : "; the server's system never acknowledged it")
                  << "; what came after its taking: " << StepsAfter(id) << ", seed " << storm.seed;
  }
  const auto listed = [](const std::vector<std::string>& ids) {
    std::string text;
    for (size_t index = 0; index < ids.size() && index < 20; ++index) text += " " + ids[index];
    return text + (ids.size() > 20 ? " ..." : "");
  };
  std::cout << "storm: " << unknowable.size()
            << " messages neither delivered nor reported, taken before the test cut their connection (a drop or a "
               "stall) with no close ended between, that the server's system acknowledged: the engine cannot know"
            << listed(unknowable) << std::endl;
  std::cout << "storm: " << closedUnread.size()
            << " messages neither delivered nor reported, written whole into a connection the engine then ended "
               "(a close, an open, a log-out, a log-in asked), that the server's system acknowledged: the engine "
               "cannot know"
            << listed(closedUnread) << std::endl;
  std::cout << "storm: " << readUnacknowledged.size()
            << " messages delivered and then sent again or reported failed, the server's system never having "
               "acknowledged them before their connection ended: the engine cannot know"
            << listed(readUnacknowledged) << std::endl;
  std::cout << "storm: " << carriedAway.size()
            << " messages neither delivered nor reported, whose copy of the library was unloaded after their "
               "taking (a report carried over to a next session of an unloaded copy is lost)"
            << listed(carriedAway) << std::endl;
  std::cout << "storm: " << resent.size()
            << " messages delivered again, or delivered and reported failed, after a copy reached a session the "
               "test's drop reset"
            << listed(resent)
            << std::endl;
  std::cout << "storm: " << neverEnded_.size() << " uploads never ended, even after their stop" << std::endl;
  for (const std::string& task : uploadsTaken_) {
    const auto ends = uploadEnds_.find(task);
    std::string seen;
    if (ends != uploadEnds_.end())
      for (const std::string& end : ends->second) seen += " " + end;
    // Its end is its last report; the answer to a stop (code 211) is the end only of an
    // upload that had none before (a stop of a failed upload is answered too).
    size_t reports = 0;
    size_t stops = 0;
    if (ends != uploadEnds_.end())
      for (const std::string& end : ends->second) ++(end.size() > 4 && end.compare(end.size() - 4, 4, "/211") == 0 ? stops : reports);
    const size_t count = reports > 0 ? reports : stops;
    EXPECT_TRUE(unchanged_[task] && !neverEnded_.count(task) ? count == 1 : count <= 1)
        << "upload " << task << " ended" << (seen.empty() ? " never" : seen) << ", seed " << storm.seed;
  }
  for (const auto& [id, at] : rooms_) {
    if (!checked_.count("room message: " + id)) continue;
    const auto reached = delivered.rooms.find(id);
    EXPECT_TRUE(reached != delivered.rooms.end() || roomFailures_ > at.second)
        << "room message " << id << " taken while its session stood, neither delivered nor followed by a failure "
        << "report, seed " << storm.seed;
  }
  for (const auto& [text, at] : presenceWeatherAt_) {
    if (!checked_.count("status presence: " + text)) continue;
    EXPECT_EQ(delivered.presences.count(text), 1u)
        << "presence " << text << " taken while its session stood, never delivered, seed " << storm.seed;
  }
  // A room message, like a chat message, may arrive again once a copy reached a session the
  // test's drop reset before the server's system acknowledged it: the acknowledgement went
  // with the connection, so the engine sent it again (docs/CLOSE.md, what the engine cannot
  // know). Counted apart and printed; outside the dropped sessions it arrives at most once.
  std::vector<std::string> roomsResent;
  for (const auto& [id, count] : delivered.rooms) {
    const auto outside = delivered.roomsOutsideDrops.find(id);
    const int arrivedOutside = outside == delivered.roomsOutsideDrops.end() ? 0 : outside->second;
    if (count > 1 && arrivedOutside <= 1 && count > arrivedOutside) {
      roomsResent.push_back(id);
    } else {
      EXPECT_LE(count, 1) << "room message " << id << " delivered " << count << " times, seed " << storm.seed;
    }
    EXPECT_EQ(roomTaken_.count(id), 1u) << "room message " << id << " delivered but never taken, seed " << storm.seed;
  }
  std::cout << "storm: " << roomsResent.size()
            << " room messages delivered again after a copy reached a session the test's drop reset"
            << listed(roomsResent) << std::endl;
  for (const auto& [text, count] : delivered.presences) {
    EXPECT_LE(count, 1) << "presence " << text << " delivered " << count << " times, seed " << storm.seed;
    EXPECT_EQ(presenceTaken_.count(text), 1u) << "presence " << text << " delivered but never taken, seed " << storm.seed;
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
