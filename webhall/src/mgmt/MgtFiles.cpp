#include "mgmt/MgtFiles.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "heapwell/heapwell.h"
#include "shared/WebCommon.h"
#include "win32/file.h"
#include "win32/module.h"

namespace webhall {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPathTextChars = 520;

using CreateGuid = INT (*)(WCHAR*, INT);

// Panecraft's GUID text, loaded by name for the call; `missing` when the library or its
// export is missing (the buffer is then untouched).
int PanecraftGuid(WCHAR* buffer, int missing) {
  HMODULE panecraft = LoadLibraryW(u"Panecraft.dll");
  if (!panecraft) return missing;
  int result = missing;
  if (auto create = reinterpret_cast<CreateGuid>(GetProcAddress(panecraft, "UIUTILA_CreateStringGUID")))
    result = create(buffer, 256);
  FreeLibrary(panecraft);
  return result;
}

// An entry name that would leave the folder it is unpacked into.
bool EscapesFolder(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0 &&
        (end == std::string::npos ? name.size() - start : end - start) == 2)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// What an archive of channel images may unpack to; no real answer comes near. An archive
// beyond either is refused whole (a zip bomb), before or while it is unpacked.
constexpr uint64_t kMostUnpackedBytes = 64ull * 1024 * 1024;
constexpr uint64_t kMostEntries = 4096;

// Writes the current entry to `target`, which must not exist yet (a link planted there is
// never written through), taking its bytes from `budget`; false (and no file) when it cannot
// be written whole, with `beyond` set when it would exceed the budget.
bool WriteEntry(unzFile archive, const std::string& target, uint64_t* budget, bool* beyond) {
  if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  char chunk[65536];
  for (int n; ok && (n = unzReadCurrentFile(archive, chunk, sizeof chunk)) != 0;) {
    if (n > 0 && static_cast<uint64_t>(n) > *budget) *beyond = true;
    if (n < 0 || *beyond || ::write(fd, chunk, static_cast<size_t>(n)) != n) ok = false;
    else *budget -= static_cast<uint64_t>(n);
  }
  if (fd >= 0) ::close(fd);
  // Bytes that are not what the entry's checksum says (an archive that lies about a size
  // is cut at the size it declares) are not the entry: nothing of it is kept.
  if (unzCloseCurrentFile(archive) != UNZ_OK) ok = false;
  if (!ok && fd >= 0) ::unlink(target.c_str());
  return ok;
}

// Unpacks every entry that stays inside `folder`; folders of the entries are made as needed.
// False when the archive is beyond the bounds (what was unpacked is then the caller's to
// remove).
bool Extract(const std::string& archivePath, const std::string& folder) {
  unzFile archive = unzOpen64(archivePath.c_str());
  if (!archive) return true;
  unz_global_info64 global{};
  // The directory's own figures refuse most bombs before a byte is written; the count of
  // what is really unpacked holds for archives whose figures lie.
  bool within = unzGetGlobalInfo64(archive, &global) == UNZ_OK && global.number_entry <= kMostEntries;
  uint64_t declared = 0;
  for (int rc = within ? unzGoToFirstFile(archive) : UNZ_END_OF_LIST_OF_FILE; rc == UNZ_OK;
       rc = unzGoToNextFile(archive)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) continue;
    declared += info.uncompressed_size;
    if (declared > kMostUnpackedBytes) within = false;
  }
  uint64_t budget = kMostUnpackedBytes;
  uint64_t entries = 0;
  for (int rc = within ? unzGoToFirstFile(archive) : UNZ_END_OF_LIST_OF_FILE; rc == UNZ_OK;
       rc = unzGoToNextFile(archive)) {
    if (++entries > kMostEntries) {
      within = false;
      break;
    }
    unz_file_info64 info{};
    char name[1024] = {};
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) continue;
    std::string entry = name;
    if (EscapesFolder(entry)) {
      WH_LOG("client_debug", "refused archive entry outside its folder: %s", name);
      continue;
    }
    for (char& c : entry)
      if (c == '\\') c = '/';
    const bool isFolder = entry.back() == '/';
    const fs::path target = fs::path(folder) / entry;
    std::error_code error;
    fs::create_directories(isFolder ? target : target.parent_path(), error);
    bool beyond = false;
    if (!isFolder && !WriteEntry(archive, target.string(), &budget, &beyond) && beyond) {
      within = false;
      break;
    }
  }
  unzClose(archive);
  if (!within)
    WH_LOG("client_debug", "refused an archive beyond %llu bytes or %llu entries",
           static_cast<unsigned long long>(kMostUnpackedBytes), static_cast<unsigned long long>(kMostEntries));
  return within;
}

}  // namespace

