// The INI reader over any file: listing the sections, the keys of each and reading every
// value into buffers too small and large enough, within their sizes; a value written to
// the file reads back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "win32/ini.h"

namespace {

namespace fs = std::filesystem;

struct File {
  File() {
    std::string pattern = (fs::temp_directory_path() / "qv-ini-fuzz-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    FUZZ_CHECK(fd >= 0);
    close(fd);
    path = pattern;
  }
  ~File() { std::remove(path.c_str()); }
  std::string path;
};

// The zero-separated names GetPrivateProfileString lists.
std::vector<std::string> Names(const char* section, const char* file) {
  std::vector<char> buffer(4096, '\x7f');
  const DWORD n = GetPrivateProfileStringA(section, nullptr, "", buffer.data(), buffer.size(), file);
  FUZZ_CHECK(n < buffer.size());
  std::vector<std::string> names;
  for (size_t at = 0; at < n && buffer[at];) {
    names.emplace_back(buffer.data() + at);
    at += names.back().size() + 1;
  }
  return names;
}

void ReadValue(const char* section, const char* key, const char* file) {
  for (DWORD size : {1u, 5u, 300u}) {
    // One guard byte past the size the reader is told about.
    std::vector<char> buffer(size + 1, '\x7f');
    const DWORD n = GetPrivateProfileStringA(section, key, "default", buffer.data(), size, file);
    FUZZ_CHECK(n < size);
    FUZZ_CHECK(buffer[n] == '\0');
    FUZZ_CHECK(buffer[size] == '\x7f');
  }
  GetPrivateProfileIntA(section, key, -1, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const File file;
  const char* path = file.path.c_str();
  FILE* out = std::fopen(path, "wb");
  FUZZ_CHECK(out);
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);

  const std::vector<std::string> sections = Names(nullptr, path);
  for (size_t s = 0; s < sections.size() && s < 16; ++s) {
    const std::vector<std::string> keys = Names(sections[s].c_str(), path);
    for (size_t k = 0; k < keys.size() && k < 16; ++k) ReadValue(sections[s].c_str(), keys[k].c_str(), path);
  }

  // A plain value written under a plain key reads back whole.
  if (WritePrivateProfileStringA("fuzz", "written", "value 1 = two", path)) {
    char back[64] = {};
    GetPrivateProfileStringA("fuzz", "written", "", back, sizeof back, path);
    FUZZ_CHECK(std::strcmp(back, "value 1 = two") == 0);
  }
  return 0;
}
