#include "core/tcp/ConnectLocalIp.h"

#include "basewell/basewell.h"
#include "core/util/RefenceWrap.h"
#include "core/tcp/TcpClient.h"
#include "core/util/NetworkUtil.h"
#include "records/NWOS.h"

namespace wirelane {

void GetConnectLocalIp(uint16_t port, const WCHAR* host, char* out, int32_t size, const NWOS_ProxyInfo* proxy) {
  if (!host || !*host || !out || size <= 0) return;
  auto client = CRefPtr<CTcpClient>::Adopt(CTcpClient::Create("GetConnectLocalIp"));
  if (!client) return;
  // A machine with a public address may reach the server without the proxy (the platform
  // call answers 0 then); the address seen on that direct route is the one peers can use.
  bool connected = false;
  if (proxy && proxy->nProxyType != 0 && PALA_IsOnPublicNetwork() == 0) connected = client->Connect(host, port, nullptr) == 1;
  if (!connected) connected = client->Connect(host, port, proxy) == 1;
  if (connected) client->GetLocalIp(out, size);
  client->Close(true);
}

}  // namespace wirelane
