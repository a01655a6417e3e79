/*
 * Serves the Win32 resource calls from a store in memory, filled by Add and by a section appended
 * to a module's own file. FindResourceW reads that section on the first lookup for a module, then
 * returns a pointer to the stored bytes' string as the HRSRC; LoadResource, SizeofResource and
 * LockResource only reinterpret that pointer. AppendToFile writes the section and ParseSection
 * reads it back, starting from the trailer at the file's end. One mutex guards the store, while
 * the file functions work without it.
 */
#include "win32/resource.h"
#include "win32/version.h"

#include <cstring>
#include <tuple>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "win32/error.h"
#include "win32/textconv.h"

// Appended section: the resource bytes, then an index of entries
//   u32 type length, type (UTF-8), u32 name length, name (UTF-8), u64 offset, u64 size
// then u32 entry count, u64 offset of the index from the file's start, and the magic.
namespace {

constexpr char kMagic[8] = {'Q', 'V', 'R', 'S', 'R', 'C', '0', '1'};

struct Key {
  HMODULE module;
  std::u16string type;
  std::u16string name;
  bool operator<(const Key& other) const {
    return std::tie(module, type, name) < std::tie(other.module, other.type, other.name);
  }
};

struct Store {
  std::mutex lock;
  // Entries never move or go away once found: handles point at them.
  std::map<Key, std::unique_ptr<std::string>> entries;
  std::map<HMODULE, bool> sectionsRead;
};

Store& Resources() {
  static Store* store = new Store;  // used until the process ends
  return *store;
}

// Folds ASCII letters only, so "icon" and "ICON" share a key, while letters such as é keep their
// case and still differ.
std::u16string Upper(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return text;
}

// A null module means the program itself. Resolving it first lets null and the program's real
// handle find the same entries.
HMODULE Canonical(HMODULE module) { return module ? module : GetModuleHandleW(nullptr); }

template <typename T>
bool ReadValue(std::istream& in, T* value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(value), sizeof(T)));
}

