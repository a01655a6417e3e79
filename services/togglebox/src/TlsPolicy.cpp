#include <curl/curl.h>

#include "ToggleboxData.h"
#include "win32/ini.h"
#include "win32/textconv.h"

namespace togglebox {

// Peers are verified against the system store plus the CA file that eimtest.ini may name;
// only [TLS] allow_insecure=1 there lets the checks go, for test servers.
void ApplyTlsPolicy(void* handle) {
  CURL* curl = static_cast<CURL*>(handle);
  const std::u16string ini = TestIniPath();
  WCHAR caFile[1024] = {};
  GetPrivateProfileStringW(u"TLS", u"ca_file", u"", caFile, 1024, ini.c_str());
  const bool insecure = GetPrivateProfileIntW(u"TLS", u"allow_insecure", 0, ini.c_str()) > 0;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  if (caFile[0]) {
    const std::string path = qv::Utf16ToUtf8(qv::WideView(caFile));
    curl_easy_setopt(curl, CURLOPT_CAINFO, path.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
}

}  // namespace togglebox
