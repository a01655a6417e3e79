// Names the calling thread of the library after its role, as debuggers, /proc/<pid>/task and
// the application's callbacks (pthread_getname_np) see it. At most 15 characters. A name is
// one of the list below, or the call does not compile: whoever adds a thread adds its name
// here, and the close bounds' table of threads (tests/api) then asks for its row.
//
//   NWO_NameThisThread("qv-writer");
//   const char* role = NWO_ThisThreadName();  // null on a thread the library did not name
#pragma once

#include "win32/thread.h"

namespace wirelane {

// Every name the library gives its threads.
inline constexpr const char* kEngineThreadNames[] = {
    "qv-receive", "qv-writer", "qv-send-watch", "qv-timeouts",  "qv-task",     "qv-poll",       "qv-keepalive",
    "qv-login",   "qv-transfer", "qv-hasher",   "qv-curl-dl",   "qv-curl-get", "qv-http-tasks",
};

// A thread's name, checked against the list when the code is compiled.
class CThreadName {
 public:
  consteval CThreadName(const char* name) : m_name(name) {  // NOLINT: a literal converts
    bool listed = false;
    for (const char* known : kEngineThreadNames) listed = listed || Same(known, name);
    if (!listed) throw "a thread name that kEngineThreadNames does not list";
  }
  const char* Text() const { return m_name; }

 private:
  static consteval bool Same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
  }
  const char* m_name;
};

// The name this thread was given (a plain pointer: a thread-local with a destructor would keep
// the library from being unloaded).
inline const char*& ThisThreadNameSlot() {
  static thread_local const char* name = nullptr;
  return name;
}

inline void NWO_NameThisThread(CThreadName name) {
  ThisThreadNameSlot() = name.Text();
  qv::NameThisThread(name.Text());
}
inline const char* NWO_ThisThreadName() { return ThisThreadNameSlot(); }

}  // namespace wirelane
