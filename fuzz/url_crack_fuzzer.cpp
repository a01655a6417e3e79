// URL cracking and canonicalising of the WinInet stand-in over any text: parts handed back
// as pointers lie inside the URL, parts copied and canonical forms stay within the caller's
// buffers and are NUL-terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "wininet/wininet.h"

namespace {

// Null text pointers with nonzero lengths ask InternetCrackUrlA for pointers into the URL itself
// instead of copies. The URL length is passed as 0, so the call finds the end by the NUL that
// c_str() supplies.
void CrackByPointer(const std::string& url) {
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  if (!InternetCrackUrlA(url.c_str(), 0, 0, &parts)) return;
  const char* begin = url.c_str();
  const char* end = begin + url.size();
  // The lengths are read back from the same fields that held the 1 on entry. A null pointer fails
  // the check as well, so a part the URL lacks must still point somewhere inside it.
  for (auto [text, length] : {std::pair{parts.lpszScheme, parts.dwSchemeLength},
                              {parts.lpszHostName, parts.dwHostNameLength},
                              {parts.lpszUserName, parts.dwUserNameLength},
                              {parts.lpszPassword, parts.dwPasswordLength},
                              {parts.lpszUrlPath, parts.dwUrlPathLength},
                              {parts.lpszExtraInfo, parts.dwExtraInfoLength}}) {
    // A pointer equal to `end` passes only with length 0, which is how an empty part at the very
    // end looks.
    FUZZ_CHECK(text >= begin && text <= end && length <= static_cast<size_t>(end - text));
  }
}

void CrackByCopy(const std::string& url, DWORD flags, DWORD size) {
  // Each buffer has one byte more than the call is told about. It keeps its fill value unless
  // something writes past `size`.
  std::vector<std::vector<char>> buffers(6, std::vector<char>(size + 1, '\x7f'));
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  LPSTR* texts[] = {&parts.lpszScheme, &parts.lpszHostName, &parts.lpszUserName,
                    &parts.lpszPassword, &parts.lpszUrlPath, &parts.lpszExtraInfo};
  DWORD* lengths[] = {&parts.dwSchemeLength, &parts.dwHostNameLength, &parts.dwUserNameLength,
                      &parts.dwPasswordLength, &parts.dwUrlPathLength, &parts.dwExtraInfoLength};
  for (int i = 0; i < 6; ++i) {
    *texts[i] = buffers[i].data();
    *lengths[i] = size;
  }
  // Here the URL's length is given explicitly, unlike in CrackByPointer.
  const BOOL ok = InternetCrackUrlA(url.c_str(), static_cast<DWORD>(url.size()), flags, &parts);
  for (int i = 0; i < 6; ++i) {
    // Checked after a failed call too: a refusal must not have overrun the buffer either.
    FUZZ_CHECK(buffers[i][size] == '\x7f');  // the guard past the size told
    // The returned length leaves out the NUL, so it has to be below `size`: with 8 bytes, at most
    // 7 characters fit.
    if (ok) FUZZ_CHECK(*lengths[i] < size && buffers[i][*lengths[i]] == '\0');
  }
}

void Canonicalize(const std::string& url, DWORD flags) {
  std::vector<char> buffer(512 + 1, '\x7f');
  DWORD length = 512;
  if (!InternetCanonicalizeUrlA(url.c_str(), buffer.data(), &length, flags)) {
    // After a failure `length` may hold the size that was needed, so only the guard byte is looked
    // at.
    FUZZ_CHECK(buffer[512] == '\x7f');
    return;
  }
  FUZZ_CHECK(length < 512 && buffer[length] == '\0' && buffer[512] == '\x7f');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the flags; the URL is the rest up to a NUL.
  const uint8_t choice = data[0];
  const char* text = reinterpret_cast<const char*>(data) + 1;
  // An input of one byte gives an empty URL, because strnlen may then read nothing.
  const std::string url(text, strnlen(text, size - 1));
  DWORD crackFlags = 0;
  // Bits 0 and 1 steer cracking, bits 2 to 6 canonicalising. For example 0x46 cracks with
  // ICU_ESCAPE and canonicalises with ICU_DECODE and ICU_ENCODE_SPACES_ONLY.
  if (choice & 1) crackFlags |= ICU_DECODE;
  if (choice & 2) crackFlags |= ICU_ESCAPE;
  DWORD canonicalFlags = 0;
  if (choice & 4) canonicalFlags |= ICU_DECODE;
  if (choice & 8) canonicalFlags |= ICU_NO_META;
  if (choice & 16) canonicalFlags |= ICU_NO_ENCODE;
  if (choice & 32) canonicalFlags |= ICU_BROWSER_MODE;
  if (choice & 64) canonicalFlags |= ICU_ENCODE_SPACES_ONLY;
  CrackByPointer(url);
  // Eight bytes make longer parts hit the size limit; the second pass repeats the same URL with
  // room for 299 characters in each part.
  CrackByCopy(url, crackFlags, 8);
  CrackByCopy(url, crackFlags, 300);
  Canonicalize(url, canonicalFlags);
  return 0;
}
