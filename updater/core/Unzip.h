// The updater's unzip worker: one thread per job unpacks a zip package into a folder, asks
// its caller what to do with files that exist already, and reports progress, a lack of
// disk space and its result through the caller's callback.
#pragma once

#include <cstdint>
#include <string>

#include "win32/wintypes.h"

namespace rnv {

enum UnzipCode : int {
  kUnzipFileExists = 1001,  // record: UnzipFileExists; answer before returning
  kUnzipEnded = 1002,       // record: UnzipNotice (result 1 success, 0 failure)
  kUnzipProgress = 1003,    // record: UnzipNotice (result 1 progress, 2 not enough disk space)
};

// Answers to kUnzipFileExists.
enum UnzipAnswer : int {
  kUnzipSkip = 1,
  kUnzipReplaceAt = 2,  // delete and write to outputPath (possibly changed)
  kUnzipSkipAll = 3,
  kUnzipReplaceAll = 4,
  kUnzipNewPath = 5,    // write to newPath; asked again when that exists too
  kUnzipNumberAll = 6,  // "name(n).ext", now and for every later existing file
};

struct UnzipFileExists {
  std::string outputPath;
  int32_t answer = 0;
  std::string newPath;
};

struct UnzipNotice {
  int32_t result = 0;
  std::string zipPath;
  std::string entryName;
  int32_t entryPercent = 0;
  int32_t totalPercent = 0;
  int64_t elapsedSeconds = 0;
  int64_t remainingSeconds = 0;
};

// (user, kind = 1, code, record)
using UnzipCallback = void (*)(void* user, int kind, int code, void* record);

// Starts a job; jobId and thread (waitable, closed by the caller) are given back. When no
// job could be made, the callback hears kUnzipEnded with result 0 at once.
void ZipUnCompress(UnzipCallback callback, const std::string& zipPath, const std::string& destination,
                   uint32_t* jobId, HANDLE* thread, void* user);
// Sets the job's cancel flag and waits for its thread; a cancelled job ends without a
// kUnzipEnded report.
void CancelUnzipJob(uint32_t jobId);

// The path "folder/base(n).ext" with n one above the largest number in use; the path itself
// when no such file is there.
std::string NumberedPath(const std::string& path);

}  // namespace rnv
