// A burst of messages into a logged-in engine, end to end: the test server pushes 100,000
// one-to-one messages (the stanza stream's shape: a body and five extensions, about 570 bytes
// each) over its TLS stream into an engine that loaded the messaging library by name and
// logged in, as the main client does. Timed from the first byte the server sends to the
// callback of the last message (waited for on a condition the callback signals), against
// the stanza pipeline alone (parser, stanza entry, readers, records and a callback
// procedure) fed the same bytes in 64 KiB chunks in this process, as the stanza stream
// benchmark feeds it. What ours adds is the socket, TLS, the receive thread and its hand-off
// to the callbacks. Goal: at least 0.8 of the pipeline's speed.
//
// The servers (the OAuth service over HTTPS and the protocol server) run in this process;
// the server encrypts on its own thread, so on two cores the sending and the receiving run
// side by side. Each burst's message ids are new, so that no burst repeats another's.
// The pipeline alone and every thread of the engine run on one processor (QV_BENCH_CPU, by
// default the highest), the servers on another (the one below it).
// The server pushes the burst in slices of 1 MiB cut anywhere; its own answers (the engine's
// first keep-alive and clock query come during the first burst) wait for the last slice. Written
// between two slices, an answer that fell inside a tag made the stream not well-formed: the
// engine dropped it and logged in again, and the burst waited out its 120 s (1 run in 30). A
// burst whose stream the engine drops fails at once, naming the engine's report and its
// parser's words.
//
// Release, 8-core EPYC (docs/PERFORMANCE.md has the machine and the profile):
//   before: 1.55-2.41 s against 0.69-0.75 s (0.31-0.48, on the shared cores); the masked log
//           of the received text was 62% of the receive thread;
//   after the mask is tried only where one of its alternatives' opening texts stands and a
//   thread keeps its log line's buffer: 573-680 ms against 415-457 ms (medians 598 and 444,
//   0.74, load average 7; 0.69-0.80 over four runs). The receive thread: parser, dispatch
//   and readers 76%, the log 13%, TLS reads 10%. The baseline's single runs fall into two
//   groups (about 400 and 600-730 ms) from run to run.
//   after the log's ring keeps a long line's block (malloc trimmed the heap for each one it
//   let go: 7% of the receive thread), TLS reads ahead (one socket read per 42 KB instead of
//   two per record) and the mask matches its plain alternatives without the engine: ours
//   529-645 ms (median 562 over eight rounds; 594 before, side by side) against 420-702 ms
//   (median 462), 0.82, load average 7-13. The receive thread's CPU: the log 5.8%, TLS
//   7.1%; the rest is the pipeline, whose expat runs 15% longer beside the sending thread.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/LoggedInEngine.h"
#include "bench/Stamp.h"
#include "bench/StanzaPipeline.h"
#include "journo/journo.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "tools/host/HostKit.h"

namespace {

namespace fs = std::filesystem;
using namespace wirelane::bench;

constexpr const char* kSalt = "bench-burst-salt";
constexpr const char* kLogin = "burst@corp";
constexpr const char* kPassword = "burst-password";
constexpr int kMessages = 100000;
constexpr size_t kSlice = 1 << 20;  // the server's writes

// The burst's text; `series` makes its ids its own.
std::string Burst(const std::string& series, const std::string& to) {
  std::string text;
  text.reserve(static_cast<size_t>(kMessages) * 600);
  for (int n = 0; n < kMessages; ++n) text += ChatMessage(n, series, to);
  return text;
}

// The logged-in engine, counting the one-to-one messages it reports.
class Engine : public LoggedInEngine {
 public:
  Engine() : LoggedInEngine({.login = kLogin, .password = kPassword, .resource = "burst"}) {}

  // From the end of the first log-in: a loss of the connection after it is a dropped stream.
  void WatchTheStream() { watching_ = true; }
  // The next `count` messages make a burst.
  void Expect(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = false;
    target_ = received_.load() + count;
  }
  // Waits for the burst's last message, up to `limit`, or until the engine drops the stream:
  // nothing more of the burst comes then (the engine logs in again on a new connection).
  bool WaitBurst(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reached_ || !dropped_.empty(); }) && reached_;
  }
  size_t Received() const { return received_.load(); }
  // What told that the engine dropped the stream, or "".
  std::string Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  void OnCallback(int32_t kind, int32_t code) override {
    if (const char* report = watching_ ? LossReport(kind, code) : nullptr) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dropped_.empty())
          dropped_ = std::string(report) + " (kind " + std::to_string(kind) + ", code " + std::to_string(code) + ")";
      }
      changed_.notify_all();
      return;
    }
    if (kind != SC_RECVSESSION || received_.fetch_add(1) + 1 != target_.load()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reached_ = true;
    }
    changed_.notify_all();
  }
  // The reports of a lost connection: the session left, the offline state, a new log-in,
  // or the code of a stream that was not well-formed.
  static const char* LossReport(int32_t kind, int32_t code) {
    if (code == kNotWellFormed) return "the stream was not well-formed";
    switch (kind) {
      case NWM_OFFLINEBRIEF:
        return "the engine left the lost session";
      case NWM_OFFLINE:
      case NWM_OFFLINE_WAITING:
      case NWM_OFFLINE_AUTO_CONNECT:
        return "the engine went offline";
      case kLoginStarted:
        return "the engine began a new log-in";
      default:
        return nullptr;
    }
  }
  static constexpr int32_t kNotWellFormed = 116;
  static constexpr int32_t kLoginStarted = 6;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<size_t> received_{0};
  std::atomic<size_t> target_{0};
  bool reached_ = false;
  std::atomic<bool> watching_{false};
  std::string dropped_;
};

