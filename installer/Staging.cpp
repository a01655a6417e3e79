#include "installer/Staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "installer/Registry.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/textconv.h"

namespace installer {

namespace {

// Written into a staging folder once every file of it is on disk: without it the folder may
// be missing files and is never put in place.
constexpr char kCompleteMark[] = ".staging-complete";

void Log(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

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

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool Move(const std::string& from, const std::string& to) { return MoveFileExA(from.c_str(), to.c_str(), 0); }

}  // namespace

bool LastErrorIsExists() {
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

std::u16string SiblingOf(const std::u16string& folder, const char16_t* tag) {
  const size_t split = folder.find_last_of(u"\\/");
  const std::u16string parent = split == std::u16string::npos ? u"" : folder.substr(0, split + 1);
  const std::u16string name = split == std::u16string::npos ? folder : folder.substr(split + 1);
  return parent + u"." + name + u"." + tag;
}

bool MarkStagingComplete(const std::u16string& staging) {
  const std::string native = qv::Utf16ToUtf8(staging);
  if (!SyncTree(native)) return false;
  const std::string mark = native + "/" + kCompleteMark;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  return ::close(fd) == 0 && flushed && SyncNative(native);
}

bool IsStagingComplete(const std::u16string& staging) {
  return Exists(qv::Utf16ToUtf8(staging) + "/" + kCompleteMark);
}

void RemoveStagingMark(const std::u16string& folder) {
  const std::string native = qv::Utf16ToUtf8(folder);
  if (::unlink((native + "/" + kCompleteMark).c_str()) == 0) SyncNative(native);
}

bool SyncFolder(const std::u16string& folder) { return SyncNative(qv::Utf16ToUtf8(folder)); }

void RemoveStaging(const std::u16string& staging) {
  std::error_code ignored;
  std::filesystem::remove_all(qv::Utf16ToUtf8(staging), ignored);
}

FolderMerge::FolderMerge(std::string from, std::string to, std::string backup)
    : from_(std::move(from)), to_(std::move(to)), backup_(std::move(backup)) {}

bool FolderMerge::Run() {
  if (!MergeLevel("")) {
    Undo();
    return false;
  }
  // The moves reach the disk before the caller removes anything of the earlier installation.
  bool synced = true;
  for (const std::string& folder : touched_) synced = SyncNative(folder) && synced;
  if (!synced) Log("FolderMerge::Run cannot flush:" + to_);
  return true;
}

bool FolderMerge::MergeLevel(const std::string& relative) {
  std::vector<std::string> names;
  if (!ListFolder(from_ + relative, &names)) return false;
  touched_.push_back(to_ + relative);
  for (const std::string& name : names) {
    if (relative.empty() && name == kCompleteMark) continue;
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
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    if (step->moved && !Move(to_ + step->relative, from_ + step->relative))
      Log("FolderMerge cannot take back:" + to_ + step->relative);
    if (step->displaced && !Move(backup_ + step->relative, to_ + step->relative))
      Log("FolderMerge cannot put back:" + to_ + step->relative);
  }
  steps_.clear();
  RemoveStaging(qv::Utf8ToUtf16(backup_));
}

void RecoverInterruptedSwap(const std::u16string& folder) {
  const std::string target = qv::Utf16ToUtf8(folder);
  if (target.empty()) return;
  const std::u16string staging = SiblingOf(folder, u"new");
  const std::u16string aside = SiblingOf(folder, u"old");
  const std::string stagingNative = qv::Utf16ToUtf8(staging), asideNative = qv::Utf16ToUtf8(aside);
  const bool stagingLeft = Exists(stagingNative), asideLeft = Exists(asideNative);
  if (!stagingLeft && !asideLeft) {
    RemoveStagingMark(folder);  // renamed in whole, then interrupted
    return;
  }
  const bool complete = stagingLeft && IsStagingComplete(staging);
  bool placed = false;
  if (!Exists(target)) {
    if (complete && Move(stagingNative, target)) {
      placed = true;
    } else if (asideLeft && Move(asideNative, target)) {
      placed = true;
    }
    if (placed) SyncNative(ParentOf(target));
    // A copy that cannot be moved back now stays for a later run.
    if (!placed && (complete || asideLeft)) {
      Log("RecoverInterruptedSwap cannot put back dir:" + target + " dwerror:" + std::to_string(GetLastError()));
      return;
    }
  } else if (complete && (asideLeft || !Exists(target + "/" + qv::Utf16ToUtf8(kClientFile)))) {
    // A merge into a folder that stays was interrupted, or the old version's uninstaller left
    // the folder without its client: the rest of the new files go in, and what they replaced
    // (kept aside) goes with the rest.
    const bool merged = FolderMerge(stagingNative, target, asideNative + ".merge").Run();
    RemoveStaging(aside + u".merge");
    if (!merged) return;
  }
  Log("RecoverInterruptedSwap dir:" + target + (placed ? " put back" : " cleared"));
  RemoveStagingMark(folder);
  if (Exists(stagingNative)) RemoveStaging(staging);
  if (Exists(asideNative)) RemoveStaging(aside);
}

}  // namespace installer
