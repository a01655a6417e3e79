/*
 * Holds the one thread count shared by the library and pins the module, which it identifies by the
 * address of a function inside it.
 */
#include "core/util/LibraryThreads.h"

#include <mutex>
#include <utility>

#include "core/util/WirelaneLog.h"
#include "win32/joiner.h"
#include "win32/module.h"
#include "win32/threadpin.h"

namespace wirelane {

qv::ThreadCount* NWO_LibraryThreads() {
  static qv::ThreadCount* const count = qv::NewThreadCount();
  return count;
}

void NWO_PinLibrary() {
  static std::once_flag pinned;
  // Later calls neither pin nor log again, even if the first pin failed.
  std::call_once(pinned, [] {
    if (qv::PinModuleOf(reinterpret_cast<const void*>(&NWO_PinLibrary)))
      WL_LOG("client_debug", "a thread of the library outlived the close: the library stays loaded");
  });
}

std::function<void()> NWO_PinnedThreadBody(std::function<void()> body) {
  return qv::PinnedThreadBody(reinterpret_cast<const void*>(&NWO_PinnedThreadBody), std::move(body));
}

}  // namespace wirelane
