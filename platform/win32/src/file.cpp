/*
 * Serves the Win32 file calls with POSIX ones. The W and A forms of a call share one helper that
 * works on narrow paths: the W form converts its path to UTF-8, the A form passes its bytes
 * through. The writing calls check for null, then ask WriteRefused before they change anything,
 * and report failure as FALSE with the thread's last error set. Attributes are put together from
 * the mode bits and an extended attribute of the file.
 */
#include "win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/elevation.h"
#include "win32/error.h"
#include "win32/textconv.h"

namespace {

std::string Narrow(LPCWSTR text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

BOOL Fail(int error) {
  SetLastError(qv::Win32ErrorFromErrno(error));
  return FALSE;
}

// The attributes the file system has no place for (hidden) live in an extended attribute
// of the file, as a little-endian 32-bit value.
constexpr char kKeptAttributes[] = "user.qv.attributes";
constexpr DWORD kKeptMask = FILE_ATTRIBUTE_HIDDEN;

DWORD KeptAttributes(const char* path) {
  uint32_t kept = 0;
  // A missing attribute, a file system without support and a value of another size all read as no
  // kept attributes; the mask drops bits this code does not keep.
  return getxattr(path, kKeptAttributes, &kept, sizeof kept) == sizeof kept ? kept & kKeptMask : 0;
}

DWORD Attributes(const char* path) {
  struct stat info{};
  if (!path || stat(path, &info) != 0) {
    SetLastError(path ? qv::Win32ErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Mode 0444 on a regular file gives archive plus read-only; a directory gets neither.
  DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // The owner's write bit plays the read-only attribute, whoever asks.
  if (!S_ISDIR(info.st_mode) && !(info.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes | KeptAttributes(path);
}

// A write that only an elevated process may make.
BOOL Refused() {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL SetAttributes(const char* path, DWORD attributes) {
  struct stat info{};
  if (!path) return Fail(EINVAL);
  // The existence check comes before the elevation check, so a missing file reads as not found
  // rather than as access denied.
  if (stat(path, &info) != 0) return Fail(errno);
  if (qv::elevation::WriteRefused(path)) return Refused();
  const uint32_t kept = attributes & kKeptMask;
  // Clearing accepts an absent attribute (ENODATA) and a file system without extended attributes
  // (ENOTSUP), since nothing is kept in either case; setting fails on the latter, as the value
  // would be lost.
  if (kept) {
    if (setxattr(path, kKeptAttributes, &kept, sizeof kept, 0) != 0) return Fail(errno);
  } else if (removexattr(path, kKeptAttributes) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return Fail(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    // Read-only turns 0644 into 0444, and clearing it gives the owner's bit back; group and other
    // bits stay as they are, so 0664 becomes 0464.
    const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (info.st_mode & ~S_IWUSR) : (info.st_mode | S_IWUSR);
    if (mode != info.st_mode && chmod(path, mode & 07777) != 0) return Fail(errno);
  }
  return TRUE;
}

BOOL MakeDirectory(const char* path) {
  if (!path) return Fail(EINVAL);
  if (qv::elevation::WriteRefused(path)) return Refused();
  if (mkdir(path, 0755) != 0) {
    // A missing parent is a missing path, not a missing file.
    if (errno == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    return Fail(errno);
  }
  return TRUE;
}

BOOL Delete(const char* path) {
  if (!path) return Fail(EINVAL);
  if (qv::elevation::WriteRefused(path)) return Refused();
  // unlink does not remove directories; the EISDIR that Linux gives for one becomes
  // ERROR_ACCESS_DENIED.
  return unlink(path) == 0 ? TRUE : Fail(errno);
}

BOOL Move(const char* existing, const char* target, DWORD flags) {
  if (!existing) return Fail(EINVAL);
  // A move deferred to the reboot is refused, with a target too: done at once, it would
  // replace a file its caller expects to stay until then.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat source{};
  // lstat looks at a symbolic link itself, which is what rename moves, so a dangling link can be
  // moved too.
  if (lstat(existing, &source) != 0) return Fail(errno);
  if (qv::elevation::WriteRefused(existing) || qv::elevation::WriteRefused(target)) return Refused();
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // Without permission to replace, the check and the move are one step where the file
  // system allows it.
  int moved = replace ? rename(existing, target) : renameat2(AT_FDCWD, existing, AT_FDCWD, target, RENAME_NOREPLACE);
  // EINVAL or ENOSYS can mean that RENAME_NOREPLACE is not supported here; the fallback looks for
  // the target itself, because a plain rename would replace it silently.
  if (moved != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    struct stat present{};
    if (lstat(target, &present) == 0) return Fail(EEXIST);
    moved = rename(existing, target);
  }
  if (moved == 0) return TRUE;
  if (errno != EXDEV) return Fail(errno);
  // rename cannot cross file systems (EXDEV). The copy and delete that stand in for it need the
  // caller's leave and cover regular files, not directories or links.
  if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(source.st_mode)) {
    SetLastError(ERROR_NOT_SAME_DEVICE);
    return FALSE;
  }
  std::error_code error;
  const auto option = replace ? std::filesystem::copy_options::overwrite_existing : std::filesystem::copy_options::none;
  if (!std::filesystem::copy_file(existing, target, option, error)) {
    SetLastError(error == std::errc::file_exists ? ERROR_ALREADY_EXISTS : qv::Win32ErrorFromErrno(error.value()));
    return FALSE;
  }
  unlink(existing);
  return TRUE;
}

template <class Char>
DWORD TempPath(DWORD size, Char* buffer) {
  std::string folder = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) folder = tmp;
  if (folder.back() != '/') folder.push_back('/');
  std::basic_string<Char> text;
  if constexpr (sizeof(Char) == 1) {
    text = folder;
  } else {
    text = qv::Utf8ToUtf16(folder);
  }
  // Success returns the length without the null, too little room the size with it: "/tmp/" has 5
  // characters, so size 6 returns 5, and size 5 returns 6 with the buffer untouched.
  if (!buffer || text.size() >= size) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" DWORD GetFileAttributesW(LPCWSTR path) { return path ? Attributes(Narrow(path).c_str()) : Attributes(nullptr); }
extern "C" DWORD GetFileAttributesA(LPCSTR path) { return Attributes(path); }

extern "C" BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  return path ? SetAttributes(Narrow(path).c_str(), attributes) : SetAttributes(nullptr, attributes);
}

extern "C" BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  return path ? MakeDirectory(Narrow(path).c_str()) : MakeDirectory(nullptr);
}
extern "C" BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) { return MakeDirectory(path); }

extern "C" BOOL DeleteFileW(LPCWSTR path) { return path ? Delete(Narrow(path).c_str()) : Delete(nullptr); }
extern "C" BOOL DeleteFileA(LPCSTR path) { return Delete(path); }

extern "C" BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  // Named strings keep the converted text alive while Move uses the pointers; null is passed on as
  // null, since an empty path is a different error.
  const std::string from = existing ? Narrow(existing) : std::string();
  const std::string to = target ? Narrow(target) : std::string();
  return Move(existing ? from.c_str() : nullptr, target ? to.c_str() : nullptr, flags);
}
extern "C" BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) { return Move(existing, target, flags); }

extern "C" BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) {
  if (!existing || !target) return Fail(EINVAL);
  const std::string from = Narrow(existing), to = Narrow(target);
  if (qv::elevation::WriteRefused(to)) return Refused();
  std::error_code error;
  const auto option = failIfExists ? std::filesystem::copy_options::none : std::filesystem::copy_options::overwrite_existing;
  if (std::filesystem::copy_file(from, to, option, error)) return TRUE;
  // Move reports an existing target as ERROR_ALREADY_EXISTS, this call as ERROR_FILE_EXISTS.
  SetLastError(error == std::errc::file_exists ? ERROR_FILE_EXISTS : qv::Win32ErrorFromErrno(error.value()));
  return FALSE;
}

extern "C" DWORD GetTempPathW(DWORD size, LPWSTR buffer) { return TempPath(size, buffer); }
extern "C" DWORD GetTempPathA(DWORD size, LPSTR buffer) { return TempPath(size, buffer); }
