/*
 * Calls exports of optional DLLs through pointers found by name, so that no import ties the
 * program to them. Option.dll and Cratepack.dll are held by a ScopedLibrary for the length of one
 * call, while Metrix.dll is loaded once and shared between threads through an atomic handle. Each
 * wrapper casts the export to its signature, calls it when found and otherwise answers -1.
 */
#include "core/http/SideLibraries.h"

#include <atomic>

#include "win32/module.h"

namespace wirelane {

namespace {

// Loads a library for one call and frees it afterwards.
class ScopedLibrary {
 public:
  // A failed load leaves m_module null, and both Find and the destructor allow for that.
  explicit ScopedLibrary(const char16_t* name) : m_module(LoadLibraryW(name)) {}
  ~ScopedLibrary() {
    if (m_module) FreeLibrary(m_module);
  }
  // A copy would free the same handle twice.
  ScopedLibrary(const ScopedLibrary&) = delete;
  ScopedLibrary& operator=(const ScopedLibrary&) = delete;

  template <class F>
  F Find(const char* name) const {
    // The pointer is good only while this object lives, since the destructor may unload the code
    // behind it.
    return m_module ? reinterpret_cast<F>(GetProcAddress(m_module, name)) : nullptr;
  }

 private:
  HMODULE m_module;
};

std::atomic<HMODULE> metrixModule{nullptr};

template <class F>
F FindMetrix(const char* name) {
  HMODULE module = NWO_MetrixModule();
  return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace

int32_t NWO_OptionGetProxyInfo(NWOS_ProxyInfo* proxy, NWOS_AuthInfo* auth) {
  // Option takes the caller's own records, laid out as its own.
  typedef int(WINAPI * GetProxyInfo)(void*, void*);
  ScopedLibrary option(u"Option.dll");
  auto get = option.Find<GetProxyInfo>("OPNA_GetProxyInfo");
  // The return value is computed before option is destroyed, so the library is still loaded while
  // get runs. A -1 may also be the export's own answer.
  return get ? get(proxy, auth) : -1;
}

int32_t NWO_OptionGetConfig(int32_t item, void* block) {
  typedef int(WINAPI * GetConfig)(int, void*);
  ScopedLibrary option(u"Option.dll");
  auto get = option.Find<GetConfig>("OPNA_GetConfig");
  return get ? get(item, block) : -1;
}

int32_t NWO_ZipUncompressBuffer(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                int32_t* destinationLength) {
  // Calling convention and parameter types have to match the export; the cast hides a mismatch
  // from the compiler.
  typedef int(WINAPI * Uncompress)(const unsigned char*, int, unsigned char*, int*);
  ScopedLibrary cratepack(u"Cratepack.dll");
  auto uncompress = cratepack.Find<Uncompress>("ZIPA_UncompressBuffer");
  return uncompress ? uncompress(source, sourceLength, destination, destinationLength) : -1;
}

HMODULE NWO_MetrixModule() {
  HMODULE module = metrixModule.load();
  if (module) return module;
  module = LoadLibraryW(u"Metrix.dll");
  if (!module) return nullptr;
  // When the exchange fails it writes the stored handle into expected, so both threads return the
  // same one.
  HMODULE expected = nullptr;
  // Two threads may load it at once; the loader counts both, the first one stays.
  if (!metrixModule.compare_exchange_strong(expected, module)) return expected;
  return module;
}

int32_t NWO_MetrixIQResponseTimeout(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                                    int32_t elapsedMs) {
  typedef int(WINAPI * IQResponseTimeout)(int, int, const char*, int, int);
  auto report = FindMetrix<IQResponseTimeout>("METRIXA_IQResponseTimeout");
  return report ? report(connectType, kind, kindName, code, elapsedMs) : -1;
}

int32_t NWO_MetrixConnectTypeInfo(int32_t connectType, int32_t setConnectType) {
  typedef int(WINAPI * ConnectTypeInfo)(int, int);
  auto report = FindMetrix<ConnectTypeInfo>("METRIXA_ConnectTypeInfo");
  return report ? report(connectType, setConnectType) : -1;
}

int32_t NWO_MetrixRunLogRqTime(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                               int64_t elapsedMs) {
  typedef int(WINAPI * RunLogRqTime)(int, int, const char*, int, int64_t);
  auto report = FindMetrix<RunLogRqTime>("METRIXA_RunLogRqTime");
  if (report) report(connectType, kind, kindName, code, elapsedMs);
  return -1;
}

}  // namespace wirelane

extern "C" WIRELANE_API void WINAPI NWOA_RunTest() {}
