/*
 * Implements Win32 events, mutexes, semaphores, waits and critical sections. The Create and Open
 * calls share CreateNamed and OpenNamed, which find objects by name through weak references. A
 * wait tests IsSignaled and then applies Consume, both under WaitLock; calls that signal an object
 * change its state under the same lock and then call NotifyWaiters. Named mutexes also take a lock
 * file shared with other processes, which waits have to poll. Critical sections stand apart as
 * plain recursive pthread mutexes.
 */
#include "win32/sync.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Polled.h"
#include "SharedMutex.h"
#include "win32/error.h"
#include "win32/textconv.h"
#include "win32/thread.h"

namespace {

using qv::win32::KernelObject;
using qv::win32::NotifyWaiters;
using qv::win32::SharedMutexFile;
using qv::win32::Waitable;
using qv::win32::WaitLock;

// The signaled flag changes only under WaitLock. Consume tells whether the object was abandoned,
// which an event never is.
class EventObject : public Waitable {
 public:
  EventObject(bool manual, bool initial) : manualReset(manual), signaled(initial) {}
  bool IsSignaled(DWORD) const override { return signaled; }
  bool Consume(DWORD) override {
    // An auto-reset event lets one wait through and then closes again; a manual one stays open
    // until ResetEvent.
    if (!manualReset) signaled = false;
    return false;
  }

  const bool manualReset;
  bool signaled;
};

// A named mutex is also held by its process in the session's lock file, so that other
// processes see it; the process holds it there exactly while one of its threads owns it.
class MutexObject : public qv::win32::PolledWaitable, public std::enable_shared_from_this<MutexObject> {
 public:
  explicit MutexObject(std::unique_ptr<SharedMutexFile> file = nullptr) : shared(std::move(file)) {}
  bool IsSignaled(DWORD threadId) const override {
    // Only the owner sees an owned mutex as signaled, which lets it take the mutex again without
    // blocking itself.
    if (count > 0) return owner == threadId;
    // This test has a side effect: it takes the lock file for the process, which is why the two
    // fields are mutable. Until Consume records an owner, processHeld is true with a count of 0,
    // and a wait that gives up must call Unclaim.
    if (shared && !processHeld) processHeld = shared->TryAcquire(&sharedAbandoned);
    return !shared || processHeld;
  }
  bool Consume(DWORD threadId) override;
  bool Polled() const override { return shared != nullptr; }
  // Gives back what IsSignaled took from the file when the wait does not go on to take it
  // (a wait for all objects of which some are not signaled).
  void Unclaim() {
    // A mutex some thread owns is left alone. Otherwise the abandoned mark that came with the file
    // is handed back with it, so the next taker still learns of it.
    if (count == 0) LetGo(sharedAbandoned);
  }
  // The last ownership ended: other processes may take it.
  void LetGo(bool abandon) {
    if (shared && processHeld) shared->Release(abandon);
    processHeld = false;
    sharedAbandoned = false;
  }

