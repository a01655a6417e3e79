// The HTTP DNS resolver of the curl file transfers: asks a public HTTP DNS service over
// HTTPS for one host's address, keeps the last answer for its time to live and forgets it
// when a transfer over it failed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wirelane {

class CHttpDNS {
 public:
  struct Server {
    std::string name;      // the service's host name, asked of the address library first
    std::string fallback;  // the fixed address used when the library knows none
  };
  // Where and how long the lookups ask: eimtest.ini [FT] `httpdns_servers` ("name=address"
  // entries, comma-separated, asked in order), `httpdns_host` (the name the Host header
  // carries), `httpdns_connect_timeout` (milliseconds) and `httpdns_timeout` (seconds, the
  // whole query), each with the deployment's values as defaults.
  struct Settings {
    std::vector<Server> servers;
    std::string serviceHost;
    int32_t connectTimeoutMs = 0;
    int32_t timeoutSeconds = 0;
  };
  static Settings ReadSettings();

  static CHttpDNS& GetInstance();
  virtual ~CHttpDNS() = default;

  // The cached (or newly asked) address of the host in a URL or host text; empty for none,
  // and the caller then connects by the name.
  std::string GetIpByHost(const char* host);
  static std::string GetHostFromUrl(const char* text);
  // Forgets the cached pair when the text is its host or its address.
  void ClearHost(const char* text);
  // The address from one service URL, or empty.
  std::string QueryHttpDNS(const std::string& url, const std::string& host, const Settings& settings);

  std::string CachedHost();
  std::string CachedAddress();

 private:
  CHttpDNS() = default;

  std::mutex m_lock;
  std::string m_host;
  std::string m_address;
  int64_t m_answerTime = 0;
  int32_t m_ttl = 0;
};

}  // namespace wirelane
