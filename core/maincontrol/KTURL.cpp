/*
 * Splits a URL text into the host, path, port and scheme of CKTURL. WinInet canonicalises the
 * text, then cracks the result into local buffers, and its scheme number is mapped to the class's
 * own codes. The fields are written after both calls have succeeded, so a refused URL cannot leave
 * a mix of old and new parts.
 */
#include "core/maincontrol/KTURL.h"

#include <vector>

#include "core/util/NetLog.h"
#include "win32/error.h"
#include "win32/module.h"
#include "wininet/wininet.h"

namespace wirelane {

namespace {

int32_t SchemeCode(INTERNET_SCHEME scheme) {
  switch (scheme) {
    case INTERNET_SCHEME_FTP: return KTURL_FTP;
    case INTERNET_SCHEME_GOPHER: return KTURL_GOPHER;
    case INTERNET_SCHEME_HTTP: return KTURL_HTTP;
    case INTERNET_SCHEME_HTTPS: return KTURL_HTTPS;
    case INTERNET_SCHEME_FILE: return KTURL_FILE;
    case INTERNET_SCHEME_NEWS: return KTURL_NEWS;
    case INTERNET_SCHEME_MAILTO: return KTURL_MAILTO;
    default: return KTURL_OTHER;
  }
}

}  // namespace

void CKTURL::SetURL(const char* url) {
  if (!url || !*url) {
    NET_LOG_AS("CKTURL::SetURL", "unkown_error", "the url is empty");
    return;
  }
  std::vector<char> canonical(INTERNET_MAX_URL_LENGTH);
  DWORD length = static_cast<DWORD>(canonical.size());
  if (!InternetCanonicalizeUrlA(url, canonical.data(), &length, ICU_BROWSER_MODE)) {
    // Only a short buffer is worth a second try; WinInet has then put the needed size in length,
    // and the buffer is enlarged to that plus one.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
    canonical.assign(static_cast<size_t>(length) + 1, 0);
    length = static_cast<DWORD>(canonical.size());
    if (!InternetCanonicalizeUrlA(url, canonical.data(), &length, ICU_BROWSER_MODE)) return;
  }

  std::vector<char> hostBuffer(INTERNET_MAX_URL_LENGTH);
  std::vector<char> pathBuffer(INTERNET_MAX_URL_LENGTH);
  // Zeroed so that WinInet returns no text for components without a buffer here, such as the user
  // name.
  URL_COMPONENTSA parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = hostBuffer.data();
  parts.dwHostNameLength = static_cast<DWORD>(hostBuffer.size());
  parts.lpszUrlPath = pathBuffer.data();
  parts.dwUrlPathLength = static_cast<DWORD>(pathBuffer.size());
  if (!InternetCrackUrlA(canonical.data(), 0, 0, &parts)) return;
  host.assign(hostBuffer.data());
  path.assign(pathBuffer.data());
  port = parts.nPort;
  scheme = SchemeCode(parts.nScheme);
}

}  // namespace wirelane
