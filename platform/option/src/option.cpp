/*
 * Holds one process-wide set of proxy settings and copies it into fixed-size records for C
 * callers. Writers replace the whole set and readers take a whole copy, both under one mutex, so a
 * reader never sees a mix of two updates. The exported functions fill the caller's memory from
 * such a copy, with the lock already released.
 */
#include "option/option.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace option {
namespace {

std::mutex g_mutex;
ProxySettings g_settings;

// Copies a text into a fixed field, cut to fit and always terminated.
template <size_t N>
void CopyField(WCHAR (&field)[N], const std::u16string& text) {
  // With N = 20, a text of 25 units keeps its first 19 and the fill zeroes the last; a text of 5
  // gets 15 zeros, so no earlier content stays behind it.
  const size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  std::fill(field + n, field + N, u'\0');
}

}  // namespace

void SetProxy(const ProxySettings& settings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = settings;
}

void ClearProxy() { SetProxy(ProxySettings{}); }

ProxySettings CurrentProxy() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}

}  // namespace option

extern "C" {

int OPNA_GetProxyInfo(void* proxyRecord, void* credentialRecord) {
  auto* proxy = static_cast<OPNA_ProxyInfo*>(proxyRecord);
  auto* credentials = static_cast<OPNA_AuthInfo*>(credentialRecord);
  if (!proxy && !credentials) return -1;
  // One copy serves both records, so their user and password agree even if SetProxy runs
  // meanwhile.
  const option::ProxySettings settings = option::CurrentProxy();
  if (proxy) {
    proxy->nSetting = 0;
    proxy->nProxyType = settings.type;
    option::CopyField(proxy->szHost, settings.host);
    option::CopyField(proxy->szAddress, settings.address);
    proxy->nPort = settings.port;
    proxy->nAuth = settings.needsAuth ? 1 : 0;
    option::CopyField(proxy->szUser, settings.user);
    option::CopyField(proxy->szPassword, settings.password);
  }
  if (credentials) {
    option::CopyField(credentials->szUser, settings.user);
    option::CopyField(credentials->szPassword, settings.password);
  }
  return 0;
}

int OPNA_GetConfig(int item, void* block) {
  if (!block || item != option::kProxyCredentials) return -1;
  const option::ProxySettings settings = option::CurrentProxy();
  auto* out = static_cast<OPNA_ProxyCredentialBlock*>(block);
  // The host stands in only when no address is set.
  option::CopyField(out->szServer, settings.address.empty() ? settings.host : settings.address);
  option::CopyField(out->szUser, settings.user);
  option::CopyField(out->szPassword, settings.password);
  return 0;
}

}  // extern "C"
