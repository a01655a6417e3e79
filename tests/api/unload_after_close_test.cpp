// The application may unload the library as soon as its close has returned: a thread that
// the library left running (a name's look-up that its name server does not answer) must
// need nothing of the unloaded code when it goes on.
#include <dlfcn.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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


// A callback the application holds past the close's bound runs on one of the library's
// threads, which goes back into the library's code when the application lets it go. So the
// close pins the library: an unload right after the close leaves it mapped, and the thread
// ends in its code. Unmapped, the thread's return would end the process.
TEST(UnloadAfterClose, ACallbackHeldPastTheClosesBoundKeepsTheLibraryMapped) {
  const testkit::TestIni ini{"[TEST]\nclose_wait_ms=1000\ntcp_connect_wait_ms=300\n"};
  const testkit::RefusingPort refusing;
  const size_t before = Threads();
  const std::string path = testkit::BesideProgram("libWirelane.so");
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  auto open = reinterpret_cast<decltype(&NWOA_OpenAPI)>(dlsym(library, "NWOA_OpenAPI"));
  auto startLogin = reinterpret_cast<decltype(&NWOA_StartLogin)>(dlsym(library, "NWOA_StartLogin"));
  auto close = reinterpret_cast<decltype(&NWOA_CloseAPI)>(dlsym(library, "NWOA_CloseAPI"));
  ASSERT_NE(nullptr, open);
  ASSERT_NE(nullptr, startLogin);
  ASSERT_NE(nullptr, close);

  // The application's lock, held over the first callback of the log-in's thread.
  struct Application {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool letGo = false;
  } application;
  const NWOA_CALLBACK callback = [](int32_t, int32_t, void*, void*, void*, void* self) {
    auto& app = *static_cast<Application*>(self);
    std::unique_lock<std::mutex> lock(app.lock);
    if (app.inside) return;
    app.inside = true;
    app.changed.notify_all();
    app.changed.wait(lock, [&] { return app.letGo; });
  };
  NWOS_StartLoginInfo info{};
  info.nConnectType = 2;
  CopyWideFit(info.stAccount.szAccount, u"alice");
  CopyWideFit(info.stAccount.szPassword, u"pw");
  CopyWideFit(info.stServers.stTcp.szHost, u"127.0.0.1");
  info.stServers.stTcp.wPort = refusing.Port();
  std::thread caller([&] {
    open(&info, callback, &application);
    startLogin(0);
  });
  caller.join();
  {
    std::unique_lock<std::mutex> lock(application.lock);
    ASSERT_TRUE(application.changed.wait_for(lock, std::chrono::seconds(30), [&] { return application.inside; }))
        << "the log-in's thread never called";
  }
  std::thread closer([&] { close(); });
  closer.join();
  dlclose(library);
  EXPECT_TRUE(testkit::Mapped(path)) << "the close let the library go with its thread still in the application";
  {
    std::lock_guard<std::mutex> lock(application.lock);
    application.letGo = true;
  }
  application.changed.notify_all();
  EXPECT_TRUE(ThreadsBackTo(before, std::chrono::seconds(60)));
  // A later exported call releases what that thread used, and joins it: the pinned code is
  // still there to call.
  close();
}

}  // namespace
}  // namespace wirelane
