// URL canonicalising, cracking, and cookies set by URL.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "handles.h"
#include "win32/module.h"

namespace {

struct Range {
  size_t begin = 0;
  size_t end = 0;
  bool present = false;
  size_t size() const { return end - begin; }
};

// extra starts at the first '?' or '#' after the authority and runs to the end of the URL, so
// query and fragment stay together.
struct UrlParts {
  Range scheme, user, password, host, port, path, extra;
  bool hasAuthority = false;
};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Splits a URL into its parts; returns 0 or the WinInet error of a malformed URL.
DWORD Split(const std::string& url, UrlParts* parts) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
  for (size_t i = 0; i < colon; ++i)
    if (!IsSchemeChar(url[i])) return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
  parts->scheme = {0, colon, true};
  size_t pos = colon + 1;
  // Without "//" there is no host, user or port: in "mailto:a@b" all that follows the colon is
  // path.
  if (url.compare(pos, 2, "//") == 0) {
    parts->hasAuthority = true;
    size_t authBegin = pos + 2;
    // Ending the authority first keeps an '@' or ':' in the path or query from being read as user
    // information or a port.
    size_t authEnd = url.find_first_of("/?#", authBegin);
    if (authEnd == std::string::npos) authEnd = url.size();
    size_t hostBegin = authBegin;
    // The last '@' counts and, below, the first colon, so a password may hold both characters:
    // "u:p@q@h" gives password "p@q" and host "h". The range test after this also covers an empty
    // authority, where the search starts before authBegin.
    size_t at = url.rfind('@', authEnd - 1);
    if (at != std::string::npos && at >= authBegin && at < authEnd) {
      size_t userColon = url.find(':', authBegin);
      if (userColon != std::string::npos && userColon < at) {
        parts->user = {authBegin, userColon, true};
        parts->password = {userColon + 1, at, true};
      } else {
        parts->user = {authBegin, at, true};
      }
      hostBegin = at + 1;
    }
    size_t hostEnd = authEnd;
    size_t portColon = std::string::npos;
    // Colons inside brackets belong to the address, so a port may start only right after the ']'.
    // The brackets stay part of the host range.
    if (hostBegin < authEnd && url[hostBegin] == '[') {
      size_t close = url.find(']', hostBegin);
      if (close == std::string::npos || close >= authEnd) return ERROR_INTERNET_INVALID_URL;
      if (close + 1 < authEnd) {
        if (url[close + 1] != ':') return ERROR_INTERNET_INVALID_URL;
        portColon = close + 1;
      }
    } else {
      size_t c = url.find(':', hostBegin);
      if (c != std::string::npos && c < authEnd) portColon = c;
    }
    if (portColon != std::string::npos) {
      hostEnd = portColon;
      parts->port = {portColon + 1, authEnd, true};
      // A colon with no digits is malformed. Five digits at most, checked one by one, also mean
      // that std::stoul can neither throw nor overflow; 70000 passes both tests and is refused by
      // the value check.
      if (parts->port.size() == 0 || parts->port.size() > 5) return ERROR_INTERNET_INVALID_URL;
      for (size_t i = parts->port.begin; i < parts->port.end; ++i)
        if (url[i] < '0' || url[i] > '9') return ERROR_INTERNET_INVALID_URL;
      if (std::stoul(url.substr(parts->port.begin, parts->port.size())) > 65535) return ERROR_INTERNET_INVALID_URL;
    }
    parts->host = {hostBegin, hostEnd, true};
    pos = authEnd;
  }
  size_t extra = url.find_first_of("?#", pos);
  if (extra == std::string::npos) extra = url.size();
  parts->path = {pos, extra, true};
  parts->extra = {extra, url.size(), true};
  return ERROR_SUCCESS;
}

INTERNET_SCHEME SchemeOf(const std::string& name) {
  static const struct {
    const char* name;
    INTERNET_SCHEME scheme;
  } known[] = {{"ftp", INTERNET_SCHEME_FTP},   {"gopher", INTERNET_SCHEME_GOPHER}, {"http", INTERNET_SCHEME_HTTP},
               {"https", INTERNET_SCHEME_HTTPS}, {"file", INTERNET_SCHEME_FILE},   {"news", INTERNET_SCHEME_NEWS},
               {"mailto", INTERNET_SCHEME_MAILTO}};
  for (const auto& k : known)
    if (wininet_impl::SameName(name, k.name)) return k.scheme;
  return INTERNET_SCHEME_UNKNOWN;
}

// Used when a URL names no port; a scheme not listed here reports 0.
INTERNET_PORT DefaultPort(INTERNET_SCHEME scheme) {
  switch (scheme) {
    case INTERNET_SCHEME_HTTP: return INTERNET_DEFAULT_HTTP_PORT;
    case INTERNET_SCHEME_HTTPS: return INTERNET_DEFAULT_HTTPS_PORT;
    case INTERNET_SCHEME_FTP: return INTERNET_DEFAULT_FTP_PORT;
    case INTERNET_SCHEME_GOPHER: return 70;
    default: return 0;
  }
}

