// The logged-in engine on loopback: how much memory it holds while idle, and how fast it
// logs in again after the server drops its connection. The servers (the OAuth service over
// HTTPS and the protocol server with STARTTLS) run in a child process forked first, so
// that neither their memory nor their threads count.
//
// idle_memory: the resident set of a program that loaded the messaging library by name,
//   logged in and has been idle for a second, against the same program that only loaded
//   the library the same way (both started afresh for each figure). Goal: under 4 MB more.
// reconnect: from the server's drop of the connection to the next NWM_LOGIN_RESULT reaching
//   the application's callback (the benchmark thread's own wake-up after it is not counted;
//   the baseline's end is its log-in returning on its thread), against
//   a minimal client written with OpenSSL directly that does the same exchange: the token
//   refresh over HTTPS, then TCP, the stream header, STARTTLS, the token authentication,
//   the resource bind and the session. Goal: at least 0.9 of its speed (within 1.3x before).
//   Each run is 40 cycles; cpu_us is the CPU per cycle of the whole process, all threads.
//
// Before: reconnect 35 ms against 9 ms (0.25, loaded machine); idle +6.8 MB resident.
// After: reconnect 28-30 ms loaded, 16 ms against 4.4 ms calm (0.27): a reset under TLS ends
// the receiving at once instead of after a 10 ms retry; what is left is the log-in's waits in
// 5 ms steps and the token request on a fresh libcurl handle. Idle +5.75 MB resident, of which
// +1.23 MB anonymous (the TCP transport no longer parses the system's whole trust bundle: it
// was +6.6 and +2.05); the rest is library pages the log-in's code brings in
// (docs/PERFORMANCE.md). The log-in waits on a condition that its clients, its answers and its
// thread's end signal, instead of 5 ms steps: reconnect 18.1-18.4 ms against 5.0-5.9 ms
// (0.27-0.32) before, 8.8-10.3 ms against 4.1-5.1 ms (0.44-0.57) after, load average 6-7.
// The statistics store without SQLite's up-front block of 100 cache pages: idle +6.67-6.70 MB
// (+1.26-1.28 MB anonymous) before, +6.16-6.20 MB (+0.89-0.93 MB anonymous) after.
// The token client keeps its connection to the OAuth service from one log-in to the next
// (the minimal client still opens one per refresh) and a blocked send waits with poll
// instead of 5 ms pauses: reconnect 7.05-7.92 ms against 3.89-4.10 ms (0.51-0.58) before,
// 5.71-6.29 ms against 3.77-4.34 ms (0.64-0.72) after, load average 5-6; idle +6.22 MB
// (+0.92 MB anonymous).
// Wirelane's release build lays out the functions its load and log-in run together
// (cmake/WirelaneOrder.txt): the idle engine held 2.3 of the library's 3.0 MB of code for
// 237 kB of functions run. Side by side: idle +5.48-5.83 MB before (+6.02-6.22 MB right after
// a build, when the linker's writes leave the library in large page-cache folios that a fault
// maps whole), +4.37-4.50 MB after; anonymous +0.94 MB unchanged. What stays is OpenSSL's,
// SQLCipher's, libcurl's and Boost.Regex's code and the TLS connections' state.
// The TCP writer ran the network test (a listing of the adapters, 0.12-0.3 ms) before every
// stanza, the log-in wrote its connect type to the statistics store in its path and ran its
// token request on a thread of its own: the writer now tests once per idle pause, the
// connect type is written while the server answers the stream header, the token request
// runs on the log-in thread, and a lost connection wakes the writer at once. Reconnect
// 6.04-8.67 ms against 4.35-7.15 ms (0.50-0.87) before, 5.11-6.52 ms against 4.10-6.49 ms
// (0.72-1.15, median 0.93) after, medians of 5, ten runs each in turn, load average 4-6.
// The masks of the log lines compile with Boost.Regex's C-library character rules into
// Wirelane (the locale-bound default held 0.38 MB of Boost.Regex's own code) and std::regex
// is gone: idle +4.20-4.59 MB (median +4.31) before, +3.79-4.08 MB (median +4.00) after,
// eight runs each in turn, load average 1-2.
// A later day, load average 7-15 (medians of ten programs, of ten runs of 40 cycles, in
// turn): Metrix keeps the data manager's module for its stamps, the adapter listing takes
// each interface's type from its link entry instead of its folder's file, the location
// task starts after the log-in result, and the layout list was made again (the socket
// transports' new shared code had left the log-in's pages: libWirelane's share 516 kB,
// 196 kB after). Idle +4.40-4.45 MB before, +4.17-4.23 MB after (anonymous +0.87 MB both);
// reconnect 0.64-0.84 before, 0.73-0.82 after, CPU per cycle 4.4-5.2 ms against the
// minimal client's 2.3-2.5 ms, most of the difference the kernel's (337 system calls per
// cycle against about 100, six thread starts): goals not met on that machine.
// Another day: a lost session's log-in thread leaves it itself (no reconnection task in
// between), the test settings are kept while their file is unchanged, the socket's blocking
// mode takes one fcntl, and the token client keeps its easy handle (no new multi handle per
// request): 354 system calls per traced cycle before, 322 after, five thread starts. Reconnect
// 0.76-0.80 before, 0.80-0.85 after (CPU per cycle 4.1-5.1 ms before, 3.9-4.2 ms after,
// against 2.2-2.5 ms), load average 8-10; idle +4.29 MB before, +4.18-4.19 MB after (the
// layout list made again; anonymous +0.90 and +0.92 MB): goals still not met there.
// The next day, timed by stamps in the engine instead of tracers (which slowed the thread
// starts and wake-ups most): the adapter listing keeps each interface's wireless look, the
// STARTTLS receive thread makes OpenSSL's random generators as it starts, the writer makes
// its send watch after its first send and its joiner joins the watch, and ours ends when
// the result reaches the callback. Reconnect 0.73-0.97 (median 0.84) before, 0.72-0.98
// (median 0.88) after, seventeen runs each in turn, load average 1-4.
//
//   bench_session                 the benchmarks
//   bench_session --idle GATEWAY PORT CA   logs in, idles, prints "rss_kb N anon_kb M"
//   bench_session --trivial                loads the library, prints the same
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/NWOA.h"
#include "bench/LoggedInEngine.h"
#include "bench/Stamp.h"
#include "records/NWOS.h"
#include "testkit/Digest.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "tools/host/HostKit.h"
#include "urlatlas/urlatlas.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSalt = "bench-session-salt";
constexpr const char* kLogin = "bench@corp";
constexpr const char* kPassword = "bench-password";
constexpr int kTokens = 20000;  // access tokens the protocol servers accept, one per log-in

