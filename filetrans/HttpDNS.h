// The HTTP DNS resolver of the curl file transfers: asks a public HTTP DNS service over
// HTTPS for one host's address, keeps the last answer for its time to live and forgets it
// when a transfer over it failed. Lookups run on the transfers' own threads, never under
// the transmitter's lock; once no service answered, none is asked for a while.
#pragma once

#include <atomic>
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

  // How long, after a lookup that no service answered, lookups answer nothing at once.
  static constexpr uint64_t kUnansweredPauseMs = 300000;

  // The cached (or newly asked) address of the host in a URL or host text; empty for none,
  // and the caller then connects by the name. A lookup gives up, answering nothing, soon
  // after `stop` is set.
  std::string GetIpByHost(const char* host, const std::atomic<bool>* stop = nullptr);
  static std::string GetHostFromUrl(const char* text);
  // Forgets the cached pair when the text is its host or its address.
  void ClearHost(const char* text);
  // The address from one service URL, or empty; *answered says whether the service gave
  // an answer at all.
  std::string QueryHttpDNS(const std::string& url, const std::string& host, const Settings& settings,
                           const std::atomic<bool>* stop = nullptr, bool* answered = nullptr);
  // Lets the next lookup ask the services at once, as if none had failed to answer.
  void ForgetUnanswered();

  std::string CachedHost();
  std::string CachedAddress();

 private:
  CHttpDNS() = default;

  std::mutex m_lock;
  std::string m_host;
  std::string m_address;
  int64_t m_answerTime = 0;
  int32_t m_ttl = 0;
  uint64_t m_askAgainAt = 0;  // on the process clock; 0: the services answered lately
};

}  // namespace wirelane
