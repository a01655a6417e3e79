// The common helpers of the platform: text conversion, JIDs, times, Base64 and digests,
// addresses and proxy, URLs, facts about the machine, files, the libcurl share object and
// the thread pools.
//
// Conventions that hold for every call here:
// - Narrow text is UTF-8 (the narrow code page of this platform is UTF-8).
// - An allocating call stores a new block through its out pointer, allocated by the
//   tracked heap under the module "Basewell"; the caller frees it with PALA_FreeMemory
//   (or PALA_FreeMemory2). On failure the out pointer is set to null.
// - A call that writes into a caller's buffer takes the buffer's capacity (characters for
//   wide buffers, bytes for narrow ones). The text is cut at the capacity, on a character
//   boundary, and always NUL-terminated when the capacity is at least 1. Such calls answer
//   kOk (0) when the whole text fitted, kCut (2) when it was cut and kFailed (1) when there
//   was nothing to write (bad arguments, nothing found); a failed call leaves an empty
//   text in the buffer. Addresses are never cut: one that does not fit fails.
// - Invalid UTF-8 or unpaired surrogates become U+FFFD; nothing reads past a terminator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "basewell/buffers.h"
#include "win32/wintypes.h"

// Reference-counted interfaces of the thread pool. Slot order: AddRef, Release, destructor.
struct IBase {
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;

 protected:
  virtual ~IBase() = default;
};

// A unit of work for a pool. The pool takes its own reference when it accepts a task,
// calls Run on one of its threads and releases its reference afterwards. A task that is
// still queued when its pool stops is released without running.
struct ITask : IBase {
  virtual INT GetState() = 0;
  virtual void SetState(INT state) = 0;
  virtual void Run() = 0;
};

struct IThreadPool : IBase {
  // Queues a task: urgent 0 at the end, non-zero at the front. Answers non-zero when the
  // pool took the task, 0 for a null task or a stopping pool.
  virtual BOOL AddTask(ITask* task, INT urgent) = 0;
};

