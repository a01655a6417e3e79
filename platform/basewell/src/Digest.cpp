// Base64 (RFC 4648) and the SHA-1 and MD5 digests, all by OpenSSL.
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "Output.h"
#include "win32/textconv.h"

using namespace basewell;
using namespace basewell::detail;

namespace basewell::detail {

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0F becomes "0f" and the length is
// always twice count.
std::string Hex(const unsigned char* bytes, unsigned int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

// Answers the empty text on failure. A real digest is never empty (SHA-1 gives 20 bytes, so 40
// digits), which lets callers use emptiness as the error sign.
std::string HexDigest(const EVP_MD* kind, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &size, kind, nullptr)) return {};
  return Hex(digest, size);
}

// Empty when the file cannot be read.
std::string HexDigestOfFile(const EVP_MD* kind, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || !EVP_DigestInit_ex(context.get(), kind, nullptr)) return {};
  // Reading in pieces keeps memory use constant whatever the size of the file.
  std::vector<char> chunk(64 * 1024);
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count. They are hashed here, by gcount, before the loop tests the stream again.
    if (file.gcount() > 0 && !EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(file.gcount())))
      return {};
  }
  // The loop also ends on a read error. Without this test the digest of only the first part of the
  // file would pass for that of the whole.
  if (file.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_DigestFinal_ex(context.get(), digest, &size)) return {};
  return Hex(digest, size);
}

std::string Base64Encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters, so 5 bytes need 8. EVP_EncodeBlock
  // also writes a NUL behind them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

// The bytes of a Base64 text; nullopt when it is not Base64.
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  size_t padding = 0;
  for (const char c : text) {
    // Blanks and line breaks are dropped, so wrapped text decodes as well and the length checks
    // below count only real characters.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
    } else if (padding) {
      return std::nullopt;  // data after padding
    }
    clean.push_back(c);
  }
  if (padding > 2) return std::nullopt;
  // Padding may be left out; put it back so that the length is a multiple of four.
  while (clean.size() % 4) {
    clean.push_back('=');
    ++padding;
  }
  // A single leftover character cannot hold a whole byte: "QUJDR" would need three '=' and is
  // refused here. Text that is empty or only white space is refused too.
  if (padding > 2 || clean.empty()) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(clean.data()),
                                      static_cast<int>(clean.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off afterwards: "TQ==" decodes
  // to 3 bytes, less 2, which leaves "M".
  if (decoded < 0 || static_cast<size_t>(decoded) < padding) return std::nullopt;
  out.resize(static_cast<size_t>(decoded) - padding);
  return out;
}

}  // namespace basewell::detail

extern "C" {

INT PALA_Base64Encode1(const BYTE* data, INT length, char** out) {
  return Guard<INT>(kFailed, [&] {
    if (out) *out = nullptr;
    // Null data is accepted with length 0, which encodes to the empty text. A negative length must
    // be stopped before the cast to size_t turns it into a huge one.
    if (length < 0 || (!data && length > 0)) return kFailed;
    const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return StoreNarrow(out, Base64Encode(bytes)) ? kOk : kFailed;
  });
}

INT PALA_Base64Decode1(const char* text, INT* length, BYTE** out) {
  return Guard<INT>(kFailed, [&] {
    if (out) *out = nullptr;
    if (length) *length = 0;
    if (!text || !out || !length) return kFailed;
    const auto bytes = Base64Decode(text);
    if (!bytes || bytes->empty()) return kFailed;
    BYTE* block = NewBlock(bytes->size());
    if (!block) return kFailed;
    // The caller's pointer and length are set only after the block is filled, so a failure leaves
    // them null and 0. On success the block passes to the caller.
    std::copy(bytes->begin(), bytes->end(), block);
    *out = block;
    *length = static_cast<INT>(bytes->size());
    return kOk;
  });
}

INT PALA_Sha1(const char* text, char** digest) {
  return Guard<INT>(kFailed, [&] {
    if (digest) *digest = nullptr;
    if (!text) return kFailed;
    const std::string hex = HexDigest(EVP_sha1(), text);
    return !hex.empty() && StoreNarrow(digest, hex) ? kOk : kFailed;
  });
}

INT PALA_Sha1W(const WCHAR* text, char** digest) {
  return Guard<INT>(kFailed, [&] {
    if (digest) *digest = nullptr;
    if (!text) return kFailed;
    // The digest is taken over the UTF-8 bytes, not the UTF-16 units, so it matches PALA_Sha1 for
    // the same text in UTF-8.
    const std::string hex = HexDigest(EVP_sha1(), qv::Utf16ToUtf8(qv::WideView(text)));
    return !hex.empty() && StoreNarrow(digest, hex) ? kOk : kFailed;
  });
}

// Each failure before the final copy goes through Fail, which empties the caller's buffer. A
// digest is 32 digits, so 33 characters are needed with the NUL.
INT PALA_GetMD5ByFilePathW2(const WCHAR* path, WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    if (!path) return Fail(out, chars);
    const std::string hex = HexDigestOfFile(EVP_md5(), qv::Utf16ToUtf8(qv::WideView(path)));
    if (hex.empty()) return Fail(out, chars);
    return CopyWhole(qv::Utf8ToUtf16(hex), out, chars);
  });
}

}  // extern "C"