using wirelane::bench::LoggedInEngine;
using wirelane::bench::PrepareAppFolder;
using wirelane::bench::Since;
using qvhost::ReadLine;
using qvhost::ResidentKb;
using qvhost::WriteAll;

// The anonymous memory of this process in kB (heap, thread stacks): the part of the
// resident set that is the process's own rather than pages of the libraries' files.
long AnonymousKb() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Anonymous:", 0) == 0) return std::atol(line.c_str() + 10);
  return -1;
}

// What a measured program prints. Two switches for finding where the memory is (not used by
// the benchmark itself): QV_BENCH_SMAPS=PREFIX keeps the program's mappings in PREFIX.idle or
// PREFIX.trivial for bench/smaps_diff.py and prints malloc's arenas on stderr;
// QV_BENCH_EXIT_IDLE=1 ends the idle program right after its report, so that a tool wrapped
// around it (QV_BENCH_WRAP, below) sees the engine as it idles, not its closing.
// Each resident page of the file mappings, as "PATH FILE_OFFSET" lines (offsets in bytes),
// so that `bench/smaps_diff.py --pages` can tell which parts of a library each program holds.
void WriteResidentPages(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::ofstream out(path);
  FILE* pagemap = std::fopen("/proc/self/pagemap", "rb");
  if (!pagemap) return;
  const long page = sysconf(_SC_PAGESIZE);
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0, offset = 0;
    char file[512] = "";
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %lx %*s %*s %511s", &start, &end, &offset, file) != 4 || file[0] != '/')
      continue;
    for (unsigned long at = start; at < end; at += static_cast<unsigned long>(page)) {
      uint64_t entry = 0;
      if (std::fseek(pagemap, static_cast<long>(at / static_cast<unsigned long>(page) * 8), SEEK_SET) != 0 ||
          std::fread(&entry, 8, 1, pagemap) != 1)
        break;
      if (entry >> 63) out << file << ' ' << (offset + at - start) << '\n';
    }
  }
  std::fclose(pagemap);
}