extern "C" {

// ---- Text conversion ----
// The allocating encoders and decoders below answer non-zero on success.
// New UTF-8 text with &, <, >, " and ' escaped; characters that XML cannot carry are left
// out. A null text fails; an empty text gives an empty text.
BOOL PALA_TextEncode2(const WCHAR* text, char** out);
// New UTF-8 text without escaping.
BOOL PALA_Utf8Encode(const WCHAR* text, char** out);
// New wide text of a UTF-8 text. Mode 0 converts exactly; mode 1 also resolves the XML
// character and entity references left in the text.
BOOL PALA_TextDecodeW1(const char* utf8, WCHAR** out, INT mode);
// The narrow form of PALA_TextDecodeW1 (the result is UTF-8 again).
BOOL PALA_TextDecode1(const char* utf8, char** out, INT mode);

// The calls below answer 0 on success and non-zero on failure.
// New XML-escaped copy of a narrow text.
INT PALA_TextEncode1(const char* text, char** out);
// New copy of a narrow text with its XML character and entity references resolved.
INT PALA_StringDecode(const char* text, char** out);
// Wide text into a narrow buffer of `bytes` bytes, without escaping.
INT PALA_WC2MB(const WCHAR* text, char* out, INT bytes);
// New narrow text of a wide text, without escaping.
INT PALA_WC2MBEx(const WCHAR* text, char** out);
// Narrow text into a wide buffer of `chars` characters (output first).
INT PALA_MB2WC(WCHAR* out, const char* text, INT chars);
// New wide text of a narrow text; null for a null text or a failed allocation.
WCHAR* PALA_MB2WCEx(const char* text);

// ---- JIDs ---- (0 success, kCut when cut, kFailed otherwise)
// The bare JID: the text before the first '/' (the whole text when there is none).
INT PALA_StripJid1(const char* jid, char* out, INT bytes);
INT PALA_StripJidW1(const char* jid, WCHAR* out, INT chars);
INT PALA_StripJidW2(const WCHAR* jid, WCHAR* out, INT chars);
// The resource: the text after the first '/' (empty, and kFailed, when there is none).
INT PALA_StripLoginResourceW(const char* jid, WCHAR* out, INT chars);

// ---- Times ----
// Unix time in seconds of an ISO 8601 stamp ("2024-03-01T12:00:00Z", "+08:00", "+0800",
// fractions, the basic form "20240301T12:00:00"; no zone means UTC). 0 on success; on
// failure *out is 0.
INT PALA_IsoToUnixTime(const char* stamp, LONGLONG* out);
INT PALA_IsoToUnixTimeW(const WCHAR* stamp, LONGLONG* out);
// Offset of local time from UTC in seconds (local = UTC + offset).
LONG PALA_GetTimeZone();
// Monotonic microseconds (the platform clock; with a virtual clock, its milliseconds
// times 1000).
LONGLONG PALA_GetMicroSec();

// ---- Base64 and digests ---- (0 success)
// RFC 4648 Base64 of `length` bytes as a new narrow text.
INT PALA_Base64Encode1(const BYTE* data, INT length, char** out);
// The bytes of a Base64 text (white space ignored, padding optional) in a new block with
// their count. Text that is not Base64, or that decodes to nothing, fails.
INT PALA_Base64Decode1(const char* text, INT* length, BYTE** out);
// Lower-case hexadecimal SHA-1 of a text's bytes, as a new narrow text.
INT PALA_Sha1(const char* text, char** digest);
// The same over the UTF-8 form of a wide text.
INT PALA_Sha1W(const WCHAR* text, char** digest);
// Lower-case hexadecimal MD5 of a file's content into a wide buffer; empty on failure.
INT PALA_GetMD5ByFilePathW2(const WCHAR* path, WCHAR* out, INT chars);

// ---- Addresses and proxy ----
// 0: a dotted IPv4 address; 2: a domain name; 3: an IPv6 address; 1: anything else.
INT PALA_CheckIPAddr(const char* text);
INT PALA_CheckIPAddrW(const WCHAR* text);
// The four numbers of a dotted IPv4 address; 0 on success.
INT PALA_IPStr2Int(const WCHAR* text, INT numbers[4]);
// The first IPv4 address of a host (an address text is answered as it is); empty output
// and kFailed when it has none.
INT PALA_GetIPByHost(const char* host, char* out, INT bytes);
INT PALA_GetIPByHostW(const WCHAR* host, WCHAR* out, INT chars);
// The first IPv4 address of the machine's adapters other than loopback.
INT PALA_GetLocalIpW(WCHAR* out, INT chars);
// The hardware address of the first adapter that has one, as "AA-BB-CC-DD-EE-FF".
INT PALA_GetAdapterMac(WCHAR* out, INT chars);
// 0 when the machine holds a public IPv4 address, 1 otherwise.
INT PALA_IsOnPublicNetwork();
// The system proxy (the environment's http_proxy): host, port and whether one is set.
INT PALA_GetIEProxyInfo(WCHAR* host, INT chars, INT* port, BOOL* enabled);

// ---- URLs ----
// Scheme numbers: 1 ftp, 3 http, 4 https, 5 file, -1 any other scheme, 0 none.
INT PALA_GetURLTypeW(const WCHAR* url);
INT PALA_GetURLTypeA(const char* url);
// Splits a URL into scheme number, host, path with its query (at least "/") and port (the
// scheme's default when none is written). 0 on success; a URL without a scheme or host,
// or a part that does not fit its buffer, fails.
INT PALA_ParseURLW(const WCHAR* url, INT* scheme, WCHAR* host, INT hostChars, WCHAR* path, INT pathChars,
                   WORD* port);
INT PALA_ParseURLA(const char* url, INT* scheme, char* host, INT hostBytes, char* path, INT pathBytes,
                   WORD* port);
// New wide text in which every UTF-8 byte other than A-Z a-z 0-9 - . _ ~ is written %XX.
INT PALA_EncodeUrlHeader2(const WCHAR* text, WCHAR** out);
// New wide text in which the characters of `reserved`, control characters and every
// non-ASCII character are written as %XX of their UTF-8 bytes; the rest stays.
INT PALA_EncodeUrlHeader3(const WCHAR* text, const WCHAR* reserved, WCHAR** out);
// Compares dotted version texts number by number (missing parts count as 0): negative,
// 0 or positive.
INT PALA_VersionCompare(const WCHAR* left, const WCHAR* right);

// ---- The machine and the application ----
// The application folder without a trailing separator; a path that does not fit fails.
INT PALA_GetAppDir(WCHAR* out, INT chars);
// eimtest.ini in the application folder.
INT PALA_GetConfigFilePath(WCHAR* out, INT chars);
INT PALA_GetAppVersion(WCHAR* out, INT chars);
INT PALA_GetUpgradeFileVersion(WCHAR* out, INT chars);
INT PALA_GetOSVersion(char* out, INT bytes);
INT PALA_GetOSVersionW(WCHAR* out, INT chars);
INT PALA_GetOSLang(char* out, INT bytes);              // such as "en-US"
INT PALA_GetRegion(char* region, INT regionBytes, char* charset, INT charsetBytes);
INT PALA_GetDeviceId(char* out, INT bytes);            // 32 lower-case hex digits
INT PALA_GetSysID(char* out, INT bytes);               // the same id as PALA_GetDeviceId
INT PALA_CreateGUID(char* out, INT bytes);             // "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX"
// The MIME type of a picture file by its first bytes ("image/png", "image/jpeg", ...).
INT PALA_GetImageType(const WCHAR* path, WCHAR* out, INT chars);

// ---- Files ----
INT PALA_CreateDir(const WCHAR* path);                 // 0 when the folder exists afterwards
INT PALA_FileExist(const WCHAR* path);                 // 0 for an existing file
LONGLONG PALA_GetFileSize(const WCHAR* path);          // -1 when it cannot be read
// Opens `name` in `folder` below the product's data folder, making the folders. The folder
// is relative ('\' and '/' both separate); absolute folders, ".." and names holding a
// separator are refused (null).
FILE* PALA_OpenFileInQuorvelDir(const WCHAR* folder, const WCHAR* name, const char* mode);

// ---- libcurl ----
// Attaches the process-wide share object (DNS cache and TLS sessions) to an easy handle.
INT PALA_curl_set_sharedhandle(void* curl);

// ---- Thread pools ----
void THRDA_ThreadPoolInit();
void THRDA_ThreadPoolRelease();
// A new pool with `threads` threads (at least 1); the caller holds one reference.
BOOL THRDA_CreateThreadPool(IThreadPool** pool, INT threads);
BOOL THRDA_CreateAppThreadPool(IThreadPool** pool, INT threads);
// Stops the pool (running tasks finish, queued ones are released unrun) and releases the
// caller's reference, once the running tasks have ended.
void THRDA_RemoveThreadPool(IThreadPool* pool);
}  // extern "C"

namespace basewell {

// Overrides PALA_IsOnPublicNetwork for tests (nullopt: look at the adapters again).
void SetPublicNetworkOverride(std::optional<bool> isPublic);
// True for an IPv4 address outside the private, loopback, link-local, shared, multicast
// and reserved ranges.
bool IsPublicIPv4(std::string_view address);
// Overrides the application version (default: QV_APP_VERSION, else "1.0.0.0").
void SetAppVersion(std::u16string version);
// The product's data folder: QV_DATA_DIR, else $XDG_DATA_HOME/Quorvel, else
// ~/.local/share/Quorvel.
std::string DataFolder();
// Number of pool threads currently alive in the process (for leak checks in tests).
int LivePoolThreads();
// THRDA_RemoveThreadPool that waits for the running tasks `bound` at most: a thread still in
// a task then is handed to the joiner (win32/joiner.h), whose tasks then must not use what
// the caller frees. True when every thread of the pool ended within it and was joined (false:
// some were handed over, or the caller is one of them).
bool RemoveThreadPool(IThreadPool* pool, std::chrono::milliseconds bound);

}  // namespace basewell
