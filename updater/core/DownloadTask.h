// One file the updater fetches: the update descriptor, a setup package, a patch archive.
// Copied by value; notices carry a heap copy that the receiver frees.
#pragma once

#include <cstdint>
#include <string>

namespace rnv {

struct DownloadTask {
  enum Type : int16_t { kCheck = 0, kFullPackage = 1, kPatchUnpack = 2, kPatchKeep = 3 };
  uint8_t skipExistingCheck = 0;
  std::string url;
  std::string packageHash;  // MD5 of the downloaded file itself (for a patch, of the archive)
  std::string key;
  std::string fileName;
  std::string targetFolder;
  int16_t type = kCheck;
  int64_t expectedSize = 0;
  std::string expectedHash;  // MD5 of the target file (for a patch, of the file inside)
  int64_t totalSize = 0;
  int64_t bytesDone = 0;
  int64_t lastChunk = 0;
  uint8_t resume = 0;
  std::string version, uid, cid, clientConfigVer, productConfigVer, lang;
};

// Notice codes posted as wParam with a heap copy of the task as lParam.
enum TaskNotice : int {
  kNoticeStarted = 1,
  kNoticeProgress = 2,
  kNoticeFailed = 4,
  kNoticeAccessDenied = 5,
  kNoticeDone = 6,
};

}  // namespace rnv