void ReportMemory(const char* mode) {
  std::printf("rss_kb %ld anon_kb %ld\n", ResidentKb(), AnonymousKb());
  std::fflush(stdout);
  if (const char* prefix = std::getenv("QV_BENCH_SMAPS")) {
    std::ifstream smaps("/proc/self/smaps");
    std::ofstream(std::string(prefix) + "." + mode) << smaps.rdbuf();
    WriteResidentPages(std::string(prefix) + "." + mode + ".pages");
    malloc_stats();
  }
}

// ---- The servers' process ----

// Reports "GATEWAY ENGINE_PORT BASE_PORT IDLE_PORT" on `report`, then drops the latest
// session of the engine's ('e') or the baseline's ('b') protocol server for each byte on
// `commands`, answering a byte when the drop is done. The idle programs have a server of
// their own, so that their sessions never stand in for the engine's.
[[noreturn]] void Servers(int report, int commands, int done) {
  {
    qvhost::OAuthGateway gateway(kSalt, kLogin, kPassword);
    const testkit::xmpp::XmppServerOptions options = qvhost::TokenAccounts(kLogin, kTokens);
    testkit::xmpp::XmppServer engine(options);
    testkit::xmpp::XmppServer base(options);
    testkit::xmpp::XmppServer idle(options);
    WriteAll(report, gateway.web.BaseUrl() + " " + std::to_string(engine.Port()) + " " + std::to_string(base.Port()) + " " +
                         std::to_string(idle.Port()) + "\n");
    char command = 0;
    while (read(commands, &command, 1) == 1) {
      testkit::xmpp::XmppServer& server = command == 'e' ? engine : base;
      const size_t count = server.SessionCount();
      if (auto session = count ? server.Session(count - 1, std::chrono::seconds(1)) : nullptr) session->Reset();
      WriteAll(done, "d");
    }
  }
  _exit(0);
}

struct ServerProcess {
  pid_t pid = -1;
  int commands = -1;
  int done = -1;
  std::string gateway;
  uint16_t enginePort = 0;
  uint16_t basePort = 0;
  uint16_t idlePort = 0;
  std::string ca;

  bool Start() {
    // Made before the fork, so that both processes trust the same authority.
    ca = testkit::TestCA::Shared().CaPemPath().string();
    int report[2], command[2], answered[2];
    if (pipe(report) != 0 || pipe(command) != 0 || pipe(answered) != 0) return false;
    std::fflush(stdout);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(report[0]);
      close(command[1]);
      close(answered[0]);
      Servers(report[1], command[0], answered[1]);
    }
    close(report[1]);
    close(command[0]);
    close(answered[1]);
    commands = command[1];
    done = answered[0];
    const std::string line = ReadLine(report[0]);
    close(report[0]);
    char url[256] = {};
    unsigned engine = 0, base = 0, idle = 0;
    if (std::sscanf(line.c_str(), "%255s %u %u %u", url, &engine, &base, &idle) != 4) return false;
    gateway = url;
    enginePort = static_cast<uint16_t>(engine);
    basePort = static_cast<uint16_t>(base);
    idlePort = static_cast<uint16_t>(idle);
    return true;
  }
  // Has the server drop the latest session of the engine or the baseline.
  bool Drop(char which) {
    char answer = 0;
    return WriteAll(commands, std::string(1, which)) && read(done, &answer, 1) == 1;
  }
  ~ServerProcess() {
    if (pid <= 0) return;
    close(commands);
    close(done);
    waitpid(pid, nullptr, 0);
  }
};

ServerProcess& Servers() {
  static ServerProcess servers;
  return servers;
}

// ---- The engine, loaded by name as the main client loads it ----

// The library's settings folder, the same for the idle, the trivial and the reconnecting
// engine.
fs::path Prepare(const std::string& ca) { return PrepareAppFolder("qv-bench-session", ca, kSalt); }

// The account every engine of this benchmark logs in with.
class Engine : public LoggedInEngine {
 public:
  Engine() : LoggedInEngine({.login = kLogin, .password = kPassword, .resource = "bench"}) {}
};

// ---- The minimal client ----

