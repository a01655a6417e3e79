// Free functions that the messaging engine shares: addresses, the text forms that stanza
// builders and readers exchange with the server, time stamps, files for the photo upload
// and the folder-share profile, and the built-in signing salt.
#pragma once

#include <atomic>
#include <cstdint>

#include "win32/wintypes.h"

namespace wirelane {

// Set by the exported close, cleared by the open; the folder scan and the profile builder
// stop as soon as they see it set.
extern std::atomic<int32_t> apiClosed;

// Addresses.
void NWO_HostToIPText(const char* host, char* out, int size);
// Writes every IPv4 address of the host in turn into out (16 bytes), so the last stays.
BYTE NWO_ResolveHostLast(const char* host, char* out);
// "tcp" 1, "http" 2, "https" 3, "ws" 4, ignoring case; 0 otherwise.
int32_t NWO_GetServerProtoType(const char* proto);

// Text forms.
// "type='normal'" and friends for the send types 0 to 4; "" (logged) otherwise.
const char* FT_GetSendTypeName(BYTE type);
// "%Y%m%dT%H:%M:%S" of a UTC time into 128 bytes; 1, or 0 for a null output.
int NWO_FormatUTCStamp(int64_t time, char* out);
// "[%Y-%m-%d %H:%M:%S]: " of a UTC time into 128 characters; 1, or 0 for a null output.
int NWO_FormatLogStamp(int64_t time, WCHAR* out);

// The built-in request-signing salt (36 characters), built once.
void NWO_BuildSignSalt();
const char* NWO_GetSignSalt();

}  // namespace wirelane
