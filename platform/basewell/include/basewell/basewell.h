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
#include <optional>
#include <string>
#include <string_view>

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
}  // extern "C"

namespace basewell {

constexpr INT kOk = 0;
constexpr INT kFailed = 1;
constexpr INT kCut = 2;

}  // namespace basewell
