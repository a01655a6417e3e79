// The library's count of its own threads, and the pin that keeps it loaded: what the tasks,
// the request list's time-out thread and the transports' threads register with, below the
// rest of the library's process-wide state (core/transport/LibraryState.h).
//
//   qv::StartJoinedThread(run, {}, NWO_LibraryThreads());  // a thread the close waits for
//   if (!allJoined) NWO_PinLibrary();                      // a close that could not wait
#pragma once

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

}  // namespace wirelane
