/*
 * Keeps a Windows-style registry on disk: a key is a folder under Root(), and its values are lines
 * in that folder's file named values. KeyFolder turns a handle and a subkey path into a folder,
 * and the Reg calls then create, read or remove what lies there. Values are read from disk for
 * each query and written back as a whole, so none are cached. One mutex, Lock(), covers the table
 * of open handles and the files; helpers such as KeyFolder and NewKey take no lock and count on
 * their caller to hold it.
 */
#include "win32/registry.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "win32/error.h"
#include "win32/textconv.h"

namespace fs = std::filesystem;

namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::string& RootFolder() {
  static std::string root;
  return root;
}

// An open key is a heap object whose address is the handle; the set guards against
// closed or foreign handles.
struct OpenKey {
  fs::path folder;
};
std::map<HKEY, OpenKey*>& OpenKeys() {
  static std::map<HKEY, OpenKey*> keys;
  return keys;
}

const char* PredefinedName(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == HKEY_USERS) return "HKEY_USERS";
  return nullptr;
}

// Key and value names compare without regard to ASCII case, so they are stored folded.
std::string Fold(std::u16string_view text) {
  std::string utf8 = qv::Utf16ToUtf8(text);
  for (char& c : utf8) {
    // Only ASCII letters change: the bytes of other characters in UTF-8 are 0x80 or above.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return utf8;
}

// Folder of a key; false for an unknown handle or a path that would leave the root.
bool KeyFolder(HKEY parent, LPCWSTR subKey, fs::path& out) {
  fs::path base;
  if (const char* name = PredefinedName(parent)) {
    base = fs::path(qv::registry::Root()) / name;
  } else {
    auto it = OpenKeys().find(parent);
    if (it == OpenKeys().end()) return false;
    // An open key remembers its full folder, so a later SetRoot moves only what is reached through
    // the predefined keys.
    base = it->second->folder;
  }
  std::u16string_view rest = qv::WideView(subKey);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string_view::npos) end = rest.size();
    std::u16string_view part = rest.substr(start, end - start);
    if (!part.empty()) {
      std::string folded = Fold(part);
      if (folded == "." || folded == ".." || folded.find('/') != std::string::npos) return false;
      base /= folded;
    }
    start = end + 1;
  }
  out = base;
  return true;
}

struct Value {
  DWORD type = REG_NONE;
  std::string data;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would index before the digits. The byte 0xAF
  // becomes af.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Value names are stored as hex so that any name fits one line; "-" is the default value.
std::map<std::string, Value> ReadValues(const fs::path& folder) {
  std::map<std::string, Value> values;
  std::ifstream in(folder / "values");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, data;
    Value value;
    // The line "6e616d65 4 01000000" is the value called name, of type 4, with the bytes 01 00 00
    // 00.
    if (!(fields >> name >> value.type)) continue;
    // A value without data has nothing to read here and keeps an empty text.
    fields >> data;
    value.data = Unhex(data);
    values[name == "-" ? std::string() : Unhex(name)] = value;
  }
  return values;
}

bool WriteValues(const fs::path& folder, const std::map<std::string, Value>& values) {
  // The old content is dropped at once, so callers must pass the full map, not just the changed
  // value.
  std::ofstream out(folder / "values", std::ios::trunc);
  for (const auto& [name, value] : values) {
    out << (name.empty() ? std::string("-") : Hex(name)) << ' ' << value.type << ' ' << Hex(value.data) << '\n';
  }
  return static_cast<bool>(out);
}

HKEY NewKey(const fs::path& folder) {
  // Each open makes a new object and so a new handle, even for a key already open; RegCloseKey
  // deletes it.
  auto* key = new OpenKey{folder};
  HKEY handle = key;
  OpenKeys()[handle] = key;
  return handle;
}

}  // namespace

namespace qv::registry {

void SetRoot(const std::string& folder) {
  std::lock_guard<std::mutex> guard(Lock());
  RootFolder() = folder;
}

// Takes no lock itself: KeyFolder calls it with Lock() held, and a std::mutex cannot be locked
// twice by one thread.
std::string Root() {
  if (!RootFolder().empty()) return RootFolder();
  if (const char* env = std::getenv("QV_REGISTRY_ROOT"); env && *env) return env;
  return (fs::temp_directory_path() / "registry").string();
}

LONG DeleteTree(HKEY parent, const std::u16string& subKey) {
  std::lock_guard<std::mutex> guard(Lock());
  fs::path folder;
  if (!KeyFolder(parent, subKey.c_str(), folder)) return ERROR_INVALID_HANDLE;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return ERROR_FILE_NOT_FOUND;
  fs::remove_all(folder, error);
  return error ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

}  // namespace qv::registry

extern "C" {

LONG RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(Lock());
  fs::path folder;
  if (!KeyFolder(parent, subKey, folder)) return ERROR_INVALID_HANDLE;
  std::error_code error;
  bool existed = fs::is_directory(folder, error);
  // Missing parents are made too. The call returns false without an error when the folder is
  // already there, so the error code decides.
  if (!existed && !fs::create_directories(folder, error) && error) return ERROR_ACCESS_DENIED;
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = NewKey(folder);
  return ERROR_SUCCESS;
}

LONG RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(Lock());
  fs::path folder;
  if (!KeyFolder(parent, subKey, folder)) return ERROR_INVALID_HANDLE;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return ERROR_FILE_NOT_FOUND;
  *result = NewKey(folder);
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (size && !data) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(Lock());
  fs::path folder;
  if (!KeyFolder(key, nullptr, folder)) return ERROR_INVALID_HANDLE;
  // Reading, changing and rewriting happen under one lock, or two writers in this process could
  // lose each other's change.
  auto values = ReadValues(folder);
  values[Fold(qv::WideView(name))] = Value{type, std::string(reinterpret_cast<const char*>(data), size)};
  return WriteValues(folder, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  std::lock_guard<std::mutex> guard(Lock());
  fs::path folder;
  if (!KeyFolder(key, nullptr, folder)) return ERROR_INVALID_HANDLE;
  auto values = ReadValues(folder);
  auto it = values.find(Fold(qv::WideView(name)));
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  if (type) *type = it->second.type;
  DWORD needed = static_cast<DWORD>(it->second.data.size());
  // Sizes are in bytes. Without a buffer the call only reports the size; a 4-byte buffer for a
  // 10-byte value gets ERROR_MORE_DATA and the size 10, with no data copied.
  if (data) {
    if (!size || *size < needed) {
      if (size) *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, it->second.data.data(), needed);
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyW(HKEY parent, LPCWSTR subKey) {
  std::lock_guard<std::mutex> guard(Lock());
  fs::path folder;
  if (!KeyFolder(parent, subKey, folder)) return ERROR_INVALID_HANDLE;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return ERROR_FILE_NOT_FOUND;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // A folder inside is a subkey and blocks the deletion, unlike in DeleteTree; the values file
    // goes with the key.
    if (entry.is_directory()) return ERROR_ACCESS_DENIED;
  }
  fs::remove_all(folder, error);
  return error ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  // Predefined keys are not in OpenKeys, so closing one has nothing to release.
  if (PredefinedName(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> guard(Lock());
  auto it = OpenKeys().find(key);
  if (it == OpenKeys().end()) return ERROR_INVALID_HANDLE;
  delete it->second;
  OpenKeys().erase(it);
  return ERROR_SUCCESS;
}

}  // extern "C"
