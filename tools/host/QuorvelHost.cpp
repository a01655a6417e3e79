// quorvel-host: stands in for the main client. It loads the messaging library by name as
// the client does, drives its exported operations and prints every callback on one line
// with the message kind's name, its number, the error code and the main fields of the
// result record.
//
//   quorvel-host demo    log in against the protocol and OAuth test servers started in this
//                        process, show a keep-alive, a dropped connection and its automatic
//                        reconnection, then log out and close
//   quorvel-host login   log in to a server given on the command line and stay until
//                        interrupted
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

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
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "urlatlas/urlatlas.h"
#include "win32/module.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace {

using OpenApi = NWOA_RESULT (*)(const NWOS_StartLoginInfo*, NWOA_CALLBACK, void*);
using NoArgument = NWOA_RESULT (*)();
using OneArgument = NWOA_RESULT (*)(int32_t);
using MessageName = const char* (*)(int32_t);

// The exports the host calls, bound by name from the loaded library.
struct Wirelane {
  OpenApi openApi = nullptr;
  OneArgument startLogin = nullptr;
  OneArgument logOut = nullptr;
  NoArgument closeApi = nullptr;
  MessageName messageName = nullptr;

  bool Load() {
    HMODULE module = LoadLibraryW(u"Wirelane.dll");
    if (!module) {
      std::fprintf(stderr, "cannot load Wirelane: %s\n", qv::LastLoadError().c_str());
      return false;
    }
    openApi = reinterpret_cast<OpenApi>(GetProcAddress(module, "NWOA_OpenAPI"));
    startLogin = reinterpret_cast<OneArgument>(GetProcAddress(module, "NWOA_StartLogin"));
    logOut = reinterpret_cast<OneArgument>(GetProcAddress(module, "NWOA_LogOut"));
    closeApi = reinterpret_cast<NoArgument>(GetProcAddress(module, "NWOA_CloseAPI"));
    messageName = reinterpret_cast<MessageName>(GetProcAddress(module, "NWO_GetMessageName"));
    if (openApi && startLogin && logOut && closeApi && messageName) return true;
    std::fprintf(stderr, "Wirelane lacks an operation the host needs\n");
    return false;
  }
};

// Kinds of the log-in, by number (the library's names come from NWO_GetMessageName).
constexpr int32_t kLoginResult = 7;
constexpr int32_t kSessionExist = 16;
constexpr int32_t kOfflineBrief = 17;
constexpr int32_t kOffline = 18;
constexpr int32_t kOfflineWaiting = 19;
constexpr int32_t kAutoConnect = 20;

std::string Text(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : std::string(); }

// What the host has seen: the callbacks by kind, for the demo to wait on.
class Host {
 public:
  explicit Host(const Wirelane& library) : m_library(library) {}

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
    const std::string fields = Fields(kind, result);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::printf("callback %-24s %3d  code %d%s%s\n", m_library.messageName(kind), kind, code,
                fields.empty() ? "" : "  ", fields.c_str());
    std::fflush(stdout);
    m_codes[kind].push_back(code);
    m_changed.notify_all();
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
      default:
        return {};
    }
  }

  const Wirelane& m_library;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int32_t, std::vector<int32_t>> m_codes;
};

template <size_t N> void SetText(WCHAR (&field)[N], const std::string& text) {
  const std::u16string wide = qv::Utf8ToUtf16(text);
  const size_t n = wide.size() < N ? wide.size() : N - 1;
  wide.copy(field, n);
  field[n] = 0;
}

// A private application folder for the library's settings.
std::filesystem::path MakeAppFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-host-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  setenv("QV_APP_DIR", pattern.c_str(), 1);
  return pattern;
}

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: quorvel-host demo\n"
               "       quorvel-host login --gateway URL --host HOST --port PORT --account NAME --password TEXT\n"
               "                          [--plain] [--ca-file PEM] [--salt TEXT]\n"
               "\n"
               "demo   starts the protocol and OAuth test servers in this process on loopback, logs a user\n"
               "       in, shows a keep-alive, drops the connection and watches the automatic reconnection,\n"
               "       then logs out and closes.\n"
               "login  logs in with the OAuth gateway URL, the server's host and port, the account and its\n"
               "       password (--plain: without TLS; --ca-file: a further trusted CA; --salt: the gateway's\n"
               "       signing salt) and stays until interrupted.\n"
               "\n"
               "Every callback is printed as: callback NAME KIND code ERROR [main fields of the record].\n");
}

