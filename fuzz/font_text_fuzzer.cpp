// The message font's text form ("FN=..;EF=..;SZ=..;CO=..;RES=.."): read into the record,
// every member stays NUL-terminated within its size; written again and read back, the record
// is the same, for members the writer carries unchanged (it escapes XML's special characters,
// which the reader takes as they come, and ';' ends a value).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "core/util/NetworkUtil.h"
#include "fuzz/FuzzCheck.h"
#include "records/NWOS.h"

using namespace wirelane;

namespace {

template <size_t N>
bool Terminated(const WCHAR (&member)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (member[i] == 0) return true;
  return false;
}

template <size_t N>
bool Plain(const WCHAR (&member)[N]) {
  for (size_t i = 0; i < N && member[i]; ++i) {
    const char16_t c = member[i];
    if (c < 0x20 || c == 0xFFFE || c == 0xFFFF || std::strchr("&<>\"';", c < 0x80 ? static_cast<int>(c) : 'x'))
      return false;
  }
  return true;
}

template <size_t N>
bool Same(const WCHAR (&a)[N], const WCHAR (&b)[N]) {
  return std::memcmp(a, b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The attribute's text as the stanza reader hands it over.
  const std::string text(reinterpret_cast<const char*>(data), size);
  NWOS_FontInfo read{};
  APF_Font_UTF8ToStruct(text.c_str(), &read);
  FUZZ_CHECK(read.nDefaultFont == 0);
  FUZZ_CHECK(Terminated(read.szFontName) && Terminated(read.szEffect));
  FUZZ_CHECK(Terminated(read.szSize) && Terminated(read.szColor));

  char* written = nullptr;
  APF_Font_StructToUTF8(&read, &written);
  FUZZ_CHECK(written != nullptr);
  const std::string form(written);
  FUZZ_CHECK(form.size() >= 7 && form.compare(form.size() - 7, 7, "RES=VUV") == 0);
  NWOS_FontInfo again{};
  APF_Font_UTF8ToStruct(written, &again);
  NWO_free(written);
  if (Plain(read.szFontName) && Plain(read.szEffect) && Plain(read.szSize) && Plain(read.szColor)) {
    FUZZ_CHECK(Same(read.szFontName, again.szFontName));
    FUZZ_CHECK(Same(read.szEffect, again.szEffect));
    FUZZ_CHECK(Same(read.szSize, again.szSize));
    FUZZ_CHECK(Same(read.szColor, again.szColor));
  }
  return 0;
}
