/*
 * One mutex covers attempts and Close alike. It is held through the whole connect, so a Close
 * called meanwhile waits until the attempt is over, and a second attempt starts only after the
 * first has its result.
 */
#include "core/tcp/TestConnection.h"

#include "core/tcp/TcpClient.h"

namespace wirelane {

CTestConnection& CTestConnection::Instance() {
  static CTestConnection instance;
  return instance;
}

CTestConnection::~CTestConnection() { ReleaseClient(); }

void CTestConnection::ReleaseClient() {
  if (m_client) m_client->Release();
  m_client = nullptr;
}

int32_t CTestConnection::Run(const NWOS_ServerInfo* server, const NWOS_ProxyInfo* proxy) {
  CTestConnection& tester = Instance();
  std::lock_guard<std::mutex> lock(tester.m_lock);
  // The previous client goes even when `server` is null.
  tester.ReleaseClient();
  if (!server) return 0;
  tester.m_client = CTcpClient::Create("CTestConnection");
  if (!tester.m_client) return 0;
  return tester.m_client->Connect(server->szHost, server->wPort, proxy);
}

void CTestConnection::Close() {
  CTestConnection& tester = Instance();
  std::lock_guard<std::mutex> lock(tester.m_lock);
  tester.ReleaseClient();
}

}  // namespace wirelane
