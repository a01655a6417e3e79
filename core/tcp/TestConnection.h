// The process-wide connection tester: one TCP connection attempt to a server, kept until
// the next attempt or Close.
#pragma once

#include <cstdint>
#include <mutex>

#include "records/NWOS.h"

namespace wirelane {

class CTcpClient;

class CTestConnection {
 public:
  // 1 when a connection to the server's host and port could be made, 0 when not.
  static int32_t Run(const NWOS_ServerInfo* server, const NWOS_ProxyInfo* proxy);
  // Releases the client of the last attempt.
  static void Close();

  virtual ~CTestConnection();

 private:
  CTestConnection() = default;
  static CTestConnection& Instance();
  void ReleaseClient();

  std::mutex m_lock;
  CTcpClient* m_client = nullptr;
};

}  // namespace wirelane