// The processors: the receiving side's (the pipeline alone and every engine thread) and the
// servers'. Both sides' busy thread runs on one processor, as the single-threaded rows do:
// this machine's processors differ in speed by up to 2.8 times from minute to minute, and
// which side a slow one fell to decided the ratio. The server sends from another one, as a
// remote server would, instead of being woken onto the receiving thread's processor.
struct Processors {
  int receiving = -1;
  int server = -1;
};
Processors PickProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return {};
  std::vector<int> cpus;
  for (int n = 0; n < CPU_SETSIZE; ++n)
    if (CPU_ISSET(n, &allowed)) cpus.push_back(n);
  int receiving = cpus.back();
  if (const char* env = std::getenv("QV_BENCH_CPU"); env && *env) {
    const int wanted = std::atoi(env);
    if (wanted >= 0 && wanted < CPU_SETSIZE && CPU_ISSET(wanted, &allowed)) receiving = wanted;
  }
  const auto at = std::find(cpus.begin(), cpus.end(), receiving);
  return {receiving, at == cpus.begin() ? cpus.back() : *(at - 1)};
}
const Processors g_processors = PickProcessors();

// Keeps the calling thread, and the threads it makes from now on, to one processor.
void KeepTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Made first in the session: the servers' threads start on the servers' processor.
struct ServersPlace {
  ServersPlace() { KeepTo(g_processors.server); }
};

// The servers and the logged-in engine, made at the first burst and closed at the end.
struct Session {
  ServersPlace place;
  qvhost::OAuthGateway gateway{kSalt, kLogin, kPassword};
  testkit::xmpp::XmppServer server{qvhost::TokenAccounts(kLogin, 4)};
  fs::path folder;
  Engine engine;
  std::shared_ptr<testkit::xmpp::XmppSession> stream;
  int bursts = 0;

  bool Start() {
    KeepTo(g_processors.receiving);
    folder = PrepareAppFolder("qv-bench-burst", testkit::TestCA::Shared().CaPemPath().string(), kSalt);
    if (folder.empty()) return false;
    if (!engine.Start(gateway.web.BaseUrl(), server.Port())) return false;
    stream = server.Session(0);
    engine.WatchTheStream();
    return stream && !stream->Jid().empty();
  }
  ~Session() {
    engine.Close();
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};
std::unique_ptr<Session> g_session;

void BurstOurs(benchmark::State& state) {
  StampRepetition(state);
  if (!g_session) {
    g_session = std::make_unique<Session>();
    if (!g_session->Start()) g_session->stream.reset();
  }
  if (!g_session->stream) return state.SkipWithError("the engine did not log in");
  Session& session = *g_session;
  for (auto _ : state) {
    const std::string text = Burst("b" + std::to_string(session.bursts++) + "-", session.stream->Jid());
    session.engine.Expect(kMessages);
    const size_t before = session.engine.Received();
    const auto start = std::chrono::steady_clock::now();
    bool sent = true;
    // Slices cut anywhere; the server's answers to the engine's keep-alive and clock queries
    // wait for the last one, which ends between stanzas.
    for (size_t at = 0; sent && at < text.size(); at += kSlice)
      sent = session.stream->SendSlice(std::string_view(text).substr(at, kSlice), at + kSlice >= text.size());
    // A push that failed met a connection the engine dropped: its report names the cause.
    if (!session.engine.WaitBurst(std::chrono::seconds(sent ? 120 : 10))) {
      std::string error = "the burst did not reach the callbacks whole: " +
                          std::to_string(session.engine.Received() - before) + " of " + std::to_string(kMessages) +
                          " messages";
      if (const std::string dropped = session.engine.Dropped(); !dropped.empty()) {
        error.append("; the engine dropped the stream: ").append(dropped);
        // The parser's own words, when the stream it read was not well-formed.
        for (const journo::Line& line : journo::RecentLines())
          if (line.text.find("parse xml failed") != std::string::npos) error.append("; ").append(line.text);
      }
      else if (!sent)
        error.append("; the server could not send it");
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(Since(start));
    state.SetBytesProcessed(static_cast<int64_t>(text.size()));
  }
}

void BurstPipeline(benchmark::State& state) {
  StampRepetition(state);
  static const std::string text = StreamHeader() + Burst("p-", "burst@corp/burst");
  wirelane::NWO_SetStanzaIdPrefixForNode(u"");
  CountingProc proc;
  WarmUp(text, proc);
  for (auto _ : state) {
    proc.kinds.clear();
    const auto start = std::chrono::steady_clock::now();
    if (!ParseWithUs(state, text, OnStanza, &proc)) break;
    state.SetIterationTime(Since(start));
    // Every message must have become its record: a reader that dropped them would look fast.
    if (proc.kinds[SC_RECVSESSION] != static_cast<size_t>(kMessages)) {
      state.SkipWithError("messages went missing between the parser and the callbacks");
      break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()));
  }
}

}  // namespace

BENCHMARK(BurstOurs)->Name("message_burst/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BurstPipeline)->Name("message_burst/base")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  KeepTo(g_processors.receiving);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_session.reset();
  return 0;
}