// Copies the value's raw bytes in the machine's own byte order, the same way ReadValue takes them,
// so T has to be a plain type of fixed width.
template <typename T>
void WriteValue(std::ostream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The entries of the section appended to a file; empty when it has none.
std::vector<qv::resources::Entry> ParseSection(const std::string& path) {
  std::vector<qv::resources::Entry> found;
  std::ifstream in(path, std::ios::binary);
  if (!in) return found;
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  // The trailer is 4 + 8 + 8 = 20 bytes; a shorter file cannot hold a section.
  const std::streamoff trailer = sizeof(uint32_t) + sizeof(uint64_t) + sizeof kMagic;
  if (fileSize < trailer) return found;
  in.seekg(fileSize - trailer);
  uint32_t count = 0;
  uint64_t indexAt = 0;
  char magic[sizeof kMagic];
  if (!ReadValue(in, &count) || !ReadValue(in, &indexAt) || !in.read(magic, sizeof magic) ||
      std::memcmp(magic, kMagic, sizeof magic) != 0 || indexAt >= static_cast<uint64_t>(fileSize))
    return found;
  in.seekg(static_cast<std::streamoff>(indexAt));
  for (uint32_t i = 0; i < count; ++i) {
    std::string texts[2];
    for (std::string& text : texts) {
      uint32_t length = 0;
      // The length comes from the file, so it is capped before it decides how much to allocate. A
      // broken entry ends the parse, and the entries read before it are kept.
      if (!ReadValue(in, &length) || length > 4096) return found;
      text.resize(length);
      if (!in.read(text.data(), length)) return found;
    }
    uint64_t offset = 0, size = 0;
    // The bytes must lie wholly before the index. Testing the offset first keeps the subtraction
    // from wrapping: with the index at 1000 and offset 900, size 100 passes and 101 does not.
    if (!ReadValue(in, &offset) || !ReadValue(in, &size) || offset > indexAt || size > indexAt - offset) return found;
    // The bytes lie elsewhere in the file, so the place in the index is kept and restored after
    // reading them.
    const std::streampos next = in.tellg();
    std::string bytes(size, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return found;
    in.seekg(next);
    found.push_back({qv::Utf8ToUtf16(texts[0]), qv::Utf8ToUtf16(texts[1]), std::move(bytes)});
  }
  return found;
}

// Reads the section appended to the module's file into the store (once per module).
void ReadSection(Store& store, HMODULE module) {
  if (store.sectionsRead[module]) return;
  // Marked before reading, so a module without a readable path or section is not tried again at
  // the next lookup.
  store.sectionsRead[module] = true;
  WCHAR path[4096] = {};
  if (GetModuleFileNameW(module, path, 4096) == 0) return;
  for (auto& entry : ParseSection(qv::Utf16ToUtf8(qv::WideView(path)))) {
    Key key{module, Upper(entry.type), Upper(entry.name)};
    // What the program added in memory wins.
    store.entries.try_emplace(key, std::make_unique<std::string>(std::move(entry.bytes)));
  }
}

}  // namespace

namespace qv::resources {

// Turns a Win32 type or name into the store's text form. The integer id 10 becomes "#10", the same
// key as the string "#10". Null is tested first because it would also count as an integer id and
// give "#0".
std::u16string KeyOf(LPCWSTR typeOrName) {
  if (!typeOrName) return u"";
  if (IS_INTRESOURCE(typeOrName))
    return u"#" + qv::Utf8ToUtf16(std::to_string(reinterpret_cast<uintptr_t>(typeOrName)));
  return Upper(std::u16string(qv::WideView(typeOrName)));
}

// Uses the same folded key as FindResourceW, so a resource looked up by the id 10 has to be added
// under "#10".
void Add(HMODULE module, const std::u16string& type, const std::u16string& name, std::string bytes) {
  Store& store = Resources();
  std::lock_guard<std::mutex> lock(store.lock);
  store.entries[Key{Canonical(module), Upper(type), Upper(name)}] = std::make_unique<std::string>(std::move(bytes));
}

std::vector<Entry> ReadFromFile(const std::string& path) { return ParseSection(path); }

// The file must exist already, since this open mode does not create one. Offsets count from the
// file's start. Appending twice leaves the first section's bytes in place, but only the last
// trailer is found, so the second call's entries replace the first's for a reader.
bool AppendToFile(const std::string& path, const std::vector<Entry>& entries) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!file) return false;
  file.seekp(0, std::ios::end);
  std::vector<uint64_t> offsets;
  for (const Entry& entry : entries) {
    offsets.push_back(static_cast<uint64_t>(file.tellp()));
    file.write(entry.bytes.data(), static_cast<std::streamsize>(entry.bytes.size()));
  }
  const uint64_t indexAt = static_cast<uint64_t>(file.tellp());
  for (size_t i = 0; i < entries.size(); ++i) {
    for (const std::u16string* text : {&entries[i].type, &entries[i].name}) {
      const std::string utf8 = qv::Utf16ToUtf8(*text);
      WriteValue(file, static_cast<uint32_t>(utf8.size()));
      file.write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
    }
    WriteValue(file, offsets[i]);
    WriteValue(file, static_cast<uint64_t>(entries[i].bytes.size()));
  }
  WriteValue(file, static_cast<uint32_t>(entries.size()));
  WriteValue(file, indexAt);
  file.write(kMagic, sizeof kMagic);
  // A failed write leaves the stream in a failed state, so this one check after the flush covers
  // the writes above too.
  return static_cast<bool>(file.flush());
}

}  // namespace qv::resources

extern "C" HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  module = Canonical(module);
  Store& store = Resources();
  std::lock_guard<std::mutex> lock(store.lock);
  ReadSection(store, module);
  auto it = store.entries.find(Key{module, qv::resources::KeyOf(type), qv::resources::KeyOf(name)});
  if (it == store.entries.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return it->second.get();
}

extern "C" HGLOBAL LoadResource(HMODULE, HRSRC resource) { return resource; }

extern "C" DWORD SizeofResource(HMODULE, HRSRC resource) {
  return resource ? static_cast<DWORD>(static_cast<std::string*>(resource)->size()) : 0;
}

extern "C" LPVOID LockResource(HGLOBAL data) {
  return data ? static_cast<std::string*>(data)->data() : nullptr;
}

// Nothing is freed, as the bytes belong to the store; FALSE is how this call reports success.
extern "C" BOOL FreeResource(HGLOBAL) { return FALSE; }
