/*
 * Unpacks ZIP archives on background threads, one thread per job, and reports to a callback.
 * ZipUnCompress registers the job and starts its thread, which finds the job by id, adds up the
 * entry sizes, checks the disk space and then extracts entry by entry. The callback runs on the
 * job's thread for progress, for questions about existing files and for the end; only a job that
 * could not be started reports from the caller's thread. Cancelling sets a flag, wakes the thread
 * and waits for it, and a job that stops on seeing the flag sends no end notice.
 */
#include "updater/core/Unzip.h"

#include <fnmatch.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/shell.h"
#include "updater/common/Log.h"
#include "win32/clock.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/thread.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

// The most bytes read at once, and so the step in which progress is reported and a cancel is
// noticed within an entry.
constexpr size_t kChunk = 5242880;

// One job's state, held by shared_ptr from the registry, the job's thread and a canceller, so it
// outlives its removal from the registry. The counters belong to the job's thread; cancel is
// atomic because another thread sets it. The destructor closes the event but not the thread
// handle, which ZipUnCompress hands to its caller.
struct UnCompressZipInfo {
  UnzipCallback callback = nullptr;
  void* user = nullptr;
  int32_t entryCount = 0;
  int64_t totalSize = 0;
  int64_t totalDone = 0;
  // The value of totalDone when the last speed sample was taken.
  int64_t lastSampleDone = 0;
  int64_t totalRemaining = 0;
  int32_t totalPercent = 0;
  int64_t sampleBytes = 0;
  std::string entryName;
  int64_t entrySize = 0, entryDone = 0, entryRemaining = 0;
  int32_t entryPercent = 0;
  uint64_t startTime = 0;
  int64_t elapsedSeconds = 0;
  int64_t sampleSecond = 0;
  int64_t remainingSeconds = 0;
  // Manual-reset and created signalled, so waits on it pass at once while it stays signalled. A
  // cancel sets it to wake a waiting thread.
  HANDLE event = nullptr;
  std::atomic<bool> cancel{false};
  // The standing answer for files that already exist, kept for the rest of the job once a "for
  // all" answer is given.
  int32_t choice = 0;
  std::string destination;
  std::string zipPath;
  HANDLE thread = nullptr;
  bool failed = false;
  int32_t kind = 1;
  uint32_t id = 0;

  ~UnCompressZipInfo() {
    if (event) CloseHandle(event);
  }
};

// Guards the registry only. It is not held while a job runs or a callback is called, so a callback
// may start another job.
std::mutex g_jobsLock;
std::map<uint32_t, std::shared_ptr<UnCompressZipInfo>> g_jobs;

// The notice lives on this stack frame, so the receiver must copy what it wants to keep.
void ReportEnd(UnCompressZipInfo& job, int result) {
  if (!job.callback) return;
  UnzipNotice notice;
  notice.result = result;
  notice.zipPath = job.zipPath;
  job.callback(job.user, job.kind, kUnzipEnded, &notice);
}

// Sends the end notice itself, so a caller must return without calling ReportEnd, or the owner
// would hear of the end twice.
void Fail(UnCompressZipInfo& job) {
  job.failed = true;
  ReportEnd(job, 0);
}

void ReportProgress(UnCompressZipInfo& job) {
  if (!job.callback) return;
  // Result 1 marks ordinary progress; CheckDiskSpace sends 2 under the same code when space is
  // short.
  UnzipNotice notice{1, job.zipPath, job.entryName, job.entryPercent, job.totalPercent, job.elapsedSeconds,
                     job.remainingSeconds};
  job.callback(job.user, job.kind, kUnzipProgress, &notice);
}

void SetEntry(UnCompressZipInfo& job, const std::string& name, int64_t size) {
  job.entryName = name;
  job.entrySize = size;
  job.entryDone = 0;
  job.entryRemaining = size;
  job.entryPercent = 0;
}

