// Stands in for the client's COM servers: each registration call appends a line to the
// file named by QV_FAKE_COM_LOG, so tests see which server was (un)registered from where.
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "win32/wintypes.h"

namespace {
void Note(const char* what) {
  const char* log = std::getenv("QV_FAKE_COM_LOG");
  if (!log) return;
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&Note), &info);
  std::ofstream(log, std::ios::app) << what << ' ' << (info.dli_fname ? info.dli_fname : "?") << '\n';
}
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  Note("register");
  return 0;
}
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  Note("unregister");
  return 0;
}
