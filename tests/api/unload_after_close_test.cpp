// The application may unload the library as soon as its close has returned: a thread that
// the library left running (a name's look-up that its name server does not answer) must
// need nothing of the unloaded code when it goes on.
#include <dlfcn.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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

// The process's threads now, but the platform layer's joiner, which stays for the process
// once a thread has been handed to it and runs none of the library's code.
size_t Threads() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "qv-joiner") ++count;
    }
    closedir(tasks);
  }
  return count;
}

// Whether the process is back to at most `count` threads within `bound`: every thread that
// ran the library's code has ended (one that went back into its unmapped code would have
// ended the process instead).
bool ThreadsBackTo(size_t count, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Threads() > count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(UnloadAfterClose, ALookupLeftRunningNeedsNothingOfTheUnloadedLibrary) {
  const testkit::TestIni ini{"[TEST]\ntcp_connect_wait_ms=300\n"};
  const testkit::RefusingPort refusing;
  testkit::SilentResolver silent;
  const size_t before = Threads();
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
  // Nothing of the library runs any more, so nothing keeps it: the unload is real, and the
  // look-up below goes on with the library's code gone.
  EXPECT_TRUE(testkit::UnmappedWithin(path, std::chrono::seconds(20))) << "the unload left the library mapped";

  // The look-up answers now, with the library gone: every thread it left ends without it.
  silent.Release();
  EXPECT_TRUE(ThreadsBackTo(before, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace wirelane
