// A tiny library whose thread runs its own code after the library's last unload was asked
// for: the pinned-thread test loads it by its full path.
#include <thread>

#include "win32/module.h"
#include "win32/threadpin.h"

// Starts a thread of this library that calls `wait` and then goes on in this library's code.
extern "C" QV_EXPORT void QvPinProbeStart(void (*wait)(), void (*after)(int)) {
  std::thread(qv::PinnedThreadBody(reinterpret_cast<const void*>(&QvPinProbeStart), [wait, after] {
    wait();
    volatile int code = 0;
    for (int i = 0; i < 1000; ++i) code = code + i;
    after(code);
  })).detach();
}