void AddProgress(UnCompressZipInfo& job, int64_t bytes) {
  const uint64_t now = qv::NowMs();
  // The clock starts with the first bytes: as long as only empty entries have been counted,
  // totalDone is 0 and the start moves along.
  if (job.totalDone == 0) job.startTime = now;
  job.entryDone += bytes;
  job.entryRemaining = job.entrySize - job.entryDone;
  // Half of a 10485760-byte entry gives 5242880 * 100 / 10485760 = 50. An empty entry counts as
  // 100, which also avoids dividing by zero.
  job.entryPercent = job.entrySize > 0 ? static_cast<int32_t>(job.entryDone * 100 / job.entrySize) : 100;
  job.totalDone += bytes;
  job.totalRemaining = job.totalSize - job.totalDone;
  job.totalPercent = job.totalSize > 0 ? static_cast<int32_t>(job.totalDone * 100 / job.totalSize) : 100;
  // Takes a new speed sample once the elapsed seconds have passed the last sample's.
  // elapsedSeconds is updated further down, so the test sees the time of the previous call. With
  // 31457280 bytes remaining and 10485760 unpacked since the last sample, the estimate is 3
  // seconds.
  if (job.elapsedSeconds > job.sampleSecond) {
    job.sampleBytes = job.totalDone - job.lastSampleDone;
    job.remainingSeconds = job.sampleBytes > 0 ? job.totalRemaining / job.sampleBytes : 0;
    job.sampleSecond = job.elapsedSeconds;
    job.lastSampleDone = job.totalDone;
  }
  job.elapsedSeconds = static_cast<int64_t>((now - job.startTime) / 1000);
  ReportProgress(job);
}

// An entry name that would leave the destination: absolute, a drive, or any ".." step.
bool EscapesDestination(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t start = 0;
  // The bound includes size() so that the empty step after a trailing separator is handled too;
  // substr allows that position. "a/../b" is refused at its second step, while "a..b" is one
  // harmless step and passes.
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string step = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (step == "..") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::unique_ptr<std::ofstream> Create(const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) return nullptr;
  return file;
}

// Null with skip = true when the file is to be left alone; null alone when it cannot be opened.
std::unique_ptr<std::ofstream> UncompressGetFile(UnCompressZipInfo& job, std::string path, bool& skip) {
  skip = false;
  // Goes round again only for kUnzipNewPath, since the new path may exist as well and then needs
  // its own question.
  for (;;) {
    // Without a callback there is nobody to ask, so an existing file is overwritten.
    if (!Exists(path) || !job.callback) return Create(path);
    switch (job.choice) {
      case kUnzipSkipAll: skip = true; return nullptr;
      case kUnzipReplaceAll: {
        std::error_code error;
        fs::remove(path, error);
        return Create(path);
      }
      case kUnzipNumberAll: return Create(NumberedPath(path));
      default: break;
    }
    UnzipFileExists question;
    question.outputPath = path;
    job.callback(job.user, job.kind, kUnzipFileExists, &question);
    // The question stays on this stack until the wait ends, and its answer is read only
    // afterwards. Cancel is tested before the answer because a cancel ends the wait without one.
    WaitForSingleObject(job.event, INFINITE);
    if (job.cancel) return nullptr;
    std::error_code error;
    switch (question.answer) {
      case kUnzipReplaceAt:
        // Uses the path in the question, which the callback may have changed, while
        // kUnzipReplaceAll keeps the original one.
        fs::remove(question.outputPath, error);
        return Create(question.outputPath);
      case kUnzipSkipAll: job.choice = kUnzipSkipAll; skip = true; return nullptr;
      case kUnzipReplaceAll:
        job.choice = kUnzipReplaceAll;
        fs::remove(path, error);
        return Create(path);
      case kUnzipNewPath: path = question.newPath; continue;
      case kUnzipNumberAll: job.choice = kUnzipNumberAll; return Create(NumberedPath(path));
      // Any other answer skips this one file and leaves the standing choice alone.
      default: skip = true; return nullptr;
    }
  }
}

void SetEntryTimes(const std::string& path, const unz_file_info64& info) {
  std::tm local{};
  // minizip gives the full year and a month from 0, while std::tm counts years from 1900: 2024
  // becomes 124 and the month is taken as it is.
  local.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
  local.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
  local.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
  local.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
  local.tm_min = static_cast<int>(info.tmu_date.tm_min);
  local.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
  // Lets mktime work out whether daylight saving applied on that date.
  local.tm_isdst = -1;
  const time_t stamp = std::mktime(&local);
  if (stamp == static_cast<time_t>(-1)) return;
  utimbuf times{stamp, stamp};
  utime(path.c_str(), &times);
}

