/*
 * Wraps a Win32 thread, event and critical section in objects that clean up in their destructors.
 * A thread's Start stores the callback, Entry runs it and zeroes the thread id as its mark of
 * completion, and Stop waits and closes the handle. The event and the mutex do nothing useful
 * until Create or Init has run.
 */
#include "shared/OSWrappers.h"

#include "journo/journo.h"
#include "win32/thread.h"

namespace kelda {

COSThread::~COSThread() { Stop(100); }

int COSThread::Run() { return m_callback ? m_callback(m_user) : 0; }

unsigned __stdcall COSThread::Entry(void* self) {
  auto* thread = static_cast<COSThread*>(self);
  const int result = thread->Run();
  thread->m_callback = nullptr;
  thread->m_user = nullptr;
  thread->m_threadId = 0;
  return static_cast<unsigned>(result);
}

bool COSThread::Start(Callback callback, void* user) {
  // A zero id beside an open handle means the callback has returned, so the old handle is closed
  // and the object can start again.
  if (m_thread && m_threadId == 0) Stop(100);
  if (m_thread) return false;
  m_callback = callback;
  m_user = user;
  unsigned id = 0;
  // Created suspended so that m_threadId is stored before Entry can run; otherwise a short
  // callback could clear the id first and the finished thread would look alive.
  m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Entry, this, CREATE_SUSPENDED, &id));
  if (!m_thread) return false;
  m_threadId = id;
  ResumeThread(m_thread);
  return true;
}

// Only waits: nothing here tells the callback to end.
bool COSThread::Stop(DWORD milliseconds) {
  if (!m_thread) return true;
  const bool ended = WaitForSingleObject(m_thread, milliseconds) == WAIT_OBJECT_0;
  if (!ended)
    LOGA_logA("KeldaService", __FILE__, __LINE__, __func__, "nontrace", "client_debug", 0,
              "COSThread - thread left running");
  CloseHandle(m_thread);
  m_thread = nullptr;
  if (ended) {
    m_callback = nullptr;
    m_user = nullptr;
    m_threadId = 0;
  }
  return ended;
}

bool COSThread::IsRunning() const { return m_thread && WaitForSingleObject(m_thread, 0) != WAIT_OBJECT_0; }

COSEvent::~COSEvent() {
  if (m_event) {
    SetEvent(m_event);
    CloseHandle(m_event);
  }
}

void COSEvent::Create() {
  // Manual reset, initially unset: once Set, it stays signalled until Reset.
  if (!m_event) m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

int COSEvent::Set() {
  if (!m_event) return 2;
  return SetEvent(m_event) ? 0 : -1;
}

int COSEvent::Reset() {
  if (!m_event) return 2;
  return ResetEvent(m_event) ? 0 : -1;
}

COSMutex::~COSMutex() {
  if (m_initialised) DeleteCriticalSection(&m_section);
  m_initialised = false;
}

void COSMutex::Init() {
  if (m_initialised) return;
  InitializeCriticalSection(&m_section);
  m_initialised = true;
}

COSMutex::Lock::Lock(COSMutex& mutex) : m_mutex(mutex) {
  if (m_mutex.m_initialised) {
    EnterCriticalSection(&m_mutex.m_section);
    // Remembered so that the destructor leaves only a section this lock entered, even if Init runs
    // in between.
    m_held = true;
  }
}

COSMutex::Lock::~Lock() {
  if (m_held) LeaveCriticalSection(&m_mutex.m_section);
}

}  // namespace kelda
