/*
 * Builds the updater's folder paths under one update root in the machine-wide application-data
 * folder and supplies the file and tree helpers used around them. The path functions nest, patch
 * folder in version folder in root, and asking for an inner folder creates and hides the outer
 * ones on the way. Counting, searching and sharing all go through one recursive walk whose visitor
 * decides whether it goes on. The only state kept between calls is the override of the updater's
 * own folder, guarded by its own lock.
 */
#include "updater/core/Folders.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "shell/shell.h"
#include "updater/common/Helpers.h"
#include "updater/lan/Exchange.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Visits regular files below the folder, at every depth, until visit answers false. An error while
// iterating ends the walk without a report, so a caller sees only what was visited before it.
void ForEachFile(const std::string& folder, const std::function<bool(const fs::path&)>& visit) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && !visit(it->path())) return;
  }
}

// The update folders are made when first asked for and kept out of the user's sight.
std::string HiddenFolder(const std::string& folder) {
  // The attribute is set again on each call, also for a folder that was already there. The path is
  // returned even when creation failed, so a caller meets that failure when it uses the folder.
  if (CreateFolderTree(folder)) SetFileAttributesW(qv::Utf8ToUtf16(folder).c_str(), FILE_ATTRIBUTE_HIDDEN);
  return folder;
}

}  // namespace

std::string UpdateRootFolder() {
  WCHAR common[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common) != S_OK) return {};
  return HiddenFolder(qv::JoinPath(qv::JoinPath(qv::Utf16ToUtf8(common), "Quorvel"), "Update"));
}

std::string BinFolder() { return HiddenFolder(qv::JoinPath(UpdateRootFolder(), "Bin")); }

// The version folder's name: the version comes from the update service's answer or a
// command line, and a separator in it would place the folder (and the files downloaded,
// unpacked, served and removed there) outside the update root.
std::string VersionFolderName(const std::string& version) {
  // "5/../x" becomes "v5_.._x", which is a single folder name.
  std::string name = "v" + version;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

std::string VersionFolder(const std::string& version, bool pathOnly) {
  // Even with pathOnly the update root is created, because UpdateRootFolder makes it; only the
  // version folder itself is left unmade.
  const std::string folder = qv::JoinPath(UpdateRootFolder(), VersionFolderName(version));
  return pathOnly ? folder : HiddenFolder(folder);
}

std::string PatchFolder(const std::string& version) { return HiddenFolder(qv::JoinPath(VersionFolder(version), "Patch")); }

std::string UpdateTempFolder() {
  const std::string folder = qv::JoinPath(UpdateRootFolder(), "Temp");
  CreateFolderTree(folder);
  return folder;
}

std::string DownloadFolder() {
  char temp[1024] = {};
  GetTempPathA(sizeof temp, temp);
  // The loop below stops at one character, so a bare "/" survives.
  std::string folder = temp;
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

void CleanUpdateFolder(const std::string& version) {
  const std::string root = UpdateRootFolder();
  // The name passes through VersionFolderName as it did when the folder was made; otherwise a
  // version with a separator would not match its own folder and would lose it here. "Temp" and the
  // other versions' folders are removed.
  const std::string keepVersion = Lower(VersionFolderName(version));
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_directory(error)) continue;
    const std::string name = Lower(it->path().filename().string());
    if (name == keepVersion || name == "bin") continue;
    RemoveFolderTree(it->path().string());
  }
}

bool RemoveFolderTree(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  // symlink_status does not follow a link, so a link to a folder is refused and its target is left
  // alone.
  if (!fs::is_directory(fs::symlink_status(path, error))) return false;
  fs::remove_all(path, error);
  return !error && !fs::exists(path, error);
}

bool CreateFolderTree(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  if (fs::is_directory(path, error)) return true;
  // Each missing level is made by the system's call, which may refuse it.
  const fs::path parent = fs::path(path).parent_path();
  // The recursion ends at the first existing ancestor, or where a path has no parent other than
  // itself.
  if (!parent.empty() && parent != fs::path(path) && !CreateFolderTree(parent.string())) return false;
  if (CreateDirectoryW(qv::Utf8ToUtf16(path).c_str(), nullptr)) return true;
  const DWORD result = GetLastError();
  // Another process may have made the folder since the check above, which counts as success; a
  // plain file of that name does not.
  return result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS ? fs::is_directory(path, error) : false;
}

bool FolderExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::is_directory(path, error);
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::exists(path, error) && !fs::is_directory(path, error);
}

std::string FolderOfPath(const std::string& path) {
  const size_t last = path.find_last_of("/\\");
  return last == std::string::npos ? std::string() : path.substr(0, last);
}

int64_t FileCount(const std::string& path) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) return 1;
  int64_t count = 0;
  if (fs::is_directory(path, error)) ForEachFile(path, [&](const fs::path&) { return ++count, true; });
  return count;
}

std::string SizeText(int64_t bytes) {
  if (bytes < 1024) return "1 KB";
  // 1535 bytes give 1.499 and so "1 KB"; 1536 give 1.5 and so "2 KB".
  return std::to_string(static_cast<int64_t>(std::llround(static_cast<double>(bytes) / 1024.0))) + " KB";
}

std::string FindFileBySizeAndDigest(const std::string& folder, int64_t size, const std::string& hash,
                                    const std::atomic<bool>* cut) {
  if (folder.empty() || hash.empty() || size == 0) return {};
  std::string found;
  ForEachFile(folder, [&](const fs::path& file) {
    std::error_code error;
    // Comparing sizes first means only files of the right length are hashed.
    if (static_cast<int64_t>(fs::file_size(file, error)) != size || error) return true;
    // A hash that was cut comes back empty and so counts as a mismatch; answering false then ends
    // the walk instead of going on to the next file.
    if (FileMd5(file.string(), cut) != hash) return !(cut && cut->load());
    found = file.string();
    return false;
  });
  return found;
}

int ShareFolderTree(const std::string& path) {
  if (!FolderExists(path)) return 0;
  int shared = 0;
  ForEachFile(path, [&](const fs::path& file) {
    int32_t id = 0;
    // A file the exchange refuses is left out of the count and the walk goes on.
    if (lan::Switch_AddLocalFile(file.string(), &id) == 0) ++shared;
    return true;
  });
  return shared;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes.empty();
}

}  // namespace rnv

namespace rnv {
namespace {
std::mutex ownFolderLock;
std::string ownFolderOverride;
}  // namespace

std::string OwnFolder() {
  {
    std::lock_guard<std::mutex> lock(ownFolderLock);
    // An empty override means none is set, so SetOwnFolder("") brings back the program's folder.
    if (!ownFolderOverride.empty()) return ownFolderOverride;
  }
  return FolderOfPath(qv::ProgramPath());
}

void SetOwnFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(ownFolderLock);
  ownFolderOverride = folder;
}

}  // namespace rnv