// False when the job must end (failed or cancelled).
bool ZipExtractCurrentFile(UnCompressZipInfo& job, unzFile zip, std::vector<char>& buffer) {
  unz_file_info64 info{};
  // minizip is told of 256 bytes, so the last one stays zero and ends a name that fills the rest.
  char name[257] = {};
  if (unzGetCurrentFileInfo64(zip, &info, name, 256, nullptr, 0, nullptr, 0) != UNZ_OK ||
      unzOpenCurrentFile(zip) != UNZ_OK) {
    Fail(job);
    return false;
  }
  const std::string entry = name;
  if (EscapesDestination(entry)) {
    // A package naming a place outside its folder is not ours to unpack.
    WriteLog("unzip refused entry %s of %s", entry.c_str(), job.zipPath.c_str());
    unzCloseCurrentFile(zip);
    Fail(job);
    return false;
  }
  std::string output = job.destination;
  // Makes each folder of the entry's path on reaching its separator. With destination "out/" and
  // entry "a/b/c.txt" it creates "out/a" and "out/a/b" and ends with "out/a/b/c.txt". Backslashes
  // become "/". A folder that is already there is fine; a file in its place fails the job.
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (c == '/' || c == '\\') {
      std::error_code error;
      fs::create_directory(output, error);
      if (error && !fs::is_directory(output)) {
        unzCloseCurrentFile(zip);
        Fail(job);
        return false;
      }
      output += '/';
    } else {
      output += c;
    }
  }
  // A folder entry, or an empty name (which names the destination itself), writes no file.
  if (entry.empty() || entry.back() == '/' || entry.back() == '\\') {
    unzCloseCurrentFile(zip);
    return true;
  }
  const int64_t size = static_cast<int64_t>(info.uncompressed_size);
  bool skip = false;
  std::unique_ptr<std::ofstream> file = UncompressGetFile(job, output, skip);
  // A skipped entry still adds its full size, otherwise the total would never reach 100 percent.
  if (skip) {
    SetEntry(job, entry, size);
    ReportProgress(job);
    AddProgress(job, size);
    unzCloseCurrentFile(zip);
    return true;
  }
  if (!file) {
    unzCloseCurrentFile(zip);
    // No file and no skip means either a cancel during the question, which ends silently, or a
    // file that could not be opened, which is reported.
    if (job.cancel) return false;
    Fail(job);
    return false;
  }
  SetEntry(job, entry, size);
  ReportProgress(job);
  if (job.cancel) {
    unzCloseCurrentFile(zip);
    return false;
  }
  // A damaged entry, or one whose bytes do not match its checksum, fails the job: a package
  // unpacked in part must never be installed as a whole. Its broken file is not left behind.
  auto damaged = [&](int code) {
    WriteLog("unzip damaged entry %s of %s (%d)", entry.c_str(), job.zipPath.c_str(), code);
    file->close();
    std::error_code error;
    fs::remove(output, error);
    Fail(job);
    return false;
  };
  for (;;) {
    // Passes at once while the event is signalled; a cancel signals it, so the thread cannot stay
    // stuck here.
    WaitForSingleObject(job.event, INFINITE);
    const int read = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (read < 0) {
      unzCloseCurrentFile(zip);
      return damaged(read);
    }
    if (read == 0) {
      // minizip compares the checksum when the entry is closed after its last byte.
      if (const int closed = unzCloseCurrentFile(zip); closed != UNZ_OK) return damaged(closed);
      file->close();
      SetEntryTimes(output, info);
      return true;
    }
    file->write(buffer.data(), read);
    // A failed write, such as on a full disk, shows in the stream's state and ends the job.
    if (!*file) {
      unzCloseCurrentFile(zip);
      Fail(job);
      return false;
    }
    AddProgress(job, read);
    // What has been written of the entry so far stays on disk, unlike after damage.
    if (job.cancel) {
      unzCloseCurrentFile(zip);
      return false;
    }
  }
}