constexpr const char* kDemoSalt = "quorvel-host-demo-salt";
constexpr const char* kDemoLogin = "demo@corp";
constexpr const char* kDemoPassword = "demo-password";

int Demo() {
  const std::filesystem::path folder = MakeAppFolder();
  if (folder.empty()) return 1;
  const std::string ca = testkit::TestCA::Shared().CaPemPath().string();
  std::ofstream(folder / "eimtest.ini") << "[TLS]\nca_file=" << ca << "\n[WEBSERVICE]\nenabled=1\nkelda_salt_string="
                                        << kDemoSalt << "\n[PING]\ninterval=20\n";
  qv::tls::SetPolicy({ca, false});

  testkit::HttpServerOptions webOptions;
  webOptions.tls = true;
  testkit::HttpServer web(webOptions);
  testkit::OAuthService oauth(kDemoSalt);
  oauth.Mount(web);
  testkit::OAuthUser user;
  user.login = kDemoLogin;
  user.password = kDemoPassword;
  oauth.AddUser(user);
  testkit::xmpp::XmppServerOptions xmppOptions;
  // The access tokens the OAuth service hands out, one per log-in.
  for (int serial = 1; serial <= 8; ++serial)
    xmppOptions.accounts.push_back({"at-" + std::string(kDemoLogin) + "-" + std::to_string(serial), kDemoLogin});
  testkit::xmpp::XmppServer xmpp(xmppOptions);
  urlatlas::Reset();
  urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(web.BaseUrl())});

  Wirelane library;
  if (!library.Load()) return 1;
  Host host(library);
  host.Say("OAuth test service  %s", web.BaseUrl());
  host.Say("protocol test server 127.0.0.1:%s", std::to_string(xmpp.Port()));

  NWOS_StartLoginInfo info{};
  info.nConnectType = 2;
  info.bTls = 1;
  SetText(info.stAccount.szAccount, kDemoLogin);
  SetText(info.stAccount.szPassword, kDemoPassword);
  SetText(info.stAccount.szResource, "host");
  SetText(info.stServers.stTcp.szHost, "127.0.0.1");
  info.stServers.stTcp.wPort = xmpp.Port();
  info.stServers.stTcp.nProto = 1;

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
  for (const char* required : {"gateway", "host", "port", "account", "password"}) {
    if (!options.count(required)) {
      std::fprintf(stderr, "missing --%s\n", required);
      Usage(stderr);
      return 2;
    }
  }
  const std::filesystem::path folder = MakeAppFolder();
  if (folder.empty()) return 1;
  {
    std::ofstream ini(folder / "eimtest.ini");
    if (options.count("ca-file")) ini << "[TLS]\nca_file=" << options["ca-file"] << "\n";
    if (options.count("salt")) ini << "[WEBSERVICE]\nenabled=1\nkelda_salt_string=" << options["salt"] << "\n";
  }
  if (options.count("ca-file")) qv::tls::SetPolicy({options["ca-file"], false});
  urlatlas::Reset();
  urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(options["gateway"])});

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Wirelane library;
  if (!library.Load()) return 1;
  Host host(library);
  NWOS_StartLoginInfo info{};
  info.nConnectType = 2;
  info.bTls = plain ? 0 : 1;
  SetText(info.stAccount.szAccount, options["account"]);
  SetText(info.stAccount.szPassword, options["password"]);
  SetText(info.stAccount.szResource, "host");
  SetText(info.stServers.stTcp.szHost, options["host"]);
  info.stServers.stTcp.wPort = static_cast<uint16_t>(std::atoi(options["port"].c_str()));
  info.stServers.stTcp.nProto = 1;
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
  if (command == "--help" || command == "-h" || command == "help") {
    Usage(stdout);
    return 0;
  }
  Usage(stderr);
  return 2;
}