int CreateGuidText(WCHAR* buffer) { return PanecraftGuid(buffer, 0); }

std::u16string FormatPathText(const char16_t* format, const std::u16string& first, const std::u16string& second) {
  // Only "%s" is used: the arguments in order.
  std::u16string text;
  const std::u16string* args[] = {&first, &second};
  size_t next = 0;
  for (const char16_t* p = format; *p; ++p) {
    if (p[0] == u'%' && p[1] == u's' && next < 2) {
      text += *args[next++];
      ++p;
    } else {
      text += *p;
    }
  }
  if (text.size() >= kPathTextChars) text.resize(kPathTextChars - 1);
  return text;
}

int UnzipToTempFolder(std::u16string* folder, const BYTE* bytes, int count) {
  if (!folder || !bytes || count <= 0) return -1;
  WCHAR archiveGuid[256] = {};
  WCHAR folderGuid[256] = {};
  // The first name cannot be had without Panecraft.
  if (PanecraftGuid(archiveGuid, 1) != 0 || CreateGuidText(folderGuid) != 0) return -1;
  WCHAR temp[260] = {};
  GetTempPathW(260, temp);
  const std::u16string archivePath = FormatPathText(u"%squorvel_%s.zip", temp, archiveGuid);
  *folder = FormatPathText(u"%squorvel_%s", temp, folderGuid);
  const std::string narrowArchive = Narrow(archivePath.c_str());
  const int fd = ::open(narrowArchive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool written = ::write(fd, bytes, static_cast<size_t>(count)) == count;
  ::close(fd);
  bool within = true;
  if (written) {
    const std::string narrowFolder = Narrow(folder->c_str());
    ::mkdir(narrowFolder.c_str(), 0700);
    within = Extract(narrowArchive, narrowFolder);
  }
  ::unlink(narrowArchive.c_str());
  if (!within) {
    DeleteFolder(*folder);
    folder->clear();
    return -1;
  }
  return 0;
}

void GetFolderFiles(const std::u16string& path, std::vector<std::u16string>* files) {
  if (!files || path.empty()) return;
  const std::string narrow = Narrow(path.c_str());
  struct stat status {};
  if (::lstat(narrow.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    files->push_back(path);
    return;
  }
  std::error_code error;
  for (fs::directory_iterator it(narrow, error), end; !error && it != end; it.increment(error)) {
    const std::u16string child = path + u"/" + Wide(it->path().filename().string().c_str());
    if (it->is_symlink(error) || !it->is_directory(error)) {
      if (child.size() >= 2) files->push_back(child);
    } else {
      GetFolderFiles(child, files);
    }
  }
}

std::u16string GetFileNameFromPath(const std::u16string& path) {
  const size_t separator = path.find_last_of(u"/\\");
  if (separator == std::u16string::npos || separator == 0) return path;
  return path.substr(separator + 1);
}

int GetImageFileBuffer(const std::u16string& path, BYTE** buffer, size_t* size) {
  if (!buffer || !size) return -1;
  const int fd = ::open(Narrow(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  BYTE* block = nullptr;
  int result = -1;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    const size_t length = static_cast<size_t>(status.st_size);
    block = static_cast<BYTE*>(PALA_MallocMemory(length));
    if (block && ::read(fd, block, length) == static_cast<ssize_t>(length)) {
      *buffer = block;
      *size = length;
      block = nullptr;
      result = 0;
    }
  }
  if (block) PALA_FreeMemory(block);
  ::close(fd);
  return result;
}

int LoadImageFile(const std::u16string& path, std::u16string* base, std::u16string* extension, BYTE** buffer,
                  size_t* size) {
  const std::u16string name = GetFileNameFromPath(path);
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) {
    *base = name.substr(0, dot);
    *extension = name.substr(dot + 1);
  } else {
    *base = name;
    extension->clear();
  }
  return GetImageFileBuffer(path, buffer, size);
}

bool DeleteFolder(const std::u16string& path) {
  const std::string narrow = Narrow(path.c_str());
  std::error_code error;
  for (fs::directory_iterator it(narrow, error), end; !error && it != end; it.increment(error)) {
    const std::u16string child = path + u"/" + Wide(it->path().filename().string().c_str());
    // symlink_status: a link is an entry of its own, whatever it points to.
    if (fs::is_directory(it->symlink_status(error)))
      DeleteFolder(child);
    else
      ::unlink(Narrow(child.c_str()).c_str());
  }
  return ::rmdir(narrow.c_str()) == 0;
}

}  // namespace webhall
