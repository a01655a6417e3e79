/*
 * Reads a zip archive lying in memory through minizip and writes its entries to disk. ArchiveOpen
 * hands minizip a set of callbacks that read the caller's bytes in place, and the handle it
 * returns carries minizip's state, a one-entry cache and the base folder. The entry calls check
 * the handle and index, let ReadEntry produce the sanitised name, attributes and times, and then
 * move minizip to the entry and inflate it through ReadData. The public calls that work on an
 * archive leave their result in one process-wide code, which ArchiveLastError returns. A handle
 * has a single position and a single buffer, so calls on it must not overlap.
 */
#include "installer/ArchiveReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "win32/file.h"
#include "win32/textconv.h"

namespace installer {

namespace {

// Shared by all handles and threads: the atomic keeps the value whole, but the last call to finish
// decides what it says.
std::atomic<uint32_t> lastError{0};
// What the inflater answers for a wrong password.
constexpr int kBadPassword = -106;

// Records a code and passes it on, so a caller can return and remember in one statement. A success
// overwrites an earlier failure with ZR_OK.
uint32_t Remember(uint32_t code) {
  lastError = code;
  return code;
}

// Memory I/O for minizip: the archive is read where it lies.
struct MemorySource {
  // Borrowed from the caller of ArchiveOpen, never freed here.
  const unsigned char* data;
  uint64_t size;
};
// The read position of one opened stream; the bytes stay shared through `source`.
struct MemoryStream {
  const MemorySource* source;
  uint64_t position = 0;
};

// minizip is C code, so a failed allocation must come back as null and not as an exception. The
// name it passes is ignored, since there is only one source.
voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) {
  return new (std::nothrow) MemoryStream{static_cast<const MemorySource*>(opaque)};
}
// Copies at most what is left, so a read near the end comes back short: at position 90 of a
// 100-byte archive, a request for 16 bytes gives 10.
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  const uint64_t left = s->position < s->source->size ? s->source->size - s->position : 0;
  const uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
  std::memcpy(buffer, s->source->data + s->position, n);
  s->position += n;
  return n;
}
// The archive is read-only, so this reports that no byte was taken.
uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<MemoryStream*>(stream)->position; }
// With neither CUR nor END the base stays 0, which is a seek from the start. A target equal to the
// size is accepted, and a read there gives 0 bytes. On refusal the position is unchanged.
long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = s->position;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = s->source->size;
  if (base + offset > s->source->size) return -1;
  s->position = base + offset;
  return 0;
}
// Frees what MemOpen allocated. The source belongs to the handle and stays.
int ZCALLBACK MemClose(voidpf, voidpf stream) {
  delete static_cast<MemoryStream*>(stream);
  return 0;
}
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