// The result of -1 is how Decode recognises a character that is no hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes pass unchanged: "%41%zz" gives "A%zz". The text is scanned once, so
// "%2541" becomes "%41" and is not decoded further.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// '%' is not in this set, so EscapeUrlText leaves existing escapes alone unless ICU_ENCODE_PERCENT
// is given.
bool IsUnsafe(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
         c == '{' || c == '|' || c == '}';
}

}  // namespace

// Works byte by byte, so a character of two UTF-8 bytes becomes two escapes, such as C3 A9 to
// "%C3%A9". ICU_ENCODE_SPACES_ONLY overrides the other tests, ICU_ENCODE_PERCENT included. Bytes
// are read as unsigned because the shift must give a table index from 0 to 15.
std::string wininet_impl::EscapeUrlText(const std::string& text, DWORD flags) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool encode = (flags & ICU_ENCODE_SPACES_ONLY) ? c == ' ' : (IsUnsafe(c) || ((flags & ICU_ENCODE_PERCENT) && c == '%'));
    if (encode) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Removes "." and ".." segments of a path.
std::string RemoveDotSegments(const std::string& path) {
  // Splitting at '/' turns a leading slash into an empty first segment, which joining turns back
  // into the slash. "/a/b/../c" collects "", "a" and "b", drops "b", adds "c" and gives "/a/c".
  std::string out;
  size_t pos = 0;
  bool leading = !path.empty() && path[0] == '/';
  std::vector<std::string> kept;
  // The bound includes the end of the text, so a trailing slash gives one last empty segment and
  // survives the joining.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (segment == ".") {
      // A dot segment at the end stands for a folder, and the empty segment keeps the closing
      // slash: "/a/." gives "/a/", and so does "/a/b/..".
      if (last) kept.emplace_back();
    } else if (segment == "..") {
      // The empty segment that stands for the root is not removed, so "/../a" gives "/a".
      if (!kept.empty() && !(kept.size() == 1 && kept[0].empty() && leading)) kept.pop_back();
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    pos = end + 1;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (leading && (out.empty() || out[0] != '/')) out.insert(out.begin(), '/');
  return out;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Hands one part back as InternetCrackUrl does: a pointer into the URL, a copy into the
// caller's buffer, or nothing when neither was asked for.
bool Deliver(const std::string& url, const char* original, const Range& range, bool decode, LPSTR* text,
             DWORD* length) {
  // A null pointer with length zero means the caller does not want this part.
  if (!*text && *length == 0) return true;
  // A null pointer with a nonzero length asks for a pointer into the caller's own URL. Such text
  // is neither decoded nor ended by a zero byte, so the caller must go by the length. It points
  // into original because url is a local copy of the exporting function.
  if (!*text) {
    *text = const_cast<LPSTR>(original + range.begin);
    *length = static_cast<DWORD>(range.size());
    return true;
  }
  std::string value = url.substr(range.begin, range.size());
  if (decode) value = Decode(value);
  // A failure reports the size needed with the terminator, a success the length without it: "abc"
  // with a length of 3 fails and reports 4, and with 4 it succeeds and reports 3. A missing part
  // is copied as an empty string.
  if (*length < value.size() + 1) {
    *length = static_cast<DWORD>(value.size() + 1);
    return false;
  }
  std::memcpy(*text, value.c_str(), value.size() + 1);
  *length = static_cast<DWORD>(value.size());
  return true;
}

}  // namespace

