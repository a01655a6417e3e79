#include "SharedMutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Polled.h"
#include "win32/kernel.h"
#include "win32/session.h"
#include "win32/textconv.h"

namespace qv::win32 {
namespace {

// Bytes of the lock file: the guard serialises opening, every process with the mutex open
// holds a shared lock on the presence byte, the holder an exclusive one on the owner byte.
// The state byte says whether the last holder gave the mutex back.
constexpr off_t kGuard = 0;
constexpr off_t kPresence = 1;
constexpr off_t kOwner = 2;
constexpr off_t kState = 8;
constexpr char kFree = 0;
constexpr char kHeld = 1;
constexpr char kAbandoned = 2;

bool SetLock(int fd, short type, off_t at, bool wait) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  int result;
  do {
    result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result < 0 && errno == EINTR);
  return result == 0;
}

bool HeldElsewhere(int fd, off_t at) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

char ReadState(int fd) {
  char state = kFree;
  return pread(fd, &state, 1, kState) == 1 ? state : kFree;
}

void WriteState(int fd, char state) { (void)!pwrite(fd, &state, 1, kState); }

// A file name for any object name: safe characters stay, the rest is %XX of its UTF-8; very
// long names keep their start and a hash of the whole.
std::string FileNameFor(const std::u16string& name) {
  const std::string utf8 = Utf16ToUtf8(name);
  std::string file;
  for (const unsigned char c : utf8) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
        c == '-') {
      file.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      file += escaped;
    }
  }
  if (file.size() > 200) {
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : utf8) hash = (hash ^ c) * 1099511628211ull;
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    file = file.substr(0, 150) + tail;
  }
  return "m-" + file;
}

struct Poller {
  std::mutex lock;
  std::condition_variable changed;
  int waiters = 0;
  bool running = false;
};

Poller& ThePoller() {
  static Poller* poller = new Poller;  // its thread may outlive main
  return *poller;
}

}  // namespace

std::unique_ptr<SharedMutexFile> SharedMutexFile::Open(const std::u16string& name, bool create, bool* existed) {
  if (existed) *existed = false;
  const std::string folder = SessionSubFolder("mutex");
  if (folder.empty()) return nullptr;
  const std::string path = folder + "/" + FileNameFor(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::unique_ptr<SharedMutexFile> file(new SharedMutexFile(fd));
  if (!SetLock(fd, F_WRLCK, kGuard, true)) return nullptr;
  const bool open = HeldElsewhere(fd, kPresence);
  if (existed) *existed = open;
  if ((!open && !create) || !SetLock(fd, F_RDLCK, kPresence, false)) {
    SetLock(fd, F_UNLCK, kGuard, false);
    return nullptr;
  }
  // Nobody had it open: what a process that ended long ago left there means nothing now.
  if (!open) WriteState(fd, kFree);
  SetLock(fd, F_UNLCK, kGuard, false);
  return file;
}

SharedMutexFile::~SharedMutexFile() { close(fd_); }

bool SharedMutexFile::TryAcquire(bool* abandoned) {
  if (!SetLock(fd_, F_WRLCK, kOwner, false)) return false;
  const char state = ReadState(fd_);
  if (abandoned) *abandoned = state != kFree;
  WriteState(fd_, kHeld);
  return true;
}

void SharedMutexFile::Release(bool abandon) {
  WriteState(fd_, abandon ? kAbandoned : kFree);
  SetLock(fd_, F_UNLCK, kOwner, false);
}

void StartPolling() {
  Poller& poller = ThePoller();
  std::lock_guard<std::mutex> lock(poller.lock);
  ++poller.waiters;
  poller.changed.notify_all();
  if (poller.running) return;
  try {
    std::thread([&poller] {
      std::unique_lock<std::mutex> own(poller.lock);
      for (;;) {
        poller.changed.wait(own, [&] { return poller.waiters > 0; });
        own.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
          std::lock_guard<std::mutex> wait(WaitLock());
          NotifyWaiters();
        }
        own.lock();
      }
    }).detach();
    poller.running = true;
  } catch (const std::system_error&) {
    // Without the poller a wait still ends at its time-out or a local release.
  }
}

void StopPolling() {
  Poller& poller = ThePoller();
  std::lock_guard<std::mutex> lock(poller.lock);
  --poller.waiters;
}

}  // namespace qv::win32
