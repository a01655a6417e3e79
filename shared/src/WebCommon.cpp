/*
 * Gathers the helpers the web service code shares: tracked memory, text copies, URL joining,
 * counted payload records, JSON conversions, and calls into libraries loaded at run time. Owned
 * texts and payloads come from TrackedAlloc and go back through TrackedFree. A payload starts with
 * one reference and carries its own hold and release functions, so its holder needs no knowledge
 * of its type. The JSON number readings all build on JsonValueToInt64, except that strings take a
 * separate path for 32 bits.
 */
#include "shared/WebCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "basewell/basewell.h"
#include "shared/JsonText.h"
#include "urlatlas/urlatlas.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace webhall {

// Weak: the definition of the library that links these parts takes its place.
__attribute__((weak)) extern const char kModuleName[] = "SharedParts";

void* TrackedAlloc(size_t size, const char* file, int line, const char* function) {
  void* block = nullptr;
  // The call's result is not looked at; a block that is still null is how callers learn of
  // failure.
  PALA_MallocMemory2(&block, size, file, line, function, kModuleName);
  return block;
}

void TrackedFree(void* block) { PALA_FreeMemory(block); }

size_t TextLengthW(const WCHAR* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

WCHAR* DupTextW(const WCHAR* text) {
  if (!text) return nullptr;
  const size_t n = TextLengthW(text);
  auto* copy = static_cast<WCHAR*>(WH_ALLOC((n + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  return copy;
}

// Goes through c_str(), so the copy ends at the first zero character inside the string.
WCHAR* DupTextW(const std::u16string& text) { return DupTextW(text.c_str()); }

char* DupTextA(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(WH_ALLOC(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

std::string Narrow(const WCHAR* text) { return text ? qv::Utf16ToUtf8(text) : std::string(); }
std::u16string Wide(const char* text) { return text ? qv::Utf8ToUtf16(text) : std::u16string(); }

// Leaves one separator at the seam: "host/" and "/a" give "host/a", "host" and "a" give "host/a",
// and "host/" and "?q=1" give "host?q=1". Only one trailing character of the base is dropped.
std::u16string JoinUrl(const std::u16string& base, const std::u16string& subUrl) {
  if (subUrl.empty()) return base;
  std::u16string url = base;
  if (subUrl[0] == u'/' || subUrl[0] == u'?') {
    if (!url.empty() && (url.back() == u'/' || url.back() == u'?')) url.pop_back();
  } else if (!url.empty() && url.back() != u'/' && url.back() != u'?') {
    url += u'/';
  }
  return url + subUrl;
}

// ---- Payload records ----
namespace {
// The cast serves the other payload types too, because they all begin with the same count; a new
// payload type must keep that layout.
void HoldPayload(void* record) { __atomic_add_fetch(&static_cast<PayloadInt*>(record)->refCount, 1, __ATOMIC_SEQ_CST); }
LONG DropPayload(void* record) {
  return __atomic_sub_fetch(&static_cast<PayloadInt*>(record)->refCount, 1, __ATOMIC_SEQ_CST);
}
}  // namespace

int Release_StringW(void* record) {
  // The count is taken from the atomic subtraction itself, so just one of several concurrent
  // releases sees 0 and frees the record.
  const LONG count = DropPayload(record);
  if (count != 0) return count;
  TrackedFree(static_cast<PayloadStringW*>(record)->text);
  TrackedFree(record);
  return 0;
}

int Release_Memory(void* record) {
  const LONG count = DropPayload(record);
  if (count != 0) return count;
  TrackedFree(record);
  return 0;
}

PayloadStringW* Alloc_StringW(const WCHAR* text) {
  auto* record = static_cast<PayloadStringW*>(WH_ALLOC(sizeof(PayloadStringW)));
  if (!record) return nullptr;
  *record = {1, HoldPayload, Release_StringW, nullptr};
  if (text) {
    record->text = DupTextW(text);
    // Without its text the record is useless, so it is freed and the caller sees a single kind of
    // failure. A null text is no failure and leaves the member null.
    if (!record->text) {
      TrackedFree(record);
      return nullptr;
    }
  }
  return record;
}

PayloadInt* Alloc_IntBuffer(int32_t value) {
  auto* record = static_cast<PayloadInt*>(WH_ALLOC(sizeof(PayloadInt)));
  // Release_Memory is enough here, since the record owns no further block.
  if (record) *record = {1, HoldPayload, Release_Memory, value};
  return record;
}

PayloadLongLong* Alloc_LongLongBuffer(uint32_t low, uint32_t high) {
  auto* record = static_cast<PayloadLongLong*>(WH_ALLOC(sizeof(PayloadLongLong)));
  if (record) *record = {1, HoldPayload, Release_Memory, low, high};
  return record;
}

// ---- JSON readings ----
int64_t JsonValueToInt64(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return value.asInt64();
    case Json::uintValue:
      // Values above the signed range wrap to negative ones.
      return static_cast<int64_t>(value.asUInt64());
    case Json::realValue: {
      const double d = value.asDouble();
      // Out of range reals have no defined conversion; they read as 0.
      if (!(d > -9.2e18 && d < 9.2e18)) return 0;
      // Drops the fraction, so 3.9 gives 3 and -3.9 gives -3. NaN fails the comparisons above and
      // has already returned 0.
      return static_cast<int64_t>(d);
    }
    case Json::stringValue:
      // Reads the leading digits and ignores the rest: "12ab" gives 12, "abc" gives 0.
      return std::strtoll(value.asCString(), nullptr, 10);
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

uint32_t JsonValueToUInt32(const Json::Value& value) {
  if (value.type() == Json::stringValue) return static_cast<uint32_t>(std::atoi(value.asCString()));
  // Keeps the low 32 bits, so 4294967297 reads as 1 and -1 as 4294967295.
  return static_cast<uint32_t>(static_cast<uint64_t>(JsonValueToInt64(value)));
}

int32_t JsonValueToInt32(const Json::Value& value) { return static_cast<int32_t>(JsonValueToUInt32(value)); }

std::string JsonValueToString(const Json::Value& value) {
  // Whole numbers are read as their low 32 bits, signed; every other value as the messaging
  // library reads it.
  if (value.type() == Json::intValue || value.type() == Json::uintValue) {
    // The longest result, "-2147483648", takes 11 characters and the terminator.
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(static_cast<uint32_t>(JsonValueToInt64(value))));
    return number;
  }
  return wirelane::JsonValueToString(value);
}

// The caller owns the result and frees it with TrackedFree; null means the text could not be
// decoded or copied.
WCHAR* JsonValueOSStringDup(const Json::Value& value) {
  const std::string text = JsonValueToString(value);
  WCHAR* decoded = nullptr;
  if (!PALA_TextDecodeW1(text.c_str(), &decoded, 0) || !decoded) return nullptr;
  WCHAR* copy = DupTextW(decoded);
  PALA_FreeMemory(decoded);
  return copy;
}

// The buffer must have room for 256 characters. Longer text is cut to 255 plus the terminator, and
// a failed decode leaves an empty string.
WCHAR* JsonValueOSStringCpy(const Json::Value& value, WCHAR* buffer) {
  if (!buffer) return buffer;
  buffer[0] = 0;
  const std::string text = JsonValueToString(value);
  WCHAR* decoded = nullptr;
  if (PALA_TextDecodeW1(text.c_str(), &decoded, 0) && decoded) {
    size_t n = TextLengthW(decoded);
    if (n > 255) n = 255;
    std::memcpy(buffer, decoded, n * sizeof(WCHAR));
    buffer[n] = 0;
    PALA_FreeMemory(decoded);
  }
  return buffer;
}

// The text must be non-null and zero-terminated. The parser's messages are dropped, so callers
// learn only whether it succeeded.
bool ParseJsonText(const char* text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const size_t n = std::strlen(text);
  std::string errors;
  return reader->parse(text, text + n, root, &errors);
}

std::string WriteJsonCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

// ---- Outside libraries ----
int WriteHttpLog(const char* text, const char* logName, int level) {
  if (!text) return 1;
  return LOGA_AddLogA(logName, __FILE__, __LINE__, __func__, "nontrace", logName, level, text);
}

int LogMgtReceive(const char* text) { return WriteHttpLog(text, "MgtReceive", 2); }

// Returns -1 without touching either structure when the library or its entry point is missing.
int GetProxyInfoByName(OPNA_ProxyInfo* proxy, OPNA_AuthInfo* auth) {
  HMODULE options = LoadLibraryW(u"Option.dll");
  if (!options) return -1;
  using GetProxyInfo = int (*)(void*, void*);
  auto get = reinterpret_cast<GetProxyInfo>(GetProcAddress(options, "OPNA_GetProxyInfo"));
  const int result = get ? get(proxy, auth) : -1;
  FreeLibrary(options);
  return result;
}

int MetrixRunLogEx(const char* text) {
  // Loaded once and kept; a failed load is tried again next time.
  static std::mutex guard;
  static HMODULE metrix = nullptr;
  {
    std::lock_guard<std::mutex> lock(guard);
    if (!metrix) metrix = LoadLibraryW(u"Metrix.dll");
    if (!metrix) return -1;
  }
  using RunLogEx = int (*)(const char*);
  // Runs outside the lock, so a slow log call does not hold up other threads; the handle no longer
  // changes once it is set.
  auto run = reinterpret_cast<RunLogEx>(GetProcAddress(metrix, "METRIXA_RunLogEx"));
  return run ? run(text) : -1;
}

bool ReadNarrowProxy(NarrowProxy* out) {
  OPNA_ProxyInfo proxy{};
  OPNA_AuthInfo auth{};
  // The result can be ignored because the structures start zeroed: if the library is missing, the
  // type stays 0 and the function returns false.
  GetProxyInfoByName(&proxy, &auth);
  if (proxy.nProxyType == 0) return false;
  PALA_WC2MB(proxy.szAddress[0] ? proxy.szAddress : proxy.szHost, out->host, sizeof out->host);
  PALA_WC2MB(proxy.szUser, out->user, sizeof out->user);
  PALA_WC2MB(proxy.szPassword, out->password, sizeof out->password);
  out->port = static_cast<uint16_t>(proxy.nPort);
  return true;
}

void SetServiceProxy(CKTWebservo* service) {
  NarrowProxy proxy;
  if (service && ReadNarrowProxy(&proxy)) service->SetProxy(proxy.host, proxy.port, proxy.user, proxy.password);
}

int64_t RecordhubCurrentTime() {
  HMODULE hub = LoadLibraryW(u"Recordhub.dll");
  if (!hub) return 0;
  int64_t now = 0;
  using CurrentTime = int64_t (*)();
  // The call has to come before FreeLibrary, after which the function pointer may no longer be
  // valid.
  if (auto get = reinterpret_cast<CurrentTime>(GetProcAddress(hub, "EDMA_GetCurrentTime"))) now = get();
  FreeLibrary(hub);
  return now;
}

// ---- Signing ----
const char* GetSignSalt(const char* suffix, const char16_t* key) {
  static std::string salt;
  static std::once_flag once;
  // The first call settles the salt for the whole process; later arguments are ignored, and the
  // returned pointer stays valid because the string is not changed again.
  std::call_once(once, [suffix, key] {
    WCHAR configured[256] = {};
    if (key) KT_GetConfigString(u"WEBSERVICE", key, configured, 256);
    if (configured[0]) {
      // A configured salt is used as it is, without the suffix.
      salt = qv::Utf16ToUtf8(qv::WideView(configured));
      return;
    }
    // A fixed generator: the same 32 characters in every process.
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char block[33] = {};
    uint32_t state = 0x5eed1234u;
    for (int i = 0; i < 32; ++i) {
      state = state * 1103515245u + 12345u;
      // Takes the upper 16 bits of the state, reduced to an index from 0 to 35 into the alphabet.
      block[i] = kAlphabet[(state >> 16) % 36];
    }
    salt = std::string(block) + (suffix ? suffix : "");
  });
  return salt.c_str();
}

std::string Sha1Text(const std::string& text) {
  char* digest = nullptr;
  std::string result;
  if (PALA_Sha1(text.c_str(), &digest) == 0 && digest) result = digest;
  // Freed apart from the success test, so a digest handed out by a failing call is released too;
  // the result is then empty.
  if (digest) PALA_FreeMemory(digest);
  return result;
}

}  // namespace webhall
