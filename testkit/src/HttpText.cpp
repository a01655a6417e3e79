/*
 * Parses query strings, looks up headers and builds Basic credentials for the HTTP server and the
 * proxies, with libcurl and OpenSSL doing the decoding and encoding.
 */
#include "HttpText.h"

#include <boost/beast/core/string.hpp>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace testkit {
namespace {

std::string Unescape(std::string_view text) {
  std::string plain(text);
  // Must come before the percent decoding, or an escaped plus would turn into a space: "a+b%2Bc"
  // gives "a b+c".
  std::replace(plain.begin(), plain.end(), '+', ' ');
  int length = 0;
  std::unique_ptr<char, decltype(&curl_free)> decoded(
      curl_easy_unescape(nullptr, plain.data(), static_cast<int>(plain.size()), &length), curl_free);
  if (!decoded) return plain;
  // Built with the length, as a decoded %00 would otherwise end the string early.
  return std::string(decoded.get(), static_cast<std::size_t>(length));
}

}  // namespace

// Keeps order and duplicates, and skips empty parts: "a=1&&b&c=x=y" gives a="1", b="" and c="x=y".
HeaderList ParseQuery(std::string_view query) {
  HeaderList out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    out.emplace_back(Unescape(part.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, boost::beast::string_view(name.data(), name.size()))) return value;
  }
  return std::nullopt;
}

std::string Base64(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock() appends. Five bytes need 8 characters, so
  // 9 are reserved and the resize drops the last.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

}  // namespace testkit
