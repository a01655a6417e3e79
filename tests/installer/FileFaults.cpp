/*
 * Puts this program's own renameat2, fsync, unlink and rmdir in front of the C library's, so that
 * a test can make chosen calls fail. Tests set the faults in one record under a mutex; the four
 * calls check it, then hand over to the real function. A cut-off involves two threads: the one
 * making the removal parks inside the call, the test learns of it through WaitForCutOff, and
 * ResetFileFaults lets the parked one go on with its later calls failing.
 */
#include "FileFaults.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

namespace installer_test {
namespace {

struct Faults {
  std::mutex lock;
  std::condition_variable changed;
  std::string refuseMovesInto, failFlushOf, cutOffWithin;
  int removalsLeft = 0;
  bool stopped = false;
  bool released = false;
};

Faults& State() {
  static Faults* faults = new Faults;  // never destroyed: the calls may come at exit
  return *faults;
}

thread_local bool cutOff = false;  // this thread was stopped: nothing it does reaches the disk

// The prefix must end at a slash or at the path's end: /a/new covers /a/new/x but not /a/new2. An
// empty folder matches nothing, so clearing a fault turns it off.
bool Within(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

int Fail(int error) {
  errno = error;
  return -1;
}

// Whether the calling thread's removal of `path` is the cut-off point; stops there if so.
bool StopsAt(const char* path) {
  Faults& faults = State();
  std::unique_lock<std::mutex> lock(faults.lock);
  struct stat info {};
  // The countdown comes last, so only removals of existing paths within the folder count. With a
  // count of 2, the first leaves 1 and passes, the second leaves 0 and stops.
  if (!path || faults.cutOffWithin.empty() || !Within(path, faults.cutOffWithin) || lstat(path, &info) != 0 ||
      --faults.removalsLeft > 0)
    return false;
  // Disarms the point first, as the wait below gives up the mutex and other threads' removals may
  // pass through here meanwhile.
  faults.cutOffWithin.clear();
  faults.stopped = true;
  faults.changed.notify_all();
  faults.changed.wait(lock, [&] { return faults.released; });
  cutOff = true;
  return true;
}

template <typename Fn>
Fn Next(const char* name) {
  // RTLD_NEXT skips the definitions below; calling unlink by name from unlink would recurse
  // forever.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void RefuseMovesInto(const std::string& folder) {
  std::lock_guard<std::mutex> lock(State().lock);
  State().refuseMovesInto = folder;
}

void FailFlushOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(State().lock);
  State().failFlushOf = path;
}

void CutOffAtRemoval(const std::string& folder, int count) {
  std::lock_guard<std::mutex> lock(State().lock);
  State().cutOffWithin = folder;
  State().removalsLeft = count;
  // A reset leaves released true, which would let the next stopped thread straight through.
  State().stopped = State().released = false;
}

bool WaitForCutOff() {
  std::unique_lock<std::mutex> lock(State().lock);
  return State().changed.wait_for(lock, std::chrono::seconds(20), [] { return State().stopped; });
}

void ResetFileFaults() {
  std::lock_guard<std::mutex> lock(State().lock);
  Faults& faults = State();
  faults.refuseMovesInto.clear();
  faults.failFlushOf.clear();
  faults.cutOffWithin.clear();
  faults.released = true;
  faults.changed.notify_all();
}

}  // namespace installer_test

using installer_test::cutOff;
using installer_test::Fail;
using installer_test::State;
using installer_test::Within;

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  static const auto next = installer_test::Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (cutOff) return Fail(EIO);
  {
    std::lock_guard<std::mutex> lock(State().lock);
    if (to && Within(to, State().refuseMovesInto)) return Fail(EACCES);
  }
  return next(fromFolder, from, toFolder, to, flags);
}

extern "C" int fsync(int fd) {
  static const auto next = installer_test::Next<int (*)(int)>("fsync");
  if (cutOff) return Fail(EIO);
  char path[PATH_MAX] = {};
  // fsync gets only a descriptor, so its path is read back from /proc. readlink writes no
  // terminator; the zeroed buffer, one byte longer than the limit, supplies it.
  const ssize_t size = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  if (size > 0) {
    std::lock_guard<std::mutex> lock(State().lock);
    if (path == State().failFlushOf) return Fail(EIO);
  }
  return next(fd);
}

extern "C" int unlink(const char* path) {
  static const auto next = installer_test::Next<int (*)(const char*)>("unlink");
  if (cutOff || installer_test::StopsAt(path)) return Fail(EIO);
  return next(path);
}

extern "C" int rmdir(const char* path) {
  static const auto next = installer_test::Next<int (*)(const char*)>("rmdir");
  if (cutOff || installer_test::StopsAt(path)) return Fail(EIO);
  return next(path);
}
