// quorvel-host: stands in for the main client. It loads the messaging library by name as
// the client does, drives its exported operations and prints every callback on one line
// with the message kind's name, its number, the error code, what it says in words and the
// main fields of the result record.
//
//   quorvel-host demo    log in against the protocol and OAuth test servers started in this
//                        process, show a keep-alive, a dropped connection and its automatic
//                        reconnection, then log out and close
//   quorvel-host soak    logs in, has the server drop the connection and waits for the
//                        automatic reconnection, a given number of times, watching the
//                        resident memory (scripts/soak)
//   quorvel-host login   log in to a server given on the command line (or named by a
//                        location service), over a chosen connect type, and stay until
//                        interrupted
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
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
#include <string>
#include <thread>
#include <vector>

#include "api/NWOA.h"
#include "records/NWOS.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "tools/host/HostKit.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace {

using qvhost::SetText;
using qvhost::Wirelane;

// Kinds of the log-in and the connection, by number (the library's names come from
// NWO_GetMessageName; it sends the log-in's start, tokens, company account and account
// switch without one).
constexpr int32_t kMainControl = 0;
constexpr int32_t kCompanyAccount = 1;
constexpr int32_t kInternalToken = 3;
constexpr int32_t kRefreshToken = 4;
constexpr int32_t kAccountSwitched = 5;
constexpr int32_t kLoginStarted = 6;
constexpr int32_t kLoginResult = 7;
constexpr int32_t kSessionExist = 16;
constexpr int32_t kOfflineBrief = 17;
constexpr int32_t kOffline = 18;
constexpr int32_t kOfflineWaiting = 19;
constexpr int32_t kAutoConnect = 20;
constexpr int32_t kMessageFailed = 80;
constexpr int32_t kPing = 245;
constexpr int32_t kTimeSync = 292;

std::string Text(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : std::string(); }

// What a callback of the log-in or the connection says, in words: when its code is 0, and
// otherwise (the log-in's result, and the keep-alive and the clock query that the library
// sends on its own, which end with the connection).
struct KindWords {
  int32_t kind;
  const char* words;
  const char* failed;
};
constexpr KindWords kKindWords[] = {
    {kMainControl, "the location service named the servers", nullptr},
    {kCompanyAccount, "the company account to log in with was chosen", nullptr},
    {kInternalToken, "the OAuth service gave the account's internal token", nullptr},
    {kRefreshToken, "the OAuth service renewed the token for the refresh token", nullptr},
    {kAccountSwitched, "the log-in switched to the company account", nullptr},
    {kLoginStarted, "the log-in starts", nullptr},
    {kLoginResult, "logged in", "the log-in failed"},
    {kSessionExist, "a session of this account exists already", nullptr},
    {kOfflineBrief, "the connection was lost; logging in again at once", nullptr},
    {kOffline, "the connection was lost; logging in again after a wait", nullptr},
    {kOfflineWaiting, "waiting to log in again", nullptr},
    {kAutoConnect, "logging in again", nullptr},
    {kMessageFailed, "messages that could not be sent", nullptr},
    {kPing, "the server answered a keep-alive", "a keep-alive ended unanswered"},
    {kTimeSync, "the server told its clock", "the clock query ended unanswered"},
};

// Empty for a kind the host has no words for.
std::string Words(int32_t kind, int32_t code) {
  for (const KindWords& row : kKindWords)
    if (row.kind == kind) return code != 0 && row.failed ? row.failed : row.words;
  return {};
}

// What the host has seen: the callbacks by kind, for the demo to wait on.
class Host {
 public:
  // A quiet host counts the callbacks without printing them.
  explicit Host(const Wirelane& library, bool quiet = false) : m_library(library), m_quiet(quiet) {}

  static void Callback(int32_t kind, int32_t code, void*, void* result, void*, void* self) {
    static_cast<Host*>(self)->OnCallback(kind, code, result);
  }

