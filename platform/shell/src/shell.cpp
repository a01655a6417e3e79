/*
 * Answers shell calls from the local file system and from values set in advance. Folder ids map to
 * subfolders of FolderRoot, and the folder browser returns the stored answer as an item list that
 * SHGetPathFromIDListW turns back into a path. CoCreateInstance makes a ShellLink, which gathers
 * its fields in a map until Save writes them as text for ReadLink. The browser answer, its title
 * and the free space override are shared state under stateLock.
 */
#include "shell/shell.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "win32/error.h"
#include "win32/textconv.h"

const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

namespace fs = std::filesystem;

const IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

std::mutex stateLock;
std::optional<std::u16string> browseAnswer;
std::u16string browseTitle;
std::optional<uint64_t> freeSpaceOverride;

const char* FolderName(int folder) {
  switch (folder) {
    case CSIDL_PERSONAL: return "Documents";
    case CSIDL_DESKTOPDIRECTORY: return "Desktop";
    case CSIDL_COMMON_PROGRAMS: return "CommonPrograms";
    case CSIDL_COMMON_DESKTOPDIRECTORY: return "CommonDesktop";
    case CSIDL_COMMON_APPDATA: return "CommonAppData";
    case CSIDL_PROGRAM_FILES: return "ProgramFiles";
    default: return nullptr;
  }
}

// Cuts the text to fit and terminates it: with MAX_PATH (260) at most 259 characters are copied.
// The capacity must be at least 1, because capacity - 1 would wrap around for 0.
void CopyOut(const std::u16string& text, LPWSTR out, size_t capacity) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

// One object with both interfaces, as the system's link object is.
class ShellLink final : public IShellLinkW, public IPersistFile {
 public:
  // Both interfaces derive from IUnknown, so the cast decides which base the caller gets. IUnknown
  // is answered with the IShellLinkW base whichever interface is asked, which keeps the object's
  // COM identity the same. A successful query adds a reference that the caller must release.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == kIUnknown || iid == IID_IShellLinkW) {
      *object = static_cast<IShellLinkW*>(this);
    } else if (iid == IID_IPersistFile) {
      *object = static_cast<IPersistFile*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetPath(LPCWSTR path) override { return Set("Target", path); }
  HRESULT SetArguments(LPCWSTR arguments) override { return Set("Arguments", arguments); }
  HRESULT SetDescription(LPCWSTR description) override { return Set("Description", description); }
  HRESULT SetWorkingDirectory(LPCWSTR folder) override { return Set("WorkingDirectory", folder); }
  HRESULT SetIconLocation(LPCWSTR path, int index) override {
    Set("IconLocation", path);
    fields_["IconIndex"] = std::to_string(index);
    return S_OK;
  }
  HRESULT SetShowCmd(int showCommand) override {
    fields_["ShowCommand"] = std::to_string(showCommand);
    return S_OK;
  }
  // Writes the header that ReadLink checks, then one line per field in key order, replacing an
  // existing file. Fields that were never set are left out. The flush brings a late write error,
  // such as a full disk, into the result instead of losing it in the destructor.
  HRESULT Save(LPCOLESTR fileName, BOOL) override {
    if (!fileName) return E_INVALIDARG;
    std::ofstream out(qv::Utf16ToUtf8(qv::WideView(fileName)), std::ios::binary | std::ios::trunc);
    if (!out) return STG_E_WRITEFAULT;
    out << "[ShellLink]\n";
    for (const auto& [key, value] : fields_) out << key << '=' << value << '\n';
    return out.flush() ? S_OK : STG_E_WRITEFAULT;
  }

 private:
  // Stores the text as UTF-8 and replaces an earlier value of the same key. Each line break
  // character becomes one space, so "a\r\nb" is saved with two spaces between a and b.
  HRESULT Set(const char* key, LPCWSTR text) {
    std::string value = qv::Utf16ToUtf8(qv::WideView(text));
    // One field per line: a line break would forge another field.
    for (char& c : value)
      if (c == '\n' || c == '\r') c = ' ';
    fields_[key] = value;
    return S_OK;
  }
  // Starts at 1 for the creator's own reference, which CoCreateInstance gives back.
  std::atomic<ULONG> refs_{1};
  std::map<std::string, std::string> fields_;
};

struct ItemList {
  std::u16string path;
};

}  // namespace

extern "C" HRESULT OleInitialize(LPVOID) { return S_OK; }
extern "C" void OleUninitialize() {}

extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(clsid == CLSID_ShellLink)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* link = new (std::nothrow) ShellLink;
  if (!link) return E_OUTOFMEMORY;
  const HRESULT result = link->QueryInterface(iid, object);
  // On success the count goes 1, 2, 1 and the caller holds the last reference. If the interface is
  // unknown, it goes from 1 to 0 here and the link is deleted, with *object left null.
  link->Release();
  return result;
}

// The block must be an item list from SHBrowseForFolderW, since it is deleted as an ItemList. Null
// does nothing.
extern "C" void CoTaskMemFree(void* block) { delete static_cast<ItemList*>(block); }

extern "C" HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
  // The mask drops flag bits above the folder id: 0x8005, CSIDL_PERSONAL with the create flag,
  // still finds "Documents".
  const char* name = FolderName(folder & 0xFF);
  if (!path || !name) return E_INVALIDARG;
  const fs::path full = fs::path(qv::shell::FolderRoot()) / name;
  std::error_code ignored;
  // A folder that cannot be made is no failure of the call: the path is returned with S_OK all the
  // same.
  fs::create_directories(full, ignored);
  CopyOut(qv::Utf8ToUtf16(full.string()), path, MAX_PATH);
  return S_OK;
}

// The title is recorded before the answer is looked at, so a cancelled browser leaves its title
// too. The answer is not used up and serves later calls until it is changed. The caller owns the
// returned list and frees it with CoTaskMemFree.
extern "C" PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info) {
  if (!info) return nullptr;
  std::lock_guard<std::mutex> lock(stateLock);
  browseTitle = info->lpszTitle ? std::u16string(qv::WideView(info->lpszTitle)) : std::u16string();
  if (!browseAnswer) return nullptr;
  return reinterpret_cast<PIDLIST_ABSOLUTE>(new ItemList{*browseAnswer});
}

extern "C" BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
  if (!list || !path) return FALSE;
  CopyOut(reinterpret_cast<const ItemList*>(list)->path, path, MAX_PATH);
  return TRUE;
}

extern "C" BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                                    PULARGE_INTEGER free) {
  std::optional<uint64_t> forced;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    // Copied out so that the file system is measured without holding the lock.
    forced = freeSpaceOverride;
  }
  uint64_t available = 0, size = 0, unused = 0;
  if (forced) {
    // An override stands for the total size as well as for both free amounts.
    available = size = unused = *forced;
  } else {
    std::string text = qv::Utf16ToUtf8(qv::WideView(path));
    fs::path at = (text.size() == 2 && text[1] == ':') || text.empty() ? fs::path("/") : fs::path(text);
    std::error_code error;
    while (!fs::exists(at, error) && at.has_parent_path() && at != at.parent_path()) at = at.parent_path();
    // The word struct is needed because statvfs is also the name of the function.
    struct statvfs info {};
    if (statvfs(at.c_str(), &info) != 0) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    // f_bavail leaves out blocks reserved for the superuser, f_bfree counts them. The cast comes
    // before the product to keep it in 64 bits: 1000 blocks of 4096 bytes give 4096000.
    available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    size = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    unused = static_cast<uint64_t>(info.f_bfree) * info.f_frsize;
  }
  if (freeToCaller) freeToCaller->QuadPart = available;
  if (total) total->QuadPart = size;
  if (free) free->QuadPart = unused;
  return TRUE;
}

namespace qv::shell {

std::string FolderRoot() {
  // A variable that is set but empty counts as unset. It is read anew on each call, so a change
  // takes effect at once.
  if (const char* root = std::getenv("QV_SHELL_ROOT"); root && *root) return root;
  return (fs::temp_directory_path() / "qv-shell").string();
}

void SetBrowseAnswer(std::optional<std::u16string> path) {
  std::lock_guard<std::mutex> lock(stateLock);
  browseAnswer = std::move(path);
}

std::u16string LastBrowseTitle() {
  std::lock_guard<std::mutex> lock(stateLock);
  return browseTitle;
}

void SetFreeSpaceOverride(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(stateLock);
  freeSpaceOverride = bytes;
}

// A file that is missing or whose first line is not exactly the header gives an empty map. Lines
// split at the first equals sign, so "Arguments=/mode=quiet" gives "/mode=quiet". Lines without
// one are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ReadLink(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != "[ShellLink]") return fields;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

}  // namespace qv::shell
