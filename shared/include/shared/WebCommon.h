// The small modules every request of the web-service libraries shares: payload records that
// carry a caller's data through a request, the readings of JSON values, tracked-heap texts,
// the calls into the log, option and statistics libraries, and the request-signing salt.
// Webhall, Rollcall and KeldaService link them (SharedParts, a static library: each keeps its
// own copy and its own process-wide state, such as the signing salt). Each of them names
// itself in the allocations these make by defining webhall::kModuleName.
//   const char webhall::kModuleName[] = "Rollcall";  // once, in the linking library
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "heapwell/heapwell.h"
#include "journo/journo.h"
#include "option/option.h"
#include "webservo/webservo.h"
#include "win32/wintypes.h"

#define WH_ALLOC(size) ::webhall::TrackedAlloc((size), __FILE__, __LINE__, __func__)
#define WH_LOG(category, ...) \
  LOGA_logA("HttpProtocol", __FILE__, __LINE__, __func__, "nontrace", category, 0, __VA_ARGS__)

namespace webhall {

// The module every tracked allocation is made for ("Webhall", "Rollcall", "KeldaService"):
// each library that links these parts defines it once, which overrides the parts' own
// (weak) "SharedParts".
extern const char kModuleName[];

void* TrackedAlloc(size_t size, const char* file, int line, const char* function);
void TrackedFree(void* block);
// New tracked copies; null for null.
WCHAR* DupTextW(const WCHAR* text);
WCHAR* DupTextW(const std::u16string& text);
char* DupTextA(const char* text);
size_t TextLengthW(const WCHAR* text);
// Wide text <-> UTF-8 (the narrow code page of this platform is UTF-8).
std::string Narrow(const WCHAR* text);
std::u16string Wide(const char* text);

// A text a getter copies into a caller's buffer (at most `size` characters with the
// terminator), read whole: the buffer grows until the text fits. OAuth tokens have no
// fixed length, so no fixed buffer may cut them.
template <class Object>
std::u16string ReadWholeText(Object* object, WCHAR* (Object::*getter)(WCHAR*, int)) {
  if (!object) return {};
  for (int size = 512;; size *= 2) {
    std::u16string buffer(static_cast<size_t>(size), u'\0');
    (object->*getter)(buffer.data(), size);
    const size_t length = TextLengthW(buffer.c_str());
    if (length + 1 < static_cast<size_t>(size) || size >= (1 << 24)) return buffer.substr(0, length);
  }
}

// Joins a service's base URL and a sub-URL with exactly one separator.
std::u16string JoinUrl(const std::u16string& base, const std::u16string& subUrl);

// ---- Payload records ----
struct PayloadStringW {
  LONG refCount;
  HTTPS_HoldFunction hold;
  HTTPS_ReleaseFunction release;
  WCHAR* text;
};
struct PayloadInt {
  LONG refCount;
  HTTPS_HoldFunction hold;
  HTTPS_ReleaseFunction release;
  int32_t value;
};
struct PayloadLongLong {
  LONG refCount;
  HTTPS_HoldFunction hold;
  HTTPS_ReleaseFunction release;
  uint32_t low;
  uint32_t high;
};
PayloadStringW* Alloc_StringW(const WCHAR* text);
PayloadInt* Alloc_IntBuffer(int32_t value);
PayloadLongLong* Alloc_LongLongBuffer(uint32_t low, uint32_t high);
int Release_StringW(void* record);
int Release_Memory(void* record);
inline HTTPS_RecordHead* AsHead(void* record) { return static_cast<HTTPS_RecordHead*>(record); }
inline void HoldRecord(void* record) {
  if (record && AsHead(record)->hold) AsHead(record)->hold(record);
}
inline void ReleaseRecord(void* record) {
  if (record && AsHead(record)->release) AsHead(record)->release(record);
}

// ---- JSON readings ----
uint32_t JsonValueToUInt32(const Json::Value& value);
int32_t JsonValueToInt32(const Json::Value& value);
int64_t JsonValueToInt64(const Json::Value& value);
std::string JsonValueToString(const Json::Value& value);
// Tracked wide copy of JsonValueToString, null when the conversion gives nothing.
WCHAR* JsonValueOSStringDup(const Json::Value& value);
// The same into a caller's buffer of 256 characters.
WCHAR* JsonValueOSStringCpy(const Json::Value& value, WCHAR* buffer);
// Parses a narrow text (up to its first NUL) the way the answer receivers do.
bool ParseJsonText(const char* text, Json::Value* root);
// Compact JSON with a final line feed, members in ascending name order.
std::string WriteJsonCompact(const Json::Value& value);

// ---- Outside libraries ----
int WriteHttpLog(const char* text, const char* logName, int level);
// The management-site answer log ("MgtReceive", level 2).
int LogMgtReceive(const char* text);
// Option's proxy settings into the caller's records (zeroed by the caller); -1 when the library
// or its export is missing.
int GetProxyInfoByName(OPNA_ProxyInfo* proxy, OPNA_AuthInfo* auth);
int MetrixRunLogEx(const char* text);
// Option's proxy as the narrow texts the HTTP clients take; false when no proxy is set.
struct NarrowProxy {
  char host[1024] = {};
  char user[256] = {};
  char password[256] = {};
  uint16_t port = 0;
};
bool ReadNarrowProxy(NarrowProxy* out);
void SetServiceProxy(CKTWebservo* service);

// Recordhub's EDMA_GetCurrentTime, the library loaded by name for the call; 0 when missing.
int64_t RecordhubCurrentTime();

// ---- Signing ----
// The salt of the x-sign headers, made on first use and kept for the process: the text of
// eimtest.ini [WEBSERVICE] `key` when the deployment sets one (the service's salt must equal
// it), else 32 generated characters and the library's own suffix.
const char* GetSignSalt(const char* suffix, const char16_t* key);
// The SHA-1 digest text of Basewell.
std::string Sha1Text(const std::string& text);

}  // namespace webhall