  // Waits for the n-th callback of a kind; its code, or nothing after the wait.
  std::optional<int32_t> WaitFor(int32_t kind, size_t count, std::chrono::seconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, wait, [&] { return m_codes[kind].size() >= count; })) return std::nullopt;
    return m_codes[kind][count - 1];
  }

  void Say(const char* format, const std::string& text = {}) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::printf(format, text.c_str());
    std::printf("\n");
    std::fflush(stdout);
  }

 private:
  void OnCallback(int32_t kind, int32_t code, void* result) {
    const bool shown = !m_quiet || (kind == kLoginResult && code != 0);
    const std::string line = shown ? Line(kind, code, result) : std::string();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (shown) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    m_codes[kind].push_back(code);
    m_changed.notify_all();
  }

  // callback NAME KIND code ERROR  WORDS[: FIELDS]; a kind the library has no name for but
  // the host has words for is "(unnamed)".
  std::string Line(int32_t kind, int32_t code, void* result) const {
    const std::string words = Words(kind, code);
    const char* name = m_library.messageName(kind);
    if (!words.empty() && std::strcmp(name, "Unknown message") == 0) name = "(unnamed)";
    char head[128];
    std::snprintf(head, sizeof head, "callback %-24s %3d  code %d", name, kind, code);
    std::string line = head;
    const std::string fields = Fields(kind, result);
    if (!words.empty()) line += "  " + words;
    if (!fields.empty()) line += (words.empty() ? "  " : ": ") + fields;
    return line;
  }

  static std::string Fields(int32_t kind, void* result) {
    if (!result) return {};
    switch (kind) {
      case kLoginResult: {
        const auto* login = static_cast<const NWOS_LoginRes*>(result);
        std::string text = "jid=" + Text(login->pszJID);
        if (login->pVUVServer)
          text += " server=" + Text(login->pVUVServer->stTcp.szHost) + ":" +
                  std::to_string(login->pVUVServer->stTcp.wPort);
        return text + " force_modify=" + std::to_string(login->nForceModify);
      }
      case kSessionExist: {
        const auto* exist = static_cast<const NWOS_ExistSessionInfo*>(result);
        return "jid=" + Text(exist->szJid) + " resource=" + Text(exist->szResource);
      }
      case kOffline:
      case kOfflineWaiting:
        return "wait_ms=" + std::to_string(static_cast<const NWOS_Int32*>(result)->nValue);
      case kAutoConnect:
        return "attempt=" + std::to_string(static_cast<const NWOS_Int32*>(result)->nValue);
      // The tokens themselves are secrets: only when they expire.
      case kInternalToken:
        return "expires_at=" + Text(static_cast<const NWOS_VerifyAccountResponse*>(result)->accessTokenExpiresAt);
      case kRefreshToken:
        return "expires_in=" + Text(static_cast<const NWOS_GrantOauthTokenResponse*>(result)->expiresIn);
      case kTimeSync:
        return "server_time=" + std::to_string(static_cast<const NWOS_EicmsTimeSync*>(result)->response_time);
      case kMessageFailed:
        return "ids=" + Text(static_cast<const NWOS_FailedMessages*>(result)->failedMsgIDs);
      default:
        return {};
    }
  }

  const Wirelane& m_library;
  const bool m_quiet;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int32_t, std::vector<int32_t>> m_codes;
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: quorvel-host demo\n"
               "       quorvel-host soak [--cycles N] [--max-growth-kb KB]\n"
               "       quorvel-host login --gateway URL --account NAME --password TEXT\n"
               "                          (--host HOST --port PORT | --location URL [--location-salt TEXT])\n"
               "                          [--connect tcp|http|https|ws|all] [--http HOST:PORT] [--https HOST:PORT]\n"
               "                          [--ws HOST:PORT] [--plain] [--ca-file PEM] [--salt TEXT]\n"
               "\n"
               "demo   starts the protocol and OAuth test servers in this process on loopback, logs a user\n"
               "       in, shows a keep-alive, drops the connection and watches the automatic reconnection,\n"
               "       then logs out and closes.\n"
               "soak   logs in against test servers run by a child process, then N times (1000 by default)\n"
               "       has the server drop the connection and waits for the automatic reconnection; prints\n"
               "       the resident memory every 50 cycles and fails when a log-in is missed or the memory\n"
               "       grew by more than KB (1024 by default) from cycle 50 to the end.\n"
               "login  logs in with the OAuth gateway URL, the server's host and port, the account and its\n"
               "       password (--plain: without TLS; --ca-file: a further trusted CA; --salt: the gateway's\n"
               "       signing salt) and stays until interrupted.\n"
               "       --connect  the connect type: tcp (the default), http or https (the HTTP binding), ws\n"
               "                  (WebSocket), or all (TCP first, then the HTTP binding: https, or http with\n"
               "                  --plain)\n"
               "       --http, --https, --ws  the addresses of the HTTP binding (plain or TLS) and of the\n"
               "                  WebSocket endpoint\n"
               "       --location the location service's URL: without --host and --port the servers come from\n"
               "                  it (signed with --location-salt); with them it is asked again when the given\n"
               "                  servers fail, and refreshed after the log-in\n"
               "\n"
               "Every callback is printed as: callback NAME KIND code ERROR  WORDS: MAIN FIELDS OF THE RECORD,\n"
               "where NAME is the library's name of the kind, or (unnamed) for the steps of the log-in that it\n"
               "reports without one (1 company account, 3 internal token, 4 refresh token, 5 account switch,\n"
               "6 log-in start), and WORDS say what the callback means.\n");
}

