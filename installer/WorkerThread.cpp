#include "installer/WorkerThread.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "installer/ArchiveReader.h"
#include "installer/Processes.h"
#include "installer/Registry.h"
#include "installer/Staging.h"
#include "shell/shell.h"
#include "win32/clock.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/ini.h"
#include "win32/kernel.h"
#include "win32/module.h"
#include "win32/resource.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/thread.h"
#include "winui/winui.h"

namespace installer {

namespace {

struct StartRecord {
  CWorkerThread* worker;
  HANDLE started;
  bool initialised = false;
};

void DebugOutput(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void ReportZipError(uint32_t code) {
  const std::string message = FormatZipMessage(code);
  if (!message.empty()) DebugOutput(message);
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The first failure of reading every entry's data through, else 0.
uint32_t TestArchive(ArchiveHandle* archive) {
  ArchiveEntry all;
  if (uint32_t code = ArchiveGetEntry(archive, -1, &all)) return code;
  for (int32_t i = 0; i < all.index; ++i)
    if (uint32_t code = ArchiveTestEntry(archive, i)) return code;
  return 0;
}

bool FolderExists(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Calls visit(child, its lstat) for every entry of a folder but "." and ".."; false when the
// folder cannot be listed.
template <typename Visit>
bool VisitFolder(const std::string& native, Visit visit) {
  DIR* folder = opendir(native.c_str());
  if (!folder) return false;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = native + "/" + name;
    struct stat info {};
    if (lstat(child.c_str(), &info) == 0) visit(child, info);
  }
  closedir(folder);
  return true;
}

}  // namespace

CWorkerThread::~CWorkerThread() { StopForDestruction(); }

void CWorkerThread::StopForDestruction() { Stop(INFINITE); }

bool CWorkerThread::IsRunning() { return thread_ && WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT; }

bool CWorkerThread::Start() {
  if (IsRunning()) return false;
  if (thread_) {
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  StartRecord record{this, CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  if (!record.started) return false;
  running_ = true;
  thread_ = CreateThread(nullptr, 0, &CWorkerThread::ThreadProc, &record, 0, &threadId_);
  if (!thread_) {
    running_ = false;
    CloseHandle(record.started);
    return false;
  }
  WaitForSingleObject(record.started, INFINITE);
  CloseHandle(record.started);
  if (record.initialised) return true;
  Stop(INFINITE);
  return false;
}

DWORD WINAPI CWorkerThread::ThreadProc(void* start) {
  auto* record = static_cast<StartRecord*>(start);
  CWorkerThread* worker = record->worker;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const bool initialised = worker->OnInit();
  record->initialised = initialised;
  SetEvent(record->started);  // the record is gone after this
  if (initialised)
    while (worker->running_ && worker->Run()) {
    }
  worker->OnExit();
  return 0;
}

bool CWorkerThread::Stop(DWORD timeoutMs) {
  if (IsRunning()) {
    running_ = false;
    if (WaitForSingleObject(thread_, timeoutMs) == WAIT_TIMEOUT) return false;
  }
  if (thread_) CloseHandle(thread_);
  thread_ = nullptr;
  threadId_ = 0;
  return true;
}

bool CWorkerThread::Terminate(DWORD exitCode) {
  if (!IsRunning()) return false;
  TerminateThread(thread_, exitCode);
  CloseHandle(thread_);
  thread_ = nullptr;
  return true;
}

CUnzipFileThread::~CUnzipFileThread() { StopForDestruction(); }

void CUnzipFileThread::SetInstallDir(const std::u16string& folder) {
  installDir_ = folder;
  if (installDir_.empty() || !IsSeparator(installDir_.back())) installDir_ += kSeparator;
}

void CUnzipFileThread::SetOldDir(const std::u16string* folder, bool removeOld) {
  removeOld_ = removeOld;
  if (!folder) return;
  oldDir_ = WithoutTrailing(*folder);
}

std::u16string CUnzipFileThread::CurrentEntryName() const {
  std::lock_guard<std::mutex> lock(entryLock_);
  return currentEntry_;
}

void CUnzipFileThread::Post(UINT message, WPARAM wParam, LPARAM lParam) {
  if (target_) PostMessageW(target_, message, wParam, lParam);
}

bool CUnzipFileThread::CreateDir(const std::u16string& path) {
  if (path.empty()) return false;
  for (int attempt = 0; attempt < 51; ++attempt) {
    if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    if (attempt < 50) Sleep(100);
  }
  DebugOutput("CUnzipFileThread::CreateDir fail dir:" + qv::Utf16ToUtf8(path) +
              " dwerror:" + std::to_string(GetLastError()));
  return false;
}

bool CUnzipFileThread::Run() {
  const std::u16string target = WithoutTrailing(installDir_);
  // New files staged by an earlier pass, while the old version's uninstaller ran, are put in
  // place now; staged for another folder they are of no use.
  if (!staged_.empty() && stagedFor_ != target) {
    RemoveStaging(staged_);
    staged_.clear();
  }
  const bool resumed = !staged_.empty();
  if (resumed) {
    KillRelatedProcesses();
    if (removeOld_) Post(kMsgRemovingOld, 0, 10);
    Sleep(1000);
  } else {
    staged_ = Stage(target);
    if (staged_.empty()) {
      Post(kMsgFailed, 0, 0);
      return false;
    }
    stagedFor_ = target;
    if (handOver_) {
      // Only now may the old version's uninstaller remove the earlier installation.
      Post(kMsgStaged, 0, 0);
      return false;
    }
  }
  const std::u16string staging = staged_;
  staged_.clear();
  if (const Placement placement = PutInPlace(staging); placement != Placement::kPlaced) {
    // The new files go only when the earlier installation is back as it was. After the old
    // version's uninstaller ran (whatever it left of the folder), or when something could not
    // be put back, the complete new copy may be all there is: it stays for the next run.
    if (placement == Placement::kRestored && !resumed) {
      RemoveStaging(staging);
      ClearSwapRecord();
    }
    Post(kMsgFailed, 0, 0);
    return false;
  }
  ClearSwapRecord();
  Post(kMsgUnpacked, 0, 0);
  WriteClientRegistry(installDir_);
  Post(kMsgRegistryWritten, 0, 0);
  RegisterComServers(installDir_);
  WriteChannel();
  Post(kMsgFinished, 0, 0);
  return false;
}

std::u16string CUnzipFileThread::Stage(const std::u16string& target) {
  // The archive is looked at before anything is changed: an installer without a usable one
  // leaves the earlier installation and its running client as they were. Without it there is
  // nothing to install: the window hears so, leaves its first page, and a silent install ends
  // instead of waiting for ever.
  HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(115), u"ZIPRES");
  HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
  const DWORD size = resource ? SizeofResource(nullptr, resource) : 0;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  ArchiveHandle* archive = bytes && size != 0 ? ArchiveOpen(bytes, size, nullptr) : nullptr;
  if (!archive) {
    DebugOutput(bytes && size != 0 ? "CUnzipFileThread::Run archive cannot be opened"
                                   : "CUnzipFileThread::Run no archive resource");
    if (loaded) FreeResource(loaded);
    return {};
  }

  // Every entry is read through and its checksum compared before the client is ended or a
  // file of the earlier installation removed: a damaged archive changes nothing.
  if (uint32_t code = TestArchive(archive)) {
    ReportZipError(code);
    ArchiveClose(archive);
    FreeResource(loaded);
    return {};
  }

  KillRelatedProcesses();
  if (removeOld_) Post(kMsgRemovingOld, 0, 10);
  Sleep(1000);

  // What an interrupted run left beside the folders is put right first: the client back at
  // its path, and the names beside it free.
  RecoverInterruptedSwap(target);
  if (!oldDir_.empty() && oldDir_ != target) RecoverInterruptedSwap(oldDir_);

  // The files go into a folder beside the installation first; the earlier installation is
  // touched only once every one of them is written, flushed and its checksum matched, so a
  // write that fails (a full disk, a file held open) leaves the user the client they had.
  const std::u16string staging = ClaimOwnFolder(target, u"new", kStagingKind);

  bool failed = false;
  auto report = [&](uint32_t code) {
    ReportZipError(code);
    failed = true;
  };
  do {
    if (staging.empty()) {
      DebugOutput("CUnzipFileThread::Run no folder to unpack into beside:" + qv::Utf16ToUtf8(target) +
                  " dwerror:" + std::to_string(GetLastError()));
      failed = true;
      break;
    }
    if (uint32_t code = ArchiveSetBaseFolder(archive, staging.c_str())) {
      report(code);
      break;
    }
    ArchiveEntry all;
    if (uint32_t code = ArchiveGetEntry(archive, -1, &all)) {
      report(code);
      break;
    }
    const int32_t count = all.index;
    for (int32_t i = 0; i < count && !failed; ++i) {
      ArchiveEntry entry;
      if (uint32_t code = ArchiveGetEntry(archive, i, &entry)) {
        report(code);
        break;
      }
      if (uint32_t code = ArchiveExtractEntry(archive, i, entry.name)) {
        report(code);
        break;
      }
      {
        std::lock_guard<std::mutex> lock(entryLock_);
        currentEntry_ = qv::WideView(entry.name);
      }
      Post(kMsgEntryUnpacked, static_cast<WPARAM>(count), static_cast<LPARAM>(i));
    }
    if (!failed && !MarkStagingComplete(staging)) {
      DebugOutput("CUnzipFileThread::Run cannot flush:" + qv::Utf16ToUtf8(staging));
      failed = true;
    }
    // Before anything old is touched (the old version's uninstaller may remove the registry
    // entries that name the folder), the next run learns where to look.
    if (!failed) RecordSwap(target);
  } while (false);
  ArchiveClose(archive);
  FreeResource(loaded);
  if (!failed) return staging;
  if (!staging.empty()) RemoveStaging(staging);
  return {};
}

CUnzipFileThread::Placement CUnzipFileThread::PutInPlace(const std::u16string& staging) {
  const std::u16string target = WithoutTrailing(installDir_);
  // The earlier installation is moved aside, not deleted, until the new one stands in its
  // place: an upgrade in place needs its name free, and a failed move can put it back.
  const bool replacing = removeOld_ && IsProductFolder(oldDir_) && FolderExists(oldDir_);
  if (removeOld_) UnregisterComServers(oldDir_);
  const std::u16string aside = replacing ? SetAside(oldDir_) : std::u16string();
  bool placed = !replacing || !aside.empty();
  bool restorable = true;
  // A folder that stays (not the earlier installation) takes the new files over its own; the
  // files they replace are kept beside it until every one is in, so a failure undoes the merge.
  std::u16string replaced;
  if (placed && FolderExists(target)) {
    replaced = ClaimOwnFolder(target, u"old", kBackupKind);
    FolderMerge merge(qv::Utf16ToUtf8(staging), qv::Utf16ToUtf8(target), qv::Utf16ToUtf8(replaced));
    placed = !replaced.empty() && merge.Run();
    restorable = placed || replaced.empty() || merge.Undone();
  } else if (placed) {
    placed = MoveFileExW(staging.c_str(), target.c_str(), 0);
    // The rename reaches the disk before anything old goes; until it does, both copies stay.
    if (placed && !SyncFolder(target + u"/..")) {
      DebugOutput("CUnzipFileThread::PutInPlace cannot flush dir:" + qv::Utf16ToUtf8(target));
      return Placement::kKept;
    }
    if (placed) RemoveStagingMark(target);
  }
  if (!placed) {
    DebugOutput("CUnzipFileThread::PutInPlace fail dir:" + qv::Utf16ToUtf8(target) +
                " dwerror:" + std::to_string(GetLastError()));
    if (!restorable) return Placement::kKept;
    if (!aside.empty()) {
      if (!MoveFileExW(aside.c_str(), oldDir_.c_str(), 0)) return Placement::kKept;
      RemoveStagingMark(oldDir_);
    }
    if (removeOld_) RegisterComServers(oldDir_);
    return Placement::kRestored;
  }
  if (!replaced.empty()) RemoveStaging(replaced);
  RemoveStaging(staging);  // what a merge left of it: the mark and emptied folders
  if (!aside.empty()) DeleteSetAside(aside, oldDir_);
  if (removeOld_) DeleteOldShortcuts();
  return Placement::kPlaced;
}

bool DeleteDirectory(const std::u16string& path) {
  const std::string native = qv::Utf16ToUtf8(path);
  const bool listed = VisitFolder(native, [](const std::string& child, const struct stat& info) {
    // A link is removed itself; what it points to is never touched.
    if (S_ISDIR(info.st_mode)) {
      DeleteDirectory(qv::Utf8ToUtf16(child));
    } else if (S_ISLNK(info.st_mode) || (info.st_mode & S_IWUSR)) {
      // A read-only file stays, as on Windows (and so does its folder).
      ::unlink(child.c_str());
    }
  });
  return listed && ::rmdir(native.c_str()) == 0;
}

bool CallDllRegistration(const std::u16string& path, bool unregister) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return false;
  bool called = false;
  using Registration = HRESULT (*)();
  if (auto fn = reinterpret_cast<Registration>(
          GetProcAddress(module, unregister ? "DllUnregisterServer" : "DllRegisterServer"))) {
    fn();
    called = true;
  }
  FreeLibrary(module);
  return called;
}

void RegisterComServers(const std::u16string& folder) {
  CallDllRegistration(JoinPath(folder, u"Picpaint.dll"), false);
  CallDllRegistration(JoinPath(folder, u"Soundcue.dll"), false);
}

void UnregisterComServers(const std::u16string& folder) {
  CallDllRegistration(JoinPath(folder, u"Picpaint.dll"), true);
  CallDllRegistration(JoinPath(folder, u"Soundcue.dll"), true);
}

void ChannelOf(const std::u16string& fileName, std::u16string* id, std::u16string* name) {
  static const char16_t* const kChannels[] = {u"baidudlpc", u"360dlpc",   u"sougoudlpc", u"googledlpc", u"bingdlpc",
                                              u"crm01dlPC", u"crm02dlPC", u"crm03dlPC",  u"crm04dlPC",  u"crm05dlPC"};
  id->clear();
  name->clear();
  const size_t lastDot = fileName.rfind(u'.');
  const std::u16string title = lastDot == std::u16string::npos ? fileName : fileName.substr(0, lastDot);
  const size_t suffix = title.rfind(u'.');
  if (suffix == std::u16string::npos) return;
  const long number = std::strtol(qv::Utf16ToUtf8(title.substr(suffix + 1)).c_str(), nullptr, 10);
  *id = qv::Utf8ToUtf16(std::to_string(number));
  if (number >= 1 && number <= 10) *name = kChannels[number - 1];
}

void WriteChannel() {
  WCHAR own[260] = {};
  GetModuleFileNameW(nullptr, own, 260);
  std::u16string path(qv::WideView(own));
  const size_t slash = path.find_last_of(u"\\/");
  std::u16string id, name;
  ChannelOf(slash == std::u16string::npos ? path : path.substr(slash + 1), &id, &name);
  WCHAR appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, appData))) return;
  const std::u16string folder = JoinPath(std::u16string(qv::WideView(appData)), kProductName);
  std::error_code ignored;
  std::filesystem::create_directories(qv::Utf16ToUtf8(folder), ignored);
  const std::u16string ini = JoinPath(folder, u"Config.ini");
  WritePrivateProfileStringW(u"CHANNEL", u"id", id.c_str(), ini.c_str());
  WritePrivateProfileStringW(u"CHANNEL", u"name", name.c_str(), ini.c_str());
}

bool IsProductFolder(const std::u16string& folder) {
  size_t begin = folder.find_first_not_of(u' ');
  size_t end = folder.find_last_not_of(u' ');
  std::u16string text = begin == std::u16string::npos ? std::u16string() : folder.substr(begin, end - begin + 1);
  while (!text.empty() && IsSeparator(text.back())) text.pop_back();
  const size_t separator = text.find_last_of(u"\\/");
  // Without any separator the untrimmed text is compared whole.
  const std::u16string last = separator == std::u16string::npos ? folder : text.substr(separator + 1);
  if (last.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char16_t a = last[i], b = kProductName[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace installer
