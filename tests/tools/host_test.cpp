// The host program as the README's main job runs it: the demonstration against the test
// servers ends in success, with the callbacks of each step printed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testkit/HostilePeers.h"
#include "testkit/HttpServer.h"
#include "testkit/MainControlService.h"
#include "testkit/OAuthService.h"
#include "testkit/TcpServer.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/HostileScripts.h"
#include "testkit/xmpp/XmppServer.h"
#include "win32/module.h"

extern char** environ;

namespace {

struct HostRun {
  int status = -1;
  std::string output;
};

HostRun RunHost(const std::string& arguments) {
  const std::string folder = qv::ProgramPath().substr(0, qv::ProgramPath().find_last_of('/'));
  HostRun run;
  FILE* pipe = popen((folder + "/quorvel-host " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The host running in the background with its output read as it comes; Stop interrupts
// it as a person would (SIGINT) and waits a bounded time for it to end.
class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& arguments) {
    const std::string folder = qv::ProgramPath().substr(0, qv::ProgramPath().find_last_of('/'));
    const std::string program = folder + "/quorvel-host";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    m_read = fds[0];
  }
  ~HostProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_read >= 0) close(m_read);
  }

  // Reads until the text has been printed (60 s at most) or the host ended.
  bool WaitForOutput(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Has(m_output, text) && std::chrono::steady_clock::now() < end)
      if (ReadSome(200) == Read::kEnd) break;
    return Has(m_output, text);
  }

  // Interrupts the host and waits for it to end, `bound` at most: a host still running then
  // is killed (Killed() says so, and its status is -1), so a check of how soon it closes
  // fails instead of hanging.
  std::string Stop(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    if (m_pid <= 0) return m_output;
    kill(m_pid, SIGINT);
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    const auto end = std::chrono::steady_clock::now() + bound;
    bool exited = false, outputOpen = m_read >= 0;
    while (!exited && ended >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd ready[2] = {{outputOpen ? m_read : -1, POLLIN, 0}, {ended, POLLIN, 0}};
      if (poll(ready, 2, static_cast<int>(left)) <= 0) continue;
      if (ready[0].revents && ReadSome(0) == Read::kEnd) outputOpen = false;
      if (ready[1].revents) exited = true;
    }
    if (ended >= 0) close(ended);
    if (!exited) {
      kill(m_pid, SIGKILL);
      m_killed = true;
    }
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = !m_killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (outputOpen && ReadSome(0) == Read::kData) {
    }
    return m_output;
  }
  const std::string& Output() const { return m_output; }
  int Status() const { return m_status; }
  bool Killed() const { return m_killed; }

 private:
  enum class Read { kData, kNothingYet, kEnd };
  Read ReadSome(int waitMs) {
    if (m_read < 0) return Read::kEnd;
    pollfd ready{m_read, POLLIN, 0};
    if (poll(&ready, 1, waitMs) <= 0) return Read::kNothingYet;
    char buffer[4096];
    const ssize_t n = read(m_read, buffer, sizeof buffer);
    if (n <= 0) return Read::kEnd;
    m_output.append(buffer, static_cast<size_t>(n));
    return Read::kData;
  }

  pid_t m_pid = -1;
  int m_read = -1;
  int m_status = -1;
  bool m_killed = false;
  std::string m_output;
};

// The lines of `output` that begin with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (output.compare(at, prefix.size(), prefix) == 0) lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The demo reads, line after line, as a log-in, a keep-alive, a drop, a reconnection and a
// close; every callback it prints is named and said in words.
TEST(HostProgram, TheDemoLogsInKeepsAliveReconnectsAndCloses) {
  const HostRun run = RunHost("demo");
  EXPECT_EQ(run.status, 0) << run.output;
  const char* const story[] = {
      "callback (unnamed)                  6  code 0  the log-in starts",
      "callback (unnamed)                  3  code 0  the OAuth service gave the account's internal token: "
      "expires_at=",
      "callback NWM_LOGIN_RESULT           7  code 0  logged in: jid=demo@corp",
      "demo: the server answered a keep-alive",
      "demo: dropping the connection",
      "callback NWM_OFFLINEBRIEF          17  code 0  the connection was lost; logging in again at once",
      "callback (unnamed)                  6  code 0  the log-in starts",
      "callback (unnamed)                  4  code 0  the OAuth service renewed the token for the refresh token: "
      "expires_in=",
      "callback NWM_LOGIN_RESULT           7  code 0  logged in: jid=demo@corp",
      "demo: reconnected (2 sessions served)",
      "demo: the server saw the stream end",
      "demo: NWOA_CloseAPI -> 0",
      "demo: done",
  };
  EXPECT_FALSE(Has(run.output, "Unknown message")) << run.output;
  // Words after the code on every callback line: a kind printed without them would be one the
  // host cannot explain.
  for (const std::string& line : LinesStartingWith(run.output, "callback "))
    EXPECT_TRUE(std::regex_search(line, std::regex("  code -?[0-9]+  \\S"))) << line;
  size_t at = 0;
  for (const char* line : story) {
    const size_t found = run.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << run.output;
    at = found + std::strlen(line);
  }
}