constexpr const char* kDemoSalt = "quorvel-host-demo-salt";
constexpr const char* kDemoLogin = "demo@corp";
constexpr const char* kDemoPassword = "demo-password";

int Demo() {
  const std::filesystem::path folder = qvhost::MakeAppFolder("quorvel-host");
  if (folder.empty()) return 1;
  qvhost::TrustTestServers(folder, testkit::TestCA::Shared().CaPemPath().string(), kDemoSalt,
                           "[PING]\ninterval=20\n");

  qvhost::OAuthGateway gateway(kDemoSalt, kDemoLogin, kDemoPassword);
  testkit::xmpp::XmppServer xmpp(qvhost::TokenAccounts(kDemoLogin, 8));
  qvhost::SetGateway(gateway.web.BaseUrl());

  Wirelane library;
  if (!library.Load()) return 1;
  Host host(library);
  host.Say("OAuth test service  %s", gateway.web.BaseUrl());
  host.Say("protocol test server 127.0.0.1:%s", std::to_string(xmpp.Port()));

  const NWOS_StartLoginInfo info = qvhost::TcpLogin(kDemoLogin, kDemoPassword, "host", xmpp.Port());

  int status = 1;
  auto step = [&](const char* what, int32_t kind, size_t count, int seconds) {
    const std::optional<int32_t> code = host.WaitFor(kind, count, std::chrono::seconds(seconds));
    if (!code) host.Say("demo: %s did not happen", what);
    return code;
  };
  do {
    host.Say("demo: NWOA_OpenAPI -> %s", std::to_string(library.openApi(&info, Host::Callback, &host)));
    host.Say("demo: NWOA_StartLogin -> %s", std::to_string(library.startLogin(0)));
    const auto first = step("the log-in", kLoginResult, 1, 30);
    if (!first || *first != 0) break;

    auto session = xmpp.Session(0);
    host.Say("demo: logged in as %s; waiting for a keep-alive (up to 40 s)", session ? session->Jid() : "?");
    if (!session || !session->WaitEvent("ping", std::chrono::seconds(40))) {
      host.Say("demo: %s", "no keep-alive came");
      break;
    }
    host.Say("demo: %s", "the server answered a keep-alive");

    host.Say("demo: %s", "dropping the connection");
    session->Reset();
    if (!step("the report of the lost session", kOfflineBrief, 1, 30)) break;
    const auto again = step("the reconnection", kLoginResult, 2, 30);
    if (!again || *again != 0) break;
    host.Say("demo: reconnected (%s sessions served)", std::to_string(xmpp.SessionCount()));

    host.Say("demo: NWOA_LogOut -> %s", std::to_string(library.logOut(0)));
    auto last = xmpp.Session(xmpp.SessionCount() - 1);
    if (last && last->WaitEvent("end", std::chrono::seconds(10))) host.Say("demo: %s", "the server saw the stream end");
    status = 0;
  } while (false);
  host.Say("demo: NWOA_CloseAPI -> %s", std::to_string(library.closeApi()));
  host.Say("demo: %s", status == 0 ? "done" : "failed");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}

