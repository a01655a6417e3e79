// URLs: scheme test, splitting by libcurl's URL parser, percent-encoding, version texts.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "Output.h"
#include "win32/textconv.h"

using namespace basewell;
using namespace basewell::detail;

namespace {

constexpr INT kSchemeNone = 0;
constexpr INT kSchemeOther = -1;

// Compares in lower case, so "HTTP" and "http" both give 3. The cast to unsigned char is needed
// because std::tolower is undefined for negative char values.
INT SchemeNumber(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ftp") return 1;
  if (lower == "http") return 3;
  if (lower == "https") return 4;
  if (lower == "file") return 5;
  return kSchemeOther;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.', then "://".
INT UrlType(std::string_view url) {
  const size_t end = url.find("://");
  // A missing or leading "://" fails here, so url[0] below the marker is known to exist before it
  // is tested as a letter.
  if (end == std::string_view::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return kSchemeNone;
  for (const char c : url.substr(0, end))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return kSchemeNone;
  return SchemeNumber(url.substr(0, end));
}

struct UrlParts {
  INT scheme = kSchemeNone;
  std::string host;
  std::string path;
  WORD port = 0;
};

// Frees text that libcurl allocated on every way out of a scope. It must not be copied, as two
// holders would free the same pointer.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Gives nothing unless there is a scheme, a non-empty host and a URL that libcurl accepts.
// Otherwise the path is never empty and carries the query.
std::optional<UrlParts> SplitUrl(const std::string& url) {
  if (UrlType(url) == kSchemeNone) return std::nullopt;
  // libcurl reads "http:///x" as host "x"; an empty authority is no host at all.
  const size_t authority = url.find("://") + 3;
  if (authority >= url.size() || url[authority] == '/') return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  // The flags let libcurl take schemes it does not support itself and URLs with spaces, both of
  // which it would otherwise reject.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  CurlText scheme, host, port, path, query;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !host.text || !*host.text)
    return std::nullopt;
  UrlParts parts;
  parts.scheme = SchemeNumber(scheme.text);
  parts.host = host.text;
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) == CURLUE_OK && port.text)
    parts.port = static_cast<WORD>(std::strtoul(port.text, nullptr, 10));
  if (curl_url_get(handle.get(), CURLUPART_PATH, &path.text, 0) == CURLUE_OK && path.text) parts.path = path.text;
  if (parts.path.empty()) parts.path = "/";
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK && query.text)
    parts.path += std::string("?") + query.text;
  return parts;
}

// Shared by the wide and narrow calls. Null outputs are skipped, and without parts the scheme and
// port are still written, both as 0.
template <typename Char>
INT StoreParts(const std::optional<UrlParts>& parts, INT* scheme, Char* host, INT hostSize, Char* path,
               INT pathSize, WORD* port) {
  if (scheme) *scheme = parts ? parts->scheme : kSchemeNone;
  if (port) *port = parts ? parts->port : 0;
  auto copy = [](const std::string& text, Char* out, INT size) {
    // The choice is made at compile time because each instance has a buffer of one character type:
    // narrow callers get the UTF-8 bytes, wide callers get UTF-16.
    if constexpr (sizeof(Char) == 1) {
      return CopyWhole(text, out, size);
    } else {
      return CopyWhole(qv::Utf8ToUtf16(text), out, size);
    }
  };
  if (!parts) {
    Fail(host, hostSize);
    Fail(path, pathSize);
    return kFailed;
  }
  // Both copies run before the results are joined, so a host that does not fit does not keep the
  // path from being written.
  const bool hostFits = !host || copy(parts->host, host, hostSize) == kOk;
  const bool pathFits = !path || copy(parts->path, path, pathSize) == kOk;
  return hostFits && pathFits ? kOk : kFailed;
}

// Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". Control and non-ASCII bytes are encoded
// regardless of the reserved set; a space or a percent sign is encoded only if it is listed there.
std::string PercentEncode(std::string_view utf8, const std::u16string_view reserved) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    const bool encode = byte < 0x20 || byte >= 0x7F || reserved.find(static_cast<char16_t>(byte)) != std::u16string_view::npos;
    if (encode) {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: 0x2F becomes "2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One part of a version text: its leading number and what follows it.
struct VersionPart {
  unsigned long long number = 0;
  std::u16string rest;
};

// Splits at dots, so "10b2.3" gives (10, "b2") and (3, ""). An empty text gives no parts.
std::vector<VersionPart> SplitVersion(std::u16string_view text) {
  std::vector<VersionPart> parts;
  size_t start = 0;
  // Allowing start to equal the size makes a trailing dot yield one more empty part: "1." gives
  // two parts.
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find(u'.', start);
    if (end == std::u16string_view::npos) end = text.size();
    VersionPart part;
    size_t i = start;
    // Once the number reaches 1000000000000 it stops growing, which rules out overflow. The index
    // still moves on, so the surplus digits do not end up in the rest.
    for (; i < end && text[i] >= u'0' && text[i] <= u'9'; ++i)
      part.number = part.number < 1000000000000ULL ? part.number * 10 + (text[i] - u'0') : part.number;
    part.rest = std::u16string(text.substr(i, end - i));
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

}  // namespace

extern "C" {

INT PALA_GetURLTypeW(const WCHAR* url) {
  return Guard<INT>(kSchemeNone, [&] { return url ? UrlType(qv::Utf16ToUtf8(qv::WideView(url))) : kSchemeNone; });
}

// The narrow text is tested as it stands, without conversion.
INT PALA_GetURLTypeA(const char* url) {
  return Guard<INT>(kSchemeNone, [&] { return url ? UrlType(url) : kSchemeNone; });
}

INT PALA_ParseURLW(const WCHAR* url, INT* scheme, WCHAR* host, INT hostChars, WCHAR* path, INT pathChars,
                   WORD* port) {
  return Guard<INT>(kFailed, [&] {
    // A null URL takes the same way as an unusable one, so StoreParts still resets the outputs.
    const auto parts = url ? SplitUrl(qv::Utf16ToUtf8(qv::WideView(url))) : std::nullopt;
    return StoreParts(parts, scheme, host, hostChars, path, pathChars, port);
  });
}

INT PALA_ParseURLA(const char* url, INT* scheme, char* host, INT hostBytes, char* path, INT pathBytes,
                   WORD* port) {
  return Guard<INT>(kFailed, [&] {
    const auto parts = url ? SplitUrl(url) : std::nullopt;
    return StoreParts(parts, scheme, host, hostBytes, path, pathBytes, port);
  });
}

INT PALA_EncodeUrlHeader2(const WCHAR* text, WCHAR** out) {
  return Guard<INT>(kFailed, [&] {
    // Cleared before anything can fail, so an early return leaves the caller a null pointer and
    // not an old one.
    if (out) *out = nullptr;
    if (!text) return kFailed;
    const std::string utf8 = qv::Utf16ToUtf8(qv::WideView(text));
    // curl ignores the handle since 7.82 and escapes all but the unreserved characters.
    CurlText escaped{curl_easy_escape(nullptr, utf8.c_str(), static_cast<int>(utf8.size()))};
    // No text from curl is a failure only if there was something to escape; empty input gives
    // empty output.
    if (!escaped.text && !utf8.empty()) return kFailed;
    return StoreWide(out, qv::Utf8ToUtf16(escaped.text ? escaped.text : "")) ? kOk : kFailed;
  });
}

// Unlike PALA_EncodeUrlHeader2, the caller picks which printable ASCII characters are escaped:
// "a/b" stays as it is unless the slash is in the reserved set.
INT PALA_EncodeUrlHeader3(const WCHAR* text, const WCHAR* reserved, WCHAR** out) {
  return Guard<INT>(kFailed, [&] {
    if (out) *out = nullptr;
    if (!text) return kFailed;
    const std::string encoded = PercentEncode(qv::Utf16ToUtf8(qv::WideView(text)), qv::WideView(reserved));
    return StoreWide(out, qv::Utf8ToUtf16(encoded)) ? kOk : kFailed;
  });
}

// Returns -1, 0 or 1 from the first part that differs. Numbers compare by value, so "1.2" comes
// before "1.10".
INT PALA_VersionCompare(const WCHAR* left, const WCHAR* right) {
  return Guard<INT>(0, [&] {
    const auto a = SplitVersion(qv::WideView(left));
    const auto b = SplitVersion(qv::WideView(right));
    // Stands in for the parts the shorter version lacks, which makes "1" equal to "1.0.0".
    const VersionPart zero;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      const VersionPart& x = i < a.size() ? a[i] : zero;
      const VersionPart& y = i < b.size() ? b[i] : zero;
      if (x.number != y.number) return x.number < y.number ? -1 : 1;
      // Reached only with equal numbers. The order is by UTF-16 code unit and an empty rest comes
      // first, so "1.2" is before "1.2b".
      if (x.rest != y.rest) return x.rest < y.rest ? -1 : 1;
    }
    return 0;
  });
}

}  // extern "C"
