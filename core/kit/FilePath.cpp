/*
 * Splits the path at its last separator and takes the file's status once, at construction, so
 * later changes on disk do not show. A failed stat leaves the status invalid with zero sizes and
 * times.
 */
#include "core/kit/FilePath.h"

#include <sys/stat.h>

#include <string>

#include "win32/textconv.h"

namespace wirelane {
namespace {
constexpr char16_t kSeparator = u'/';
}

CFilePathW::CFilePathW(const char16_t* path) : m_path(path) {
  if (m_path.isEmpty()) return;
  m_path.replace(u'\\', kSeparator);
  // reverseFind skips the final character, so a trailing separator stays in the name: "/a/b/"
  // splits at 2 into "/a" and "b/".
  const int32_t p = m_path.reverseFind(kSeparator);
  if (p == 0) {
    m_fileName = m_path;
  } else if (p < 0) {
    m_directory = m_path;
  } else {
    m_fileName = m_path.right(m_path.length() - p - 1);
    m_directory = m_path.mid(0, p);
  }
  struct stat info {};
  const std::string native = qv::Utf16ToUtf8(qv::WideView(m_path.c_str()));
  if (::stat(native.c_str(), &info) == 0) {
    m_status.valid = true;
    m_status.isDirectory = S_ISDIR(info.st_mode);
    m_status.size = static_cast<int64_t>(info.st_size);
    m_status.modifiedSeconds = static_cast<int64_t>(info.st_mtime);
    m_status.accessedSeconds = static_cast<int64_t>(info.st_atime);
    m_status.changedSeconds = static_cast<int64_t>(info.st_ctime);
  }
}

}  // namespace wirelane
