// How every TLS client of the process checks its peers. Peers are always verified
// (certificate chain and host name) against the system store plus an optional CA file;
// only an explicit setting lets a caller's request to skip the checks take effect, for
// test servers. The WinInet stand-in, the libcurl requests and the socket clients all
// ask this one place.
//
// The policy is read once from the application folder's eimtest.ini:
//   [TLS]
//   ca_file=<path of a PEM file of further trusted authorities>
//   allow_insecure=1   ; honour callers that ask to ignore certificate errors
#pragma once

#include <curl/curl.h>

#include <string>

namespace qv::tls {

struct Policy {
  std::string caFile;
  bool allowInsecure = false;
};

Policy CurrentPolicy();
// Replaces the policy for the whole process (tests, the host program).
void SetPolicy(const Policy& policy);
// Forgets the set or read policy; the next use reads eimtest.ini again.
void ReloadPolicy();

// Sets libcurl's peer and host verification and trust store on an easy handle. The
// caller's wish to skip the chain or the host-name check is honoured only when the
// policy allows insecure peers.
void ApplyToCurl(CURL* easy, bool skipPeerCheck, bool skipHostCheck);

}  // namespace qv::tls
