// Digests the test services compute on their own, to check what clients sign.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace testkit {

// Lower-case hexadecimal SHA-1 of the bytes.
inline std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace testkit