// 100-ns intervals since 1601 from seconds since 1970.
FILETIME_ FileTimeOfUnix(int64_t seconds) {
  // 11644473600 is the number of seconds from 1601 to 1970, and a second has ten million ticks.
  // Unix time 0 gives 116444736000000000, split into high 0x019DB1DE and low 0xD53E8000.
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  return {static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

// The inverse of FileTimeOfUnix; the division drops fractions of a second.
int64_t UnixOfFileTime(const FILETIME_& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.high) << 32) | time.low;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// False for a plain file of that name as well as for a missing path.
bool ExistsFolder(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Native paths: both separators of a stored name become this platform's.
std::string Native(const std::u16string& path) {
  // Replacing single bytes after the conversion is sound, because no multi-byte UTF-8 sequence
  // contains the byte of a backslash.
  std::string text = qv::Utf16ToUtf8(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Creates `folder` under `root` level by level, parents first, because mkdir makes only one level.
// For "a/b/c/" the recursion makes "a", then "a/b", then "a/b/c/". The root itself gets a single
// mkdir, so its parent must exist. The results of mkdir are not looked at; a missing folder shows
// when the file in it is opened.
void EnsureFolder(const std::u16string& root, const std::u16string& folder) {
  if (!root.empty() && !ExistsFolder(root)) ::mkdir(Native(root).c_str(), 0755);
  if (folder.empty()) return;
  size_t last = std::u16string::npos;
  // Looks for the last separator that is neither the first character nor a trailing one, so "a/b/"
  // splits after "a" and a leading separator never yields an empty parent.
  for (size_t i = folder.size(); i > 1; --i)
    if (IsSeparator(folder[i - 1]) && i - 1 != folder.size() - 1) {
      last = i - 1;
      break;
    }
  if (last != std::u16string::npos && last > 0) EnsureFolder(root, folder.substr(0, last));
  const std::u16string full = root + folder;
  if (!ExistsFolder(full)) ::mkdir(Native(full).c_str(), 0755);
}

}  // namespace

// The state of one opened archive. It lives on the heap and must not be moved, because minizip
// keeps the address of `source`.
struct ArchiveHandle {
  int kind = 1;
  MemorySource source{};
  // Stays null for an archive without entries. The index checks against an entryCount of 0 then
  // keep every path from reaching minizip with it.
  unzFile zip = nullptr;
  int32_t entryCount = 0;
  int32_t position = -1;  // the entry minizip stands on
  // True while ReadData has the entry open. If an exception leaves ReadData midway it stays true,
  // and the next CloseEntry tidies up.
  bool entryOpen = false;
  // The entry last read in full, or -1 for none.
  int32_t cachedIndex = -1;
  ArchiveEntry cached;
  std::string password;
  bool hasPassword = false;
  std::u16string baseFolder;
  // Sized by the first ReadData and reused for later entries.
  std::vector<char> buffer;

  void CloseEntry() {
    if (entryOpen && zip) unzCloseCurrentFile(zip);
    entryOpen = false;
  }

  // minizip steps only forward through its entries, so going back means starting over. From 5 to 7
  // takes two steps; from 5 to 3 goes to the first entry and takes three. The caller must have
  // checked the index.
  uint32_t MoveTo(int32_t index) {
    if (position < 0 || index < position) {
      if (unzGoToFirstFile(zip) != UNZ_OK) return ZR_CORRUPT;
      position = 0;
    }
    while (position < index) {
      if (unzGoToNextFile(zip) != UNZ_OK) return ZR_CORRUPT;
      ++position;
    }
    return ZR_OK;
  }

  uint32_t ReadEntry(int32_t index, ArchiveEntry* entry);

  // Inflates the entry minizip stands on into `sink(bytes, count)` (false: it took no
  // more) and checks the entry's checksum at its end; the entry is closed again.
  template <class Sink>
  uint32_t ReadData(Sink sink) {
    // Needs MoveTo first, since minizip opens whichever entry it stands on. A null password means
    // none was given.
    if (unzOpenCurrentFilePassword(zip, hasPassword ? password.c_str() : nullptr) != UNZ_OK) return ZR_FLATE;
    entryOpen = true;
    if (buffer.empty()) buffer.resize(16384);
    uint32_t result = ZR_OK;
    for (;;) {
      const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
      // Tested apart from the other negative results, which end as ZR_FLATE below.
      if (n == kBadPassword) {
        result = ZR_PASSWORD;
        break;
      }
      if (n > 0) {
        if (!sink(buffer.data(), n)) {
          result = ZR_WRITE;
          break;
        }
        continue;
      }
      // Zero bytes mean a proper end only if minizip agrees that the whole entry was read; a
      // negative count is an inflate error.
      if (n != 0 || !unzeof(zip)) result = ZR_FLATE;
      break;
    }
    // Cleared before the close, so that CloseEntry cannot close the same entry a second time.
    entryOpen = false;
    // Bytes that inflate cleanly can still be the wrong ones: the checksum tells.
    if (unzCloseCurrentFile(zip) == UNZ_CRCERROR && result == ZR_OK) result = ZR_CORRUPT;
    return result;
  }
};

// Repeats all rules until a round changes nothing, because one removal can expose the next. For
// "C:\..\a/../b.txt" the drive goes, then the leading separator, then everything through "/../",
// which leaves "b.txt". The result may be empty.
std::u16string SanitiseEntryName(std::u16string name) {
  for (bool changed = true; changed;) {
    changed = false;
    if (name.size() >= 2 && name[1] == u':') {
      name.erase(0, 2);
      changed = true;
    }
    if (!name.empty() && IsSeparator(name[0])) {
      name.erase(0, 1);
      changed = true;
    }
    // Everything before the ".." step goes too, not just its parent: "a\b\..\c" becomes "c", not
    // "a\c". Different stored names can therefore end up equal. One step is cut at a time and the
    // outer loop comes round for the others.
    for (const char16_t* step : {u"\\..\\", u"\\../", u"/../", u"/..\\"}) {
      const size_t at = name.find(step);
      if (at != std::u16string::npos) {
        name.erase(0, at + 4);
        changed = true;
        break;
      }
    }
    // A name that starts with a ".." step would climb out of the base folder too.
    if (name == u".." || (name.size() >= 3 && name[0] == u'.' && name[1] == u'.' && IsSeparator(name[2]))) {
      // For a bare ".." only two characters exist, hence the minimum; the name is then empty.
      name.erase(0, std::min<size_t>(3, name.size()));
      changed = true;
    }
  }
  // A trailing ".." step is the same climb.
  if (name.size() >= 3 && name.compare(name.size() - 2, 2, u"..") == 0 && IsSeparator(name[name.size() - 3]))
    name.resize(name.size() - 3);
  // One cut at the tail is enough: "a/b/.." becomes "a/b", and what remains cannot end in another
  // such step, because the loop has already removed every ".." between separators.
  return name;
}

// The high byte of the version names the system that wrote the entry, which decides how the
// external attributes are laid out.
uint32_t EntryAttributes(uint32_t versionMadeBy, uint32_t external) {
  const uint32_t host = (versionMadeBy >> 8) & 0xFF;
  bool readOnly, hidden, system, folder, archive;
  // For these hosts the low bits are taken as DOS attribute bits.
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    readOnly = external & 0x1;
    hidden = external & 0x2;
    system = external & 0x4;
    folder = external & 0x10;
    archive = external & 0x20;
  } else {
    // For other hosts the upper half is read as a Unix mode: the folder bit, and the owner's write
    // bit, whose absence means read-only. Mode 0100644 arrives as 0x81A40000 and gives just the
    // archive bit; a folder with 0755, 0x41ED0000, gives folder and archive.
    folder = external & 0x40000000u;
    readOnly = !(external & 0x00800000u);
    archive = true;
    hidden = system = false;
  }
  uint32_t attributes = 0;
  if (folder) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (archive) attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if (hidden) attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (readOnly) attributes |= FILE_ATTRIBUTE_READONLY;
  if (system) attributes |= 0x4u;
  return attributes;
}

// Fills `entry` with the details of one entry, or with just the entry count for index -1. The
// result is built in a local, so the caller's entry is untouched on failure.
uint32_t ArchiveHandle::ReadEntry(int32_t index, ArchiveEntry* entry) {
  if (index < -1 || index >= entryCount) return ZR_ARGS;
  CloseEntry();
  // An answer from the cache does not move minizip, so a caller that wants the data must still
  // call MoveTo. The test for -1 keeps an empty cache from answering a request for the count.
  if (cachedIndex != -1 && cachedIndex == index) {
    *entry = cached;
    return ZR_OK;
  }
  ArchiveEntry read;
  if (index == -1) {
    read.index = entryCount;
    *entry = read;
    return ZR_OK;
  }
  if (uint32_t moved = MoveTo(index); moved != ZR_OK) return moved;
  unz_file_info64 info{};
  // One byte larger than minizip is told: it adds no NUL when the name fills the buffer, and the
  // spare zero then ends the text.
  char storedName[261] = {};
  if (unzGetCurrentFileInfo64(zip, &info, storedName, 260, nullptr, 0, nullptr, 0) != UNZ_OK) return ZR_CORRUPT;
  // Opening the entry raw checks its local header against the central one.
  int method = 0, level = 0;
  if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) return ZR_CORRUPT;
  std::vector<unsigned char> extra;
  // A null buffer asks for the size of the local extra field; the second call fetches it.
  const int extraSize = unzGetLocalExtrafield(zip, nullptr, 0);
  if (extraSize < 0) {
    unzCloseCurrentFile(zip);
    return ZR_READ;
  }
  extra.resize(static_cast<size_t>(extraSize));
  if (extraSize > 0 && unzGetLocalExtrafield(zip, extra.data(), static_cast<unsigned>(extraSize)) != extraSize) {
    unzCloseCurrentFile(zip);
    return ZR_READ;
  }
  unzCloseCurrentFile(zip);

  read.index = index;
  std::u16string name = qv::Utf8ToUtf16(storedName);
  // Leaves room for the NUL in the 260 units of `read.name`. The cut comes before sanitising,
  // since cutting afterwards could turn a longer last part into a trailing "..".
  if (name.size() > 259) name.resize(259);
  name = SanitiseEntryName(name);
  std::copy_n(name.data(), name.size(), read.name);
  read.name[name.size()] = 0;
  read.attributes = EntryAttributes(static_cast<uint32_t>(info.version), static_cast<uint32_t>(info.external_fa));
  read.compressedSize = static_cast<int32_t>(info.compressed_size);
  read.uncompressedSize = static_cast<int32_t>(info.uncompressed_size);

  // The DOS stamp packs year, month and day into the upper 16 bits and the time into the lower.
  // Date 0x5A21 is 45, 1, 1, meaning 1 January 2025; time 0x6C10 is 13, 32, 16, meaning 13:32:32,
  // as seconds are stored halved.
  const uint32_t date = static_cast<uint32_t>(info.dosDate >> 16);
  const uint32_t time = static_cast<uint32_t>(info.dosDate & 0xFFFF);
  std::tm local{};
  local.tm_year = static_cast<int>((date >> 9) + 1980) - 1900;
  local.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
  local.tm_mday = static_cast<int>(date & 31);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_min = static_cast<int>((time >> 5) & 63);
  local.tm_sec = static_cast<int>((time & 31) * 2);
  // The DOS stamp is local time without a word on daylight saving; -1 lets mktime work that out.
  local.tm_isdst = -1;
  const FILETIME_ dosTime = FileTimeOfUnix(static_cast<int64_t>(std::mktime(&local)));
  // The starting value for all three times; the extra field may replace some of them below.
  read.accessTime = read.creationTime = read.modificationTime = dosTime;

  // Walks the records of the extra field, each with four header bytes ahead of its data and the
  // tag's low byte first.
  for (size_t at = 0; at + 4 < extra.size();) {
    const unsigned tag = extra[at] | (extra[at + 1] << 8);
    const size_t size = extra[at + 2];
    // This record carries Unix times, which need no time zone and are finer than the two-second
    // DOS steps.
    if (tag == 0x5455) {
      // Clipped to the bytes present, so a record that claims more than the field holds is not
      // read past its end.
      const size_t end = std::min(extra.size(), at + 4 + size);
      size_t p = at + 4;
      if (p < end) {
        const unsigned flags = extra[p++];
        // Takes the next four bytes as a time, or leaves the target as it was if fewer remain. The
        // times lie packed in the order modification, access, creation: with flags 5 the creation
        // time directly follows the modification time.
        auto next = [&](FILETIME_* target) {
          if (p + 4 > end) return;
          const int32_t seconds =
              static_cast<int32_t>(extra[p] | (extra[p + 1] << 8) | (extra[p + 2] << 16) | (uint32_t(extra[p + 3]) << 24));
          *target = FileTimeOfUnix(seconds);
          p += 4;
        };
        if (flags & 1) next(&read.modificationTime);
        if (flags & 2) next(&read.accessTime);
        if (flags & 4) next(&read.creationTime);
      }
      break;
    }
    at += size + 4;
  }
  // Reached only after a complete read, so a failed one never enters the cache.
  cached = read;
  cachedIndex = index;
  *entry = read;
  return ZR_OK;
}

ArchiveHandle* ArchiveOpen(const void* data, uint32_t size, const char* password) {
  auto handle = std::make_unique<ArchiveHandle>();
  if (password) {
    handle->password = password;
    handle->hasPassword = true;
  }
  char current[4096] = {};
  // The default base folder is the current one. It must end in a separator, because names are
  // appended to it directly. If getcwd fails it stays empty and relative names resolve against the
  // current folder at extraction.
  if (getcwd(current, sizeof current)) {
    handle->baseFolder = qv::Utf8ToUtf16(current);
    if (handle->baseFolder.empty() || !IsSeparator(handle->baseFolder.back())) handle->baseFolder += u'/';
  }
  if (!data) {
    Remember(ZR_NOFILE);
    return nullptr;
  }
  handle->source = {static_cast<const unsigned char*>(data), size};
  zlib_filefunc64_def functions{};
  functions.zopen64_file = MemOpen;
  functions.zread_file = MemRead;
  functions.zwrite_file = MemWrite;
  functions.ztell64_file = MemTell;
  functions.zseek64_file = MemSeek;
  functions.zclose_file = MemClose;
  functions.zerror_file = MemError;
  // Points into the heap object; release() later hands over the same object, so the address holds
  // until ArchiveClose.
  functions.opaque = &handle->source;
  // The name is only passed through to MemOpen, which ignores it.
  handle->zip = unzOpen2_64("memory", &functions);
  if (!handle->zip) {
    // minizip cannot open an archive without entries (only its end record); that one is
    // valid and simply empty.
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Exactly 22 bytes is an end record without a comment, and bytes 10 and 11 hold its total
    // entry count.
    if (size == 22 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 5 && bytes[3] == 6 && bytes[10] == 0 &&
        bytes[11] == 0) {
      handle->entryCount = 0;
      Remember(ZR_OK);
      return handle.release();
    }
    Remember(ZR_NOFILE);
    return nullptr;
  }
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(handle->zip, &global) != UNZ_OK) {
    // Closed by hand: the handle has no destructor that would do it when the unique_ptr lets go.
    unzClose(handle->zip);
    Remember(ZR_NOFILE);
    return nullptr;
  }
  handle->entryCount = static_cast<int32_t>(global.number_entry);
  Remember(ZR_OK);
  return handle.release();
}