  // The owner has meaning only while count is above 0. Both are guarded by WaitLock.
  DWORD owner = 0;
  DWORD count = 0;
  // Set only for mutexes without a lock file; those with one use sharedAbandoned.
  bool abandoned = false;
  const std::unique_ptr<SharedMutexFile> shared;
  mutable bool processHeld = false;
  mutable bool sharedAbandoned = false;
};

// Mutexes this thread owns; when the thread ends, the ones it still owns are abandoned:
// the next waiter gets them with WAIT_ABANDONED, as on Windows.
struct OwnedMutexes {
  // Weak, so that the list does not keep a mutex alive after its handles are closed.
  std::vector<std::weak_ptr<MutexObject>> mutexes;
  ~OwnedMutexes() {
    if (mutexes.empty()) return;
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(WaitLock());
    for (const auto& weak : mutexes) {
      const auto mutex = weak.lock();
      // ReleaseMutex does not take entries out of the list, so a mutex here may be free, owned by
      // another thread, or listed twice. Only those still owned by this thread are given up.
      if (mutex && mutex->count > 0 && mutex->owner == self) {
        mutex->owner = 0;
        mutex->count = 0;
        // A named mutex carries the mark in its file, for this process and the others.
        if (mutex->shared)
          mutex->LetGo(true);
        else
          mutex->abandoned = true;
      }
    }
    NotifyWaiters();
  }
};
thread_local OwnedMutexes t_ownedMutexes;

// Called when a mutex goes from free to owned. Dropping the expired entries first keeps the list
// of a long-lived thread from filling with dead mutexes.
void NoteOwned(const std::shared_ptr<MutexObject>& mutex) {
  auto& owned = t_ownedMutexes.mutexes;
  std::erase_if(owned, [](const std::weak_ptr<MutexObject>& weak) { return weak.expired(); });
  owned.push_back(mutex);
}

// Only the first take records the owner; further ones just raise the count, so two waits by the
// owner need two ReleaseMutex calls. The abandoned marks are cleared as they are read, so one
// waiter alone is told.
bool MutexObject::Consume(DWORD threadId) {
  if (count++ == 0) {
    owner = threadId;
    NoteOwned(shared_from_this());
  }
  const bool wasAbandoned = abandoned || sharedAbandoned;
  abandoned = false;
  sharedAbandoned = false;
  return wasAbandoned;
}

class SemaphoreObject : public Waitable {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : count(initial), maximum(maximum) {}
  bool IsSignaled(DWORD) const override { return count > 0; }
  bool Consume(DWORD) override {
    // Callers must have seen IsSignaled return true under the same hold of WaitLock; that keeps
    // the count from going below 0.
    --count;
    return false;
  }

