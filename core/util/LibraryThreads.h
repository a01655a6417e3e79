// The library's count of its own threads, and the pin that keeps it loaded: what the tasks,
// the request list's time-out thread and the transports' threads register with, below the
// rest of the library's process-wide state (core/transport/LibraryState.h).
//
//   qv::StartJoinedThread(run, {}, NWO_LibraryThreads());  // a thread the close waits for
//   if (!allJoined) NWO_PinLibrary();                      // a close that could not wait
#pragma once

#include <functional>

namespace qv {
class ThreadCount;
}

namespace wirelane {

// The library's threads that nobody joins before their owner lets go of them (tasks, and
// threads handed to the joiner): each counts until the joiner has joined it. The close waits
// for them, since the application may unload the library as soon as the close returns.
qv::ThreadCount* NWO_LibraryThreads();
// Keeps the library loaded until the process ends: for a close that could not wait until no
// thread runs the library's code (it was called on one of them, or one stayed inside the
// application's callback past its bound).
void NWO_PinLibrary();
// A thread's body that keeps the library loaded from now until the thread has wholly ended
// (win32/threadpin.h): for a thread that the close may leave running on its way out (a
// libcurl worker's tail, the HTTP binding's poll and writer), which an unload right after
// the close must not pull its code from under.
std::function<void()> NWO_PinnedThreadBody(std::function<void()> body);

}  // namespace wirelane
