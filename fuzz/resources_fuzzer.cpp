// The resource reader of program files: the section appended to a file (resources by type and
// name, and the version block a program reads from another file). Every entry read lies
// inside the file; written again into an empty file, the entries read back the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFolder.h"
#include "win32/resource.h"
#include "win32/textconv.h"
#include "win32/version.h"

namespace {

namespace fs = std::filesystem;

// Texts that UTF-8 carries unchanged: no unpaired surrogate.
bool Carried(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  // The reader takes texts of up to 4096 bytes.
  return qv::Utf16ToUtf8(text).size() <= 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path program = FuzzFolder("resources-fuzz") / "program.exe";
  FuzzWriteFile(program, data, size);
  const std::vector<qv::resources::Entry> entries = qv::resources::ReadFromFile(program.string());
  for (const auto& entry : entries) FUZZ_CHECK(entry.bytes.size() <= size);

  // The version block, as a program reads another file's.
  const std::u16string wide = qv::Utf8ToUtf16(program.string());
  DWORD handle = 0;
  const DWORD blockSize = GetFileVersionInfoSizeW(reinterpret_cast<LPCWSTR>(wide.c_str()), &handle);
  if (blockSize > 0) {
    FUZZ_CHECK(blockSize == sizeof(VS_FIXEDFILEINFO));
    std::vector<uint8_t> block(blockSize);
    FUZZ_CHECK(GetFileVersionInfoW(reinterpret_cast<LPCWSTR>(wide.c_str()), 0, blockSize, block.data()));
    void* fixed = nullptr;
    UINT fixedSize = 0;
    FUZZ_CHECK(VerQueryValueW(block.data(), u"\\", &fixed, &fixedSize));
    FUZZ_CHECK(fixedSize == sizeof(VS_FIXEDFILEINFO));
    FUZZ_CHECK(static_cast<VS_FIXEDFILEINFO*>(fixed)->dwSignature == 0xFEEF04BD);
  }

  for (const auto& entry : entries)
    if (!Carried(entry.type) || !Carried(entry.name)) return 0;
  const fs::path copy = FuzzFolder("resources-fuzz") / "copy.exe";
  FuzzWriteFile(copy, "MZ", 2);
  FUZZ_CHECK(qv::resources::AppendToFile(copy.string(), entries));
  const std::vector<qv::resources::Entry> again = qv::resources::ReadFromFile(copy.string());
  FUZZ_CHECK(again.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(again[i].type == entries[i].type);
    FUZZ_CHECK(again[i].name == entries[i].name);
    FUZZ_CHECK(again[i].bytes == entries[i].bytes);
  }
  return 0;
}
