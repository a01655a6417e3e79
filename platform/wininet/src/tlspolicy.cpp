#include "wininet/tlspolicy.h"

#include <mutex>
#include <optional>

#include "win32/ini.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace qv::tls {

namespace {

// The system's own trust store; a policy's CA file is trusted in addition to it.
constexpr const char* kSystemCaFolder = "/etc/ssl/certs";

struct SharedPolicy {
  std::mutex lock;
  std::optional<Policy> policy;
};

// Never destroyed: a request of a library that its close left running may still read the
// policy while the process's exit runs its destructors.
SharedPolicy& Shared() {
  static SharedPolicy* shared = new SharedPolicy;
  return *shared;
}

Policy ReadSettings() {
  std::u16string file = qv::Utf8ToUtf16(qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini"));
  Policy read;
  WCHAR caFile[1024] = {};
  GetPrivateProfileStringW(u"TLS", u"ca_file", u"", caFile, 1024, file.c_str());
  read.caFile = qv::Utf16ToUtf8(qv::WideView(caFile));
  read.allowInsecure = GetPrivateProfileIntW(u"TLS", u"allow_insecure", 0, file.c_str()) > 0;
  return read;
}

}  // namespace

Policy CurrentPolicy() {
  SharedPolicy& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.lock);
  if (!shared.policy) shared.policy = ReadSettings();
  return *shared.policy;
}

void SetPolicy(const Policy& value) {
  SharedPolicy& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.lock);
  shared.policy = value;
}

void ReloadPolicy() {
  SharedPolicy& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.lock);
  shared.policy.reset();
}

void ApplyToCurl(CURL* easy, bool skipPeerCheck, bool skipHostCheck) {
  Policy current = CurrentPolicy();
  bool relaxPeer = current.allowInsecure && skipPeerCheck;
  bool relaxHost = current.allowInsecure && skipHostCheck;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, relaxPeer ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, relaxHost ? 0L : 2L);
  // The system's authorities are looked up by subject hash in their folder when a peer is
  // checked, as the TCP transport's context does. libcurl's default bundle file would be
  // parsed whole into every connection's store: some 20 ms and 0.9 MB for each, held as long
  // as a kept connection lives.
  curl_easy_setopt(easy, CURLOPT_CAINFO, current.caFile.empty() ? nullptr : current.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, kSystemCaFolder);
}

}  // namespace qv::tls
