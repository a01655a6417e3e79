// A file path split into its folder and file name, with the file's status.
#pragma once

#include <cstdint>

#include "core/kit/KTString.h"

namespace wirelane {

struct KtFileStatus {
  bool valid = false;  // the status call succeeded
  bool isDirectory = false;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t accessedSeconds = 0;
  int64_t changedSeconds = 0;
};

class CFilePathW {
 public:
  // Both separators are taken as the platform's: the held path uses the platform
  // separator only. Without a separator the whole path is the folder; with the
  // separator first, the whole path is the file name.
  explicit CFilePathW(const char16_t* path);

  const CKTStringW& path() const { return m_path; }
  const CKTStringW& directory() const { return m_directory; }
  const CKTStringW& fileName() const { return m_fileName; }
  const KtFileStatus& status() const { return m_status; }

 private:
  CKTStringW m_path;
  CKTStringW m_directory;
  CKTStringW m_fileName;
  KtFileStatus m_status;
};

}  // namespace wirelane