// The soak's servers, in a child process so that their memory (every session they served
// is kept for inspection) is not counted: they report their URLs on `report` and drop the
// latest session each time a byte arrives on `drops`.
[[noreturn]] void SoakServers(int report, int drops, int cycles) {
  {
    qvhost::OAuthGateway gateway(kDemoSalt, kDemoLogin, kDemoPassword);
    testkit::xmpp::XmppServer xmpp(qvhost::TokenAccounts(kDemoLogin, cycles + 8));
    qvhost::WriteAll(report, gateway.web.BaseUrl() + " " + std::to_string(xmpp.Port()) + "\n");
    char command = 0;
    while (read(drops, &command, 1) == 1) {
      // The session the client logged in on is the latest: an attempt that failed on the
      // way may have opened one more than the cycles so far.
      const size_t count = xmpp.SessionCount();
      if (auto session = count ? xmpp.Session(count - 1, std::chrono::seconds(1)) : nullptr) session->Reset();
    }
  }
  // Nothing of the parent's (the CA file among it) is torn down from here.
  _exit(0);
}

int Soak(int argc, char** argv) {
  int cycles = 1000;
  long maxGrowthKb = 1024;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--cycles") {
      cycles = std::atoi(argv[i + 1]);
    } else if (option == "--max-growth-kb") {
      maxGrowthKb = std::atol(argv[i + 1]);
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if ((argc - 2) % 2 != 0 || cycles < 1) {
    Usage(stderr);
    return 2;
  }
  // Made before the fork, so that both processes use the same authority and no thread runs yet.
  const std::string ca = testkit::TestCA::Shared().CaPemPath().string();
  int report[2], drops[2];
  if (pipe(report) != 0 || pipe(drops) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(report[0]);
    close(drops[1]);
    SoakServers(report[1], drops[0], cycles);
  }
  close(report[1]);
  close(drops[0]);
  const std::string urls = qvhost::ReadLine(report[0]);
  close(report[0]);
  const size_t space = urls.find(' ');
  if (space == std::string::npos) return 1;
  const std::string gateway = urls.substr(0, space);
  const uint16_t port = static_cast<uint16_t>(std::atoi(urls.c_str() + space + 1));

  const std::filesystem::path folder = qvhost::MakeAppFolder("quorvel-host");
  if (folder.empty()) return 1;
  qvhost::TrustTestServers(folder, ca, kDemoSalt);
  qvhost::SetGateway(gateway);

  Wirelane library;
  if (!library.Load()) return 1;
  Host host(library, /*quiet=*/true);
  const NWOS_StartLoginInfo info = qvhost::TcpLogin(kDemoLogin, kDemoPassword, "soak", port);

  int status = 1;
  long settledKb = -1, endKb = -1;
  int done = 0;
  library.openApi(&info, Host::Callback, &host);
  library.startLogin(0);
  const auto start = std::chrono::steady_clock::now();
  if (host.WaitFor(kLoginResult, 1, std::chrono::seconds(60)) == std::optional<int32_t>(0)) {
    for (; done < cycles; ++done) {
      if (!qvhost::WriteAll(drops[1], "d")) break;
      const auto again = host.WaitFor(kLoginResult, static_cast<size_t>(done) + 2, std::chrono::seconds(60));
      if (again != std::optional<int32_t>(0)) {
        host.Say("soak: cycle %s did not log in again", std::to_string(done + 1));
        break;
      }
      const int cycle = done + 1;
      if (cycle % 50 == 0 || cycle == cycles) {
        const long kb = qvhost::ResidentKb();
        if (cycle == 50 || (cycles < 50 && cycle == cycles)) settledKb = kb;
        host.Say("soak: cycle %s", std::to_string(cycle) + " rss_kb " + std::to_string(kb));
      }
    }
    endKb = qvhost::ResidentKb();
    if (done == cycles) status = endKb - settledKb <= maxGrowthKb ? 0 : 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  library.closeApi();
  close(drops[1]);
  waitpid(child, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  char summary[256];
  std::snprintf(summary, sizeof summary,
                "%d of %d cycles logged in again in %.0f s; rss after cycle 50 %ld kB, at the end %ld kB, growth "
                "%ld kB (%.0f bytes a cycle)",
                done, cycles, seconds, settledKb, endKb, endKb - settledKb,
                done > 50 ? (endKb - settledKb) * 1024.0 / (done - 50) : 0.0);
  host.Say("soak: %s", summary);
  host.Say("soak: %s", status == 0 ? "passed" : "failed");
  return status;
}

int Login(int argc, char** argv) {
  std::map<std::string, std::string> options;
  bool plain = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plain") {
      plain = true;
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
      options[arg.substr(2)] = argv[++i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  for (const char* required : {"gateway", "account", "password"}) {
    if (!options.count(required)) {
      std::fprintf(stderr, "missing --%s\n", required);
      Usage(stderr);
      return 2;
    }
  }
  if (!options.count("location") && (!options.count("host") || !options.count("port"))) {
    std::fprintf(stderr, "give --host and --port, or --location\n");
    Usage(stderr);
    return 2;
  }
  static const std::map<std::string, int32_t> kConnectTypes = {
      {"tcp", 2}, {"https", 3}, {"http", 4}, {"ws", 5}, {"all", 1}};
  const std::string connect = options.count("connect") ? options["connect"] : "tcp";
  if (!kConnectTypes.count(connect)) {
    std::fprintf(stderr, "unknown connect type %s\n", connect.c_str());
    Usage(stderr);
    return 2;
  }
  NWOS_StartLoginInfo info{};
  info.nConnectType = kConnectTypes.at(connect);
  info.bTls = plain ? 0 : 1;
  // HOST:PORT into a server entry of the given protocol (1 tcp, 2 http, 3 https, 4 ws).
  auto address = [&](const char* option, NWOS_ServerInfo& entry, int32_t proto) {
    if (!options.count(option)) return true;
    const std::string text = options[option];
    const size_t colon = text.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    if (colon == 0 || port <= 0 || port > 65535) {
      std::fprintf(stderr, "--%s takes HOST:PORT\n", option);
      return false;
    }
    SetText(entry.szHost, text.substr(0, colon));
    entry.wPort = static_cast<uint16_t>(port);
    entry.nProto = proto;
    return true;
  };
  if (!address("http", info.stServers.stHttp, 2) || !address("https", info.stServers.stHttps, 3) ||
      !address("ws", info.stServers.stWs, 4)) {
    Usage(stderr);
    return 2;
  }
  if (options.count("host")) {
    SetText(info.stServers.stTcp.szHost, options["host"]);
    info.stServers.stTcp.wPort = static_cast<uint16_t>(std::atoi(options["port"].c_str()));
    info.stServers.stTcp.nProto = 1;
  }
  const std::filesystem::path folder = qvhost::MakeAppFolder("quorvel-host");
  if (folder.empty()) return 1;
  {
    std::ofstream ini(folder / "eimtest.ini");
    if (options.count("ca-file")) ini << "[TLS]\nca_file=" << options["ca-file"] << "\n";
    if (options.count("salt")) ini << "[WEBSERVICE]\nenabled=1\nkelda_salt_string=" << options["salt"] << "\n";
    if (options.count("location")) {
      ini << "[SERVER]\nmain_control=" << options["location"] << "\n";
      if (options.count("location-salt")) ini << "mc_salt_string=" << options["location-salt"] << "\n";
    }
  }
  if (options.count("ca-file")) qv::tls::SetPolicy({options["ca-file"], false});
  qvhost::SetGateway(options["gateway"]);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Wirelane library;
  if (!library.Load()) return 1;
  Host host(library);
  SetText(info.stAccount.szAccount, options["account"]);
  SetText(info.stAccount.szPassword, options["password"]);
  SetText(info.stAccount.szResource, "host");
  host.Say("login: NWOA_OpenAPI -> %s", std::to_string(library.openApi(&info, Host::Callback, &host)));
  host.Say("login: NWOA_StartLogin -> %s", std::to_string(library.startLogin(0)));
  host.Say("login: %s", "running until interrupted");
  int signal = 0;
  sigwait(&signals, &signal);
  host.Say("login: NWOA_LogOut -> %s", std::to_string(library.logOut(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  host.Say("login: NWOA_CloseAPI -> %s", std::to_string(library.closeApi()));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "demo") return Demo();
  if (command == "login") return Login(argc, argv);
  if (command == "soak") return Soak(argc, argv);
  if (command == "--help" || command == "-h" || command == "help") {
    Usage(stdout);
    return 0;
  }
  Usage(stderr);
  return 2;
}
