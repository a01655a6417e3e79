// Names the calling thread of the library after its role, as debuggers, /proc/<pid>/task and
// the application's callbacks (pthread_getname_np) see it: "qv-receive", "qv-writer",
// "qv-send-watch", "qv-timeouts", "qv-task", "qv-poll", "qv-keepalive", "qv-login",
// "qv-transfer". At most 15 characters.
#pragma once

#include "win32/thread.h"

namespace wirelane {

inline void NWO_NameThisThread(const char* name) { qv::NameThisThread(name); }

}  // namespace wirelane