extern "C" {

// The order matters: decoding comes first so that "%2e%2e" is recognised as "..", and encoding
// last so that characters exposed by decoding are escaped again. Exceptions must not cross the C
// interface, so they end as an error code.
BOOL WINAPI InternetCanonicalizeUrlA(LPCSTR url, LPSTR buffer, LPDWORD bufferLength, DWORD flags) {
  try {
    if (!url || !bufferLength) return Fail(ERROR_INVALID_PARAMETER);
    std::string text = url;
    if (!(flags & ICU_BROWSER_MODE)) {
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    }
    UrlParts parts;
    if (Split(text, &parts)) return Fail(ERROR_INTERNET_INVALID_URL);
    // Scheme and authority are carried over as written; just the path and, outside browser mode,
    // the extra part are rewritten.
    std::string head = text.substr(0, parts.path.begin);
    std::string path = text.substr(parts.path.begin, parts.path.size());
    std::string extra = text.substr(parts.extra.begin, parts.extra.size());
    if (parts.hasAuthority && path.empty()) path = "/";
    if (flags & ICU_DECODE) {
      path = Decode(path);
      if (!(flags & ICU_BROWSER_MODE)) extra = Decode(extra);
    }
    if (!(flags & ICU_NO_META)) path = RemoveDotSegments(path);
    if (!(flags & ICU_NO_ENCODE)) {
      path = wininet_impl::EscapeUrlText(path, flags);
      if (!(flags & ICU_BROWSER_MODE)) extra = wininet_impl::EscapeUrlText(extra, flags);
    }
    std::string result = head + path + extra;
    DWORD need = static_cast<DWORD>(result.size() + 1);
    if (!buffer || *bufferLength < need) {
      *bufferLength = need;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, result.c_str(), need);
    *bufferLength = need - 1;
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL WINAPI InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSA components) {
  try {
    if (!url || !components || components->dwStructSize != sizeof(URL_COMPONENTSA))
      return Fail(ERROR_INVALID_PARAMETER);
    // A length of zero means the URL ends at its zero byte. Otherwise strnlen stops at whichever
    // comes first, so a length beyond the text does not read past its end.
    std::string text = urlLength ? std::string(url, strnlen(url, urlLength)) : std::string(url);
    UrlParts parts;
    if (DWORD error = Split(text, &parts)) return Fail(error);
    bool decode = (flags & (ICU_DECODE | ICU_ESCAPE)) != 0;
    INTERNET_SCHEME scheme = SchemeOf(text.substr(0, parts.scheme.size()));
    components->nScheme = scheme;
    // std::stoul cannot fail here, since Split has already limited the port to digits and 65535.
    components->nPort = parts.port.present
                            ? static_cast<INTERNET_PORT>(std::stoul(text.substr(parts.port.begin, parts.port.size())))
                            : DefaultPort(scheme);
    // Without a place for the extra information, the path keeps it.
    Range path = parts.path;
    // The two ranges adjoin, so moving the end is enough: for "/a?b" the path becomes the whole
    // "/a?b".
    if (!components->lpszExtraInfo && components->dwExtraInfoLength == 0) path.end = parts.extra.end;
    // The chain stops at the first part that does not fit. Just that part's length then tells the
    // size needed, and the parts after it are left untouched, so a caller may have to enlarge its
    // buffers more than once.
    bool ok = Deliver(text, url, parts.scheme, false, &components->lpszScheme, &components->dwSchemeLength) &&
              Deliver(text, url, parts.host, decode, &components->lpszHostName, &components->dwHostNameLength) &&
              Deliver(text, url, parts.user, decode, &components->lpszUserName, &components->dwUserNameLength) &&
              Deliver(text, url, parts.password, decode, &components->lpszPassword,
                      &components->dwPasswordLength) &&
              Deliver(text, url, path, decode, &components->lpszUrlPath, &components->dwUrlPathLength) &&
              Deliver(text, url, parts.extra, decode, &components->lpszExtraInfo, &components->dwExtraInfoLength);
    if (!ok) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL WINAPI InternetSetCookieA(LPCSTR url, LPCSTR cookieName, LPCSTR cookieData) {
  try {
    if (!url || !cookieData) return Fail(ERROR_INVALID_PARAMETER);
    std::string text = url;
    UrlParts parts;
    if (Split(text, &parts) || !parts.host.present || parts.host.size() == 0) return Fail(ERROR_INTERNET_INVALID_URL);
    std::string host = text.substr(parts.host.begin, parts.host.size());
    std::string path = text.substr(parts.path.begin, parts.path.size());
    if (path.empty()) path = "/";
    std::string data = cookieData;
    // Everything from the first ';' on is dropped, so attributes in the data have no effect: "a=b;
    // path=/x" keeps "a=b", and the path is taken from the URL.
    data = data.substr(0, data.find(';'));
    std::string name = cookieName ? cookieName : "";
    std::string value = data;
    // Without a name, the data must carry it. The split is at the first '=', so "a=b=c" gives the
    // name "a" and the value "b=c".
    if (name.empty()) {
      size_t eq = data.find('=');
      if (eq == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
      name = data.substr(0, eq);
      value = data.substr(eq + 1);
    }
    // A cookie set for an https URL is marked as sent over secure connections only. In the line
    // below, the first FALSE limits it to this exact host, and the expiry of 0 makes it a session
    // cookie.
    bool secure = SchemeOf(text.substr(0, parts.scheme.size())) == INTERNET_SCHEME_HTTPS;
    // One line of the Netscape cookie file format, handed to libcurl's shared jar.
    std::string line = host + "\tFALSE\t" + path + "\t" + (secure ? "TRUE" : "FALSE") + "\t0\t" + name + "\t" + value;
    wininet_impl::EnsureCurlInit();
    // This handle makes no transfer. It is just the way into the share handle, where the cookie
    // remains after the cleanup for requests that use the same share.
    CURL* easy = curl_easy_init();
    if (!easy) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    curl_easy_setopt(easy, CURLOPT_SHARE, wininet_impl::Share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    CURLcode result = curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    curl_easy_cleanup(easy);
    if (result != CURLE_OK) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // extern "C"