TEST(HostProgram, HelpAndWrongUse) {
  const HostRun help = RunHost("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Has(help.output, "usage: quorvel-host demo"));
  EXPECT_EQ(RunHost("nonsense").status, 2);
  const HostRun missing = RunHost("login --host 127.0.0.1");
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Has(missing.output, "missing --gateway"));
}

}  // namespace

namespace {

// The host's `login` as a person runs it against servers of their own: here the test's
// own OAuth, location and protocol servers. No server is given: the location service names
// a TCP server that refuses and an HTTP binding, and `--connect all` falls back to it.
// The OAuth service on HTTPS (salt "host-salt") with one user whose password is "secret",
// and the protocol server's options that accept the tokens it hands out.
struct HostGateway {
  explicit HostGateway(const std::string& login) : web(Tls()), oauth("host-salt") {
    oauth.Mount(web);
    testkit::OAuthUser user;
    user.login = login;
    user.password = "secret";
    oauth.AddUser(user);
    for (int serial = 1; serial <= 4; ++serial)
      xmppOptions.accounts.push_back({"at-" + login + "-" + std::to_string(serial), login});
  }
  static testkit::HttpServerOptions Tls() {
    testkit::HttpServerOptions options;
    options.tls = true;
    return options;
  }
  testkit::HttpServer web;
  testkit::OAuthService oauth;
  testkit::xmpp::XmppServerOptions xmppOptions;
};

TEST(HostProgram, LogInThroughTheLocationServiceFallingBackToTheHttpBinding) {
  const std::string ca = testkit::TestCA::Shared().CaPemPath().string();
  HostGateway gateway("carol@corp");
  testkit::HttpServer& web = gateway.web;
  testkit::MainControlService location("host-location-salt");
  location.Mount(web, "/mc");
  testkit::xmpp::XmppServerOptions xmppOptions = gateway.xmppOptions;
  xmppOptions.httpBinding = true;
  testkit::xmpp::XmppServer xmpp(xmppOptions);
  uint16_t refused = 0;
  {
    testkit::TcpServer closed;
    refused = closed.Port();
  }
  testkit::MainControlAnswer answer;
  answer.servers = std::vector<testkit::MainControlServer>{
      {"127.0.0.1", std::to_string(refused), "tcp"},
      {"localhost", std::to_string(xmpp.HttpBindingPort()), "https"}};
  location.AddAccount("carol@corp", "secret", answer);

  // What the HTTP binding's long poll still holds when the host exits right after closing
  // is not what this test is about.
  // Added to the run's options (its report files among them), for this host only.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string runOptions = options ? options : "";
  setenv("ASAN_OPTIONS", (runOptions + (options ? ":" : "") + "detect_leaks=0").c_str(), 1);
  HostProcess host({"login", "--gateway", web.BaseUrl(), "--account", "carol@corp", "--password", "secret",
                    "--location", web.BaseUrl() + "/mc", "--location-salt", "host-location-salt", "--connect", "all",
                    "--ca-file", ca, "--salt", "host-salt"});
  if (options) setenv("ASAN_OPTIONS", runOptions.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(host.WaitForOutput("callback NWM_LOGIN_RESULT           7  code 0")) << host.Output();
  const std::string output = host.Stop();
  EXPECT_FALSE(host.Killed()) << output;
  EXPECT_EQ(host.Status(), 0) << output;
  EXPECT_TRUE(Has(output, "callback NM_MAINCONTROL_INFO")) << output;
  EXPECT_LT(output.find("callback NM_MAINCONTROL_INFO"), output.find("callback NWM_LOGIN_RESULT")) << output;
  EXPECT_TRUE(Has(output, "jid=carol@corp server=127.0.0.1:" + std::to_string(refused))) << output;
  EXPECT_EQ(xmpp.SessionCount(), 1u);
  EXPECT_EQ(location.Calls().size(), 1u);
}

TEST(HostProgram, TheLogInOptionsAreExplainedAndChecked) {
  const HostRun help = RunHost("--help");
  for (const char* option : {"--connect tcp|http|https|ws|all", "--http HOST:PORT", "--https HOST:PORT",
                             "--ws HOST:PORT", "--location URL", "--location-salt TEXT"})
    EXPECT_TRUE(Has(help.output, option)) << option;
  const HostRun noServer = RunHost("login --gateway https://127.0.0.1:1 --account a --password b");
  EXPECT_EQ(noServer.status, 2);
  EXPECT_TRUE(Has(noServer.output, "give --host and --port, or --location")) << noServer.output;
  const HostRun badType =
      RunHost("login --gateway https://127.0.0.1:1 --account a --password b --host h --port 1 --connect udp");
  EXPECT_EQ(badType.status, 2);
  EXPECT_TRUE(Has(badType.output, "unknown connect type udp")) << badType.output;
  const HostRun badAddress =
      RunHost("login --gateway https://127.0.0.1:1 --account a --password b --host h --port 1 --ws nowhere");
  EXPECT_EQ(badAddress.status, 2);
  EXPECT_TRUE(Has(badAddress.output, "--ws takes HOST:PORT")) << badAddress.output;
}

}  // namespace

namespace {

// The log-in result's code in the host's output ("callback NWM_LOGIN_RESULT  7  code N").
std::optional<int> LoginResultCode(const std::string& output) {
  const std::string line = "callback NWM_LOGIN_RESULT           7  code ";
  const size_t at = output.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(output.c_str() + at + line.size());
}

// `login` against a server that accepts and then says nothing (WebSocket), or grants
// STARTTLS and then stalls (TCP): a failed log-in is printed within 45 s, and an interrupt
// closes the library promptly.
TEST(HostProgram, LogInAgainstAServerThatSaysNothingFailsWithinItsBoundAndCloses) {
  const std::string ca = testkit::TestCA::Shared().CaPemPath().string();
  HostGateway gateway("dave@corp");
  testkit::SilentServer silent;
  testkit::xmpp::XmppServer stalling(gateway.xmppOptions);
  stalling.Expect(testkit::xmpp::StallAfterProceed());
  struct Case {
    const char* name;
    std::vector<std::string> where;
  };
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.Port());
  const Case cases[] = {
      {"ws_silent",
       {"--connect", "ws", "--ws", silentAddress, "--host", "127.0.0.1", "--port", std::to_string(silent.Port())}},
      {"tcp_starttls_stalled", {"--connect", "tcp", "--host", "127.0.0.1", "--port", std::to_string(stalling.Port())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"login",    "--gateway", gateway.web.BaseUrl(), "--account", "dave@corp",
                                          "--password", "secret",  "--ca-file",  ca,          "--salt",
                                          "host-salt"};
    arguments.insert(arguments.end(), c.where.begin(), c.where.end());
    const auto started = std::chrono::steady_clock::now();
    HostProcess host(arguments);
    ASSERT_TRUE(host.WaitForOutput("callback NWM_LOGIN_RESULT")) << host.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
    const auto code = LoginResultCode(host.Output());
    ASSERT_TRUE(code.has_value()) << host.Output();
    EXPECT_NE(0, *code) << host.Output();
    const auto stopping = std::chrono::steady_clock::now();
    const std::string output = host.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15));
    EXPECT_FALSE(host.Killed()) << output;
    EXPECT_EQ(host.Status(), 0) << output;
    EXPECT_TRUE(Has(output, "login: NWOA_CloseAPI -> 0")) << output;
  }
  EXPECT_TRUE(silent.WaitClosedByClient(1));
}

}  // namespace