// One TCP connection, TLS once started.
class Connection {
 public:
  Connection(SSL_CTX* context, uint16_t port) : context_(context) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int on = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  bool Open() const { return fd_ >= 0; }

  bool StartTls() {
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    return SSL_connect(ssl_) == 1;
  }
  bool Send(const std::string& text) {
    if (ssl_) return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    return WriteAll(fd_, text);
  }
  // Reads until `marker` has arrived; false when the connection ended first.
  bool ReadUntil(const std::string& marker) {
    while (in_.find(marker) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Reads until the connection ends.
  void ReadToEnd() {
    while (ReadSome()) {
    }
  }
  std::string& Received() { return in_; }
  bool ReadMore() { return ReadSome(); }

 private:
  bool ReadSome() {
    char buffer[16384];
    const int n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : static_cast<int>(read(fd_, buffer, sizeof buffer));
    if (n <= 0) return false;
    in_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  SSL_CTX* context_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
};

std::string JsonText(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

class MinimalClient {
 public:
  MinimalClient(const ServerProcess& servers) : servers_(servers) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context_, servers.ca.c_str(), nullptr);
    const size_t colon = servers.gateway.rfind(':');
    webPort_ = static_cast<uint16_t>(std::atoi(servers.gateway.c_str() + colon + 1));
  }
  ~MinimalClient() { SSL_CTX_free(context_); }

  // The first token by account and password.
  bool SignIn() {
    const std::string answer = Post(testkit::OAuthService::kInternalTokenPath,
                                    std::string("{\"loginString\":\"") + kLogin + "\",\"password\":\"" + kPassword +
                                        "\",\"client\":\"win\",\"device\":\"pc\",\"clientId\":\"quorvel_win\","
                                        "\"clientSecret\":\"bench\",\"longTokenTtl\":false,\"getSubAccounts\":true}");
    refresh_ = JsonText(answer, "refreshToken");
    return !refresh_.empty();
  }

  // A whole log-in: a fresh token, then the stream up to the session.
  bool LogIn() {
    const std::string answer = Post(testkit::OAuthService::kRefreshTokenPath,
                                    "{\"grantType\":\"GRANT_TYPE_REFRESH_TOKEN\",\"code\":\"\",\"redirectUri\":\"\","
                                    "\"refreshToken\":\"" + refresh_ +
                                        "\",\"client\":\"win\",\"clientId\":\"quorvel_win\",\"clientSecret\":\"bench\","
                                        "\"getSubAccounts\":true}");
    const std::string access = JsonText(answer, "accessToken");
    refresh_ = JsonText(answer, "refreshToken");
    if (access.empty()) return false;
    stream_ = std::make_unique<Connection>(context_, servers_.basePort);
    Connection& c = *stream_;
    const std::string header =
        "<stream:stream to='corp' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "version='1.0'>";
    if (!c.Open() || !c.Send(header) || !c.ReadUntil("</stream:features>")) return false;
    c.Received().clear();
    if (!c.Send("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>") || !c.ReadUntil("<proceed")) return false;
    c.Received().clear();
    if (!c.StartTls() || !c.Send(header) || !c.ReadUntil("</stream:features>")) return false;
    c.Received().clear();
    // Each answer is read whole before the next request.
    auto exchange = [&c](const std::string& request, const char* end) {
      c.Received().clear();
      return c.Send(request) && c.ReadUntil(end) && c.Received().find("type='result'") != std::string::npos;
    };
    return exchange("<iq type='set' id='a1'><query xmlns='jabber:iq:auth'><authn-token>" + access +
                        "</authn-token></query></iq>",
                    "/>") &&
           exchange("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>bench</resource>"
                    "</bind></iq>",
                    "</iq>") &&
           exchange("<iq type='set' id='s1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>", "</iq>");
  }
  // Waits for the server to drop the stream.
  void WaitDropped() {
    if (stream_) stream_->ReadToEnd();
    stream_.reset();
  }

 private:
  std::string Post(const char* path, const std::string& body) {
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::string sign = testkit::OAuthService::ExpectedSign(kSalt, path, body, ts);
    Connection c(context_, webPort_);
    if (!c.Open() || !c.StartTls()) return {};
    c.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort_) +
           "\r\nx-source: client\r\nx-client: win\r\nContent-Type: application/json; charset=utf-8\r\nx-ts: " + ts +
           "\r\nx-sign: " + sign + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    if (!c.ReadUntil("\r\n\r\n")) return {};
    std::string& in = c.Received();
    const size_t head = in.find("\r\n\r\n") + 4;
    const size_t length = in.find("Content-Length: ");
    const size_t size = length < head ? std::strtoul(in.c_str() + length + 16, nullptr, 10) : 0;
    while (in.size() < head + size && c.ReadMore()) {
    }
    return in.substr(head);
  }

  const ServerProcess& servers_;
  SSL_CTX* context_ = nullptr;
  uint16_t webPort_ = 0;
  std::string refresh_;
  std::unique_ptr<Connection> stream_;
};

// ---- The benchmarks ----

// The CPU time of this whole process (every thread; the servers' process is another one).
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the process spent per cycle in microseconds, all threads together: on a machine
// whose cores the servers share, a figure steadier than the wall time.
void ReportCpu(benchmark::State& state, double cpuAtStart) {
  if (state.iterations() > 0)
    state.counters["cpu_us"] = (ProcessCpuSeconds() - cpuAtStart) * 1e6 / static_cast<double>(state.iterations());
}

// The engine of the reconnect benchmark, logged in once and closed at the end.
struct ResidentEngine {
  fs::path folder;
  Engine engine;
  bool started = false;
  ~ResidentEngine() {
    if (folder.empty()) return;
    engine.Close();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};
std::unique_ptr<ResidentEngine> g_engine;

void ReconnectOurs(benchmark::State& state) {
  StampRepetition(state);
  ServerProcess& servers = Servers();
  if (!g_engine) {
    g_engine = std::make_unique<ResidentEngine>();
    g_engine->folder = Prepare(servers.ca);
    g_engine->started = g_engine->engine.Start(servers.gateway, servers.enginePort);
  }
  if (!g_engine->started) return state.SkipWithError("the engine did not log in");
  Engine* engine = &g_engine->engine;
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    const size_t before = engine->Logins();
    const auto start = std::chrono::steady_clock::now();
    servers.Drop('e');
    if (engine->WaitLogins(before + 1) != std::optional<int32_t>(0)) {
      state.SkipWithError("the engine did not log in again");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(engine->LoginArrival(before + 1) - start).count());
  }
  ReportCpu(state, cpu);
}

// The library holds one session a process. An engine opened beside the reconnect's resident
// one would not get a session of its own: an open of the same account keeps the session
// with its first callback, so the new engine would wait for a log-in result that never
// comes to it, and its close would end the resident engine's session. The rows that open
// engines of their own close the resident one first; the reconnect logs it in again.
void EndResidentEngine() { g_engine.reset(); }

// A log-in with a healthy server, each on a session of its own: from NWOA_StartLogin on a
// session just opened, or from NWOA_LogOut on a logged-in one followed by NWOA_StartLogin,
// to the log-in result reaching the application's callback.
void SessionLogIn(benchmark::State& state, bool logOutFirst) {
  StampRepetition(state);
  EndResidentEngine();
  ServerProcess& servers = Servers();
  const fs::path folder = Prepare(servers.ca);
  for (auto _ : state) {
    Engine engine;
    if (!(logOutFirst ? engine.Start(servers.gateway, servers.enginePort)
                      : engine.Open(servers.gateway, servers.enginePort))) {
      state.SkipWithError("the engine did not open or log in");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    if (logOutFirst) engine.LogOut();
    const bool loggedIn = engine.LogIn();
    if (loggedIn) state.SetIterationTime(std::chrono::duration<double>(engine.LoginArrival(engine.Logins()) - start).count());
    engine.Close();
    if (!loggedIn) {
      state.SkipWithError("the engine did not log in");
      break;
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
void SessionLogInFresh(benchmark::State& state) { SessionLogIn(state, false); }
void SessionLogInAfterLogOut(benchmark::State& state) { SessionLogIn(state, true); }

// The end of a logged-in session with a healthy server: a log-out then the close, or the
// close alone, each on a session of its own. The engine lets the socket drain before it
// shuts it, which a server that reads costs the time of its acknowledgement.
void SessionEnd(benchmark::State& state, bool logOutFirst) {
  StampRepetition(state);
  EndResidentEngine();
  ServerProcess& servers = Servers();
  const fs::path folder = Prepare(servers.ca);
  for (auto _ : state) {
    Engine engine;
    if (!engine.Start(servers.gateway, servers.enginePort)) {
      engine.Close();
      state.SkipWithError("the engine did not log in");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    if (logOutFirst) engine.LogOut();
    engine.Close();
    state.SetIterationTime(Since(start));
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
void SessionEndLogOutThenClose(benchmark::State& state) { SessionEnd(state, true); }
void SessionEndClose(benchmark::State& state) { SessionEnd(state, false); }

void ReconnectMinimal(benchmark::State& state) {
  StampRepetition(state);
  ServerProcess& servers = Servers();
  static MinimalClient* client = [&] {
    auto* made = new MinimalClient(servers);
    return made->SignIn() && made->LogIn() ? made : nullptr;
  }();
  if (!client) return state.SkipWithError("the minimal client did not log in");
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    servers.Drop('b');
    client->WaitDropped();
    if (!client->LogIn()) {
      state.SkipWithError("the minimal client did not log in again");
      break;
    }
    state.SetIterationTime(Since(start));
  }
  ReportCpu(state, cpu);
}

struct Memory {
  long residentKb = -1;
  long anonymousKb = -1;
};

// Runs this program in a mode and reads the memory it reports.
Memory ChildMemory(const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // QV_BENCH_WRAP="valgrind --tool=callgrind ..." (or heaptrack, perf) runs the measured
  // program under a tool; tools/wirelane-order uses it.
  std::vector<std::string> items;
  if (const char* wrap = std::getenv("QV_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string word; words >> word;) items.push_back(word);
  }
  items.push_back(fs::read_symlink("/proc/self/exe").string());
  items.insert(items.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Memory memory;
  if (spawned == 0) {
    const std::string line = ReadLine(out[0]);
    if (std::sscanf(line.c_str(), "rss_kb %ld anon_kb %ld", &memory.residentKb, &memory.anonymousKb) != 2)
      memory = Memory();
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  return memory;
}

void Resident(benchmark::State& state, const std::vector<std::string>& arguments) {
  Memory memory;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    memory = ChildMemory(arguments);
    if (memory.residentKb <= 0) {
      state.SkipWithError("the program reported no resident set");
      break;
    }
    state.SetIterationTime(Since(start));
  }
  state.counters["rss_kb"] = static_cast<double>(memory.residentKb);
  state.counters["anon_kb"] = static_cast<double>(memory.anonymousKb);
}

void IdleOurs(benchmark::State& state) {
  const ServerProcess& servers = Servers();
  Resident(state, {"--idle", servers.gateway, std::to_string(servers.idlePort), servers.ca});
}
void IdleTrivial(benchmark::State& state) { Resident(state, {"--trivial", Servers().ca}); }

// ---- The measured programs ----

int IdleProgram(const std::string& gateway, uint16_t port, const std::string& ca) {
  const fs::path folder = Prepare(ca);
  Engine engine;
  int status = 1;
  if (engine.Start(gateway, port)) {
    // Idle: whatever the log-in left running has settled.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ReportMemory("idle");
    if (std::getenv("QV_BENCH_EXIT_IDLE")) _exit(0);
    status = 0;
  }
  engine.Close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}

int TrivialProgram(const std::string& ca) {
  const fs::path folder = Prepare(ca);
  urlatlas::Reset();
  qvhost::Wirelane library;
  const bool loaded = library.Load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (loaded) ReportMemory("trivial");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return loaded ? 0 : 1;
}

}  // namespace

BENCHMARK(ReconnectOurs)->Name("reconnect/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
BENCHMARK(ReconnectMinimal)->Name("reconnect/base")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
BENCHMARK(SessionLogInFresh)->Name("session_login/login")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(SessionLogInAfterLogOut)->Name("session_login/logout_login")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(SessionEndLogOutThenClose)->Name("session_end/logout_close")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(SessionEndClose)->Name("session_end/close")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(IdleOurs)->Name("idle_memory/ours")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(IdleTrivial)->Name("idle_memory/base")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--idle") == 0)
    return IdleProgram(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "--trivial") == 0) return TrivialProgram(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  // The servers' process is forked before any thread starts.
  if (!Servers().Start()) {
    std::fprintf(stderr, "the servers did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_engine.reset();
  return 0;
}
