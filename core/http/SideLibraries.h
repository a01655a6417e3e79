// Libraries bound by file and export name at run time, so that the messaging library loads
// and works when they are absent: Option (proxy settings) and Cratepack (decompression) are
// loaded for each call and freed again, Metrix (usage statistics) is loaded once and kept.
// A missing library or export gives -1 and nothing else.
#pragma once

#include <cstdint>

#include "records/NWOS.h"
#include "win32/wintypes.h"

namespace wirelane {

// OPNA_GetProxyInfo of "Option.dll" with the caller's zeroed records.
int32_t NWO_OptionGetProxyInfo(NWOS_ProxyInfo* proxy, NWOS_AuthInfo* auth);
// OPNA_GetConfig of "Option.dll": fills the caller's block of a configuration item (1004:
// the proxy credentials, 772 bytes).
int32_t NWO_OptionGetConfig(int32_t item, void* block);
// ZIPA_UncompressBuffer of "Cratepack.dll": 0 done, 2 destination too small (the produced
// length comes back through destinationLength), anything else failure.
int32_t NWO_ZipUncompressBuffer(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                int32_t* destinationLength);
int32_t NWO_MetrixIQResponseTimeout(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                                    int32_t elapsedMs);
int32_t NWO_MetrixConnectTypeInfo(int32_t connectType, int32_t setConnectType);
// Always -1: the statistics library has no such export.
int32_t NWO_MetrixRunLogRqTime(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                               int64_t elapsedMs);
// The process-wide "Metrix.dll" handle: loaded on first use and kept; null while loading
// fails, and every call tries again.
HMODULE NWO_MetrixModule();

}  // namespace wirelane

// Exported; takes nothing and does nothing.
extern "C" WIRELANE_API void WINAPI NWOA_RunTest();