  LONG count;
  const LONG maximum;
};

// One name space for every named object of the process.
struct NamedObjects {
  std::mutex lock;
  // Events, mutexes and semaphores share this map, so a name in use by one kind cannot be created
  // or opened as another. The weak pointers leave an object's lifetime to its other holders.
  std::map<std::u16string, std::weak_ptr<KernelObject>> byName;
};

NamedObjects& Names() {
  static NamedObjects* names = new NamedObjects;
  return *names;
}

std::u16string ObjectName(LPCWSTR name) {
  std::u16string text(qv::WideView(name));
  // One process is one session: the session prefixes name the same objects.
  for (const std::u16string_view prefix : {u"Global\\", u"Local\\"}) {
    // "Global\app", "Local\app" and "app" all give the key "app". One prefix at most is removed,
    // and case matters.
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

// Creates the object, or opens the named one that exists. Sets the last error the way
// the Create functions report it. make(name, &existed) makes the object of this process and
// says whether another process has it already.
template <class T, class Make>
HANDLE CreateNamed(LPCWSTR name, Make make) {
  bool existed = false;
  // A null or empty name makes an object that cannot be opened by name. The last error is cleared
  // so that an old ERROR_ALREADY_EXISTS is not taken for this call's result.
  if (!name || !*name) {
    HANDLE handle = qv::win32::AddHandle(make(std::u16string(), &existed));
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  auto& names = Names();
  // Held from the lookup until the new object is stored, so two threads creating the same name end
  // up with one object.
  std::lock_guard<std::mutex> lock(names.lock);
  const std::u16string key = ObjectName(name);
  if (auto existing = names.byName[key].lock()) {
    if (!std::dynamic_pointer_cast<T>(existing)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // The existing object keeps its state: the caller's initial state, owner or counts are
    // ignored.
    HANDLE handle = qv::win32::AddHandle(existing);
    SetLastError(ERROR_ALREADY_EXISTS);
    return handle;
  }
  // Also removes the empty entry that the lookup above made for this key; it is added again below
  // once the object exists.
  std::erase_if(names.byName, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<T> object = make(key, &existed);
  names.byName[key] = object;
  HANDLE handle = qv::win32::AddHandle(object);
  // The object is new to this process, yet the caller still has to learn that another process had
  // the name first.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// openElsewhere(name) opens an object that only other processes have open, or gives null.
template <class T>
HANDLE OpenNamed(LPCWSTR name, std::function<std::shared_ptr<T>(const std::u16string&)> openElsewhere = nullptr) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& names = Names();
  std::lock_guard<std::mutex> lock(names.lock);
  const std::u16string key = ObjectName(name);
  // Uses find rather than the index operator, so a failed open leaves no empty entry behind.
  const auto found = names.byName.find(key);
  auto existing = found == names.byName.end() ? nullptr : found->second.lock();
  if (!existing && openElsewhere) {
    if (std::shared_ptr<T> opened = openElsewhere(key)) {
      // Recorded so that later Create and Open calls in this process share this object and its
      // ownership count.
      names.byName[key] = opened;
      existing = opened;
    }
  }
  if (!existing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!std::dynamic_pointer_cast<T>(existing)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return qv::win32::AddHandle(existing);
}

template <class T>
std::shared_ptr<T> Find(HANDLE handle) {
  auto object = qv::win32::FindHandleAs<T>(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

std::u16string WideName(LPCSTR name) { return name ? qv::Utf8ToUtf16(name) : std::u16string(); }
// Keeps a null name null. The result points into the wide string, so the caller must hold that
// string in a variable until the call returns.
LPCWSTR NameOrNull(LPCSTR narrow, const std::u16string& wide) { return narrow ? wide.c_str() : nullptr; }

}  // namespace

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return CreateNamed<EventObject>(name, [&](const std::u16string&, bool*) {
    return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
  });
}

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
  const std::u16string wide = WideName(name);
  return CreateEventW(attributes, manualReset, initialState, NameOrNull(name, wide));
}

// Without an openElsewhere function, only events created in this process can be found.
extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return OpenNamed<EventObject>(name); }

extern "C" BOOL SetEvent(HANDLE event) {
  const auto object = Find<EventObject>(event);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(WaitLock());
  // The flag stays set when nobody is waiting, so a later wait returns at once.
  object->signaled = true;
  NotifyWaiters();
  return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE event) {
  const auto object = Find<EventObject>(event);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(WaitLock());
  // No waiter is woken, since a reset cannot satisfy a wait.
  object->signaled = false;
  return TRUE;
}

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  // The creator owns a new mutex when it asks to; an existing one is only opened.
  return CreateNamed<MutexObject>(name, [&](const std::u16string& key, bool* existed) {
    // Without the session folder the name reaches this process only.
    auto mutex = std::make_shared<MutexObject>(key.empty() ? nullptr : SharedMutexFile::Open(key, true, existed));
    if (initialOwner && !*existed) {
      // For a named mutex CreateNamed already holds the names lock here, so the order is names
      // lock, then WaitLock. Taking them the other way round elsewhere could deadlock.
      std::lock_guard<std::mutex> lock(WaitLock());
      // IsSignaled has to come first because it is what takes the lock file; Consume alone would
      // record an owner without holding it.
      if (mutex->IsSignaled(GetCurrentThreadId())) mutex->Consume(GetCurrentThreadId());
    }
    return mutex;
  });
}

extern "C" HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  const std::u16string wide = WideName(name);
  return CreateMutexW(attributes, initialOwner, NameOrNull(name, wide));
}

extern "C" HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  return OpenNamed<MutexObject>(name, [](const std::u16string& key) -> std::shared_ptr<MutexObject> {
    auto file = SharedMutexFile::Open(key, false, nullptr);
    return file ? std::make_shared<MutexObject>(std::move(file)) : nullptr;
  });
}

extern "C" BOOL ReleaseMutex(HANDLE mutex) {
  const auto object = Find<MutexObject>(mutex);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(WaitLock());
  if (object->count == 0 || object->owner != GetCurrentThreadId()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Only the release that matches the first take frees the mutex, gives the lock file back and
  // wakes waiters.
  if (--object->count == 0) {
    object->owner = 0;
    object->LetGo(false);
    NotifyWaiters();
  }
  return TRUE;
}

extern "C" HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed<SemaphoreObject>(name, [&](const std::u16string&, bool*) {
    return std::make_shared<SemaphoreObject>(initialCount, maximumCount);
  });
}

extern "C" HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                                   LPCSTR name) {
  const std::u16string wide = WideName(name);
  return CreateSemaphoreW(attributes, initialCount, maximumCount, NameOrNull(name, wide));
}

extern "C" BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  const auto object = Find<SemaphoreObject>(semaphore);
  if (!object) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(WaitLock());
  // Compared by subtraction because a sum could overflow. With a maximum of 5 and a count of 3,
  // releasing 2 is accepted; releasing 3 fails and leaves the count and previousCount untouched.
  if (releaseCount > object->maximum - object->count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount) *previousCount = object->count;
  object->count += releaseCount;
  NotifyWaiters();
  return TRUE;
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// Resolves the handles to objects, turns on polling if one of them needs it, then repeats the test
// under WaitLock until it succeeds or the time runs out. The result is WAIT_OBJECT_0 or
// WAIT_ABANDONED_0 plus an index, WAIT_TIMEOUT or WAIT_FAILED.
extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Held for the whole wait, so that closing a handle meanwhile cannot free the object.
  std::vector<std::shared_ptr<Waitable>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = qv::win32::FindHandleAs<Waitable>(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Objects are compared, not handle values, as two handles may name one object. A semaphore
    // with a count of 1 listed twice would pass both tests and then be taken down to -1.
    if (waitAll) {
      for (const auto& earlier : objects) {
        if (earlier == object) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(object));
  }

  // Pairs StopPolling with StartPolling on every way out. It is declared before the lock, so it
  // runs after WaitLock has been let go.
  struct Polling {
    bool on = false;
    ~Polling() {
      if (on) qv::win32::StopPolling();
    }
  } polling;
  // Other processes wake no waiter here: a wait on what they signal looks again every few ms.
  for (const auto& object : objects) {
    const auto* polled = dynamic_cast<const qv::win32::PolledWaitable*>(object.get());
    // A wait of 0 ms looks just once and needs no polling. One polled object is enough to turn it
    // on for the whole wait.
    if (polled && polled->Polled() && milliseconds != 0) {
      qv::win32::StartPolling();
      polling.on = true;
      break;
    }
  }

  const DWORD self = GetCurrentThreadId();
  DWORD result = WAIT_TIMEOUT;
  std::unique_lock<std::mutex> lock(WaitLock());
  const bool done = qv::win32::WaitOnClock(lock, milliseconds, [&] {
    if (waitAll) {
      for (const auto& object : objects) {
        // Nothing is consumed until all objects are signaled, so a failed round takes no event or
        // semaphore count. Lock files claimed by the tests are given back, or this process would
        // keep others out while it waits.
        if (!object->IsSignaled(self)) {
          for (const auto& other : objects)
            if (auto* mutex = dynamic_cast<MutexObject*>(other.get())) mutex->Unclaim();
          return false;
        }
      }
      result = WAIT_OBJECT_0;
      for (DWORD i = 0; i < count; ++i) {
        // Consume stands first in the condition so that it runs for each object, even after an
        // abandoned one was found. The first abandoned index is reported: if 1 and 2 are
        // abandoned, the result is WAIT_ABANDONED_0 + 1.
        if (objects[i]->Consume(self) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
      }
      return true;
    }
    for (DWORD i = 0; i < count; ++i) {
      // The lowest signaled index wins and the rest are neither tested nor consumed: with 1 and 2
      // signaled, the result is WAIT_OBJECT_0 + 1 and object 2 stays as it was.
      if (objects[i]->IsSignaled(self)) {
        result = (objects[i]->Consume(self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return true;
      }
    }
    return false;
  });
  return done ? result : WAIT_TIMEOUT;
}

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // A Windows critical section may be entered again by the thread that holds it, which a default
  // pthread mutex does not promise. Each enter needs its own leave.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->Lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// The spin count is ignored; the section behaves like one from InitializeCriticalSection.
extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->Lock); }

// Also succeeds for the thread already inside, and then needs a matching leave.
extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(&section->Lock) == 0 ? TRUE : FALSE;
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->Lock); }

// No thread may hold the section at this point: destroying a locked pthread mutex is undefined.
extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->Lock); }
