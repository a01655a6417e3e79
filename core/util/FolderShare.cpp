// The folder-share scan and the profile that describes a shared tree to the server.
//
// The scan never follows a symbolic link (a link could lead out of the shared folder or
// into a loop) and stops descending at kMaxScanDepth, so a hostile or corrupt tree
// cannot exhaust the stack. Both the scan and the profile builder stop early, keeping
// what they built, when the library is being closed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/kit/KTString.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxScanDepth = 64;
constexpr size_t kChunkLimit = 10240;

bool Closing() { return apiClosed.load(std::memory_order_relaxed) != 0; }

fs::path NativePath(const WCHAR* path) { return fs::path(qv::Utf16ToUtf8(qv::WideView(path))); }

struct EntryStatus {
  bool ok = false;
  bool directory = false;
  bool link = false;
  int64_t time = 0;
  int64_t size = 0;
};

// lstat, so a link is reported as a link and never as what it points to.
EntryStatus StatusOf(const fs::path& path) {
  EntryStatus status;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return status;
  status.ok = true;
  status.link = S_ISLNK(info.st_mode);
  status.directory = S_ISDIR(info.st_mode);
  status.time = static_cast<int64_t>(info.st_mtime);
  status.size = S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
  return status;
}

template <typename Visit>
void ForEachEntry(const fs::path& folder, Visit visit) {
  std::error_code error;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    if (!visit(it->path())) return;
  }
}

uint32_t CountEntries(const fs::path& folder) {
  uint32_t n = 0;
  ForEachEntry(folder, [&](const fs::path&) {
    ++n;
    return true;
  });
  return n;
}

WCHAR* DupName(const fs::path& entry) {
  const std::u16string name = qv::Utf8ToUtf16(entry.filename().string());
  return NWO_str_dup_w(name.c_str());
}

void ScanChildren(const fs::path& folder, NWOS_FShareFolderEx* records, uint32_t capacity, uint32_t* filled,
                  int64_t* sizeTotal, int64_t* newest, int depth);

// Scans one subfolder into `record`; adds its size to *sizeTotal and raises *newest.
void ScanSubFolder(const fs::path& folder, NWOS_FShareFolderEx* record, int64_t* sizeTotal, int64_t* newest,
                   int depth) {
  if (folder.empty() || !record || Closing()) return;
  const uint32_t n = depth < kMaxScanDepth ? CountEntries(folder) : 0;
  if (depth >= kMaxScanDepth) WL_LOG("unkown_error", "folder scan stops at depth %d: %s", depth, folder.c_str());
  if (n == 0) {
    const EntryStatus own = StatusOf(folder);
    if (own.ok && own.time > *newest) *newest = own.time;
    return;
  }
  record->pFolders = NWOS_FShareFolderEx_New(n);
  if (!record->pFolders) return;
  uint32_t filled = 0;
  ScanChildren(folder, record->pFolders, n, &filled, sizeTotal, newest, depth + 1);
  record->nFoldersNum = filled;
}

// Fills up to `capacity` records from the entries of `folder`. A link is skipped; so is an
// entry whose status cannot be read. No record points at its parent: a copy of the tree
// would point into the tree it was copied from.
void ScanChildren(const fs::path& folder, NWOS_FShareFolderEx* records, uint32_t capacity, uint32_t* filled,
                  int64_t* sizeTotal, int64_t* newest, int depth) {
  ForEachEntry(folder, [&](const fs::path& entry) {
    if (*filled >= capacity || Closing()) return false;
    const EntryStatus status = StatusOf(entry);
    if (!status.ok || status.link) return true;
    NWOS_FShareFolderEx& record = records[*filled];
    if (status.directory) {
      int64_t childSize = 0;
      int64_t childNewest = 0;
      ScanSubFolder(entry, &record, &childSize, &childNewest, depth);
      record.stNode.nIsDir = 1;
      record.stNode.llTime = childNewest;
      record.stNode.llSize = childSize;
    } else {
      record.stNode.nIsDir = 0;
      record.stNode.llTime = status.time;
      record.stNode.llSize = status.size;
    }
    record.stNode.pszName = DupName(entry);
    if (sizeTotal) *sizeTotal += record.stNode.llSize;
    if (newest && record.stNode.llTime > *newest) *newest = record.stNode.llTime;
    ++*filled;
    return true;
  });
}

