// File helpers and the product's data folder.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Output.h"
#include "win32/textconv.h"

using namespace basewell;
using namespace basewell::detail;

namespace fs = std::filesystem;

namespace {

fs::path NativePath(const WCHAR* path) { return fs::path(qv::Utf16ToUtf8(qv::WideView(path))); }

// A relative folder below the data folder: '\' and '/' both separate, and no part may
// climb out of it.
std::optional<fs::path> SafeSubfolder(std::u16string_view folder) {
  // Backslashes are turned into slashes before the path is parsed. Otherwise "a\..\b" would be one
  // odd name here and its ".." would go unnoticed.
  std::string text = qv::Utf16ToUtf8(folder);
  for (char& c : text)
    if (c == '\\') c = '/';
  const fs::path relative(text);
  // Joining an absolute path onto the data folder would replace that folder instead of extending
  // it.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  return relative;
}

bool IsPlainName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find(u'/') == std::u16string_view::npos &&
         name.find(u'\\') == std::u16string_view::npos;
}

}  // namespace

namespace basewell {

// The first variable that is set and not empty decides. QV_DATA_DIR is used exactly as given,
// while the other choices get the product's subfolder appended.
std::string DataFolder() {
  if (const char* dir = std::getenv("QV_DATA_DIR"); dir && *dir) return dir;
  if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && *dir) return (fs::path(dir) / "Quorvel").string();
  const char* home = std::getenv("HOME");
  return (fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "Quorvel").string();
}

}  // namespace basewell

extern "C" {

INT PALA_CreateDir(const WCHAR* path) {
  return Guard<INT>(kFailed, [&] {
    if (!path || !*path) return kFailed;
    const fs::path folder = NativePath(path);
    std::error_code error;
    fs::create_directories(folder, error);
    // create_directories answers false for a folder that already exists, so success is judged by
    // whether the folder is there afterwards.
    return fs::is_directory(folder, error) ? kOk : kFailed;
  });
}

INT PALA_FileExist(const WCHAR* path) {
  return Guard<INT>(kFailed, [&] {
    if (!path || !*path) return kFailed;
    std::error_code error;
    // Only regular files count; a folder of that name answers kFailed.
    return fs::is_regular_file(NativePath(path), error) ? kOk : kFailed;
  });
}

LONGLONG PALA_GetFileSize(const WCHAR* path) {
  return Guard<LONGLONG>(-1, [&]() -> LONGLONG {
    if (!path || !*path) return -1;
    std::error_code error;
    const auto size = fs::file_size(NativePath(path), error);
    // An empty file gives 0, so -1 clearly means that no size could be read.
    return error ? -1 : static_cast<LONGLONG>(size);
  });
}

FILE* PALA_OpenFileInQuorvelDir(const WCHAR* folder, const WCHAR* name, const char* mode) {
  return Guard<FILE*>(nullptr, [&]() -> FILE* {
    // The name and folder are checked before anything is created, so a refused call leaves no
    // folders behind. The caller must close the returned file.
    if (!name || !mode || !IsPlainName(qv::WideView(name))) return nullptr;
    const auto relative = SafeSubfolder(qv::WideView(folder));
    if (!relative) return nullptr;
    const fs::path target = fs::path(DataFolder()) / *relative;
    std::error_code error;
    fs::create_directories(target, error);
    if (!fs::is_directory(target, error)) return nullptr;
    return std::fopen((target / qv::Utf16ToUtf8(qv::WideView(name))).c_str(), mode);
  });
}

}  // extern "C"
