// Threads with Windows call shapes. A thread handle is signaled when the thread ends, so
// waiting on it with a timeout is a timed join.
#pragma once

#include "win32/kernel.h"
#include "win32/wintypes.h"

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
typedef LPTHREAD_START_ROUTINE PTHREAD_START_ROUTINE;

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

extern "C" {
// The stack size is left to the system; CREATE_SUSPENDED holds the thread until ResumeThread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
// The C runtime's form: 0 on failure, the thread handle otherwise.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*), void* parameter,
                         unsigned flags, unsigned* threadId);
DWORD ResumeThread(HANDLE thread);
DWORD GetCurrentThreadId();
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// A thread cannot be stopped from outside safely here: it is marked ended with the exit
// code (waits on it return, GetExitCodeThread gives the code) and left to run to its end.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
}

namespace qv {
// Names the calling thread after its role, as debuggers and /proc/<pid>/task show it, and
// as the thread itself reads it back (pthread_getname_np): at most 15 characters kept.
void NameThisThread(const char* name);
}  // namespace qv
