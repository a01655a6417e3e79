// The server-address library: service URLs by name, the addresses remembered for domain
// names, and the switches for connecting by remembered address and for HTTP DNS.
//
// Everything is kept in memory. On first use it is filled from urlatlas.ini in the
// application folder (see docs/PLATFORM.md for the format); tests fill it through the
// C++ interface below instead.
//
// Calls that write into a caller's buffer take its capacity in characters and answer 0
// when the text was written whole, 1 otherwise (the buffer then holds the empty text when
// it has room for it); nothing is ever cut.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win32/wintypes.h"

// One configured URL of a service, 2560 bytes: the service name in the first 512 bytes,
// the URL as wide text from byte 512.
struct ADDRA_WebservoEntry {
  WCHAR name[256];
  WCHAR url[1024];
};
static_assert(sizeof(ADDRA_WebservoEntry) == 2560, "entries are 2560 bytes long");
static_assert(offsetof(ADDRA_WebservoEntry, url) == 512, "the URL starts at byte 512");

extern "C" {

// The entries of a service (names compare without regard to case) in a new block that
// the caller frees with PALA_FreeMemory. 0 with at least one entry; 1 with none (null
// block, count 0).
INT ADDRA_GetWebservoUrls(const WCHAR* name, ADDRA_WebservoEntry** entries, INT* count);
// The first URL of a service.
INT ADDRA_GetWebservoUrl(const WCHAR* name, WCHAR* out, INT chars);
// The first URLs of the services "mgt_site", "web_login", "web_login_xp" and "mail".
INT ADDRA_GetMgtSiteUrl(WCHAR* out, INT chars);
INT ADDRA_GetWebLoginUrl(WCHAR* out, INT chars);
INT ADDRA_GetWebLoginUrlForXP(WCHAR* out, INT chars);
INT ADDRA_GetMailUrl(WCHAR* out, INT chars);

// The address last remembered for a domain (compared without regard to case).
INT ADDRA_GetIPByDomain(const WCHAR* domain, WCHAR* out, INT chars);
// Remembers (host, address); an empty address forgets the host. 0 on success.
INT ADDRA_SetDnsHostIP(const WCHAR* host, const WCHAR* address);

void ADDRA_SetUseIPConnect(INT flag);
INT ADDRA_IsUseIPConnect();
void ADDRA_SetUseHttpDNS(BYTE flag);
INT ADDRA_IsUseHttpDNS();
// Non-zero once the configuration is in place.
INT ADDRA_IsReadly();

// The current time as the server sees it: the platform's wall clock corrected by the
// last stamp handed to KT_SetCurrentStamp. Milliseconds since 1970 and seconds.
LONGLONG KT_GetCurrentStamp();
LONGLONG KT_GetCurrentTime();
// A server stamp in milliseconds (a value below 10^11 is taken as seconds); values of 0
// or less change nothing.
void KT_SetCurrentStamp(LONGLONG stamp);

// Settings of eimtest.ini in the application folder: an integer key (the fallback when
// the file or key is missing) and a text key (the characters written, 0 when missing).
INT KT_GetIntegerConfig(const WCHAR* section, const WCHAR* key, INT fallback);
INT KT_GetConfigString(const WCHAR* section, const WCHAR* key, WCHAR* out, INT chars);
}

namespace urlatlas {

// Empties the store (no services, no addresses, switches off, ready) and stops the
// configuration file from being read on first use.
void Reset();
// Replaces the store with the content of an INI file; false (store unchanged) when the
// file cannot be read or parsed.
bool LoadFile(const std::string& path);
// LoadFile of urlatlas.ini in the application folder, as on first use.
bool LoadDefaultFile();
// Replaces the URLs of a service; false when the name or a URL is empty or too long for
// an entry.
bool SetServiceUrls(const std::u16string& name, const std::vector<std::u16string>& urls);
void SetReady(bool ready);
// Forgets the correction of the kit clock.
void ResetClock();

}  // namespace urlatlas
