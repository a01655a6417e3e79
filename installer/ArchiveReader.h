// The reader of the archive the installer carries: an archive held in memory, its entries
// with safe relative names, and their extraction under a base folder.
#pragma once

#include <cstdint>
#include <string>

#include "win32/wintypes.h"

namespace installer {

struct FILETIME_ {
  uint32_t low = 0;
  uint32_t high = 0;
};

struct ArchiveEntry {
  int32_t index = 0;         // for the request -1: the number of entries
  WCHAR name[260] = {};      // the sanitised relative name
  uint32_t attributes = 0;   // FILE_ATTRIBUTE_* bits
  FILETIME_ accessTime;      // UTC
  FILETIME_ creationTime;
  FILETIME_ modificationTime;
  int32_t compressedSize = 0;
  int32_t uncompressedSize = 0;
};

enum ZipResult : uint32_t {
  ZR_OK = 0,
  ZR_NOFILE = 0x200,
  ZR_WRITE = 0x400,
  ZR_CORRUPT = 0x700,
  ZR_READ = 0x800,
  ZR_PASSWORD = 0x1000,
  ZR_ARGS = 0x10000,
  ZR_NOTMMAP = 0x20000,
  ZR_MIXED = 0x80000,
  ZR_NOTINITED = 0x1000000,
  ZR_SEEK = 0x2000000,
  ZR_FLATE = 0x5000000,
};

struct ArchiveHandle;

// Opens an archive held in memory (not copied: it must outlive the handle). Null on
// failure; ArchiveLastError tells why.
ArchiveHandle* ArchiveOpen(const void* data, uint32_t size, const char* password);
uint32_t ArchiveSetBaseFolder(ArchiveHandle* handle, const WCHAR* folder);
uint32_t ArchiveGetEntry(ArchiveHandle* handle, int32_t index, ArchiveEntry* entry);
uint32_t ArchiveExtractEntry(ArchiveHandle* handle, int32_t index, const WCHAR* fileName);
// Reads an entry's data through as extraction would, writing nothing: the code extraction
// would give for damaged data (its checksum included), else 0.
uint32_t ArchiveTestEntry(ArchiveHandle* handle, int32_t index);
uint32_t ArchiveClose(ArchiveHandle* handle);
uint32_t ArchiveLastError();
std::string FormatZipMessage(uint32_t code);

// The relative name an entry is written under: drive, leading separators and every ".."
// step removed, so no entry can leave the base folder.
std::u16string SanitiseEntryName(std::u16string name);

// Windows attribute bits of an entry from its version-made-by and external attributes.
uint32_t EntryAttributes(uint32_t versionMadeBy, uint32_t externalAttributes);

}  // namespace installer
