// Thin wrappers of threads, events and critical sections, as the web-service libraries use
// them.
#pragma once

#include <atomic>

#include "win32/sync.h"
#include "win32/wintypes.h"

namespace kelda {

class COSThread {
 public:
  typedef int (*Callback)(void* user);
  COSThread() = default;
  COSThread(const COSThread&) = delete;
  COSThread& operator=(const COSThread&) = delete;
  virtual ~COSThread();
  // Calls the callback with the user data; 0 without a callback.
  virtual int Run();

  // Stops a thread whose run already ended, then starts a new one.
  bool Start(Callback callback, void* user);
  // Waits up to `milliseconds` for the thread. True when it ended; otherwise it is left to
  // finish on its own. Either way the wrapper lets go of it.
  bool Stop(DWORD milliseconds);
  bool IsRunning() const;

 private:
  static unsigned __stdcall Entry(void* self);

  Callback m_callback = nullptr;
  void* m_user = nullptr;
  HANDLE m_thread = nullptr;
  std::atomic<unsigned> m_threadId{0};
};

class COSEvent {
 public:
  COSEvent() = default;
  COSEvent(const COSEvent&) = delete;
  COSEvent& operator=(const COSEvent&) = delete;
  ~COSEvent();
  // Manual reset, not signalled; only when no event is held yet.
  void Create();
  // 2 without an event, 0 on success, -1 when setting fails.
  int Set();
  int Reset();
  HANDLE Handle() const { return m_event; }

 private:
  HANDLE m_event = nullptr;
};

class COSMutex {
 public:
  COSMutex() = default;
  COSMutex(const COSMutex&) = delete;
  COSMutex& operator=(const COSMutex&) = delete;
  ~COSMutex();
  void Init();
  bool IsInitialised() const { return m_initialised; }

  // Enters the section only when the mutex is initialised; leaves it when it entered.
  class Lock {
   public:
    explicit Lock(COSMutex& mutex);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    COSMutex& m_mutex;
    bool m_held = false;
  };

 private:
  bool m_initialised = false;
  CRITICAL_SECTION m_section{};
};

}  // namespace kelda
