// Test-time data for the phonetic search: an application folder with a polyphone file
// written in the client's format (upper-case hex code point, decimal syllable numbers,
// single spaces, CR LF), made the process's application folder while it lives.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include "testkit/TempFolder.h"
#include "win32/module.h"
#include "win32/textconv.h"
#include <vector>

namespace phonetictest {

// Syllable numbers the fixtures use.
enum Syllable : int {
  kChang = 31,
  kHang = 107,
  kHeng = 112,
  kXing = 336,
  kYi = 347,
  kZha = 366,
  kZhai = 367,
  kZhan = 368,
  kZhang = 369,
  kZhao = 370,
  kEmptySyllable = 393,
};

inline std::string Show(const std::u16string& text) { return "\"" + qv::Utf16ToUtf8(text) + "\""; }

struct PolyphoneLine {
  char16_t codePoint;
  std::vector<int> readings;
};

inline std::string FormatLines(const std::vector<PolyphoneLine>& lines) {
  std::string text;
  for (const PolyphoneLine& line : lines) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(line.codePoint));
    text += hex;
    for (int reading : line.readings) text += " " + std::to_string(reading);
    text += "\r\n";
  }
  return text;
}

// The readings of the characters the search tests use: 长 chang/zhang, 行 hang/heng/xing.
inline std::vector<PolyphoneLine> ClientLines() {
  return {{0x884C, {kHang, kHeng, kXing}}, {0x957F, {kChang, kZhang}}};
}

using testkit::TempFolder;

// A temp folder made the application folder, optionally holding multipy_unicode.dat.
class AppFolder : public TempFolder {
 public:
  AppFolder() : TempFolder("qv-phonetic") { setenv("QV_APP_DIR", path().c_str(), 1); }
  explicit AppFolder(const std::vector<PolyphoneLine>& lines) : AppFolder() {
    Write("multipy_unicode.dat", FormatLines(lines));
  }
  ~AppFolder() { unsetenv("QV_APP_DIR"); }
};

// The shared library loaded by its Windows name, as the client loads it, with its three
// functions; `ok` says whether the library and all three were found.
struct LoadedLibrary {
  using Init = void (*)();
  using Search = int (*)(const char16_t*, const char16_t*);
  HMODULE library = LoadLibraryW(u"Phonetic.dll");
  Init init = library ? reinterpret_cast<Init>(GetProcAddress(library, "PD_Init")) : nullptr;
  Search search = library ? reinterpret_cast<Search>(GetProcAddress(library, "PD_Search")) : nullptr;
  Init release = library ? reinterpret_cast<Init>(GetProcAddress(library, "PD_Release")) : nullptr;
  bool ok = init && search && release;
  LoadedLibrary() = default;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary() {
    if (library) FreeLibrary(library);
  }
};

}  // namespace phonetictest
