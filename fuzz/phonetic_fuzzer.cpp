// Phonetic over any bytes: the polyphone file read from them (no entry keeps more readings
// than it has room for), and a search of a name by a query, both taken from the input
// (the name up to the first line break, the query after it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Phonetic.h"
#include "PolyphoneTable.h"
#include "fuzz/FuzzCheck.h"
#include "win32/textconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0) {
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    FUZZ_CHECK(file);
    phonetic::PolyphoneTable table;
    table.Read(file);
    std::fclose(file);
    for (size_t at = 0; at + 1 < size; at += 2) {
      const char16_t codePoint = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
      if (const phonetic::PolyphoneEntry* entry = table.Find(codePoint))
        FUZZ_CHECK(entry->count <= phonetic::PolyphoneEntry::kMaxReadings);
    }
  }

  static const bool ready = [] {
    PD_Init();
    return true;
  }();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t split = text.find('\n');
  const std::u16string name = qv::Utf8ToUtf16(text.substr(0, split));
  const std::u16string query = qv::Utf8ToUtf16(split == std::string_view::npos ? "" : text.substr(split + 1));
  PD_Search(reinterpret_cast<LPCWSTR>(name.c_str()), reinterpret_cast<LPCWSTR>(query.c_str()));
  return 0;
}
