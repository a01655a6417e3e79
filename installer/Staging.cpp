#include "installer/Staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "installer/Registry.h"
#include "installer/WorkerThread.h"
#include "shell/shell.h"
#include "win32/ini.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/textconv.h"

namespace installer {

const char kStagingKind[] = "staging";
const char kAsideKind[] = "aside";
const char kBackupKind[] = "backup";

namespace {

// Written into a staging folder once every file of it is on disk, with the list of its files
// and their sizes: without it, or with a listed file missing, the folder may lack files and is
// never put in place. (An empty mark, as earlier versions wrote it, lists nothing.)
constexpr char kCompleteMark[] = ".staging-complete";
// Written into every folder the installer makes or moves beside an installation: what it is.
// A folder without it is never touched, whatever its name.
constexpr char kOwnMark[] = ".installer-own";
constexpr char kCompleteHeader[] = "complete";

void Log(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsMark(const std::string& name) { return name == kCompleteMark || name == kOwnMark; }

// The names in a folder but "." and "..", sorted so that a merge goes the same way each time;
// false when the folder cannot be listed.
bool ListFolder(const std::string& native, std::vector<std::string>* names) {
  DIR* folder = opendir(native.c_str());
  if (!folder) return false;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(folder);
  std::sort(names->begin(), names->end());
  return true;
}

bool SyncNative(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

bool SyncTree(const std::string& folder) {
  std::vector<std::string> names;
  if (!ListFolder(folder, &names)) return false;
  bool synced = true;
  for (const std::string& name : names) {
    const std::string child = folder + "/" + name;
    if (IsFolder(child)) synced = SyncTree(child) && synced;
  }
  return SyncNative(folder) && synced;
}

// Writes a small file and flushes it and its folder.
bool WriteSynced(const std::string& folder, const char* name, const std::string& text) {
  const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  for (size_t at = 0; written && at < text.size();) {
    const ssize_t w = ::write(fd, text.data() + at, text.size() - at);
    written = w > 0;
    if (written) at += static_cast<size_t>(w);
  }
  const bool flushed = written && ::fsync(fd) == 0;
  return ::close(fd) == 0 && flushed && SyncNative(folder);
}

bool ReadSmall(const std::string& path, std::string* text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
  std::fclose(file);
  return true;
}

// What the installer's mark in a folder says it is; empty for a folder not of its own.
std::string OwnKind(const std::string& folder) {
  std::string kind;
  if (ReadSmall(folder + "/" + kOwnMark, &kind)) return kind;
  // Earlier versions marked a complete staging folder alone.
  return Exists(folder + "/" + kCompleteMark) ? kStagingKind : "";
}

// Lists every file (with its size) and folder under `folder`, the marks left out.
void ListTree(const std::string& folder, const std::string& relative, std::string* list) {
  std::vector<std::string> names;
  if (!ListFolder(folder + relative, &names)) return;
  for (const std::string& name : names) {
    if (relative.empty() && IsMark(name)) continue;
    const std::string child = relative + "/" + name;
    struct stat info {};
    if (lstat((folder + child).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      *list += "- " + child + "\n";
      ListTree(folder, child, list);
    } else {
      *list += std::to_string(info.st_size) + " " + child + "\n";
    }
  }
}

// Whether `path` is a file of `size` bytes ("-": a folder).
bool Holds(const std::string& path, const std::string& size) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return size == "-" ? S_ISDIR(info.st_mode) : !S_ISDIR(info.st_mode) && std::to_string(info.st_size) == size;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool Move(const std::string& from, const std::string& to) { return MoveFileExA(from.c_str(), to.c_str(), 0); }

// The folders of the installer's own under the names ClaimSibling gives beside `folder`.
std::vector<std::string> OwnSiblings(const std::u16string& folder, const char16_t* tag) {
  std::vector<std::string> own;
  for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
    const std::string candidate = qv::Utf16ToUtf8(SiblingOf(folder, tag, attempt));
    if (IsFolder(candidate) && !OwnKind(candidate).empty()) own.push_back(candidate);
  }
  return own;
}

// Deletes a folder of the installer's own as DeleteDirectory does (a read-only file stays, and
// so does its folder), its mark last, so that what is left is still known as its own.
void RemoveOwnFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (!ListFolder(folder, &names)) return;
  for (const std::string& name : names) {
    if (IsMark(name)) continue;
    const std::string child = folder + "/" + name;
    struct stat info {};
    if (lstat(child.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      DeleteDirectory(qv::Utf8ToUtf16(child));
    } else if (S_ISLNK(info.st_mode) || (info.st_mode & S_IWUSR)) {
      ::unlink(child.c_str());
    }
  }
  names.clear();
  ListFolder(folder, &names);
  if (!std::all_of(names.begin(), names.end(), IsMark)) return;
  for (const std::string& name : names) ::unlink((folder + "/" + name).c_str());
  ::rmdir(folder.c_str());
}

}  // namespace

bool LastErrorIsExists() {
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

std::u16string SiblingOf(const std::u16string& folder, const char16_t* tag, int attempt) {
  const size_t split = folder.find_last_of(u"\\/");
  const std::u16string parent = split == std::u16string::npos ? u"" : folder.substr(0, split + 1);
  const std::u16string name = split == std::u16string::npos ? folder : folder.substr(split + 1);
  std::u16string sibling = parent + u"." + name + u"." + tag;
  if (attempt > 0) {
    for (char c : "." + std::to_string(attempt)) sibling += static_cast<char16_t>(c);
  }
  return sibling;
}

bool WriteOwnMark(const std::u16string& folder, const char* kind) {
  return WriteSynced(qv::Utf16ToUtf8(folder), kOwnMark, kind);
}

std::u16string ClaimOwnFolder(const std::u16string& folder, const char16_t* tag, const char* kind) {
  return ClaimSibling(folder, tag, [kind](const std::u16string& name) {
    if (!CreateDirectoryW(name.c_str(), nullptr)) return false;
    if (WriteOwnMark(name, kind)) return true;
    RemoveStaging(name);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  });
}

bool MarkStagingComplete(const std::u16string& staging) {
  const std::string native = qv::Utf16ToUtf8(staging);
  if (!SyncTree(native)) return false;
  std::string list = std::string(kCompleteHeader) + "\n";
  ListTree(native, "", &list);
  return WriteSynced(native, kCompleteMark, list);
}

bool IsStagingComplete(const std::u16string& staging, const std::u16string& mergedInto) {
  const std::string native = qv::Utf16ToUtf8(staging), merged = qv::Utf16ToUtf8(mergedInto);
  std::string list;
  if (!ReadSmall(native + "/" + kCompleteMark, &list)) return false;
  size_t at = list.find('\n');
  if (at == std::string::npos) return list.empty();  // an earlier version's mark
  if (list.compare(0, at, kCompleteHeader) != 0) return false;
  for (++at; at < list.size();) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) return false;  // cut off
    const std::string line = list.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string size = line.substr(0, space), relative = line.substr(space + 1);
    if (!Holds(native + relative, size) && (merged.empty() || !Holds(merged + relative, size))) return false;
  }
  return true;
}

void RemoveStagingMark(const std::u16string& folder) {
  const std::string native = qv::Utf16ToUtf8(folder);
  bool removed = false;
  for (const char* mark : {kCompleteMark, kOwnMark}) removed = ::unlink((native + "/" + mark).c_str()) == 0 || removed;
  if (removed) SyncNative(native);
}

bool SyncFolder(const std::u16string& folder) { return SyncNative(qv::Utf16ToUtf8(folder)); }

void RemoveStaging(const std::u16string& staging) {
  std::error_code ignored;
  std::filesystem::remove_all(qv::Utf16ToUtf8(staging), ignored);
}

std::u16string SetAside(const std::u16string& folder) {
  if (!WriteOwnMark(folder, kAsideKind)) return {};
  std::u16string aside =
      ClaimSibling(folder, u"old", [&folder](const std::u16string& name) { return MoveFileExW(folder.c_str(), name.c_str(), 0); });
  if (aside.empty()) RemoveStagingMark(folder);
  return aside;
}

bool DeleteSetAside(const std::u16string& aside, const std::u16string& folder) {
  const std::u16string deleting =
      ClaimSibling(folder, u"del", [&aside](const std::u16string& name) { return MoveFileExW(aside.c_str(), name.c_str(), 0); });
  if (deleting.empty()) {
    Log("DeleteSetAside cannot rename:" + qv::Utf16ToUtf8(aside) + " dwerror:" + std::to_string(GetLastError()));
    return false;
  }
  const std::string native = qv::Utf16ToUtf8(deleting);
  // The new name reaches the disk before the first file goes.
  SyncNative(ParentOf(native));
  RemoveOwnFolder(native);
  return true;
}

FolderMerge::FolderMerge(std::string from, std::string to, std::string backup)
    : from_(std::move(from)), to_(std::move(to)), backup_(std::move(backup)) {}

bool FolderMerge::Run() {
  if (!MergeLevel("")) {
    Undo();
    return false;
  }
  // The moves reach the disk before the caller removes anything of the earlier installation;
  // until they do, what they displaced stays in the backup.
  bool synced = true;
  for (const std::string& folder : touched_) synced = SyncNative(folder) && synced;
  if (!synced) Log("FolderMerge::Run cannot flush:" + to_ + " kept:" + backup_);
  return synced;
}

bool FolderMerge::MergeLevel(const std::string& relative) {
  std::vector<std::string> names;
  if (!ListFolder(from_ + relative, &names)) return false;
  touched_.push_back(to_ + relative);
  for (const std::string& name : names) {
    if (relative.empty() && IsMark(name)) continue;
    const std::string child = relative + "/" + name;
    const std::string source = from_ + child, destination = to_ + child;
    if (IsFolder(source) && IsFolder(destination)) {
      if (!MergeLevel(child)) return false;
      continue;
    }
    steps_.push_back({child});
    Step& step = steps_.back();
    if (Exists(destination)) {
      std::error_code error;
      std::filesystem::create_directories(backup_ + relative, error);
      if (error || !Move(destination, backup_ + child)) {
        Log("FolderMerge cannot set aside:" + destination + " dwerror:" + std::to_string(GetLastError()));
        return false;
      }
      step.displaced = true;
    }
    if (!Move(source, destination)) {
      Log("FolderMerge cannot move:" + source + " dwerror:" + std::to_string(GetLastError()));
      return false;
    }
    step.moved = true;
  }
  return true;
}

void FolderMerge::Undo() {
  bool whole = true;
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    bool free = true;
    if (step->moved && !Move(to_ + step->relative, from_ + step->relative)) {
      Log("FolderMerge cannot take back:" + to_ + step->relative);
      free = false;
      whole = false;
    }
    // A displaced file whose place is still taken, or that cannot be moved back, stays kept.
    if (step->displaced && (!free || !Move(backup_ + step->relative, to_ + step->relative))) {
      Log("FolderMerge cannot put back:" + to_ + step->relative + " kept:" + backup_ + step->relative);
      whole = false;
    }
  }
  steps_.clear();
  undone_ = whole;
  if (whole) RemoveStaging(qv::Utf8ToUtf16(backup_));
}

bool RecoverInterruptedSwap(const std::u16string& folder) {
  const std::string target = qv::Utf16ToUtf8(folder);
  if (target.empty()) return true;
  // A copy being deleted is never put back.
  for (const std::string& deleting : OwnSiblings(folder, u"del")) RemoveOwnFolder(deleting);
  // A copy renamed in whole, or an earlier installation put back or never moved aside, keeps
  // no mark.
  RemoveStagingMark(folder);
  const std::vector<std::string> stagings = OwnSiblings(folder, u"new"), olds = OwnSiblings(folder, u"old");
  if (stagings.empty() && olds.empty()) return true;

  const bool targetLeft = Exists(target);
  std::string staging, aside, backup;
  for (const std::string& candidate : stagings)
    if (staging.empty() && IsStagingComplete(qv::Utf8ToUtf16(candidate), targetLeft ? folder : std::u16string()))
      staging = candidate;
  for (const std::string& candidate : olds) {
    const std::string kind = OwnKind(candidate);
    if (aside.empty() && kind == kAsideKind) aside = candidate;
    if (backup.empty() && kind == kBackupKind) backup = candidate;
  }
  std::string placed;
  if (!targetLeft) {
    if (!staging.empty() && Move(staging, target)) {
      placed = staging;
    } else if (!aside.empty() && Move(aside, target)) {
      placed = aside;
    }
    // A copy that cannot be moved back now stays for a later run.
    if (placed.empty() && (!staging.empty() || !aside.empty())) {
      Log("RecoverInterruptedSwap cannot put back dir:" + target + " dwerror:" + std::to_string(GetLastError()));
      return false;
    }
    if (!placed.empty() && !SyncNative(ParentOf(target))) {
      Log("RecoverInterruptedSwap cannot flush dir:" + target);
      return false;
    }
    RemoveStagingMark(folder);
  } else if (!staging.empty()) {
    // A folder stands at the path whose completeness cannot be told (a merge into it cut off,
    // what an old uninstaller left, or one cut off half-way): the complete new files go in,
    // and what they replace is kept aside until every one is in.
    const std::u16string into =
        backup.empty() ? ClaimOwnFolder(folder, u"old", kBackupKind) : qv::Utf8ToUtf16(backup);
    if (into.empty() || !FolderMerge(staging, target, qv::Utf16ToUtf8(into)).Run()) {
      Log("RecoverInterruptedSwap cannot merge into dir:" + target);
      return false;
    }
    if (backup.empty()) RemoveStaging(into);
  }
  Log("RecoverInterruptedSwap dir:" + target + (placed.empty() ? " cleared" : " put back"));
  // What is left beside the path goes: new files that are not complete, and, once something
  // stands at the path, the copies it replaced. A merge's backup without a folder to put it
  // back into stays.
  const bool standing = targetLeft || !placed.empty();
  // New files marked complete whose list no longer matches (a moved file changed since a
  // merge was cut off) went into no copy that can be told complete: they, and what the merge
  // displaced, are the only whole files of either version, and stay for a later run.
  bool keptUnproven = false;
  if (targetLeft && staging.empty()) {
    for (const std::string& copy : stagings) keptUnproven = keptUnproven || Exists(copy + "/" + kCompleteMark);
    if (keptUnproven) Log("RecoverInterruptedSwap keeps what no complete copy replaced dir:" + target);
  }
  bool settled = true;
  for (const std::vector<std::string>* left : {&stagings, &olds}) {
    for (const std::string& copy : *left) {
      if (copy == placed) continue;
      const std::string kind = OwnKind(copy);
      if (keptUnproven && (kind == kBackupKind || Exists(copy + "/" + kCompleteMark))) {
        settled = false;
      } else if (standing || kind != kBackupKind) {
        RemoveStaging(qv::Utf8ToUtf16(copy));
      } else {
        settled = false;
      }
    }
  }
  return settled;
}

namespace {

std::u16string SwapRecordFile() {
  WCHAR appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, appData))) return {};
  return JoinPath(JoinPath(std::u16string(qv::WideView(appData)), kProductName), u"Install.ini");
}

}  // namespace

void RecordSwap(const std::u16string& folder) {
  const std::u16string file = SwapRecordFile();
  if (file.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(ParentOf(qv::Utf16ToUtf8(file)), ignored);
  if (!WritePrivateProfileStringW(u"SWAP", u"dir", folder.c_str(), file.c_str()))
    Log("RecordSwap cannot write:" + qv::Utf16ToUtf8(file));
}

std::u16string RecordedSwap() {
  const std::u16string file = SwapRecordFile();
  if (file.empty()) return {};
  WCHAR folder[MAX_PATH * 2] = {};
  GetPrivateProfileStringW(u"SWAP", u"dir", u"", folder, MAX_PATH * 2, file.c_str());
  return std::u16string(qv::WideView(folder));
}

void ClearSwapRecord() {
  const std::u16string file = SwapRecordFile();
  if (file.empty()) return;
  const std::string native = qv::Utf16ToUtf8(file);
  if (::unlink(native.c_str()) == 0) ::rmdir(ParentOf(native).c_str());  // only when nothing else is there
}

}  // namespace installer
