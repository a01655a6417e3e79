// The host program as the README's main job runs it: the demonstration against the test
// servers ends in success, with the callbacks of each step printed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "win32/module.h"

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

TEST(HostProgram, TheDemoLogsInKeepsAliveReconnectsAndCloses) {
  const HostRun run = RunHost("demo");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "callback NWM_LOGIN_RESULT           7  code 0  jid=demo@corp")) << run.output;
  EXPECT_TRUE(Has(run.output, "demo: the server answered a keep-alive")) << run.output;
  EXPECT_TRUE(Has(run.output, "callback NWM_OFFLINEBRIEF          17  code 0")) << run.output;
  EXPECT_TRUE(Has(run.output, "demo: reconnected (2 sessions served)")) << run.output;
  EXPECT_TRUE(Has(run.output, "demo: the server saw the stream end")) << run.output;
  EXPECT_TRUE(Has(run.output, "demo: done")) << run.output;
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
