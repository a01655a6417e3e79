#include "win32/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "win32/textconv.h"

namespace {

thread_local std::string t_lastLoadError;

// References taken by LoadLibrary, so that FreeLibrary refuses a handle it never gave,
// every handle ever given out, so that no call hands the loader a foreign pointer, and the
// path of each loaded module. The loader's own record of a module is read only through the
// loader: another thread's load may have made it, under a lock of the loader's that this
// code cannot take.
struct LoadedModules {
  std::mutex lock;
  std::map<void*, int> references;
  std::set<void*> known;
  std::map<void*, std::string> paths;
};

LoadedModules& Loaded() {
  static LoadedModules* loaded = new LoadedModules;
  return *loaded;
}

bool EndsWithNoCase(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The places a bare library name is looked for, in order; an empty entry is the loader's
// own search path.
std::vector<std::string> Candidates(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    return {qv::JoinPath(name.substr(0, slash), qv::SharedObjectName(name.substr(slash + 1)))};
  }
  const std::string file = qv::SharedObjectName(name);
  std::vector<std::string> paths{qv::JoinPath(qv::ApplicationFolder(), file)};
  const std::string beside = qv::JoinPath(FolderOf(qv::ProgramPath()), file);
  if (beside != paths.front()) paths.push_back(beside);
  paths.push_back(file);
  return paths;
}

// The path of a module opened by that name: the name itself when it holds a folder, else
// the folder the loader found it in (asked of the loader) with the name.
std::string LoadedPath(void* handle, const std::string& opened) {
  if (opened.find('/') != std::string::npos) return opened;
  char origin[PATH_MAX] = {};
  if (dlinfo(handle, RTLD_DI_ORIGIN, origin) != 0 || !origin[0]) return opened;
  return qv::JoinPath(origin, opened);
}

// The loader lock: loads and unloads run one at a time, as Windows runs them. glibc holds a
// lock of its own around a module's constructors and destructors, but ThreadSanitizer does
// not see it, and a module unloaded on one thread and loaded again on another at the same
// address looked like a race on its static objects. Recursive: a module's constructors may
// load others.
std::recursive_mutex& LoaderLock() {
  static std::recursive_mutex lock;
  return lock;
}

HMODULE Load(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  t_lastLoadError.clear();
  for (const std::string& path : Candidates(name)) {
    // A missing file is the normal case for all but one folder; only the loader's
    // complaint about a file that exists is worth keeping.
    if (path.find('/') != std::string::npos && access(path.c_str(), F_OK) != 0) continue;
    void* opened;
    {
      std::lock_guard<std::recursive_mutex> loader(LoaderLock());
      opened = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (void* handle = opened) {
      const std::string file = LoadedPath(handle, path);
      auto& loaded = Loaded();
      std::lock_guard<std::mutex> lock(loaded.lock);
      // A module loaded before keeps the path of its first load, as the loader does.
      if (loaded.references[handle]++ == 0 || !loaded.paths.count(handle)) loaded.paths[handle] = file;
      loaded.known.insert(handle);
      SetLastError(ERROR_SUCCESS);
      return handle;
    }
    if (const char* error = dlerror()) t_lastLoadError = error;
  }
  if (t_lastLoadError.empty()) t_lastLoadError = "no " + qv::SharedObjectName(name) + " for " + name;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE Remember(HMODULE handle, const std::string& path) {
  auto& loaded = Loaded();
  std::lock_guard<std::mutex> lock(loaded.lock);
  loaded.known.insert(handle);
  if (!path.empty()) loaded.paths.emplace(handle, path);
  return handle;
}

// The path of a loaded module; empty when it is not known as loaded.
std::string PathOf(HMODULE handle) {
  auto& loaded = Loaded();
  std::lock_guard<std::mutex> lock(loaded.lock);
  const auto found = loaded.paths.find(handle);
  return found == loaded.paths.end() ? std::string() : found->second;
}

bool Known(HMODULE handle) {
  auto& loaded = Loaded();
  std::lock_guard<std::mutex> lock(loaded.lock);
  return loaded.known.count(handle) != 0;
}

HMODULE ProgramHandle() {
  static void* program = Remember(dlopen(nullptr, RTLD_NOW), std::string());
  return program;
}

HMODULE FindLoaded(const std::string& name) {
  for (const std::string& path : Candidates(name)) {
    void* handle = nullptr;
    std::string file;
    {
      // Under the loader lock too: the look-up's close runs the loader as a load does.
      std::lock_guard<std::recursive_mutex> loader(LoaderLock());
      handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (handle) {
        file = LoadedPath(handle, path);
        dlclose(handle);  // NOLOAD took a reference; the caller gets none
      }
    }
    if (handle) return Remember(handle, file);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// True when the symbol is defined in the module itself, not in one of its dependencies: the
// loader's record of the object that holds it is the module's own (compared as records,
// without reading them).
bool DefinedIn(HMODULE module, void* symbol) {
  link_map* moduleMap = nullptr;
  link_map* symbolMap = nullptr;
  Dl_info info{};
  if (dlinfo(module, RTLD_DI_LINKMAP, &moduleMap) != 0 || !moduleMap) return false;
  if (!dladdr1(symbol, &info, reinterpret_cast<void**>(&symbolMap), RTLD_DL_LINKMAP) || !symbolMap) return false;
  return symbolMap == moduleMap;
}

void* LookUpOwnSymbol(HMODULE module, const char* name) {
  void* symbol = dlsym(module, name);
  return symbol && DefinedIn(module, symbol) ? symbol : nullptr;
}

// Symbols found, by module and name. Callers such as the statistics library ask for the
// same few functions on every request, and the look-up with its check that the symbol is
// the module's own walks every loaded object under the loader's lock. A module's entries go
// when FreeLibrary unloads it, as the next library may be given the same handle.
struct FoundSymbols {
  std::mutex lock;
  std::map<void*, std::map<std::string, void*, std::less<>>> byModule;
};

FoundSymbols& Found() {
  static FoundSymbols* found = new FoundSymbols;
  return *found;
}

void* OwnSymbol(HMODULE module, const char* name) {
  auto& found = Found();
  // Looked up under the lock, so that an unload's ForgetSymbols, which follows its dlclose,
  // cannot come between a look-up and the entry it leaves.
  std::lock_guard<std::mutex> lock(found.lock);
  const auto symbols = found.byModule.find(module);
  if (symbols != found.byModule.end()) {
    const auto symbol = symbols->second.find(std::string_view(name));
    if (symbol != symbols->second.end()) return symbol->second;
  }
  void* symbol = LookUpOwnSymbol(module, name);
  if (symbol) found.byModule[module].emplace(name, symbol);
  return symbol;
}

void ForgetSymbols(HMODULE module) {
  auto& found = Found();
  std::lock_guard<std::mutex> lock(found.lock);
  found.byModule.erase(module);
}

}  // namespace

extern "C" HMODULE LoadLibraryW(const WCHAR* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(qv::Utf16ToUtf8(qv::WideView(name)));
}

extern "C" HMODULE LoadLibraryA(const char* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(name);
}

extern "C" void* GetProcAddress(HMODULE module, const char* name) {
  if (!module || !Known(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = nullptr;
  const auto value = reinterpret_cast<uintptr_t>(name);
  if (value < 0x10000) {
    const auto* table = static_cast<const QV_ORDINAL*>(OwnSymbol(module, "qv_ordinal_table"));
    for (; table && table->ordinal != 0; ++table) {
      if (table->ordinal == value && table->name) {
        symbol = OwnSymbol(module, table->name);
        break;
      }
    }
  } else {
    symbol = OwnSymbol(module, name);
  }
  SetLastError(symbol ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND);
  return symbol;
}

extern "C" BOOL FreeLibrary(HMODULE module) {
  bool last = false;
  {
    auto& loaded = Loaded();
    std::lock_guard<std::mutex> lock(loaded.lock);
    const auto found = loaded.references.find(module);
    if (found == loaded.references.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--found->second == 0) {
      loaded.references.erase(found);
      last = true;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> loader(LoaderLock());
    dlclose(module);
    // Before another thread's load can run: it may be given the same handle for the library
    // mapped at another address, and must not find this load's symbols.
    if (last) ForgetSymbols(module);
  }
  if (last) {
    auto& loaded = Loaded();
    std::lock_guard<std::mutex> lock(loaded.lock);
    // Unless another load took the handle again meanwhile.
    if (!loaded.references.count(module)) loaded.paths.erase(module);
  }
  return TRUE;
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) return GetModuleHandleA(nullptr);
  return FindLoaded(qv::Utf16ToUtf8(qv::WideView(name)));
}

extern "C" HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) return ProgramHandle();
  return FindLoaded(name);
}

namespace {

// Vista's rule: a path that does not fit is cut, terminated, and the size is returned.
template <class Char>
DWORD CopyModulePath(HMODULE module, Char* buffer, DWORD size) {
  std::string path;
  if (!module || module == ProgramHandle()) {
    path = qv::ProgramPath();
  } else {
    path = Known(module) ? PathOf(module) : std::string();
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  std::basic_string<Char> text;
  if constexpr (sizeof(Char) == 1) {
    text = path;
  } else {
    text = qv::Utf8ToUtf16(path);
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < size) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
  }
  std::copy_n(text.begin(), size - 1, buffer);
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace

extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  return CopyModulePath(module, buffer, size);
}

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  return CopyModulePath(module, buffer, size);
}

namespace qv {

std::string ProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return std::string();
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string ApplicationFolder() {
  if (const char* folder = std::getenv("QV_APP_DIR"); folder && *folder) {
    std::string path(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  return FolderOf(ProgramPath());
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  const bool folderEnds = folder.back() == '/';
  const bool nameStarts = name.front() == '/';
  if (folderEnds && nameStarts) return folder + name.substr(1);
  if (folderEnds || nameStarts) return folder + name;
  return folder + "/" + name;
}

std::string SharedObjectName(const std::string& windowsName) {
  if (EndsWithNoCase(windowsName, ".so")) return windowsName;
  const std::string base =
      EndsWithNoCase(windowsName, ".dll") ? windowsName.substr(0, windowsName.size() - 4) : windowsName;
  return "lib" + base + ".so";
}

std::string LastLoadError() { return t_lastLoadError; }

bool PinModuleOf(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return false;
  // The running program is never unloaded; for a library, a reference that is never given
  // back and the loader's own mark that no dlclose may unload it.
  if (dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) return true;
  char real[PATH_MAX];
  return realpath(info.dli_fname, real) && ProgramPath() == real;
}

}  // namespace qv