bool CheckDiskSpace(UnCompressZipInfo& job) {
  std::string folder = job.destination;
  // RunJob has put a separator at the end of every non-empty destination, so this is the empty
  // one, which unpacks into the current folder.
  if (folder.find_first_of("/\\") == std::string::npos) folder = fs::current_path().string();
  ULARGE_INTEGER freeToCaller{}, total{}, free{};
  const std::u16string wide = qv::Utf8ToUtf16(folder);
  UnzipNotice notice;
  notice.result = 2;
  notice.zipPath = job.zipPath;
  if (!GetDiskFreeSpaceExW(wide.c_str(), &freeToCaller, &total, &free)) {
    WriteLog("GetDiskFreeSpaceExA fail: %d\n ", static_cast<int>(GetLastError()));
  } else {
    const uint64_t freeMb = freeToCaller.QuadPart >> 20;
    // Compares whole megabytes: 157286400 bytes need 150, so 149 free is refused and 150 passes.
    if (static_cast<uint64_t>(job.totalSize) / 1024 / 1024 <= freeMb) return true;
  }
  if (job.callback) job.callback(job.user, job.kind, kUnzipProgress, &notice);
  // Only marks the failure; RunJob sends the end notice that follows the shortage notice.
  job.failed = true;
  return false;
}

// Runs a job from opening the archive to its end notice. The directory is walked twice: first to
// sum the sizes, which the percentages and the space check need before any byte is written, then
// to extract.
void RunJob(UnCompressZipInfo& job) {
  unzFile zip = unzOpen64(job.zipPath.c_str());
  if (!zip) {
    ReportEnd(job, 0);
    return;
  }
  unz_global_info64 global{};
  unzGetGlobalInfo64(zip, &global);
  if (!job.destination.empty()) {
    std::error_code error;
    // Creates the last level only, so the destination's parent must exist.
    fs::create_directory(job.destination, error);
    if (error && !fs::is_directory(job.destination)) {
      unzClose(zip);
      ReportEnd(job, 0);
      return;
    }
    // Entry names are appended directly to the destination, so without the separator they would
    // run into its last folder's name.
    if (job.destination.back() != '/' && job.destination.back() != '\\') job.destination += '/';
  }
  if (global.number_entry > 0) {
    int result = unzGoToFirstFile(zip);
    while (result == UNZ_OK) {
      unz_file_info64 info{};
      // The break leaves result at UNZ_OK, which the test after the loop treats as damage because
      // it is not the end of the list.
      if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
      job.totalSize += static_cast<int64_t>(info.uncompressed_size);
      ++job.entryCount;
      result = unzGoToNextFile(zip);
    }
    // A damaged directory ends the job below, with its one report.
    if (result != UNZ_END_OF_LIST_OF_FILE || unzGoToFirstFile(zip) != UNZ_OK) job.failed = true;
  }
  if (!job.failed) CheckDiskSpace(job);
  // Tested before failed, so a cancelled job stays silent even if the space check failed.
  if (job.cancel) {
    unzClose(zip);
    return;
  }
  if (job.failed) {
    ReportEnd(job, 0);
    unzClose(zip);
    return;
  }
  std::vector<char> buffer(kChunk);
  for (int32_t i = 0; i < job.entryCount; ++i) {
    // No ReportEnd here: a failure has already been reported through Fail, and a cancel is not
    // reported.
    if (!ZipExtractCurrentFile(job, zip, buffer) || job.cancel || job.failed) {
      unzClose(zip);
      return;
    }
    // Not asked after the last entry, where minizip would answer with the end of the list and a
    // finished job would look failed.
    if (i + 1 < job.entryCount && unzGoToNextFile(zip) != UNZ_OK) {
      unzClose(zip);
      ReportEnd(job, 0);
      return;
    }
  }
  unzClose(zip);
  ReportEnd(job, 1);
}

DWORD WINAPI ZipUnCompressThreadProc(LPVOID parameter) {
  // The thread gets the id instead of a pointer and takes its own reference from the registry, so
  // the job stays alive while it runs.
  const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
  std::shared_ptr<UnCompressZipInfo> job;
  {
    std::lock_guard<std::mutex> lock(g_jobsLock);
    const auto found = g_jobs.find(id);
    if (found != g_jobs.end()) job = found->second;
  }
  if (!job) return 0;
  RunJob(*job);
  std::lock_guard<std::mutex> lock(g_jobsLock);
  // Removed only after the run, so that CancelUnzipJob can find the job for as long as it works.
  g_jobs.erase(id);
  return 0;
}

