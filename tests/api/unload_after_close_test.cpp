// The application may unload the library as soon as its close has returned: a thread that
// the library left running (a name's look-up that its name server does not answer) must
// need nothing of the unloaded code when it goes on.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/NWOA.h"
#include "core/util/TextFit.h"
#include "records/NWOS.h"
#include "testkit/LoadedLibrary.h"
#include "testkit/RefusingPort.h"
#include "testkit/SilentResolver.h"
#include "testkit/TestIni.h"

namespace wirelane {
namespace {

// Whether the thread of that kernel id has ended within `bound`.
bool ThreadEnds(pid_t thread, std::chrono::seconds bound) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  const auto end = std::chrono::steady_clock::now() + bound;
  struct stat info {};
  while (stat(task.c_str(), &info) == 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(UnloadAfterClose, ALookupLeftRunningNeedsNothingOfTheUnloadedLibrary) {
  const testkit::TestIni ini{"[TEST]\ntcp_connect_wait_ms=300\n"};
  const testkit::RefusingPort refusing;
  testkit::SilentResolver silent;
  // A copy of its own: the program carries the library's code linked in.
  const std::string path = testkit::BesideProgram("libWirelane.so");
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  ASSERT_TRUE(testkit::Mapped(path));
  auto testServer = reinterpret_cast<decltype(&NWOA_TestConVuvServer)>(dlsym(library, "NWOA_TestConVuvServer"));
  auto close = reinterpret_cast<decltype(&NWOA_CloseAPI)>(dlsym(library, "NWOA_CloseAPI"));
  ASSERT_NE(nullptr, testServer);
  ASSERT_NE(nullptr, close);

  NWOS_ServerInfo server{};
  CopyWideFit(server.szHost, u"localhost");
  server.wPort = refusing.Port();
  NWOS_ProxyInfo direct{};
  // On a thread of the application's that has ended before the unload: the library's
  // per-thread clean-up of a thread still running would keep it loaded by itself.
  std::thread application([&] {
    // The name's address does not come: no connection, within the look-up's bound.
    EXPECT_EQ(2, testServer(&server, &direct, nullptr));
    close();
  });
  application.join();
  ASSERT_TRUE(silent.WaitAsked(1));
  dlclose(library);
  // A build whose loader keeps the library for good (it exports unique symbols that another
  // library binds) cannot show the unload; the look-up must end without harm all the same.
  if (testkit::Mapped(path)) std::printf("the library stays loaded in this build: no unload to check\n");

  // The look-up answers now, with the library gone: its thread ends without it.
  const pid_t lookup = silent.ThreadOf(0);
  silent.Release();
  EXPECT_TRUE(ThreadEnds(lookup, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace wirelane
