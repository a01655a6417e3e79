// Free functions that the messaging engine shares: addresses, the text forms that stanza
// builders and readers exchange with the server, time stamps, files for the photo upload
// and the folder-share profile, and the built-in signing salt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/wintypes.h"

struct NWOS_FontInfo;
struct NWOS_TosInfo;
struct NWOS_LocalTosInfo;
struct NWOS_ServerInfo;
struct NWOS_DNSInfo;
struct NWOS_ServiceInfo;
struct NWOS_ProxyInfo;
struct NWOS_FShareFolderInfoEx;
struct NWOS_FShareFolderEx;

namespace wirelane {

// Set by the exported close, cleared by the open; the folder scan and the profile builder
// stop as soon as they see it set.
extern std::atomic<int32_t> apiClosed;

// Addresses. Names are looked up with the process's bounded look-up (win32/namelookup.h):
// a name whose address does not come within the bound counts as one without an address.
// The bound of a name's look-up, unless the caller gives another.
inline constexpr std::chrono::milliseconds kNameLookupWait{5000};
void NWO_HostToIPText(const char* host, char* out, int size);
// The first IPv4 address of a host name as wide text; the output stays as it is when the
// name does not resolve. Nothing for a null or empty host or a null output.
void NWO_HostToIPW(const char16_t* host, char16_t* out, int32_t capacity);
// The same into a narrow output of 255 bytes.
void NWO_HostToIPA(char* out, const char16_t* host);
// Writes every IPv4 address of the host in turn into out (16 bytes), so the last stays.
// Once `abandoned` answers true the look-up gives up at once, as one that found nothing.
BYTE NWO_ResolveHostLast(const char* host, char* out, std::chrono::milliseconds bound = kNameLookupWait,
                         const std::function<bool()>& abandoned = {});
// 1 when an Ethernet, PPP, wireless or mobile adapter has an address, else 0.
int32_t IsIPAvailable();
// "tcp" 1, "http" 2, "https" 3, "ws" 4, ignoring case; 0 otherwise.
int32_t NWO_GetServerProtoType(const char* proto);
// The address of the server's host from the pairs, when one names the host (1; else 0 and
// the entry as it was).
BYTE NWO_FindIPInDNS(NWOS_ServerInfo* server, const NWOS_DNSInfo* dns, int32_t count);
// The address of the server's host: from the pairs when one names the host (1), else
// resolved as NWO_ResolveHostLast does (0, whether or not the resolution succeeded).
BYTE NWO_GetIPFromDNS(NWOS_ServerInfo* server, const NWOS_DNSInfo* dns, int32_t count,
                      std::chrono::milliseconds bound = kNameLookupWait, const std::function<bool()>& abandoned = {});
// The service's port, or the protocol's default (5222, 80, 443); 0 when unknown.
uint16_t NWO_GetServerInfoPort(const NWOS_ServiceInfo* service);

// Text forms.
// The "font" attribute of message bodies: "FN=..;EF=..;SZ=..;CO=..;RES=VUV" with escaped
// values and empty members left out. *out receives a new text (NWO_free).
void APF_Font_StructToUTF8(const NWOS_FontInfo* font, char** out);
// Reads the entries back; absent keys leave their members unchanged.
void APF_Font_UTF8ToStruct(const char* text, NWOS_FontInfo* font);
// The children of a notice's or file offer's "to" element; a new text (NWO_free) or null.
char* ELD_TosXml(const NWOS_TosInfo* tos);
std::string NWO_TosInfoXml(const NWOS_TosInfo& tos);
std::string NWO_LocalTosXml(const NWOS_LocalTosInfo& local);
std::string NWO_BuddyTosXml(const NWOS_TosInfo& tos);
// A new wide text (NWO_free) of a narrow text, or null.
WCHAR* NWO_mb_to_oschar(const char* text);
// "type='normal'" and friends for the send types 0 to 4; "" (logged) otherwise.
const char* FT_GetSendTypeName(BYTE type);
// "%Y%m%dT%H:%M:%S" of a UTC time into 128 bytes; 1, or 0 for a null output.
int NWO_FormatUTCStamp(int64_t time, char* out);
// "[%Y-%m-%d %H:%M:%S]: " of a UTC time into 128 characters; 1, or 0 for a null output.
int NWO_FormatLogStamp(int64_t time, WCHAR* out);

// Files.
// Reads a photo for the vCard upload: its image type (into 200 bytes) and its bytes in a
// new block (NWO_free). 0 read; 1 bad arguments; 4 the file cannot be opened.
int32_t NWO_ReadPhotoFile(const WCHAR* path, char* type, BYTE** data, int32_t* length);

// The MIME type registered for the path's extension, or "application/octet-stream"; copied
// into out (1024 characters) when given. Answers out.
WCHAR* NWO_GetContentTypeByExt(const WCHAR* path, WCHAR* out);

// Folder sharing: the tree under a folder (links are not followed, depth is bounded) and
// its profile texts, each a complete "<profile>" document of about 10 KiB at most
// (a single entry may make one larger).
uint32_t NWO_FShare_CountEntries(const WCHAR* path);
void NWO_FShare_ScanFolder(const WCHAR* path, NWOS_FShareFolderInfoEx* info);
void NWO_FShare_BuildProfileXml(const NWOS_FShareFolderInfoEx* info, std::vector<std::string>& chunks);
// The directories that enclose an entry of the tree, outermost first.
using FShareEnclosing = std::vector<const NWOS_FShareFolderEx*>;
void NWO_FShare_AppendEntryXml(const NWOS_FShareFolderEx* record, FShareEnclosing& enclosing,
                               std::string& parentText, std::vector<std::string>& chunks);
// "<profile>", the opening elements of the enclosing directories, text, their closings.
std::string NWO_FShare_WrapChunk(const FShareEnclosing& enclosing, const std::string& text);

// The built-in request-signing salt (36 characters), built once.
void NWO_BuildSignSalt();
const char* NWO_GetSignSalt();

}  // namespace wirelane