namespace {
// The common gate of the calls that take a handle. ZR_OK is 0, so callers can test the result as a
// condition.
uint32_t Check(ArchiveHandle* handle) {
  if (!handle) return ZR_ARGS;
  if (handle->kind != 1) return ZR_MIXED;
  return ZR_OK;
}
}  // namespace

// Affects later extractions only; nothing is created or checked here.
uint32_t ArchiveSetBaseFolder(ArchiveHandle* handle, const WCHAR* folder) {
  if (uint32_t code = Check(handle)) return Remember(code);
  if (!folder) return Remember(ZR_ARGS);
  handle->baseFolder = qv::WideView(folder);
  if (handle->baseFolder.empty() || !IsSeparator(handle->baseFolder.back())) handle->baseFolder += u'/';
  return Remember(ZR_OK);
}

uint32_t ArchiveGetEntry(ArchiveHandle* handle, int32_t index, ArchiveEntry* entry) {
  if (uint32_t code = Check(handle)) return Remember(code);
  if (!entry) return Remember(ZR_ARGS);
  return Remember(handle->ReadEntry(index, entry));
}

// Writes one entry to the path named by the caller. `fileName` is used as given and a rooted one
// bypasses the base folder; just ArchiveEntry::name has been sanitised. An existing file is
// truncated at the start, and a failure midway leaves what was written so far.
uint32_t ArchiveExtractEntry(ArchiveHandle* handle, int32_t index, const WCHAR* fileName) {
  if (uint32_t code = Check(handle)) return Remember(code);
  if (index < 0 || index >= handle->entryCount || !fileName) return Remember(ZR_ARGS);
  ArchiveEntry entry;
  if (uint32_t code = handle->ReadEntry(index, &entry)) return Remember(code);
  // ReadEntry may have answered from its cache while minizip stands elsewhere, for instance after
  // a failed read of another entry.
  if (uint32_t code = handle->MoveTo(index)) return Remember(code);
  const std::u16string name(qv::WideView(fileName));
  const bool absolute = (!name.empty() && IsSeparator(name[0])) || (name.size() >= 2 && name[1] == u':');
  // A name that ends in a separator is a folder even when its attributes do not say so.
  if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || (!name.empty() && IsSeparator(name.back()))) {
    EnsureFolder(absolute ? u"" : handle->baseFolder, name);
    return Remember(ZR_OK);
  }
  // "sub/a.txt" splits into "sub/" and "a.txt". The folder part keeps its separator, so the pieces
  // join again by plain concatenation.
  size_t split = name.find_last_of(u"\\/");
  const std::u16string folderPart = split == std::u16string::npos ? u"" : name.substr(0, split + 1);
  const std::u16string filePart = split == std::u16string::npos ? name : name.substr(split + 1);
  const bool rootless = (!folderPart.empty() && IsSeparator(folderPart[0])) ||
                        (folderPart.size() >= 2 && folderPart[1] == u':');
  const std::u16string full = rootless ? folderPart + filePart : handle->baseFolder + folderPart + filePart;
  // O_CREAT makes the file but not its folders, so they come first.
  EnsureFolder(rootless ? u"" : handle->baseFolder, folderPart);

  // A mode of 0444 does not hinder this descriptor: permissions count when a file is opened, and
  // the mode applies only if the file is created here.
  const mode_t mode = (entry.attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  const int fd = ::open(Native(full).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Remember(ZR_NOFILE);
  const uint32_t result = handle->ReadData([fd](const char* data, int size) {
    // write may take fewer bytes than offered, so the rest is offered again.
    for (int written = 0; written < size;) {
      const ssize_t w = ::write(fd, data + written, static_cast<size_t>(size - written));
      if (w <= 0) return false;
      written += static_cast<int>(w);
    }
    return true;
  });
  uint32_t code = result;
  // Times are set after the last write, since writing would move the modification time again.
  if (code == ZR_OK) {
    const timespec times[2] = {{static_cast<time_t>(UnixOfFileTime(entry.accessTime)), 0},
                               {static_cast<time_t>(UnixOfFileTime(entry.modificationTime)), 0}};
    ::futimens(fd, times);
    // A full disk or a failing device may show only when the data is flushed or the file
    // closed: the file counts as written once both succeeded.
    if (::fsync(fd) != 0) code = ZR_WRITE;
  }
  // Closes in every case, but an earlier error keeps priority over one from close.
  if (::close(fd) != 0 && code == ZR_OK) code = ZR_WRITE;
  return Remember(code);
}

uint32_t ArchiveTestEntry(ArchiveHandle* handle, int32_t index) {
  if (uint32_t code = Check(handle)) return Remember(code);
  if (index < 0 || index >= handle->entryCount) return Remember(ZR_ARGS);
  ArchiveEntry entry;
  if (uint32_t code = handle->ReadEntry(index, &entry)) return Remember(code);
  if (uint32_t code = handle->MoveTo(index)) return Remember(code);
  // A folder has no data to check, just as extraction reads none for it.
  if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return Remember(ZR_OK);
  return Remember(handle->ReadData([](const char*, int) { return true; }));
}

// The handle is invalid afterwards, and so is every use of it; the result survives because it is
// kept outside the handle.
uint32_t ArchiveClose(ArchiveHandle* handle) {
  if (uint32_t code = Check(handle)) return Remember(code);
  handle->CloseEntry();
  if (handle->zip) unzClose(handle->zip);
  delete handle;
  return Remember(ZR_OK);
}

uint32_t ArchiveLastError() { return lastError; }

// Covers more codes than ZipResult defines. Code 0 has no text of its own and gives "unknown
// error", so ask after a failure only.
std::string FormatZipMessage(uint32_t code) {
  switch (code) {
    case 0x1: return "but can be passed to FormatZipMessage";
    case 0x100: return "couldn't duplicate the handle";
    case 0x200: return "couldn't create/open the file";
    case 0x300: return "failed to allocate some resource";
    case 0x400: return "a general error writing to the file";
    case 0x500: return "couldn't find that file in the zip";
    case 0x600: return "there's still more data to be unzipped";
    case 0x700: return "the zipfile is corrupt or not a zipfile";
    case 0x800: return "a general error reading the file";
    case 0x1000: return "we didn't get the right password to unzip the file";
    case 0xFF00: return "gen mask";
    case 0x10000: return "general mistake with the arguments";
    case 0x20000: return "tried to ZipGetMemory, but that only works on mmap zipfiles, which yours wasn't";
    case 0x30000: return "the memory size is too small";
    case 0x40000: return "the thing was already failed when you called this function";
    case 0x50000: return "the zip creation has already been closed";
    case 0x60000: return "the indicated input file size turned out mistaken";
    case 0x70000: return "the file had already been partially unzipped";
    case 0x80000: return "tried to mix creating/opening a zip";
    case 0xFF0000: return "call er mask";
    case 0x1000000: return "initialisation didn't work";
    case 0x2000000: return "trying to seek in an unseekable file";
    case 0x4000000: return "changed its mind on storage, but not allowed";
    case 0x5000000: return "an internal error in the de/inflation code";
    case 0xFF000000: return "bug mask";
    default: return "unknown error";
  }
}

}  // namespace installer
