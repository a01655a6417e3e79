// Mediabridge: the peer media connector the main client loads. It carries the data of
// one-to-one and conference media sessions over UDP and TCP channels; the signalling goes
// through Wirelane's media operations, whose callbacks the client forwards to
// CFCA_ProcMediaOperate.
#pragma once

#include <cstdint>

#include "records/NWOS.h"
#include "win32/wintypes.h"

#ifndef MEDIABRIDGE_API
#define MEDIABRIDGE_API
#endif

// Result codes of the media events.
#define MEDIA_ERROR_CANCEL 310
#define MEDIA_ERROR_CONNECT_FAILED 316
#define MEDIA_ERROR_CONNECT_ERROR 317
#define MEDIA_ERROR_KEEPALIVE_TIMEOUT 318
#define FT_ERROR_UNKNOWN 0x7fffffff

// Channel types; lower numbers rank higher.
enum MEDIA_CHANNEL_TYPE : int32_t {
  MEDIA_CHANNEL_RAW_UDP = 1,
  MEDIA_CHANNEL_TCP = 2,
  MEDIA_CHANNEL_ICE_TCP = 3,
  MEDIA_CHANNEL_ICE_LOCAL = 4,
  MEDIA_CHANNEL_ICE_TRAVERSAL = 5,
  MEDIA_CHANNEL_ICE_RELAY_TCP = 6,
  MEDIA_CHANNEL_ICE_RELAY_UDP = 7,
  MEDIA_CHANNEL_ICE_RELAY_HTTP = 8,
};

// Events to the client: (result, event, data, user).
typedef void (*MediabridgeCallback)(int32_t result, int32_t event, void* data, void* user);

// A packet that arrived (data of event 6); the packet includes its header and lives only
// for the duration of the call.
struct MediaDataEvent {
  int32_t nChannelType;
  int32_t nPacketType;
  int32_t nLength;
  const uint8_t* pData;
};

// The traversal server a connection gathers its translated address from.
struct MediaConnectConfig {
  char szServer[20];
  uint16_t wPort;
};

// The one-to-one connection. Slots: AddRef, Release, then the operations in this order.
struct IP2PConnect {
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  virtual int32_t Init(const MediaConnectConfig* config, MediabridgeCallback callback, void* user) = 0;
  virtual int32_t Start(const WCHAR* ownJid) = 0;
  virtual int32_t Answer(const WCHAR* ownJid, const NWOS_Media_StartSessionInfo* start) = 0;
  virtual int32_t Accept() = 0;
  virtual int32_t Terminate(int32_t reason, const WCHAR* text) = 0;
  virtual int32_t OpenRelay() = 0;
  virtual int32_t CloseChannel(int32_t type) = 0;
  virtual int32_t Send(const void* data, int32_t length, int32_t flags) = 0;
  virtual int32_t Close() = 0;

 protected:
  ~IP2PConnect() = default;
};

// The conference connection adds the invitation.
struct IMediabridge : IP2PConnect {
  virtual int32_t InviteMembers(const NWOS_Media_InviteUsers* members) = 0;

 protected:
  ~IMediabridge() = default;
};

extern "C" {
MEDIABRIDGE_API void MODA_Init();
MEDIABRIDGE_API void MODA_Release();
MEDIABRIDGE_API int32_t MODA_IsCanFree();
MEDIABRIDGE_API int32_t CFCA_SetProxyInfo(const NWOS_ProxyInfo* proxy, const NWOS_AuthInfo* auth);
MEDIABRIDGE_API int32_t CFCA_CreateConnect(IP2PConnect** out, const NWOS_Media_SessionInfo* session,
                                           const WCHAR* peerJid, const WCHAR* peerResource);
MEDIABRIDGE_API int32_t CFCA_CreateMediabridge(IMediabridge** out, const NWOS_Media_SessionInfo* session);
MEDIABRIDGE_API int32_t CFCA_ProcMediaOperate(const NWOS_CallbackInfo* info);
MEDIABRIDGE_API int32_t CFCA_CloseAllService();
MEDIABRIDGE_API int32_t CFCA_ContactOffline(const WCHAR* jid);
}
