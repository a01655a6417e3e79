/*
 * Loads a probe library, has it start a thread that blocks in Gate::Wait, then drops the test's
 * handle while that thread is still inside. The mapping must survive the dlclose. Opening the gate
 * lets the thread finish and report through Gate::After, and the mapping must then disappear.
 */
#include "win32/threadpin.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "testkit/LoadedLibrary.h"

namespace {

// The probe takes plain function pointers without a context argument, so the state shared by both
// threads is static and guarded by one mutex.
struct Gate {
  static void Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(hold, [] { return open; });
  }
  static void After(int code) {
    std::lock_guard<std::mutex> hold(mutex);
    result = code;
    changed.notify_all();
  }
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool entered = false;
  static inline bool open = false;
  // Stays at -1 until After stores a code; the test waits for a value of zero or more.
  static inline int result = -1;
};

// A library's thread that runs on past the library's last dlclose keeps it mapped until the
// thread has ended, and then lets it go.
TEST(PinnedThread, KeepsItsLibraryLoadedUntilItHasEnded) {
  const std::string path = testkit::BesideProgram("libQvPinProbe.so");
  void* probe = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, probe) << dlerror();
  auto start = reinterpret_cast<void (*)(void (*)(), void (*)(int))>(dlsym(probe, "QvPinProbeStart"));
  ASSERT_NE(nullptr, start);
  start(&Gate::Wait, &Gate::After);
  {
    std::unique_lock<std::mutex> hold(Gate::mutex);
    // The thread must be inside Wait before the dlclose, or the mapping check would say nothing
    // about a running thread.
    ASSERT_TRUE(Gate::changed.wait_for(hold, std::chrono::seconds(60), [] { return Gate::entered; }));
  }
  dlclose(probe);
  EXPECT_TRUE(testkit::Mapped(path)) << "unloaded under its running thread";
  {
    std::unique_lock<std::mutex> hold(Gate::mutex);
    Gate::open = true;
    Gate::changed.notify_all();
    ASSERT_TRUE(Gate::changed.wait_for(hold, std::chrono::seconds(60), [] { return Gate::result >= 0; }));
  }
  EXPECT_EQ(499500, Gate::result);
  // Unloaded once the thread has wholly ended.
  EXPECT_TRUE(testkit::UnmappedWithin(path, std::chrono::seconds(60))) << "the thread's reference was never given back";
}

}  // namespace