std::string Escaped(const WCHAR* text) { return text ? XmlEscaped(text) : std::string(); }

std::string DirectoryOpenTag(const NWOS_FShareFolderEx& record) {
  return std::string(string_format("<d n='%s' t='%lld' s='%lld'>", Escaped(record.stNode.pszName).c_str(),
                                   static_cast<long long>(record.stNode.llTime),
                                   static_cast<long long>(record.stNode.llSize))
                         .c_str());
}

}  // namespace

uint32_t NWO_FShare_CountEntries(const WCHAR* path) {
  if (!path || !*path) return 0;
  return CountEntries(NativePath(path));
}

void NWO_FShare_ScanFolder(const WCHAR* path, NWOS_FShareFolderInfoEx* info) {
  if (!path || !*path || !info || Closing()) return;
  const fs::path folder = NativePath(path);
  const uint32_t n = CountEntries(folder);
  if (n == 0) return;
  NWOS_FShareFolderEx* records = NWOS_FShareFolderEx_New(n);
  if (!records) return;
  uint32_t filled = 0;
  ScanChildren(folder, records, n, &filled, nullptr, nullptr, 1);
  info->pFolders = records;
  info->nFoldersNum = filled;
}

std::string NWO_FShare_WrapChunk(const FShareEnclosing& enclosing, const std::string& text) {
  std::string opening;
  std::string closing;
  for (const NWOS_FShareFolderEx* directory : enclosing) {
    if (Closing()) break;
    opening += DirectoryOpenTag(*directory);
    closing += "</d>";
  }
  return "<profile>" + opening + text + closing + "</profile>";
}

void NWO_FShare_AppendEntryXml(const NWOS_FShareFolderEx* record, FShareEnclosing& enclosing,
                               std::string& parentText, std::vector<std::string>& chunks) {
  if (!record || Closing()) return;
  if (record->stNode.nIsDir == 0) {
    parentText += string_format("<f t='%lld' s='%lld'>", static_cast<long long>(record->stNode.llTime),
                                static_cast<long long>(record->stNode.llSize))
                      .c_str();
    parentText += Escaped(record->stNode.pszName);
    parentText += "</f>";
    return;
  }
  std::string own;
  for (uint32_t i = 0; record->pFolders && i < record->nFoldersNum && !Closing(); ++i) {
    enclosing.push_back(record);
    NWO_FShare_AppendEntryXml(&record->pFolders[i], enclosing, own, chunks);
    enclosing.pop_back();
    if (parentText.size() > kChunkLimit) {
      chunks.push_back(NWO_FShare_WrapChunk(enclosing, parentText));
      parentText.clear();
    }
  }
  parentText += DirectoryOpenTag(*record);
  parentText += own;
  parentText += "</d>";
}

void NWO_FShare_BuildProfileXml(const NWOS_FShareFolderInfoEx* info, std::vector<std::string>& chunks) {
  if (!info || !info->pFolders || info->nFoldersNum == 0) return;
  // The directories that enclose the entry being written, outermost first.
  FShareEnclosing enclosing;
  std::string current;
  for (uint32_t i = 0; i < info->nFoldersNum && !Closing(); ++i) {
    NWO_FShare_AppendEntryXml(&info->pFolders[i], enclosing, current, chunks);
    if (current.size() > kChunkLimit) {
      chunks.push_back(NWO_FShare_WrapChunk(enclosing, current));
      current.clear();
    }
  }
  if (!current.empty()) chunks.push_back(NWO_FShare_WrapChunk(enclosing, current));
}

}  // namespace wirelane