std::shared_ptr<UnCompressZipInfo> CreateUnCompressZipInfo(const std::string& zipPath, const std::string& destination,
                                                           uint32_t* jobId, UnzipCallback callback, void* user) {
  if (zipPath.empty()) return nullptr;
  auto job = std::make_shared<UnCompressZipInfo>();
  job->callback = callback;
  job->user = user;
  job->zipPath = zipPath;
  job->destination = destination;
  std::lock_guard<std::mutex> lock(g_jobsLock);
  // Ids start at 1, which leaves 0 to mean no job, as ZipUnCompress reports when its thread cannot
  // be started.
  job->id = static_cast<uint32_t>(g_jobs.size() + 1);
  if (jobId) *jobId = job->id;
  job->event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!job->event || g_jobs.count(job->id)) return nullptr;
  g_jobs[job->id] = job;
  return job;
}

}  // namespace

// Finds a free name beside an existing file by going one above the largest number in parentheses.
// With "a.txt", "a(1).txt" and "a(3).txt" present, "a.txt" gives "a(4).txt". A path that cannot be
// opened for reading is returned unchanged.
std::string NumberedPath(const std::string& path) {
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return path;
  }
  const size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? fs::current_path().string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  // The pattern also matches longer names, so "abc(7).txt" would raise the result for "a.txt" to
  // "a(8).txt".
  const std::string pattern = extension.empty() ? "*" + name + "*" : base + "*." + extension + "*";
  bool matched = false;
  int largest = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string candidate = it->path().filename().string();
    if (fnmatch(pattern.c_str(), candidate.c_str(), FNM_CASEFOLD) != 0) continue;
    matched = true;
    // The file's own name is passed over, so parentheses that belong to it are not taken for a
    // number.
    if (strcasecmp(candidate.c_str(), name.c_str()) == 0) continue;
    const size_t open = candidate.rfind('(');
    const size_t close = candidate.rfind(')');
    int number = 0;
    if (open != std::string::npos && close != std::string::npos && close > open)
      number = std::atoi(candidate.substr(open + 1, close - open - 1).c_str());
    largest = std::max(largest, number);
  }
  if (!matched) return path;
  const std::string numbered = folder + "/" + base + "(" + std::to_string(largest + 1) + ")";
  return extension.empty() ? numbered : numbered + "." + extension;
}

void ZipUnCompress(UnzipCallback callback, const std::string& zipPath, const std::string& destination,
                   uint32_t* jobId, HANDLE* thread, void* user) {
  std::shared_ptr<UnCompressZipInfo> job = CreateUnCompressZipInfo(zipPath, destination, jobId, callback, user);
  if (!job) {
    // There is no job to report through, so the end notice is built here and sent on the caller's
    // thread.
    if (callback) {
      UnzipNotice notice;
      notice.zipPath = zipPath;
      callback(user, 1, kUnzipEnded, &notice);
    }
    return;
  }
  HANDLE handle = CreateThread(nullptr, 0, ZipUnCompressThreadProc,
                               reinterpret_cast<LPVOID>(static_cast<uintptr_t>(job->id)), 0, nullptr);
  if (!handle) {
    WriteLog("CreateThread Fail code = %d\n", static_cast<int>(GetLastError()));
    {
      std::lock_guard<std::mutex> lock(g_jobsLock);
      g_jobs.erase(job->id);
    }
    if (jobId) *jobId = 0;
    if (thread) *thread = INVALID_HANDLE_VALUE;
    ReportEnd(*job, 0);
    return;
  }
  // The local reference keeps the job valid even if its thread has already finished and removed it
  // from the registry.
  job->thread = handle;
  if (thread) *thread = handle;
}

// Returns once the job's thread has ended, or at once for an unknown id. It must not be called
// from the job's own callback: that runs on the thread waited for, and the wait would never end.
void CancelUnzipJob(uint32_t jobId) {
  std::shared_ptr<UnCompressZipInfo> job;
  {
    std::lock_guard<std::mutex> lock(g_jobsLock);
    const auto found = g_jobs.find(jobId);
    if (found == g_jobs.end()) return;
    job = found->second;
  }
  // The flag goes first, so a thread woken by the event already sees it. The registry lock is
  // released by now, because the thread needs it to remove its job before it can end.
  job->cancel = true;
  SetEvent(job->event);
  if (job->thread) WaitForSingleObject(job->thread, INFINITE);
}

}  // namespace rnv
