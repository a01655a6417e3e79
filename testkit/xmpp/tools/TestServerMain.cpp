// qv-testserver: the protocol test server as a program of its own, for trying a client by
// hand. It prints its address and the file of the test CA that signed its certificate,
// then serves until interrupted.
#include "testkit/xmpp/XmppServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Usage() {
  std::printf(
      "usage: qv-testserver [--port N] [--plain] [--no-starttls] [--account TOKEN=JID]... [--no-ping]\n"
      "  --port N             listen on 127.0.0.1:N (default: a free port)\n"
      "  --plain              offer no STARTTLS (for clients in plain mode)\n"
      "  --account TOKEN=JID  accept the access token TOKEN for the bare JID (default demo-token=demo@corp)\n"
      "  --no-ping            leave keep-alives unanswered\n");
}

}  // namespace

int main(int argc, char** argv) {
  testkit::xmpp::XmppServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--plain" || arg == "--no-starttls") {
      options.startTls = testkit::xmpp::StartTlsOffer::Omit;
    } else if (arg == "--account" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
        Usage();
        return 2;
      }
      options.accounts.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
    } else if (arg == "--no-ping") {
      options.answerPing = false;
    } else {
      Usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (options.accounts.empty()) options.accounts.push_back({"demo-token", "demo@corp"});

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  testkit::xmpp::XmppServer server(options);
  std::printf("listening 127.0.0.1:%u\n", server.Port());
  std::printf("ca-file %s\n", testkit::TestCA::Shared().CaPemPath().c_str());
  for (const auto& account : options.accounts) std::printf("account %s %s\n", account.token.c_str(), account.jid.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
