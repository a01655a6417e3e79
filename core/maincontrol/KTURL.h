// A URL split into host, path, port and scheme as WinInet cracks it after canonicalising it.
#pragma once

#include <cstdint>

#include "core/kit/KTString.h"

namespace wirelane {

// Scheme codes of CKTURL.
enum KTURLScheme : int32_t {
  KTURL_OTHER = 0,
  KTURL_HTTPS = 1,
  KTURL_HTTP = 2,
  KTURL_FTP = 3,
  KTURL_GOPHER = 4,
  KTURL_FILE = 5,
  KTURL_NEWS = 6,
  KTURL_MAILTO = 7,
};

class CKTURL {
 public:
  CKTURL() = default;
  virtual ~CKTURL() = default;

  // Splits the URL into the members; an empty URL or one WinInet refuses changes nothing.
  void SetURL(const char* url);

  CKTStringA host;
  CKTStringA path;
  uint16_t port = 0;
  int32_t scheme = KTURL_OTHER;
};

}  // namespace wirelane
