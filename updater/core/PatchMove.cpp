/*
 * Moves a patch's tree over the installed client and probes beforehand whether that can work. The
 * probe walks the source tree and tries to open each file's counterpart in the target. Two movers
 * follow the same recursion: one gives up at its first failure, the other switches to recording
 * moves for the next system start. Both report that elevation is needed only when access was
 * denied or a folder could not be made while ElevationNeeded holds.
 */
#include "updater/core/PatchMove.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "updater/common/Log.h"
#include "updater/core/Folders.h"
#include "win32/clock.h"
#include "win32/elevation.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/textconv.h"
#include "win32/thread.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

bool IsArchive(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot + 1);
  return !strcasecmp(extension.c_str(), "zip") || !strcasecmp(extension.c_str(), "Z");
}

// The whole listing is taken before anything is moved, so files leaving the folder cannot disturb
// the iteration. listed is false only when the folder cannot be opened; a later error keeps the
// entries read so far.
std::vector<fs::directory_entry> Entries(const std::string& folder, bool& listed) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  listed = !error;
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(*it);
  return entries;
}

bool MoveOne(const std::string& from, const std::string& to, int& error) {
  const std::u16string wideFrom = qv::Utf8ToUtf16(from);
  const std::u16string wideTo = qv::Utf8ToUtf16(to);
  // MOVEFILE_COPY_ALLOWED lets the move cross volumes as a copy and delete, and the replace flag
  // lets it overwrite the installed file.
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
  error = static_cast<int>(GetLastError());
  return false;
}

// Access denied for a folder we cannot write into.
bool AccessDenied(int error) { return error == ERROR_ACCESS_DENIED; }

}  // namespace

int TryOpenFile(const std::string& path, int& error) {
  error = 0;
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return 1;
  if (qv::elevation::WriteRefused(path)) {
    error = ERROR_ACCESS_DENIED;
    return 0;
  }
  // Adds the owner's write bit so that a file merely marked read-only is not reported as access
  // denied. The bit stays set afterwards.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ignored);
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) {
    error = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : errno;
    return 0;
  }
  // Another holder of the file keeps a lock on it; that is the in-use case.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = ERROR_SHARING_VIOLATION;
    ::close(fd);
    return 0;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return 2;
}

// needsElevation is only ever raised here, so the caller must start it at false. A file in use
// ends the walk at once, before later files are tested for access.
int IsAnyFileInUse(const std::string& source, const std::string& target, bool& needsElevation) {
  bool listed = false;
  for (const auto& entry : Entries(source, listed)) {
    const std::string name = entry.path().filename().string();
    const std::string counterpart = qv::JoinPath(target, name);
    std::error_code error;
    if (entry.is_directory(error)) {
      if (IsAnyFileInUse(entry.path().string(), counterpart, needsElevation) == 1) return 1;
      continue;
    }
    int lastError = 0;
    // A missing counterpart (1) or one that opened (2) stands in nobody's way.
    if (TryOpenFile(counterpart, lastError) != 0) continue;
    if (lastError == ERROR_SHARING_VIOLATION) return 1;
    if (lastError == ERROR_ACCESS_DENIED && !needsElevation && ElevationNeeded()) needsElevation = true;
  }
  return 0;
}

int MoveFolderTree(const std::string& source, const std::string& destination, bool skipArchives) {
  // A folder that cannot be made for another reason is not reported here; the moves into it fail
  // below and give the result.
  if (!CreateFolderTree(destination) && ElevationNeeded()) return kMoveNeedsElevation;
  bool listed = false;
  const auto entries = Entries(source, listed);
  if (!listed) return kMoveFailed;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string to = qv::JoinPath(destination, name);
    std::error_code error;
    if (entry.is_directory(error)) {
      // skipArchives is not passed down, so an archive inside a subfolder is moved like other
      // files.
      const int result = MoveFolderTree(entry.path().string(), to, false);
      if (result != kMoveDone) return result;
      continue;
    }
    if (skipArchives && IsArchive(name)) continue;
    int lastError = 0;
    if (!MoveOne(entry.path().string(), to, lastError)) {
      WriteLog("move file %s failed: %d", name.c_str(), lastError);
      return AccessDenied(lastError) && ElevationNeeded() ? kMoveNeedsElevation : kMoveFailed;
    }
    Sleep(100);
  }
  return kMoveDone;
}

int FileMove::Run(const std::string& source, const std::string& target, int pass, bool topLevel) {
  // stop is read on entry to each folder, not between files, and a stopped walk also answers
  // kMoveDone; the caller must look at stop to tell the two apart.
  if (stop) return kMoveDone;
  if (!CreateFolderTree(target) && ElevationNeeded()) return kMoveNeedsElevation;
  for (;;) {
    bool listed = false;
    bool restart = false;
    for (const auto& entry : Entries(source, listed)) {
      const std::string name = entry.path().filename().string();
      const std::string to = qv::JoinPath(target, name);
      std::error_code error;
      if (entry.is_directory(error)) {
        const int result = Run(entry.path().string(), to, pass, false);
        if (result != kMoveDone) return result;
        continue;
      }
      if (pass == 1 && !strcasecmp(name.c_str(), clientProgramName.c_str())) continue;
      if (topLevel && IsArchive(name)) continue;
      int lastError = 0;
      if (reboot) {
        // Replacing at the next system start: the move is recorded, the file stays.
        bool known = false;
        // A file deferred in pass 1 or in an earlier walk is still in the source and is met again;
        // without this check it would be queued and counted twice.
        for (const auto& pending : deferred) known = known || pending.first == entry.path().string();
        if (known) continue;
        deferred.emplace_back(entry.path().string(), to);
      } else if (!MoveOne(entry.path().string(), to, lastError)) {
        if (AccessDenied(lastError) && ElevationNeeded()) return kMoveNeedsElevation;
        if (reboot) return kMoveFailed;
        // The flag stays set for later folders and passes, so from here on files are recorded
        // instead of moved. With a, b and c where b fails: a is moved, the folder is listed again,
        // b and c are deferred, and moved ends at 3.
        reboot = true;
        restart = true;
        break;
      }
      ++moved;
      // Deferred files count as progress too. With total at 0 the callback is not called, so it
      // cannot end the move.
      if (total > 0 && progress && !progress(total, moved)) return kMoveFailed;
    }
    if (!restart) return kMoveDone;
  }
}

}  // namespace rnv
